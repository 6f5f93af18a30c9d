/*
 * Keeps certificate stores as folders of PEM files under a user or machine scope folder, and reads
 * PKCS#12 and PEM key files. Every source becomes a CertList of StoredCert entries, each pairing a
 * certificate with the private key that matches it and, for files, with the file's other
 * certificates. Store access runs scope folder, then storeFolder (name check and case-insensitive
 * lookup), then readStoreFolder (oldest file first); matchSubject and matchFingerprint then pick
 * one entry by index. PFX reading runs in a private OpenSSL context with the legacy provider and
 * sorts a failed MAC check into damaged file or wrong password. Keys are written through
 * writePrivateFile before the certificate they belong to, and issued serials go to a tab-separated
 * text file per store.
 */
#include "certstore_p.h"

#include "certerror.h"
#include "x509name_p.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvcerts {

namespace {

// Key containers share the scope folder with the stores, so this name is left out of store
// listings and refused as a store name.
const QString kKeysFolder = QStringLiteral("keys");
// Used both for the encryption of keys and certificates and for the MAC in buildPfx.
constexpr int kPfxIterations = 10000;

// An unset variable and one set to the empty string both give the fallback.
QString scopeFromEnv(const char *variable, const QString &fallback)
{
    const QString value = qEnvironmentVariable(variable);
    return value.isEmpty() ? fallback : value;
}

// `what` must hold one %1, which takes the path; the system's reason and a full stop follow it.
[[noreturn]] void fileError(const QString &what, const QString &path, const QString &why)
{
    throw EIPWCore(EIPWCore::FileError, what.arg(path) + QStringLiteral(": ") + why + QLatin1Char('.'));
}

// This read does not consult the hook of setReadRefusal. An empty path or a failed open throws
// FileError, while an empty file returns empty bytes.
QByteArray readFileOrThrow(const QString &path)
{
    if (path.isEmpty())
        throw EIPWCore(EIPWCore::FileError, QStringLiteral("Es wurde kein Dateiname angegeben."));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fileError(QStringLiteral("Die Datei \"%1\" kann nicht gelesen werden"), path, file.errorString());
    return file.readAll();
}

// A function-local static, so the hook exists on first use and is shared by every caller in the
// process; an empty function means no refusal.
std::function<bool(const QString &)> &readRefusal()
{
    static std::function<bool(const QString &)> refused;
    return refused;
}

// The file's bytes; empty with the system's reason in `why` when it cannot be read.
QByteArray readFileChecked(const QString &path, QString *why)
{
    // A refused path gets the system's text for a denied open without the file being touched; on
    // success `why` is cleared, so callers tell an unreadable file from an empty one only by
    // `why`.
    if (readRefusal() && readRefusal()(path)) {
        *why = QString::fromLocal8Bit(strerror(EACCES));
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = file.errorString();
        return {};
    }
    why->clear();
    return file.readAll();
}

// Throws nothing: a missing or refused file gives empty bytes, from which certsFromBytes gets no
// certificate, so the file is skipped in a listing.
QByteArray readFileQuietly(const QString &path)
{
    QString why;
    return readFileChecked(path, &why);
}

void writePublicFile(const QString &path, const QByteArray &bytes)
{
    // QSaveFile replaces the target only on commit, so a failed write leaves the old file; the
    // file gets the default permissions, which is why keys go through writePrivateFile instead.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        fileError(QStringLiteral("Die Datei \"%1\" kann nicht geschrieben werden"), path, file.errorString());
}

// Store and key container names become file names: nothing that leaves the
// folder, hides the file or cannot be typed.
void checkName(const QString &kind, const QString &name)
{
    // Examples: "MY" passes; "", ".hidden", "a/b" and a name of 201 characters throw InvalidName.
    // Spaces and backslashes are allowed.
    const bool bad =
        name.isEmpty() || name.size() > 200 || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/'))
        || std::any_of(name.begin(), name.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
    if (bad)
        throw EIPWCore(EIPWCore::InvalidName, QStringLiteral("\"%1\" ist kein gültiger Name für %2.").arg(name, kind));
}

QFileInfoList filesByAge(const QString &folder, const QStringList &patterns)
{
    QFileInfoList files = QDir(folder).entryInfoList(patterns, QDir::Files, QDir::NoSort);
    // Modification time first, then file name for equal times: this is the listing order on which
    // matchSubject's first match and bestOf's fallback rely.
    std::sort(files.begin(), files.end(), [](const QFileInfo &a, const QFileInfo &b) {
        if (a.lastModified() != b.lastModified())
            return a.lastModified() < b.lastModified();
        return a.fileName() < b.fileName();
    });
    return files;
}

StoredCert entryFor(X509Ptr cert, EVP_PKEY *candidateKey, const QString &file)
{
    StoredCert entry;
    // Taken before the certificate is moved into the entry further down.
    entry.subject = nameToText(X509_get_subject_name(cert.get()));
    // The entry gets a key only when keyMatchesCert accepts the pair; otherwise entry.key stays
    // empty and the caller keeps its own key.
    if (keyMatchesCert(cert.get(), candidateKey))
        entry.key = shareKey(candidateKey);
    entry.cert = std::move(cert);
    entry.certFile = file;
    return entry;
}

StoredCert readStoreEntry(const QFileInfo &info)
{
    // Only the first certificate of a store file is listed. Example: server.pem with server.key
    // beside it takes its key from server.key, even when server.pem also holds one; without
    // server.key the key is looked for in server.pem itself.
    const QByteArray bytes = readFileQuietly(info.filePath());
    std::vector<X509Ptr> certs = certsFromBytes(bytes);
    if (certs.empty())
        return {};
    const QString keyPath = info.path() + QLatin1Char('/') + info.completeBaseName() + QLatin1String(".key");
    const bool separateKey = QFileInfo::exists(keyPath);
    QString why;
    // When the key file cannot be read, keyFromPem gets empty bytes and the entry has no key,
    // while `why` keeps the reason.
    KeyPtr key = keyFromPem(separateKey ? readFileChecked(keyPath, &why) : bytes);
    StoredCert entry = entryFor(std::move(certs.front()), key.get(), info.filePath());
    if (separateKey) {
        entry.keyFile = keyPath;
        // A key that exists but cannot be read is not the same as none: an export
        // without it would look complete.
        entry.keyUnreadable = why;
    }
    return entry;
}

// Pairs the certificates of one file with its key; the others ride along as
// the chain.
CertList entriesOfFile(std::vector<X509Ptr> certs, EVP_PKEY *key, const QString &path)
{
    // Each certificate of the file becomes its own entry tried against the one key, and every
    // entry carries the file's other certificates as companions. Example: a PFX with leaf,
    // intermediate and root gives three entries; the leaf holds the key and has the other two as
    // companions.
    CertList list;
    for (auto &cert : certs)
        list.push_back(entryFor(shareCert(cert.get()), key, path));
    for (StoredCert &entry : list)
        for (auto &cert : certs)
            if (cert.get() != entry.cert.get())
                entry.companions.push_back(shareCert(cert.get()));
    return list;
}

PKCS12 *loadPkcs12(const QString &path)
{
    // A file that cannot be opened throws FileError before any parsing; the caller owns the
    // returned PKCS12.
    const QByteArray bytes = readFileOrThrow(path);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, long(bytes.size()));
    // A failed parse leaves errors queued; clearing them keeps a later opensslReason from
    // reporting this parse.
    ERR_clear_error();
    if (!p12)
        throw EIPWCore(EIPWCore::BadFormat,
                       QStringLiteral("Die Datei \"%1\" ist keine PFX-Datei (PKCS#12).").arg(path));
    return p12;
}

// PFX files from older Windows systems and Java key tools protect their
// certificates with RC2-40 or similar, which only OpenSSL's legacy provider
// decrypts. The provider serves only the reading of PFX files, in a context of
// its own, so nothing else of the program gets the old ciphers.
OSSL_LIB_CTX *pfxReadingContext()
{
    // C++ runs this initialiser once, even when several threads read their first PFX at the same
    // time; the context lives until the process ends.
    static OSSL_LIB_CTX *const context = [] {
        OSSL_LIB_CTX *made = OSSL_LIB_CTX_new();
        if (made) {
            OSSL_PROVIDER_load(made, "default");
            OSSL_PROVIDER_load(made, "legacy"); // stays without the old ciphers when missing
        }
        ERR_clear_error();
        return made;
    }();
    return context;
}

// Makes the PFX reading context the default one of this thread for as long as
// it lives: the PKCS#12 functions take their algorithms from there.
class PfxReadingScope
{
public:
    // The thread's previous default comes back in the destructor, so the legacy context is in
    // force only while readPfxFile runs; copying is deleted so no second restore can happen.
    PfxReadingScope() : m_previous(OSSL_LIB_CTX_set0_default(pfxReadingContext())) {}
    ~PfxReadingScope() { OSSL_LIB_CTX_set0_default(m_previous); }
    PfxReadingScope(const PfxReadingScope &) = delete;
    PfxReadingScope &operator=(const PfxReadingScope &) = delete;

private:
    OSSL_LIB_CTX *m_previous;
};

// Opened: a password form matched, or there is no MAC. Mismatch: the MAC was computed but no form
// matched. Unreadable: computing the MAC raised an OpenSSL error.
enum class MacCheck { Opened, Mismatch, Unreadable };

// The password form that opens the file's MAC: an empty password may have
// been written as "" or as none at all. A MAC that cannot even be computed
// (an unknown digest, a broken MAC structure) is no question of the password.
MacCheck findPassword(PKCS12 *p12, const QByteArray &utf8, const char **pass)
{
    // Without a MAC the password is passed on unchanged. An empty password is tried as "" and then
    // as a null pointer with length 0; any other password is tried once.
    if (!PKCS12_mac_present(p12)) {
        *pass = utf8.constData();
        return MacCheck::Opened;
    }
    const char *candidates[] = {utf8.constData(), nullptr};
    const int tries = utf8.isEmpty() ? 2 : 1;
    for (int i = 0; i < tries; ++i) {
        ERR_clear_error();
        if (PKCS12_verify_mac(p12, candidates[i], candidates[i] ? -1 : 0)) {
            *pass = candidates[i];
            return MacCheck::Opened;
        }
        // After a failed try, a queued error means the MAC could not be computed at all; a failure
        // with an empty queue counts as a wrong password. `*pass` points into `utf8`, which must
        // outlive its use in PKCS12_parse.
        if (ERR_peek_error() != 0) {
            ERR_clear_error();
            return MacCheck::Unreadable;
        }
    }
    return MacCheck::Mismatch;
}

// True when the contents under the MAC parse as PKCS#12 safe contents; a file
// whose contents do not is damaged, whatever the password.
bool contentsParse(PKCS12 *p12)
{
    // Plain data parts must unpack into bags; encrypted parts are only checked to hold encrypted
    // content, which cannot be opened without the password. A part of any other type makes the
    // file count as damaged.
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    bool ok = safes != nullptr;
    for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
        PKCS7 *safe = sk_PKCS7_value(safes, i);
        const int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data) {
            STACK_OF(PKCS12_SAFEBAG) *bags = PKCS12_unpack_p7data(safe);
            ok = bags != nullptr;
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        } else {
            ok = type == NID_pkcs7_encrypted && safe->d.encrypted && safe->d.encrypted->enc_data;
        }
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ERR_clear_error();
    return ok;
}

// True when the plain text begins with a DER SEQUENCE whose length leaves room
// for the padding of the cipher's block and no more.
bool looksLikePaddedDer(const QByteArray &plain, int blockSize)
{
    // Example: 24 bytes beginning 30 14 give header 2 and length 20, so 2 bytes of padding,
    // accepted for an 8- or 16-byte block; 30 82 01 00 gives header 4 and length 256. More than 4
    // length bytes are refused, and with a block size of 1 the lengths must add up exactly.
    if (plain.size() < 2 || quint8(plain[0]) != 0x30)
        return false;
    qsizetype header = 2;
    qsizetype length = quint8(plain[1]);
    if (length & 0x80) {
        const int bytes = int(length & 0x7f);
        if (bytes == 0 || bytes > 4 || plain.size() < 2 + bytes)
            return false;
        length = 0;
        for (int i = 0; i < bytes; ++i)
            length = (length << 8) | quint8(plain[2 + i]);
        header += bytes;
    }
    const qsizetype pad = plain.size() - header - length;
    return blockSize > 1 ? pad >= 1 && pad <= blockSize : pad == 0;
}

// Decrypts one encrypted part without looking at its padding. The right
// password gives a first block and a length that fit together, even when a
// byte further on was changed; a wrong one gives noise there.
bool decryptsAsDer(const X509_ALGOR *alg, const ASN1_OCTET_STRING *data, const char *pass)
{
    if (!alg || !data || data->length <= 0)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The key and IV are derived from the part's own PBE parameters, as a real decryption would
    // do; a null password goes in with length 0, as in findPassword.
    bool ok =
        ctx
        && EVP_PBE_CipherInit_ex(alg->algorithm, pass, pass ? -1 : 0, alg->parameter, ctx.get(), 0, nullptr, nullptr);
    QByteArray plain;
    if (ok) {
        // Only EVP_CipherUpdate runs, never EVP_CipherFinal, and with padding off it yields the
        // whole blocks; the buffer has a block of room to spare.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        plain.resize(data->length + EVP_MAX_BLOCK_LENGTH);
        int n = 0;
        ok = EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &n, data->data, data->length);
        plain.resize(ok ? n : 0);
    }
    ERR_clear_error();
    return ok && looksLikePaddedDer(plain, EVP_CIPHER_CTX_get_block_size(ctx.get()));
}

// True when the password opens one of the encrypted parts (certificates or a
// shrouded key) of a file whose MAC it does not open: then the file was changed,
// and the password is not to blame.
bool passwordOpensAPart(PKCS12 *p12, const QByteArray &utf8)
{
    // Looks at encrypted parts and at shrouded key bags inside plain parts, with the same password
    // forms as findPassword, and stops at the first one that decrypts as DER.
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    const char *candidates[] = {utf8.constData(), nullptr};
    const int tries = utf8.isEmpty() ? 2 : 1;
    bool opened = false;
    for (int i = 0; !opened && safes && i < sk_PKCS7_num(safes); ++i) {
        PKCS7 *safe = sk_PKCS7_value(safes, i);
        const int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_encrypted && safe->d.encrypted && safe->d.encrypted->enc_data) {
            const PKCS7_ENC_CONTENT *content = safe->d.encrypted->enc_data;
            for (int t = 0; !opened && t < tries; ++t)
                opened = decryptsAsDer(content->algorithm, content->enc_data, candidates[t]);
        } else if (type == NID_pkcs7_data) {
            STACK_OF(PKCS12_SAFEBAG) *bags = PKCS12_unpack_p7data(safe);
            for (int b = 0; !opened && bags && b < sk_PKCS12_SAFEBAG_num(bags); ++b) {
                const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, b);
                if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag)
                    continue;
                const X509_ALGOR *alg = nullptr;
                const ASN1_OCTET_STRING *digest = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, &digest);
                for (int t = 0; !opened && t < tries; ++t)
                    opened = decryptsAsDer(alg, digest, candidates[t]);
            }
            sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        }
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ERR_clear_error();
    return opened;
}

[[noreturn]] void damagedPfx(const QString &path)
{
    // Declared [[noreturn]], so the Unreadable case in readPfxFile needs no break.
    throw EIPWCore(
        EIPWCore::BadFormat,
        QStringLiteral("Die PFX-Datei \"%1\" ist beschädigt: ihr Inhalt kann nicht gelesen werden.").arg(path));
}

QString existingFileFor(const QString &folder, X509 *cert)
{
    // Reads and parses the whole folder on each call. X509_cmp compares whole certificates, so a
    // certificate already stored as server.crt is rewritten there instead of getting a second,
    // thumbprint-named file.
    for (StoredCert &entry : readStoreFolder(folder))
        if (X509_cmp(entry.cert.get(), cert) == 0)
            return entry.certFile;
    return {};
}
} // namespace

StoredCert StoredCert::clone() const
{
    // Copies every field; the certificate, the key and each companion go through shareCert and
    // shareKey, in the same order.
    StoredCert copy;
    copy.cert = shareCert(cert.get());
    copy.key = shareKey(key.get());
    copy.certFile = certFile;
    copy.keyFile = keyFile;
    copy.keyUnreadable = keyUnreadable;
    copy.subject = subject;
    for (const auto &c : companions)
        copy.companions.push_back(shareCert(c.get()));
    return copy;
}

void setReadRefusal(std::function<bool(const QString &)> refused)
{
    // Affects every later read through readFileChecked, that is certificate and key files of
    // stores; reads through readFileOrThrow ignore it.
    readRefusal() = std::move(refused);
}

QString userScopeFolder()
{
    // The variable is read on each call, so a change takes effect on the next store access.
    return scopeFromEnv("QUORVALIS_CERTS_USER", QDir::homePath() + QLatin1String("/.local/share/quorvalis/certstores"));
}

QString machineScopeFolder()
{
    return scopeFromEnv("QUORVALIS_CERTS_MACHINE", QStringLiteral("/var/lib/quorvalis/certstores"));
}

void ensureScope(const QString &scope)
{
    // Every scope access makes sure the three default stores exist; afterwards only the scope
    // folder itself is checked, and StoreNotFound is thrown when it is not a directory.
    for (const char *store : {"MY", "CA", "ROOT"})
        QDir().mkpath(scope + QLatin1Char('/') + QLatin1String(store));
    if (!QFileInfo(scope).isDir())
        throw EIPWCore(
            EIPWCore::StoreNotFound,
            QStringLiteral("Der Ordner der Zertifikatspeicher \"%1\" existiert nicht und kann nicht angelegt werden.")
                .arg(scope));
}

QStringList storeNames(const QString &scope)
{
    ensureScope(scope);
    QStringList names = QDir(scope).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
    // Example: a scope with "keys", "MY", "ca" and "ROOT" lists "ca", "MY", "ROOT".
    names.removeAll(kKeysFolder);
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return names;
}

QString storeFolder(const QString &scope, const QString &store)
{
    // An exact name wins; otherwise the first case-insensitive match in sorted order is taken, so
    // "my" finds "MY" and the returned path uses the folder's own spelling.
    checkName(QStringLiteral("einen Zertifikatspeicher"), store);
    if (store == kKeysFolder)
        throw EIPWCore(EIPWCore::InvalidName, QStringLiteral("\"keys\" enthält Key-Container, keine Zertifikate."));
    const QStringList names = storeNames(scope);
    if (names.contains(store))
        return scope + QLatin1Char('/') + store;
    for (const QString &name : names)
        if (name.compare(store, Qt::CaseInsensitive) == 0)
            return scope + QLatin1Char('/') + name;
    throw EIPWCore(EIPWCore::StoreNotFound,
                   QStringLiteral("Den Zertifikatspeicher \"%1\" gibt es in \"%2\" nicht.").arg(store, scope));
}

CertList readStoreFolder(const QString &folder)
{
    CertList list;
    // Both .pem and .crt files count, .key files never; files holding no certificate are left out.
    for (const QFileInfo &info : filesByAge(folder, {QStringLiteral("*.pem"), QStringLiteral("*.crt")})) {
        StoredCert entry = readStoreEntry(info);
        if (entry.cert)
            list.push_back(std::move(entry));
    }
    return list;
}

CertList readPfxFile(const QString &path, const QString &password)
{
    // Declared first so the legacy context covers the MAC check and PKCS12_parse below, up to the
    // return.
    const PfxReadingScope legacyAlgorithms;
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(loadPkcs12(path), PKCS12_free);
    const QByteArray utf8 = password.toUtf8();
    const char *pass = nullptr;
    switch (findPassword(p12.get(), utf8, &pass)) {
    case MacCheck::Opened: break;
    case MacCheck::Unreadable: damagedPfx(path);
    case MacCheck::Mismatch:
        // A file whose MAC the password does not open, while the same password still decrypts one
        // of its encrypted parts as DER, was changed after writing and counts as damaged; when no
        // part opens, the password is wrong and BadPassword is thrown.
        if (!contentsParse(p12.get()) || passwordOpensAPart(p12.get(), utf8))
            damagedPfx(path);
        throw EIPWCore(EIPWCore::BadPassword,
                       QStringLiteral("Das Passwort der PFX-Datei \"%1\" ist falsch.").arg(path));
    }
    EVP_PKEY *rawKey = nullptr;
    X509 *rawCert = nullptr;
    STACK_OF(X509) *extra = nullptr;
    // `pass` is the form that opened the MAC, so an empty password reaches the parse as the MAC
    // accepted it.
    if (!PKCS12_parse(p12.get(), pass, &rawKey, &rawCert, &extra)) {
        const QString reason = opensslReason();
        throw EIPWCore(EIPWCore::BadFormat,
                       QStringLiteral("Die PFX-Datei \"%1\" kann nicht entschlüsselt werden (%2).").arg(path, reason));
    }
    KeyPtr key(rawKey);
    std::vector<X509Ptr> certs;
    // The certificate PKCS12_parse pairs with the key comes first; the extra certificates follow
    // in their stack order.
    if (rawCert)
        certs.emplace_back(rawCert);
    // sk_X509_shift takes each certificate out of the stack, so the sk_X509_free after the loop
    // frees only the emptied stack.
    while (extra && sk_X509_num(extra) > 0)
        certs.emplace_back(sk_X509_shift(extra));
    sk_X509_free(extra);
    return entriesOfFile(std::move(certs), key.get(), path);
}

CertList readPemKeyFile(const QString &path, const QString &password)
{
    const QByteArray bytes = readFileOrThrow(path);
    std::vector<X509Ptr> certs = certsFromBytes(bytes);
    if (certs.empty())
        throw EIPWCore(EIPWCore::BadFormat, QStringLiteral("Die Datei \"%1\" enthält kein PEM-Zertifikat.").arg(path));
    // A file without any key is accepted; only bytes containing "ENCRYPTED" with no key read are
    // taken as an encrypted key the password did not open.
    KeyPtr key = keyFromPem(bytes, password.toUtf8());
    if (!key && bytes.contains("ENCRYPTED"))
        throw EIPWCore(EIPWCore::BadPassword,
                       QStringLiteral("Das Passwort öffnet den Private-Key in \"%1\" nicht.").arg(path));
    return entriesOfFile(std::move(certs), key.get(), path);
}

QString writeToStore(const QString &folder, X509 *cert, EVP_PKEY *key)
{
    // A new certificate is written as <thumbprint>.pem with its key as <thumbprint>.key; one
    // already in the folder keeps its file and base name. The path written is returned.
    QString certPath = existingFileFor(folder, cert);
    if (certPath.isEmpty())
        certPath = folder + QLatin1Char('/') + thumbprint(cert) + QLatin1String(".pem");
    const QFileInfo info(certPath);
    // The key goes first, so that a listed certificate always finds it.
    if (key)
        writePrivateFile(info.path() + QLatin1Char('/') + info.completeBaseName() + QLatin1String(".key"),
                         keyToPem(key));
    writePublicFile(certPath, certToPem(cert));
    return certPath;
}

void removeFromStore(const StoredCert &entry)
{
    // The key file is removed first, then the certificate; paths already gone are skipped, so a
    // second call does nothing, and a failed removal throws FileError before the certificate file
    // is touched.
    for (const QString &path : {entry.keyFile, entry.certFile}) {
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        QFile file(path);
        if (!file.remove())
            fileError(QStringLiteral("Die Datei \"%1\" kann nicht gelöscht werden"), path, file.errorString());
    }
}

namespace {

const QString kIssuedSerials = QStringLiteral("issued-serials.txt");
} // namespace

QStringList issuedSerials(const QString &folder, const QString &issuer)
{
    QStringList serials;
    const QString path = folder + QLatin1Char('/') + kIssuedSerials;
    if (!QFileInfo::exists(path))
        return serials;
    // Each line is "<serial>\t<issuer subject>"; lines whose issuer text equals `issuer` exactly
    // are collected in file order. Lines without a tab, with the tab first, or the empty last line
    // are skipped.
    for (const QByteArray &line : readFileOrThrow(path).split('\n')) {
        const qsizetype tab = line.indexOf('\t');
        if (tab > 0 && QString::fromUtf8(line.mid(tab + 1)) == issuer)
            serials << QString::fromLatin1(line.left(tab));
    }
    return serials;
}

void rememberIssuedSerial(const QString &folder, const QString &issuer, const QString &serial)
{
    const QString path = folder + QLatin1Char('/') + kIssuedSerials;
    // The whole file is rewritten to append. Example: "01\tCN=ca\n" plus serial 02 of CN=ca gives
    // a second line "02\tCN=ca".
    QByteArray bytes = QFileInfo::exists(path) ? readFileOrThrow(path) : QByteArray();
    if (!bytes.isEmpty() && !bytes.endsWith('\n'))
        bytes += '\n';
    writePublicFile(path, bytes + serial.toLatin1() + '\t' + issuer.toUtf8() + '\n');
}

QString keyContainerFile(const QString &scope, const QString &name)
{
    // Only the name is checked; the file need not exist.
    checkName(QStringLiteral("einen Key-Container"), name);
    return scope + QLatin1Char('/') + kKeysFolder + QLatin1Char('/') + name + QLatin1String(".pem");
}

QStringList keyContainerNames(const QString &scope)
{
    QStringList names;
    // Names are file names without the last ".pem", sorted ignoring case; a missing keys folder
    // gives an empty list.
    for (const QFileInfo &info : QDir(scope + QLatin1Char('/') + kKeysFolder)
                                     .entryInfoList({QStringLiteral("*.pem")}, QDir::Files, QDir::NoSort))
        names.append(info.completeBaseName());
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    return names;
}

KeyPtr readKeyContainer(const QString &scope, const QString &name)
{
    const QString path = keyContainerFile(scope, name);
    if (!QFileInfo::exists(path))
        throw EIPWCore(EIPWCore::KeyNotFound, QStringLiteral("Den Key-Container \"%1\" gibt es nicht.").arg(name));
    // Container keys are read without a password; a file with no readable key throws BadFormat.
    KeyPtr key = keyFromPem(readFileOrThrow(path));
    if (!key)
        throw EIPWCore(EIPWCore::BadFormat,
                       QStringLiteral("Der Key-Container \"%1\" enthält keinen lesbaren Private-Key.").arg(name));
    return key;
}

void writeNewKeyContainer(const QString &scope, const QString &name, EVP_PKEY *key)
{
    const QString path = keyContainerFile(scope, name);
    // An existing container is never replaced.
    if (QFileInfo::exists(path))
        throw EIPWCore(EIPWCore::KeyExists, QStringLiteral("Den Key-Container \"%1\" gibt es schon.").arg(name));
    const QByteArray folder = QFile::encodeName(scope + QLatin1Char('/') + kKeysFolder);
    QDir().mkpath(scope);
    // mkdir with 0700 leaves the keys folder closed to others; a folder that exists already is
    // accepted, any other failure throws.
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        fileError(QStringLiteral("Der Ordner \"%1\" kann nicht angelegt werden"), QString::fromLocal8Bit(folder),
                  QString::fromLocal8Bit(strerror(errno)));
    writePrivateFile(path, keyToPem(key));
}

void writePrivateFile(const QString &path, const QByteArray &bytes)
{
    // mkstemp makes the file 0600 from the start, so the key is never readable
    // by others, not even for a moment; the rename replaces the old file whole.
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        fileError(QStringLiteral("Die Datei \"%1\" kann nicht geschrieben werden"), path,
                  QString::fromLocal8Bit(strerror(errno)));
    // Sets 0600 explicitly on the open descriptor as well.
    bool ok = ::fchmod(fd, 0600) == 0;
    for (qsizetype done = 0; ok && done < bytes.size();) {
        // write may take fewer bytes than asked; the loop goes on from where it stopped and gives
        // up at the first failed or empty write.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    // fsync before the rename, so the renamed file already holds the whole key.
    ok = ok && ::fsync(fd) == 0;
    // Saved because close may change errno.
    const int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        // A failed rename reports its own errno; on every failure the temporary file is removed.
        const int err = ok ? errno : savedErrno;
        ::unlink(temp.constData());
        fileError(QStringLiteral("Die Datei \"%1\" kann nicht geschrieben werden"), path,
                  QString::fromLocal8Bit(strerror(err)));
    }
}

QByteArray buildPfx(X509 *cert, EVP_PKEY *key, const std::vector<X509 *> &chain, const QString &password)
{
    // Only the stack is freed after PKCS12_create, so the caller's chain certificates stay alive.
    STACK_OF(X509) *ca = sk_X509_new_null();
    for (X509 *c : chain)
        sk_X509_push(ca, c);
    const QByteArray pass = password.toUtf8();
    // AES-256-CBC with PBKDF2/HMAC-SHA-256 for keys and certificates, and a
    // SHA-256 MAC; no legacy RC2 or 3DES.
    PKCS12 *p12 = PKCS12_create(pass.constData(), nullptr, key, cert, ca, NID_aes_256_cbc, NID_aes_256_cbc,
                                kPfxIterations, -1, 0);
    sk_X509_free(ca);
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> owner(p12, PKCS12_free);
    if (!p12 || !PKCS12_set_mac(p12, pass.constData(), -1, nullptr, 0, kPfxIterations, EVP_sha256()))
        throw EIPWCore(EIPWCore::CryptoError,
                       QStringLiteral("Die PFX-Datei kann nicht erstellt werden (%1).").arg(opensslReason()));
    unsigned char *der = nullptr;
    const int len = i2d_PKCS12(p12, &der);
    // A failed i2d_PKCS12 gives a negative length and so empty bytes.
    QByteArray bytes(reinterpret_cast<const char *>(der), std::max(len, 0));
    OPENSSL_free(der);
    return bytes;
}

std::vector<X509Ptr> buildChain(X509 *cert, const std::vector<X509 *> &pool)
{
    std::vector<X509Ptr> chain;
    X509 *current = cert;
    // At most 10 steps; each takes the first pool certificate that X509_check_issued accepts as
    // issuer of the current one and that is neither `cert` nor already in the chain, so
    // cross-signed loops end. Example: leaf with pool {root, intermediate} gives [intermediate,
    // root]; `cert` itself is never in the result.
    for (int depth = 0; depth < 10; ++depth) {
        if (X509_check_issued(current, current) == X509_V_OK)
            break; // self-signed: the chain is complete
        X509 *issuer = nullptr;
        for (X509 *candidate : pool) {
            const bool seen = X509_cmp(candidate, cert) == 0
                              || std::any_of(chain.begin(), chain.end(),
                                             [&](const X509Ptr &c) { return X509_cmp(c.get(), candidate) == 0; });
            if (!seen && X509_check_issued(candidate, current) == X509_V_OK) {
                issuer = candidate;
                break;
            }
        }
        if (!issuer)
            break;
        chain.push_back(shareCert(issuer));
        current = issuer;
    }
    ERR_clear_error();
    return chain;
}

namespace {

bool validNow(X509 *cert)
{
    // True only strictly inside the validity period.
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// Of several certificates that match alike (a renewal keeps the subject), the one
// valid now that runs longest; with none valid now, the first in listing order.
int bestOf(const CertList &list, const std::vector<int> &matches)
{
    int best = -1;
    // Example: two valid certificates of one subject, one running a month and the other a year:
    // the one running a year is taken; if both had expired, the first in listing order.
    for (const int i : matches) {
        X509 *cert = list[size_t(i)].cert.get();
        if (!validNow(cert))
            continue;
        if (best < 0) {
            best = i;
            continue;
        }
        const StoredCert &sofar = list[size_t(best)];
        const int later = ASN1_TIME_compare(X509_get0_notAfter(cert), X509_get0_notAfter(sofar.cert.get()));
        // The same certificate in a second file with its key beats the first without.
        if (later > 0 || (later == 0 && !sofar.key && list[size_t(i)].key && X509_cmp(cert, sofar.cert.get()) == 0))
            best = i;
    }
    ERR_clear_error();
    // No matches at all give -1.
    return best >= 0 || matches.empty() ? best : matches.front();
}
} // namespace

int matchSubject(const CertList &list, const QString &text)
{
    if (text.isEmpty())
        return -1;
    // "*" goes by listing order and key alone, without bestOf.
    if (text == QLatin1String("*")) {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].key)
                return int(i);
        return -1;
    }
    // A text that only part of a subject contains takes the first such subject.
    QString subject = text;
    // Example: "acme" equals no subject, so the first subject containing it, say "CN=srv, O=Acme,
    // C=DE", is taken, and every entry with exactly that subject then competes in bestOf; a
    // partial text never mixes subjects.
    if (std::none_of(list.begin(), list.end(), [&](const StoredCert &c) { return c.subject == text; })) {
        const auto first = std::find_if(list.begin(), list.end(), [&](const StoredCert &c) {
            return c.subject.contains(text, Qt::CaseInsensitive);
        });
        if (first == list.end())
            return -1;
        subject = first->subject;
    }
    std::vector<int> matches;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].subject == subject)
            matches.push_back(int(i));
    return bestOf(list, matches);
}

int matchFingerprint(const CertList &list, const QByteArray &sha256)
{
    // One certificate may lie in two files (server.crt, and server.pem with its key):
    // the one with the key stands for it, so that its key is never missed.
    int found = -1;
    // An empty fingerprint never matches. A later entry replaces the one found only when it has a
    // key and the earlier one has none; otherwise the first in listing order stays.
    for (size_t i = 0; i < list.size(); ++i)
        if (!sha256.isEmpty() && sha256Fingerprint(list[i].cert.get()) == sha256
            && (found < 0 || (!list[size_t(found)].key && list[i].key)))
            found = int(i);
    return found;
}
} // namespace qvcerts
