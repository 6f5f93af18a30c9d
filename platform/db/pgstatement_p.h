#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <optional>

namespace qv::postgres {

// Has the server parse the text as the extended query protocol does, which takes one
// statement only; nothing of it runs. No error when the text is one statement; otherwise
// the server's error in the form the Qt driver gives its own. The driver cannot be asked
// for this: its prepare() sends PREPARE ... AS through the simple protocol, which runs every
// statement after the first at once.
std::optional<QSqlError> refuseMoreThanOneStatement(const QSqlDatabase &connection, const QString &sql);
} // namespace qv::postgres
