// One connection of the daemon: its buffers, the end of its input and its close, the plain
// path and the TLS path, both on the client's own descriptor in the daemon's readiness set.
#include "daemonconnection_p.h"

#include <QAbstractSocket>
#include <QPointer>

#include <cerrno>
#include <cstring>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::net {

namespace {

// A TLS record is at most 16 KiB plus its header; a hello that claims more is not waited for.
constexpr int maxHelloBytes = 16384 + 5 + 256;

QString remoteClosed()
{
    return QStringLiteral("The remote host closed the connection");
}

QString closedByUs()
{
    return QStringLiteral("Verbindung getrennt");
}

// A reset or a broken pipe is how a client that has gone looks to the next read or write.
bool isOrdinaryEnd(int failure)
{
    return failure == 0 || failure == ECONNRESET || failure == ECONNABORTED || failure == EPIPE;
}
}

DaemonConnection::DaemonConnection(int id, int descriptor, const QString &address, int port, int sslStartMode,
                                   ConnectionEvents &events, QObject *parent)
    : QObject(parent), m_id(id), m_fd(descriptor), m_events(events), m_address(address), m_port(port)
{
    // Fixed before the first event, so that sends of the connected handler already
    // wait for a TLS handshake that may come.
    if (sslStartMode == sslImplicit || sslStartMode == sslAutomatic)
        m_phase = Phase::AwaitHello;
    m_detectTls = sslStartMode == sslAutomatic;
    m_idleSince = m_outputMovedAt = daemonClockMs();
    if (m_phase == Phase::AwaitHello)
        armHandshakeLimit();
    updateWatch();
}

DaemonConnection::~DaemonConnection()
{
    if (m_fd >= 0)
        ::close(m_fd); // leaves the readiness set with it
}

bool DaemonConnection::send(const QByteArray &bytes)
{
    if (m_closing)
        return false;
    m_idleSince = daemonClockMs();
    if (m_phase == Phase::Plain) {
        // Collected and written once the current turn of the event loop is done, as a
        // socket would: the entries of one search leave together.
        prepareOut();
        m_out += bytes;
        queueFlush();
    } else {
        // Waits for the handshake; after it, the turn's bytes are encrypted together,
        // into as few records as they fill.
        m_heldBack += bytes;
        if (isEncrypted())
            queueFlush();
    }
    noteSent();
    return true;
}

// What a slow reader has taken is let go, so that only the unsent part stays.
void DaemonConnection::prepareOut()
{
    if (m_outDone > 0 && m_outDone >= m_out.size() / 2) {
        m_out.remove(0, m_outDone);
        m_outDone = 0;
    }
}

void DaemonConnection::queueFlush()
{
    if (m_fd >= 0)
        m_events.queueFlush(this);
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
    if (!m_blocked || m_closing || unsentBytes() > 0)
        return;
    m_blocked = false;
    updateReading();
    m_events.drained(m_id);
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

// The readiness set is told; what a TLS session received while the reading stood still
// is worked through a turn later, never inside the caller.
void DaemonConnection::updateReading()
{
    updateWatch();
    if (m_tls && isReadable() && !m_closing && (m_tls->hasUnreadInput() || m_clientEnded))
        queueProcessTls();
}

// The readiness set is changed only when what the connection waits for changes.
void DaemonConnection::updateWatch()
{
    if (m_fd < 0)
        return;
    const int wanted = (isClientReadable() ? int(EPOLLIN) : 0) | (m_watchingWritable ? int(EPOLLOUT) : 0)
                       | (watchesHangUp() ? int(EPOLLRDHUP) : 0);
    if (wanted == m_watched)
        return;
    m_events.watch(m_fd, m_id, wanted & EPOLLIN, wanted & EPOLLOUT, wanted & EPOLLRDHUP, m_watched < 0);
    m_watched = wanted;
}

void DaemonConnection::watchWritable(bool on)
{
    if (on != m_watchingWritable) {
        m_watchingWritable = on;
        updateWatch();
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
    // Bytes that wait for a handshake that can no longer come never go out.
    if (m_phase != Phase::Plain && !isEncrypted())
        m_heldBack.clear();
    if (unsentBytes() > 0) {
        m_endAfterFlush = true;
        queueFlush();
        return;
    }
    m_endAfterFlush = false;
    if (!m_tls) {
        endOnDescriptor(int(QAbstractSocket::RemoteHostClosedError), remoteClosed(), 0);
        return;
    }
    // Told as the client made it; the session's close follows the last record.
    if (m_endDescription.isEmpty()) {
        m_endStatus = int(QAbstractSocket::RemoteHostClosedError);
        m_endDescription = remoteClosed();
    }
    m_closing = true;
    endTls();
    queueFlush();
}

void DaemonConnection::close()
{
    if (m_closing)
        return;
    m_closing = true;
    m_closedByUs = true;
    if (m_phase == Phase::AwaitHello) {
        // No TLS came; whatever was queued goes out plain before the close.
        prepareOut();
        m_out += std::exchange(m_heldBack, {});
    } else if (m_tls) {
        endTls();
    }
    queueFlush(); // closes once everything is written
}

// What is queued goes out encrypted, then the close_notify; without a session there is
// nothing that could carry it.
void DaemonConnection::endTls()
{
    if (!isEncrypted()) {
        m_heldBack.clear();
        return;
    }
    prepareOut();
    if (!m_heldBack.isEmpty())
        m_tls->encrypt(std::exchange(m_heldBack, {}), m_out);
    m_tls->closeNotify(m_out);
}

void DaemonConnection::startTls()
{
    if (m_phase == Phase::Plain && !m_closing) {
        m_phase = Phase::AwaitHello; // the readiness set reports the hello
        m_detectTls = false;
        armHandshakeLimit();
        updateWatch();
    }
}

// ------------------------------------------------------------ the descriptor

void DaemonConnection::onReadiness(quint32 events)
{
    if (m_fd < 0)
        return;
    if (events & EPOLLOUT)
        flush();
    if (m_fd >= 0 && (events & EPOLLRDHUP) && watchesHangUp()) {
        onEndOfInput();
        return;
    }
    // A report from before the reading stopped is left for the turn that reads again.
    const bool hangup = events & (EPOLLHUP | EPOLLERR);
    if (m_fd < 0 || !(((events & EPOLLIN) && isClientReadable()) || hangup))
        return;
    if (m_phase == Phase::Plain)
        readDescriptor();
    else
        readTls();
}

DaemonConnection::ReadResult DaemonConnection::readClient(QByteArray &into, qint64 most)
{
    ReadResult result;
    const qsizetype start = into.size();
    while (true) {
        char chunk[16384];
        const qsizetype wanted = qMin<qsizetype>(qsizetype(sizeof chunk), qsizetype(most) - (into.size() - start));
        const ssize_t n = ::recv(m_fd, chunk, size_t(wanted), 0);
        if (n > 0) {
            into.append(chunk, n);
            if (n < wanted || into.size() - start >= most)
                break; // the readiness set reports the rest, or the end, next turn
            continue;
        }
        if (n == 0) {
            result.ended = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            result.ended = true;
            result.failure = errno;
        }
        break;
    }
    return result;
}

void DaemonConnection::readDescriptor()
{
    QByteArray data;
    // The handler's small steps while it is short of memory.
    const ReadResult read = readClient(data, m_events.readPerEvent());
    QPointer<DaemonConnection> alive = this;
    deliver(data);
    if (!alive || !read.ended || m_fd < 0)
        return;
    // The end of input alone may be a half-close: the client still waits for its answer.
    // Once both ways are gone (the reset that a write to a closed client brings) it ends.
    if (read.failure == 0 && !m_inputEnded) {
        onEndOfInput();
        return;
    }
    endOnFailure(read.failure);
}

// Read only for a connection that has hung up while it was not read: its bytes are moot.
void DaemonConnection::deliver(const QByteArray &data)
{
    if (!data.isEmpty() && !m_closing && isReadable())
        m_events.dataIn(m_id, data);
}

bool DaemonConnection::flush()
{
    if (m_fd < 0)
        return true;
    if (isEncrypted() && !m_heldBack.isEmpty()) {
        prepareOut();
        m_tls->encrypt(std::exchange(m_heldBack, {}), m_out);
    }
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
        endOnFailure(errno);
        return true;
    }
    m_out = QByteArray();
    m_outDone = 0;
    watchWritable(false);
    if (m_closing)
        finishClose();
    else
        onDrained();
    return true;
}

// Everything is written: what the client still sent is read away first, so that the
// close ends the connection in order instead of resetting it.
void DaemonConnection::finishClose()
{
    char sink[4096];
    while (::recv(m_fd, sink, sizeof sink, 0) > 0) {}
    ::close(m_fd);
    m_fd = -1;
    if (m_closedByUs || m_endDescription.isEmpty()) {
        m_endStatus = 0;
        m_endDescription = closedByUs();
    }
    QMetaObject::invokeMethod(this, &DaemonConnection::onDisconnected, Qt::QueuedConnection);
}

void DaemonConnection::endOnFailure(int failure)
{
    if (isOrdinaryEnd(failure))
        endOnDescriptor(int(QAbstractSocket::RemoteHostClosedError), remoteClosed(), 0);
    else
        endOnDescriptor(int(QAbstractSocket::NetworkError), QString::fromLocal8Bit(std::strerror(failure)),
                        int(QAbstractSocket::NetworkError));
}

// The connection ended under us: the error event for anything but an ordinary end,
// then, a turn later, the disconnected event. An end that was told already (a failed
// handshake) stays the one the disconnected event names.
void DaemonConnection::endOnDescriptor(int status, const QString &description, int errorCode)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_out = QByteArray();
    m_outDone = 0;
    m_heldBack.clear();
    const bool byUs = m_closedByUs;
    m_closing = true;
    if (byUs) {
        m_endStatus = 0;
        m_endDescription = closedByUs();
    } else if (m_endDescription.isEmpty()) {
        m_endStatus = status;
        m_endDescription = description;
    }
    if (errorCode != 0 && !byUs) {
        QPointer<DaemonConnection> alive = this;
        m_events.failed(m_id, errorCode, description);
        if (!alive)
            return;
    }
    QMetaObject::invokeMethod(this, &DaemonConnection::onDisconnected, Qt::QueuedConnection);
}

void DaemonConnection::onDisconnected()
{
    m_events.ended(m_id, m_endStatus, m_endDescription);
}

// ------------------------------------------------------------------ TLS

void DaemonConnection::readTls()
{
    QByteArray bytes;
    const ReadResult read = readClient(bytes, TcpDaemon::maxReadPerEvent);
    if (read.ended && (read.failure != 0 || m_clientEnded)) {
        // Gone both ways (a reset, or the hang-up that follows a half-close): what it
        // sent last is moot.
        endOnFailure(read.failure);
        return;
    }
    if (!bytes.isEmpty()) {
        if (m_tls)
            m_tls->receive(bytes.constData(), bytes.size());
        else
            m_hello += bytes;
    }
    if (read.ended) {
        m_clientEnded = true;
        updateWatch();
    }
    processTls();
}

void DaemonConnection::queueProcessTls()
{
    if (m_processQueued)
        return;
    m_processQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_processQueued = false;
            if (!m_closing && m_fd >= 0)
                processTls();
        },
        Qt::QueuedConnection);
}

// Works through what the client sent. The end of its input counts once every byte
// that came before it is through the session and handed on, so that a request sent
// just before a half-close is answered; it is never handed to the session, which
// would end the connection at once.
void DaemonConnection::processTls()
{
    QPointer<DaemonConnection> alive = this;
    if (m_phase == Phase::AwaitHello && !examineHello())
        return;
    while (alive && m_tls && !m_closing && m_fd >= 0) {
        if (m_tls->isEncrypted() && !isReadable())
            return; // the session keeps what came; updateReading goes on with it
        QByteArray plain;
        prepareOut();
        const qsizetype before = m_out.size();
        const DaemonTlsSession::Step step = m_tls->advance(plain, TcpDaemon::maxReadPerEvent, m_out);
        if (m_out.size() > before)
            queueFlush();
        if (step == DaemonTlsSession::Step::Handshaken) {
            onHandshakeDone();
            continue;
        }
        if (step == DaemonTlsSession::Step::Data) {
            deliver(plain);
            if (alive && plain.size() >= TcpDaemon::maxReadPerEvent) {
                queueProcessTls(); // more may wait in the session: the next turn
                return;
            }
            continue;
        }
        if (step == DaemonTlsSession::Step::Failed && !m_tls->isEncrypted()) {
            failTls(m_tls->failureCode(), m_tls->failure());
            return;
        }
        if (step == DaemonTlsSession::Step::Failed) {
            // A broken session (a renegotiation refused, a forged record) gives nothing
            // more to read: the error event, then the end of input as the client makes
            // it, after its fatal alert.
            m_events.failed(m_id, m_tls->failureCode(), m_tls->failure());
            if (!alive)
                return;
        }
        if (step == DaemonTlsSession::Step::Closed || step == DaemonTlsSession::Step::Failed) {
            // After its close_notify, as after a half-close, the client sends nothing more.
            m_clientEnded = true;
            updateWatch();
        }
        break;
    }
    if (alive && m_clientEnded && !m_inputEnded && !m_closing && m_fd >= 0)
        onEndOfInput();
}

// The first bytes: whether a TLS client starts, and once its first record is whole,
// what it offers. True when the session is there to go on with.
bool DaemonConnection::examineHello()
{
    if (m_hello.isEmpty() && !m_clientEnded)
        return false;
    const bool tls = !m_hello.isEmpty() && looksLikeTlsHandshake(m_hello);
    if (!tls && !m_hello.isEmpty() && !m_detectTls) {
        refuseHandshake(quint8(m_hello.at(0)));
        return false;
    }
    if (!tls && m_detectTls) {
        // Automatic mode, a plain client: what waited goes out plain.
        m_phase = Phase::Plain;
        endHandshakeLimit();
        updateWatch();
        if (!m_heldBack.isEmpty()) {
            prepareOut();
            m_out += std::exchange(m_heldBack, {});
            queueFlush();
        }
        QPointer<DaemonConnection> alive = this;
        deliver(std::exchange(m_hello, {}));
        if (alive && m_clientEnded && !m_inputEnded && m_fd >= 0)
            onEndOfInput();
        return false;
    }
    if (!tls || (m_hello.size() < clientHelloRecordSize(m_hello) && m_hello.size() < maxHelloBytes)) {
        // A hello cut short never completes.
        if (m_clientEnded && !m_inputEnded) {
            m_heldBack.clear();
            onEndOfInput();
        }
        return false;
    }

    m_phase = Phase::Tls;
    QPointer<DaemonConnection> alive = this;
    m_events.tlsHello(m_id, parseClientHello(m_hello));
    if (!alive || m_closing)
        return false;
    m_tls = std::make_unique<DaemonTlsSession>(m_events.tlsContext());
    if (!m_tls->isValid()) {
        failTls(int(QAbstractSocket::SslHandshakeFailedError),
                QStringLiteral("Error during SSL handshake: ") + m_tls->failure());
        return false;
    }
    const QByteArray hello = std::exchange(m_hello, {});
    m_tls->receive(hello.constData(), hello.size());
    return true;
}

// The handshake is done: the client's certificate is judged, and what waited for the
// handshake goes out with this turn's records.
void DaemonConnection::onHandshakeDone()
{
    endHandshakeLimit();
    QPointer<DaemonConnection> alive = this;
    const bool checkClient = m_tls->authenticatesClients();
    if (checkClient) {
        const QStringList problems = m_tls->verificationProblems();
        if (!problems.isEmpty()) {
            m_events.tlsStatus(m_id, problems.join(QStringLiteral("; ")));
            if (!alive || m_closing || !authenticateClient(false))
                return;
        }
    }
    m_events.tlsStatus(m_id, m_tls->handshakeMessage());
    if (!alive || m_closing)
        return;
    if (checkClient && !m_authReported && !authenticateClient(true))
        return;
    if (!m_heldBack.isEmpty())
        queueFlush();
}

bool DaemonConnection::authenticateClient(bool daemonVerdict)
{
    m_authReported = true;
    QPointer<DaemonConnection> alive = this;
    const bool accept = m_events.tlsClientAccepted(m_id, m_tls->peerCertificate(), daemonVerdict);
    if (!alive)
        return false;
    if (!accept && !m_closing) {
        // Nothing more reaches the client, not even the rest of the handshake, and
        // its session is not taken back.
        m_closing = true;
        m_closedByUs = true;
        m_heldBack.clear();
        m_out = QByteArray();
        m_outDone = 0;
        m_tls->forgetSession();
        queueFlush();
    }
    return accept;
}

// Bytes that do not open a TLS handshake record never become a handshake: the
// client (often a plain one on the TLS port) is told so by the close, at once,
// instead of waiting for a record length read out of its request.
void DaemonConnection::refuseHandshake(quint8 firstByte)
{
    m_phase = Phase::Tls;
    m_hello.clear();
    failTls(int(QAbstractSocket::SslHandshakeFailedError),
            QStringLiteral("Error during SSL handshake: no TLS handshake record (first byte 0x%1)")
                .arg(firstByte, 2, 16, QLatin1Char('0')));
}

// The session cannot go on: the error event, then what OpenSSL wrote (its alert) and
// the close. Nothing that waited for the handshake leaves plain.
void DaemonConnection::failTls(int code, const QString &description)
{
    m_heldBack.clear();
    m_closing = true;
    m_endStatus = code;
    m_endDescription = description;
    QPointer<DaemonConnection> alive = this;
    m_events.failed(m_id, code, description);
    if (alive)
        queueFlush();
}
}
