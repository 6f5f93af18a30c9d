/*
 * Turns a layer table definition (fields, indexes) into engine-specific SQL: column declarations,
 * CREATE TABLE, CREATE INDEX, and triggers that cut over-long strings, number auto-increment
 * fields through the qv_autoinc counters, and enforce key, 32-bit and minimum rules with messages
 * of their own. The definition itself is stored in the bookkeeping tables qv_tables, qv_fielddefs
 * and qv_indexdefs. ensureDefinitionTables must run before writeDefinition, and readDefinition
 * rebuilds a TableDef from those rows. triggersInPlace compares the installed triggers with those
 * the current definition would produce. Transaction nests real transactions and savepoints through
 * a depth counter that it shares by reference.
 */
#include "dbschema_p.h"

#include "dberror.h"

#include <QSqlError>
#include <QSqlRecord>

namespace qv::schema {

namespace {

// These are the layer's bookkeeping tables; all four are keyed by tableKey, and
// definitionTablesExist looks only for the field table.
const QString kFieldDefs = QStringLiteral("qv_fielddefs");
const QString kIndexDefs = QStringLiteral("qv_indexdefs");
const QString kTables = QStringLiteral("qv_tables");
const QString kAutoInc = QStringLiteral("qv_autoinc");

bool isNumeric(FieldType type)
{
    return type == FieldType::Integer || type == FieldType::AutoInc || type == FieldType::LargeInt;
}

// A default or minimum as an SQL literal of the field's type.
QString valueLiteral(const FieldDef &field, const QString &value)
{
    // A numeric value is parsed and printed again, so "007" becomes 7, and text that does not
    // parse throws DbErrGeneral; any other type becomes a quoted text literal.
    if (isNumeric(field.type)) {
        bool ok = false;
        const qlonglong number = value.toLongLong(&ok);
        if (!ok)
            throw DbEngineError(DbErrGeneral,
                                QStringLiteral("Field '%1': '%2' is not a number").arg(field.name, value));
        return QString::number(number);
    }
    return literal(value);
}

// TIMESTAMP(3) keeps milliseconds on PostgreSQL. The TEXT after the switch covers a value outside
// the enum.
QString columnType(Engine engine, const FieldDef &field)
{
    const bool pg = engine == Engine::PostgreSQL;
    switch (field.type) {
    case FieldType::String:
        // PostgreSQL would reject an over-long value before any trigger could cut it.
        return pg ? QStringLiteral("text") : QStringLiteral("VARCHAR(%1)").arg(field.size);
    case FieldType::Memo: return QStringLiteral("TEXT");
    case FieldType::Integer:
    case FieldType::AutoInc: return QStringLiteral("INTEGER");
    case FieldType::DateTime: return pg ? QStringLiteral("TIMESTAMP(3)") : QStringLiteral("DATETIME");
    case FieldType::LargeInt: return QStringLiteral("BIGINT");
    }
    return QStringLiteral("TEXT");
}

// Example on PostgreSQL: a required Integer field Menge with default 1 and minimum 0 gives "menge"
// INTEGER NOT NULL DEFAULT 1 CHECK ("menge" IS NULL OR "menge" >= 0). An AutoInc field gets no
// default, because its triggers fill it.
QString declareColumn(Engine engine, const FieldDef &field)
{
    const QString name = quoted(engine, field.name);
    QString sql = name + QLatin1Char(' ') + columnType(engine, field);
    if (field.required)
        sql += QStringLiteral(" NOT NULL");
    if (!field.defaultValue.isEmpty() && field.type != FieldType::AutoInc)
        sql += QStringLiteral(" DEFAULT ") + valueLiteral(field, field.defaultValue);
    if (!field.minValue.isEmpty())
        sql += QStringLiteral(" CHECK (%1 IS NULL OR %1 >= %2)").arg(name, valueLiteral(field, field.minValue));
    return sql;
}

// The DESC marks are matched to fields ignoring case; the PostgreSQL primary key passes
// withDirection = false.
QString indexColumns(Engine engine, const IndexDef &index, bool withDirection)
{
    QStringList columns;
    for (const QString &field : index.fields) {
        QString column = quoted(engine, field);
        if (withDirection && index.descFields.contains(field, Qt::CaseInsensitive))
            column += QStringLiteral(" DESC");
        columns << column;
    }
    return columns.join(QStringLiteral(", "));
}

QList<FieldDef> fieldsOfType(const TableDef &def, FieldType type)
{
    QList<FieldDef> result;
    for (const FieldDef &field : def.fields) {
        if (field.type == type)
            result << field;
    }
    return result;
}

// Table "Kunden" with suffix "bi" gives "qv_kunden_bi"; triggersInPlace finds the SQLite triggers
// by this qv_ prefix.
QString triggerName(Engine engine, const QString &tableName, const char *suffix)
{
    return quoted(engine, QStringLiteral("qv_%1_%2").arg(tableKey(tableName), QLatin1String(suffix)));
}

bool isInteger32(FieldType type)
{
    return type == FieldType::Integer || type == FieldType::AutoInc;
}

// Without a primary index there are no key fields, so rowChecks adds no key-NULL test.
QStringList keyFields(const TableDef &def)
{
    const IndexDef *primary = def.primaryIndex();
    return primary ? primary->fields : QStringList();
}

// The tests a written row must pass, as conditions that name the violation when true,
// each with the message the engine reports. A key field holds no NULL; a 32-bit field
// holds an integer of 32 bits (SQLite would keep any value); a minimum holds.
struct RowCheck
{
    // Condition that is true for a row that breaks the rule, so the triggers raise whenever it
    // holds.
    QString violated;
    QString message;
    // Selects the PostgreSQL error code not_null_violation instead of check_violation.
    bool keyNull = false;
    bool numbered = false; // a key field that the numbering fills after the insert
};

// Example on SQLite: a key field Nr of type AutoInc gives a NULL test marked numbered and a 32-bit
// range test. Every message contains "constraint failed", which the error classifier in
// dberror.cpp maps to DbErrConstraint.
QList<RowCheck> rowChecks(Engine engine, const TableDef &def)
{
    QList<RowCheck> checks;
    const QStringList keys = keyFields(def);
    for (const FieldDef &field : def.fields) {
        const QString column = QStringLiteral("NEW.") + quoted(engine, field.name);
        const QString where = def.name + QLatin1Char('.') + field.name;
        if (keys.contains(field.name, Qt::CaseInsensitive)) {
            checks << RowCheck{QStringLiteral("%1 IS NULL").arg(column),
                               QStringLiteral("NOT NULL constraint failed: %1 is a key field").arg(where), true,
                               field.type == FieldType::AutoInc};
        }
        // Only SQLite needs this test: a PostgreSQL INTEGER column refuses out-of-range values
        // itself, while SQLite would store a text, a real or a 64-bit value as it is.
        if (engine == Engine::SQLite && isInteger32(field.type)) {
            checks << RowCheck{QStringLiteral("%1 IS NOT NULL AND (typeof(%1) <> 'integer' OR %1 < -2147483648 "
                                              "OR %1 > 2147483647)")
                                   .arg(column),
                               QStringLiteral("CHECK constraint failed: %1 holds a 32-bit integer").arg(where)};
        }
        if (!field.minValue.isEmpty()) {
            checks << RowCheck{QStringLiteral("%1 < %2").arg(column, valueLiteral(field, field.minValue)),
                               QStringLiteral("CHECK constraint failed: %1 is at least %2").arg(where, field.minValue)};
        }
    }
    return checks;
}

// Builds up to four triggers. Before insert: every check except the NULL test of a numbered key,
// which is still NULL at that point. Before update: every check. After insert: numbering, then
// cutting. After update: cutting.
QStringList sqliteTriggers(const TableDef &def)
{
    const Engine e = Engine::SQLite;
    const QString table = quoted(e, def.name);
    const QList<FieldDef> strings = fieldsOfType(def, FieldType::String);
    QString cut;
    if (!strings.isEmpty()) {
        QStringList sets;
        QStringList tests;
        for (const FieldDef &field : strings) {
            const QString column = quoted(e, field.name);
            const QString size = QString::number(field.size);
            sets << QStringLiteral("%1 = substr(%1, 1, %2)").arg(column, size);
            tests << QStringLiteral("length(%1) > %2").arg(column, size);
        }
        // The length test lets the UPDATE touch the row only when a value is too long; with size
        // 10, a value of 12 characters keeps its first 10.
        cut = QStringLiteral("UPDATE %1 SET %2 WHERE rowid = NEW.rowid AND (%3);\n")
                  .arg(table, sets.join(QStringLiteral(", ")), tests.join(QStringLiteral(" OR ")));
    }
    QString number;
    for (const FieldDef &field : fieldsOfType(def, FieldType::AutoInc)) {
        const QString column = quoted(e, field.name);
        const QString where = QStringLiteral("tablekey = %1 AND fieldname = %2")
                                  .arg(literal(tableKey(def.name)), literal(field.name.toLower()));
        // A NULL raises the counter by one; an explicit larger value raises the counter to that
        // value. With lastvalue 5: insert NULL gives 6, insert 10 sets 10, and the next NULL gives
        // 11.
        number += QStringLiteral("UPDATE qv_autoinc SET lastvalue = CASE WHEN NEW.%1 IS NULL THEN lastvalue + 1 "
                                 "WHEN NEW.%1 > lastvalue THEN NEW.%1 ELSE lastvalue END WHERE %2;\n")
                      .arg(column, where);
        // The counter goes into the new row only when the row was inserted with NULL in that
        // field.
        number += QStringLiteral("UPDATE %1 SET %2 = (SELECT lastvalue FROM qv_autoinc WHERE %3) "
                                 "WHERE rowid = NEW.rowid AND NEW.%2 IS NULL;\n")
                      .arg(table, column, where);
    }
    QString checkInsert;
    QString checkUpdate;
    for (const RowCheck &check : rowChecks(e, def)) {
        // RAISE(ABORT, ...) ends the statement with that message, which the classifier later
        // reads.
        const QString raise =
            QStringLiteral("SELECT RAISE(ABORT, %1) WHERE %2;\n").arg(literal(check.message), check.violated);
        if (!check.numbered)
            checkInsert += raise;
        checkUpdate += raise;
    }
    QStringList sql;
    if (!checkInsert.isEmpty())
        sql << QStringLiteral("CREATE TRIGGER %1 BEFORE INSERT ON %2 BEGIN\n%3END")
                   .arg(triggerName(e, def.name, "bi"), table, checkInsert);
    if (!checkUpdate.isEmpty())
        sql << QStringLiteral("CREATE TRIGGER %1 BEFORE UPDATE ON %2 BEGIN\n%3END")
                   .arg(triggerName(e, def.name, "bu"), table, checkUpdate);
    if (!number.isEmpty() || !cut.isEmpty())
        sql << QStringLiteral("CREATE TRIGGER %1 AFTER INSERT ON %2 BEGIN\n%3%4END")
                   .arg(triggerName(e, def.name, "ai"), table, number, cut);
    if (!cut.isEmpty())
        sql << QStringLiteral("CREATE TRIGGER %1 AFTER UPDATE ON %2 BEGIN\n%3END")
                   .arg(triggerName(e, def.name, "au"), table, cut);
    return sql;
}

// One BEFORE function for PostgreSQL: assignments to NEW change the stored row. Strings are cut
// first (the column is text, so no length error comes earlier), and numbering fills a NULL key
// through RETURNING INTO before the checks run. The checks therefore see the number, and the
// numbered flag is not needed here.
QString postgresTriggerBody(const TableDef &def)
{
    const Engine e = Engine::PostgreSQL;
    QString body;
    for (const FieldDef &field : fieldsOfType(def, FieldType::String))
        body +=
            QStringLiteral("  NEW.%1 := left(NEW.%1, %2);\n").arg(quoted(e, field.name), QString::number(field.size));
    QString number;
    for (const FieldDef &field : fieldsOfType(def, FieldType::AutoInc)) {
        const QString column = quoted(e, field.name);
        const QString where = QStringLiteral("tablekey = %1 AND fieldname = %2")
                                  .arg(literal(tableKey(def.name)), literal(field.name.toLower()));
        number +=
            QStringLiteral(
                "    IF NEW.%1 IS NULL THEN\n"
                "      UPDATE qv_autoinc SET lastvalue = lastvalue + 1 WHERE %2 RETURNING lastvalue INTO NEW.%1;\n"
                "    ELSE\n"
                "      UPDATE qv_autoinc SET lastvalue = GREATEST(lastvalue, NEW.%1) WHERE %2;\n"
                "    END IF;\n")
                .arg(column, where);
    }
    if (!number.isEmpty())
        body += QStringLiteral("  IF TG_OP = 'INSERT' THEN\n") + number + QStringLiteral("  END IF;\n");
    for (const RowCheck &check : rowChecks(e, def)) {
        body += QStringLiteral("  IF %1 THEN\n    RAISE EXCEPTION USING ERRCODE = '%2', MESSAGE = %3;\n  END IF;\n")
                    .arg(check.violated,
                         check.keyNull ? QStringLiteral("not_null_violation") : QStringLiteral("check_violation"),
                         literal(check.message));
    }
    // With nothing to do, no function or trigger is built; triggersInPlace then expects none to be
    // installed.
    if (body.isEmpty())
        return QString();
    // This exact text is what PostgreSQL keeps as the function's source, and triggersInPlace
    // compares it character by character.
    return QStringLiteral("\nBEGIN\n%1  RETURN NEW;\nEND\n").arg(body);
}

// Function and trigger share one name. The function is replaced in place, and the CASCADE in
// dropTriggerSql removes the trigger together with it.
QStringList postgresTriggers(const TableDef &def)
{
    const Engine e = Engine::PostgreSQL;
    const QString body = postgresTriggerBody(def);
    if (body.isEmpty())
        return {};
    const QString function = triggerName(e, def.name, "bw");
    return {QStringLiteral("CREATE OR REPLACE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql AS $qv$%2$qv$")
                .arg(function, body),
            QStringLiteral("CREATE TRIGGER %1 BEFORE INSERT OR UPDATE ON %2 FOR EACH ROW EXECUTE FUNCTION %1()")
                .arg(function, quoted(e, def.name))};
}

// A type name that matches none of the types reads back as Memo.
FieldType typeFromName(const QString &name)
{
    for (FieldType type : {FieldType::String, FieldType::Memo, FieldType::Integer, FieldType::AutoInc,
                           FieldType::DateTime, FieldType::LargeInt}) {
        if (fieldTypeName(type) == name)
            return type;
    }
    return FieldType::Memo;
}
} // namespace

// Single quotes are doubled, so O'Neil becomes 'O''Neil'.
QString literal(const QString &text)
{
    QString doubled = text;
    doubled.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + doubled + QLatin1Char('\'');
}

QString columnSql(Engine engine, const FieldDef &field)
{
    return declareColumn(engine, field);
}

// Unlike quoted, the case of the name is kept on every engine.
QString quotedAsStored(const QString &name)
{
    QString escaped = name;
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QString sqlName(Engine engine, const QString &name)
{
    return engine == Engine::PostgreSQL ? name.toLower() : name;
}

// On PostgreSQL "Kunden" becomes "kunden" before quoting; on SQLite the name keeps its case.
QString quoted(Engine engine, const QString &name)
{
    QString escaped = sqlName(engine, name);
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// The lower-case key ties together the bookkeeping rows, the lock keys and the trigger names of
// one table.
QString tableKey(const QString &tableName)
{
    return tableName.toLower();
}

// Without bind values the text is run directly; otherwise it is prepared and the values are bound
// by position. Any failure throws a classified DbEngineError whose message starts with context.
// The returned query stands before its first row.
QSqlQuery run(const QSqlDatabase &db, const QString &sql, const QVariantList &binds, const QString &context)
{
    QSqlQuery query(db);
    bool ok;
    if (binds.isEmpty()) {
        ok = query.exec(sql);
    } else {
        ok = query.prepare(sql);
        for (const QVariant &bind : binds)
            query.addBindValue(bind);
        ok = ok && query.exec();
    }
    if (!ok)
        throw DbEngineError::fromSqlError(query.lastError(), context);
    return query;
}

// depth is shared by every Transaction on the connection. Level 1 opens a real transaction and
// deeper levels open savepoints named by level, so at depth 1 the next one runs SAVEPOINT
// qv_work_2. If run throws, depth stays unchanged.
Transaction::Transaction(const QSqlDatabase &db, Engine engine, int &depth) : m_db(db), m_depth(depth)
{
    m_level = m_depth + 1;
    if (m_level == 1) {
        // IMMEDIATE takes the write lock at once, so a busy database waits in the busy
        // handler instead of failing half-way.
        run(m_db, engine == Engine::SQLite ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"));
    } else {
        run(m_db, QStringLiteral("SAVEPOINT ") + savepoint());
    }
    m_depth = m_level;
    m_open = true;
}

// A Transaction not committed is rolled back on destruction: a nested one only back to its
// savepoint, which is then released, so the outer transaction goes on. Errors here are ignored.
Transaction::~Transaction()
{
    if (!m_open)
        return;
    QSqlQuery rollback(m_db);
    if (m_level == 1) {
        rollback.exec(QStringLiteral("ROLLBACK"));
    } else {
        rollback.exec(QStringLiteral("ROLLBACK TO SAVEPOINT ") + savepoint());
        rollback.exec(QStringLiteral("RELEASE SAVEPOINT ") + savepoint());
    }
    m_depth = m_level - 1;
}

QString Transaction::savepoint() const
{
    return QStringLiteral("qv_work_%1").arg(m_level);
}

// If COMMIT or RELEASE throws, m_open stays true, and the destructor then rolls back.
void Transaction::commit()
{
    run(m_db, m_level == 1 ? QStringLiteral("COMMIT") : QStringLiteral("RELEASE SAVEPOINT ") + savepoint());
    m_open = false;
    m_depth = m_level - 1;
}

// PostgreSQL matches the lower-case name in the current schema among tables, partitioned tables,
// views and foreign tables; SQLite matches tables only, ignoring case.
bool tableExists(const QSqlDatabase &db, Engine engine, const QString &tableName)
{
    const QString sql =
        engine == Engine::PostgreSQL
            ? QStringLiteral("SELECT 1 FROM pg_catalog.pg_class c WHERE c.relname = ? "
                             "AND c.relkind IN ('r', 'p', 'v', 'f') AND c.relnamespace = "
                             "(SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = current_schema())")
            : QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
    QSqlQuery query = run(db, sql, {sqlName(engine, tableName)}, tableName);
    return query.next();
}

// The table name is used as passed, with only its double quotes doubled, while the column names go
// through quoted.
QString createTableSql(Engine engine, const TableDef &def, const QString &sqlTableName)
{
    QStringList parts;
    const IndexDef *primary = def.primaryIndex();
    for (const FieldDef &field : def.fields) {
        QString column = declareColumn(engine, field);
        // SQLite would take NULL into a key. An auto-increment key is NULL until the
        // numbering after the insert fills it; the layer's triggers keep it from NULL.
        if (engine == Engine::SQLite && primary && !field.required && field.type != FieldType::AutoInc
            && primary->fields.contains(field.name, Qt::CaseInsensitive))
            column += QStringLiteral(" NOT NULL");
        parts << column;
    }
    // A PostgreSQL primary key has no direction; the layer's records keep it.
    if (primary)
        parts << QStringLiteral("PRIMARY KEY (%1)").arg(indexColumns(engine, *primary, engine == Engine::SQLite));
    QString table = sqlTableName;
    table.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QStringLiteral("CREATE TABLE \"%1\" (\n  %2\n)").arg(table, parts.join(QStringLiteral(",\n  ")));
}

// Each index is named after table and index, e.g. "Kunden_ByName", so index names of different
// tables do not collide.
QStringList indexSql(Engine engine, const TableDef &def)
{
    QStringList sql;
    for (const IndexDef &index : def.indexes) {
        if (index.primary)
            continue; // part of CREATE TABLE
        sql << QStringLiteral("CREATE %1INDEX %2 ON %3 (%4)")
                   .arg(index.unique ? QStringLiteral("UNIQUE ") : QString(),
                        quoted(engine, def.name + QLatin1Char('_') + index.name), quoted(engine, def.name),
                        indexColumns(engine, index, true));
    }
    return sql;
}

QStringList triggerSql(Engine engine, const TableDef &def)
{
    return engine == Engine::PostgreSQL ? postgresTriggers(def) : sqliteTriggers(def);
}

// On SQLite all four names are dropped with IF EXISTS, whichever of them were created.
QStringList dropTriggerSql(Engine engine, const QString &tableName)
{
    if (engine == Engine::PostgreSQL)
        return {QStringLiteral("DROP FUNCTION IF EXISTS %1() CASCADE").arg(triggerName(engine, tableName, "bw"))};
    QStringList sql;
    for (const char *suffix : {"bi", "bu", "ai", "au"})
        sql << QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(triggerName(engine, tableName, suffix));
    return sql;
}

// PostgreSQL: the stored source of the trigger's function must equal the body built now; with no
// trigger installed, the answer is true only when no body would be built. SQLite: the sorted
// CREATE texts of the table's qv_ triggers must equal the freshly built ones, so any change to the
// definition shows as a mismatch.
bool triggersInPlace(const QSqlDatabase &db, Engine engine, const TableDef &def)
{
    if (engine == Engine::PostgreSQL) {
        const QString body = postgresTriggerBody(def);
        const QString function = QStringLiteral("qv_%1_bw").arg(tableKey(def.name));
        QSqlQuery installed = run(
            db,
            QStringLiteral(
                "SELECT p.prosrc FROM pg_catalog.pg_trigger t JOIN pg_catalog.pg_proc p ON p.oid = t.tgfoid "
                "JOIN pg_catalog.pg_class c ON c.oid = t.tgrelid WHERE t.tgname = ? AND c.relname = ? AND c.relnamespace = "
                "(SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = current_schema())"),
            {function, sqlName(engine, def.name)}, def.name);
        return installed.next() ? installed.value(0).toString() == body : body.isEmpty();
    }
    QStringList expected = sqliteTriggers(def);
    QStringList found;
    QSqlQuery installed = run(db,
                              QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'trigger' "
                                             "AND tbl_name = ? COLLATE NOCASE AND name LIKE 'qv\\_%' ESCAPE '\\'"),
                              {def.name}, def.name);
    while (installed.next())
        found << installed.value(0).toString();
    expected.sort();
    found.sort();
    return expected == found;
}

// The field table serves as the marker for all four bookkeeping tables.
bool definitionTablesExist(const QSqlDatabase &db, Engine engine)
{
    return tableExists(db, engine, kFieldDefs);
}

void ensureDefinitionTables(const QSqlDatabase &db, Engine engine)
{
    if (definitionTablesExist(db, engine))
        return;
    run(db, QStringLiteral("CREATE TABLE IF NOT EXISTS qv_tables (tablekey VARCHAR(128) PRIMARY KEY, "
                           "tablename VARCHAR(128))"));
    run(db, QStringLiteral("CREATE TABLE IF NOT EXISTS qv_fielddefs (tablekey VARCHAR(128), position INTEGER, "
                           "fieldname VARCHAR(128), fieldtype VARCHAR(16), width INTEGER, "
                           "defaultvalue TEXT, minvalue TEXT, required INTEGER, "
                           "PRIMARY KEY (tablekey, position))"));
    run(db, QStringLiteral("CREATE TABLE IF NOT EXISTS qv_indexdefs (tablekey VARCHAR(128), position INTEGER, "
                           "indexname VARCHAR(128), fields TEXT, descfields TEXT, isprimary INTEGER, "
                           "isunique INTEGER, compression VARCHAR(8), PRIMARY KEY (tablekey, position))"));
    run(db, QStringLiteral("CREATE TABLE IF NOT EXISTS qv_autoinc (tablekey VARCHAR(128), fieldname VARCHAR(128), "
                           "lastvalue INTEGER, PRIMARY KEY (tablekey, fieldname))"));
}

// The counter row is removed here as well, unlike in writeDefinition.
void deleteDefinition(const QSqlDatabase &db, const QString &tableName)
{
    const QString key = tableKey(tableName);
    for (const QString &table : {kTables, kFieldDefs, kIndexDefs, kAutoInc})
        run(db, QStringLiteral("DELETE FROM %1 WHERE tablekey = ?").arg(table), {key});
}

// Positions keep field and index order for the ORDER BY in readDefinition, and field lists are
// joined with ';'. Counter rows are kept, and a missing one starts at 0, so rewriting a definition
// never resets the numbering.
void writeDefinition(const QSqlDatabase &db, const TableDef &def)
{
    const QString key = tableKey(def.name);
    for (const QString &table : {kTables, kFieldDefs, kIndexDefs})
        run(db, QStringLiteral("DELETE FROM %1 WHERE tablekey = ?").arg(table), {key});
    run(db, QStringLiteral("INSERT INTO qv_tables (tablekey, tablename) VALUES (?, ?)"), {key, def.name});
    for (int i = 0; i < def.fields.size(); ++i) {
        const FieldDef &field = def.fields[i];
        run(db,
            QStringLiteral("INSERT INTO qv_fielddefs (tablekey, position, fieldname, fieldtype, width, "
                           "defaultvalue, minvalue, required) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            {key, i, field.name, fieldTypeName(field.type), field.size, field.defaultValue, field.minValue,
             field.required ? 1 : 0});
    }
    for (int i = 0; i < def.indexes.size(); ++i) {
        const IndexDef &index = def.indexes[i];
        run(db,
            QStringLiteral("INSERT INTO qv_indexdefs (tablekey, position, indexname, fields, descfields, "
                           "isprimary, isunique, compression) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            {key, i, index.name, index.fields.join(QLatin1Char(';')), index.descFields.join(QLatin1Char(';')),
             index.primary ? 1 : 0, index.unique ? 1 : 0,
             index.compression == IndexCompression::Full ? QStringLiteral("Full") : QStringLiteral("None")});
    }
    for (const FieldDef &field : fieldsOfType(def, FieldType::AutoInc)) {
        QSqlQuery existing = run(db, QStringLiteral("SELECT 1 FROM qv_autoinc WHERE tablekey = ? AND fieldname = ?"),
                                 {key, field.name.toLower()});
        if (!existing.next())
            run(db, QStringLiteral("INSERT INTO qv_autoinc (tablekey, fieldname, lastvalue) VALUES (?, ?, 0)"),
                {key, field.name.toLower()});
    }
}

// Returns nullopt when the bookkeeping tables or the table's record are missing. An empty field
// list splits into an empty list, and a compression other than "Full" reads as None.
std::optional<TableDef> readDefinition(const QSqlDatabase &db, Engine engine, const QString &tableName)
{
    if (!definitionTablesExist(db, engine))
        return std::nullopt;
    const QString key = tableKey(tableName);
    QSqlQuery name = run(db, QStringLiteral("SELECT tablename FROM qv_tables WHERE tablekey = ?"), {key});
    if (!name.next())
        return std::nullopt;
    TableDef def;
    def.name = name.value(0).toString();
    QSqlQuery fields = run(db,
                           QStringLiteral("SELECT fieldname, fieldtype, width, defaultvalue, minvalue, required "
                                          "FROM qv_fielddefs WHERE tablekey = ? ORDER BY position"),
                           {key});
    while (fields.next()) {
        FieldDef field;
        field.name = fields.value(0).toString();
        field.type = typeFromName(fields.value(1).toString());
        field.size = fields.value(2).toInt();
        field.defaultValue = fields.value(3).toString();
        field.minValue = fields.value(4).toString();
        field.required = fields.value(5).toInt() != 0;
        def.fields << field;
    }
    QSqlQuery indexes = run(db,
                            QStringLiteral("SELECT indexname, fields, descfields, isprimary, isunique, compression "
                                           "FROM qv_indexdefs WHERE tablekey = ? ORDER BY position"),
                            {key});
    while (indexes.next()) {
        IndexDef index;
        index.name = indexes.value(0).toString();
        index.fields = indexes.value(1).toString().split(QLatin1Char(';'), Qt::SkipEmptyParts);
        index.descFields = indexes.value(2).toString().split(QLatin1Char(';'), Qt::SkipEmptyParts);
        index.primary = indexes.value(3).toInt() != 0;
        index.unique = indexes.value(4).toInt() != 0;
        index.compression =
            indexes.value(5).toString() == QLatin1String("Full") ? IndexCompression::Full : IndexCompression::None;
        def.indexes << index;
    }
    return def;
}

// The counter only rises: lastvalue 3 with MAX 17 becomes 17. On an empty table MAX is NULL, the
// comparison is not true, and lastvalue stays as it was.
void syncAutoIncCounters(const QSqlDatabase &db, Engine engine, const TableDef &def)
{
    for (const FieldDef &field : fieldsOfType(def, FieldType::AutoInc)) {
        run(db,
            QStringLiteral("UPDATE qv_autoinc SET lastvalue = (SELECT CASE WHEN MAX(%1) > lastvalue "
                           "THEN MAX(%1) ELSE lastvalue END FROM %2) WHERE tablekey = ? AND fieldname = ?")
                .arg(quoted(engine, field.name), quoted(engine, def.name)),
            {tableKey(def.name), field.name.toLower()});
    }
}
} // namespace qv::schema
