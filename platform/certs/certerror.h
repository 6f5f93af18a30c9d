#pragma once

#include "qvexception.h"

// The one error class of the certificate component, a platform exception that
// the programs' error displays show. The message says in German what went wrong,
// in words a user can act on, with the system's or OpenSSL's own reason after it
// ("Permission denied"); it never holds a password or key material.
class EIPWCore : public qv::Exception
{
public:
    enum Code {
        StoreNotFound = 101,        // no such store, or its folder cannot be created
        CertNotFound = 102,         // no certificate matches the subject
        NoCurrentCert = 103,        // the operation needs a selected certificate
        NoPrivateKey = 104,         // the selected certificate has no private key
        BadPassword = 105,          // wrong PFX password or key passphrase
        FileError = 106,            // a file cannot be read or written
        BadFormat = 107,            // a file or text is not what it should be
        MalformedRequest = 108,     // a signing request cannot be parsed or verified
        KeyNotFound = 109,          // no key container of that name
        KeyExists = 110,            // the key container exists already
        KeyMismatch = 111,          // certificate and key do not belong together
        ReadOnlyStore = 112,        // the current store type cannot be written
        UnsupportedStoreType = 113, // a store type this component does not serve
        InvalidSubject = 114,       // the subject text cannot be turned into a name
        InvalidName = 115,          // a store or key container name that is not allowed
        InvalidArgument = 116,      // a serial number or password that is refused
        NotCA = 117,                // the selected certificate may not issue others
        CryptoError = 118           // OpenSSL refused an operation
    };

    EIPWCore(int code, const QString &message) : qv::Exception(code, message) {}
};
