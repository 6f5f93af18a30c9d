/*
 * Builds LDAP messages in BER byte by byte for tests. Every builder ends in tlv(), which puts a
 * tag and a definite length before the content. message() wraps a protocol operation, after an
 * INTEGER message id, in a 0x30 sequence, and the request, filter and response builders nest their
 * parts inside that. The only shared state is the constant success content of the two responses.
 */
#include "bermessages.h"

namespace ber {

namespace {

// Concatenates the items in list order; an empty list gives an empty array, so andOf({}) encodes
// as A0 00.
QByteArray joined(std::initializer_list<QByteArray> items)
{
    QByteArray all;
    for (const QByteArray &item : items)
        all += item;
    return all;
}

// Content shared by bindResponse and searchDone; the explicit size 7 keeps the embedded zero
// bytes, where the char* constructor alone would stop at the first one.
const QByteArray kSuccess("\x0A\x01\x00\x04\x00\x04\x00", 7);
} // namespace

QByteArray tlv(quint8 tag, const QByteArray &content)
{
    QByteArray out(1, char(tag));
    const qsizetype n = content.size();
    // Short form for up to 127 content bytes; longer content gets 0x80 plus the count of
    // big-endian length bytes that follow, e.g. 300 bytes gives 82 01 2C.
    if (n < 0x80) {
        out += char(n);
    } else {
        QByteArray length;
        for (qsizetype v = n; v > 0; v >>= 8)
            length.prepend(char(v & 0xFF));
        out += char(0x80 | length.size());
        out += length;
    }
    return out + content;
}

QByteArray integer(int value, quint8 tag)
{
    QByteArray bytes;
    do {
        bytes.prepend(char(value & 0xFF));
        value >>= 8;
    } while (value > 0);
    // A first byte with its high bit set would read as negative, so 200 becomes 02 02 00 C8 rather
    // than 02 01 C8.
    if (quint8(bytes.at(0)) & 0x80)
        bytes.prepend('\0');
    return tlv(tag, bytes);
}

QByteArray octets(const QByteArray &text, quint8 tag)
{
    return tlv(tag, text);
}

QByteArray message(int messageId, const QByteArray &protocolOp)
{
    return tlv(0x30, integer(messageId) + protocolOp);
}

QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

QByteArray bindRequest(int messageId, const QByteArray &name, const QByteArray &password)
{
    return message(messageId, tlv(0x60, integer(3) + octets(name) + octets(password, 0x80)));
}

QByteArray unbindRequest(int messageId)
{
    return message(messageId, QByteArray("\x42\x00", 2));
}

QByteArray compareRequest(int messageId)
{
    return message(messageId, tlv(0x6E, octets("cn=x") + tlv(0x30, octets("sn") + octets("Meier"))));
}

QByteArray search(int messageId, const QByteArray &filter, const QByteArray &rest, const QByteArray &baseObject)
{
    const QByteArray fields = octets(baseObject) + integer(2, 0x0A) + integer(0, 0x0A) + integer(0) + integer(0)
                              + tlv(0x01, QByteArray(1, '\0'));
    return message(messageId, tlv(0x63, fields + filter + rest));
}

QByteArray searchRequest(int messageId, const QByteArray &filter, const QStringList &attributes)
{
    return search(messageId, filter, attributeList(attributes));
}

QByteArray attributeList(const QStringList &names)
{
    QByteArray list;
    for (const QString &name : names)
        list += octets(name.toUtf8());
    return tlv(0x30, list);
}

QByteArray andOf(const QByteArray &items)
{
    return tlv(0xA0, items);
}
QByteArray orOf(const QByteArray &items)
{
    return tlv(0xA1, items);
}
QByteArray andOf(std::initializer_list<QByteArray> items)
{
    return andOf(joined(items));
}
QByteArray orOf(std::initializer_list<QByteArray> items)
{
    return orOf(joined(items));
}
QByteArray notOf(const QByteArray &item)
{
    return tlv(0xA2, item);
}

QByteArray equality(const QByteArray &attribute, const QByteArray &value, quint8 tag)
{
    return tlv(tag, octets(attribute) + octets(value));
}

QByteArray present(const QByteArray &attribute)
{
    return octets(attribute, 0x87);
}

QByteArray substrings(const QByteArray &attribute, const QList<QByteArray> &parts)
{
    QByteArray sequence;
    for (const QByteArray &part : parts) {
        // Any part not starting with "i:" or "a:" becomes a final part (0x82), and mid(2) drops
        // the first two characters either way; "a:ei" gives 81 02 'e' 'i'.
        const quint8 tag = part.startsWith("i:") ? 0x80 : part.startsWith("a:") ? 0x81 : 0x82;
        sequence += octets(part.mid(2), tag);
    }
    return tlv(0xA4, octets(attribute) + tlv(0x30, sequence));
}

QByteArray initialSubstring(const QByteArray &attribute, const QByteArray &initial)
{
    return substrings(attribute, {"i:" + initial});
}

QByteArray bindResponse(int messageId)
{
    return message(messageId, tlv(0x61, kSuccess));
}

QByteArray searchDone(int messageId)
{
    return message(messageId, tlv(0x65, kSuccess));
}
} // namespace ber
