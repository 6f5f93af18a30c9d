#include "dbgrid.h"

#include "dbcontrols.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QSqlQueryModel>
#include <QSqlRecord>
#include <QTableView>

namespace qv {

int fieldColumn(const QAbstractItemModel *model, const QString &fieldName)
{
    if (!model)
        return -1;
    if (const auto *proxy = qobject_cast<const QAbstractProxyModel *>(model)) {
        const int source = fieldColumn(proxy->sourceModel(), fieldName);
        if (source < 0 || !proxy->sourceModel())
            return -1;
        const QModelIndex index = proxy->mapFromSource(proxy->sourceModel()->index(0, source));
        if (index.isValid())
            return index.column();
        // No rows: find the column through the header of each shown column.
        for (int column = 0; column < model->columnCount(); ++column)
            if (proxy->mapToSource(proxy->index(0, column)).column() == source)
                return column;
        return -1;
    }
    if (const auto *sql = qobject_cast<const QSqlQueryModel *>(model)) {
        const QSqlRecord record = sql->record();
        for (int column = 0; column < record.count(); ++column)
            if (record.fieldName(column).compare(fieldName, Qt::CaseInsensitive) == 0)
                return column;
        return -1;
    }
    for (int column = 0; column < model->columnCount(); ++column)
        if (model->headerData(column, Qt::Horizontal).toString().compare(fieldName, Qt::CaseInsensitive) == 0)
            return column;
    return -1;
}

DbGridColumns::DbGridColumns(const QList<GridColumn> &columns, QObject *parent)
    : QSortFilterProxyModel(parent), m_columns(columns)
{
}

bool DbGridColumns::filterAcceptsColumn(int sourceColumn, const QModelIndex &) const
{
    for (const GridColumn &column : m_columns)
        if (fieldColumn(sourceModel(), column.field) == sourceColumn)
            return true;
    return false;
}

const GridColumn *DbGridColumns::columnOf(int proxyColumn) const
{
    if (!sourceModel())
        return nullptr;
    const int source = headerData(proxyColumn, Qt::Horizontal, Qt::UserRole).toInt();
    for (const GridColumn &column : m_columns)
        if (fieldColumn(sourceModel(), column.field) == source)
            return &column;
    return nullptr;
}

QVariant DbGridColumns::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return QSortFilterProxyModel::headerData(section, orientation, role);
    if (role == Qt::UserRole) {
        // The source column of a shown column, also while the model has no rows.
        int seen = -1;
        for (int source = 0; sourceModel() && source < sourceModel()->columnCount(); ++source)
            if (filterAcceptsColumn(source, QModelIndex()) && ++seen == section)
                return source;
        return -1;
    }
    const GridColumn *column = columnOf(section);
    if (column && role == Qt::DisplayRole && !column->caption.isEmpty())
        return column->caption;
    if (column && role == Qt::DisplayRole)
        return column->field;
    if (column && role == Qt::ToolTipRole && !column->hint.isEmpty())
        return column->hint;
    return QSortFilterProxyModel::headerData(section, orientation, role);
}

QVariant DbGridColumns::data(const QModelIndex &index, int role) const
{
    const GridColumn *column = columnOf(index.column());
    if (column && column->flag) {
        if (role == Qt::CheckStateRole)
            return flagChecked(QSortFilterProxyModel::data(index, Qt::EditRole)) ? Qt::Checked : Qt::Unchecked;
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return QVariant();
    }
    return QSortFilterProxyModel::data(index, role);
}

bool DbGridColumns::setData(const QModelIndex &index, const QVariant &value, int role)
{
    const GridColumn *column = columnOf(index.column());
    if (column && column->flag) {
        if (role != Qt::CheckStateRole)
            return false;
        return QSortFilterProxyModel::setData(index, flagText(value.toInt() == Qt::Checked), Qt::EditRole);
    }
    return QSortFilterProxyModel::setData(index, value, role);
}

Qt::ItemFlags DbGridColumns::flags(const QModelIndex &index) const
{
    Qt::ItemFlags result = QSortFilterProxyModel::flags(index);
    const GridColumn *column = columnOf(index.column());
    if (column && column->flag)
        result = (result & ~Qt::ItemIsEditable) | Qt::ItemIsUserCheckable;
    return result;
}

LookupComboDelegate::LookupComboDelegate(QAbstractItemModel *lookupModel, const QString &keyField, QObject *parent)
    : QStyledItemDelegate(parent), m_lookup(lookupModel), m_keyField(keyField)
{
}

QWidget *LookupComboDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &) const
{
    auto *combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("LookupCombo"));
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    auto *list = new QTableView(combo);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->verticalHeader()->hide();
    list->setShowGrid(false);
    combo->setModel(m_lookup);
    combo->setView(list);
    combo->setModelColumn(qMax(0, fieldColumn(m_lookup, m_keyField)));
    list->resizeColumnsToContents();
    int width = list->frameWidth() * 2 + 20;
    for (int column = 0; column < m_lookup->columnCount(); ++column)
        width += list->columnWidth(column);
    list->setMinimumWidth(width);
    return combo;
}

void LookupComboDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    auto *combo = static_cast<QComboBox *>(editor);
    const QString key = index.data(Qt::EditRole).toString();
    const int found = combo->findText(key, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found >= 0)
        combo->setCurrentIndex(found);
    else
        combo->setEditText(key);
}

void LookupComboDelegate::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const
{
    model->setData(index, static_cast<QComboBox *>(editor)->currentText(), Qt::EditRole);
}

} // namespace qv
