#pragma once

#include "qvexception.h"

class QSqlError;

namespace qv {

// Codes of the database engine's errors.
enum DbErrorCode : int {
    DbErrGeneral = 1000,
    DbErrConnect = 1100,        // server not reachable, login refused, database missing
    DbErrFolderNotFound = 1101, // local database folder missing
    DbErrNotConnected = 1200,
    DbErrConnectionLost = 1201, // the server ended the session (restart, network)
    DbErrFileGone = 1202,       // the local database file was removed or replaced
    DbErrTableNotFound = 1300,
    DbErrTableExists = 1301,
    DbErrNoDefinition = 1302, // the table was not created through this layer
    DbErrTableLocked = 1400,  // table in use by another component or program
    DbErrEngineBusy = 1401,   // the engine's own lock (SQLite busy, lock time-out, deadlock)
    DbErrKeyViolation = 1500,
    DbErrConstraint = 1501, // minimum value or other check
    DbErrSql = 1600,        // statement rejected by the engine
    DbErrState = 1700,      // operation not allowed in the component's state
    DbErrFieldNotFound = 1701,
};

// The one class of database engine failures: a code and the engine's message, and the
// table it concerns where a table component raised it.
class DbEngineError : public Exception
{
public:
    DbEngineError(int code, const QString &message, const QString &tableName = QString());

    int errorCode() const { return code(); }
    QString errorMessage() const { return message(); }
    QString tableName() const { return m_tableName; }
    void setTableName(const QString &tableName) { m_tableName = tableName; }

    // For the common failures a German sentence that says what happened, the table
    // named as its layout spells it, followed by the engine's text.
    QString displayText() const override;

    // The connection itself failed or is gone (server unreachable or restarted, login
    // refused, database file missing), as against a statement the engine refused: the
    // session must be made anew before anything else can work.
    bool isConnectionLevel() const
    {
        return code() == DbErrConnect || code() == DbErrNotConnected || code() == DbErrFolderNotFound;
    }

    // Classifies a Qt SQL error; context leads the message ("MLinkLdap: ...").
    static DbEngineError fromSqlError(const QSqlError &error, const QString &context, int fallbackCode = DbErrSql);

private:
    QString m_tableName;
};

// The German sentence for an engine error of `code` on `tableName` (may be empty);
// empty for the codes that have none.
QString engineErrorSentence(int code, const QString &tableName);
} // namespace qv
