// The TLS path of a connection: the relay between the client's descriptor and the TLS socket
// on its socket pair, the client hello, the handshake and the socket's events.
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
        emit m_daemon->error(m_id, int(QAbstractSocket::NetworkError), description);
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
    emit m_daemon->dataIn(m_id, data);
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
    emit m_daemon->error(m_id, m_endStatus, m_endDescription);
    if (alive)
        m_socket->abort();
}

void DaemonConnection::beginHandshake(const QByteArray &helloBytes)
{
    m_phase = Phase::Tls;
    const TlsClientHello hello = parseClientHello(helloBytes);
    const SslCertReference ref = m_daemon->m_certRef;
    QPointer<DaemonConnection> alive = this;
    emit m_daemon->sslConnectionRequest(m_id, hello.cipherSuites, hello.signatureAlgs, ref.storeType, ref.store, ref.password, m_daemon->sslCertSubject());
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
    emit m_daemon->sslStatus(m_id, texts.join(QStringLiteral("; ")));
    if (!alive || m_closing)
        return;
    // Only the check of the client's certificate can fail on the server side.
    if (m_daemon->m_sslAuthenticateClients && authenticateClient(false))
        m_socket->ignoreSslErrors(errors);
}

void DaemonConnection::onEncrypted()
{
    endHandshakeLimit();
    const QString message = QStringLiteral("Handshake complete: %1 %2")
                                .arg(m_socket->sessionCipher().protocolString(), m_socket->sessionCipher().name());
    QPointer<DaemonConnection> alive = this;
    emit m_daemon->sslStatus(m_id, message);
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
    emit m_daemon->error(m_id, int(code), description);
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

}
