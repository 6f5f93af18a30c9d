#pragma once

#include <QAbstractProxyModel>
#include <QList>
#include <QStyledItemDelegate>

namespace qv {

class DbTable;

// The number of the column that shows a field, letter case ignored; -1 if none.
int fieldColumn(const QAbstractItemModel *model, const QString &fieldName);

struct GridColumn
{
    GridColumn(QString field, QString caption = {}, QString hint = {}, bool flag = false)
        : field(std::move(field)), caption(std::move(caption)), hint(std::move(hint)), flag(flag) {}

    QString field;
    QString caption; // empty: the field name
    QString hint;    // tool tip of the header
    bool flag = false; // a check box storing "T" / "F"
};

// The columns a grid shows of a table's model, in the order of the list: captions, header
// hints, and flag fields as check boxes. Rows are those of the model.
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

    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    void mapColumns();
    void forwardSourceSignals(QAbstractItemModel *source);
    const GridColumn *columnOf(int proxyColumn) const;

    QList<GridColumn> m_columns;
    QList<int> m_sourceColumns; // per shown column: its column of the source model
    QList<int> m_listed;        // per shown column: its entry of m_columns
    QList<QMetaObject::Connection> m_connections;
};

// The field of the table model (reached through any proxies) that a grid cell shows;
// empty for a model that is no SQL model.
QString fieldNameAt(const QModelIndex &index);

// The cell editor of a data-bound grid: a text cell takes no more characters than its
// field holds, as the data-bound edits do, so that what the grid shows is what the
// table will store.
class DbFieldDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit DbFieldDelegate(DbTable *table, QObject *parent = nullptr);

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;

protected:
    int textLimit(const QModelIndex &index) const;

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

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;

private:
    QAbstractItemModel *m_lookup;
    QString m_keyField;
};

} // namespace qv
