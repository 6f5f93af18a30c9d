#pragma once

#include <QAbstractProxyModel>
#include <QList>
#include <QStyledItemDelegate>

class QAbstractItemView;

namespace qv {

class DbTable;

// The number of the column that shows a field, letter case ignored; -1 if none.
int fieldColumn(const QAbstractItemModel *model, const QString &fieldName);

struct GridColumn
{
    GridColumn(QString field, QString caption = {}, QString hint = {}, bool flag = false)
        : field(std::move(field)), caption(std::move(caption)), hint(std::move(hint)), flag(flag)
    {}

    QString field;
    QString caption;   // empty: the field name
    QString hint;      // tool tip of the header
    bool flag = false; // a check box storing "T" / "F"
};

// Orders two cell values as a grid's header sort does: empty first, numbers and times by
// value, texts by the locale.
bool gridValueLess(const QVariant &left, const QVariant &right);

// The columns a grid shows of a table's model, in the order of the list: captions, header
// hints, and flag fields as check boxes. Rows are those of the model; sort() orders them
// by a shown column, as a view over the rows that leaves the table as it is. A sorted
// grid re-sorts when the table reads its rows again (after a post): a row inserted or
// edited in the grid stays where it stands until then.
class DbGridColumns : public QAbstractProxyModel
{
    Q_OBJECT
public:
    explicit DbGridColumns(const QList<GridColumn> &columns, QObject *parent = nullptr);

    void setSourceModel(QAbstractItemModel *source) override;
    // The shown column of a column of the source model; -1 when it is not shown.
    int columnOfSource(int sourceColumn) const { return m_sourceColumns.indexOf(sourceColumn); }

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QModelIndex mapToSource(const QModelIndex &proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex &sourceIndex) const override;
    bool insertRows(int row, int count, const QModelIndex &parent = {}) override;
    bool removeRows(int row, int count, const QModelIndex &parent = {}) override;
    // A column below 0 shows the table's own order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    void mapColumns();
    void forwardSourceSignals(QAbstractItemModel *source);
    const GridColumn *columnOf(int proxyColumn) const;
    bool sorted() const { return m_sortColumn >= 0 && m_sortColumn < m_sourceColumns.size(); }
    int sourceRowOf(int row) const;
    int rowOfSource(int sourceRow) const;
    void orderRows();

    QList<GridColumn> m_columns;
    QList<int> m_sourceColumns; // per shown column: its column of the source model
    QList<int> m_listed;        // per shown column: its entry of m_columns
    QList<QMetaObject::Connection> m_connections;
    int m_sortColumn = -1; // shown column
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    QList<int> m_rows;   // while sorted: per shown row its row of the source model
    int m_insertAt = -1; // where a row inserted through insertRows() stands
    bool m_resetting = false;
};

// The field of the table model (reached through any proxies) that a grid cell shows;
// empty for a model that is no SQL model.
QString fieldNameAt(const QModelIndex &index);

// The editable cell of the row after (before) `from`'s column in the view's shown order;
// invalid when there is none.
QModelIndex nextEditableCell(const QAbstractItemView *view, const QModelIndex &from, bool forward);
// The first editable cell of a row in the view's shown order; invalid when none.
QModelIndex firstEditableCell(const QAbstractItemView *view, int row);

// The cell editor of a data-bound grid: a text cell takes no more characters than its
// field holds, as the data-bound edits do, so that what the grid shows is what the
// table will store. Tab (Shift+Tab) in an open editor hands its text to the row and
// opens the next (previous) editable cell of the same row; from the row's last (first)
// editable cell it leaves the grid for the next control, as Tab without an editor does.
class DbFieldDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit DbFieldDelegate(DbTable *table, QObject *parent = nullptr);

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    int textLimit(const QModelIndex &index) const;
    bool eventFilter(QObject *object, QEvent *event) override;
    // Also the parts of an editor that take the keys (a combo box's line edit).
    void watchKeys(QWidget *editor) const;

private:
    DbTable *m_table;
};

// A cell editor that picks a key from another table: an editable combo box whose
// drop-down lists the lookup model's columns (sized to them) and whose cell shows the
// key; a typed key that is not in the list is taken as it stands.
class LookupComboDelegate : public DbFieldDelegate
{
    Q_OBJECT
public:
    LookupComboDelegate(DbTable *table, QAbstractItemModel *lookupModel, const QString &keyField,
                        QObject *parent = nullptr);

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;

private:
    QAbstractItemModel *m_lookup;
    QString m_keyField;
};
} // namespace qv
