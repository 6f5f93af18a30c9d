#pragma once

// Where certificates and keys live, and reading and writing them.
//
// A scope (the user's or the machine's) is a folder of stores:
//   <scope>/<STORE>/<name>.pem   one certificate (PEM; .crt is read as well)
//   <scope>/<STORE>/<name>.key   its private key, mode 0600 (optional; a key
//                                inside <name>.pem counts as well)
//   <scope>/keys/<container>.pem one key container, mode 0600
// Certificates written here are named by their SHA-1 thumbprint.

#include "x509util_p.h"

#include <QStringList>

#include <functional>

namespace qvcerts {

struct StoredCert
{
    X509Ptr cert;
    KeyPtr key;                      // set only when it belongs to cert
    QString certFile;                // the file it came from (a PFX or PEM file for file stores)
    QString keyFile;                 // the separate key file beside certFile, if any
    QString keyUnreadable;           // why keyFile exists but cannot be read; empty otherwise
    std::vector<X509Ptr> companions; // other certificates of the same file
    QString subject;

    StoredCert clone() const;
};
using CertList = std::vector<StoredCert>;

// See TipwCertMgr::setReadRefusal.
void setReadRefusal(std::function<bool(const QString &)> refused);

QString userScopeFolder();
QString machineScopeFolder();

// Creates MY, CA and ROOT on first use; throws StoreNotFound when the scope
// folder is missing and cannot be made.
void ensureScope(const QString &scope);
QStringList storeNames(const QString &scope);
// The folder of an existing store; the name is matched ignoring letter case
// when no folder has exactly that name.
QString storeFolder(const QString &scope, const QString &store);

CertList readStoreFolder(const QString &folder);
CertList readPfxFile(const QString &path, const QString &password);
CertList readPemKeyFile(const QString &path, const QString &password);

// Writes a certificate (and its key) into a store folder; returns the
// certificate's file. An existing key is kept when none is given.
QString writeToStore(const QString &folder, X509 *cert, EVP_PKEY *key);
void removeFromStore(const StoredCert &entry);

// The serials an issuer has given to the certificates it signed, remembered in
// its store folder (<STORE>/issued-serials.txt, one "serial<TAB>issuer" a line),
// since signed requests leave the store and could not be checked otherwise.
// Serials in the component's hex form; the issuer as nameToText writes it.
QStringList issuedSerials(const QString &folder, const QString &issuer);
void rememberIssuedSerial(const QString &folder, const QString &issuer, const QString &serial);

QStringList keyContainerNames(const QString &scope);
KeyPtr readKeyContainer(const QString &scope, const QString &name);
void writeNewKeyContainer(const QString &scope, const QString &name, EVP_PKEY *key);
QString keyContainerFile(const QString &scope, const QString &name);

QByteArray buildPfx(X509 *cert, EVP_PKEY *key, const std::vector<X509 *> &chain, const QString &password);
// Creates or replaces a file that only its owner can read.
void writePrivateFile(const QString &path, const QByteArray &bytes);

// The issuers of cert found in pool, nearest first, up to a self-signed one.
std::vector<X509Ptr> buildChain(X509 *cert, const std::vector<X509 *> &pool);

// The subject rule: exact text first, then the certificates whose subject
// contains the text ignoring case; of several that match alike, the one valid
// now with the latest end of validity (the first listed when none is valid
// now). "*" takes the first one with a key. Returns the index in list, or -1.
int matchSubject(const CertList &list, const QString &text);
// The certificate with that SHA-256 fingerprint (of its DER form), the one with
// its key where two files hold it; -1 when there is none.
int matchFingerprint(const CertList &list, const QByteArray &sha256);
} // namespace qvcerts
