// The LDAP listener's events: admission, the framing of received bytes into
// messages, and the dispatch of bind, unbind and search requests.
#include "dlinkldap.h"

#include "historylog.h"
#include "ddbi.h"
#include "ldapconnection_p.h"
#include "ldapwire_p.h"
#include "tracetext.h"

#include "tcpdaemon.h"

#include <QPointer>

#include <cerrno>

namespace {

// Compared with the low byte of the request type in HandleMessage: bind, unbind and search
// requests.
constexpr int kOpBind = 0x60;
constexpr int kOpUnbind = 0x42;
constexpr int kOpSearch = 0x63;
// Size of the zero-filled buffers into which DecodeSearchRequest writes the filter and the
// attribute list.
constexpr int kFilterBufferBytes = 500;
// Example: a filter text of 5 characters is refused, one of 6 is searched.
constexpr int kShortestFilterText = 5; // a filter text must be longer to be searched

// Error codes of the framing, reported like the listener's own errors.
constexpr int kErrMessageTooLong = 1001;
// Both codes are reported through _ipwIPDLdapError, after which the connection is ended.
constexpr int kErrMessageLengthForm = 1002;
}

qv::net::ConnectionAdmission TDMLinkLdap::_ipwIPDLdapConnectionRequest(QObject *, const QString &Address, int)
{
    // Taken before the address check, so the logged time is the moment of the request.
    const QDateTime requestTime = QDateTime::currentDateTime();
    traceLdap([&] { return QStringLiteral("OnConnectionRequest() IP: ") + Address; });
    const int localId = DMDbi->VerifyRequestIP(Address);
    // A negative local id from VerifyRequestIP refuses the request, and no traffic row is written
    // then.
    if (localId < 0) {
        traceLdap([&] { return QStringLiteral("IP abgewiesen"); });
        return {false, {}};
    }
    traceLdap([&] { return QStringLiteral("IP akzeptiert"); });
    // With logging off, the row id is 0, and that 0 travels with the connection.
    const int trafficRowId = boLog ? DMDbi->WriteRequestToLog(Address, requestTime, localId) : 0;
    return {true, trafficRowId};
}

void TDMLinkLdap::_ipwIPDLdapConnected(QObject *, int ConnectionId, const QString &Description)
{
    // The row written at the connection's request travels with the connection.
    delete m_connections.take(ConnectionId);
    // The admission data is the traffic row id returned by _ipwIPDLdapConnectionRequest for this
    // connection.
    const int trafficRowId = ipwIPDLdap->admissionData(ConnectionId).toInt();
    auto *connection = new TLdapConnection(ConnectionId, trafficRowId, this);
    // A search's pause ending on its timer resumes that connection's search.
    connect(connection, &TLdapConnection::pauseOver, this, [this](int id) { continueSearch(id); });
    m_connections.insert(ConnectionId, connection);
    traceLdap([&] { return QStringLiteral("OnConnected() ConnectionID: %1").arg(ConnectionId); });
    traceLdap([&] { return QStringLiteral("OnConnected() Description: ") + Description; });
}

void TDMLinkLdap::_ipwIPDLdapDataIn(QObject *, int ConnectionId, const QByteArray &TextB)
{
    TLdapConnection *connection = Connection(ConnectionId);
    // Data for an id that is not in m_connections is dropped.
    if (!connection)
        return; // a connection that is already being closed
    connection->pending() += TextB;
    // Handling the messages may end the connection and its object, so noteHeldInput runs only
    // while the object still exists.
    QPointer<TLdapConnection> alive = connection;
    takeMessages(connection);
    if (alive)
        noteHeldInput(connection);
}

void TDMLinkLdap::noteHeldInput(TLdapConnection *connection)
{
    const int id = connection->connectionId();
    const QByteArray &pending = connection->pending();
    // What the buffer takes of memory, not only what it holds.
    m_inputBudget.update(id, pending.isEmpty() ? 0 : pending.capacity());
    const TLdapFrameHead head = LdapFrameHead(pending, MaxMessageLength);
    // A message is begun but not yet whole when the head is incomplete or fewer bytes are held
    // than its declared total.
    const bool unfinished =
        !pending.isEmpty() && (head.status == TLdapFrameHead::Incomplete || pending.size() < head.total);
    ipwIPDLdap->setMessageBegun(id, unfinished);
    updateReading(id);
}

void TDMLinkLdap::updateReading(int connectionId)
{
    TLdapConnection *connection = Connection(connectionId);
    if (!connection)
        return;
    // The search reads nothing; the client's further bytes wait in the kernel, which
    // holds back the client, instead of in the service's memory.
    const bool searchFull = connection->isSearching() && connection->pending().size() > MaxUnreadWhileSearching;
    // Reading is paused when either rule asks for it: too much waiting during a search, or this
    // connection's share of the input budget.
    ipwIPDLdap->setReadingPaused(connectionId, searchFull || m_inputBudget.isPaused(connectionId));
}

void TDMLinkLdap::takeMessages(TLdapConnection *connection)
{
    const int id = connection->connectionId();
    QPointer<TLdapConnection> alive = connection;
    // A search ends with the disconnection; what its client sent after it is not read.
    while (alive && !connection->isSearching() && ipwIPDLdap->isConnected(id)) {
        QByteArray &pending = connection->pending();
        // Credential bytes left over from an earlier bind cut off inside its credentials are
        // dropped before the next head is read.
        connection->dropCredentialBytes();
        const TLdapFrameHead head = LdapFrameHead(pending, MaxMessageLength);
        // An oversized or malformed length cannot be skipped, so everything held is dropped and
        // the connection is closed.
        if (head.status == TLdapFrameHead::TooLong || head.status == TLdapFrameHead::Malformed) {
            const bool tooLong = head.status == TLdapFrameHead::TooLong;
            pending.clear();
            _ipwIPDLdapError(ipwIPDLdap, id, tooLong ? kErrMessageTooLong : kErrMessageLengthForm,
                             tooLong
                                 ? QStringLiteral("Nachricht zu lang: mehr als %1 Byte, Verbindung wird getrennt")
                                       .arg(MaxMessageLength)
                                 : QStringLiteral("Ungültige Längenangabe der Nachricht, Verbindung wird getrennt"));
            ipwIPDLdap->disconnect(id);
            return;
        }
        // Too few bytes for a whole message: wait for more data.
        if (head.status == TLdapFrameHead::Incomplete || pending.size() < head.total)
            return;
        const QByteArray bytes = pending.left(head.total);
        pending.remove(0, head.total);
        ipwIPDLdap->noteMessage(id);
        // The bind's credential range is marked hidden at once, so no trace made from the message
        // can show it.
        const TByteArray message(bytes, BindCredentialsRange(bytes));
        // A bind cut off inside its credentials: the bytes that they claim beyond the
        // message are credentials too and are never read as a message of their own.
        if (message.hidden().last > message.size())
            connection->skipCredentialBytes(qMin<qint64>(message.hidden().last - message.size(), MaxMessageLength));
        // Reported as an exception that leaves the data-in event; the next message of
        // the piece is still handled.
        ipwIPDLdap->runHandler(id, "OnDataIn", [&] { HandleMessage(id, message); });
    }
}

void TDMLinkLdap::HandleMessage(int ConnectionId, const TByteArray &message)
{
    const QByteArray &TextB = message.bytes();
    // The message id is read before any trace, and every answer below carries it.
    const int messageId = zxLDAP->GetLdapMessageId(ConnectionId, message);
    traceLdap([&] { return QStringLiteral("OnDataIn() ConnectionID: %1").arg(ConnectionId); });
    traceLdap([&] { return QStringLiteral("OnDataIn() Laenge: %1").arg(TextB.size()); });
    traceLdap([] { return QStringLiteral("DataIn HEX:"); });
    // The dump is built only while the LDAP trace is on, and its hidden range is masked.
    if (isTraceLdapOn()) {
        // No password of a bind may reach a console.
        for (const QString &line : HexDumpLines(TextB, message.hidden()))
            traceLdap([&] { return line; });
    }
    traceLdap([&] { return QStringLiteral("GetLdapMessageId() ID = %1").arg(messageId); });
    const int operation = zxLDAP->GetLdapRequestType(ConnectionId, message);
    traceLdap([&] {
        return QStringLiteral("GetLdapMessageType() Type = ")
               + QString::number(operation & 0xFF, 16).rightJustified(2, QLatin1Char('0')).toUpper();
    });

    // Only the low byte of the request type is compared; bind and unbind are answered at once
    // without checking anything.
    switch (operation & 0xFF) {
    case kOpBind:
        traceLdap([&] { return QStringLiteral("SendBindResponse() an MessageId: %1").arg(messageId); });
        ipwIPDLdap->send(ConnectionId, zxLDAP->SendBindResponse(messageId));
        break;
    case kOpUnbind:
        traceLdap([&] { return QStringLiteral("SendBindUnResponse() an MessageId: %1").arg(messageId); });
        ipwIPDLdap->send(ConnectionId, zxLDAP->SendUnBindResponse(messageId));
        break;
    case kOpSearch: dispatchSearch(ConnectionId, messageId, message); break;
    default: break; // other operations get no answer
    }
}

void TDMLinkLdap::dispatchSearch(int ConnectionId, int messageId, const TByteArray &message)
{
    TLdapFilter filter;
    // The attribute list is a member shared by all connections and is filled again for each
    // search.
    slLDAPAttributes.clear();
    // The profile's search flag chooses the decoder: a single call that yields text, or the
    // general decode into filter and attribute buffers.
    if (boVundSearch) {
        filter = zxLDAP->DecodeSearchRequestVundtext(messageId, message.bytes(), slLDAPAttributes);
        traceLdap([&] { return QStringLiteral("GetQuery() mit MessageId: %1").arg(messageId); });
        traceLdap([&] { return QStringLiteral("Ergebnis (SuchString): ") + TraceShown(filter.text()); });
    } else {
        TByteArray filterBytes = TByteArray::zeros(kFilterBufferBytes);
        TByteArray attributeBytes = TByteArray::zeros(kFilterBufferBytes);
        zxLDAP->DecodeSearchRequest(ConnectionId, message, filterBytes, attributeBytes);
        filter = zxLDAP->ASNDecFilter(ConnectionId, filterBytes);
        zxLDAP->ASNDecAttribute(ConnectionId, attributeBytes, slLDAPAttributes);
        traceLdap([&] { return QStringLiteral("GetQuery() mit MessageId: %1").arg(messageId); });
        traceLdap([&] { return QStringLiteral("Ergebnis: ") + TraceShown(filter.text()); });
    }
    // A search runs only with a filter longer than kShortestFilterText and at least one requested
    // attribute.
    if (filter.text().size() > kShortestFilterText && !slLDAPAttributes.isEmpty()) {
        SearchRequest(ConnectionId, messageId, slLDAPAttributes, filter);
        return;
    }
    traceLdap([&] { return QStringLiteral("Fehler - Abbruch, kein SuchString gefunden!"); });
    // Otherwise the client gets an unbind response and is disconnected, without a search result.
    ipwIPDLdap->send(ConnectionId, zxLDAP->SendUnBindResponse(messageId));
    ipwIPDLdap->disconnect(ConnectionId);
}

void TDMLinkLdap::_ipwIPDLdapDisconnected(QObject *, int ConnectionId, int, const QString &Description)
{
    // Its search, if one is still sending, ends here: nothing is left to run later.
    if (TLdapConnection *connection = m_connections.take(ConnectionId)) {
        // The row count is settled before the search ends, so the connection's traffic row still
        // gets it.
        settleRowCount(connection);
        endSearch(connection);
        // Let go now, not with the object later: the budget gives freed memory back.
        connection->pending().clear();
        connection->deleteLater();
    }
    // Removed even when no connection object was known, so the budget keeps no entry for the id.
    m_inputBudget.remove(ConnectionId);
    DMDbi->CloseOpenTables();
    traceLdap([&] { return QStringLiteral("OnDisconnected() ConnectionID: %1").arg(ConnectionId); });
    traceLdap([&] { return QStringLiteral("OnDisconnected() Description: ") + Description; });
}

void TDMLinkLdap::_ipwIPDLdapError(QObject *, int ConnectionId, int ErrorCode, const QString &Description)
{
    // The daemon reports a shortage of descriptors once for each episode.
    if (ConnectionId == 0 && (ErrorCode == EMFILE || ErrorCode == ENFILE))
        historylog::write(QStringLiteral("LDAP-Server: ") + Description);
    traceLdap([&] { return QStringLiteral("OnError() ConnectionID: %1").arg(ConnectionId); });
    traceLdap([&] { return QStringLiteral("OnError() Description: ") + Description; });
    traceLdap([&] { return QStringLiteral("OnError() ErrorCode: %1").arg(ErrorCode); });
}

void TDMLinkLdap::_ipwIPDLdapReadyToSend(QObject *, int ConnectionId)
{
    traceLdap([&] { return QStringLiteral("OnReadyToSend() ConnectionID: %1").arg(ConnectionId); });
    TLdapConnection *connection = Connection(ConnectionId);
    // Only a search that was waiting for the send buffer to drain is resumed; the flag is cleared
    // first, so the search can set it again.
    if (connection && connection->isAwaitingDrain()) {
        connection->setAwaitingDrain(false);
        continueSearch(ConnectionId);
    }
}

bool TDMLinkLdap::_ipwIPDLdapSSLClientAuthentication(QObject *, int ConnectionId, const QSslCertificate &, bool Accept)
{
    // The listener's own check of the certificate stands.
    traceLdap([&] { return QStringLiteral("OnSSLClientAuthentication() ConnectionId: %1").arg(ConnectionId); });
    return Accept;
}

// The certificate password arrives unnamed, so no trace line can show it.
void TDMLinkLdap::_ipwIPDLdapSSLConnectionRequest(QObject *, int ConnectionId, const QString &SupportedCipherSuites,
                                                  const QString &SupportedSignatureAlgs, int CertStoreType,
                                                  const QString &CertStore, const QString &, const QString &CertSubject)
{
    traceLdap([&] { return QStringLiteral("OnSSLConnectionRequest() ConnectionId: %1").arg(ConnectionId); });
    traceLdap(
        [&] { return QStringLiteral("OnSSLConnectionRequest() SupportedCipherSuites: ") + SupportedCipherSuites; });
    traceLdap(
        [&] { return QStringLiteral("OnSSLConnectionRequest() SupportedSignatureAlgs: ") + SupportedSignatureAlgs; });
    traceLdap([&] { return QStringLiteral("OnSSLConnectionRequest() CertStoreType: %1").arg(CertStoreType); });
    traceLdap([&] { return QStringLiteral("OnSSLConnectionRequest() CertStore: ") + CertStore; });
    traceLdap([&] { return QStringLiteral("OnSSLConnectionRequest() CertSubject: ") + CertSubject; });
}

void TDMLinkLdap::_ipwIPDLdapSSLStatus(QObject *, int ConnectionId, const QString &Message)
{
    traceLdap([&] { return QStringLiteral("OnSSLStatus() ConnectionID: %1").arg(ConnectionId); });
    traceLdap([&] { return QStringLiteral("OnSSLStatus() Message: ") + Message; });
}

// Only traced; no connection is involved.
void TDMLinkLdap::_ipwIPInfoError(QObject *, int ErrorCode, const QString &Description)
{
    traceLdap([&] { return QStringLiteral("OnError() Description: ") + Description; });
    traceLdap([&] { return QStringLiteral("OnError() ErrorCode: %1").arg(ErrorCode); });
}

// Like _ipwIPInfoError, only traced.
void TDMLinkLdap::_ipwNetCodeError(QObject *, int ErrorCode, const QString &Description)
{
    traceLdap([&] { return QStringLiteral("OnError() Description: ") + Description; });
    traceLdap([&] { return QStringLiteral("OnError() ErrorCode: %1").arg(ErrorCode); });
}
