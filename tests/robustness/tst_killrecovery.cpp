// SIGKILL while telephone look-ups with the traffic log run: after a restart the
// SQLite database passes its integrity check, the service answers again, and every
// traffic row of a search that was answered before the kill is there, completed.
#include "robustsupport.h"
#include "tablelayouts.h"

#include "dbdatabase.h"

#include <QSqlQuery>
#include <QtTest>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using qv::DbDatabase;

namespace {

const std::vector<std::string> kPrefixes{"Sch", "Mü", "Be", "Wa", "Kr", "Jü", "Ha"};
constexpr int kRounds = 3;

// An answered search as the traffic log keeps it: its prefix and the rows it found.
using AnsweredSearch = std::pair<std::string, long>;

QString integrityCheck(VundSrvRunner &srv)
{
    QString result;
    srv.withDatabase([&result](qv::DbDatabase &db) {
        QSqlQuery q(db.connection());
        if (q.exec(QStringLiteral("PRAGMA integrity_check")))
            while (q.next())
                result += q.value(0).toString();
    });
    return result;
}

// The completed traffic rows: search text and row count.
QList<QPair<QString, int>> completedTrafficRows(VundSrvRunner &srv)
{
    QList<QPair<QString, int>> rows;
    srv.withDatabase([&rows](qv::DbDatabase &db) {
        QSqlQuery q(db.connection());
        q.exec(QStringLiteral("SELECT SearchString, RecordCount FROM MLdapTraffic WHERE Answer IS NOT NULL"));
        while (q.next())
            rows << qMakePair(q.value(0).toString(), q.value(1).toInt());
    });
    return rows;
}

// How many rows belong to searches of this prefix with this row count.
int rowsOf(const QList<QPair<QString, int>> &rows, const AnsweredSearch &search)
{
    const QString mark = QLatin1Char('=') + QString::fromStdString(search.first) + QLatin1Char('*');
    int n = 0;
    for (const auto &row : rows)
        n += row.first.contains(mark) && row.second == search.second ? 1 : 0;
    return n;
}
}

class TestKillRecovery : public QObject
{
    Q_OBJECT
private slots:
    void killDuringLoggedSearches()
    {
        VundSrvRunner srv(DbDatabase::Engine::SQLite);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        QVERIFY2(robust::fillSampleDirectory(srv), qPrintable(srv.errorText()));
        QVERIFY(srv.setField(QLatin1String(configdb::kMLinkLdap), QLatin1String(configdb::field::kLog),
                             QStringLiteral("T")));
        QVERIFY2(srv.start(), srv.standardError().constData());

        std::map<AnsweredSearch, int> answered; // over all rounds
        for (int round = 0; round < kRounds; ++round) {
            std::mutex lock;
            std::condition_variable answeredMore;
            int answeredThisRound = 0;
            std::atomic<bool> stop = false;
            bench::LoadConfig config;
            config.port = srv.ldapPort();
            config.clients = 4;
            config.seconds = 30; // ended by the kill long before
            config.timeoutMs = 2000;
            config.prefixes = kPrefixes;
            config.seed = unsigned(round + 1);
            config.stop = &stop;
            config.onAnswered = [&](const std::string &prefix, long entries) {
                std::lock_guard guard(lock);
                ++answered[{prefix, entries}];
                ++answeredThisRound;
                answeredMore.notify_all();
            };
            std::thread load([&config] { bench::runLoad(config); });

            // Kill in the middle of the traffic, after a number of answers that
            // differs from round to round.
            const int killAfter = 40 + 37 * round;
            {
                std::unique_lock guard(lock);
                answeredMore.wait_for(guard, std::chrono::seconds(20), [&] { return answeredThisRound >= killAfter; });
            }
            srv.process().kill();
            stop = true;
            QVERIFY(srv.waitForExit(10000));
            load.join(); // the clients give up on the dead service
            QVERIFY2(answeredThisRound >= killAfter, "the look-ups did not get going");

            QVERIFY2(srv.start(), srv.standardError().constData());
            QVERIFY(srv.waitForHistory(QStringLiteral("LDAP-Server: Gestartet auf Port"), round + 2));
            QCOMPARE(integrityCheck(srv), QStringLiteral("ok"));
            QString why;
            QVERIFY2(robust::lookupAnswered(srv.ldapPort(), &why), qPrintable(why));

            const QList<QPair<QString, int>> rows = completedTrafficRows(srv);
            QVERIFY(!rows.isEmpty());
            if (round == 0)
                qInfo("a traffic row: %s, %d rows", qPrintable(rows.first().first), rows.first().second);
            for (const auto &[search, count] : answered) {
                QVERIFY2(
                    rowsOf(rows, search) >= count,
                    qPrintable(QStringLiteral("round %1: %2 answered searches for %3 with %4 rows, %5 traffic rows")
                                   .arg(round)
                                   .arg(count)
                                   .arg(QString::fromStdString(search.first))
                                   .arg(search.second)
                                   .arg(rowsOf(rows, search))));
            }
        }
        QCOMPARE(srv.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestKillRecovery)
#include "tst_killrecovery.moc"
