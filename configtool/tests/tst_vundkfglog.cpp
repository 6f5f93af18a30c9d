// The main window's address test, traffic page, about box button and docked telnet
// window, once per engine.
#include "kfgtestutil.h"

#include "dbgrid.h"
#include "dbtable.h"
#include "dinfo.h"
#include "groupinggrid.h"
#include "groupingmodel.h"
#include "ltelnet.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlTableModel>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>

namespace {

void addTraffic(TDMDBIsam &dm, const QString &address, const QDateTime &request, int cid)
{
    qv::DbTable traffic(dm.Database, QStringLiteral("MLdapTraffic"));
    traffic.open();
    traffic.appendRecord({QVariant(), address, cid, 1, 0, request, request.addMSecs(5), 5, QStringLiteral("(sn=M*)"), 3});
}

} // namespace

class TestVundKfgLog : public QObject
{
    Q_OBJECT

private slots:
    void addressTest_data() { qv::testing::addEngineRows(); }
    void addressTest()
    {
        FRESH_DATABASE(test);
        Kfg kfg;
        kfg.start();
        QCOMPARE(kfg.control<QLineEdit>("EdiIpToVerify")->text(), QStringLiteral("192.168.1.1"));
        for (const auto &[pattern, profile] : QList<QPair<QString, QString>>{
                 {QStringLiteral("10.0."), QStringLiteral("A")},
                 {QStringLiteral("10."), QStringLiteral("B")},
                 {QStringLiteral("172.16."), QString()}})
            kfg.dm.TabIpAccLocal->appendRecord({pattern, QVariant(), profile});
        kfg.dm.TabIpAccLocal->model()->select();
        auto *grid = kfg.control<QTableView>("cxGridIpAccLocal");
        const auto currentPattern = [&] {
            return grid->model()->index(grid->currentIndex().row(), qv::fieldColumn(grid->model(), "IpAddress")).data().toString();
        };

        kfg.control<QLineEdit>("EdiIpToVerify")->setText(QStringLiteral("10.0.0.1"));
        kfg.control<QPushButton>("ButIpToVerify")->click();
        QCOMPARE(kfg.reporter.messages.last().text,
                 QStringLiteral("Diese IP-Adresse würde akzeptiert!\n\nWenn aktiv, unter Verwendung des\n"
                                "Konverter-Profils: <B>"));
        QCOMPARE(currentPattern(), QStringLiteral("10."));

        kfg.control<QLineEdit>("EdiIpToVerify")->setText(QStringLiteral("8.8.8.8"));
        kfg.control<QPushButton>("ButIpToVerify")->click();
        QCOMPARE(kfg.reporter.messages.last().text, QStringLiteral("Diese IP-Adresse würde abgelehnt."));
        QCOMPARE(kfg.reporter.messages.last().icon, qv::MsgIcon::Error);
        QCOMPARE(currentPattern(), QStringLiteral("172.16."));

        // A pattern that does not compile: the error display, no report of the test.
        kfg.dm.TabIpAccLocal->appendRecord({QStringLiteral("("), QVariant(), QString()});
        kfg.reporter.messages.clear();
        kfg.control<QPushButton>("ButIpToVerify")->click();
        QCOMPARE(kfg.reporter.messages.size(), 1);
        QCOMPARE(kfg.reporter.messages.at(0).icon, qv::MsgIcon::Error);
        QVERIFY(kfg.reporter.messages.at(0).text.contains(QLatin1String("\"(\"")));
    }

    void trafficPage_data() { qv::testing::addEngineRows(); }
    void trafficPage()
    {
        FRESH_DATABASE(test);
        Kfg kfg;
        kfg.start();
        auto *pages = kfg.control<QTabWidget>("PCLdap");
        QWidget *logPage = kfg.control("TSRequest");
        auto *box = kfg.control<QCheckBox>("DBCBLog");
        QTRY_COMPARE(box->text(), QStringLiteral("Log [deaktiviert]"));
        QVERIFY(!pages->isTabVisible(pages->indexOf(logPage)));

        const QDateTime now = QDateTime::currentDateTime();
        const QDateTime today = now.time() < QTime(0, 2) ? now : now.addSecs(-60);
        addTraffic(kfg.dm, QStringLiteral("10.0.0.1"), today.addSecs(-30), 1);
        addTraffic(kfg.dm, QStringLiteral("10.0.0.2"), now.addDays(-1), 2);
        addTraffic(kfg.dm, QStringLiteral("10.0.0.1"), today, 3);

        box->click();
        QTRY_COMPARE(box->text(), QStringLiteral("Log [aktiviert]"));
        QVERIFY(pages->isTabVisible(pages->indexOf(logPage)));
        QVERIFY(!kfg.dm.TabLdapTraffic->isOpen());

        pages->setCurrentWidget(logPage);
        QVERIFY(kfg.dm.TabLdapTraffic->isOpen());
        auto *grid = kfg.control<GroupingGrid>("cxGridRequest");
        QAbstractItemModel *source = grid->groupingModel()->sourceModel();
        const int cidColumn = qv::fieldColumn(source, "CId");
        QCOMPARE(source->index(grid->currentSourceRow(), cidColumn).data().toInt(), 3); // the newest
        QHeaderView *header = grid->view()->header();
        QCOMPARE(header->logicalIndex(0), qv::fieldColumn(source, "Request"));
        QCOMPARE(header->logicalIndex(1), qv::fieldColumn(source, "IpAddress"));
        QCOMPARE(grid->groupingModel()->headerData(header->logicalIndex(1), Qt::Horizontal).toString(),
                 QStringLiteral("IP-Adresse"));
        QCOMPARE(grid->groupingModel()->headerData(header->logicalIndex(5), Qt::Horizontal).toString(),
                 QStringLiteral("Match"));
        QVERIFY(header->isSectionHidden(cidColumn));
        QVERIFY(!header->isSectionHidden(qv::fieldColumn(source, "LocalId")));
        // The date-time columns show the whole time of day.
        for (const char *field : {"Request", "Answer"}) {
            const int column = qv::fieldColumn(source, field);
            const QString shown = grid->view()->model()->index(0, column).data().toString();
            QVERIFY2(shown.size() >= 19, qPrintable(shown));
            QVERIFY2(header->sectionSize(column) > grid->view()->fontMetrics().horizontalAdvance(shown), field);
        }

        grid->groupBy(qv::fieldColumn(source, "IpAddress"));
        QAbstractItemModel *tree = grid->view()->model();
        QCOMPARE(tree->rowCount(), 2);
        // Group and footer texts stand in the column shown first.
        const int shownFirst = header->logicalIndex(0);
        const QModelIndex first = tree->index(0, shownFirst);
        QCOMPARE(first.data().toString(), QStringLiteral("IP-Adresse: 10.0.0.1"));
        QCOMPARE(tree->index(tree->rowCount(tree->index(0, 0)) - 1, shownFirst, tree->index(0, 0)).data().toString(),
                 QStringLiteral("Anzahl: 2"));
        QVERIFY(header->isSectionHidden(cidColumn)); // kept through the rebuild
        grid->view()->expandAll();
        grid->view()->resizeColumnToContents(header->logicalIndex(0));
        kfg.form->resize(1000, 640);
        QDir().mkpath(QStringLiteral(VUND_SCREENSHOT_DIR));
        QVERIFY(kfg.form->grab().save(QStringLiteral(VUND_SCREENSHOT_DIR "/traffic_grouped_by_address.png")));

        grid->ungroup(qv::fieldColumn(source, "IpAddress"));
        grid->groupBy(qv::fieldColumn(source, "Request"));
        QCOMPARE(tree->index(0, shownFirst).data().toString(), QStringLiteral("Request: Heute"));
        QCOMPARE(tree->index(1, shownFirst).data().toString(), QStringLiteral("Request: Gestern"));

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

    void aboutBoxAndTelnetWindow_data() { qv::testing::addEngineRows(); }
    void aboutBoxAndTelnetWindow()
    {
        FRESH_DATABASE(test);
        Kfg kfg;
        kfg.start();
        for (int press = 0; press < 2; ++press) {
            QString title;
            QTimer::singleShot(0, [&] {
                QVERIFY(DFInfo);
                title = DFInfo->findChild<QLabel *>("LabFileDescription")->text();
                DFInfo->findChild<QPushButton *>("BBtnSchliessen")->click();
            });
            kfg.control<QToolButton>("TBInfo")->click();
            QCOMPARE(title, QStringLiteral("Quorvalis® - VUND-Konfiguration"));
            QCOMPARE(DFInfo, nullptr);
        }

        auto *client = kfg.control<QTabWidget>("PCClient");
        QVERIFY(FLTelnet);
        QCOMPARE(client->indexOf(FLTelnet), 1);
        QPointer<TFLTelnet> telnet = FLTelnet;
        QVERIFY(kfg.form->close());
        QTRY_VERIFY(telnet.isNull());
        QCOMPARE(FLTelnet, nullptr);
    }
};

QTEST_MAIN(TestVundKfgLog)
#include "tst_vundkfglog.moc"
