// The daemon: listening and accepting, the readiness set, settings, certificates, and the
// answers of its handler.
#include "tcpdaemon.h"

#include "daemonconnection_p.h"

#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::net {

namespace {

QString addressText(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

// A file that cannot be opened throws DaemonError code 2. An empty file gives an empty array, and
// the callers then find no certificate or key in it.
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

// Three tests in turn. An empty or "*" subject matches any certificate. Otherwise the whole
// subject text is compared case-insensitively. Last, the subject, with a leading "CN=" removed, is
// compared with each common name. Example: "cn=Host" becomes "Host" and matches a common name
// "HOST". "CN=host, O=x" fails the whole-text test if the organisation differs, and then fails the
// CN test as well.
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

// Tries RSA, EC, DSA and DH in that order with the same passphrase, and returns the first key that
// parses. When none does, it returns a null key, which its callers turn into an error.
QSslKey readKey(const QByteArray &pem, const QByteArray &passphrase)
{
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa, QSsl::Dh}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey, passphrase);
        if (!key.isNull())
            return key;
    }
    return {};
}

// The PEM type reads key and certificates from one file. The PFX type imports them from PKCS#12.
// Any other type throws code 3. A missing certificate or missing key throws code 4 at the end, for
// both types.
SslCertAndKey builtInResolve(const SslCertReference &ref)
{
    SslCertAndKey found;
    if (ref.storeType == storePemKeyFile) {
        const QByteArray pem = readFile(ref.store);
        found.key = readKey(pem, ref.password.toUtf8());
        for (const QSslCertificate &cert : QSslCertificate::fromData(pem, QSsl::Pem)) {
            // Only the first certificate that matches the subject becomes the server certificate.
            // Every other certificate, before or after it in file order, goes into the chain.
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
        // If the import fails or the subject does not match, the certificate stays null and the
        // code-4 check below throws.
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

// Only "true" in any case, or "1", counts as true. Any other text, such as "yes", gives false.
bool textIsTrue(const QString &value)
{
    return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || value == QLatin1String("1");
}
}

// What the connections tell the daemon, turned into its events and its handler's answers.
class DaemonEvents final : public ConnectionEvents
{
public:
    // The daemon owns this object through m_events and builds it in its constructor, so m_daemon
    // stays valid for as long as this object exists.
    explicit DaemonEvents(TcpDaemon &daemon) : m_daemon(daemon) {}

    void watch(int descriptor, int connectionId, bool readable, bool writable, bool hangUp, bool added) override
    {
        m_daemon.watch(descriptor, connectionId, readable, writable, hangUp, added);
    }
    void queueFlush(DaemonConnection *connection) override { m_daemon.queueFlush(connection); }
    qint64 readPerEvent() const override { return m_daemon.readPerEvent(); }
    void dataIn(int connectionId, const QByteArray &data) override { emit m_daemon.dataIn(connectionId, data); }
    void drained(int connectionId) override { emit m_daemon.readyToSend(connectionId); }
    void failed(int connectionId, int errorCode, const QString &description) override
    {
        emit m_daemon.error(connectionId, errorCode, description);
    }
    void ended(int connectionId, int status, const QString &description) override
    {
        m_daemon.endConnection(connectionId, status, description);
    }
    std::shared_ptr<const DaemonTlsContext> tlsContext() override { return m_daemon.tlsContext(); }
    void tlsHello(int connectionId, const TlsClientHello &hello) override
    {
        // The reference describes where the certificate is stored. The subject passed on is the
        // one sslCertSubject() reports, so a certificate already in use wins over the reference's
        // text.
        const SslCertReference &ref = m_daemon.m_certRef;
        emit m_daemon.sslConnectionRequest(connectionId, hello.cipherSuites, hello.signatureAlgs, ref.storeType,
                                           ref.store, ref.password, m_daemon.sslCertSubject());
    }
    void tlsStatus(int connectionId, const QString &message) override
    {
        emit m_daemon.sslStatus(connectionId, message);
    }
    bool tlsClientAccepted(int connectionId, const QSslCertificate &certificate, bool daemonVerdict) override
    {
        // The handler is asked directly on this thread. The default handler returns daemonVerdict
        // unchanged.
        return m_daemon.handler().sslClientAuthentication(connectionId, certificate, daemonVerdict);
    }

private:
    TcpDaemon &m_daemon;
};

// ---------------------------------------------------------------- daemon

TcpDaemon::TcpDaemon(QObject *parent)
    : QObject(parent),
      m_server(new DaemonServer(this)),
      m_acceptRetry(new QTimer(this)),
      m_events(std::make_unique<DaemonEvents>(*this))
{
    // These key bytes go into every DaemonTlsContext that tlsContext() builds, through
    // DaemonTlsSettings. Rebuilding a context after a setting changes therefore keeps the same
    // keys.
    m_ticketKeys.resize(DaemonTlsContext::ticketKeyBytes);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(m_ticketKeys.data()), int(m_ticketKeys.size())) != 1)
        m_ticketKeys.clear(); // then each context makes its own, and tickets last until the next change
    // This timer is started by onAcceptError. Its timeout runs resumeAccepting, which turns the
    // accept notifier on again after acceptRetryMs.
    m_acceptRetry->setSingleShot(true);
    m_acceptRetry->setInterval(acceptRetryMs);
    connect(m_acceptRetry, &QTimer::timeout, this, &TcpDaemon::resumeAccepting);
    registerDaemon();
}

// m_connections is emptied before its members are deleted. Any endConnection or find() reached
// while they die then finds nothing in the map. m_events is still alive at that point, because
// members are destroyed only after this body.
TcpDaemon::~TcpDaemon()
{
    unregisterDaemon();
    // The connections go first: they still talk to m_events while they die.
    qDeleteAll(std::exchange(m_connections, {}));
    if (m_readiness >= 0)
        ::close(m_readiness);
}

// One readiness set (epoll) for every connection on its bare descriptor, behind one
// notifier: a turn of the event loop costs what the connections with something to do
// cost, however many idle ones are open.
void TcpDaemon::watch(int descriptor, int connectionId, bool readable, bool writable, bool hangUp, bool added)
{
    // The epoll set is created on the first watch. EPOLL_CLOEXEC keeps it out of child processes.
    // A failure throws with errno as the code.
    if (m_readiness < 0) {
        m_readiness = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_readiness < 0)
            throw DaemonError(errno, QStringLiteral("epoll: ") + QString::fromLocal8Bit(std::strerror(errno)));
        // The epoll descriptor becomes readable whenever any descriptor in the set is ready, so
        // this one notifier stands for all of them.
        m_readinessNotifier = new QSocketNotifier(m_readiness, QSocketNotifier::Read, this);
        connect(m_readinessNotifier, &QSocketNotifier::activated, this, &TcpDaemon::onReadiness);
    }
    epoll_event event{};
    // No EPOLLET is set, so the set is level-triggered. A connection that leaves bytes unread, for
    // example beyond readPerEvent, is reported again on the next turn.
    event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u) | (hangUp ? EPOLLRDHUP : 0u);
    // The set stores the id rather than the pointer. An event for a connection that has since
    // ended resolves through find() to null and is skipped.
    event.data.u64 = quint64(connectionId);
    ::epoll_ctl(m_readiness, added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, descriptor, &event);
}

void TcpDaemon::onReadiness()
{
    // epoll_wait is called with a zero timeout and never blocks. A full batch of 128 may mean more
    // events are waiting, so it asks again. Example: 300 ready descriptors give batches of 128,
    // 128 and 44, and the loop then stops.
    epoll_event events[128];
    int n;
    do {
        n = ::epoll_wait(m_readiness, events, 128, 0);
        for (int i = 0; i < n; ++i)
            if (DaemonConnection *c = find(int(events[i].data.u64)))
                c->onReadiness(events[i].events);
    } while (n == 128);
    // Writes queued by the handlers during this turn go out now, rather than waiting for the
    // posted call.
    flushPending();
}

// The per-connection flag puts each connection in the queue at most once. Only one queued call is
// posted for the whole batch.
void TcpDaemon::queueFlush(DaemonConnection *connection)
{
    if (connection->isFlushQueued())
        return;
    connection->setFlushQueued(true);
    m_flushQueue << connection->id();
    if (!m_flushPosted) {
        m_flushPosted = true;
        QMetaObject::invokeMethod(this, &TcpDaemon::flushPending, Qt::QueuedConnection);
    }
}

void TcpDaemon::flushPending()
{
    // Both the flag and the list are taken before flushing. A flush that queues again starts a
    // fresh list and a new posted call, so nothing queued during the loop is lost.
    m_flushPosted = false;
    const QList<int> ids = std::exchange(m_flushQueue, {});
    for (int id : ids) {
        // Ids of connections that ended after being queued are skipped.
        if (DaemonConnection *c = find(id)) {
            c->setFlushQueued(false);
            c->flush();
        }
    }
}

void TcpDaemon::setLocalHost(const QHostAddress &address)
{
    m_localHost = address;
}

void TcpDaemon::setLocalPort(int port)
{
    // 0 is allowed: it asks the system for a free port when listening starts.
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
    // Unchanged state is a no-op, so a second setListening(true) does not try to bind again and
    // throw.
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
        // Only the listening socket closes. The open connections in m_connections stay.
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
    // Listening stops first, so that no new connection arrives while the others are closed.
    // connectionIds() already leaves out the closing ones.
    setListening(false);
    for (int id : connectionIds())
        disconnect(id);
}

QString TcpDaemon::config(const QString &settings)
{
    QString answer;
    // Pairs are split at ";", CR or LF, and empty pieces are dropped. Example:
    // "MaxConnections=5;KeepAlive" sets the limit to 5, then asks for KeepAlive, and returns
    // "true" or "false".
    const QStringList pairs = settings.split(QRegularExpression(QStringLiteral("[;\r\n]")), Qt::SkipEmptyParts);
    for (const QString &pair : pairs) {
        const int eq = pair.indexOf(QLatin1Char('='));
        // A pair without "=" uses the whole text as the name and counts as a query.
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
            // A trailing unknown name empties the answer, even when earlier pairs had values.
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

void TcpDaemon::setSslAuthenticateClients(bool on)
{
    m_sslAuthenticateClients = on;
    // Dropping the cached context makes the next tlsContext() call build one with the new
    // settings.
    m_tlsContext.reset();
}

void TcpDaemon::setSslClientCaCertificates(const QList<QSslCertificate> &cas)
{
    m_clientCas = cas;
    m_tlsContext.reset();
}

void TcpDaemon::setSslCertSubject(const QString &subject)
{
    // The reference is resolved as a copy. If resolve throws, m_cert and m_certRef keep their old
    // values and the old certificate stays in force.
    SslCertReference ref = m_certRef;
    ref.subject = subject;
    m_cert = resolve(ref);
    m_certRef = ref;
    m_tlsContext.reset();
}

std::shared_ptr<const DaemonTlsContext> TcpDaemon::tlsContext()
{
    // One immutable context is built lazily and shared by every handshake, until a TLS setter
    // resets it.
    if (!m_tlsContext)
        m_tlsContext = std::make_shared<const DaemonTlsContext>(
            DaemonTlsSettings{m_cert, m_sslAuthenticateClients, m_clientCas, m_ticketKeys});
    return m_tlsContext;
}

QString TcpDaemon::sslCertSubject() const
{
    // Before any certificate is set or resolved, this gives back the subject text that was stored
    // in the reference.
    return m_cert.certificate.isNull() ? m_certRef.subject : subjectText(m_cert.certificate);
}

void TcpDaemon::setSslCertificate(const QSslCertificate &certificate, const QSslKey &key,
                                  const QList<QSslCertificate> &chain)
{
    // m_certRef is left as it was. Only sslCertSubject() reflects the certificate given here.
    m_cert = {certificate, key, chain};
    m_tlsContext.reset();
}

void TcpDaemon::loadSslCertificateFiles(const QString &certFile, const QString &keyFile, const QByteArray &passphrase)
{
    // Both files are read before anything is checked, so an unreadable file throws code 2 first.
    // The first certificate is the server's, and the rest form the chain. Key and certificates may
    // be in the same file.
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
    // Closing connections stay in the map until they end, but are not listed.
    for (auto it = m_connections.cbegin(); it != m_connections.cend(); ++it)
        if (!it.value()->isClosing())
            ids << it.key();
    return ids;
}

DaemonConnection *TcpDaemon::find(int connectionId) const
{
    // value() with a null default looks the id up without inserting an entry for an unknown id.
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
    return c ? c->port() : 0;
}

bool TcpDaemon::isEncrypted(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c && c->isEncrypted();
}

QSslCertificate TcpDaemon::peerCertificate(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c ? c->peerCertificate() : QSslCertificate();
}

QVariant TcpDaemon::admissionData(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c ? c->admissionData() : QVariant();
}

bool TcpDaemon::send(int connectionId, const QByteArray &bytes)
{
    DaemonConnection *c = find(connectionId);
    return c && c->send(bytes);
}

qint64 TcpDaemon::unsentBytes(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c ? c->unsentBytes() : 0;
}

void TcpDaemon::setReadingPaused(int connectionId, bool paused)
{
    if (DaemonConnection *c = find(connectionId))
        c->setReadingPaused(paused);
}

void TcpDaemon::setAnswering(int connectionId, bool answering)
{
    if (DaemonConnection *c = find(connectionId))
        c->setAnswering(answering);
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
        // The daemon accepts on QTcpServer's descriptor itself. accept4 sets close-on-exec and
        // non-blocking atomically. The peer address is read later, with getpeername.
        const int fd = ::accept4(int(m_server->socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            m_acceptFailing = false;
            noteAccepted();
            acceptSocket(fd);
            continue;
        }
        const int failure = errno;
        // EINTR, and a client that gave up before being accepted, are retried at once.
        if (failure == EINTR || failure == ECONNABORTED)
            continue;
        // An empty backlog ends the loop. The notifier fires again for the next client.
        if (failure == EAGAIN || failure == EWOULDBLOCK)
            break;
        // Out of descriptors: the connections idle longest make room, once for each
        // accept, instead of every new client being refused.
        if ((failure == EMFILE || failure == ENFILE) && !m_madeRoom && makeRoom()) {
            m_madeRoom = true;
            reportShortage(failure, true);
            continue;
        }
        // Other errors, and a shortage that makeRoom could not relieve, pause accepting.
        onAcceptError(failure);
        break;
    }
    flushPending(); // what the connected handlers sent
}

void TcpDaemon::onAcceptError(int code)
{
    // The listening socket stays readable while a connection waits, so the notifier is turned off
    // to keep it from firing again at once. Only the first failure of a run is reported.
    m_acceptNotifier->setEnabled(false);
    m_acceptRetry->start();
    if (m_acceptFailing)
        return;
    m_acceptFailing = true;
    reportShortage(code, false);
}

void TcpDaemon::resumeAccepting()
{
    // Stopping the timer matters when forget() resumes accepting early. The next notifier
    // activation then tries accept4 again.
    m_acceptRetry->stop();
    if (m_acceptNotifier)
        m_acceptNotifier->setEnabled(true);
}

void TcpDaemon::acceptSocket(qintptr descriptor)
{
    const int fd = int(descriptor);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // If the peer cannot be read, the descriptor is closed and dropped, and no event is sent.
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0) {
        ::close(fd);
        return;
    }
    const QHostAddress peerAddress(reinterpret_cast<const sockaddr *>(&peer));
    // IPv4 clients on a dual-stack socket have the AF_INET6 family, so their port is read from
    // sockaddr_in6.
    const int port = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port)
                                                : ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
    ConnectionAdmission admission;
    // Every connection in the map counts, closing ones included. Example: with MaxConnections 2
    // and two in the map, the client is refused without the handler being asked.
    admission.accept = m_maxConnections <= 0 || m_connections.size() < m_maxConnections;
    const QString address = addressText(peerAddress);
    if (admission.accept)
        admission = handler().connectionRequest(address, port);
    // A refused client is closed silently, with no connected or disconnected event.
    if (!admission.accept) {
        ::close(fd);
        return;
    }
    const int on = 1;
    if (m_keepAlive)
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // An answer, or a flight of TLS records, that leaves in more than one segment must
    // not wait for the client's delayed acknowledgement of the first.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Ids count up and wrap from 0x7fffffff to 1, skipping those still in use, so they are never
    // 0. Example: a last id of 0x7fffffff, with 1 still in use, gives 2.
    do
        m_lastId = m_lastId >= 0x7fffffff ? 1 : m_lastId + 1;
    while (m_connections.contains(m_lastId));
    const int id = m_lastId;
    auto *connection = new DaemonConnection(id, fd, address, port, m_sslStartMode, *m_events, this);
    connection->setAdmissionData(std::move(admission.data));
    m_connections.insert(id, connection);
    m_mostConnections = std::max(m_mostConnections, m_connections.size());
    // The connected handler may close or destroy the connection. The QPointer and isClosing()
    // check keep readyToSend from being sent for it then.
    QPointer<DaemonConnection> alive = connection;
    emit connected(id, QStringLiteral("OK"));
    // What came meanwhile the readiness set reports.
    if (alive && !connection->isClosing())
        emit readyToSend(id);
}

void TcpDaemon::endConnection(int connectionId, int status, const QString &description)
{
    // deleteLater is used because this can be reached through the connection's own callback. The
    // id leaves the map at once, so find() no longer returns it when disconnected is emitted.
    if (DaemonConnection *c = find(connectionId))
        c->deleteLater();
    forget(connectionId);
    emit disconnected(connectionId, status, description);
}

void TcpDaemon::forget(int connectionId)
{
    m_connections.remove(connectionId);
    const qsizetype open = m_connections.size();
    // Example: with a peak of 3000, closing down to 1500 open meets both tests (1500 closed, and
    // 1500 ≤ 1500), so the heap is trimmed and the peak becomes 1500. Going from 1500 down to 600
    // closes only 900, so there is no trim.
    if (m_mostConnections - open >= trimAfterClosing && open <= m_mostConnections / 2) {
        ::malloc_trim(0);
        m_mostConnections = open;
    }
    // A freed descriptor may let a paused accept succeed, so accepting resumes without waiting for
    // the timer.
    if (m_acceptRetry->isActive())
        resumeAccepting();
}

void TcpDaemon::reportHandlerException(int connectionId, const char *eventName, const QString &message)
{
    const QString description = QStringLiteral("Ausnahme in %1: %2").arg(QLatin1String(eventName), message);
    // This guard stops recursion when the error event's own handler throws while an exception is
    // being reported.
    if (m_reportingException) {
        // The error handler itself failed; nobody is left to tell but the journal.
        std::fprintf(stderr, "TcpDaemon: %s\n", qPrintable(description));
        return;
    }
    // The rollback clears the flag on every way out of emit, including an exception.
    const QScopedValueRollback<bool> reporting(m_reportingException, true);
    emit error(connectionId, handlerExceptionCode, description);
}

void TcpDaemon::setHandler(DaemonHandler *handler)
{
    m_handler = handler;
}

DaemonHandler &TcpDaemon::handler() const
{
    // Without a set handler, a shared default instance gives the daemon's own answers.
    static DaemonHandler defaults;
    return m_handler ? *m_handler : defaults;
}

ConnectionAdmission DaemonHandler::connectionRequest(const QString &, int)
{
    // The default admits every client and attaches no data.
    return {};
}

bool DaemonHandler::sslClientAuthentication(int, const QSslCertificate &, bool daemonVerdict)
{
    return daemonVerdict;
}
}
