/*
 * Checks the date-time and trace-time text forms with table-driven rows, and checks that day zero
 * prints as the expected date.
 */
#include "datetimetext.h"

#include <QtTest>

class TestDateTimeText : public QObject
{
    Q_OBJECT
private slots:
    void forms_data()
    {
        QTest::addColumn<QDateTime>("value");
        QTest::addColumn<QString>("dateTime");
        QTest::addColumn<QString>("traceTime");
        // The 7 milliseconds are padded to three digits, "007", in the trace form, while the
        // date-time form leaves them out.
        QTest::newRow("afternoon") << QDateTime(QDate(2023, 12, 14), QTime(15, 30, 12, 7)) << "14.12.2023 15:30:12"
                                   << "15:30:12:007";
        QTest::newRow("morning, one-digit parts")
            << QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 42)) << "02.01.2024 03:04:05"
            << "03:04:05:042";
        QTest::newRow("midnight") << QDateTime(QDate(1999, 7, 31), QTime(0, 0)) << "31.07.1999 00:00:00"
                                  << "00:00:00:000";
    }
    void forms()
    {
        QFETCH(QDateTime, value);
        QFETCH(QString, dateTime);
        QFETCH(QString, traceTime);
        QCOMPARE(qv::text::dateTimeText(value), dateTime);
        QCOMPARE(qv::text::traceTimeText(value.time()), traceTime);
    }
    // Formats dayZero through dateTimeText, so the test checks the constructed value and the
    // format pattern together.
    void dayZeroIsTheOldEpoch() { QCOMPARE(qv::text::dateTimeText(qv::text::dayZero()), "30.12.1899 00:00:00"); }
};

QTEST_GUILESS_MAIN(TestDateTimeText)
#include "tst_datetimetext.moc"
