#pragma once

#include "dbtypes.h"

#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <memory>

class QSqlQuery;

class QSqlError;

namespace qv {

class DbDatabasePrivate;
class DbEngineError;
class DbSession;
class DbTableLock;
struct DbLockState;
struct DbTableInfo;
namespace schema {
class Transaction;
}

// One database of a session: a local SQLite file quorvalis.db in a folder (WAL mode and a
// busy time-out, so VundKfg and VundSrv share it), or a PostgreSQL database on the
// session's server. Owns the Qt SQL connection and the table layer: existence, creation
// from field and index definitions, alteration (rebuild keeping every row), locks.
//
// Names: SQLite keeps the names as defined. PostgreSQL gets every table and field name
// unquoted, that is in lower case, so that hand-written SQL (the profile's template, the
// suite's tables) finds them in any letter case; the layer keeps the exact names in its
// definitions and compares names without regard to letter case.
class DbDatabase : public QObject
{
    Q_OBJECT
public:
    enum class Engine { SQLite, PostgreSQL };
    static constexpr const char *kDatabaseFileName = "quorvalis.db";
    static constexpr int kBusyTimeoutMs = 10000;

    explicit DbDatabase(DbSession *session, QObject *parent = nullptr);
    ~DbDatabase() override;

    void setDatabaseName(const QString &name) { m_databaseName = name; }
    QString databaseName() const { return m_databaseName; }

    DbSession *session() const { return m_session; }
    // The engine follows the session type at the moment of opening.
    Engine engine() const;

    // Local: the folder that holds quorvalis.db.
    void setDirectory(const QString &folder) { m_directory = folder; }
    QString directory() const { return m_directory; }
    // Remote: the name of the database on the server.
    void setRemoteDatabase(const QString &name) { m_remoteDatabase = name; }
    QString remoteDatabase() const { return m_remoteDatabase; }

    // Local: whether open() makes a missing quorvalis.db (VundKfg, which creates the
    // tables) or fails with DbErrConnect (VundSrv, which must not take an empty new
    // file for the suite's database). On by default.
    void setCreateFileIfMissing(bool create) { m_createFile = create; }

    // Connects. Raises DbEngineError: session inactive, folder missing, server not
    // reachable, login refused.
    void open();
    // Closes every table and query of the database first, then the connection.
    void close();
    bool isConnected() const;
    // False once the engine knows the connection is gone (PostgreSQL: the server closed
    // it); a connection that has not been used since its server went away still looks
    // alive until its next statement.
    bool isConnectionAlive() const;
    // Local: whether the file at the database's path is still the one opened (same device
    // and inode); false when it was removed or replaced. Always true on PostgreSQL.
    bool isSameFileAsOpened() const;
    // Local: how long a statement waits for another connection's lock before it fails
    // as locked (kBusyTimeoutMs from the open). No effect on PostgreSQL.
    void setBusyTimeout(int ms);

    // PostgreSQL: the server ended the session (a restart, the network): a statement
    // failed and the connection no longer answers. The tables stay open with their rows
    // and pending changes, and every further statement fails until reconnect().
    bool connectionLost() const { return m_connectionLost; }
    // A new session on the same server for the open tables: the connection opens again,
    // what was cached of it goes, and the open tables take their locks anew; pending
    // changes can then be posted. Raises DbEngineError while the server cannot be
    // reached (the database stays lost) or another program took a table meanwhile.
    void reconnect();
    // SQLite: raises DbErrFileGone when the file at the database's path is no longer
    // the one that was opened (removed, or replaced by another), so that nothing is
    // written into a file nobody will read again.
    void checkDatabaseFile() const;

    QSqlDatabase connection() const;

    // How the engine spells a table or field name (lower case on PostgreSQL).
    QString sqlName(const QString &name) const;
    // The quoted identifier as it stands in generated SQL.
    QString quotedName(const QString &name) const;

    // Schema operations. All raise DbEngineError; none of them is allowed while the
    // database is not connected (tableExists answers false then). They work on any
    // table of the database, whoever made it: the engine's catalogue tells its columns.
    bool tableExists(const QString &tableName) const;
    // The table's structure as the engine's catalogue has it, with what the layer's own
    // records add for the fields it knows (see dbcatalogue_p.h).
    TableDef tableDefinition(const QString &tableName) const;
    // Whether the layer keeps records of the table's write rules (it made or altered it).
    bool hasDefinition(const QString &tableName) const;
    void createTable(const TableDef &definition);
    // Brings the table to the new definition: fields are matched by name; every row,
    // every column and value, and every index, constraint and trigger beside the table
    // stays, also those another program made; new fields take their default. Where the
    // engine cannot keep something (a view or another table's foreign key on it), the
    // engine's error is raised and the table stays as it was. Needs the table
    // exclusively; raises DbErrTableLocked when another component holds it.
    void alterTable(const TableDef &definition);
    // The alteration that inserts one field at a position (0-based).
    void insertField(const QString &tableName, int position, const FieldDef &field);
    void dropTable(const QString &tableName);

    // Makes the write rules of `layout` hold on its table, whoever made it: texts cut to
    // their width, defaults, minimums, auto-increment numbering, no NULL in a key field,
    // 32-bit integers within their range. Installs only what is missing, for the fields
    // the table has in a type that fits, and rewrites no row: a default or rule that the
    // table has of its own stays, and so do a width the engine knows and fields of
    // another type. PostgreSQL text columns with a length limit become unlimited text,
    // as the cut keeps their width and a limit would refuse a long text before it.
    // Returns whether anything was installed; needs the table exclusively then.
    bool installWriteRules(const TableDef &layout);

    // One transaction around several steps (the set-up of one table): the schema
    // operations and row writes in between become part of it, and a rollback leaves
    // everything as it was. Raises DbErrState when one is already running.
    void startTransaction();
    void commit();
    void rollback();
    bool inTransaction() const { return m_transaction != nullptr; }

signals:
    void tableCreated(const QString &tableName);
    void tableAltered(const QString &tableName);
    void writeRulesInstalled(const QString &tableName);

private:
    // The table and query components and the session reach what follows through
    // DbDatabasePrivate (dbdatabase_p.h), which tells what each member does.
    friend class DbDatabasePrivate;
    const DbTableInfo &tableInfo(const QString &tableName) const;
    std::shared_ptr<QSqlQuery> runPrepared(const QString &sql, const QVariantList &binds, const QString &context) const;
    // The error of a failed statement; a lost session becomes DbErrConnectionLost.
    DbEngineError failure(const QSqlError &error, const QString &context) const;
    void forgetSchema() const;
    std::unique_ptr<DbTableLock> lockTable(const QString &tableName, bool exclusive);
    void registerDataSet(QObject *dataSet);
    void unregisterDataSet(QObject *dataSet);

    void checkSchemaCookie() const;
    QString catalogueToken(const QString &tableName) const;
    void readTableInfo(const QString &tableName, DbTableInfo &info) const;
    void openSqlite();
    void openPostgres();
    void closeDataSets();

    DbSession *m_session;
    QString m_databaseName;
    QString m_directory;
    QString m_remoteDatabase;
    QString m_connectionName;
    Engine m_openEngine = Engine::SQLite;
    bool m_connected = false;
    mutable bool m_connectionLost = false;
    bool m_createFile = true;
    QString m_filePath;
    quint64 m_fileDevice = 0; // SQLite: the opened file
    quint64 m_fileInode = 0;
    int m_busyTimeoutMs = kBusyTimeoutMs;
    QList<QObject *> m_dataSets;
    std::shared_ptr<DbLockState> m_locks;
    mutable QHash<QString, DbTableInfo> m_tables;                    // by table key
    mutable QHash<QString, std::shared_ptr<QSqlQuery>> m_statements; // by SQL text
    mutable qint64 m_schemaCookie = -1;                              // SQLite
    int m_transactionDepth = 0;
    std::unique_ptr<schema::Transaction> m_transaction;
};
} // namespace qv
