// The bytes on the wire between a raw socket client and the running VundSrv: the
// answers to bind and unbind, the abort of a short filter, what gets no answer, the
// framing of messages split over pieces or sharing one, and the traces of the
// received bytes and of a whole search.
#include "ldapsupport.h"
#include "tablelayouts.h"

#include <QtTest>

using qv::DbDatabase;
using namespace ldaptest;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// A password whose every form is easy to find: text, dump form ("#" as "#$23"),
// hex in both letter cases, with and without blanks.
const QByteArray kPassword = "Kx9#Vq2!zR";

QStringList passwordForms()
{
    const QString upper = QString::fromLatin1(kPassword.toHex().toUpper());
    const QString upperSpaced = QString::fromLatin1(kPassword.toHex(' ').toUpper());
    return {QString::fromLatin1(kPassword), QStringLiteral("Kx9#$23Vq2!zR"), upper, upper.toLower(), upperSpaced,
            upperSpaced.toLower()};
}

// A length field in the long form with `count` bytes; those beyond four are zeros.
QByteArray longLength(int count, int length)
{
    QByteArray field(1, char(0x80 | count));
    for (int i = count - 1; i >= 0; --i)
        field += char(i < 4 ? (length >> (8 * i)) & 0xFF : 0);
    return field;
}

// A bind with the password, its message written with this tag and length field and
// its message id's with this length field; the codec tests neither tag.
QByteArray bindWrittenAs(int id, quint8 tag, int outerLengthBytes, int idLengthBytes = 0)
{
    const QByteArray op = tlv(0x60, integer(3) + octets("cn=admin") + octets(kPassword, 0x80));
    const QByteArray messageId =
        idLengthBytes == 0 ? integer(id) : char(0x02) + longLength(idLengthBytes, 1) + char(id);
    const QByteArray content = messageId + op;
    if (outerLengthBytes == 0)
        return tlv(tag, content);
    return char(tag) + longLength(outerLengthBytes, int(content.size())) + content;
}

// The first form of the password that `text` holds, or an empty text.
QString passwordIn(const QString &text)
{
    for (const QString &form : passwordForms())
        if (text.contains(form))
            return form;
    return {};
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
        QVERIFY(srv->setField(configdb::kMLinkLdap, configdb::field::kAttributes,
                              "sn\r\ngivenName\r\ntelephoneNumber\r\nx\r\n"));
        QVERIFY(srv->setField(configdb::kMLinkLdap, configdb::field::kAssignedFields,
                              "Name\r\nVorname\r\nNst\r\nName\r\n"));
        QVERIFY2(srv->start(), srv->standardError().constData());
    }

    void cleanupTestCase() { QCOMPARE(srv->stop(), 0); }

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
        const QByteArray request = searchRequest(
            3, orOf({initialSubstring("sn", "Kunz"), initialSubstring("sn", "Krau")}), {"sn", "givenName"});
        TestClient c;
        QVERIFY(ldapClient(c));
        // The bind's answer shows that the service has read the first piece, which ends
        // inside the search; only then does the rest of the search go out.
        c.send(bindRequest(2) + request.left(9));
        QCOMPARE(c.readBytes(14), bindResponse(2));
        c.take(14);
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
        c.send(hex("3084002000000201")); // declares 2 MiB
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

    // Each bind form that carries a password, sent while all three traces are
    // watched: neither the console nor the history log nor stderr shows the password
    // in any form, and every request of the piece is answered as without traces.
    void noPasswordInAnyTraceOrLog_data()
    {
        QTest::addColumn<QByteArray>("piece");
        QTest::addColumn<QByteArrayList>("answers");
        QTest::addColumn<bool>("closes");
        QTest::newRow("simple") << bindRequest(21, "cn=admin", kPassword) << QByteArrayList{bindResponse(21)} << false;
        QTest::newRow("empty password") << bindRequest(22, "cn=admin", "") << QByteArrayList{bindResponse(22)} << false;
        const QByteArray plain = octets("PLAIN") + octets(QByteArray("\0admin\0", 7) + kPassword);
        QTest::newRow("SASL") << message(23, tlv(0x60, integer(3) + octets("cn=admin") + tlv(0xA3, plain)))
                              << QByteArrayList{bindResponse(23)} << false;
        // The message ends after the password's length byte; the password follows it in
        // the same piece, then a bind that must still be read as one.
        QByteArray cut = bindRequest(24, "cn=admin", kPassword);
        cut.chop(kPassword.size());
        cut[1] = char(cut.size() - 2);
        QTest::newRow("cut after the password's length")
            << cut + kPassword + bindRequest(25) << QByteArrayList{bindResponse(24), bindResponse(25)} << false;
        QTest::newRow("anonymous next to named in one piece")
            << bindRequest(26) + bindRequest(27, "cn=admin", kPassword) + bindRequest(28, "cn=b", kPassword)
            << QByteArrayList{bindResponse(26), bindResponse(27), bindResponse(28)} << false;
        // Forms the codec reads as a bind: more than four length bytes, tags it does not test.
        QTest::newRow("message length in 5 bytes")
            << bindWrittenAs(31, 0x30, 5) << QByteArrayList{bindResponse(31)} << false;
        QTest::newRow("message length in 6 bytes")
            << bindWrittenAs(32, 0x30, 6) << QByteArrayList{bindResponse(32)} << false;
        QTest::newRow("message id length in 5 bytes")
            << bindWrittenAs(33, 0x30, 0, 5) << QByteArrayList{bindResponse(33)} << false;
        QTest::newRow("message tag 31") << bindWrittenAs(34, 0x31, 0) << QByteArrayList{bindResponse(34)} << false;
        QTest::newRow("message tag 10") << bindWrittenAs(35, 0x10, 0) << QByteArrayList{bindResponse(35)} << false;
        // Binds the codec answers that are not read as a simple or SASL bind: the
        // operation's length byte 0x90 takes the 16 bytes after it as its length, and an
        // empty simple credential followed by a second one.
        QTest::newRow("op length byte 0x90")
            << QByteArray("\x30\x84\x00\x00\x00\x16\x02\x01\x24\x60\x90\x02\x01\x03\x04\x00\x80\x0A", 18) + kPassword
            << QByteArrayList{bindResponse(36)} << false;
        QTest::newRow("second simple credential")
            << message(37, tlv(0x60, integer(3) + octets("cn=admin") + octets("", 0x80) + octets(kPassword, 0x80)))
            << QByteArrayList{bindResponse(37)} << false;
        const QByteArray filter = orOf({initialSubstring("sn", "Mei"), initialSubstring("givenName", "Mei")});
        QTest::newRow("bind and search in one piece")
            << bindRequest(29, "cn=admin", kPassword) + searchRequest(30, filter, {"sn", "givenName"})
            << QByteArrayList{bindResponse(29), searchDone(30)} << true;
    }

    void noPasswordInAnyTraceOrLog()
    {
        QFETCH(QByteArray, piece);
        QFETCH(QByteArrayList, answers);
        QFETCH(bool, closes);
        TraceWatcher console;
        QVERIFY(console.connectTo(srv->consolePort()));
        for (char trace : {'2', '3', '4'})
            QVERIFY(console.switchOn(trace));
        console.clear();

        TestClient c;
        QVERIFY(ldapClient(c));
        c.send(piece);
        if (closes)
            QVERIFY(c.waitForClose());
        else
            c.readBytes(int(answers.join().size()));
        qsizetype at = 0;
        for (const QByteArray &answer : answers) {
            at = c.buffered().indexOf(answer, at);
            QVERIFY2(at >= 0, answer.toHex(' ').constData());
        }
        c.close();
        QVERIFY(console.waitFor(QStringLiteral("OnDisconnected() Description:")));

        const QStringList lines = console.lines();
        QVERIFY2(lines.contains(QStringLiteral("DataIn HEX:")), qPrintable(lines.join('\n')));
        for (const QString &joined : {lines.join(QString()), lines.join(QLatin1Char('\n'))})
            QVERIFY2(passwordIn(joined).isEmpty(),
                     qPrintable(passwordIn(joined) + QLatin1Char('\n') + lines.join('\n')));
        QVERIFY(passwordIn(srv->history().join('\n')).isEmpty());
        QVERIFY(passwordIn(QString::fromUtf8(srv->standardError())).isEmpty());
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
                                     {"OnConnectionRequest() IP: 127.0.0.1",
                                      "VerifyRequestIP: AccLocalKfg inaktiv!",
                                      "IP akzeptiert",
                                      "OnConnected() ConnectionID: ",
                                      "OnReadyToSend() ConnectionID: ",
                                      "OnDataIn() ConnectionID: ",
                                      "GetLdapMessageType() Type = 60",
                                      "SendBindResponse() an MessageId: 1",
                                      "OnDataIn() Laenge: ",
                                      "DataIn HEX:",
                                      "GetLdapMessageId() ID = 2",
                                      "GetLdapMessageType() Type = 63",
                                      "GetQuery() mit MessageId: 2",
                                      "Ergebnis: (sn=Mei*)&(givenName=K*)&",
                                      "SearchRequest() Start",
                                      "LDAP-Attribute: 2",
                                      "aAttributeList[0] = sn",
                                      "aAttributeList[1] = givenName",
                                      "TranslateLDAP2SQL: (sn=Mei*)&(givenName=K*)&",
                                      "Retval: ",
                                      "SQL:\n\n\rSELECT",
                                      "SearchRequest() Open Query ...",
                                      "SearchRequest() Query opened",
                                      "LDAPSendQueryResponse() Start",
                                      "Anzahl Records: 2",
                                      "Record: 1.",
                                      "LDAPSendQueryResponse(QueResult) ASCII:",
                                      "ConnectionId=",
                                      "Retval von LDAPSendQueryResponse() HEX: ",
                                      "Record: 2.",
                                      "SendQueryResponseDone() an MessageId: 2",
                                      "Sende ResponseDone(), UnBindResponse() and Disconnect() ...",
                                      "SearchResult() Ende",
                                      "OnDisconnected() ConnectionID: "},
                                     &missing);
        QVERIFY2(ordered,
                 qPrintable(QStringLiteral("missing: ") + missing + QStringLiteral("\nseen:\n") + seen.join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestLdapWire)
#include "tst_ldapwire.moc"
