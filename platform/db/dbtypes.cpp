/*
 * Looks up a table definition's fields by name, ignoring letter case, finds its primary index, and
 * gives each field type its display name.
 */
#include "dbtypes.h"

namespace qv {

int TableDef::fieldIndex(const QString &fieldName) const
{
    for (int i = 0; i < fields.size(); ++i) {
        // The first match wins, so of two names differing only in case the earlier is found.
        if (fields[i].name.compare(fieldName, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

const FieldDef *TableDef::field(const QString &fieldName) const
{
    const int index = fieldIndex(fieldName);
    // Points into fields, so it holds only until that list changes.
    return index < 0 ? nullptr : &fields[index];
}

const IndexDef *TableDef::primaryIndex() const
{
    // The first index flagged primary counts; IndexDef starts with primary set.
    for (const IndexDef &index : indexes) {
        if (index.primary)
            return &index;
    }
    return nullptr;
}

QString fieldTypeName(FieldType type)
{
    switch (type) {
    case FieldType::String: return QStringLiteral("String");
    case FieldType::Memo: return QStringLiteral("Memo");
    case FieldType::Integer: return QStringLiteral("Integer");
    case FieldType::AutoInc: return QStringLiteral("AutoInc");
    case FieldType::DateTime: return QStringLiteral("DateTime");
    case FieldType::LargeInt: return QStringLiteral("LargeInt");
    }
    // Reached only for a value outside the enumerators.
    return QString();
}
} // namespace qv
