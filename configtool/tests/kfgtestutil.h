#pragma once

// VundKfg's main window on a fresh test database, its message boxes and prompts
// answered through the reporting seam.
#include "VundKfg.h"

#include "ddbisam.h"
#include "reporting.h"
#include "testdatabase.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <memory>

struct Kfg
{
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
        QSqlQuery query = sql(QStringLiteral("SELECT %1 FROM %2%3")
                                  .arg(dm.Database->quotedName(QLatin1String(field)),
                                       dm.Database->quotedName(QLatin1String(table)),
                                       where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where));
        return query.next() ? query.value(0) : QVariant();
    }
    QString profileWhere(const QString &profile) const
    {
        return dm.Database->quotedName(QStringLiteral("Profil")) + QStringLiteral(" = '") + profile + QLatin1Char('\'');
    }
};
