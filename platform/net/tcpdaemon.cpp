#include "tcpdaemon.h"

#include "daemonconnection_p.h"
#include "tlshello.h"

#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>

namespace qv::net {

namespace {

// A TLS record is at most 16 KiB plus its header; a hello that claims more is not waited for.
constexpr int maxHelloBytes = 16384 + 5 + 256;

QString addressText(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw DaemonError(2, QStringLiteral("Datei kann nicht gelesen werden: %1").arg(path));
    return file.readAll();
}

// "CN=name, O=org" from a certificate, the subject text that the profile compares with.
QString subjectText(const QSslCertificate &cert)
{
    QStringList parts;
    for (const QByteArray &attr : cert.subjectInfoAttributes())
        for (const QString &value : cert.subjectInfo(attr))
            parts << QString::fromLatin1(attr) + QLatin1Char('=') + value;
    return parts.join(QStringLiteral(", "));
}

bool subjectMatches(const QSslCertificate &cert, const QString &subject)
{
    if (subject.isEmpty() || subject == QLatin1String("*"))
        return true;
    if (subjectText(cert).compare(subject, Qt::CaseInsensitive) == 0)
        return true;
    const QString cn = subject.startsWith(QLatin1String("CN="), Qt::CaseInsensitive) ? subject.mid(3) : subject;
    for (const QString &name : cert.subjectInfo(QSslCertificate::CommonName))
        if (name.compare(cn, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QSslKey readKey(const QByteArray &pem, const QByteArray &passphrase)
{
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa, QSsl::Dh}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey, passphrase);
        if (!key.isNull())
            return key;
    }
    return {};
}

SslCertAndKey builtInResolve(const SslCertReference &ref)
{
    SslCertAndKey found;
    if (ref.storeType == storePemKeyFile) {
        const QByteArray pem = readFile(ref.store);
        found.key = readKey(pem, ref.password.toUtf8());
        for (const QSslCertificate &cert : QSslCertificate::fromData(pem, QSsl::Pem)) {
            if (found.certificate.isNull() && subjectMatches(cert, ref.subject))
                found.certificate = cert;
            else
                found.chain << cert;
        }
    } else if (ref.storeType == storePfxFile) {
        QFile file(ref.store);
        if (!file.open(QIODevice::ReadOnly))
            throw DaemonError(2, QStringLiteral("Datei kann nicht gelesen werden: %1").arg(ref.store));
        QSslCertificate cert;
        if (QSslCertificate::importPkcs12(&file, &found.key, &cert, &found.chain, ref.password.toUtf8())
            && subjectMatches(cert, ref.subject))
            found.certificate = cert;
    } else {
        throw DaemonError(3, QStringLiteral("Zertifikatsspeicher-Typ %1 wird nicht unterstützt").arg(ref.storeType));
    }
    if (found.certificate.isNull() || found.key.isNull())
        throw DaemonError(4, QStringLiteral("Zertifikat nicht gefunden: %1").arg(ref.subject));
    return found;
}

bool textIsTrue(const QString &value)
{
    return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || value == QLatin1String("1");
}

}

DaemonError::DaemonError(int code, const QString &message)
    : std::runtime_error(message.toStdString()), m_code(code)
{
}

// ---------------------------------------------------------------- connection

DaemonConnection::DaemonConnection(int id, QSslSocket *socket, TcpDaemon *daemon)
    : QObject(daemon), m_id(id), m_socket(socket), m_daemon(daemon), m_address(addressText(socket->peerAddress()))
{
    socket->setParent(this);
    // Fixed before the first event, so that sends of the connected handler already
    // wait for a TLS handshake that may come.
    const int mode = daemon->sslStartMode();
    if (mode == sslImplicit || mode == sslAutomatic)
        m_phase = Phase::AwaitHello;
    m_detectTls = mode == sslAutomatic;
    connect(socket, &QIODevice::readyRead, this, &DaemonConnection::onReadyRead);
    connect(socket, &QSslSocket::encrypted, this, &DaemonConnection::onEncrypted);
    connect(socket, &QSslSocket::sslErrors, this, &DaemonConnection::onSslErrors);
    connect(socket, &QAbstractSocket::errorOccurred, this, &DaemonConnection::onSocketError);
    // Queued so that a disconnection never arrives inside another handler of ours.
    connect(socket, &QAbstractSocket::disconnected, this, &DaemonConnection::onDisconnected, Qt::QueuedConnection);
}

void DaemonConnection::begin()
{
    if (m_socket->bytesAvailable() > 0)
        onReadyRead();
}

bool DaemonConnection::send(const QByteArray &bytes)
{
    if (m_closing)
        return false;
    if (m_phase == Phase::AwaitHello)
        m_heldBack += bytes;
    else
        m_socket->write(bytes);
    return true;
}

void DaemonConnection::close()
{
    if (m_closing)
        return;
    m_closing = true;
    m_closedByUs = true;
    if (m_phase == Phase::AwaitHello && !m_heldBack.isEmpty()) {
        // No TLS came; whatever was queued goes out plain before the close.
        m_socket->write(m_heldBack);
        m_heldBack.clear();
    }
    QPointer<QSslSocket> socket = m_socket;
    QTimer::singleShot(0, this, [socket] {
        if (socket)
            socket->disconnectFromHost();
    });
}

void DaemonConnection::startTls()
{
    if (m_phase == Phase::Plain && !m_closing) {
        m_phase = Phase::AwaitHello;
        m_detectTls = false;
        if (m_socket->bytesAvailable() > 0)
            onReadyRead();
    }
}

void DaemonConnection::onReadyRead()
{
    if (m_phase == Phase::AwaitHello)
        peekHello();
    else
        deliverData();
}

void DaemonConnection::deliverData()
{
    const QByteArray data = m_socket->readAll();
    if (data.isEmpty() || m_closing)
        return;
    m_daemon->deliver(m_id, "OnDataIn", [&] { emit m_daemon->dataIn(m_id, data); });
}

void DaemonConnection::peekHello()
{
    // Peeking in plain mode leaves the bytes in the socket for the handshake.
    const QByteArray bytes = m_socket->peek(maxHelloBytes);
    if (bytes.isEmpty())
        return;
    if (m_detectTls && !looksLikeTlsHandshake(bytes)) {
        m_phase = Phase::Plain;
        if (!m_heldBack.isEmpty())
            m_socket->write(std::exchange(m_heldBack, {}));
        deliverData();
        return;
    }
    if (bytes.size() < clientHelloRecordSize(bytes) && bytes.size() < maxHelloBytes)
        return;  // wait for the rest of the first record
    beginHandshake(bytes);
}

void DaemonConnection::beginHandshake(const QByteArray &helloBytes)
{
    m_phase = Phase::Tls;
    const TlsClientHello hello = parseClientHello(helloBytes);
    const SslCertReference ref = m_daemon->m_certRef;
    QPointer<DaemonConnection> alive = this;
    m_daemon->deliver(m_id, "OnSSLConnectionRequest", [&] {
        emit m_daemon->sslConnectionRequest(m_id, hello.cipherSuites, hello.signatureAlgs, ref.storeType, ref.store,
                                            ref.password, m_daemon->sslCertSubject());
    });
    if (!alive || m_closing)
        return;

    QSslConfiguration conf = m_socket->sslConfiguration();
    conf.setLocalCertificate(m_daemon->m_cert.certificate);
    conf.setLocalCertificateChain(QList<QSslCertificate>{m_daemon->m_cert.certificate} + m_daemon->m_cert.chain);
    conf.setPrivateKey(m_daemon->m_cert.key);
    if (m_daemon->m_sslAuthenticateClients) {
        conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!m_daemon->m_clientCas.isEmpty())
            conf.setCaCertificates(m_daemon->m_clientCas);
    } else {
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    }
    m_socket->setSslConfiguration(conf);
    m_socket->startServerEncryption();
    if (!m_heldBack.isEmpty())
        m_socket->write(std::exchange(m_heldBack, {}));  // goes out once the handshake is done
}

bool DaemonConnection::authenticateClient(bool daemonVerdict)
{
    m_authReported = true;
    bool accept = daemonVerdict;
    const QSslCertificate peer = m_socket->peerCertificate();
    QPointer<DaemonConnection> alive = this;
    m_daemon->deliver(m_id, "OnSSLClientAuthentication",
                      [&] { emit m_daemon->sslClientAuthentication(m_id, peer, accept); });
    if (!alive)
        return false;
    if (!accept && !m_closing) {
        m_closing = true;
        m_closedByUs = true;
        m_socket->abort();
    }
    return accept;
}

void DaemonConnection::onSslErrors(const QList<QSslError> &errors)
{
    QStringList texts;
    for (const QSslError &e : errors)
        texts << e.errorString();
    QPointer<DaemonConnection> alive = this;
    m_daemon->deliver(m_id, "OnSSLStatus", [&] { emit m_daemon->sslStatus(m_id, texts.join(QStringLiteral("; "))); });
    if (!alive || m_closing)
        return;
    // Only the check of the client's certificate can fail on the server side.
    if (m_daemon->m_sslAuthenticateClients && authenticateClient(false))
        m_socket->ignoreSslErrors(errors);
}

void DaemonConnection::onEncrypted()
{
    const QString message = QStringLiteral("Handshake complete: %1 %2")
                                .arg(m_socket->sessionCipher().protocolString(), m_socket->sessionCipher().name());
    QPointer<DaemonConnection> alive = this;
    m_daemon->deliver(m_id, "OnSSLStatus", [&] { emit m_daemon->sslStatus(m_id, message); });
    if (alive && !m_closing && m_daemon->m_sslAuthenticateClients && !m_authReported)
        authenticateClient(true);
    if (alive && !m_closing && m_socket->bytesAvailable() > 0)
        deliverData();
}

void DaemonConnection::onSocketError(QAbstractSocket::SocketError code)
{
    if (code == QAbstractSocket::RemoteHostClosedError || m_closedByUs)
        return;  // an ordinary end; the disconnected event tells it
    const QString description = m_socket->errorString();
    m_daemon->deliver(m_id, "OnError", [&] { emit m_daemon->error(m_id, int(code), description); });
}

void DaemonConnection::onDisconnected()
{
    const bool byUs = m_closedByUs;
    const int status = byUs ? 0 : int(m_socket->error());
    const QString description = byUs ? QStringLiteral("Verbindung getrennt") : m_socket->errorString();
    const int id = m_id;
    TcpDaemon *daemon = m_daemon;
    daemon->forget(id);
    deleteLater();
    daemon->deliver(id, "OnDisconnected", [&] { emit daemon->disconnected(id, status, description); });
}

// ---------------------------------------------------------------- daemon

TcpDaemon::TcpDaemon(QObject *parent)
    : QObject(parent), m_server(new DaemonServer(this)), m_acceptRetry(new QTimer(this))
{
    m_acceptRetry->setSingleShot(true);
    m_acceptRetry->setInterval(acceptRetryMs);
    connect(m_acceptRetry, &QTimer::timeout, this, &TcpDaemon::resumeAccepting);
}

TcpDaemon::~TcpDaemon()
{
    // The sockets die with their connections, silently: nobody listens any more.
    for (DaemonConnection *c : std::as_const(m_connections))
        c->socket()->disconnect(c);
}

void TcpDaemon::setLocalHost(const QHostAddress &address)
{
    m_localHost = address;
}

void TcpDaemon::setLocalPort(int port)
{
    if (port < 0 || port > 65535)
        throw DaemonError(10, QStringLiteral("Ungültiger Port: %1").arg(port));
    m_localPort = port;
}

int TcpDaemon::localPort() const
{
    return m_server->isListening() ? int(m_server->serverPort()) : m_localPort;
}

void TcpDaemon::setListening(bool on)
{
    if (on == m_server->isListening())
        return;
    if (!on) {
        m_acceptRetry->stop();
        m_acceptFailing = false;
        // Deferred: this may run inside the notifier's own event.
        // Disabled before the descriptor closes, or Qt warns about an invalid socket.
        if (m_acceptNotifier) {
            m_acceptNotifier->setEnabled(false);
            m_acceptNotifier->deleteLater();
        }
        m_acceptNotifier = nullptr;
        m_server->close();
        return;
    }
    m_server->setListenBacklogSize(SOMAXCONN);
    if (!m_server->listen(m_localHost, quint16(m_localPort)))
        throw DaemonError(int(m_server->serverError()),
                          QStringLiteral("Port %1: %2").arg(m_localPort).arg(m_server->errorString()));
    // QTcpServer binds and listens; the accepting is ours (see acceptPending).
    m_server->pauseAccepting();
    m_acceptNotifier = new QSocketNotifier(m_server->socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &TcpDaemon::acceptPending);
}

bool TcpDaemon::isListening() const
{
    return m_server->isListening();
}

void TcpDaemon::shutdown()
{
    setListening(false);
    for (int id : connectionIds())
        disconnect(id);
}

QString TcpDaemon::config(const QString &settings)
{
    QString answer;
    const QStringList pairs = settings.split(QRegularExpression(QStringLiteral("[;\r\n]")), Qt::SkipEmptyParts);
    for (const QString &pair : pairs) {
        const int eq = pair.indexOf(QLatin1Char('='));
        const QString name = pair.left(eq < 0 ? pair.size() : eq).trimmed();
        const QString value = eq < 0 ? QString() : pair.mid(eq + 1).trimmed();
        const bool setting = eq >= 0;
        if (name.compare(QLatin1String("LocalHost"), Qt::CaseInsensitive) == 0) {
            if (setting)
                m_localHost = value.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(value);
            answer = m_localHost == QHostAddress(QHostAddress::Any) ? QString() : m_localHost.toString();
        } else if (name.compare(QLatin1String("MaxConnections"), Qt::CaseInsensitive) == 0) {
            if (setting)
                m_maxConnections = qMax(0, value.toInt());
            answer = QString::number(m_maxConnections);
        } else if (name.compare(QLatin1String("KeepAlive"), Qt::CaseInsensitive) == 0) {
            if (setting)
                m_keepAlive = textIsTrue(value);
            answer = m_keepAlive ? QStringLiteral("true") : QStringLiteral("false");
        } else {
            answer.clear();
        }
    }
    return answer;
}

void TcpDaemon::setSslStartMode(int mode)
{
    if (mode < sslAutomatic || mode > sslNone)
        throw DaemonError(11, QStringLiteral("Ungültiger SSLStartMode: %1").arg(mode));
    m_sslStartMode = mode;
}

void TcpDaemon::setSslCertSubject(const QString &subject)
{
    SslCertReference ref = m_certRef;
    ref.subject = subject;
    m_cert = resolve(ref);
    m_certRef = ref;
}

QString TcpDaemon::sslCertSubject() const
{
    return m_cert.certificate.isNull() ? m_certRef.subject : subjectText(m_cert.certificate);
}

void TcpDaemon::setSslCertificate(const QSslCertificate &certificate, const QSslKey &key,
                                  const QList<QSslCertificate> &chain)
{
    m_cert = {certificate, key, chain};
}

void TcpDaemon::loadSslCertificateFiles(const QString &certFile, const QString &keyFile, const QByteArray &passphrase)
{
    const QList<QSslCertificate> certs = QSslCertificate::fromData(readFile(certFile), QSsl::Pem);
    const QSslKey key = readKey(readFile(keyFile), passphrase);
    if (certs.isEmpty())
        throw DaemonError(4, QStringLiteral("Kein Zertifikat in %1").arg(certFile));
    if (key.isNull())
        throw DaemonError(5, QStringLiteral("Kein lesbarer Schlüssel in %1").arg(keyFile));
    setSslCertificate(certs.first(), key, certs.mid(1));
}

SslCertAndKey TcpDaemon::resolve(const SslCertReference &ref) const
{
    // A resolver, when given, serves every store type, so that one subject rule holds.
    if (m_resolver)
        return m_resolver(ref);
    return builtInResolve(ref);
}

QList<int> TcpDaemon::connectionIds() const
{
    QList<int> ids;
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
        if (!it.value()->isClosing())
            ids << it.key();
    return ids;
}

DaemonConnection *TcpDaemon::find(int connectionId) const
{
    return m_connections.value(connectionId, nullptr);
}

bool TcpDaemon::isConnected(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c && !c->isClosing();
}

QString TcpDaemon::remoteAddress(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c ? c->address() : QString();
}

int TcpDaemon::remotePort(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c ? int(c->socket()->peerPort()) : 0;
}

bool TcpDaemon::isEncrypted(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c && c->socket()->isEncrypted();
}

QSslCertificate TcpDaemon::peerCertificate(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c ? c->socket()->peerCertificate() : QSslCertificate();
}

bool TcpDaemon::send(int connectionId, const QByteArray &bytes)
{
    DaemonConnection *c = find(connectionId);
    return c && c->send(bytes);
}

void TcpDaemon::disconnect(int connectionId)
{
    if (DaemonConnection *c = find(connectionId))
        c->close();
}

void TcpDaemon::startSsl(int connectionId)
{
    if (DaemonConnection *c = find(connectionId))
        c->startTls();
}

// QTcpServer's own accept loop cannot be left to run out of file descriptors: its
// socket engine keeps the first error it meets for good, so a failed accept either
// stops accepting for good or, after an ordinary empty backlog, looks like that and
// is tried again at once, in a busy loop. So the daemon accepts itself: the first
// failure of a shortage is reported, and accepting goes on shortly after, or at once
// when one of our connections closes.
void TcpDaemon::acceptPending()
{
    // A handler may stop or restart the listener in between: look again each time.
    while (m_acceptNotifier && m_server->isListening()) {
        const int fd = ::accept4(int(m_server->socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            m_acceptFailing = false;
            acceptSocket(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        onAcceptError(errno);
        return;
    }
}

void TcpDaemon::onAcceptError(int code)
{
    m_acceptNotifier->setEnabled(false);
    m_acceptRetry->start();
    if (m_acceptFailing)
        return;
    m_acceptFailing = true;
    const QString description = QStringLiteral("Verbindung nicht angenommen, Port %1: %2 (offene Verbindungen: %3)")
                                    .arg(localPort())
                                    .arg(QString::fromLocal8Bit(std::strerror(code)))
                                    .arg(m_connections.size());
    std::fprintf(stderr, "TcpDaemon: %s\n", qPrintable(description));
    deliver(0, "OnError", [&] { emit error(0, code, description); });
}

void TcpDaemon::resumeAccepting()
{
    m_acceptRetry->stop();
    if (m_acceptNotifier)
        m_acceptNotifier->setEnabled(true);
}

void TcpDaemon::acceptSocket(qintptr descriptor)
{
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    bool accept = m_maxConnections <= 0 || m_connections.size() < m_maxConnections;
    const QString address = addressText(socket->peerAddress());
    const int port = socket->peerPort();
    if (accept)
        deliver(0, "OnConnectionRequest", [&] { emit connectionRequest(address, port, accept); });
    if (!accept) {
        socket->abort();
        delete socket;
        return;
    }
    if (m_keepAlive)
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    do
        m_lastId = m_lastId >= 0x7fffffff ? 1 : m_lastId + 1;
    while (m_connections.contains(m_lastId));
    const int id = m_lastId;
    auto *connection = new DaemonConnection(id, socket, this);
    m_connections.insert(id, connection);
    QPointer<DaemonConnection> alive = connection;
    deliver(id, "OnConnected", [&] { emit connected(id, QStringLiteral("OK")); });
    if (alive && !connection->isClosing())
        deliver(id, "OnReadyToSend", [&] { emit readyToSend(id); });
    if (alive && !connection->isClosing())
        connection->begin();
}

void TcpDaemon::forget(int connectionId)
{
    m_connections.remove(connectionId);
    if (m_acceptRetry->isActive())
        resumeAccepting();
}

void TcpDaemon::deliver(int connectionId, const char *eventName, const std::function<void()> &emitEvent)
{
    QString message;
    try {
        emitEvent();
        return;
    } catch (const std::exception &e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        message = QStringLiteral("unbekannte Ausnahme");
    }
    const QString description = QStringLiteral("Ausnahme in %1: %2").arg(QLatin1String(eventName), message);
    try {
        emit error(connectionId, handlerExceptionCode, description);
    } catch (...) {
        // The error handler itself failed; nobody is left to tell but the journal.
        std::fprintf(stderr, "TcpDaemon: %s\n", qPrintable(description));
    }
}

}
