/*
 * Presents a flat source model as a read-only tree: the source rows are sorted by one column, then
 * split level by level by the group columns into group nodes, each holding its rows or subgroups
 * and ending with a footer node that carries the count. Every change of the source or of a setting
 * rebuilds the whole tree inside one model reset. Nodes are the indexes' internal pointers;
 * m_rowNodes maps each source row to its node, and m_rowsInOrder lists the source rows in the
 * order shown, so a place among all rows and a source row translate both ways. Date columns stored
 * as ISO strings are parsed and grouped into relative periods.
 */
#include "groupingmodel.h"

#include "datetimetext.h"

#include <QDateTime>
#include <QHash>

#include <algorithm>

namespace qv {

// Buckets are checked newest first, and the rank orders the groups, 0 for future dates up to 9 for
// no date. On a Wednesday the week starts two days back, so that Monday is "Diese Woche" and the
// Monday before is "Letzte Woche"; on a Monday, Sunday is "Gestern", as that test comes before the
// week tests. Week buckets win over month buckets: an earlier day of this month before last week
// is "Dieser Monat".
RelativeDateGroup relativeDateGroup(const QDate &value, const QDate &today)
{
    if (!value.isValid())
        return {9, QStringLiteral("(leer)")};
    if (value > today)
        return {0, QStringLiteral("Zukunft")};
    if (value == today)
        return {1, QStringLiteral("Heute")};
    if (value == today.addDays(-1))
        return {2, QStringLiteral("Gestern")};
    // dayOfWeek is 1 for Monday, so 1 minus it steps back to the Monday of the current week.
    const QDate weekStart = today.addDays(1 - today.dayOfWeek()); // Monday
    if (value >= weekStart)
        return {3, QStringLiteral("Diese Woche")};
    if (value >= weekStart.addDays(-7))
        return {4, QStringLiteral("Letzte Woche")};
    const QDate monthStart(today.year(), today.month(), 1);
    if (value >= monthStart)
        return {5, QStringLiteral("Dieser Monat")};
    // The first of the month moved back one month is the first day of the previous month.
    if (value >= monthStart.addMonths(-1))
        return {6, QStringLiteral("Letzter Monat")};
    if (value.year() == today.year())
        return {7, QStringLiteral("Dieses Jahr")};
    return {8, QStringLiteral("Älter")};
}

struct GroupingModel::Node
{
    NodeKind kind = NodeKind::Row;
    Node *parent = nullptr;
    int rowInParent = 0;
    int sourceRow = -1;    // rows
    int groupColumn = -1;  // groups and footers
    QString caption;       // groups
    int count = 0;         // groups and footers
    int firstPosition = 0; // rows: its place among all rows; groups: that of its first row
    std::vector<std::unique_ptr<Node>> children;

    // Takes ownership of the child, links it to this node and records its index among the
    // siblings, which createIndex uses as its row; the returned pointer stays owned here.
    Node *add(std::unique_ptr<Node> child)
    {
        child->parent = this;
        child->rowInParent = int(children.size());
        children.push_back(std::move(child));
        return children.back().get();
    }
};

GroupingModel::GroupingModel(QObject *parent) : QAbstractItemModel(parent), m_root(std::make_unique<Node>()) {}

GroupingModel::~GroupingModel() = default;

void GroupingModel::setSourceModel(QAbstractItemModel *source)
{
    // Connections to the previous source are dropped first, so it can no longer rebuild this
    // model.
    for (const auto &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_source = source;
    if (source) {
        // Any change of the table rebuilds the tree: the grid is read-only and shows a
        // table that is loaded once when its page is entered.
        const auto rebuildLater = [this] { rebuild(); };
        // Header changes are forwarded as this model's own headerDataChanged, with no rebuild.
        m_connections << connect(source, &QAbstractItemModel::modelReset, this, rebuildLater)
                      << connect(source, &QAbstractItemModel::layoutChanged, this, rebuildLater)
                      << connect(source, &QAbstractItemModel::rowsInserted, this, rebuildLater)
                      << connect(source, &QAbstractItemModel::rowsRemoved, this, rebuildLater)
                      << connect(source, &QAbstractItemModel::columnsInserted, this, rebuildLater)
                      << connect(source, &QAbstractItemModel::columnsRemoved, this, rebuildLater)
                      << connect(source, &QAbstractItemModel::dataChanged, this, rebuildLater)
                      << connect(source, &QAbstractItemModel::headerDataChanged, this,
                                 &GroupingModel::headerDataChanged);
    }
    rebuild();
}

void GroupingModel::setGroupColumns(const QList<int> &columns)
{
    m_groupColumns = columns;
    rebuild();
}

void GroupingModel::setSortColumn(int column, Qt::SortOrder order)
{
    m_sortColumn = column;
    m_sortOrder = order;
    rebuild();
}

void GroupingModel::setDateColumns(const QList<int> &columns)
{
    m_dateColumns = columns;
    rebuild();
}

QVariant GroupingModel::sourceValue(int sourceRow, int column) const
{
    const QVariant value = m_source->index(sourceRow, column).data(Qt::EditRole);
    // Only string values of date columns are parsed; an empty string becomes a null value, and
    // other types pass through unchanged. An unparsable string gives an invalid date, which groups
    // as "(leer)".
    if (m_dateColumns.contains(column) && value.metaType().id() == QMetaType::QString)
        return value.toString().isEmpty() ? QVariant()
                                          : QVariant(QDateTime::fromString(value.toString(), Qt::ISODateWithMs));
    return value;
}

void GroupingModel::setCaptionColumn(int column)
{
    m_captionColumn = column;
    // No rebuild: only the column that shows group and footer texts changes, so the view is told
    // to repaint; nothing is emitted when there are no top-level rows.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void GroupingModel::setToday(const QDate &today)
{
    m_today = today;
    rebuild();
}

QDate GroupingModel::today() const
{
    // An invalid fixed date means the current date, read again at each grouping.
    return m_today.isValid() ? m_today : QDate::currentDate();
}

GroupingModel::GroupKey GroupingModel::groupKey(int sourceRow, int column) const
{
    const QVariant value = sourceValue(sourceRow, column);
    const int type = value.metaType().id();
    // Dates group by relative period, ordered by its rank; a null value groups as "(leer)" with a
    // null order; any other value is ordered by itself and captioned with its display text.
    if (type == QMetaType::QDateTime || type == QMetaType::QDate) {
        const QDate date = type == QMetaType::QDateTime ? value.toDateTime().date() : value.toDate();
        const RelativeDateGroup group = relativeDateGroup(date, today());
        return {group.rank, group.caption};
    }
    if (value.isNull())
        return {QVariant(), QStringLiteral("(leer)")};
    return {value, m_source->index(sourceRow, column).data(Qt::DisplayRole).toString()};
}

void GroupingModel::rebuild()
{
    // The whole tree is replaced inside one reset, so every index handed out before is invalid
    // afterwards.
    beginResetModel();
    m_root = std::make_unique<Node>();
    m_rowNodes.clear();
    m_rowsInOrder.clear();
    if (m_source) {
        const int rows = m_source->rowCount();
        m_rowNodes.assign(size_t(rows), nullptr);
        m_rowsInOrder.reserve(size_t(rows));
        // Starts in source order; without a valid sort column the rows keep it.
        std::vector<int> order(static_cast<size_t>(rows));
        for (int i = 0; i < rows; ++i)
            order[size_t(i)] = i;
        if (m_sortColumn >= 0 && m_sortColumn < m_source->columnCount()) {
            // Each value is read (and a date parsed) once, not at every comparison: the
            // log tables shown here hold tens of thousands of rows.
            std::vector<QVariant> keys(static_cast<size_t>(rows));
            for (int i = 0; i < rows; ++i)
                keys[size_t(i)] = sourceValue(i, m_sortColumn);
            // Stable, so equal keys keep source order in either direction; values that do not
            // compare as Less or Greater count as equal.
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
                const auto cmp = QVariant::compare(keys[size_t(a)], keys[size_t(b)]);
                return m_sortOrder == Qt::AscendingOrder ? cmp == QPartialOrdering::Less
                                                         : cmp == QPartialOrdering::Greater;
            });
        }
        buildLevel(*m_root, order, 0);
    }
    endResetModel();
}

void GroupingModel::buildLevel(Node &parent, const std::vector<int> &rows, int level)
{
    // Past the last group column the rows become leaves in the given order, each taking the next
    // place in m_rowsInOrder, which makes the places run across all groups in shown order.
    if (level >= m_groupColumns.size()) {
        for (int sourceRow : rows) {
            auto node = std::make_unique<Node>();
            node->kind = NodeKind::Row;
            node->sourceRow = sourceRow;
            node->firstPosition = int(m_rowsInOrder.size());
            m_rowsInOrder.push_back(sourceRow);
            m_rowNodes[size_t(sourceRow)] = parent.add(std::move(node));
        }
        return;
    }
    const int column = m_groupColumns.at(level);
    struct Bucket
    {
        GroupKey key;
        std::vector<int> rows;
    };
    std::vector<Bucket> buckets;
    // Rows are bucketed by caption, in order of first appearance; two values that display the same
    // text share one group.
    QHash<QString, size_t> bucketOf;
    for (int sourceRow : rows) {
        GroupKey key = groupKey(sourceRow, column);
        const auto found = bucketOf.constFind(key.caption);
        if (found != bucketOf.cend()) {
            buckets[*found].rows.push_back(sourceRow);
            continue;
        }
        bucketOf.insert(key.caption, buckets.size());
        buckets.push_back({std::move(key), {sourceRow}});
    }
    // Groups in ascending order of their values (relative dates: newest first); an
    // empty value last.
    std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket &a, const Bucket &b) {
        // A null order goes after every non-null one; relative-date ranks run 0 for future to 8
        // for older, so the newest period comes first.
        if (a.key.order.isNull() != b.key.order.isNull())
            return b.key.order.isNull();
        return QVariant::compare(a.key.order, b.key.order) == QPartialOrdering::Less;
    });
    for (const Bucket &bucket : buckets) {
        auto group = std::make_unique<Node>();
        group->kind = NodeKind::Group;
        group->groupColumn = column;
        group->caption = bucket.key.caption;
        group->count = int(bucket.rows.size());
        // Set before the recursion places the group's rows, so it is the place of its first row.
        group->firstPosition = int(m_rowsInOrder.size());
        Node *groupNode = parent.add(std::move(group));
        buildLevel(*groupNode, bucket.rows, level + 1);
        auto footer = std::make_unique<Node>();
        footer->kind = NodeKind::Footer;
        footer->groupColumn = column;
        footer->count = groupNode->count;
        // The place just after the group's rows: a first group of 3 rows holds places 0 to 2, its
        // footer 3, and the next group starts at 3.
        footer->firstPosition = groupNode->firstPosition + groupNode->count;
        // Added after the recursion, so the footer is always the group's last child.
        groupNode->add(std::move(footer));
    }
}

int GroupingModel::rowsBefore(const QModelIndex &index) const
{
    return index.isValid() ? nodeOf(index)->firstPosition : 0;
}

int GroupingModel::sourceRowAt(int position) const
{
    // A place outside the shown rows gives -1.
    return position >= 0 && size_t(position) < m_rowsInOrder.size() ? m_rowsInOrder[size_t(position)] : -1;
}

GroupingModel::Node *GroupingModel::nodeOf(const QModelIndex &index) const
{
    // An invalid index stands for the root, which holds the top-level nodes.
    return index.isValid() ? static_cast<Node *>(index.internalPointer()) : m_root.get();
}

QModelIndex GroupingModel::indexOfSourceRow(int sourceRow, int column) const
{
    // A source row outside the last rebuild, or without a node, gives an invalid index.
    if (sourceRow < 0 || size_t(sourceRow) >= m_rowNodes.size() || !m_rowNodes[size_t(sourceRow)])
        return {};
    Node *node = m_rowNodes[size_t(sourceRow)];
    return createIndex(node->rowInParent, column, node);
}

QModelIndex GroupingModel::index(int row, int column, const QModelIndex &parent) const
{
    Node *parentNode = nodeOf(parent);
    // Any column below the source's column count is valid for every node, including group and
    // footer rows.
    if (row < 0 || column < 0 || size_t(row) >= parentNode->children.size() || column >= columnCount())
        return {};
    return createIndex(row, column, parentNode->children[size_t(row)].get());
}

QModelIndex GroupingModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    Node *parentNode = nodeOf(child)->parent;
    // Top-level nodes hang off the root, whose index is invalid; a parent is always addressed in
    // column 0.
    if (!parentNode || parentNode == m_root.get())
        return {};
    return createIndex(parentNode->rowInParent, 0, parentNode);
}

int GroupingModel::rowCount(const QModelIndex &parent) const
{
    // Only column 0 holds children, as tree views expect.
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return int(nodeOf(parent)->children.size());
}

int GroupingModel::columnCount(const QModelIndex &) const
{
    return m_source ? m_source->columnCount() : 0;
}

QVariant GroupingModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || !m_source)
        return {};
    const Node *node = nodeOf(index);
    // The node kind is reported for every kind, so the grid can tell rows, groups and footers
    // apart.
    if (role == NodeKindRole)
        return int(node->kind);
    switch (node->kind) {
    case NodeKind::Row:
        if (role == SourceRowRole)
            return node->sourceRow;
        // Date columns display the parsed value through the shared date text; a null value shows
        // no text.
        if (role == Qt::DisplayRole && m_dateColumns.contains(index.column())) {
            const QVariant value = sourceValue(node->sourceRow, index.column());
            return value.isNull() ? QVariant() : QVariant(qv::text::dateTimeText(value.toDateTime()));
        }
        return m_source->index(node->sourceRow, index.column()).data(role);
    case NodeKind::Group:
        if (role == RowCountRole)
            return node->count;
        // A group shows its column's header and caption in the caption column only, for example
        // "Request: Letzte Woche"; the other cells stay empty.
        if (role == Qt::DisplayRole && index.column() == m_captionColumn)
            return m_source->headerData(node->groupColumn, Qt::Horizontal).toString() + QStringLiteral(": ")
                   + node->caption;
        return {};
    case NodeKind::Footer:
        if (role == RowCountRole)
            return node->count;
        // The footer shows its group's row count in the caption column.
        if (role == Qt::DisplayRole && index.column() == m_captionColumn)
            return QStringLiteral("Anzahl: %1").arg(node->count);
        return {};
    }
    return {};
}

QVariant GroupingModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return m_source ? m_source->headerData(section, orientation, role) : QVariant();
}

Qt::ItemFlags GroupingModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Read-only: rows can be selected, nothing can be edited.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
} // namespace qv
