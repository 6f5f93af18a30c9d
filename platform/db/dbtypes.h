#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace qv {

// Field types of the shared tables. String has a width in characters; text longer than
// the width is cut to it whenever a row is written, by any writer.
enum class FieldType { String, Memo, Integer, AutoInc, DateTime, LargeInt };

struct FieldDef
{
    QString name;
    FieldType type = FieldType::String;
    int size = 0;         // width of a String; 0 for the other types
    QString defaultValue; // as text, empty for none
    QString minValue;     // as text, empty for none
    bool required = false;

    bool operator==(const FieldDef &) const = default;
};

enum class IndexCompression { None, Full };

struct IndexDef
{
    QString name;           // the primary index has the empty name
    QStringList fields;     // key fields in order
    QStringList descFields; // the fields of `fields` that sort descending
    bool primary = true;
    bool unique = true;
    IndexCompression compression = IndexCompression::None;

    bool operator==(const IndexDef &) const = default;
};

struct TableDef
{
    QString name;
    QList<FieldDef> fields;
    QList<IndexDef> indexes;

    int fieldIndex(const QString &fieldName) const; // letter case ignored, -1 if absent
    const FieldDef *field(const QString &fieldName) const;
    const IndexDef *primaryIndex() const;

    bool operator==(const TableDef &) const = default;
};

QString fieldTypeName(FieldType type);
} // namespace qv
