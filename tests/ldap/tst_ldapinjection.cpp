// Filter values written to break out of their SQL literal, on both engines: the
// query keeps its shape, the SQL trace shows each value inside its literal, and the
// rows found are those a literal comparison finds.
#include "ldapsupport.h"
#include "tablelayouts.h"

#include <QtTest>

using qv::DbDatabase;
using namespace ldaptest;

// Runs each test once per engine row. One service and one trace console serve all tests of an
// engine: init builds them only when the engine changes, and each test clears the console before
// it searches, so the trace lines it reads are its own.
class TestLdapInjection : public QObject
{
    Q_OBJECT
private:
    // Kept across test functions while the engine stays the same, and replaced in init when the
    // next engine row begins.
    std::unique_ptr<VundSrvRunner> srv;
    // Connected to srv's console port, so it is dropped whenever srv is replaced or stopped.
    std::unique_ptr<TraceWatcher> console;

private slots:
    // Adds the global engine column that init and the tests read with QFETCH_GLOBAL.
    void initTestCase_data() { qv::testing::addEngineRows(); }

    void init()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        // A running service of the same engine is reused, so the directory is filled and the
        // service started once per engine, not once per test.
        if (srv && srv->database().engine() == engine)
            return;
        // The old watcher goes first, because its connection belongs to the service about to be
        // replaced.
        console.reset();
        srv = std::make_unique<VundSrvRunner>(engine);
        QVERIFY2(srv->isValid(), qPrintable(srv->errorText()));
        // Directory and profile field are written before start, so the started service has both.
        // ReplaceUmlaute F keeps names such as Müller as stored, as the expected lists below spell
        // them.
        QVERIFY(fillDirectory(*srv, people()));
        QVERIFY(srv->setField(configdb::kMLinkLdap, configdb::field::kReplaceUmlaute, "F"));
        QVERIFY2(srv->start(), srv->standardError().constData());
        console = std::make_unique<TraceWatcher>();
        QVERIFY(console->connectTo(srv->consolePort()));
        // Menu command '4' is switched on because the tests wait for its "SearchResult() Ende"
        // lines and count its "SQL:" lines.
        QVERIFY(console->switchOn('4'));
    }

    void cleanupTestCase()
    {
        // The console client is closed before the service stops.
        console.reset();
        if (srv)
            srv->stop();
    }

    // Each row pairs a filter with the text its single SQL line must contain and with the names it
    // finds.
    void valuesStayInsideTheirLiteral_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("literal"); // as the SQL trace must show it
        QTest::addColumn<QStringList>("expected");
        const QStringList everyPublic{"Krause Kai",  "Kunz Meike",        "Meier Klaus",     "Meiser Karl",
                                      "Müller Anna", "Rock'n'Roll Elvis", "Schmidt Meinhard"};
        // \29 is the filter escape for ')', so the value is x') OR 1=1 -- with a star: its quote
        // is doubled and the star becomes %, giving 'x'') OR 1=1 --%'.
        QTest::newRow("or 1=1") << "(sn=x'\\29 OR 1=1 --*)"
                                << "UPPER('x'') OR 1=1 --%')" << QStringList{};
        // A % passes into the literal as it stands and the star adds a second one, so the pattern
        // '%%' matches every name and all seven entries come back.
        QTest::newRow("percent") << "(sn=%*)"
                                 << "UPPER('%%')" << everyPublic;
        // A lone quote is doubled, and the star's % follows it: '''%'.
        QTest::newRow("quote") << "(sn='*)"
                               << "UPPER('''%')" << QStringList{};
        // \29\28 become )( and stay inside the quotes, followed by the star's %.
        QTest::newRow("parentheses") << "(sn=\\29\\28*)"
                                     << "UPPER(')(%')" << QStringList{};
        // No star here, so no %. Every quote of x' OR '1'='1 is doubled, and as nobody's first
        // name equals that text, nothing is found.
        QTest::newRow("quote in an and") << "(&(sn=Meier)(givenName=x' OR '1'='1))"
                                         << "UPPER('x'' OR ''1''=''1')" << QStringList{};
        // The second branch still finds Krause Kai, which shows the first value ran as a plain
        // comparison beside it.
        QTest::newRow("comment and semicolon") << "(|(sn=a';DELETE FROM stamm;--*)(givenName=Kai*))"
                                               << "UPPER('a'';DELETE FROM stamm;--%')" << QStringList{"Krause Kai"};
    }

    void valuesStayInsideTheirLiteral()
    {
        QFETCH(QString, filter);
        QFETCH(QString, literal);
        QFETCH(QStringList, expected);
        // Cleared before the search, so lines() below holds only the trace of this search.
        console->clear();
        const SearchResult r =
            ldapsearch(QStringLiteral("ldap://127.0.0.1:%1").arg(srv->ldapPort()), filter, {"sn", "givenName"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
        QCOMPARE(names(r), expected);
        // Waiting for the end line first ensures the SQL line has arrived before it is counted.
        QVERIFY(console->waitFor(QStringLiteral("SearchResult() Ende")));
        const QStringList sql = console->lines().filter(QRegularExpression(QStringLiteral("^SQL:")));
        // One SQL line: the whole filter becomes one statement, and no second statement is split
        // off a value.
        QCOMPARE(sql.size(), 1);
        QVERIFY2(sql.first().contains(literal), qPrintable(sql.first()));
        // The table is still whole.
        QCOMPARE(names(ldapsearch(QStringLiteral("ldap://127.0.0.1:%1").arg(srv->ldapPort()), "(sn=Kunz*)",
                                  {"sn", "givenName"})),
                 QStringList{"Kunz Meike"});
    }

    // A backslash is a character like any other on both engines, although PostgreSQL's
    // LIKE reads it as its escape character: there it stands doubled in the literal.
    void backslashesCompareAsCharacters_data()
    {
        // The filter's \5c is one backslash, so (sn=Mei\5cer*) is the value Mei\er with a star.
        // SQLite shows it as 'Mei\er%', PostgreSQL as 'Mei\\er%'.
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("sqliteLiteral");
        QTest::addColumn<QString>("postgresLiteral");
        QTest::newRow("inside") << "(sn=Mei\\5cer*)"
                                << "UPPER('Mei\\er%')"
                                << "UPPER('Mei\\\\er%')";
        QTest::newRow("at the end") << "(sn=*Kunz\\5c)"
                                    << "UPPER('%Kunz\\')"
                                    << "UPPER('%Kunz\\\\')";
    }
    void backslashesCompareAsCharacters()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        QFETCH(QString, filter);
        QFETCH(QString, sqliteLiteral);
        QFETCH(QString, postgresLiteral);
        console->clear();
        const SearchResult r = ldapsearch(QStringLiteral("ldap://127.0.0.1:%1").arg(srv->ldapPort()), filter, {"sn"});
        QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
        // No entries in either row: the backslash is compared as a character, so Meier and Meiser
        // do not match Mei\er.
        QCOMPARE(names(r), QStringList{});
        QVERIFY(console->waitFor(QStringLiteral("SearchResult() Ende")));
        const QStringList sql = console->lines().filter(QRegularExpression(QStringLiteral("^SQL:")));
        QCOMPARE(sql.size(), 1);
        // The global engine row picks which of the two literals the SQL line must hold.
        const QString literal = engine == DbDatabase::Engine::PostgreSQL ? postgresLiteral : sqliteLiteral;
        QVERIFY2(sql.first().contains(literal), qPrintable(sql.first()));
    }

    // A value with a NUL character cannot be a literal: no query runs, and the client
    // gets the closing answer.
    void nulCharacterRunsNoQuery()
    {
        console->clear();
        // \00 in the filter is a NUL. Only the entries are checked afterwards, not the client's
        // exit code.
        const SearchResult r = ldapsearch(QStringLiteral("ldap://127.0.0.1:%1").arg(srv->ldapPort()),
                                          QStringLiteral("(sn=\\00*)"), {"sn"});
        QVERIFY(r.entries.isEmpty());
        // The disconnect line is awaited so that any SQL line would already have arrived before
        // the check below.
        QVERIFY(console->waitFor(QStringLiteral("Sende UnBindResponse() and Disconnect() ...")));
        QVERIFY(console->lines().filter(QRegularExpression(QStringLiteral("^SQL:"))).isEmpty());
    }

    // An item on an attribute that is not requested fails the translation the same way.
    void itemOnAnUnrequestedAttributeRunsNoQuery()
    {
        // Raw BER through TestClient, with no bind before the search.
        TestClient c;
        QVERIFY(c.connectTo(srv->ldapPort()));
        // mail appears in the filter but not in the requested list, which holds only sn.
        c.send(searchRequest(6, orOf({initialSubstring("sn", "Mei"), initialSubstring("mail", "x")}), {"sn"}));
        QVERIFY(c.waitForClose());
        // The whole answer is one bindResponse with message id 6: no entry and no search-done come
        // before the close.
        QCOMPARE(c.buffered(), bindResponse(6));
    }

    // A filter holds at most 64 items, in nested lists or not: one more is refused as a
    // filter that cannot be translated is, with no query run.
    void filterItemLimit_data()
    {
        // answered tells which outcome the test checks: two entries and one SQL line, or a bare
        // bindResponse and no SQL line.
        QTest::addColumn<QByteArray>("filter");
        QTest::addColumn<bool>("answered");
        // (sn=Mei*) finds Meier and Meiser; the other items find nobody.
        const auto items = [](int count) {
            QByteArray joined = initialSubstring("sn", "Mei");
            for (int i = 1; i < count; ++i)
                joined += initialSubstring("sn", "Zz" + QByteArray::number(i));
            return joined;
        };
        QTest::newRow("64 in one or") << orOf(items(64)) << true;
        QTest::newRow("65 in one or") << orOf(items(65)) << false;
        // 32 plus 32 items sit under two inner lists. This row is answered, so the lists
        // themselves do not count toward the 64.
        QTest::newRow("64 in nested lists") << orOf(orOf(items(32)) + andOf(items(32))) << true;
        // 33 plus 32 makes 65 items, one past the limit.
        QTest::newRow("65 in nested lists") << orOf(orOf(items(33)) + andOf(items(32))) << false;
        // Far past the limit, this filter is refused the same way as 65 items.
        QTest::newRow("20,000 presence items") << orOf(present("sn").repeated(20000)) << false;
    }

    void filterItemLimit()
    {
        QFETCH(QByteArray, filter);
        QFETCH(bool, answered);
        console->clear();
        TestClient c;
        QVERIFY(c.connectTo(srv->ldapPort()));
        // No bind first. Message id 8 tags every reply the test looks for.
        c.send(searchRequest(8, filter, {"sn"}));
        QVERIFY(c.waitForClose());
        const QByteArray all = c.buffered();
        // Waits for the line that ends each outcome before the SQL trace is read.
        QVERIFY(console->waitFor(answered ? QStringLiteral("SearchResult() Ende")
                                          : QStringLiteral("Sende UnBindResponse() and Disconnect() ...")));
        const QStringList sql = console->lines().filter(QRegularExpression(QStringLiteral("^SQL:")));
        if (answered) {
            // search-done and then bindResponse close the answer.
            QVERIFY(all.endsWith(searchDone(8) + bindResponse(8)));
            // Counts message id 8 directly followed by 0x64, the LDAP tag of a search result
            // entry: two entries, Meier and Meiser.
            QCOMPARE(all.count(QByteArray("\x02\x01\x08\x64", 4)), 2);
            QCOMPARE(sql.size(), 1);
            return;
        }
        // Refused: the bindResponse is the only thing sent.
        QCOMPARE(all, bindResponse(8));
        QVERIFY(sql.isEmpty());
        // The refusal's trace line comes before the disconnect line.
        QVERIFY(inOrder(console->lines(), {"Fehler! Suchfilter mit mehr als 64 Einträgen wird nicht übersetzt!",
                                           "Sende UnBindResponse() and Disconnect() ..."}));
    }

    // Every requested name is a column of every row: at most 64 names, as many as a
    // filter's items, and a longer list is refused before any query runs.
    void requestedAttributeLimit_data()
    {
        // names is the number of copies of sn that are requested.
        QTest::addColumn<int>("names");
        QTest::addColumn<bool>("answered");
        QTest::newRow("64 names") << 64 << true;
        QTest::newRow("65 names") << 65 << false;
        QTest::newRow("2,000 names") << 2000 << false;
    }

    void requestedAttributeLimit()
    {
        QFETCH(int, names);
        QFETCH(bool, answered);
        console->clear();
        TestClient c;
        QVERIFY(c.connectTo(srv->ldapPort()));
        // Holds names copies of the same name; each duplicate counts toward the limit on its own.
        QStringList attributes(names, QStringLiteral("sn"));
        c.send(searchRequest(9, orOf({initialSubstring("sn", "Mei"), initialSubstring("sn", "Zz")}), attributes));
        QVERIFY(c.waitForClose());
        const QByteArray all = c.buffered();
        QVERIFY(console->waitFor(answered ? QStringLiteral("SearchResult() Ende")
                                          : QStringLiteral("Sende UnBindResponse() and Disconnect() ...")));
        const QStringList sql = console->lines().filter(QRegularExpression(QStringLiteral("^SQL:")));
        if (answered) {
            QVERIFY(all.endsWith(searchDone(9) + bindResponse(9)));
            QCOMPARE(all.count(QByteArray("\x02\x01\x09\x64", 4)), 2);
            // Meier's value, as a five-byte octet string, appears 64 times: one column per
            // requested name, duplicates included.
            QCOMPARE(all.count(QByteArray("\x04\x05Meier")), 64);
            QCOMPARE(sql.size(), 1);
            return;
        }
        QCOMPARE(all, bindResponse(9));
        QVERIFY(sql.isEmpty());
        // The refusal's trace line comes before the disconnect line, as it does for too many
        // filter items.
        QVERIFY(inOrder(console->lines(), {"Fehler! Suchanfrage mit mehr als 64 Attributen wird nicht beantwortet!",
                                           "Sende UnBindResponse() and Disconnect() ..."}));
    }
};

// Builds main without a GUI application. The moc include below is needed because the Q_OBJECT
// class is declared in this file.
QTEST_GUILESS_MAIN(TestLdapInjection)
#include "tst_ldapinjection.moc"
