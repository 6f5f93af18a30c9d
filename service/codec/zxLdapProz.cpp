/*
 * Decodes LDAP requests in BER and encodes the success responses and search result entries that
 * the service sends back. On the request side, readLength parses one tag and its length and leaves
 * the position on the first content byte. stepOverElement and the request readers build on it to
 * reach the message id, the operation tag, or the filter and attribute list of a search. On the
 * response side, every element size is worked out from the inside out with ASNObjectSize, and the
 * message is then written header by header into one buffer of exactly that size. The entry encoder
 * keeps the UTF-8 column names and the encoded message id between calls, so consecutive rows of
 * one search reuse them.
 */
#include "zxLdapProz.h"

#include "Asn1util.h"
#include "tracesink.h"
#include "zxLdapTags_p.h"
#include "textlists.h"

#include <QVarLengthArray>

#include <cstring>

// Null until assigned; nothing in this file creates the codec.
TzxLDAP *zxLDAP = nullptr;

namespace {

using namespace zxldap;

// RFC 4511 application tags with the constructed bit set: 0x60 plus the operation number
// (BindResponse 1, SearchResultEntry 4, SearchResultDone 5).
constexpr int kBindResponse = 0x61;
constexpr int kSearchResultEntry = 0x64;
constexpr int kSearchResultDone = 0x65;

// resultCode success, empty matchedDN, empty diagnosticMessage.
const QByteArray &successResult()
{
    // Built on the first call and reused by every later success message.
    static const QByteArray result = ASNObject(ASNEncInt(0), ASN1_ENUM) + ASNObject(QByteArray(), ASN1_OCTSTR)
                                     + ASNObject(QByteArray(), ASN1_OCTSTR);
    return result;
}

// Copies without a size check and returns the position after the copied bytes, so out must already
// have room for them.
char *put(char *out, const QByteArray &bytes)
{
    std::memcpy(out, bytes.constData(), size_t(bytes.size()));
    return out + bytes.size();
}

// The message of a response whose protocol operation holds just the success result,
// written into one buffer.
QByteArray successMessage(int messageId, int operation)
{
    const QByteArray id = ASNEncInt(messageId);
    const QByteArray &result = successResult();
    // ASNObjectSize(n) counts a header plus n content bytes, so each enclosing level is sized from
    // the level inside it before any byte is written.
    const int protocolOp = ASNObjectSize(int(result.size()));
    const int content = ASNObjectSize(int(id.size())) + protocolOp;
    QByteArray message(ASNObjectSize(content), Qt::Uninitialized);
    // Each ASNPutHeader returns the position just after the header it wrote, where that element's
    // content starts.
    char *out = ASNPutHeader(message.data(), ASN1_SEQ, content);
    out = put(ASNPutHeader(out, ASN1_INT, int(id.size())), id);
    // The position after the last copy is not needed, because the buffer ends exactly there.
    put(ASNPutHeader(out, operation, int(result.size())), result);
    return message;
}
} // namespace

TzxLDAP::TzxLDAP(TTraceSink *trace) : m_trace(trace) {}

bool TzxLDAP::ldapTraceOn() const
{
    // With no sink set, tracing counts as off, so traceLdap never reaches sendLdap with a null
    // m_trace.
    return m_trace && m_trace->isTraceLdapOn();
}

bool TzxLDAP::decodeTraceOn() const
{
    return m_trace && m_trace->isTraceDecodeVundtextOn();
}

void TzxLDAP::sendLdap(const QString &text) const
{
    // Within the codec this is reached only after ldapTraceOn held, which means m_trace is set.
    m_trace->SendTraceLdapToClient(text);
}

void TzxLDAP::sendDecode(const QString &text) const
{
    m_trace->SendTraceDecodeVundtextToClient(text);
}

QString TzxLDAP::ConvertByteArrayToHex(const TByteArray &Text) const
{
    // Each byte becomes two uppercase hex digits, so byte i sits at characters 2i and 2i+1.
    QString text = QString::fromLatin1(Text.bytes().toHex().toUpper());
    const TByteRange hidden = Text.hidden();
    // The hidden range is half-open and clipped to the size; for bytes 30 05 02 with bytes 1 to 2
    // hidden, the result is "30**02".
    for (qsizetype i = hidden.first; i < qMin(hidden.last, Text.size()); ++i)
        text.replace(2 * i, 2, QStringLiteral("**"));
    return text;
}

// Reads the tag at pos and the length field after it; pos ends on the first
// content byte. A long form of more than four bytes keeps the low 32 bits.
// Traced values that come from hidden bytes show as "**".
int TzxLDAP::readLength(int &pos, const TByteArray &Text, bool trace)
{
    const auto shown = [&Text](qsizetype at, const QString &value) {
        return Text.isHidden(at) ? QStringLiteral("**") : value;
    };
    if (trace) {
        traceLdap([] { return QStringLiteral("ASNDecLength()"); });
        // The tag is read even though only its trace uses it, because the checked read fails when
        // pos lies past the end.
        const quint8 tag = Text.at(pos);
        traceLdap([&] { return QStringLiteral("\tByte Object HEX: ") + shown(pos, hex(tag)); });
    } else {
        // Keeps the same checked read on the untraced path, so a missing tag raises either way.
        Text.at(pos);
    }
    ++pos;
    const quint8 first = Text.at(pos);
    const int lengthField = pos;
    if (trace)
        traceLdap([&] { return QStringLiteral("\tByte Length HEX: ") + shown(pos, hex(first)); });
    // BER short form: the byte is the length itself, so 0x05 gives 5.
    if (first < 0x80) {
        if (trace)
            traceLdap([&] { return QStringLiteral("\tRetval x < 0x80: ") + shown(pos, QString::number(first)); });
        ++pos;
        return first;
    }
    // Long form: the low seven bits count the length bytes that follow, big-endian. For 82 01 2C
    // the count is 2, the length is 300, and pos ends after 2C. A bare 0x80 gives a count of 0 and
    // a length of 0.
    const int count = first & 0x7F;
    if (trace)
        traceLdap([&] { return QStringLiteral("\tAnzahl Bytes: ") + shown(pos, QString::number(count)); });
    quint32 length = 0;
    // The traced length shows "**" if the count byte or any length byte is hidden, so a partly
    // hidden value never appears.
    bool hiddenLength = Text.isHidden(lengthField);
    for (int i = 0; i < count; ++i) {
        ++pos;
        length = length * 256 + Text.at(pos);
        hiddenLength = hiddenLength || Text.isHidden(pos);
        if (trace)
            traceLdap([&] {
                return QStringLiteral("\tRetval x >= 0x80: ")
                       + (hiddenLength ? QStringLiteral("**") : QString::number(int(length)));
            });
    }
    ++pos;
    // A length of 2^31 or more turns negative here, and stepOverElement and GetLdapMessageId
    // reject negative lengths.
    return int(length);
}

int TzxLDAP::ASNDecLength(int &AryIndex, const TByteArray &Text)
{
    // The traced form of readLength, used where the request trace should show the header bytes.
    return readLength(AryIndex, Text, true);
}

// Steps over a whole element; its content must lie within the bytes.
void TzxLDAP::stepOverElement(int &pos, const TByteArray &Text)
{
    const int length = readLength(pos, Text, false);
    // The sum is taken in 64 bits, so a length near the int limit cannot wrap past the check.
    if (length < 0 || qint64(pos) + length > Text.size())
        Text.copy(pos, length); // raises
    pos += length;
}

// LDAP message ids are 0 to 2^31 - 1; a larger INTEGER makes the message malformed.
int TzxLDAP::GetLdapMessageId(int ConnectionId, const TByteArray &Text)
{
    Q_UNUSED(ConnectionId);
    // An empty message yields 0, the same as a message whose id is 0.
    if (Text.isEmpty())
        return 0;
    int pos = 0;
    // Enters the LDAPMessage SEQUENCE; the next header read is the messageID's, and its tag is not
    // checked.
    readLength(pos, Text, false);
    const int count = readLength(pos, Text, false);
    // More than four content bytes cannot fit the 32-bit accumulator.
    if (count < 0 || count > 4)
        throw ELdapDecodeError(QStringLiteral("Message-ID mit %1 Bytes ist ungültig").arg(count));
    quint32 id = 0;
    // Big-endian with unsigned bytes: 02 02 01 00 gives 256.
    for (int i = 0; i < count; ++i)
        id = id * 256 + Text.at(pos + i);
    if (id > 0x7FFFFFFFu)
        throw ELdapDecodeError(QStringLiteral("Message-ID %1 ist ungültig").arg(id));
    return int(id);
}

int TzxLDAP::GetLdapRequestType(int ConnectionId, const TByteArray &Text)
{
    Q_UNUSED(ConnectionId);
    traceLdap([] { return QStringLiteral("GetLdapRequestType:"); });
    int pos = 0;
    const int length = ASNDecLength(pos, Text);
    traceLdap([&] { return QStringLiteral("\tAryIndex: ") + QString::number(pos); });
    // Copying the whole content raises if its length runs past the received bytes.
    const TByteArray content = Text.copy(pos, length);
    traceLdap([&] { return QStringLiteral("\tData HEX: ") + ConvertByteArrayToHex(content); });
    int inner = 0;
    stepOverElement(inner, content);
    // Past the messageID the next byte is the protocolOp tag, for example 0x63 for a
    // SearchRequest.
    return content.at(inner);
}

int TzxLDAP::DecodeSearchRequest(int ConnectionId, const TByteArray &Text, TByteArray &bdaFilterData,
                                 TByteArray &bdaAttributeData)
{
    Q_UNUSED(ConnectionId);
    traceLdap([] { return QStringLiteral("DecodeSearchRequest()"); });
    int pos = 0;
    // Enters the two SEQUENCE headers instead of skipping them, so pos moves on to their first
    // field.
    readLength(pos, Text, false);           // LDAPMessage
    stepOverElement(pos, Text);             // messageID
    readLength(pos, Text, false);           // SearchRequest
    // The six fields are stepped over whole, which leaves pos on the filter's tag.
    for (int field = 0; field < 6; ++field) // baseObject ... typesOnly
        stepOverElement(pos, Text);

    const quint8 tag = Text.at(pos);
    // Only an and, or, not or substrings filter at the outermost level is accepted; the chosen
    // operator stays in strFilterAndOrNot for the filter rendering.
    switch (tag) {
    case kTagAnd: strFilterAndOrNot = QStringLiteral("&"); break;
    case kTagOr: strFilterAndOrNot = QStringLiteral("|"); break;
    case kTagNot: strFilterAndOrNot = QStringLiteral("!"); break;
    case kTagSubstrings: strFilterAndOrNot.clear(); break;
    default: throw ELdapDecodeError(QStringLiteral("Suchfilter mit Tag %1 wird nicht beantwortet").arg(hex(tag)));
    }

    traceLdap([] { return QStringLiteral("\tStart Extract FilterData ..."); });
    const int length = ASNDecLength(pos, Text);
    traceLdap([&] { return QStringLiteral("\tLänge Text: ") + QString::number(length); });
    // Holds only the filter's content, without its tag and length.
    bdaFilterData = Text.copy(pos, length);
    pos += length;
    traceLdap([&] { return QStringLiteral("\tFilterData: ") + ConvertByteArrayToHex(bdaFilterData); });

    // The attribute list is optional; when it is present, everything from its tag to the end is
    // copied, header included, and otherwise bdaAttributeData keeps its old value.
    if (pos < Text.size() && Text.at(pos) == kTagAttributeList) {
        traceLdap([] { return QStringLiteral("\tStart Extract AttributData ..."); });
        const qsizetype count = Text.size() - pos;
        traceLdap([&] { return QStringLiteral("\tLänge Text: ") + QString::number(count); });
        bdaAttributeData = Text.copy(pos, count);
        traceLdap([&] { return QStringLiteral("\tAttributeData: ") + ConvertByteArrayToHex(bdaAttributeData); });
    }
    // Always 0; every failure raises instead.
    return 0;
}

// ---- response side ----

QByteArray TzxLDAP::SendBindResponse(int MessageID) const
{
    return successMessage(MessageID, kBindResponse);
}

QByteArray TzxLDAP::SendUnBindResponse(int MessageID) const
{
    // An unbind is answered with the same bytes as a bind success for that message id.
    return SendBindResponse(MessageID);
}

QByteArray TzxLDAP::SendQueryResponseDone(int MessageID) const
{
    return successMessage(MessageID, kSearchResultDone);
}

QString TzxLDAP::GetLDAPQuery(int MessageID, const QByteArray &Text) const
{
    Q_UNUSED(MessageID);
    Q_UNUSED(Text);
    return QStringLiteral("(|(sn=V*)(telephoneNumber=*02*))");
}

int TzxLDAP::GetLDAPAttribute(int MessageID, const QByteArray &Text, const QStringList &aAttributeList) const
{
    Q_UNUSED(MessageID);
    Q_UNUSED(Text);
    return int(aAttributeList.size());
}

QString TzxLDAP::RowToLine(const TLdapRow &row)
{
    QString line;
    // Every item ends with ";": {a,1},{b,2} gives "a=1;b=2;", and an empty row gives an empty
    // line.
    for (const TLdapRowItem &item : row)
        line += item.name + QLatin1Char('=') + item.value + QLatin1Char(';');
    return line;
}

TLdapRow TzxLDAP::LineToRow(const QString &line)
{
    QStringList pieces = line.split(QLatin1Char(';'));
    // Only the empty piece after a trailing ";" is dropped. "a=1;;b=2" keeps its empty middle
    // piece, and an empty line still yields one item with empty name and value.
    if (line.endsWith(QLatin1Char(';')))
        pieces.removeLast();
    TLdapRow row;
    for (const QString &piece : pieces) {
        const qsizetype eq = piece.indexOf(QLatin1Char('='));
        if (eq < 0)
            row.append({piece, piece});
        else
            row.append({piece.left(eq), piece.mid(eq + 1)});
    }
    return row;
}

// RFC 4514: "\" before , + " \ < > ; and before a leading "#" or space and a
// trailing space; NUL as \00.
QByteArray TzxLDAP::EntryDn(const QByteArray &value)
{
    const qsizetype size = value.size();
    // Three bytes for "CN=" plus at most three per input byte (NUL as \00).
    QByteArray dn(3 + 3 * size, Qt::Uninitialized); // every byte escaped at the most
    char *out = dn.data();
    *out++ = 'C';
    *out++ = 'N';
    *out++ = '=';
    for (qsizetype i = 0; i < size; ++i) {
        const char c = value.at(i);
        switch (c) {
        case '\0':
            *out++ = '\\';
            *out++ = '0';
            *out++ = '0';
            // Skips the shared write below, because the escape already stands in for the byte.
            continue;
        case ',':
        case '+':
        case '"':
        case '\\':
        case '<':
        case '>':
        case ';': *out++ = '\\'; break;
        case '#':
            // "#" needs an escape only at the start, so "a#" stays as it is.
            if (i == 0)
                *out++ = '\\';
            break;
        case ' ':
            if (i == 0 || i + 1 == size)
                *out++ = '\\';
            break;
        default: break;
        }
        *out++ = c;
    }
    // Cuts the buffer back to what was written.
    dn.truncate(out - dn.constData());
    return dn;
}

QByteArray TzxLDAP::LDAPSendQueryResponse(const QString &QueResult)
{
    // Goes through LineToRow, so that function's splitting rules decide the attributes.
    return LDAPSendQueryResponse(LineToRow(QueResult));
}

const TzxLDAP::EncodedName &TzxLDAP::encodedName(qsizetype index, const QString &name)
{
    EncodedName &slot = m_names[index];
    // isSharedWith is a cheap test for the same string data before the content comparison; the
    // name is encoded again only when it changes.
    if (!slot.name.isSharedWith(name) && slot.name != name) {
        slot.name = name;
        slot.utf8 = name.toUtf8();
        // Marks the surname column case-insensitively, so "SN" counts too.
        slot.surname = slot.utf8.compare("sn", Qt::CaseInsensitive) == 0;
    }
    return slot;
}

const QByteArray &TzxLDAP::encodedMessageId(int messageId)
{
    // The isEmpty test covers the first call, where the initial m_messageId of 0 would otherwise
    // match id 0 with no bytes cached.
    if (m_messageIdBytes.isEmpty() || m_messageId != messageId) {
        m_messageId = messageId;
        m_messageIdBytes = ASNEncInt(messageId);
    }
    return m_messageIdBytes;
}

// The entry is written into one buffer of its final size, whose element lengths are worked
// out first.
QByteArray TzxLDAP::LDAPSendQueryResponse(const TLdapRow &row)
{
    traceLdap([] { return QStringLiteral("LDAPSendQueryResponseBegin()"); });
    struct Attribute
    {
        const QByteArray *name; // in m_names, which does not grow while the entry is built
        QByteArray value;
        int content = 0; // the length of the PartialAttribute's content
    };
    // Only grows, so the cached names of a wider earlier row stay. No resize happens while the
    // pointers to names are held.
    if (m_names.size() < row.size())
        m_names.resize(row.size());
    QVarLengthArray<Attribute, 32> attributes;
    qsizetype surname = -1;
    for (qsizetype i = 0; i < row.size(); ++i) {
        const TLdapRowItem &item = row.at(i);
        traceLdap([&] { return QStringLiteral("Flag[%1]name: ").arg(i) + QString::fromUtf8(item.name.toUtf8()); });
        traceLdap([&] { return QStringLiteral("Flag[%1]value: ").arg(i) + QString::fromUtf8(item.value.toUtf8()); });
        // Items 0 and 1 are traced but are not attributes of the entry.
        if (i < 2)
            continue;
        const EncodedName &name = encodedName(i, item.name);
        // Stores an index into attributes, not into row; if several columns are named sn, the last
        // one wins.
        if (name.surname)
            surname = attributes.size();
        attributes.append({&name.utf8, item.value.toUtf8()});
    }
    // Checked after the trace loop, so a short row is still traced before it raises.
    if (row.size() < 3)
        throw ELdapEncodeError(QStringLiteral("Ergebniszeile mit %1 statt mindestens 3 Feldern").arg(row.size()));
    bool ok = false;
    const int messageId = row.at(1).value.toInt(&ok, 10);
    if (!ok)
        throw ELdapEncodeError(qv::text::notAnIntegerText(row.at(1).value));

    // The DN comes from a non-empty sn value, otherwise from the first attribute (item 2). For
    // {cn,Anna},{sn,Berg} the DN is "CN=Berg", and with an empty sn it is "CN=Anna".
    const bool useSurname = surname >= 0 && !attributes.at(surname).value.isEmpty();
    const QByteArray dn = EntryDn(attributes.at(useSurname ? surname : 0).value);
    const QByteArray &id = encodedMessageId(messageId);
    int attributeList = 0;
    for (Attribute &attribute : attributes) {
        // A PartialAttribute with one value: the type's OCTET STRING plus a SET holding one OCTET
        // STRING.
        attribute.content =
            ASNObjectSize(int(attribute.name->size())) + ASNObjectSize(ASNObjectSize(int(attribute.value.size())));
        attributeList += ASNObjectSize(attribute.content);
    }
    // SearchResultEntry content: the objectName's OCTET STRING followed by the attribute list's
    // SEQUENCE.
    const int protocolOp = ASNObjectSize(int(dn.size())) + ASNObjectSize(attributeList);
    const int message = ASNObjectSize(int(id.size())) + ASNObjectSize(protocolOp);

    QByteArray entry(ASNObjectSize(message), Qt::Uninitialized);
    char *out = entry.data();
    out = ASNPutHeader(out, ASN1_SEQ, message);
    out = put(ASNPutHeader(out, ASN1_INT, int(id.size())), id);
    out = ASNPutHeader(out, kSearchResultEntry, protocolOp);
    out = put(ASNPutHeader(out, ASN1_OCTSTR, int(dn.size())), dn);
    out = ASNPutHeader(out, ASN1_SEQ, attributeList);
    for (const Attribute &attribute : attributes) {
        const int value = int(attribute.value.size());
        out = ASNPutHeader(out, ASN1_SEQ, attribute.content);
        out = put(ASNPutHeader(out, ASN1_OCTSTR, int(attribute.name->size())), *attribute.name);
        out = ASNPutHeader(out, ASN1_SETOF, ASNObjectSize(value));
        out = put(ASNPutHeader(out, ASN1_OCTSTR, value), attribute.value);
    }
    // The write must end exactly where the sizing said; any mismatch between the two passes trips
    // this.
    Q_ASSERT(out == entry.constData() + entry.size());
    return entry;
}
