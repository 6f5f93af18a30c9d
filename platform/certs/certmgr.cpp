/*
 * Implements a certificate manager. It lists stores, certificates and key containers; creates,
 * issues, imports, exports and deletes certificates; and generates, signs and imports signing
 * requests. All state lives in Impl: store type, store name, password and the currently selected
 * certificate. Changing the type, store or password to a different value drops the selection, so
 * these must be set before setCertSubject or selectCertByFingerprint. Changes to a store pass
 * through writableFolder, which refuses the two file store types. addToStore then selects the
 * certificate just written, so it is current afterwards. Every failure throws EIPWCore with a code
 * and a German message.
 */
#include "certmgr.h"

#include "certbuild_p.h"
#include "certstore_p.h"
#include "certtls_p.h"
#include "x509name_p.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <optional>

using namespace qvcerts;

namespace {

// Every key this manager generates is an RSA key of this size.
constexpr int kKeyBits = 2048;

// Zero and negative numbers are refused; 1 is the smallest serial accepted.
void checkSerial(qint32 serial)
{
    // RFC 5280 serial numbers are positive; TLS clients refuse negative ones.
    if (serial < 1)
        throw EIPWCore(
            EIPWCore::InvalidArgument,
            QStringLiteral("Die Seriennummer %1 ist nicht positiv; bitte 1 oder mehr verwenden.").arg(serial));
}

// Any other number makes setCertStoreType throw UnsupportedStoreType.
bool isServedStoreType(int type)
{
    return type == cstUser || type == cstMachine || type == cstPFXFile || type == cstPEMKeyFile;
}

// RSA keys both sign and exchange keys; they are listed as key exchange keys,
// the use a TLS listener puts them to. EC and EdDSA keys only sign.
void describeKey(EVP_PKEY *key, int *type, QString *algorithm, int *bits)
{
    *type = 0;
    *bits = keyBits(key);
    *algorithm = keyAlgorithmText(key);
    // A null key, for instance from an unreadable container, keeps type 0.
    if (key)
        *type = EVP_PKEY_is_a(key, "RSA") ? TipwCertMgr::keyExchange : TipwCertMgr::keySignature;
}

// The error is returned rather than thrown so that each caller throws it itself. The message names
// the subject, the reason and the key file.
EIPWCore unreadableKey(const StoredCert &cert)
{
    return EIPWCore(EIPWCore::FileError,
                    QStringLiteral("Der Private-Key des Zertifikats \"%1\" kann nicht gelesen werden: %2 (%3).")
                        .arg(cert.subject, cert.keyUnreadable, cert.keyFile));
}
} // namespace

// Holds the settings and the selection of one manager. Every load reads the store afresh; nothing
// is cached between calls.
struct TipwCertMgr::Impl
{
    // The defaults select the user's store "MY".
    int storeType = cstUser;
    QString store = QStringLiteral("MY");
    QString password;
    // Empty means no certificate is selected; the getters then return empty text or 0.
    std::optional<StoredCert> current;

    X509 *currentCert() const { return current ? current->cert.get() : nullptr; }

    bool isFileStore() const { return storeType == cstPFXFile || storeType == cstPEMKeyFile; }

    // File stores keep their key containers with the user's.
    QString scope() const { return storeType == cstMachine ? machineScopeFolder() : userScopeFolder(); }

    // File store types read the file named by store, decrypted with password. The other types read
    // the store folder below the scope.
    CertList load() const
    {
        if (storeType == cstPFXFile)
            return readPfxFile(store, password);
        if (storeType == cstPEMKeyFile)
            return readPemKeyFile(store, password);
        return readStoreFolder(storeFolder(scope(), store));
    }

    // Also serves as a plain guard where the folder itself is not needed, as in DeleteCertificate.
    QString writableFolder() const
    {
        if (isFileStore())
            throw EIPWCore(EIPWCore::ReadOnlyStore,
                           QStringLiteral("In der Datei \"%1\" können keine Zertifikate hinzugefügt oder gelöscht "
                                          "werden; bitte einen Speicher des Benutzers oder der Maschine wählen.")
                               .arg(store));
        return storeFolder(scope(), store);
    }

    const StoredCert &requireCurrent() const
    {
        if (!current)
            throw EIPWCore(EIPWCore::NoCurrentCert, QStringLiteral("Es ist kein Zertifikat ausgewählt."));
        return *current;
    }

    // A key that exists but cannot be read gives FileError with its reason. A certificate without
    // any key gives NoPrivateKey.
    const StoredCert &requireKey() const
    {
        const StoredCert &cert = requireCurrent();
        if (!cert.key && !cert.keyUnreadable.isEmpty())
            throw unreadableKey(cert);
        if (!cert.key)
            throw EIPWCore(EIPWCore::NoPrivateKey,
                           QStringLiteral("Das Zertifikat \"%1\" hat keinen Private-Key.").arg(cert.subject));
        return cert;
    }

    const StoredCert &requireSigner() const
    {
        const StoredCert &cert = requireKey();
        // X509_check_ca returns nonzero for a certificate allowed to sign others. Its errors are
        // cleared so they cannot leak into later messages.
        const bool ca = X509_check_ca(cert.cert.get()) != 0;
        ERR_clear_error();
        if (!ca)
            throw EIPWCore(
                EIPWCore::NotCA,
                QStringLiteral("Das Zertifikat \"%1\" ist kein CA-Zertifikat und kann keine anderen signieren.")
                    .arg(cert.subject));
        return cert;
    }

    // A file store supplies the certificates read together with the entry. A folder store builds
    // the chain from a pool of the scope's MY, CA and ROOT stores. The candidates are raw pointers
    // into that pool, which lives only until this method returns.
    std::vector<X509Ptr> chainOf(const StoredCert &entry) const
    {
        std::vector<X509Ptr> chain;
        if (isFileStore()) {
            for (const X509Ptr &c : entry.companions)
                chain.push_back(shareCert(c.get()));
            return chain;
        }
        // Issuers come from the scope's MY, CA and ROOT, as far as they exist.
        CertList pool;
        for (const QString &name : storeNames(scope())) {
            // Store names are matched without regard to case, so "root" counts as ROOT.
            if (!QStringList({"MY", "CA", "ROOT"}).contains(name, Qt::CaseInsensitive))
                continue;
            CertList store = readStoreFolder(scope() + QLatin1Char('/') + name);
            std::move(store.begin(), store.end(), std::back_inserter(pool));
        }
        std::vector<X509 *> candidates;
        for (const StoredCert &c : pool)
            candidates.push_back(c.cert.get());
        return buildChain(entry.cert.get(), candidates);
    }

    // The issuer's store remembers the serial; a certificate of a file store has no
    // place to keep it.
    void rememberSerial(const StoredCert &issuer, X509 *issued) const
    {
        if (isFileStore())
            return;
        // The serial is stored in the folder of the issuer's certificate file, under the issuer's
        // subject.
        rememberIssuedSerial(QFileInfo(issuer.certFile).path(), issuer.subject, serialText(issued));
    }

    // Rereads the folder and selects the entry whose file equals the written path. If none
    // matches, nothing stays selected.
    void selectWritten(const QString &folder, const QString &path)
    {
        current.reset();
        for (StoredCert &entry : readStoreFolder(folder))
            if (entry.certFile == path)
                current = std::move(entry);
    }

    void addToStore(const QString &folder, X509 *cert, EVP_PKEY *key)
    {
        selectWritten(folder, writeToStore(folder, cert, key));
    }

    void listStores(TipwCertMgr *owner, const QString &scopeFolder)
    {
        for (const QString &name : storeNames(scopeFolder))
            emit owner->OnStoreList(name);
    }
};

TipwCertMgr::TipwCertMgr(QObject *parent) : QObject(parent), d(std::make_unique<Impl>()) {}

TipwCertMgr::~TipwCertMgr() = default;

int TipwCertMgr::CertStoreType() const
{
    return d->storeType;
}

void TipwCertMgr::setCertStoreType(int type)
{
    if (!isServedStoreType(type))
        throw EIPWCore(EIPWCore::UnsupportedStoreType,
                       QStringLiteral("Der Speichertyp %1 wird nicht unterstützt; möglich sind User (0), Machine (1), "
                                      "PFXFile (2) und PEMKeyFile (6).")
                           .arg(type));
    // Setting the same type again keeps the selection.
    if (type != d->storeType)
        d->current.reset();
    d->storeType = type;
}

QString TipwCertMgr::CertStore() const
{
    return d->store;
}

void TipwCertMgr::setCertStore(const QString &store)
{
    if (store != d->store)
        d->current.reset();
    d->store = store;
}

QString TipwCertMgr::CertStorePassword() const
{
    return d->password;
}

void TipwCertMgr::setCertStorePassword(const QString &password)
{
    if (password != d->password)
        d->current.reset();
    d->password = password;
}

QString TipwCertMgr::CertSubject() const
{
    return d->current ? d->current->subject : QString();
}

void TipwCertMgr::setCertSubject(const QString &subject)
{
    // The selection is dropped first, so a failed lookup leaves nothing selected.
    d->current.reset();
    if (subject.isEmpty())
        return;
    CertList list = d->load();
    const int index = matchSubject(list, subject);
    if (index < 0)
        throw EIPWCore(
            EIPWCore::CertNotFound,
            QStringLiteral("Im Speicher \"%2\" ist kein Zertifikat mit dem Subject \"%1\".").arg(subject, d->store));
    // The entry is moved out of the temporary list.
    d->current = std::move(list[size_t(index)]);
}

void TipwCertMgr::selectCertByFingerprint(const QByteArray &sha256)
{
    d->current.reset();
    CertList list = d->load();
    const int index = matchFingerprint(list, sha256);
    if (index < 0)
        throw EIPWCore(EIPWCore::CertNotFound, QStringLiteral("Das Zertifikat %1 ist nicht mehr im Speicher \"%2\".")
                                                   .arg(QString::fromLatin1(sha256.toHex(':')).toUpper(), d->store));
    d->current = std::move(list[size_t(index)]);
}

QString TipwCertMgr::CertIssuer() const
{
    X509 *cert = d->currentCert();
    return cert ? nameToText(X509_get_issuer_name(cert)) : QString();
}

QString TipwCertMgr::CertVersion() const
{
    X509 *cert = d->currentCert();
    return cert ? versionText(cert) : QString();
}

QString TipwCertMgr::CertSerialNumber() const
{
    X509 *cert = d->currentCert();
    return cert ? serialText(cert) : QString();
}

QString TipwCertMgr::CertSignatureAlgorithm() const
{
    X509 *cert = d->currentCert();
    return cert ? signatureAlgorithmText(cert) : QString();
}

QString TipwCertMgr::CertEffectiveDate() const
{
    X509 *cert = d->currentCert();
    return cert ? notBeforeText(cert) : QString();
}

QString TipwCertMgr::CertExpirationDate() const
{
    X509 *cert = d->currentCert();
    return cert ? notAfterText(cert) : QString();
}

QString TipwCertMgr::CertPublicKeyAlgorithm() const
{
    X509 *cert = d->currentCert();
    return cert ? keyAlgorithmText(X509_get0_pubkey(cert)) : QString();
}

QString TipwCertMgr::CertPublicKey() const
{
    X509 *cert = d->currentCert();
    return cert ? publicKeyHex(cert) : QString();
}

int TipwCertMgr::CertPublicKeyLength() const
{
    X509 *cert = d->currentCert();
    return cert ? keyBits(X509_get0_pubkey(cert)) : 0;
}

bool TipwCertMgr::CertPrivateKeyAvailable() const
{
    return d->current && d->current->key;
}

QString TipwCertMgr::CertPrivateKeyUnreadable() const
{
    // The reason is only reported while no key is loaded.
    return d->current && !d->current->key ? d->current->keyUnreadable : QString();
}

void TipwCertMgr::ListCertificateStores()
{
    d->listStores(this, userScopeFolder());
}

void TipwCertMgr::ListMachineStores()
{
    d->listStores(this, machineScopeFolder());
}

void TipwCertMgr::ListStoreCertificates()
{
    // The list is a snapshot: a handler may change the component meanwhile.
    const CertList list = d->load();
    // Emits one signal per certificate, with its PEM text, issuer, serial and whether a key is
    // present.
    for (const StoredCert &entry : list)
        emit OnCertList(entry.subject, certToPem(entry.cert.get()), nameToText(X509_get_issuer_name(entry.cert.get())),
                        serialText(entry.cert.get()), bool(entry.key));
}

void TipwCertMgr::ListKeys()
{
    const QString scope = d->scope();
    for (const QString &name : keyContainerNames(scope)) {
        QFile file(keyContainerFile(scope, name));
        // A container that cannot be opened or parsed is still listed, with a null key and type 0.
        KeyPtr key = file.open(QIODevice::ReadOnly) ? keyFromPem(file.readAll()) : KeyPtr();
        int type = 0, bits = 0;
        QString algorithm;
        describeKey(key.get(), &type, &algorithm, &bits);
        emit OnKeyList(name, type, algorithm, bits);
    }
}

QStringList TipwCertMgr::IssuedSerials(const QString &issuer) const
{
    // File stores remember no serials; see rememberSerial.
    if (d->isFileStore())
        return {};
    return issuedSerials(storeFolder(d->scope(), d->store), issuer);
}

void TipwCertMgr::Reset()
{
    d->current.reset();
}

void TipwCertMgr::DeleteCertificate()
{
    // The selection is checked before the store type. With nothing selected the error is
    // NoCurrentCert, even in a file store.
    const StoredCert &entry = d->requireCurrent();
    d->writableFolder();
    removeFromStore(entry);
    // The selection is cleared after removal, so it cannot point to a deleted entry.
    d->current.reset();
}

void TipwCertMgr::ExportCertificate(const QString &file, const QString &password)
{
    const StoredCert &entry = d->requireCurrent();
    if (password.isEmpty())
        throw EIPWCore(
            EIPWCore::InvalidArgument,
            QStringLiteral("Eine PFX-Datei braucht ein Passwort; ohne eines wäre ihr Private-Key ungeschützt."));
    // Without its key the file would serve nobody, yet look complete.
    if (!entry.key && !entry.keyUnreadable.isEmpty())
        throw unreadableKey(entry);
    const std::vector<X509Ptr> chain = d->chainOf(entry);
    std::vector<X509 *> chainCerts;
    for (const X509Ptr &c : chain)
        chainCerts.push_back(c.get());
    writePrivateFile(file, buildPfx(entry.cert.get(), entry.key.get(), chainCerts, password));
}

void TipwCertMgr::ImportCertificate(const QString &file, const QString &password, const QString &subject)
{
    // A file store is refused before the PFX file is read.
    const QString folder = d->writableFolder();
    CertList list = readPfxFile(file, password);
    const int index = matchSubject(list, subject);
    if (index < 0)
        throw EIPWCore(
            EIPWCore::CertNotFound,
            QStringLiteral("In der PFX-Datei \"%2\" ist kein Zertifikat mit dem Subject \"%1\".").arg(subject, file));
    const StoredCert &entry = list[size_t(index)];
    // addToStore makes the imported certificate the current one.
    d->addToStore(folder, entry.cert.get(), entry.key.get());
}

void TipwCertMgr::CreateKey(const QString &name)
{
    const QString scope = d->scope();
    keyContainerFile(scope, name); // refuses a bad name before the key is made
    KeyPtr key = generateRsaKey(kKeyBits);
    // A null key is turned into CryptoError with OpenSSL's reason.
    if (!key)
        throw EIPWCore(EIPWCore::CryptoError,
                       QStringLiteral("Der RSA-Schlüssel kann nicht erzeugt werden (%1).").arg(opensslReason()));
    writeNewKeyContainer(scope, name, key.get());
}

void TipwCertMgr::CreateCertificate(const QString &subject, qint32 serial)
{
    checkSerial(serial);
    X509NamePtr name = nameFromText(subject);
    const QString folder = d->writableFolder();
    KeyPtr key = generateRsaKey(kKeyBits);
    // Without an issuer, the new key signs its own certificate, which is thereby marked CA:TRUE.
    X509Ptr cert = makeCertificate(name.get(), key.get(), serial, nullptr, key.get());
    d->addToStore(folder, cert.get(), key.get());
}

void TipwCertMgr::IssueCertificate(const QString &subject, qint32 serial)
{
    checkSerial(serial);
    // A clone is taken because addToStore replaces current, which the reference from requireSigner
    // points into. The copy keeps the issuer's certificate and key alive until signing is done.
    const StoredCert issuer = d->requireSigner().clone();
    X509NamePtr name = nameFromText(subject);
    const QString folder = d->writableFolder();
    KeyPtr key = generateRsaKey(kKeyBits);
    X509Ptr cert = makeCertificate(name.get(), key.get(), serial, issuer.cert.get(), issuer.key.get());
    // The serial is recorded before the new certificate is stored and selected.
    d->rememberSerial(issuer, cert.get());
    d->addToStore(folder, cert.get(), key.get());
}

QString TipwCertMgr::GenerateCSR(const QString &subject, const QString &keyName)
{
    X509NamePtr name = nameFromText(subject);
    if (keyName.isEmpty())
        throw EIPWCore(EIPWCore::KeyNotFound,
                       QStringLiteral("Für den Zertifikatsantrag wurde kein Key-Container genannt."));
    KeyPtr key = readKeyContainer(d->scope(), keyName);
    X509ReqPtr request = makeRequest(name.get(), key.get());
    return QString::fromLatin1(requestToPem(request.get()));
}

void TipwCertMgr::ImportSignedCSR(const QByteArray &signedCsr, const QString &keyName)
{
    // Pasted as the signing dialog takes a request: indented lines and empty ones count.
    std::vector<X509Ptr> certs = certsFromBytes(looksLikePem(signedCsr) ? pemLinesTrimmed(signedCsr) : signedCsr);
    if (certs.empty())
        throw EIPWCore(EIPWCore::BadFormat, QStringLiteral("Der eingefügte Text enthält kein Zertifikat."));
    if (keyName.isEmpty())
        throw EIPWCore(EIPWCore::KeyNotFound,
                       QStringLiteral("Für das signierte Zertifikat wurde kein Key-Container genannt."));
    const QString folder = d->writableFolder();
    KeyPtr key = readKeyContainer(d->scope(), keyName);
    // Only the first certificate in the text is checked against the key and stored; any further
    // ones are ignored.
    if (!keyMatchesCert(certs.front().get(), key.get()))
        throw EIPWCore(EIPWCore::KeyMismatch,
                       QStringLiteral("Das signierte Zertifikat wurde nicht mit dem Key-Container \"%1\" beantragt.")
                           .arg(keyName));
    d->addToStore(folder, certs.front().get(), key.get());
}

QString TipwCertMgr::SignCSR(const QByteArray &csr, qint32 serial)
{
    checkSerial(serial);
    // A reference is enough here, because nothing in this method replaces the selection.
    const StoredCert &issuer = d->requireSigner();
    X509ReqPtr request = parseRequest(csr);
    // Subject and public key come from the request, which is passed along for its subject
    // alternative names.
    X509Ptr cert = makeCertificate(X509_REQ_get_subject_name(request.get()), X509_REQ_get0_pubkey(request.get()),
                                   serial, issuer.cert.get(), issuer.key.get(), request.get());
    // Remembered before it is handed out: a serial given must never be proposed again.
    d->rememberSerial(issuer, cert.get());
    // The signed certificate is only returned as PEM; it is not stored in any store.
    return QString::fromLatin1(certToPem(cert.get()));
}

CertTlsIdentity TipwCertMgr::tlsIdentity() const
{
    const StoredCert &entry = d->requireKey();
    return toTlsIdentity(entry.cert.get(), entry.key.get(), d->chainOf(entry));
}

bool TipwCertMgr::CanIssue(const QByteArray &encoded)
{
    const std::vector<X509Ptr> certs = certsFromBytes(encoded);
    // Only the first certificate counts; text without any certificate yields false.
    const bool ca = !certs.empty() && X509_check_ca(certs.front().get()) != 0;
    ERR_clear_error();
    return ca;
}

namespace {

X509Ptr fromQt(const QSslCertificate &cert)
{
    // The Qt certificate goes through DER into OpenSSL. A null certificate gives an empty pointer,
    // so the callers return empty text.
    std::vector<X509Ptr> certs = cert.isNull() ? std::vector<X509Ptr>() : certsFromBytes(cert.toDer());
    return certs.empty() ? X509Ptr() : std::move(certs.front());
}
} // namespace

QString TipwCertMgr::SubjectOf(const QSslCertificate &cert)
{
    const X509Ptr x = fromQt(cert);
    return x ? nameToText(X509_get_subject_name(x.get())) : QString();
}

QString TipwCertMgr::SerialNumberOf(const QSslCertificate &cert)
{
    const X509Ptr x = fromQt(cert);
    return x ? serialText(x.get()) : QString();
}

void TipwCertMgr::setReadRefusal(std::function<bool(const QString &path)> refused)
{
    // The refusal is passed to a free function and takes no Impl, so it is not tied to this
    // instance.
    qvcerts::setReadRefusal(std::move(refused));
}

QString TipwCertMgr::userStoresFolder()
{
    return userScopeFolder();
}

QString TipwCertMgr::machineStoresFolder()
{
    return machineScopeFolder();
}
