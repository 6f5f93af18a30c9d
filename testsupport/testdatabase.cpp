/*
 * Prepares one isolated database per test, on SQLite or on a PostgreSQL test server. The free
 * helpers find that server from the environment and its password file, restart it, and list the
 * engines for data-driven tests. TestDatabase makes a temporary folder and, for PostgreSQL, a
 * uniquely named database created over an AdminConnection. It then writes the settings file and
 * registry key, and configure() points a DbSession and DbDatabase at the result. freshDatabase()
 * builds one, stops the program on failure and sets the environment, and the destructor drops the
 * remote database.
 */
#include "testdatabase.h"

#include "dbsession.h"
#include "dbsettings.h"
#include "dbtable.h"
#include "pgpassfile.h"
#include "registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include <unistd.h>

namespace qv::testing {

namespace {

QString env(const char *name)
{
    return qEnvironmentVariable(name);
}

// A connection of the test login to a database of the server; removed with the object.
class AdminConnection
{
public:
    // A random 64-bit suffix keeps the connection name unique among Qt's named connections, so
    // several admin connections can exist at once; a failed open is only recorded in m_error.
    AdminConnection(const PgServer &server, const QString &database)
        : m_name(QStringLiteral("qv_testing_admin_%1").arg(QRandomGenerator::global()->generate64()))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_name);
        db.setHostName(server.host);
        db.setPort(server.port);
        db.setUserName(server.user);
        db.setPassword(server.password);
        db.setDatabaseName(database);
        db.setConnectOptions(QStringLiteral("connect_timeout=10"));
        m_ok = db.open();
        if (!m_ok)
            m_error = db.lastError().text();
    }
    // Looks the connection up without opening it, closes it, then removes the name so no entry
    // outlives the object.
    ~AdminConnection()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    bool ok() const { return m_ok; }
    QString error() const { return m_error; }
    // Runs on the named connection; a failure overwrites m_error with the query's error.
    bool exec(const QString &sql)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        if (query.exec(sql))
            return true;
        m_error = query.lastError().text();
        return false;
    }

private:
    QString m_name;
    bool m_ok = false;
    QString m_error;
};
} // namespace

// True only when all four variables are set and the password file yields a password.
bool postgresAvailable()
{
    return !postgresServer().host.isEmpty();
}

PgServer postgresServer()
{
    // Any one of the four variables unset gives a default PgServer, whose empty host callers read
    // as unavailable.
    for (const char *name :
         {"QUORVALIS_TEST_PGHOST", "QUORVALIS_TEST_PGPORT", "QUORVALIS_TEST_PGUSER", "QUORVALIS_TEST_PGDATABASE"}) {
        if (env(name).isEmpty())
            return {};
    }
    PgServer server{env("QUORVALIS_TEST_PGHOST"), env("QUORVALIS_TEST_PGPORT").toInt(), env("QUORVALIS_TEST_PGUSER"),
                    QString(), env("QUORVALIS_TEST_PGDATABASE")};
    // The password stands only in the password file (tools/pg-start.sh writes it), never
    // in the environment or on a command line of the programs the tests start.
    server.password = pgPassFilePassword(server.host, server.port, server.database, server.user);
    // A missing or empty password also counts as unavailable, so the tests skip rather than fail
    // to log in.
    if (server.password.isEmpty())
        return {};
    return server;
}

// `reason` is written on both failure paths, so it must not be null.
bool restartPostgresServer(QString *reason)
{
    const PgServer server = postgresServer();
    if (server.host.isEmpty()) {
        *reason = QStringLiteral("no PostgreSQL test server");
        return false;
    }
    // Without QUORVALIS_TEST_PGDIR the folder follows the port, e.g. port 5433 gives
    // /tmp/quorvalis-pg-5433.
    QString folder = env("QUORVALIS_TEST_PGDIR");
    if (folder.isEmpty())
        folder = QStringLiteral("/tmp/quorvalis-pg-%1").arg(server.port);
    // Trailing slashes go so that folder + "/log" has no double slash; a lone "/" is kept.
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    QString bin = env("PGBIN");
    if (bin.isEmpty())
        bin = QStringLiteral("/usr/lib/postgresql/15/bin");
    const QStringList arguments{QStringLiteral("-D"), folder,
                                QStringLiteral("-l"), folder + QStringLiteral("/log"),
                                QStringLiteral("-m"), QStringLiteral("fast"),
                                QStringLiteral("-w"), QStringLiteral("restart")};
    // pg_ctl gets the data folder, its log file, fast shutdown and -w, which makes it wait for the
    // restart to complete.
    QProcess pgCtl;
    // The cluster belongs to the postgres user when the script ran as root.
    if (::geteuid() == 0)
        pgCtl.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                                           QStringLiteral("--"), bin + QStringLiteral("/pg_ctl")}
                                                   + arguments);
    else
        pgCtl.start(bin + QStringLiteral("/pg_ctl"), arguments);
    // Waits at most 120000 ms (two minutes); a timeout, a crash or a non-zero exit code all fail,
    // and the reason joins pg_ctl's stderr with the process error text.
    if (!pgCtl.waitForFinished(120000) || pgCtl.exitStatus() != QProcess::NormalExit || pgCtl.exitCode() != 0) {
        *reason = QStringLiteral("pg_ctl restart: ") + QString::fromLocal8Bit(pgCtl.readAllStandardError())
                  + pgCtl.errorString();
        return false;
    }
    return true;
}

QList<DbDatabase::Engine> allEngines()
{
    // This order is the row order of addEngineRows().
    return {DbDatabase::Engine::SQLite, DbDatabase::Engine::PostgreSQL};
}

void addEngineRows()
{
    // The column name must match the QFETCH in FRESH_DATABASE.
    QTest::addColumn<DbDatabase::Engine>("engine");
    for (DbDatabase::Engine e : allEngines())
        QTest::newRow(qPrintable(engineName(e))) << e;
}

bool engineAvailable(DbDatabase::Engine engine)
{
    // SQLite needs nothing outside the process, so only PostgreSQL can be unavailable.
    return engine != DbDatabase::Engine::PostgreSQL || postgresAvailable();
}

const char *engineMissingText(DbDatabase::Engine engine)
{
    // SQLite is never missing, so its text stays empty.
    return engine == DbDatabase::Engine::PostgreSQL
               ? "PostgreSQL not configured (QUORVALIS_TEST_PG* or its password file unset)"
               : "";
}

void createTables(DbDatabase &database, const QList<TableDef> &layouts,
                  const std::function<QVariantList(const QString &tableName)> &firstRow)
{
    // Each table is created before its first row is appended, and is opened and closed again for
    // that single append; an empty row leaves the table empty.
    for (const TableDef &layout : layouts) {
        database.createTable(layout);
        const QVariantList row = firstRow(layout.name);
        if (row.isEmpty())
            continue;
        DbTable table(&database, layout.name);
        table.open();
        table.appendRecord(row);
        table.close();
    }
}

QString engineName(DbDatabase::Engine engine)
{
    return engine == DbDatabase::Engine::PostgreSQL ? QStringLiteral("postgresql") : QStringLiteral("sqlite");
}

// Every failure sets m_error and returns with m_valid still false. Steps run in order: folders,
// then the PostgreSQL database, then the settings file and registry key. When writing fails after
// the database was created, m_remoteDatabase is already set, so the destructor still drops it.
TestDatabase::TestDatabase(DbDatabase::Engine engine) : m_engine(engine), m_dir(std::make_unique<QTemporaryDir>())
{
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    QDir root(m_dir->path());
    // All three subfolders are made for both engines, though only SQLite points the registry at
    // datenDbi and priv.
    root.mkpath(QStringLiteral("datenDbi"));
    root.mkpath(QStringLiteral("priv"));
    root.mkpath(QStringLiteral("bin"));
    DbLoginSettings settings = DbLoginSettings::defaults();
    if (engine == DbDatabase::Engine::PostgreSQL) {
        m_server = postgresServer();
        if (m_server.host.isEmpty()) {
            m_error = QStringLiteral("PostgreSQL not configured (QUORVALIS_TEST_PG* or its password file not set)");
            return;
        }
        if (!createPostgresDatabase())
            return;
        // The settings file carries the test login, so programs started by the test can reach the
        // new database.
        settings.remoteUser = m_server.user;
        settings.remotePassword = m_server.password;
    }
    // The short-circuit leaves the registry unwritten when the settings file fails.
    if (!DbLoginSettings::writeFile(configPath(), settings) || !writeRegistry()) {
        m_error = QStringLiteral("cannot write the registry key or the settings file");
        return;
    }
    m_valid = true;
}

// m_remoteDatabase is set only after a successful CREATE DATABASE, so SQLite tests and failed
// creations skip the drop.
TestDatabase::~TestDatabase()
{
    if (!m_remoteDatabase.isEmpty())
        dropPostgresDatabase();
}

bool TestDatabase::createPostgresDatabase()
{
    // E.g. pid 4242 gives qvtest_4242_ plus up to 12 random digits; only lowercase letters, digits
    // and underscores appear, so the name is spliced into SQL unquoted.
    const QString name = QStringLiteral("qvtest_%1_%2")
                             .arg(QCoreApplication::applicationPid())
                             .arg(QRandomGenerator::global()->generate64() % 1000000000000ull);
    // Connects to the always-reachable database, since the new one does not exist yet.
    AdminConnection admin(m_server, m_server.database);
    if (!admin.ok()) {
        m_error = admin.error();
        return false;
    }
    // A UTF-8 character type, so that UPPER maps umlauts as on SQLite.
    if (!admin.exec(QStringLiteral("CREATE DATABASE %1 TEMPLATE template0 ENCODING 'UTF8' "
                                   "LC_COLLATE 'C.UTF-8' LC_CTYPE 'C.UTF-8'")
                        .arg(name))) {
        m_error = admin.error();
        return false;
    }
    m_remoteDatabase = name;
    return true;
}

void TestDatabase::dropPostgresDatabase()
{
    // FORCE ends sessions still on the database so that the drop can go through; a failed
    // connection or drop is ignored here.
    AdminConnection admin(m_server, m_server.database);
    if (admin.ok())
        admin.exec(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_remoteDatabase));
}

QString TestDatabase::folder() const
{
    return m_dir->path();
}
QString TestDatabase::registryRoot() const
{
    return QDir(folder()).filePath(QStringLiteral("registry"));
}
QString TestDatabase::registryKeyFile() const
{
    return QDir(registryRoot()).filePath(QStringLiteral("SOFTWARE/Quorvalis.reg"));
}
QString TestDatabase::configPath() const
{
    return QDir(folder()).filePath(QStringLiteral("vund.conf"));
}
QString TestDatabase::databaseFolder() const
{
    return QDir(folder()).filePath(QStringLiteral("datenDbi"));
}
QString TestDatabase::privateDir() const
{
    return QDir(folder()).filePath(QStringLiteral("priv"));
}
QString TestDatabase::binFolder() const
{
    return QDir(folder()).filePath(QStringLiteral("bin"));
}
QString TestDatabase::remoteDatabase() const
{
    return m_remoteDatabase;
}

// Set on this process, so it and programs it starts afterwards see this test's files.
void TestDatabase::applyEnvironment() const
{
    qputenv("QUORVALIS_REGISTRY_ROOT", registryRoot().toLocal8Bit());
    qputenv("QUORVALIS_CONFIG", configPath().toLocal8Bit());
}

// DirectoryBin comes first, followed by the values of the engine's branch.
QList<QPair<QString, QVariant>> TestDatabase::registryValues() const
{
    QList<QPair<QString, QVariant>> values{{QStringLiteral("DirectoryBin"), binFolder()}};
    if (m_engine == DbDatabase::Engine::PostgreSQL) {
        values << qMakePair(QStringLiteral("IsRemote"), QVariant(1))
               << qMakePair(QStringLiteral("RemoteAddress"), QVariant(m_server.host))
               << qMakePair(QStringLiteral("RemotePort"), QVariant(m_server.port))
               << qMakePair(QStringLiteral("RemoteDatabase"), QVariant(m_remoteDatabase));
    } else {
        values << qMakePair(QStringLiteral("IsRemote"), QVariant(0))
               << qMakePair(QStringLiteral("PrivateDir"), QVariant(privateDir()))
               << qMakePair(QStringLiteral("DirectoryDatabase"), QVariant(databaseFolder()));
    }
    return values;
}

// Extra names match case-insensitively, so "isremote" replaces IsRemote at its position; new names
// are appended, and a later duplicate in `extra` overwrites an earlier one.
bool TestDatabase::writeRegistry(const QList<QPair<QString, QVariant>> &extra) const
{
    QList<QPair<QString, QVariant>> values = registryValues();
    for (const auto &value : extra) {
        auto same = [&](const QPair<QString, QVariant> &v) {
            return v.first.compare(value.first, Qt::CaseInsensitive) == 0;
        };
        auto it = std::find_if(values.begin(), values.end(), same);
        if (it != values.end())
            *it = value;
        else
            values << value;
    }
    return writeRegistryKeyFile(registryKeyFile(), QStringLiteral("SOFTWARE\\Quorvalis"), values);
}

void TestDatabase::configure(DbSession &session, DbDatabase &database) const
{
    if (m_engine == DbDatabase::Engine::PostgreSQL) {
        session.setType(DbSession::Type::Remote);
        session.setRemoteAddress(m_server.host);
        session.setRemotePort(m_server.port);
        const PgServer server = m_server;
        // The handler captures a copy of the server, so it does not depend on this object's
        // lifetime; it answers every login request with the test login and lets it continue.
        session.setRemoteLoginHandler([server](DbSession *, QString &user, QString &password, bool &continueFlag) {
            user = server.user;
            password = server.password;
            continueFlag = true;
        });
        database.setRemoteDatabase(m_remoteDatabase);
    } else {
        session.setType(DbSession::Type::Local);
        session.setPrivateDir(privateDir());
        // The test makes its database, as VundKfg does, also where the component would not.
        database.setCreateFileIfMissing(true);
        database.setDirectory(databaseFolder());
    }
}

std::unique_ptr<TestDatabase> freshDatabase(DbDatabase::Engine engine)
{
    // Null only for an unavailable engine; an available one that cannot be built aborts through
    // qFatal, and the environment is set before it is returned.
    if (!engineAvailable(engine))
        return nullptr;
    auto test = std::make_unique<TestDatabase>(engine);
    if (!test->isValid())
        qFatal("test database: %s", qPrintable(test->errorText()));
    test->applyEnvironment();
    return test;
}

void TestDatabase::withOpenDatabase(const std::function<void(DbDatabase &)> &work) const
{
    // Configured before opening, session before database, then closed in reverse order; the close
    // calls run only when `work` returns normally.
    DbSession session;
    DbDatabase database(&session);
    configure(session, database);
    session.open();
    database.open();
    work(database);
    database.close();
    session.close();
}
} // namespace qv::testing
