#pragma once

#include "dbnavigator.h"

#include <QFrame>
#include <QHeaderView>
#include <QList>
#include <QPointer>

#include <functional>

class QAbstractItemModel;
class QHBoxLayout;
class QLabel;
class QTreeView;

namespace qv {

class GroupingModel;

// The box above a grouping grid into which column headers are dragged; one button per
// grouped column, a click on it ends that grouping.
class GroupByBox : public QFrame
{
    Q_OBJECT
public:
    static const char *const kColumnMimeType;

    explicit GroupByBox(QWidget *parent = nullptr);
    void setColumns(const QList<int> &columns, const QStringList &captions);

signals:
    void columnDropped(int column);
    void columnRemoved(int column);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    QHBoxLayout *m_layout;
    QLabel *m_hint;
    QList<QWidget *> m_buttons;
};

// A header whose sections can be dragged into a GroupByBox.
class GroupingHeader : public QHeaderView
{
    Q_OBJECT
public:
    explicit GroupingHeader(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QPoint m_pressPos;
    int m_pressSection = -1;
};

// A read-only grid over a table model whose rows the user groups by dragging column
// headers into the group-by box; each group shows its rows and a footer with their
// count. The tree's marks and indentation stand in the first shown column, group and
// footer texts run across the whole row, and grouping opens every group, keeping the
// focused row.
class GroupingGrid : public QWidget
{
    Q_OBJECT
public:
    explicit GroupingGrid(QWidget *parent = nullptr);

    void setSourceModel(QAbstractItemModel *source);
    GroupingModel *groupingModel() const { return m_model; }
    QTreeView *view() const { return m_view; }
    GroupByBox *groupByBox() const { return m_box; }

    // Order (source columns from left to right) and hidden columns, kept when the tree
    // is rebuilt.
    void setColumnLayout(const QList<int> &order, const QList<int> &hidden);
    // Makes the first row (not a group) current.
    void focusFirstRow();

    void groupBy(int column);
    void ungroup(int column);
    // Makes the row of the source model current, unfolding its groups, and keeps it in
    // view while the view settles (a regrouped tree gets its scroll bars later).
    void setCurrentSourceRow(int sourceRow);
    int currentSourceRow() const;

    // Sorts the rows by a source column, as a click on its header does (a second click
    // reverses); the focused row stays focused. The grouping works on the sorted rows.
    void sortBy(int column, Qt::SortOrder order);
    // The source column whose value tells a row from every other (the table's id): the
    // focused row is kept by it when the rows are read again.
    void setKeyColumn(int column) { m_keyColumn = column; }
    QVariant currentKey() const;
    // The source row with the key; -1 if none.
    int sourceRowOfKey(const QVariant &key) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applySort(int column, Qt::SortOrder order);
    void keepCurrentInView();
    void regroup(const QList<int> &columns);
    void refreshBox();
    void decorateGroups();
    void applyColumnLayout();

    GroupByBox *m_box;
    QTreeView *m_view;
    GroupingModel *m_model;
    QList<int> m_order;
    QList<int> m_hidden;
    int m_indent = 0; // the indentation of rows that the first column's width makes room for
    int m_keyColumn = -1;
    bool m_followCurrent = false; // until the user scrolls: the focused row stays in view
};

// The record navigator's view of a grouping grid: the focused row among all rows in the
// order the grid shows them (groups unfolded), moving from row to row across groups.
// The grid is read-only, so insert, delete, edit, post and cancel do nothing; refresh
// reads the table again through `reload` and keeps the focused row by its key.
class GroupingGridNavigation : public NavigatorTarget
{
    Q_OBJECT
public:
    GroupingGridNavigation(GroupingGrid *grid, std::function<void()> reload, QObject *parent = nullptr);

    bool isActive() const override;
    bool isEditing() const override { return false; }
    bool atFirst() const override;
    bool atLast() const override;
    bool isEmpty() const override;
    int recNo() const override;
    int recordCount() const override;
    void first() override;
    void prior() override;
    void next() override;
    void last() override;
    void priorPage() override;
    void nextPage() override;
    void insert() override {}
    void remove() override {}
    void edit() override {}
    void post() override {}
    void cancel() override {}
    void refresh() override;

private:
    // The place of the focused row; for a group or footer row, where the rows after it start.
    int position() const;
    bool onRow() const;
    void goTo(int position);
    int pageRows() const;

    QPointer<GroupingGrid> m_grid;
    std::function<void()> m_reload;
};
} // namespace qv
