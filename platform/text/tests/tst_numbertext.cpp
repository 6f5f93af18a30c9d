/*
 * Data-driven Qt test of qv::text::strToInt. Each row of strToInt_data gives a text, whether it
 * should convert and the int expected. For a valid row, strToInt compares the result. For any
 * other row it expects a qv::Exception whose message quotes the text.
 */
#include "numbertext.h"

#include "qvexception.h"

#include <QtTest>

class TestNumberText : public QObject
{
    Q_OBJECT

private slots:
    void strToInt_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("value");
        QTest::newRow("decimal") << "23" << true << 23;
        QTest::newRow("blanks and sign") << " -7 " << true << -7;
        // Both hex forms are expected to convert: 0x1B is 1*16+11 = 27, and $ff is 15*16+15 = 255.
        QTest::newRow("hex 0x") << "0x1B" << true << 27;
        QTest::newRow("hex dollar") << "$ff" << true << 255;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("bad hex") << "0xZZ" << false << 0;
        // A prefix with no digits after it counts as invalid, not as zero.
        QTest::newRow("only 0x") << "0x" << false << 0;
        QTest::newRow("text") << "q" << false << 0;
        QTest::newRow("sign twice") << "--1" << false << 0;
        // This is one above the largest 32-bit int, 2147483647, so it must fail rather than wrap
        // around.
        QTest::newRow("too large") << "2147483648" << false << 0;
    }
    void strToInt()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(int, value);
        if (valid) {
            QCOMPARE(qv::text::strToInt(text), value);
            return;
        }
        try {
            qv::text::strToInt(text);
            // Reached only when the call returned instead of throwing for an invalid row.
            QFAIL("no conversion error");
        } catch (const qv::Exception &error) {
            // The expected message embeds the text exactly as given, so the " -7 "-style blanks
            // would appear in it too.
            QCOMPARE(error.message(), QStringLiteral("'%1' ist kein gültiger Integerwert").arg(text));
        }
    }
};

QTEST_MAIN(TestNumberText)
#include "tst_numbertext.moc"
