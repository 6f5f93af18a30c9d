/*
 * Data-driven QtTest cases for the TAllgProz helpers: duration and plural texts, clock-time
 * conversions, comma and star edits, splitting at a separator, the report-period setters, and the
 * first day of the next month. Every time-dependent call gets a fixed "now", so the results never
 * depend on the clock.
 */
#include "AllgProz.h"

#include <QtTest>

namespace {
// The fixed reference time; each duration row is measured backwards and forwards from it.
const QDateTime base(QDate(2024, 5, 17), QTime(10, 0, 0));
QDateTime midnight(int y, int m, int d)
{
    return QDateTime(QDate(y, m, d), QTime(0, 0));
}
}

class TestAllgProz : public QObject
{
    Q_OBJECT
    TAllgProz helpers;

private slots:
    void humanReadableDuration_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // The text shows the two largest units, with a year counted as 365 days. For example, 400
        // days is one year of 31,536,000 s plus 35 days, which is 5 weeks: "1 Jahr, 5 Wochen".
        QTest::newRow("now") << 0LL << "0 Sekunden";
        QTest::newRow("one second") << 1LL << "1 Sekunde";
        QTest::newRow("45 seconds") << 45LL << "45 Sekunden";
        QTest::newRow("90 seconds") << 90LL << "1 Minute, 30 Sekunden";
        QTest::newRow("one hour") << 3600LL << "1 Stunde, 0 Minuten";
        QTest::newRow("26 hours") << 26 * 3600LL << "1 Tag, 2 Stunden";
        QTest::newRow("one week") << 7 * 86400LL << "1 Woche, 0 Tage";
        QTest::newRow("8 days") << 8 * 86400LL << "1 Woche, 1 Tag";
        QTest::newRow("400 days") << 400 * 86400LL << "1 Jahr, 5 Wochen";
        QTest::newRow("2 years 3 weeks") << 2 * 31536000LL + 3 * 604800LL << "2 Jahre, 3 Wochen";
    }
    void humanReadableDuration()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(helpers.HumanReadableDuaration(base.addSecs(-seconds), base), text);
        // The difference has no sign: a start in the future reads the same.
        QCOMPARE(helpers.HumanReadableDuaration(base.addSecs(seconds), base), text);
    }

    void correctPlural_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        // Only 1 takes the singular; 0 and -1 take the plural. The plural adds "e" to Tag and Jahr
        // and "n" to Woche, Stunde, Minute and Sekunde.
        QTest::newRow("Tag 1") << "Tag" << 1 << "1 Tag";
        QTest::newRow("Tag 0") << "Tag" << 0 << "0 Tage";
        QTest::newRow("Jahr 2") << "Jahr" << 2 << "2 Jahre";
        QTest::newRow("Woche 3") << "Woche" << 3 << "3 Wochen";
        QTest::newRow("Woche 1") << "Woche" << 1 << "1 Woche";
        QTest::newRow("Woche -1") << "Woche" << -1 << "-1 Wochen";
        QTest::newRow("Stunde 2") << "Stunde" << 2 << "2 Stunden";
        QTest::newRow("Minute 5") << "Minute" << 5 << "5 Minuten";
        QTest::newRow("Sekunde 1") << "Sekunde" << 1 << "1 Sekunde";
        QTest::newRow("Sekunde 2") << "Sekunde" << 2 << "2 Sekunden";
    }
    void correctPlural()
    {
        QFETCH(QString, word);
        QFETCH(int, count);
        QFETCH(QString, text);
        QCOMPARE(helpers.CorrectPlural(word, count), text);
    }

    void timeTexts_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // 3725 s is 1 h 2 min 5 s. 360000 s is 100 hours: the hours do not wrap at 24 and may take
        // more than two digits.
        QTest::newRow("59") << 59LL << "00:00:59";
        QTest::newRow("3725") << 3725LL << "01:02:05";
        QTest::newRow("360000") << 360000LL << "100:00:00";
    }
    void timeTexts()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(helpers.IntToTime(seconds), text);
        // The round trip is checked only below one day, because TimeToInt refuses hours of 24 and
        // more, as the next test shows.
        if (seconds < 86400)
            QCOMPARE(helpers.TimeToInt(text), long(seconds));
    }
    void timeToIntRefusesNonTimes()
    {
        // 14·3600 + 3·60 + 7 = 50587.
        QCOMPARE(helpers.TimeToInt("14:03:07"), 14 * 3600L + 3 * 60 + 7);
        QCOMPARE(helpers.TimeToInt("25:00:00"), -1L);
        QCOMPARE(helpers.TimeToInt("Mittag"), -1L);
    }

    void stringEdits_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("kommaToPoint");
        QTest::addColumn<QString>("sternToProzent");
        // The rows show that a comma at the very end is kept while earlier commas become points,
        // and that a star becomes a percent sign only at the end.
        QTest::newRow("1,5") << "1,5"
                             << "1.5"
                             << "1,5";
        QTest::newRow("12,") << "12,"
                             << "12,"
                             << "12,";
        QTest::newRow("a,b,c,") << "a,b,c,"
                                << "a.b.c,"
                                << "a,b,c,";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
        QTest::newRow("Mei*") << "Mei*"
                              << "Mei*"
                              << "Mei%";
        QTest::newRow("*a") << "*a"
                            << "*a"
                            << "*a";
    }
    void stringEdits()
    {
        QFETCH(QString, input);
        QFETCH(QString, kommaToPoint);
        QFETCH(QString, sternToProzent);
        QCOMPARE(helpers.ChangeKommaToPoint(input), kommaToPoint);
        QCOMPARE(helpers.ChangeSternToProzentAtEnd(input), sternToProzent);
    }
    void delCharFromString()
    {
        // Only the first occurrence is removed.
        QCOMPARE(helpers.DelCharFromString("a-b-c", '-'), QString("ab-c"));
        QCOMPARE(helpers.DelCharFromString("abc", '-'), QString("abc"));
    }

    void separatedStringToArray_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("parts");
        // A trailing separator adds no empty last part, but an empty inner part is kept. A lone
        // ";" gives one empty part, and an empty line returns -1 with an empty list.
        QTest::newRow("a;b;c") << "a;b;c" << 3 << QStringList{"a", "b", "c"};
        QTest::newRow("a;b;") << "a;b;" << 2 << QStringList{"a", "b"};
        QTest::newRow("a;;b") << "a;;b" << 3 << QStringList{"a", "", "b"};
        QTest::newRow("no separator") << "abc" << 1 << QStringList{"abc"};
        QTest::newRow("separator alone") << ";" << 1 << QStringList{""};
        QTest::newRow("empty line") << "" << -1 << QStringList{};
    }
    void separatedStringToArray()
    {
        QFETCH(QString, line);
        QFETCH(int, count);
        QFETCH(QStringList, parts);
        // The array is prefilled, so the comparison also shows that the call discards old
        // contents.
        QStringList array{"stale"};
        QCOMPARE(helpers.SeparatedStringToArray(array, line, ';'), count);
        QCOMPARE(array, parts);
    }

    void periods_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<int>("which");
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QDateTime>("to");
        // The dates fall in different halves and quarters: February 2024 in a leap year, January
        // on a year boundary, August in the third quarter.
        const QDateTime feb(QDate(2024, 2, 10), QTime(13, 14, 15)); // leap year, first quarter
        const QDateTime aug(QDate(2023, 8, 5), QTime(8, 0, 0));     // third quarter
        const QDateTime jan(QDate(2024, 1, 3), QTime(9, 0, 0));
        auto row = [](const char *name, QDateTime now, int which, QDateTime from, QDateTime to) {
            QTest::newRow(name) << now << which << from << to;
        };
        // The which column indexes the setters array in periods(), so the rows and that array must
        // keep the same order, 0 to 12.
        row("Heute", feb, 0, midnight(2024, 2, 10), midnight(2024, 2, 10));
        // Only the end of AktuellerMonat keeps now's clock time (29 Feb 13:14:15); every other
        // expected bound is midnight.
        row("AktuellerMonat, leap February", feb, 1, midnight(2024, 2, 1),
            QDateTime(QDate(2024, 2, 29), QTime(13, 14, 15)));
        row("VorMonat in January", jan, 2, midnight(2023, 12, 1), midnight(2023, 12, 31));
        row("VorMonat in August", aug, 2, midnight(2023, 7, 1), midnight(2023, 7, 31));
        row("AktuellesQuartal", aug, 3, midnight(2023, 7, 1), midnight(2023, 9, 30));
        row("ErstesQuartal", aug, 4, midnight(2023, 1, 1), midnight(2023, 3, 31));
        // A quarter or half year that has not yet ended at now is taken from the previous year.
        row("ZweitesQuartal in February: last year", feb, 5, midnight(2023, 4, 1), midnight(2023, 6, 30));
        row("ZweitesQuartal in August", aug, 5, midnight(2023, 4, 1), midnight(2023, 6, 30));
        row("DrittesQuartal in February: last year", feb, 6, midnight(2023, 7, 1), midnight(2023, 9, 30));
        row("DrittesQuartal in August", aug, 6, midnight(2023, 7, 1), midnight(2023, 9, 30));
        row("ViertesQuartal in August: last year", aug, 7, midnight(2022, 10, 1), midnight(2022, 12, 31));
        row("LetztesQuartal in January", jan, 8, midnight(2023, 10, 1), midnight(2023, 12, 31));
        // LetztesQuartal is the quarter before the current one, so in January it is the fourth
        // quarter of the previous year.
        row("LetztesQuartal in August", aug, 8, midnight(2023, 4, 1), midnight(2023, 6, 30));
        row("ErstesHalbjahr", aug, 9, midnight(2023, 1, 1), midnight(2023, 6, 30));
        row("ZweitesHalbjahr in February: last year", feb, 10, midnight(2023, 7, 1), midnight(2023, 12, 31));
        row("ZweitesHalbjahr in August", aug, 10, midnight(2023, 7, 1), midnight(2023, 12, 31));
        row("AktuelleJahr", feb, 11, midnight(2024, 1, 1), midnight(2024, 12, 31));
        row("LetztesJahr", feb, 12, midnight(2023, 1, 1), midnight(2023, 12, 31));
    }
    void periods()
    {
        using Setter = void (TAllgProz::*)(QDateTime &, QDateTime &, const QDateTime &) const;
        // 13 member pointers in the order of the which values used by periods_data.
        static const Setter setters[] = {
            &TAllgProz::SetZeitraumHeute,           &TAllgProz::SetZeitraumAktuellerMonat,
            &TAllgProz::SetZeitraumVorMonat,        &TAllgProz::SetZeitraumAktuellesQuartal,
            &TAllgProz::SetZeitraumErstesQuartal,   &TAllgProz::SetZeitraumZweitesQuartal,
            &TAllgProz::SetZeitraumDrittesQuartal,  &TAllgProz::SetZeitraumViertesQuartal,
            &TAllgProz::SetZeitraumLetztesQuartal,  &TAllgProz::SetZeitraumErstesHalbjahr,
            &TAllgProz::SetZeitraumZweitesHalbjahr, &TAllgProz::SetZeitraumAktuelleJahr,
            &TAllgProz::SetZeitraumLetztesJahr};
        QFETCH(QDateTime, now);
        QFETCH(int, which);
        QFETCH(QDateTime, from);
        QFETCH(QDateTime, to);
        QDateTime von, bis;
        (helpers.*setters[which])(von, bis, now);
        QCOMPARE(von, from);
        QCOMPARE(bis, to);
    }

    void firstDayNextMonth()
    {
        QDateTime d;
        // The year rolls over in December; the result is midnight of the new month's first day.
        helpers.SetDateWithFirstDayNextMonth(d, QDate(2023, 12, 31));
        QCOMPARE(d, midnight(2024, 1, 1));
        helpers.SetDateWithFirstDayNextMonth(d, QDate(2024, 1, 31));
        QCOMPARE(d, midnight(2024, 2, 1));
    }
};

QTEST_GUILESS_MAIN(TestAllgProz)
#include "tst_allgproz.moc"
