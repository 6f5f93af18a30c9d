#include "dbdatabase.h"

#include "dberror.h"
#include "dblocks_p.h"
#include "dbquery.h"
#include "dbschema_p.h"
#include "dbsession.h"
#include "dbtable.h"
#include "sqlitefunctions_p.h"

#include <QAtomicInt>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlTableModel>
#include <QTimeZone>

namespace qv {

namespace {

QAtomicInt g_connectionCounter;

QString newConnectionName()
{
    return QStringLiteral("qv_db_%1").arg(g_connectionCounter.fetchAndAddRelaxed(1));
}

// Editors build statements from the fields they change; the cache starts afresh when
// it holds more than this many texts.
constexpr qsizetype kMaxStatements = 64;

// Every schema operation of this connection starts and ends with no cached knowledge.
class ForgetSchemaScope
{
public:
    explicit ForgetSchemaScope(const DbDatabase &database) : m_database(database) { m_database.forgetSchema(); }
    ~ForgetSchemaScope() { m_database.forgetSchema(); }

private:
    const DbDatabase &m_database;
};

} // namespace

DbDatabase::DbDatabase(DbSession *session, QObject *parent)
    : QObject(parent), m_session(session), m_connectionName(newConnectionName()),
      m_locks(std::make_shared<LockState>())
{
    if (m_session)
        m_session->registerDatabase(this);
}

DbDatabase::~DbDatabase()
{
    close();
    for (QObject *dataSet : std::as_const(m_dataSets)) {
        if (auto *table = qobject_cast<DbTable *>(dataSet)) {
            // Its model holds the connection, which goes with this object.
            delete table->m_model;
            table->m_model = nullptr;
            table->m_database = nullptr;
        }
        else if (auto *query = qobject_cast<DbQuery *>(dataSet))
            query->m_database = nullptr;
    }
    if (m_session)
        m_session->unregisterDatabase(this);
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::removeDatabase(m_connectionName);
}

DbDatabase::Engine DbDatabase::engine() const
{
    if (m_connected)
        return m_openEngine;
    return m_session && m_session->type() == DbSession::Type::Remote ? Engine::PostgreSQL
                                                                       : Engine::SQLite;
}

bool DbDatabase::isConnected() const
{
    return m_connected && QSqlDatabase::database(m_connectionName, false).isOpen();
}

QSqlDatabase DbDatabase::connection() const
{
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
    if (isConnected())
        return;
    if (!m_session)
        throw DbEngineError(DbErrNotConnected, QStringLiteral("Database has no session"));
    m_session->open();
    if (!m_session->isActive())
        throw DbEngineError(DbErrNotConnected, QStringLiteral("Session is not active"));
    const Engine wanted = engine();
    m_locks = std::make_shared<LockState>();
    m_locks->engine = wanted;
    m_locks->connectionName = m_connectionName;
    if (wanted == Engine::SQLite)
        openSqlite();
    else
        openPostgres();
    m_openEngine = wanted;
    m_connected = true;
}

// A connection of the wanted driver under this database's name; a connection of the
// other driver (the session type changed) is replaced.
static QSqlDatabase connectionFor(const QString &name, const QString &driver)
{
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase existing = QSqlDatabase::database(name, false);
        if (existing.driverName() == driver)
            return existing;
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
    const QString path = QDir(m_directory).filePath(QString::fromLatin1(kDatabaseFileName));
    sqlite::configureProcess();
    QSqlDatabase db = connectionFor(m_connectionName, QStringLiteral("QSQLITE"));
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!db.open())
        throw DbEngineError::fromSqlError(db.lastError(), path, DbErrConnect);
    try {
        schema::run(db, QStringLiteral("PRAGMA journal_mode=WAL"), {}, path);
        schema::run(db, QStringLiteral("PRAGMA synchronous=NORMAL"), {}, path);
    } catch (...) {
        db.close();
        throw;
    }
    if (!sqlite::registerUnicodeCaseFunctions(db)) {
        db.close();
        throw DbEngineError(DbErrConnect, QStringLiteral("%1: cannot register UPPER").arg(path));
    }
    m_locks->lockFilePath = path + QStringLiteral("-tablelocks");
}

void DbDatabase::openPostgres()
{
    QSqlDatabase db = connectionFor(m_connectionName, QStringLiteral("QPSQL"));
    db.setHostName(m_session->remoteAddress());
    db.setPort(m_session->remotePort());
    db.setDatabaseName(m_remoteDatabase);
    db.setUserName(m_session->loginUser());
    db.setPassword(m_session->loginPassword());
    QString options = QStringLiteral("connect_timeout=10");
    if (m_session->remoteEncryption())
        options += QStringLiteral(";sslmode=require");
    db.setConnectOptions(options);
    const bool opened = db.open();
    db.setPassword(QString()); // the open connection no longer needs it
    if (!opened) {
        throw DbEngineError::fromSqlError(
            db.lastError(),
            QStringLiteral("%1:%2/%3").arg(m_session->remoteAddress()).arg(m_session->remotePort()).arg(m_remoteDatabase),
            DbErrConnect);
    }
    QSqlQuery setup(db);
    setup.exec(QStringLiteral("SET client_min_messages = warning"));
    // A backslash in a string literal is an ordinary character, as on SQLite, whatever
    // the server's default: values written into literals keep their meaning.
    setup.exec(QStringLiteral("SET standard_conforming_strings = on"));
    // Date-times are local times without zone on both engines: the server's session
    // takes this program's zone, so CURRENT_DATE and stored times agree with it.
    const QByteArray zone = QTimeZone::systemTimeZoneId();
    bool zoneSet = false;
    if (!zone.isEmpty()) {
        QSqlQuery setZone(db);
        setZone.prepare(QStringLiteral("SELECT set_config('TimeZone', ?, false)"));
        setZone.addBindValue(QString::fromLatin1(zone));
        zoneSet = setZone.exec();
    }
    if (!zoneSet) {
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
    closeDataSets();
    forgetSchema();
    m_locks = std::make_shared<LockState>();
    if (QSqlDatabase::contains(m_connectionName)) {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    m_connected = false;
}

void DbDatabase::closeDataSets()
{
    const QList<QObject *> dataSets = m_dataSets;
    for (QObject *dataSet : dataSets) {
        if (auto *table = qobject_cast<DbTable *>(dataSet))
            table->close();
        else if (auto *query = qobject_cast<DbQuery *>(dataSet))
            query->close();
    }
}

void DbDatabase::registerDataSet(QObject *dataSet)
{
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
    std::shared_ptr<QSqlQuery> query = m_statements.value(sql);
    if (!query) {
        query = std::make_shared<QSqlQuery>(connection());
        if (!query->prepare(sql)) {
            const DbEngineError error = DbEngineError::fromSqlError(query->lastError(), context);
            forgetSchema();
            throw error;
        }
        if (m_statements.size() >= kMaxStatements)
            m_statements.clear();
        m_statements.insert(sql, query);
    }
    for (qsizetype i = 0; i < binds.size(); ++i)
        query->bindValue(int(i), binds[i]);
    if (!query->exec()) {
        const DbEngineError error = DbEngineError::fromSqlError(query->lastError(), context);
        query->finish();
        // The table may have gone or changed under a cached statement.
        forgetSchema();
        throw error;
    }
    return query;
}

void DbDatabase::forgetSchema() const
{
    m_tables.clear();
    m_statements.clear();
    m_schemaCookie = -1;
}

// SQLite counts every change of the schema by any connection in the schema cookie.
void DbDatabase::checkSchemaCookie() const
{
    const auto query = runPrepared(QStringLiteral("PRAGMA schema_version"), {}, QStringLiteral("schema_version"));
    const qint64 cookie = query->next() ? query->value(0).toLongLong() : -1;
    query->finish();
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
    const auto query = runPrepared(
        QStringLiteral("SELECT CAST(c.oid AS TEXT) || ':' || CAST(c.xmin AS TEXT) FROM pg_catalog.pg_class c "
                       "WHERE c.relname = ? AND c.relkind IN ('r', 'p', 'v', 'f') AND c.relnamespace = "
                       "(SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = current_schema())"),
        {sqlName(tableName)}, tableName);
    const QString token = query->next() ? query->value(0).toString() : QString();
    query->finish();
    return token;
}

void DbDatabase::readTableInfo(const QString &tableName, TableInfo &info) const
{
    if (engine() == Engine::SQLite) {
        const auto query = runPrepared(
            QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE"),
            {tableName}, tableName);
        info.exists = query->next();
        query->finish();
    } else {
        info.exists = !info.token.isEmpty();
    }
    if (!info.exists)
        return;
    info.definition = schema::readDefinition(connection(), engine(), tableName);
    info.columns = connection().record(sqlName(tableName));
}

const DbDatabase::TableInfo &DbDatabase::tableInfo(const QString &tableName) const
{
    requireConnected(*this);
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
        TableInfo info;
        info.token = token;
        readTableInfo(tableName, info);
        it = m_tables.insert(key, info);
    }
    return it.value();
}

bool DbDatabase::tableExists(const QString &tableName) const
{
    if (!isConnected() || tableName.isEmpty())
        return false;
    return tableInfo(tableName).exists;
}

bool DbDatabase::hasDefinition(const QString &tableName) const
{
    requireConnected(*this);
    return tableInfo(tableName).definition.has_value();
}

TableDef DbDatabase::tableDefinition(const QString &tableName) const
{
    requireConnected(*this);
    const TableInfo &info = tableInfo(tableName);
    if (!info.exists)
        throw DbEngineError(DbErrTableNotFound, QStringLiteral("Table '%1' does not exist").arg(tableName));
    if (!info.definition)
        throw DbEngineError(DbErrNoDefinition,
                            QStringLiteral("Table '%1' has no field definitions of this engine").arg(tableName));
    return *info.definition;
}

static void checkDefinition(const TableDef &def)
{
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
    checkDefinition(definition);
    if (tableExists(definition.name))
        throw DbEngineError(DbErrTableExists, QStringLiteral("Table '%1' already exists").arg(definition.name));
    const Engine e = engine();
    QSqlDatabase db = connection();
    schema::Transaction transaction(db, e);
    schema::ensureDefinitionTables(db, e);
    schema::deleteDefinition(db, definition.name);
    schema::run(db, schema::createTableSql(e, definition, sqlName(definition.name)), {}, definition.name);
    for (const QString &sql : schema::indexSql(e, definition))
        schema::run(db, sql, {}, definition.name);
    for (const QString &sql : schema::triggerSql(e, definition))
        schema::run(db, sql, {}, definition.name);
    schema::writeDefinition(db, definition);
    transaction.commit();
    emit tableCreated(definition.name);
}

void DbDatabase::alterTable(const TableDef &definition)
{
    requireConnected(*this);
    const ForgetSchemaScope forget(*this);
    checkDefinition(definition);
    const TableDef old = tableDefinition(definition.name);
    const auto lock = lockTable(definition.name, true);
    const Engine e = engine();
    QSqlDatabase db = connection();
    // Every engine here can only append a field, so the table is rebuilt in the new field
    // order and the rows copied by field name, all in one transaction.
    const QString scratch = sqlName(QStringLiteral("qv_rebuild_") + schema::tableKey(definition.name));
    QStringList targets;
    QStringList sources;
    for (const FieldDef &field : definition.fields) {
        const FieldDef *before = old.field(field.name);
        if (!before)
            continue;
        const QString column = schema::quoted(e, before->name);
        targets << schema::quoted(e, field.name);
        if (field.type == FieldType::String) {
            sources << (e == Engine::PostgreSQL ? QStringLiteral("left(CAST(%1 AS TEXT), %2)")
                                                : QStringLiteral("substr(%1, 1, %2)"))
                           .arg(column).arg(field.size);
        } else {
            sources << column;
        }
    }
    schema::Transaction transaction(db, e);
    schema::run(db, QStringLiteral("DROP TABLE IF EXISTS \"%1\"").arg(scratch));
    schema::run(db, schema::createTableSql(e, definition, scratch), {}, definition.name);
    if (!targets.isEmpty()) {
        schema::run(db, QStringLiteral("INSERT INTO \"%1\" (%2) SELECT %3 FROM %4")
                            .arg(scratch, targets.join(QStringLiteral(", ")), sources.join(QStringLiteral(", ")),
                                 quotedName(definition.name)),
                    {}, definition.name);
    }
    for (const QString &sql : schema::dropTriggerSql(e, definition.name))
        schema::run(db, sql, {}, definition.name);
    schema::run(db, QStringLiteral("DROP TABLE %1").arg(quotedName(definition.name)), {}, definition.name);
    schema::run(db, QStringLiteral("ALTER TABLE \"%1\" RENAME TO %2").arg(scratch, quotedName(definition.name)),
                {}, definition.name);
    for (const QString &sql : schema::indexSql(e, definition))
        schema::run(db, sql, {}, definition.name);
    for (const QString &sql : schema::triggerSql(e, definition))
        schema::run(db, sql, {}, definition.name);
    schema::writeDefinition(db, definition);
    schema::syncAutoIncCounters(db, e, definition);
    transaction.commit();
    emit tableAltered(definition.name);
}

void DbDatabase::insertField(const QString &tableName, int position, const FieldDef &field)
{
    TableDef def = tableDefinition(tableName);
    if (def.field(field.name))
        throw DbEngineError(DbErrGeneral, QStringLiteral("Field '%1' already exists in '%2'").arg(field.name, tableName));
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
    schema::Transaction transaction(db, e);
    for (const QString &sql : schema::dropTriggerSql(e, tableName))
        schema::run(db, sql, {}, tableName);
    schema::run(db, QStringLiteral("DROP TABLE %1").arg(quotedName(tableName)), {}, tableName);
    if (schema::definitionTablesExist(db, e))
        schema::deleteDefinition(db, tableName);
    transaction.commit();
}

} // namespace qv
