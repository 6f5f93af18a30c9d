#pragma once

// Hands a certificate, its key and its chain over to Qt's TLS classes.

#include "certmgr.h"
#include "x509util_p.h"

namespace qvcerts {

CertTlsIdentity toTlsIdentity(X509 *cert, EVP_PKEY *key, const std::vector<X509Ptr> &chain);
} // namespace qvcerts
