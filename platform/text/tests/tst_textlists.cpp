/*
 * Qt tests of the list helpers. Rows of memoLines_data pair a memo text with the lines expected,
 * covering each line-end form, empty lines and a trailing end. indexOfIgnoringCase is checked with
 * a fixed list, including a name that occurs twice in different case and an empty list.
 */
#include "textlists.h"

#include <QtTest>

class TestTextLists : public QObject
{
    Q_OBJECT

private slots:
    void memoLines_data()
    {
        QTest::addColumn<QString>("memo");
        QTest::addColumn<QStringList>("lines");
        // A null QString must also give no lines, the same as the empty string in the later row.
        QTest::newRow("empty") << QString() << QStringList();
        QTest::newRow("one line, no end") << "cn" << QStringList{"cn"};
        QTest::newRow("CR LF") << "cn\r\nsn\r\n" << QStringList{"cn", "sn"};
        QTest::newRow("lone LF") << "cn\nsn" << QStringList{"cn", "sn"};
        QTest::newRow("lone CR") << "cn\rsn\r" << QStringList{"cn", "sn"};
        QTest::newRow("mixed") << "a\r\nb\nc\rd" << QStringList{"a", "b", "c", "d"};
        // The pattern tries CR LF before the single characters, so LF followed by CR is two
        // separate ends with an empty line between them.
        QTest::newRow("LF CR is two ends") << "a\n\rb" << QStringList{"a", "", "b"};
        QTest::newRow("inner empty line kept") << "a\r\n\r\nb" << QStringList{"a", "", "b"};
        // Two trailing CR LF split into "a", "" and ""; only the final empty piece is dropped, so
        // one empty line survives.
        QTest::newRow("only the last end dropped") << "a\r\n\r\n" << QStringList{"a", ""};
        // A lone line end splits into two empty pieces; dropping the last leaves one empty line.
        QTest::newRow("only a line end") << "\r\n" << QStringList{""};
        QTest::newRow("empty but not null") << "" << QStringList();
        // Leading and trailing blanks of a line are part of it and are not trimmed.
        QTest::newRow("blanks kept") << " sn \r\n" << QStringList{" sn "};
    }
    void memoLines()
    {
        QFETCH(QString, memo);
        QFETCH(QStringList, lines);
        QCOMPARE(qv::text::memoLines(memo), lines);
    }

    void indexOfIgnoringCase()
    {
        const QStringList list{"cn", "telephoneNumber", "CN"};
        QCOMPARE(qv::text::indexOfIgnoringCase(list, "TELEPHONENUMBER"), 1);
        // "cn" at 0 and "CN" at 2 both match; the first match wins.
        QCOMPARE(qv::text::indexOfIgnoringCase(list, "Cn"), 0);
        QCOMPARE(qv::text::indexOfIgnoringCase(list, "sn"), -1);
        QCOMPARE(qv::text::indexOfIgnoringCase({}, "cn"), -1);
    }
};

// No application object is created: these tests touch no widgets, unlike the number test, which
// uses QTEST_MAIN.
QTEST_APPLESS_MAIN(TestTextLists)
#include "tst_textlists.moc"
