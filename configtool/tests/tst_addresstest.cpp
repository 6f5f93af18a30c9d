/*
 * Checks VundKfg's IP address test against real MIpAccLocal tables. runAddressTest walks the
 * entries in ascending pattern order, matching each pattern as an unanchored, case-sensitive
 * regular expression, and reports an outcome with the matched profile; addressTestMessage turns
 * each outcome into a text, caption and icon. The walk and refusal tests build a fresh database
 * per engine through KFG_FIXTURE and fill the table directly, while the message test needs no
 * database.
 */
#include "addresstest.h"
#include "tablelayouts.h"

#include "dbtable.h"
#include "qvexception.h"
#include "kfgtestutil.h"

#include <QtTest>

using Entries = QList<QPair<QString, QString>>; // IpAddress, NameLocalProfil

class TestAddressTest : public QObject
{
    Q_OBJECT

private slots:
    // The walk over MIpAccLocal on each engine: ascending pattern order, unanchored and
    // case-sensitive matches, the current row left on the match or on the last entry.
    void walk_data()
    {
        // The engine column is filled here rather than by addEngineRows(), so that every case
        // below is repeated once per engine.
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QString>("address");
        // The outcome travels as an int and is compared as an int, as the icon is in
        // messages_data.
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("currentPattern");
        struct Case
        {
            const char *name;
            Entries entries;
            QString address;
            AddressTestOutcome outcome;
            QString profile;
            QString currentPattern;
        };
        const QList<Case> cases{
            {"empty list", {}, "192.168.1.1", AddressTestOutcome::EmptyList, "", ""},
            {"prefix of a longer address",
             {{"192.168.1.1", "A"}},
             "192.168.1.100",
             AddressTestOutcome::Accepted,
             "A",
             "192.168.1.1"},
            {"dot matches any character",
             {{"192.168.1.1", "A"}},
             "192.168.111.5",
             AddressTestOutcome::Accepted,
             "A",
             "192.168.1.1"},
            {"empty pattern matches all", {{"", "Alle"}}, "10.9.8.7", AddressTestOutcome::Accepted, "Alle", ""},
            {"ascending order, first wins",
             {{"10.0.", "A"}, {"10.", "B"}},
             "10.0.0.1",
             AddressTestOutcome::Accepted,
             "B",
             "10."},
            {"empty profile name", {{"10.", ""}}, "10.0.0.1", AddressTestOutcome::Accepted, "", "10."},
            {"case-sensitive", {{"fe80::", "A"}}, "FE80::1", AddressTestOutcome::Rejected, "", "fe80::"},
            {"no match leaves the last entry",
             {{"10.", "A"}, {"172.16.", "B"}, {"192.168.", "C"}},
             "8.8.8.8",
             AddressTestOutcome::Rejected,
             "",
             "192.168."},
            {"invalid pattern after a match is never reached",
             {{"1.", "A"}, {"[", "X"}},
             "1.2.3.4",
             AddressTestOutcome::Accepted,
             "A",
             "1."},
        };
        // Row names read engine/case, so a failure names both.
        for (const auto engine : qv::testing::allEngines())
            for (const Case &c : cases)
                QTest::addRow("%s/%s", qPrintable(qv::testing::engineName(engine)), c.name)
                    << engine << c.entries << c.address << int(c.outcome) << c.profile << c.currentPattern;
    }
    void walk()
    {
        // Each row gets its own fresh database, so the entries of one row never reach the next.
        KFG_FIXTURE(db);
        QFETCH(Entries, entries);
        QFETCH(QString, address);
        QFETCH(int, outcome);
        QFETCH(QString, profile);
        QFETCH(QString, currentPattern);
        // Only MIpAccLocal is created, on the fixture's own connection rather than the data
        // module's.
        db.create({configdb::tableLayout(QString::fromLatin1(configdb::kMIpAccLocal))});
        qv::DbTable table(&db.database(), QString::fromLatin1(configdb::kMIpAccLocal));
        table.open();
        // Each entry fills the first and third fields with the pattern and the profile name and
        // leaves the middle one null.
        for (const auto &[pattern, name] : entries)
            table.appendRecord({pattern, QVariant(), name});

        const AddressTestResult result = runAddressTest(&table, address);
        QCOMPARE(int(result.outcome), outcome);
        QCOMPARE(result.localProfil, profile);
        // After the walk, the table's current row shows where it stopped: the match, or the last
        // entry when none matched; with no entries there is no row to read.
        if (!entries.isEmpty())
            QCOMPARE(table.asString(QLatin1String(configdb::field::kIpAddress)), currentPattern);
    }

    void refusalsAndInvalidPattern_data() { qv::testing::addEngineRows(); }
    void refusalsAndInvalidPattern()
    {
        KFG_FIXTURE(db);
        db.create({configdb::tableLayout(QString::fromLatin1(configdb::kMIpAccLocal))});
        qv::DbTable table(&db.database(), QString::fromLatin1(configdb::kMIpAccLocal));
        // A table that exists but is not open counts as missing, just as a null pointer does.
        QCOMPARE(int(runAddressTest(&table, QStringLiteral("1.2.3.4")).outcome), int(AddressTestOutcome::TableMissing));
        QCOMPARE(int(runAddressTest(nullptr, QStringLiteral("1.2.3.4")).outcome),
                 int(AddressTestOutcome::TableMissing));
        table.open();
        table.appendRecord({QStringLiteral("10.(")});
        // The address is checked first, even before the table.
        QCOMPARE(int(runAddressTest(&table, QString()).outcome), int(AddressTestOutcome::EmptyAddress));
        try {
            runAddressTest(&table, QStringLiteral("10.0.0.1"));
            QFAIL("an invalid pattern was taken");
        } catch (const qv::Exception &error) {
            QVERIFY2(error.message().contains(QLatin1String("10.(")), qPrintable(error.message()));
        }
    }

    void messages_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("icon");
        // Icons are compared as ints; the rejected row pairs the Information caption with the
        // Error icon.
        const int info = int(qv::MsgIcon::Information);
        const int error = int(qv::MsgIcon::Error);
        QTest::newRow("empty address") << int(AddressTestOutcome::EmptyAddress) << ""
                                       << "Bitte eine IP-Adresse eingeben ..."
                                       << "Information" << info;
        QTest::newRow("table missing") << int(AddressTestOutcome::TableMissing) << ""
                                       << "Tabelle IpAccLocal fehlt oder ist nicht aktiv!"
                                       << "Fehler" << error;
        QTest::newRow("empty list") << int(AddressTestOutcome::EmptyList) << ""
                                    << "Die Liste <Authentifizierung> ist leer!"
                                    << "Fehler" << error;
        QTest::newRow("accepted with profile")
            << int(AddressTestOutcome::Accepted) << "Berlin"
            << "Diese IP-Adresse würde akzeptiert!\n\nWenn aktiv, unter Verwendung des\nKonverter-Profils: <Berlin>"
            << "Information" << info;
        QTest::newRow("accepted without profile") << int(AddressTestOutcome::Accepted) << ""
                                                  << "Diese IP-Adresse würde akzeptiert."
                                                  << "Information" << info;
        QTest::newRow("rejected") << int(AddressTestOutcome::Rejected) << ""
                                  << "Diese IP-Adresse würde abgelehnt."
                                  << "Information" << error;
    }
    void messages()
    {
        QFETCH(int, outcome);
        QFETCH(QString, profile);
        // The message depends only on the outcome and the profile name, so no database is needed
        // here.
        const AddressTestMessage message = addressTestMessage({AddressTestOutcome(outcome), profile});
        QTEST(message.text, "text");
        QTEST(message.caption, "caption");
        QTEST(int(message.icon), "icon");
    }
};

// Runs under a plain core application; the fixture's main window is never started in these tests.
QTEST_GUILESS_MAIN(TestAddressTest)
#include "tst_addresstest.moc"
