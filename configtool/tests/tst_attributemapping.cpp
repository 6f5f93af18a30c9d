// The stored form of the attribute mapping's two lists; reading it back is the memo
// field's (platform/text).
#include "attributemapping.h"

#include <QTest>

using namespace vundkfg;

class TestAttributeMapping : public QObject
{
    Q_OBJECT

private slots:
    void storedText_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("stored");
        QTest::newRow("empty list") << QStringList() << "";
        QTest::newRow("one") << QStringList({"cn"}) << "cn\r\n";
        QTest::newRow("three") << QStringList({"sn", "givenName", "telephoneNumber"})
                               << "sn\r\ngivenName\r\ntelephoneNumber\r\n";
        QTest::newRow("an empty line") << QStringList({""}) << "\r\n";
    }
    void storedText()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, stored);
        QCOMPARE(mappingText(lines), stored);
        QCOMPARE(qv::text::memoLines(stored), lines);
    }

    void deletingALine_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QStringList>("remaining");
        QTest::newRow("nothing selected") << -1 << QStringList({"sn", "givenName", "telephoneNumber"});
        QTest::newRow("second") << 1 << QStringList({"sn", "telephoneNumber"});
        QTest::newRow("last") << 2 << QStringList({"sn", "givenName"});
        QTest::newRow("past the end") << 3 << QStringList({"sn", "givenName", "telephoneNumber"});
    }
    void deletingALine()
    {
        QFETCH(int, row);
        QFETCH(QStringList, remaining);
        QCOMPARE(withoutLine({"sn", "givenName", "telephoneNumber"}, row), remaining);
    }
};

QTEST_APPLESS_MAIN(TestAttributeMapping)
#include "tst_attributemapping.moc"
