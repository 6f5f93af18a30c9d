// The main window's address test, traffic page, about box button and docked telnet
// window, once per engine.
#include "kfgtestutil.h"
#include "tablelayouts.h"

#include <algorithm>

#include "dbgrid.h"
#include "dbnavigator.h"
#include "dbtable.h"
#include "dinfo.h"
#include "groupinggrid.h"
#include "groupingmodel.h"
#include "ltelnet.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlTableModel>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>

namespace {

// Writes one finished request to the traffic table through its own table object on the shared
// database, not through dm.TabLdapTraffic, so the page only sees the row when its table opens or
// refreshes. The values after the leading null match what addTrafficRows binds: MId 1, LocalID 0,
// an answer 5 ms after the request, delay 5, a fixed search string and record count 3.
void addTraffic(TDMDBIsam &dm, const QString &address, const QDateTime &request, int cid)
{
    qv::DbTable traffic(dm.Database, QLatin1String(configdb::kMLdapTraffic));
    traffic.open();
    traffic.appendRecord(
        {QVariant(), address, cid, 1, 0, request, request.addMSecs(5), 5, QStringLiteral("(sn=M*)"), 3});
}

// `count` rows as VundSrv writes them, in one transaction: the newest at `newest`, each
// further one a second older, the client addresses 10.0.<n>.1 for n = 0 .. addresses - 1
// in turn. CId numbers the rows from 0 for the newest.
void addTrafficRows(TDMDBIsam &dm, int count, const QDateTime &newest, int addresses)
{
    // The columns are quoted by the engine's own quoting, so one statement text serves every
    // engine.
    QSqlDatabase db = dm.Database->connection();
    QStringList columns;
    for (const char *field : {configdb::field::kIpAddress, configdb::field::kCId, configdb::field::kMId,
                              configdb::field::kLocalID, configdb::field::kRequest, configdb::field::kAnswer,
                              configdb::field::kDelay, configdb::field::kSearchString, configdb::field::kRecordCount})
        columns << dm.Database->quotedName(QLatin1String(field));
    // A failed QVERIFY here returns from this helper and marks the running test failed.
    QVERIFY(db.transaction());
    QSqlQuery insert(db);
    QVERIFY(insert.prepare(
        QStringLiteral("INSERT INTO %1 (%2) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .arg(dm.Database->quotedName(QLatin1String(configdb::kMLdapTraffic)), columns.join(QStringLiteral(", ")))));
    for (int i = 0; i < count; ++i) {
        const QDateTime request = newest.addSecs(-i);
        // The bind order must match `columns`, because the placeholders are positional.
        for (const QVariant &value : QVariantList{QStringLiteral("10.0.%1.1").arg(i % addresses), i, 1, 0, request,
                                                  request.addMSecs(5), 5, QStringLiteral("(sn=M*)"), 3})
            insert.addBindValue(value);
        QVERIFY2(insert.exec(), qPrintable(insert.lastError().text()));
    }
    QVERIFY(db.commit());
}

// Returns the navigator's "InfoPanel" label text, such as "Datensatz 1 von 3", which the tests
// read as position and total.
QString infoPanel(const Kfg &kfg, const char *navigator)
{
    return kfg.control<qv::DbNavigator>(navigator)->findChild<QLabel *>("InfoPanel")->text();
}

// Dark pixels (text) in a strip of the view's viewport.
int darkPixels(QAbstractItemView *view, const QRect &strip)
{
    const QImage image = view->viewport()->grab(strip).toImage();
    int dark = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            dark += qGray(image.pixel(x, y)) < 110 ? 1 : 0;
    return dark;
}
} // namespace

// Every slot with a matching _data function runs once per data row; each starts its own fixture
// and calls start() before touching controls.
class TestVundKfgLog : public QObject
{
    Q_OBJECT

private slots:
    void addressTest_data() { qv::testing::addEngineRows(); }
    // Adds three access patterns, then checks the verdict, the profile named and which grid row
    // the check leaves current. The patterns behave as regular expressions, since "(" fails to
    // compile.
    void addressTest()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        // The address field starts with this default before any input.
        QCOMPARE(kfg.control<QLineEdit>("EdiIpToVerify")->text(), QStringLiteral("192.168.1.1"));
        for (const auto &[pattern, profile] :
             QList<QPair<QString, QString>>{{QStringLiteral("10.0."), QStringLiteral("A")},
                                            {QStringLiteral("10."), QStringLiteral("B")},
                                            {QStringLiteral("172.16."), QString()}})
            kfg.dm.TabIpAccLocal->appendRecord({pattern, QVariant(), profile});
        // Re-reads the grid's model so the rows appended through the table are shown before the
        // test reads the grid's current row.
        kfg.dm.TabIpAccLocal->model()->select();
        auto *grid = kfg.control<QTableView>("cxGridIpAccLocal");
        // Reads the IP pattern of whatever row the grid holds as current after a check.
        const auto currentPattern = [&] {
            return grid->model()
                ->index(grid->currentIndex().row(), qv::fieldColumn(grid->model(), configdb::field::kIpAddress))
                .data()
                .toString();
        };

        kfg.control<QLineEdit>("EdiIpToVerify")->setText(QStringLiteral("10.0.0.1"));
        kfg.control<QPushButton>("ButIpToVerify")->click();
        QCOMPARE(kfg.reporter.messages.last().text,
                 QStringLiteral("Diese IP-Adresse würde akzeptiert!\n\nWenn aktiv, unter Verwendung des\n"
                                "Konverter-Profils: <B>"));
        QCOMPARE(currentPattern(), QStringLiteral("10."));

        kfg.control<QLineEdit>("EdiIpToVerify")->setText(QStringLiteral("8.8.8.8"));
        kfg.control<QPushButton>("ButIpToVerify")->click();
        // Rejection comes as an error message; the grid's current row then sits on "172.16.", as
        // checked next.
        QCOMPARE(kfg.reporter.messages.last().text, QStringLiteral("Diese IP-Adresse würde abgelehnt."));
        QCOMPARE(kfg.reporter.messages.last().icon, qv::MsgIcon::Error);
        QCOMPARE(currentPattern(), QStringLiteral("172.16."));

        // A pattern that does not compile: the error display, no report of the test.
        kfg.dm.TabIpAccLocal->appendRecord({QStringLiteral("("), QVariant(), QString()});
        // Cleared so the size check below proves the compile error is the only message, with no
        // accepted or rejected verdict after it.
        kfg.reporter.messages.clear();
        kfg.control<QPushButton>("ButIpToVerify")->click();
        QCOMPARE(kfg.reporter.messages.size(), 1);
        QCOMPARE(kfg.reporter.messages.at(0).icon, qv::MsgIcon::Error);
        // The message quotes the failing pattern in double quotes.
        QVERIFY(kfg.reporter.messages.at(0).text.contains(QLatin1String("\"(\"")));
    }

    void trafficPage_data() { qv::testing::addEngineRows(); }
    void trafficPage()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        auto *pages = kfg.control<QTabWidget>("PCLdap");
        QWidget *logPage = kfg.control("TSRequest");
        auto *box = kfg.control<QCheckBox>("DBCBLog");
        // QTRY because the checkbox caption may be set after start() returns.
        QTRY_COMPARE(box->text(), QStringLiteral("Log [deaktiviert]"));
        QVERIFY(!pages->isTabVisible(pages->indexOf(logPage)));

        const QDateTime now = QDateTime::currentDateTime();
        // One minute back, except in the first two minutes after midnight. There `now` itself is
        // used, so today.addSecs(-30) stays on today's date. Example: at 00:01:10 the -60 s shift
        // would give 00:00:10, and 30 s less would fall on yesterday.
        const QDateTime today = now.time() < QTime(0, 2) ? now : now.addSecs(-60);
        addTraffic(kfg.dm, QStringLiteral("10.0.0.1"), today.addSecs(-30), 1);
        addTraffic(kfg.dm, QStringLiteral("10.0.0.2"), now.addDays(-1), 2);
        addTraffic(kfg.dm, QStringLiteral("10.0.0.1"), today, 3);

        box->click();
        QTRY_COMPARE(box->text(), QStringLiteral("Log [aktiviert]"));
        QVERIFY(pages->isTabVisible(pages->indexOf(logPage)));
        // Ticking the log only shows the tab; the traffic table stays closed until its page comes
        // to the front.
        QVERIFY(!kfg.dm.TabLdapTraffic->isOpen());

        pages->setCurrentWidget(logPage);
        QVERIFY(kfg.dm.TabLdapTraffic->isOpen());
        auto *grid = kfg.control<qv::GroupingGrid>("cxGridRequest");
        QAbstractItemModel *source = grid->groupingModel()->sourceModel();
        const int cidColumn = qv::fieldColumn(source, configdb::field::kCId);
        // The grid reads through a grouping model; currentSourceRow is a row of the underlying
        // table model, so the CId is read there.
        QCOMPARE(source->index(grid->currentSourceRow(), cidColumn).data().toInt(), 3); // the newest
        QHeaderView *header = grid->view()->header();
        // Header logical indexes give the visual order: Request shows first and the address
        // second, whatever their table columns are.
        QCOMPARE(header->logicalIndex(0), qv::fieldColumn(source, configdb::field::kRequest));
        QCOMPARE(header->logicalIndex(1), qv::fieldColumn(source, configdb::field::kIpAddress));
        QCOMPARE(grid->groupingModel()->headerData(header->logicalIndex(1), Qt::Horizontal).toString(),
                 QStringLiteral("IP-Adresse"));
        QCOMPARE(grid->groupingModel()->headerData(header->logicalIndex(5), Qt::Horizontal).toString(),
                 QStringLiteral("Match"));
        // The CId column is hidden, while LocalId stays visible.
        QVERIFY(header->isSectionHidden(cidColumn));
        QVERIFY(!header->isSectionHidden(qv::fieldColumn(source, "LocalId")));
        // The date-time columns show the whole time of day.
        for (const char *field : {configdb::field::kRequest, configdb::field::kAnswer}) {
            const int column = qv::fieldColumn(source, field);
            const QString shown = grid->view()->model()->index(0, column).data().toString();
            // At least 19 characters and a section wider than the text means the time of day is
            // shown to the second and not cut off.
            QVERIFY2(shown.size() >= 19, qPrintable(shown));
            QVERIFY2(header->sectionSize(column) > grid->view()->fontMetrics().horizontalAdvance(shown), field);
        }

        // Grouping replaces the view's model with a tree whose root rows are the groups, so `tree`
        // is fetched afresh afterwards.
        grid->groupBy(qv::fieldColumn(source, configdb::field::kIpAddress));
        QAbstractItemModel *tree = grid->view()->model();
        QCOMPARE(tree->rowCount(), 2);
        // Group and footer texts stand in the column shown first.
        const int shownFirst = header->logicalIndex(0);
        const QModelIndex first = tree->index(0, shownFirst);
        QCOMPARE(first.data().toString(), QStringLiteral("IP-Adresse: 10.0.0.1"));
        QCOMPARE(tree->index(tree->rowCount(tree->index(0, 0)) - 1, shownFirst, tree->index(0, 0)).data().toString(),
                 QStringLiteral("Anzahl: 2"));
        // The hidden CId column must stay hidden after grouping rebuilds the tree.
        QVERIFY(header->isSectionHidden(cidColumn)); // kept through the rebuild
        grid->view()->expandAll();
        grid->view()->resizeColumnToContents(header->logicalIndex(0));
        // A fixed form size makes the saved screenshot the same size on every run.
        kfg.form->resize(1000, 640);
        QApplication::processEvents(); // the navigator's info panel takes the width of its text
        // Creates the screenshot folder if it is missing, so the save below can succeed on a fresh
        // build tree.
        QDir().mkpath(QStringLiteral(VUND_SCREENSHOT_DIR));
        QVERIFY(kfg.form->grab().save(QStringLiteral(VUND_SCREENSHOT_DIR "/traffic_grouped_by_address.png")));

        // Only one grouping column is wanted for the date check, so the address grouping is
        // removed first.
        grid->ungroup(qv::fieldColumn(source, configdb::field::kIpAddress));
        grid->groupBy(qv::fieldColumn(source, configdb::field::kRequest));
        // Grouping by a date-time column groups by day, today before yesterday: CId 3 and 1 under
        // "Heute", CId 2 under "Gestern".
        QCOMPARE(tree->index(0, shownFirst).data().toString(), QStringLiteral("Request: Heute"));
        QCOMPARE(tree->index(1, shownFirst).data().toString(), QStringLiteral("Request: Gestern"));

        // Leaving the log page closes the traffic table again.
        pages->setCurrentIndex(0);
        QVERIFY(!kfg.dm.TabLdapTraffic->isOpen());

        // Unticked while the page is in front: the tab goes, the table stays open until
        // the next page change.
        pages->setCurrentWidget(logPage);
        QVERIFY(kfg.dm.TabLdapTraffic->isOpen());
        box->click();
        QTRY_VERIFY(!pages->isTabVisible(pages->indexOf(logPage)));
        pages->setCurrentIndex(0);
        QVERIFY(!kfg.dm.TabLdapTraffic->isOpen());
    }

    // The address test answers about the row pending in the access-list grid: one added
    // with the navigator and ended with Enter, or still in its cell editor.
    void addressTestPostsPendingGridRow_data()
    {
        // Two rows per engine: the new pattern either committed with Enter or still open in its
        // cell editor when the check runs.
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<bool>("enterPressed");
        for (auto engine : qv::testing::allEngines()) {
            const QString name = qv::testing::engineName(engine);
            QTest::newRow(qPrintable(name + QStringLiteral(" enter pressed"))) << engine << true;
            QTest::newRow(qPrintable(name + QStringLiteral(" editor open"))) << engine << false;
        }
    }
    // Inserts a row through the navigator, types a pattern and runs the check. The check must post
    // the pending row and answer with it in place.
    void addressTestPostsPendingGridRow()
    {
        QFETCH(bool, enterPressed);
        KFG_FIXTURE(kfg);
        kfg.start();
        auto *grid = kfg.control<QTableView>("cxGridIpAccLocal");
        kfg.control<qv::DbNavigator>("cxGridIpAccLocalNavigator")->button(qv::DbNavigator::Insert)->click();
        // QPointer because Enter can delete the editor; the wait below accepts either a deleted or
        // a hidden editor.
        QPointer<QLineEdit> editor = grid->viewport()->findChild<QLineEdit *>();
        QVERIFY(editor);
        // The C++ literal types the five characters ^10\. — an anchored pattern that matches
        // 10.1.2.3.
        QTest::keyClicks(editor, QStringLiteral("^10\\."));
        if (enterPressed) {
            QTest::keyClick(editor, Qt::Key_Return);
            QTRY_VERIFY(!editor || !editor->isVisible());
        }
        kfg.control<QLineEdit>("EdiIpToVerify")->setText(QStringLiteral("10.1.2.3"));
        kfg.control<QPushButton>("ButIpToVerify")->click();
        QCOMPARE(kfg.reporter.messages.size(), 1);
        // The new row has no profile, so the verdict ends with a full stop instead of naming a
        // profile.
        QCOMPARE(kfg.reporter.messages[0].text, QStringLiteral("Diese IP-Adresse würde akzeptiert."));
        // The pattern is in the database, the table has left insert or edit state, and the grid's
        // current row still shows it.
        QCOMPARE(kfg.stored(configdb::kMIpAccLocal, configdb::field::kIpAddress).toString(), QStringLiteral("^10\\."));
        QCOMPARE(kfg.dm.TabIpAccLocal->state(), qv::DbTable::State::Browse);
        QCOMPARE(grid->model()->index(grid->currentIndex().row(), 0).data().toString(), QStringLiteral("^10\\."));
    }

    // A traffic log longer than one fetch of the engine: the page shows every row, newest
    // first and focused, the navigator counts and reaches them all, grouping keeps them.
    // The times of opening the page and of grouping by address go to the test log.
    void trafficPageShowsEveryRow_data()
    {
        // Each engine runs with 300 and with 50000 rows.
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<int>("rows");
        for (auto engine : qv::testing::allEngines())
            for (int rows : {300, 50000})
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(qv::testing::engineName(engine)).arg(rows)))
                    << engine << rows;
    }
    // Loads many traffic rows, opens the page and checks order, focus, navigator reach and
    // grouping totals. It logs how long opening and grouping took.
    void trafficPageShowsEveryRow()
    {
        QFETCH(int, rows);
        KFG_FIXTURE(kfg);
        kfg.start();
        const QDateTime newest = QDateTime::currentDateTime().addSecs(-60);
        addTrafficRows(kfg.dm, rows, QDateTime(newest.date(), QTime(newest.time().hour(), newest.time().minute())), 50);
        kfg.control<QCheckBox>("DBCBLog")->click();
        auto *pages = kfg.control<QTabWidget>("PCLdap");
        QTRY_VERIFY(pages->isTabVisible(pages->indexOf(kfg.control("TSRequest"))));

        QElapsedTimer clock;
        // The timed span covers the page switch plus the pending events it posts.
        clock.start();
        pages->setCurrentWidget(kfg.control("TSRequest"));
        QApplication::processEvents();
        const qint64 openMs = clock.elapsed();
        auto *grid = kfg.control<qv::GroupingGrid>("cxGridRequest");
        QAbstractItemModel *source = grid->groupingModel()->sourceModel();
        QAbstractItemModel *tree = grid->view()->model();
        const int cid = qv::fieldColumn(source, configdb::field::kCId);
        // Both the table model and the ungrouped, flat tree must hold every row, not just a first
        // fetch.
        QCOMPARE(source->rowCount(), rows);
        QCOMPARE(tree->rowCount(), rows);
        // CId r is the r-th newest row, so tree row r must map to the source row with CId r. The
        // loop stops at the first mismatch.
        for (int row = 0; row < rows; ++row) {
            const int sourceRow = tree->index(row, 0).data(qv::GroupingModel::SourceRowRole).toInt();
            if (source->index(sourceRow, cid).data().toInt() != row)
                QFAIL(qPrintable(QStringLiteral("row %1 is not the %1th newest").arg(row)));
        }
        // Focus starts on the newest row, CId 0.
        QCOMPARE(source->index(grid->currentSourceRow(), cid).data().toInt(), 0);
        const QString all = QString::number(rows);
        QCOMPARE(infoPanel(kfg, "cxGridRequestNavigator"), QStringLiteral("Datensatz 1 von ") + all);
        auto *navigator = kfg.control<qv::DbNavigator>("cxGridRequestNavigator");
        // Last must reach the oldest row, CId rows-1, and disable Next.
        navigator->button(qv::DbNavigator::Last)->click();
        QCOMPARE(infoPanel(kfg, "cxGridRequestNavigator"), QStringLiteral("Datensatz %1 von %1").arg(rows));
        QCOMPARE(source->index(grid->currentSourceRow(), cid).data().toInt(), rows - 1);
        QVERIFY(!navigator->button(qv::DbNavigator::Next)->isEnabled());
        // Returns to the first row so the focus check after grouping expects CId 0.
        navigator->button(qv::DbNavigator::First)->click();

        clock.restart();
        grid->groupBy(qv::fieldColumn(source, configdb::field::kIpAddress));
        QApplication::processEvents();
        const qint64 groupMs = clock.elapsed();
        // One group per address: 6 rows each for 300 rows, and 1000 each for 50000.
        QCOMPARE(tree->rowCount(), 50);
        int grouped = 0;
        for (int group = 0; group < tree->rowCount(); ++group)
            grouped += tree->index(group, 0).data(qv::GroupingModel::RowCountRole).toInt();
        QCOMPARE(grouped, rows);
        QCOMPARE(source->index(grid->currentSourceRow(), cid).data().toInt(), 0); // still focused
        QCOMPARE(infoPanel(kfg, "cxGridRequestNavigator"), QStringLiteral("Datensatz 1 von ") + all);
        qInfo("%s, %d traffic rows: page opened in %lld ms, grouped by address in %lld ms",
              qPrintable(qv::testing::engineName(kfg.test->engine())), rows, openMs, groupMs);
    }

    // The grouped view as a user opens it: marks and indentation in the first shown
    // column, every group open, captions whole across the row; the navigator walks the
    // rows across the groups and refreshes keeping the focused row.
    void groupedTrafficView_data() { qv::testing::addEngineRows(); }
    // Three rows one second apart, with CId 3 the newest. Only CId 2 gets the long search string,
    // used later for the caption check.
    void groupedTrafficView()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        const QDateTime now = QDateTime::currentDateTime();
        const QDateTime today = now.time() < QTime(0, 2) ? now : now.addSecs(-60);
        const QString longSearch = QStringLiteral("(|(sn=Meierhof*)(givenName=Meierh*))");
        for (const auto &[address, cid] : QList<QPair<QString, int>>{
                 {QStringLiteral("10.0.0.1"), 1}, {QStringLiteral("10.0.0.2"), 2}, {QStringLiteral("10.0.0.1"), 3}}) {
            qv::DbTable traffic(kfg.dm.Database, QLatin1String(configdb::kMLdapTraffic));
            traffic.open();
            traffic.appendRecord({QVariant(), address, cid, 1, 0, today.addSecs(cid), today.addSecs(cid), 5,
                                  cid == 2 ? longSearch : QStringLiteral("(sn=M*)"), 3});
        }
        kfg.control<QCheckBox>("DBCBLog")->click();
        auto *pages = kfg.control<QTabWidget>("PCLdap");
        QTRY_VERIFY(pages->isTabVisible(pages->indexOf(kfg.control("TSRequest"))));
        pages->setCurrentWidget(kfg.control("TSRequest"));
        auto *grid = kfg.control<qv::GroupingGrid>("cxGridRequest");
        auto *navigator = kfg.control<qv::DbNavigator>("cxGridRequestNavigator");
        // The traffic log only offers browsing: the editing buttons are hidden, and movement and
        // refresh stay visible.
        for (auto which : {qv::DbNavigator::Insert, qv::DbNavigator::Delete, qv::DbNavigator::Edit,
                           qv::DbNavigator::Post, qv::DbNavigator::Cancel})
            QVERIFY(navigator->button(which)->isHidden());
        for (auto which : {qv::DbNavigator::First, qv::DbNavigator::Prior, qv::DbNavigator::Next, qv::DbNavigator::Last,
                           qv::DbNavigator::Refresh})
            QVERIFY(!navigator->button(which)->isHidden());
        QAbstractItemModel *source = grid->groupingModel()->sourceModel();
        QTreeView *view = grid->view();
        QAbstractItemModel *tree = view->model();
        const int cid = qv::fieldColumn(source, configdb::field::kCId);
        const int request = qv::fieldColumn(source, configdb::field::kRequest);
        const auto focusedCid = [&] { return source->index(grid->currentSourceRow(), cid).data().toInt(); };
        QCOMPARE(focusedCid(), 3);
        // Next goes one step older, from CId 3 to 2.
        navigator->button(qv::DbNavigator::Next)->click();
        QCOMPARE(focusedCid(), 2);

        grid->groupBy(qv::fieldColumn(source, configdb::field::kIpAddress));
        QVERIFY(view->rootIsDecorated());
        QCOMPARE(focusedCid(), 2);
        QCOMPARE(infoPanel(kfg, "cxGridRequestNavigator"), QStringLiteral("Datensatz 3 von 3"));
        for (int group = 0; group < tree->rowCount(); ++group)
            QVERIFY(view->isExpanded(tree->index(group, 0)));
        // The rows stand indented under their group, in the column shown first.
        const QModelIndex firstRow = tree->index(0, request, tree->index(0, 0));
        QVERIFY(view->visualRect(firstRow).left()
                >= view->header()->sectionViewportPosition(request) + view->indentation());
        // Prior and next cross from group to group: 10.0.0.1 holds 3 and 1, 10.0.0.2 holds 2.
        navigator->button(qv::DbNavigator::Prior)->click();
        QCOMPARE(focusedCid(), 1);
        QCOMPARE(infoPanel(kfg, "cxGridRequestNavigator"), QStringLiteral("Datensatz 2 von 3"));
        navigator->button(qv::DbNavigator::Next)->click();
        QCOMPARE(focusedCid(), 2);

        // A caption longer than the first column runs on over the next columns.
        grid->ungroup(qv::fieldColumn(source, configdb::field::kIpAddress));
        // With search-string grouping, CId 2's long filter becomes a caption wider than the first
        // column.
        grid->groupBy(qv::fieldColumn(source, configdb::field::kSearchString));
        kfg.form->resize(1000, 640);
        QApplication::processEvents();
        int longGroup = 0;
        // Finds the group whose caption holds the long filter; the loop ends at rowCount when none
        // does, which the next check catches.
        while (longGroup < tree->rowCount() && !tree->index(longGroup, request).data().toString().contains(longSearch))
            ++longGroup;
        QVERIFY(longGroup < tree->rowCount());
        const QRect caption = view->visualRect(tree->index(longGroup, request));
        const int second = view->header()->logicalIndex(1);
        // The rectangle covers the second visual column on the caption's line, 4 px in from each
        // side, so dark pixels there are caption text.
        const QRect beyond(view->header()->sectionViewportPosition(second) + 4, caption.top(),
                           view->header()->sectionSize(second) - 8, caption.height());
        QVERIFY2(darkPixels(view, beyond) > 20, "the group caption stops at the first column");

        // Refresh reads rows another program wrote and keeps the focused one.
        addTraffic(kfg.dm, QStringLiteral("10.0.0.9"), today.addSecs(-600), 4);
        navigator->button(qv::DbNavigator::Refresh)->click();
        // Word 3 of "Datensatz n von m" is the total, which must now be 4.
        QCOMPARE(infoPanel(kfg, "cxGridRequestNavigator").section(QLatin1Char(' '), 3), QStringLiteral("4"));
        QCOMPARE(focusedCid(), 2);
        QVERIFY(kfg.reporter.messages.isEmpty());
    }

    // A click on a header sorts the traffic by that column, a second reverses; it is a
    // view: the table model keeps its rows. Grouping works on the sorted rows and keeps
    // every one; after grouping the focused row is in view; a refresh keeps the focused
    // request by its id when other rows went meanwhile.
    void sortingGroupingAndTheFocusedRequest_data() { qv::testing::addEngineRows(); }
    void sortingGroupingAndTheFocusedRequest()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        // 120 rows over 4 addresses gives 30 per address.
        const int rows = 120;
        addTrafficRows(kfg.dm, rows, QDateTime::currentDateTime().addSecs(-5), 4);
        // Sets Delay to CId*37 mod 50, e.g. CId 1 to 37 and CId 2 to 24. Delays then lie in 0..49
        // in an order unlike CId, so sorting by Delay is visible.
        kfg.sql(QStringLiteral("UPDATE %1 SET %2 = MOD(%3 * 37, 50)")
                    .arg(kfg.dm.Database->quotedName(QLatin1String(configdb::kMLdapTraffic)),
                         kfg.dm.Database->quotedName(QLatin1String(configdb::field::kDelay)),
                         kfg.dm.Database->quotedName(QLatin1String(configdb::field::kCId))));
        kfg.control<QCheckBox>("DBCBLog")->click();
        auto *pages = kfg.control<QTabWidget>("PCLdap");
        QTRY_VERIFY(pages->isTabVisible(pages->indexOf(kfg.control("TSRequest"))));
        pages->setCurrentWidget(kfg.control("TSRequest"));
        auto *grid = kfg.control<qv::GroupingGrid>("cxGridRequest");
        auto *navigator = kfg.control<qv::DbNavigator>("cxGridRequestNavigator");
        qv::GroupingModel *grouping = grid->groupingModel();
        QAbstractItemModel *source = grouping->sourceModel();
        QHeaderView *header = grid->view()->header();
        const int delay = qv::fieldColumn(source, configdb::field::kDelay);
        const int cid = qv::fieldColumn(source, configdb::field::kCId);
        // Lists the Delay of each row in shown order, read through the grouping model's mapping to
        // source rows.
        const auto shownDelays = [&] {
            QList<int> values;
            for (int i = 0; i < grouping->shownRowCount(); ++i)
                values << source->index(grouping->sourceRowAt(i), delay).data().toInt();
            return values;
        };
        // Clicks the middle of the column's header section, as a user would.
        const auto clickHeader = [&](int column) {
            const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                            header->height() / 2);
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
        };
        // Saved to show later that sorting leaves the table model's row order untouched.
        const QVariant firstInTable = source->index(0, cid).data();

        clickHeader(delay);
        QList<int> delays = shownDelays();
        QCOMPARE(delays.size(), rows);
        QVERIFY(std::is_sorted(delays.begin(), delays.end()));
        // First below last proves the delays are not all equal, so the sort did something.
        QVERIFY(delays.first() < delays.last());
        QCOMPARE(header->sortIndicatorSection(), delay);
        QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
        navigator->button(qv::DbNavigator::First)->click();
        // After an ascending sort, First focuses the smallest delay.
        QCOMPARE(source->index(grid->currentSourceRow(), delay).data().toInt(), delays.first());
        clickHeader(delay);
        delays = shownDelays();
        QVERIFY(std::is_sorted(delays.rbegin(), delays.rend()));
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(source->index(0, cid).data(), firstInTable);

        // Grouped by address after sorting: every row, sorted within each group. The
        // focused row is the one the grouped view shows last: grouping scrolls it to the
        // foot of the view, where a view that shrinks as it settles (the first column
        // widens by the indentation, and a horizontal scroll bar comes) would lose it.
        QTreeView *view = grid->view();
        // The focused row's rectangle in the first visual column, where the data row is drawn.
        const auto focusedRect = [&] {
            return view->visualRect(view->currentIndex().siblingAtColumn(header->logicalIndex(0)));
        };
        // Walks the tree from the bottom and returns the source row of the last data row, skipping
        // footer nodes. It returns -1 if no data row exists.
        const auto lastRowOfTheTree = [&] {
            QAbstractItemModel *tree = view->model();
            for (int group = tree->rowCount() - 1; group >= 0; --group) {
                const QModelIndex parent = tree->index(group, 0);
                for (int row = tree->rowCount(parent) - 1; row >= 0; --row) {
                    const QModelIndex at = tree->index(row, 0, parent);
                    if (at.data(qv::GroupingModel::NodeKindRole).toInt() == int(qv::GroupingModel::NodeKind::Row))
                        return at.data(qv::GroupingModel::SourceRowRole).toInt();
                }
            }
            return -1;
        };
        const int address = qv::fieldColumn(source, configdb::field::kIpAddress);
        // Groups once only to learn which row the grouped view shows last, then ungroups and
        // focuses that row before grouping again.
        grid->groupBy(address);
        const int shownLast = lastRowOfTheTree();
        grid->ungroup(address);
        QVERIFY(shownLast >= 0);
        grid->setCurrentSourceRow(shownLast);
        QApplication::processEvents();
        grid->groupBy(address);
        QCOMPARE(grouping->shownRowCount(), rows);
        QAbstractItemModel *tree = view->model();
        // Four addresses give four groups, each with 30 rows in descending delay order, since the
        // descending sort still holds.
        QCOMPARE(tree->rowCount(), 4);
        for (int group = 0; group < tree->rowCount(); ++group) {
            const QModelIndex parent = tree->index(group, 0);
            QList<int> inGroup;
            for (int row = 0; row < tree->rowCount(parent); ++row) {
                const QModelIndex at = tree->index(row, 0, parent);
                if (at.data(qv::GroupingModel::NodeKindRole).toInt() == int(qv::GroupingModel::NodeKind::Row))
                    inGroup << source->index(at.data(qv::GroupingModel::SourceRowRole).toInt(), delay).data().toInt();
            }
            QCOMPARE(inGroup.size(), rows / 4);
            QVERIFY(std::is_sorted(inGroup.rbegin(), inGroup.rend()));
        }
        const auto focusedRowShown = [&] {
            const QRect row = focusedRect();
            return row.isValid() && row.top() >= 0 && row.bottom() < view->viewport()->height();
        };
        // QTRY because the view settles over several events before the focused row's final place
        // is known.
        QTRY_VERIFY2(focusedRowShown(), "the focused row is out of view");

        // Rows before the focused one in the table go; refresh keeps the request.
        int row100 = 0;
        while (source->index(row100, cid).data().toInt() != 100)
            ++row100;
        grid->setCurrentSourceRow(row100);
        const QVariant focused = source->index(grid->currentSourceRow(), cid).data();
        // Removes CId 0..29, 30 rows, behind the open table.
        kfg.sql(QStringLiteral("DELETE FROM %1 WHERE %2 < 30")
                    .arg(kfg.dm.Database->quotedName(QLatin1String(configdb::kMLdapTraffic)),
                         kfg.dm.Database->quotedName(QLatin1String(configdb::field::kCId))));
        navigator->button(qv::DbNavigator::Refresh)->click();
        // After the refresh 90 rows show, and focus is found again by its CId even though its row
        // number has moved.
        QCOMPARE(grouping->shownRowCount(), rows - 30);
        QCOMPARE(source->index(grid->currentSourceRow(), cid).data(), focused);
        QVERIFY(kfg.reporter.messages.isEmpty());
    }

    void aboutBoxAndTelnetWindow_data() { qv::testing::addEngineRows(); }
    // Opens the about box twice, checking its title and that closing it clears DFInfo; then checks
    // the telnet window is docked and goes away with the form.
    void aboutBoxAndTelnetWindow()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        for (int press = 0; press < 2; ++press) {
            QString title;
            // A zero timer fires in the event loop the about box runs inside click(). That is how
            // the title is read and the box closed before click() returns. A failed QVERIFY here
            // only leaves the lambda.
            QTimer::singleShot(0, [&] {
                QVERIFY(DFInfo);
                title = DFInfo->findChild<QLabel *>("LabFileDescription")->text();
                DFInfo->findChild<QPushButton *>("BBtnSchliessen")->click();
            });
            kfg.control<QToolButton>("TBInfo")->click();
            QCOMPARE(title, QStringLiteral("Quorvalis® - VUND-Konfiguration"));
            // The global pointer must be null after closing, so the second press opens a fresh
            // box.
            QCOMPARE(DFInfo, nullptr);
        }

        auto *client = kfg.control<QTabWidget>("PCClient");
        QVERIFY(FLTelnet);
        // The telnet window is docked as the second tab of the client tab widget.
        QCOMPARE(client->indexOf(FLTelnet), 1);
        // A QPointer notices the window's deletion, which may come later than close(), hence QTRY.
        QPointer<TFLTelnet> telnet = FLTelnet;
        QVERIFY(kfg.form->close());
        QTRY_VERIFY(telnet.isNull());
        QCOMPARE(FLTelnet, nullptr);
    }
};

// Creates the application and runs every slot; the moc include is needed because the Q_OBJECT
// class lives in this .cpp.
QTEST_MAIN(TestVundKfgLog)
#include "tst_vundkfglog.moc"
