/*
 * Checks how TranslateLDAP2SQL turns a decoded LDAP search filter into the text of a SQL WHERE
 * condition. Each case builds a BER search request with the ber helpers, and translate() runs it
 * through filterOf(), which decodes it with a fresh TzxLDAP into a TLdapFilter. It then translates
 * that filter with the fixed mapping in kAttributes and kFields. The tests compare the exact SQL
 * text and the trace lines captured by TRecordingTrace, and check which filters give std::nullopt.
 * Finally they run each condition against the same rows on SQLite and PostgreSQL.
 */
#include "Asn1util.h"
#include "bermessages.h"
#include "ldap2sql.h"
#include "testdatabase.h"
#include "tracerecorder.h"
#include "zxLdapProz.h"

#include <QtSql>
#include <QtTest>

using namespace ber;

namespace {

// The two lists pair up by index: "age" at index 5 maps to "s.Telefon", and "objectClass" maps to
// the quoted constant 'person' rather than a column. The "s." prefix matches the table alias s in
// the SELECT of conditionsRunOnBothEngines.
const QStringList kAttributes{"cn", "sn", "givenName", "telephoneNumber", "objectClass", "age", "tel"};
const QStringList kFields{"s.Name", "s.Name", "s.Vorname", "s.Telefon", "'person'", "s.Telefon", "s.Telefon"};

// The filter of a search request with this outermost element, as the codec renders it.
TLdapFilter filterOf(const QByteArray &element)
{
    // A new codec for every call, so each translation starts from the codec's default state.
    TzxLDAP codec;
    TByteArray filterData = TByteArray::zeros(500);
    TByteArray attributeData = TByteArray::zeros(500);
    // The request always lists only "cn". The attributes the translation uses are passed to
    // TranslateLDAP2SQL separately as requested, so attributeData is not read afterwards.
    codec.DecodeSearchRequest(1, search(1, element, attributeList({"cn"})), filterData, attributeData);
    return codec.ASNDecFilter(1, filterData);
}

// Ordinary is the default backslash mode. Only the PostgreSQL runs pass Escapes. The result is
// std::nullopt when the filter cannot be translated.
std::optional<QString> translate(const QStringList &requested, const QByteArray &element, TTraceSink *trace = nullptr,
                                 LikeBackslash backslash = LikeBackslash::Ordinary)
{
    return TranslateLDAP2SQL(requested, filterOf(element), kAttributes, kFields, trace, backslash);
}

// Keeps only the lines that report a search position, such as "| gefunden an Pos: 10" or "...
// gefunden an Pos: 1". Tests can then check the offsets without pinning the whole trace.
QStringList positions(const QStringList &trace)
{
    QStringList found;
    for (const QString &line : trace) {
        if (line.contains("gefunden an Pos: "))
            found << line;
    }
    return found;
}

// Passes the literal through QString as UTF-8, so the value bytes put into the filter are the
// UTF-8 that conditions_data expects via QString::fromUtf8.
QByteArray utf8(const char *text)
{
    return QString::fromUtf8(text).toUtf8();
}
} // namespace

class TestLdap2Sql : public QObject
{
    Q_OBJECT

private slots:
    void nameOrNumberTrace();
    void tracedPositions_data();
    void tracedPositions();
    void conditions_data();
    void conditions();
    void untranslatable_data();
    void untranslatable();
    void keyValueFilter();
    void tracesOffCostNothing();
    void conditionsRunOnBothEngines_data();
    void conditionsRunOnBothEngines();
};

// The positions in the trace are 1-based. In "(cn=Mei*)|(telephoneNumber=0221*)|" the trailing '|'
// is character 34 and the separating '|' is character 10, though their indexes are 33 and 9. The
// steps run in a fixed order: drop the trailing operator, replace &, | and !, map each requested
// attribute, then turn '=' into LIKE and '*' into '%', and finally wrap the values in UPPER('…').
// Each "Suche" step reports only its first hit, but it replaces every occurrence, as the following
// "Ergebnis" line shows.
void TestLdap2Sql::nameOrNumberTrace()
{
    TRecordingTrace trace;
    const auto sql = translate({"cn", "telephoneNumber"},
                               orOf(substrings("cn", {"i:Mei"}) + substrings("telephoneNumber", {"i:0221"})), &trace);
    QCOMPARE(sql,
             std::optional<QString>("(UPPER(s.Name) LIKE UPPER('Mei%')) OR (UPPER(s.Telefon) LIKE UPPER('0221%')) "));
    const QString dashes(40, '-');
    QCOMPARE(trace.sql,
             QStringList({"TranslateLDAP2SQL: (cn=Mei*)|(telephoneNumber=0221*)|",
                          "Suche letztes Vorkomen von &, |, !",
                          "gefunden an Pos: 34",
                          "Suche nach '&', '|', '!' ...",
                          "(cn=Mei*)|(telephoneNumber=0221*) ",
                          "Suche &",
                          "Suche |",
                          "| gefunden an Pos: 10",
                          "(cn=Mei*) OR (telephoneNumber=0221*) ",
                          "Suche !",
                          "Suche / Ersetze einzelne Attribute ...",
                          dashes,
                          "Index: 0 cn",
                          "(cn=Mei*) OR (telephoneNumber=0221*) ",
                          "Suche (cn",
                          "... gefunden an Pos: 1",
                          "LDAPTeilString: (cn=Mei*) OR (telephoneNumber=0221*) ",
                          "Ersetze Attribut anhand der Zuordnung in VundKfg",
                          "Ersetze Attribut 'cn' durch 's.Name'",
                          "EdiLDAPTeilString: (UPPER(s.Name)=Mei*) OR (telephoneNumber=0221*) ",
                          "LDAPSuchString: (UPPER(s.Name)=Mei*) OR (telephoneNumber=0221*) ",
                          dashes,
                          "Index: 1 telephoneNumber",
                          "(UPPER(s.Name)=Mei*) OR (telephoneNumber=0221*) ",
                          "Suche (telephoneNumber",
                          "... gefunden an Pos: 25",
                          "LDAPTeilString: (telephoneNumber=0221*) ",
                          "Ersetze Attribut anhand der Zuordnung in VundKfg",
                          "Ersetze Attribut 'telephoneNumber' durch 's.Telefon'",
                          "EdiLDAPTeilString: (UPPER(s.Telefon)=0221*) ",
                          "LDAPSuchString: (UPPER(s.Name)=Mei*) OR (UPPER(s.Telefon)=0221*) ",
                          "Suche '='",
                          "= gefunden an Pos: 15",
                          "Ergebnis: (UPPER(s.Name) LIKE Mei*) OR (UPPER(s.Telefon) LIKE 0221*) ",
                          "Suche *",
                          "* gefunden an Pos: 24",
                          "Ergebnis: (UPPER(s.Name) LIKE Mei%) OR (UPPER(s.Telefon) LIKE 0221%) ",
                          "Suche LIKE",
                          "LIKE gefunden an Pos: 16",
                          "Ergebnis: (UPPER(s.Name) LIKE UPPER('Mei%) OR (UPPER(s.Telefon) LIKE UPPER('0221%) ",
                          "Suche %)",
                          "%) gefunden an Pos: 31",
                          "Ergebnis: (UPPER(s.Name) LIKE UPPER('Mei%')) OR (UPPER(s.Telefon) LIKE UPPER('0221%')) ",
                          "Retval: (UPPER(s.Name) LIKE UPPER('Mei%')) OR (UPPER(s.Telefon) LIKE UPPER('0221%')) "}));
}

// found holds the position lines in trace order. missingInFilter counts requested attributes that
// the filter never names. In the first row telephoneNumber is requested but absent, which gives
// one error line while the translation still succeeds.
void TestLdap2Sql::tracedPositions_data()
{
    QTest::addColumn<QStringList>("requested");
    QTest::addColumn<QByteArray>("filter");
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<int>("missingInFilter");
    // "gefunden an Pos: 25" is the trailing '&' of the 25-character text
    // "(sn=Mei*)&(givenName=K*)&". "(givenName" is found at 26 because it follows the 20
    // characters "(UPPER(s.Name)=Mei*)" and " AND ".
    QTest::newRow("(&(sn=Mei*)(givenName=K*))")
        << QStringList{"sn", "givenName", "telephoneNumber"}
        << andOf(substrings("sn", {"i:Mei"}) + substrings("givenName", {"i:K"}))
        << QStringList{"gefunden an Pos: 25",      "& gefunden an Pos: 10", "... gefunden an Pos: 1",
                       "... gefunden an Pos: 26",  "= gefunden an Pos: 15", "* gefunden an Pos: 24",
                       "LIKE gefunden an Pos: 16", "%) gefunden an Pos: 31"}
        << 1;
    // After '=' becomes " LIKE ", the '*' of "(UPPER(s.Name) LIKE *er)" sits at index 20, reported
    // as 21. The first "%)" only occurs in the second item, because the first value ends in "er".
    QTest::newRow("(|(sn=*er)(sn=Müll*))")
        << QStringList{"sn"} << orOf(substrings("sn", {"f:er"}) + substrings("sn", {"i:" + utf8("Müll")}))
        << QStringList{"gefunden an Pos: 20",   "| gefunden an Pos: 9",  "... gefunden an Pos: 1",
                       "= gefunden an Pos: 15", "* gefunden an Pos: 21", "LIKE gefunden an Pos: 16",
                       "%) gefunden an Pos: 67"}
        << 0;
    // A single item has no list operator, so there is no leading operator-position line.
    QTest::newRow("(sn=Mei*) has no operator")
        << QStringList{"sn"} << substrings("sn", {"i:Mei"})
        << QStringList{"... gefunden an Pos: 1", "= gefunden an Pos: 15", "* gefunden an Pos: 24",
                       "LIKE gefunden an Pos: 16", "%) gefunden an Pos: 31"}
        << 0;
}

void TestLdap2Sql::tracedPositions()
{
    QFETCH(QStringList, requested);
    QFETCH(QByteArray, filter);
    QFETCH(QStringList, found);
    QFETCH(int, missingInFilter);
    TRecordingTrace trace;
    // Succeeds even in the row where a requested attribute is missing from the filter.
    QVERIFY(translate(requested, filter, &trace));
    QCOMPARE(positions(trace.sql), found);
    QCOMPARE(trace.sql.count("Fehler! Attribut konnte in LDAP-Liste nicht gefunden werden!"), missingInFilter);
}

void TestLdap2Sql::conditions_data()
{
    QTest::addColumn<QStringList>("requested");
    QTest::addColumn<QByteArray>("filter");
    QTest::addColumn<QString>("sql");
    const QByteArray cnMei = substrings("cn", {"i:Mei"});
    const QByteArray snMei = substrings("sn", {"i:Mei"});
    QTest::newRow("(&(sn=Mei*)(givenName=K*))")
        << QStringList{"sn", "givenName", "telephoneNumber"}
        << andOf(substrings("sn", {"i:Mei"}) + substrings("givenName", {"i:K"}))
        << "(UPPER(s.Name) LIKE UPPER('Mei%')) AND (UPPER(s.Vorname) LIKE UPPER('K%')) ";
    QTest::newRow("(|(sn=*er)(sn=Müll*))")
        << QStringList{"sn"} << orOf(substrings("sn", {"f:er"}) + substrings("sn", {"i:" + utf8("Müll")}))
        << QString::fromUtf8("(UPPER(s.Name) LIKE UPPER('%er')) OR (UPPER(s.Name) LIKE UPPER('Müll%')) ");
    // objectClass becomes the constant 'person' on both sides, so that part compares two literals.
    QTest::newRow("objectClass mapped to a constant")
        << QStringList{"cn", "sn", "objectClass"} << andOf(equality("objectClass", "person") + orOf(cnMei + snMei))
        << "(UPPER('person') LIKE UPPER('person')) AND ((UPPER(s.Name) LIKE UPPER('Mei%')) OR "
           "(UPPER(s.Name) LIKE UPPER('Mei%')) )";
    // Single quotes in a value are doubled so they stay inside the SQL literal. A result without a
    // list operator also has no trailing space, unlike the list rows.
    QTest::newRow("quotes doubled") << QStringList{"sn"} << substrings("sn", {"i:Rock'n'Roll"})
                                    << "(UPPER(s.Name) LIKE UPPER('Rock''n''Roll%'))";
    // orOf of one item renders as "(sn=Mei*)|", and the trailing operator is dropped, so no OR
    // appears.
    QTest::newRow("only the last operator")
        << QStringList{"sn"} << orOf(snMei) << "(UPPER(s.Name) LIKE UPPER('Mei%')) ";
    // '|', '&', '=', parentheses and "LIKE" inside values are left alone; only the structure
    // outside the values is rewritten.
    QTest::newRow("operators and marks inside values")
        << QStringList{"sn", "cn"} << orOf(substrings("sn", {"i:A|B"}) + equality("cn", "x LIKE (y=z) &"))
        << "(UPPER(s.Name) LIKE UPPER('A|B%')) OR (UPPER(s.Name) LIKE UPPER('x LIKE (y=z) &')) ";
    // A presence test becomes LIKE '%'. In SQL this does not match a NULL column, as the (cn=*)
    // run on both engines shows.
    QTest::newRow("presence") << QStringList{"cn"} << orOf(present("cn")) << "(UPPER(s.Name) LIKE UPPER('%')) ";
    QTest::newRow("same attribute twice")
        << QStringList{"cn"} << andOf(cnMei + substrings("cn", {"f:er"}))
        << "(UPPER(s.Name) LIKE UPPER('Mei%')) AND (UPPER(s.Name) LIKE UPPER('%er')) ";
    // The requested "CN" still finds the mapping for "cn". Compare the untranslatable row where
    // the filter and the request differ in case.
    QTest::newRow("mapping ignores letter case")
        << QStringList{"CN"} << orOf(substrings("CN", {"i:a"})) << "(UPPER(s.Name) LIKE UPPER('a%')) ";
    // Negation is written as " NOT " right after the operator, which leaves two spaces after AND.
    QTest::newRow("negated item")
        << QStringList{"objectClass", "sn"} << andOf(equality("objectClass", "person") + notOf(equality("sn", "Meier")))
        << "(UPPER('person') LIKE UPPER('person')) AND  NOT (UPPER(s.Name) LIKE UPPER('Meier')) ";
    QTest::newRow("outer not") << QStringList{"cn"} << notOf(cnMei) << " NOT (UPPER(s.Name) LIKE UPPER('Mei%')) ";
    QTest::newRow("negated list first")
        << QStringList{"cn", "sn"} << andOf(notOf(orOf(cnMei + snMei)) + substrings("cn", {"f:r"}))
        << " NOT ((UPPER(s.Name) LIKE UPPER('Mei%')) OR (UPPER(s.Name) LIKE UPPER('Mei%'))) AND "
           "(UPPER(s.Name) LIKE UPPER('%r')) ";
    QTest::newRow("grouping kept") << QStringList{"cn", "givenName"}
                                   << andOf(orOf(cnMei + substrings("cn", {"i:R"})) + substrings("givenName", {"i:K"}))
                                   << "((UPPER(s.Name) LIKE UPPER('Mei%')) OR (UPPER(s.Name) LIKE UPPER('R%'))) AND "
                                      "(UPPER(s.Vorname) LIKE UPPER('K%')) ";
    // Parts join with '%' between them, and the '*' inside the any part "e*" also becomes '%',
    // giving "M%e%%r".
    QTest::newRow("several substrings parts")
        << QStringList{"cn"} << substrings("cn", {"i:M", "a:e*", "f:r"}) << "(UPPER(s.Name) LIKE UPPER('M%e%%r'))";
    // Tags 0xA5 and 0xA6 become >= and <=. Their values keep '*' unchanged because no LIKE is
    // involved.
    QTest::newRow("ordering keeps *") << QStringList{"age"}
                                      << andOf(equality("age", "3*", 0xA5) + equality("age", "9", 0xA6))
                                      << "(UPPER(s.Telefon) >= UPPER('3*')) AND (UPPER(s.Telefon) <= UPPER('9')) ";
    // The approximate match (0xA8) is translated like an equality, including '*' to '%'.
    QTest::newRow("approx") << QStringList{"cn"} << orOf(equality("cn", "Mei*", 0xA8))
                            << "(UPPER(s.Name) LIKE UPPER('Mei%')) ";
    // Only the quote is doubled and the backslash is kept. In Ordinary mode the backslash is just
    // a character, so the whole rest stays one literal.
    QTest::newRow("backslash stays in its literal") << QStringList{"cn"} << orOf(equality("cn", "\\') OR 1=1 --"))
                                                    << "(UPPER(s.Name) LIKE UPPER('\\'') OR 1=1 --')) ";
}

void TestLdap2Sql::conditions()
{
    QFETCH(QStringList, requested);
    QFETCH(QByteArray, filter);
    QFETCH(QString, sql);
    QCOMPARE(translate(requested, filter), std::optional<QString>(sql));
}

// Every row must give std::nullopt. An empty traceLine means no particular error line is checked
// for that row.
void TestLdap2Sql::untranslatable_data()
{
    QTest::addColumn<QStringList>("requested");
    QTest::addColumn<QByteArray>("filter");
    QTest::addColumn<QString>("traceLine");
    const QByteArray cnMei = substrings("cn", {"i:Mei"});
    const QString notInFilter = "Fehler! Attribut konnte in LDAP-Liste nicht gefunden werden!";
    const QString notMapped = "Fehler! Attribut konnte in Zuordnung nicht gefunden werden!";
    // The filter also has objectClass, which is not requested. The checked line comes from the
    // requested sn, which the filter lacks.
    QTest::newRow("not requested") << QStringList{"cn", "sn"} << andOf(equality("objectClass", "person") + orOf(cnMei))
                                   << notInFilter;
    // mail is requested and in the filter but has no entry in kAttributes.
    QTest::newRow("not mapped") << QStringList{"cn", "mail"} << andOf(cnMei + present("mail")) << notMapped;
    // The filter spells the attribute "cn" while the request says "CN". Unlike the mapping, the
    // search in the filter text goes by exact case.
    QTest::newRow("other letter case in the filter") << QStringList{"CN"} << orOf(cnMei) << notInFilter;
    QTest::newRow("tel before telephoneNumber")
        << QStringList{"tel", "telephoneNumber"}
        << andOf(substrings("tel", {"i:1"}) + substrings("telephoneNumber", {"i:2"})) << notInFilter;
    QTest::newRow("attribute spelled as SQL")
        << QStringList{"cn"} << orOf(cnMei + equality("1=1) OR (1", "x")) << QString();
    QTest::newRow("extensibleMatch") << QStringList{"cn"}
                                     << andOf(ASNObject(octets("cn", 0x82) + octets("x", 0x83), 0xA9) + cnMei)
                                     << QString();
    QTest::newRow("empty nested list") << QStringList{"cn"} << andOf(cnMei + orOf({})) << QString();
    QTest::newRow("NUL in a value") << QStringList{"cn"} << orOf(equality("cn", QByteArray("a\0b", 3))) << QString();
}

void TestLdap2Sql::untranslatable()
{
    QFETCH(QStringList, requested);
    QFETCH(QByteArray, filter);
    QFETCH(QString, traceLine);
    TRecordingTrace trace;
    QCOMPARE(translate(requested, filter, &trace), std::nullopt);
    if (!traceLine.isEmpty())
        QVERIFY(trace.sql.contains(traceLine));
    // None of the failing rows reaches the '=' step, so the failure is decided during attribute
    // mapping.
    QVERIFY(!trace.sql.contains("Suche '='")); // fails at the end of the attribute step
}

// DecodeSearchRequestVundtext fills attributes from the request's list. The translation turns the
// single vundSearchNumber equality into an OR over those attributes, each with the value as a
// prefix. That result ends in two spaces.
void TestLdap2Sql::keyValueFilter()
{
    TzxLDAP codec;
    QStringList attributes;
    const TLdapFilter filter = codec.DecodeSearchRequestVundtext(
        2, search(2, equality("vundSearchNumber", "0221"), attributeList({"cn", "telephoneNumber"})), attributes);
    QCOMPARE(TranslateLDAP2SQL(attributes, filter, kAttributes, kFields, nullptr),
             std::optional<QString>("(UPPER(s.Name) LIKE UPPER('0221%')) OR (UPPER(s.Telefon) LIKE UPPER('0221%'))  "));
}

void TestLdap2Sql::tracesOffCostNothing()
{
    // The recorder is switched off. sentWhileOff counts lines that arrive anyway, so zero means
    // the translation builds no trace lines while tracing is off.
    TRecordingTrace trace(false);
    QVERIFY(translate({"cn"}, orOf(substrings("cn", {"i:Mei"})), &trace));
    QCOMPARE(trace.sentWhileOff, 0);
}

// Every case is added twice, once per engine. phones lists the Telefon values expected, in the
// ORDER BY Telefon order of the query.
void TestLdap2Sql::conditionsRunOnBothEngines_data()
{
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QStringList>("requested");
    QTest::addColumn<QByteArray>("filter");
    QTest::addColumn<QStringList>("phones"); // the rows found, by their unique number

    // A value keeps its backslashes, and they compare as characters on both engines,
    // although PostgreSQL's LIKE would read them as its escape character.
    struct Case
    {
        const char *name;
        QStringList requested;
        QByteArray filter;
        QStringList phones;
    };
    const QByteArray cnMei = substrings("cn", {"i:Mei"});
    // Matching ignores case through UPPER on both sides, so "mei*" finds Meiser. NOT leaves out
    // the row whose Name is NULL, because NOT of NULL is not true. '%' in a client value still
    // acts as a wildcard, so "50%" finds "50% Rabatt". Each break-out value stays a literal and
    // finds nothing. With both modes, "50\\%" and "slas\\h" compare the backslash as a character
    // and match no row.
    const QList<Case> cases = {
        {"(|(cn=Mei*)(telephoneNumber=0221*))",
         {"cn", "telephoneNumber"},
         orOf(cnMei + substrings("telephoneNumber", {"i:0221"})),
         {"0221555", "0221777", "0301234"}},
        {"(&(sn=mei*)(givenName=k*))",
         {"sn", "givenName"},
         andOf(substrings("sn", {"i:mei"}) + substrings("givenName", {"i:k"})),
         {"0221555"}},
        {"(&(objectClass=person)(|(cn=Mei*)(sn=Rock*)))",
         {"cn", "sn", "objectClass"},
         andOf(equality("objectClass", "person") + orOf(cnMei + substrings("sn", {"i:Rock"}))),
         {"0221555", "0301234", "0400"}},
        {"(sn=Rock'n'Roll*)", {"sn"}, substrings("sn", {"i:Rock'n'Roll"}), {"0400"}},
        {"(!(cn=Mei*))", {"cn"}, notOf(cnMei), {"0221777", "0400", "0500", "0600"}},
        {"(&(telephoneNumber=0*)(!(|(cn=Mei*)(cn=M*))))",
         {"telephoneNumber", "cn"},
         andOf(substrings("telephoneNumber", {"i:0"}) + notOf(orOf(cnMei + substrings("cn", {"i:M"})))),
         {"0400", "0500", "0600"}},
        {"(&(|(cn=Mei*)(cn=Rock*))(givenName=K*))",
         {"cn", "givenName"},
         andOf(orOf(cnMei + substrings("cn", {"i:Rock"})) + substrings("givenName", {"i:K"})),
         {"0221555"}},
        {"(cn=meier) equality", {"cn"}, orOf(equality("cn", "meier")), {"0301234"}},
        {"(cn=*)", {"cn"}, orOf(present("cn")), {"0221555", "0221777", "0301234", "0400", "0500", "0600"}},
        {"(cn=Mei*er)", {"cn"}, substrings("cn", {"i:Mei", "f:er"}), {"0221555", "0301234"}},
        {"(telephoneNumber>=0500)",
         {"telephoneNumber"},
         orOf(equality("telephoneNumber", "0500", 0xA5)),
         {"0500", "0600", "0700"}},
        {"(telephoneNumber<=0221555)",
         {"telephoneNumber"},
         orOf(equality("telephoneNumber", "0221555", 0xA6)),
         {"0221555"}},
        {"(cn~=MEIER)", {"cn"}, orOf(equality("cn", "MEIER", 0xA8)), {"0301234"}},
        {"client % is a wildcard", {"cn"}, orOf(equality("cn", "50%")), {"0500"}},
        {"quote break-out", {"cn"}, orOf(equality("cn", "x') OR ('1'='1")), {}},
        {"comment break-out", {"cn"}, orOf(equality("cn", "x')) OR 1=1 --")), {}},
        {"backslash break-out", {"cn"}, orOf(equality("cn", "\\')) OR 1=1 --")), {}},
        {"trailing backslash", {"cn"}, orOf(equality("cn", "SLASH\\")), {"0600"}},
        {"backslash is no escape", {"cn"}, substrings("cn", {"i:slas\\h"}), {}},
        {"backslash before a wildcard", {"cn"}, orOf(equality("cn", "50\\%")), {}},
    };
    // The engine is the outer loop, so all SQLite rows come first and share one connection, as do
    // all PostgreSQL rows.
    for (const char *engine : {"SQLite", "PostgreSQL"}) {
        for (const Case &c : cases)
            QTest::addRow("%s %s", engine, c.name) << engine << c.requested << c.filter << c.phones;
    }
}

// The conditions run as SQL on both engines and find exactly the rows they mean;
// no client value gets out of its literal.
void TestLdap2Sql::conditionsRunOnBothEngines()
{
    QFETCH(QString, engine);
    QFETCH(QStringList, requested);
    QFETCH(QByteArray, filter);
    QFETCH(QStringList, phones);

    // database(connection, false) returns an already added connection without opening it again.
    // Only the first row of an engine creates the temporary table and inserts the rows, and later
    // rows reuse them on that same connection.
    const QString connection = "ldap2sql-" + engine;
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!db.isValid()) {
        if (engine == "SQLite") {
            db = QSqlDatabase::addDatabase("QSQLITE", connection);
            db.setDatabaseName(":memory:");
        } else {
            QV_SKIP_UNLESS_AVAILABLE(qv::DbDatabase::Engine::PostgreSQL);
            const qv::testing::PgServer server = qv::testing::postgresServer();
            db = QSqlDatabase::addDatabase("QPSQL", connection);
            db.setHostName(server.host);
            db.setPort(server.port);
            db.setUserName(server.user);
            db.setPassword(server.password);
            db.setDatabaseName(server.database);
        }
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery setup(db);
        QVERIFY(setup.exec(
            "CREATE TEMPORARY TABLE ldap2sql_person (Name VARCHAR(40), Vorname VARCHAR(40), Telefon VARCHAR(20))"));
        // The Name values cover the cases: a quote, a literal '%', a trailing backslash, and a
        // NULL name in row 0700 that LIKE and NOT never match.
        const QList<QStringList> rows = {{"Meier", "Anna", "0301234"},  {"Meiser", "Karl", "0221555"},
                                         {"Müller", "Hans", "0221777"}, {"Rock'n'Roll", "Ria", "0400"},
                                         {"50% Rabatt", "Max", "0500"}, {"slash\\", "Bob", "0600"},
                                         {QString(), "Nina", "0700"}};
        for (const QStringList &row : rows) {
            QVERIFY(setup.prepare("INSERT INTO ldap2sql_person VALUES (?, ?, ?)"));
            for (const QString &value : row)
                setup.addBindValue(value.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(value));
            QVERIFY2(setup.exec(), qPrintable(setup.lastError().text()));
        }
    }

    // The backslash mode follows the engine, while both engines must find the same phones for each
    // case.
    const auto condition = translate(requested, filter, nullptr,
                                     engine == "PostgreSQL" ? LikeBackslash::Escapes : LikeBackslash::Ordinary);
    QVERIFY(condition);
    QSqlQuery query(db);
    // The condition is wrapped in parentheses so a top-level OR stays inside the WHERE clause. The
    // alias s gives the mapped fields such as s.Name their table.
    const bool ran = query.exec("SELECT Telefon FROM ldap2sql_person s WHERE (" + *condition + ") ORDER BY Telefon");
    QVERIFY2(ran, qPrintable(query.lastError().text() + " in " + *condition));
    QStringList found;
    while (query.next())
        found << query.value(0).toString();
    QCOMPARE(found, phones);
}

QTEST_GUILESS_MAIN(TestLdap2Sql)
#include "tst_ldap2sql.moc"
