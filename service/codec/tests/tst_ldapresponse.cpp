/*
 * Checks the TzxLDAP response encoder: fixed closing messages for bind, unbind and search done,
 * and search result entries built from a row. A row arrives either as a "name=value;" line or as
 * TLdapRow items. The first two items are read by position as connection and message id, and the
 * rest become attributes. Expected bytes are either hex strings or nested ASNObject and ASNEncInt
 * calls, which serve as a reference for the encoder's single buffer. The entry DN is "CN=" plus a
 * value escaped by EntryDn, and rows that cannot be converted raise ELdapEncodeError.
 */
#include "Asn1util.h"
#include "bermessages.h"
#include "tracerecorder.h"
#include "zxLdapProz.h"

#include <QtTest>

using ber::bytes;

class TestLdapResponse : public QObject
{
    Q_OBJECT

private slots:
    void closingMessages_data();
    void closingMessages();
    void entriesFromRowLines_data();
    void entriesFromRowLines();
    void unconvertibleRowLines_data();
    void unconvertibleRowLines();
    void rowKeepsValuesWithSemicolons();
    void longElements_data();
    void longElements();
    void namesChangingBetweenRows();
    void dnEscaping_data();
    void dnEscaping();
    void entryTraces();
};

void TestLdapResponse::closingMessages_data()
{
    QTest::addColumn<int>("messageId");
    QTest::addColumn<QByteArray>("bind");
    QTest::addColumn<QByteArray>("done");
    QTest::newRow("1") << 1 << bytes("300C 020101 6107 0A0100 0400 0400") << bytes("300C 020101 6507 0A0100 0400 0400");
    QTest::newRow("200") << 200 << bytes("300D 020200C8 6107 0A0100 0400 0400")
                         << bytes("300D 020200C8 6507 0A0100 0400 0400");
    QTest::newRow("0") << 0 << bytes("300C 020100 6107 0A0100 0400 0400") << bytes("300C 020100 6507 0A0100 0400 0400");
    QTest::newRow("2^31-1") << 0x7FFFFFFF << bytes("300F 02047FFFFFFF 6107 0A0100 0400 0400")
                            << bytes("300F 02047FFFFFFF 6507 0A0100 0400 0400");
}

void TestLdapResponse::closingMessages()
{
    QFETCH(int, messageId);
    QFETCH(QByteArray, bind);
    QFETCH(QByteArray, done);
    // A const codec suffices, because these encoders change no codec state.
    const TzxLDAP codec;
    QCOMPARE(codec.SendBindResponse(messageId), bind);
    // Bind and unbind responses are compared against the same bytes.
    QCOMPARE(codec.SendUnBindResponse(messageId), bind);
    QCOMPARE(codec.SendQueryResponseDone(messageId), done);
}

void TestLdapResponse::entriesFromRowLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("entry");
    // Expected entry for the first two rows: DN CN=Meier, then one attribute sequence for each of
    // sn, givenName and telephoneNumber.
    const QByteArray meier =
        bytes("30 53 02 01 02 64 4E 04 08 43 4E 3D 4D 65 69 65 72 30 42 30 0D 04 02 73 6E 31 07 04 05 4D 65 69 65 72"
              "30 13 04 09 67 69 76 65 6E 4E 61 6D 65 31 06 04 04 41 6E 6E 61 30 1C 04 0F 74 65 6C 65 70 68 6F 6E 65"
              "4E 75 6D 62 65 72 31 09 04 07 30 33 30 31 32 33 34");
    QTest::newRow("Meier, Anna, id 2") << "ConnectionId=3;MessageId=2;sn=Meier;givenName=Anna;telephoneNumber=0301234;"
                                       << meier;
    // The closing ";" is optional.
    QTest::newRow("without closing ;") << "ConnectionId=3;MessageId=2;sn=Meier;givenName=Anna;telephoneNumber=0301234"
                                       << meier;
    // UTF-8 values and an id that needs two INTEGER bytes.
    QTest::newRow("Müller, id 200")
        << "ConnectionId=3;MessageId=200;sn=Müller;"
        << bytes("30 25 02 02 00 C8 64 1F 04 0A 43 4E 3D 4D C3 BC 6C 6C 65 72 30 11 30 0F 04 02 73 6E 31 09 04 07 4D"
                 "C3 BC 6C 6C 65 72");
    // The sn here is empty and the DN becomes CN=Hans. The rows show that the DN takes the last
    // sn-named value (any case), and falls back to the first attribute's value when that is empty.
    QTest::newRow("Hans, empty sn")
        << "ConnectionId=3;MessageId=5;cn=Hans;sn=;"
        << bytes("30 28 02 01 05 64 23 04 07 43 4E 3D 48 61 6E 73 30 18 30 0C 04 02 63 6E 31 06 04 04 48 61 6E 73"
                 "30 08 04 02 73 6E 31 02 04 00");

    // Builds the reference entry: INTEGER id, then application 4 wrapping the OCTET STRING DN and
    // a SEQUENCE of attributes. Each attribute is a SEQUENCE of its name and a SET holding its
    // value.
    auto entry = [](int id, const QByteArray &dn, const QList<QPair<QByteArray, QByteArray>> &attributes) {
        QByteArray list;
        for (const auto &[name, value] : attributes)
            list += ASNObject(ASNObject(name, 4) + ASNObject(ASNObject(value, 4), 0x31), 0x30);
        return ASNObject(ASNObject(ASNEncInt(id), 2) + ASNObject(ASNObject(dn, 4) + ASNObject(list, 0x30), 0x64), 0x30);
    };
    QTest::newRow("SN=Schulz") << "ConnectionId=3;MessageId=2;cn=S;SN=Schulz;"
                               << entry(2, "CN=Schulz", {{"cn", "S"}, {"SN", "Schulz"}});
    // The names C and M show that the id items are taken by position, not by name.
    QTest::newRow("later sn wins") << "C=3;M=2;sn=A;sn=B;" << entry(2, "CN=B", {{"sn", "A"}, {"sn", "B"}});
    QTest::newRow("equals sign in a value")
        << "C=3;M=4;description=a=b;" << entry(4, "CN=a=b", {{"description", "a=b"}});
    // A piece without "=" is used as both the name and the value.
    QTest::newRow("piece without =") << "C=3;M=4;plain;" << entry(4, "CN=plain", {{"plain", "plain"}});
    // An empty piece becomes an attribute with an empty name and value.
    QTest::newRow("two ; in a row") << "C=3;M=4;cn=x;;" << entry(4, "CN=x", {{"cn", "x"}, {"", ""}});
    QTest::newRow("DN escaped") << "C=3;M=4;sn=Meier, Hans;" << entry(4, "CN=Meier\\, Hans", {{"sn", "Meier, Hans"}});
}

void TestLdapResponse::entriesFromRowLines()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, entry);
    TzxLDAP codec;
    QCOMPARE(codec.LDAPSendQueryResponse(line), entry);
}

void TestLdapResponse::unconvertibleRowLines_data()
{
    QTest::addColumn<QString>("line");
    // Rows that fail: an id that is not a number, an id past 2^31-1, a row with no attribute, and
    // an empty line.
    QTest::newRow("message id x") << "ConnectionId=3;MessageId=x;cn=A;";
    QTest::newRow("message id beyond 32 bits") << "ConnectionId=3;MessageId=2147483648;cn=A;";
    QTest::newRow("two items") << "ConnectionId=3;MessageId=2;";
    QTest::newRow("empty") << "";
}

void TestLdapResponse::unconvertibleRowLines()
{
    QFETCH(QString, line);
    TzxLDAP codec;
    QVERIFY_THROWS_EXCEPTION(ELdapEncodeError, codec.LDAPSendQueryResponse(line));
}

// The line form cuts a value at ";"; a row handed over as items keeps it whole.
void TestLdapResponse::rowKeepsValuesWithSemicolons()
{
    const TLdapRow row{{"ConnectionId", "3"}, {"MessageId", "2"}, {"sn", "Meier"}, {"description", "a;b=c"}};
    TzxLDAP codec;
    const QByteArray entry = codec.LDAPSendQueryResponse(row);
    QVERIFY(entry.contains(ASNObject(ASNObject("description", 4) + ASNObject(ASNObject("a;b=c", 4), 0x31), 0x30)));
    // RowToLine joins the items as "name=value;" without escaping, so the ";" inside the value
    // splits it when the line is parsed again.
    QCOMPARE(TzxLDAP::RowToLine(row), QString("ConnectionId=3;MessageId=2;sn=Meier;description=a;b=c;"));
    QVERIFY(codec.LDAPSendQueryResponse(TzxLDAP::RowToLine(row)) != entry);

    const TLdapRow plain{{"ConnectionId", "3"}, {"MessageId", "2"}, {"cn", "x"}};
    // Without semicolons in the values, both forms give the same bytes.
    QCOMPARE(codec.LDAPSendQueryResponse(plain), codec.LDAPSendQueryResponse(TzxLDAP::RowToLine(plain)));
}

namespace {

// The entry built element by element, as a reference for the one-buffer encoder.
QByteArray nestedEntry(int id, const QByteArray &dn, const TLdapRow &attributes)
{
    // Same nesting as the lambda above, but it takes TLdapRow items converted to UTF-8.
    QByteArray list;
    for (const TLdapRowItem &item : attributes)
        list += ASNObject(ASNObject(item.name.toUtf8(), 4) + ASNObject(ASNObject(item.value.toUtf8(), 4), 0x31), 0x30);
    return ASNObject(ASNObject(ASNEncInt(id), 2) + ASNObject(ASNObject(dn, 4) + ASNObject(list, 0x30), 0x64), 0x30);
}
} // namespace

// Lengths around the short form's limit and long forms of one to three bytes, in
// every element of the entry.
void TestLdapResponse::longElements_data()
{
    QTest::addColumn<int>("valueLength");
    QTest::addColumn<int>("attributeCount");
    // Value lengths cross the 127/128, 255/256 and 65535/65536 boundaries. The outer layers add
    // their headers, so their lengths cross nearby boundaries too.
    for (int length : {0, 120, 123, 124, 125, 126, 127, 128, 200, 250, 255, 256, 300, 65535, 70000})
        QTest::addRow("value of %d", length) << length << 1;
    // 30 values of 10 bytes make a list over 255 bytes, and 300 values of 300 bytes make one over
    // 65535.
    QTest::newRow("list over 255") << 10 << 30;
    QTest::newRow("list over 65535") << 300 << 300;
}

void TestLdapResponse::longElements()
{
    QFETCH(int, valueLength);
    QFETCH(int, attributeCount);
    TLdapRow attributes;
    for (int i = 0; i < attributeCount; ++i)
        attributes.append({QStringLiteral("a%1").arg(i), QString(valueLength, QLatin1Char('x'))});
    // Message id 70000 needs a three-byte INTEGER.
    TLdapRow row{{"ConnectionId", "3"}, {"MessageId", "70000"}};
    row += attributes;
    TzxLDAP codec;
    // No attribute is called sn, so the DN comes from the first attribute's value.
    QCOMPARE(codec.LDAPSendQueryResponse(row),
             nestedEntry(70000, TzxLDAP::EntryDn(attributes.at(0).value.toUtf8()), attributes));
}

// The codec keeps the converted column names of earlier rows; rows with other
// names, or other columns, must not get them.
void TestLdapResponse::namesChangingBetweenRows()
{
    TzxLDAP codec;
    const QList<TLdapRow> rows{
        {{"C", "3"}, {"M", "2"}, {"cn", "A"}, {"sn", "Meier"}},
        {{"C", "3"}, {"M", "2"}, {"sn", "B"}, {"mail", "b@x"}},
        {{"C", "3"}, {"M", "2"}, {"ön", "C"}},
        {{"C", "3"}, {"M", "2"}, {"cn", "D"}, {"sn", "Müller"}, {"SN", ""}},
    };
    const QList<QByteArray> dns{"CN=Meier", "CN=B", "CN=C", "CN=D"};
    for (int i = 0; i < rows.size(); ++i) {
        // mid(2) drops the connection and message id items, leaving the attributes that the entry
        // carries.
        const TLdapRow attributes = rows.at(i).mid(2);
        QCOMPARE(codec.LDAPSendQueryResponse(rows.at(i)), nestedEntry(2, dns.at(i), attributes));
    }
}

void TestLdapResponse::dnEscaping_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("dn");
    // In the rows, ",+\"\\<>;" are escaped with a backslash, and so are a leading "#" and leading
    // or trailing spaces. NUL becomes \00. "=" and UTF-8 bytes stay as they are.
    QTest::newRow("plain") << QByteArray("Meier") << QByteArray("CN=Meier");
    QTest::newRow("UTF-8 unchanged") << QString("Müller").toUtf8() << QString("CN=Müller").toUtf8();
    QTest::newRow("specials") << QByteArray("a,b+c\"d\\e<f>g;h") << QByteArray("CN=a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h");
    QTest::newRow("leading #") << QByteArray("#1#") << QByteArray("CN=\\#1#");
    QTest::newRow("leading and trailing space") << QByteArray(" a b ") << QByteArray("CN=\\ a b\\ ");
    QTest::newRow("single space") << QByteArray(" ") << QByteArray("CN=\\ ");
    QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray("CN=a\\00b");
    QTest::newRow("equals sign") << QByteArray("a=b") << QByteArray("CN=a=b");
    QTest::newRow("empty") << QByteArray() << QByteArray("CN=");
}

void TestLdapResponse::dnEscaping()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, dn);
    QCOMPARE(TzxLDAP::EntryDn(value), dn);
}

void TestLdapResponse::entryTraces()
{
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    // The trace lists each item's index, name and value, including the id items, and no encoded
    // bytes.
    codec.LDAPSendQueryResponse(QString("ConnectionId=3;MessageId=2;sn=Müller;"));
    QCOMPARE(trace.ldap,
             QStringList({"LDAPSendQueryResponseBegin()", "Flag[0]name: ConnectionId", "Flag[0]value: 3",
                          "Flag[1]name: MessageId", "Flag[1]value: 2", "Flag[2]name: sn", "Flag[2]value: Müller"}));
    TRecordingTrace off(false);
    // setTraceSink swaps the sink on an existing codec. A sink that is off must receive no lines
    // at all.
    codec.setTraceSink(&off);
    codec.LDAPSendQueryResponse(QString("ConnectionId=3;MessageId=2;sn=Müller;"));
    QCOMPARE(off.sentWhileOff, 0);
}

QTEST_GUILESS_MAIN(TestLdapResponse)
#include "tst_ldapresponse.moc"
