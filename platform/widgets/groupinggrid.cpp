/*
 * Gives a read-only tree grid whose rows are grouped by columns the user drags from the header
 * into a box above it. GroupingHeader puts the section number into a drag under a private MIME
 * type, and GroupByBox turns a drop into columnDropped or a button click into columnRemoved.
 * GroupingGrid hands the resulting group columns and the header's sort indicator to its
 * GroupingModel; every change rebuilds that model, and the grid then restores the focused source
 * row, the column layout and the open groups. While m_followCurrent holds, the focused row is
 * scrolled back into view whenever the scroll range or viewport size changes.
 * GroupingGridNavigation maps navigator moves onto places in the model's shown row order.
 */
#include "groupinggrid.h"

#include "groupingmodel.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace qv {

namespace {

GroupingModel::NodeKind nodeKind(const QModelIndex &index)
{
    // Reads the kind the grouping model reports for the index's node through NodeKindRole.
    return GroupingModel::NodeKind(index.data(GroupingModel::NodeKindRole).toInt());
}

// Cells of group and footer rows draw their background only: the view writes the text
// across the row.
class GroupRowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // Group and footer cells lose their text and display feature, so the style still paints
        // the background and selection while drawRow writes the caption across the row.
        if (nodeKind(index) != GroupingModel::NodeKind::Row) {
            option->text.clear();
            option->features &= ~QStyleOptionViewItem::HasDisplay;
        }
    }
};

// A tree view whose group and footer rows show their text from the tree's indentation
// to the right edge, whatever the width of the first column: a caption cut to a date
// column's width says nothing ("Request: Letzte Woc...").
class GroupTreeView : public QTreeView
{
public:
    explicit GroupTreeView(QWidget *parent) : QTreeView(parent) {}

protected:
    // Draws the normal row first, then, for a group or footer row with a caption, writes the
    // caption column's text from that cell's left edge to the viewport's right edge, bold for
    // groups, elided to fit. For example, a caption cell starting at x 40 with a margin of 3 in a
    // viewport 600 wide gives a text area from x 43 that is 554 wide.
    void drawRow(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QTreeView::drawRow(painter, option, index);
        const GroupingModel::NodeKind kind = nodeKind(index);
        const auto *grouping = qobject_cast<const GroupingModel *>(model());
        if (kind == GroupingModel::NodeKind::Row || !grouping)
            return;
        const QModelIndex caption = index.siblingAtColumn(grouping->captionColumn());
        const QString text = caption.data().toString();
        if (text.isEmpty())
            return;
        // The focus frame's margin plus one pixel keeps the text clear of the cell's border and
        // the focus rectangle.
        const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
        const QRect cell = visualRect(caption);
        const QRect area(cell.left() + margin, option.rect.top(), viewport()->width() - cell.left() - 2 * margin,
                         option.rect.height());
        painter->save();
        QFont font = option.font;
        font.setBold(kind == GroupingModel::NodeKind::Group);
        painter->setFont(font);
        // A selected row writes its caption in the highlighted text colour, as the row's own cells
        // would.
        const bool selected = selectionModel() && selectionModel()->isSelected(index);
        style()->drawItemText(painter, area, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
                              QFontMetrics(font).elidedText(text, Qt::ElideRight, area.width()),
                              selected ? QPalette::HighlightedText : QPalette::Text);
        painter->restore();
    }
};
} // namespace

// Shared by GroupingHeader, which writes the section number under this format, and GroupByBox,
// which accepts and reads only this format.
const char *const GroupByBox::kColumnMimeType = "application/x-quorvalis-grid-column";

// The hint sits before a stretch; grouping buttons are later inserted ahead of both, so they stay
// at the left in grouping order.
GroupByBox::GroupByBox(QWidget *parent)
    : QFrame(parent),
      m_layout(new QHBoxLayout(this)),
      m_hint(new QLabel(QStringLiteral("Spaltenkopf hierher ziehen, um nach dieser Spalte zu gruppieren"), this))
{
    setObjectName(QStringLiteral("GroupByBox"));
    setAcceptDrops(true);
    setFrameShape(QFrame::StyledPanel);
    m_layout->setContentsMargins(6, 4, 6, 4);
    m_layout->addWidget(m_hint);
    m_layout->addStretch();
}

// Rebuilds every button from scratch: one per grouped column, inserted at its index before the
// hint and stretch. A caption absent from the list gives a button with only the cross. Each button
// captures its column and asks for that grouping to end; the hint shows only when no column is
// grouped.
void GroupByBox::setColumns(const QList<int> &columns, const QStringList &captions)
{
    qDeleteAll(m_buttons);
    m_buttons.clear();
    m_hint->setVisible(columns.isEmpty());
    for (qsizetype i = 0; i < columns.size(); ++i) {
        auto *button = new QToolButton(this);
        button->setText(captions.value(i) + QStringLiteral("  \u00d7"));
        button->setToolTip(QStringLiteral("Gruppierung aufheben"));
        const int column = columns.at(i);
        connect(button, &QToolButton::clicked, this, [this, column] { emit columnRemoved(column); });
        m_layout->insertWidget(int(i), button);
        button->show();
        m_buttons << button;
    }
}

void GroupByBox::dragEnterEvent(QDragEnterEvent *event)
{
    // Only a drag carrying a column number is accepted, so other drops never reach dropEvent as
    // accepted proposals.
    if (event->mimeData()->hasFormat(QLatin1String(kColumnMimeType)))
        event->acceptProposedAction();
}

void GroupByBox::dropEvent(QDropEvent *event)
{
    bool ok = false;
    // A payload that is not a number is dropped without accepting the action or emitting anything.
    const int column = event->mimeData()->data(QLatin1String(kColumnMimeType)).toInt(&ok);
    if (!ok)
        return;
    event->acceptProposedAction();
    emit columnDropped(column);
}

GroupingHeader::GroupingHeader(QWidget *parent) : QHeaderView(Qt::Horizontal, parent)
{
    setSectionsClickable(true);
}

void GroupingHeader::mousePressEvent(QMouseEvent *event)
{
    // The press position and section are kept so that a later move can decide whether a section
    // drag starts.
    m_pressPos = event->position().toPoint();
    m_pressSection = logicalIndexAt(m_pressPos);
    QHeaderView::mousePressEvent(event);
}

void GroupingHeader::mouseMoveEvent(QMouseEvent *event)
{
    // A drag starts only while the left button is held over a section that was pressed, not while
    // the cursor shows the split cursor of a section being resized, and once the pointer has moved
    // the start-drag distance: with a distance of 10, a move from (10,5) to (14,7) has length 6
    // and stays a press.
    if ((event->buttons() & Qt::LeftButton) && m_pressSection >= 0 && cursor().shape() != Qt::SplitHCursor
        && (event->position().toPoint() - m_pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        auto *mime = new QMimeData;
        mime->setData(QLatin1String(GroupByBox::kColumnMimeType), QByteArray::number(m_pressSection));
        auto *drag = new QDrag(this);
        drag->setMimeData(mime);
        // Cleared before exec, which blocks until the drop, so moves after the drag cannot start a
        // second one.
        m_pressSection = -1;
        // The move is not passed to QHeaderView, so the header does not also react to it once the
        // drag has run.
        drag->exec(Qt::MoveAction);
        return;
    }
    QHeaderView::mouseMoveEvent(event);
}

GroupingGrid::GroupingGrid(QWidget *parent)
    : QWidget(parent), m_box(new GroupByBox(this)), m_view(new GroupTreeView(this)), m_model(new GroupingModel(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_box);
    layout->addWidget(m_view);
    m_view->setObjectName(QStringLiteral("GridView"));
    // The grouping header makes its sections draggable into the box; the view gets no edit
    // triggers, as the model is read-only.
    m_view->setHeader(new GroupingHeader(m_view));
    m_view->setModel(m_model);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setUniformRowHeights(true);
    m_view->setRootIsDecorated(false);
    m_view->setItemDelegate(new GroupRowDelegate(m_view));
    // The tree's marks and indentation follow the column shown first, not the model's
    // first column, which the layout may hide (a table's ID).
    m_view->setTreePosition(-1);
    QHeaderView *header = m_view->header();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    // Section -1 means no sort column: rows come in source order until a header is clicked.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    // Every change of the sort indicator, by click or by sortBy, re-sorts through the model rather
    // than through the view's own sorting.
    connect(header, &QHeaderView::sortIndicatorChanged, this, &GroupingGrid::applySort);
    // The viewport filter notices resizes, to keep the focused row in view, and wheel turns, which
    // end that following.
    m_view->viewport()->installEventFilter(this);
    // A rebuilt tree gets its scroll range after the current row was set; each range change
    // scrolls the focused row back into view while following.
    connect(m_view->verticalScrollBar(), &QScrollBar::rangeChanged, this, &GroupingGrid::keepCurrentInView);
    // Any scroll bar action by the user stops the focused row from being pulled back into view.
    connect(m_view->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { m_followCurrent = false; });
    connect(m_box, &GroupByBox::columnDropped, this, &GroupingGrid::groupBy);
    connect(m_box, &GroupByBox::columnRemoved, this, &GroupingGrid::ungroup);
    // Each rebuild resets the model, after which the column order, hidden columns and open groups
    // are applied again.
    connect(m_model, &QAbstractItemModel::modelReset, this, &GroupingGrid::decorateGroups);
}

void GroupingGrid::setSourceModel(QAbstractItemModel *source)
{
    // Setting the source rebuilds the tree; the box then gets captions from the new source's
    // headers.
    m_model->setSourceModel(source);
    refreshBox();
}

void GroupingGrid::groupBy(int column)
{
    QList<int> columns = m_model->groupColumns();
    // A column already grouped, or a number that names no column, leaves the grouping unchanged.
    if (columns.contains(column) || column < 0 || column >= m_model->columnCount())
        return;
    columns << column;
    regroup(columns);
}

void GroupingGrid::ungroup(int column)
{
    QList<int> columns = m_model->groupColumns();
    // Removing a column that is not grouped still regroups, with the same columns.
    columns.removeAll(column);
    regroup(columns);
}

// The focused row stays focused through the new grouping.
void GroupingGrid::regroup(const QList<int> &columns)
{
    // Read before setGroupColumns, whose model reset invalidates the current index.
    const int focused = currentSourceRow();
    m_model->setGroupColumns(columns);
    refreshBox();
    // The rows stand indented by the root's marks and one step per level of groups: the
    // first column grows by as much, so that its values (a whole date and time) stay
    // readable.
    QHeaderView *header = m_view->header();
    const int first = header->logicalIndex(0);
    // One indentation step for the root marks plus one per group level: with an indentation of 20
    // and two group columns the rows stand 60 in.
    const int indent = columns.isEmpty() ? 0 : m_view->indentation() * int(columns.size() + 1);
    if (first >= 0)
        header->resizeSection(first,
                              qMax(header->minimumSectionSize(), header->sectionSize(first) + indent - m_indent));
    m_indent = indent;
    if (focused >= 0)
        setCurrentSourceRow(focused);
    else
        focusFirstRow();
}

void GroupingGrid::refreshBox()
{
    // Captions come from the header texts of the grouped columns, in grouping order.
    QStringList captions;
    for (int column : m_model->groupColumns())
        captions << m_model->headerData(column, Qt::Horizontal).toString();
    m_box->setColumns(m_model->groupColumns(), captions);
    // Root marks show only when rows are grouped.
    m_view->setRootIsDecorated(!m_model->groupColumns().isEmpty());
}

// Group and footer rows keep their text in the column shown first: a spanned first
// column would draw the model's column 0, which the layout may hide or move. The groups
// open, as a grid that has just been grouped shows its rows under their group rows.
void GroupingGrid::decorateGroups()
{
    applyColumnLayout();
    if (!m_model->groupColumns().isEmpty())
        m_view->expandAll();
}

void GroupingGrid::setColumnLayout(const QList<int> &order, const QList<int> &hidden)
{
    // Kept so that applyColumnLayout can restore them after every model reset; the first ordered
    // column carries group and footer texts, column 0 when no order is given.
    m_order = order;
    m_hidden = hidden;
    m_model->setCaptionColumn(order.isEmpty() ? 0 : order.first());
    applyColumnLayout();
}

void GroupingGrid::applyColumnLayout()
{
    QHeaderView *header = m_view->header();
    // Moves each listed column to its place from the left; numbers outside the header are skipped,
    // and unlisted columns follow in their current order.
    for (int i = 0; i < m_order.size(); ++i) {
        const int logical = m_order.at(i);
        if (logical >= 0 && logical < header->count())
            header->moveSection(header->visualIndex(logical), i);
    }
    // Every column is hidden or shown by the list, so a column left out of it is shown again.
    for (int logical = 0; logical < header->count(); ++logical)
        header->setSectionHidden(logical, m_hidden.contains(logical));
}

void GroupingGrid::focusFirstRow()
{
    // Descends through first children while they are groups; since a group's footer is its last
    // child, this reaches the first row of the first group, or nothing on an empty tree.
    QModelIndex index = m_model->index(0, 0);
    while (index.isValid()
           && GroupingModel::NodeKind(index.data(GroupingModel::NodeKindRole).toInt())
                  == GroupingModel::NodeKind::Group)
        index = m_model->index(0, 0, index);
    if (index.isValid()
        && GroupingModel::NodeKind(index.data(GroupingModel::NodeKindRole).toInt()) == GroupingModel::NodeKind::Row)
        setCurrentSourceRow(index.data(GroupingModel::SourceRowRole).toInt());
}

void GroupingGrid::setCurrentSourceRow(int sourceRow)
{
    // A source row without a node in the tree, or out of range, changes nothing, and following
    // stays as it was.
    const QModelIndex index = m_model->indexOfSourceRow(sourceRow);
    if (!index.isValid())
        return;
    // Every enclosing group is opened first, or the row could not be shown and scrolled to.
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent())
        m_view->expand(parent);
    m_view->setCurrentIndex(index);
    // Following turns on with each programmatic focus and stays on until the user scrolls.
    m_followCurrent = true;
    m_view->scrollTo(index);
}

void GroupingGrid::keepCurrentInView()
{
    if (m_followCurrent && m_view->currentIndex().isValid())
        m_view->scrollTo(m_view->currentIndex());
}

bool GroupingGrid::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view->viewport()) {
        if (event->type() == QEvent::Resize)
            keepCurrentInView();
        else if (event->type() == QEvent::Wheel)
            m_followCurrent = false;
    }
    // Events are only watched, never consumed.
    return QWidget::eventFilter(watched, event);
}

void GroupingGrid::sortBy(int column, Qt::SortOrder order)
{
    // Setting the same section and order again would not change the indicator and so would not
    // re-sort; in that case the sort is applied directly.
    if (m_view->header()->sortIndicatorSection() == column && m_view->header()->sortIndicatorOrder() == order)
        applySort(column, order);
    else
        m_view->header()->setSortIndicator(column, order); // applies it
}

void GroupingGrid::applySort(int column, Qt::SortOrder order)
{
    // The focused source row is read before the rebuild and focused again afterwards; without one
    // the first row is focused.
    const int focused = currentSourceRow();
    m_model->setSortColumn(column, order);
    if (focused >= 0)
        setCurrentSourceRow(focused);
    else
        focusFirstRow();
}

QVariant GroupingGrid::currentKey() const
{
    const int row = currentSourceRow();
    const QAbstractItemModel *source = m_model->sourceModel();
    // Without a focused row, a key column or a source the key is an invalid QVariant.
    if (row < 0 || m_keyColumn < 0 || !source)
        return QVariant();
    return source->index(row, m_keyColumn).data(Qt::EditRole);
}

int GroupingGrid::sourceRowOfKey(const QVariant &key) const
{
    const QAbstractItemModel *source = m_model->sourceModel();
    if (!key.isValid() || m_keyColumn < 0 || !source)
        return -1;
    // Scans the source rows in order and returns the first row whose key equals the value.
    for (int row = 0; row < source->rowCount(); ++row)
        if (source->index(row, m_keyColumn).data(Qt::EditRole) == key)
            return row;
    return -1;
}

int GroupingGrid::currentSourceRow() const
{
    // Only row nodes report a source row; a group, footer or no current index gives -1.
    const QVariant row = m_view->currentIndex().data(GroupingModel::SourceRowRole);
    return row.isValid() ? row.toInt() : -1;
}

GroupingGridNavigation::GroupingGridNavigation(GroupingGrid *grid, std::function<void()> reload, QObject *parent)
    : NavigatorTarget(parent), m_grid(grid), m_reload(std::move(reload))
{
    // The navigator's buttons update after every rebuild and every change of the focused index.
    connect(grid->groupingModel(), &QAbstractItemModel::modelReset, this, &NavigatorTarget::changed);
    connect(grid->view()->selectionModel(), &QItemSelectionModel::currentChanged, this, &NavigatorTarget::changed);
}

bool GroupingGridNavigation::isActive() const
{
    // Active while the grid exists and its model has a source.
    return m_grid && m_grid->groupingModel()->sourceModel();
}

int GroupingGridNavigation::recordCount() const
{
    return isActive() ? m_grid->groupingModel()->shownRowCount() : 0;
}

bool GroupingGridNavigation::onRow() const
{
    return m_grid && m_grid->currentSourceRow() >= 0;
}

int GroupingGridNavigation::position() const
{
    // The focused node's first position: a row's place, a group's first row, or for a footer the
    // place just after its group's rows; 0 without a focused index.
    return m_grid ? m_grid->groupingModel()->rowsBefore(m_grid->view()->currentIndex()) : 0;
}

bool GroupingGridNavigation::isEmpty() const
{
    return recordCount() == 0;
}
bool GroupingGridNavigation::atFirst() const
{
    // On a group row at place 0 the navigator is not at the first record, as the focus is on no
    // record.
    return recordCount() == 0 || (onRow() && position() == 0);
}
bool GroupingGridNavigation::atLast() const
{
    // On a row, the last place is recordCount minus one; on a group or footer row, only the footer
    // after the final rows reaches recordCount. With 10 rows, row place 9 and that footer (place
    // 10) are both last.
    return recordCount() == 0 || position() >= recordCount() - (onRow() ? 1 : 0);
}
int GroupingGridNavigation::recNo() const
{
    // 1-based on a row, 0 on a group or footer row.
    return onRow() ? position() + 1 : 0;
}

void GroupingGridNavigation::goTo(int place)
{
    if (!isActive() || recordCount() == 0)
        return;
    // The place is clamped to the shown rows, so prior at the first row or nextPage near the end
    // stays inside; the place is mapped to a source row through the model's shown order.
    m_grid->setCurrentSourceRow(m_grid->groupingModel()->sourceRowAt(qBound(0, place, recordCount() - 1)));
    emit changed();
}

int GroupingGridNavigation::pageRows() const
{
    QTreeView *view = m_grid->view();
    // Page height in rows from the first row's size hint, at least one: a viewport 400 high with
    // rows 20 high gives pages of 20 rows.
    const int rowHeight = qMax(1, view->sizeHintForRow(0));
    return qMax(1, view->viewport()->height() / rowHeight);
}

void GroupingGridNavigation::first()
{
    goTo(0);
}
void GroupingGridNavigation::prior()
{
    // From a group row, the place before it is the last row of the preceding group.
    goTo(position() - 1);
}
// From a group row the next row is the group's first.
void GroupingGridNavigation::next()
{
    // From a footer, its place is the first row after the group, so next also moves into the
    // following group.
    goTo(onRow() ? position() + 1 : position());
}
void GroupingGridNavigation::last()
{
    goTo(recordCount() - 1);
}
void GroupingGridNavigation::priorPage()
{
    goTo(position() - pageRows());
}
void GroupingGridNavigation::nextPage()
{
    goTo(position() + pageRows());
}

void GroupingGridNavigation::refresh()
{
    if (!isActive())
        return;
    // Rows come and go between two reads (the service logs and trims them): the same
    // place may hold another request now, the same key does not.
    const QVariant key = m_grid->currentKey();
    // Without a reload function the focus is only restored against the current rows.
    if (m_reload)
        m_reload();
    // A key that no longer exists, or an invalid one, sends the focus to the first row.
    const int focused = m_grid->sourceRowOfKey(key);
    if (focused >= 0)
        m_grid->setCurrentSourceRow(focused);
    else
        m_grid->focusFirstRow();
    emit changed();
}
} // namespace qv
