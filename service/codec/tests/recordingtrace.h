#pragma once

#include "tracesink.h"

#include <QStringList>

// Collects the trace lines the codec writes; each trace can be switched off. A
// line sent to a trace that is off counts as a fault (sentWhileOff).
class TRecordingTrace : public TTraceSink
{
public:
    explicit TRecordingTrace(bool on = true) : ldapOn(on), sqlOn(on), decodeOn(on) {}

    bool isTraceLdapOn() const override { return ldapOn; }
    bool isTraceSqlOn() const override { return sqlOn; }
    bool isTraceDecodeVundtextOn() const override { return decodeOn; }

    void SendTraceLdapToClient(const QString &text) override { record(ldapOn, ldap, text); }
    void SendTraceSqlToClient(const QString &text) override { record(sqlOn, sql, text); }
    void SendTraceDecodeVundtextToClient(const QString &text) override { record(decodeOn, decode, text); }
    void SendMessageToClient(const QString &text) override { messages << text; }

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

inline QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}
