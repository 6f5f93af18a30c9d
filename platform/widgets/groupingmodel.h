#pragma once

#include <QAbstractItemModel>
#include <QDate>
#include <QList>
#include <QPointer>

#include <memory>
#include <vector>

namespace qv {

// A relative date group, as a grouping grid groups date and time values: rank orders
// the groups newest first.
struct RelativeDateGroup
{
    int rank = 0;
    QString caption;
};
RelativeDateGroup relativeDateGroup(const QDate &value, const QDate &today);

// A tree over a flat table model: the rows sorted by one column, grouped by the values
// of the grouping columns (date and time values by their date relative to today), each
// group followed by a footer row with its row count. The rows stay in the source model;
// the tree holds only their numbers, and is rebuilt whenever the source changes.
class GroupingModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum class NodeKind { Row, Group, Footer };
    enum Role {
        NodeKindRole = Qt::UserRole + 100, // NodeKind as int
        RowCountRole,                      // groups and footers: rows of the group
        SourceRowRole,                     // rows: the row of the source model
    };

    explicit GroupingModel(QObject *parent = nullptr);
    ~GroupingModel() override;

    void setSourceModel(QAbstractItemModel *source);
    QAbstractItemModel *sourceModel() const { return m_source; }

    // Source columns to group by, outermost first.
    void setGroupColumns(const QList<int> &columns);
    QList<int> groupColumns() const { return m_groupColumns; }
    void setSortColumn(int column, Qt::SortOrder order);
    // Source columns that hold date and time values, also where the engine hands them
    // over as ISO text: they group by relative date and show in the regional form.
    void setDateColumns(const QList<int> &columns);
    // The column that carries the texts of group and footer rows (the one a view shows
    // first); 0 by default.
    void setCaptionColumn(int column);
    int captionColumn() const { return m_captionColumn; }
    // The day that relative date groups count from; an invalid date means the current one.
    void setToday(const QDate &today);

    // The tree index of a source row, invalid when the row is not shown.
    QModelIndex indexOfSourceRow(int sourceRow, int column = 0) const;
    // The rows in the order the tree shows them, groups unfolded: how many rows stand
    // before a row, a group's first row or the row after a footer; and the source row
    // at a place of that order (-1 outside it).
    int rowsBefore(const QModelIndex &index) const;
    int sourceRowAt(int position) const;
    int shownRowCount() const { return int(m_rowsInOrder.size()); }

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Node;
    void rebuild();
    void buildLevel(Node &parent, const std::vector<int> &rows, int level);
    struct GroupKey
    {
        QVariant order;
        QString caption;
    };
    GroupKey groupKey(int sourceRow, int column) const;
    QVariant sourceValue(int sourceRow, int column) const;
    Node *nodeOf(const QModelIndex &index) const;
    QDate today() const;

    QPointer<QAbstractItemModel> m_source;
    QList<int> m_groupColumns;
    QList<int> m_dateColumns;
    int m_captionColumn = 0;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    QDate m_today;
    std::unique_ptr<Node> m_root;
    std::vector<Node *> m_rowNodes; // source row -> its node
    std::vector<int> m_rowsInOrder; // source rows in the order of the tree
    QList<QMetaObject::Connection> m_connections;
};
} // namespace qv
