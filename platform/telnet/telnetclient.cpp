#include "telnetclient.h"

#include <QTcpSocket>

#include <cstddef> // libtelnet.h uses size_t without including it
#include <libtelnet.h>

namespace qv {

TelnetClient::TelnetClient(QObject *parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::connected, this, &TelnetClient::onSocketConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &TelnetClient::onSocketReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TelnetClient::onSocketError);
    connect(m_socket, &QTcpSocket::disconnected, this, &TelnetClient::onSocketDisconnected);
}

TelnetClient::~TelnetClient()
{
    // The socket's own destruction would report a disconnection to a half-destroyed
    // component.
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    delete m_socket;
    if (m_telnet)
        telnet_free(m_telnet);
    for (telnet_t *old : m_retired)
        telnet_free(old);
}

void TelnetClient::resetProtocol()
{
    if (m_telnet) {
        // An event handler may reconnect while libtelnet is still parsing the piece
        // that raised the event; that parser is freed once the parse is over.
        if (m_parsing)
            m_retired.append(m_telnet);
        else
            telnet_free(m_telnet);
    }
    // Proxy mode: libtelnet keeps no option state and answers nothing on its own, so
    // every request reaches the owner as an event.
    m_telnet = telnet_init(nullptr, &TelnetClient::onTelnetEvent, TELNET_FLAG_PROXY, this);
    m_decoder = QStringDecoder(QStringDecoder::Utf8);
}

void TelnetClient::setConnected(bool connect)
{
    if (connect) {
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            return;
        // The socket takes 16 bits: a larger number would reach another port.
        if (m_remotePort < 1 || m_remotePort > 65535)
            throw TelnetError(QStringLiteral("Connected: Port %1 liegt nicht zwischen 1 und 65535").arg(m_remotePort));
        resetProtocol();
        m_wasConnected = false;
        m_failureReported = false;
        m_lastError = 0;
        m_lastErrorText.clear();
        m_socket->connectToHost(m_remoteHost, quint16(m_remotePort));
        return;
    }
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    m_closingLocally = true;
    m_socket->flush();
    m_socket->disconnectFromHost();
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
    m_closingLocally = false;
}

bool TelnetClient::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void TelnetClient::requireConnected(const char *operation) const
{
    if (!isConnected())
        throw TelnetError(QStringLiteral("%1: keine Verbindung").arg(QLatin1String(operation)));
}

void TelnetClient::setDataToSend(const QString &text)
{
    sendBytes(text.toUtf8());
}

void TelnetClient::sendBytes(const QByteArray &bytes)
{
    requireConnected("DataToSend");
    telnet_send(m_telnet, bytes.constData(), size_t(bytes.size()));
    throwSendError();
    // Each piece goes to the network now, not joined with the next one in the buffer.
    m_socket->flush();
}

void TelnetClient::setWontOption(int option)
{
    requireConnected("WontOption");
    telnet_negotiate(m_telnet, TELNET_WONT, static_cast<unsigned char>(option));
    throwSendError();
    m_socket->flush();
}

// Nothing may be thrown through libtelnet's C frames: what an event handler throws
// comes back as the error event, as the daemon component does with its handlers.
void TelnetClient::onTelnetEvent(telnet_t *, telnet_event_t *event, void *self)
{
    auto *client = static_cast<TelnetClient *>(self);
    try {
        client->handleEvent(*event);
    } catch (const std::exception &caught) {
        client->reportHandlerError(caught);
    } catch (...) {
        client->reportHandlerError(TelnetError(QString()));
    }
}

void TelnetClient::reportHandlerError(const std::exception &caught)
{
    const auto *platformError = dynamic_cast<const Exception *>(&caught);
    const QString text = platformError ? platformError->message() : QString::fromUtf8(caught.what());
    try {
        emit error(kHandlerError, text);
    } catch (...) {
        // A failing error handler has nobody left to tell.
    }
}

void TelnetClient::throwSendError()
{
    if (!m_sendError.isEmpty())
        throw TelnetError(std::exchange(m_sendError, QString()));
}

void TelnetClient::handleEvent(const telnet_event_t &event)
{
    switch (event.type) {
    case TELNET_EV_DATA: {
        const QString text = m_decoder.decode(QByteArrayView(event.data.buffer, qsizetype(event.data.size)));
        if (!text.isEmpty())
            emit dataIn(text);
        break;
    }
    case TELNET_EV_SEND:
        if (m_socket->write(event.data.buffer, qint64(event.data.size)) != qint64(event.data.size))
            m_sendError = m_socket->errorString();
        break;
    case TELNET_EV_IAC: emit command(event.iac.cmd); break;
    case TELNET_EV_WILL: emit willOption(event.neg.telopt); break;
    case TELNET_EV_WONT: emit wontOption(event.neg.telopt); break;
    case TELNET_EV_DO: emit doOption(event.neg.telopt); break;
    case TELNET_EV_DONT: emit dontOption(event.neg.telopt); break;
    case TELNET_EV_SUBNEGOTIATION: {
        // The option code first, as it stood between SB and the data.
        QByteArray data(1, char(event.sub.telopt));
        data.append(event.sub.buffer, qsizetype(event.sub.size));
        emit subOption(data);
        break;
    }
    case TELNET_EV_WARNING:
    case TELNET_EV_ERROR: emit error(int(event.error.errcode), QString::fromUtf8(event.error.msg)); break;
    default: break; // compression, ZMP, TTYPE, ENVIRON, MSSP: not parsed in proxy mode
    }
}

void TelnetClient::onSocketConnected()
{
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_wasConnected = true;
    emit connected(0, QStringLiteral("OK"));
}

void TelnetClient::onSocketReadyRead()
{
    const QByteArray bytes = m_socket->readAll();
    if (bytes.isEmpty() || !m_telnet)
        return;
    m_parsing = true;
    telnet_recv(m_telnet, bytes.constData(), size_t(bytes.size()));
    m_parsing = false;
    m_sendError.clear(); // an answer sent by a handler reported its own failure
    for (telnet_t *old : std::exchange(m_retired, {}))
        telnet_free(old);
}

void TelnetClient::onSocketError()
{
    const QAbstractSocket::SocketError socketError = m_socket->error();
    const int code = statusCodeOf(int(socketError));
    if (!m_wasConnected) {
        if (!m_failureReported) {
            m_failureReported = true;
            emit connected(code, m_socket->errorString());
        }
        return;
    }
    // The description of an ordinary end is ours, in the same language whoever ends
    // the connection; Qt's own text follows the installed translation.
    if (socketError == QAbstractSocket::RemoteHostClosedError) {
        m_lastErrorText = QStringLiteral("Der entfernte Rechner hat die Verbindung geschlossen");
        return;
    }
    m_lastError = code;
    m_lastErrorText = m_socket->errorString();
    emit error(code, m_lastErrorText);
}

void TelnetClient::onSocketDisconnected()
{
    if (!m_wasConnected)
        return;
    m_wasConnected = false;
    QString description = m_lastErrorText;
    if (description.isEmpty())
        description = m_closingLocally ? QStringLiteral("Die Verbindung wurde von diesem Programm getrennt")
                                       : QStringLiteral("Die Verbindung wurde geschlossen");
    emit disconnected(m_lastError, description);
}
} // namespace qv
