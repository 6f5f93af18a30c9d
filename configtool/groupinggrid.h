#pragma once

#include <QFrame>
#include <QHeaderView>
#include <QList>

class GroupingModel;
class QAbstractItemModel;
class QHBoxLayout;
class QLabel;
class QTreeView;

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
// count.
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
    // Makes the row of the source model current, unfolding its groups.
    void setCurrentSourceRow(int sourceRow);
    int currentSourceRow() const;

private:
    void refreshBox();
    void decorateGroups();
    void applyColumnLayout();

    GroupByBox *m_box;
    QTreeView *m_view;
    GroupingModel *m_model;
    QList<int> m_order;
    QList<int> m_hidden;
};
