// The traffic log and the number translation of the running VundSrv, searched by
// python3-ldap3 clients from their own loopback source addresses.
#include "accessservice.h"
#include "tablelayouts.h"

#include <QJsonArray>
#include <QtTest>

using qv::DbDatabase;

namespace {

// Passed to the LDAP client as one comma-separated text; with the template's extra "Mobile"
// column, each returned entry carries four items in this order: sn, telephoneNumber, mobile,
// Mobile.
const QString kAttributes = "sn,telephoneNumber,mobile";

// Stored numbers in the forms the translation meets; the site of profile Alpha is
// country 49, area 30, base number 123456.
const QList<QStringList> kPersons{{"Muster", "+49 30 123456-78", "+49 30 9876543"},
                                  {"Musterfrau", "0221 98765", "+49 89 1234567"},
                                  {"Anders", "+1 555 0100", "12"}};

// A time column may reach the test as a QDateTime or as text. Text is read as ISO 8601 with
// milliseconds; any other form gives an invalid QDateTime, and the caller's time comparisons then
// fail.
QDateTime timeOf(const QVariant &value)
{
    return value.typeId() == QMetaType::QDateTime ? value.toDateTime()
                                                  : QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}
}

// Each test function gets a new AccessService per engine row and edits the database before calling
// start(), so the service begins with the prepared profiles, persons and access entries.
class TestTrafficService : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<AccessService> s;

    // Adds profiles 2 "Alpha" and 3 "Beta" (both active, "T"), the persons of kPersons and the
    // logging switch. The && chain stops at the first failing edit, and errorText() then gives its
    // reason.
    bool prepare(bool logging)
    {
        return s->addProfile(2, "Alpha", "T") && s->addProfile(3, "Beta", "T") && s->preparePersons(kPersons)
               && s->setLogging(logging);
    }

private slots:
    void initTestCase_data() { qv::testing::addEngineRows(); }

    void init()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        s = std::make_unique<AccessService>(engine);
        QVERIFY2(s->isValid(), qPrintable(s->errorText()));
    }

    void cleanup() { s.reset(); }

    // Logging on: the connection request writes the row, the search completes it.
    void oneSearchCompletesItsRow()
    {
        QVERIFY2(prepare(true), qPrintable(s->errorText()));
        QVERIFY2(s->start(), qPrintable(s->errorText()));
        QVERIFY(s->openTrace());
        // before and after bracket the search, and the check below allows one second on either
        // side, so the stored times need not agree with the test's clock to the millisecond.
        const QDateTime before = QDateTime::currentDateTime();
        const QJsonObject result = s->searchFrom("127.0.0.2", "(sn=Muster*)", kAttributes);
        const QDateTime after = QDateTime::currentDateTime();
        // Both "Muster" and "Musterfrau" match the filter (sn=Muster*).
        QCOMPARE(AccessService::entries(result).size(), 2);

        // The table is read only after the search's log line is traced, so the row already holds
        // its answer time and record count.
        QVERIFY(s->waitForTrace("WriteSearchRequestToLog Ergebnis: "));
        const QList<QVariantMap> rows = s->trafficRows();
        QCOMPARE(rows.size(), 1);
        const QVariantMap row = rows[0];
        QCOMPARE(row[configdb::field::kIpAddress].toString(), QString("127.0.0.2"));
        // This test adds no access entry, so the empty list admits the client without a profile
        // and the row records local id 0.
        QCOMPARE(row[configdb::field::kLocalID].toInt(), 0);
        QVERIFY(row[configdb::field::kCId].toInt() >= 1);
        QCOMPARE(row[configdb::field::kMId].toInt(), 2); // the bind was message 1
        QCOMPARE(row[configdb::field::kSearchString].toString(), QString("(sn=Muster*)"));
        QCOMPARE(row[configdb::field::kRecordCount].toInt(), 2);
        const QDateTime request = timeOf(row[configdb::field::kRequest]);
        const QDateTime answer = timeOf(row[configdb::field::kAnswer]);
        QVERIFY(before.addSecs(-1) <= request && request <= answer && answer <= after.addSecs(1));
        // The stored delay is the gap between the two stored times in milliseconds: a request at
        // 10:00:00.100 and an answer at 10:00:00.145 must give 45.
        QCOMPARE(row[configdb::field::kDelay].toLongLong(), request.msecsTo(answer));
        const QStringList trace = s->trace();
        QVERIFY(trace.contains(QString("WriteRequestToLog Ergebnis: %1").arg(row[configdb::field::kID].toInt())));
        QVERIFY(trace.contains("WriteSearchRequestToLog Ergebnis: 0"));
    }

    // Two clients connect, then search in the reverse order: each search completes
    // the row of its own connection, and takes that row's profile.
    void overlappingConnectionsCompleteTheirOwnRows()
    {
        QVERIFY2(prepare(true), qPrintable(s->errorText()));
        QVERIFY(s->addAccess("127.0.0.2", "Alpha"));
        QVERIFY(s->addAccess("127.0.0.3", "Beta"));
        QVERIFY2(s->start(), qPrintable(s->errorText()));
        const QJsonObject result = s->ldap({"overlap", "--source", "127.0.0.2,127.0.0.3", "--filter",
                                            "(sn=Muster*),(sn=Anders*)", "--attrs", kAttributes});
        const QJsonArray results = result.value("results").toArray();
        QCOMPARE(results.size(), 2);
        QCOMPARE(AccessService::entries(results[0].toObject()).size(), 2);
        QCOMPARE(AccessService::entries(results[1].toObject()).size(), 1);

        QList<QVariantMap> rows;
        // Polls until both rows exist and both carry an answer time, since the client can hold its
        // results before the service has completed its log rows.
        QTRY_VERIFY((rows = s->trafficRows()).size() == 2 && !rows[0][configdb::field::kAnswer].isNull()
                    && !rows[1][configdb::field::kAnswer].isNull());
        QMap<QString, QVariantMap> byClient;
        for (const QVariantMap &row : rows)
            byClient.insert(row[configdb::field::kIpAddress].toString(), row);
        QCOMPARE(byClient.keys(), (QStringList{"127.0.0.2", "127.0.0.3"}));
        QCOMPARE(byClient["127.0.0.2"][configdb::field::kSearchString].toString(), QString("(sn=Muster*)"));
        QCOMPARE(byClient["127.0.0.2"][configdb::field::kRecordCount].toInt(), 2);
        // Local ids 2 and 3 are the ids of profiles Alpha and Beta, the profiles named by each
        // client's own access entry.
        QCOMPARE(byClient["127.0.0.2"][configdb::field::kLocalID].toInt(), 2);
        QCOMPARE(byClient["127.0.0.3"][configdb::field::kSearchString].toString(), QString("(sn=Anders*)"));
        QCOMPARE(byClient["127.0.0.3"][configdb::field::kRecordCount].toInt(), 1);
        QCOMPARE(byClient["127.0.0.3"][configdb::field::kLocalID].toInt(), 3);
        QVERIFY(byClient["127.0.0.2"][configdb::field::kCId] != byClient["127.0.0.3"][configdb::field::kCId]);
        // Each answer was translated with its own client's profile (both the same site).
        QCOMPARE(AccessService::entries(results[1].toObject())[0],
                 (QStringList{"sn=Anders", "telephoneNumber=00015550100", "mobile=12", "Mobile=12"}));
    }

    // Without the traffic table the log fails, and the service answers all the same.
    void missingTrafficTableStillAnswers()
    {
        QVERIFY2(prepare(true), qPrintable(s->errorText()));
        // With the table gone, the request's log write fails (its trace shows -1), yet the bind
        // and the search still succeed.
        QVERIFY2(s->exec("DROP TABLE MLdapTraffic"), qPrintable(s->errorText()));
        QVERIFY2(s->start(), qPrintable(s->errorText()));
        QVERIFY(s->openTrace());
        for (int round = 0; round < 2; ++round) {
            const QJsonObject result = s->searchFrom("127.0.0.2", "(sn=Muster*)", kAttributes);
            QVERIFY(result.value("bound").toBool());
            QCOMPARE(AccessService::entries(result).size(), 2);
        }
        QVERIFY(s->waitForTrace("WriteSearchRequestToLog Ergebnis: 0"));
        // value(0) gives an empty string when no such trace line exists, so the comparison fails
        // instead of reading past the end.
        QCOMPARE(s->trace().filter("WriteRequestToLog Ergebnis: ").value(0), QString("WriteRequestToLog Ergebnis: -1"));
        QVERIFY(s->srv.process().state() == QProcess::Running);
    }

    // telephoneNumber and mobile go through the translation of the client's active
    // profile; the column "Mobile" and every value for a client without a profile
    // come back as stored.
    void numbersForTheClientsProfile_data()
    {
        QTest::addColumn<QString>("client");
        QTest::addColumn<QList<QStringList>>("expected");
        // With Alpha's site (country 49, area 30, base 123456, line code 0), the expected values
        // read as follows: "+49 30 123456-78" is on the site and keeps only its extension 78; "+49
        // 30 9876543" is in the same area and becomes 0 9876543; "0221 98765" becomes 0 0221
        // 98765; "+49 89 1234567" becomes 0 0 89 1234567.
        QTest::newRow("active profile") << "127.0.0.2"
                                        << QList<QStringList>{{"sn=Muster", "telephoneNumber=78", "mobile=09876543",
                                                               "Mobile=+49 30 9876543"},
                                                              {"sn=Musterfrau", "telephoneNumber=0022198765",
                                                               "mobile=00891234567", "Mobile=+49 89 1234567"}};
        QTest::newRow("no profile") << "127.0.0.3"
                                    << QList<QStringList>{{"sn=Muster", "telephoneNumber=+49 30 123456-78",
                                                           "mobile=+49 30 9876543", "Mobile=+49 30 9876543"},
                                                          {"sn=Musterfrau", "telephoneNumber=0221 98765",
                                                           "mobile=+49 89 1234567", "Mobile=+49 89 1234567"}};
    }
    void numbersForTheClientsProfile()
    {
        QFETCH(QString, client);
        QFETCH(QList<QStringList>, expected);
        QVERIFY2(prepare(true), qPrintable(s->errorText()));
        QVERIFY(s->addAccess("127.0.0.2", "Alpha"));
        QVERIFY(s->addAccess("127.0.0.3", "Nirgendwo"));
        QVERIFY2(s->start(), qPrintable(s->errorText()));
        const QJsonObject result = s->searchFrom(client, "(sn=Muster*)", kAttributes);
        QVERIFY2(result.value("bound").toBool(), qPrintable(s->errorText()));
        QCOMPARE(AccessService::entries(result), expected);
    }
};

QTEST_GUILESS_MAIN(TestTrafficService)
#include "tst_traffic_service.moc"
