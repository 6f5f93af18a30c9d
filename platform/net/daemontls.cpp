// The TLS path of a connection: OpenSSL on memory, between the bytes the connection reads
// from the client's descriptor and the output it writes there, and the context that the
// connections under one set of TLS settings share.
#include "daemontls_p.h"

#include <QCryptographicHash>
#include <QSslError>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

namespace qv::net {

namespace {

// OpenSSL's queued errors in the form QSslSocket gave them, which the error events carry.
QString openSslErrors()
{
    QString text;
    char buffer[256];
    // ERR_get_error removes each code as it reads it, so the thread's queue is empty afterwards
    // and the next call starts fresh; with nothing queued the text stays empty.
    while (const unsigned long code = ERR_get_error()) {
        if (!text.isEmpty())
            text += QStringLiteral(", ");
        // ERR_error_string_n cuts the text to the buffer and always ends it with a terminator, so
        // a long message is shortened rather than overrun.
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += QString::fromLatin1(buffer);
    }
    return text;
}

X509 *toX509(const QSslCertificate &certificate)
{
    // The certificate passes through DER: a null certificate gives empty DER and so nullptr. The
    // X509 returned belongs to the caller, who must X509_free it.
    const QByteArray der = certificate.toDer();
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    return der.isEmpty() ? nullptr : d2i_X509(nullptr, &p, long(der.size()));
}

EVP_PKEY *toPrivateKey(const QSslKey &key)
{
    if (key.isNull())
        return nullptr;
    // The key passes as PEM through a read-only memory BIO, and the PEM copy is wiped with
    // OPENSSL_cleanse before it is released, so the private key does not remain in freed memory.
    QByteArray pem = key.toPem();
    BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY *pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    OPENSSL_cleanse(pem.data(), size_t(pem.size()));
    return pkey;
}

QSslCertificate fromX509(X509 *x509)
{
    if (!x509)
        return QSslCertificate();
    unsigned char *der = nullptr;
    // Given a null pointer, i2d_X509 allocates the DER buffer itself; the QByteArray copies it, so
    // it is released with OPENSSL_free right after.
    const int length = i2d_X509(x509, &der);
    if (length <= 0)
        return QSslCertificate();
    QSslCertificate certificate(QByteArray(reinterpret_cast<const char *>(der), length), QSsl::Der);
    OPENSSL_free(der);
    return certificate;
}

// The verification errors of OpenSSL as QSslError names them.
QSslError::SslError sslErrorOf(int code)
{
    // Codes not listed here become UnspecifiedError.
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: return QSslError::UnableToGetIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: return QSslError::UnableToDecryptCertificateSignature;
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return QSslError::UnableToDecodeIssuerPublicKey;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return QSslError::CertificateSignatureFailed;
    case X509_V_ERR_CERT_NOT_YET_VALID: return QSslError::CertificateNotYetValid;
    case X509_V_ERR_CERT_HAS_EXPIRED: return QSslError::CertificateExpired;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD: return QSslError::InvalidNotBeforeField;
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return QSslError::InvalidNotAfterField;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return QSslError::SelfSignedCertificate;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return QSslError::SelfSignedCertificateInChain;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return QSslError::UnableToGetLocalIssuerCertificate;
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return QSslError::UnableToVerifyFirstCertificate;
    case X509_V_ERR_CERT_REVOKED: return QSslError::CertificateRevoked;
    case X509_V_ERR_INVALID_CA: return QSslError::InvalidCaCertificate;
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return QSslError::PathLengthExceeded;
    case X509_V_ERR_INVALID_PURPOSE: return QSslError::InvalidPurpose;
    case X509_V_ERR_CERT_UNTRUSTED: return QSslError::CertificateUntrusted;
    case X509_V_ERR_CERT_REJECTED: return QSslError::CertificateRejected;
    default: return QSslError::UnspecifiedError;
    }
}

int sessionIndex()
{
    // The static is initialised once, so SSL_set_ex_data in the session's constructor and the
    // lookup in collectVerifyError always use the same slot.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Every fault of the client's chain is noted and the check goes on, so that the
// daemon's handler hears all of them and decides, as it did with QSslSocket.
int collectVerifyError(int ok, X509_STORE_CTX *store)
{
    if (!ok) {
        // The store context carries the SSL it verifies for, and through the ex-data slot that SSL
        // leads back to its DaemonTlsSession.
        auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (auto *session = ssl ? static_cast<DaemonTlsSession *>(SSL_get_ex_data(ssl, sessionIndex())) : nullptr)
            session->noteVerifyError(X509_STORE_CTX_get_error(store));
    }
    // Returning 1 tells OpenSSL to carry on, so a fault in the chain does not end the handshake;
    // verificationProblems reports it later.
    return 1;
}

// The BIO between OpenSSL and the session's buffers: it reads what the connection
// received and appends to the connection's output, and never blocks.
int bioWrite(BIO *bio, const char *bytes, int size)
{
    // Every write is taken whole and at once, so OpenSSL never meets a partial write or a retry;
    // the bytes go to whatever buffer the current advance, encrypt or closeNotify call has set.
    BIO_clear_retry_flags(bio);
    static_cast<DaemonTlsSession *>(BIO_get_data(bio))->writeOutput(bytes, size);
    return size;
}

int bioRead(BIO *bio, char *into, int size)
{
    BIO_clear_retry_flags(bio);
    const int n = static_cast<DaemonTlsSession *>(BIO_get_data(bio))->readInput(into, size);
    // Zero means nothing is buffered. Setting the retry flag and returning -1 makes
    // SSL_do_handshake or SSL_read report SSL_ERROR_WANT_READ, which advance treats as Wait, not
    // as the end of the stream.
    if (n == 0) {
        BIO_set_retry_read(bio); // more may come; the end of input is the connection's
        return -1;
    }
    return n;
}

long bioCtrl(BIO *, int command, long, void *)
{
    // Only flush and dup succeed. A flush has nothing to do, because writes are appended at once;
    // every other control answers 0.
    return command == BIO_CTRL_FLUSH || command == BIO_CTRL_DUP ? 1 : 0;
}

int bioCreate(BIO *bio)
{
    // Marks the BIO as ready for use.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *bioMethod()
{
    // Built once for the process. The fresh type index is combined with BIO_TYPE_SOURCE_SINK,
    // which marks it as an endpoint rather than a filter.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv daemon buffers");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

// The chain that goes out with a certificate given without one: completed once, here,
// from the system's issuers (and the trusted client issuers when clients are checked),
// as OpenSSL would otherwise do on every handshake.
STACK_OF(X509) * completedChain(X509 *leaf, const DaemonTlsSettings &settings)
{
    // The stack returned belongs to the caller; the constructor passes it on to
    // SSL_CTX_set0_chain.
    STACK_OF(X509) *chain = sk_X509_new_null();
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *check = X509_STORE_CTX_new();
    if (chain && store && check) {
        X509_STORE_set_default_paths(store);
        if (settings.authenticateClients)
            for (const QSslCertificate &ca : settings.clientCas)
                if (X509 *x = toX509(ca)) {
                    X509_STORE_add_cert(store, x);
                    X509_free(x);
                }
        if (X509_STORE_CTX_init(check, store, leaf, nullptr) == 1) {
            X509_verify_cert(check); // its verdict does not matter, only the chain found
            STACK_OF(X509) *found = X509_STORE_CTX_get0_chain(check);
            // Index 0 of the chain found is the leaf itself, which the context already holds, so
            // only the issuers are copied. Each is up-referenced because the found stack is freed
            // along with the check context: [leaf, intermediate, root] becomes [intermediate,
            // root].
            for (int i = 1; found && i < sk_X509_num(found); ++i) {
                X509 *x = sk_X509_value(found, i);
                X509_up_ref(x);
                sk_X509_push(chain, x);
            }
        }
    }
    X509_STORE_CTX_free(check);
    X509_STORE_free(store);
    // A failed verification leaves errors queued; clearing them keeps them out of the next
    // openSslErrors text.
    ERR_clear_error();
    return chain;
}

// Sessions are resumed only under the settings they were made with: the certificate,
// whether clients are checked and against whom.
QByteArray sessionContext(const DaemonTlsSettings &settings)
{
    // The markers "auth", "open" and "cas" keep the fields apart. A change to the certificate, its
    // chain, the checking of clients or their issuers changes the hash, so a session made under
    // other settings is not resumed.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(settings.authenticateClients ? QByteArrayView("auth") : QByteArrayView("open"));
    hash.addData(settings.certificate.certificate.toDer());
    for (const QSslCertificate &c : settings.certificate.chain)
        hash.addData(c.toDer());
    if (settings.authenticateClients) {
        hash.addData(QByteArrayView("cas"));
        for (const QSslCertificate &c : settings.clientCas)
            hash.addData(c.toDer());
    }
    return hash.result();
}
}

// ---------------------------------------------------------------- context

DaemonTlsContext::DaemonTlsContext(const DaemonTlsSettings &settings)
    : m_authenticateClients(settings.authenticateClients)
{
    // Cleared first, so that openSslErrors reports only what this constructor causes.
    ERR_clear_error();
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx) {
        m_failure = openSslErrors();
        return;
    }
    // TLS 1.0 and 1.1 handshakes are refused.
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    // Renegotiation is refused; compression leaks; the server's order of ciphers wins.
    SSL_CTX_set_options(m_ctx,
                        SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // An idle connection keeps no record buffers, and the chain is never looked up again.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);

    // These are converted copies. The context takes its own references to them, so leaf and key
    // are freed below whether or not they were used; if either is missing, the context has no
    // certificate.
    X509 *leaf = toX509(settings.certificate.certificate);
    EVP_PKEY *key = toPrivateKey(settings.certificate.key);
    if (leaf && key) {
        SSL_CTX_use_certificate(m_ctx, leaf);
        SSL_CTX_use_PrivateKey(m_ctx, key);
        STACK_OF(X509) *chain = sk_X509_new_null();
        // With no chain given, one is built once from the system's issuers; a given chain goes out
        // in its own order. SSL_CTX_set0_chain takes ownership of the stack.
        if (settings.certificate.chain.isEmpty()) {
            sk_X509_free(chain);
            chain = completedChain(leaf, settings);
        } else {
            for (const QSslCertificate &c : settings.certificate.chain)
                if (X509 *x = toX509(c))
                    sk_X509_push(chain, x);
        }
        SSL_CTX_set0_chain(m_ctx, chain);
    }
    X509_free(leaf);
    EVP_PKEY_free(key);

    if (settings.authenticateClients) {
        // SSL_VERIFY_PEER alone asks for a certificate but still admits a client that sends none;
        // verificationProblems then names NoPeerCertificate.
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, collectVerifyError);
        if (settings.clientCas.isEmpty()) {
            // With no issuers configured, client chains are checked against the system's default
            // trust paths.
            SSL_CTX_set_default_verify_paths(m_ctx);
        } else {
            X509_STORE *store = SSL_CTX_get_cert_store(m_ctx);
            for (const QSslCertificate &ca : settings.clientCas)
                if (X509 *x = toX509(ca)) {
                    X509_STORE_add_cert(store, x);
                    X509_free(x);
                }
        }
    }

    const QByteArray context = sessionContext(settings);
    // SHA-256 gives 32 bytes; std::min keeps the length within what OpenSSL accepts for a session
    // ID context.
    SSL_CTX_set_session_id_context(m_ctx, reinterpret_cast<const unsigned char *>(context.constData()),
                                   unsigned(std::min<qsizetype>(context.size(), SSL_MAX_SID_CTX_LENGTH)));
    // Only the server side is cached, since the context accepts connections and never makes them.
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(m_ctx, maxCachedSessions);
    SSL_CTX_set_timeout(m_ctx, sessionLifetimeSeconds);
    // Keys of any other length are ignored, and the context keeps the ticket keys OpenSSL made for
    // it.
    if (settings.ticketKeys.size() == ticketKeyBytes)
        SSL_CTX_set_tlsext_ticket_keys(m_ctx, const_cast<char *>(settings.ticketKeys.constData()), ticketKeyBytes);
    // Clears whatever the setup left queued, so the first session's error text begins empty.
    ERR_clear_error();
}

DaemonTlsContext::~DaemonTlsContext()
{
    SSL_CTX_free(m_ctx);
}

// ---------------------------------------------------------------- session

DaemonTlsSession::DaemonTlsSession(std::shared_ptr<const DaemonTlsContext> context) : m_context(std::move(context))
{
    ERR_clear_error();
    // A context that failed gives a session without an SSL: isValid is false and failure() carries
    // the context's text.
    if (!m_context->handle()) {
        m_failure = m_context->failure();
        return;
    }
    // One BIO serves both directions. SSL_set_bio takes it over, so SSL_free in the destructor
    // releases it too.
    m_ssl = SSL_new(m_context->handle());
    BIO *bio = m_ssl ? BIO_new(bioMethod()) : nullptr;
    if (!bio) {
        m_failure = openSslErrors();
        SSL_free(m_ssl);
        m_ssl = nullptr;
        return;
    }
    // The BIO callbacks cast this pointer back; the session cannot be copied, which keeps the
    // pointer tied to this object.
    BIO_set_data(bio, this);
    SSL_set_bio(m_ssl, bio, bio);
    SSL_set_ex_data(m_ssl, sessionIndex(), this);
    // The first SSL_do_handshake then acts as the server and waits for the client's hello.
    SSL_set_accept_state(m_ssl);
}

DaemonTlsSession::~DaemonTlsSession()
{
    SSL_free(m_ssl);
}

void DaemonTlsSession::receive(const char *bytes, qsizetype size)
{
    // Taken input is dropped before appending. When all of it is taken, the buffer is cleared;
    // when at least half is taken, the prefix is removed. For example, 60 of 100 bytes taken
    // leaves 40 before the new bytes, while 30 of 100 taken keeps the buffer and the offset at 30.
    if (m_inputDone > 0 && m_inputDone == m_input.size()) {
        m_input.clear();
        m_inputDone = 0;
    } else if (m_inputDone > 0 && m_inputDone >= m_input.size() / 2) {
        m_input.remove(0, m_inputDone);
        m_inputDone = 0;
    }
    m_input.append(bytes, size);
}

bool DaemonTlsSession::hasUnreadInput() const
{
    // Bytes OpenSSL has already pulled in but not yet handed out as plaintext count as unread too.
    return m_input.size() > m_inputDone || (m_ssl && SSL_has_pending(m_ssl) == 1);
}

int DaemonTlsSession::readInput(char *into, int size)
{
    // Limited to what is still unread; 0 when everything is taken, which bioRead turns into a
    // retry.
    const int n = int(std::min<qsizetype>(size, m_input.size() - m_inputDone));
    if (n <= 0)
        return 0;
    std::memcpy(into, m_input.constData() + m_inputDone, size_t(n));
    m_inputDone += n;
    if (m_inputDone == m_input.size()) {
        m_input = QByteArray(); // an idle connection holds no input buffer
        m_inputDone = 0;
    }
    return n;
}

void DaemonTlsSession::writeOutput(const char *bytes, int size)
{
    if (m_output)
        m_output->append(bytes, size);
}

void DaemonTlsSession::fail(int code, const QString &prefix)
{
    m_failureCode = code;
    m_failure = prefix + openSslErrors();
}

DaemonTlsSession::Step DaemonTlsSession::advance(QByteArray &plain, qsizetype maxPlain, QByteArray &out)
{
    // After a failure every call answers Failed without touching OpenSSL again.
    if (!m_ssl || m_failureCode != 0)
        return Step::Failed;
    // The output buffer is set only for this call and reset on every return, so records written by
    // OpenSSL land in this call's out.
    m_output = &out;
    ERR_clear_error();
    if (!m_handshakeDone) {
        const int result = SSL_do_handshake(m_ssl);
        // Handshaken is returned without decrypting; application data that came with the last
        // flight waits for the next advance, and hasUnreadInput shows whether there is any.
        if (result == 1) {
            m_handshakeDone = true;
            m_output = nullptr;
            return Step::Handshaken;
        }
        const int error = SSL_get_error(m_ssl, result);
        m_output = nullptr;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return Step::Wait;
        // The failure codes are QAbstractSocket's socket errors, given as int.
        fail(int(QAbstractSocket::SslHandshakeFailedError), QStringLiteral("Error during SSL handshake: "));
        return Step::Failed;
    }
    Step step = Step::Wait;
    // Reads until maxPlain is reached or OpenSSL has nothing more. With maxPlain 40000 and plain
    // empty, the reads ask for 16384, 16384 and then 7232 bytes.
    while (plain.size() < maxPlain) {
        char chunk[16384];
        const int want = int(std::min<qsizetype>(qsizetype(sizeof chunk), maxPlain - plain.size()));
        const int n = SSL_read(m_ssl, chunk, want);
        if (n > 0) {
            plain.append(chunk, n);
            step = Step::Data;
            continue;
        }
        const int error = SSL_get_error(m_ssl, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            break;
        // SSL_ERROR_ZERO_RETURN means the client's close_notify; it is reported as Closed only
        // when no data came out in the same call.
        if (error == SSL_ERROR_ZERO_RETURN) {
            if (step != Step::Data)
                step = Step::Closed;
            break;
        }
        // What was decrypted before the fault is handed on; the fault comes next time.
        fail(int(QAbstractSocket::SslInternalError), QStringLiteral("Error while reading: "));
        if (step != Step::Data)
            step = Step::Failed;
        break;
    }
    m_output = nullptr;
    return step;
}

bool DaemonTlsSession::encrypt(const QByteArray &plain, QByteArray &out)
{
    // Refused before the handshake, after a failure or once close_notify has gone out; false is
    // returned then too.
    if (!m_ssl || !m_handshakeDone || m_failureCode != 0 || m_shutdownSent)
        return false;
    m_output = &out;
    ERR_clear_error();
    qsizetype done = 0;
    while (done < plain.size()) {
        const int n =
            SSL_write(m_ssl, plain.constData() + done, int(std::min<qsizetype>(plain.size() - done, 1 << 30)));
        if (n <= 0)
            break;
        done += n;
    }
    m_output = nullptr;
    // A failed write leaves errors queued; they are cleared, and only the returned bool tells
    // whether every byte was encrypted.
    ERR_clear_error();
    return done == plain.size();
}

void DaemonTlsSession::closeNotify(QByteArray &out)
{
    if (!m_ssl || !m_handshakeDone || m_failureCode != 0 || m_shutdownSent)
        return;
    // The flag is set before the alert, so a second call sends nothing and encrypt refuses from
    // now on. The client's reply is not waited for.
    m_shutdownSent = true;
    m_output = &out;
    SSL_shutdown(m_ssl);
    m_output = nullptr;
    ERR_clear_error();
}

void DaemonTlsSession::forgetSession()
{
    if (!m_ssl)
        return;
    if (SSL_SESSION *session = SSL_get_session(m_ssl)) {
        // The session is removed from the context's cache and given no lifetime left, so it is not
        // resumed from there.
        SSL_CTX_remove_session(m_context->handle(), session);
        SSL_SESSION_set_timeout(session, 0);
    }
}

QString DaemonTlsSession::handshakeMessage() const
{
    const SSL_CIPHER *cipher = m_ssl ? SSL_get_current_cipher(m_ssl) : nullptr;
    // Zeroed, so that with no cipher the description is empty and both parts come out as empty
    // strings.
    char description[256] = {};
    if (cipher)
        SSL_CIPHER_description(cipher, description, sizeof description);
    // "<name> <protocol> Kx=... Au=..." as QSslCipher reads it.
    const QStringList parts = QString::fromLatin1(description).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // SSL_CIPHER_description puts the name first and the protocol second, so the two parts are
    // swapped: "ECDHE-RSA-AES256-GCM-SHA384 TLSv1.2 Kx=ECDH ..." becomes "Handshake complete:
    // TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384".
    return QStringLiteral("Handshake complete: %1 %2").arg(parts.value(1), parts.value(0));
}

QStringList DaemonTlsSession::verificationProblems() const
{
    // A client without a certificate gets this single problem and nothing else.
    if (!m_ssl || !SSL_get0_peer_certificate(m_ssl))
        return {QSslError(QSslError::NoPeerCertificate).errorString()};
    QList<int> codes = m_verifyErrors;
    // A resumed session checked its certificate when it was made and kept the verdict.
    if (isResumed() && SSL_get_verify_result(m_ssl) != X509_V_OK)
        codes = {int(SSL_get_verify_result(m_ssl))};
    // Each code becomes one message in the order it was met, with repeats kept; with no codes the
    // list is empty, which means verified.
    QStringList problems;
    for (int code : std::as_const(codes))
        problems << QSslError(sslErrorOf(code)).errorString();
    return problems;
}

QSslCertificate DaemonTlsSession::peerCertificate() const
{
    // Read once after the handshake and then kept. A call made before the handshake returns a null
    // certificate without marking it read, so a later call still fetches the real one.
    if (!m_peerRead && m_ssl && m_handshakeDone) {
        m_peerRead = true;
        m_peer = fromX509(SSL_get0_peer_certificate(m_ssl));
    }
    return m_peer;
}

bool DaemonTlsSession::isResumed() const
{
    // SSL_session_reused gives 1 when this handshake resumed an earlier session, from a ticket or
    // from the cache.
    return m_ssl && SSL_session_reused(m_ssl) == 1;
}
}
