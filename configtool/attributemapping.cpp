/*
 * Keeps the two lists of an LDAP profile's attribute mapping as list models and converts them to
 * and from their stored memo text. AttributeMapping holds one MappingLinesModel per side and sends
 * every call through list(side). reload replaces both lists at once, pick and addEntry append one
 * row to a side, and deleteEntry rebuilds that side's list without the removed line. storedText
 * renders a side's current lines for writing back.
 */
#include "attributemapping.h"

#include "qvexception.h"

QString mappingText(const QStringList &lines)
{
    QString text;
    for (const QString &line : lines)
        text += line + QLatin1String("\r\n");
    return text;
}

QStringList withoutLine(QStringList lines, int row)
{
    // Any row outside the list, including -1, returns the copy unchanged.
    if (row >= 0 && row < lines.size())
        lines.removeAt(row);
    return lines;
}

int MappingLinesModel::rowCount(const QModelIndex &parent) const
{
    // The model is flat: only the invisible root has children, so any valid parent reports zero
    // rows.
    return parent.isValid() ? 0 : int(m_lines.size());
}

QVariant MappingLinesModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_lines.size())
        return QVariant();
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return m_lines.at(index.row());
    return QVariant();
}

void MappingLinesModel::setLines(const QStringList &lines)
{
    // A full reset rather than row notifications, which is why an attached view drops its
    // selection.
    beginResetModel();
    m_lines = lines;
    endResetModel();
}

void MappingLinesModel::append(const QString &line)
{
    const int row = int(m_lines.size());
    // Insert notifications for just the new last row let the view keep its selection, unlike
    // setLines.
    beginInsertRows(QModelIndex(), row, row);
    m_lines.append(line);
    endInsertRows();
}

QAbstractItemModel *AttributeMapping::model(Side side)
{
    return &list(side);
}

QStringList AttributeMapping::lines(Side side) const
{
    return list(side).lines();
}

QString AttributeMapping::storedText(Side side) const
{
    return mappingText(list(side).lines());
}

void AttributeMapping::reload(const QString &attributes, const QString &assignedFields)
{
    m_attributes.setLines(qv::text::memoLines(attributes));
    m_assignedFields.setLines(qv::text::memoLines(assignedFields));
}

void AttributeMapping::pick(Side side, const QStringList &choices, int row)
{
    // The range check runs before any change, so a bad row leaves the side's list as it was.
    if (row < 0 || row >= choices.size())
        throw qv::Exception(QStringLiteral("Listenindex überschreitet das Maximum (%1)").arg(row));
    list(side).append(choices.at(row));
}

bool AttributeMapping::addEntry(Side side, const QString &entry)
{
    if (entry.isEmpty())
        return false;
    list(side).append(entry);
    return true;
}

void AttributeMapping::deleteEntry(Side side, int row)
{
    MappingLinesModel &target = list(side);
    // The delete goes through setLines, a full model reset, so the view loses its selection
    // afterwards.
    if (row >= 0 && row < target.lines().size())
        target.setLines(withoutLine(target.lines(), row));
}
