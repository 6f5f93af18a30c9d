// Rendering of the search filter and the attribute list of a search request.
#include "zxLdapProz.h"

#include "tracesink.h"
#include "tracetext.h"
#include "zxLdapTags_p.h"

namespace {

using Kind = TLdapFilterItem::Kind;
using namespace zxldap;

// Unknown tags get an empty label, which decodeFilterElement treats as malformed.
QString filterLabel(quint8 tag)
{
    switch (tag) {
    case kTagOctets: return QStringLiteral("The attribute description");
    case kTagSequence: return QStringLiteral("Begin the substrings sequence");
    case kTagPresent: return QStringLiteral("present");
    case kTagAnd: return QStringLiteral("AND");
    case kTagOr: return QStringLiteral("OR");
    case kTagNot: return QStringLiteral("NOT");
    case kTagEquality: return QStringLiteral("equalityMatch");
    case kTagSubstrings: return QStringLiteral("Begin the SubstringFilter sequence with type");
    case kTagGreaterOrEqual: return QStringLiteral("greaterOrEqual");
    case kTagLessOrEqual: return QStringLiteral("lessOrEqual");
    case kTagApprox: return QStringLiteral("approxMatch");
    case kTagExtensible: return QStringLiteral("extensibleMatch");
    default: return QString();
    }
}

// Every filter error ends decoding with ELdapDecodeError and the German prefix.
[[noreturn]] void malformed(const QString &what)
{
    throw ELdapDecodeError(QStringLiteral("Suchfilter fehlerhaft: ") + what);
}
} // namespace

// One walk is passed by reference through the whole recursion, so the limits apply to the filter
// as a whole.
struct TzxLDAP::FilterWalk
{
    // Raised before each nested list is read and lowered after it, so siblings at the same depth
    // do not add up.
    int nesting = 0; // and, or and not elements around the current one
    int items = 0;   // comparisons read so far
};

void TzxLDAP::enterLevel(FilterWalk &, const TByteArray &Text)
{
    traceLdap([] { return QStringLiteral("ASNDecFilter()"); });
    traceLdap([&] { return QStringLiteral("\tBytes: ") + ConvertByteArrayToHex(Text); });
}

// An element holding a name or a value, with its label line unless label is empty.
QString TzxLDAP::decodeNamedOctets(const TByteArray &Text, int &pos, const QString &label, bool tabs)
{
    // Present and the assertion value pass an empty label, since their label line is already sent
    // or not wanted.
    if (!label.isEmpty())
        traceLdap([&] { return QStringLiteral("ASNDecFilter: ") + label; });
    // The content is copied from wherever ASNDecLength leaves pos, and pos then moves past it.
    const int length = ASNDecLength(pos, Text);
    const TByteArray content = Text.copy(pos, length);
    pos += length;
    const QString tab = tabs ? QStringLiteral("\t") : QString();
    traceLdap([&] { return tab + QStringLiteral("Data HEX: ") + ConvertByteArrayToHex(content); });
    // The returned text is the plain UTF-8 decoding; only the trace line uses the escaped form.
    const QString text = QString::fromUtf8(content.bytes());
    traceLdap([&] { return tab + QStringLiteral("Data ASCII: ") + TraceShownBytes(content.bytes()); });
    return text;
}

TLdapFilter TzxLDAP::ASNDecFilter(int ConnectionId, const TByteArray &Text)
{
    Q_UNUSED(ConnectionId);
    FilterWalk walk;
    TLdapFilterItem root;
    // The member strFilterAndOrNot selects the root. When it is empty, Text is read as the content
    // of a substrings filter; "&" gives And, "|" gives Or and any other value Not.
    if (strFilterAndOrNot.isEmpty())
        return TLdapFilter(decodeSubstrings(walk, Text));
    if (strFilterAndOrNot == QLatin1String("&"))
        root.kind = Kind::And;
    else if (strFilterAndOrNot == QLatin1String("|"))
        root.kind = Kind::Or;
    else
        root.kind = Kind::Not;
    // The root counts as the first level of nesting.
    walk.nesting = 1;
    decodeFilterList(walk, Text, root);
    return TLdapFilter(std::move(root));
}

// Reads sibling elements from the start of Text until it runs out or the comparison limit is
// passed. Because the loop runs while items <= kMaxFilterItems, one element beyond the limit can
// still be read. Afterwards a NOT must hold exactly one child; two comparisons under it give "NOT
// mit 2 Elementen".
void TzxLDAP::decodeFilterList(FilterWalk &walk, const TByteArray &Text, TLdapFilterItem &list)
{
    enterLevel(walk, Text);
    int pos = 0;
    // Past the limit the filter is refused anyway; reading the rest of a long one
    // would only keep the one thread from the other clients.
    while (pos < Text.size() && walk.items <= kMaxFilterItems)
        list.children.push_back(decodeFilterElement(walk, Text, pos));
    if (list.kind == Kind::Not && list.children.size() != 1)
        malformed(QStringLiteral("NOT mit %1 Elementen").arg(list.children.size()));
}

TLdapFilterItem TzxLDAP::decodeFilterElement(FilterWalk &walk, const TByteArray &Text, int &pos)
{
    const quint8 tag = Text.at(pos);
    const QString label = filterLabel(tag);
    // Octet strings and sequences have labels but belong only inside assertions and substrings, so
    // they are refused here.
    if (label.isEmpty() || tag == kTagOctets || tag == kTagSequence)
        malformed(QStringLiteral("Element %1 an Position %2").arg(hex(tag)).arg(pos));
    traceLdap([&] { return QStringLiteral("ASNDecFilter: ") + label; });
    // Only comparisons count towards kMaxFilterItems.
    if (tag != kTagAnd && tag != kTagOr && tag != kTagNot)
        ++walk.items;

    // A present filter's content is the attribute name itself, with no inner elements.
    if (tag == kTagPresent) {
        TLdapFilterItem item;
        item.kind = Kind::Present;
        item.strAttribute = decodeNamedOctets(Text, pos, QString(), false);
        return item;
    }

    // The other elements' content is copied so each helper reads its own buffer from position 0.
    const int length = ASNDecLength(pos, Text);
    const TByteArray content = Text.copy(pos, length);
    pos += length;
    traceLdap([&] { return QStringLiteral("\tData HEX: ") + ConvertByteArrayToHex(content); });

    switch (tag) {
    case kTagEquality: return decodeAssertion(walk, content, Kind::EqualityMatch);
    case kTagGreaterOrEqual: return decodeAssertion(walk, content, Kind::GreaterOrEqual);
    case kTagLessOrEqual: return decodeAssertion(walk, content, Kind::LessOrEqual);
    case kTagApprox: return decodeAssertion(walk, content, Kind::ApproxMatch);
    case kTagSubstrings: return decodeSubstrings(walk, content);
    case kTagExtensible: return decodeExtensible(walk, content);
    default: break;
    }

    // Checked before recursing, so too deep a filter is refused before its content is read.
    if (++walk.nesting > kMaxFilterNesting)
        malformed(QStringLiteral("mehr als %1 Ebenen verschachtelt").arg(kMaxFilterNesting));
    TLdapFilterItem list;
    list.kind = tag == kTagAnd ? Kind::And : tag == kTagOr ? Kind::Or : Kind::Not;
    // The member is overwritten by each nested list. After a walk it holds the operator of the
    // last list read, and the next ASNDecFilter call on this object starts from it.
    strFilterAndOrNot = tag == kTagAnd  ? QStringLiteral("&")
                        : tag == kTagOr ? QStringLiteral("|")
                                        : QStringLiteral("!");
    decodeFilterList(walk, content, list);
    --walk.nesting;
    return list;
}

// AttributeValueAssertion: the attribute description, then the assertion value,
// which gets no label line of its own.
TLdapFilterItem TzxLDAP::decodeAssertion(FilterWalk &walk, const TByteArray &Text, TLdapFilterItem::Kind kind)
{
    // The attribute description and the value must be two octet strings that fill the content
    // exactly.
    enterLevel(walk, Text);
    TLdapFilterItem item;
    item.kind = kind;
    int pos = 0;
    if (Text.at(pos) != kTagOctets)
        malformed(QStringLiteral("Attributbeschreibung fehlt"));
    item.strAttribute = decodeNamedOctets(Text, pos, filterLabel(kTagOctets));
    if (Text.at(pos) != kTagOctets)
        malformed(QStringLiteral("Vergleichswert fehlt"));
    item.strValue = decodeNamedOctets(Text, pos, QString());
    if (pos != Text.size())
        malformed(QStringLiteral("überzählige Bytes im Vergleich"));
    return item;
}

// The attribute description, then one SEQUENCE of parts, and nothing after it.
TLdapFilterItem TzxLDAP::decodeSubstrings(FilterWalk &walk, const TByteArray &Text)
{
    enterLevel(walk, Text);
    TLdapFilterItem item;
    item.kind = Kind::Substrings;
    int pos = 0;
    if (Text.at(pos) != kTagOctets)
        malformed(QStringLiteral("Attributbeschreibung fehlt"));
    item.strAttribute = decodeNamedOctets(Text, pos, filterLabel(kTagOctets));
    if (Text.at(pos) != kTagSequence)
        malformed(QStringLiteral("Teilstringfolge fehlt"));
    traceLdap([] { return QStringLiteral("ASNDecFilter: ") + filterLabel(kTagSequence); });
    const int length = ASNDecLength(pos, Text);
    const TByteArray parts = Text.copy(pos, length);
    pos += length;
    traceLdap([&] { return QStringLiteral("\tData HEX: ") + ConvertByteArrayToHex(parts); });
    decodeSubstringParts(walk, parts, item);
    if (pos != Text.size())
        malformed(QStringLiteral("überzählige Bytes im Teilstringfilter"));
    return item;
}

// initial at most once and first, final at most once and last, at least one part.
void TzxLDAP::decodeSubstringParts(FilterWalk &walk, const TByteArray &Text, TLdapFilterItem &item)
{
    // Once a final part is read nothing may follow, and initial is allowed only first. For
    // example, any followed by initial throws.
    enterLevel(walk, Text);
    int pos = 0;
    int count = 0;
    while (pos < Text.size()) {
        const quint8 tag = Text.at(pos);
        if (item.strFinal || (tag == kTagInitial && count > 0))
            malformed(QStringLiteral("Teilstringfolge in falscher Ordnung"));
        if (tag == kTagInitial)
            item.strInitial = decodeNamedOctets(Text, pos, QStringLiteral("initial"));
        else if (tag == kTagAny)
            item.slAny << decodeNamedOctets(Text, pos, QStringLiteral("any"));
        else if (tag == kTagFinal)
            item.strFinal = decodeNamedOctets(Text, pos, QStringLiteral("final"));
        else
            malformed(QStringLiteral("Teilstring mit Tag %1").arg(hex(tag)));
        ++count;
    }
    if (count == 0)
        malformed(QStringLiteral("leere Teilstringfolge"));
}

// MatchingRuleAssertion: [1] matchingRule, [2] type, [3] matchValue, [4] dnAttributes.
TLdapFilterItem TzxLDAP::decodeExtensible(FilterWalk &walk, const TByteArray &Text)
{
    // matchingRule and type are optional, matchValue is required and dnAttributes is optional, in
    // that order.
    enterLevel(walk, Text);
    TLdapFilterItem item;
    item.kind = Kind::ExtensibleMatch;
    int pos = 0;
    if (pos < Text.size() && Text.at(pos) == kTagMatchingRule)
        item.strMatchingRule = decodeNamedOctets(Text, pos, QStringLiteral("matchingRule"));
    if (pos < Text.size() && Text.at(pos) == kTagType)
        item.strAttribute = decodeNamedOctets(Text, pos, QStringLiteral("type"));
    if (Text.at(pos) != kTagMatchValue)
        malformed(QStringLiteral("matchValue fehlt"));
    item.strValue = decodeNamedOctets(Text, pos, QStringLiteral("matchValue"));
    if (pos < Text.size() && Text.at(pos) == kTagDnAttributes) {
        traceLdap([] { return QStringLiteral("ASNDecFilter: dnAttributes"); });
        const int length = ASNDecLength(pos, Text);
        const TByteArray flag = Text.copy(pos, length);
        pos += length;
        traceLdap([&] { return QStringLiteral("\tData HEX: ") + ConvertByteArrayToHex(flag); });
        // The flag is true only for a single non-zero byte.
        item.boDnAttributes = flag.size() == 1 && flag.at(0) != 0;
    }
    if (pos != Text.size())
        malformed(QStringLiteral("überzählige Bytes in extensibleMatch"));
    return item;
}

// Reads the first attribute list (SEQUENCE OF OCTET STRING) found in Text. What
// follows it, such as the controls of the request, is not read.
int TzxLDAP::ASNDecAttribute(int ConnectionId, const TByteArray &Text, QStringList &bdaAttributeList)
{
    Q_UNUSED(ConnectionId);
    // The list is cleared first, so it stays empty when Text holds no sequence.
    bdaAttributeList.clear();
    traceLdap([] { return QString(); });
    traceLdap([] { return QStringLiteral("ASNDecAttribute()"); });
    traceLdap([&] { return QStringLiteral("\tBytes: ") + ConvertByteArrayToHex(Text); });
    int pos = 0;
    // Scans byte by byte for the sequence tag, skipping everything before it.
    while (pos < Text.size() && Text.at(pos) != kTagSequence)
        ++pos;
    if (pos >= Text.size())
        return 0;

    traceLdap([] { return QStringLiteral("\tASNDecAttribute: Begin the substrings sequence"); });
    // The raw length byte is kept for the trace before readLength moves pos.
    const quint8 listLengthByte = Text.at(pos + 1);
    const int listLength = readLength(pos, Text, false);
    const TByteArray list = Text.copy(pos, listLength);
    traceLdap([] { return QStringLiteral("\tObject HEX: 30"); });
    traceLdap([&] { return QStringLiteral("\tLength HEX: ") + hex(listLengthByte); });
    traceLdap([&] { return QStringLiteral("\tLänge INT: ") + QString::number(listLength); });
    traceLdap([&] { return QStringLiteral("\tData HEX: ") + ConvertByteArrayToHex(list); });

    int i = 0;
    while (i < list.size()) {
        // Bytes that are not an octet string tag are skipped one at a time.
        if (list.at(i) != kTagOctets) {
            ++i;
            continue;
        }
        traceLdap([] { return QStringLiteral("\tASNDecAttribute: The attribute description"); });
        const quint8 nameLengthByte = list.at(i + 1);
        const int nameLength = readLength(i, list, false);
        const TByteArray name = list.copy(i, nameLength);
        i += nameLength;
        const QString text = QString::fromUtf8(name.bytes());
        traceLdap([] { return QStringLiteral("\tObject HEX: 04"); });
        traceLdap([&] { return QStringLiteral("\tLength HEX: ") + hex(nameLengthByte); });
        traceLdap([&] { return QStringLiteral("\tLänge INT: ") + QString::number(nameLength); });
        traceLdap([&] { return QStringLiteral("\tData HEX: ") + ConvertByteArrayToHex(name); });
        traceLdap([&] { return QStringLiteral("\tData ASCII: ") + TraceShownBytes(name.bytes()); });
        // Empty names are not added to the list.
        if (!text.isEmpty())
            bdaAttributeList.append(text);
    }
    // The result is 0 on every path; the names go only to bdaAttributeList.
    return 0;
}
