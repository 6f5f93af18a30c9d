/*
 * Checks the BER helpers of Asn1util with Qt data-driven tests: length, integer and object
 * identifier encoding, the element reader ASNItem with its position and type outputs, and the dump
 * and printable-text helpers. Read positions are 1-based, so pos 1 is the first byte and a read
 * that ends at the buffer end leaves pos at size + 1.
 */
#include "Asn1util.h"
#include "bermessages.h"
#include "bytedump_p.h"

#include <QtTest>

using ber::bytes;

class TestAsn1util : public QObject
{
    Q_OBJECT

private slots:
    void encodeLength_data();
    void encodeLength();
    void encodeInteger_data();
    void encodeInteger();
    void encodeUnsigned_data();
    void encodeUnsigned();
    void object();
    void decodeLength_data();
    void decodeLength();
    void item_data();
    void item();
    void itemWalksIntoConstructed();
    void oidItems_data();
    void oidItems();
    void decodeOidItemStopsAtEnd();
    void mibAndId_data();
    void mibAndId();
    void intMibToStr();
    void dump();
    void printableTest_data();
    void printableTest();
};

void TestAsn1util::encodeLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("normal");
    QTest::addColumn<QByteArray>("wide");
    QTest::newRow("0") << 0 << bytes("00") << bytes("00");
    QTest::newRow("5") << 5 << bytes("05") << bytes("05");
    QTest::newRow("127") << 127 << bytes("7F") << bytes("7F");
    // From 128 on ASNEncLen uses the long form, 0x81 and one length byte, while ASNEncLen256 keeps
    // a single byte up to 254.
    QTest::newRow("128") << 128 << bytes("8180") << bytes("80");
    QTest::newRow("254") << 254 << bytes("81FE") << bytes("FE");
    // At 255 the wide form switches to the long form as well.
    QTest::newRow("255") << 255 << bytes("81FF") << bytes("81FF");
    QTest::newRow("256") << 256 << bytes("820100") << bytes("820100");
    QTest::newRow("65536") << 65536 << bytes("83010000") << bytes("83010000");
}

void TestAsn1util::encodeLength()
{
    QFETCH(int, length);
    QFETCH(QByteArray, normal);
    QFETCH(QByteArray, wide);
    QCOMPARE(ASNEncLen(length), normal);
    QCOMPARE(ASNEncLen256(length), wide);
}

void TestAsn1util::encodeInteger_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("0") << qint64(0) << bytes("00");
    QTest::newRow("1") << qint64(1) << bytes("01");
    QTest::newRow("127") << qint64(127) << bytes("7F");
    // Integers are minimal two's complement: 128 needs a leading 00 so its top bit does not read
    // as a sign, while -128 fits in the one byte 80.
    QTest::newRow("128") << qint64(128) << bytes("0080");
    QTest::newRow("200") << qint64(200) << bytes("00C8");
    QTest::newRow("256") << qint64(256) << bytes("0100");
    QTest::newRow("-1") << qint64(-1) << bytes("FF");
    QTest::newRow("-128") << qint64(-128) << bytes("80");
    QTest::newRow("-129") << qint64(-129) << bytes("FF7F");
    QTest::newRow("max") << std::numeric_limits<qint64>::max() << bytes("7FFFFFFFFFFFFFFF");
    QTest::newRow("min") << std::numeric_limits<qint64>::min() << bytes("8000000000000000");
}

void TestAsn1util::encodeInteger()
{
    QFETCH(qint64, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(ASNEncInt(value), expected);
    // Read back through the element reader.
    int pos = 1;
    int type = 0;
    // ASNItem returns the value as decimal text, so each row, down to the 64-bit limits,
    // round-trips through the reader.
    QCOMPARE(ASNItem(pos, ASNObject(expected, ASN1_INT), type), QByteArray::number(value));
}

void TestAsn1util::encodeUnsigned_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("0") << 0 << bytes("00");
    QTest::newRow("200") << 200 << bytes("C8");
    QTest::newRow("256") << 256 << bytes("0100");
    QTest::newRow("40000") << 40000 << bytes("9C40");
    // No sign byte is added here, and -1 comes out as the 32-bit pattern FFFFFFFF.
    QTest::newRow("-1") << -1 << bytes("FFFFFFFF");
}

void TestAsn1util::encodeUnsigned()
{
    QFETCH(int, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(ASNEncUInt(value), expected);
}

void TestAsn1util::object()
{
    QCOMPARE(ASNObject(QByteArray(), ASN1_OCTSTR), bytes("0400"));
    const QByteArray content(200, 'x');
    // Only the low 8 bits of the tag are written, so 0x104 becomes 04; length 200 takes the long
    // form 81 C8 here but the single byte C8 in ASNObject256.
    QCOMPARE(ASNObject(content, 0x104), bytes("0481C8") + content); // low 8 bits of the tag
    QCOMPARE(ASNObject256(content, ASN1_OCTSTR), bytes("04C8") + content);
}

void TestAsn1util::decodeLength_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("endPos");
    QTest::newRow("short") << bytes("05") << 5 << 2;
    QTest::newRow("80 alone") << bytes("80") << 0 << 2;
    QTest::newRow("81 C8") << bytes("81C8") << 200 << 3;
    QTest::newRow("84 00 00 01 00") << bytes("8400000100") << 256 << 6;
    // Of 01 00 00 00 02 only the low 32 bits remain, giving 2; a bare 80 reads as 0.
    QTest::newRow("five bytes keep low 32 bits") << bytes("850100000002") << 2 << 7;
    // A long-form length cut off after one byte yields that byte's value with pos past the buffer;
    // an empty buffer yields 0 with pos unmoved.
    QTest::newRow("cut off") << bytes("8201") << 1 << 3;
    QTest::newRow("nothing") << QByteArray() << 0 << 1;
}

void TestAsn1util::decodeLength()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, length);
    QFETCH(int, endPos);
    int pos = 1;
    QCOMPARE(ASNDecLen(pos, buffer), length);
    QCOMPARE(pos, endPos);
}

void TestAsn1util::item_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<int>("startPos");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("endPos");
    QTest::newRow("INT -1") << bytes("0201FF") << 1 << QByteArray("-1") << 2 << 4;
    QTest::newRow("INT 200") << bytes("020200C8") << 1 << QByteArray("200") << 2 << 5;
    QTest::newRow("INT empty") << bytes("0200") << 1 << QByteArray("0") << 2 << 3;
    // Only the last 8 bytes count: 80 00 00 00 00 00 00 01 is -9223372036854775807 as a signed
    // 64-bit value.
    QTest::newRow("INT 9 bytes keeps last 8")
        << bytes("0209008000000000000001") << 1 << QByteArray("-9223372036854775807") << 2 << 12;
    // A BOOL is read as a signed integer, so FF gives -1.
    QTest::newRow("BOOL true") << bytes("0101FF") << 1 << QByteArray("-1") << 1 << 4;
    QTest::newRow("ENUM 2") << bytes("0A0102") << 1 << QByteArray("2") << 10 << 4;
    QTest::newRow("OCTSTR UTF-8") << bytes("0403C3A462") << 1 << bytes("C3A462") << 4 << 6;
    // When the content is shorter than its length, or the length is cut off or negative, the value
    // is empty and pos stops right after the length field.
    QTest::newRow("content shorter than length") << bytes("04054142") << 1 << QByteArray() << 4 << 3;
    QTest::newRow("length field cut off") << bytes("048201") << 1 << QByteArray() << 4 << 4;
    QTest::newRow("negative length") << bytes("0484FFFFFFFF41") << 1 << QByteArray() << 4 << 7;
    // With fewer than two bytes left, or a start before the buffer, the reader reports type 5 and
    // leaves pos where it was.
    QTest::newRow("at last byte") << bytes("040141") << 3 << QByteArray() << 5 << 3;
    QTest::newRow("before the start") << bytes("040141") << 0 << QByteArray() << 5 << 0;
    QTest::newRow("NULL") << bytes("0500") << 1 << QByteArray() << 5 << 3;
    QTest::newRow("OBJID") << bytes("06062A864886F70D") << 1 << QByteArray("1.2.840.113549") << 6 << 9;
    // Application types have their own text: 0x40 as a dotted address, 0x41 unsigned, 0x46 as
    // signed 64-bit text, 0x44 and context tags as raw bytes.
    QTest::newRow("IPADDR") << bytes("4004C0A80001") << 1 << QByteArray("192.168.0.1") << 0x40 << 7;
    QTest::newRow("COUNTER unsigned") << bytes("4102FFFF") << 1 << QByteArray("65535") << 0x41 << 5;
    QTest::newRow("COUNTER64 top bit") << bytes("4608FFFFFFFFFFFFFFFF") << 1 << QByteArray("-1") << 0x46 << 11;
    QTest::newRow("OPAQUE") << bytes("4402ABCD") << 1 << bytes("ABCD") << 0x44 << 5;
    QTest::newRow("context tag 80") << bytes("80034D6569") << 1 << QByteArray("Mei") << 0x80 << 6;
}

void TestAsn1util::item()
{
    QFETCH(QByteArray, buffer);
    QFETCH(int, startPos);
    QFETCH(QByteArray, value);
    QFETCH(int, type);
    QFETCH(int, endPos);
    int pos = startPos;
    int valueType = -1;
    QCOMPARE(ASNItem(pos, buffer, valueType), value);
    QCOMPARE(valueType, type);
    QCOMPARE(pos, endPos);
}

void TestAsn1util::itemWalksIntoConstructed()
{
    const QByteArray buffer = bytes("3003020105");
    int pos = 1;
    int type = 0;
    // A constructed element returns its whole content but moves pos only past its header, so the
    // next call reads its first child.
    QCOMPARE(ASNItem(pos, buffer, type), bytes("020105"));
    QCOMPARE(type, 0x30);
    QCOMPARE(pos, 3);
    QCOMPARE(ASNItem(pos, buffer, type), QByteArray("5"));
    QCOMPARE(type, 2);
    QCOMPARE(pos, 6);
}

void TestAsn1util::oidItems_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("0") << qint64(0) << bytes("00");
    QTest::newRow("127") << qint64(127) << bytes("7F");
    // Arcs use base 128 with the high bit on every byte but the last: 840 is 6 * 128 + 72, written
    // 86 48.
    QTest::newRow("128") << qint64(128) << bytes("8100");
    QTest::newRow("840") << qint64(840) << bytes("8648");
    QTest::newRow("113549") << qint64(113549) << bytes("86F70D");
}

void TestAsn1util::oidItems()
{
    QFETCH(qint64, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(ASNEncOIDItem(value), encoded);
    int pos = 1;
    QCOMPARE(ASNDecOIDItem(pos, encoded), value);
    QCOMPARE(pos, int(encoded.size()) + 1);
}

void TestAsn1util::decodeOidItemStopsAtEnd()
{
    int pos = 1;
    // Both bytes carry the continuation bit, so reading stops at the buffer end with 774 and pos
    // past the end; a start beyond the buffer gives 0 and moves nothing.
    QCOMPARE(ASNDecOIDItem(pos, bytes("8686")), qint64(6 * 128 + 6));
    QCOMPARE(pos, 3);
    pos = 5;
    QCOMPARE(ASNDecOIDItem(pos, bytes("86")), qint64(0));
    QCOMPARE(pos, 5);
}

void TestAsn1util::mibAndId_data()
{
    QTest::addColumn<QString>("mib");
    QTest::addColumn<QByteArray>("id");
    // The first two arcs are packed as 40 * first + second: 1.2 gives 42, written 2A, and 2.999
    // gives 1079, written 88 37.
    QTest::newRow("rsadsi") << "1.2.840.113549" << bytes("2A864886F70D");
    QTest::newRow("first arc 0") << "0.9.2342" << bytes("099226");
    // X.690: the first subidentifier 2 * 40 + second may take several bytes.
    QTest::newRow("2.100.3") << "2.100.3" << bytes("813403");
    QTest::newRow("2.999") << "2.999" << bytes("8837");
    QTest::newRow("2.40") << "2.40" << bytes("78");
}

void TestAsn1util::mibAndId()
{
    QFETCH(QString, mib);
    QFETCH(QByteArray, id);
    QCOMPARE(MibToId(mib), id);
    QCOMPARE(IdToMib(id), mib);
}

void TestAsn1util::intMibToStr()
{
    // 258 is 0x0102, the value of the bytes before the last; a single byte or an empty array gives
    // 0.
    QCOMPARE(IntMibToStr(bytes("0102FF")), QByteArray("258"));
    QCOMPARE(IntMibToStr(bytes("05")), QByteArray("0"));
    QCOMPARE(IntMibToStr(QByteArray()), QByteArray("0"));
}

void TestAsn1util::dump()
{
    const QByteArray message = bytes("300B 020102 0A0100 0403 410D42");
    // Each element is a line ending in CR LF with children indented by two spaces; the content 41
    // 0D 42 shows its CR as #$0D.
    QCOMPARE(ASNdump(message), QByteArray("$30 constructed: length 11\r\n"
                                          "  $02 INT: 2\r\n"
                                          "  $0A ENUM: 0\r\n"
                                          "  $04 OCTSTR: A#$0DB\r\n"));
}

void TestAsn1util::printableTest_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("binary");
    QTest::addColumn<QString>("dumped");
    QTest::newRow("ASCII") << QByteArray("Meier") << false << "Meier";
    // Valid UTF-8 does not count as binary, yet the dump still escapes every byte from 0x80 up as
    // #$ with two hex digits.
    QTest::newRow("UTF-8 umlaut") << bytes("4DC3BC6C6C") << false << "M#$C3#$BCll";
    QTest::newRow("empty") << QByteArray() << false << "";
    // Control bytes, DEL and invalid or cut-off UTF-8 make a value binary.
    QTest::newRow("CR LF") << QByteArray("a\r\nb") << true << "a#$0D#$0Ab";
    QTest::newRow("NUL") << bytes("00") << true << "#$00";
    QTest::newRow("DEL") << bytes("7F") << true << "#$7F";
    QTest::newRow("invalid UTF-8") << bytes("41FF") << true << "A#$FF";
    QTest::newRow("cut UTF-8") << bytes("41C3") << true << "A#$C3";
    // A literal "#" is itself escaped as #$23, so it cannot be taken for the start of an escape.
    QTest::newRow("hash mark") << QByteArray("#1") << false << "#$231";
}

void TestAsn1util::printableTest()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, binary);
    QFETCH(QString, dumped);
    QCOMPARE(IsBinaryString(value), binary);
    QCOMPARE(DumpExStr(value), dumped);
}

QTEST_GUILESS_MAIN(TestAsn1util)
#include "tst_asn1util.moc"
