/*
 * Wraps OpenSSL for the certificate code: it reads PEM or DER into owning pointers and writes them
 * back out. It also generates RSA keys, checks whether a key matches a certificate, and turns
 * certificate fields into display text. Memory BIOs carry the bytes in both directions. Reads that
 * may fail clear the OpenSSL error queue, so that a later opensslReason sees only errors raised
 * after them.
 */
#include "x509util_p.h"

#include <QDateTime>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace qvcerts {

namespace {

BioPtr memoryBio(const QByteArray &bytes)
{
    // BIO_new_mem_buf makes a read-only BIO over the caller's bytes without copying them, so those
    // bytes must outlive the BIO.
    return BioPtr(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

QByteArray bioBytes(BIO *bio)
{
    // The data pointer belongs to the BIO; the QByteArray copies it before the BIO is freed.
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

// Hands the passphrase to OpenSSL; an empty one fails at once instead of
// letting OpenSSL ask on the terminal.
int passphraseCallback(char *buf, int size, int, void *userdata)
{
    const auto *pass = static_cast<const QByteArray *>(userdata);
    // A null or empty passphrase fails, and so does one longer than OpenSSL's buffer; it is not
    // silently cut.
    if (!pass || pass->isEmpty() || pass->size() > size)
        return -1;
    memcpy(buf, pass->constData(), size_t(pass->size()));
    return int(pass->size());
}

QString timeText(const ASN1_TIME *time)
{
    // A null time or one that cannot be parsed gives an empty string. tm_year counts from 1900 and
    // tm_mon from 0, hence the +1900 and +1 below. The time is read as UTC and shown in local
    // time.
    struct tm tm = {};
    if (!time || !ASN1_TIME_to_tm(time, &tm))
        return {};
    const QDateTime utc(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), QTime(tm.tm_hour, tm.tm_min, tm.tm_sec),
                        Qt::UTC);
    return utc.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}
} // namespace

X509Ptr shareCert(X509 *cert)
{
    // Raising the reference count lets the caller's pointer and the returned one each free the
    // certificate once. A null input gives an empty pointer.
    if (cert)
        X509_up_ref(cert);
    return X509Ptr(cert);
}

KeyPtr shareKey(EVP_PKEY *key)
{
    if (key)
        EVP_PKEY_up_ref(key);
    return KeyPtr(key);
}

QString opensslReason()
{
    // ERR_get_error yields the oldest queued error, and ERR_clear_error drops the rest. Without
    // any reason text, the numeric code is shown instead.
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (!err)
        return QStringLiteral("unbekannter Fehler");
    const char *reason = ERR_reason_error_string(err);
    return reason ? QString::fromUtf8(reason) : QStringLiteral("Fehler ") + QString::number(err);
}

bool looksLikePem(const QByteArray &bytes)
{
    // A "-----BEGIN " marker anywhere makes the bytes count as PEM; anything else is treated as
    // DER.
    return bytes.contains("-----BEGIN ");
}

// For example, "  -----BEGIN X-----  \n\n abc \n" becomes "-----BEGIN X-----\nabc\n". The result
// ends in exactly one newline, so empty input gives "\n".
QByteArray pemLinesTrimmed(const QByteArray &text)
{
    QByteArrayList lines;
    for (const QByteArray &line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    return lines.join('\n') + '\n';
}

QByteArray certToPem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return bioBytes(bio.get());
}

QByteArray certToDer(X509 *cert)
{
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the output buffer itself. A length of 0 or less means
    // failure and yields an empty array.
    const int len = i2d_X509(cert, &der);
    if (len <= 0)
        return {};
    QByteArray out(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);
    return out;
}

std::vector<X509Ptr> certsFromBytes(const QByteArray &bytes)
{
    std::vector<X509Ptr> certs;
    BioPtr bio = memoryBio(bytes);
    // DER bytes give at most one certificate. PEM text is read until no certificate is left, and
    // unreadable bytes give an empty vector.
    if (!looksLikePem(bytes)) {
        if (X509 *cert = d2i_X509_bio(bio.get(), nullptr))
            certs.emplace_back(cert);
        ERR_clear_error();
        return certs;
    }
    while (X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        certs.emplace_back(cert);
    ERR_clear_error(); // the loop ends on "no start line"
    return certs;
}

KeyPtr keyFromPem(const QByteArray &pem, const QByteArray &passphrase)
{
    // PEM_read_bio_PrivateKey stops at the first private key block, skipping
    // certificates in front of it.
    BioPtr bio = memoryBio(pem);
    QByteArray pass = passphrase;
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, &pass);
    // A wrong passphrase or a missing key gives a null pointer, and the queue is cleared so no
    // stale error remains.
    ERR_clear_error();
    return KeyPtr(key);
}

QByteArray keyToPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // A null cipher writes the key unencrypted.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioBytes(bio.get());
}

KeyPtr generateRsaKey(int bits)
{
    // The result is null when key generation fails.
    return KeyPtr(EVP_RSA_gen(static_cast<unsigned int>(bits)));
}

bool keyMatchesCert(X509 *cert, EVP_PKEY *key)
{
    if (!cert || !key)
        return false;
    // Only a return of 1 means a match. Mismatched key types queue errors, which are cleared here.
    const bool match = X509_check_private_key(cert, key) == 1;
    ERR_clear_error();
    return match;
}

QString thumbprint(X509 *cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha1(), md, &len);
    // A SHA-1 digest is 20 bytes, which gives 40 lower-case hex digits.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), int(len)).toHex());
}

QByteArray sha256Fingerprint(X509 *cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!X509_digest(cert, EVP_sha256(), md, &len))
        return {};
    return QByteArray(reinterpret_cast<const char *>(md), int(len));
}

QString serialText(X509 *cert)
{
    // BN_bn2hex gives upper-case hex and may produce an odd number of digits. The padding below
    // yields whole bytes: "ABC" becomes "0ABC", "-ABC" becomes "-0ABC", and zero becomes "00".
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (!bn)
        return {};
    char *hex = BN_bn2hex(bn);
    QString text = QString::fromLatin1(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    const bool negative = text.startsWith(QLatin1Char('-'));
    if (negative)
        text.remove(0, 1);
    if (text.size() % 2)
        text.prepend(QLatin1Char('0')); // whole bytes, as certificate viewers show them
    return negative ? QLatin1Char('-') + text : text;
}

QString versionText(X509 *cert)
{
    // The stored version counts from 0, so 2 is shown as "V3".
    return QStringLiteral("V%1").arg(X509_get_version(cert) + 1);
}

QString signatureAlgorithmText(X509 *cert)
{
    return QString::fromLatin1(OBJ_nid2ln(X509_get_signature_nid(cert)));
}

QString notBeforeText(X509 *cert)
{
    return timeText(X509_get0_notBefore(cert));
}

QString notAfterText(X509 *cert)
{
    return timeText(X509_get0_notAfter(cert));
}

QString keyAlgorithmText(EVP_PKEY *key)
{
    // The type name is upper-cased, for example "RSA". A null key gives an empty string.
    const char *name = key ? EVP_PKEY_get0_type_name(key) : nullptr;
    return name ? QString::fromLatin1(name).toUpper() : QString();
}

int keyBits(EVP_PKEY *key)
{
    return key ? EVP_PKEY_get_bits(key) : 0;
}

QString publicKeyHex(X509 *cert)
{
    // Only the bits of the subjectPublicKey field are used, without the algorithm identifier,
    // shown as upper-case hex.
    const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(cert);
    if (!bits)
        return {};
    const QByteArray raw(reinterpret_cast<const char *>(ASN1_STRING_get0_data(bits)), ASN1_STRING_length(bits));
    return QString::fromLatin1(raw.toHex()).toUpper();
}
} // namespace qvcerts
