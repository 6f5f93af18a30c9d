#pragma once

#include "qvexception.h"

#include <QByteArray>
#include <QString>

// Raised by the LDAP decoders for a message that is cut off or malformed: a read
// outside the received bytes, a filter kind that is not answered, a filter nested
// too deeply. The handling of the message ends without an answer.
class ELdapDecodeError : public qv::Exception
{
public:
    using qv::Exception::Exception;
};

// Raised by the entry encoder for a row it cannot turn into an entry (a message id
// that is not a number, too few items).
class ELdapEncodeError : public qv::Exception
{
public:
    using qv::Exception::Exception;
};

// A range [first, last) of byte positions.
struct TByteRange
{
    qsizetype first = 0;
    qsizetype last = 0;
    bool isEmpty() const { return last <= first; }
    bool contains(qsizetype pos) const { return pos >= first && pos < last; }
};

// A received message or a part cut out of it. Every read is checked against the
// length and raises ELdapDecodeError instead of reading outside the bytes.
//
// Bytes that must never be shown (the credentials of a bind) are marked hidden;
// the mark goes along into every part copied out, and the codec's traces show such
// bytes as "**".
class TByteArray
{
public:
    TByteArray() = default;
    TByteArray(const QByteArray &bytes, TByteRange hidden = {}) : m_bytes(bytes), m_hidden(hidden) {}
    static TByteArray zeros(qsizetype count) { return TByteArray(QByteArray(count, '\0')); }

    qsizetype size() const { return m_bytes.size(); }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    const QByteArray &bytes() const { return m_bytes; }
    TByteRange hidden() const { return m_hidden; }
    bool isHidden(qsizetype index) const { return m_hidden.contains(index); }

    quint8 at(qsizetype index) const
    {
        if (index < 0 || index >= m_bytes.size())
            raiseOutside(index, 1);
        return quint8(m_bytes.at(index));
    }

    // The count bytes from pos on; raises when any of them lies outside.
    TByteArray copy(qsizetype pos, qsizetype count) const
    {
        if (pos < 0 || count < 0 || qint64(pos) + qint64(count) > qint64(m_bytes.size()))
            raiseOutside(pos, count);
        TByteRange hidden{qMax<qsizetype>(m_hidden.first - pos, 0), qMin(m_hidden.last - pos, count)};
        return TByteArray(m_bytes.mid(pos, count), hidden.isEmpty() ? TByteRange() : hidden);
    }

    bool operator==(const TByteArray &other) const { return m_bytes == other.m_bytes; }

private:
    [[noreturn]] void raiseOutside(qint64 pos, qint64 count) const;

    QByteArray m_bytes;
    TByteRange m_hidden;
};
