#pragma once

// What the tests of VundKfg's windows share: a database per engine with chosen shared
// tables, and screenshots into the build folder.
#include "dbsession.h"
#include "tablelayouts.h"
#include "testdatabase.h"

#include <QDir>
#include <QTest>
#include <QWidget>

#include <memory>

namespace kfgtest {

// An open connection to a fresh test database, as another program would have it.
struct Database
{
    explicit Database(qv::DbDatabase::Engine engine) : test(engine), database(&session)
    {
        if (!test.isValid())
            qFatal("test database: %s", qPrintable(test.errorText()));
        test.applyEnvironment();
        test.configure(session, database);
        database.open();
    }
    void create(const QList<qv::TableDef> &layouts)
    {
        qv::testing::createTables(database, layouts, [](const QString &) { return QVariantList(); });
    }

    qv::testing::TestDatabase test;
    qv::DbSession session;
    qv::DbDatabase database;
};

// Writes the window's picture as <build folder>/screenshots/<name>.png.
inline void screenshot(QWidget *window, const QString &name)
{
    const QString folder = QStringLiteral(VUND_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    QVERIFY(window->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
}

} // namespace kfgtest

// Skips an engine that this machine does not offer (PostgreSQL without QUORVALIS_TEST_PG*).
#define KFG_ENGINE_DATABASE(var)                                                                   \
    QFETCH(qv::DbDatabase::Engine, engine);                                                        \
    QV_SKIP_UNLESS_AVAILABLE(engine);                                                              \
    kfgtest::Database var(engine)
