// The profile's limits and pauses as clients see them: MaxRowCount, MaxRetval and
// DelayRetval, other clients served during the pauses, a client that leaves in the
// middle of its search, and a restart of the listener while a search is sending.
#include "ldapsupport.h"
#include "tablelayouts.h"

#include <QElapsedTimer>
#include <QtTest>

using qv::DbDatabase;
using namespace ldaptest;

namespace {

// Test01 to Test07 are called Vera, Test08 to Test12 Uwe.
QList<Person> numberedPeople()
{
    QList<Person> rows;
    for (int i = 1; i <= 12; ++i)
        rows << Person{i, QStringLiteral("Test%1").arg(i, 2, 10, QLatin1Char('0')),
                       i <= 7 ? QStringLiteral("Vera") : QStringLiteral("Uwe"), QString::number(100 + i)};
    return rows;
}

const QByteArray kAllTwelve = orOf({initialSubstring("sn", "Test"), initialSubstring("givenName", "Zz")});
const QByteArray kSevenVeras = andOf({initialSubstring("sn", "Test"), initialSubstring("givenName", "Vera")});
const QByteArray kThreeUwes = andOf({initialSubstring("sn", "Test1"), initialSubstring("givenName", "Uwe")});

int entryCount(const QByteArray &answer, int messageId)
{
    return int(answer.count(QByteArray("\x02\x01", 2) + char(messageId) + '\x64'));
}
}

class TestLdapPacing : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<VundSrvRunner> srv;

    bool startService(const QList<QPair<QString, QVariant>> &fields)
    {
        srv = std::make_unique<VundSrvRunner>(DbDatabase::Engine::SQLite);
        if (!srv->isValid() || !fillDirectory(*srv, numberedPeople()))
            return false;
        for (const auto &f : fields)
            if (!srv->setField(QLatin1String(configdb::kMLinkLdap), f.first, f.second))
                return false;
        return srv->start();
    }

    // Binds, searches and reads until the service closes the connection.
    QByteArray searchAll(const QByteArray &filter, int messageId = 2)
    {
        TestClient c;
        if (!c.connectTo(srv->ldapPort()))
            return {};
        c.send(bindRequest(1));
        c.readBytes(14);
        c.take(14);
        c.send(searchRequest(messageId, filter, {"sn", "givenName"}));
        c.waitForClose(20000);
        return c.buffered();
    }

private slots:
    void cleanup()
    {
        if (srv)
            srv->stop();
        srv.reset();
    }

    void limits_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("value");
        QTest::addColumn<QByteArray>("filter");
        QTest::addColumn<int>("entries");
        QTest::newRow("MaxRowCount 10 of 12") << configdb::field::kMaxRowCount << 10 << kAllTwelve << 10;
        QTest::newRow("MaxRowCount 0") << configdb::field::kMaxRowCount << 0 << kAllTwelve << 12;
        QTest::newRow("MaxRowCount -5") << configdb::field::kMaxRowCount << -5 << kAllTwelve << 12;
        QTest::newRow("MaxRetval 5 of 7") << configdb::field::kMaxRetval << 5 << kSevenVeras << 5;
        QTest::newRow("MaxRetval 9 of 7") << configdb::field::kMaxRetval << 9 << kSevenVeras << 7;
        QTest::newRow("MaxRetval 0") << configdb::field::kMaxRetval << 0 << kSevenVeras << 7;
        QTest::newRow("MaxRetval -3 counts as 0") << configdb::field::kMaxRetval << -3 << kSevenVeras << 7;
        QTest::newRow("DelayRetval -1 counts as 0") << configdb::field::kDelayRetval << -1 << kSevenVeras << 7;
    }

    void limits()
    {
        QFETCH(QString, field);
        QFETCH(int, value);
        QFETCH(QByteArray, filter);
        QFETCH(int, entries);
        QVERIFY(startService({{field, value}}));
        QElapsedTimer clock;
        clock.start();
        const QByteArray answer = searchAll(filter);
        QCOMPARE(entryCount(answer, 2), entries);
        QVERIFY(answer.endsWith(searchDone(2) + bindResponse(2)));
        QVERIFY(clock.elapsed() < 5000);
    }

    // Three entries with 200 ms after each: the client sees them paced, while a
    // second client is answered during the pauses.
    void pausesKeepOtherClientsServed()
    {
        QVERIFY(startService({{QLatin1String(configdb::field::kDelayRetval), 200}}));
        TestClient slow;
        QVERIFY(slow.connectTo(srv->ldapPort()));
        QElapsedTimer clock;
        clock.start();
        slow.send(searchRequest(2, kThreeUwes, {"sn", "givenName"}));
        QVERIFY(entryCount(slow.readUntil(QByteArray("\x02\x01\x02\x64", 4)), 2) >= 1);

        TestClient quick;
        QVERIFY(quick.connectTo(srv->ldapPort()));
        quick.send(bindRequest(1));
        QCOMPARE(quick.readBytes(14), bindResponse(1));
        const qint64 quickAnswered = clock.elapsed();

        QVERIFY(slow.waitForClose());
        const qint64 slowDone = clock.elapsed();
        QCOMPARE(entryCount(slow.buffered(), 2), 3);
        QVERIFY(slow.buffered().endsWith(searchDone(2) + bindResponse(2)));
        QVERIFY2(quickAnswered < slowDone - 200,
                 qPrintable(QStringLiteral("%1 / %2").arg(quickAnswered).arg(slowDone)));
        QVERIFY2(slowDone >= 590, qPrintable(QString::number(slowDone))); // three pauses, the last before the done
    }

    // A client that goes in the middle of its search leaves nothing behind: its close
    // reads as a half-close until the next entry meets the reset, so one more entry is
    // built and no other, and the next search is served in full.
    void clientLeavingMidSearch()
    {
        QVERIFY(startService({{QLatin1String(configdb::field::kDelayRetval), 150}}));
        TraceWatcher console;
        QVERIFY(console.connectTo(srv->consolePort()));
        QVERIFY(console.switchOn('4'));
        {
            TestClient leaving;
            QVERIFY(leaving.connectTo(srv->ldapPort()));
            leaving.send(searchRequest(2, kThreeUwes, {"sn", "givenName"}));
            leaving.readUntil(QByteArray("\x02\x01\x02\x64", 4));
            leaving.close();
        }
        const QByteArray answer = searchAll(kThreeUwes, 3);
        QCOMPARE(entryCount(answer, 3), 3);
        QVERIFY(console.waitFor(QStringLiteral("SearchResult() Ende")));
        QCOMPARE(console.lines().filter(QRegularExpression(QStringLiteral("^Record: \\d"))).size(), 2 + 3);
        QCOMPARE(console.lines().filter(QStringLiteral("SearchResult() Ende")).size(), 1);
    }

    // A restart from the console goes on as a timer: the console is answered during
    // its pause, and a search under way still ends in full.
    void restartWhileASearchIsSending()
    {
        QVERIFY(startService({{QLatin1String(configdb::field::kDelayRetval), 300}}));
        TestClient searching;
        QVERIFY(searching.connectTo(srv->ldapPort()));
        searching.send(searchRequest(2, kThreeUwes, {"sn", "givenName"}));
        searching.readUntil(QByteArray("\x02\x01\x02\x64", 4));

        TestClient console;
        QVERIFY(console.connectTo(srv->consolePort()));
        console.readUntil("9. - Quit\n\r\r\n");
        console.take(int(console.buffered().size()));
        console.send("7");
        QVERIFY(console.readUntil("Restart LDAP-Server ...\r\n").contains("Restart LDAP-Server ..."));
        console.send("1");
        QVERIFY(console.readUntil("9. - Quit\n\r\r\n").contains("1. - Menue anzeigen"));
        QCOMPARE(srv->history().filter(QStringLiteral("LDAP-Server: Gestartet auf Port")).size(), 1);
        QVERIFY(!console.buffered().contains("erfolgreich"));
        QVERIFY(console.readUntil("Restart LDAP-Server erfolgreich\r\n").contains("erfolgreich"));

        QVERIFY(searching.waitForClose());
        QCOMPARE(entryCount(searching.buffered(), 2), 3);
        QVERIFY(searching.buffered().endsWith(searchDone(2) + bindResponse(2)));

        QVERIFY(srv->waitForHistory(QStringLiteral("LDAP-Server: Gestartet auf Port"), 2));
        const QStringList h = srv->history();
        QString missing;
        QVERIFY2(inOrder(h,
                         {"LDAP-Server: Start ...", "LDAP-Server: Gestartet auf Port", "LDAP-Server: Restart ...",
                          "LDAP-Server: Lese Konfiguration ...", "LDAP-Server: SSLStartMode = None [3]",
                          "LDAP-Server: Erzeuge AccLocalKfg ...", "LDAP-Server: Gestartet auf Port"},
                         &missing),
                 qPrintable(missing));
        TestClient after;
        QVERIFY(after.connectTo(srv->ldapPort()));
        after.send(bindRequest(4));
        QCOMPARE(after.readBytes(14), bindResponse(4));
    }
};

QTEST_GUILESS_MAIN(TestLdapPacing)
#include "tst_ldappacing.moc"
