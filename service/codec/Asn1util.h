#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// Single BER elements (X.690): single-byte tags, definite lengths. Byte strings are
// QByteArray, one byte per unit, no character conversion. Reader positions count
// from 1 and are advanced in place. Nothing here raises or reads past the end.

constexpr int ASN1_BOOL = 0x01;
constexpr int ASN1_INT = 0x02;
constexpr int ASN1_OCTSTR = 0x04;
constexpr int ASN1_NULL = 0x05;
constexpr int ASN1_OBJID = 0x06;
constexpr int ASN1_ENUM = 0x0A;
constexpr int ASN1_SEQ = 0x30;
constexpr int ASN1_SETOF = 0x31;
constexpr int ASN1_IPADDR = 0x40;
constexpr int ASN1_COUNTER = 0x41;
constexpr int ASN1_GAUGE = 0x42;
constexpr int ASN1_TIMETICKS = 0x43;
constexpr int ASN1_OPAQUE = 0x44;
constexpr int ASN1_COUNTER64 = 0x46;

QByteArray ASNEncLen(int len);
QByteArray ASNEncLen256(int len);
int ASNDecLen(int &start, const QByteArray &buffer);
QByteArray ASNEncInt(qint64 value);
QByteArray ASNEncUInt(int value);
QByteArray ASNObject(const QByteArray &data, int asnType);
QByteArray ASNObject256(const QByteArray &data, int asnType);
// For building a message in one buffer: the size of a whole element (tag, length
// field, content) whose content has len bytes, as ASNObject makes it.
int ASNObjectSize(int len);
// The element's tag and length field written at out, which has room for
// ASNObjectSize(len) - len bytes (at most 6); returns the position after it.
char *ASNPutHeader(char *out, int asnType, int len);
QByteArray ASNItem(int &start, const QByteArray &buffer, int &valueType);
QByteArray ASNEncOIDItem(qint64 value);
qint64 ASNDecOIDItem(int &start, const QByteArray &buffer);
QByteArray MibToId(const QString &mib);
QString IdToMib(const QByteArray &data);
QByteArray IntMibToStr(const QByteArray &value);
QByteArray ASNdump(const QByteArray &value);

// The type word of the dump lines (" INT: ", " OCTSTR: ", ... " unknown: ").
QString ASNTypeWord(int tag);

// One element met by ASNWalk: its nesting depth, its tag, and what ASNItem gave
// for it (the content bytes of a constructed element, else the value).
struct TAsnWalkElement
{
    int depth = 0;
    int tag = ASN1_NULL;
    bool constructed = false;
    QByteArray value;
};

// Walks every element of the buffer from position 1, stepping into constructed
// elements, as the dump and the key-value search read a message.
void ASNWalk(const QByteArray &buffer, const std::function<void(const TAsnWalkElement &)> &visit);
