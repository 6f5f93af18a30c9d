/*
 * Manages one named Qt SQL connection to either a SQLite file in a folder or a PostgreSQL
 * database, picked from the session's type when open() runs. open() configures the connection for
 * its engine and fixes the engine for as long as it stays connected. Per-table schema knowledge
 * (m_tables) and prepared statements (m_statements) are cached and checked before use, against
 * SQLite's schema cookie or a PostgreSQL catalogue token; forgetSchema() empties both.
 * createTable, alterTable, installWriteRules and dropTable each run inside one schema::Transaction
 * with empty caches at start and end; alterTable, installWriteRules and dropTable also hold a
 * table lock. Tables, queries and cursors register here so close() and the destructor can close or
 * detach them.
 */
#include "dbdatabase.h"

#include "dbcatalogue_p.h"
#include "dbdatabase_p.h"
#include "dberror.h"
#include "dblocks_p.h"
#include "dbquery.h"
#include "dbcursor.h"
#include "dbschema_p.h"
#include "dbsession.h"
#include "dbtable.h"
#include "sqlitefunctions_p.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlTableModel>
#include <QTimeZone>

#include <libpq-fe.h>

#include <QSqlDriver>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// Shared by every DbDatabase in the process; being atomic, two threads creating databases at once
// still get different numbers.
QAtomicInt g_connectionCounter;

QString newConnectionName()
{
    // fetchAndAddRelaxed returns the value before the increment, so the names run qv_db_0, qv_db_1
    // and so on; Qt's connection registry is keyed by this name.
    return QStringLiteral("qv_db_%1").arg(g_connectionCounter.fetchAndAddRelaxed(1));
}

// Editors build statements from the fields they change; the cache starts afresh when
// it holds more than this many texts.
constexpr qsizetype kMaxStatements = 64;

// Every schema operation of this connection starts and ends with no cached knowledge.
class ForgetSchemaScope
{
public:
    // Forgetting in the constructor gives the operation fresh catalogue reads, and the destructor
    // forgets again whether the operation returns or throws.
    explicit ForgetSchemaScope(const DbDatabase &database) : m_database(database)
    {
        DbDatabasePrivate::forgetSchema(m_database);
    }
    ~ForgetSchemaScope() { DbDatabasePrivate::forgetSchema(m_database); }

private:
    // A reference: the scope must not outlive the database, which holds here because it is only
    // ever a local of this class's methods.
    const DbDatabase &m_database;
};

// SQLite would create the file with its own default mode, readable by every user; its
// WAL and shared-memory files take the database file's mode. A file that exists keeps
// the mode its administrator gave it.
void createDatabaseFile(const QString &path)
{
    // O_EXCL makes this create the file only when it is absent; an existing file makes open fail
    // with EEXIST, so its mode is left alone. The descriptor is closed at once, since only the Qt
    // driver opens the database.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDatabaseFileMode);
    // A failure to create is not reported here; it surfaces when the driver opens the same path.
    if (fd >= 0)
        ::close(fd);
}
} // namespace

// The connection name stays fixed for the object's life, so reconnects and reopenings reuse the
// same registry entry.
DbDatabase::DbDatabase(DbSession *session, QObject *parent)
    : QObject(parent),
      m_session(session),
      m_connectionName(newConnectionName()),
      m_locks(std::make_shared<DbLockState>())
{
    if (m_session)
        m_session->registerDatabase(this);
}

DbDatabase::~DbDatabase()
{
    // close() comes first, so data sets are closed and any transaction is dropped while the
    // connection still exists.
    close();
    // Data sets are detached, not deleted: a table loses its model and its database pointer, a
    // query its database pointer, so neither touches this object afterwards.
    for (QObject *dataSet : std::as_const(m_dataSets)) {
        if (auto *table = qobject_cast<DbTable *>(dataSet)) {
            // Its model holds the connection, which goes with this object.
            delete table->m_model;
            table->m_model = nullptr;
            table->m_database = nullptr;
        } else if (auto *query = qobject_cast<DbQuery *>(dataSet))
            query->m_database = nullptr;
    }
    if (m_session)
        m_session->unregisterDatabase(this);
    // The models deleted above held copies of the connection; removing it only after they are gone
    // avoids Qt's warning about a connection still in use.
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
}

DbDatabase::Engine DbDatabase::engine() const
{
    // Once connected, the engine actually opened is reported even if the session's type changes
    // later; before that, the session's type decides.
    if (m_connected)
        return m_openEngine;
    return m_session && m_session->type() == DbSession::Type::Remote ? Engine::PostgreSQL : Engine::SQLite;
}

bool DbDatabase::isConnected() const
{
    // Needs both this object's flag and the driver's open state, so a connection Qt closed by
    // itself counts as not connected.
    return m_connected && QSqlDatabase::database(m_connectionName, false).isOpen();
}

bool DbDatabase::isConnectionAlive() const
{
    if (!isConnected())
        return false;
    // A SQLite file has no server session to lose, so a connected SQLite database is always alive
    // here.
    if (m_openEngine != Engine::PostgreSQL)
        return true;
    const QSqlDatabase db = connection();
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    // The driver handle is cast only after its type name shows a libpq connection pointer; with
    // any other handle the answer stays true and the next failing statement reveals a loss.
    if (!handle.isValid()
        || (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return true; // nothing to ask: the next statement tells
    PGconn *conn = *static_cast<PGconn *const *>(handle.constData());
    // PQstatus reports libpq's local state without a round trip, so it only shows a loss libpq has
    // already noticed.
    return conn && PQstatus(conn) == CONNECTION_OK;
}

bool DbDatabase::isSameFileAsOpened() const
{
    // Nothing to compare counts as the same file: not connected, PostgreSQL, or no path recorded.
    if (!isConnected() || m_openEngine != Engine::SQLite || m_filePath.isEmpty())
        return true;
    struct stat now = {};
    // A failed stat means the path is gone, so the answer is false.
    if (::stat(QFile::encodeName(m_filePath).constData(), &now) != 0)
        return false;
    // Device and inode are compared, not the name: a file deleted and created again, or replaced
    // by a rename, has a new inode under the same path.
    return quint64(now.st_dev) == m_fileDevice && quint64(now.st_ino) == m_fileInode;
}

void DbDatabase::setBusyTimeout(int ms)
{
    if (!isConnected() || m_openEngine != Engine::SQLite || ms == m_busyTimeoutMs)
        return;
    QSqlQuery pragma(connection());
    if (pragma.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(ms)))
        m_busyTimeoutMs = ms;
}

QSqlDatabase DbDatabase::connection() const
{
    // false asks Qt not to open the connection as a side effect of looking it up.
    return QSqlDatabase::database(m_connectionName, false);
}

QString DbDatabase::sqlName(const QString &name) const
{
    return schema::sqlName(engine(), name);
}

QString DbDatabase::quotedName(const QString &name) const
{
    return schema::quoted(engine(), name);
}

void DbDatabase::open()
{
    // Opening is idempotent; m_openEngine and m_connected are set only after the engine's open
    // succeeds, so a throw leaves the database unconnected.
    if (isConnected())
        return;
    if (!m_session)
        throw DbEngineError(DbErrNotConnected, QStringLiteral("Database has no session"));
    m_session->open();
    if (!m_session->isActive())
        throw DbEngineError(DbErrNotConnected, QStringLiteral("Session is not active"));
    const Engine wanted = engine();
    // A fresh lock state: nothing held through an earlier connection is carried into this one.
    m_locks = std::make_shared<DbLockState>();
    m_locks->engine = wanted;
    m_locks->connectionName = m_connectionName;
    if (wanted == Engine::SQLite)
        openSqlite();
    else
        openPostgres();
    m_openEngine = wanted;
    m_connected = true;
    m_connectionLost = false;
}

// A connection of the wanted driver under this database's name; a connection of the
// other driver (the session type changed) is replaced.
// A backslash in a string literal is an ordinary character, as on SQLite, whatever the
// server's default: values written into literals keep their meaning. A session that cannot
// have it is no session to write values into.
void requireStandardConformingStrings(const QSqlDatabase &db)
{
    // The setting is set and then read back; a failed SET or SHOW, and any value other than 'on'
    // (an empty one when SHOW gives no row), end the connection attempt with DbErrConnect.
    const QString setting = QStringLiteral("standard_conforming_strings");
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SET standard_conforming_strings = on")))
        throw DbEngineError::fromSqlError(query.lastError(), setting, DbErrConnect);
    if (!query.exec(QStringLiteral("SHOW standard_conforming_strings")))
        throw DbEngineError::fromSqlError(query.lastError(), setting, DbErrConnect);
    const QString shown = query.next() ? query.value(0).toString() : QString();
    // finish() releases the result before the connection is used for the next setup step.
    query.finish();
    if (shown != QLatin1String("on"))
        throw DbEngineError(DbErrConnect,
                            QStringLiteral("%1 is '%2' in this session; it must be 'on'").arg(setting, shown));
}

static QSqlDatabase connectionFor(const QString &name, const QString &driver)
{
    // An existing entry of the same driver is reused as is; one of the other driver is removed and
    // a new entry is added under the same name.
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase existing = QSqlDatabase::database(name, false);
        if (existing.driverName() == driver)
            return existing;
        // The local handle is emptied before removeDatabase so no copy of the old connection is
        // still alive when Qt removes it.
        existing = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    return QSqlDatabase::addDatabase(driver, name);
}

void DbDatabase::openSqlite()
{
    if (m_directory.isEmpty() || !QDir(m_directory).exists())
        throw DbEngineError(DbErrFolderNotFound,
                            QStringLiteral("Database folder '%1' does not exist").arg(m_directory));
    // Every database uses the same file name; only the folder tells them apart.
    const QString path = QDir(m_directory).filePath(QString::fromLatin1(kDatabaseFileName));
    sqlite::configureProcess();
    // With m_createFile the file is made with the program's mode first; otherwise a missing file
    // is an error before any connection is made.
    if (m_createFile)
        createDatabaseFile(path);
    else if (!QFileInfo::exists(path))
        throw DbEngineError(DbErrConnect, QStringLiteral("Database file '%1' does not exist").arg(path));
    QSqlDatabase db = connectionFor(m_connectionName, QStringLiteral("QSQLITE"));
    QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs);
    if (m_createFile) {
        db.setDatabaseName(path);
    } else {
        // Read-write without create: a file removed between the look above and the open
        // is a failed open, not a new empty database.
        db.setDatabaseName(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw"));
        options += QStringLiteral(";QSQLITE_OPEN_URI");
    }
    db.setConnectOptions(options);
    if (!db.open())
        throw DbEngineError::fromSqlError(db.lastError(), path, DbErrConnect);
    // Records the timeout set through the connect option, so setBusyTimeout can skip a value
    // already in force.
    m_busyTimeoutMs = kBusyTimeoutMs;
    struct stat opened = {};
    // Device and inode are taken right after the open for isSameFileAsOpened; if stat fails they
    // keep their earlier values.
    if (::stat(QFile::encodeName(path).constData(), &opened) == 0) {
        m_fileDevice = quint64(opened.st_dev);
        m_fileInode = quint64(opened.st_ino);
    }
    m_filePath = path;
    try {
        // WAL lets readers keep reading while one connection writes; with WAL, synchronous=NORMAL
        // makes fewer syncs than FULL.
        schema::run(db, QStringLiteral("PRAGMA journal_mode=WAL"), {}, path);
        schema::run(db, QStringLiteral("PRAGMA synchronous=NORMAL"), {}, path);
    } catch (...) {
        db.close();
        throw;
    }
    // The connection must have these functions registered; when registration fails it is closed,
    // so no statement runs against it without them.
    if (!sqlite::registerUnicodeCaseFunctions(db)) {
        db.close();
        throw DbEngineError(DbErrConnect, QStringLiteral("%1: cannot register UPPER").arg(path));
    }
    if (!sqlite::registerLike(db)) {
        db.close();
        throw DbEngineError(DbErrConnect, QStringLiteral("%1: cannot register LIKE").arg(path));
    }
    // Derived from the database path, so every connection to one file agrees on the same lock
    // file.
    m_locks->lockFilePath = path + QStringLiteral("-tablelocks");
}

void DbDatabase::checkDatabaseFile() const
{
    // Passes whenever isSameFileAsOpened does; otherwise the message tells a removed file from a
    // replaced one, both as DbErrFileGone.
    if (isSameFileAsOpened())
        return;
    if (!QFileInfo::exists(m_filePath))
        throw DbEngineError(DbErrFileGone,
                            QStringLiteral("Database file '%1' was removed while it was open").arg(m_filePath));
    throw DbEngineError(
        DbErrFileGone,
        QStringLiteral("Database file '%1' was replaced by another file while it was open").arg(m_filePath));
}

DbEngineError DbDatabase::failure(const QSqlError &error, const QString &context) const
{
    DbEngineError result = DbEngineError::fromSqlError(error, context);
    // Only a PostgreSQL connection thought to be open, with an error not already marked as a lost
    // connection, gets probed.
    if (m_openEngine != Engine::PostgreSQL || !m_connected || result.errorCode() == DbErrConnectionLost)
        return result;
    // A statement of a session the server ended fails with little or no text of its own;
    // whether the session still stands, the connection itself tells.
    QSqlQuery probe(connection());
    // If the probe succeeds the session stands, and the original error (a syntax error, say) is
    // returned unchanged.
    if (probe.exec(QStringLiteral("SELECT 1")))
        return result;
    // Marked lost although the method is const; the reason is the first non-empty text of the
    // original server text, the probe's server text, the probe's driver text, or a fixed sentence.
    m_connectionLost = true;
    QString reason = error.databaseText().trimmed();
    if (reason.isEmpty())
        reason = probe.lastError().databaseText().trimmed();
    if (reason.isEmpty())
        reason = probe.lastError().driverText().trimmed();
    if (reason.isEmpty())
        reason = QStringLiteral("the server closed the connection");
    // With context "orders" and reason "terminating connection", the message is "orders:
    // terminating connection"; the table name of the original error is kept.
    return DbEngineError(DbErrConnectionLost, context.isEmpty() ? reason : context + QStringLiteral(": ") + reason,
                         result.tableName());
}

void DbDatabase::reconnect()
{
    if (!m_connected)
        throw DbEngineError(DbErrNotConnected, QStringLiteral("Database is not connected"));
    // Only PostgreSQL reconnects; a SQLite database returns unchanged.
    if (m_openEngine != Engine::PostgreSQL)
        return;
    // Cached schema and statements belong to the old session and are dropped before its connection
    // closes.
    forgetSchema();
    m_transaction.reset(); // it went with the old session
    connection().close();
    try {
        openPostgres();
        // Locks held before are taken again on the new session; if either step throws, the
        // database stays marked as lost.
        m_locks->reacquire();
    } catch (...) {
        m_connectionLost = true;
        throw;
    }
    m_connectionLost = false;
}

void DbDatabase::openPostgres()
{
    QSqlDatabase db = connectionFor(m_connectionName, QStringLiteral("QPSQL"));
    // Address, port, user and password are read from the session on every open, so a reconnect
    // uses the session's current values.
    db.setHostName(m_session->remoteAddress());
    db.setPort(m_session->remotePort());
    db.setDatabaseName(m_remoteDatabase);
    db.setUserName(m_session->loginUser());
    db.setPassword(m_session->loginPassword());
    // connect_timeout bounds, in seconds, the wait for a server that does not answer;
    // sslmode=require makes the connection fail rather than fall back to no encryption.
    QString options = QStringLiteral("connect_timeout=10");
    if (m_session->remoteEncryption())
        options += QStringLiteral(";sslmode=require");
    db.setConnectOptions(options);
    const bool opened = db.open();
    // Cleared whether or not the open succeeded; a reconnect reads the password from the session
    // again.
    db.setPassword(QString()); // the open connection no longer needs it
    if (!opened) {
        throw DbEngineError::fromSqlError(
            db.lastError(),
            QStringLiteral("%1:%2/%3")
                .arg(m_session->remoteAddress(), QString::number(m_session->remotePort()), m_remoteDatabase),
            DbErrConnect);
    }
    QSqlQuery setup(db);
    // Its result is not checked: a failure only leaves the server's notice level as it was.
    setup.exec(QStringLiteral("SET client_min_messages = warning"));
    try {
        requireStandardConformingStrings(db);
    } catch (...) {
        db.close();
        throw;
    }
    // Date-times are local times without zone on both engines: the server's session
    // takes this program's zone, so CURRENT_DATE and stored times agree with it.
    const QByteArray zone = QTimeZone::systemTimeZoneId();
    bool zoneSet = false;
    // The named zone is bound as a parameter, and set_config with false sets it for the session
    // rather than one transaction. An empty id or a name the server rejects falls back to a fixed
    // offset.
    if (!zone.isEmpty()) {
        QSqlQuery setZone(db);
        setZone.prepare(QStringLiteral("SELECT set_config('TimeZone', ?, false)"));
        setZone.addBindValue(QString::fromLatin1(zone));
        zoneSet = setZone.exec();
    }
    if (!zoneSet) {
        // An offset of -12600 seconds gives "-03:30", 19800 gives "+05:30"; the fixed offset is
        // the current one and does not follow a later daylight-saving change.
        const int offset = QDateTime::currentDateTime().offsetFromUtc();
        QSqlQuery setZone(db);
        setZone.exec(QStringLiteral("SET TIME ZONE INTERVAL '%1%2:%3' HOUR TO MINUTE")
                         .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                         .arg(qAbs(offset) / 3600, 2, 10, QLatin1Char('0'))
                         .arg(qAbs(offset) % 3600 / 60, 2, 10, QLatin1Char('0')));
    }
}

void DbDatabase::close()
{
    // Data sets are closed while the connection is still open, the transaction is dropped before
    // the connection closes, and the caches and lock state are reset.
    closeDataSets();
    m_transaction.reset(); // rolled back: the connection goes
    forgetSchema();
    m_locks = std::make_shared<DbLockState>();
    if (QSqlDatabase::contains(m_connectionName)) {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        // The connection is closed but stays registered under its name; the destructor removes it.
        db.close();
    }
    m_connected = false;
    m_connectionLost = false;
}

void DbDatabase::closeDataSets()
{
    // Iterates a copy, because closing a data set may unregister it and change m_dataSets during
    // the loop.
    const QList<QObject *> dataSets = m_dataSets;
    for (QObject *dataSet : dataSets) {
        if (auto *table = qobject_cast<DbTable *>(dataSet))
            table->close();
        else if (auto *query = qobject_cast<DbQuery *>(dataSet))
            query->close();
        else if (auto *cursor = qobject_cast<DbCursor *>(dataSet))
            cursor->close();
    }
}

void DbDatabase::registerDataSet(QObject *dataSet)
{
    // No duplicates, so each data set is closed once.
    if (!m_dataSets.contains(dataSet))
        m_dataSets.append(dataSet);
}

void DbDatabase::unregisterDataSet(QObject *dataSet)
{
    m_dataSets.removeAll(dataSet);
}

static void requireConnected(const DbDatabase &database)
{
    if (!database.isConnected())
        throw DbEngineError(DbErrNotConnected, QStringLiteral("Database is not connected"));
}

std::shared_ptr<QSqlQuery> DbDatabase::runPrepared(const QString &sql, const QVariantList &binds,
                                                   const QString &context) const
{
    // Statements are cached by their SQL text and reused with new bindings, which are positional
    // in the order given.
    std::shared_ptr<QSqlQuery> query = m_statements.value(sql);
    if (!query) {
        query = std::make_shared<QSqlQuery>(connection());
        if (!query->prepare(sql)) {
            // The error is built before forgetSchema because failure() may probe the connection
            // and mark it lost.
            const DbEngineError error = failure(query->lastError(), context);
            forgetSchema();
            throw error;
        }
        // The cache is emptied whole when full: with 64 texts held, a 65th empties it and starts
        // it again with that one.
        if (m_statements.size() >= kMaxStatements)
            m_statements.clear();
        m_statements.insert(sql, query);
    }
    for (qsizetype i = 0; i < binds.size(); ++i)
        query->bindValue(int(i), binds[i]);
    if (!query->exec()) {
        const DbEngineError error = failure(query->lastError(), context);
        // The failed query is finished and, through forgetSchema, dropped from the cache, so the
        // next run prepares the text again.
        query->finish();
        // The table may have gone or changed under a cached statement.
        forgetSchema();
        throw error;
    }
    // The returned query is the cached one; callers finish() it after reading so the same text can
    // run again.
    return query;
}

void DbDatabase::forgetSchema() const
{
    // The method is const, so these caches are mutable; a cookie of -1 makes the next
    // checkSchemaCookie refresh.
    m_tables.clear();
    m_statements.clear();
    m_schemaCookie = -1;
}

// SQLite counts every change of the schema by any connection in the schema cookie.
void DbDatabase::checkSchemaCookie() const
{
    const auto query = runPrepared(QStringLiteral("PRAGMA schema_version"), {}, QStringLiteral("schema_version"));
    // -1 stands for no row; any negative cookie, like any change, drops the caches.
    const qint64 cookie = query->next() ? query->value(0).toLongLong() : -1;
    query->finish();
    // If 7 was stored and another connection then adds an index, the cookie reads 8: the caches go
    // and 8 is stored.
    if (cookie != m_schemaCookie || cookie < 0) {
        forgetSchema();
        m_schemaCookie = cookie;
    }
}

// PostgreSQL: the table's catalogue row, empty when there is no such table. A new table
// (also the rebuild of an alteration) has a new oid, and every change of the table
// writes a new version of the row.
QString DbDatabase::catalogueToken(const QString &tableName) const
{
    // The token reads "oid:xmin", e.g. "16384:731"; only ordinary, partitioned and foreign tables
    // and views in the current schema match, and no row gives an empty token.
    const auto query = runPrepared(
        QStringLiteral("SELECT CAST(c.oid AS TEXT) || ':' || CAST(c.xmin AS TEXT) FROM pg_catalog.pg_class c "
                       "WHERE c.relname = ? AND c.relkind IN ('r', 'p', 'v', 'f') AND c.relnamespace = "
                       "(SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = current_schema())"),
        {sqlName(tableName)}, tableName);
    const QString token = query->next() ? query->value(0).toString() : QString();
    query->finish();
    return token;
}

void DbDatabase::readTableInfo(const QString &tableName, DbTableInfo &info) const
{
    // On PostgreSQL an empty token already means there is no table, so the catalogue is not read.
    if (engine() == Engine::PostgreSQL && info.token.isEmpty()) {
        info.exists = false;
        return;
    }
    const std::optional<catalogue::Table> table = catalogue::read(connection(), engine(), tableName);
    info.exists = table.has_value();
    if (!info.exists)
        return;
    // The recorded definition, the definition merged from catalogue and record, and Qt's column
    // record are read only for a table that exists.
    info.recorded = schema::readDefinition(connection(), engine(), tableName);
    info.definition = catalogue::definition(*table, info.recorded);
    info.columns = connection().record(sqlName(tableName));
}

const DbTableInfo &DbDatabase::tableInfo(const QString &tableName) const
{
    // Returns a reference into m_tables, valid only until the caches are next cleared; on SQLite
    // the cookie check may clear all of them, on PostgreSQL a changed token clears every table,
    // not just this one.
    requireConnected(*this);
    // Entries are keyed by schema::tableKey, so names that it maps to one key share an entry.
    const QString key = schema::tableKey(tableName);
    QString token;
    if (engine() == Engine::SQLite) {
        checkSchemaCookie();
    } else {
        token = catalogueToken(tableName);
        auto known = m_tables.constFind(key);
        if (known != m_tables.constEnd() && known->token != token) {
            // Changed by another program: cached statements may name the old table.
            m_tables.clear();
            m_statements.clear();
        }
    }
    auto it = m_tables.find(key);
    if (it == m_tables.end()) {
        DbTableInfo info;
        info.token = token;
        readTableInfo(tableName, info);
        // A missing table is cached too, with exists false, so repeated lookups cost only the
        // cookie or token check.
        it = m_tables.insert(key, info);
    }
    return it.value();
}

bool DbDatabase::tableExists(const QString &tableName) const
{
    // Unlike hasDefinition and tableDefinition, this answers false instead of throwing when not
    // connected or given an empty name.
    if (!isConnected() || tableName.isEmpty())
        return false;
    return tableInfo(tableName).exists;
}

bool DbDatabase::hasDefinition(const QString &tableName) const
{
    requireConnected(*this);
    return tableInfo(tableName).recorded.has_value();
}

TableDef DbDatabase::tableDefinition(const QString &tableName) const
{
    requireConnected(*this);
    const DbTableInfo &info = tableInfo(tableName);
    // A table that exists but has no merged definition is also reported as not existing.
    if (!info.exists || !info.definition)
        throw DbEngineError(DbErrTableNotFound, QStringLiteral("Table '%1' does not exist").arg(tableName));
    return *info.definition;
}

void DbDatabase::startTransaction()
{
    requireConnected(*this);
    if (m_transaction)
        throw DbEngineError(DbErrState, QStringLiteral("A transaction is already running"));
    // Only one explicit transaction at a time; m_transactionDepth is given to every
    // schema::Transaction of this database, including those of the schema operations.
    m_transaction = std::make_unique<schema::Transaction>(connection(), engine(), m_transactionDepth);
}

void DbDatabase::commit()
{
    if (!m_transaction)
        throw DbEngineError(DbErrState, QStringLiteral("No transaction is running"));
    // Moved out before committing, so no transaction is left running even when commit throws; the
    // object is destroyed when this method leaves.
    std::unique_ptr<schema::Transaction> transaction = std::move(m_transaction);
    transaction->commit();
}

void DbDatabase::rollback()
{
    // What was read inside may be gone with it.
    m_transaction.reset();
    // Destroying the transaction object ends it; the caches are dropped as well.
    forgetSchema();
}

static void checkDefinition(const TableDef &def)
{
    // A String field of size 0 is rejected; other field types need no width.
    if (def.name.isEmpty() || def.fields.isEmpty())
        throw DbEngineError(DbErrGeneral, QStringLiteral("Table definition without name or fields"));
    for (const FieldDef &field : def.fields) {
        if (field.type == FieldType::String && field.size < 1)
            throw DbEngineError(DbErrGeneral, QStringLiteral("Field '%1' needs a width").arg(field.name));
    }
}

void DbDatabase::createTable(const TableDef &definition)
{
    requireConnected(*this);
    const ForgetSchemaScope forget(*this);
    // The existence check goes through the cache, which the scope above has just emptied, so it
    // reads the catalogue afresh.
    checkDefinition(definition);
    if (tableExists(definition.name))
        throw DbEngineError(DbErrTableExists, QStringLiteral("Table '%1' already exists").arg(definition.name));
    const Engine e = engine();
    QSqlDatabase db = connection();
    schema::Transaction transaction(db, e, m_transactionDepth);
    schema::ensureDefinitionTables(db, e);
    // A definition record left under this name is deleted before the table, its indexes, triggers
    // and new record are written, all in the one transaction.
    schema::deleteDefinition(db, definition.name);
    schema::run(db, schema::createTableSql(e, definition, sqlName(definition.name)), {}, definition.name);
    for (const QString &sql : schema::indexSql(e, definition))
        schema::run(db, sql, {}, definition.name);
    for (const QString &sql : schema::triggerSql(e, definition))
        schema::run(db, sql, {}, definition.name);
    schema::writeDefinition(db, definition);
    transaction.commit();
    // Emitted only after the commit has succeeded.
    emit tableCreated(definition.name);
}

namespace {

// A field whose stored form an alteration keeps as it stands.
bool sameShape(const FieldDef &a, const FieldDef &b)
{
    // The name is not compared; the caller pairs fields by name.
    return a.type == b.type && a.size == b.size && a.defaultValue == b.defaultValue && a.minValue == b.minValue
           && a.required == b.required;
}

// The rows' values of a kept column for the rebuilt table; text is cut when its width
// is changed.
QString copiedValue(DbDatabase::Engine e, const QString &column, const FieldDef &field, bool reshaped)
{
    // Only a String field whose shape changed is cut: with size 10, PostgreSQL gets
    // left(CAST("name" AS TEXT), 10) and SQLite substr("name", 1, 10). Every other value is copied
    // as it stands.
    if (!reshaped || field.type != FieldType::String)
        return column;
    return (e == DbDatabase::Engine::PostgreSQL ? QStringLiteral("left(CAST(%1 AS TEXT), %2)")
                                                : QStringLiteral("substr(%1, 1, %2)"))
        .arg(column, QString::number(field.size));
}
} // namespace

void DbDatabase::alterTable(const TableDef &definition)
{
    requireConnected(*this);
    const ForgetSchemaScope forget(*this);
    checkDefinition(definition);
    const Engine e = engine();
    QSqlDatabase db = connection();
    // The table lock is taken before the transaction, and the catalogue is read inside it, so the
    // rebuild works from the table as it is under the lock.
    const auto lock = lockTable(definition.name, true);
    schema::Transaction transaction(db, e, m_transactionDepth);
    const std::optional<catalogue::Table> found = catalogue::read(db, e, definition.name);
    if (!found)
        throw DbEngineError(DbErrTableNotFound, QStringLiteral("Table '%1' does not exist").arg(definition.name));
    const catalogue::Table &table = *found;
    const std::optional<TableDef> recorded = schema::readDefinition(db, e, definition.name);
    const TableDef current = catalogue::definition(table, recorded);

    // Every engine here can only append a column, so the table is rebuilt in the new
    // order: the columns it keeps as they were declared, its rows copied with every
    // value, and what stood beside it recreated.
    QStringList declarations;
    QStringList targets;
    QStringList sources;
    TableDef rules{definition.name, {}, definition.indexes};
    for (const FieldDef &field : definition.fields) {
        const catalogue::Column *column = table.column(field.name);
        const FieldDef *before = current.field(field.name);
        // An identity column stops the alteration before any statement has changed the table.
        if (column && column->identity)
            throw DbEngineError(DbErrGeneral, QStringLiteral("%1: the identity column '%2' cannot be kept by a rebuild")
                                                  .arg(definition.name, column->name));
        // A column is declared anew from its FieldDef when it is new, unknown to the current
        // definition, changed in shape, or has no declaration text; otherwise its original
        // declaration is kept word for word.
        const bool reshaped = !column || !before || !sameShape(*before, field) || column->declaration.isEmpty();
        declarations << (reshaped ? schema::columnSql(e, field) : column->declaration);
        // Generated columns are not copied into; the engine computes them in the new table.
        if (column && !column->generated) {
            targets << (reshaped ? schema::quoted(e, field.name) : schema::quotedAsStored(column->name));
            // Only a real change of shape cuts values; a column redeclared just because its
            // declaration text was missing keeps its values whole.
            sources << copiedValue(e, schema::quotedAsStored(column->name), field,
                                   reshaped && before && !sameShape(*before, field));
        }
        // The layer's write rules cover the fields it added and those it knew already.
        if (!column || (recorded && recorded->field(field.name)))
            rules.fields << field;
    }
    if (e == Engine::SQLite)
        declarations << table.tableConstraints;

    // The scratch name is derived from the table key and dropped first, in case an earlier run
    // left it behind.
    const QString scratch = schema::quoted(e, QStringLiteral("qv_rebuild_") + schema::tableKey(definition.name));
    const QString target = schema::quotedAsStored(table.name);
    // Row ids are copied so rows keep their ids, except in a WITHOUT ROWID table, which has none.
    const bool copyRowIds = e == Engine::SQLite && !table.withoutRowid;
    if (copyRowIds) {
        targets.prepend(QStringLiteral("rowid"));
        sources.prepend(QStringLiteral("rowid"));
    }
    schema::run(db, QStringLiteral("DROP TABLE IF EXISTS %1").arg(scratch));
    schema::run(db,
                QStringLiteral("CREATE TABLE %1 (\n  %2\n)%3")
                    .arg(scratch, declarations.join(QStringLiteral(",\n  ")),
                         e == Engine::SQLite ? table.createTail : QString()),
                {}, definition.name);
    // With no column kept, the new table starts empty.
    if (!targets.isEmpty()) {
        schema::run(db,
                    QStringLiteral("INSERT INTO %1 (%2) SELECT %3 FROM %4")
                        .arg(scratch, targets.join(QStringLiteral(", ")), sources.join(QStringLiteral(", ")), target),
                    {}, definition.name);
    }
    QList<QPair<QString, QString>> sequences;
    for (const QString &owned : table.ownedSequences) {
        // Each entry holds a sequence and its column separated by a newline; the sequence is
        // detached so DROP TABLE leaves it standing, and attached to the renamed table below.
        const QStringList parts = owned.split(QLatin1Char('\n'));
        sequences << qMakePair(parts.value(0), parts.value(1));
        schema::run(db, QStringLiteral("ALTER SEQUENCE %1 OWNED BY NONE").arg(parts.value(0)), {}, definition.name);
    }
    for (const QString &sql : schema::dropTriggerSql(e, definition.name))
        schema::run(db, sql, {}, definition.name);
    // No CASCADE: what depends on the table makes the engine refuse, and nothing changed.
    schema::run(db, QStringLiteral("DROP TABLE %1").arg(target), {}, definition.name);
    if (e == Engine::SQLite)
        schema::run(db, QStringLiteral("PRAGMA legacy_alter_table = ON")); // views and triggers stay as written
    schema::run(db, QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(scratch, target), {}, definition.name);
    if (e == Engine::SQLite)
        schema::run(db, QStringLiteral("PRAGMA legacy_alter_table = OFF"));
    // Constraints, indexes, triggers and comments are recreated from the catalogue's text after
    // the rename, so they name the final table.
    for (const QStringList *statements :
         {&table.constraintSql, &table.indexSql, &table.triggerSql, &table.commentSql}) {
        for (const QString &sql : *statements)
            schema::run(db, sql, {}, definition.name);
    }
    for (const auto &[sequence, column] : std::as_const(sequences)) {
        schema::run(
            db,
            QStringLiteral("ALTER SEQUENCE %1 OWNED BY %2.%3").arg(sequence, target, schema::quotedAsStored(column)),
            {}, definition.name);
    }
    // Write rules, the definition record and the autoincrement counters are written only when some
    // field carries rules.
    if (!rules.fields.isEmpty()) {
        for (const QString &sql : schema::triggerSql(e, rules))
            schema::run(db, sql, {}, definition.name);
        schema::ensureDefinitionTables(db, e);
        schema::writeDefinition(db, rules);
        schema::syncAutoIncCounters(db, e, rules);
    }
    transaction.commit();
    emit tableAltered(definition.name);
}

namespace {

// What the write rules of a layout need on a table as the catalogue has it.
struct RulesPlan
{
    TableDef rules;                             // what the layer's records will hold
    QList<const catalogue::Column *> defaults;  // columns that get the rule's default
    QList<const catalogue::Column *> unlimited; // PostgreSQL: limited text that the cut needs unlimited
    QHash<QString, QString> defaultOf;          // by column name

    // Rules alone leave the table as it is; only defaults to set or columns to widen change it.
    bool changesTable() const { return !defaults.isEmpty() || !unlimited.isEmpty(); }
};

// The rule of a layout field for a column, or nothing when the column's type does not fit.
std::optional<FieldDef> ruleFor(const FieldDef &wanted, const FieldDef &current, const catalogue::Column &column)
{
    FieldDef rule = wanted;
    // Every rule drops required, whatever the layout asks.
    rule.required = false;
    switch (wanted.type) {
    case FieldType::String:
        if (current.type != FieldType::String && current.type != FieldType::Memo)
            return std::nullopt;
        // A wanted String of 40 on a String column of 20 keeps 20; on a Memo column it keeps the
        // wanted 40.
        if (current.type == FieldType::String)
            rule.size = current.size; // the width the table has stays
        break;
    case FieldType::AutoInc:
        if (current.type != FieldType::Integer && current.type != FieldType::AutoInc)
            return std::nullopt;
        // The engine numbers it already (a SQLite row id, a PostgreSQL sequence).
        if (column.field.type == FieldType::AutoInc)
            rule.type = FieldType::Integer;
        break;
    default:
        if (current.type != wanted.type)
            return std::nullopt;
    }
    // A default of the table's own stays.
    if (column.hasDefault)
        rule.defaultValue = current.defaultValue;
    return rule;
}

RulesPlan planRules(DbDatabase::Engine e, const catalogue::Table &table, const std::optional<TableDef> &recorded,
                    const TableDef &layout)
{
    // Columns are walked in table order; layout fields naming no column are ignored.
    const TableDef current = catalogue::definition(table, recorded);
    RulesPlan plan;
    plan.rules.name = layout.name;
    for (const catalogue::Column &column : table.columns) {
        const FieldDef *have = current.field(column.name);
        const FieldDef *wanted = layout.field(column.name);
        // The layer's statements name a PostgreSQL column in lower case.
        if (wanted && e == DbDatabase::Engine::PostgreSQL && column.name != schema::sqlName(e, wanted->name))
            wanted = nullptr;
        std::optional<FieldDef> rule = wanted ? ruleFor(*wanted, *have, column) : std::nullopt;
        // A column the layout does not match, or whose type does not fit, keeps the recorded rule
        // if there is one and is skipped otherwise.
        if (!rule && recorded && recorded->field(column.name))
            rule = *recorded->field(column.name); // a field the layer knew already keeps its rules
        if (!rule)
            continue;
        // A default is set only for a layout field with a non-empty default, on a column without
        // one of its own, and not for AutoInc.
        if (wanted && !wanted->defaultValue.isEmpty() && !column.hasDefault && rule->type != FieldType::AutoInc)
            plan.defaults << &column;
        if (e == DbDatabase::Engine::PostgreSQL && rule->type == FieldType::String
            && column.field.type == FieldType::String)
            plan.unlimited << &column;
        plan.defaultOf.insert(column.name, rule->defaultValue);
        plan.rules.fields << *rule;
    }
    // The key's rules where the table's key is the layout's.
    const IndexDef *layoutKey = layout.primaryIndex();
    const IndexDef *tableKey = current.primaryIndex();
    // Keys are compared as field lists joined by ';' without regard to case, so "ID" matches "id";
    // otherwise the recorded key is kept when the table has a key.
    if (layoutKey && tableKey
        && layoutKey->fields.join(QLatin1Char(';'))
                   .compare(tableKey->fields.join(QLatin1Char(';')), Qt::CaseInsensitive)
               == 0)
        plan.rules.indexes << *layoutKey;
    else if (recorded && recorded->primaryIndex() && tableKey)
        plan.rules.indexes << *recorded->primaryIndex();
    return plan;
}

// SQLite keeps a column's default only in the table's CREATE statement; giving a column
// a default changes no stored row, so the statement is edited in place.
void setSqliteDefaults(QSqlDatabase &db, const catalogue::Table &table, const RulesPlan &plan)
{
    // Works on a copy of the parsed CREATE statement, one item per column; the items are joined
    // again below.
    catalogue::CreateParts parts = table.createParts;
    for (const catalogue::Column *column : plan.defaults) {
        QString &item = parts.items[column->item];
        // Trailing space is stripped; if the item's last line holds "--", a newline comes first so
        // DEFAULT is not swallowed by the comment, e.g. "name TEXT -- label" then a newline and "
        // DEFAULT 'x'".
        while (!item.isEmpty() && item.back().isSpace())
            item.chop(1);
        if (item.mid(item.lastIndexOf(QLatin1Char('\n')) + 1).contains(QLatin1String("--")))
            item += QLatin1Char('\n');
        const FieldDef *rule = plan.rules.field(column->name);
        item += QStringLiteral(" DEFAULT ")
                + (rule->type == FieldType::String || rule->type == FieldType::Memo
                       ? schema::literal(rule->defaultValue)
                       : QString::number(rule->defaultValue.toLongLong()));
    }
    const QString sql = parts.head + parts.items.join(QLatin1Char(',')) + QLatin1Char(')') + parts.tail;
    // The schema version is raised by one after the edit, so every connection, this class's cookie
    // check included, rereads the schema.
    QSqlQuery version = schema::run(db, QStringLiteral("PRAGMA schema_version"));
    const qint64 cookie = version.next() ? version.value(0).toLongLong() : 0;
    version.finish();
    schema::run(db, QStringLiteral("PRAGMA writable_schema = ON"));
    try {
        schema::run(db, QStringLiteral("UPDATE sqlite_master SET sql = ? WHERE type = 'table' AND name = ?"),
                    {sql, table.name}, table.name);
        schema::run(db, QStringLiteral("PRAGMA schema_version = %1").arg(cookie + 1));
    } catch (...) {
        QSqlQuery(db).exec(QStringLiteral("PRAGMA writable_schema = OFF"));
        throw;
    }
    schema::run(db, QStringLiteral("PRAGMA writable_schema = OFF"));
}
} // namespace

bool DbDatabase::installWriteRules(const TableDef &layout)
{
    requireConnected(*this);
    const Engine e = engine();
    QSqlDatabase db = connection();
    // planFor fills table and recorded by reference, and the plan holds pointers into table's
    // columns, so table and plan are always replaced together.
    const auto planFor = [&](std::optional<catalogue::Table> &table, std::optional<TableDef> &recorded) {
        table = catalogue::read(db, e, layout.name);
        if (!table)
            throw DbEngineError(DbErrTableNotFound, QStringLiteral("Table '%1' does not exist").arg(layout.name));
        recorded = schema::readDefinition(db, e, layout.name);
        return planRules(e, *table, recorded, layout);
    };
    std::optional<catalogue::Table> table;
    std::optional<TableDef> recorded;
    RulesPlan plan = planFor(table, recorded);
    // Checked without lock or transaction: nothing to change, the same rules recorded and the
    // triggers in place returns false and writes nothing.
    if (!plan.changesTable() && recorded == plan.rules && schema::triggersInPlace(db, e, plan.rules))
        return false;

    const ForgetSchemaScope forget(*this);
    const auto lock = lockTable(layout.name, true);
    schema::Transaction transaction(db, e, m_transactionDepth);
    // Read again under the lock and inside the transaction, since another program may have changed
    // the table after the first look.
    plan = planFor(table, recorded); // as it is now that the table is ours
    const QString target = schema::quotedAsStored(table->name);
    if (e == Engine::PostgreSQL) {
        // Limited columns are widened to text before the defaults are set.
        for (const catalogue::Column *column : std::as_const(plan.unlimited))
            schema::run(db,
                        QStringLiteral("ALTER TABLE %1 ALTER COLUMN %2 TYPE text")
                            .arg(target, schema::quotedAsStored(column->name)),
                        {}, layout.name);
        for (const catalogue::Column *column : std::as_const(plan.defaults)) {
            const FieldDef *rule = plan.rules.field(column->name);
            schema::run(db,
                        QStringLiteral("ALTER TABLE %1 ALTER COLUMN %2 SET DEFAULT %3")
                            .arg(target, schema::quotedAsStored(column->name),
                                 rule->type == FieldType::String || rule->type == FieldType::Memo
                                     ? schema::literal(rule->defaultValue)
                                     : QString::number(rule->defaultValue.toLongLong())),
                        {}, layout.name);
        }
    } else if (!plan.defaults.isEmpty()) {
        setSqliteDefaults(db, *table, plan);
    }
    // The old triggers are dropped before the definition is written and the new triggers are
    // created from the same rules.
    for (const QString &sql : schema::dropTriggerSql(e, layout.name))
        schema::run(db, sql, {}, layout.name);
    schema::ensureDefinitionTables(db, e);
    schema::writeDefinition(db, plan.rules);
    for (const QString &sql : schema::triggerSql(e, plan.rules))
        schema::run(db, sql, {}, layout.name);
    schema::syncAutoIncCounters(db, e, plan.rules);
    transaction.commit();
    emit writeRulesInstalled(layout.name);
    // True only after the commit, when something was written.
    return true;
}

void DbDatabase::insertField(const QString &tableName, int position, const FieldDef &field)
{
    TableDef def = tableDefinition(tableName);
    if (def.field(field.name))
        throw DbEngineError(DbErrGeneral,
                            QStringLiteral("Field '%1' already exists in '%2'").arg(field.name, tableName));
    // The position is clamped: -1 becomes 0, and 99 in a table of 5 fields becomes 5, appending
    // the field.
    def.fields.insert(qBound(0, position, int(def.fields.size())), field);
    alterTable(def);
}

void DbDatabase::dropTable(const QString &tableName)
{
    requireConnected(*this);
    const ForgetSchemaScope forget(*this);
    if (!tableExists(tableName))
        throw DbEngineError(DbErrTableNotFound, QStringLiteral("Table '%1' does not exist").arg(tableName));
    const auto lock = lockTable(tableName, true);
    const Engine e = engine();
    QSqlDatabase db = connection();
    schema::Transaction transaction(db, e, m_transactionDepth);
    // Triggers are dropped before the table; the definition record is deleted only where the
    // definition tables exist. Unlike createTable and alterTable, no signal is emitted.
    for (const QString &sql : schema::dropTriggerSql(e, tableName))
        schema::run(db, sql, {}, tableName);
    schema::run(db, QStringLiteral("DROP TABLE %1").arg(quotedName(tableName)), {}, tableName);
    if (schema::definitionTablesExist(db, e))
        schema::deleteDefinition(db, tableName);
    transaction.commit();
}
} // namespace qv
