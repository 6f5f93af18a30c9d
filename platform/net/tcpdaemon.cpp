#include "tcpdaemon.h"

#include "daemonconnection_p.h"
#include "tlshello_p.h"

#include <QFile>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QSocketNotifier>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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

// ---------------------------------------------------------------- connection

DaemonConnection::DaemonConnection(int id, int descriptor, const QString &address, int port, TcpDaemon *daemon)
    : QObject(daemon), m_id(id), m_fd(descriptor), m_daemon(daemon), m_address(address), m_port(port)
{
    // Fixed before the first event, so that sends of the connected handler already
    // wait for a TLS handshake that may come.
    const int mode = daemon->sslStartMode();
    if (mode == sslImplicit || mode == sslAutomatic)
        m_phase = Phase::AwaitHello;
    m_detectTls = mode == sslAutomatic;
    daemon->watch(m_fd, m_id, true, false);
    if (mode == sslImplicit)
        moveToSocket();
}

DaemonConnection::~DaemonConnection()
{
    closeRelay();
    if (m_fd >= 0)
        ::close(m_fd);  // leaves the readiness set with it
}

// From here on the socket speaks to the client through the relay. What was queued
// for the client's descriptor stays first in line there.
void DaemonConnection::moveToSocket()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        const int failure = errno;
        endOnDescriptor(int(QAbstractSocket::UnknownSocketError), QString::fromLocal8Bit(std::strerror(failure)),
                        int(QAbstractSocket::UnknownSocketError));
        return;
    }
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(pair[1])) {
        const QString description = socket->errorString();
        delete socket;
        ::close(pair[0]);
        ::close(pair[1]);
        endOnDescriptor(int(QAbstractSocket::UnknownSocketError), description, int(QAbstractSocket::UnknownSocketError));
        return;
    }
    m_socket = socket;
    m_relay = pair[0];
    m_relayReadable = new QSocketNotifier(m_relay, QSocketNotifier::Read, this);
    m_relayWritable = new QSocketNotifier(m_relay, QSocketNotifier::Write, this);
    m_relayWritable->setEnabled(false);
    connect(m_relayReadable, &QSocketNotifier::activated, this, &DaemonConnection::relayToClient);
    connect(m_relayWritable, &QSocketNotifier::activated, this, &DaemonConnection::relayToSocket);
    // Qt reads no further than this while the handler takes nothing, as on the descriptor.
    socket->setReadBufferSize(TcpDaemon::maxReadPerEvent);
    connect(socket, &QIODevice::readyRead, this, &DaemonConnection::onReadyRead);
    connect(socket, &QIODevice::bytesWritten, this, &DaemonConnection::onSocketBytesWritten);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &DaemonConnection::onSocketBytesWritten);
    connect(socket, &QSslSocket::encrypted, this, &DaemonConnection::onEncrypted);
    connect(socket, &QSslSocket::sslErrors, this, &DaemonConnection::onSslErrors);
    connect(socket, &QAbstractSocket::errorOccurred, this, &DaemonConnection::onSocketError);
    // Queued so that a disconnection never arrives inside another handler of ours.
    connect(socket, &QAbstractSocket::disconnected, this, &DaemonConnection::onSocketDisconnected,
            Qt::QueuedConnection);
}

void DaemonConnection::begin()
{
    // A bare descriptor reports what came meanwhile through the readiness set.
    if (m_socket && m_socket->bytesAvailable() > 0)
        onReadyRead();
}

bool DaemonConnection::send(const QByteArray &bytes)
{
    if (m_closing)
        return false;
    if (m_phase == Phase::AwaitHello) {
        m_heldBack += bytes;
    } else if (m_socket) {
        m_socket->write(bytes);
    } else if (m_fd >= 0) {
        // Collected and written once the current turn of the event loop is done, as a
        // socket would: the entries of one search leave together. What a slow reader
        // has taken is let go, so that only the unsent part stays.
        if (m_outDone > 0 && m_outDone >= m_out.size() / 2) {
            m_out.remove(0, m_outDone);
            m_outDone = 0;
        }
        m_out += bytes;
        m_daemon->queueFlush(this);
    }
    noteSent();
    return true;
}

qint64 DaemonConnection::unsentBytes() const
{
    qint64 unsent = m_heldBack.size() + (m_out.size() - m_outDone);
    if (m_socket)
        unsent += m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite();
    int inPair = 0;
    if (isRelaying() && ::ioctl(m_relay, FIONREAD, &inPair) == 0)
        unsent += inPair;
    return unsent;
}

// A client that takes nothing cannot make the daemon hold more than the bound: once
// over it the connection is not read (so no further requests add answers) until
// everything has gone out.
void DaemonConnection::noteSent()
{
    if (!m_blocked && unsentBytes() > TcpDaemon::maxUnsentBytes) {
        m_blocked = true;
        updateReading();
    }
}

void DaemonConnection::onDrained()
{
    if (m_endAfterFlush && !m_closing) {
        endOnceFlushed();
        return;
    }
    if (!m_blocked || m_closing)
        return;
    m_blocked = false;
    updateReading();
    m_daemon->deliver(m_id, "OnReadyToSend", [&] { emit m_daemon->readyToSend(m_id); });
}

void DaemonConnection::onSocketBytesWritten()
{
    if (unsentBytes() == 0)
        onDrained();
}

void DaemonConnection::setReadingPaused(bool paused)
{
    if (paused != m_readingPaused) {
        m_readingPaused = paused;
        updateReading();
    }
}

void DaemonConnection::setAnswering(bool answering)
{
    m_answering = answering;
    if (!answering && m_inputEnded && !m_closing)
        endOnceFlushed();
}

// The descriptor's readiness set is told; a socket keeps what it has read in its
// buffer, which is handed over a turn later, never inside the caller.
void DaemonConnection::updateReading()
{
    if (m_fd >= 0) {
        m_daemon->watch(m_fd, m_id, isClientReadable(), m_watchingWritable);
        if (!m_socket)
            return;
    }
    if (m_socket && isReadable() && m_socket->bytesAvailable() > 0 && !m_readQueued) {
        m_readQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_readQueued = false;
                if (isReadable() && !m_closing)
                    onReadyRead();
            },
            Qt::QueuedConnection);
    }
}

// Nothing more comes from the client; what it asked for may still be on its way.
void DaemonConnection::onEndOfInput()
{
    m_inputEnded = true;
    updateReading();
    if (!m_closing && !m_answering)
        endOnceFlushed();
}

void DaemonConnection::endOnceFlushed()
{
    if (unsentBytes() > 0) {
        m_endAfterFlush = true;
        if (m_fd >= 0)
            m_daemon->queueFlush(this);
        return;
    }
    m_endAfterFlush = false;
    if (m_socket) {
        // The socket itself never saw the end, so it is told as the client made it.
        if (m_endDescription.isEmpty()) {
            m_endStatus = int(QAbstractSocket::RemoteHostClosedError);
            m_endDescription = QStringLiteral("The remote host closed the connection");
        }
        m_closing = true;
        m_socket->disconnectFromHost();
        return;
    }
    endOnDescriptor(int(QAbstractSocket::RemoteHostClosedError), QStringLiteral("The remote host closed the connection"),
                    0);
}

void DaemonConnection::close()
{
    if (m_closing)
        return;
    m_closing = true;
    m_closedByUs = true;
    if (m_phase == Phase::AwaitHello && !m_heldBack.isEmpty()) {
        // No TLS came; whatever was queued goes out plain before the close.
        if (m_socket)
            m_socket->write(m_heldBack);
        else
            m_out += m_heldBack;
        m_heldBack.clear();
    }
    if (!m_socket) {
        if (m_fd >= 0)
            m_daemon->queueFlush(this);  // closes once everything is written
        return;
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
        if (!m_socket) {
            moveToSocket();  // the socket reads the client's hello that may be waiting
            return;
        }
        if (m_socket->bytesAvailable() > 0)
            onReadyRead();
    }
}

// ------------------------------------------------------ on the bare descriptor

void DaemonConnection::onReadiness(quint32 events)
{
    if (m_fd < 0)
        return;
    if (events & EPOLLOUT)
        flush();
    if (isRelaying()) {
        if (m_fd >= 0 && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            relayFromClient(events & (EPOLLHUP | EPOLLERR));
        return;
    }
    // A report from before the reading stopped is left for the turn that reads again.
    const bool readable = (events & EPOLLIN) && isReadable();
    if (m_fd >= 0 && (readable || (events & (EPOLLHUP | EPOLLERR)))) {
        if (m_phase == Phase::AwaitHello)
            peekFirstByte();
        else
            readDescriptor();
    }
}

// Automatic mode: the first byte tells whether a TLS client starts its handshake.
void DaemonConnection::peekFirstByte()
{
    char first = 0;
    const ssize_t n = ::recv(m_fd, &first, 1, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n == 1 && looksLikeTlsHandshake(QByteArray(1, first))) {
        moveToSocket();
        if (isRelaying())
            relayFromClient(false);
        return;
    }
    m_phase = Phase::Plain;
    if (!m_heldBack.isEmpty()) {
        m_out += std::exchange(m_heldBack, {});
        m_daemon->queueFlush(this);
    }
    readDescriptor();
}

void DaemonConnection::readDescriptor()
{
    QByteArray data;
    int failure = 0;
    bool ended = false;
    while (true) {
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            data.append(chunk, n);
            if (size_t(n) < sizeof chunk || data.size() >= TcpDaemon::maxReadPerEvent)
                break;  // the readiness set reports the rest, or the end, next turn
            continue;
        }
        if (n == 0) {
            ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ended = true;
            failure = errno;
        }
        break;
    }
    // Read only for a connection that has hung up while it was not read: its bytes are moot.
    if (!data.isEmpty() && !m_closing && isReadable()) {
        QPointer<DaemonConnection> alive = this;
        m_daemon->deliver(m_id, "OnDataIn", [&] { emit m_daemon->dataIn(m_id, data); });
        if (!alive)
            return;
    }
    if (!ended || m_fd < 0)
        return;
    // The end of input alone may be a half-close: the client still waits for its answer.
    // Once both ways are gone (the reset that a write to a closed client brings) it ends.
    if (failure == 0 && !m_inputEnded) {
        onEndOfInput();
        return;
    }
    if (failure == 0 || failure == ECONNRESET || failure == ECONNABORTED || failure == EPIPE)
        endOnDescriptor(int(QAbstractSocket::RemoteHostClosedError), QStringLiteral("The remote host closed the connection"),
                        0);
    else
        endOnDescriptor(int(QAbstractSocket::NetworkError), QString::fromLocal8Bit(std::strerror(failure)),
                        int(QAbstractSocket::NetworkError));
}

bool DaemonConnection::flush()
{
    if (m_fd < 0)
        return true;
    while (m_outDone < m_out.size()) {
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outDone, size_t(m_out.size() - m_outDone), MSG_NOSIGNAL);
        if (n >= 0) {
            m_outDone += n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            watchWritable(true);
            return false;
        }
        const int failure = errno;
        if (isRelaying())
            endRelay(failure);
        else if (failure == EPIPE || failure == ECONNRESET)
            endOnDescriptor(int(QAbstractSocket::RemoteHostClosedError),
                            QStringLiteral("The remote host closed the connection"), 0);
        else
            endOnDescriptor(int(QAbstractSocket::NetworkError), QString::fromLocal8Bit(std::strerror(failure)),
                            int(QAbstractSocket::NetworkError));
        return true;
    }
    m_out = QByteArray();
    m_outDone = 0;
    watchWritable(false);
    if (isRelaying()) {
        if (m_relayEnded) {
            finishRelay();
            return true;
        }
        m_relayReadable->setEnabled(true);
        if (unsentBytes() == 0)
            onDrained();
    } else if (m_closing)
        finishClose();
    else
        onDrained();
    return true;
}

void DaemonConnection::watchWritable(bool on)
{
    if (on != m_watchingWritable && m_fd >= 0) {
        m_watchingWritable = on;
        m_daemon->watch(m_fd, m_id, isClientReadable(), on);
    }
}

// Everything is written: what the client still sent is read away first, so that the
// close ends the connection in order instead of resetting it.
void DaemonConnection::finishClose()
{
    char sink[4096];
    while (::recv(m_fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(m_fd);
    m_fd = -1;
    m_endStatus = 0;
    m_endDescription = QStringLiteral("Verbindung getrennt");
    QMetaObject::invokeMethod(this, &DaemonConnection::onDisconnected, Qt::QueuedConnection);
}

// The connection ended under us: the error event for anything but an ordinary end,
// then, a turn later, the disconnected event.
void DaemonConnection::endOnDescriptor(int status, const QString &description, int errorCode)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_out = QByteArray();
    m_outDone = 0;
    const bool byUs = m_closedByUs;
    m_closing = true;
    m_endStatus = byUs ? 0 : status;
    m_endDescription = byUs ? QStringLiteral("Verbindung getrennt") : description;
    if (errorCode != 0 && !byUs) {
        QPointer<DaemonConnection> alive = this;
        m_daemon->deliver(m_id, "OnError", [&] { emit m_daemon->error(m_id, errorCode, description); });
        if (!alive)
            return;
    }
    QMetaObject::invokeMethod(this, &DaemonConnection::onDisconnected, Qt::QueuedConnection);
}

// ------------------------------------------------- the relay of a TLS connection

// The client's descriptor is read only while the pair takes what came before.
bool DaemonConnection::isClientReadable() const
{
    return isRelaying() ? !m_clientEnded && m_toSocket.isEmpty() : isReadable();
}

void DaemonConnection::relayFromClient(bool hangup)
{
    if (!hangup && !isClientReadable())
        return;
    if (hangup && !m_toSocket.isEmpty()) {
        endRelay(0);  // gone both ways: what it sent last is moot
        return;
    }
    qsizetype read = 0;
    while (m_toSocket.isEmpty() && read < TcpDaemon::maxReadPerEvent) {
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            read += n;
            m_toSocket.append(chunk, n);
            relayToSocket();
            if (size_t(n) < sizeof chunk)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        const int failure = n == 0 ? 0 : errno;
        // A second end of input is the hang-up that follows a half-close.
        if (failure == 0 && !m_clientEnded)
            onClientEnded();
        else
            endRelay(failure);
        return;
    }
    updateReading();
}

void DaemonConnection::relayToSocket()
{
    while (!m_toSocket.isEmpty()) {
        const ssize_t n = ::send(m_relay, m_toSocket.constData(), size_t(m_toSocket.size()), MSG_NOSIGNAL);
        if (n > 0) {
            m_toSocket.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_relayWritable->setEnabled(true);
            return;
        }
        m_toSocket.clear();  // the socket has closed its end; nobody reads this any more
    }
    m_relayWritable->setEnabled(false);
    updateReading();
    checkClientEnded();
}

// What the socket writes goes to the client as the bare descriptor's output, so
// that the bounds and the flushing are those of a plain connection. The pair is not
// read while the client has not taken the last of it.
void DaemonConnection::relayToClient()
{
    qsizetype read = 0;
    while (read < TcpDaemon::maxReadPerEvent) {
        char chunk[16384];
        const ssize_t n = ::recv(m_relay, chunk, sizeof chunk, 0);
        if (n > 0) {
            read += n;
            m_out.append(chunk, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            m_relayEnded = true;
        break;
    }
    m_relayReadable->setEnabled(false);
    flush();
}

// The end of the client's input counts once the socket has taken and handed on
// every byte that came before it, so that a request sent just before a half-close
// is answered. It is never handed to the socket, which would end the connection
// at once.
void DaemonConnection::onClientEnded()
{
    m_clientEnded = true;
    updateReading();
    checkClientEnded();
}

void DaemonConnection::checkClientEnded()
{
    if (!m_clientEnded || m_inputEnded || m_closing || !m_toSocket.isEmpty() || !m_socket)
        return;
    int unread = 0;
    ::ioctl(int(m_socket->socketDescriptor()), FIONREAD, &unread);
    if (m_socket->bytesAvailable() > 0 && m_phase != Phase::AwaitHello)
        return;  // its delivery looks again; a hello cut short never completes
    if (unread > 0) {
        QTimer::singleShot(0, this, &DaemonConnection::checkClientEnded);  // the socket reads it this turn
        return;
    }
    onEndOfInput();
}

// The socket has closed its end and the client has everything: the close.
void DaemonConnection::finishRelay()
{
    char sink[4096];
    while (::recv(m_fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(m_fd);
    m_fd = -1;
    closeRelay();
    if (m_socketGone)
        QMetaObject::invokeMethod(this, &DaemonConnection::onDisconnected, Qt::QueuedConnection);
}

// The client is gone (a reset, a hang-up, a failed write): it ends at once.
void DaemonConnection::endRelay(int failure)
{
    ::close(m_fd);
    m_fd = -1;
    m_out = QByteArray();
    m_outDone = 0;
    closeRelay();
    const bool ordinary = failure == 0 || failure == ECONNRESET || failure == ECONNABORTED || failure == EPIPE;
    if (!m_closedByUs && m_endDescription.isEmpty()) {
        m_endStatus = int(ordinary ? QAbstractSocket::RemoteHostClosedError : QAbstractSocket::NetworkError);
        m_endDescription = ordinary ? QStringLiteral("The remote host closed the connection")
                                    : QString::fromLocal8Bit(std::strerror(failure));
    }
    const bool wasClosing = m_closing;
    m_closing = true;
    if (!ordinary && !m_closedByUs) {
        QPointer<DaemonConnection> alive = this;
        const QString description = m_endDescription;
        m_daemon->deliver(m_id, "OnError",
                          [&] { emit m_daemon->error(m_id, int(QAbstractSocket::NetworkError), description); });
        if (!alive)
            return;
    }
    if (m_socketGone)
        QMetaObject::invokeMethod(this, &DaemonConnection::onDisconnected, Qt::QueuedConnection);
    else if (m_socket && !wasClosing)
        m_socket->abort();
}

void DaemonConnection::closeRelay()
{
    if (!isRelaying())
        return;
    // Later, as this may run inside one of their own events.
    for (QSocketNotifier *notifier :
         {std::exchange(m_relayReadable, nullptr), std::exchange(m_relayWritable, nullptr)}) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    ::close(std::exchange(m_relay, -1));
}

// --------------------------------------------------------------- on a socket

void DaemonConnection::onReadyRead()
{
    if (m_phase == Phase::AwaitHello)
        peekHello();
    else
        deliverData();
}

void DaemonConnection::deliverData()
{
    if (!isReadable())
        return;  // the socket holds it, and stops reading once its buffer is full
    const QByteArray data = m_socket->readAll();
    if (data.isEmpty() || m_closing)
        return;
    QPointer<DaemonConnection> alive = this;
    m_daemon->deliver(m_id, "OnDataIn", [&] { emit m_daemon->dataIn(m_id, data); });
    if (alive)
        checkClientEnded();
}

void DaemonConnection::peekHello()
{
    // Peeking in plain mode leaves the bytes in the socket for the handshake.
    const QByteArray bytes = m_socket->peek(maxHelloBytes);
    if (bytes.isEmpty())
        return;
    if (!looksLikeTlsHandshake(bytes)) {
        if (!m_detectTls) {
            refuseHandshake(quint8(bytes.at(0)));
            return;
        }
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

// Bytes that do not open a TLS handshake record never become a handshake: the
// client (often a plain one on the TLS port) is told so by the close, at once,
// instead of waiting for a record length read out of its request.
void DaemonConnection::refuseHandshake(quint8 firstByte)
{
    m_phase = Phase::Tls;
    m_heldBack.clear();  // meant to go out encrypted, never plain
    m_closing = true;
    m_endStatus = int(QAbstractSocket::SslHandshakeFailedError);
    m_endDescription = QStringLiteral("Error during SSL handshake: no TLS handshake record (first byte 0x%1)")
                           .arg(firstByte, 2, 16, QLatin1Char('0'));
    QPointer<DaemonConnection> alive = this;
    m_daemon->deliver(m_id, "OnError", [&] { emit m_daemon->error(m_id, m_endStatus, m_endDescription); });
    if (alive)
        m_socket->abort();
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
    const QSslCertificate peer = m_socket->peerCertificate();
    QPointer<DaemonConnection> alive = this;
    const bool accept = m_daemon->handler().sslClientAuthentication(m_id, peer, daemonVerdict);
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

// While the relay still carries the socket's last bytes, the connection lives on.
void DaemonConnection::onSocketDisconnected()
{
    if (isRelaying()) {
        m_socketGone = true;
        return;
    }
    onDisconnected();
}

void DaemonConnection::onDisconnected()
{
    const bool byUs = m_closedByUs;
    int status = m_endStatus;
    QString description = m_endDescription;
    if (m_socket && m_endDescription.isEmpty()) {
        status = byUs ? 0 : int(m_socket->error());
        description = byUs ? QStringLiteral("Verbindung getrennt") : m_socket->errorString();
    }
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
        if (c->socket())
            c->socket()->disconnect(c);
    if (m_readiness >= 0)
        ::close(m_readiness);
}

// One readiness set (epoll) for every connection on its bare descriptor, behind one
// notifier: a turn of the event loop costs what the connections with something to do
// cost, however many idle ones are open.
void TcpDaemon::watch(int descriptor, int connectionId, bool readable, bool writable)
{
    if (m_readiness < 0) {
        m_readiness = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_readiness < 0)
            throw DaemonError(errno, QStringLiteral("epoll: ") + QString::fromLocal8Bit(std::strerror(errno)));
        m_readinessNotifier = new QSocketNotifier(m_readiness, QSocketNotifier::Read, this);
        connect(m_readinessNotifier, &QSocketNotifier::activated, this, &TcpDaemon::onReadiness);
    }
    epoll_event event{};
    event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    event.data.u64 = quint64(connectionId);
    if (::epoll_ctl(m_readiness, EPOLL_CTL_MOD, descriptor, &event) != 0)
        ::epoll_ctl(m_readiness, EPOLL_CTL_ADD, descriptor, &event);
}

void TcpDaemon::unwatch(int descriptor)
{
    if (m_readiness >= 0)
        ::epoll_ctl(m_readiness, EPOLL_CTL_DEL, descriptor, nullptr);
}

void TcpDaemon::onReadiness()
{
    epoll_event events[128];
    int n;
    do {
        n = ::epoll_wait(m_readiness, events, 128, 0);
        for (int i = 0; i < n; ++i)
            if (DaemonConnection *c = find(int(events[i].data.u64)))
                c->onReadiness(events[i].events);
    } while (n == 128);
    flushPending();
}

void TcpDaemon::queueFlush(DaemonConnection *connection)
{
    if (connection->m_flushQueued)
        return;
    connection->m_flushQueued = true;
    m_flushQueue << connection->id();
    if (!m_flushPosted) {
        m_flushPosted = true;
        QMetaObject::invokeMethod(this, &TcpDaemon::flushPending, Qt::QueuedConnection);
    }
}

void TcpDaemon::flushPending()
{
    m_flushPosted = false;
    const QList<int> ids = std::exchange(m_flushQueue, {});
    for (int id : ids) {
        if (DaemonConnection *c = find(id)) {
            c->m_flushQueued = false;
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
    return c ? c->port() : 0;
}

bool TcpDaemon::isEncrypted(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c && c->socket() && c->socket()->isEncrypted();
}

QSslCertificate TcpDaemon::peerCertificate(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c && c->socket() ? c->socket()->peerCertificate() : QSslCertificate();
}

QVariant TcpDaemon::admissionData(int connectionId) const
{
    const DaemonConnection *c = find(connectionId);
    return c ? c->m_admissionData : QVariant();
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
        const int fd = ::accept4(int(m_server->socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            m_acceptFailing = false;
            acceptSocket(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        onAcceptError(errno);
        break;
    }
    flushPending();  // what the connected handlers sent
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
    const int fd = int(descriptor);
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0) {
        ::close(fd);
        return;
    }
    const QHostAddress peerAddress(reinterpret_cast<const sockaddr *>(&peer));
    const int port = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port)
                                                : ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
    ConnectionAdmission admission;
    admission.accept = m_maxConnections <= 0 || m_connections.size() < m_maxConnections;
    const QString address = addressText(peerAddress);
    if (admission.accept)
        admission = handler().connectionRequest(address, port);
    if (!admission.accept) {
        ::close(fd);
        return;
    }
    if (m_keepAlive) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    do
        m_lastId = m_lastId >= 0x7fffffff ? 1 : m_lastId + 1;
    while (m_connections.contains(m_lastId));
    const int id = m_lastId;
    auto *connection = new DaemonConnection(id, fd, address, port, this);
    connection->m_admissionData = std::move(admission.data);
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

void TcpDaemon::deliver(int, const char *, const std::function<void()> &emitEvent)
{
    emitEvent();
}

void TcpDaemon::reportHandlerException(int connectionId, const char *eventName, const QString &message)
{
    const QString description = QStringLiteral("Ausnahme in %1: %2").arg(QLatin1String(eventName), message);
    if (m_reportingException) {
        // The error handler itself failed; nobody is left to tell but the journal.
        std::fprintf(stderr, "TcpDaemon: %s\n", qPrintable(description));
        return;
    }
    const QScopedValueRollback<bool> reporting(m_reportingException, true);
    emit error(connectionId, handlerExceptionCode, description);
}

void TcpDaemon::setHandler(DaemonHandler *handler)
{
    m_handler = handler;
}

DaemonHandler &TcpDaemon::handler() const
{
    static DaemonHandler defaults;
    return m_handler ? *m_handler : defaults;
}

ConnectionAdmission DaemonHandler::connectionRequest(const QString &, int)
{
    return {};
}

bool DaemonHandler::sslClientAuthentication(int, const QSslCertificate &, bool daemonVerdict)
{
    return daemonVerdict;
}

}
