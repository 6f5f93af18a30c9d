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
    DbErrTableNotFound = 1300,
    DbErrTableExists = 1301,
    DbErrNoDefinition = 1302,   // the table was not created through this layer
    DbErrTableLocked = 1400,    // table in use by another component or program
    DbErrKeyViolation = 1500,
    DbErrConstraint = 1501,     // minimum value or other check
    DbErrSql = 1600,            // statement rejected by the engine
    DbErrState = 1700,          // operation not allowed in the component's state
    DbErrFieldNotFound = 1701,
};

// The one class of database engine failures: a code and the engine's message.
class DbEngineError : public Exception
{
public:
    DbEngineError(int code, const QString &message);

    int errorCode() const { return code(); }
    QString errorMessage() const { return message(); }
    // The connection itself failed or is gone (server unreachable or restarted, login
    // refused, database file missing), as against a statement the engine refused: the
    // session must be made anew before anything else can work.
    bool isConnectionLevel() const
    {
        return code() == DbErrConnect || code() == DbErrNotConnected || code() == DbErrFolderNotFound;
    }

    // Classifies a Qt SQL error; context leads the message ("MLinkLdap: ...").
    static DbEngineError fromSqlError(const QSqlError &error, const QString &context,
                                      int fallbackCode = DbErrSql);
};

} // namespace qv
