// GetLdapRequestType, with the LDAP trace on, on any received piece, with the
// credentials the listener finds in it hidden, traced as the listener traces a
// message: its hex dump, the message id, the operation. Two rules:
// - every piece the codec takes as a bind must have had its credentials found, or
//   nothing of its content is masked;
// - no byte of a marked credential ever reaches a trace: the piece with every marked
//   byte changed gives the same trace text.
#include "ldapwire_p.h"
#include "tracesink.h"
#include "zxLdapProz.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Every trace on; the lines kept as one text.
class TCollectingTrace : public TTraceSink
{
public:
    bool isTraceLdapOn() const override { return true; }
    bool isTraceSqlOn() const override { return true; }
    bool isTraceDecodeVundtextOn() const override { return true; }
    void SendTraceLdapToClient(const QString &line) override { add(line); }
    void SendTraceSqlToClient(const QString &line) override { add(line); }
    void SendTraceDecodeVundtextToClient(const QString &line) override { add(line); }
    void SendMessageToClient(const QString &line) override { add(line); }
    void add(const QString &line) { text += line + QLatin1Char('\n'); }

    QString text;
};

struct Traced
{
    int type = -1;
    QString text;
};

Traced traced(const QByteArray &bytes, TByteRange credentials)
{
    TCollectingTrace trace;
    TzxLDAP codec(&trace);
    const TByteArray message(bytes, credentials);
    Traced result;
    for (const QString &line : HexDumpLines(bytes, credentials))
        trace.add(line);
    try {
        codec.GetLdapMessageId(1, message);
    } catch (const ELdapDecodeError &e) {
        trace.add(QString::fromUtf8(e.what()));
    }
    try {
        result.type = codec.GetLdapRequestType(1, message);
    } catch (const ELdapDecodeError &e) {
        trace.add(QString::fromUtf8(e.what()));
    }
    result.text = std::move(trace.text);
    return result;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const TByteRange credentials = BindCredentialsRange(bytes);
    const Traced shown = traced(bytes, credentials);
    if (shown.type > 255)
        std::abort();
    // An empty range of a bind that was found lies past its operation tag.
    if (shown.type == 0x60 && credentials.first == 0)
        std::abort();
    if (credentials.isEmpty() || credentials.first >= bytes.size())
        return 0;
    QByteArray changed = bytes;
    for (qsizetype i = credentials.first; i < qMin<qsizetype>(credentials.last, changed.size()); ++i)
        changed[i] = char(changed.at(i) ^ 0xA5);
    const Traced other = traced(changed, credentials);
    if (other.type != shown.type || other.text != shown.text)
        std::abort();
    return 0;
}
