#pragma once

#include "dbdatabase.h"
#include "dberror.h"
#include "dbtypes.h"

#include <QSqlRecord>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>

class QSqlDatabase;
class QSqlQuery;

namespace qv {

// The mode of the files SQLite's database is made of when this program creates them
// (less what the umask takes): the database holds the suite's passwords, so other
// users get nothing; the suite's programs share it through the file's group.
constexpr int kDatabaseFileMode = 0660;

// A PostgreSQL session with standard_conforming_strings on, set and read back: values are
// written into literals with only their quotes doubled, which keeps them inside the literal
// only while a backslash is an ordinary character there. Raises DbErrConnect otherwise.
void requireStandardConformingStrings(const QSqlDatabase &db);

// What the table layer knows of one table on a connection. Kept until the schema
// changes: on SQLite the schema cookie, on PostgreSQL the table's catalogue row tell
// at every look-up whether another program created, altered or dropped a table.
struct DbTableInfo
{
    bool exists = false;
    std::optional<TableDef> definition; // catalogue, completed by the records
    std::optional<TableDef> recorded;   // the layer's records of its write rules
    QSqlRecord columns;
    QString token; // PostgreSQL: the catalogue row the rest was read for
};

// A table lock taken by DbDatabasePrivate::lockTable, released when it goes.
class DbTableLock
{
public:
    DbTableLock(std::shared_ptr<DbLockState> state, QString key, bool exclusive);
    ~DbTableLock();
    DbTableLock(const DbTableLock &) = delete;
    DbTableLock &operator=(const DbTableLock &) = delete;

private:
    std::shared_ptr<DbLockState> m_state;
    QString m_key;
    bool m_exclusive;
};

// What the table and query components and the session use of a database, and
// programs do not.
class DbDatabasePrivate
{
public:
    static const DbTableInfo &tableInfo(const DbDatabase &database, const QString &tableName)
    {
        return database.tableInfo(tableName);
    }

    // A statement prepared once per text on the connection and run with the binds;
    // raises DbEngineError. The caller finishes the query when it has read it, so no
    // read snapshot stays open.
    static std::shared_ptr<QSqlQuery> runPrepared(const DbDatabase &database, const QString &sql,
                                                  const QVariantList &binds, const QString &context)
    {
        return database.runPrepared(sql, binds, context);
    }
    // The error of a failed statement of a table or query component (see runPrepared).
    static DbEngineError failure(const DbDatabase &database, const QSqlError &error, const QString &context)
    {
        return database.failure(error, context);
    }
    // Drops the cached table knowledge and statements (after an error or schema change).
    static void forgetSchema(const DbDatabase &database) { database.forgetSchema(); }

    // Table locks, shared or exclusive, held until the returned object goes. They
    // conflict between components of one database and between connections and programs:
    // on SQLite through open-file-description locks on quorvalis.db-tablelocks beside the
    // database file, on PostgreSQL through session advisory locks. Raises
    // DbErrTableLocked at once when the lock is not free; nothing waits.
    static std::unique_ptr<DbTableLock> lockTable(DbDatabase &database, const QString &tableName, bool exclusive)
    {
        return database.lockTable(tableName, exclusive);
    }

    // Every table and query component registers itself, so close() can close them.
    static void registerDataSet(DbDatabase &database, QObject *dataSet) { database.registerDataSet(dataSet); }
    static void unregisterDataSet(DbDatabase &database, QObject *dataSet) { database.unregisterDataSet(dataSet); }

    // Whether a transaction of this layer is running: one of the program's, or one around a
    // schema step.
    static bool inTransaction(const DbDatabase &database) { return database.m_transactionDepth > 0; }

    // A session that goes before its databases leaves them without one.
    static void forgetSession(DbDatabase &database) { database.m_session = nullptr; }
};

namespace detail {
// A statement that begins with the word SELECT.
bool isSelect(const QString &statement);
QString withoutClosingSemicolons(QString text);
// A SELECT without closing semicolons, limited to rows on PostgreSQL.
inline QString limitedSelect(const QString &statement, int rows)
{
    return QStringLiteral("SELECT * FROM (\n%1\n) AS vund_limited LIMIT %2").arg(statement, QString::number(rows));
}
} // namespace detail
} // namespace qv
