// The data-bound grid as the keyboard and the mouse meet it, on both engines: Esc with a
// pending row, an auto-increment column that the engine numbers, Tab that leaves the
// grid, sorting by a header click as a view over the rows, and the focus after a post.
#include "dbgrid.h"
#include "dbnavigator.h"
#include "dbtable.h"
#include "dbsession.h"
#include "reporting.h"
#include "testdatabase.h"

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using qv::DbNavigator;
using qv::DbTable;
using qv::FieldDef;
using qv::FieldType;

namespace {

qv::FieldDef field(const char *name, FieldType type, int size = 0, const char *defaultValue = "",
                   const char *minValue = "")
{
    qv::FieldDef def;
    def.name = QLatin1String(name);
    def.type = type;
    def.size = size;
    def.defaultValue = QLatin1String(defaultValue);
    def.minValue = QLatin1String(minValue);
    return def;
}

qv::TableDef profilesLayout()
{
    qv::IndexDef primary;
    primary.fields = QStringList{QStringLiteral("ID"), QStringLiteral("Name")};
    return {QStringLiteral("TGridProfiles"),
            {field("ID", FieldType::AutoInc, 0, "", "1"), field("Name", FieldType::String, 20),
             field("Code", FieldType::String, 10, "49")},
            {primary}};
}

// The window the key events are sent to counts the Esc keys that reach it.
class Window : public QWidget
{
public:
    int escapes = 0;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Escape)
            ++escapes;
        QWidget::keyPressEvent(event);
    }
};

// A grid on a table of three rows (Bonn, Aachen, Celle, in the order of their ids), its
// navigator, and an edit before and after it in the tab order.
struct Grid
{
    std::unique_ptr<qv::testing::TestDatabase> test;
    qv::RecordingReporter reporter;
    qv::ScopedReporter scope{&reporter};
    qv::DbSession session;
    qv::DbDatabase database{&session};
    DbTable table{&database, QStringLiteral("TGridProfiles")};
    Window window;
    QLineEdit *before = new QLineEdit(&window);
    QTableView *view = new QTableView(&window);
    DbNavigator *navigator = new DbNavigator(&window);
    QLineEdit *after = new QLineEdit(&window);
    qv::DbGridColumns columns{{qv::GridColumn{QStringLiteral("ID")}, qv::GridColumn{QStringLiteral("Name")},
                               qv::GridColumn{QStringLiteral("Code")}}};
    qv::DbGridNavigation *navigation = nullptr;

    explicit Grid(std::unique_ptr<qv::testing::TestDatabase> database_) : test(std::move(database_))
    {
        test->configure(session, database);
        database.open();
        qv::testing::createTables(database, {profilesLayout()}, [](const QString &) { return QVariantList(); });
        table.open();
        for (const char *name : {"Bonn", "Aachen", "Celle"})
            table.appendRecord({QVariant(), QLatin1String(name)});
        auto *layout = new QVBoxLayout(&window);
        for (QWidget *widget : {static_cast<QWidget *>(before), static_cast<QWidget *>(view),
                                static_cast<QWidget *>(navigator), static_cast<QWidget *>(after)})
            layout->addWidget(widget);
        columns.setSourceModel(table.model());
        view->setModel(&columns);
        view->setItemDelegate(new qv::DbFieldDelegate(&table, view));
        navigation = new qv::DbGridNavigation(&table, view, view);
        navigator->setTarget(navigation);
        window.resize(500, 400);
        window.show();
        if (!QTest::qWaitForWindowActive(&window))
            qWarning("the grid's window did not become active");
        navigation->first();
        view->setFocus();
    }
    QToolButton *button(DbNavigator::Button which) const { return navigator->button(which); }
    // The open cell editor, which has the keyboard.
    QLineEdit *editor() const
    {
        auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        return edit && view->viewport()->isAncestorOf(edit) ? edit : nullptr;
    }
    QStringList shown(int column = 1) const
    {
        QStringList values;
        for (int row = 0; row < columns.rowCount(); ++row)
            values << columns.index(row, column).data().toString();
        return values;
    }
    QString currentName() const { return view->currentIndex().siblingAtColumn(1).data().toString(); }
    int storedRows()
    {
        QSqlQuery query(database.connection());
        query.exec(QStringLiteral("SELECT COUNT(*) FROM ") + database.quotedName(QStringLiteral("TGridProfiles")));
        return query.next() ? query.value(0).toInt() : -1;
    }
    void clickHeader(int column)
    {
        QHeaderView *header = view->horizontalHeader();
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }
};

#define GRID_FIXTURE(var)          \
    FRESH_DATABASE(var##Database); \
    Grid var(std::move(var##Database))
} // namespace

class TestDbGrid : public QObject
{
    Q_OBJECT

private slots:
    // Esc in an open cell editor takes back the cell; Esc on the grid with a pending row
    // cancels the row and stops there; only an Esc with nothing pending reaches the
    // window (its cancel button).
    void escapeCancelsThePendingRow_data() { qv::testing::addEngineRows(); }
    void escapeCancelsThePendingRow()
    {
        GRID_FIXTURE(g);
        g.button(DbNavigator::Insert)->click();
        QVERIFY(g.editor());
        QTest::keyClicks(g.editor(), QStringLiteral("Dorsten"));
        QTest::keyClick(g.editor(), Qt::Key_Return); // the editor hands its text over when the key is done
        QTRY_COMPARE(g.columns.index(0, 1).data().toString(), QStringLiteral("Dorsten"));
        QCOMPARE(g.columns.rowCount(), 4);
        QVERIFY(g.button(DbNavigator::Post)->isEnabled());

        QTest::keyClick(g.view, Qt::Key_Escape);
        QCOMPARE(g.window.escapes, 0);
        QCOMPARE(g.columns.rowCount(), 3);
        QCOMPARE(g.table.state(), DbTable::State::Browse);
        QVERIFY(!g.button(DbNavigator::Post)->isEnabled());
        QTest::keyClick(g.view, Qt::Key_Escape);
        QCOMPARE(g.window.escapes, 1);

        // A changed cell: the editor's Esc takes the text back, the next cancels the row.
        g.view->setCurrentIndex(g.columns.index(0, 1));
        g.view->edit(g.view->currentIndex());
        QTest::keyClicks(g.editor(), QStringLiteral("Berlin"));
        QTest::keyClick(g.editor(), Qt::Key_Return);
        QTRY_COMPARE(g.currentName(), QStringLiteral("Berlin"));
        QCOMPARE(g.table.state(), DbTable::State::Edit);
        g.view->edit(g.view->currentIndex());
        QTest::keyClicks(g.editor(), QStringLiteral("x"));
        QTest::keyClick(g.editor(), Qt::Key_Escape);
        QCOMPARE(g.currentName(), QStringLiteral("Berlin"));
        QCOMPARE(g.window.escapes, 1);
        QTest::keyClick(g.view, Qt::Key_Escape);
        QCOMPARE(g.currentName(), QStringLiteral("Bonn"));
        QCOMPARE(g.window.escapes, 1);
        QCOMPARE(g.storedRows(), 3);
        QVERIFY(g.reporter.messages.isEmpty());
    }

    // The engine numbers the auto-increment column: the grid edits no id, a new row's
    // editor opens in the first column the user fills, and the post stores the next id.
    void autoIncrementColumnIsTheEngines_data() { qv::testing::addEngineRows(); }
    void autoIncrementColumnIsTheEngines()
    {
        GRID_FIXTURE(g);
        const QModelIndex id = g.columns.index(0, 0);
        QVERIFY(!(id.flags() & Qt::ItemIsEditable));
        QVERIFY(g.columns.index(0, 1).flags() & Qt::ItemIsEditable);
        QVERIFY(!g.columns.setData(id, 7));
        g.view->setCurrentIndex(id);
        g.view->edit(id);
        QVERIFY(!g.editor());
        QCOMPARE(g.table.state(), DbTable::State::Browse);

        g.button(DbNavigator::Insert)->click();
        QCOMPARE(g.view->currentIndex().column(), 1);
        QVERIFY(g.editor());
        QTest::keyClicks(g.editor(), QStringLiteral("Dorsten"));
        QTest::keyClick(g.editor(), Qt::Key_Tab); // on to "Code", which holds its default
        QCOMPARE(g.view->currentIndex().column(), 2);
        QCOMPARE(g.editor()->text(), QStringLiteral("49"));
        g.button(DbNavigator::Post)->click(); // takes the open editor's text along
        QVERIFY2(g.reporter.messages.isEmpty(), qPrintable(g.reporter.messages.value(0).text));
        QCOMPARE(g.currentName(), QStringLiteral("Dorsten"));
        QCOMPARE(g.view->currentIndex().siblingAtColumn(0).data().toInt(), 4);
        QCOMPARE(g.storedRows(), 4);
    }

    // Tab and Shift+Tab leave the grid for the controls beside it; the arrow keys move
    // between the cells. In an open editor Tab goes to the row's next editable cell and
    // from its last one out of the grid.
    void tabLeavesTheGrid_data() { qv::testing::addEngineRows(); }
    void tabLeavesTheGrid()
    {
        GRID_FIXTURE(g);
        g.view->setCurrentIndex(g.columns.index(0, 0));
        QTest::keyClick(g.view, Qt::Key_Right);
        QCOMPARE(g.view->currentIndex(), g.columns.index(0, 1));
        QTest::keyClick(g.view, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), g.after);
        QTest::keyClick(g.after, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), g.view);
        QTest::keyClick(g.view, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), g.before);

        g.view->setFocus();
        g.view->setCurrentIndex(g.columns.index(1, 1));
        g.view->edit(g.view->currentIndex());
        QTest::keyClicks(g.editor(), QStringLiteral("Ahaus"));
        QTest::keyClick(g.editor(), Qt::Key_Tab);
        QCOMPARE(g.view->currentIndex(), g.columns.index(1, 2));
        QVERIFY(g.editor());
        QTest::keyClick(g.editor(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), g.after);
        QVERIFY(!g.editor());
        QCOMPARE(g.columns.index(1, 1).data().toString(), QStringLiteral("Ahaus"));
        QCOMPARE(g.table.state(), DbTable::State::Edit);
    }

    // A header click sorts by its column, a second one reverses, with the mark; the
    // table keeps its order; a row typed into the sorted grid stands where it was
    // inserted until the post, after which the focus follows it to its sorted place.
    void headerSortsAndThePostFollowsTheRow_data() { qv::testing::addEngineRows(); }
    void headerSortsAndThePostFollowsTheRow()
    {
        GRID_FIXTURE(g);
        QCOMPARE(g.shown(), QStringList({"Bonn", "Aachen", "Celle"}));
        g.view->setCurrentIndex(g.columns.index(2, 1)); // Celle
        g.clickHeader(1);
        QCOMPARE(g.shown(), QStringList({"Aachen", "Bonn", "Celle"}));
        QCOMPARE(g.view->horizontalHeader()->sortIndicatorSection(), 1);
        QCOMPARE(g.view->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
        QCOMPARE(g.currentName(), QStringLiteral("Celle"));
        g.clickHeader(1);
        QCOMPARE(g.shown(), QStringList({"Celle", "Bonn", "Aachen"}));
        QCOMPARE(g.view->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(g.table.model()->index(0, g.table.model()->fieldIndex(g.database.sqlName("Name"))).data().toString(),
                 QStringLiteral("Bonn"));

        // Insert below "Bonn": the new row stands there while it is typed.
        g.view->setCurrentIndex(g.columns.index(1, 1));
        g.button(DbNavigator::Insert)->click();
        QTest::keyClicks(g.editor(), QStringLiteral("Zwickau"));
        QTest::keyClick(g.editor(), Qt::Key_Return);
        QTRY_COMPARE(g.shown(), QStringList({"Celle", "Zwickau", "Bonn", "Aachen"}));
        g.button(DbNavigator::Post)->click();
        QCOMPARE(g.shown(), QStringList({"Zwickau", "Celle", "Bonn", "Aachen"}));
        QCOMPARE(g.currentName(), QStringLiteral("Zwickau"));

        // An edited row moves in the order when it is posted, and the focus goes along.
        g.view->setCurrentIndex(g.columns.index(3, 1)); // Aachen
        g.view->edit(g.view->currentIndex());
        g.editor()->selectAll();
        QTest::keyClicks(g.editor(), QStringLiteral("Dresden"));
        QTest::keyClick(g.editor(), Qt::Key_Return);
        QTRY_COMPARE(g.currentName(), QStringLiteral("Dresden"));
        g.button(DbNavigator::Post)->click();
        QCOMPARE(g.shown(), QStringList({"Zwickau", "Dresden", "Celle", "Bonn"}));
        QCOMPARE(g.currentName(), QStringLiteral("Dresden"));

        // Delete in the sorted grid takes the row shown, and the original order returns.
        g.reporter.answers << qv::MsgResult::Yes;
        g.view->setCurrentIndex(g.columns.index(2, 1)); // Celle
        g.button(DbNavigator::Delete)->click();
        QCOMPARE(g.shown(), QStringList({"Zwickau", "Dresden", "Bonn"}));
        g.columns.sort(-1);
        QCOMPARE(g.shown(), QStringList({"Bonn", "Dresden", "Zwickau"}));
        QCOMPARE(g.storedRows(), 3);
    }

    void valueOrder_data()
    {
        QTest::addColumn<QVariant>("left");
        QTest::addColumn<QVariant>("right");
        QTest::addColumn<bool>("less");
        QTest::newRow("empty first") << QVariant() << QVariant(QStringLiteral("a")) << true;
        QTest::newRow("empty not after") << QVariant(1) << QVariant() << false;
        QTest::newRow("numbers by value") << QVariant(9) << QVariant(qlonglong(10)) << true;
        QTest::newRow("texts") << QVariant(QStringLiteral("Aachen")) << QVariant(QStringLiteral("Bonn")) << true;
        QTest::newRow("times") << QVariant(QDateTime(QDate(2026, 1, 2), QTime(8, 0)))
                               << QVariant(QDateTime(QDate(2026, 1, 1), QTime(9, 0))) << false;
    }
    void valueOrder()
    {
        QFETCH(QVariant, left);
        QFETCH(QVariant, right);
        QFETCH(bool, less);
        QCOMPARE(qv::gridValueLess(left, right), less);
    }
};

QTEST_MAIN(TestDbGrid)
#include "tst_dbgrid.moc"
