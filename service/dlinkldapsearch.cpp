// The search of one connection: the profile's SQL template filled and run, one
// entry per row with the profile's pauses, then the done message, the closing bind
// response and the disconnection.
#include "dlinkldap.h"

#include "ddbi.h"
#include "ldap2sql.h"
#include "ldapconnection_p.h"
#include "ldapwire_p.h"
#include "tracetext.h"

#include "dbcursor.h"
#include "tcpdaemon.h"
#include "textlists.h"

#include <QTimer>

#include <malloc.h>

#include <limits>

namespace {

const QString kCrLf = QStringLiteral("\r\n");

// The columns whose values are numbers to be dialled from the client's site;
// their names are compared with exact letter case.
const QStringList kTelephoneAttributes = {QStringLiteral("telephoneNumber"), QStringLiteral("internationalISDNNumber"),
                                          QStringLiteral("mobile"), QStringLiteral("homePhone")};

// The query text as the query component keeps it: its lines joined by CR LF, with
// a CR LF after the last one. A line ends at LF or CR LF; a lone CR stays in its line.
QString asQueryText(const QString &text)
{
    qsizetype lineFeeds = 0;
    bool normal = true;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\n')) {
            ++lineFeeds;
            normal = normal && i > 0 && text.at(i - 1) == QLatin1Char('\r');
        }
    }
    const bool closed = text.isEmpty() || text.back() == QLatin1Char('\n');
    if (normal && closed)
        return text; // the search's text after most replacements
    QString joined;
    joined.reserve(text.size() + lineFeeds + 2);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
            continue; // written with its LF
        if (c == QLatin1Char('\n'))
            joined += kCrLf;
        else
            joined += c;
    }
    if (!closed)
        joined += kCrLf;
    return joined;
}

// The alias of an attribute column. PostgreSQL folds an unquoted alias to lower
// case, so there it is quoted: the entries then carry the attribute name as the
// mapping writes it, on both engines.
QString columnAlias(const QString &attribute)
{
    if (DMDbi->Database->engine() != qv::DbDatabase::Engine::PostgreSQL)
        return attribute;
    QString escaped = attribute;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}
}

QString TDMLinkLdap::ReplaceString(const QString &strText, const QString &strToReplace, const QString &strWithString)
{
    if (strToReplace.isEmpty() || !strText.contains(strToReplace))
        return strText;
    return QString(strText).replace(strToReplace, strWithString, Qt::CaseSensitive);
}

bool TDMLinkLdap::CheckForUmlaute(const QString &aString)
{
    for (const QChar c : aString) {
        switch (c.unicode()) {
        case 0xC4:
        case 0xD6:
        case 0xDC:
        case 0xDF:
        case 0xE4:
        case 0xF6:
        case 0xFC: return true;
        default: break;
        }
    }
    return false;
}

QString TDMLinkLdap::ReplaceUmlaute(const QString &aString)
{
    QString result;
    result.reserve(aString.size() + 8);
    for (const QChar c : aString) {
        switch (c.unicode()) {
        case 0xC4: result += QLatin1String("Ae"); break;
        case 0xD6: result += QLatin1String("Oe"); break;
        case 0xDC: result += QLatin1String("Ue"); break;
        case 0xDF: result += QLatin1String("ss"); break;
        case 0xE4: result += QLatin1String("ae"); break;
        case 0xF6: result += QLatin1String("oe"); break;
        case 0xFC: result += QLatin1String("ue"); break;
        default: result += c; break;
        }
    }
    return result;
}

std::optional<QString> TDMLinkLdap::TranslateLDAP2SQL(const QStringList &aAttributeList, const TLdapFilter &aSuchstring)
{
    const LikeBackslash backslash = DMDbi->Database->engine() == qv::DbDatabase::Engine::PostgreSQL
                                        ? LikeBackslash::Escapes
                                        : LikeBackslash::Ordinary;
    return ::TranslateLDAP2SQL(aAttributeList, aSuchstring, slAttributes, slAssignedFields, traceSink, backslash);
}

void TDMLinkLdap::SearchRequest(int aConnectionId, int aMessageId, const QStringList &aAttributeList,
                                const TLdapFilter &aSuchString)
{
    traceLdap([&] { return QStringLiteral("SearchRequest() Start"); });
    traceLdap([&] { return QStringLiteral("ConnectionID: %1").arg(aConnectionId); });
    traceLdap([&] { return QStringLiteral("MessageID: %1").arg(aMessageId); });
    traceLdap([&] { return QStringLiteral("LDAP-Attribute: %1").arg(aAttributeList.size()); });
    if (aAttributeList.size() > MaxRequestedAttributes) {
        traceSql([&] {
            return QStringLiteral("Fehler! Suchanfrage mit mehr als %1 Attributen wird nicht beantwortet!")
                .arg(MaxRequestedAttributes);
        });
        abortSearch(aConnectionId, aMessageId);
        return;
    }

    if (m_searchTemplate.isNull() || m_searchTemplateSource != strSqlQuerySearch) {
        m_searchTemplateSource = strSqlQuerySearch;
        m_searchTemplate = asQueryText(strSqlQuerySearch);
    }
    // The template has its line form already; what is put into it stays as it is, so a
    // value's own line breaks reach its literal unchanged.
    QString sql = m_searchTemplate;
    const auto replace = [&sql](const QString &placeholder, const QString &by) {
        sql = ReplaceString(sql, placeholder, by);
    };
    if (sql.contains(QLatin1String(":ConnectionId")))
        replace(QStringLiteral(":ConnectionId"), QString::number(aConnectionId));
    if (sql.contains(QLatin1String(":MessageId")))
        replace(QStringLiteral(":MessageId"), QString::number(aMessageId));
    if (sql.contains(QLatin1String(":AttributeList")))
        replace(QStringLiteral(":AttributeList"), columnList(aAttributeList));
    // The statement as the SQL trace shows it: its own line breaks kept, the client's
    // text in the condition escaped.
    QString shownSql;
    if (sql.contains(QLatin1String(":SuchString")) && !aSuchString.isEmpty()) {
        const std::optional<QString> condition = TranslateLDAP2SQL(aAttributeList, aSuchString);
        if (!condition) {
            abortSearch(aConnectionId, aMessageId);
            return;
        }
        if (isTraceSqlOn())
            shownSql = ReplaceString(sql, QStringLiteral(":SuchString"), TraceShown(*condition));
        replace(QStringLiteral(":SuchString"), *condition);
    }
    traceSql([&] { return QStringLiteral("SQL:\n\n\r") + (shownSql.isNull() ? sql : shownSql); });
    traceSql([&] { return QStringLiteral("SearchRequest() Open Query ..."); });
    TLdapSearchRun run;
    run.cursor = std::make_unique<qv::DbCursor>(DMDbi->SearchDatabase);
    run.cursor->setErrorHandler(
        [](qv::DbCursor *, const qv::DbEngineError &e) { DMDbi->QueSearchQueryError(nullptr, e); });
    run.wanted = uiMaxRetval != 0 ? uiMaxRetval : std::numeric_limits<unsigned int>::max();
    try {
        run.cursor->open(sql, siMaxRowCount > 0 ? siMaxRowCount : -1);
        readBatch(run);
    } catch (const qv::DbEngineError &) {
        abortSearch(aConnectionId, aMessageId); // the query's error event has traced the engine's error
        return;
    }
    traceSql([&] { return QStringLiteral("SearchRequest() Query opened"); });

    run.messageId = aMessageId;
    run.delayMs = uiDelayRetval;
    run.replaceUmlaute = boReplaceUmlaute;
    TLdapConnection *connection = Connection(aConnectionId);
    run.trafficRowId = connection ? connection->trafficRowId() : 0;
    // A result larger than one batch has its count only once its last row is read: the
    // traffic row holds the rows read so far until then.
    if (boLog) {
        traceSql([&] { return QStringLiteral("WriteSearchRequestToLog()..."); });
        run.localId = DMDbi->WriteSearchRequestToLog(run.trafficRowId, aConnectionId, aMessageId, aSuchString.text(),
                                                     int(run.rowCount >= 0 ? run.rowCount : run.cursor->rowsRead()));
    }
    traceSql([&] { return QStringLiteral("LDAPSendQueryResponse() Start"); });
    if (run.rowCount >= 0)
        countKnown(run, false);
    else
        run.recordsReturn = run.wanted;

    if (!connection) {
        connection = new TLdapConnection(aConnectionId, 0, this);
        connect(connection, &TLdapConnection::pauseOver, this, [this](int id) { continueSearch(id); });
        m_connections.insert(aConnectionId, connection);
    }
    startSearchRun(connection, std::move(run));
    continueSearch(aConnectionId);
}

// The next batch: at most SearchBatchRows rows or SearchBatchBytes of text, and never
// a row beyond what MaxRetval sends. Once the last row wanted is read, the rows the
// query gave are counted (the rest passed over in the engine, not kept) and the
// cursor goes, with the search session's hold on the database.
void TDMLinkLdap::readBatch(TLdapSearchRun &run)
{
    run.rows.clear();
    run.nextRow = 0;
    qv::DbCursor &cursor = *run.cursor;
    const qint64 left = qint64(run.wanted) - cursor.rowsRead();
    cursor.fetch(int(qMin<qint64>(SearchBatchRows, left)), SearchBatchBytes, run.rows);
    if (run.fieldNames.isEmpty())
        run.fieldNames = cursor.fieldNames();
    for (const QStringList &row : std::as_const(run.rows))
        for (const QString &value : row)
            run.bytesRead += value.size() * qint64(sizeof(QChar));
    if (!cursor.atEnd() && cursor.rowsRead() < qint64(run.wanted))
        return;
    const qint64 read = cursor.rowsRead();
    run.rowCount = read + cursor.skipRest();
    run.cursor.reset();
}

// Traced, and written to the traffic row where it came after the first batch.
void TDMLinkLdap::countKnown(TLdapSearchRun &run, bool late)
{
    traceSql([&] { return QStringLiteral("Anzahl Records: %1").arg(run.rowCount); });
    run.recordsReturn = qint64(run.wanted) < run.rowCount ? run.wanted : unsigned(run.rowCount);
    if (late && boLog)
        DMDbi->WriteRecordCountToLog(run.trafficRowId, int(run.rowCount));
}

// A search that ends before its last row was read still leaves the rows the query
// gave in its traffic row.
void TDMLinkLdap::settleRowCount(TLdapConnection *connection)
{
    if (!connection->isSearching())
        return;
    TLdapSearchRun &run = connection->search();
    if (!run.cursor || run.rowCount >= 0)
        return;
    try {
        run.rowCount = run.cursor->rowsRead() + run.cursor->skipRest();
        run.cursor.reset();
        if (boLog)
            DMDbi->WriteRecordCountToLog(run.trafficRowId, int(run.rowCount));
    } catch (const qv::DbEngineError &) {
        run.cursor.reset(); // traced by the cursor's error event
    }
}

// A client that half-closes after its request still gets the whole answer.
void TDMLinkLdap::startSearchRun(TLdapConnection *connection, TLdapSearchRun run)
{
    connection->beginSearch(std::move(run));
    ipwIPDLdap->setAnswering(connection->connectionId(), true);
}

// After a search that failed, what the client sent meanwhile is read again (a search
// that ends normally ends its connection).
void TDMLinkLdap::endSearchRun(TLdapConnection *connection)
{
    const int id = connection->connectionId();
    endSearch(connection);
    updateReading(id); // the input budget may still hold the connection back
    ipwIPDLdap->setAnswering(id, false);
}

QString TDMLinkLdap::columnList(const QStringList &aAttributeList) const
{
    QString columns;
    int siAttributes = 0;
    for (int i = 0; i < aAttributeList.size(); ++i) {
        const QString &name = aAttributeList.at(i);
        traceSql([&] { return QStringLiteral("aAttributeList[%1] = ").arg(i) + TraceShown(name); });
        const int k = int(qv::text::indexOfIgnoringCase(slAttributes, name));
        if (k < 0)
            continue;
        ++siAttributes;
        if (siAttributes > 1)
            columns += QLatin1String(", ");
        columns += slAssignedFields.value(k) + QLatin1String(" AS ") + columnAlias(slAttributes.at(k));
    }
    return columns;
}

void TDMLinkLdap::continueSearch(int aConnectionId)
{
    TLdapConnection *connection = Connection(aConnectionId);
    if (!connection || !connection->isSearching())
        return;
    try {
        TLdapSearchRun &run = connection->search();
        while (run.sent < run.recordsReturn) {
            if (!ipwIPDLdap->isConnected(aConnectionId)) {
                settleRowCount(connection);
                endSearch(connection);
                return;
            }
            // A client that does not read holds the entries here, as rows, not as
            // encoded bytes in the listener; its ready-to-send event goes on.
            if (ipwIPDLdap->unsentBytes(aConnectionId) > qv::net::TcpDaemon::maxUnsentBytes) {
                connection->setAwaitingDrain(true);
                return;
            }
            if (run.nextRow >= run.rows.size()) {
                if (!run.cursor) {
                    run.recordsReturn = run.sent; // the rows ran out before the count said
                    break;
                }
                // Between batches the other connections get their turn: a client that
                // takes everything at once would otherwise hold the one thread until
                // its output bound is reached.
                if (!run.yielded) {
                    run.yielded = true;
                    QMetaObject::invokeMethod(
                        this, [this, aConnectionId] { continueSearch(aConnectionId); }, Qt::QueuedConnection);
                    return;
                }
                run.yielded = false;
                readBatch(run);
                if (run.rowCount >= 0)
                    countKnown(run, true);
                if (run.sent >= run.recordsReturn)
                    break;
            }
            sendEntry(aConnectionId, run);
            ++run.nextRow;
            ++run.sent;
            if (run.delayMs != 0) {
                connection->pause(run.delayMs);
                return;
            }
        }
        const int messageId = run.messageId;
        endSearch(connection);
        finishSearch(aConnectionId, messageId);
    } catch (const std::exception &e) {
        // Entries sent stay sent; the connection stays open, as after an error of its
        // data-in event.
        endSearchRun(connection);
        ipwIPDLdap->reportHandlerException(aConnectionId, "OnDataIn", QString::fromUtf8(e.what()));
    }
}

// The allocator keeps what it freed for the next request; after a search that read
// more than a few MiB, what is free goes back to the system once the event is over
// (the listener frees the connection's sent output after it).
void TDMLinkLdap::endSearch(TLdapConnection *connection)
{
    const bool large = connection->isSearching() && connection->search().bytesRead > TrimAfterSearchBytes;
    connection->endSearch();
    if (large)
        QTimer::singleShot(0, this, [] { malloc_trim(0); });
}

void TDMLinkLdap::sendEntry(int aConnectionId, const TLdapSearchRun &run)
{
    static const QString kMissing;
    const QStringList &values = run.rows.at(run.nextRow);
    TLdapRow row;
    row.reserve(run.fieldNames.size());
    for (int i = 0; i < run.fieldNames.size(); ++i) {
        const QString &name = run.fieldNames.at(i);
        const QString &value = i < values.size() ? values.at(i) : kMissing;
        if (run.localId >= 1 && kTelephoneAttributes.contains(name))
            row.append(TLdapRowItem{name, DMDbi->NumberToTranslate(value, run.localId)});
        else if (run.replaceUmlaute && CheckForUmlaute(value))
            row.append(TLdapRowItem{name, ReplaceUmlaute(value)});
        else
            row.append(TLdapRowItem{name, value});
    }
    traceSql([&] { return QStringLiteral("Record: %1.").arg(run.sent + 1); });
    traceSql([&] { return QStringLiteral("LDAPSendQueryResponse(QueResult) ASCII:"); });
    traceSql([&] { return TzxLDAP::RowToLine(row); });
    const QByteArray entry = zxLDAP->LDAPSendQueryResponse(row);
    if (isTraceSqlOn()) {
        traceSql([&] { return QStringLiteral("Retval von LDAPSendQueryResponse() HEX: %1 Byte").arg(entry.size()); });
        for (const QString &line : HexDumpLines(entry))
            traceSql([&] { return line; });
    }
    ipwIPDLdap->send(aConnectionId, entry);
}

void TDMLinkLdap::finishSearch(int aConnectionId, int aMessageId)
{
    traceSql([&] { return QStringLiteral("SendQueryResponseDone() an MessageId: %1").arg(aMessageId); });
    traceSql([&] { return QStringLiteral("Sende ResponseDone(), UnBindResponse() and Disconnect() ..."); });
    ipwIPDLdap->send(aConnectionId, zxLDAP->SendQueryResponseDone(aMessageId));
    ipwIPDLdap->send(aConnectionId, zxLDAP->SendUnBindResponse(aMessageId));
    ipwIPDLdap->disconnect(aConnectionId);
    traceSql([&] { return QStringLiteral("SearchResult() Ende"); });
}

void TDMLinkLdap::abortSearch(int aConnectionId, int aMessageId)
{
    traceSql([&] { return QStringLiteral("Sende UnBindResponse() and Disconnect() ..."); });
    ipwIPDLdap->send(aConnectionId, zxLDAP->SendUnBindResponse(aMessageId));
    ipwIPDLdap->disconnect(aConnectionId);
}
