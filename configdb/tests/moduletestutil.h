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

struct Module
{
    qv::RecordingReporter reporter;
    qv::ScopedReporter scope{&reporter};
    TDMDBIsam dm;

    // ReadRegistry and ConnectToDatabase as the main window calls them.
    bool connect() { return dm.ReadRegistry() == 0 && dm.ConnectToDatabase() == 0; }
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
