#pragma once

// Internal to the LDAP codec: the context tags of search filters (RFC 4511) and
// the hex form of a byte as the codec's traces and errors show it.

#include <QString>

namespace zxldap {

constexpr quint8 kTagOctets = 0x04;
constexpr quint8 kTagSequence = 0x30;
constexpr quint8 kTagInitial = 0x80;
constexpr quint8 kTagAny = 0x81;
constexpr quint8 kTagFinal = 0x82;
constexpr quint8 kTagMatchingRule = 0x81;
constexpr quint8 kTagType = 0x82;
constexpr quint8 kTagMatchValue = 0x83;
constexpr quint8 kTagDnAttributes = 0x84;
constexpr quint8 kTagPresent = 0x87;
constexpr quint8 kTagAnd = 0xA0;
constexpr quint8 kTagOr = 0xA1;
constexpr quint8 kTagNot = 0xA2;
constexpr quint8 kTagEquality = 0xA3;
constexpr quint8 kTagSubstrings = 0xA4;
constexpr quint8 kTagGreaterOrEqual = 0xA5;
constexpr quint8 kTagLessOrEqual = 0xA6;
constexpr quint8 kTagApprox = 0xA8;
constexpr quint8 kTagExtensible = 0xA9;

// The attribute list of a search request is a SEQUENCE.
constexpr quint8 kTagAttributeList = kTagSequence;

inline QString hex(quint8 byte)
{
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}
} // namespace zxldap
