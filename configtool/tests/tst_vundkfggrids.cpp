// The main window's two editable grids (the access list on "Server", the dialling
// profiles on "Regional") as the administrator types into them, on both engines: Esc
// with a row not yet posted, the close question for it, a profile typed with the
// keyboard alone, Tab out of the grid, and an access pattern that is no regular
// expression.
#include "kfgtestutil.h"
#include "tablelayouts.h"

#include "dbgrid.h"
#include "dbnavigator.h"
#include "dbtable.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSqlTableModel>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>

using qv::DbNavigator;
using qv::DbTable;
using qv::MsgResult;

namespace {

struct GridCase
{
    const char *grid;
    const char *page;
    const char *table;
    const char *field;
    const char *typed;
};

const GridCase kAccessList{"cxGridIpAccLocal", "TSLdapServer", configdb::kMIpAccLocal, configdb::field::kIpAddress,
                           "^172\\.16\\."};
const GridCase kRegional{"cxGridLocalKfg", "TSRegional", configdb::kMLocalKfg, configdb::field::kProfilname, "Berlin"};

// The window on the grid's page with a new row typed into the grid and handed to the
// row with Enter: the row shows, "Post" is enabled, nothing is stored yet.
struct Typed : Kfg
{
    GridCase grid;
    QTableView *view = nullptr;
    DbNavigator *navigator = nullptr;

    Typed(std::unique_ptr<qv::testing::TestDatabase> database, const GridCase &which)
        : Kfg(std::move(database)), grid(which)
    {
        start();
        control<QTabWidget>("PCLdap")->setCurrentWidget(control(grid.page));
        view = control<QTableView>(grid.grid);
        navigator = control<DbNavigator>(qPrintable(QLatin1String(grid.grid) + QStringLiteral("Navigator")));
    }
    qv::DbTable *table() const
    {
        return QLatin1String(grid.table) == QLatin1String(configdb::kMIpAccLocal) ? dm.TabIpAccLocal : dm.TabLocalKfg;
    }
    int storedRows(const QString &value) const
    {
        QSqlQuery query = sql(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = '%3'")
                                  .arg(dm.Database->quotedName(QLatin1String(grid.table)),
                                       dm.Database->quotedName(QLatin1String(grid.field)), value));
        return query.next() ? query.value(0).toInt() : -1;
    }
    // "+", the text into the editor that opens, Enter.
    void typeRow(const QString &text)
    {
        navigator->button(DbNavigator::Insert)->click();
        QWidget *editor = QApplication::focusWidget();
        QVERIFY(editor && view->isAncestorOf(editor));
        QTest::keyClicks(editor, text);
        const QModelIndex cell = view->currentIndex();
        QTest::keyClick(editor, Qt::Key_Return); // the editor hands its text over when the key is done
        QTRY_COMPARE(cell.data(Qt::EditRole).toString(), text);
        QVERIFY(navigator->button(DbNavigator::Post)->isEnabled());
        QCOMPARE(table()->state(), DbTable::State::Edit);
    }
};

void addGridRows(const QList<const GridCase *> &grids)
{
    QTest::addColumn<qv::DbDatabase::Engine>("engine");
    QTest::addColumn<int>("grid");
    for (auto engine : qv::testing::allEngines())
        for (int i = 0; i < grids.size(); ++i)
            QTest::newRow(
                qPrintable(qv::testing::engineName(engine) + QLatin1Char(' ') + QLatin1String(grids[i]->grid)))
                << engine << i;
}

const GridCase &gridOf(int i)
{
    return i == 0 ? kAccessList : kRegional;
}
} // namespace

class TestVundKfgGrids : public QObject
{
    Q_OBJECT

private slots:
    // Esc on a grid with a row typed and not posted cancels that row and the program
    // stays; the next Esc, with nothing pending, presses "Schliessen".
    void escapeCancelsThePendingRow_data() { addGridRows({&kAccessList, &kRegional}); }
    void escapeCancelsThePendingRow()
    {
        QFETCH(int, grid);
        FRESH_DATABASE(test);
        Typed w(std::move(test), gridOf(grid));
        const int rows = w.view->model()->rowCount();
        w.typeRow(QLatin1String(w.grid.typed));
        QCOMPARE(w.view->model()->rowCount(), rows + 1);

        QTest::keyClick(w.view, Qt::Key_Escape);
        QVERIFY(w.form->isVisible());
        QCOMPARE(w.table()->state(), DbTable::State::Browse);
        QCOMPARE(w.view->model()->rowCount(), rows);
        QVERIFY(!w.navigator->button(DbNavigator::Post)->isEnabled());
        QCOMPARE(w.storedRows(QLatin1String(w.grid.typed)), 0);
        QVERIFY(w.reporter.messages.isEmpty());

        QTest::keyClick(w.view, Qt::Key_Escape);
        QVERIFY(!w.form->isVisible());
        QVERIFY(w.reporter.messages.isEmpty()); // nothing pending, nothing asked
    }

    // Closing with a row pending in a grid, by Esc elsewhere, "Schliessen" or the
    // window's close button, asks the save question; "Ja" stores the row, "Nein" drops it.
    void closingWithAPendingRowAsks_data()
    {
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<int>("grid");
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("answer");
        for (auto engine : qv::testing::allEngines()) {
            const QString name = qv::testing::engineName(engine) + QLatin1Char(' ');
            QTest::newRow(qPrintable(name + "access list, Esc, Ja")) << engine << 0 << "Esc" << int(MsgResult::Yes);
            QTest::newRow(qPrintable(name + "regional, Schliessen, Ja"))
                << engine << 1 << "Schliessen" << int(MsgResult::Yes);
            QTest::newRow(qPrintable(name + "access list, close button, Nein"))
                << engine << 0 << "close" << int(MsgResult::No);
        }
    }
    void closingWithAPendingRowAsks()
    {
        QFETCH(int, grid);
        QFETCH(QString, way);
        QFETCH(int, answer);
        FRESH_DATABASE(test);
        Typed w(std::move(test), gridOf(grid));
        w.typeRow(QLatin1String(w.grid.typed));
        w.reporter.answers << MsgResult(answer);
        if (way == QLatin1String("Esc"))
            QTest::keyClick(w.control("EdiIpToVerify"), Qt::Key_Escape);
        else if (way == QLatin1String("Schliessen"))
            w.control<QPushButton>("BtnSchliessen")->click();
        else
            w.form->close();
        QVERIFY(!w.form->isVisible());
        QCOMPARE(w.reporter.messages.size(), 1);
        QCOMPARE(w.reporter.messages[0].text, QStringLiteral("Sollen ihre Änderungen gespeichert werden?"));
        QCOMPARE(w.storedRows(QLatin1String(w.grid.typed)), answer == int(MsgResult::Yes) ? 1 : 0);
    }

    // A new dialling profile typed with the keyboard alone: "+" opens the editor in the
    // name (the engine numbers the id), Tab goes on to the country code, Enter hands it
    // to the row, "✔" stores it with the next id and no error.
    void regionalProfileByKeyboard_data() { qv::testing::addEngineRows(); }
    void regionalProfileByKeyboard()
    {
        FRESH_DATABASE(test);
        Typed w(std::move(test), kRegional);
        QAbstractItemModel *model = w.view->model();
        const int idColumn = qv::fieldColumn(model, QLatin1String(configdb::field::kID));
        QVERIFY(!(model->index(0, idColumn).flags() & Qt::ItemIsEditable));
        QVERIFY(!model->setData(model->index(0, idColumn), 5));

        w.navigator->button(DbNavigator::Insert)->click();
        QCOMPARE(w.view->currentIndex().column(), qv::fieldColumn(model, QLatin1String(configdb::field::kProfilname)));
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Berlin"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(w.view->currentIndex().column(), qv::fieldColumn(model, QLatin1String(configdb::field::kCountryCode)));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(!w.view->viewport()->isAncestorOf(QApplication::focusWidget()));
        w.navigator->button(DbNavigator::Post)->click();
        QVERIFY2(w.reporter.messages.isEmpty(), qPrintable(w.reporter.messages.value(0).text));
        const QString where =
            w.dm.Database->quotedName(QLatin1String(configdb::field::kProfilname)) + QStringLiteral(" = 'Berlin'");
        QCOMPARE(w.stored(configdb::kMLocalKfg, configdb::field::kID, where).toInt(), 2);
        QCOMPARE(w.stored(configdb::kMLocalKfg, configdb::field::kCountryCode, where).toString(), QStringLiteral("49"));
        QCOMPARE(w.view->currentIndex().siblingAtColumn(idColumn).data().toInt(), 2);
    }

    // Tab leaves the access list for the address test, Shift+Tab comes back.
    void tabLeavesTheAccessList_data() { qv::testing::addEngineRows(); }
    void tabLeavesTheAccessList()
    {
        FRESH_DATABASE(test);
        Typed w(std::move(test), kAccessList);
        w.dm.TabIpAccLocal->appendRecord({QStringLiteral("^10\\."), QVariant(), QStringLiteral("Default")});
        w.dm.TabIpAccLocal->model()->select();
        w.view->setFocus();
        w.view->setCurrentIndex(w.view->model()->index(0, 0));
        QTest::keyClick(w.view, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w.control("EdiIpToVerify"));
        QTest::keyClick(w.control("EdiIpToVerify"), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), w.view);
        // The arrow keys move between the cells.
        QTest::keyClick(w.view, Qt::Key_Right);
        QCOMPARE(w.view->currentIndex().column(), 1);
        QVERIFY(w.reporter.messages.isEmpty());
    }

    // A pattern that does not compile is refused at the post with a message that names
    // it and the error; the row stays in the grid to be corrected.
    void invalidAccessPattern_data() { qv::testing::addEngineRows(); }
    void invalidAccessPattern()
    {
        FRESH_DATABASE(test);
        Typed w(std::move(test), kAccessList);
        const QString pattern = QStringLiteral("^192\\.168\\.100\\.(10|");
        w.typeRow(pattern);
        w.navigator->button(DbNavigator::Post)->click();
        QCOMPARE(w.reporter.messages.size(), 1);
        QCOMPARE(w.reporter.messages[0].icon, qv::MsgIcon::Error);
        const QRegularExpression compiled(pattern);
        QCOMPARE(w.reporter.messages[0].text,
                 QStringLiteral("Der Eintrag \"%1\" ist kein gültiger regulärer Ausdruck: %2 (Position %3). Er wird "
                                "erst gespeichert, wenn er korrigiert ist.")
                     .arg(pattern, compiled.errorString(), QString::number(compiled.patternErrorOffset())));
        QCOMPARE(w.table()->state(), DbTable::State::Edit);
        QCOMPARE(w.view->model()->index(0, 0).data().toString(), pattern);
        QCOMPARE(w.storedRows(pattern), 0);

        w.view->setCurrentIndex(w.view->model()->index(0, 0));
        w.view->edit(w.view->currentIndex());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral(")"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_COMPARE(w.view->model()->index(0, 0).data().toString(), QStringLiteral("^192\\.168\\.100\\.(10)"));
        w.navigator->button(DbNavigator::Post)->click();
        QCOMPARE(w.reporter.messages.size(), 1);
        QCOMPARE(w.storedRows(QStringLiteral("^192\\.168\\.100\\.(10)")), 1);
    }
};

QTEST_MAIN(TestVundKfgGrids)
#include "tst_vundkfggrids.moc"
