#pragma once

#include "daemontls_p.h"
#include "tcpdaemon.h"
#include "tlshello_p.h"

#include <memory>

#include <QTcpServer>

#include <fcntl.h>

namespace qv::net {

// Milliseconds of a monotonic clock, the time base of the daemon's time limits.
qint64 daemonClockMs();

// Hands every accepted socket descriptor to the daemon, which decides about it.
class DaemonServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit DaemonServer(TcpDaemon *daemon) : QTcpServer(daemon), m_daemon(daemon) {}

protected:
    // The daemon's connections need non-blocking descriptors, as its own accept makes them.
    void incomingConnection(qintptr descriptor) override
    {
        ::fcntl(int(descriptor), F_SETFL, ::fcntl(int(descriptor), F_GETFL) | O_NONBLOCK);
        m_daemon->acceptSocket(descriptor);
    }

private:
    TcpDaemon *m_daemon;
};

// What a connection tells its daemon, and the little it asks of it. The daemon turns
// these into its events; the connection knows nothing of signals or handlers.
class ConnectionEvents
{
public:
    virtual ~ConnectionEvents() = default;
    // The readiness set, and the write of what a turn of the event loop queued. hangUp:
    // the client's end of input is reported while its bytes are not read.
    virtual void watch(int descriptor, int connectionId, bool readable, bool writable, bool hangUp, bool added) = 0;
    virtual void queueFlush(DaemonConnection *connection) = 0;
    // What one read of a plain connection takes at most, as the handler set it.
    virtual qint64 readPerEvent() const = 0;
    virtual void dataIn(int connectionId, const QByteArray &data) = 0;
    // A blocked connection has sent everything (the ready-to-send event).
    virtual void drained(int connectionId) = 0;
    virtual void failed(int connectionId, int errorCode, const QString &description) = 0;
    // The connection is over; the daemon forgets it, and it deletes itself later.
    virtual void ended(int connectionId, int status, const QString &description) = 0;
    // TLS: the settings in force when a handshake begins, the client's hello, the
    // status texts, and the handler's word on a client certificate.
    virtual std::shared_ptr<const DaemonTlsContext> tlsContext() = 0;
    virtual void tlsHello(int connectionId, const TlsClientHello &hello) = 0;
    virtual void tlsStatus(int connectionId, const QString &message) = 0;
    virtual bool tlsClientAccepted(int connectionId, const QSslCertificate &certificate, bool daemonVerdict) = 0;
};

// One admitted connection: its descriptor in the daemon's one readiness set (so that an
// idle connection costs neither a turn of the event loop nor the memory of a socket
// object), its buffers, the end of its input and its close. Plain bytes go straight
// through; TLS (Implicit mode from the first byte, Automatic mode when the first byte
// opens a handshake, Explicit and None when the program asks) runs in a DaemonTlsSession
// over the same descriptor: what the client sends is handed to the session, and what
// the session produces joins the output, which a turn of the event loop writes with one
// call. The connection, not the TLS layer, sees the client's end of input, so a
// half-closed client still gets the answer it asked for.
class DaemonConnection : public QObject
{
    Q_OBJECT
public:
    DaemonConnection(int id, int descriptor, const QString &address, int port, int sslStartMode,
                     ConnectionEvents &events, QObject *parent);
    ~DaemonConnection() override;

    int id() const { return m_id; }
    QString address() const { return m_address; }
    int port() const { return m_port; }
    bool isClosing() const { return m_closing; }
    bool isEncrypted() const { return m_tls && m_tls->isEncrypted(); }
    QSslCertificate peerCertificate() const { return m_tls ? m_tls->peerCertificate() : QSslCertificate(); }
    QVariant admissionData() const { return m_admissionData; }
    void setAdmissionData(QVariant data) { m_admissionData = std::move(data); }

    bool send(const QByteArray &bytes);
    void close();
    void startTls();

    // Driven by the daemon's readiness set.
    void onReadiness(quint32 events);
    // Writes what is queued; true when nothing is left.
    bool flush();
    bool isFlushQueued() const { return m_flushQueued; }
    void setFlushQueued(bool queued) { m_flushQueued = queued; }

    qint64 unsentBytes() const { return m_heldBack.size() + (m_out.size() - m_outDone); }
    void setReadingPaused(bool paused);
    void setAnswering(bool answering);

    // The time limits (daemonlimits.cpp). The handshake's runs from the accept
    // (Implicit, Automatic) or from startTls() (Explicit) to onHandshakeDone().
    void setMessageBegun(bool begun);
    void noteMessage();
    // The code of the limit that the connection has passed at `now`, or 0.
    int passedLimit(qint64 now, const DaemonTimeLimits &limits);
    bool isEvictable() const { return !m_closing && !m_answering; }
    qint64 idleSince() const { return m_idleSince; }
    // Closes at once, queued output and all; the disconnected event follows.
    void abortNow();

private:
    // Plain: bytes go straight through. AwaitHello: the first bytes tell whether, and
    // with what, a TLS client starts. Tls: the session encrypts.
    enum class Phase { Plain, AwaitHello, Tls };

    struct ReadResult
    {
        bool ended = false; // the end of input, or a failure
        int failure = 0;    // errno of a failed read
    };
    ReadResult readClient(QByteArray &into, qint64 most);

    void readDescriptor();
    void readTls();
    void processTls();
    void queueProcessTls();
    bool examineHello();
    void deliver(const QByteArray &data);
    void onHandshakeDone();
    // False when the handler refused the certificate; the connection is then closing.
    bool authenticateClient(bool daemonVerdict);
    void refuseHandshake(quint8 firstByte);
    void failTls(int code, const QString &description);
    void endTls();

    void endOnDescriptor(int status, const QString &description, int errorCode);
    void endOnFailure(int failure);
    void finishClose();
    void updateWatch();
    void watchWritable(bool on);
    bool isReadable() const { return !m_inputEnded && !m_readingPaused && !m_blocked; }
    bool isClientReadable() const { return isReadable() && !m_clientEnded; }
    // A paused plain client that leaves: what it sent is never read, so its connection
    // and buffers need not wait for a time limit. A TLS connection's end of input is
    // worked out with its session (processTls), after the bytes that came before it.
    bool watchesHangUp() const { return m_readingPaused && !m_inputEnded && m_phase == Phase::Plain && m_fd >= 0; }
    void armHandshakeLimit();
    void endHandshakeLimit() { m_handshakeSince = -1; }
    void updateReading();
    void prepareOut();
    void queueFlush();
    void noteSent();
    void onDrained();
    void onEndOfInput();
    void endOnceFlushed();
    void onDisconnected();

    const int m_id;
    int m_fd; // the client's descriptor, -1 once it is closed
    ConnectionEvents &m_events;
    QString m_address;
    int m_port;
    Phase m_phase = Phase::Plain;
    std::unique_ptr<DaemonTlsSession> m_tls; // from the client's hello on
    bool m_detectTls = false;                // Automatic mode: TLS only if the client starts it
    bool m_closing = false;
    bool m_authReported = false;
    bool m_closedByUs = false;
    int m_watched = -1; // the readiness set's events for the descriptor, -1 before it is added
    bool m_watchingWritable = false;
    bool m_flushQueued = false;
    bool m_readingPaused = false; // by the handler
    bool m_blocked = false;       // more than maxUnsentBytes were waiting to go out
    bool m_clientEnded = false;   // the descriptor's end of input was read, its bytes may not be through yet
    bool m_inputEnded = false;    // the client sends nothing more
    bool m_answering = false;     // the handler keeps a half-closed connection for its answer
    bool m_endAfterFlush = false; // input ended: the end follows the last queued byte
    bool m_processQueued = false;
    QByteArray m_hello;    // the first bytes of a TLS connection, until its hello is whole
    QByteArray m_heldBack; // plain bytes waiting for the handshake, or for the turn's encryption
    QByteArray m_out;      // bytes for the descriptor, written from m_outDone on
    qsizetype m_outDone = 0;
    int m_endStatus = 0; // how the connection ended, when not by an ordinary close
    QString m_endDescription;
    QVariant m_admissionData; // what the handler's admission of the connection carried

    // The clocks of the time limits, in daemonClockMs(); -1 while a limit does not run.
    qint64 m_idleSince = 0;        // the accept, the last whole message or the last send
    qint64 m_handshakeSince = -1;  // TLS started and not finished
    qint64 m_messageSince = -1;    // a message begun and not whole
    qint64 m_outputMovedAt = 0;    // unsent output last taken by the client
    qint64 m_bytesWritten = 0;     // to the client's descriptor, ever
    qint64 m_bytesWrittenSeen = 0; // as the last look at the output found it
};
}
