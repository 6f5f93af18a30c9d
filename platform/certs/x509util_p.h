#pragma once

// OpenSSL helpers of the certificate component: owning pointers, PEM/DER
// conversion, key generation and the texts that describe a certificate.

#include <QByteArray>
#include <QString>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace qvcerts {

struct OsslFree
{
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_REQ *p) const { X509_REQ_free(p); }
    void operator()(X509_NAME *p) const { X509_NAME_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(BIO *p) const { BIO_free_all(p); }
};
using X509Ptr = std::unique_ptr<X509, OsslFree>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OsslFree>;
using X509NamePtr = std::unique_ptr<X509_NAME, OsslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OsslFree>;
using BioPtr = std::unique_ptr<BIO, OsslFree>;

X509Ptr shareCert(X509 *cert); // a second owner of the same certificate
KeyPtr shareKey(EVP_PKEY *key);

// The last OpenSSL reason text (no key material); empties the error queue.
QString opensslReason();

bool looksLikePem(const QByteArray &bytes);
// PEM text as pasted by hand: every line without the blanks around it, no
// empty lines, so that OpenSSL finds the "-----BEGIN" line where it looks.
QByteArray pemLinesTrimmed(const QByteArray &text);
QByteArray certToPem(X509 *cert);
QByteArray certToDer(X509 *cert);
// Every certificate of a PEM text, or the one certificate of DER bytes.
std::vector<X509Ptr> certsFromBytes(const QByteArray &bytes);
// A private key from PEM; an encrypted key is opened with the passphrase and
// never prompts. Empty pointer when there is no usable key.
KeyPtr keyFromPem(const QByteArray &pem, const QByteArray &passphrase = {});
QByteArray keyToPem(EVP_PKEY *key); // unencrypted PKCS#8

KeyPtr generateRsaKey(int bits = 2048);
bool keyMatchesCert(X509 *cert, EVP_PKEY *key);

QString thumbprint(X509 *cert);           // SHA-1, lower-case hex
QByteArray sha256Fingerprint(X509 *cert); // of the DER form, raw bytes
QString serialText(X509 *cert);
QString versionText(X509 *cert);
QString signatureAlgorithmText(X509 *cert);
QString notBeforeText(X509 *cert);
QString notAfterText(X509 *cert);
QString keyAlgorithmText(EVP_PKEY *key);
int keyBits(EVP_PKEY *key);
QString publicKeyHex(X509 *cert);
} // namespace qvcerts
