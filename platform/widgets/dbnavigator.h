#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWidget>

class QAbstractItemModel;
class QSqlRecord;
class QItemSelectionModel;
class QLabel;
class QTableView;
class QToolButton;

namespace qv {

class DbTable;

// What a record navigator moves and edits: the current row of a table component, or
// the focused row of a grid on the table's model.
class NavigatorTarget : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isActive() const = 0;
    virtual bool isEditing() const = 0; // being edited or inserted
    virtual bool atFirst() const = 0;
    virtual bool atLast() const = 0;
    virtual bool isEmpty() const = 0;
    virtual int recNo() const = 0; // 1-based, 0 without a current row
    virtual int recordCount() const = 0;

    virtual void first() = 0;
    virtual void prior() = 0;
    virtual void next() = 0;
    virtual void last() = 0;
    virtual void priorPage() = 0;
    virtual void nextPage() = 0;
    virtual void insert() = 0;
    virtual void remove() = 0;
    virtual void edit() = 0;
    virtual void post() = 0;
    virtual void cancel() = 0;
    virtual void refresh() = 0;

signals:
    void changed();
};

// The current row of a table component (the data-bound controls of a form).
class DbTableNavigation : public NavigatorTarget
{
    Q_OBJECT
public:
    explicit DbTableNavigation(DbTable *table, QObject *parent = nullptr);

    bool isActive() const override;
    bool isEditing() const override;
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
    void insert() override;
    void remove() override;
    void edit() override;
    void post() override;
    void cancel() override;
    void refresh() override;

private:
    DbTable *m_table;
};

// The focused row of a grid whose model is the table's model (directly or through a
// proxy of the same rows), and the keys of a data-bound grid: a changed row is posted
// when the grid moves to another row; Esc without an open cell editor cancels the
// pending row (and only then does the window get the key); Tab and Shift+Tab leave the
// grid for the next control, the arrow keys move between cells; a click on a header
// sorts by that column, a second one reverses (a view over the rows). After a post or
// refresh the focus follows the row it was on, wherever the order puts it now.
class DbGridNavigation : public NavigatorTarget
{
    Q_OBJECT
public:
    DbGridNavigation(DbTable *table, QTableView *view, QObject *parent = nullptr);

    bool isActive() const override;
    bool isEditing() const override;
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
    void insert() override;
    void remove() override;
    void edit() override;
    void post() override;
    void cancel() override;
    void refresh() override;

    // Call when the view got its model (again).
    void attachView();
    // Hands an open cell editor's text to the model and posts the pending row, as
    // moving to another row does; nothing when nothing is pending.
    void postPending();
    // Hands the open cell editors' texts to the model and closes them.
    void commitEditors();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int currentRow() const;
    void goToRow(int row);
    void postAndGoTo(int row);
    int pageRows() const;
    QList<QWidget *> openEditors() const;
    // The row's values as the table model holds them, and the grid row that now holds
    // a row of the same values (the engine's numbers and empty fields aside); -1 if none.
    QSqlRecord rowValues(int row) const;
    int rowWithValues(const QSqlRecord &values) const;

    DbTable *m_table;
    QTableView *m_view;
    QPointer<QAbstractItemModel> m_model;
    QPointer<QItemSelectionModel> m_selection;
    bool m_posting = false;
};

// A record navigator: buttons for first, prior page, prior, next, next page, last,
// insert, delete, edit, post, cancel and refresh, with German hints, and an optional
// "Datensatz n von m" panel. Buttons are named after their operation ("First", "Post").
class DbNavigator : public QWidget
{
    Q_OBJECT
public:
    enum Button { First, PriorPage, Prior, Next, NextPage, Last, Insert, Delete, Edit, Post, Cancel, Refresh };
    Q_ENUM(Button)

    explicit DbNavigator(QWidget *parent = nullptr);

    void setTarget(NavigatorTarget *target);
    NavigatorTarget *target() const { return m_target; }
    // The buttons shown, in the fixed order above. All but the page buttons by default.
    void setVisibleButtons(const QList<Button> &buttons);
    void setInfoPanelVisible(bool visible);
    QToolButton *button(Button which) const { return m_buttons.value(which); }

    static QString hint(Button which);

    // Enables the buttons for the target's state.
    void updateButtons();

private:
    void click(Button which);

    QPointer<NavigatorTarget> m_target;
    QHash<int, QToolButton *> m_buttons;
    QLabel *m_info = nullptr;
    bool m_showInfo = false;
};
} // namespace qv
