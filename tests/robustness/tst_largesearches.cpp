// Searches whose results are far larger than what the service holds for a connection,
// on 100,000 sample persons and both engines: the entries arrive whole and in order, a
// client that stops reading costs the service one batch of rows, and MaxRetval bounds
// the rows read while the traffic row keeps the query's count. The service's peak
// resident size (VmHWM) shows what it held.
#include "robustsupport.h"

#include "bermessages.h"
#include "lookupwire.h"
#include "tablelayouts.h"
#include "testdatabase.h"
#include "zxLdapProz.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

#include <poll.h>
#include <sys/socket.h>

using qv::DbDatabase;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kPersons = 100000;
// Holding every row of the full search took well over 60 MiB; one batch of rows and the
// unsent output the listener keeps for a connection (4 MiB) stay far below this.
constexpr qint64 kAllowedGrowth = 16 * kMiB;

// The default template in an order the reference can repeat.
const QString kOrderedTemplate = QStringLiteral(
    "SELECT\r\nCAST(:ConnectionId AS INTEGER) AS ConnectionId,\r\nCAST(:MessageId AS INTEGER) AS MessageId,\r\n"
    ":AttributeList\r\nFROM stamm s\r\nJOIN stammnst n ON n.PersNr = s.PersNr\r\nWHERE\r\n(:SuchString)\r\nAND\r\n"
    "LdapPublic = 'T'\r\nORDER BY s.PersNr, n.Nst\r\n");

QByteArray fullSearch(int messageId)
{
    return ber::searchRequest(messageId, ber::orOf({ber::present("sn"), ber::present("givenName")}),
                              {"sn", "givenName", "telephoneNumber"});
}

// The answer the full search must give, built from the tables with the codec, one
// entry per row of the ordered query.
QByteArray referenceAnswer(VundSrvRunner &srv, int messageId)
{
    QByteArray answer;
    TzxLDAP codec;
    const bool ok = srv.withDatabase([&](DbDatabase &db) {
        QSqlQuery query(db.connection());
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("SELECT Name, Vorname, Nst FROM stamm s JOIN stammnst n ON n.PersNr = s.PersNr "
                                       "WHERE LdapPublic = 'T' ORDER BY s.PersNr, n.Nst")))
            throw std::runtime_error("reference query failed");
        while (query.next()) {
            const TLdapRow row{{QStringLiteral("ConnectionId"), QStringLiteral("0")},
                               {QStringLiteral("MessageId"), QString::number(messageId)},
                               {QStringLiteral("sn"), query.value(0).toString()},
                               {QStringLiteral("givenName"), query.value(1).toString()},
                               {QStringLiteral("telephoneNumber"), query.value(2).toString()}};
            answer += codec.LDAPSendQueryResponse(row);
        }
    });
    return ok ? answer + ber::searchDone(messageId) + ber::bindResponse(messageId) : QByteArray();
}

// The RecordCount of the traffic rows that have one, newest last.
QList<int> trafficCounts(VundSrvRunner &srv)
{
    QList<int> counts;
    srv.withDatabase([&](DbDatabase &db) {
        QSqlQuery query(db.connection());
        query.exec(QStringLiteral("SELECT RecordCount FROM MLdapTraffic WHERE SearchString IS NOT NULL ORDER BY ID"));
        while (query.next())
            counts << query.value(0).toInt();
    });
    return counts;
}
} // namespace

class TestLargeSearches : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<VundSrvRunner> srv;
    std::unique_ptr<TestClient> consoleClient;

    qint64 peak() const { return robust::peakResidentBytes(srv->process().processId()); }

    // Applies the profile's fields through the console's listener restart (command 7).
    bool restartWith(const QList<QPair<QString, QVariant>> &fields)
    {
        for (const auto &f : fields)
            if (!srv->setField(QLatin1String(configdb::kMLinkLdap), f.first, f.second))
                return false;
        consoleClient->take(int(consoleClient->buffered().size())); // the confirmation of an earlier restart
        consoleClient->send("7");
        return consoleClient->readUntil("Restart LDAP-Server erfolgreich", 30000).contains("erfolgreich");
    }

private slots:
    void initTestCase_data() { qv::testing::addEngineRows(); }

    void init()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        if (srv && srv->database().engine() == engine)
            return;
        if (srv)
            srv->stop();
        srv = std::make_unique<VundSrvRunner>(engine);
        QVERIFY2(srv->isValid(), qPrintable(srv->errorText()));
        QVERIFY2(robust::fillSampleDirectory(*srv, kPersons), qPrintable(srv->errorText()));
        QVERIFY(srv->setField(configdb::kMLinkLdap, configdb::field::kSQL, kOrderedTemplate));
        QVERIFY(srv->setField(configdb::kMLinkLdap, configdb::field::kReplaceUmlaute, "F"));
        QVERIFY(srv->setField(configdb::kMLinkLdap, configdb::field::kLog, "T"));
        QVERIFY2(srv->start(), srv->standardError().constData());
        consoleClient = std::make_unique<TestClient>();
        QVERIFY(consoleClient->connectTo(srv->consolePort()));
        QVERIFY(consoleClient->readUntil(menuBytes()).endsWith(menuBytes()));
        const bench::LoadResult warm = robust::lookups(srv->ldapPort(), 3, 30000);
        QVERIFY2(warm.errors == 0, warm.firstError.c_str());
    }

    void cleanupTestCase()
    {
        consoleClient.reset();
        if (srv)
            srv->stop();
    }

    // The full search, about 100,000 entries, many batches: what arrives is the
    // reference byte for byte. Meanwhile the client stops reading for a while: the
    // service holds one batch for it and still answers a telephone.
    void fullSearchArrivesWholeAndAStalledClientHoldsOneBatch()
    {
        QVERIFY(restartWith({{configdb::field::kMaxRetval, 0}, {configdb::field::kMaxRowCount, 0}}));
        const QByteArray reference = referenceAnswer(*srv, 5);
        QVERIFY(robust::entryCount(reference, 5) > 100 * 256);
        const qint64 before = peak();

        robust::RawConnection client;
        QVERIFY(client.open(srv->ldapPort(), 16384));
        QVERIFY(client.send(fullSearch(5)));
        // Not read: once the service has taken its first batch, the event loop is free
        // for the telephone, and the stalled search stays where it is.
        QString why;
        QVERIFY2(robust::lookupAnswered(srv->ldapPort(), &why, 30000), qPrintable(why));
        QVERIFY2(peak() - before < kAllowedGrowth,
                 qPrintable(QStringLiteral("%1 MiB more while stalled").arg((peak() - before) / kMiB)));

        const QByteArray answer = robust::readToTheEnd(client.fd(), 120000);
        QCOMPARE(robust::entryCount(answer, 5), robust::entryCount(reference, 5));
        QVERIFY(answer == reference);
        QVERIFY2(peak() - before < kAllowedGrowth,
                 qPrintable(QStringLiteral("%1 MiB more after the search").arg((peak() - before) / kMiB)));
        // Its count came when its last row was read (the telephone's row came after it).
        QTRY_VERIFY(trafficCounts(*srv).contains(robust::entryCount(reference, 5)));
    }

    // A value with a semicolon stands inside a literal of the statement: the search still
    // reads in batches, so a client that stops reading holds one batch, not every row.
    void semicolonInAValueStillReadsInBatches()
    {
        QVERIFY(restartWith({{"MaxRetval", 0}, {"MaxRowCount", 0}}));
        const QByteArray reference = referenceAnswer(*srv, 8);
        const qint64 before = peak();

        robust::RawConnection client;
        QVERIFY(client.open(srv->ldapPort(), 16384));
        QVERIFY(
            client.send(ber::searchRequest(8, ber::orOf({ber::substrings("sn", {"a:;"}), ber::present("givenName")}),
                                           {"sn", "givenName", "telephoneNumber"})));
        QString why;
        QVERIFY2(robust::lookupAnswered(srv->ldapPort(), &why, 30000), qPrintable(why));
        QVERIFY2(peak() - before < kAllowedGrowth,
                 qPrintable(QStringLiteral("%1 MiB more while stalled").arg((peak() - before) / kMiB)));
        QVERIFY(robust::readToTheEnd(client.fd(), 120000) == reference);
    }

    // A client that leaves in the middle: the traffic row still gets the query's count.
    void searchLeftInTheMiddleKeepsItsCount()
    {
        QVERIFY(restartWith({{configdb::field::kMaxRetval, 0}, {configdb::field::kMaxRowCount, 0}}));
        const int total = robust::entryCount(referenceAnswer(*srv, 6), 6);
        {
            robust::RawConnection client;
            QVERIFY(client.open(srv->ldapPort(), 16384));
            QVERIFY(client.send(fullSearch(6)));
            QString why;
            QVERIFY2(robust::lookupAnswered(srv->ldapPort(), &why, 30000), qPrintable(why));
        }
        QTRY_VERIFY_WITH_TIMEOUT(trafficCounts(*srv).contains(total), 30000);
    }

    // MaxRetval 50 on the full search: 50 entries, not more rows read than that (the
    // peak stays), and the traffic row keeps the number of rows the query gave.
    void maxRetvalReadsNoMoreRowsThanItSends()
    {
        QVERIFY(restartWith({{configdb::field::kMaxRetval, 50}, {configdb::field::kMaxRowCount, 0}}));
        const int total = robust::entryCount(referenceAnswer(*srv, 7), 7);
        const qint64 before = peak();
        robust::RawConnection client;
        QVERIFY(client.open(srv->ldapPort()));
        QVERIFY(client.send(fullSearch(7)));
        const QByteArray answer = robust::readToTheEnd(client.fd(), 120000);
        QCOMPARE(robust::entryCount(answer, 7), 50);
        QVERIFY(answer.endsWith(ber::searchDone(7) + ber::bindResponse(7)));
        QVERIFY2(peak() - before < 4 * kMiB, qPrintable(QStringLiteral("%1 MiB more").arg((peak() - before) / kMiB)));
        QTRY_COMPARE(trafficCounts(*srv).value(trafficCounts(*srv).size() - 1, -1), total);
    }
};

QTEST_GUILESS_MAIN(TestLargeSearches)
#include "tst_largesearches.moc"
