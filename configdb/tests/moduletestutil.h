#pragma once

// A data module on a fresh test database, with its message boxes recorded.
#include "ddbisam.h"
#include "reporting.h"
#include "tablelayouts.h"
#include "testdatabase.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <memory>

Q_DECLARE_METATYPE(qv::DbDatabase::Engine)

inline void addEngineRows()
{
    QTest::addColumn<qv::DbDatabase::Engine>("engine");
    for (auto engine : qv::testing::allEngines())
        QTest::newRow(qPrintable(qv::testing::engineName(engine))) << engine;
}

inline std::unique_ptr<qv::testing::TestDatabase> makeTestDatabase(qv::DbDatabase::Engine engine)
{
    if (engine == qv::DbDatabase::Engine::PostgreSQL && !qv::testing::postgresAvailable())
        return nullptr;
    auto test = std::make_unique<qv::testing::TestDatabase>(engine);
    if (!test->isValid())
        qFatal("test database: %s", qPrintable(test->errorText()));
    test->applyEnvironment();
    return test;
}

#define FRESH_DATABASE(var)                                                                        \
    QFETCH(qv::DbDatabase::Engine, engine);                                                        \
    auto var = makeTestDatabase(engine);                                                           \
    if (!var)                                                                                      \
        QV_SKIP_UNLESS_REQUIRED(qv::testing::engineMissingText(engine));

struct Module
{
    qv::RecordingReporter reporter;
    qv::ScopedReporter scope{&reporter};
    TDMDBIsam dm;

    // ReadRegistry and ConnectToDatabase as the main window calls them.
    bool connect()
    {
        return dm.ReadRegistry() == 0 && dm.ConnectToDatabase() == 0;
    }
    void setUp() { dm.TimReadAfterDatabaseOpenTimer(dm.TimReadAfterDatabaseOpen); }
};

// A second, independent connection to the same test database (another program).
struct OtherProgram
{
    explicit OtherProgram(const qv::testing::TestDatabase &test) : database(&session)
    {
        test.configure(session, database);
        database.open();
    }
    qv::DbSession session;
    qv::DbDatabase database;
};

inline QSqlQuery execOn(qv::DbDatabase &database, const QString &sql)
{
    QSqlQuery query(database.connection());
    if (!query.exec(sql))
        qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
    return query;
}
