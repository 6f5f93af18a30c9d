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
    // Also while the table has no rows, which the general mapping of a proxy needs.
    if (const auto *columns = qobject_cast<const DbGridColumns *>(model))
        return columns->columnOfSource(fieldColumn(columns->sourceModel(), fieldName));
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
    : QAbstractProxyModel(parent), m_columns(columns)
{
}

void DbGridColumns::setSourceModel(QAbstractItemModel *source)
{
    beginResetModel();
    for (const auto &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    QAbstractProxyModel::setSourceModel(source);
    if (source)
        forwardSourceSignals(source);
    mapColumns();
    endResetModel();
}

void DbGridColumns::mapColumns()
{
    m_sourceColumns.clear();
    m_listed.clear();
    for (qsizetype i = 0; i < m_columns.size(); ++i) {
        const int source = fieldColumn(sourceModel(), m_columns[i].field);
        if (source >= 0) {
            m_sourceColumns << source;
            m_listed << int(i);
        }
    }
}

// A table model has flat rows: its rows are passed on as they are, and any change of its
// columns or of their order maps the columns anew.
void DbGridColumns::forwardSourceSignals(QAbstractItemModel *source)
{
    const auto beginReset = [this] { beginResetModel(); };
    const auto endReset = [this] {
        mapColumns();
        endResetModel();
    };
    m_connections
        << connect(source, &QAbstractItemModel::modelAboutToBeReset, this, beginReset)
        << connect(source, &QAbstractItemModel::modelReset, this, endReset)
        << connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, beginReset)
        << connect(source, &QAbstractItemModel::layoutChanged, this, endReset)
        << connect(source, &QAbstractItemModel::columnsAboutToBeInserted, this, beginReset)
        << connect(source, &QAbstractItemModel::columnsInserted, this, endReset)
        << connect(source, &QAbstractItemModel::columnsAboutToBeRemoved, this, beginReset)
        << connect(source, &QAbstractItemModel::columnsRemoved, this, endReset)
        << connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this,
                   [this](const QModelIndex &parent, int first, int last) {
                       if (!parent.isValid())
                           beginInsertRows({}, first, last);
                   })
        << connect(source, &QAbstractItemModel::rowsInserted, this,
                   [this](const QModelIndex &parent) {
                       if (!parent.isValid())
                           endInsertRows();
                   })
        << connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                   [this](const QModelIndex &parent, int first, int last) {
                       if (!parent.isValid())
                           beginRemoveRows({}, first, last);
                   })
        << connect(source, &QAbstractItemModel::rowsRemoved, this,
                   [this](const QModelIndex &parent) {
                       if (!parent.isValid())
                           endRemoveRows();
                   })
        << connect(source, &QAbstractItemModel::dataChanged, this,
                   [this](const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles) {
                       if (columnCount() > 0 && topLeft.isValid() && bottomRight.isValid())
                           emit dataChanged(index(topLeft.row(), 0), index(bottomRight.row(), columnCount() - 1), roles);
                   })
        << connect(source, &QAbstractItemModel::headerDataChanged, this,
                   [this](Qt::Orientation orientation, int first, int last) {
                       if (orientation == Qt::Vertical)
                           emit headerDataChanged(orientation, first, last);
                       else if (columnCount() > 0)
                           emit headerDataChanged(orientation, 0, columnCount() - 1);
                   });
}

QModelIndex DbGridColumns::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return {};
    return createIndex(row, column);
}

QModelIndex DbGridColumns::parent(const QModelIndex &) const
{
    return {};
}

int DbGridColumns::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() || !sourceModel() ? 0 : sourceModel()->rowCount();
}

int DbGridColumns::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_sourceColumns.size());
}

bool DbGridColumns::hasChildren(const QModelIndex &parent) const
{
    return !parent.isValid() && rowCount() > 0;
}

QModelIndex DbGridColumns::mapToSource(const QModelIndex &proxyIndex) const
{
    if (!proxyIndex.isValid() || !sourceModel() || proxyIndex.column() >= m_sourceColumns.size())
        return {};
    return sourceModel()->index(proxyIndex.row(), m_sourceColumns[proxyIndex.column()]);
}

QModelIndex DbGridColumns::mapFromSource(const QModelIndex &sourceIndex) const
{
    if (!sourceIndex.isValid() || sourceIndex.model() != sourceModel())
        return {};
    return index(sourceIndex.row(), columnOfSource(sourceIndex.column()));
}

bool DbGridColumns::insertRows(int row, int count, const QModelIndex &parent)
{
    return !parent.isValid() && sourceModel() && sourceModel()->insertRows(row, count);
}

bool DbGridColumns::removeRows(int row, int count, const QModelIndex &parent)
{
    return !parent.isValid() && sourceModel() && sourceModel()->removeRows(row, count);
}

const GridColumn *DbGridColumns::columnOf(int proxyColumn) const
{
    if (proxyColumn < 0 || proxyColumn >= m_listed.size())
        return nullptr;
    return &m_columns[m_listed[proxyColumn]];
}

QVariant DbGridColumns::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (!sourceModel())
        return {};
    if (orientation == Qt::Vertical)
        return sourceModel()->headerData(section, orientation, role);
    const GridColumn *column = columnOf(section);
    if (!column)
        return {};
    if (role == Qt::DisplayRole)
        return column->caption.isEmpty() ? column->field : column->caption;
    if (role == Qt::ToolTipRole && !column->hint.isEmpty())
        return column->hint;
    return sourceModel()->headerData(m_sourceColumns[section], orientation, role);
}

QVariant DbGridColumns::data(const QModelIndex &index, int role) const
{
    const GridColumn *column = columnOf(index.column());
    if (column && column->flag) {
        if (role == Qt::CheckStateRole)
            return flagChecked(QAbstractProxyModel::data(index, Qt::EditRole)) ? Qt::Checked : Qt::Unchecked;
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return QVariant();
    }
    return QAbstractProxyModel::data(index, role);
}

bool DbGridColumns::setData(const QModelIndex &index, const QVariant &value, int role)
{
    const GridColumn *column = columnOf(index.column());
    if (column && column->flag) {
        if (role != Qt::CheckStateRole)
            return false;
        return QAbstractProxyModel::setData(index, flagText(value.toInt() == Qt::Checked), Qt::EditRole);
    }
    return QAbstractProxyModel::setData(index, value, role);
}

Qt::ItemFlags DbGridColumns::flags(const QModelIndex &index) const
{
    Qt::ItemFlags result = QAbstractProxyModel::flags(index);
    const GridColumn *column = columnOf(index.column());
    if (column && column->flag)
        result = (result & ~Qt::ItemIsEditable) | Qt::ItemIsUserCheckable;
    return result;
}

QString fieldNameAt(const QModelIndex &index)
{
    QModelIndex at = index;
    const QAbstractItemModel *model = index.model();
    while (const auto *proxy = qobject_cast<const QAbstractProxyModel *>(model)) {
        at = proxy->mapToSource(at);
        model = proxy->sourceModel();
    }
    const auto *sql = qobject_cast<const QSqlQueryModel *>(model);
    return sql && at.isValid() ? sql->record().fieldName(at.column()) : QString();
}

DbFieldDelegate::DbFieldDelegate(DbTable *table, QObject *parent) : QStyledItemDelegate(parent), m_table(table)
{
}

int DbFieldDelegate::textLimit(const QModelIndex &index) const
{
    return fieldTextLimit(m_table, fieldNameAt(index));
}

QWidget *DbFieldDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                       const QModelIndex &index) const
{
    QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto *edit = qobject_cast<QLineEdit *>(editor))
        edit->setMaxLength(textLimit(index));
    return editor;
}

LookupComboDelegate::LookupComboDelegate(DbTable *table, QAbstractItemModel *lookupModel, const QString &keyField,
                                         QObject *parent)
    : DbFieldDelegate(table, parent), m_lookup(lookupModel), m_keyField(keyField)
{
}

QWidget *LookupComboDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &index) const
{
    auto *combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("LookupCombo"));
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->lineEdit()->setMaxLength(textLimit(index));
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
