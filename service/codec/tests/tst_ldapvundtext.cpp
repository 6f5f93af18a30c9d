/*
 * Tests how TzxLDAP decodes a search request whose filter names the key vundSearchText or
 * vundSearchNumber. DecodeSearchRequestVundtext should turn the key's value into a prefix OR
 * filter over cn and telephoneNumber and fill the caller's attribute list. AnalyseDataSearch
 * should give the element dump. A TRecordingTrace handed to the codec collects the decode, LDAP
 * and SQL trace lines, so their order and count can be checked. Messages come from a fixed hex
 * string or from the ber builders, and each test makes its own codec.
 */
#include "Asn1util.h"
#include "bermessages.h"
#include "tracerecorder.h"
#include "zxLdapProz.h"

#include <QtTest>

using namespace ber;

namespace {

// (vundSearchText=Mei) for cn and telephoneNumber, message id 2.
const char *const kTextKeyMessage =
    "30 44 02 01 02 63 3F 04 00 0A 01 02 0A 01 00 02 01 00 02 01 00 01 01 00 A3 15 04 0E 76 75 6E 64 53 65 61"
    "72 63 68 54 65 78 74 04 03 4D 65 69 30 15 04 02 63 6E 04 0F 74 65 6C 65 70 68 6F 6E 65 4E 75 6D 62 65 72";

// The expected dump of kTextKeyMessage has one CRLF-ended line per element, indented two spaces
// per level. Constructed elements show their length and primitives their value. The empty base
// object leaves "OCTSTR: " with a trailing space.
const QString kTextKeyDump = "0x30 constructed: length 68\r\n"
                             "  0x02 INT: 2\r\n"
                             "  0x63 constructed: length 63\r\n"
                             "    0x04 OCTSTR: \r\n"
                             "    0x0A ENUM: 2\r\n"
                             "    0x0A ENUM: 0\r\n"
                             "    0x02 INT: 0\r\n"
                             "    0x02 INT: 0\r\n"
                             "    0x01 BOOL: 0\r\n"
                             "    0xA3 constructed: length 21\r\n"
                             "      0x04 OCTSTR: vundSearchText\r\n"
                             "      0x04 OCTSTR: Mei\r\n"
                             "    0x30 constructed: length 21\r\n"
                             "      0x04 OCTSTR: cn\r\n"
                             "      0x04 OCTSTR: telephoneNumber\r\n";

// Seeds the caller's list so a test can tell whether the decoder replaced it; the "no key" row and
// keyWithoutValue expect it untouched.
const QStringList kUnchanged{"before"};
} // namespace

class TestLdapVundtext : public QObject
{
    Q_OBJECT

private slots:
    void textKeyForNameAndNumber();
    void textKeyTraces();
    void searchKeys_data();
    void searchKeys();
    void keyWithoutValue();
    void cutOffMessage();
    void tracesOffCostNothing();
};

void TestLdapVundtext::textKeyForNameAndNumber()
{
    // 70 bytes are the outer tag and length byte plus the 0x44 = 68 content bytes.
    const QByteArray message = bytes(kTextKeyMessage);
    QCOMPARE(message.size(), 70);
    TzxLDAP codec;
    QCOMPARE(codec.AnalyseDataSearch(2, message), kTextKeyDump);
    QStringList attributes = kUnchanged;
    // The list receives every value after the key's value, here the two requested names.
    const TLdapFilter filter = codec.DecodeSearchRequestVundtext(2, message, attributes);
    QCOMPARE(filter.text(), QString("(cn=Mei*)|(telephoneNumber=Mei*)|"));
    QCOMPARE(attributes, QStringList({"cn", "telephoneNumber"}));
    QVERIFY(filter.root());
    // The key's value becomes the initial part of a substrings item for each attribute, under one
    // OR root.
    QCOMPARE(filter.root()->kind, TLdapFilterItem::Kind::Or);
    QCOMPARE(filter.root()->children[1].strAttribute, QString("telephoneNumber"));
    QCOMPARE(filter.root()->children[1].strInitial, std::optional<QString>("Mei"));
}

void TestLdapVundtext::textKeyTraces()
{
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    QStringList attributes;
    codec.DecodeSearchRequestVundtext(2, bytes(kTextKeyMessage), attributes);
    // The first seven lines are two snapshots, after the outer header and after the message id.
    // Each snapshot is the dump so far, then the values collected so far between "Zeige il2:" and
    // "Ende il2".
    QCOMPARE(
        trace.decode.mid(0, 7),
        QStringList({"var result: 0x30 constructed: length 68\r\n", "Zeige il2:", "Ende il2",
                     "var result: 0x30 constructed: length 68\r\n  0x02 INT: 2\r\n", "Zeige il2:", "2", "Ende il2"}));
    // One snapshot per element: 30, 02, 63, 04, three times 0A/02 pairs counted as five, 01, A3
    // with its two strings and 30 with its two names make 15.
    QCOMPARE(trace.decode.count("Zeige il2:"), 15);
    const qsizetype lastDump = trace.decode.lastIndexOf("var result: " + kTextKeyDump);
    QVERIFY(lastDump > 0);
    // After the last full dump comes the value list: message id 2, empty base object, scope 2,
    // deref 0, both limits 0, typesOnly 0, then key, value and names. The key search and the list
    // filling follow.
    QCOMPARE(
        trace.decode.mid(lastDump + 1),
        QStringList({"Zeige il2:", "2", "", "2", "0", "0", "0", "0", "vundSearchText", "Mei", "cn", "telephoneNumber",
                     "Ende il2", "Suche vundSearchText ...", "...gefunden!", "Ende Attribute-Liste füllen"}));
    // Decoding alone sends nothing to the LDAP or SQL traces.
    QCOMPARE(trace.ldap.size() + trace.sql.size(), 0);
}

void TestLdapVundtext::searchKeys_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("attributes");
    const QByteArray cnTel = attributeList({"cn", "telephoneNumber"});
    // The number key's filter text ends in "| " with a space, unlike the text key's. The filter
    // still names only cn and telephoneNumber, although "mobile" is requested.
    QTest::newRow("number key, substrings")
        << search(2, substrings("vundSearchNumber", {"i:0221"}), attributeList({"cn", "telephoneNumber", "mobile"}))
        << "(cn=0221*)|(telephoneNumber=0221*)| " << QStringList{"cn", "telephoneNumber", "mobile"};
    // The key name matches in any letter case.
    QTest::newRow("VUNDSEARCHTEXT") << search(2, equality("VUNDSEARCHTEXT", "Mei"), cnTel)
                                    << "(cn=Mei*)|(telephoneNumber=Mei*)|" << QStringList{"cn", "telephoneNumber"};
    QTest::newRow("vundsearchnumber") << search(2, equality("vundsearchnumber", "0"), cnTel)
                                      << "(cn=0*)|(telephoneNumber=0*)| " << QStringList{"cn", "telephoneNumber"};
    // A presence filter has no value, so the string after the key, "cn", is taken as the value,
    // and the list starts after it.
    QTest::newRow("presence takes the next value")
        << search(2, present("vundSearchText"), cnTel) << "(cn=cn*)|(telephoneNumber=cn*)|"
        << QStringList{"telephoneNumber"};
    // With both keys in an AND, the text key's value "Mei" is used rather than "1".
    QTest::newRow("text key wins") << search(
        2, andOf(equality("vundSearchNumber", "1") + equality("vundSearchText", "Mei")), cnTel)
                                   << "(cn=Mei*)|(telephoneNumber=Mei*)|" << QStringList{"cn", "telephoneNumber"};
    // The base object is the first match. The value is then the next string, scope "2", and the
    // list gets everything after it, filter strings included.
    QTest::newRow("base object is the key")
        << search(2, equality("vundSearchText", "Mei"), cnTel, "vundSearchText") << "(cn=2*)|(telephoneNumber=2*)|"
        << QStringList{"0", "0", "0", "0", "vundSearchText", "Mei", "cn", "telephoneNumber"};
    QTest::newRow("empty value") << search(2, equality("vundSearchText", ""), cnTel) << "(cn=*)|(telephoneNumber=*)|"
                                 << QStringList{"cn", "telephoneNumber"};
    QTest::newRow("UTF-8 value") << search(2, equality("vundSearchText", QString("Mü").toUtf8()), cnTel)
                                 << "(cn=Mü*)|(telephoneNumber=Mü*)|" << QStringList{"cn", "telephoneNumber"};
    // Control characters in the value appear in the filter text as #$0D and #$0A.
    QTest::newRow("non-printable value") << search(2, equality("vundSearchText", "a\r\n"), cnTel)
                                         << "(cn=a#$0D#$0A*)|(telephoneNumber=a#$0D#$0A*)|"
                                         << QStringList{"cn", "telephoneNumber"};
    // A [0] control holding a SEQUENCE of the OID "1.2.3" and a BOOL encoded as -1. Its values
    // join the list after the names.
    const QByteArray control =
        ASNObject(ASNObject(octets("1.2.3") + ASNObject(ASNEncInt(-1), ASN1_BOOL), ASN1_SEQ), 0xA0);
    QTest::newRow("controls follow the names")
        << search(2, equality("vundSearchText", "x"), cnTel + control) << "(cn=x*)|(telephoneNumber=x*)|"
        << QStringList{"cn", "telephoneNumber", "1.2.3", "-1"};
    QTest::newRow("no key") << search(2, equality("cn", "Mei"), cnTel) << "" << kUnchanged;
}

void TestLdapVundtext::searchKeys()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, text);
    QFETCH(QStringList, attributes);
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    // Starts from kUnchanged, so the "no key" row proves the list is left alone.
    QStringList list = kUnchanged;
    QCOMPARE(codec.DecodeSearchRequestVundtext(2, message, list).text(), text);
    QCOMPARE(list, attributes);
    // The last decode line tells whether the key was found.
    QCOMPARE(trace.decode.last(),
             text.isEmpty() ? QString("... nicht gefunden!") : QString("Ende Attribute-Liste füllen"));
}

// The key is the last value: its error goes to the decode trace, no filter.
void TestLdapVundtext::keyWithoutValue()
{
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    QStringList list = kUnchanged;
    // Values are numbered 0 to 10: seven header values, the filter's "cn" and "Mei", and the names
    // "cn" and "vundSearchText". The key's value would be index 11, which the trace's range error
    // names.
    const QByteArray message = search(2, equality("cn", "Mei"), attributeList({"cn", "vundSearchText"}));
    QVERIFY(codec.DecodeSearchRequestVundtext(2, message, list).isEmpty());
    QCOMPARE(list, kUnchanged);
    QCOMPARE(
        trace.decode.mid(trace.decode.size() - 3),
        QStringList({"Suche vundSearchText ...", "...gefunden!", "Listenindex außerhalb des gültigen Bereichs (11)"}));
}

void TestLdapVundtext::cutOffMessage()
{
    TzxLDAP codec;
    const QByteArray message = bytes(kTextKeyMessage);
    // Every prefix from 0 to all 70 bytes must decode and dump without throwing.
    for (qsizetype length = 0; length <= message.size(); ++length) {
        QStringList list;
        const TLdapFilter filter = codec.DecodeSearchRequestVundtext(2, message.left(length), list);
        codec.AnalyseDataSearch(2, message.left(length));
        // The value "Mei" ends at byte 47: 26 bytes of headers through A3 15, 16 for the key
        // string, 5 for the value. The first name "cn" is complete at 53, after 30 15 and 04 02 63
        // 6E.
        if (length >= 47) { // the key and its value are complete
            QCOMPARE(filter.text(), QString("(cn=Mei*)|(telephoneNumber=Mei*)|"));
            QCOMPARE(list.value(0), length >= 53 ? QString("cn") : QString());
        }
    }
}

void TestLdapVundtext::tracesOffCostNothing()
{
    // A recorder with every trace off. sentWhileOff counts lines sent to it anyway, so zero shows
    // the codec checks the switch before sending.
    TRecordingTrace trace(false);
    TzxLDAP codec(&trace);
    QStringList list;
    QVERIFY(!codec.DecodeSearchRequestVundtext(2, bytes(kTextKeyMessage), list).isEmpty());
    QCOMPARE(trace.sentWhileOff, 0);
}

QTEST_GUILESS_MAIN(TestLdapVundtext)
#include "tst_ldapvundtext.moc"
