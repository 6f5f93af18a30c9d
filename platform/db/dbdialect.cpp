#include "dbdialect.h"

namespace qv::dialect {

QStringList purgeOlderThanDays(DbDatabase::Engine engine, const QString &table,
                               const QString &dateTimeField, int days)
{
    if (engine == DbDatabase::Engine::PostgreSQL) {
        return {QStringLiteral("DELETE FROM %1").arg(table),
                QStringLiteral("WHERE CAST(%1 AS DATE)").arg(dateTimeField),
                QStringLiteral("<= CURRENT_DATE - %1").arg(days)};
    }
    // SQLite keeps date-times as ISO text in local time; date() takes their date part.
    return {QStringLiteral("DELETE FROM %1").arg(table),
            QStringLiteral("WHERE date(%1)").arg(dateTimeField),
            QStringLiteral("<= date('now', 'localtime', '-%1 days')").arg(days)};
}

QString currentTimestamp(DbDatabase::Engine engine)
{
    if (engine == DbDatabase::Engine::PostgreSQL)
        return QStringLiteral("LOCALTIMESTAMP");
    return QStringLiteral("strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime')");
}

} // namespace qv::dialect
