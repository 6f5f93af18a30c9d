#pragma once

#include <QSqlDatabase>
#include <QString>

struct sqlite3;

namespace qv::sqlite {

// The engine's handle of a connection of the SQLite driver; nullptr for any other.
sqlite3 *handleOf(const QSqlDatabase &connection);

// Replaces SQLite's ASCII-only UPPER and LOWER by versions that map every letter (simple
// one-to-one case mapping, as PostgreSQL does), so UPPER(x) LIKE UPPER('müll%') finds
// "Müller" and "MÜLLER" on both engines.
bool registerUnicodeCaseFunctions(const QSqlDatabase &connection);

// Replaces the engine's two-argument LIKE by one that gives the same results (and the same
// error for a pattern beyond the connection's limit) with less work a call: a search runs a
// LIKE for every row of a table, and most rows differ in their first character. LIKE with
// ESCAPE stays the engine's.
bool registerLike(const QSqlDatabase &connection);

// Settles the engine's process-wide mode before its first connection opens: every
// connection of this layer belongs to the thread that opened it (Qt's rule for its
// connections), so the engine needs no lock around each call into a connection, and
// it keeps no memory statistics, which would take a global lock on every allocation.
// Without effect (and harmless) once the engine has started.
void configureProcess();

// The folder for the engine's temporary files (process-wide in SQLite).
void setTemporaryFolder(const QString &folder);
} // namespace qv::sqlite
