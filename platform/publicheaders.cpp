// The programs include these headers, and link neither OpenSSL nor the SQL engines' client
// libraries: the headers must keep those libraries' types to the .cpp files.
#include "certerror.h"
#include "certmgr.h"
#include "dbdatabase.h"
#include "dbdialect.h"
#include "dberror.h"
#include "dbquery.h"
#include "dbsession.h"
#include "dbtable.h"
#include "dbtypes.h"
#include "tcpdaemon.h"

#if defined(OPENSSL_VERSION_NUMBER) || defined(OPENSSL_OPENSSLV_H) || defined(HEADER_OPENSSLV_H)
#error "a public header includes OpenSSL"
#endif
#if defined(SQLITE_VERSION) || defined(LIBPQ_FE_H)
#error "a public header includes an SQL engine's client header"
#endif
