#pragma once

#include "tracesink.h"

// A switched-on trace that only looks at the lines, so the fuzzers also run the
// code that builds trace texts.
class TFuzzTrace : public TTraceSink
{
public:
    explicit TFuzzTrace(bool on = true) : m_on(on) {}

    void setOn(bool on) { m_on = on; }
    bool isTraceLdapOn() const override { return m_on; }
    bool isTraceSqlOn() const override { return m_on; }
    bool isTraceDecodeVundtextOn() const override { return m_on; }
    void SendTraceLdapToClient(const QString &text) override { m_chars += text.size(); }
    void SendTraceSqlToClient(const QString &text) override { m_chars += text.size(); }
    void SendTraceDecodeVundtextToClient(const QString &text) override { m_chars += text.size(); }
    void SendMessageToClient(const QString &text) override { m_chars += text.size(); }

private:
    bool m_on;
    qsizetype m_chars = 0;
};
