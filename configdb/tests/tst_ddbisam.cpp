// VundKfg's database module: where the registry says the database is, the session's
// login from the settings file, and the connection that arms the set-up.
#include "moduletestutil.h"

#include "qvexception.h"
#include "registry.h"

#include <QDir>

using qv::DbSession;

namespace {

// The registry is emulated by key files under the test's registry root. This is the main key's
// file; the WOW6432Node file below is where ReadRegistry looks when the main key cannot be opened.
const QString kKeyFile = QStringLiteral("SOFTWARE/Quorvalis.reg");
const QString kWowKeyFile = QStringLiteral("SOFTWARE/WOW6432Node/Quorvalis.reg");

// Writes the values as the given key under the registry root; the result goes straight into
// QVERIFY.
bool writeKey(const qv::testing::TestDatabase &test, const QString &relative, const QString &keyPath,
              const QList<QPair<QString, QVariant>> &values)
{
    return qv::writeRegistryKeyFile(QDir(test.registryRoot()).filePath(relative), keyPath, values);
}
} // namespace

class TestDDBIsam : public QObject
{
    Q_OBJECT

private slots:
    // The main key's file is removed and the same values are written under WOW6432Node. The module
    // must then behave exactly as with the main key, from the folder values to a connection
    // without any message box.
    void keyOnlyUnderWow6432NodeReadsAsMainKey()
    {
        auto test = qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite);
        QVERIFY(QFile::remove(test->registryKeyFile()));
        QVERIFY(
            writeKey(*test, kWowKeyFile, QStringLiteral("SOFTWARE\\WOW6432Node\\Quorvalis"), test->registryValues()));
        Module module;
        QCOMPARE(module.dm.ReadRegistry(), 0);
        QCOMPARE(module.dm.strDirectoryVund, test->binFolder() + QLatin1Char('/'));
        QCOMPARE(module.dm.Database->directory(), test->databaseFolder());
        QCOMPARE(module.dm.Session->privateDir(), test->privateDir());
        QCOMPARE(module.dm.ConnectToDatabase(), 0);
        QVERIFY(module.reporter.messages.isEmpty());
    }

    // A main key file that does not parse does not open; the other path is tried.
    void unreadableMainKeyFallsBack()
    {
        auto test = qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite);
        QFile broken(test->registryKeyFile());
        QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
        broken.write("garbage");
        broken.close();
        // The fallback key holds complete values, so a return of 0 can only come from reading it.
        QVERIFY(
            writeKey(*test, kWowKeyFile, QStringLiteral("SOFTWARE\\WOW6432Node\\Quorvalis"), test->registryValues()));
        Module module;
        QCOMPARE(module.dm.ReadRegistry(), 0);
    }

    // With neither key the module reports once and returns -1. strDirectoryVund stays empty, and
    // the session and database keep the values they were constructed with.
    void noKeyGivesMessageAndKeepsDefaultSettings()
    {
        auto test = qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite);
        QVERIFY(QFile::remove(test->registryKeyFile()));
        Module module;
        QCOMPARE(module.dm.ReadRegistry(), -1);
        QCOMPARE(module.reporter.messages.size(), 1);
        const auto &message = module.reporter.messages.first();
        QCOMPARE(message.text, QStringLiteral("Kann Registrierungsschlüssel für\nQuorvalis nicht öffnen!"));
        QCOMPARE(message.caption, QStringLiteral("Fehler"));
        QCOMPARE(message.icon, qv::MsgIcon::Error);
        QCOMPARE(module.dm.strDirectoryVund, QString());
        QCOMPARE(module.dm.Session->type(), DbSession::Type::Local);
        QCOMPARE(module.dm.Database->directory(), QStringLiteral("/var/lib/quorvalis/datenDbi"));
    }

    // Missing integers and values of another type raise the registry error naming them.
    void registryErrorsNameTheValue_data()
    {
        QTest::addColumn<QVariantList>("values"); // name, value pairs; an invalid value removes it
        QTest::addColumn<QString>("named");
        QTest::newRow("IsRemote missing") << QVariantList{"IsRemote", QVariant()} << "IsRemote";
        QTest::newRow("IsRemote as text") << QVariantList{"IsRemote", "1"} << "IsRemote";
        QTest::newRow("RemotePort missing") << QVariantList{"IsRemote", 1, "RemotePort", QVariant()} << "RemotePort";
        QTest::newRow("DirectoryBin as number") << QVariantList{"DirectoryBin", 7} << "DirectoryBin";
        QTest::newRow("DirectoryDatabase as number") << QVariantList{"DirectoryDatabase", 7} << "DirectoryDatabase";
    }
    // Traced for the row "RemotePort missing": the key gets RemotePort 5432, IsRemote is replaced
    // by 1, and RemotePort is then removed without a new value. ReadRegistry must therefore raise
    // a RegistryError whose valueName is "RemotePort".
    void registryErrorsNameTheValue()
    {
        QFETCH(QVariantList, values);
        QFETCH(QString, named);
        auto test = qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite);
        QList<QPair<QString, QVariant>> key = test->registryValues();
        // Every key starts with a port, so rows that switch IsRemote to 1 fail only on the value
        // they name.
        key << qMakePair(QStringLiteral("RemotePort"), QVariant(5432));
        for (int i = 0; i < values.size(); i += 2) {
            const QString name = values[i].toString();
            // Removing every entry of that name first makes the row's value replace the old one
            // instead of adding a duplicate.
            key.removeIf([&](const auto &v) { return v.first == name; });
            if (values[i + 1].isValid())
                key << qMakePair(name, values[i + 1]);
        }
        QVERIFY(writeKey(*test, kKeyFile, QStringLiteral("SOFTWARE\\Quorvalis"), key));
        Module module;
        // A try block rather than QVERIFY_THROWS_EXCEPTION, because the caught error's valueName
        // has to be compared.
        try {
            module.dm.ReadRegistry();
            QFAIL("no registry error");
        } catch (const qv::RegistryError &error) {
            QCOMPARE(error.valueName(), named);
        }
    }

    // IsRemote 1 reads the server values only; the folder values are not read at all.
    void remoteKeyLeavesFolderValuesUnread()
    {
        auto test = qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite);
        // PrivateDir and DirectoryDatabase have the wrong type here, and such values raise a
        // RegistryError when read. A return of 0 therefore shows that a remote key skips them,
        // while DirectoryBin is still read.
        QVERIFY(writeKey(*test, kKeyFile, QStringLiteral("SOFTWARE\\Quorvalis"),
                         {{QStringLiteral("DirectoryBin"), QStringLiteral("/opt/vund/bin/")},
                          {QStringLiteral("IsRemote"), 1},
                          {QStringLiteral("RemoteAddress"), QStringLiteral("db.example")},
                          {QStringLiteral("RemotePort"), 12005},
                          {QStringLiteral("RemoteDatabase"), QStringLiteral("quorvalis")},
                          {QStringLiteral("PrivateDir"), 1}, // wrong type, never read
                          {QStringLiteral("DirectoryDatabase"), 2}}));
        Module module;
        QCOMPARE(module.dm.ReadRegistry(), 0);
        QCOMPARE(module.dm.Session->type(), DbSession::Type::Remote);
        QCOMPARE(module.dm.Session->remoteAddress(), QStringLiteral("db.example"));
        QCOMPARE(module.dm.Session->remotePort(), 12005);
        QCOMPARE(module.dm.Database->remoteDatabase(), QStringLiteral("quorvalis"));
        // The directory keeps the folder the database was constructed with.
        QCOMPARE(module.dm.Database->directory(), QStringLiteral("/var/lib/quorvalis/datenDbi"));
        // A folder that already ends in the separator gets a second one.
        QCOMPARE(module.dm.strDirectoryVund, QStringLiteral("/opt/vund/bin//"));
    }

    void connectFailures()
    {
        auto test = qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite);
        // An empty DirectoryDatabase passes ReadRegistry. Yet ConnectToDatabase raises
        // DbEngineError rather than returning -1, and the set-up timer is not started.
        QVERIFY(test->writeRegistry({{QStringLiteral("DirectoryDatabase"), QStringLiteral("")}}));
        Module module;
        QCOMPARE(module.dm.ReadRegistry(), 0);
        QCOMPARE(module.dm.Database->directory(), QString());
        QVERIFY_THROWS_EXCEPTION(qv::DbEngineError, module.dm.ConnectToDatabase());
        QVERIFY(!module.dm.TimReadAfterDatabaseOpen->isActive());
        QVERIFY(!module.dm.Database->isConnected());
    }

    // A second connect disconnects, connects again and arms the set-up once more.
    void reconnectArmsTheSetUpAgain()
    {
        auto test = qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite);
        Module module;
        QVERIFY(module.connect());
        module.setUp();
        QVERIFY(module.dm.TabLinkLdap->isOpen());
        // A second ConnectToDatabase on a live connection closes the display tables and starts the
        // timer again.
        QCOMPARE(module.dm.ConnectToDatabase(), 0);
        QVERIFY(module.dm.TimReadAfterDatabaseOpen->isActive());
        QVERIFY(!module.dm.TabLinkLdap->isOpen());
        // QTRY_VERIFY runs the event loop, which the one-second timer needs in order to fire and
        // reopen the table.
        QTRY_VERIFY_WITH_TIMEOUT(module.dm.TabLinkLdap->isOpen(), 5000);
        module.dm.DisconnectFromDatabase();
        QVERIFY(!module.dm.Database->isConnected());
        QVERIFY(!module.dm.Session->isActive());
    }

    // The remote session logs in with the settings file's login, every time it is asked.
    void remoteLoginComesFromTheSettings()
    {
        auto test = qv::testing::freshDatabase(qv::DbDatabase::Engine::PostgreSQL);
        // A null test database means no PostgreSQL server is configured.
        if (!test)
            QV_SKIP_UNLESS_REQUIRED("PostgreSQL not configured: set QUORVALIS_TEST_PG* (tools/pg-start.sh)");
        Module module;
        QString user;
        QString password;
        bool continueFlag = false;
        // Called directly, with no sender and before any connection: it hands out the settings
        // file's user and password and lets the login continue.
        module.dm.SessionRemoteLogin(nullptr, user, password, continueFlag);
        QVERIFY(continueFlag);
        QCOMPARE(user, test->server().user);
        QCOMPARE(password, test->server().password);
        QVERIFY(module.connect());
        QCOMPARE(module.dm.Database->engine(), qv::DbDatabase::Engine::PostgreSQL);

        qv::DbLoginSettings wrong = qv::DbLoginSettings::load(test->configPath());
        wrong.remotePassword = QStringLiteral("not-the-password");
        QVERIFY(qv::DbLoginSettings::writeFile(test->configPath(), wrong));
        // The refused module is built after the file is rewritten, so it logs in with the wrong
        // password.
        Module refused;
        QCOMPARE(refused.dm.ReadRegistry(), 0);
        try {
            refused.dm.ConnectToDatabase();
            QFAIL("refused login connected");
        } catch (const qv::DbEngineError &error) {
            // A refused login surfaces as a DbEngineError with DbErrConnect, not as a return of
            // -1, and it leaves the set-up timer off.
            QCOMPARE(error.errorCode(), int(qv::DbErrConnect));
        }
        QVERIFY(!refused.dm.TimReadAfterDatabaseOpen->isActive());
    }
};

// A core application without widgets; the module's message boxes go to the recording reporter
// instead.
QTEST_GUILESS_MAIN(TestDDBIsam)
#include "tst_ddbisam.moc"
