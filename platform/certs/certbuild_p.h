#pragma once

// Building certificates and signing requests.

#include "x509util_p.h"

namespace qvcerts {

// A certificate for subjectKey, valid from now for 365 days, signed with
// issuerKey. Without an issuer it is self-signed and may itself issue
// certificates; an issued one is an end-entity certificate. Its subject
// alternative names come from the request, else from a host name or address
// in the common name.
X509Ptr makeCertificate(X509_NAME *subject, EVP_PKEY *subjectKey, qint32 serial, X509 *issuer, EVP_PKEY *issuerKey,
                        X509_REQ *request = nullptr);

X509ReqPtr makeRequest(X509_NAME *subject, EVP_PKEY *key);
QByteArray requestToPem(X509_REQ *request);
// A PKCS#10 request from PEM or DER whose signature holds; throws
// EIPWCore(MalformedRequest) otherwise.
X509ReqPtr parseRequest(const QByteArray &bytes);
} // namespace qvcerts
