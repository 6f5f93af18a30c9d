#pragma once

#include "tcpdaemon.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qv::net {

// What the TLS side of the daemon is set to, taken as one value when a context is made.
struct DaemonTlsSettings
{
    SslCertAndKey certificate;
    bool authenticateClients = false;
    QList<QSslCertificate> clientCas; // trusted issuers of client certificates; the system's when empty
    QByteArray ticketKeys;            // the daemon's session ticket keys (ticketKeyBytes)
};

// The OpenSSL context of one set of TLS settings, shared by every connection that began
// its handshake under them. Made once for the settings: the certificate's chain is
// completed here, not on every handshake, and the session cache and the ticket keys are
// those of every connection under the same settings, so that a client may resume.
class DaemonTlsContext
{
public:
    // Name and HMAC and AES keys of the session tickets, as OpenSSL takes them.
    static constexpr int ticketKeyBytes = 80;
    // How long an issued session (ticket or cache entry) may be resumed: a telephone
    // that looks up a number now and then comes back within it, and a stolen ticket is
    // of no use after it.
    static constexpr long sessionLifetimeSeconds = 2 * 60 * 60;
    // TLS 1.2 sessions kept for clients without tickets (a few hundred bytes each, with
    // the client's certificate more); OpenSSL drops the oldest beyond it.
    static constexpr long maxCachedSessions = 2048;

    explicit DaemonTlsContext(const DaemonTlsSettings &settings);
    ~DaemonTlsContext();
    DaemonTlsContext(const DaemonTlsContext &) = delete;
    DaemonTlsContext &operator=(const DaemonTlsContext &) = delete;

    SSL_CTX *handle() const { return m_ctx; }
    bool authenticatesClients() const { return m_authenticateClients; }
    // Why no context could be made (OpenSSL's words); empty when it was.
    QString failure() const { return m_failure; }

private:
    SSL_CTX *m_ctx = nullptr;
    bool m_authenticateClients = false;
    QString m_failure;
};

// The OpenSSL state of one connection. It sees no descriptor: the connection hands it
// what came from the client, and it appends what must go to the client to the
// connection's output, so that a whole flight of records leaves in one write.
class DaemonTlsSession
{
public:
    enum class Step {
        Wait,       // nothing more can be done before more bytes come from the client
        Handshaken, // the handshake is complete; nothing is decrypted yet
        Data,       // decrypted bytes came out
        Closed,     // the client closed its side of the session (close_notify)
        Failed,     // the session is broken; failureCode() and failure() say how
    };

    explicit DaemonTlsSession(std::shared_ptr<const DaemonTlsContext> context);
    ~DaemonTlsSession();
    DaemonTlsSession(const DaemonTlsSession &) = delete;
    DaemonTlsSession &operator=(const DaemonTlsSession &) = delete;

    bool isValid() const { return m_ssl != nullptr; }
    bool isEncrypted() const { return m_handshakeDone; }
    bool authenticatesClients() const { return m_context->authenticatesClients(); }

    // Bytes from the client, taken as they are; advance() works through them.
    void receive(const char *bytes, qsizetype size);
    // Received bytes that the session has not taken yet.
    bool hasUnreadInput() const;

    // Drives the handshake or decrypts up to maxPlain bytes into plain; records for
    // the client are appended to out.
    Step advance(QByteArray &plain, qsizetype maxPlain, QByteArray &out);
    // After the handshake: encrypts plain into records appended to out.
    bool encrypt(const QByteArray &plain, QByteArray &out);
    // The close_notify alert, once.
    void closeNotify(QByteArray &out);
    // The session is not to be resumed (its client was refused).
    void forgetSession();

    int failureCode() const { return m_failureCode; }
    QString failure() const { return m_failure; }
    // "Handshake complete: <protocol> <cipher>"
    QString handshakeMessage() const;
    // What is wrong with the client's certificate, in the words of QSslError; empty
    // when it was presented and verified. A resumed session answers for the
    // certificate it was made with.
    QStringList verificationProblems() const;
    QSslCertificate peerCertificate() const;
    bool isResumed() const;

    // For the session's BIO and its verification callback.
    int readInput(char *into, int size);
    void writeOutput(const char *bytes, int size);
    void noteVerifyError(int code) { m_verifyErrors << code; }

private:
    void fail(int code, const QString &prefix);

    std::shared_ptr<const DaemonTlsContext> m_context;
    SSL *m_ssl = nullptr;
    QByteArray m_input; // from the client, taken from m_inputDone on
    qsizetype m_inputDone = 0;
    QByteArray *m_output = nullptr; // where records go during a call into OpenSSL
    QList<int> m_verifyErrors;      // X509_V_ERR_* of the client's chain, as met
    bool m_handshakeDone = false;
    bool m_shutdownSent = false;
    int m_failureCode = 0;
    QString m_failure;
    mutable QSslCertificate m_peer;
    mutable bool m_peerRead = false;
};
}
