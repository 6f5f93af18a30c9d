/*
 * Ties a grouping model to a tree view and a group-by box above it. Dragging a header section
 * starts a drag that carries the column's logical index in a private MIME format. GroupByBox
 * accepts only that format and emits columnDropped, which groupBy appends to the model's group
 * columns; a button click emits columnRemoved, which reaches ungroup. After each change refreshBox
 * rebuilds the buttons, and every reset of the grouping model reapplies the stored column order
 * and hidden columns.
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
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

// Shared by the header, which writes the drag data, and the box, which reads it; the payload is
// the logical section number as decimal text.
const char *const GroupByBox::kColumnMimeType = "application/x-quorvalis-grid-column";

GroupByBox::GroupByBox(QWidget *parent)
    : QFrame(parent), m_layout(new QHBoxLayout(this)),
      m_hint(new QLabel(QStringLiteral("Spaltenkopf hierher ziehen, um nach dieser Spalte zu gruppieren"), this))
{
    setObjectName(QStringLiteral("GroupByBox"));
    setAcceptDrops(true);
    setFrameShape(QFrame::StyledPanel);
    m_layout->setContentsMargins(6, 4, 6, 4);
    m_layout->addWidget(m_hint);
    m_layout->addStretch();
}

void GroupByBox::setColumns(const QList<int> &columns, const QStringList &captions)
{
    // The buttons are rebuilt from scratch on every call, and the hint shows only while no column
    // is grouped.
    qDeleteAll(m_buttons);
    m_buttons.clear();
    m_hint->setVisible(columns.isEmpty());
    for (qsizetype i = 0; i < columns.size(); ++i) {
        auto *button = new QToolButton(this);
        // captions.value(i) gives an empty caption when there are fewer captions than columns.
        button->setText(captions.value(i) + QStringLiteral("  \u00d7"));
        button->setToolTip(QStringLiteral("Gruppierung aufheben"));
        const int column = columns.at(i);
        // The column is captured by value, so each button removes the column it was made for, even
        // after the list changes.
        connect(button, &QToolButton::clicked, this, [this, column] { emit columnRemoved(column); });
        // Inserting at i puts the buttons in group order ahead of the hint and the stretch.
        m_layout->insertWidget(int(i), button);
        button->show();
        m_buttons << button;
    }
}

void GroupByBox::dragEnterEvent(QDragEnterEvent *event)
{
    // Drags without the column format are not accepted, so the box refuses them.
    if (event->mimeData()->hasFormat(QLatin1String(kColumnMimeType)))
        event->acceptProposedAction();
}

void GroupByBox::dropEvent(QDropEvent *event)
{
    bool ok = false;
    // A missing or non-numeric payload fails toInt, and then the drop is not accepted.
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
    // The press position and section are kept for the drag threshold and for the payload.
    m_pressPos = event->position().toPoint();
    m_pressSection = logicalIndexAt(m_pressPos);
    QHeaderView::mousePressEvent(event);
}

void GroupingHeader::mouseMoveEvent(QMouseEvent *event)
{
    // A drag starts only with the left button held, on a pressed section, not while resizing
    // (split cursor), and after the mouse has moved the start distance.
    if ((event->buttons() & Qt::LeftButton) && m_pressSection >= 0 && cursor().shape() != Qt::SplitHCursor
        && (event->position().toPoint() - m_pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        auto *mime = new QMimeData;
        mime->setData(QLatin1String(GroupByBox::kColumnMimeType), QByteArray::number(m_pressSection));
        auto *drag = new QDrag(this);
        drag->setMimeData(mime);
        // The section is reset before exec, so further moves in the same press start no second
        // drag; exec returns when the drop ends.
        m_pressSection = -1;
        drag->exec(Qt::MoveAction);
        return;
    }
    // Other moves keep the header's own behaviour, such as resizing sections.
    QHeaderView::mouseMoveEvent(event);
}

GroupingGrid::GroupingGrid(QWidget *parent)
    : QWidget(parent), m_box(new GroupByBox(this)), m_view(new QTreeView(this)), m_model(new GroupingModel(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_box);
    layout->addWidget(m_view);
    m_view->setObjectName(QStringLiteral("GridView"));
    m_view->setHeader(new GroupingHeader(m_view));
    m_view->setModel(m_model);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setUniformRowHeights(true);
    m_view->setRootIsDecorated(false);
    connect(m_box, &GroupByBox::columnDropped, this, &GroupingGrid::groupBy);
    connect(m_box, &GroupByBox::columnRemoved, this, &GroupingGrid::ungroup);
    // Every reset of the grouping model reapplies the column layout to the rebuilt header.
    connect(m_model, &QAbstractItemModel::modelReset, this, &GroupingGrid::decorateGroups);
}

void GroupingGrid::setSourceModel(QAbstractItemModel *source)
{
    m_model->setSourceModel(source);
    refreshBox();
}

void GroupingGrid::groupBy(int column)
{
    QList<int> columns = m_model->groupColumns();
    // Duplicates and columns outside the model are ignored; with 5 columns, column 5 or -1 changes
    // nothing.
    if (columns.contains(column) || column < 0 || column >= m_model->columnCount())
        return;
    columns << column;
    m_model->setGroupColumns(columns);
    refreshBox();
}

void GroupingGrid::ungroup(int column)
{
    QList<int> columns = m_model->groupColumns();
    // A column that is not grouped leaves the list as it was, yet the model still receives the
    // list again.
    columns.removeAll(column);
    m_model->setGroupColumns(columns);
    refreshBox();
}

void GroupingGrid::refreshBox()
{
    QStringList captions;
    for (int column : m_model->groupColumns())
        captions << m_model->headerData(column, Qt::Horizontal).toString();
    m_box->setColumns(m_model->groupColumns(), captions);
    // Root decoration is shown only while groups exist, the only case in which rows have children.
    m_view->setRootIsDecorated(!m_model->groupColumns().isEmpty());
}

// Group and footer rows keep their text in the column shown first: a spanned first
// column would draw the model's column 0, which the layout may hide or move.
void GroupingGrid::decorateGroups()
{
    applyColumnLayout();
}

void GroupingGrid::setColumnLayout(const QList<int> &order, const QList<int> &hidden)
{
    m_order = order;
    m_hidden = hidden;
    // Group and footer captions go to the first column of the order, or to column 0 when no order
    // is given.
    m_model->setCaptionColumn(order.isEmpty() ? 0 : order.first());
    applyColumnLayout();
}

void GroupingGrid::applyColumnLayout()
{
    QHeaderView *header = m_view->header();
    // Each listed column is moved to visual position i in turn: with order [3,1], column 3 goes to
    // position 0, then column 1 to position 1. Columns outside the header are skipped.
    for (int i = 0; i < m_order.size(); ++i) {
        const int logical = m_order.at(i);
        if (logical >= 0 && logical < header->count())
            header->moveSection(header->visualIndex(logical), i);
    }
    // Every section's hidden state is set, so a column no longer in m_hidden is shown again.
    for (int logical = 0; logical < header->count(); ++logical)
        header->setSectionHidden(logical, m_hidden.contains(logical));
}

void GroupingGrid::focusFirstRow()
{
    QModelIndex index = m_model->index(0, 0);
    // Descends through the first child as long as the node is a group; only a Row node that is
    // reached is made current.
    while (index.isValid()
           && GroupingModel::NodeKind(index.data(GroupingModel::NodeKindRole).toInt()) == GroupingModel::NodeKind::Group)
        index = m_model->index(0, 0, index);
    if (index.isValid()
        && GroupingModel::NodeKind(index.data(GroupingModel::NodeKindRole).toInt()) == GroupingModel::NodeKind::Row)
        setCurrentSourceRow(index.data(GroupingModel::SourceRowRole).toInt());
}

void GroupingGrid::setCurrentSourceRow(int sourceRow)
{
    const QModelIndex index = m_model->indexOfSourceRow(sourceRow);
    // A source row that the model cannot find changes nothing.
    if (!index.isValid())
        return;
    // All ancestor groups are expanded first, so the row is visible when it becomes current and is
    // scrolled to.
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent())
        m_view->expand(parent);
    m_view->setCurrentIndex(index);
    m_view->scrollTo(index);
}

int GroupingGrid::currentSourceRow() const
{
    const QVariant row = m_view->currentIndex().data(GroupingModel::SourceRowRole);
    // -1 when there is no current index or it carries no source row.
    return row.isValid() ? row.toInt() : -1;
}
