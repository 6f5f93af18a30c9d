#pragma once

#include "ldapbytes.h"
#include "ldapfilter.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class TTraceSink;

// One item of a result row as the entry encoder uses it: UTF-8 bytes.
struct Flag_name_value
{
    QByteArray name;
    QByteArray value;
};

// One column of a result row as the search hands it over: the attribute name and
// its single value. Values are kept whole, whatever characters they hold.
struct TLdapRowItem
{
    QString name;
    QString value;
};

// A result row: item 0 the connection id column, item 1 the message id column,
// items 2 onward the attributes of the entry.
using TLdapRow = QList<TLdapRowItem>;

// The LDAP codec: reads bind, unbind and search requests, renders the filter and
// the attribute list of a search, and builds the answers. Positions in received
// messages count from 0; every read of them is checked (TByteArray).
class TzxLDAP
{
public:
    // Deeper filters fail like a malformed message; the rendering is recursive.
    static constexpr int kMaxFilterNesting = 32;
    // The decode trace shows the whole dump and value list after each element, which
    // grows with the square of the elements; after this many (a telephone's request
    // has about 15) it shows them once more at the end only, so that a long request
    // costs time in proportion to its length.
    static constexpr int kDecodeTraceSteps = 64;

    explicit TzxLDAP(TTraceSink *trace = nullptr);

    // The operator of the outermost filter element: "&", "|", "!" or empty.
    QString strFilterAndOrNot;

    // Request side.
    int GetLdapMessageId(int ConnectionId, const TByteArray &Text);
    int GetLdapRequestType(int ConnectionId, const TByteArray &Text);
    int DecodeSearchRequest(int ConnectionId, const TByteArray &Text, TByteArray &bdaFilterData,
                            TByteArray &bdaAttributeData);
    int ASNDecLength(int &AryIndex, const TByteArray &Text);
    QString ConvertByteArrayToHex(const TByteArray &Text) const;

    // Rendering: the filter bytes of DecodeSearchRequest (the content of the
    // outermost element, whose kind strFilterAndOrNot names) and the attribute list.
    TLdapFilter ASNDecFilter(int ConnectionId, const TByteArray &Text);
    int ASNDecAttribute(int ConnectionId, const TByteArray &Text, QStringList &bdaAttributeList);

    // Key-value search: Text is the received message, one byte per unit.
    TLdapFilter DecodeSearchRequestVundtext(int ConnectionId, const QByteArray &Text, QStringList &aAttributeList);
    QString AnalyseDataSearch(int ConnectionId, const QByteArray &Text);

    // Response side.
    QByteArray SendBindResponse(int MessageID) const;
    QByteArray SendUnBindResponse(int MessageID) const;
    QByteArray SendQueryResponseDone(int MessageID) const;
    QByteArray LDAPSendQueryResponse(const QString &QueResult);
    QByteArray LDAPSendQueryResponse(const TLdapRow &row);
    QString GetLDAPQuery(int MessageID, const QByteArray &Text) const;
    int GetLDAPAttribute(int MessageID, const QByteArray &Text, const QStringList &aAttributeList) const;

    // The row line "name=value;" for each item, as traces show a row. Values that
    // hold ";" or "=" cannot be read back from it; hand rows over as TLdapRow.
    static QString RowToLine(const TLdapRow &row);
    // Splits a row line: ";" ends every item, the first "=" ends its name; a piece
    // without "=" is both name and value.
    static TLdapRow LineToRow(const QString &line);

    // The DN of an entry: "CN=" and the value with the characters escaped that
    // RFC 4514 reserves.
    static QByteArray EntryDn(const QByteArray &value);

    TTraceSink *traceSink() const { return m_trace; }
    void setTraceSink(TTraceSink *trace) { m_trace = trace; }

private:
    struct FilterWalk;

    bool ldapTraceOn() const;
    bool decodeTraceOn() const;
    void sendLdap(const QString &text) const;
    void sendDecode(const QString &text) const;
    // The text is built only when the trace is on.
    template <class MakeText>
    void traceLdap(MakeText &&text) const
    {
        if (ldapTraceOn())
            sendLdap(text());
    }
    template <class MakeText>
    void traceDecode(MakeText &&text) const
    {
        if (decodeTraceOn())
            sendDecode(text());
    }

    int readLength(int &pos, const TByteArray &Text, bool trace);
    void stepOverElement(int &pos, const TByteArray &Text);

    TLdapFilterItem decodeFilterElement(FilterWalk &walk, const TByteArray &Text, int &pos);
    void decodeFilterList(FilterWalk &walk, const TByteArray &Text, TLdapFilterItem &list);
    TLdapFilterItem decodeSubstrings(FilterWalk &walk, const TByteArray &Text);
    void decodeSubstringParts(FilterWalk &walk, const TByteArray &Text, TLdapFilterItem &item);
    TLdapFilterItem decodeAssertion(FilterWalk &walk, const TByteArray &Text, TLdapFilterItem::Kind kind);
    TLdapFilterItem decodeExtensible(FilterWalk &walk, const TByteArray &Text);
    QString decodeNamedOctets(const TByteArray &Text, int &pos, const QString &label, bool tabs = true);
    void enterLevel(FilterWalk &walk, const TByteArray &Text);

    // A column name in UTF-8, kept by position: the rows of a search all carry the
    // same names, so they are converted once per search instead of once per row.
    struct EncodedName
    {
        QString name;
        QByteArray utf8;
        bool surname = false;
    };
    const EncodedName &encodedName(qsizetype index, const QString &name); // index < m_names.size()
    // The INTEGER content of a message id; every entry of a search carries the same one.
    const QByteArray &encodedMessageId(int messageId);

    TTraceSink *m_trace = nullptr;
    QList<EncodedName> m_names;
    int m_messageId = 0;
    QByteArray m_messageIdBytes;
};

// The one codec of the service, created and freed by the LDAP listener's module.
extern TzxLDAP *zxLDAP;
