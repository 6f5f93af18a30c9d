/*
 * Builds X.509 v3 certificates and PKCS#10 signing requests with OpenSSL, and converts requests to
 * PEM and back from PEM or DER. makeCertificate fills in the fields and lets addExtensions choose
 * CA or end-entity extensions, depending on whether an issuer is given. Signing comes last,
 * because any later change would void the signature. A failed key assignment or signature throws
 * EIPWCore(CryptoError) with OpenSSL's reason appended. A request that cannot be parsed or whose
 * signature fails throws MalformedRequest.
 */
#include "certbuild_p.h"

#include "certerror.h"
#include "x509name_p.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace qvcerts {

namespace {

constexpr long kValidityDays = 365;

[[noreturn]] void cryptoFailure(const QString &what)
{
    throw EIPWCore(EIPWCore::CryptoError, QStringLiteral("%1 (%2).").arg(what, opensslReason()));
}

const EVP_MD *digestFor(EVP_PKEY *key)
{
    // EdDSA signs the message itself and takes no separate digest.
    return EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448") ? nullptr : EVP_sha256();
}

// If OpenSSL refuses the value text, the error queue is cleared and false is returned. Callers in
// this file ignore the result, so such an extension is simply left out.
bool addExtension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value)
{
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) {
        ERR_clear_error();
        return false;
    }
    // X509_add_ext stores its own copy, which is why the built extension is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return true;
}

// TLS clients compare the host name with the subject alternative names, so a
// common name that is a host name or an address is repeated there.
QByteArray altNameFromCommonName(X509_NAME *subject)
{
    const QString cn = commonName(subject);
    // The pattern allows a leading "*." wildcard and labels of letters, digits and hyphens that
    // neither start nor end with a hyphen. "web-01.example" matches; a common name such as "Max
    // Muster" does not, and yields no alternative name.
    static const QRegularExpression hostName(QStringLiteral(
        "^(\\*\\.)?[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$"));
    if (QHostAddress address; address.setAddress(cn))
        return "IP:" + address.toString().toLatin1();
    if (hostName.match(cn).hasMatch())
        return "DNS:" + cn.toLatin1();
    return {};
}

// Returns false for a null request or one without a subject alternative name. If the request holds
// several, the result of the last copy decides.
bool copyRequestedAltNames(X509 *cert, X509_REQ *request)
{
    if (!request)
        return false;
    STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(request);
    bool copied = false;
    for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION *ext = sk_X509_EXTENSION_value(exts, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_subject_alt_name)
            copied = X509_add_ext(cert, ext, -1) == 1;
    }
    // The extension stack handed out by X509_REQ_get_extensions belongs to the caller and is freed
    // here, with its entries.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return copied;
}

void addExtensions(X509 *cert, X509 *issuer, X509_NAME *subject, X509_REQ *request)
{
    const bool selfSigned = issuer == nullptr;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // For a self-signed certificate the certificate is its own issuer in the context.
    X509V3_set_ctx(&ctx, selfSigned ? cert : issuer, cert, nullptr, nullptr, 0);
    // Key encipherment is only granted to RSA keys; other key types get signature use alone.
    const bool rsa = EVP_PKEY_is_a(X509_get0_pubkey(cert), "RSA");
    // An issued certificate is marked CA:FALSE, so requireSigner in the manager refuses to sign
    // with it later.
    addExtension(cert, &ctx, NID_basic_constraints, selfSigned ? "critical,CA:TRUE" : "critical,CA:FALSE");
    const char *usage = selfSigned ? (rsa ? "critical,digitalSignature,keyEncipherment,keyCertSign,cRLSign"
                                          : "critical,digitalSignature,keyCertSign,cRLSign")
                                   : (rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature");
    addExtension(cert, &ctx, NID_key_usage, usage);
    addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
    // A self-signed certificate names no authority key: OpenSSL would write the
    // extension empty. An issuer without a key identifier (an old v1
    // certificate) gets none here either.
    if (!selfSigned)
        addExtension(cert, &ctx, NID_authority_key_identifier, "keyid");
    // Names from the request take precedence; the common name is only a fallback when none were
    // copied.
    if (!copyRequestedAltNames(cert, request)) {
        const QByteArray altName = altNameFromCommonName(subject);
        if (!altName.isEmpty())
            addExtension(cert, &ctx, NID_subject_alt_name, altName.constData());
    }
}
} // namespace

X509Ptr makeCertificate(X509_NAME *subject, EVP_PKEY *subjectKey, qint32 serial, X509 *issuer, EVP_PKEY *issuerKey,
                        X509_REQ *request)
{
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    // The serial is set as given; the manager's checkSerial keeps it at 1 or more.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_set_subject_name(cert.get(), subject);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // The validity runs from now to now plus kValidityDays, that is 365 days.
    X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidityDays, 0, nullptr);
    if (!X509_set_pubkey(cert.get(), subjectKey))
        cryptoFailure(QStringLiteral("Der öffentliche Schlüssel kann nicht in das Zertifikat eingetragen werden"));
    addExtensions(cert.get(), issuer, subject, request);
    // digestFor yields a null digest for ED25519 and ED448 issuer keys and SHA-256 for all others.
    if (!X509_sign(cert.get(), issuerKey, digestFor(issuerKey)))
        cryptoFailure(QStringLiteral("Das Zertifikat kann nicht signiert werden"));
    return cert;
}

X509ReqPtr makeRequest(X509_NAME *subject, EVP_PKEY *key)
{
    X509ReqPtr req(X509_REQ_new());
    X509_REQ_set_version(req.get(), X509_REQ_VERSION_1);
    X509_REQ_set_subject_name(req.get(), subject);
    // The request is signed with its own key. parseRequest verifies that signature on the
    // receiving side.
    if (!X509_REQ_set_pubkey(req.get(), key) || !X509_REQ_sign(req.get(), key, digestFor(key)))
        cryptoFailure(QStringLiteral("Der Zertifikatsantrag (CSR) kann nicht signiert werden"));
    return req;
}

QByteArray requestToPem(X509_REQ *request)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(bio.get(), request);
    char *data = nullptr;
    // The data pointer points into the BIO's buffer. The QByteArray copies it before the BIO is
    // freed at the end of scope.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(size));
}

X509ReqPtr parseRequest(const QByteArray &pasted)
{
    // A pasted request often brings blanks or empty lines around it.
    const QByteArray bytes = looksLikePem(pasted) ? pemLinesTrimmed(pasted) : pasted;
    BioPtr bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
    // The format is decided on the trimmed bytes; anything that does not look like PEM is read as
    // DER.
    X509ReqPtr req(looksLikePem(bytes) ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr)
                                       : d2i_X509_REQ_bio(bio.get(), nullptr));
    // Parse errors are cleared so that they do not end up in the reason of a later, unrelated
    // failure.
    ERR_clear_error();
    if (!req)
        throw EIPWCore(EIPWCore::MalformedRequest,
                       QStringLiteral("Der Text ist kein Zertifikatsantrag (CSR, PKCS#10)."));
    EVP_PKEY *key = X509_REQ_get0_pubkey(req.get());
    // Only a result of 1 counts as valid; an error result of -1 is treated as a bad signature,
    // like 0.
    const bool valid = key && X509_REQ_verify(req.get(), key) == 1;
    ERR_clear_error();
    if (!valid)
        throw EIPWCore(EIPWCore::MalformedRequest,
                       QStringLiteral("Die Signatur des Zertifikatsantrags (CSR) passt nicht zu seinem Schlüssel."));
    return req;
}
} // namespace qvcerts
