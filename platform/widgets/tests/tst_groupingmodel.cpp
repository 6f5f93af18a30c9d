/*
 * Checks qv::relativeDateGroup and qv::GroupingModel against a small table of request time,
 * address and delay held in a QStandardItemModel. The grouping model gets the table through
 * setSourceModel and is shaped by setSortColumn and setGroupColumns. The tests then read back
 * either flat rows or a tree of group nodes, where each group ends in a footer. The NodeKind,
 * RowCount and SourceRow roles tell the nodes apart and lead back to source rows.
 */
#include "groupingmodel.h"

#include <QStandardItemModel>
#include <QtTest>

namespace {

constexpr int kRequest = 0;
constexpr int kIpAddress = 1;
constexpr int kDelay = 2;
// This is the fixed reference day, so the captions never depend on the clock. The expected rows
// treat Monday 14 December as the first day of its week.
const QDate kToday(2026, 12, 16); // a Wednesday

// A traffic-like table: request time, address, delay.
struct Traffic
{
    // The model starts empty with three columns. Source row numbers follow the order of the add
    // calls.
    QStandardItemModel model{0, 3};

    Traffic()
    {
        model.setHorizontalHeaderLabels(
            {QStringLiteral("Request"), QStringLiteral("IP-Adresse"), QStringLiteral("Delay (ms)")});
    }
    void add(const QDateTime &request, const QString &address, int delay)
    {
        QList<QStandardItem *> row;
        for (const QVariant &value : {QVariant(request), QVariant(address), QVariant(delay)}) {
            auto *item = new QStandardItem;
            // QStandardItem keeps the edit and display roles as one value, so a plain data() call
            // reads back this QDateTime, QString or int.
            item->setData(value, Qt::EditRole);
            row << item;
        }
        model.appendRow(row);
    }
};

QDateTime at(const QDate &date, int hour)
{
    return QDateTime(date, QTime(hour, 0));
}

qv::GroupingModel::NodeKind kindOf(const QModelIndex &index)
{
    return qv::GroupingModel::NodeKind(index.data(qv::GroupingModel::NodeKindRole).toInt());
}
} // namespace

class TestGroupingModel : public QObject
{
    Q_OBJECT

private slots:
    void relativeDates_data()
    {
        QTest::addColumn<QDate>("value");
        QTest::addColumn<QString>("caption");
        // The rows walk back from the future: the 15th is yesterday, Monday the 14th is this week,
        // the 13th and 7th are last week, and the 6th is this month. November is last month, 31
        // October is this year, 2025 is older, and an invalid date gets '(leer)'.
        QTest::newRow("tomorrow") << kToday.addDays(1) << "Zukunft";
        QTest::newRow("today") << kToday << "Heute";
        QTest::newRow("yesterday") << kToday.addDays(-1) << "Gestern";
        QTest::newRow("Monday of this week") << QDate(2026, 12, 14) << "Diese Woche";
        QTest::newRow("Sunday before") << QDate(2026, 12, 13) << "Letzte Woche";
        QTest::newRow("Monday of last week") << QDate(2026, 12, 7) << "Letzte Woche";
        QTest::newRow("earlier this month") << QDate(2026, 12, 6) << "Dieser Monat";
        QTest::newRow("last month") << QDate(2026, 11, 1) << "Letzter Monat";
        QTest::newRow("this year") << QDate(2026, 10, 31) << "Dieses Jahr";
        QTest::newRow("older") << QDate(2025, 12, 31) << "Älter";
        QTest::newRow("none") << QDate() << "(leer)";
    }
    void relativeDates()
    {
        QFETCH(QDate, value);
        QTEST(qv::relativeDateGroup(value, kToday).caption, "caption");
    }

    // On a Monday, yesterday is last week's Sunday: still "Gestern".
    void yesterdayWinsOverLastWeek()
    {
        QCOMPARE(qv::relativeDateGroup(QDate(2026, 12, 13), QDate(2026, 12, 14)).caption, QStringLiteral("Gestern"));
    }

    // With no group columns the rows stay flat, sorted by time descending. The 10:00, 9:00 and
    // 8:00 rows give delays 2, 3 and 1. Source row 2 is the 9:00 row, so it maps to row 1.
    void flatRowsSortedNewestFirst()
    {
        Traffic traffic;
        traffic.add(at(kToday, 8), QStringLiteral("10.0.0.1"), 1);
        traffic.add(at(kToday, 10), QStringLiteral("10.0.0.2"), 2);
        traffic.add(at(kToday, 9), QStringLiteral("10.0.0.3"), 3);
        qv::GroupingModel grouping;
        grouping.setSourceModel(&traffic.model);
        grouping.setSortColumn(kRequest, Qt::DescendingOrder);
        QCOMPARE(grouping.rowCount(), 3);
        QCOMPARE(grouping.index(0, kDelay).data().toInt(), 2);
        QCOMPARE(grouping.index(1, kDelay).data().toInt(), 3);
        QCOMPARE(grouping.index(2, kDelay).data().toInt(), 1);
        QCOMPARE(grouping.headerData(kIpAddress, Qt::Horizontal).toString(), QStringLiteral("IP-Adresse"));
        QCOMPARE(grouping.indexOfSourceRow(2).row(), 1);
        QVERIFY(!(grouping.flags(grouping.index(0, 0)) & Qt::ItemIsEditable));
    }

    // One group per address, its rows newest first, then a footer with the count.
    void groupsByAddressWithFooterCounts()
    {
        Traffic traffic;
        traffic.add(at(kToday, 8), QStringLiteral("10.0.0.2"), 1);
        traffic.add(at(kToday, 9), QStringLiteral("10.0.0.1"), 2);
        traffic.add(at(kToday, 10), QStringLiteral("10.0.0.2"), 3);
        traffic.add(at(kToday, 11), QStringLiteral("10.0.0.2"), 4);
        qv::GroupingModel grouping;
        grouping.setSourceModel(&traffic.model);
        grouping.setSortColumn(kRequest, Qt::DescendingOrder);
        grouping.setGroupColumns({kIpAddress});

        QCOMPARE(grouping.rowCount(), 2);
        const QModelIndex first = grouping.index(0, 0);
        const QModelIndex second = grouping.index(1, 0);
        QCOMPARE(kindOf(first), qv::GroupingModel::NodeKind::Group);
        QCOMPARE(first.data().toString(), QStringLiteral("IP-Adresse: 10.0.0.1"));
        QCOMPARE(second.data().toString(), QStringLiteral("IP-Adresse: 10.0.0.2"));
        // RowCountRole counts only the data rows, while rowCount below also includes the footer.
        QCOMPARE(second.data(qv::GroupingModel::RowCountRole).toInt(), 3);

        QCOMPARE(grouping.rowCount(second), 4); // three rows and the footer
        QCOMPARE(grouping.index(0, kDelay, second).data().toInt(), 4);
        QCOMPARE(grouping.index(2, kDelay, second).data().toInt(), 1);
        const QModelIndex footer = grouping.index(3, 0, second);
        QCOMPARE(kindOf(footer), qv::GroupingModel::NodeKind::Footer);
        QCOMPARE(footer.data().toString(), QStringLiteral("Anzahl: 3"));
        QCOMPARE(grouping.rowCount(footer), 0);
        QCOMPARE(grouping.index(0, 0, first).parent(), first);
        QCOMPARE(grouping.indexOfSourceRow(0).parent(), second);
        QCOMPARE(grouping.indexOfSourceRow(0).data(qv::GroupingModel::SourceRowRole).toInt(), 0);
    }

    // Date and time values group by their day relative to today, newest group first;
    // a second grouping column nests inside the first.
    void groupsRequestsRelativeToToday()
    {
        Traffic traffic;
        traffic.add(at(kToday.addDays(-1), 23), QStringLiteral("10.0.0.1"), 1);
        traffic.add(at(kToday, 0), QStringLiteral("10.0.0.1"), 2);
        traffic.add(at(kToday, 12), QStringLiteral("10.0.0.2"), 3);
        traffic.add(at(QDate(2020, 1, 1), 12), QStringLiteral("10.0.0.2"), 4);
        qv::GroupingModel grouping;
        grouping.setToday(kToday);
        grouping.setSourceModel(&traffic.model);
        // No sort column is set here, yet the date groups still run newest first. The address
        // column forms groups nested inside each date group.
        grouping.setGroupColumns({kRequest, kIpAddress});

        QCOMPARE(grouping.rowCount(), 3);
        // Yesterday at 23:00 goes to 'Gestern', although it is only an hour before today's
        // midnight row.
        QCOMPARE(grouping.index(0, 0).data().toString(), QStringLiteral("Request: Heute"));
        QCOMPARE(grouping.index(1, 0).data().toString(), QStringLiteral("Request: Gestern"));
        QCOMPARE(grouping.index(2, 0).data().toString(), QStringLiteral("Request: Älter"));
        const QModelIndex today = grouping.index(0, 0);
        QCOMPARE(today.data(qv::GroupingModel::RowCountRole).toInt(), 2);
        QCOMPARE(grouping.rowCount(today), 3); // two address groups and the footer
        QCOMPARE(grouping.index(1, 0, today).data().toString(), QStringLiteral("IP-Adresse: 10.0.0.2"));

        // A changed table rebuilds the tree.
        traffic.add(at(kToday.addDays(-1), 1), QStringLiteral("10.0.0.3"), 5);
        // The new row joins 'Gestern' without any call on the grouping model, which follows rows
        // added to its source.
        QCOMPARE(grouping.index(1, 0).data(qv::GroupingModel::RowCountRole).toInt(), 2);
        grouping.setGroupColumns({});
        // Clearing the group columns turns the tree back into all five rows, flat.
        QCOMPARE(grouping.rowCount(), 5);
    }
};

QTEST_GUILESS_MAIN(TestGroupingModel)
#include "tst_groupingmodel.moc"
