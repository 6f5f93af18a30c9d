#pragma once

#include "dbdatabase.h"

#include <QStringList>

namespace qv::dialect {

// SQL whose spelling differs between SQLite and PostgreSQL lives here.

// Deletes the rows whose date part of dateTimeField lies `days` or more calendar days
// before the engine's current local date. Lines as they go to the engine.
QStringList purgeOlderThanDays(DbDatabase::Engine engine, const QString &table,
                               const QString &dateTimeField, int days);

// The engine's current local date and time as an SQL expression.
QString currentTimestamp(DbDatabase::Engine engine);

} // namespace qv::dialect
