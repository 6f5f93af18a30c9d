#pragma once

#include "dbdatabase.h"

#include <QStringList>

namespace qv::dialect {

// SQL whose spelling differs between SQLite and PostgreSQL lives here.

// Deletes the rows whose date part of dateTimeField lies `days` or more calendar days
// before the engine's current local date. Lines as they go to the engine.
QStringList purgeOlderThanDays(DbDatabase::Engine engine, const QString &table, const QString &dateTimeField, int days);

// The same, at most `limit` rows of it (those of the key field keyField): a large purge
// goes in several statements, each of them short.
QStringList purgeOlderThanDays(DbDatabase::Engine engine, const QString &table, const QString &keyField,
                               const QString &dateTimeField, int days, int limit);

// The engine's current local date and time as an SQL expression.
QString currentTimestamp(DbDatabase::Engine engine);
} // namespace qv::dialect
