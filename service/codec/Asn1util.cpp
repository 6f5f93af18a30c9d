/*
 * Encodes and decodes single BER elements: length fields in short or long form, two's-complement
 * and unsigned integers, base-128 object-identifier parts, and whole tag-length-content elements.
 * ASNItem reads one element at a 1-based position and decodes its content by tag. It moves past a
 * primitive element but stops at the content of a constructed one. ASNWalk repeats ASNItem over a
 * buffer and keeps the last content position of each open constructed element to give every
 * element its depth. ASNdump turns that walk into indented text lines.
 */
#include "Asn1util.h"

#include "bytedump_p.h"

#include <QList>

namespace {

// Big-endian bytes without leading zero bytes but never empty: 0 gives one zero byte, 300 gives
// 0x01 0x2C.
QByteArray base256(quint64 value)
{
    QByteArray digits;
    do {
        digits.prepend(char(value & 0xFF));
        value >>= 8;
    } while (value != 0);
    return digits;
}

// Lengths below shortLimit take one byte; others take 0x80 | byte count, then the bytes.
// ASNEncLen(200) gives 0x81 0xC8, ASNEncLen256(200) the single byte 0xC8, and a negative length
// goes through quint32, so -1 gives 0x84 FF FF FF FF.
QByteArray encodeLength(int len, int shortLimit)
{
    if (len >= 0 && len < shortLimit)
        return QByteArray(1, char(len));
    const QByteArray digits = base256(quint32(len));
    return char(0x80 | digits.size()) + digits;
}

// Reads a length field; complete is false when the end cuts it off.
int decodeLength(int &pos, const QByteArray &buffer, bool &complete)
{
    complete = true;
    if (pos < 1 || pos > buffer.size()) {
        complete = false;
        return 0;
    }
    const auto first = quint8(buffer.at(pos - 1));
    ++pos;
    if (first < 0x80)
        return first;
    quint32 len = 0;
    for (int i = 0; i < (first & 0x7F); ++i) {
        if (pos > buffer.size()) {
            complete = false;
            break;
        }
        len = len * 256 + quint8(buffer.at(pos - 1));
        ++pos;
    }
    return int(len);
}

// Big-endian two's complement; longer content keeps its last eight bytes.
qint64 decodeSigned(const QByteArray &content)
{
    if (content.isEmpty())
        return 0;
    const bool negative = quint8(content.at(0)) >= 0x80;
    quint64 total = 0;
    for (char c : content)
        total = total * 256 + (negative ? quint8(~quint8(c)) : quint8(c));
    return negative ? qint64(~total) : qint64(total);
}

// No sign byte is read, so 0x80 gives 128; a total of 2^63 or more turns negative in the qint64.
qint64 decodeUnsigned(const QByteArray &content)
{
    quint64 total = 0;
    for (char c : content)
        total = total * 256 + quint8(c);
    return qint64(total);
}

QByteArray dottedBytes(const QByteArray &content)
{
    QByteArray result;
    for (qsizetype i = 0; i < content.size(); ++i) {
        if (i > 0)
            result += '.';
        result += QByteArray::number(quint8(content.at(i)));
    }
    return result;
}

// Takes the text up to the first dot and removes it and the dot from text; a part that is not a
// number counts as 0, so "1..3" yields 1, 0, 3 and then leaves text empty.
qint64 walkInt(QString &text)
{
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    const QString part = dot < 0 ? text : text.left(dot);
    text = dot < 0 ? QString() : text.mid(dot + 1);
    bool ok = false;
    const qint64 value = part.toLongLong(&ok);
    return ok ? value : 0;
}
} // namespace

QByteArray ASNEncLen(int len)
{
    return encodeLength(len, 128);
}

QByteArray ASNEncLen256(int len)
{
    return encodeLength(len, 255);
}

// Completeness is dropped here: a cut-off length returns the partial value, and start has still
// moved past the bytes read.
int ASNDecLen(int &start, const QByteArray &buffer)
{
    bool complete = false;
    return decodeLength(start, buffer, complete);
}

// A negative value encodes ~value and inverts the bytes, giving minimal two's complement: -200
// gives C7, inverted 38, then FF is prepended because bit 7 is clear, so FF 38. 128 gives 00 80
// and -1 gives FF.
QByteArray ASNEncInt(qint64 value)
{
    const bool negative = value < 0;
    QByteArray result = base256(negative ? ~quint64(value) : quint64(value));
    if (negative) {
        for (char &c : result)
            c = char(~quint8(c));
        if (quint8(result.at(0)) < 0x80)
            result.prepend(char(0xFF));
    } else if (quint8(result.at(0)) >= 0x80) {
        result.prepend('\0');
    }
    return result;
}

// Non-negative values get no sign byte, so 128 gives 0x80. A negative value keeps its low 31 bits
// and sets bit 7 of the first byte, so -1 gives FF FF FF FF.
QByteArray ASNEncUInt(int value)
{
    if (value >= 0)
        return base256(quint64(value));
    QByteArray result = base256(quint32(value) & 0x7FFFFFFFu);
    result[0] = char(quint8(result.at(0)) | 0x80);
    return result;
}

QByteArray ASNObject(const QByteArray &data, int asnType)
{
    // The tag's low byte, the short- or long-form length from ASNEncLen, then the content.
    return char(asnType & 0xFF) + ASNEncLen(int(data.size())) + data;
}

// The length field is one byte below 128, else one byte plus one per significant byte: 300 gives 1
// + 3 + 300 = 304. A negative len counts four length bytes, as ASNPutHeader writes them.
int ASNObjectSize(int len)
{
    int lengthField = 1;
    if (len < 0 || len >= 128)
        for (quint32 rest = quint32(len); rest != 0; rest >>= 8)
            ++lengthField;
    return 1 + lengthField + len;
}

// Writes the bytes ASNObject puts before the content, straight into caller memory with no bound
// check: len 300 writes the tag, 0x82, 0x01, 0x2C.
char *ASNPutHeader(char *out, int asnType, int len)
{
    *out++ = char(asnType & 0xFF);
    if (len >= 0 && len < 128) {
        *out++ = char(len);
        return out;
    }
    int digits = 0;
    for (quint32 rest = quint32(len); rest != 0; rest >>= 8)
        ++digits;
    *out++ = char(0x80 | digits);
    for (int shift = 8 * (digits - 1); shift >= 0; shift -= 8)
        *out++ = char((quint32(len) >> shift) & 0xFF);
    return out;
}

QByteArray ASNObject256(const QByteArray &data, int asnType)
{
    return char(asnType & 0xFF) + ASNEncLen256(int(data.size())) + data;
}

// valueType takes the tag as soon as the tag is read, before the length is checked. A cut-off
// length, or content past the buffer end, returns empty with start already past tag and length. A
// constructed tag (bit 0x20) returns the raw content without moving past it, so the next read
// enters its first child.
QByteArray ASNItem(int &start, const QByteArray &buffer, int &valueType)
{
    valueType = ASN1_NULL;
    const qint64 l = buffer.size();
    // At least two bytes, tag and first length byte, must lie from start on; otherwise start stays
    // unchanged.
    if (start < 1 || qint64(start) + 1 > l)
        return {};
    const int tag = quint8(buffer.at(start - 1));
    valueType = tag;
    ++start;
    bool complete = false;
    const int len = decodeLength(start, buffer, complete);
    // The content's last 1-based position, start + len - 1, must not pass the buffer size.
    if (!complete || len < 0 || qint64(start) + len - 1 > l)
        return {};
    const QByteArray content = buffer.mid(start - 1, len);
    if (tag & 0x20)
        return content;
    start += len;
    switch (tag) {
    case ASN1_BOOL:
    case ASN1_INT:
    // BOOL is decoded as a signed integer, so a true byte 0xFF reads as "-1".
    case ASN1_ENUM: return QByteArray::number(decodeSigned(content));
    case ASN1_COUNTER:
    case ASN1_GAUGE:
    case ASN1_TIMETICKS:
    case ASN1_COUNTER64: return QByteArray::number(decodeUnsigned(content));
    case ASN1_NULL: return {};
    case ASN1_OBJID: return IdToMib(content).toLatin1();
    case ASN1_IPADDR: return dottedBytes(content);
    default: return content;
    }
}

// Base 128, most significant group first, with the high bit on every byte but the last: 300 = 2 *
// 128 + 44 gives 0x82 0x2C. A negative value is taken as a large quint64.
QByteArray ASNEncOIDItem(qint64 value)
{
    auto v = quint64(value);
    QByteArray result(1, char(v & 0x7F));
    v >>= 7;
    while (v != 0) {
        result.prepend(char(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    return result;
}

// Reads until a byte below 0x80 or the buffer end; an identifier cut off by the end returns what
// was gathered. A start outside the buffer gives 0 and stays unchanged.
qint64 ASNDecOIDItem(int &start, const QByteArray &buffer)
{
    quint64 value = 0;
    while (start >= 1 && start <= buffer.size()) {
        const auto b = quint8(buffer.at(start - 1));
        ++start;
        value = value * 128 + (b & 0x7F);
        if (b < 0x80)
            break;
    }
    return qint64(value);
}

QByteArray MibToId(const QString &mib)
{
    QString text = mib;
    const qint64 first = walkInt(text);
    const qint64 second = walkInt(text);
    QByteArray result = ASNEncOIDItem(first * 40 + second);
    while (!text.isEmpty())
        result += ASNEncOIDItem(walkInt(text));
    return result;
}

// The first subidentifier holds the first two arcs as X.690 defines it: below 40
// the first arc is 0, below 80 it is 1, otherwise 2 with the rest as second arc.
QString IdToMib(const QByteArray &data)
{
    QString result;
    int pos = 1;
    bool first = true;
    while (pos <= data.size()) {
        const auto value = quint64(ASNDecOIDItem(pos, data));
        if (first) {
            first = false;
            const quint64 arc1 = value < 40 ? 0 : value < 80 ? 1 : 2;
            result = QString::number(arc1) + QLatin1Char('.') + QString::number(value - arc1 * 40);
        } else {
            result += QLatin1Char('.') + QString::number(value);
        }
    }
    return result;
}

// Sums every byte but the last as an unsigned big-endian number, so a value of one byte or none
// gives "0".
QByteArray IntMibToStr(const QByteArray &value)
{
    quint64 total = 0;
    for (qsizetype i = 0; i + 1 < value.size(); ++i)
        total = total * 256 + quint8(value.at(i));
    return QByteArray::number(total);
}

QString ASNTypeWord(int tag)
{
    switch (tag) {
    case ASN1_BOOL: return QStringLiteral(" BOOL: ");
    case ASN1_INT: return QStringLiteral(" INT: ");
    case ASN1_OCTSTR: return QStringLiteral(" OCTSTR: ");
    case ASN1_NULL: return QStringLiteral(" NULL: ");
    case ASN1_OBJID: return QStringLiteral(" OBJID: ");
    case ASN1_ENUM: return QStringLiteral(" ENUM: ");
    case ASN1_IPADDR: return QStringLiteral(" IPADDR: ");
    case ASN1_COUNTER: return QStringLiteral(" COUNTER: ");
    case ASN1_GAUGE: return QStringLiteral(" GAUGE: ");
    case ASN1_TIMETICKS: return QStringLiteral(" TIMETICKS: ");
    case ASN1_OPAQUE: return QStringLiteral(" OPAQUE: ");
    case ASN1_COUNTER64: return QStringLiteral(" COUNTER64: ");
    default: return QStringLiteral(" unknown: ");
    }
}

void ASNWalk(const QByteArray &buffer, const std::function<void(const TAsnWalkElement &)> &visit)
{
    QList<qint64> endPositions; // last content byte of each enclosing constructed element
    int pos = 1;
    // An element needs at least a tag and a length byte, hence the strict comparison. ASNItem
    // always moves pos past the tag, so the walk ends even on broken input.
    while (pos < buffer.size()) {
        // Drops each enclosing element whose last content byte lies at or before pos; the
        // remaining count is the depth of the element that starts at pos.
        for (qsizetype i = endPositions.size() - 1; i >= 0; --i) {
            if (endPositions.at(i) <= pos)
                endPositions.removeAt(i);
        }
        TAsnWalkElement element;
        element.depth = int(endPositions.size());
        element.value = ASNItem(pos, buffer, element.tag);
        element.constructed = (element.tag & 0x20) != 0;
        visit(element);
        // pos still points at the constructed element's first content byte, so this is its last
        // content byte. ASNItem rejected content past the buffer, so it stays inside.
        if (element.constructed)
            endPositions.append(qint64(element.value.size()) + pos - 1);
    }
}

QByteArray ASNdump(const QByteArray &value)
{
    QByteArray result;
    ASNWalk(value, [&result](const TAsnWalkElement &e) {
        // Two spaces per depth level, "$", and the tag as two upper-case hex digits: an INT of 5
        // at depth 1 gives "  $02 INT: 5".
        result += QByteArray(2 * e.depth, ' ') + '$' + QByteArray::number(e.tag, 16).rightJustified(2, '0').toUpper();
        if (e.constructed)
            result += " constructed: length " + QByteArray::number(e.value.size());
        else
            result +=
                ASNTypeWord(e.tag).toLatin1() + (IsBinaryString(e.value) ? DumpExStr(e.value).toLatin1() : e.value);
        result += "\r\n";
    });
    return result;
}
