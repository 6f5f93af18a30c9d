/*
 * Converts an OpenSSL certificate, key and issuer chain into Qt's QSslCertificate and QSslKey by
 * way of PEM text, choosing the Qt key algorithm from the key's type. It throws CryptoError when
 * Qt cannot take the certificate or the key.
 */
#include "certtls_p.h"

namespace qvcerts {

namespace {

QSslKey toSslKey(EVP_PKEY *key)
{
    const QByteArray pem = keyToPem(key);
    if (EVP_PKEY_is_a(key, "RSA"))
        return QSslKey(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (EVP_PKEY_is_a(key, "EC"))
        return QSslKey(pem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    if (EVP_PKEY_is_a(key, "DSA"))
        return QSslKey(pem, QSsl::Dsa, QSsl::Pem, QSsl::PrivateKey);
    // Other kinds (EdDSA) have no QSsl::KeyAlgorithm; Qt's OpenSSL backend
    // takes them as an opaque EVP_PKEY and owns that reference.
    return QSslKey(Qt::HANDLE(shareKey(key).release()), QSsl::PrivateKey);
}
} // namespace

CertTlsIdentity toTlsIdentity(X509 *cert, EVP_PKEY *key, const std::vector<X509Ptr> &chain)
{
    CertTlsIdentity identity;
    identity.certificate = QSslCertificate(certToPem(cert), QSsl::Pem);
    identity.privateKey = toSslKey(key);
    for (const X509Ptr &issuer : chain)
        identity.chain.append(QSslCertificate(certToPem(issuer.get()), QSsl::Pem));
    // Only the certificate and the key are checked; chain entries are appended as Qt parsed them.
    if (identity.certificate.isNull() || identity.privateKey.isNull())
        throw EIPWCore(EIPWCore::CryptoError,
                       QStringLiteral("Die TLS-Schicht von Qt nimmt das Zertifikat oder seinen Schlüssel nicht an."));
    return identity;
}
} // namespace qvcerts
