#pragma once

#include <QList>
#include <QSortFilterProxyModel>
#include <QStyledItemDelegate>

namespace qv {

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

// The columns a grid shows of a table's model, in the model's field order: captions,
// header hints, and flag fields as check boxes. Rows are those of the model.
class DbGridColumns : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit DbGridColumns(const QList<GridColumn> &columns, QObject *parent = nullptr);

    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

protected:
    bool filterAcceptsColumn(int sourceColumn, const QModelIndex &sourceParent) const override;

private:
    const GridColumn *columnOf(int proxyColumn) const;
    QList<GridColumn> m_columns;
};

// A cell editor that picks a key from another table: an editable combo box whose
// drop-down lists the lookup model's columns (sized to them) and whose cell shows the
// key; a typed key that is not in the list is taken as it stands.
class LookupComboDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    LookupComboDelegate(QAbstractItemModel *lookupModel, const QString &keyField, QObject *parent = nullptr);

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;

private:
    QAbstractItemModel *m_lookup;
    QString m_keyField;
};

} // namespace qv
