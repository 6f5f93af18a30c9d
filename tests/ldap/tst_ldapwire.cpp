// The bytes on the wire between a raw socket client and the running VundSrv: the
// answers to bind and unbind, the abort of a short filter, what gets no answer, the
// framing of messages split over pieces or sharing one, and the traces of the
// received bytes and of a whole search.
#include "ldapsupport.h"

#include <QtTest>

using qv::DbDatabase;
using namespace ldaptest;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

}

class TestLdapWire : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<VundSrvRunner> srv;

    TestClient *ldapClient(TestClient &c) { return c.connectTo(srv->ldapPort()) ? &c : nullptr; }

    // Whether the connection is still served: a bind on it is answered.
    static bool stillServed(TestClient &c, int id = 99)
    {
        c.take(int(c.buffered().size()));
        c.send(bindRequest(id));
        return c.readBytes(14).startsWith(bindResponse(id));
    }

private slots:
    void initTestCase()
    {
        srv = std::make_unique<VundSrvRunner>(DbDatabase::Engine::SQLite);
        QVERIFY2(srv->isValid(), qPrintable(srv->errorText()));
        QVERIFY(fillDirectory(*srv, people()));
        // "x" is a mapped name short enough for a filter text of six characters.
        QVERIFY(srv->setField("MLinkLdap", "Attributes", "sn\r\ngivenName\r\ntelephoneNumber\r\nx\r\n"));
        QVERIFY(srv->setField("MLinkLdap", "AssignedFields", "Name\r\nVorname\r\nNst\r\nName\r\n"));
        QVERIFY2(srv->start(), srv->standardError().constData());
    }

    void cleanupTestCase()
    {
        QCOMPARE(srv->stop(), 0);
    }

    void bindAndUnbindAnswers_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("bind id 1") << bindRequest(1) << hex("300C02010161070A010004000400");
        QTest::newRow("bind id 200") << bindRequest(200) << hex("300D020200C861070A010004000400");
        QTest::newRow("bind with credentials") << bindRequest(4, "cn=admin", "geheim") << bindResponse(4);
        QTest::newRow("unbind id 3") << unbindRequest(3) << hex("300C02010361070A010004000400");
    }

    void bindAndUnbindAnswers()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, answer);
        TestClient c;
        QVERIFY(ldapClient(c));
        c.send(request);
        QCOMPARE(c.readBytes(int(answer.size())), answer);
        QVERIFY(c.isOpen());
        QVERIFY(stillServed(c));
    }

    // A filter text must be longer than five characters: "(=x*)" is aborted with the
    // bind response for the request and the disconnection, "(x=M*)" is searched.
    void filterTextOfFiveIsAbortedOfSixSearched()
    {
        TestClient five;
        QVERIFY(ldapClient(five));
        five.send(searchRequest(7, initialSubstring("", "x"), {"sn"}));
        QVERIFY(five.waitForClose());
        QCOMPARE(five.buffered(), bindResponse(7));

        TestClient six;
        QVERIFY(ldapClient(six));
        six.send(searchRequest(7, initialSubstring("x", "M"), {"x"}));
        QVERIFY(six.waitForClose());
        const QByteArray all = six.buffered();
        QVERIFY(all.endsWith(searchDone(7) + bindResponse(7)));
        // Meier Klaus, Meiser Karl and Müller Anna.
        QCOMPARE(all.count(QByteArray("\x02\x01\x07\x64", 4)), 3);
    }

    // No answer, and the connection stays served: the next bytes that come are the
    // answer to a later bind.
    void noAnswer_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("single equality") << searchRequest(5, equality("sn", "Meier"), {"sn"});
        QTest::newRow("single presence") << searchRequest(5, tlv(0x87, "sn"), {"sn"});
        QTest::newRow("compare") << compareRequest(5);
        // Complete as a frame but too short for an operation: an error event.
        QTest::newRow("three bytes") << hex("300102");
    }

    void noAnswer()
    {
        QFETCH(QByteArray, request);
        TestClient c;
        QVERIFY(ldapClient(c));
        c.send(request);
        c.send(bindRequest(9));
        QCOMPARE(c.readBytes(14), bindResponse(9));
        QVERIFY(c.isOpen());
    }

    void searchSplitOverTwoPiecesIsAnsweredOnce()
    {
        const QByteArray request = searchRequest(3, orOf({initialSubstring("sn", "Kunz"), initialSubstring("sn", "Krau")}),
                                                 {"sn", "givenName"});
        TestClient c;
        QVERIFY(ldapClient(c));
        c.send(request.left(9));
        // Gives the first piece time to arrive on its own; the answer does not depend on it.
        QTest::qWait(100);
        c.send(request.mid(9));
        QVERIFY(c.waitForClose());
        const QByteArray all = c.buffered();
        QCOMPARE(all.count(searchDone(3)), 1);
        QCOMPARE(all.count(QByteArray("\x02\x01\x03\x64", 4)), 2);
        QVERIFY(all.endsWith(searchDone(3) + bindResponse(3)));
    }

    void severalMessagesInOnePieceAreAnsweredInOrder()
    {
        TestClient c;
        QVERIFY(ldapClient(c));
        c.send(bindRequest(1) + unbindRequest(2) + bindRequest(3, "cn=x", "y"));
        QCOMPARE(c.readBytes(42), bindResponse(1) + bindResponse(2) + bindResponse(3));
    }

    void oversizedMessageEndsTheConnection()
    {
        TraceWatcher console;
        QVERIFY(console.connectTo(srv->consolePort()));
        QVERIFY(console.switchOn('2'));
        TestClient c;
        QVERIFY(ldapClient(c));
        c.send(hex("3084002000000201"));  // declares 2 MiB
        QVERIFY(c.waitForClose());
        QVERIFY(c.buffered().isEmpty());
        QVERIFY(console.waitFor(QStringLiteral("OnError() Description: Nachricht zu lang")));
        QVERIFY(console.waitFor(QStringLiteral("OnError() ErrorCode: 1001")));
    }

    void bindCredentialsAreMaskedInTheHexDump()
    {
        TraceWatcher console;
        QVERIFY(console.connectTo(srv->consolePort()));
        QVERIFY(console.switchOn('2'));
        console.clear();
        TestClient c;
        QVERIFY(ldapClient(c));
        // 28 bytes of message: the dump takes a line of 16 bytes and one of 12.
        c.send(bindRequest(2, "cn=admin", "geheim"));
        QCOMPARE(c.readBytes(14), bindResponse(2));
        QVERIFY(console.waitFor(QStringLiteral("SendBindResponse() an MessageId: 2")));
        const QStringList lines = console.lines();
        const int dump = int(lines.indexOf(QStringLiteral("DataIn HEX:")));
        QVERIFY(dump >= 0);
        const QString shown = lines.value(dump + 1) + lines.value(dump + 2);
        QCOMPARE(lines.value(dump + 1).size(), 48);
        QCOMPARE(lines.value(dump + 2).size(), 36);
        QCOMPARE(shown, QStringLiteral("30 1A 02 01 02 60 15 02 01 03 04 08 63 6E 3D 61 "
                                       "64 6D 69 6E 80 06 ** ** ** ** ** ** "));
        QVERIFY(!lines.join(' ').contains(QStringLiteral("67 65 68 65 69 6D")));
    }

    void tracesOfAWholeSearch()
    {
        TraceWatcher console;
        QVERIFY(console.connectTo(srv->consolePort()));
        QVERIFY(console.switchOn('2'));
        QVERIFY(console.switchOn('4'));
        console.clear();
        const SearchResult r = ldapsearch(QStringLiteral("ldap://127.0.0.1:%1").arg(srv->ldapPort()),
                                          QStringLiteral("(&(sn=Mei*)(givenName=K*))"), {"sn", "givenName"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
        QVERIFY(console.waitFor(QStringLiteral("OnDisconnected() Description:")));
        QString missing;
        const QStringList seen = console.lines();
        const bool ordered = inOrder(seen,
                         {"OnConnectionRequest() IP: 127.0.0.1", "VerifyRequestIP: AccLocalKfg inaktiv!", "IP akzeptiert",
                          "OnConnected() ConnectionID: ", "OnReadyToSend() ConnectionID: ", "OnDataIn() ConnectionID: ",
                          "GetLdapMessageType() Type = 60", "SendBindResponse() an MessageId: 1",
                          "OnDataIn() Laenge: ", "DataIn HEX:", "GetLdapMessageId() ID = 2",
                          "GetLdapMessageType() Type = 63", "GetQuery() mit MessageId: 2",
                          "Ergebnis: (sn=Mei*)&(givenName=K*)&", "SearchRequest() Start", "LDAP-Attribute: 2",
                          "aAttributeList[0] = sn", "aAttributeList[1] = givenName",
                          "TranslateLDAP2SQL: (sn=Mei*)&(givenName=K*)&", "Retval: ", "SQL:\n\n\rSELECT",
                          "SearchRequest() Open Query ...", "SearchRequest() Query opened",
                          "LDAPSendQueryResponse() Start", "Anzahl Records: 2", "Record: 1.",
                          "LDAPSendQueryResponse(QueResult) ASCII:", "ConnectionId=", "Retval von LDAPSendQueryResponse() HEX: ",
                          "Record: 2.", "SendQueryResponseDone() an MessageId: 2",
                          "Sende ResponseDone(), UnBindResponse() and Disconnect() ...", "SearchResult() Ende",
                          "OnDisconnected() ConnectionID: "},
                         &missing);
        QVERIFY2(ordered, qPrintable(QStringLiteral("missing: ") + missing + QStringLiteral("\nseen:\n") + seen.join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestLdapWire)
#include "tst_ldapwire.moc"
