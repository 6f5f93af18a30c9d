#include "dbcatalogue_p.h"

#include "dberror.h"
#include "dbschema_p.h"

#include <QRegularExpression>
#include <QSqlQuery>

namespace qv::catalogue {

namespace {

// The first token of a list item (a column name or a constraint keyword), unquoted.
QString firstToken(const QString &item, bool *wasQuoted = nullptr)
{
    // Leading blanks are trimmed, so an item such as " \"id\" INT" that follows a comma still
    // starts with its quote.
    const QString text = item.trimmed();
    if (wasQuoted)
        *wasQuoted = false;
    if (text.isEmpty())
        return QString();
    const QChar open = text.front();
    // A bracket closes with ']'; each of the other quote characters closes with itself.
    const QChar close = open == QLatin1Char('[') ? QLatin1Char(']') : open;
    if (open == QLatin1Char('"') || open == QLatin1Char('`') || open == QLatin1Char('[') || open == QLatin1Char('\'')) {
        if (wasQuoted)
            *wasQuoted = true;
        QString name;
        for (qsizetype i = 1; i < text.size(); ++i) {
            if (text[i] == close) {
                // A doubled closing quote stands for one quote character, so "\"a\"\"b\" INT"
                // gives a"b. Brackets have no doubling and end at the first ']'.
                if (close != QLatin1Char(']') && i + 1 < text.size() && text[i + 1] == close) {
                    name += close;
                    ++i;
                    continue;
                }
                return name;
            }
            name += text[i];
        }
        // An unterminated quote yields everything after the opening character.
        return name;
    }
    // An unquoted token ends at white space or an opening parenthesis: "CHECK(x > 0)" gives CHECK,
    // and "name VARCHAR(10)" gives name.
    qsizetype end = 0;
    while (end < text.size() && !text[end].isSpace() && text[end] != QLatin1Char('('))
        ++end;
    return text.left(end);
}

bool isTableConstraint(const QString &item)
{
    bool quoted = false;
    const QString token = firstToken(item, &quoted).toUpper();
    // A quoted first token is always a column name, so a column written "\"check\"" is not taken
    // for a table constraint.
    return !quoted
           && (token == QLatin1String("CONSTRAINT") || token == QLatin1String("PRIMARY")
               || token == QLatin1String("UNIQUE") || token == QLatin1String("CHECK")
               || token == QLatin1String("FOREIGN"));
}

int widthIn(const QString &type)
{
    // Only a single bare number in parentheses counts: "VARCHAR(40)" gives 40, while
    // "NUMERIC(10,2)" does not match and gives 0.
    static const QRegularExpression width(QStringLiteral("\\(\\s*(\\d+)\\s*\\)"));
    const QRegularExpressionMatch match = width.match(type);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// SQLite keeps the declared type as written; the layer's own tables declare VARCHAR(n),
// TEXT, INTEGER, DATETIME and BIGINT, other programs whatever they like.
FieldDef sqliteField(const QString &name, const QString &declaredType)
{
    FieldDef field;
    field.name = name;
    const QString type = declaredType.toUpper();
    // The INT test comes first, so "BIGINT" gives LargeInt and "INTEGER" gives Integer before any
    // text test is reached.
    if (type.contains(QLatin1String("INT"))) {
        field.type = type.contains(QLatin1String("BIG")) || type.contains(QLatin1String("INT8"))
                             || type.contains(QLatin1String("LARGE"))
                         ? FieldType::LargeInt
                         : FieldType::Integer;
    } else if (type.contains(QLatin1String("CHAR")) || type.contains(QLatin1String("TEXT"))
               || type.contains(QLatin1String("CLOB")) || type.contains(QLatin1String("STRING"))) {
        // "VARCHAR(40)" becomes a String of width 40. "TEXT" has no width and becomes Memo.
        field.size = widthIn(type);
        field.type = field.size > 0 ? FieldType::String : FieldType::Memo;
    } else if (type.contains(QLatin1String("DATE")) || type.contains(QLatin1String("TIME"))) {
        field.type = FieldType::DateTime;
    } else {
        // Any type that is not recognised, or has no declared type at all, is read as Memo.
        field.type = FieldType::Memo;
    }
    return field;
}

FieldDef postgresField(const QString &name, const QString &formattedType, const QString &defaultSql, bool identity)
{
    FieldDef field;
    field.name = name;
    // formattedType comes from format_type, for example "character varying(40)" or "timestamp
    // without time zone".
    const QString type = formattedType.toLower();
    if (type == QLatin1String("integer") || type == QLatin1String("smallint")) {
        // An integer column counts as AutoInc when it is an identity column or when its default
        // draws from a sequence with nextval. A bigint with the same default stays LargeInt.
        field.type =
            identity || defaultSql.startsWith(QLatin1String("nextval(")) ? FieldType::AutoInc : FieldType::Integer;
    } else if (type == QLatin1String("bigint")) {
        field.type = FieldType::LargeInt;
    } else if (type.startsWith(QLatin1String("character"))) {
        // "character varying(40)" gives a String of width 40. "character varying" with no width
        // gives Memo, and so does "text", through the final branch.
        field.size = widthIn(type);
        field.type = field.size > 0 ? FieldType::String : FieldType::Memo;
    } else if (type.startsWith(QLatin1String("timestamp")) || type == QLatin1String("date")) {
        field.type = FieldType::DateTime;
    } else {
        field.type = FieldType::Memo;
    }
    return field;
}

QSqlQuery run(const QSqlDatabase &db, const QString &sql, const QVariantList &binds, const QString &table)
{
    return schema::run(db, sql, binds, table);
}

std::optional<Table> readSqlite(const QSqlDatabase &db, const QString &tableName)
{
    // COLLATE NOCASE finds the table whatever letter case the caller uses; the stored spelling is
    // then taken from the row.
    QSqlQuery master = run(db,
                           QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'table' "
                                          "AND name = ? COLLATE NOCASE"),
                           {tableName}, tableName);
    // A missing table is not an error: the caller gets nullopt.
    if (!master.next())
        return std::nullopt;
    Table table;
    table.name = master.value(0).toString();
    const std::optional<CreateParts> parts = splitCreateTable(master.value(1).toString());
    if (!parts)
        throw DbEngineError(DbErrGeneral,
                            QStringLiteral("%1: the table's CREATE statement cannot be read").arg(tableName));
    table.createSql = master.value(1).toString();
    table.createParts = *parts;
    table.createTail = parts->tail;
    // The tail holds any WITHOUT ROWID clause, so a match there marks the table as having no row
    // id.
    table.withoutRowid = parts->tail.contains(QLatin1String("WITHOUT"), Qt::CaseInsensitive);
    QHash<QString, int> declarations;
    for (int i = 0; i < parts->items.size(); ++i) {
        const QString &item = parts->items[i];
        if (isTableConstraint(item))
            table.tableConstraints << item.trimmed();
        else
            declarations.insert(firstToken(item).toLower(), i);
    }
    const QString quotedTable = schema::quotedAsStored(table.name);
    // table_xinfo gives, in order: cid, name, type, notnull, dflt_value, pk and hidden. Unlike
    // table_info, it also lists generated columns.
    QSqlQuery info = run(db, QStringLiteral("PRAGMA table_xinfo(%1)").arg(quotedTable), {}, tableName);
    QList<QPair<int, QString>> keyFields;
    while (info.next()) {
        Column column;
        column.name = info.value(1).toString();
        const int hidden = info.value(6).toInt();
        if (hidden == 1)
            continue; // a virtual table's hidden column
        // hidden values of 2 and 3 mark generated columns, virtual and stored.
        column.generated = hidden >= 2;
        // A column with no matching item gets -1 and an empty declaration.
        column.item = declarations.value(column.name.toLower(), -1);
        column.declaration = column.item >= 0 ? parts->items[column.item].trimmed() : QString();
        column.field = sqliteField(column.name, info.value(2).toString());
        column.hasDefault = !info.value(4).isNull();
        column.field.defaultValue = literalValue(info.value(4).toString());
        const int pk = info.value(5).toInt();
        // NOT NULL is recorded as required only for columns outside the primary key, because the
        // key carries it.
        column.field.required = info.value(3).toInt() != 0 && pk == 0;
        // pk is the column's 1-based place in the key, so the pairs are sorted before use:
        // (2,"b"),(1,"a") gives the key a, b.
        if (pk > 0)
            keyFields << qMakePair(pk, column.name);
        table.columns << column;
    }
    if (!keyFields.isEmpty()) {
        std::sort(keyFields.begin(), keyFields.end());
        IndexDef primary{QString(), {}, {}, true, true, IndexCompression::None};
        for (const auto &[order, name] : std::as_const(keyFields))
            primary.fields << name;
        // The descending key fields are those of the key's own index.
        QSqlQuery indexes = run(db, QStringLiteral("PRAGMA index_list(%1)").arg(quotedTable), {}, tableName);
        QString keyIndex;
        while (indexes.next()) {
            if (indexes.value(3).toString() == QLatin1String("pk"))
                keyIndex = indexes.value(1).toString();
        }
        if (!keyIndex.isEmpty()) {
            QSqlQuery keyColumns =
                run(db, QStringLiteral("PRAGMA index_xinfo(%1)").arg(schema::quotedAsStored(keyIndex)), {}, tableName);
            while (keyColumns.next()) {
                // In index_xinfo, column 5 separates key columns from auxiliary ones and column 3
                // is the descending flag.
                if (keyColumns.value(5).toInt() == 1 && keyColumns.value(3).toInt() == 1)
                    primary.descFields << keyColumns.value(2).toString();
            }
        } else if (keyFields.size() == 1) {
            // INTEGER PRIMARY KEY: the row id itself, numbered by the engine.
            for (Column &column : table.columns) {
                // Only a key column read as Integer becomes AutoInc. A BIGINT key is not a row-id
                // alias, so it stays LargeInt.
                if (column.name == primary.fields.first() && column.field.type == FieldType::Integer)
                    column.field.type = FieldType::AutoInc;
            }
        }
        table.primary = primary;
    }
    // Automatic indexes have no sql and are left out, as is every object whose name begins with
    // the literal prefix qv_. The underscore is escaped so it matches only itself.
    QSqlQuery beside = run(db,
                           QStringLiteral("SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') "
                                          "AND tbl_name = ? COLLATE NOCASE AND sql IS NOT NULL "
                                          "AND name NOT LIKE 'qv\\_%' ESCAPE '\\' ORDER BY type"),
                           {table.name}, tableName);
    while (beside.next()) {
        const QString sql = beside.value(0).toString();
        (sql.startsWith(QLatin1String("CREATE TRIGGER"), Qt::CaseInsensitive) ? table.triggerSql : table.indexSql)
            << sql;
    }
    return table;
}

std::optional<Table> readPostgres(const QSqlDatabase &db, const QString &tableName)
{
    // Only ordinary and partitioned tables in the current schema match. The oid is returned as
    // text so later queries can bind it back with CAST(? AS oid).
    QSqlQuery relation =
        run(db,
            QStringLiteral("SELECT CAST(c.oid AS TEXT), c.relname FROM pg_catalog.pg_class c "
                           "WHERE c.relname = ? AND c.relkind IN ('r', 'p') AND c.relnamespace = "
                           "(SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = current_schema())"),
            {schema::sqlName(Engine::PostgreSQL, tableName)}, tableName);
    if (!relation.next())
        return std::nullopt;
    Table table;
    table.oid = relation.value(0).toString();
    table.name = relation.value(1).toString();
    const QString quotedTable = schema::quotedAsStored(table.name);
    // attnum > 0 leaves out system columns, and dropped columns are skipped. The collation appears
    // only when it differs from the type's default.
    QSqlQuery columns =
        run(db,
            QStringLiteral(
                "SELECT a.attnum, a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                "pg_catalog.pg_get_expr(d.adbin, d.adrelid), a.attidentity, a.attgenerated, "
                "CASE WHEN a.attcollation <> t.typcollation THEN (SELECT co.collname FROM pg_catalog.pg_collation co "
                "WHERE co.oid = a.attcollation) END, pg_catalog.col_description(a.attrelid, a.attnum) "
                "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
                "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                "WHERE a.attrelid = CAST(? AS oid) AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum"),
            {table.oid}, tableName);
    // Attribute numbers lead back to column names when pg_index's indkey is decoded below.
    QHash<int, QString> byNumber;
    while (columns.next()) {
        Column column;
        column.name = columns.value(1).toString();
        byNumber.insert(columns.value(0).toInt(), column.name);
        const QString type = columns.value(2).toString();
        const QString defaultSql = columns.value(4).toString();
        const QString identity = columns.value(5).toString();
        column.identity = !identity.isEmpty();
        column.generated = !columns.value(6).toString().isEmpty();
        // pg_attrdef also holds a generated column's expression, so that expression is not treated
        // as a default.
        column.hasDefault = !defaultSql.isEmpty() && !column.generated;
        column.field = postgresField(column.name, type, defaultSql, column.identity);
        if (!column.generated)
            column.field.defaultValue = literalValue(defaultSql);
        column.field.required = columns.value(3).toBool();
        // The declaration is rebuilt from the catalogue, in the order name, type, collation,
        // default or generation expression, then NOT NULL.
        QString declaration = schema::quotedAsStored(column.name) + QLatin1Char(' ') + type;
        if (!columns.value(7).isNull())
            declaration += QStringLiteral(" COLLATE %1").arg(schema::quotedAsStored(columns.value(7).toString()));
        if (column.generated)
            declaration += QStringLiteral(" GENERATED ALWAYS AS (%1) STORED").arg(defaultSql);
        else if (!defaultSql.isEmpty())
            declaration += QStringLiteral(" DEFAULT ") + defaultSql;
        if (columns.value(3).toBool())
            declaration += QStringLiteral(" NOT NULL");
        column.declaration = declaration;
        if (!columns.value(8).isNull()) {
            table.commentSql << QStringLiteral("COMMENT ON COLUMN %1.%2 IS %3")
                                    .arg(quotedTable, schema::quotedAsStored(column.name),
                                         schema::literal(columns.value(8).toString()));
        }
        table.columns << column;
    }
    QSqlQuery comment = run(db, QStringLiteral("SELECT pg_catalog.obj_description(CAST(? AS oid), 'pg_class')"),
                            {table.oid}, tableName);
    if (comment.next() && !comment.value(0).isNull())
        table.commentSql << QStringLiteral("COMMENT ON TABLE %1 IS %2")
                                .arg(quotedTable, schema::literal(comment.value(0).toString()));

    // The primary key, or the unique index that older versions of this layer made in
    // its place.
    QSqlQuery key =
        run(db,
            QStringLiteral(
                "SELECT CAST(i.indkey AS TEXT), CAST(i.indoption AS TEXT) FROM pg_catalog.pg_index i "
                "JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid WHERE i.indrelid = CAST(? AS oid) "
                "AND (i.indisprimary OR (i.indisunique AND ic.relname = ?)) ORDER BY i.indisprimary DESC LIMIT 1"),
            {table.oid, table.name + QStringLiteral("_pkey")}, tableName);
    if (key.next()) {
        IndexDef primary{QString(), {}, {}, true, true, IndexCompression::None};
        // indkey and indoption are space-separated vectors, for example "2 1" and "0 1". An
        // indoption bit value of 1 marks a descending column, so here column 1 would be
        // descending.
        const QStringList numbers = key.value(0).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QStringList options = key.value(1).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < numbers.size(); ++i) {
            // An expression key part has attribute number 0, which has no entry in byNumber and
            // gives an empty name.
            const QString name = byNumber.value(numbers[i].toInt());
            primary.fields << name;
            if (options.value(i).toInt() & 1)
                primary.descFields << name;
        }
        for (Column &column : table.columns) {
            if (primary.fields.contains(column.name))
                column.field.required = false; // the key's, not the field's
        }
        table.primary = primary;
    }
    // Primary key constraints come first, then unique constraints, then the rest, each group
    // ordered by constraint name.
    QSqlQuery constraints = run(
        db,
        QStringLiteral(
            "SELECT conname, pg_catalog.pg_get_constraintdef(oid) FROM pg_catalog.pg_constraint "
            "WHERE conrelid = CAST(? AS oid) ORDER BY CASE contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 ELSE 2 END, conname"),
        {table.oid}, tableName);
    while (constraints.next()) {
        table.constraintSql << QStringLiteral("ALTER TABLE %1 ADD CONSTRAINT %2 %3")
                                   .arg(quotedTable, schema::quotedAsStored(constraints.value(0).toString()),
                                        constraints.value(1).toString());
    }
    // Indexes that back a constraint are left out, because the ADD CONSTRAINT statements above
    // create them again.
    QSqlQuery indexes = run(
        db,
        QStringLiteral(
            "SELECT pg_catalog.pg_get_indexdef(i.indexrelid) FROM pg_catalog.pg_index i WHERE i.indrelid = CAST(? AS oid) "
            "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.conindid = i.indexrelid "
            "AND k.conrelid = i.indrelid)"),
        {table.oid}, tableName);
    while (indexes.next())
        table.indexSql << indexes.value(0).toString();
    // Internal triggers and those whose names begin with the literal prefix qv_ are excluded.
    QSqlQuery triggers =
        run(db,
            QStringLiteral(
                "SELECT pg_catalog.pg_get_triggerdef(oid) FROM pg_catalog.pg_trigger WHERE tgrelid = CAST(? AS oid) "
                "AND NOT tgisinternal AND tgname NOT LIKE 'qv\\_%' ESCAPE '\\'"),
            {table.oid}, tableName);
    while (triggers.next())
        table.triggerSql << triggers.value(0).toString();
    // Sequences with an automatic dependency on one of the table's columns are kept, each as its
    // name and the column's name joined by a line feed.
    QSqlQuery sequences =
        run(db,
            QStringLiteral(
                "SELECT CAST(CAST(s.oid AS regclass) AS TEXT), a.attname FROM pg_catalog.pg_depend d "
                "JOIN pg_catalog.pg_class s ON s.oid = d.objid AND s.relkind = 'S' "
                "JOIN pg_catalog.pg_attribute a ON a.attrelid = d.refobjid AND a.attnum = d.refobjsubid "
                "WHERE d.refobjid = CAST(? AS oid) AND d.classid = CAST('pg_class' AS regclass) AND d.deptype = 'a'"),
            {table.oid}, tableName);
    while (sequences.next())
        table.ownedSequences << sequences.value(0).toString() + QLatin1Char('\n') + sequences.value(1).toString();
    return table;
}
} // namespace

const Column *Table::column(const QString &name) const
{
    // The first column whose name matches, ignoring letter case, is returned; nullptr is returned
    // when none matches.
    for (const Column &column : columns) {
        if (column.name.compare(name, Qt::CaseInsensitive) == 0)
            return &column;
    }
    return nullptr;
}

std::optional<Table> read(const QSqlDatabase &db, Engine engine, const QString &tableName)
{
    // Every engine other than PostgreSQL is read as SQLite.
    return engine == Engine::PostgreSQL ? readPostgres(db, tableName) : readSqlite(db, tableName);
}

TableDef definition(const Table &table, const std::optional<TableDef> &recorded)
{
    TableDef def;
    // The recorded name is used only when it differs from the catalogue's name in letter case
    // alone.
    def.name = recorded && recorded->name.compare(table.name, Qt::CaseInsensitive) == 0 ? recorded->name : table.name;
    for (const Column &column : table.columns) {
        FieldDef field = column.field;
        const FieldDef *known = recorded ? recorded->field(field.name) : nullptr;
        if (known) {
            field.name = known->name;
            // A catalogue Memo that the record holds as String takes back the recorded width.
            if (field.type == FieldType::Memo && known->type == FieldType::String) {
                field.type = FieldType::String; // PostgreSQL keeps the text unlimited, the cut keeps the width
                field.size = known->size;
            }
            if (field.type == FieldType::Integer && known->type == FieldType::AutoInc)
                field.type = FieldType::AutoInc; // numbered by the layer
            // The recorded minimum is used only when both sides agree on the type and the
            // catalogue supplies none.
            if (field.type == known->type && field.minValue.isEmpty())
                field.minValue = known->minValue;
        }
        def.fields << field;
    }
    if (table.primary) {
        IndexDef primary = *table.primary;
        const IndexDef *known = recorded ? recorded->primaryIndex() : nullptr;
        QStringList names;
        // Each key name is replaced by its field's name in def, which carries any recorded letter
        // case; a name with no field in def stays as it is.
        for (const QString &name : std::as_const(primary.fields)) {
            const int index = def.fieldIndex(name);
            names << (index >= 0 ? def.fields[index].name : name);
        }
        QStringList descending;
        for (const QString &name : std::as_const(primary.descFields))
            descending << names.value(primary.fields.indexOf(name), name);
        primary.fields = names;
        primary.descFields = descending;
        // The recorded key counts only when it has the same fields in the same order, ignoring
        // letter case: "Id;Code" matches "id;code".
        if (known
            && QString(known->fields.join(QLatin1Char(';'))).compare(names.join(QLatin1Char(';')), Qt::CaseInsensitive)
                   == 0) {
            primary.compression = known->compression;
            // A PostgreSQL primary key has no direction of its own.
            if (primary.descFields.isEmpty())
                primary.descFields = known->descFields;
        }
        def.indexes << primary;
    }
    return def;
}

QString literalValue(const QString &expression)
{
    QString text = expression.trimmed();
    // Enclosing parentheses are peeled off, so "(('x'))" is read as 'x'.
    while (text.startsWith(QLatin1Char('(')) && text.endsWith(QLatin1Char(')')))
        text = text.mid(1, text.size() - 2).trimmed();
    // A quoted literal is read with doubled quotes undone: "'it''s'::text" gives it's.
    if (text.startsWith(QLatin1Char('\''))) {
        QString value;
        qsizetype i = 1;
        for (; i < text.size(); ++i) {
            if (text[i] == QLatin1Char('\'')) {
                if (i + 1 < text.size() && text[i + 1] == QLatin1Char('\'')) {
                    value += QLatin1Char('\'');
                    ++i;
                    continue;
                }
                break;
            }
            value += text[i];
        }
        const QString rest = text.mid(i + 1).trimmed();
        // Only a trailing cast may follow the literal. "'a' || 'b'" gives an empty string.
        return rest.isEmpty() || rest.startsWith(QLatin1String("::")) ? value : QString();
    }
    // A cast after a bare value is dropped: "0::bigint" gives 0.
    const qsizetype cast = text.indexOf(QLatin1String("::"));
    if (cast > 0)
        text = text.left(cast).trimmed();
    // Only plain decimal numbers count: "-1.5" passes, while "1e3", "now()" and "nextval(...)"
    // give an empty string.
    static const QRegularExpression number(QStringLiteral("^[+-]?\\d+(\\.\\d+)?$"));
    return number.match(text).hasMatch() ? text : QString();
}

std::optional<CreateParts> splitCreateTable(const QString &sql)
{
    CreateParts parts;
    int depth = 0;
    qsizetype itemStart = -1;
    // The whole text is scanned once, tracking parenthesis depth. Commas at depth 1 separate the
    // items.
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql[i];
        if (c == QLatin1Char('\'') || c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('[')) {
            const QChar close = c == QLatin1Char('[') ? QLatin1Char(']') : c;
            qsizetype end = sql.indexOf(close, i + 1);
            // A doubled quote stands for itself.
            while (end >= 0 && close != QLatin1Char(']') && end + 1 < sql.size() && sql[end + 1] == close)
                end = sql.indexOf(close, end + 2);
            // An unterminated quote means the statement cannot be split.
            if (end < 0)
                return std::nullopt;
            i = end;
        } else if (c == QLatin1Char('-') && i + 1 < sql.size() && sql[i + 1] == QLatin1Char('-')) {
            const qsizetype end = sql.indexOf(QLatin1Char('\n'), i);
            // A line comment runs to its line feed, or to the end of the text. The loop's
            // increment then steps past that line feed.
            i = end < 0 ? sql.size() : end;
        } else if (c == QLatin1Char('/') && i + 1 < sql.size() && sql[i + 1] == QLatin1Char('*')) {
            const qsizetype end = sql.indexOf(QLatin1String("*/"), i + 2);
            if (end < 0)
                return std::nullopt;
            i = end + 1;
        } else if (c == QLatin1Char('(')) {
            // The first opening parenthesis ends the head, which includes that parenthesis, and
            // starts the first item.
            if (depth++ == 0) {
                parts.head = sql.left(i + 1);
                itemStart = i + 1;
            }
        } else if (c == QLatin1Char(')')) {
            // The parenthesis that closes the list ends the last item. Everything after it, such
            // as " WITHOUT ROWID", becomes the tail.
            if (--depth == 0) {
                parts.items << sql.mid(itemStart, i - itemStart);
                parts.tail = sql.mid(i + 1);
                return parts;
            }
        } else if (c == QLatin1Char(',') && depth == 1) {
            parts.items << sql.mid(itemStart, i - itemStart);
            itemStart = i + 1;
        }
    }
    // Text with no closed column list cannot be split.
    return std::nullopt;
}
} // namespace qv::catalogue
