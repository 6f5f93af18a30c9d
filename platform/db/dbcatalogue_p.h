#pragma once

#include "dbdatabase.h"
#include "dbtypes.h"

#include <QSqlDatabase>
#include <QStringList>
#include <optional>

// What the engine's own catalogue says of a table (SQLite: the table's CREATE statement
// and pragma table_xinfo; PostgreSQL: pg_attribute, pg_constraint, pg_index), read for
// any table, whoever made it. It is the truth for the table's columns, their order and
// their types; the layer's definition tables only add what the catalogue cannot hold.
namespace qv::catalogue {

using Engine = DbDatabase::Engine;

// The parts of a CREATE TABLE statement: the text up to the opening parenthesis, the
// top-level items of the list and the text after the closing one. Quotes, brackets and
// comments are respected.
struct CreateParts
{
    QString head;
    QStringList items;
    QString tail;
};
struct Column
{
    QString name;        // as the engine stores it
    QString declaration; // the column as it stands in CREATE TABLE, name included
    bool generated = false;
    bool identity = false;   // PostgreSQL identity column
    bool hasDefault = false; // any default, also one that is not a plain literal
    int item = -1;           // SQLite: its place among the items of CREATE TABLE
    FieldDef field;          // mapped to the layer's field types
};

struct Table
{
    QString name; // as the engine stores it
    QList<Column> columns;
    std::optional<IndexDef> primary;
    // SQLite: the CREATE statement, its parts, and its table constraints.
    QString createSql;
    CreateParts createParts;
    QString createTail; // after the closing parenthesis (WITHOUT ROWID, STRICT)
    QStringList tableConstraints;
    bool withoutRowid = false;
    // Objects beside the table that a rebuild recreates, as statements; the layer's
    // own triggers are not among them.
    QStringList constraintSql; // PostgreSQL: ADD CONSTRAINT
    QStringList indexSql;
    QStringList triggerSql;
    QStringList commentSql;     // PostgreSQL
    QStringList ownedSequences; // PostgreSQL: "sequence\ncolumn"
    QString oid;                // PostgreSQL

    const Column *column(const QString &name) const; // letter case ignored
};

std::optional<Table> read(const QSqlDatabase &db, Engine engine, const QString &tableName);

// The table's definition: the catalogue's fields and primary index, with what only the
// layer's definition tables know (exact letter case on PostgreSQL, the width of a text
// column there, auto-increment numbering, minimums, index compression) filled in from
// `recorded` for the fields both have.
TableDef definition(const Table &table, const std::optional<TableDef> &recorded);

// A default expression as the engine reports it, read back as the value it stands for;
// empty when it is not a plain literal.
QString literalValue(const QString &expression);

std::optional<CreateParts> splitCreateTable(const QString &sql);
} // namespace qv::catalogue
