// Which LDAP clients the running VundSrv admits, and with which dialling profile, as
// the console's LDAP trace and the client itself see it. The clients connect from
// chosen loopback source addresses (127.0.0.0/8), so each test row is its own client.
#include "accessservice.h"

#include <QtTest>

using qv::DbDatabase;

namespace {

using Entries = QList<QStringList>; // pattern, profile name

// The profiles every row can name; the default row "Default" (1, inactive) is there too.
bool addProfiles(AccessService &s)
{
    return s.addProfile(2, "Alpha", "T") && s.addProfile(3, "Beta", "T") && s.addProfile(4, "Gamma", "F")
           && s.addProfile(5, "Delta", "t");
}

// The trace lines of one connection request: after "OnConnectionRequest() IP: " and
// the address, up to and including the decision. An expected line ending in "*" is
// compared as a prefix (it names a message of the regular-expression library).
QStringList decisionLines(const QStringList &trace, const QString &address, const QStringList &expected)
{
    const int start = int(trace.indexOf("OnConnectionRequest() IP: " + address));
    if (start < 0)
        return {};
    QStringList lines;
    for (int i = start + 1; i < trace.size(); ++i) {
        const QString wanted = expected.value(lines.size());
        const bool prefix = wanted.endsWith('*') && trace[i].startsWith(wanted.chopped(1));
        lines << (prefix ? wanted : trace[i]);
        if (trace[i] == "IP akzeptiert" || trace[i] == "IP abgewiesen")
            break;
    }
    return lines;
}
}

class TestAccessService : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<AccessService> s;

private slots:
    void initTestCase_data() { qv::testing::addEngineRows(); }

    void init()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        s = std::make_unique<AccessService>(engine);
        QVERIFY2(s->isValid(), qPrintable(s->errorText()));
        QVERIFY2(addProfiles(*s), qPrintable(s->errorText()));
    }

    void cleanup() { s.reset(); }

    void decisions_data()
    {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QString>("client");
        QTest::addColumn<QStringList>("lines");
        const QString mask = "VerifyRequestIP: gültig mit Maske ";
        const QString admitted = "IP akzeptiert";

        QTest::newRow("the longer pattern sorts first and wins")
            << Entries{{"127.0.0.", "Alpha"}, {"127.0.0.5", "Beta"}} << "127.0.0.5"
            << QStringList{mask + "127.0.0.5", "VerifyRequestIP: ID = 3", admitted};
        QTest::newRow("the greater text wins, matching inside the address")
            << Entries{{"127.", "Alpha"}, {"27.0.0.7", "Beta"}} << "127.0.0.7"
            << QStringList{mask + "27.0.0.7", "VerifyRequestIP: ID = 3", admitted};
        QTest::newRow("entry naming no profile")
            << Entries{{"127.0.0.9", "Nirgendwo"}} << "127.0.0.9"
            << QStringList{mask + "127.0.0.9", "VerifyRequestIP: ID = 0", admitted};
        QTest::newRow("profile inactive: F") << Entries{{"127.0.0.4", "Gamma"}} << "127.0.0.4"
                                             << QStringList{mask + "127.0.0.4", "VerifyRequestIP: ID = 0", admitted};
        QTest::newRow("profile inactive: small t")
            << Entries{{"127.0.0.4", "Delta"}} << "127.0.0.4"
            << QStringList{mask + "127.0.0.4", "VerifyRequestIP: ID = 0", admitted};
        QTest::newRow("no pattern matches") << Entries{{"10.1.", "Alpha"}, {"^127\\.0\\.0\\.1$", "Beta"}} << "127.0.0.4"
                                            << QStringList{"IP abgewiesen"};
        QTest::newRow("empty list admits everyone")
            << Entries{} << "127.0.0.6"
            << QStringList{"VerifyRequestIP: AccLocalKfg inaktiv!", "VerifyRequestIP: ID = 0", admitted};
        QTest::newRow("invalid pattern refuses")
            << Entries{{"127.0.0.(", "Alpha"}} << "127.0.0.1"
            << QStringList{"VerifyRequestIP: Fehler in Maske 127.0.0.(*", "IP abgewiesen"};
        QTest::newRow("invalid pattern after a match")
            << Entries{{"127.0.0.1", "Alpha"}, {"127.0.0.(", "Beta"}} << "127.0.0.1"
            << QStringList{mask + "127.0.0.1", "VerifyRequestIP: ID = 2", admitted};
    }
    void decisions()
    {
        QFETCH(Entries, entries);
        QFETCH(QString, client);
        QFETCH(QStringList, lines);
        for (const QStringList &entry : entries)
            QVERIFY2(s->addAccess(entry[0], entry[1]), qPrintable(s->errorText()));
        QVERIFY2(s->start(), qPrintable(s->errorText()));
        QVERIFY(s->openTrace());

        const QString outcome = s->bindFrom(client);
        QVERIFY2(s->waitForTrace("IP a"), qPrintable(s->trace().join("\n")));
        QCOMPARE(decisionLines(s->trace(), client, lines), lines);
        // A refused client sees its connection closed before any answer.
        QCOMPARE(outcome, lines.last() == "IP akzeptiert" ? QStringLiteral("bound") : QStringLiteral("refused"));
        QVERIFY(s->srv.process().state() == QProcess::Running);
    }

    // An IPv6 address text is matched like any other text.
    void ipv6Client()
    {
        QVERIFY(s->addAccess("^::1$", "Alpha"));
        QVERIFY(s->addAccess("127.", "Beta"));
        QVERIFY2(s->start(), qPrintable(s->errorText()));
        QVERIFY(s->openTrace());
        const QString outcome = s->bindFrom("::1", "::1");
        if (!s->waitForTrace("OnConnectionRequest() IP: ::1", 0, 3000))
            QV_SKIP_UNLESS_REQUIRED("the LDAP listener does not take IPv6 connections on ::1 here");
        QVERIFY2(s->waitForTrace("IP a"), qPrintable(s->trace().join("\n")));
        const QStringList expected{"VerifyRequestIP: gültig mit Maske ^::1$", "VerifyRequestIP: ID = 2",
                                   "IP akzeptiert"};
        QCOMPARE(decisionLines(s->trace(), "::1", expected), expected);
        QCOMPARE(outcome, QStringLiteral("bound"));
    }

    // The service reads the access list at the listener's start: a new entry refuses
    // and admits no one until console command 7 restarts the listener.
    void changedListAfterRestart()
    {
        QVERIFY(s->addAccess("^127\\.0\\.0\\.1$", "Alpha"));
        QVERIFY2(s->start(), qPrintable(s->errorText()));
        QVERIFY(s->openTrace());
        const QStringList refused{"IP abgewiesen"};
        const QStringList firstList{"VerifyRequestIP: gültig mit Maske ^127\\.0\\.0\\.1$", "VerifyRequestIP: ID = 2",
                                    "IP akzeptiert"};
        QCOMPARE(decision("127.0.0.2", refused), QStringLiteral("refused"));
        QCOMPARE(decision("127.0.0.1", firstList), QStringLiteral("bound"));

        QVERIFY(s->addAccess("127.0.0.2", "Beta"));
        QVERIFY(s->exec("DELETE FROM MIpAccLocal WHERE IpAddress = ?", {"^127\\.0\\.0\\.1$"}));
        QCOMPARE(decision("127.0.0.2", refused), QStringLiteral("refused"));
        QCOMPARE(decision("127.0.0.1", firstList), QStringLiteral("bound"));

        QVERIFY(s->restartListener());
        QVERIFY(s->srv.history().contains("LDAP-Server: 1 Einträge vorhanden."));
        QVERIFY(s->waitForTrace("LDAP-Server: Gestartet auf Port"));
        const QStringList secondList{"VerifyRequestIP: gültig mit Maske 127.0.0.2", "VerifyRequestIP: ID = 3",
                                     "IP akzeptiert"};
        QCOMPARE(decision("127.0.0.2", secondList), QStringLiteral("bound"));
        QCOMPARE(decision("127.0.0.1", refused), QStringLiteral("refused"));
    }

private:
    // One client's bind: what the client saw, once the service's trace shows the
    // decision lines `expected` for it.
    QString decision(const QString &client, const QStringList &expected)
    {
        const int from = int(s->trace().size());
        const QString outcome = s->bindFrom(client);
        if (!s->waitForTrace("IP a", from))
            return QStringLiteral("no decision traced");
        const QStringList lines = decisionLines(s->trace().mid(from), client, expected);
        if (lines != expected)
            return QStringLiteral("traced: ") + lines.join(" | ");
        return outcome;
    }
};

QTEST_GUILESS_MAIN(TestAccessService)
#include "tst_access_service.moc"
