// One connection of the daemon: its output buffer, the end of its input and its close, and
// the plain path on the bare descriptor in the daemon's readiness set.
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
    m_idleSince = m_outputMovedAt = daemonClockMs();
    if (m_phase == Phase::AwaitHello)
        armHandshakeLimit();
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
    m_idleSince = daemonClockMs();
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
    emit m_daemon->readyToSend(m_id);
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
        m_daemon->watch(m_fd, m_id, isClientReadable(), m_watchingWritable, watchesHangUp());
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
        armHandshakeLimit();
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
    // A client that the handler does not read gives up: what it sent is never read, so
    // its connection and its buffers need not wait for the time limits.
    if ((events & EPOLLRDHUP) && watchesHangUp()) {
        onEndOfInput();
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
        const qsizetype wanted = qMin<qsizetype>(qsizetype(sizeof chunk), m_daemon->m_readPerEvent - data.size());
        const ssize_t n = ::recv(m_fd, chunk, size_t(wanted), 0);
        if (n > 0) {
            data.append(chunk, n);
            if (n < wanted || data.size() >= m_daemon->m_readPerEvent)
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
        emit m_daemon->dataIn(m_id, data);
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
            m_bytesWritten += n;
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
        m_daemon->watch(m_fd, m_id, isClientReadable(), on, watchesHangUp());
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
        emit m_daemon->error(m_id, errorCode, description);
        if (!alive)
            return;
    }
    QMetaObject::invokeMethod(this, &DaemonConnection::onDisconnected, Qt::QueuedConnection);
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
    emit daemon->disconnected(id, status, description);
}

}
