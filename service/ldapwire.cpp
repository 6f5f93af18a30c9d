#include "ldapwire_p.h"

namespace {

constexpr qsizetype kHexLineChars = 48;

// Lengths beyond any message count as this much: a claim that large reaches past
// every message without overflowing a position.
constexpr qint64 kLengthCeiling = qint64(1) << 40;

// How a long length form is taken: strictly, as BER means it (definite forms only;
// a value too large for any message stays at the ceiling), or as the codec takes it
// (0x80 alone is 0; of any number of length bytes the low 32 bits, signed).
enum class LengthForm { Strict, AsCodec };

// Reads a length at pos (pos on the length byte); false when the bytes end first or
// a strict reading meets no definite form. pos ends on the first content byte.
bool readLength(const QByteArray &bytes, qsizetype &pos, qint64 &length, LengthForm form = LengthForm::Strict)
{
    if (pos >= bytes.size())
        return false;
    const quint8 first = quint8(bytes.at(pos++));
    if (first < 0x80) {
        length = first;
        return true;
    }
    const int count = first & 0x7F;
    const bool strict = form == LengthForm::Strict;
    if ((strict && (count == 0 || first == 0xFF)) || pos + count > bytes.size())
        return false;
    qint64 strictValue = 0;
    quint32 codecValue = 0;
    for (int i = 0; i < count; ++i) {
        const quint8 byte = quint8(bytes.at(pos++));
        strictValue = qMin(kLengthCeiling, (strictValue << 8) | byte);
        codecValue = codecValue * 256 + byte;
    }
    length = strict ? strictValue : qint32(codecValue);
    return true;
}

// Steps into the element at pos: checks its tag, leaves pos on its content and
// returns the content's end, or -1.
qsizetype enter(const QByteArray &bytes, qsizetype &pos, quint8 tag)
{
    if (pos >= bytes.size() || quint8(bytes.at(pos)) != tag)
        return -1;
    ++pos;
    qint64 length = 0;
    if (!readLength(bytes, pos, length) || pos + length > bytes.size())
        return -1;
    return pos + qsizetype(length);
}

// Steps over the element at pos, whatever its tag.
bool skip(const QByteArray &bytes, qsizetype &pos)
{
    if (pos >= bytes.size())
        return false;
    const quint8 tag = quint8(bytes.at(pos));
    const qsizetype end = enter(bytes, pos, tag);
    if (end < 0)
        return false;
    pos = end;
    return true;
}

}

TLdapFrameHead LdapFrameHead(const QByteArray &buffer, qint64 maxContentLength)
{
    TLdapFrameHead head;
    if (buffer.size() < 2)
        return head;
    const quint8 first = quint8(buffer.at(1));
    if (first < 0x80) {
        head.declared = first;
    } else {
        const int count = first & 0x7F;
        if (count == 0 || first == 0xFF) {
            head.status = TLdapFrameHead::Malformed;
            return head;
        }
        for (int i = 0; i < count; ++i) {
            if (2 + i >= buffer.size())
                return head;
            head.declared = (head.declared << 8) | quint8(buffer.at(2 + i));
            if (head.declared > maxContentLength) {
                head.status = TLdapFrameHead::TooLong;
                return head;
            }
        }
    }
    if (head.declared > maxContentLength) {
        head.status = TLdapFrameHead::TooLong;
        return head;
    }
    head.total = (first < 0x80 ? 2 : 2 + (first & 0x7F)) + head.declared;
    head.status = TLdapFrameHead::Complete;
    return head;
}

TByteRange BindCredentialsRange(const QByteArray &message)
{
    // To the operation tag as the codec goes there: it tests neither the message's
    // tag nor the message id's, and reads their lengths in any long form.
    qsizetype pos = 1;
    qint64 ignored = 0;
    if (!readLength(message, pos, ignored, LengthForm::AsCodec) || pos >= message.size())
        return {};
    ++pos;  // the message id's tag
    qint64 idLength = 0;
    if (!readLength(message, pos, idLength, LengthForm::AsCodec) || idLength < 0 || pos + idLength >= message.size())
        return {};
    pos += qsizetype(idLength);
    if (quint8(message.at(pos)) != 0x60)
        return {};
    ++pos;
    qint64 opLength = 0;
    if (!readLength(message, pos, opLength))
        return {pos, message.size()};
    // From here on an element may claim more bytes than the message holds: what it
    // claims is taken for credentials too.
    const TByteRange rest{pos, qMax<qsizetype>(message.size(), pos + qsizetype(opLength))};
    if (!skip(message, pos) || !skip(message, pos) || pos >= message.size())  // version, name
        return rest;
    ++pos;  // the authentication choice: simple, SASL or any other
    const qsizetype lengthField = pos;
    qint64 authLength = 0;
    if (!readLength(message, pos, authLength))
        return {lengthField, rest.last};
    return {pos, pos + qsizetype(authLength)};
}

QStringList HexDumpLines(const QByteArray &bytes, TByteRange masked)
{
    QString spaced;
    spaced.reserve(bytes.size() * 3);
    const QByteArray hex = bytes.toHex().toUpper();
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i >= masked.first && i < masked.last)
            spaced += QLatin1String("**");
        else
            spaced += QLatin1String(hex.constData() + 2 * i, 2);
        spaced += QLatin1Char(' ');
    }
    QStringList lines;
    for (qsizetype at = 0; at < spaced.size(); at += kHexLineChars)
        lines << spaced.mid(at, kHexLineChars);
    return lines;
}
