/*
 * Writes the LDAP traffic log: a row per request, its completion with the answer, and a later
 * record count, each addressed by the row's ID. A write that meets a lock is queued in order, and
 * an insert queued this way hands out a provisional negative id. m_provisionalIds and
 * m_provisionalLocalIds map that id to the real ID and the LocalID, so a completion that follows
 * can be answered at once and written behind its insert. Any other failure loses its row, with one
 * history line per episode of failures. Old rows are purged in batches, one per turn of the event
 * loop.
 */
#include "ddbi.h"

#include "historylog.h"

#include "dbdialect.h"
#include "reporting.h"
#include "tablelayouts.h"
#include "tracesink.h"

#include <QDateTime>
#include <QTimer>

#include <exception>
#include <limits>
#include <utility>

using namespace configdb::field;

namespace {

const QString trafficTable = QString::fromLatin1(configdb::kMLdapTraffic);
// Rows whose request date lies this many calendar days back or more are purged.
constexpr int keepTrafficDays = 90;

// The stored date-times are local times without a zone on both engines; a time
// handed over in another zone would otherwise shift the date part the purge reads.
QDateTime asLocal(const QDateTime &time)
{
    return time.isValid() ? time.toLocalTime() : time;
}

// Milliseconds from request to answer as the 32-bit value the log keeps; a delay
// beyond its range is kept at its largest value rather than wrapping round.
int delayMs(const QDateTime &request, const QDateTime &answer)
{
    // A row whose Request reads as no valid date-time gets a delay of 0.
    if (!request.isValid())
        return 0;
    // qAbs keeps the delay positive when the answer lies before the request; a gap of
    // 3,000,000,000 ms is stored as 2147483647.
    const qint64 ms = qAbs(request.msecsTo(answer));
    return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
}
}

void TDMDbi::openTrafficTable()
{
    // A table that does not exist stays closed, so the insert below fails for it.
    if (TabLdapTraffic->exists() && !TabLdapTraffic->isOpen())
        TabLdapTraffic->open();
}

// After a failed write the table is closed, so the next write opens it afresh; also
// when the table went away while it was open. A failure of the closing itself must
// not hide the first error.
void TDMDbi::closeTrafficTableAfterError()
{
    try {
        TabLdapTraffic->close();
    } catch (const std::exception &error) {
        // Reported under the table's name and swallowed, so the caller goes on with the first
        // error.
        qv::reportException(error, trafficTable);
    }
}

static bool isLocked(const std::exception &error)
{
    // Only an engine error with the busy or table-locked code counts as a lock; every other
    // exception is a failure that loses the row.
    const auto *engine = dynamic_cast<const qv::DbEngineError *>(&error);
    return engine && (engine->errorCode() == qv::DbErrEngineBusy || engine->errorCode() == qv::DbErrTableLocked);
}

int TDMDbi::insertTrafficRow(const QString &ipAddress, const QDateTime &request, int localId)
{
    openTrafficTable();
    const auto state = TabLdapTraffic->state();
    // A record still in Edit or Insert state is posted first, so insert() does not start over an
    // unposted one.
    if (state == qv::DbTable::State::Edit || state == qv::DbTable::State::Insert)
        TabLdapTraffic->post();
    // A closed table (the log is missing) fails here, and the row is not written.
    TabLdapTraffic->insert();
    TabLdapTraffic->setValue(QLatin1String(kIpAddress), ipAddress);
    TabLdapTraffic->setValue(QLatin1String(kRequest), asLocal(request));
    TabLdapTraffic->setValue(QLatin1String(kLocalID), localId);
    TabLdapTraffic->post();
    // The ID the engine gave on post is what callers later pass to the completion and the record
    // count.
    return TabLdapTraffic->asInteger(QLatin1String(kID));
}

bool TDMDbi::completeTrafficRow(int rowId, int cId, int mId, const QString &suchString, int recordCount,
                                const QDateTime &answer, int *localId)
{
    openTrafficTable();
    // When no row has this ID, nothing is written and false is returned, though the table is still
    // closed below.
    const bool found = TabLdapTraffic->locate(QLatin1String(kID), rowId);
    const auto state = TabLdapTraffic->state();
    bool written = false;
    if (found && state != qv::DbTable::State::Edit && state != qv::DbTable::State::Insert) {
        if (localId)
            *localId = TabLdapTraffic->asInteger(QLatin1String(kLocalID));
        // The request time is read before edit, because the delay is computed from it.
        const QDateTime request = TabLdapTraffic->value(QLatin1String(kRequest)).toDateTime();
        TabLdapTraffic->edit();
        TabLdapTraffic->setValue(QLatin1String(kAnswer), answer);
        TabLdapTraffic->setValue(QLatin1String(kCId), cId);
        TabLdapTraffic->setValue(QLatin1String(kMId), mId);
        TabLdapTraffic->setValue(QLatin1String(kSearchString), suchString);
        TabLdapTraffic->setValue(QLatin1String(kRecordCount), recordCount);
        TabLdapTraffic->setValue(QLatin1String(kDelay), qlonglong(delayMs(request, answer)));
        TabLdapTraffic->post();
        written = true;
    }
    // Closed after each completion, found or not; the next write reopens it through
    // openTrafficTable.
    TabLdapTraffic->close();
    return written;
}

void TDMDbi::countTrafficRow(int rowId, int recordCount)
{
    openTrafficTable();
    const auto state = TabLdapTraffic->state();
    if (TabLdapTraffic->locate(QLatin1String(kID), rowId) && state != qv::DbTable::State::Edit
        && state != qv::DbTable::State::Insert) {
        TabLdapTraffic->edit();
        TabLdapTraffic->setValue(QLatin1String(kRecordCount), recordCount);
        TabLdapTraffic->post();
    }
    TabLdapTraffic->close();
}

int TDMDbi::PendingTrafficWrites() const
{
    return int(m_trafficQueue.size());
}

int TDMDbi::realTrafficId(int rowId) const
{
    // Ids below -1 are provisional: the real ID once the queued insert has been written, 0 while
    // it waits or after the maps were cleared. Example: -2 gives 0 before the flush and 57 after
    // the insert got 57.
    return rowId < -1 ? m_provisionalIds.value(rowId, 0) : rowId;
}

int TDMDbi::queueTraffic(TPendingTraffic entry)
{
    // Once the queue holds TrafficQueueLimit writes, further writes are dropped and counted; only
    // the first drop of an episode reaches the history.
    if (int(m_trafficQueue.size()) >= TrafficQueueLimit) {
        if (m_trafficDropped++ == 0) {
            historylog::write(
                QStringLiteral("Verkehrsprotokoll: Warteschlange voll (%1 Einträge), weitere Einträge werden verworfen")
                    .arg(TrafficQueueLimit));
        }
        return -1;
    }
    if (entry.kind == TPendingTraffic::Kind::Insert) {
        entry.rowId = m_nextProvisionalId;
        // Provisional ids run -2, -3, … and start again at -2 after the smallest int.
        m_nextProvisionalId = m_nextProvisionalId == std::numeric_limits<int>::min() ? -2 : m_nextProvisionalId - 1;
        // The ids a connection may still hand back are those of its own request: the
        // table of them is only ever as large as a few queues' worth.
        if (m_provisionalLocalIds.size() > 2 * TrafficQueueLimit) {
            // Beyond 20000 known ids both maps are emptied; an id handed out before then resolves
            // to 0, and its completion and count are dropped.
            m_provisionalLocalIds.clear();
            m_provisionalIds.clear();
        }
        // Kept so WriteSearchRequestToLog can answer with the LocalID before the row exists.
        m_provisionalLocalIds.insert(entry.rowId, entry.localId);
    }
    const int id = entry.rowId;
    m_trafficQueue.push_back(std::move(entry));
    // Only started when idle, so a retry already pending is not pushed back.
    if (!m_trafficRetryTimer->isActive())
        m_trafficRetryTimer->start(TrafficRetryMs);
    return id;
}

void TDMDbi::flushTrafficQueue()
{
    // A long queue goes out a slice at a time, the other events between the slices.
    for (int written = 0; !m_trafficQueue.empty(); ++written) {
        // After 100 writes the timer restarts at 0 and other events run between slices: 250
        // waiting writes go out as 100, 100 and 50.
        if (written == TrafficFlushRows) {
            m_trafficRetryTimer->start(0);
            return;
        }
        // The entry stays at the front until it is written or lost, so a lock keeps the order.
        const TPendingTraffic &entry = m_trafficQueue.front();
        try {
            switch (entry.kind) {
            case TPendingTraffic::Kind::Insert:
                // Later Complete and Count entries with this provisional id find the real ID
                // through this mapping.
                m_provisionalIds.insert(entry.rowId, insertTrafficRow(entry.ipAddress, entry.request, entry.localId));
                break;
            case TPendingTraffic::Kind::Complete:
                // An id of 0 or less means its insert is not mapped; the completion is dropped
                // without a trace.
                if (const int id = realTrafficId(entry.rowId); id > 0)
                    completeTrafficRow(id, entry.cId, entry.mId, entry.suchString, entry.recordCount, entry.answer,
                                       nullptr);
                break;
            case TPendingTraffic::Kind::Count:
                if (const int id = realTrafficId(entry.rowId); id > 0)
                    countTrafficRow(id, entry.recordCount);
                break;
            }
            // Each success ends a failure episode, if one is open.
            trafficWritten();
        } catch (const std::exception &error) {
            closeTrafficTableAfterError();
            if (isLocked(error)) {
                // Nothing is popped: the same entry is tried first at the next retry.
                m_trafficRetryTimer->start(TrafficRetryMs);
                return;
            }
            qv::reportException(error, QStringLiteral("Verkehrsprotokoll"));
            CheckConnectionAfter(error);
            // The entry is popped below and its row counted as lost.
            trafficFailed(error, "Verkehrsprotokoll");
        }
        m_trafficQueue.pop_front();
    }
    // The queue is empty here; the drops of the full-queue episode are reported once and the
    // counter reset.
    if (m_trafficDropped > 0) {
        historylog::write(QStringLiteral("Verkehrsprotokoll: Warteschlange abgearbeitet, %1 Einträge verworfen")
                              .arg(m_trafficDropped));
        m_trafficDropped = 0;
    }
}

void TDMDbi::trafficFailed(const std::exception &error, const char *)
{
    ++m_trafficLost;
    // Later failures of the same episode are only counted, for the line trafficWritten writes.
    if (m_trafficFailing)
        return;
    m_trafficFailing = true;
    historylog::write(QStringLiteral("Verkehrsprotokoll: Schreiben gescheitert: %1")
                          .arg(QString::fromUtf8(error.what()).simplified()));
}

void TDMDbi::trafficWritten()
{
    if (!m_trafficFailing)
        return;
    historylog::write(
        QStringLiteral("Verkehrsprotokoll: Schreiben wieder möglich, %1 Einträge verloren").arg(m_trafficLost));
    m_trafficFailing = false;
    m_trafficLost = 0;
}

int TDMDbi::WriteRequestToLog(const QString &aIpAddress, const QDateTime &dtRequest, int aLocalID)
{
    int result = -1;
    const auto queued = [&] {
        TPendingTraffic entry;
        entry.kind = TPendingTraffic::Kind::Insert;
        entry.ipAddress = aIpAddress;
        entry.request = dtRequest;
        entry.localId = aLocalID;
        return queueTraffic(std::move(entry));
    };
    // While writes wait, a new insert goes behind them even if the table is free, so rows keep
    // their order; the caller gets a provisional id.
    if (!m_trafficQueue.empty()) {
        result = queued(); // behind the rows that wait, in order
    } else {
        try {
            result = insertTrafficRow(aIpAddress, dtRequest, aLocalID);
            trafficWritten();
        } catch (const std::exception &error) {
            closeTrafficTableAfterError();
            if (isLocked(error)) {
                // The caller gets a provisional id below -1 instead of the real ID.
                result = queued();
            } else {
                qv::reportException(error, QStringLiteral("WriteRequestToLog"));
                CheckConnectionAfter(error);
                trafficFailed(error, "WriteRequestToLog");
                // -1 tells the caller the request has no row.
                result = -1;
            }
        }
    }
    traceLdapTo(traceSink, [&] { return QStringLiteral("WriteRequestToLog Ergebnis: %1").arg(result); });
    return result;
}

int TDMDbi::WriteSearchRequestToLog(int aRecordId, int aCId, int aMId, const QString &aSuchString, int aRecordCount)
{
    // The answer time is taken now, not when a queued completion is written, so the delay reflects
    // the reply.
    const QDateTime dtAnswer = QDateTime::currentDateTime();
    int result = 0;
    TPendingTraffic entry;
    entry.kind = TPendingTraffic::Kind::Complete;
    entry.rowId = aRecordId;
    entry.answer = dtAnswer;
    entry.cId = aCId;
    entry.mId = aMId;
    entry.suchString = aSuchString;
    entry.recordCount = aRecordCount;
    const int rowId = realTrafficId(aRecordId);
    // A provisional id whose insert has not been written yet.
    if (aRecordId < -1 && rowId <= 0) {
        // Its insert still waits: the completion waits behind it, and the LocalID is the
        // one the request gave.
        if (m_provisionalLocalIds.contains(aRecordId)) {
            result = m_provisionalLocalIds.value(aRecordId);
            queueTraffic(std::move(entry));
        }
    } else {
        // The entry carries the real ID from here on, so its write no longer depends on the maps.
        entry.rowId = rowId;
        try {
            if (!m_trafficQueue.empty()) {
                // Behind the rows that wait; the row itself is read (reads do not wait).
                openTrafficTable();
                // A row that is not found gives 0 and queues nothing.
                if (TabLdapTraffic->locate(QLatin1String(kID), rowId)) {
                    result = TabLdapTraffic->asInteger(QLatin1String(kLocalID));
                    queueTraffic(std::move(entry));
                }
                TabLdapTraffic->close();
            } else {
                // Sets result to the LocalID as soon as the row is found; when none is found
                // result stays 0.
                completeTrafficRow(rowId, aCId, aMId, aSuchString, aRecordCount, dtAnswer, &result);
                trafficWritten();
            }
        } catch (const std::exception &error) {
            closeTrafficTableAfterError();
            if (isLocked(error)) {
                // When the lock struck at post, result already holds the LocalID, and the queued
                // entry writes the row later.
                queueTraffic(std::move(entry));
            } else {
                qv::reportException(error, QStringLiteral("WriteSearchRequestToLog"));
                CheckConnectionAfter(error);
                trafficFailed(error, "WriteSearchRequestToLog");
            }
        }
    }
    traceLdapTo(traceSink, [&] { return QStringLiteral("WriteSearchRequestToLog Ergebnis: %1").arg(result); });
    return result;
}

void TDMDbi::WriteRecordCountToLog(int aRecordId, int aRecordCount)
{
    TPendingTraffic entry;
    entry.kind = TPendingTraffic::Kind::Count;
    entry.rowId = aRecordId;
    entry.recordCount = aRecordCount;
    const int rowId = realTrafficId(aRecordId);
    // Waiting writes or a pending insert send the count to the queue; only positive ids and known
    // provisional ids are queued, others are dropped.
    if (!m_trafficQueue.empty() || (aRecordId < -1 && rowId <= 0)) {
        if (aRecordId > 0 || m_provisionalLocalIds.contains(aRecordId))
            queueTraffic(std::move(entry));
        return;
    }
    try {
        countTrafficRow(rowId, aRecordCount);
        trafficWritten();
    } catch (const std::exception &error) {
        closeTrafficTableAfterError();
        if (isLocked(error)) {
            // The real ID is queued, so the retry does not depend on the maps.
            entry.rowId = rowId;
            queueTraffic(std::move(entry));
            return;
        }
        qv::reportException(error, QStringLiteral("WriteRecordCountToLog"));
        CheckConnectionAfter(error);
        trafficFailed(error, "WriteRecordCountToLog");
    }
}

void TDMDbi::CloseOpenTables()
{
    try {
        TabLdapTraffic->close();
    } catch (const std::exception &error) {
        // Reported and swallowed: closing never raises to the caller.
        qv::reportException(error, QStringLiteral("CloseOpenTables"));
    }
}

int TDMDbi::VerifyRecordCountInTraffic()
{
    try {
        // The shared query may still be open from another statement; it is closed before its SQL
        // is replaced.
        if (QueUniversal->isOpen())
            QueUniversal->close();
        // The dialect builds the engine's own DELETE of at most PurgeBatchRows rows whose Request
        // lies keepTrafficDays or more back.
        QueUniversal->setSql(qv::dialect::purgeOlderThanDays(Database->engine(), trafficTable, QLatin1String(kID),
                                                             QLatin1String(kRequest), keepTrafficDays, PurgeBatchRows));
        return QueUniversal->execSql();
    } catch (const std::exception &error) {
        qv::reportException(error, QStringLiteral("VerifyRecordCountInTraffic"));
        CheckConnectionAfter(error);
        // A failure also checks the connection; -1 ends a running purge with -1.
        return -1;
    }
}

void TDMDbi::PurgeTraffic(std::function<void(int)> done)
{
    // A later call's done is dropped and never called.
    if (m_purgeRunning)
        return; // the purge under way takes the rows that are old now as well
    m_purgeRunning = true;
    m_purgeDeleted = 0;
    m_purgeDone = std::move(done);
    purgeStep();
}

// One batch per turn of the event loop: the searches and connections that wait go
// first.
void TDMDbi::purgeStep()
{
    const int deleted = VerifyRecordCountInTraffic();
    // A full batch means more old rows may be left: 25000 of them go as 10000, 10000 and 5000,
    // then done(25000).
    if (deleted == PurgeBatchRows) {
        m_purgeDeleted += deleted;
        QTimer::singleShot(0, this, [this] { purgeStep(); });
        return;
    }
    // A failed batch gives -1 even after earlier batches deleted rows; the sum is capped at the
    // largest int.
    const int total = deleted < 0 ? -1 : int(qMin<qint64>(m_purgeDeleted + deleted, std::numeric_limits<int>::max()));
    m_purgeRunning = false;
    // m_purgeDone is emptied before the call, so a done that starts a new purge keeps that purge's
    // callback.
    if (const auto done = std::exchange(m_purgeDone, {}))
        done(total);
}
