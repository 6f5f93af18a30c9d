#pragma once

// TipwCertMgr: the certificate component of Sigmora and of VundSrv's TLS
// listener, on OpenSSL.
//
// Where things live
//   User stores      $QUORVALIS_CERTS_USER    (default ~/.local/share/quorvalis/certstores)
//   Machine stores   $QUORVALIS_CERTS_MACHINE (default /var/lib/quorvalis/certstores)
//   One folder a store; MY, CA and ROOT are created on first use. In a store,
//   <name>.pem (or .crt) is one certificate and <name>.key beside it its
//   private key (mode 0600); a key inside <name>.pem counts as well.
//   Certificates written by the component are named <sha1 thumbprint>.pem.
//   Key containers: <scope>/keys/<container>.pem, one PEM key each, mode 0600;
//   the file store types below use the user's key containers.
//   cstPFXFile: CertStore is the path of a PKCS#12 file, CertStorePassword its
//   password. cstPEMKeyFile: CertStore is the path of a PEM file with the
//   certificate, its private key and optionally the chain; CertStorePassword
//   opens an encrypted key. Both file types are read-only.
//
// Selecting the current certificate: writing CertSubject looks the text up in
// the current store (store type, store and, for files, password), in listing
// order (oldest file first in a store folder, file order in a PFX/PEM file):
//   1. a certificate whose subject is exactly the text ("CN=srv, O=Acme, C=DE");
//   2. otherwise the first whose subject contains the text, ignoring case;
//   3. the text "*" selects the first certificate that has a private key.
// Of several certificates with the matching subject (a renewal keeps it), the
// one valid now with the latest "valid to" is taken; when none is valid now,
// the first in listing order. selectCertByFingerprint picks one certificate
// of the store exactly, whatever its subject shares with others.
// An empty text clears the selection; a text that matches nothing raises
// EIPWCore(CertNotFound) and leaves no selection. Changing the store type, the
// store or the password also clears it. CertSubject then reads empty.
//
// Subjects and issuers read as one line, most specific part first:
// "CN=server, O=Acme, C=DE"; a value holding a separator is quoted ("O=\"A, B\"").
// The same form is accepted where a subject is given, with ';' as separator,
// '+' for multi-valued parts and the aliases S (ST) and E (emailAddress).
//
// Every list method raises its events on the calling thread before it
// returns. Every failure is an EIPWCore with a code and a message that never
// holds a password or key material.

#include "certerror.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <functional>
#include <memory>

// Numbered as the TLS listener's list of store types numbers them.
enum TCertStoreTypes { cstUser = 0, cstMachine = 1, cstPFXFile = 2, cstPEMKeyFile = 6 };

// What a TLS server needs of the current certificate.
struct CertTlsIdentity
{
    QSslCertificate certificate;
    QSslKey privateKey;
    QList<QSslCertificate> chain; // issuers, nearest first
};

class TipwCertMgr : public QObject
{
    Q_OBJECT
public:
    // KeyType values of OnKeyList.
    enum { keySignature = 1, keyExchange = 2 };

    explicit TipwCertMgr(QObject *parent = nullptr);
    ~TipwCertMgr() override;

    // A store type other than those of TCertStoreTypes raises UnsupportedStoreType.
    int CertStoreType() const;
    void setCertStoreType(int type);
    QString CertStore() const; // "MY" in a new instance
    void setCertStore(const QString &store);
    QString CertStorePassword() const;
    void setCertStorePassword(const QString &password);
    QString CertSubject() const;
    void setCertSubject(const QString &subject);
    // Selects the certificate of the current store whose SHA-256 fingerprint (of
    // its DER form, as QSslCertificate::digest gives it) is the given one; raises
    // CertNotFound and leaves no selection when there is none.
    void selectCertByFingerprint(const QByteArray &sha256);

    // The current certificate; empty texts and 0 when none is selected.
    QString CertIssuer() const;
    QString CertVersion() const;            // "V3"
    QString CertSerialNumber() const;       // hex, whole bytes: "01", "7FFFFFFF"
    QString CertSignatureAlgorithm() const; // "sha256WithRSAEncryption"
    QString CertEffectiveDate() const;      // local time, "dd.MM.yyyy HH:mm:ss"
    QString CertExpirationDate() const;
    QString CertPublicKeyAlgorithm() const; // "RSA", "EC", "ED25519"
    QString CertPublicKey() const;          // the subject public key bits, upper-case hex
    int CertPublicKeyLength() const;        // bits
    bool CertPrivateKeyAvailable() const;
    // Why the private key file of the current certificate cannot be read ("Permission
    // denied"); empty when it was read or when there is none.
    QString CertPrivateKeyUnreadable() const;

    void ListCertificateStores(); // OnStoreList per user store
    void ListMachineStores();     // OnStoreList per machine store
    void ListStoreCertificates(); // OnCertList per certificate of the current store
    void ListKeys();              // OnKeyList per key container of the store type's scope
    // The serials (as CertSerialNumber writes them) that certificates of the current
    // store with the subject `issuer` gave to certificates they signed, signed
    // requests included, which leave the store. Empty for the file store types.
    QStringList IssuedSerials(const QString &issuer) const;
    void Reset();

    void DeleteCertificate();
    // PKCS#12 with AES-256-CBC, PBKDF2/HMAC-SHA-256 and a SHA-256 MAC; holds the
    // key when there is one, and the issuers found in the scope's stores.
    void ExportCertificate(const QString &file, const QString &password);
    void ImportCertificate(const QString &file, const QString &password, const QString &subject);
    void CreateKey(const QString &name); // RSA 2048
    // New RSA 2048 key; valid 365 days; serial must be 1 or more.
    void CreateCertificate(const QString &subject, qint32 serial);
    // IssueCertificate and SignCSR remember the serial with the issuer when it lies in a
    // user or machine store (IssuedSerials).
    void IssueCertificate(const QString &subject, qint32 serial);
    QString GenerateCSR(const QString &subject, const QString &keyName); // PKCS#10, PEM
    void ImportSignedCSR(const QByteArray &signedCsr, const QString &keyName);
    QString SignCSR(const QByteArray &csr, qint32 serial); // certificate, PEM

    // The current certificate with its key and chain, for a TLS listener.
    // Raises NoCurrentCert or NoPrivateKey.
    CertTlsIdentity tlsIdentity() const;

    // True when the certificate (PEM or DER, as CertEncoded gives it) may sign others as
    // IssueCertificate and SignCSR accept a signer: a CA certificate whose key usage, when
    // it has one, allows signing certificates, or an old v1 self-signed root.
    static bool CanIssue(const QByteArray &encoded);
    // The subject and the serial number of a certificate from elsewhere (the one a TLS
    // listener serves) in the forms of CertSubject and CertSerialNumber, so that the
    // subject is accepted back as a subject to select.
    static QString SubjectOf(const QSslCertificate &cert);
    static QString SerialNumberOf(const QSslCertificate &cert);

    // Tests run as root, who reads every file: the reads of the paths for which
    // `refused` returns true are answered as the system answers a user who may not
    // read them. An empty function restores the plain reads.
    static void setReadRefusal(std::function<bool(const QString &path)> refused);

    static QString userStoresFolder();
    static QString machineStoresFolder();

signals:
    void OnStoreList(const QString &CertStore);
    // CertEncoded is the certificate in PEM.
    void OnCertList(const QString &CertSubject, const QByteArray &CertEncoded, const QString &CertIssuer,
                    const QString &CertSerialNumber, bool HasPrivateKey);
    void OnKeyList(const QString &KeyContainer, int KeyType, const QString &AlgId, int KeyLen);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
