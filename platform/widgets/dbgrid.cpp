/*
 * Grid support for tables. fieldColumn finds a field's column through stacked proxy models down to
 * an SQL query model. DbGridColumns is a flat proxy that shows a chosen list of fields as columns
 * in the listed order. It can sort by one column through its own row map, m_rows, and shows flag
 * fields as check boxes. insertRows and the source's row signals share m_insertAt, and a multi-row
 * removal shares m_resetting between its two signals. DbFieldDelegate limits editor text to the
 * field width and moves between editable cells on Tab. LookupComboDelegate edits a key with a
 * combo box that lists a lookup model.
 */
#include "dbgrid.h"

#include "dbcontrols.h"

#include <algorithm>

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QAbstractItemView>
#include <QHeaderView>
#include <QLineEdit>
#include <QSqlQueryModel>
#include <QSqlRecord>
#include <QTableView>

namespace qv {

// Proxies are walked by recursion. An SQL query model is searched by record field names and any
// other model by horizontal header text, each ignoring case; -1 means not found.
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
        // Row 0 of the source stands for the column; the mapped index is invalid when the proxy
        // has no rows.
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
        // record() gives the field names even when the query returned no rows.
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

bool gridValueLess(const QVariant &left, const QVariant &right)
{
    // Nulls sort first, and two nulls are equal: null against 5 is true, 5 against null is false.
    if (left.isNull() || right.isNull())
        return left.isNull() && !right.isNull();
    const auto numeric = [](const QVariant &value) {
        switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double: return true;
        default: return false;
        }
    };
    // Mixed number types compare as double: Int 2 against Double 2.5 is true.
    if (numeric(left) && numeric(right))
        return left.toDouble() < right.toDouble();
    if (left.typeId() == QMetaType::QDateTime && right.typeId() == QMetaType::QDateTime)
        return left.toDateTime() < right.toDateTime();
    // Anything else compares as text in the locale's order, so numbers held as strings sort as
    // text, with "10" before "9".
    return QString::localeAwareCompare(left.toString(), right.toString()) < 0;
}

DbGridColumns::DbGridColumns(const QList<GridColumn> &columns, QObject *parent)
    : QAbstractProxyModel(parent), m_columns(columns)
{}

void DbGridColumns::setSourceModel(QAbstractItemModel *source)
{
    // The whole swap is one reset. The old connections are dropped so that signals of a former
    // source no longer reach this proxy.
    beginResetModel();
    for (const auto &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    QAbstractProxyModel::setSourceModel(source);
    if (source)
        forwardSourceSignals(source);
    mapColumns();
    orderRows();
    endResetModel();
}

int DbGridColumns::sourceRowOf(int row) const
{
    // While sorted, m_rows maps a proxy row to its source row; a row outside the map gives -1.
    return sorted() ? m_rows.value(row, -1) : row;
}

int DbGridColumns::rowOfSource(int sourceRow) const
{
    // A linear search; a source row not in the map gives -1.
    return sorted() ? int(m_rows.indexOf(sourceRow)) : sourceRow;
}

// Each value is read once, not at every comparison.
void DbGridColumns::orderRows()
{
    m_rows.clear();
    if (!sorted() || !sourceModel())
        return;
    // m_sortColumn is a proxy column and is translated to its source column.
    const int column = m_sourceColumns[m_sortColumn];
    const int count = sourceModel()->rowCount();
    QList<QVariant> keys;
    keys.reserve(count);
    // Keys are read by EditRole, so they compare raw values rather than display text.
    for (int row = 0; row < count; ++row)
        keys << sourceModel()->index(row, column).data(Qt::EditRole);
    m_rows.reserve(count);
    for (int row = 0; row < count; ++row)
        m_rows << row;
    const bool ascending = m_sortOrder == Qt::AscendingOrder;
    // A stable sort keeps equal keys in source order. Descending swaps the arguments instead of
    // negating the result, so equal keys still keep that order.
    std::stable_sort(m_rows.begin(), m_rows.end(), [&](int a, int b) {
        return ascending ? gridValueLess(keys[a], keys[b]) : gridValueLess(keys[b], keys[a]);
    });
}

void DbGridColumns::sort(int column, Qt::SortOrder order)
{
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Persistent indexes are recorded as source rows before the reorder, so selections and the
    // current cell follow their rows to their new places.
    const QModelIndexList before = persistentIndexList();
    QList<QPair<int, int>> cells; // source row and column of each
    for (const QModelIndex &index : before)
        cells << qMakePair(sourceRowOf(index.row()), index.column());
    m_sortColumn = column;
    m_sortOrder = order;
    orderRows();
    QModelIndexList after;
    for (const auto &[sourceRow, cellColumn] : std::as_const(cells))
        after << index(rowOfSource(sourceRow), cellColumn);
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void DbGridColumns::mapColumns()
{
    m_sourceColumns.clear();
    m_listed.clear();
    // Fields the source lacks are skipped. m_listed keeps the index into m_columns of each shown
    // column, so proxy column i shows m_columns[m_listed[i]].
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
    // Both the column map and the row order are rebuilt, since a reset or layout change of the
    // source may alter either.
    const auto endReset = [this] {
        mapColumns();
        orderRows();
        endResetModel();
    };
    m_connections << connect(source, &QAbstractItemModel::modelAboutToBeReset, this, beginReset)
                  << connect(source, &QAbstractItemModel::modelReset, this, endReset)
                  << connect(source, &QAbstractItemModel::layoutAboutToBeChanged, this, beginReset)
                  << connect(source, &QAbstractItemModel::layoutChanged, this, endReset)
                  << connect(source, &QAbstractItemModel::columnsAboutToBeInserted, this, beginReset)
                  << connect(source, &QAbstractItemModel::columnsInserted, this, endReset)
                  << connect(source, &QAbstractItemModel::columnsAboutToBeRemoved, this, beginReset)
                  << connect(source, &QAbstractItemModel::columnsRemoved, this, endReset)
                  // While sorted, an inserted row stands where insertRows() put it (else at the
                  // end) and the rows after it in the table move down.
                  << connect(source, &QAbstractItemModel::rowsAboutToBeInserted, this,
                             [this](const QModelIndex &parent, int first, int last) {
                                 // Rows with a valid parent are ignored; only top-level rows exist
                                 // in this flat proxy.
                                 if (parent.isValid())
                                     return;
                                 if (!sorted()) {
                                     beginInsertRows({}, first, last);
                                     return;
                                 }
                                 // m_insertAt comes from insertRows(); without it the rows go
                                 // after the last proxy row. Keeping it lets rowsInserted use the
                                 // same place.
                                 const int at = m_insertAt >= 0 ? m_insertAt : rowCount();
                                 m_insertAt = at;
                                 beginInsertRows({}, at, at + last - first);
                             })
                  << connect(source, &QAbstractItemModel::rowsInserted, this,
                             [this](const QModelIndex &parent, int first, int last) {
                                 if (parent.isValid())
                                     return;
                                 if (sorted()) {
                                     // Example: m_rows {2,0,1} with one source row inserted at
                                     // first = 1. Rows of 1 or more shift, giving {3,0,2}, then
                                     // source row 1 goes in at m_insertAt.
                                     const int count = last - first + 1;
                                     for (int &row : m_rows)
                                         if (row >= first)
                                             row += count;
                                     for (int i = 0; i < count; ++i)
                                         m_rows.insert(m_insertAt + i, first + i);
                                 }
                                 m_insertAt = -1;
                                 endInsertRows();
                             })
                  << connect(source, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                             [this](const QModelIndex &parent, int first, int last) {
                                 if (parent.isValid())
                                     return;
                                 if (!sorted()) {
                                     beginRemoveRows({}, first, last);
                                 } else if (first == last) {
                                     const int row = rowOfSource(first);
                                     beginRemoveRows({}, row, row);
                                 } else {
                                     // m_resetting tells rowsRemoved to finish this reset instead
                                     // of a removal.
                                     m_resetting = true;
                                     beginResetModel();
                                 }
                             })
                  << connect(source, &QAbstractItemModel::rowsRemoved, this,
                             [this](const QModelIndex &parent, int first, int last) {
                                 if (parent.isValid())
                                     return;
                                 if (m_resetting) {
                                     m_resetting = false;
                                     orderRows();
                                     endResetModel();
                                     return;
                                 }
                                 if (sorted()) {
                                     // The entry is removed, then the gap is closed. Example:
                                     // m_rows {2,0,1} with source row 0 removed: removeAt(1) gives
                                     // {2,1}, and rows above 0 drop by one, giving {1,0}.
                                     m_rows.removeAt(rowOfSource(first));
                                     for (int &row : m_rows)
                                         if (row > last)
                                             row -= last - first + 1;
                                 }
                                 endRemoveRows();
                             })
                  << connect(
                         source, &QAbstractItemModel::dataChanged, this,
                         [this](const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles) {
                             // Whole rows are signalled because the proxy's columns are a
                             // reordered subset. While sorted, a range of source rows may be
                             // scattered, so every row is signalled.
                             if (columnCount() == 0 || !topLeft.isValid() || !bottomRight.isValid())
                                 return;
                             if (!sorted())
                                 emit dataChanged(index(topLeft.row(), 0), index(bottomRight.row(), columnCount() - 1),
                                                  roles);
                             else if (topLeft.row() == bottomRight.row())
                                 emit dataChanged(index(rowOfSource(topLeft.row()), 0),
                                                  index(rowOfSource(topLeft.row()), columnCount() - 1), roles);
                             else if (rowCount() > 0)
                                 emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), roles);
                         })
                  << connect(source, &QAbstractItemModel::headerDataChanged, this,
                             [this](Qt::Orientation orientation, int first, int last) {
                                 // Vertical headers follow rows. Sorting scatters them, and a
                                 // horizontal change is passed on for all proxy columns.
                                 if (orientation == Qt::Vertical && !sorted())
                                     emit headerDataChanged(orientation, first, last);
                                 else if (orientation == Qt::Vertical && rowCount() > 0)
                                     emit headerDataChanged(orientation, 0, rowCount() - 1);
                                 else if (columnCount() > 0)
                                     emit headerDataChanged(orientation, 0, columnCount() - 1);
                             });
}

QModelIndex DbGridColumns::index(int row, int column, const QModelIndex &parent) const
{
    // Out-of-range positions give an invalid index instead of one that cannot be mapped.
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
    // The row count is always the source's, sorted or not, and every row is top level.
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
    // A column outside the map gives an invalid source index.
    return sourceModel()->index(sourceRowOf(proxyIndex.row()), m_sourceColumns[proxyIndex.column()]);
}

QModelIndex DbGridColumns::mapFromSource(const QModelIndex &sourceIndex) const
{
    if (!sourceIndex.isValid() || sourceIndex.model() != sourceModel())
        return {};
    return index(rowOfSource(sourceIndex.row()), columnOfSource(sourceIndex.column()));
}

bool DbGridColumns::insertRows(int row, int count, const QModelIndex &parent)
{
    if (parent.isValid() || !sourceModel())
        return false;
    if (!sorted())
        return sourceModel()->insertRows(row, count);
    // The new source rows are appended at the end, while the rowsAboutToBeInserted handler shows
    // them at the requested proxy row, clamped to 0..rowCount().
    m_insertAt = qBound(0, row, rowCount());
    // m_insertAt is cleared afterwards, so later inserts coming from the source itself go to the
    // end.
    const bool inserted = sourceModel()->insertRows(sourceModel()->rowCount(), count);
    m_insertAt = -1;
    return inserted;
}

bool DbGridColumns::removeRows(int row, int count, const QModelIndex &parent)
{
    if (parent.isValid() || !sourceModel())
        return false;
    if (!sorted())
        return sourceModel()->removeRows(row, count);
    bool removed = true;
    // Removal runs from the last proxy row back, so each earlier row keeps its proxy position
    // while m_rows is updated after every single-row removal. Putting "&& removed" last means
    // every row is tried, even after a failure.
    for (int i = count - 1; i >= 0; --i)
        removed = sourceModel()->removeRows(sourceRowOf(row + i), 1) && removed;
    return removed;
}

const GridColumn *DbGridColumns::columnOf(int proxyColumn) const
{
    if (proxyColumn < 0 || proxyColumn >= m_listed.size())
        return nullptr;
    // nullptr for a column outside the shown ones.
    return &m_columns[m_listed[proxyColumn]];
}

QVariant DbGridColumns::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (!sourceModel())
        return {};
    if (orientation == Qt::Vertical)
        return sourceModel()->headerData(sourceRowOf(section), orientation, role);
    const GridColumn *column = columnOf(section);
    if (!column)
        return {};
    // The caption is shown when set, otherwise the field name; the hint, when set, becomes the
    // tooltip.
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
        // A flag column reports a check state from the stored "T"/"F". Its display and edit roles
        // are empty, so only the box is drawn.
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
        // Only check-state edits are accepted, and they are stored as "T" or "F".
        return QAbstractProxyModel::setData(index, flagText(value.toInt() == Qt::Checked), Qt::EditRole);
    }
    return QAbstractProxyModel::setData(index, value, role);
}

Qt::ItemFlags DbGridColumns::flags(const QModelIndex &index) const
{
    Qt::ItemFlags result = QAbstractProxyModel::flags(index);
    const GridColumn *column = columnOf(index.column());
    // A flag column loses text editing and becomes user-checkable.
    if (column && column->flag)
        result = (result & ~Qt::ItemIsEditable) | Qt::ItemIsUserCheckable;
    return result;
}

QString fieldNameAt(const QModelIndex &index)
{
    QModelIndex at = index;
    const QAbstractItemModel *model = index.model();
    // All proxy layers are walked down. The name comes from the SQL query model at the bottom; any
    // other model gives an empty string.
    while (const auto *proxy = qobject_cast<const QAbstractProxyModel *>(model)) {
        at = proxy->mapToSource(at);
        model = proxy->sourceModel();
    }
    const auto *sql = qobject_cast<const QSqlQueryModel *>(model);
    return sql && at.isValid() ? sql->record().fieldName(at.column()) : QString();
}

DbFieldDelegate::DbFieldDelegate(DbTable *table, QObject *parent) : QStyledItemDelegate(parent), m_table(table) {}

int DbFieldDelegate::textLimit(const QModelIndex &index) const
{
    return fieldTextLimit(m_table, fieldNameAt(index));
}

QWidget *DbFieldDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                                       const QModelIndex &index) const
{
    // The default editor is kept; only a line edit gets the field's text limit.
    QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto *edit = qobject_cast<QLineEdit *>(editor))
        edit->setMaxLength(textLimit(index));
    watchKeys(editor);
    return editor;
}

void DbFieldDelegate::watchKeys(QWidget *editor) const
{
    // installEventFilter needs a non-const object. A combo's keys go to its line edit, so the
    // filter is placed there.
    auto *self = const_cast<DbFieldDelegate *>(this);
    if (auto *combo = qobject_cast<QComboBox *>(editor); combo && combo->lineEdit())
        combo->lineEdit()->installEventFilter(self);
}

namespace {

// The shown columns of a table view from left to right.
QList<int> shownColumns(const QAbstractItemView *view)
{
    QList<int> columns;
    const auto *table = qobject_cast<const QTableView *>(view);
    const QAbstractItemModel *model = view->model();
    if (!model)
        return columns;
    for (int visual = 0; visual < model->columnCount(); ++visual) {
        // Visual order is turned into logical columns through the header, and hidden columns are
        // skipped.
        const int column = table ? table->horizontalHeader()->logicalIndex(visual) : visual;
        if (column >= 0 && !(table && table->isColumnHidden(column)))
            columns << column;
    }
    return columns;
}
} // namespace

QModelIndex nextEditableCell(const QAbstractItemView *view, const QModelIndex &from, bool forward)
{
    if (!from.isValid() || !view->model())
        return {};
    QList<int> columns = shownColumns(view);
    if (!forward)
        std::reverse(columns.begin(), columns.end());
    // When the starting column is not shown, start is -1 and the search begins with the first
    // column in that direction.
    const qsizetype start = columns.indexOf(from.column());
    for (qsizetype i = start + 1; i < columns.size(); ++i) {
        const QModelIndex cell = view->model()->index(from.row(), columns[i]);
        if (cell.flags() & Qt::ItemIsEditable)
            return cell;
    }
    return {};
}

QModelIndex firstEditableCell(const QAbstractItemView *view, int row)
{
    // The leftmost shown editable cell of the row, or an invalid index when there is none.
    for (int column : shownColumns(view)) {
        const QModelIndex cell = view->model()->index(row, column);
        if (cell.flags() & Qt::ItemIsEditable)
            return cell;
    }
    return {};
}

bool DbFieldDelegate::eventFilter(QObject *object, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QStyledItemDelegate::eventFilter(object, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    // Ctrl+Tab and Alt+Tab are left to the default handling.
    if (!tab || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
        return QStyledItemDelegate::eventFilter(object, event);
    // The editor is the child of the view's viewport that holds the widget with the keys.
    QWidget *editor = qobject_cast<QWidget *>(object);
    QAbstractItemView *view = nullptr;
    // The loop climbs from the widget that got the key until its parent is the viewport of an item
    // view.
    while (editor && editor->parentWidget()) {
        view = qobject_cast<QAbstractItemView *>(editor->parentWidget()->parentWidget());
        if (view && editor->parentWidget() == view->viewport())
            break;
        view = nullptr;
        editor = editor->parentWidget();
    }
    if (!view)
        return QStyledItemDelegate::eventFilter(object, event);
    // Shift+Tab arrives as Backtab, so only a plain Tab moves forward.
    const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
    const QModelIndex from = view->currentIndex();
    // The value is committed before the editor closes, so what was typed reaches the model before
    // the current cell moves.
    emit commitData(editor);
    emit closeEditor(editor, QAbstractItemDelegate::NoHint);
    const QModelIndex next = nextEditableCell(view, from, forward);
    if (next.isValid()) {
        view->setCurrentIndex(next);
        view->edit(next);
        return true;
    }
    // Tab on the view itself leaves it: the grids take no Tab between their cells.
    view->setFocus(Qt::TabFocusReason);
    QKeyEvent leave(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab,
                    forward ? Qt::NoModifier : Qt::ShiftModifier);
    // The view, now focused, gets a plain Tab or Shift+Tab of its own.
    QCoreApplication::sendEvent(view, &leave);
    return true;
}

LookupComboDelegate::LookupComboDelegate(DbTable *table, QAbstractItemModel *lookupModel, const QString &keyField,
                                         QObject *parent)
    : DbFieldDelegate(table, parent), m_lookup(lookupModel), m_keyField(keyField)
{}

QWidget *LookupComboDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                           const QModelIndex &index) const
{
    auto *combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("LookupCombo"));
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    // The typed key is limited to the width of the grid's field.
    combo->lineEdit()->setMaxLength(textLimit(index));
    auto *list = new QTableView(combo);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->verticalHeader()->hide();
    list->setShowGrid(false);
    combo->setModel(m_lookup);
    combo->setView(list);
    // The combo shows the key field's column, or column 0 when the lookup model lacks it.
    combo->setModelColumn(qMax(0, fieldColumn(m_lookup, m_keyField)));
    list->resizeColumnsToContents();
    // The list is made at least as wide as all lookup columns together, plus both frames and a
    // fixed 20.
    int width = list->frameWidth() * 2 + 20;
    for (int column = 0; column < m_lookup->columnCount(); ++column)
        width += list->columnWidth(column);
    list->setMinimumWidth(width);
    watchKeys(combo);
    return combo;
}

void LookupComboDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    auto *combo = static_cast<QComboBox *>(editor);
    const QString key = index.data(Qt::EditRole).toString();
    // An exact, case-sensitive match selects the item; any other key is shown as typed text.
    const int found = combo->findText(key, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found >= 0)
        combo->setCurrentIndex(found);
    else
        combo->setEditText(key);
}

void LookupComboDelegate::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const
{
    // The current text is stored whether it was picked from the list or typed.
    model->setData(index, static_cast<QComboBox *>(editor)->currentText(), Qt::EditRole);
}
} // namespace qv
