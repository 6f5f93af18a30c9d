#pragma once

#include "qvexception.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringDecoder>

#include <memory>

class QTcpSocket;
struct telnet_t;
union telnet_event_t;

namespace qv {

// What the telnet component raises: sending without a connection, a send the socket
// refuses.
class TelnetError : public Exception
{
public:
    using Exception::Exception;
};

// A telnet client on one TCP connection at a time. libtelnet parses the byte stream
// and escapes what goes out; the component itself answers no option request: every
// negotiation the server sends comes out as an event, and the owner answers it (or
// not). Text goes over the wire as UTF-8, the encoding of VundSrv's console; a
// character split across two received pieces is put together again.
//
// Every event is delivered on the thread that owns the component, from its event loop.
class TelnetClient : public QObject
{
    Q_OBJECT
public:
    explicit TelnetClient(QObject *parent = nullptr);
    ~TelnetClient() override;

    void setRemoteHost(const QString &host) { m_remoteHost = host; }
    QString remoteHost() const { return m_remoteHost; }
    void setRemotePort(int port) { m_remotePort = port; }
    int remotePort() const { return m_remotePort; }

    // true starts connecting to remoteHost:remotePort (the connected event tells how it
    // went; nothing happens while a connection stands or is being made), and raises
    // TelnetError for a port outside 1-65535; false ends the connection or the attempt.
    void setConnected(bool connect);
    // The connection stands.
    bool isConnected() const;
    void disconnectFromHost() { setConnected(false); }

    // Sends the text at once as one piece (UTF-8). Raises TelnetError when not connected.
    void setDataToSend(const QString &text);
    // Sends bytes as data (an IAC byte is doubled, as the protocol wants). Raises
    // TelnetError when not connected.
    void sendBytes(const QByteArray &bytes);
    // Answers WONT for the option. Raises TelnetError when not connected.
    void setWontOption(int option);

    // Status codes of the connected and disconnected events: 0 for success or an orderly
    // close, otherwise a socket error (see statusCodeOf).
    static int statusCodeOf(int socketError) { return socketError + 1; }
    // Code of the error event for an exception thrown by a handler of another event.
    static constexpr int kHandlerError = -1;

signals:
    void command(int code);
    void connected(int statusCode, const QString &description);
    void dataIn(const QString &text);
    void disconnected(int statusCode, const QString &description);
    void doOption(int option);
    void dontOption(int option);
    void willOption(int option);
    void wontOption(int option);
    void error(int code, const QString &description);
    void subOption(const QByteArray &data);

private:
    static void onTelnetEvent(telnet_t *telnet, telnet_event_t *event, void *self);
    void handleEvent(const telnet_event_t &event);
    void onSocketConnected();
    void onSocketReadyRead();
    void onSocketError();
    void onSocketDisconnected();
    void requireConnected(const char *operation) const;
    void reportHandlerError(const std::exception &caught);
    void throwSendError();
    void resetProtocol();

    QTcpSocket *m_socket;
    telnet_t *m_telnet = nullptr;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    QString m_remoteHost;
    int m_remotePort = 0;
    QList<telnet_t *> m_retired; // parsers replaced while they were parsing
    bool m_parsing = false;
    bool m_closingLocally = false;
    bool m_wasConnected = false; // the connected event has reported success
    bool m_failureReported = false;
    int m_lastError = 0; // status code of the socket error that ended it
    QString m_lastErrorText;
    QString m_sendError; // a write that the socket refused, raised after libtelnet returns
};
} // namespace qv
