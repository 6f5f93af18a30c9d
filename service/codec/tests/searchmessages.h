/*
 * Builds BER-encoded LDAP search requests from nested helpers: each filter helper wraps its parts
 * with ASNObject under the context tag of its filter choice, and search wraps the finished filter
 * into a SearchRequest inside an LDAPMessage.
 */
#pragma once

// Search requests built element by element, for tests and seed files.
#include "Asn1util.h"

#include <QByteArray>
#include <QStringList>

namespace searchmsg {

inline QByteArray octets(const QByteArray &text, int tag = ASN1_OCTSTR)
{
    return ASNObject(text, tag);
}

inline QByteArray attributeList(const QStringList &names)
{
    QByteArray content;
    for (const QString &name : names)
        content += octets(name.toUtf8());
    return ASNObject(content, ASN1_SEQ);
}

// The tag defaults to equalityMatch; other tags reuse the same attribute-value shape, such as 0xA5
// for greaterOrEqual.
inline QByteArray equality(const QByteArray &attribute, const QByteArray &value, int tag = 0xA3)
{
    return ASNObject(octets(attribute) + octets(value), tag);
}

inline QByteArray present(const QByteArray &attribute)
{
    return octets(attribute, 0x87);
}

// Parts: "i:..." initial, "a:..." any, "f:..." final.
inline QByteArray substrings(const QByteArray &attribute, const QList<QByteArray> &parts)
{
    QByteArray sequence;
    for (const QByteArray &part : parts) {
        // A part with neither prefix counts as final; the two prefix characters are cut off before
        // encoding.
        const int tag = part.startsWith("i:") ? 0x80 : part.startsWith("a:") ? 0x81 : 0x82;
        sequence += octets(part.mid(2), tag);
    }
    return ASNObject(octets(attribute) + ASNObject(sequence, ASN1_SEQ), 0xA4);
}

inline QByteArray andOf(const QByteArray &items) { return ASNObject(items, 0xA0); }
inline QByteArray orOf(const QByteArray &items) { return ASNObject(items, 0xA1); }
inline QByteArray notOf(const QByteArray &item) { return ASNObject(item, 0xA2); }

// baseObject, scope 2, derefAliases 0, no limits, typesOnly false, then the
// filter and whatever follows it (attribute list, controls).
inline QByteArray search(int messageId, const QByteArray &filter, const QByteArray &rest,
                         const QByteArray &baseObject = QByteArray())
{
    // typesOnly is ASNEncInt(0), a single zero byte, which reads as false.
    const QByteArray fields = octets(baseObject) + ASNObject(ASNEncInt(2), ASN1_ENUM)
                              + ASNObject(ASNEncInt(0), ASN1_ENUM) + ASNObject(ASNEncInt(0), ASN1_INT)
                              + ASNObject(ASNEncInt(0), ASN1_INT) + ASNObject(ASNEncInt(0), ASN1_BOOL);
    // 0x63 is the application tag of a SearchRequest; the message id goes first in the outer
    // sequence.
    return ASNObject(ASNObject(ASNEncInt(messageId), ASN1_INT) + ASNObject(fields + filter + rest, 0x63),
                     ASN1_SEQ);
}

} // namespace searchmsg
