#pragma once

// VundKfg's test fixture: a fresh test database of one engine, the data module and, once
// started, the main window on it, message boxes and prompts answered through the
// reporting seam; beside it the database as another program has it, and screenshots
// into the build folder.
#include "VundKfg.h"

#include "ddbisam.h"
#include "dbsession.h"
#include "reporting.h"
#include "tablelayouts.h"
#include "testdatabase.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QWidget>
#include <memory>

struct Kfg
{
    // On `database`, a fresh test database whose registry key and settings the
    // environment points at (qv::testing::freshDatabase).
    explicit Kfg(std::unique_ptr<qv::testing::TestDatabase> database) : test(std::move(database))
    {
        if (!test)
            qFatal("no test database");
    }

    std::unique_ptr<qv::testing::TestDatabase> test;
    qv::RecordingReporter reporter;
    qv::ScopedReporter scope{&reporter};
    TDMDBIsam dm;
    std::unique_ptr<TMainForm> form;

    // Constructs the window; with `setUp` the set-up runs at once instead of after the
    // data module's second.
    void start(bool setUp = true)
    {
        form = std::make_unique<TMainForm>();
        form->show();
        if (!QTest::qWaitForWindowActive(form.get()))
            qWarning("the main window did not become active");
        if (setUp && dm.TimReadAfterDatabaseOpen->isActive())
            dm.TimReadAfterDatabaseOpenTimer(dm.TimReadAfterDatabaseOpen);
    }

    template <typename T = QWidget>
    T *control(const char *name) const
    {
        T *found = form->findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no control %s", name);
        return found;
    }

    QSqlQuery sql(const QString &statement) const
    {
        QSqlQuery query(dm.Database->connection());
        if (!query.exec(statement))
            qFatal("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
        return query;
    }
    // One stored value, read past the table components.
    QVariant stored(const char *table, const char *field, const QString &where = QString()) const
    {
        QSqlQuery query =
            sql(QStringLiteral("SELECT %1 FROM %2%3")
                    .arg(dm.Database->quotedName(QLatin1String(field)), dm.Database->quotedName(QLatin1String(table)),
                         where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where));
        return query.next() ? query.value(0) : QVariant();
    }
    QString profileWhere(const QString &profile) const
    {
        return dm.Database->quotedName(QLatin1String(configdb::field::kProfil)) + QStringLiteral(" = '") + profile
               + QLatin1Char('\'');
    }

    // The test database as another program has it: a connection of its own, opened at
    // first use, for tables the data module does not make and values read past it.
    qv::DbDatabase &database()
    {
        if (!m_database) {
            m_session = std::make_unique<qv::DbSession>();
            m_database = std::make_unique<qv::DbDatabase>(m_session.get());
            test->configure(*m_session, *m_database);
            m_database->open();
        }
        return *m_database;
    }
    void create(const QList<qv::TableDef> &layouts)
    {
        qv::testing::createTables(database(), layouts, [](const QString &) { return QVariantList(); });
    }

private:
    std::unique_ptr<qv::DbSession> m_session;
    std::unique_ptr<qv::DbDatabase> m_database;
};

// In a test function whose _data() table came from addEngineRows(): `var` becomes the
// fixture on a fresh database of the row's engine; an engine that is not available skips
// (or fails, see QV_SKIP_UNLESS_REQUIRED).
#define KFG_FIXTURE(var)           \
    FRESH_DATABASE(var##Database); \
    Kfg var(std::move(var##Database))

// For the tests registered with SCREENSHOTS (their screenshot folder).
#ifdef VUND_SCREENSHOT_DIR
namespace kfgtest {

// Writes the window's picture as <build folder>/screenshots/<name>.png.
inline void screenshot(QWidget *window, const QString &name)
{
    const QString folder = QStringLiteral(VUND_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    QVERIFY(window->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
}
} // namespace kfgtest
#endif
