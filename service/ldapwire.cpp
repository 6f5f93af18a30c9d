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

// Steps over the element at pos, which must have the tag and end at or before end.
bool element(const QByteArray &bytes, qsizetype &pos, quint8 tag, qsizetype end)
{
    qsizetype at = pos;
    const qsizetype contentEnd = enter(bytes, at, tag);
    if (contentEnd < 0 || contentEnd > end)
        return false;
    pos = contentEnd;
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
    ++pos; // the message id's tag
    qint64 idLength = 0;
    if (!readLength(message, pos, idLength, LengthForm::AsCodec) || idLength < 0 || pos + idLength >= message.size())
        return {};
    pos += qsizetype(idLength);
    if (quint8(message.at(pos)) != 0x60)
        return {};
    ++pos;
    const qsizetype opLengthField = pos;
    qint64 opLength = 0;
    if (!readLength(message, pos, opLength))
        return {opLengthField, message.size()};
    // The codec answers every such message as a bind, whatever follows. Only a bind
    // read exactly as a simple or a SASL one has its credentials where they belong;
    // in any other the password may stand anywhere after the name, so everything
    // from the name on is masked, from the operation's length on where no name can
    // be read (a length field may swallow what follows it). An element may claim
    // more bytes than the message holds: what it claims is taken for credentials too.
    const qsizetype opEnd = pos + qsizetype(opLength);
    const qsizetype claimedEnd = qMax<qsizetype>(message.size(), opEnd);
    const TByteRange fromOperation{opLengthField, claimedEnd};
    const qsizetype inside = qMin<qsizetype>(opEnd, message.size());
    if (!element(message, pos, 0x02, inside)) // version
        return fromOperation;
    const qsizetype name = pos;
    if (!element(message, pos, 0x04, inside))
        return fromOperation;
    const TByteRange fromName{name, claimedEnd};
    if (opEnd > message.size() || pos >= opEnd)
        return fromName;
    const quint8 choice = quint8(message.at(pos++));
    qint64 authLength = 0;
    if (!readLength(message, pos, authLength) || pos + authLength != opEnd)
        return fromName;
    const TByteRange credentials{pos, opEnd};
    if (choice == 0xA3) {
        // SaslCredentials: the mechanism, and credentials or nothing after it.
        if (!element(message, pos, 0x04, opEnd) || (pos < opEnd && !element(message, pos, 0x04, opEnd)) || pos != opEnd)
            return fromName;
    } else if (choice != 0x80) {
        return fromName;
    }
    // After the operation at most its controls, up to the end of the message.
    pos = opEnd;
    if (pos < message.size() && (!element(message, pos, 0xA0, message.size()) || pos != message.size()))
        return fromName;
    return credentials;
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
