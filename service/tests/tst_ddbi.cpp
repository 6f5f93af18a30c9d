/*
 * Tests the database module's registry read, its connect and disconnect, and the SQL trace of a
 * failing statement. Each test is judged by its return code, by the start lines handed to the
 * service object and by the history lines written. The tests build a Module, which installs its
 * service and database module as the process-wide VundService and DMDbi for as long as it lives.
 * Key files are written below a temporary folder that QUORVALIS_REGISTRY_ROOT points the registry
 * at. The whole run works in a temporary current folder, which is set back at the end.
 */
#include "VundSrv.h"
#include "historytexts.h"
#include "ddbi.h"
#include "tracerecorder.h"

#include "dberror.h"
#include "dbsettings.h"
#include "qvexception.h"
#include "registry.h"
#include "testdatabase.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using qv::DbDatabase;
using qv::testing::historyTexts;
using qv::testing::TestDatabase;

namespace {

// The main key is opened first, and the WOW6432Node key only where the main key's file is absent,
// as the readRegistry rows show.
const QString mainKey = QStringLiteral("SOFTWARE\\Quorvalis");
const QString wowKey = QStringLiteral("SOFTWARE\\WOW6432Node\\Quorvalis");

// One module with its service object and start-line buffer, as the service has them.
struct Module
{
    TVundService service;
    TDMDbi dbi;
    Module()
    {
        // Sets the globals through which the module code reaches its service and database module;
        // the destructor clears them, so no global is left pointing at members of a destroyed
        // Module.
        VundService = &service;
        DMDbi = &dbi;
        // The registry read appends its start lines to this list, and startLines() dereferences
        // it, so it has to exist before ReadRegistry.
        service.slStartService = std::make_unique<QStringList>();
    }
    ~Module()
    {
        DMDbi = nullptr;
        VundService = nullptr;
    }
    QStringList startLines() const { return *service.slStartService; }
};
}

class TestDdbi : public QObject
{
    Q_OBJECT
private:
    // Current folder for the whole test case; the folder it replaces is kept so cleanupTestCase
    // can set it back.
    QTemporaryDir m_cwd;
    QString m_previousCwd;

private slots:
    void initTestCase()
    {
        // Lines written before a registry read land in the current folder.
        m_previousCwd = QDir::currentPath();
        QDir::setCurrent(m_cwd.path());
    }
    void cleanupTestCase() { QDir::setCurrent(m_previousCwd); }

    // Each row gives whether the main key file exists, whether it reads as a key file, whether the
    // WOW6432Node key exists, and the expected return and start lines.
    void readRegistry_data()
    {
        QTest::addColumn<bool>("mainKey");
        QTest::addColumn<bool>("mainReadable");
        QTest::addColumn<bool>("wowKey");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("startLines");
        QTest::newRow("main key") << true << true << false << 0
                                  << QStringList{"OpenKey(SOFTWARE\\Quorvalis) ...", "Registry: IsRemote [0]"};
        QTest::newRow("only the WOW6432Node key")
            << false << false << true << 0
            << QStringList{"OpenKey(SOFTWARE\\WOW6432Node\\Quorvalis) ...", "Registry: IsRemote [0]"};
        // A main key file that exists but cannot be read ends the read with -1 after its open
        // line; the WOW6432Node key is then not tried.
        QTest::newRow("main key unreadable: the second is not tried")
            << true << false << true << -1 << QStringList{"OpenKey(SOFTWARE\\Quorvalis) ..."};
        // Without any key nothing is opened, so no start line is written.
        QTest::newRow("no key") << false << false << false << -1 << QStringList{};
    }
    void readRegistry()
    {
        QFETCH(bool, mainKey);
        QFETCH(bool, mainReadable);
        QFETCH(bool, wowKey);
        QFETCH(int, result);
        QFETCH(QStringList, startLines);

        // A fresh root for each row; the variable is set before the Module reads the registry.
        QTemporaryDir root;
        qputenv("QUORVALIS_REGISTRY_ROOT", root.path().toUtf8());
        const QList<QPair<QString, QVariant>> values{{"DirectoryBin", root.filePath("bin")},
                                                     {"IsRemote", 0},
                                                     {"DirectoryDatabase", root.filePath("daten")},
                                                     {"PrivateDir", root.filePath("priv")}};
        QDir().mkpath(root.filePath("bin"));
        if (mainKey) {
            // The SOFTWARE folder under the root is made before the key file is written into it.
            QDir().mkpath(root.filePath("SOFTWARE"));
            if (mainReadable) {
                QVERIFY(qv::writeRegistryKeyFile(qv::Registry::keyFilePath(::mainKey), ::mainKey, values));
            } else {
                // The file exists but holds text the key reader does not accept.
                QFile broken(qv::Registry::keyFilePath(::mainKey));
                QVERIFY(broken.open(QIODevice::WriteOnly));
                broken.write("kein Registrierungsformat\n");
            }
        }
        if (wowKey) {
            QDir().mkpath(root.filePath("SOFTWARE/WOW6432Node"));
            QVERIFY(qv::writeRegistryKeyFile(qv::Registry::keyFilePath(::wowKey), ::wowKey, values));
        }

        Module m;
        // Removed so the current folder's history holds only this row's lines: none on success,
        // one on failure.
        QFile::remove(m_cwd.filePath("mHistorie.txt"));
        QCOMPARE(m.dbi.ReadRegistry(), result);
        QCOMPARE(m.startLines(), startLines);
        // On success the three folders come from the key values, strDirectoryVund with a trailing
        // slash, and no history line goes to the current folder.
        if (result == 0) {
            QCOMPARE(m.dbi.strDirectoryVund, root.filePath("bin") + "/");
            QCOMPARE(m.dbi.Database->directory(), root.filePath("daten"));
            QCOMPARE(m.dbi.Session->privateDir(), root.filePath("priv"));
            QVERIFY(historyTexts(m_cwd.path() + "/").isEmpty());
        } else {
            QCOMPARE(m.dbi.strDirectoryVund, QDir::currentPath() + "/");
            QCOMPARE(historyTexts(m_cwd.path() + "/"), QStringList{"OpenKey() gescheitert"});
            QCOMPARE(m.dbi.Database->directory(), QString(TDMDbi::DefaultDirectory));
        }
    }

    // With IsRemote 1 and a RemoteAddress but no RemotePort, the read ends in a RegistryError
    // thrown out of ReadRegistry instead of a return code.
    void registryErrorsLeaveReadRegistry()
    {
        QTemporaryDir root;
        qputenv("QUORVALIS_REGISTRY_ROOT", root.path().toUtf8());
        QDir().mkpath(root.filePath("SOFTWARE"));
        QVERIFY(qv::writeRegistryKeyFile(qv::Registry::keyFilePath(mainKey), mainKey,
                                         {{"DirectoryBin", root.path()}, {"IsRemote", 1}, {"RemoteAddress", "db"}}));
        Module m;
        QVERIFY_THROWS_EXCEPTION(qv::RegistryError, m.dbi.ReadRegistry()); // RemotePort missing
        QCOMPARE(m.dbi.strDirectoryVund, root.path() + "/");               // what was set stays set
    }

    void connectAndDisconnect_data() { qv::testing::addEngineRows(); }
    void connectAndDisconnect()
    {
        QFETCH(DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        TestDatabase db(engine);
        QVERIFY2(db.isValid(), qPrintable(db.errorText()));
        db.applyEnvironment();
        QDir().mkpath(db.binFolder());
        db.withOpenDatabase([](DbDatabase &) {}); // the file VundKfg makes; the service makes none

        Module m;
        QCOMPARE(m.dbi.ReadRegistry(), 0);
        // Only the PostgreSQL rows are set up as remote, and both the last start line and the
        // connect lines differ by that.
        const bool remote = engine == DbDatabase::Engine::PostgreSQL;
        QCOMPARE(m.startLines().last(), remote ? QString("Registry: IsRemote [1]") : QString("Registry: IsRemote [0]"));
        const QStringList connectLines =
            remote ? QStringList{"Verbindungsaufbau Datenbankserver...", "SessionRemoteLogin",
                                 "Verbindung Datenbank hergestellt!"}
                   : QStringList{"Verbindungsaufbau Datenbank...", "Verbindung Datenbank hergestellt!"};
        QCOMPARE(m.dbi.ConnectToDatabase(), 0);
        QVERIFY(m.dbi.IsConnected());
        // A second connect disconnects first and writes the same lines again.
        QCOMPARE(m.dbi.ConnectToDatabase(), 0);
        m.dbi.DisconnectFromDatabase();
        QVERIFY(!m.dbi.IsConnected());
        // Disconnecting ends with an empty text, which stands as an empty line in the history.
        const QStringList stopLines{"Trenne Verbindung Datenbank ...", "Verbindung Datenbank getrennt", ""};
        // Two connects and one disconnect give the connect lines twice, then the stop lines once.
        QCOMPARE(historyTexts(m.dbi.strDirectoryVund), connectLines + connectLines + stopLines);
    }

    // No registry is read here, so the history folder is set by hand; the stop lines are written
    // although there was nothing to close.
    void disconnectWithoutConnectionStillWritesItsLines()
    {
        QTemporaryDir folder;
        Module m;
        m.dbi.strDirectoryVund = folder.path() + "/";
        m.dbi.DisconnectFromDatabase();
        QCOMPARE(historyTexts(m.dbi.strDirectoryVund),
                 (QStringList{"Trenne Verbindung Datenbank ...", "Verbindung Datenbank getrennt", ""}));
    }

    // Only the remote engine has a remote password, and the login file is rewritten with a wrong
    // one. The connect then throws instead of returning, and the history ends after the login
    // line, with no success and no stop lines.
    void wrongRemotePasswordLeavesConnect()
    {
        QV_SKIP_UNLESS_AVAILABLE(DbDatabase::Engine::PostgreSQL);
        TestDatabase db(DbDatabase::Engine::PostgreSQL);
        QVERIFY2(db.isValid(), qPrintable(db.errorText()));
        db.applyEnvironment();
        qv::DbLoginSettings login = qv::DbLoginSettings::load(db.configPath());
        login.remotePassword = "falsch";
        QVERIFY(qv::DbLoginSettings::writeFile(db.configPath(), login));

        Module m;
        QCOMPARE(m.dbi.ReadRegistry(), 0);
        QVERIFY_THROWS_EXCEPTION(qv::DbEngineError, m.dbi.ConnectToDatabase());
        QVERIFY(!m.dbi.IsConnected());
        const QStringList lines = historyTexts(m.dbi.strDirectoryVund);
        QCOMPARE(lines, (QStringList{"Verbindungsaufbau Datenbankserver...", "SessionRemoteLogin"}));
    }

    // The one trace line carries the text that tells what went wrong, also where the
    // driver refused the statement before the engine saw it.
    void failingStatementGivesOneSqlTraceLine_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("line"); // a pattern of the whole trace line
        QTest::newRow("unknown table") << "SELECT Nichts FROM GibtEsNicht"
                                       << "QueryError: \\d+ .*GibtEsNicht.*";
        QTest::newRow("two statements") << "SELECT 1; SELECT 2"
                                        << "QueryError: 1600 Unable to execute multiple statements at a time";
        QTest::newRow("a statement that writes") << "CREATE TABLE Geschrieben (N INTEGER)"
                                                 << "QueryError: 1600 A query only reads: the statement would write";
    }
    void failingStatementGivesOneSqlTraceLine()
    {
        QFETCH(QString, sql);
        QFETCH(QString, line);
        TestDatabase db(DbDatabase::Engine::SQLite);
        QVERIFY2(db.isValid(), qPrintable(db.errorText()));
        db.applyEnvironment();
        QDir().mkpath(db.binFolder());
        db.withOpenDatabase([](DbDatabase &) {}); // the file VundKfg makes; the service makes none
        Module m;
        // Collects the trace lines the module sends; it is set as traceSink before the connect, so
        // it sees the statement run here.
        TRecordingTrace trace(false, true, false);
        m.dbi.traceSink = &trace;
        QCOMPARE(m.dbi.ReadRegistry(), 0);
        QCOMPARE(m.dbi.ConnectToDatabase(), 0);
        // The search query runs any SQL it is given; open() throws, and exactly one SQL trace line
        // has to come of it.
        m.dbi.QueSearch->setSql(sql);
        QVERIFY_THROWS_EXCEPTION(qv::DbEngineError, m.dbi.QueSearch->open());
        QCOMPARE(trace.sql.size(), 1);
        // The pattern is anchored, so the whole line must match; for the unknown table, any error
        // number followed by text naming GibtEsNicht passes.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(line)).match(trace.sql[0]).hasMatch(),
                 qPrintable(trace.sql[0]));
        // Disconnected so the test leaves no open connection behind.
        m.dbi.DisconnectFromDatabase();
    }
};

QTEST_GUILESS_MAIN(TestDdbi)
#include "tst_ddbi.moc"
