#pragma once

#include "dbdatabase.h"
#include "dbtypes.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <optional>

// Generated SQL for the table layer: DDL, the triggers that cut texts and number
// auto-increment fields for every writer, and the layer's own definition tables.
namespace qv::schema {

using Engine = DbDatabase::Engine;

QString sqlName(Engine engine, const QString &name);
QString quoted(Engine engine, const QString &name);
QString tableKey(const QString &tableName); // lower case, the key of the definition tables
QString literal(const QString &text);       // a string literal, quotes doubled
// A name as the catalogue stores it, quoted without any change of letter case.
QString quotedAsStored(const QString &name);
// One column of a CREATE TABLE as the layer declares it.
QString columnSql(Engine engine, const FieldDef &field);

// Runs one statement; raises DbEngineError with the context on failure.
QSqlQuery run(const QSqlDatabase &db, const QString &sql, const QVariantList &binds = {},
              const QString &context = QString());

// BEGIN/COMMIT, rolled back when it goes out of scope uncommitted. Inside another
// transaction of the connection (depth > 0) it is a savepoint of that one, so a failed
// step undoes only itself and the outer work decides.
class Transaction
{
public:
    Transaction(const QSqlDatabase &db, Engine engine, int &depth);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    QString savepoint() const;
    QSqlDatabase m_db;
    int &m_depth;
    int m_level = 0;
    bool m_open = false;
};

bool tableExists(const QSqlDatabase &db, Engine engine, const QString &tableName);

// CREATE TABLE under sqlTableName (the real name, or the rebuild's scratch name).
QString createTableSql(Engine engine, const TableDef &def, const QString &sqlTableName);
// The secondary indexes beside the table; the primary key is part of CREATE TABLE.
QStringList indexSql(Engine engine, const TableDef &def);
// Triggers on the table of def.name; drops the old ones first.
QStringList triggerSql(Engine engine, const TableDef &def);
QStringList dropTriggerSql(Engine engine, const QString &tableName);
// Whether the triggers of def's table are exactly those that triggerSql(def) makes.
bool triggersInPlace(const QSqlDatabase &db, Engine engine, const TableDef &def);

void ensureDefinitionTables(const QSqlDatabase &db, Engine engine);
bool definitionTablesExist(const QSqlDatabase &db, Engine engine);
void writeDefinition(const QSqlDatabase &db, const TableDef &def);
void deleteDefinition(const QSqlDatabase &db, const QString &tableName);
std::optional<TableDef> readDefinition(const QSqlDatabase &db, Engine engine, const QString &tableName);
// Sets the auto-increment counters of def to at least the greatest stored value.
void syncAutoIncCounters(const QSqlDatabase &db, Engine engine, const TableDef &def);
} // namespace qv::schema
