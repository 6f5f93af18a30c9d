#pragma once

#include "dbdatabase.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>
#include <functional>
#include <memory>

// Skips the running test, or fails it when the test run requires everything that its
// tests name (tools/test.sh sets QUORVALIS_TEST_REQUIRE_ALL): under CI a missing
// server or address family must not pass as a skip, while a developer running one
// test by hand may still skip. Macros, as QSKIP and QFAIL return from the test
// function itself.
#define QV_SKIP_UNLESS_REQUIRED(text)                                \
    do {                                                             \
        if (qEnvironmentVariableIsSet("QUORVALIS_TEST_REQUIRE_ALL")) \
            QFAIL(text);                                             \
        QSKIP(text);                                                 \
    } while (false)

// Skips (or, see above, fails) the running test when `engine` is not available.
#define QV_SKIP_UNLESS_AVAILABLE(engine)                                     \
    do {                                                                     \
        if (!qv::testing::engineAvailable(engine))                           \
            QV_SKIP_UNLESS_REQUIRED(qv::testing::engineMissingText(engine)); \
    } while (false)

// In a test function whose _data() table came from addEngineRows(): `var` becomes
// freshDatabase() of the row's engine; an engine that is not available skips (or fails).
#define FRESH_DATABASE(var)                        \
    QFETCH(qv::DbDatabase::Engine, engine);        \
    auto var = qv::testing::freshDatabase(engine); \
    if (!var)                                      \
    QV_SKIP_UNLESS_REQUIRED(qv::testing::engineMissingText(engine))

namespace qv::testing {

// The engines a database test runs on: SQLite always, PostgreSQL when the
// QUORVALIS_TEST_PGHOST, _PGPORT, _PGUSER and _PGDATABASE variables are set and the
// password file (PGPASSFILE) holds the login's password.
struct PgServer
{
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString database; // the database the test login can always reach
};

bool postgresAvailable();
PgServer postgresServer(); // empty host when not available
// Restarts the PostgreSQL test server as tools/pg-start.sh runs it (pg_ctl on its data
// folder, as its user), waiting until it takes logins again: every session of every
// program on it ends. False, with the reason, when it could not be restarted. Tests that
// call it run alone (RUN_SERIAL), as the other tests' sessions end too.
bool restartPostgresServer(QString *reason);
QString engineName(DbDatabase::Engine engine); // "sqlite", "postgresql"
// Every engine by name, for _data() tables; the caller skips what is not available.
QList<DbDatabase::Engine> allEngines();
// Adds the column "engine" and one row per engine of allEngines(), named by
// engineName(), to the _data() table being built.
void addEngineRows();
bool engineAvailable(DbDatabase::Engine engine);
// Why a test of an engine that is not available skips.
const char *engineMissingText(DbDatabase::Engine engine);

// Creates each table on the open database and appends the row `firstRow` gives for
// it, when that row is not empty. Throws what the database throws.
void createTables(DbDatabase &database, const QList<TableDef> &layouts,
                  const std::function<QVariantList(const QString &tableName)> &firstRow);

// A fresh, empty database for one test, with a matching registry root
// (<root>/SOFTWARE/Quorvalis.reg) and settings file. SQLite: a temporary folder with
// datenDbi/ and priv/. PostgreSQL: a new uniquely named database created through the
// test login, dropped when the object goes.
class TestDatabase
{
public:
    explicit TestDatabase(DbDatabase::Engine engine);
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    bool isValid() const { return m_valid; }
    QString errorText() const { return m_error; }
    DbDatabase::Engine engine() const { return m_engine; }

    QString folder() const;          // the temporary folder of this test
    QString registryRoot() const;    // value for QUORVALIS_REGISTRY_ROOT
    QString registryKeyFile() const; // <root>/SOFTWARE/Quorvalis.reg
    QString configPath() const;      // value for QUORVALIS_CONFIG
    QString databaseFolder() const;  // SQLite: DirectoryDatabase
    QString privateDir() const;      // SQLite: PrivateDir
    QString binFolder() const;       // DirectoryBin
    QString remoteDatabase() const;  // PostgreSQL: RemoteDatabase
    PgServer server() const { return m_server; }

    // Sets QUORVALIS_REGISTRY_ROOT and QUORVALIS_CONFIG to this database's files.
    void applyEnvironment() const;
    // Rewrites the registry key (the values for this engine); extra values are added or
    // replace those of the same name. Returns false when the file cannot be written.
    bool writeRegistry(const QList<QPair<QString, QVariant>> &extra = {}) const;
    // The registry values for this engine, as the key holds them.
    QList<QPair<QString, QVariant>> registryValues() const;

    // Points session and database at this test database, with the settings' login.
    void configure(DbSession &session, DbDatabase &database) const;
    // Runs `work` on a session and database configured as above and opened, and closes
    // both afterwards. Throws what the database or `work` throws.
    void withOpenDatabase(const std::function<void(DbDatabase &)> &work) const;

private:
    bool createPostgresDatabase();
    void dropPostgresDatabase();

    DbDatabase::Engine m_engine;
    std::unique_ptr<QTemporaryDir> m_dir;
    PgServer m_server;
    QString m_remoteDatabase;
    bool m_valid = false;
    QString m_error;
};

// A fresh test database of `engine`, with the environment pointing at its registry key
// and settings file (applyEnvironment); null when the engine is not available. One
// that cannot be made stops the test program.
std::unique_ptr<TestDatabase> freshDatabase(DbDatabase::Engine engine);
} // namespace qv::testing

// The "engine" column of the _data() tables.
Q_DECLARE_METATYPE(qv::DbDatabase::Engine)
