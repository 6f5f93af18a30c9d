#include "ddbi.h"

#include "dbdialect.h"
#include "reporting.h"
#include "tablelayouts.h"
#include "tracesink.h"

#include <QDateTime>

#include <exception>
#include <limits>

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
    if (!request.isValid())
        return 0;
    const qint64 ms = qAbs(request.msecsTo(answer));
    return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
}

}

void TDMDbi::openTrafficTable()
{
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
        qv::reportException(error, trafficTable);
    }
}

int TDMDbi::WriteRequestToLog(const QString &aIpAddress, const QDateTime &dtRequest, int aLocalID)
{
    int result = -1;
    try {
        openTrafficTable();
        const auto state = TabLdapTraffic->state();
        if (state == qv::DbTable::State::Edit || state == qv::DbTable::State::Insert)
            TabLdapTraffic->post();
        // A closed table (the log is missing) fails here, and the row is not written.
        TabLdapTraffic->insert();
        TabLdapTraffic->setValue(QLatin1String(kIpAddress), aIpAddress);
        TabLdapTraffic->setValue(QLatin1String(kRequest), asLocal(dtRequest));
        TabLdapTraffic->setValue(QLatin1String(kLocalID), aLocalID);
        TabLdapTraffic->post();
        result = TabLdapTraffic->asInteger(QLatin1String(kID));
    } catch (const std::exception &error) {
        closeTrafficTableAfterError();
        qv::reportException(error, QStringLiteral("WriteRequestToLog"));
        result = -1;
    }
    traceLdapTo(traceSink, [&] { return QStringLiteral("WriteRequestToLog Ergebnis: %1").arg(result); });
    return result;
}

int TDMDbi::WriteSearchRequestToLog(int aRecordId, int aCId, int aMId, const QString &aSuchString,
                                    int aRecordCount)
{
    const QDateTime dtAnswer = QDateTime::currentDateTime();
    int result = 0;
    try {
        openTrafficTable();
        const bool found = TabLdapTraffic->locate(QLatin1String(kID), aRecordId);
        const auto state = TabLdapTraffic->state();
        if (found && state != qv::DbTable::State::Edit && state != qv::DbTable::State::Insert) {
            const QDateTime request = TabLdapTraffic->value(QLatin1String(kRequest)).toDateTime();
            TabLdapTraffic->edit();
            TabLdapTraffic->setValue(QLatin1String(kAnswer), dtAnswer);
            TabLdapTraffic->setValue(QLatin1String(kCId), aCId);
            TabLdapTraffic->setValue(QLatin1String(kMId), aMId);
            TabLdapTraffic->setValue(QLatin1String(kSearchString), aSuchString);
            TabLdapTraffic->setValue(QLatin1String(kRecordCount), aRecordCount);
            TabLdapTraffic->setValue(QLatin1String(kDelay), qlonglong(delayMs(request, dtAnswer)));
            TabLdapTraffic->post();
            result = TabLdapTraffic->asInteger(QLatin1String(kLocalID));
        }
        TabLdapTraffic->close();
    } catch (const std::exception &error) {
        closeTrafficTableAfterError();
        qv::reportException(error, QStringLiteral("WriteSearchRequestToLog"));
    }
    traceLdapTo(traceSink, [&] { return QStringLiteral("WriteSearchRequestToLog Ergebnis: %1").arg(result); });
    return result;
}

void TDMDbi::WriteRecordCountToLog(int aRecordId, int aRecordCount)
{
    try {
        openTrafficTable();
        const auto state = TabLdapTraffic->state();
        if (TabLdapTraffic->locate(QLatin1String(kID), aRecordId) && state != qv::DbTable::State::Edit
            && state != qv::DbTable::State::Insert) {
            TabLdapTraffic->edit();
            TabLdapTraffic->setValue(QLatin1String(kRecordCount), aRecordCount);
            TabLdapTraffic->post();
        }
        TabLdapTraffic->close();
    } catch (const std::exception &error) {
        closeTrafficTableAfterError();
        qv::reportException(error, QStringLiteral("WriteRecordCountToLog"));
    }
}

void TDMDbi::CloseOpenTables()
{
    try {
        TabLdapTraffic->close();
    } catch (const std::exception &error) {
        qv::reportException(error, QStringLiteral("CloseOpenTables"));
    }
}

int TDMDbi::VerifyRecordCountInTraffic()
{
    try {
        if (QueUniversal->isOpen())
            QueUniversal->close();
        QueUniversal->setSql(qv::dialect::purgeOlderThanDays(Database->engine(), trafficTable, QLatin1String(kRequest),
                                                             keepTrafficDays));
        return QueUniversal->execSql();
    } catch (const std::exception &error) {
        qv::reportException(error, QStringLiteral("VerifyRecordCountInTraffic"));
        return -1;
    }
}
