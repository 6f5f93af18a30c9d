#pragma once

#include "VundSrv.h"
#include "dlinktcp.h"

#include <QString>

// The LDAP module's lines: the history log, and the LDAP and SQL traces of the
// console port. A trace line is handed over as a function that makes its text,
// called only while somebody watches that trace.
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

template <class MakeText>
void traceLdap(MakeText &&text)
{
    traceLdapTo(DMLinkTcp, text);
}

template <class MakeText>
void traceSql(MakeText &&text)
{
    traceSqlTo(DMLinkTcp, text);
}

}
