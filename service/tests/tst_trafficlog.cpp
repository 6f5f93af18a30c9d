// The traffic log of the service's database module on a real database: one row per
// admitted connection, completed by the search, purged after 90 calendar days.

#include "ddbi.h"
#include "historytexts.h"
#include "tracerecorder.h"

#include "dbquery.h"
#include "tablelayouts.h"
#include "testdatabase.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QSqlQuery>
#include <QTimeZone>
#include <QtTest>

#include <limits>
#include <memory>

using qv::DbDatabase;

namespace {

struct Row
{
    QString ipAddress;
    QDateTime request;
    int localId = -1;
    QDateTime answer;
    QVariant cId, mId, recordCount, delay;
    QString searchString;
};

// A connected database module on a fresh database, with or without the traffic table.
class Fixture
{
public:
    explicit Fixture(DbDatabase::Engine engine, bool withTable = true) : db(engine)
    {
        if (!db.isValid())
            return;
        // The history lines of failed writes go to the test's own folder.
        dbi.strDirectoryVund = db.binFolder() + QLatin1Char('/');
        DMDbi = &dbi;
        db.configure(*dbi.Session, *dbi.Database);
        dbi.traceSink = &trace;
        dbi.Session->open();
        dbi.Database->open();
        if (withTable)
            createTable();
    }
    ~Fixture() { DMDbi = nullptr; }
    bool isValid() const { return db.isValid() && dbi.IsConnected(); }
    void createTable() { dbi.Database->createTable(configdb::tableLayout(configdb::kMLdapTraffic)); }

    // Read through a query of its own, so nothing depends on the component's state.
    std::optional<Row> row(int id)
    {
        QSqlQuery q(dbi.Database->connection());
        q.prepare("SELECT IpAddress, Request, LocalID, Answer, CId, MId, SearchString, RecordCount, Delay "
                  "FROM MLdapTraffic WHERE ID = ?");
        q.addBindValue(id);
        if (!q.exec() || !q.next())
            return std::nullopt;
        auto time = [](const QVariant &v) {
            return v.typeId() == QMetaType::QDateTime ? v.toDateTime()
                                                      : QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
        };
        return Row{q.value(0).toString(),
                   time(q.value(1)),
                   q.value(2).toInt(),
                   time(q.value(3)),
                   q.value(4),
                   q.value(5),
                   q.value(7),
                   q.value(8),
                   q.value(6).toString()};
    }
    int rowCount()
    {
        QSqlQuery q(dbi.Database->connection());
        return q.exec("SELECT COUNT(*) FROM MLdapTraffic") && q.next() ? q.value(0).toInt() : -1;
    }

    qv::testing::TestDatabase db;
    TDMDbi dbi;
    TRecordingTrace trace{true, true, false};
};

#define FIXTURE(name, ...)                           \
    QFETCH(DbDatabase::Engine, engine);              \
    QV_SKIP_UNLESS_AVAILABLE(engine);                \
    Fixture name(engine __VA_OPT__(, ) __VA_ARGS__); \
    QVERIFY2(name.isValid(), qPrintable(name.db.errorText()))
} // namespace

class TestTrafficLog : public QObject
{
    Q_OBJECT
private slots:
    // One admitted connection with one search: the row gets every field, the table
    // stays open between request and search and is closed after the search.
    void requestAndSearchCompleteOneRow_data() { qv::testing::addEngineRows(); }
    void requestAndSearchCompleteOneRow()
    {
        FIXTURE(f);
        const QDateTime request = QDateTime::currentDateTime().addMSecs(-1500);
        const int id = f.dbi.WriteRequestToLog("192.168.1.10", request, 3);
        QVERIFY(id >= 1);
        QVERIFY(f.dbi.TabLdapTraffic->isOpen());
        QCOMPARE(f.trace.ldap, QStringList{QString("WriteRequestToLog Ergebnis: %1").arg(id)});

        const QDateTime before = QDateTime::currentDateTime();
        QCOMPARE(f.dbi.WriteSearchRequestToLog(id, 17, 2, "(|(sn=Mül*)(cn=Mül*))", 5), 3);
        const QDateTime after = QDateTime::currentDateTime();
        QVERIFY(!f.dbi.TabLdapTraffic->isOpen());
        QCOMPARE(f.trace.ldap.last(), QString("WriteSearchRequestToLog Ergebnis: 3"));

        const auto row = f.row(id);
        QVERIFY(row);
        QCOMPARE(row->ipAddress, QString("192.168.1.10"));
        QCOMPARE(row->request, request);
        QCOMPARE(row->localId, 3);
        QVERIFY(row->answer >= before.addMSecs(-1) && row->answer <= after);
        QCOMPARE(row->cId.toInt(), 17);
        QCOMPARE(row->mId.toInt(), 2);
        QCOMPARE(row->searchString, QString("(|(sn=Mül*)(cn=Mül*))"));
        QCOMPARE(row->recordCount.toInt(), 5);
        QCOMPARE(row->delay.toLongLong(), row->request.msecsTo(row->answer));
        QVERIFY(row->delay.toLongLong() >= 1500);
        QCOMPARE(f.rowCount(), 1);
    }

    // The log keeps 20 characters of the address and 36 of the filter text; umlauts
    // count as one character each.
    void longTextsAreCut_data() { qv::testing::addEngineRows(); }
    void longTextsAreCut()
    {
        FIXTURE(f);
        const QString ipv6 = "2001:0db8:85a3:0000:0000:8a2e:0370:7334";
        const QString filter = "(&(sn=Müller*)(givenName=Jürgen*)(o=Firma Ä))";
        QVERIFY(filter.size() > 36);
        const QString filter50 = filter + QString(50 - filter.size(), QChar('x'));
        QCOMPARE(filter50.size(), 50);

        const int id = f.dbi.WriteRequestToLog(ipv6, QDateTime::currentDateTime(), 0);
        QVERIFY(id >= 1);
        QCOMPARE(f.dbi.WriteSearchRequestToLog(id, 1, 1, filter50, 0), 0); // no profile
        const auto row = f.row(id);
        QVERIFY(row);
        QCOMPARE(row->ipAddress, ipv6.left(20));
        QCOMPARE(row->searchString, filter50.left(36));
        QCOMPARE(row->localId, 0);
    }

    // Overlapping connections: each search completes the row whose id it is given; a
    // later search on the same row overwrites its answer; an unknown id writes nothing.
    void eachSearchCompletesItsOwnRow_data() { qv::testing::addEngineRows(); }
    void eachSearchCompletesItsOwnRow()
    {
        FIXTURE(f);
        const QDateTime now = QDateTime::currentDateTime();
        const int first = f.dbi.WriteRequestToLog("10.0.0.1", now.addMSecs(-400), 1);
        const int second = f.dbi.WriteRequestToLog("10.0.0.2", now.addMSecs(-200), 2);
        QVERIFY(first >= 1 && second >= 1 && first != second);

        QCOMPARE(f.dbi.WriteSearchRequestToLog(second, 22, 5, "(cn=zwei*)", 20), 2);
        QCOMPARE(f.dbi.WriteSearchRequestToLog(first, 11, 4, "(cn=eins*)", 10), 1);
        const auto a = f.row(first);
        const auto b = f.row(second);
        QVERIFY(a && b);
        QCOMPARE(a->ipAddress, QString("10.0.0.1"));
        QCOMPARE(b->ipAddress, QString("10.0.0.2"));
        QCOMPARE((QList<int>{a->cId.toInt(), a->mId.toInt(), a->recordCount.toInt()}), (QList<int>{11, 4, 10}));
        QCOMPARE((QList<int>{b->cId.toInt(), b->mId.toInt(), b->recordCount.toInt()}), (QList<int>{22, 5, 20}));
        QCOMPARE(a->searchString, QString("(cn=eins*)"));
        QCOMPARE(b->searchString, QString("(cn=zwei*)"));
        QCOMPARE(a->delay.toLongLong(), a->request.msecsTo(a->answer));
        QCOMPARE(b->delay.toLongLong(), b->request.msecsTo(b->answer));

        QCOMPARE(f.dbi.WriteSearchRequestToLog(first, 11, 6, "(cn=drei*)", 3), 1);
        QCOMPARE(f.row(first)->mId.toInt(), 6);
        QCOMPARE(f.row(first)->searchString, QString("(cn=drei*)"));
        QCOMPARE(f.row(second)->mId.toInt(), 5);

        for (int unknown : {-1, 0, second + 100}) {
            QCOMPARE(f.dbi.WriteRequestToLog("10.0.0.3", now, 0) >= 1, true); // leaves the table open
            QCOMPARE(f.dbi.WriteSearchRequestToLog(unknown, 9, 9, "(cn=nix*)", 9), 0);
            QVERIFY(!f.dbi.TabLdapTraffic->isOpen());
        }
        QCOMPARE(f.rowCount(), 5);
        QCOMPARE(f.row(second)->searchString, QString("(cn=zwei*)"));
    }

    // The delay is kept as a 32-bit count of milliseconds: a row answered more than
    // 24.8 days after its request keeps the largest value instead of wrapping round to
    // a negative one; a request time after the answer (the clock was set back) still
    // gives the distance between the two.
    void delayStaysInItsRange_data() { qv::testing::addEngineRows(); }
    void delayStaysInItsRange()
    {
        FIXTURE(f);
        const int old = f.dbi.WriteRequestToLog("10.0.0.1", QDateTime::currentDateTime().addDays(-30), 0);
        QCOMPARE(f.dbi.WriteSearchRequestToLog(old, 1, 2, "(cn=alt*)", 0), 0);
        QCOMPARE(f.row(old)->delay.toLongLong(), qlonglong(std::numeric_limits<int>::max()));

        const int ahead = f.dbi.WriteRequestToLog("10.0.0.2", QDateTime::currentDateTime().addSecs(5), 0);
        QCOMPARE(f.dbi.WriteSearchRequestToLog(ahead, 1, 2, "(cn=vor*)", 0), 0);
        const auto row = f.row(ahead);
        QCOMPARE(row->delay.toLongLong(), row->answer.msecsTo(row->request));
        QVERIFY(row->delay.toLongLong() > 4000);
    }

    // The end of a connection closes the table; the next request opens it again.
    void closeOpenTablesAndReopen_data() { qv::testing::addEngineRows(); }
    void closeOpenTablesAndReopen()
    {
        FIXTURE(f);
        const int first = f.dbi.WriteRequestToLog("10.0.0.1", QDateTime::currentDateTime(), 0);
        QVERIFY(f.dbi.TabLdapTraffic->isOpen());
        f.dbi.CloseOpenTables();
        QVERIFY(!f.dbi.TabLdapTraffic->isOpen());
        f.dbi.CloseOpenTables(); // nothing open: nothing happens
        const int second = f.dbi.WriteRequestToLog("10.0.0.2", QDateTime::currentDateTime(), 0);
        QCOMPARE(second, first + 1);
    }

    // A row of 90 calendar days ago goes whatever its hour; one of 89 days ago stays.
    // The test runs in several time zones (see CMakeLists.txt), so the purge meets
    // different hours of "now" and of the stored times; a request time handed over
    // in UTC counts by its local date.
    void purgeByCalendarDays_data() { qv::testing::addEngineRows(); }
    void purgeByCalendarDays()
    {
        // The reruns (CMakeLists.txt) name zones far from UTC. Without the zone's data
        // the C library quietly keeps UTC and a rerun would repeat the UTC run.
        const QByteArray zone = qgetenv("TZ");
        if (!zone.isEmpty()) {
            const QDateTime now = QDateTime::currentDateTime();
            const QTimeZone named(zone);
            if (!named.isValid() || now.offsetFromUtc() == 0 || now.offsetFromUtc() != named.offsetFromUtc(now))
                QV_SKIP_UNLESS_REQUIRED(qPrintable("TZ=" + zone + " is not in force (time-zone data missing?)"));
        }
        FIXTURE(f);
        const QDate today = QDate::currentDate();
        const QList<QDateTime> purged{
            QDateTime(today.addDays(-90), QTime(0, 0)), QDateTime(today.addDays(-90), QTime(12, 30)),
            QDateTime(today.addDays(-90), QTime(23, 59, 59, 999)),
            QDateTime(today.addDays(-90), QTime(23, 59, 59, 999)).toUTC(), QDateTime(today.addDays(-400), QTime(6, 0))};
        const QList<QDateTime> kept{QDateTime(today.addDays(-89), QTime(0, 0)),
                                    QDateTime(today.addDays(-89), QTime(0, 0)).toUTC(),
                                    QDateTime(today.addDays(-89), QTime(23, 59, 59, 999)),
                                    QDateTime(today, QTime(0, 0)), QDateTime::currentDateTime()};
        QList<int> keptIds;
        for (const QDateTime &time : purged)
            QVERIFY(f.dbi.WriteRequestToLog("10.1.1.1", time, 0) >= 1);
        for (const QDateTime &time : kept)
            keptIds << f.dbi.WriteRequestToLog("10.1.1.2", time, 0);
        f.dbi.CloseOpenTables();

        QCOMPARE(f.dbi.VerifyRecordCountInTraffic(), int(purged.size()));
        QCOMPARE(f.rowCount(), int(kept.size()));
        for (int id : keptIds)
            QVERIFY(f.row(id));
        QCOMPARE(f.dbi.VerifyRecordCountInTraffic(), 0);
        QVERIFY(f.trace.sql.isEmpty());
    }

    // Without the traffic table every operation gives its failure value, nothing
    // escapes, the purge leaves its QueryError line; once the table is there, the
    // next request writes again.
    void missingTable_data() { qv::testing::addEngineRows(); }
    void missingTable()
    {
        FIXTURE(f, false);
        QCOMPARE(f.dbi.WriteRequestToLog("10.0.0.1", QDateTime::currentDateTime(), 4), -1);
        QCOMPARE(f.dbi.WriteSearchRequestToLog(-1, 1, 1, "(cn=a*)", 0), 0);
        f.dbi.CloseOpenTables();
        QCOMPARE(f.trace.ldap, (QStringList{"WriteRequestToLog Ergebnis: -1", "WriteSearchRequestToLog Ergebnis: 0"}));
        QVERIFY(f.trace.sql.isEmpty());
        QCOMPARE(f.dbi.VerifyRecordCountInTraffic(), -1);
        QCOMPARE(f.trace.sql.size(), 1);
        QVERIFY2(f.trace.sql[0].startsWith("QueryError: "), qPrintable(f.trace.sql[0]));
        QVERIFY(!f.dbi.TabLdapTraffic->isOpen());

        f.createTable();
        const int id = f.dbi.WriteRequestToLog("10.0.0.1", QDateTime::currentDateTime(), 4);
        QVERIFY(id >= 1);
        QCOMPARE(f.dbi.WriteSearchRequestToLog(id, 1, 1, "(cn=a*)", 0), 4);
    }

    // The table goes away while it is open: the failed write closes it, and once the
    // table is back the next write opens it afresh.
    void tableLostWhileOpen_data() { qv::testing::addEngineRows(); }
    void tableLostWhileOpen()
    {
        FIXTURE(f);
        QVERIFY(f.dbi.WriteRequestToLog("10.0.0.1", QDateTime::currentDateTime(), 0) >= 1);
        QVERIFY(f.dbi.TabLdapTraffic->isOpen());
        QSqlQuery drop(f.dbi.Database->connection());
        QVERIFY(drop.exec("DROP TABLE MLdapTraffic"));

        QCOMPARE(f.dbi.WriteRequestToLog("10.0.0.2", QDateTime::currentDateTime(), 0), -1);
        QVERIFY(!f.dbi.TabLdapTraffic->isOpen());
        f.createTable();
        const int id = f.dbi.WriteRequestToLog("10.0.0.3", QDateTime::currentDateTime(), 6);
        QVERIFY(id >= 1);
        QCOMPARE(f.dbi.WriteSearchRequestToLog(id, 1, 1, "(cn=a*)", 0), 6);
    }

    // Writes that fail for another reason than a lock (a read-only database here) lose
    // their rows: one history line when the first fails, one with the number lost when
    // a write succeeds again.
    void failedWritesGoToTheHistory_data() { qv::testing::addEngineRows(); }
    void failedWritesGoToTheHistory()
    {
        FIXTURE(f);
        const auto readOnly = [&](bool on) {
            QSqlQuery q(f.dbi.Database->connection());
            return engine == DbDatabase::Engine::PostgreSQL
                       ? q.exec(on ? "SET default_transaction_read_only = on"
                                   : "SET default_transaction_read_only = off")
                       : q.exec(on ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF");
        };
        QVERIFY(readOnly(true));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(f.dbi.WriteRequestToLog("10.0.0.1", QDateTime::currentDateTime(), 0), -1);
        QStringList h = qv::testing::historyTexts(f.dbi.strDirectoryVund);
        QCOMPARE(h.size(), 1);
        QVERIFY2(h[0].startsWith("Verkehrsprotokoll: Schreiben gescheitert: "), qPrintable(h[0]));
        QVERIFY(readOnly(false));
        QVERIFY(f.dbi.WriteRequestToLog("10.0.0.1", QDateTime::currentDateTime(), 0) >= 1);
        h = qv::testing::historyTexts(f.dbi.strDirectoryVund);
        QCOMPARE(h.size(), 2);
        QCOMPARE(h[1], QString("Verkehrsprotokoll: Schreiben wieder möglich, 3 Einträge verloren"));
    }

    // Another connection's exclusive lock: the writes wait in the queue without waiting
    // for the lock, the completion behind its insert; a full queue drops what comes next,
    // and everything queued is written, in order, once the lock is gone.
    void lockedWritesWaitInTheQueue()
    {
        Fixture f(DbDatabase::Engine::SQLite);
        QVERIFY2(f.isValid(), qPrintable(f.db.errorText()));
        f.dbi.Database->setBusyTimeout(TDMDbi::WriteBusyTimeoutMs);
        {
            QSqlDatabase locker = QSqlDatabase::addDatabase("QSQLITE", "locker");
            locker.setDatabaseName(QDir(f.db.databaseFolder()).filePath("quorvalis.db"));
            QVERIFY(locker.open());
            QSqlQuery lock(locker);
            QVERIFY(lock.exec("BEGIN EXCLUSIVE"));

            QElapsedTimer clock;
            clock.start();
            const int first = f.dbi.WriteRequestToLog("10.0.0.1", QDateTime::currentDateTime().addMSecs(-40), 7);
            QVERIFY2(first < -1, qPrintable(QString::number(first)));
            QCOMPARE(f.dbi.WriteSearchRequestToLog(first, 5, 2, "(|(sn=A*)(cn=A*))", 3), 7);
            for (int i = 2; i < TDMDbi::TrafficQueueLimit; ++i)
                QVERIFY(f.dbi.WriteRequestToLog("10.0.0.2", QDateTime::currentDateTime(), 0) < -1);
            QCOMPARE(f.dbi.PendingTrafficWrites(), TDMDbi::TrafficQueueLimit);
            QCOMPARE(f.dbi.WriteRequestToLog("10.0.0.3", QDateTime::currentDateTime(), 0), -1);
            qInfo("%d writes queued under the lock in %lld ms", TDMDbi::TrafficQueueLimit, clock.elapsed());
            QCOMPARE(qv::testing::historyTexts(f.dbi.strDirectoryVund),
                     QStringList{
                         "Verkehrsprotokoll: Warteschlange voll (10000 Einträge), weitere Einträge werden verworfen"});
            QVERIFY(lock.exec("ROLLBACK"));
        }
        QSqlDatabase::removeDatabase("locker");
        QTRY_COMPARE_WITH_TIMEOUT(f.dbi.PendingTrafficWrites(), 0, 120000);
        QCOMPARE(f.rowCount(), TDMDbi::TrafficQueueLimit - 1);
        const auto row = f.row(1);
        QVERIFY(row);
        QCOMPARE(row->ipAddress, QString("10.0.0.1"));
        QCOMPARE(row->cId.toInt(), 5);
        QCOMPARE(row->recordCount.toInt(), 3);
        QVERIFY(row->delay.toLongLong() >= 40);
        QCOMPARE(qv::testing::historyTexts(f.dbi.strDirectoryVund).last(),
                 QString("Verkehrsprotokoll: Warteschlange abgearbeitet, 1 Einträge verworfen"));
    }
};

QTEST_GUILESS_MAIN(TestTrafficLog)
#include "tst_trafficlog.moc"
