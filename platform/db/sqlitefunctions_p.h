#pragma once

#include <QSqlDatabase>
#include <QString>

namespace qv::sqlite {

// Replaces SQLite's ASCII-only UPPER and LOWER by versions that map every letter (simple
// one-to-one case mapping, as PostgreSQL does), so UPPER(x) LIKE UPPER('müll%') finds
// "Müller" and "MÜLLER" on both engines.
bool registerUnicodeCaseFunctions(const QSqlDatabase &connection);

// The folder for the engine's temporary files (process-wide in SQLite).
void setTemporaryFolder(const QString &folder);

} // namespace qv::sqlite
