#pragma once

#include "tcpdaemon.h"

#include <QPointer>
#include <QSslError>
#include <QSslSocket>
#include <QTcpServer>

namespace qv::net {

// Hands every accepted socket descriptor to the daemon, which decides about it.
class DaemonServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit DaemonServer(TcpDaemon *daemon) : QTcpServer(daemon), m_daemon(daemon) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_daemon->acceptSocket(descriptor); }

private:
    TcpDaemon *m_daemon;
};

// One admitted connection: owns its socket and its TLS state and turns the socket's
// signals into the daemon's events.
class DaemonConnection : public QObject
{
    Q_OBJECT
public:
    DaemonConnection(int id, QSslSocket *socket, TcpDaemon *daemon);

    int id() const { return m_id; }
    QSslSocket *socket() const { return m_socket; }
    QString address() const { return m_address; }
    bool isClosing() const { return m_closing; }

    // Called once the connected and ready-to-send events have gone out: reads what came meanwhile.
    void begin();
    bool send(const QByteArray &bytes);
    void close();
    void startTls();

private:
    // Plain: bytes go straight through. AwaitHello: the first bytes are peeked to see
    // whether, and with what, a TLS client starts. Tls: the socket encrypts.
    enum class Phase { Plain, AwaitHello, Tls };

    void onReadyRead();
    void onEncrypted();
    void onSslErrors(const QList<QSslError> &errors);
    void onSocketError(QAbstractSocket::SocketError code);
    void onDisconnected();
    void deliverData();
    void peekHello();
    void beginHandshake(const QByteArray &helloBytes);
    // False when the handler refused the certificate; the connection is then closing.
    bool authenticateClient(bool daemonVerdict);

    const int m_id;
    QSslSocket *m_socket;
    TcpDaemon *m_daemon;
    QString m_address;
    Phase m_phase = Phase::Plain;
    bool m_detectTls = false;   // Automatic mode: TLS only if the client starts it
    bool m_closing = false;
    bool m_authReported = false;
    bool m_closedByUs = false;
    QByteArray m_heldBack;      // sends while it is not known yet whether TLS comes
};

}
