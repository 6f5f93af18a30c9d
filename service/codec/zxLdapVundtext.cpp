// Key-value search: the search key may stand anywhere among the values of the
// request; the value after it is the search text, the values after that the
// requested attributes.
#include "zxLdapProz.h"

#include "Asn1util.h"
#include "bytedump_p.h"
#include "tracesink.h"
#include "textlists.h"

namespace {

// A value as it is listed: UTF-8 text, or the dump form when it is not printable.
QString listedValue(const QByteArray &value)
{
    // Values that IsBinaryString flags are listed in their DumpExStr form, the rest as UTF-8 text.
    return IsBinaryString(value) ? DumpExStr(value) : QString::fromUtf8(value);
}

QString dumpLine(const TAsnWalkElement &e)
{
    // Two spaces of indent per depth and the tag as two uppercase hex digits; a depth 1 tag 4
    // starts as "  0x04".
    QString line = QString(2 * e.depth, QLatin1Char(' ')) + QStringLiteral("0x")
                   + QStringLiteral("%1").arg(e.tag, 2, 16, QLatin1Char('0')).toUpper();
    if (e.constructed)
        line += QStringLiteral(" constructed: length ") + QString::number(e.value.size());
    else
        line += ASNTypeWord(e.tag) + listedValue(e.value);
    return line + QStringLiteral("\r\n");
}

// (cn=V*)|(telephoneNumber=V*)|
TLdapFilter searchTextFilter(const QString &value, bool trailingBlank)
{
    TLdapFilterItem list;
    list.kind = TLdapFilterItem::Kind::Or;
    for (const char *attribute : {"cn", "telephoneNumber"}) {
        TLdapFilterItem item;
        item.kind = TLdapFilterItem::Kind::Substrings;
        item.strAttribute = QString::fromLatin1(attribute);
        item.strInitial = value;
        list.children.push_back(item);
    }
    return TLdapFilter(std::move(list), trailingBlank);
}
} // namespace

TLdapFilter TzxLDAP::DecodeSearchRequestVundtext(int ConnectionId, const QByteArray &Text, QStringList &aAttributeList)
{
    Q_UNUSED(ConnectionId);
    QStringList values;
    QString dump;
    const bool tracing = decodeTraceOn();
    const auto traceState = [&] {
        sendDecode(QStringLiteral("var result: ") + dump);
        sendDecode(QStringLiteral("Zeige il2:"));
        for (const QString &value : values)
            sendDecode(value);
        sendDecode(QStringLiteral("Ende il2"));
    };
    int elements = 0;
    // Only primitive elements add values, in walk order, so the key is searched in one flat list
    // whatever the nesting.
    ASNWalk(Text, [&](const TAsnWalkElement &e) {
        if (!e.constructed)
            values.append(listedValue(e.value));
        if (!tracing)
            return;
        dump += dumpLine(e);
        ++elements;
        // The first kDecodeTraceSteps elements each get the full state, then one notice follows,
        // and the final state is sent after the walk.
        if (elements <= kDecodeTraceSteps)
            traceState();
        else if (elements == kDecodeTraceSteps + 1)
            sendDecode(QStringLiteral("... Zwischenstände ab Element %1 ausgelassen").arg(kDecodeTraceSteps + 1));
    });
    if (tracing && elements > kDecodeTraceSteps)
        traceState();

    traceDecode([] { return QStringLiteral("Suche vundSearchText ..."); });
    bool byNumber = false;
    // vundSearchNumber is tried only when vundSearchText is missing, and byNumber becomes the
    // filter's trailingBlank flag.
    qsizetype key = qv::text::indexOfIgnoringCase(values, QStringLiteral("vundSearchText"));
    if (key < 0) {
        traceDecode([] { return QStringLiteral("Suche vundSearchNumber ..."); });
        key = qv::text::indexOfIgnoringCase(values, QStringLiteral("vundSearchNumber"));
        byNumber = true;
    }
    if (key < 0) {
        traceDecode([] { return QStringLiteral("... nicht gefunden!"); });
        return TLdapFilter();
    }
    traceDecode([] { return QStringLiteral("...gefunden!"); });
    // A key that is the last value leaves no search text, so the result is an empty filter.
    if (key + 1 >= values.size()) {
        traceDecode([&] { return QStringLiteral("Listenindex außerhalb des gültigen Bereichs (%1)").arg(key + 1); });
        return TLdapFilter();
    }
    // For values "vundSearchText", "Ma", "cn", "mail", the filter is
    // (|(cn=Ma*)(telephoneNumber=Ma*)) and the attributes are cn and mail.
    const TLdapFilter filter = searchTextFilter(values.at(key + 1), byNumber);
    aAttributeList = values.mid(key + 2);
    traceDecode([] { return QStringLiteral("Ende Attribute-Liste füllen"); });
    return filter;
}

QString TzxLDAP::AnalyseDataSearch(int ConnectionId, const QByteArray &Text)
{
    Q_UNUSED(ConnectionId);
    QString dump;
    // Builds the same dump lines as the decode trace, whatever the trace settings.
    ASNWalk(Text, [&dump](const TAsnWalkElement &e) { dump += dumpLine(e); });
    return dump;
}
