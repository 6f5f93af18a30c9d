/*
 * Checks how TzxLDAP decodes BER search filters into a TLdapFilter: its text form, its tree of
 * TLdapFilterItem nodes and the TFilterToken list behind the text. It also checks the trace lines
 * of decoding, the nesting limit, and ELdapDecodeError on malformed filters and attribute names.
 * Most cases go through render(), which wraps a filter element in a search request, decodes it,
 * then decodes the filter bytes with ASNDecFilter. The trace tests instead call ASNDecFilter on
 * list content directly, after setting strFilterAndOrNot by hand. ASNDecAttribute is checked on
 * its own, for the lists it returns and for the errors it throws.
 */
#include "Asn1util.h"
#include "bermessages.h"
#include "tracerecorder.h"
#include "zxLdapProz.h"

#include <QtTest>

using namespace ber;
using Kind = TLdapFilterItem::Kind;

namespace {

// The filter text of a whole search request, as the listener renders it.
TLdapFilter render(TzxLDAP &codec, const QByteArray &filterElement)
{
    // Both buffers start as 500 zero bytes that DecodeSearchRequest fills. Only the filter bytes
    // are decoded further here.
    TByteArray filterData = TByteArray::zeros(500);
    TByteArray attributeData = TByteArray::zeros(500);
    codec.DecodeSearchRequest(1, search(1, filterElement, attributeList({"cn"})), filterData, attributeData);
    return codec.ASNDecFilter(1, filterData);
}

// Uses a new codec per rendering. The overload taking a codec lets tests reuse one codec or attach
// a trace.
QString render(const QByteArray &filterElement)
{
    TzxLDAP codec;
    return render(codec, filterElement).text();
}

// Each level wraps the previous filter in another and-list; levels = 2 gives (&(&(cn=a*))).
QByteArray nestedAnds(int levels)
{
    QByteArray filter = substrings("cn", {"i:a"});
    for (int i = 0; i < levels; ++i)
        filter = andOf(filter);
    return filter;
}
} // namespace

class TestLdapRendering : public QObject
{
    Q_OBJECT

private slots:
    void renderings_data();
    void renderings();
    void itemsTravelWithTheText();
    void valuesKeepTheirCharacters();
    void singleSubstringsAfterAnotherRequest();
    void substringFiltersTraces();
    void elementTraces();
    void nestingLimit();
    void malformedFilters_data();
    void malformedFilters();
    void attributeLists_data();
    void attributeLists();
    void attributeTraces();
    void attributeNameRunningPastTheList();
};

// Each row pins the exact text. The outermost list has no parentheses, while nested lists are
// grouped in them, and empty lists render as "" outermost and "()" when nested.
void TestLdapRendering::renderings_data()
{
    QTest::addColumn<QByteArray>("filter");
    QTest::addColumn<QString>("text");
    const QByteArray cnMei = substrings("cn", {"i:Mei"});
    const QByteArray snMei = substrings("sn", {"i:Mei"});

    // The forms the text has always had.
    QTest::newRow("(&(sn=Mei*)(givenName=K*))")
        << andOf(substrings("sn", {"i:Mei"}) + substrings("givenName", {"i:K"})) << "(sn=Mei*)&(givenName=K*)&";
    QTest::newRow("(sn=Mei*)") << snMei << "(sn=Mei*)";
    QTest::newRow("(|(cn=Mei*)(telephoneNumber=0221*))")
        << orOf(cnMei + substrings("telephoneNumber", {"i:0221"})) << "(cn=Mei*)|(telephoneNumber=0221*)|";
    QTest::newRow("(&(objectClass=person)(|(cn=Mei*)(sn=Mei*)))")
        << andOf(equality("objectClass", "person") + orOf(cnMei + snMei))
        << "(objectClass=person)&((cn=Mei*)|(sn=Mei*)|)";
    QTest::newRow("(&(mail=*)(cn=*eie*))")
        << andOf(present("mail") + substrings("cn", {"a:eie"})) << "(mail=*)&(cn=*eie*)&";
    QTest::newRow("(|(sn=*er)(sn=Müll*))")
        << orOf(substrings("sn", {"f:er"}) + substrings("sn", {"i:" + QString("Müll").toUtf8()}))
        << "(sn=*er)|(sn=Müll*)|";
    QTest::newRow("(&)") << andOf({}) << "";
    QTest::newRow("(|)") << orOf({}) << "";

    // Negation: "!" before its operand.
    QTest::newRow("(!(cn=Mei*))") << notOf(cnMei) << "!(cn=Mei*)!";
    QTest::newRow("(&(objectClass=person)(!(sn=Meier)))")
        << andOf(equality("objectClass", "person") + notOf(equality("sn", "Meier")))
        << "(objectClass=person)&!(sn=Meier)!";
    QTest::newRow("(&(!(sn=Meier))(cn=Mei*))")
        << andOf(notOf(equality("sn", "Meier")) + cnMei) << "!(sn=Meier)&(cn=Mei*)&";
    QTest::newRow("(!(|(cn=Mei*)(sn=Mei*)))") << notOf(orOf(cnMei + snMei)) << "!((cn=Mei*)|(sn=Mei*)|)";
    QTest::newRow("(|(!(!(cn=Mei*)))(sn=Mei*))") << orOf(notOf(notOf(cnMei)) + snMei) << "!!(cn=Mei*)|(sn=Mei*)|";

    // Nested lists keep their grouping wherever they stand.
    QTest::newRow("(|(&(a=x*)(b=y*))(c=z*))")
        << orOf(andOf(substrings("a", {"i:x"}) + substrings("b", {"i:y"})) + substrings("c", {"i:z"}))
        << "((a=x*)&(b=y*))|(c=z*)|";
    QTest::newRow("(&(|(a=1)(b=2))(|(c=3)(d=4)))")
        << andOf(orOf(equality("a", "1") + equality("b", "2")) + orOf(equality("c", "3") + equality("d", "4")))
        << "((a=1)|(b=2))&((c=3)|(d=4)|)";
    QTest::newRow("(&(a=1)(|(b=2)(&(c=3)(d=4))))")
        << andOf(equality("a", "1") + orOf(equality("b", "2") + andOf(equality("c", "3") + equality("d", "4"))))
        << "(a=1)&((b=2)|((c=3)&(d=4)&))";
    QTest::newRow("(&(a=1)(&))") << andOf(equality("a", "1") + andOf({})) << "(a=1)&()";

    // Substrings with several parts, in the usual string form.
    QTest::newRow("(cn=Mei*er)") << substrings("cn", {"i:Mei", "f:er"}) << "(cn=Mei*er)";
    QTest::newRow("(cn=*a*b*)") << substrings("cn", {"a:a", "a:b"}) << "(cn=*a*b*)";
    QTest::newRow("(cn=M*a*b*r)") << substrings("cn", {"i:M", "a:a", "a:b", "f:r"}) << "(cn=M*a*b*r)";

    // Ordering, approximate and extensible filters.
    QTest::newRow("(&(age>=3)(age<=9))") << andOf(equality("age", "3", 0xA5) + equality("age", "9", 0xA6))
                                         << "(age>=3)&(age<=9)&";
    QTest::newRow("(|(cn~=Meier)(sn=x*))")
        << orOf(equality("cn", "Meier", 0xA8) + substrings("sn", {"i:x"})) << "(cn~=Meier)|(sn=x*)|";
    // The extensible item has tags 0x81 to 0x84 for rule, type, value and the dn flag. The text
    // shows the type, ":dn", the rule and the value.
    const QByteArray extensible = ASNObject(
        octets("2.4.6.8.10", 0x81) + octets("cn", 0x82) + octets("Meier", 0x83) + octets(bytes("FF"), 0x84), 0xA9);
    QTest::newRow("(&(cn:dn:2.4.6.8.10:=Meier)(sn=x*))")
        << andOf(extensible + substrings("sn", {"i:x"})) << "(cn:dn:2.4.6.8.10:=Meier)&(sn=x*)&";
    QTest::newRow("(&(:caseExactMatch:=Meier))")
        << andOf(ASNObject(octets("caseExactMatch", 0x81) + octets("Meier", 0x83), 0xA9))
        << "(:caseExactMatch:=Meier)&";
}

void TestLdapRendering::renderings()
{
    QFETCH(QByteArray, filter);
    QFETCH(QString, text);
    QCOMPARE(render(filter), text);
}

// The same filter must come back as a tree, with kinds, attributes, values and the three
// substrings parts in their fields. It must also come back as tokens whose texts, joined in order,
// rebuild the text exactly, so the tokens cover the text without gaps or overlap.
void TestLdapRendering::itemsTravelWithTheText()
{
    TzxLDAP codec;
    const TLdapFilter filter =
        render(codec, andOf(equality("objectClass", "person")
                            + notOf(orOf(substrings("cn", {"i:Mei", "a:x", "f:er"}) + present("mail")))));
    QVERIFY(filter.root());
    const TLdapFilterItem &root = *filter.root();
    QCOMPARE(root.kind, Kind::And);
    QCOMPARE(root.children.size(), size_t(2));
    QCOMPARE(root.children[0].kind, Kind::EqualityMatch);
    QCOMPARE(root.children[0].strAttribute, QString("objectClass"));
    QCOMPARE(root.children[0].strValue, QString("person"));
    const TLdapFilterItem &negated = root.children[1];
    QCOMPARE(negated.kind, Kind::Not);
    QCOMPARE(negated.children.size(), size_t(1));
    const TLdapFilterItem &either = negated.children[0];
    QCOMPARE(either.kind, Kind::Or);
    QCOMPARE(either.children[0].kind, Kind::Substrings);
    QCOMPARE(either.children[0].strInitial, std::optional<QString>("Mei"));
    QCOMPARE(either.children[0].slAny, QStringList{"x"});
    QCOMPARE(either.children[0].strFinal, std::optional<QString>("er"));
    QCOMPARE(either.children[1].kind, Kind::Present);
    QCOMPARE(either.children[1].strAttribute, QString("mail"));
    QString joined;
    for (const TFilterToken &token : filter.tokens())
        joined += token.text;
    QCOMPARE(joined, filter.text());
}

// Values hold any characters, also the ones the text uses as marks; the item
// tokens tell them apart.
void TestLdapRendering::valuesKeepTheirCharacters()
{
    TzxLDAP codec;
    const TLdapFilter filter = render(codec, orOf(equality("sn", "a)|(b=c") + substrings("cn", {"i:x*y&"})));
    QCOMPARE(filter.text(), QString("(sn=a)|(b=c)|(cn=x*y&*)|"));
    QList<TFilterToken> values;
    for (const TFilterToken &token : filter.tokens()) {
        if (token.kind == TFilterToken::Kind::Value)
            values << token;
    }
    QCOMPARE(values.size(), 2);
    QCOMPARE(values[0].text, QString("a)|(b=c"));
    QCOMPARE(values[1].text, QString("x*y&*"));
}

// The second call reuses the codec after a request with nested lists. The lone substrings item
// must still render without any operator, so nothing from the first request carries over.
void TestLdapRendering::singleSubstringsAfterAnotherRequest()
{
    TzxLDAP codec;
    QCOMPARE(render(codec, orOf(substrings("cn", {"i:a"}) + andOf(substrings("sn", {"i:b"})))).text(),
             QString("(cn=a*)|((sn=b*)&)"));
    QCOMPARE(render(codec, substrings("sn", {"i:Mei"})).text(), QString("(sn=Mei*)"));
}

void TestLdapRendering::substringFiltersTraces()
{
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    // Sets the list operator by hand because the bytes are the content of an and-list, without its
    // own header. The first element is tagged A4, substrings.
    codec.strFilterAndOrNot = "&";
    const QByteArray filterBytes = bytes("A40B0402736E300580034D6569A4100409676976656E4E616D653003 80014B");
    QCOMPARE(codec.ASNDecFilter(1, filterBytes).text(), QString("(sn=Mei*)&(givenName=K*)&"));
    const QStringList expectedStart = {"ASNDecFilter()",
                                       "\tBytes: " + QString(filterBytes.toHex().toUpper()),
                                       "ASNDecFilter: Begin the SubstringFilter sequence with type",
                                       "ASNDecLength()",
                                       "\tByte Object HEX: A4",
                                       "\tByte Length HEX: 0B",
                                       "\tRetval x < 0x80: 11",
                                       "\tData HEX: 0402736E300580034D6569"};
    QCOMPARE(trace.ldap.mid(0, expectedStart.size()), expectedStart);
    // The bytes are 13 + 18 = 31, which is 62 hex digits after the 8 characters of "\tBytes: ".
    QCOMPARE(trace.ldap.at(1).size(), 8 + 62);
    QVERIFY(trace.ldap.contains("ASNDecFilter: initial"));
    QVERIFY(trace.ldap.contains("\tData ASCII: givenName"));
}

// The equality item's content is decoded by a nested ASNDecFilter call, which shows as a second
// "ASNDecFilter()" block. The present item's data lines carry no tab, unlike the others.
void TestLdapRendering::elementTraces()
{
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    codec.strFilterAndOrNot = "|";
    const QByteArray content = present("mail") + equality("cn", "Meier");
    QCOMPARE(codec.ASNDecFilter(1, content).text(), QString("(mail=*)|(cn=Meier)|"));
    QCOMPARE(trace.ldap, QStringList({"ASNDecFilter()",
                                      "\tBytes: 87046D61696CA30B0402636E04054D65696572",
                                      "ASNDecFilter: present",
                                      "ASNDecLength()",
                                      "\tByte Object HEX: 87",
                                      "\tByte Length HEX: 04",
                                      "\tRetval x < 0x80: 4",
                                      "Data HEX: 6D61696C",
                                      "Data ASCII: mail",
                                      "ASNDecFilter: equalityMatch",
                                      "ASNDecLength()",
                                      "\tByte Object HEX: A3",
                                      "\tByte Length HEX: 0B",
                                      "\tRetval x < 0x80: 11",
                                      "\tData HEX: 0402636E04054D65696572",
                                      "ASNDecFilter()",
                                      "\tBytes: 0402636E04054D65696572",
                                      "ASNDecFilter: The attribute description",
                                      "ASNDecLength()",
                                      "\tByte Object HEX: 04",
                                      "\tByte Length HEX: 02",
                                      "\tRetval x < 0x80: 2",
                                      "\tData HEX: 636E",
                                      "\tData ASCII: cn",
                                      "ASNDecLength()",
                                      "\tByte Object HEX: 04",
                                      "\tByte Length HEX: 05",
                                      "\tRetval x < 0x80: 5",
                                      "\tData HEX: 4D65696572",
                                      "\tData ASCII: Meier"}));
}

// Deeply nested filters are a known way to exhaust a server's stack.
void TestLdapRendering::nestingLimit()
{
    // kMaxFilterNesting levels still decode. Since the outermost and-list writes no parentheses,
    // the text has one pair fewer than the number of levels. One level more, or 5000, must throw
    // instead of recursing on.
    const int nested = TzxLDAP::kMaxFilterNesting - 1; // the outermost and writes no parentheses
    QCOMPARE(render(nestedAnds(TzxLDAP::kMaxFilterNesting)), QString(nested, '(') + "(cn=a*)&" + QString(nested, ')'));
    for (int levels : {TzxLDAP::kMaxFilterNesting + 1, 5000})
        QVERIFY_THROWS_EXCEPTION(ELdapDecodeError, render(nestedAnds(levels)));
}

// Every row must make decoding throw. A not must hold exactly one item, substrings parts must come
// in order (initial first, final last), and "A40504" claims 5 bytes after its header where only
// one follows.
void TestLdapRendering::malformedFilters_data()
{
    QTest::addColumn<QByteArray>("filter");
    const QByteArray cn = substrings("cn", {"i:a"});
    QTest::newRow("unknown filter tag") << andOf(cn + octets("x", 0x8A));
    QTest::newRow("attribute description in a list") << andOf(octets("cn"));
    QTest::newRow("not of two") << andOf(notOf(cn + cn));
    QTest::newRow("outer not of none") << notOf({});
    QTest::newRow("empty substrings") << andOf(ASNObject(octets("cn") + ASNObject({}, ASN1_SEQ), 0xA4));
    QTest::newRow("initial after any") << substrings("cn", {"a:x", "i:y"});
    QTest::newRow("part after final") << substrings("cn", {"f:x", "a:y"});
    QTest::newRow("equality without value") << andOf(ASNObject(octets("cn"), 0xA3));
    QTest::newRow("equality with extra bytes") << andOf(ASNObject(octets("cn") + octets("a") + octets("b"), 0xA3));
    QTest::newRow("length past the list") << andOf(bytes("A40504"));
    QTest::newRow("extensible without value") << andOf(ASNObject(octets("cn", 0x82), 0xA9));
}

void TestLdapRendering::malformedFilters()
{
    QFETCH(QByteArray, filter);
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    // The recording trace is attached so that the tracing code also runs on malformed input before
    // the exception.
    QVERIFY_THROWS_EXCEPTION(ELdapDecodeError, render(codec, filter));
}

// Each name of the long form, "attribute00" to "attribute19", takes 2 + 11 = 13 bytes. The 20
// names add up to 260 content bytes, more than 127, so the sequence length needs the long form.
// Empty names are dropped, duplicates and case are kept, and bytes after the list, such as a
// control, are ignored.
void TestLdapRendering::attributeLists_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("sn, givenName, telephoneNumber")
        << attributeList({"sn", "givenName", "telephoneNumber"}) << QStringList{"sn", "givenName", "telephoneNumber"};
    QStringList many;
    for (int i = 0; i < 20; ++i)
        many << QString("attribute%1").arg(i, 2, 10, QChar('0'));
    QTest::newRow("long form") << attributeList(many) << many;
    QTest::newRow("ending in 0") << attributeList({"cn", "extensionAttribute10"})
                                 << QStringList{"cn", "extensionAttribute10"};
    QTest::newRow("empty name, duplicate") << attributeList({"cn", "", "cn"}) << QStringList{"cn", "cn"};
    QTest::newRow("UTF-8 and case") << attributeList({"Straße", "CN"}) << QStringList{"Straße", "CN"};
    const QByteArray control =
        ASNObject(ASNObject(octets("1.2.840.113556.1.4.319") + octets(bytes("3005020103 0400")), ASN1_SEQ), 0xA0);
    QTest::newRow("controls are not read") << attributeList({"cn"}) + control << QStringList{"cn"};
    QTest::newRow("no list") << QByteArray(500, '\0') << QStringList();
    QTest::newRow("empty list") << bytes("3000") << QStringList();
    QTest::newRow("empty") << QByteArray() << QStringList();
}

void TestLdapRendering::attributeLists()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, names);
    TzxLDAP codec;
    // Starts from a non-empty list to show ASNDecAttribute replaces its contents. It returns 0 in
    // every row, even when no list is found.
    QStringList list{"left over"};
    QCOMPARE(codec.ASNDecAttribute(1, data, list), 0);
    QCOMPARE(list, names);
}

void TestLdapRendering::attributeTraces()
{
    TRecordingTrace trace;
    TzxLDAP codec(&trace);
    QStringList list;
    codec.ASNDecAttribute(1, attributeList({"sn"}), list);
    // The trace begins with an empty line, and lengths appear both as hex and as an int.
    QCOMPARE(trace.ldap, QStringList({"", "ASNDecAttribute()", "\tBytes: 30040402736E",
                                      "\tASNDecAttribute: Begin the substrings sequence", "\tObject HEX: 30",
                                      "\tLength HEX: 04", "\tLänge INT: 4", "\tData HEX: 0402736E",
                                      "\tASNDecAttribute: The attribute description", "\tObject HEX: 04",
                                      "\tLength HEX: 02", "\tLänge INT: 2", "\tData HEX: 736E", "\tData ASCII: sn"}));
}

// Each input must throw. In the first, a 9-byte name runs past a 4-byte list. In the second, the
// list claims 0x10 bytes where only 5 follow. In the last, a lone tag has no length byte.
void TestLdapRendering::attributeNameRunningPastTheList()
{
    TzxLDAP codec;
    QStringList list;
    QVERIFY_THROWS_EXCEPTION(ELdapDecodeError, codec.ASNDecAttribute(1, bytes("3004 0409 616263"), list));
    QVERIFY_THROWS_EXCEPTION(ELdapDecodeError, codec.ASNDecAttribute(1, bytes("3010 0402 616263"), list));
    QVERIFY_THROWS_EXCEPTION(ELdapDecodeError, codec.ASNDecAttribute(1, bytes("30"), list));
}

QTEST_GUILESS_MAIN(TestLdapRendering)
#include "tst_ldaprendering.moc"
