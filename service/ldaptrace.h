#pragma once

#include "VundSrv.h"
#include "dlinktcp.h"

#include <QString>

// The LDAP module's lines: the history log, and the LDAP and SQL traces of the
// console port. The traced forms that take a function build their text only while
// somebody watches that trace.
namespace ldaptrace {

inline void history(const QString &text)
{
    TVundService::WriteToHistory(text);
}

inline bool ldapOn()
{
    return DMLinkTcp && DMLinkTcp->isTraceLdapOn();
}

inline bool sqlOn()
{
    return DMLinkTcp && DMLinkTcp->isTraceSqlOn();
}

inline void traceLdap(const QString &text)
{
    if (DMLinkTcp)
        DMLinkTcp->SendTraceLdapToClient(text);
}

inline void traceSql(const QString &text)
{
    if (DMLinkTcp)
        DMLinkTcp->SendTraceSqlToClient(text);
}

template <class MakeText>
void traceLdapLazy(MakeText &&text)
{
    if (ldapOn())
        traceLdap(text());
}

template <class MakeText>
void traceSqlLazy(MakeText &&text)
{
    if (sqlOn())
        traceSql(text());
}

}
