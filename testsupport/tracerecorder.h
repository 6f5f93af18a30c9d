#pragma once

#include "tracesink.h"

#include <QStringList>

// Collects the lines of each trace, in order; each trace can be switched off. A line
// sent to a trace that is off counts as a fault (sentWhileOff), and is kept as well.
class TRecordingTrace : public TTraceSink
{
public:
    explicit TRecordingTrace(bool on = true) : ldapOn(on), sqlOn(on), decodeOn(on) {}
    TRecordingTrace(bool ldap, bool sql, bool decode) : ldapOn(ldap), sqlOn(sql), decodeOn(decode) {}

    bool isTraceLdapOn() const override { return ldapOn; }
    bool isTraceSqlOn() const override { return sqlOn; }
    bool isTraceDecodeVundtextOn() const override { return decodeOn; }

    void SendTraceLdapToClient(const QString &text) override { record(ldapOn, ldap, text); }
    void SendTraceSqlToClient(const QString &text) override { record(sqlOn, sql, text); }
    void SendTraceDecodeVundtextToClient(const QString &text) override { record(decodeOn, decode, text); }
    void SendMessageToClient(const QString &text) override { messages << text; }

    // True when nothing but LDAP trace lines came.
    bool onlyLdapLines() const { return sql.isEmpty() && decode.isEmpty() && messages.isEmpty(); }

    bool ldapOn;
    bool sqlOn;
    bool decodeOn;
    QStringList ldap;
    QStringList sql;
    QStringList decode;
    QStringList messages;
    int sentWhileOff = 0;

private:
    void record(bool on, QStringList &lines, const QString &text)
    {
        if (!on)
            ++sentWhileOff;
        lines << text;
    }
};
