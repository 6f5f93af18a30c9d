#pragma once

#include "tcpdaemon.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QSslError>
#include <QSslSocket>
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

// One admitted connection and its TLS state; turns what happens on it into the
// daemon's events. A connection starts on its bare descriptor, watched by the
// daemon's one readiness set, so that an idle connection costs neither a turn of the
// event loop nor the memory of a socket object. It moves onto a QSslSocket only when
// TLS begins (Implicit mode from the start, Automatic mode when the first byte opens a
// handshake, Explicit and None when the program asks). The client's descriptor stays
// bare even then: the socket works on one end of a local socket pair, and the daemon
// relays the bytes between the pair and the client. So the daemon, not the socket, sees
// the client's end of input, and a half-closed client still gets the answer it asked for.
class DaemonConnection : public QObject
{
    Q_OBJECT
public:
    DaemonConnection(int id, int descriptor, const QString &address, int port, TcpDaemon *daemon);
    ~DaemonConnection() override;

    int id() const { return m_id; }
    QSslSocket *socket() const { return m_socket; }  // null while on the bare descriptor
    QString address() const { return m_address; }
    int port() const { return m_port; }
    bool isClosing() const { return m_closing; }

    // Called once the connected and ready-to-send events have gone out: reads what came meanwhile.
    void begin();
    bool send(const QByteArray &bytes);
    void close();
    void startTls();

    // The bare descriptor's side, driven by the daemon's readiness set.
    void onReadiness(quint32 events);
    // Writes what is queued; true when nothing is left.
    bool flush();

    qint64 unsentBytes() const;
    void setReadingPaused(bool paused);

    // The time limits (daemonlimits.cpp).
    void armHandshakeLimit();
    void endHandshakeLimit() { m_handshakeSince = -1; }
    void setMessageBegun(bool begun);
    void noteMessage();
    // The code of the limit that the connection has passed at `now`, or 0.
    int passedLimit(qint64 now, const DaemonTimeLimits &limits);
    bool isEvictable() const { return !m_closing && !m_answering; }
    qint64 idleSince() const { return m_idleSince; }
    // Closes at once, queued output and all; the disconnected event follows.
    void abortNow();
    void setAnswering(bool answering);

private:
    // Plain: bytes go straight through. AwaitHello: the first bytes are peeked to see
    // whether, and with what, a TLS client starts. Tls: the socket encrypts.
    enum class Phase { Plain, AwaitHello, Tls };

    void moveToSocket();
    void readDescriptor();
    void peekFirstByte();
    void endOnDescriptor(int status, const QString &description, int errorCode);
    void finishClose();
    void watchWritable(bool on);
    bool isReadable() const { return !m_inputEnded && !m_readingPaused && !m_blocked; }
    bool watchesHangUp() const { return m_readingPaused && !m_inputEnded && !isRelaying() && m_fd >= 0; }
    void updateReading();
    void noteSent();
    void onDrained();
    void onEndOfInput();
    void endOnceFlushed();
    void onSocketBytesWritten();
    void onSocketDisconnected();

    // The relay between the client's descriptor and the socket's end of the pair.
    bool isRelaying() const { return m_relay >= 0; }
    bool isClientReadable() const;
    void relayFromClient(bool hangup);
    void relayToSocket();
    void relayToClient();
    void onClientEnded();
    void checkClientEnded();
    void finishRelay();
    void endRelay(int failure);
    void closeRelay();

    void onReadyRead();
    void onEncrypted();
    void onSslErrors(const QList<QSslError> &errors);
    void onSocketError(QAbstractSocket::SocketError code);
    void onDisconnected();
    void deliverData();
    void peekHello();
    void beginHandshake(const QByteArray &helloBytes);
    void refuseHandshake(quint8 firstByte);
    // False when the handler refused the certificate; the connection is then closing.
    bool authenticateClient(bool daemonVerdict);

    const int m_id;
    int m_fd;                       // the client's descriptor, -1 once it is closed
    QSslSocket *m_socket = nullptr;
    int m_relay = -1;               // our end of the socket's pair, while relaying
    QSocketNotifier *m_relayReadable = nullptr;
    QSocketNotifier *m_relayWritable = nullptr;
    QByteArray m_toSocket;          // read from the client, not yet taken by the pair
    bool m_clientEnded = false;     // the client's end of input was read, not yet handed on
    bool m_relayEnded = false;      // the socket closed its end of the pair
    bool m_socketGone = false;      // the socket reported its end while the relay still ran
    TcpDaemon *m_daemon;
    QString m_address;
    int m_port;
    Phase m_phase = Phase::Plain;
    bool m_detectTls = false;   // Automatic mode: TLS only if the client starts it
    bool m_closing = false;
    bool m_authReported = false;
    bool m_closedByUs = false;
    bool m_watchingWritable = false;
    bool m_flushQueued = false;
    bool m_readingPaused = false;  // by the handler
    bool m_blocked = false;        // more than maxUnsentBytes were waiting to go out
    bool m_inputEnded = false;     // the client sends nothing more
    bool m_answering = false;      // the handler keeps a half-closed connection for its answer
    bool m_endAfterFlush = false;  // input ended: the end follows the last queued byte
    bool m_readQueued = false;
    QByteArray m_heldBack;      // sends while it is not known yet whether TLS comes
    QByteArray m_out;           // bytes for the bare descriptor, written from m_outDone on
    qsizetype m_outDone = 0;
    int m_endStatus = 0;        // how a connection on the bare descriptor ended, or one whose handshake we refused
    QString m_endDescription;
    QVariant m_admissionData; // what the handler's admission of the connection carried

    // The clocks of the time limits, in daemonClockMs(); -1 while a limit does not run.
    qint64 m_idleSince = 0;        // the accept, the last whole message or the last send
    qint64 m_handshakeSince = -1;  // TLS started and not finished
    qint64 m_messageSince = -1;    // a message begun and not whole
    qint64 m_outputMovedAt = 0;    // unsent output last taken by the client
    qint64 m_bytesWritten = 0;     // to the client's descriptor, ever
    qint64 m_bytesWrittenSeen = 0; // as the last look at the output found it

    friend class TcpDaemon;
};

}
