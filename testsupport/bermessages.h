#pragma once

// LDAP messages built by hand, element by element, independently of the codec: for
// the codec's tests, the end-to-end tests on raw sockets and seed files.

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <initializer_list>

namespace ber {

QByteArray tlv(quint8 tag, const QByteArray &content);
QByteArray integer(int value, quint8 tag = 0x02);
QByteArray octets(const QByteArray &text, quint8 tag = 0x04);
QByteArray message(int messageId, const QByteArray &protocolOp);
// The bytes written as hex digits; blanks between them are allowed.
QByteArray bytes(const char *hex);

QByteArray bindRequest(int messageId, const QByteArray &name = {}, const QByteArray &password = {});
QByteArray unbindRequest(int messageId);
QByteArray compareRequest(int messageId);

// A search of `baseObject` over the subtree, no limits, types and values; `filter` is
// one encoded filter element, `rest` what follows it (attribute list, controls, or
// nothing at all).
QByteArray search(int messageId, const QByteArray &filter, const QByteArray &rest, const QByteArray &baseObject = {});
// A search of base "" with the attribute list of `attributes`.
QByteArray searchRequest(int messageId, const QByteArray &filter, const QStringList &attributes);
QByteArray attributeList(const QStringList &names);

// Filter elements. The lists take their items already joined or one by one (andOf({})
// is the empty list).
QByteArray andOf(const QByteArray &items);
QByteArray orOf(const QByteArray &items);
QByteArray andOf(std::initializer_list<QByteArray> items);
QByteArray orOf(std::initializer_list<QByteArray> items);
QByteArray notOf(const QByteArray &item);
// Equality (0xA3); with another tag >= (0xA5), <= (0xA6) or approx (0xA8).
QByteArray equality(const QByteArray &attribute, const QByteArray &value, quint8 tag = 0xA3);
QByteArray present(const QByteArray &attribute);
// Parts: "i:..." initial, "a:..." any, "f:..." final.
QByteArray substrings(const QByteArray &attribute, const QList<QByteArray> &parts);
QByteArray initialSubstring(const QByteArray &attribute, const QByteArray &initial);

// The 14 bytes of a successful bind response (or the search done) for an id below 128.
QByteArray bindResponse(int messageId);
QByteArray searchDone(int messageId);
} // namespace ber
