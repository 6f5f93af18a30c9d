/*
 * Drives a row of record buttons against one of two targets: the current row of a table component,
 * or the focused row of a grid view over that table. Each target answers position and state
 * queries and carries out moves and edits; the navigator re-enables its buttons from those answers
 * whenever the target emits changed, and runs each click through guarded. The grid target keeps
 * the view's current row in step with the table across posts: it reads the row's values before the
 * table rereads its rows, then looks for a row with the same values. m_posting marks moves the
 * grid target makes itself, so that the view's row-change handler does not queue a post for them.
 */
#include "dbnavigator.h"

#include "dberror.h"
#include "dbgrid.h"
#include "dbtable.h"
#include "handlerguard.h"
#include "reporting.h"

#include <QAbstractProxyModel>
#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QSqlRecord>
#include <QSqlTableModel>
#include <QTableView>
#include <QToolButton>

namespace qv {

namespace {

// True only when the user answers Yes; No leaves the caller to do nothing.
bool confirmDelete()
{
    return messageBox(QStringLiteral("Datensatz löschen?"), QStringLiteral("Bestätigung"), MsgIcon::Question,
                      MsgButtons::YesNo)
           == MsgResult::Yes;
}

// Both Edit and Insert count as editing: Post and Cancel are enabled in either one.
bool editingState(DbTable::State state)
{
    return state == DbTable::State::Edit || state == DbTable::State::Insert;
}
} // namespace

// --- the current row of a table component ---------------------------------------

DbTableNavigation::DbTableNavigation(DbTable *table, QObject *parent) : NavigatorTarget(parent), m_table(table)
{
    // rowChanged also covers moves made outside the navigator, so the buttons follow any change of
    // the table's row.
    connect(m_table, &DbTable::rowChanged, this, &NavigatorTarget::changed);
    connect(m_table, &DbTable::stateChanged, this, &NavigatorTarget::changed);
    connect(m_table, &DbTable::valueChanged, this, &NavigatorTarget::changed);
}

// One line a forwarder: the block reads as a table.
// clang-format off
bool DbTableNavigation::isActive() const { return m_table->isOpen(); }
bool DbTableNavigation::isEditing() const { return editingState(m_table->state()); }
bool DbTableNavigation::atFirst() const { return m_table->bof(); }
bool DbTableNavigation::atLast() const { return m_table->eof(); }
// A closed table counts as empty; an open one at both bof and eof holds no rows.
bool DbTableNavigation::isEmpty() const { return !m_table->isOpen() || (m_table->bof() && m_table->eof()); }
// With no record number the navigator's info text stays empty, since updateButtons shows it only
// for recNo() > 0.
int DbTableNavigation::recNo() const { return 0; }
int DbTableNavigation::recordCount() const { return m_table->isOpen() ? m_table->recordCount() : 0; }
void DbTableNavigation::first() { m_table->first(); }
void DbTableNavigation::prior() { m_table->prior(); emit changed(); }
void DbTableNavigation::next() { m_table->next(); emit changed(); }
void DbTableNavigation::last() { m_table->last(); }
// The table component has no page size here, so a page move steps one row.
void DbTableNavigation::priorPage() { prior(); }
void DbTableNavigation::nextPage() { next(); }
void DbTableNavigation::insert() { m_table->insert(); }
void DbTableNavigation::edit() { m_table->edit(); }
void DbTableNavigation::post() { m_table->post(); }
void DbTableNavigation::cancel() { m_table->cancel(); }
void DbTableNavigation::refresh() { m_table->refresh(); }
// clang-format on

void DbTableNavigation::remove()
{
    // The table is changed only after a Yes.
    if (confirmDelete())
        m_table->remove();
}

// --- the focused row of a grid ----------------------------------------------------

DbGridNavigation::DbGridNavigation(DbTable *table, QTableView *view, QObject *parent)
    : NavigatorTarget(parent), m_table(table), m_view(view)
{
    // Only the state comes from the table; row moves reach the navigator through the view's
    // selection model, connected in attachView.
    connect(m_table, &DbTable::stateChanged, this, &NavigatorTarget::changed);
    // Tab then leaves the grid for the next control instead of walking its cells.
    m_view->setTabKeyNavigation(false);
    // The filter lets eventFilter see an Esc that no open editor took.
    m_view->installEventFilter(this);
    // No mark until the user sorts: the rows stand in the table's order.
    m_view->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    // A header click calls the model's sort(); through DbGridColumns this orders the view's rows
    // and leaves the table's own order as it is.
    m_view->setSortingEnabled(true);
    // Connects the model and selection model the view holds at construction.
    attachView();
}

bool DbGridNavigation::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // An open editor has the keys: an Esc that reaches the grid finds none in use.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && isEditing()) {
            // The Esc is consumed even when the cancel fails.
            guarded([&] { cancel(); });
            return true;
        }
    }
    // Every other event takes the base class's path.
    return NavigatorTarget::eventFilter(watched, event);
}

// Maps the row's index down through each proxy layer to the SQL model and returns that model's
// record; e.g. a grid sorted by DbGridColumns may show source row 5 as row 0, and mapToSource
// turns 0 into 5. The record is empty with no model, an invalid row or a bottom model that is no
// SQL model.
QSqlRecord DbGridNavigation::rowValues(int row) const
{
    QModelIndex at = m_view->model() ? m_view->model()->index(row, 0) : QModelIndex();
    const QAbstractItemModel *model = m_view->model();
    while (const auto *proxy = qobject_cast<const QAbstractProxyModel *>(model)) {
        at = proxy->mapToSource(at);
        model = proxy->sourceModel();
    }
    const auto *sql = qobject_cast<const QSqlQueryModel *>(model);
    return sql && at.isValid() ? sql->record(at.row()) : QSqlRecord();
}

int DbGridNavigation::rowWithValues(const QSqlRecord &values) const
{
    if (values.isEmpty() || !m_view->model())
        return -1;
    // Null fields and auto-increment fields are left out: an inserted row's key is still null
    // before the post and numbered by the engine after it, so comparing it would miss the row.
    QList<int> fields;
    for (int i = 0; i < values.count(); ++i) {
        const FieldDef *field = m_table->fieldDef(values.fieldName(i));
        if (!values.isNull(i) && !(field && field->type == FieldType::AutoInc))
            fields << i;
    }
    // A linear scan that returns the first match, so of duplicate rows the lowest wins; with no
    // field left to compare, the first row with a non-empty record matches.
    for (int row = 0; row < m_view->model()->rowCount(); ++row) {
        const QSqlRecord candidate = rowValues(row);
        bool same = !candidate.isEmpty();
        for (int i : std::as_const(fields))
            same = same && candidate.value(values.fieldName(i)) == values.value(i);
        if (same)
            return row;
    }
    return -1;
}

void DbGridNavigation::attachView()
{
    QAbstractItemModel *model = m_view->model();
    // Repeat calls with the same model or selection model add no second connection.
    if (model && model != m_model) {
        m_model = model;
        connect(model, &QAbstractItemModel::modelReset, this, &NavigatorTarget::changed);
        connect(model, &QAbstractItemModel::layoutChanged, this, &NavigatorTarget::changed);
        connect(model, &QAbstractItemModel::dataChanged, this, &NavigatorTarget::changed);
        connect(model, &QAbstractItemModel::rowsInserted, this, &NavigatorTarget::changed);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &NavigatorTarget::changed);
    }
    QItemSelectionModel *selection = m_view->selectionModel();
    if (!selection || selection == m_selection)
        return;
    m_selection = selection;
    connect(selection, &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current, const QModelIndex &previous) {
                emit changed();
                // No post when this target moved the row itself, when there was no previous row,
                // when only the column changed, or when nothing is being edited.
                if (m_posting || !previous.isValid() || current.row() == previous.row() || !isEditing())
                    return;
                // A data-bound grid posts the row it leaves. The post selects the model
                // anew, so it runs after the view has finished moving.
                const int row = current.row();
                // The row is captured by value: it is the target of the queued move after the
                // post.
                QMetaObject::invokeMethod(
                    this, [this, row] { guarded([&] { postAndGoTo(row); }); }, Qt::QueuedConnection);
            });
}

// One line a forwarder: the block reads as a table.
// clang-format off
bool DbGridNavigation::isActive() const { return m_table->isOpen() && m_view->model(); }
bool DbGridNavigation::isEditing() const { return editingState(m_table->state()); }
// -1 when the view has no current index.
int DbGridNavigation::currentRow() const { return m_view->currentIndex().row(); }
int DbGridNavigation::recordCount() const { return isActive() ? m_view->model()->rowCount() : 0; }
// With no rows, atFirst and atLast are both true, so every move button is disabled.
bool DbGridNavigation::isEmpty() const { return recordCount() == 0 || currentRow() < 0; }
bool DbGridNavigation::atFirst() const { return recordCount() == 0 || currentRow() == 0; }
bool DbGridNavigation::atLast() const { return recordCount() == 0 || currentRow() == recordCount() - 1; }
// 0 when there is no current row, which hides the info text.
int DbGridNavigation::recNo() const { return currentRow() + 1; }
// clang-format on

void DbGridNavigation::goToRow(int row)
{
    QAbstractItemModel *model = m_view->model();
    if (!model || model->rowCount() == 0)
        return;
    // Out-of-range targets are clamped: with 10 rows, -1 goes to 0 and 12 goes to 9, so a page
    // step past the end lands on the last row.
    row = qBound(0, row, model->rowCount() - 1);
    int column = m_view->currentIndex().column();
    // Keeps the current column; otherwise takes the first visible column, or the last column when
    // all are hidden.
    if (column < 0 || m_view->isColumnHidden(column)) {
        column = 0;
        while (column < model->columnCount() - 1 && m_view->isColumnHidden(column))
            ++column;
    }
    const QModelIndex index = model->index(row, column);
    m_view->setCurrentIndex(index);
    m_view->scrollTo(index);
}

void DbGridNavigation::postAndGoTo(int row)
{
    if (isEditing())
        post();
    goToRow(row);
}

int DbGridNavigation::pageRows() const
{
    // Rows per page are the viewport height over the default row height, at least 1; e.g. 230 px
    // over 23 px gives 10.
    const int rowHeight = qMax(1, m_view->verticalHeader()->defaultSectionSize());
    return qMax(1, m_view->viewport()->height() / rowHeight);
}

// One line a forwarder: the block reads as a table.
// clang-format off
void DbGridNavigation::first() { postAndGoTo(0); }
void DbGridNavigation::prior() { postAndGoTo(currentRow() - 1); }
void DbGridNavigation::next() { postAndGoTo(currentRow() + 1); }
void DbGridNavigation::last() { postAndGoTo(recordCount() - 1); }
void DbGridNavigation::priorPage() { postAndGoTo(currentRow() - pageRows()); }
void DbGridNavigation::nextPage() { postAndGoTo(currentRow() + pageRows()); }
// clang-format on

void DbGridNavigation::insert()
{
    // Unlike the other actions, a closed table is an error here, not a silent no-op.
    if (!isActive())
        throw DbEngineError(DbErrState, QStringLiteral("Insert: table '%1' is not open").arg(m_table->tableName()));
    const int keep = currentRow();
    // The pending post must not queue a second post through the selection handler.
    m_posting = true;
    const bool ok = guarded([&] {
        if (isEditing())
            post();
    });
    m_posting = false;
    if (!ok)
        return;
    // A row below the last is allowed, so the new row can be appended; with no current row (-1) it
    // goes to the top.
    const int row = qBound(0, keep, recordCount());
    m_posting = true;
    // m_posting stays set while the row is inserted and selected, so these moves post nothing.
    m_view->model()->insertRow(row);
    goToRow(row);
    // The engine numbers an auto-increment field: typing starts in the first cell the
    // user fills.
    if (const QModelIndex first = firstEditableCell(m_view, row); first.isValid())
        m_view->setCurrentIndex(first);
    m_posting = false;
    m_view->setFocus();
    m_view->edit(m_view->currentIndex());
    emit changed();
}

void DbGridNavigation::remove()
{
    const int row = currentRow();
    if (row < 0 || !confirmDelete())
        return;
    m_posting = true;
    // The removed row is written by the post; goToRow then stays at the same position, which now
    // holds the following row, or the last row when the deleted one was last.
    m_view->model()->removeRow(row);
    m_posting = false;
    post();
    goToRow(row);
}

void DbGridNavigation::edit()
{
    m_view->setFocus();
    m_view->edit(m_view->currentIndex());
}

// The open cell editor: the view creates it as a direct child of its viewport, and it
// has the keyboard (the navigator's buttons take no focus). A closed editor stays a child
// until it is deleted later.
QList<QWidget *> DbGridNavigation::openEditors() const
{
    // At most one editor is returned: the visible direct child of the viewport that holds or
    // contains the focus widget.
    QWidget *focused = QApplication::focusWidget();
    for (QWidget *child : m_view->viewport()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (child->isVisible() && focused && (child == focused || child->isAncestorOf(focused)))
            return {child};
    return {};
}

void DbGridNavigation::commitEditors()
{
    for (QWidget *editor : openEditors()) {
        // commitData and closeEditor are protected slots of the view, so they are reached by name
        // through the meta-object system; committing first keeps the typed text.
        QMetaObject::invokeMethod(m_view, "commitData", Qt::DirectConnection, Q_ARG(QWidget *, editor));
        QMetaObject::invokeMethod(m_view, "closeEditor", Qt::DirectConnection, Q_ARG(QWidget *, editor),
                                  Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::NoHint));
    }
}

// An open cell editor hands its text to the model before the post. The table reads its
// rows again, in their order: the focus goes with the posted row.
void DbGridNavigation::post()
{
    commitEditors();
    const int row = currentRow();
    // Read before the post, because the table rereads its rows and the posted row may stand
    // elsewhere afterwards.
    const QSqlRecord values = rowValues(row);
    m_posting = true;
    try {
        m_table->post();
    } catch (...) {
        m_posting = false;
        emit changed();
        throw;
    }
    const int found = rowWithValues(values);
    // When the row is not found, its old position is kept, clamped by goToRow.
    goToRow(found >= 0 ? found : row);
    m_posting = false;
    emit changed();
}

void DbGridNavigation::postPending()
{
    // An open editor alone is reason enough: its text is committed and posted even if the table
    // was not yet in an editing state.
    if (isEditing() || !openEditors().isEmpty())
        post();
}

void DbGridNavigation::cancel()
{
    // Closed without commitData, so text typed into the editor is dropped.
    for (QWidget *editor : openEditors())
        QMetaObject::invokeMethod(m_view, "closeEditor", Qt::DirectConnection, Q_ARG(QWidget *, editor),
                                  Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::NoHint));
    // Dropping an inserted row moves the current row: that is no move of the user's to
    // post for.
    const int row = currentRow();
    m_posting = true;
    m_table->cancel();
    goToRow(row);
    m_posting = false;
    emit changed();
}

void DbGridNavigation::refresh()
{
    // Pending changes are posted before the rows are read again, so a refresh never discards them.
    if (isEditing())
        post();
    const int row = currentRow();
    const QSqlRecord values = rowValues(row);
    if (QSqlTableModel *model = m_table->model())
        model->select();
    const int found = rowWithValues(values);
    goToRow(found >= 0 ? found : row);
}

// --- the navigator ----------------------------------------------------------------

QString DbNavigator::hint(Button which)
{
    // Tool tips and accessible names of the buttons; an unknown value gives an empty text.
    switch (which) {
    case First: return QStringLiteral("Erster Datensatz");
    case PriorPage: return QStringLiteral("Vorherige Seite");
    case Prior: return QStringLiteral("Vorheriger Datensatz");
    case Next: return QStringLiteral("Nächster Datensatz");
    case NextPage: return QStringLiteral("Nächste Seite");
    case Last: return QStringLiteral("Letzter Datensatz");
    case Insert: return QStringLiteral("Datensatz einfügen");
    case Delete: return QStringLiteral("Datensatz löschen");
    case Edit: return QStringLiteral("Datensatz bearbeiten");
    case Post: return QStringLiteral("Datensatz speichern");
    case Cancel: return QStringLiteral("Bearbeitung abbrechen");
    case Refresh: return QStringLiteral("Daten aktualisieren");
    }
    return QString();
}

DbNavigator::DbNavigator(QWidget *parent) : QWidget(parent)
{
    // The array's order is the order of the buttons in the layout; the object names let each
    // button be found by name.
    static const struct
    {
        Button which;
        const char *name;
        const char *glyph;
    } kButtons[] = {{First, "First", "|\u25C0"},
                    {PriorPage, "PriorPage", "\u25C0\u25C0"},
                    {Prior, "Prior", "\u25C0"},
                    {Next, "Next", "\u25B6"},
                    {NextPage, "NextPage", "\u25B6\u25B6"},
                    {Last, "Last", "\u25B6|"},
                    {Insert, "Insert", "+"},
                    {Delete, "Delete", "\u2212"},
                    {Edit, "Edit", "\u25B2"},
                    {Post, "Post", "\u2714"},
                    {Cancel, "Cancel", "\u2716"},
                    {Refresh, "Refresh", "\u21BB"}};
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    for (const auto &entry : kButtons) {
        auto *button = new QToolButton(this);
        button->setObjectName(QLatin1String(entry.name));
        button->setText(QString::fromUtf8(entry.glyph));
        button->setToolTip(hint(entry.which));
        // A screen reader names the button by what it does, not by its glyph.
        button->setAccessibleName(hint(entry.which));
        // The buttons never take the focus, so an open cell editor keeps it and openEditors can
        // still find it through the focus widget.
        button->setFocusPolicy(Qt::NoFocus);
        button->setMinimumWidth(26);
        const Button which = entry.which;
        connect(button, &QToolButton::clicked, this, [this, which] { click(which); });
        layout->addWidget(button);
        m_buttons.insert(which, button);
    }
    m_info = new QLabel(this);
    m_info->setObjectName(QStringLiteral("InfoPanel"));
    m_info->setVisible(false);
    m_info->setContentsMargins(6, 0, 6, 0);
    layout->addWidget(m_info);
    layout->addStretch();
    // By default the two page buttons are hidden.
    setVisibleButtons({First, Prior, Next, Last, Insert, Delete, Edit, Post, Cancel, Refresh});
}

void DbNavigator::setTarget(NavigatorTarget *target)
{
    // Drops every connection from the old target to this navigator, so its changed signal no
    // longer updates the buttons.
    if (m_target)
        disconnect(m_target, nullptr, this, nullptr);
    m_target = target;
    if (m_target)
        connect(m_target, &NavigatorTarget::changed, this, &DbNavigator::updateButtons);
    updateButtons();
}

void DbNavigator::setVisibleButtons(const QList<Button> &buttons)
{
    // Each button not in the list is hidden, so the list replaces the previous set rather than
    // adding to it.
    for (auto it = m_buttons.cbegin(); it != m_buttons.cend(); ++it)
        it.value()->setVisible(buttons.contains(Button(it.key())));
}

void DbNavigator::setInfoPanelVisible(bool visible)
{
    m_showInfo = visible;
    m_info->setVisible(visible);
    updateButtons();
}

void DbNavigator::updateButtons()
{
    // E.g. a grid of 5 rows with row 4 current while editing: up is true and down false, so Next,
    // NextPage and Last are off, Post and Cancel are on and Edit is off.
    const bool active = m_target && m_target->isActive();
    const bool editing = active && m_target->isEditing();
    const bool empty = !active || m_target->isEmpty();
    const bool up = active && !m_target->atFirst();
    const bool down = active && !m_target->atLast();
    for (Button which : {First, PriorPage, Prior})
        m_buttons[which]->setEnabled(up);
    for (Button which : {Next, NextPage, Last})
        m_buttons[which]->setEnabled(down);
    m_buttons[Insert]->setEnabled(active);
    m_buttons[Delete]->setEnabled(active && !empty);
    m_buttons[Edit]->setEnabled(active && !editing && !empty);
    m_buttons[Post]->setEnabled(editing);
    m_buttons[Cancel]->setEnabled(editing);
    m_buttons[Refresh]->setEnabled(active);
    // The info text is set only while the panel is shown; setInfoPanelVisible updates it when the
    // panel appears.
    if (m_showInfo)
        m_info->setText(active && m_target->recNo() > 0
                            ? QStringLiteral("Datensatz %1 von %2").arg(m_target->recNo()).arg(m_target->recordCount())
                            : QString());
}

void DbNavigator::click(Button which)
{
    if (!m_target)
        return;
    // A failing action is caught by guarded, and the buttons are updated afterwards in any case,
    // even when the target emitted no changed.
    guarded([&] {
        switch (which) {
        case First: m_target->first(); break;
        case PriorPage: m_target->priorPage(); break;
        case Prior: m_target->prior(); break;
        case Next: m_target->next(); break;
        case NextPage: m_target->nextPage(); break;
        case Last: m_target->last(); break;
        case Insert: m_target->insert(); break;
        case Delete: m_target->remove(); break;
        case Edit: m_target->edit(); break;
        case Post: m_target->post(); break;
        case Cancel: m_target->cancel(); break;
        case Refresh: m_target->refresh(); break;
        }
    });
    updateButtons();
}
} // namespace qv
