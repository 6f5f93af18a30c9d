/*
 * Runs the TzxLDAP request decoder on hand-written BER hex strings and on search messages built
 * with the ber helpers. Each test makes a fresh codec, sometimes tied to a TRecordingTrace so that
 * the exact trace lines can be compared. Calls follow the listener's order: message id, then
 * request type, then DecodeSearchRequest into two zero-filled 500-byte buffers. decodeSearch wraps
 * that sequence. Malformed input must raise ELdapDecodeError at the first step that would read
 * past the bytes.
 */
#include "Asn1util.h"
#include "bermessages.h"
#include "tracerecorder.h"
#include "zxLdapProz.h"

#include <QtTest>

using namespace ber;

namespace {

// (&(sn=Mei*)(givenName=K*)) for sn, givenName, telephoneNumber, message id 2.
const char *const kNameSearch =
    "30 59 02 01 02 63 54 04 00 0A 01 02 0A 01 00 02 01 00 02 01 00 01 01 00 A0 1F A4 0B 04 02 73 6E 30 05"
    "80 03 4D 65 69 A4 10 04 09 67 69 76 65 6E 4E 61 6D 65 30 03 80 01 4B 30 20 04 02 73 6E 04 09 67 69 76"
    "65 6E 4E 61 6D 65 04 0F 74 65 6C 65 70 68 6F 6E 65 4E 75 6D 62 65 72";
// The filter as DecodeSearchRequest returns it. The trace in nameSearchTraces reports its length
// as 31 and prints exactly these bytes as FilterData.
const char *const kNameFilter = "A40B0402736E300580034D6569A4100409676976656E4E616D6530038001 4B";
// The attribute list as returned, including its own header. The decoder keeps the header here,
// unlike for the filter, so the result is 34 bytes long.
const char *const kNameAttributes = "302004027"
                                    "36E040967697665 6E4E616D65040F74656C6570686F6E654E756D626572";

// Everything one search decode yields, gathered so that a test can compare each field on its own.
struct Decoded
{
    int messageId;
    int requestType;
    QByteArray filter;
    QByteArray attributes;
    // Copied straight after decoding, because the codec overwrites strFilterAndOrNot on every
    // search request (see operatorSetForEveryRequest).
    QString filterAndOrNot;
};

// Makes the three decoder calls on the same message in the listener's order. The result buffers
// start as 500 zero bytes. After decoding, bytes() gives either just the decoded part (34 bytes of
// attributes for kNameSearch) or, where the decoder wrote nothing, all 500 zeros (see
// attributeListMissingOrEmpty).
Decoded decodeSearch(TzxLDAP &codec, const QByteArray &message)
{
    Decoded d;
    d.messageId = codec.GetLdapMessageId(1, message);
    d.requestType = codec.GetLdapRequestType(1, message);
    TByteArray filter = TByteArray::zeros(500);
    TByteArray attributes = TByteArray::zeros(500);
    codec.DecodeSearchRequest(1, message, filter, attributes);
    d.filter = filter.bytes();
    d.attributes = attributes.bytes();
    d.filterAndOrNot = codec.strFilterAndOrNot;
    return d;
}
} // namespace

class TestLdapRequest : public QObject
{
    Q_OBJECT

private slots:
    void messageIdAndType_data();
    void messageIdAndType();
    void messageIdOutsideLdapRange_data();
    void messageIdOutsideLdapRange();
    void nameSearch();
    void nameSearchTraces();
    void threeLengthForms();
    void filterFoundAfterTypesOnly_data();
    void filterFoundAfterTypesOnly();
    void operatorSetForEveryRequest();
    void unansweredFilters_data();
    void unansweredFilters();
    void attributeListMissingOrEmpty();
    void malformedMessagesRaise_data();
    void malformedMessagesRaise();
    void decodeLength();
    void hex();
    void hiddenBytesShowAsStars();
    void tracesOffCostNothing();
};

void TestLdapRequest::messageIdAndType_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("messageId");
    QTest::addColumn<int>("requestType");
    // The rows include ids that need two INTEGER bytes, an id whose INTEGER uses a long-form
    // length, and the largest id LDAP allows.
    QTest::newRow("bind 1") << bytes("300C 020101 6007 020103 0400 8000") << 1 << 0x60;
    QTest::newRow("unbind 3") << bytes("3005 020103 4200") << 3 << 0x42;
    QTest::newRow("id 128") << bytes("300D 02020080 6007 020103 0400 8000") << 128 << 0x60;
    QTest::newRow("id 200") << bytes("300D 020200C8 6307 020103 0400 8000") << 200 << 0x63;
    QTest::newRow("id 300") << bytes("300D 0202012C 6307 020103 0400 8000") << 300 << 0x63;
    QTest::newRow("id in long length form") << bytes("3008 028103 00FFFF 4200") << 65535 << 0x42;
    QTest::newRow("id 2^31-1") << bytes("3008 02047FFFFFFF 4200") << 0x7FFFFFFF << 0x42;
    QTest::newRow("compare") << bytes("3007 020104 6E02 0400") << 4 << 0x6E;
}

void TestLdapRequest::messageIdAndType()
{
    QFETCH(QByteArray, message);
    QFETCH(int, messageId);
    QFETCH(int, requestType);
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    QCOMPARE(codec.GetLdapMessageId(1, message), messageId);
    QCOMPARE(codec.GetLdapRequestType(1, message), requestType);
    // The trace line "AryIndex: 2" records where the content starts after a short-form outer
    // length. A four-byte long form gives 6 instead (see threeLengthForms).
    QVERIFY(trace.ldap.contains("\tAryIndex: 2"));
    // An empty message yields 0 rather than an exception.
    QCOMPARE(codec.GetLdapMessageId(1, QByteArray()), 0);
}

// LDAP allows 0 to 2^31 - 1; a longer or negative INTEGER makes the message malformed.
void TestLdapRequest::messageIdOutsideLdapRange_data()
{
    QTest::addColumn<QByteArray>("message");
    // The rows are an INTEGER of five bytes, one with its top bit set, and one whose length field
    // 84 FFFFFFFF would be negative as an int.
    QTest::newRow("five bytes") << bytes("3009 02050100000000 4200");
    QTest::newRow("top bit set") << bytes("3008 020480000000 4200");
    QTest::newRow("negative length") << bytes("3008 0284FFFFFFFF 4200");
}

void TestLdapRequest::messageIdOutsideLdapRange()
{
    QFETCH(QByteArray, message);
    TzxLDAP codec;
    // Each row must throw rather than return a truncated or negative id.
    QVERIFY_THROWS_EXCEPTION(ELdapDecodeError, codec.GetLdapMessageId(1, message));
}

void TestLdapRequest::nameSearch()
{
    const QByteArray message = bytes(kNameSearch);
    // Guards the hex constant itself: 91 bytes, which is 2 header bytes plus the 89 content bytes
    // that the trace reports.
    QCOMPARE(message.size(), 91);
    TzxLDAP codec;
    const Decoded d = decodeSearch(codec, message);
    QCOMPARE(d.messageId, 2);
    QCOMPARE(d.requestType, 0x63);
    QCOMPARE(d.filterAndOrNot, QString("&"));
    QCOMPARE(d.filter, bytes(kNameFilter));
    QCOMPARE(d.attributes, bytes(kNameAttributes));
    // 34 matches the "Länge Text: 34" line that the decoder traces for the attribute data.
    QCOMPARE(d.attributes.size(), 34);
}

void TestLdapRequest::nameSearchTraces()
{
    const QByteArray message = bytes(kNameSearch);
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    codec.GetLdapRequestType(1, message);
    // Only the outer length is decoded here: the tag byte, the length byte, the short-form value
    // 89, the content index 2, and then the rest of the message from index 2 as uppercase hex.
    QCOMPARE(trace.ldap, QStringList({"GetLdapRequestType:", "ASNDecLength()", "\tByte Object HEX: 30",
                                      "\tByte Length HEX: 59", "\tRetval x < 0x80: 89", "\tAryIndex: 2",
                                      "\tData HEX: " + QString(message.mid(2).toHex().toUpper())}));
    trace.ldap.clear();
    TByteArray filter = TByteArray::zeros(500);
    TByteArray attributes = TByteArray::zeros(500);
    codec.DecodeSearchRequest(1, message, filter, attributes);
    // The filter's context tag A0 goes through ASNDecLength (31 bytes). The attribute data has no
    // ASNDecLength entry of its own, only its length of 34.
    QCOMPARE(trace.ldap,
             QStringList({"DecodeSearchRequest()", "\tStart Extract FilterData ...", "ASNDecLength()",
                          "\tByte Object HEX: A0", "\tByte Length HEX: 1F", "\tRetval x < 0x80: 31", "\tLänge Text: 31",
                          "\tFilterData: " + QString(bytes(kNameFilter).toHex().toUpper()),
                          "\tStart Extract AttributData ...", "\tLänge Text: 34",
                          "\tAttributeData: " + QString(bytes(kNameAttributes).toHex().toUpper())}));
}

void TestLdapRequest::threeLengthForms()
{
    const QByteArray shortForm = bytes(kNameSearch);
    const QByteArray content = shortForm.mid(2);
    // The same 89 content bytes with three outer headers: the short form, 0x81 followed by one
    // length byte (89 fits in a char), and 0x84 followed by four length bytes.
    const QByteArray forms[] = {shortForm, bytes("3081") + char(content.size()) + content,
                                bytes("308400000059") + content};
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    for (const QByteArray &message : forms) {
        const Decoded d = decodeSearch(codec, message);
        QCOMPARE(d.messageId, 2);
        QCOMPARE(d.requestType, 0x63);
        QCOMPARE(d.filter, bytes(kNameFilter));
        QCOMPARE(d.attributes, bytes(kNameAttributes));
    }
    // These lines come from the four-byte form: content at index 6, four length bytes, and the
    // value 89 built up through the long-form branch.
    QVERIFY(trace.ldap.contains("\tAryIndex: 6"));
    QVERIFY(trace.ldap.contains("\tAnzahl Bytes: 4"));
    QVERIFY(trace.ldap.contains("\tRetval x >= 0x80: 89"));
}

// Bytes that look like filter tags before the filter do not mislead the decoder.
void TestLdapRequest::filterFoundAfterTypesOnly_data()
{
    // Each row puts a byte in the A0 to A4 range ahead of the filter. These are the UTF-8 encoding
    // of ä (which contains A4), the raw bytes A0 A1 A2 A4, message id 160 (0xA0), and a 100-byte
    // base that pushes the outer length to between 160 and 164.
    QTest::addColumn<int>("messageId");
    QTest::addColumn<QByteArray>("baseObject");
    QTest::newRow("ou=Verkäufer") << 2 << QString("ou=Verkäufer").toUtf8();
    QTest::newRow("base of A0 A1 A2 A4") << 2 << bytes("A0A1A2A4");
    QTest::newRow("message id 160") << 160 << QByteArray();
    QTest::newRow("message length 160 to 164") << 3 << QByteArray(100, 'x');
}

void TestLdapRequest::filterFoundAfterTypesOnly()
{
    QFETCH(int, messageId);
    QFETCH(QByteArray, baseObject);
    // The filter is short enough for a two-byte header, so mid(2) below is the filter without its
    // own tag and length, which is what the decoder returns.
    const QByteArray filter = orOf(substrings("cn", {"i:Mei"}) + present("mail"));
    const QByteArray message = search(messageId, filter, attributeList({"cn"}), baseObject);
    TzxLDAP codec;
    const Decoded d = decodeSearch(codec, message);
    QCOMPARE(d.messageId, messageId);
    QCOMPARE(d.filter, filter.mid(2));
    QCOMPARE(d.attributes, attributeList({"cn"}));
    QCOMPARE(d.filterAndOrNot, QString("|"));
}

void TestLdapRequest::operatorSetForEveryRequest()
{
    TzxLDAP codec;
    // A new codec starts with an empty operator string.
    QCOMPARE(codec.strFilterAndOrNot, QString());
    const QByteArray items = substrings("cn", {"i:a"}) + substrings("sn", {"i:b"});
    QCOMPARE(decodeSearch(codec, search(1, andOf(items), {})).filterAndOrNot, QString("&"));
    QCOMPARE(decodeSearch(codec, search(2, orOf(items), {})).filterAndOrNot, QString("|"));
    QCOMPARE(decodeSearch(codec, search(3, notOf(substrings("cn", {"i:a"})), {})).filterAndOrNot, QString("!"));
    // A top-level substrings filter is accepted and clears the operator, so the "!" from the
    // previous request does not carry over.
    QCOMPARE(decodeSearch(codec, search(4, substrings("cn", {"i:a"}), {})).filterAndOrNot, QString());
}

void TestLdapRequest::unansweredFilters_data()
{
    QTest::addColumn<QByteArray>("filter");
    // A top-level equality, presence or 0xA5 item is rejected with ELdapDecodeError, unlike the
    // top-level substrings filter in operatorSetForEveryRequest.
    QTest::newRow("(cn=Meier)") << equality("cn", "Meier");
    QTest::newRow("(objectClass=*)") << present("objectClass");
    QTest::newRow("(age>=3)") << equality("age", "3", 0xA5);
}

void TestLdapRequest::unansweredFilters()
{
    QFETCH(QByteArray, filter);
    TzxLDAP codec;
    TByteArray filterData = TByteArray::zeros(500);
    TByteArray attributeData = TByteArray::zeros(500);
    QVERIFY_THROWS_EXCEPTION(ELdapDecodeError, codec.DecodeSearchRequest(1, search(7, filter, attributeList({"cn"})),
                                                                         filterData, attributeData));
}

void TestLdapRequest::attributeListMissingOrEmpty()
{
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    const QByteArray filter = andOf(substrings("cn", {"i:a"}));
    // With no attribute list, the buffer is returned untouched as 500 zeros.
    QCOMPARE(decodeSearch(codec, search(1, filter, {})).attributes, QByteArray(500, '\0'));
    // Something else than an attribute list after the filter: left as given.
    QCOMPARE(decodeSearch(codec, search(1, filter, bytes("0400"))).attributes, QByteArray(500, '\0'));
    trace.ldap.clear();
    // An empty list is returned with its two header bytes, and its traced length is 2.
    QCOMPARE(decodeSearch(codec, search(1, filter, bytes("3000"))).attributes, bytes("3000"));
    QCOMPARE(trace.ldap.filter("\tLänge Text: ").last(), QString("\tLänge Text: 2"));
}

void TestLdapRequest::malformedMessagesRaise_data()
{
    QTest::addColumn<QByteArray>("message");
    // The expected value is the step counter's value when the exception arrives; 3 would mean that
    // every call succeeded.
    QTest::addColumn<int>("raisingStep"); // 0 message id, 1 request type, 2 search decoding
    const QByteArray full = bytes(kNameSearch);
    // In a cut search the outer length claims more bytes than remain. The id is still read, but
    // GetLdapRequestType throws.
    QTest::newRow("first 10 bytes of a search") << full.left(10) << 1;
    QTest::newRow("cut inside the filter") << full.left(40) << 1;
    QTest::newRow("cut inside the attribute list") << full.left(80) << 1;
    // These are too short or cut inside the outer length field, so reading the message id already
    // fails.
    QTest::newRow("3 bytes") << bytes("300C02") << 0;
    QTest::newRow("1 byte") << bytes("30") << 0;
    QTest::newRow("length field runs past the end") << bytes("3084000000") << 0;
    // These rows pass the outer checks and fail only while DecodeSearchRequest walks the search
    // fields.
    QTest::newRow("base object length runs past the end") << bytes("300A 020101 6305 0450 0A0102") << 2;
    QTest::newRow("negative base object length") << bytes("300C 020101 6307 0484FFFFFFFF 00") << 2;
    QTest::newRow("filter length runs past the end")
        << bytes("3019 020101 6314 0400 0A0102 0A0100 020100 020100 010100 A07F 00") << 2;
    QTest::newRow("no filter after typesOnly")
        << bytes("3016 020101 6311 0400 0A0102 0A0100 020100 020100 010100") << 2;
}

// Each raises ELdapDecodeError at its first read outside the bytes, in the decoder
// the listener calls at that point; none reads outside (AddressSanitizer watches).
void TestLdapRequest::malformedMessagesRaise()
{
    QFETCH(QByteArray, message);
    QFETCH(int, raisingStep);
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    // Records the last call that completed. The empty catch lets QCOMPARE report the step where
    // decoding stopped, instead of the test ending on the exception.
    int step = 0;
    try {
        codec.GetLdapMessageId(1, message);
        step = 1;
        codec.GetLdapRequestType(1, message);
        step = 2;
        TByteArray filter = TByteArray::zeros(500);
        TByteArray attributes = TByteArray::zeros(500);
        codec.DecodeSearchRequest(1, message, filter, attributes);
        step = 3;
    } catch (const ELdapDecodeError &) {}
    QCOMPARE(step, raisingStep);
}

void TestLdapRequest::decodeLength()
{
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    int pos = 0;
    // Length byte 0x80 decodes as 0, and pos moves past the tag and length byte to 2.
    QCOMPARE(codec.ASNDecLength(pos, bytes("0480")), 0);
    QCOMPARE(pos, 2);
    pos = 0;
    // 0x81 takes one following byte: C8 gives 200, and pos becomes 3.
    QCOMPARE(codec.ASNDecLength(pos, bytes("3081C8")), 200);
    QCOMPARE(pos, 3);
    pos = 0;
    trace.ldap.clear();
    QCOMPARE(codec.ASNDecLength(pos, bytes("308400000100")), 256);
    QCOMPARE(pos, 6);
    // The long form builds the value one byte at a time, shifting left by 8 each step, and traces
    // each step: 0, 0, 1, then 256.
    QCOMPARE(trace.ldap, QStringList({"ASNDecLength()", "\tByte Object HEX: 30", "\tByte Length HEX: 84",
                                      "\tAnzahl Bytes: 4", "\tRetval x >= 0x80: 0", "\tRetval x >= 0x80: 0",
                                      "\tRetval x >= 0x80: 1", "\tRetval x >= 0x80: 256"}));
    pos = 0;
    // 0x82 announces two length bytes, but only one follows, so the decoder throws.
    QVERIFY_THROWS_EXCEPTION(ELdapDecodeError, codec.ASNDecLength(pos, bytes("3082FF")));
}

void TestLdapRequest::hex()
{
    TzxLDAP codec;
    // Uppercase hex with no separators; an empty array gives an empty string.
    QCOMPARE(codec.ConvertByteArrayToHex(bytes("000AFF")), QString("000AFF"));
    QCOMPARE(codec.ConvertByteArrayToHex(QByteArray()), QString());
}

// Hidden bytes (a bind's credentials) keep their place and length in every trace
// form of the decoders, also in a part copied out of the message.
void TestLdapRequest::hiddenBytesShowAsStars()
{
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    // bind id 2, name "cn=a", simple "pw" at positions 18 and 19
    const TByteArray bind(bytes("3012020102600D0201030404636E3D6180027077"), {18, 20});
    QCOMPARE(codec.GetLdapRequestType(1, bind), 0x60);
    // Each hidden byte prints as "**" in its place. The data starts at index 2, so the stars stay
    // at the end.
    QVERIFY(trace.ldap.contains(QStringLiteral("\tData HEX: 020102600D0201030404636E3D618002****")));
    QVERIFY(!trace.ldap.join(QString()).contains(QStringLiteral("7077")));
    // The copy from 17 covers one visible byte and both hidden ones; hiding moves with the copy to
    // the new positions.
    QCOMPARE(codec.ConvertByteArrayToHex(bind.copy(17, 3)), QStringLiteral("02****"));
    // A copy that ends before byte 18 carries no hidden range.
    QCOMPARE(bind.copy(0, 18).hidden().isEmpty(), true);

    // A length field inside hidden bytes shows neither its bytes nor its value.
    trace.ldap.clear();
    int pos = 0;
    // The length bytes at 1 and 2 are hidden. The decoder still returns 200, but the trace masks
    // the length byte, the byte count and the value.
    QCOMPARE(codec.ASNDecLength(pos, TByteArray(bytes("0481C8"), {1, 3})), 200);
    QCOMPARE(trace.ldap, QStringList({"ASNDecLength()", "\tByte Object HEX: 04", "\tByte Length HEX: **",
                                      "\tAnzahl Bytes: **", "\tRetval x >= 0x80: **"}));
}

void TestLdapRequest::tracesOffCostNothing()
{
    // The sink is off, and sentWhileOff counts any line sent anyway. The sum of 0 shows that the
    // decoder checks before building any trace text.
    TRecordingTrace trace(false);
    TzxLDAP codec(&trace);
    const Decoded d = decodeSearch(codec, bytes(kNameSearch));
    QCOMPARE(d.messageId, 2);
    QCOMPARE(trace.ldap.size() + trace.sentWhileOff, 0);
}

QTEST_GUILESS_MAIN(TestLdapRequest)
#include "tst_ldaprequest.moc"
