/*
 * Builds engine-specific SQL as pieces: a purge of rows whose date-time lies the given number of
 * days back or more (optionally capped through a key subquery), and the current local timestamp.
 */
#include "dbdialect.h"

namespace qv::dialect {

QStringList purgeOlderThanDays(DbDatabase::Engine engine, const QString &table, const QString &dateTimeField, int days)
{
    if (engine == DbDatabase::Engine::PostgreSQL) {
        // The comparison is <=, so days 0 removes every row dated today or earlier; table and
        // field names go in unquoted.
        return {QStringLiteral("DELETE FROM %1").arg(table),
                QStringLiteral("WHERE CAST(%1 AS DATE)").arg(dateTimeField),
                QStringLiteral("<= CURRENT_DATE - %1").arg(days)};
    }
    // SQLite keeps date-times as ISO text in local time; date() takes their date part.
    return {QStringLiteral("DELETE FROM %1").arg(table), QStringLiteral("WHERE date(%1)").arg(dateTimeField),
            QStringLiteral("<= date('now', 'localtime', '-%1 days')").arg(days)};
}

QStringList purgeOlderThanDays(DbDatabase::Engine engine, const QString &table, const QString &keyField,
                               const QString &dateTimeField, int days, int limit)
{
    const QStringList whole = purgeOlderThanDays(engine, table, dateTimeField, days);
    // For table log, key id and limit 500 this gives DELETE FROM log / WHERE id IN (SELECT id FROM
    // log / WHERE … / <= … / LIMIT 500), where the last piece closes the subquery.
    return {whole.value(0), QStringLiteral("WHERE %1 IN (SELECT %1 FROM %2").arg(keyField, table), whole.value(1),
            whole.value(2), QStringLiteral("LIMIT %1)").arg(limit)};
}

QString currentTimestamp(DbDatabase::Engine engine)
{
    if (engine == DbDatabase::Engine::PostgreSQL)
        return QStringLiteral("LOCALTIMESTAMP");
    // In SQLite, %f gives seconds with milliseconds, so the text has the same ISO local-time form
    // as the stored values.
    return QStringLiteral("strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime')");
}
} // namespace qv::dialect
