// The grouping grid as the user works it: a header dropped into the group-by box
// groups the rows, the box's button ends the grouping.
#include "groupinggrid.h"
#include "groupingmodel.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QStandardItemModel>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>

// Builds a three-row traffic table, groups it through a simulated header drop onto the group-by
// box, then ungroups it with the box's button.
class TestGroupingGrid : public QObject
{
    Q_OBJECT

private slots:
    void dropGroupsAndButtonUngroups()
    {
        QStandardItemModel traffic(0, 2);
        traffic.setHorizontalHeaderLabels({QStringLiteral("Request"), QStringLiteral("IP-Adresse")});
        const QDateTime now = QDateTime::currentDateTime();
        for (const auto &[minutesAgo, address] : QList<QPair<int, QString>>{
                 {1, QStringLiteral("10.0.0.1")}, {2, QStringLiteral("10.0.0.2")}, {3, QStringLiteral("10.0.0.1")}}) {
            auto *request = new QStandardItem;
            request->setData(now.addSecs(-60 * minutesAgo), Qt::EditRole);
            traffic.appendRow({request, new QStandardItem(address)});
        }
        qv::GroupingGrid grid;
        grid.setSourceModel(&traffic);
        grid.resize(500, 300);
        grid.show();

        QMimeData mime;
        // The payload is the source column number as text: "1" is the address column.
        mime.setData(QLatin1String(qv::GroupByBox::kColumnMimeType), "1");
        // What a header dragged onto the box delivers.
        QDragEnterEvent enter(QPoint(10, 10), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        // The box has to accept the enter event before a drop is delivered, so acceptance is
        // checked first.
        QApplication::sendEvent(grid.groupByBox(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(grid.groupByBox(), &drop);
        QCOMPARE(grid.groupingModel()->groupColumns(), QList<int>{1});
        QCOMPARE(grid.view()->model()->rowCount(), 2);
        QCOMPARE(grid.view()->model()->index(0, 0).data().toString(), QStringLiteral("IP-Adresse: 10.0.0.1"));

        // Source row 2 sits in the first group, so making it current must unfold that group.
        grid.setCurrentSourceRow(2);
        QCOMPARE(grid.currentSourceRow(), 2);
        QVERIFY(grid.view()->isExpanded(grid.view()->model()->index(0, 0)));

        auto *button = grid.groupByBox()->findChild<QToolButton *>();
        QVERIFY(button);
        QVERIFY(button->text().startsWith(QLatin1String("IP-Adresse")));
        // The button removes its column from the grouping; with no group columns left, the tree
        // shows the three source rows flat again.
        button->click();
        QVERIFY(grid.groupingModel()->groupColumns().isEmpty());
        QCOMPARE(grid.view()->model()->rowCount(), 3);
    }
};

QTEST_MAIN(TestGroupingGrid)
#include "tst_groupinggrid.moc"
