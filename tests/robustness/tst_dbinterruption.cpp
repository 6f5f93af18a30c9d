// The running VundSrv when its database is interrupted as it is in operation: the
// PostgreSQL test server restarted or stopped under look-ups, the SQLite file locked by
// another program's exclusive transaction, removed or replaced, and a purge of many old
// traffic rows. The service stays up, says so in its history and answers again without
// a restart.
#include "robustsupport.h"

#include "dbdatabase.h"
#include "qvexception.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <unistd.h>

using qv::DbDatabase;

namespace {

// The test server as tools/pg-start.sh runs it: its folder, and pg_ctl as its user.
QString pgDataFolder()
{
    const QString configured = qEnvironmentVariable("QUORVALIS_TEST_PGDIR");
    if (!configured.isEmpty())
        return configured;
    return QStringLiteral("/tmp/quorvalis-pg-%1").arg(qEnvironmentVariable("QUORVALIS_TEST_PGPORT"));
}

QString pgCtlProgram()
{
    const QString bin = qEnvironmentVariable("PGBIN", QStringLiteral("/usr/lib/postgresql/15/bin"));
    return QDir(bin).filePath(QStringLiteral("pg_ctl"));
}

// Runs pg_ctl on the test server that the environment names, and only that one.
bool pgCtl(const QStringList &arguments, QString *output = nullptr)
{
    QStringList args{QStringLiteral("-D"), pgDataFolder(), QStringLiteral("-l"),
                     pgDataFolder() + QStringLiteral("/log"), QStringLiteral("-w")};
    args += arguments;
    QString program = pgCtlProgram();
    if (::geteuid() == 0) {
        args.prepend(program);
        args.prepend(QStringLiteral("--"));
        args.prepend(QStringLiteral("postgres"));
        args.prepend(QStringLiteral("-u"));
        program = QStringLiteral("runuser");
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool pgRunning()
{
    return pgCtl({QStringLiteral("status")});
}

// Whether the server can be restarted by this test: it is the local one of pg-start.sh.
bool pgControllable()
{
    return qv::testing::postgresAvailable() && QFileInfo::exists(pgDataFolder() + QStringLiteral("/postgresql.conf"))
           && pgRunning();
}

// Look-ups until `done` holds or the time is up; the longest one in *longestMs.
struct LookupRun
{
    int answered = 0;
    int failed = 0;
    qint64 longestMs = 0;
    QString firstFailure;
};

LookupRun lookupWhile(int port, const std::function<bool()> &goOn, int timeoutMs)
{
    LookupRun run;
    while (goOn()) {
        QElapsedTimer t;
        t.start();
        QString why;
        if (robust::lookupAnswered(port, &why, timeoutMs)) {
            ++run.answered;
        } else {
            ++run.failed;
            if (run.firstFailure.isEmpty())
                run.firstFailure = why;
        }
        run.longestMs = qMax(run.longestMs, t.elapsed());
    }
    return run;
}

QString databaseFile(VundSrvRunner &srv)
{
    return QDir(srv.database().databaseFolder()).filePath(QString::fromLatin1(DbDatabase::kDatabaseFileName));
}

void removeDatabaseFiles(const QString &path)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(suffix));
}

int completedTrafficRows(VundSrvRunner &srv)
{
    int n = -1;
    srv.withDatabase([&n](DbDatabase &db) {
        QSqlQuery q(db.connection());
        if (q.exec(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 IS NOT NULL")
                       .arg(db.quotedName(QStringLiteral("MLdapTraffic")), db.quotedName(QStringLiteral("Answer"))))
            && q.next())
            n = q.value(0).toInt();
    });
    return n;
}
}

class TestDbInterruption : public QObject
{
    Q_OBJECT
private slots:
    void cleanup()
    {
        // A test that failed half-way leaves the shared server running for the others.
        if (qv::testing::postgresAvailable() && QFileInfo::exists(pgDataFolder() + QStringLiteral("/postgresql.conf"))
            && !pgRunning())
            pgCtl({QStringLiteral("start")});
    }

    // pg_ctl restart while look-ups run, then a stop with console command 7 in the
    // outage: answered again within the pauses of the reconnection, with the history
    // lines of the loss and of the return, and no restart of the service.
    void postgresRestartedUnderLookups()
    {
        if (!pgControllable())
            QV_SKIP_UNLESS_REQUIRED("the PostgreSQL test server of tools/pg-start.sh is not running here");
        VundSrvRunner srv(DbDatabase::Engine::PostgreSQL);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        QVERIFY2(robust::fillSampleDirectory(srv), qPrintable(srv.errorText()));
        QVERIFY2(srv.start(), srv.standardError().constData());
        const qint64 pid = srv.process().processId();
        QString why;
        QVERIFY2(robust::lookupAnswered(srv.ldapPort(), &why), qPrintable(why));

        QString said;
        QVERIFY2(pgCtl({QStringLiteral("restart"), QStringLiteral("-m"), QStringLiteral("fast")}, &said),
                 qPrintable(said));
        QElapsedTimer back;
        back.start();
        // The first look-up after the restart meets the dead session; later ones are
        // answered once the reconnection is through.
        LookupRun afterRestart = lookupWhile(
            srv.ldapPort(),
            [&] {
                return back.elapsed() < 60000 && !srv.history().contains("Verbindung Datenbank wiederhergestellt!");
            },
            3000);
        QVERIFY2(srv.history().contains("Verbindung Datenbank wiederhergestellt!"),
                 qPrintable(srv.history().join('\n')));
        QTRY_VERIFY_WITH_TIMEOUT(robust::lookupAnswered(srv.ldapPort(), &why, 3000), 10000);
        qInfo("restart: answered again %lld ms after pg_ctl returned (%d failed, %d answered meanwhile)",
              back.elapsed(), afterRestart.failed, afterRestart.answered);
        QVERIFY(!srv.history().filter("Verbindung Datenbank verloren: ").isEmpty());

        // Stopped: the look-ups fail, console command 7 tries the database first and
        // says that the listener did not start.
        QVERIFY2(pgCtl({QStringLiteral("stop"), QStringLiteral("-m"), QStringLiteral("fast")}, &said),
                 qPrintable(said));
        const int lostBefore = srv.history().filter("Verbindung Datenbank verloren: ").size();
        QVERIFY(!robust::lookupAnswered(srv.ldapPort(), &why, 3000));
        QVERIFY(srv.waitForHistory("Verbindung Datenbank verloren: ", lostBefore + 1));
        TestClient console;
        QVERIFY(console.connectTo(srv.consolePort()));
        const QByteArray greeting = console.readUntil("9. - Quit");
        QVERIFY2(greeting.contains("- Fehler: Verbindung Datenbank unterbrochen"), greeting.constData());
        console.send("7");
        const QByteArray answer = console.readUntil("Restart LDAP-Server f", 30000) + console.readUntil("\r\n", 2000);
        QVERIFY2(answer.contains("Restart LDAP-Server fehlgeschlagen\r\n"), answer.constData());
        QVERIFY(!answer.contains("erfolgreich"));

        QVERIFY2(pgCtl({QStringLiteral("start")}, &said), qPrintable(said));
        back.restart();
        const int backBefore = srv.history().count("Verbindung Datenbank wiederhergestellt!");
        QVERIFY(srv.waitForHistory("Verbindung Datenbank wiederhergestellt!", backBefore + 1, 90000));
        QTRY_VERIFY_WITH_TIMEOUT(robust::lookupAnswered(srv.ldapPort(), &why, 3000), 30000);
        qInfo("stop and start: answered again %lld ms after the server was up", back.elapsed());
        QCOMPARE(srv.process().processId(), pid);
        const QStringList h = srv.history();
        qInfo("%s", qPrintable(h.filter("Verbindung Datenbank").join('\n')));
        for (const QString &line : h.filter("Verbindung Datenbank gescheitert: "))
            QVERIFY2(line.contains(QRegularExpression(" - neuer Versuch in \\d+ s$")), qPrintable(line));
        QCOMPARE(srv.stop(), 0);
    }

    // Started while the server is down: the service waits, writing a line per attempt,
    // and starts its listeners once the server is there.
    void startedWhilePostgresStopped()
    {
        if (!pgControllable())
            QV_SKIP_UNLESS_REQUIRED("the PostgreSQL test server of tools/pg-start.sh is not running here");
        VundSrvRunner srv(DbDatabase::Engine::PostgreSQL);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        QVERIFY2(robust::fillSampleDirectory(srv), qPrintable(srv.errorText()));
        srv.environment().insert(QStringLiteral("VUND_RECONNECT_PAUSE_CAP_MS"), QStringLiteral("1000"));
        QString said;
        QVERIFY2(pgCtl({QStringLiteral("stop"), QStringLiteral("-m"), QStringLiteral("fast")}, &said),
                 qPrintable(said));
        QVERIFY2(srv.start(QStringLiteral("Verbindung Datenbank gescheitert: ")), srv.standardError().constData());
        QVERIFY2(!srv.waitForExit(10000), srv.standardError().constData()); // still running 10 s later
        const QStringList waiting = srv.history();
        QVERIFY(waiting.filter("Verbindung Datenbank gescheitert: ").size() >= 2);
        QVERIFY(waiting.filter("LDAP-Server").isEmpty());
        QVERIFY(waiting.filter("TCP-Server").isEmpty());

        QVERIFY2(pgCtl({QStringLiteral("start")}, &said), qPrintable(said));
        QVERIFY(srv.waitForHistory("LDAP-Server: Gestartet auf Port", 1, 30000));
        QString why;
        QVERIFY2(robust::lookupAnswered(srv.ldapPort(), &why), qPrintable(why));
        QVERIFY(srv.history().contains("Verbindung Datenbank wiederhergestellt!"));
        QCOMPARE(srv.stop(), 0);
    }

    // Another program's exclusive transaction on the SQLite file for 6 s: the look-ups
    // meanwhile are answered without waiting for it, and their traffic rows are written
    // once it ends.
    void sqliteLockedByAnotherConnection()
    {
        VundSrvRunner srv(DbDatabase::Engine::SQLite);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        QVERIFY2(robust::fillSampleDirectory(srv), qPrintable(srv.errorText()));
        QVERIFY(srv.setField(QStringLiteral("MLinkLdap"), QStringLiteral("Log"), QStringLiteral("T")));
        QVERIFY2(srv.start(), srv.standardError().constData());
        QString why;
        QVERIFY2(robust::lookupAnswered(srv.ldapPort(), &why), qPrintable(why));
        QTRY_COMPARE(completedTrafficRows(srv), 1);

        const QString name = QStringLiteral("locker");
        {
            QSqlDatabase locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            locker.setDatabaseName(databaseFile(srv));
            QVERIFY(locker.open());
            QSqlQuery lock(locker);
            QVERIFY2(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")), qPrintable(lock.lastError().text()));
            QElapsedTimer held;
            held.start();
            // Two traffic writes a look-up: at most 4,000 look-ups stay below the queue's
            // 10,000 writes, whose overflow drops rows by design. The lock is held its 6 s.
            int calls = 0;
            const LookupRun during = lookupWhile(
                srv.ldapPort(), [&] { return held.elapsed() < 6000 && calls++ < 4000; }, 3000);
            if (held.elapsed() < 6000)
                QTest::qWait(int(6000 - held.elapsed()));
            QVERIFY2(lock.exec(QStringLiteral("ROLLBACK")), qPrintable(lock.lastError().text()));
            qInfo("during the 6 s lock: %d look-ups answered, %d failed, the longest took %lld ms", during.answered,
                  during.failed, during.longestMs);
            QVERIFY2(during.failed == 0, qPrintable(during.firstFailure));
            QVERIFY(during.answered > 0);
            // Every answered look-up has its completed traffic row once the lock is gone.
            QTRY_COMPARE_WITH_TIMEOUT(completedTrafficRows(srv), 1 + during.answered, 10000);
        }
        QSqlDatabase::removeDatabase(name);
        QVERIFY(srv.history().filter("Verkehrsprotokoll").isEmpty());
        QCOMPARE(srv.stop(), 0);
    }

    // The file removed under the running service, then another one put at its path: the
    // history says so at the next tick, the service goes on with the new file. A start
    // without a file makes none.
    void databaseFileRemovedAndReplaced()
    {
        VundSrvRunner srv(DbDatabase::Engine::SQLite);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        QVERIFY2(robust::fillSampleDirectory(srv), qPrintable(srv.errorText()));
        const QString path = databaseFile(srv);
        const QString copy = path + QStringLiteral(".copy");
        QVERIFY(srv.withDatabase([&copy](DbDatabase &db) {
            QSqlQuery q(db.connection());
            if (!q.exec(QStringLiteral("VACUUM INTO '%1'").arg(copy)))
                throw qv::Exception(q.lastError().text());
        }));
        srv.environment().insert(QStringLiteral("VUND_NIGHTSHIFT_INTERVAL_MS"), QStringLiteral("500"));
        srv.environment().insert(QStringLiteral("VUND_RECONNECT_PAUSE_CAP_MS"), QStringLiteral("500"));
        QVERIFY2(srv.start(), srv.standardError().constData());
        QString why;
        QVERIFY2(robust::lookupAnswered(srv.ldapPort(), &why), qPrintable(why));

        removeDatabaseFiles(path);
        QVERIFY(srv.waitForHistory(
            QStringLiteral("Verbindung Datenbank verloren: Datenbankdatei %1 entfernt oder ersetzt").arg(path)));
        QVERIFY(srv.waitForHistory("Verbindung Datenbank gescheitert: "));
        QVERIFY(!QFileInfo::exists(path)); // the attempts make no file
        QVERIFY(!robust::lookupAnswered(srv.ldapPort(), &why, 3000));

        QVERIFY(QFile::rename(copy, path));
        QVERIFY(srv.waitForHistory("Verbindung Datenbank wiederhergestellt!"));
        QTRY_VERIFY_WITH_TIMEOUT(robust::lookupAnswered(srv.ldapPort(), &why, 3000), 10000);
        QCOMPARE(srv.stop(), 0);

        // A start without the file: a failed connect with its reason, and still no file.
        removeDatabaseFiles(path);
        QVERIFY(QFile::remove(srv.historyFile())); // the lines of this start alone
        QVERIFY2(srv.start(QStringLiteral("Verbindung Datenbank gescheitert: ")), srv.standardError().constData());
        const QString failure = srv.history().filter("Verbindung Datenbank gescheitert: ").last();
        QVERIFY2(failure.contains(QStringLiteral("Database file '%1' does not exist").arg(path)), qPrintable(failure));
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(srv.stop(), 0);
        QVERIFY(!QFileInfo::exists(path));
    }

    // The first purge, one tick after the start, of 100,000 old rows in batches: the
    // look-ups meanwhile are answered.
    void purgeInBatches_data() { qv::testing::addEngineRows(); }
    void purgeInBatches()
    {
        QFETCH(DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        constexpr int oldRows = 100000;
        VundSrvRunner srv(engine);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        QVERIFY2(robust::fillSampleDirectory(srv), qPrintable(srv.errorText()));
        const QDateTime old = QDateTime::currentDateTime().addDays(-100);
        QVERIFY2(srv.withDatabase([&](DbDatabase &db) {
            const QString table = db.quotedName(QStringLiteral("MLdapTraffic"));
            const QString columns =
                QStringLiteral("%1, %2, %3")
                    .arg(db.quotedName(QStringLiteral("IpAddress")), db.quotedName(QStringLiteral("Request")),
                         db.quotedName(QStringLiteral("LocalID")));
            QSqlQuery q(db.connection());
            q.prepare(
                engine == DbDatabase::Engine::PostgreSQL
                    ? QStringLiteral("INSERT INTO %1 (%2) SELECT '10.0.0.1', ?, 0 FROM generate_series(1, %3)")
                          .arg(table, columns, QString::number(oldRows))
                    : QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %3) "
                                     "INSERT INTO %1 (%2) SELECT '10.0.0.1', ?, 0 FROM n")
                          .arg(table, columns, QString::number(oldRows)));
            q.addBindValue(old);
            if (!q.exec())
                throw qv::Exception(q.lastError().text());
        }),
                 qPrintable(srv.errorText()));
        srv.environment().insert(QStringLiteral("VUND_NIGHTSHIFT_INTERVAL_MS"), QStringLiteral("3000"));
        QVERIFY2(srv.start(), srv.standardError().constData());
        TestClient console;
        QVERIFY(console.connectTo(srv.consolePort()));
        console.readUntil("9. - Quit");
        console.send("n"); // the night-shift lines in the history

        const LookupRun during = lookupWhile(
            srv.ldapPort(), [&] { return srv.history().filter("LDAP-Server: GelöschteEinträgeTraffic = ").isEmpty(); },
            5000);
        qInfo("%s: %d look-ups during the purge of %d rows, the longest took %lld ms",
              qPrintable(qv::testing::engineName(engine)), during.answered, oldRows, during.longestMs);
        QVERIFY2(during.failed == 0, qPrintable(during.firstFailure));
        QCOMPARE(srv.history().filter("LDAP-Server: GelöschteEinträgeTraffic = ").value(0),
                 QStringLiteral("LDAP-Server: GelöschteEinträgeTraffic = %1").arg(oldRows));
        QCOMPARE(srv.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDbInterruption)
#include "tst_dbinterruption.moc"
