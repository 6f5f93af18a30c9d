#pragma once

#include "tracesink.h"

#include <QStringList>

// Collects what the code under test sends, per trace, so a test can compare the lines
// in order. With the LDAP trace off, any LDAP line that still arrives is a fault.
class CollectingTrace : public TTraceSink
{
public:
    explicit CollectingTrace(bool ldapOn = true) : ldapOn(ldapOn) {}

    bool isTraceLdapOn() const override { return ldapOn; }
    bool isTraceSqlOn() const override { return false; }
    bool isTraceDecodeVundtextOn() const override { return false; }

    void SendTraceLdapToClient(const QString &text) override { ldap << text; }
    void SendTraceSqlToClient(const QString &text) override { other << text; }
    void SendTraceDecodeVundtextToClient(const QString &text) override { other << text; }
    void SendMessageToClient(const QString &text) override { other << text; }

    bool ldapOn;
    QStringList ldap;
    QStringList other;
};
