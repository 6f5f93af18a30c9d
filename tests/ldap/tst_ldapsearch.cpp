// Searches of real LDAP clients (ldapsearch, python3-ldap3) against the running
// VundSrv, once per database engine, on the same filter table.
#include "ldapsupport.h"
#include "tablelayouts.h"

#include <QRegularExpression>
#include <QSqlQuery>
#include <QtTest>

using qv::DbDatabase;
using namespace ldaptest;

namespace {

// The default attribute list for search(); in filters, one row adds mail to it.
const QStringList kAttributes = {QStringLiteral("sn"), QStringLiteral("givenName"), QStringLiteral("telephoneNumber")};
}

// Each test function builds its own service, once per engine row. cleanup stops and drops it, so
// profile fields set by one test never reach the next.
class TestLdapSearch : public QObject
{
    Q_OBJECT
private:
    // Made by prepareService or directly by a test. It stays null until then, which cleanup
    // checks.
    std::unique_ptr<VundSrvRunner> srv;

    // QFETCH_GLOBAL also works in this helper, reading the engine of the current global row, so
    // init and each test can call it.
    DbDatabase::Engine engine() const
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        return engine;
    }

    // A fresh service on the test directory, not started yet; `fields` changes the profile.
    bool prepareService(const QList<QPair<QString, QVariant>> &fields = {})
    {
        // The service is built and its directory filled but not started, so a test can still
        // change the database before start, as templateThatWritesIsRefused does.
        srv = std::make_unique<VundSrvRunner>(engine());
        if (!srv->isValid() || !fillDirectory(*srv, people())) {
            qWarning("set-up: %s", qPrintable(srv->errorText()));
            return false;
        }
        // ReplaceUmlaute F is written first and the caller's fields after it, so a caller's own
        // ReplaceUmlaute, as in the umlaut test, is written last.
        QList<QPair<QString, QVariant>> all{{QLatin1String(configdb::field::kReplaceUmlaute), QStringLiteral("F")}};
        all += fields;
        // Any field that cannot be set ends the set-up with false.
        for (const auto &f : all)
            if (!srv->setField(QLatin1String(configdb::kMLinkLdap), f.first, f.second))
                return false;
        return true;
    }

    bool startService(const QList<QPair<QString, QVariant>> &fields = {})
    {
        if (!prepareService(fields))
            return false;
        // A failed start logs the service's standard error, because the caller's QVERIFY shows
        // only false.
        if (!srv->start()) {
            qWarning("VundSrv did not start: %s", srv->standardError().constData());
            return false;
        }
        return true;
    }

    QString url() const { return QStringLiteral("ldap://127.0.0.1:%1").arg(srv->ldapPort()); }

    // Any client name other than ldap3 goes to ldapsearch.
    SearchResult search(const QString &client, const QString &filter, const QStringList &attributes = kAttributes)
    {
        return client == QLatin1String("ldap3") ? ldap3Search(srv->ldapPort(), filter, attributes)
                                                : ldapsearch(url(), filter, attributes);
    }

private slots:
    void initTestCase_data() { qv::testing::addEngineRows(); }

    // Skips every test of an engine that is not available here.
    void init() { QV_SKIP_UNLESS_AVAILABLE(engine()); }

    // Runs after each test function, so every test begins with no service.
    void cleanup()
    {
        if (srv)
            srv->stop();
        srv.reset();
    }

    // Each row is crossed with both clients, so eight rows give sixteen. Tags name the client,
    // then the row, for example "ldap3 negation".
    void filters_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("attributes");
        QTest::addColumn<QStringList>("expected");
        // mail is requested here although the mapping lacks it; the search still answers, without
        // that attribute.
        const QStringList withMail = kAttributes + QStringList{QStringLiteral("mail")};
        const struct
        {
            const char *name;
            const char *filter;
            QStringList attributes;
            QStringList expected;
        } rows[] = {
            {"or of substrings",
             "(|(sn=Mei*)(givenName=Mei*))",
             kAttributes,
             {"Kunz Meike", "Meier Klaus", "Meiser Karl", "Schmidt Meinhard"}},
            {"and of substrings", "(&(sn=Mei*)(givenName=K*))", kAttributes, {"Meier Klaus", "Meiser Karl"}},
            {"umlaut", "(sn=Müll*)", kAttributes, {"Müller Anna"}},
            {"quotes", "(sn=Rock'n'Roll*)", kAttributes, {"Rock'n'Roll Elvis"}},
            {"attribute the mapping lacks", "(&(sn=Mei*)(givenName=K*))", withMail, {"Meier Klaus", "Meiser Karl"}},
            {"negation", "(&(sn=Mei*)(!(givenName=Karl)))", kAttributes, {"Meier Klaus"}},
            {"nesting", "(|(&(sn=Mei*)(givenName=Kl*))(sn=Kunz))", kAttributes, {"Kunz Meike", "Meier Klaus"}},
            {"nothing found", "(&(sn=Zz*)(givenName=K*))", kAttributes, {}},
        };
        for (const char *client : {"ldapsearch", "ldap3"}) {
            for (const auto &r : rows) {
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(client), QLatin1String(r.name))))
                    << QString::fromUtf8(r.filter) << r.attributes << r.expected;
            }
        }
    }

    void filters()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, attributes);
        QFETCH(QStringList, expected);
        // A new service is started for each data row.
        QVERIFY(startService());
        // The client is read back from the tag's first word: "ldapsearch umlaut" gives ldapsearch.
        const QString client = QString::fromLatin1(QTest::currentDataTag()).section(QLatin1Char(' '), 0, 0);
        const SearchResult r = search(client, filter, attributes);
        QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
        // resultCode is compared only for ldap3.
        if (client == QLatin1String("ldap3"))
            QCOMPARE(r.resultCode, 0);
        QCOMPARE(names(r), expected);
        for (const Entry &e : r.entries) {
            // Each DN is CN= followed by the surname, for example CN=Meier.
            QCOMPARE(e.dn, QStringLiteral("CN=") + e.value(QStringLiteral("sn")));
            QVERIFY(!e.attributes.contains(QStringLiteral("mail")));
        }
    }

    // A value's own line feed (the filter's escape \0a) reaches its literal as one LF, not
    // as the CR LF of the template's lines: the row whose first name holds it is found.
    void lineBreakInValueFindsItsRow_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("expected");
        // \0a in the filter is one LF, so givenName=nl\0ahere is the value nl, LF, here, and it
        // finds row 901.
        QTest::newRow("LF") << "(&(givenName=nl\\0ahere))" << QStringList{"Zeile nl\nhere"};
        // The substring nl, LF, h* also finds only 901, because 902 has a CR after nl.
        QTest::newRow("LF in a substring") << "(|(givenName=nl\\0ah*))" << QStringList{"Zeile nl\nhere"};
        // \0d\0a is CR LF and finds only 902, so a value with LF and one with CR LF are told
        // apart.
        QTest::newRow("CR LF is another value") << "(&(givenName=nl\\0d\\0ahere))" << QStringList{"Zeile2 nl\r\nhere"};
    }

    void lineBreakInValueFindsItsRow()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, expected);
        // Built directly instead of through prepareService, because two rows are added to people()
        // first.
        srv = std::make_unique<VundSrvRunner>(engine());
        QVERIFY2(srv->isValid(), qPrintable(srv->errorText()));
        QList<Person> rows = people();
        rows << Person{901, QStringLiteral("Zeile"), QStringLiteral("nl\nhere"), QStringLiteral("901")}
             << Person{902, QStringLiteral("Zeile2"), QStringLiteral("nl\r\nhere"), QStringLiteral("902")};
        QVERIFY2(fillDirectory(*srv, rows), qPrintable(srv->errorText()));
        // The same profile setting prepareService writes, given here as literal names.
        QVERIFY(srv->setField(QStringLiteral("MLinkLdap"), QStringLiteral("ReplaceUmlaute"), QStringLiteral("F")));
        QVERIFY2(srv->start(), srv->standardError().constData());
        const SearchResult r = ldapsearch(url(), filter, kAttributes);
        QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
        QCOMPARE(names(r), expected);
    }

    // With a row limit PostgreSQL gets the statement inside a limiting wrapper: values that
    // hold "%1" or "%12" (the client's "*1*", "*12*") stay as the client wrote them.
    void rowLimitKeepsTheValues_data()
    {
        QTest::addColumn<int>("maxRowCount");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("expected");
        // With a limit of 50, *1* finds four people.
        QTest::newRow("*1*") << 50 << "(telephoneNumber=*1*)"
                             << QStringList{"Kunz Meike", "Meier Klaus", "Meiser Karl", "Müller Anna"};
        QTest::newRow("*12*") << 50 << "(telephoneNumber=*12*)" << QStringList{"Meiser Karl", "Müller Anna"};
        // An empty expected list means a count check: *1* would find four, and the limit cuts that
        // to exactly 2.
        QTest::newRow("*1* under a limit of 2") << 2 << "(telephoneNumber=*1*)" << QStringList();
    }
    void rowLimitKeepsTheValues()
    {
        QFETCH(int, maxRowCount);
        QFETCH(QString, filter);
        QFETCH(QStringList, expected);
        // One service per row serves both clients in turn.
        QVERIFY(startService({{QLatin1String(configdb::field::kMaxRowCount), maxRowCount}}));
        for (const QString &client : {QStringLiteral("ldapsearch"), QStringLiteral("ldap3")}) {
            const SearchResult r = search(client, filter);
            QVERIFY2(r.exitCode == 0, qPrintable(client + QLatin1Char(' ') + r.errorText));
            // An empty expected list means the entry count must equal maxRowCount.
            if (expected.isEmpty())
                QCOMPARE(r.entries.size(), maxRowCount);
            else
                QCOMPARE(names(r), expected);
        }
    }

    // A template that would write is refused before anything runs: the SQL trace tells
    // why, the client gets the answer of a query that cannot be opened, no row changes,
    // and the traffic log still writes its row of the connection. A second statement after
    // the default template could end the read-only transaction and write: a text of more
    // than one statement is refused on both engines.
    void templateThatWritesIsRefused_data()
    {
        // afterDefault true appends sql to the template read from the database; false replaces the
        // template with sql.
        QTest::addColumn<bool>("afterDefault"); // `sql` follows the default template
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("sqliteReason");
        QTest::addColumn<QString>("postgresReason");
        const QString update = QStringLiteral("UPDATE stamm SET vorname = vorname || '_w' WHERE persnr = 1");
        const QString twoStatements = QStringLiteral("Unable to execute multiple statements at a time");
        const QString notPrepared = QStringLiteral("cannot insert multiple commands into a prepared statement");
        // A whole UPDATE in place of the template, with :SuchString as its condition.
        QTest::newRow("update") << false << "UPDATE stamm SET Vorname = Vorname || '_written' WHERE (:SuchString)"
                                << "the statement would write"
                                << "cannot execute UPDATE in a read-only transaction";
        // COMMIT, then UPDATE, after the default SELECT. Each engine refuses the multi-statement
        // text with its own message.
        QTest::newRow("commit, update") << true << ";\r\nCOMMIT;\r\n" + update << twoStatements << notPrepared;
        QTest::newRow("update after the select") << true << ";\r\n" + update << twoStatements << notPrepared;
    }
    void templateThatWritesIsRefused()
    {
        QFETCH(bool, afterDefault);
        QFETCH(QString, sql);
        // Logging is on so the traffic table gets its row. The service is not started yet, so the
        // template can be changed first.
        QVERIFY(prepareService({{QLatin1String(configdb::field::kLog), QStringLiteral("T")}}));
        QString defaultSql;
        QStringList firstNames;
        // Reads first names ordered by PersNr, so before and after compare row by row. A failing
        // QVERIFY inside returns only from the lambda.
        const auto readFirstNames = [&firstNames](DbDatabase &db) {
            firstNames.clear();
            QSqlQuery q(db.connection());
            QVERIFY(q.exec(QStringLiteral("SELECT %1 FROM %2 ORDER BY %3")
                               .arg(db.quotedName("Vorname"), db.quotedName("stamm"), db.quotedName("PersNr"))));
            while (q.next())
                firstNames << q.value(0).toString();
        };
        // Reads the default template from the profile's first row, and the first names, before
        // anything runs.
        QVERIFY(srv->withDatabase([&](DbDatabase &db) {
            QSqlQuery q(db.connection());
            QVERIFY(q.exec(QStringLiteral("SELECT %1 FROM %2")
                               .arg(db.quotedName(configdb::field::kSQL), db.quotedName(configdb::kMLinkLdap))));
            QVERIFY(q.next());
            defaultSql = q.value(0).toString();
            readFirstNames(db);
        }));
        const QStringList before = firstNames;
        // One first name per person, so the comparison at the end covers every row.
        QCOMPARE(before.size(), people().size());
        // The new template is stored before start.
        QVERIFY(srv->setField(QLatin1String(configdb::kMLinkLdap), QLatin1String(configdb::field::kSQL),
                              afterDefault ? defaultSql + sql : sql));
        QVERIFY2(srv->start(), srv->standardError().constData());

        TraceWatcher console;
        QVERIFY(console.connectTo(srv->consolePort()));
        QVERIFY(console.switchOn('4'));
        TestClient c;
        QVERIFY(c.connectTo(srv->ldapPort()));
        // A search with no bind. sn=Mei* would find rows if the template ran.
        c.send(searchRequest(6, initialSubstring("sn", "Mei"), {"sn"}));
        QVERIFY(c.waitForClose());
        // Only bindResponse(6) comes back, so no entry reaches the client.
        QCOMPARE(c.buffered(), bindResponse(6));
        QVERIFY(console.waitFor(QStringLiteral("Sende UnBindResponse() and Disconnect() ...")));
        const QStringList errors = console.lines().filter(QRegularExpression(QStringLiteral("^QueryError: ")));
        // Exactly one QueryError line, for the one refused statement.
        QCOMPARE(errors.size(), 1);
        QFETCH(QString, sqliteReason);
        QFETCH(QString, postgresReason);
        const QString reason = engine() == DbDatabase::Engine::PostgreSQL ? postgresReason : sqliteReason;
        // Each engine gives its own reason text; the "QueryError: 1600 " prefix is the same on
        // both.
        QVERIFY2(errors.first().startsWith(QStringLiteral("QueryError: 1600 ")) && errors.first().contains(reason),
                 qPrintable(errors.first()));
        QVERIFY(srv->withDatabase([&](DbDatabase &db) {
            readFirstNames(db);
            QSqlQuery q(db.connection());
            // One traffic row: the connection's row is still written although the query was
            // refused.
            QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(db.quotedName(configdb::kMLdapTraffic))));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), 1);
        }));
        // The first names are unchanged, for example with no _w or _written suffix.
        QCOMPARE(firstNames, before);
    }

    // Attribute names and values as the mapping and the tables hold them, on both
    // engines (PostgreSQL folds unquoted aliases to lower case).
    void entriesCarryTheMappedNamesAndStoredValues()
    {
        QVERIFY(startService());
        for (const QString &client : {QStringLiteral("ldapsearch"), QStringLiteral("ldap3")}) {
            // This filter matches only Meier Klaus.
            const SearchResult r = search(client, QStringLiteral("(&(sn=Meier*)(givenName=Kl*))"));
            QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
            QCOMPARE(r.entries.size(), 1);
            const Entry &e = r.entries.first();
            QCOMPARE(e.dn, QStringLiteral("CN=Meier"));
            // The names keep the spelling that came back and are sorted, since the two clients may
            // list them in any order. The mixed-case givenName must appear on PostgreSQL too.
            QStringList attributeNames = e.attributeNames;
            attributeNames.sort();
            QCOMPARE(attributeNames, (QStringList{"givenName", "sn", "telephoneNumber"}));
            // The number comes back as stored, with no translation, because no dialling profile is
            // active here.
            QCOMPARE(e.value("telephoneNumber"), QStringLiteral("030 111-11"));
        }
    }

    void umlautsWrittenAsTwoLettersWhenTheProfileSaysSo()
    {
        // ReplaceUmlaute T, written after prepareService's default F.
        QVERIFY(startService({{QLatin1String(configdb::field::kReplaceUmlaute), QStringLiteral("T")}}));
        // The filter keeps its umlaut, yet the entry comes back as Mueller, in both the sn value
        // and the DN.
        const SearchResult r = search(QStringLiteral("ldapsearch"), QStringLiteral("(sn=Müll*)"));
        QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
        QCOMPARE(names(r), QStringList{"Mueller Anna"});
        QCOMPARE(r.entries.first().dn, QStringLiteral("CN=Mueller"));
    }

    // The key-value search: the value of vundSearchText is sought in cn and
    // telephoneNumber, as the key-value decoding renders it.
    void keyValueSearch()
    {
        // The key-value search is switched on with two CR LF ended lists: the attributes cn and
        // telephoneNumber, and the fields Name and Nst.
        QVERIFY(
            startService({{QLatin1String(configdb::field::kVundSearch), QStringLiteral("T")},
                          {QLatin1String(configdb::field::kAttributes), QStringLiteral("cn\r\ntelephoneNumber\r\n")},
                          {QLatin1String(configdb::field::kAssignedFields), QStringLiteral("Name\r\nNst\r\n")}}));
        // Only Meier and Meiser match. Kunz Meike and Schmidt Meinhard, whom first-name filters
        // find, are absent here.
        const SearchResult r = search(QStringLiteral("ldapsearch"), QStringLiteral("(vundSearchText=Mei)"),
                                      {QStringLiteral("cn"), QStringLiteral("telephoneNumber")});
        QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
        QStringList found;
        // Each entry is written as DN and number, then sorted, so the order of entries does not
        // matter.
        for (const Entry &e : r.entries)
            found << e.dn + QLatin1Char(' ') + e.value(QStringLiteral("telephoneNumber"));
        found.sort();
        QCOMPARE(found, (QStringList{"CN=Meier 030 111-11", "CN=Meiser +49 30 123456-22"}));
    }

    // With the traffic log on, the client's local dialling profile rewrites the numbers,
    // and the connection's own traffic row is completed.
    void trafficLogAndNumberTranslation()
    {
        // Built by hand, because the local dialling tables are changed in the database before
        // start.
        srv = std::make_unique<VundSrvRunner>(engine());
        QVERIFY(fillDirectory(*srv, people()));
        QVERIFY(srv->withDatabase([](DbDatabase &db) {
            QSqlQuery q(db.connection());
            // Every MLocalKfg row is switched on, with area code 30 and base number 123456.
            QVERIFY(q.exec(QStringLiteral("UPDATE %1 SET %2 = 'T', %3 = '30', %4 = '123456'")
                               .arg(db.quotedName(configdb::kMLocalKfg), db.quotedName(configdb::field::kAktiv),
                                    db.quotedName(configdb::field::kAreaCode),
                                    db.quotedName(configdb::field::kBaseNumber))));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO %1 (%2, %3) VALUES ('^127\\.0\\.0\\.1$', 'Default')")
                               .arg(db.quotedName(configdb::kMIpAccLocal), db.quotedName(configdb::field::kIpAddress),
                                    db.quotedName(configdb::field::kNameLocalProfil))));
        }));
        // The traffic log must be on for the row checked at the end.
        QVERIFY(srv->setField(configdb::kMLinkLdap, configdb::field::kLog, "T"));
        QVERIFY(srv->start());
        // The start-up history must report one entry; the insert above adds one row.
        QVERIFY(srv->history().contains(QStringLiteral("LDAP-Server: 1 Einträge vorhanden.")));

        const SearchResult r = ldapsearch(url(), QStringLiteral("(&(sn=Mei*)(givenName=K*))"), kAttributes);
        QVERIFY2(r.exitCode == 0, qPrintable(r.errorText));
        QMap<QString, QString> numbers;
        // Numbers are keyed by first name: Karl Meiser and Klaus Meier.
        for (const Entry &e : r.entries)
            numbers[e.value("givenName")] = e.value("telephoneNumber");
        // +49 30 123456-22 is an extension of the site; 030 111-11 a number of its area.
        QCOMPARE(numbers, (QMap<QString, QString>{{"Karl", "22"}, {"Klaus", "011111"}}));

        QVERIFY(srv->withDatabase([](DbDatabase &db) {
            QSqlQuery q(db.connection());
            QVERIFY(q.exec(QStringLiteral("SELECT %1, %2, %3 FROM %4")
                               .arg(db.quotedName(configdb::field::kSearchString),
                                    db.quotedName(configdb::field::kRecordCount),
                                    db.quotedName(configdb::field::kLocalID), db.quotedName(configdb::kMLdapTraffic))));
            QVERIFY(q.next());
            // The search string as logged: each of the and's two items is followed by &.
            QCOMPARE(q.value(0).toString(), QStringLiteral("(sn=Mei*)&(givenName=K*)&"));
            // Two records, the two entries found.
            QCOMPARE(q.value(1).toInt(), 2);
            QCOMPARE(q.value(2).toInt(), 1);
            // Only one traffic row, for the one connection.
            QVERIFY(!q.next());
        }));
    }

    // Two connections that overlap: each search completes the row of its own
    // connection request, not the row of the latest one.
    void trafficRowBelongsToItsConnection()
    {
        QVERIFY(startService({{QLatin1String(configdb::field::kLog), QStringLiteral("T")}}));
        // Both clients connect and bind before either searches, so their connections are open at
        // the same time.
        TestClient first, second;
        QVERIFY(first.connectTo(srv->ldapPort()));
        first.send(bindRequest(1));
        QCOMPARE(first.readBytes(14), bindResponse(1));
        QVERIFY(second.connectTo(srv->ldapPort()));
        second.send(bindRequest(1));
        QCOMPARE(second.readBytes(14), bindResponse(1));

        // Message ids 2 and 5 let the two rows be told apart by MId.
        first.send(searchRequest(2, initialSubstring("sn", "Meier"), {"sn"}));
        QVERIFY(first.waitForClose());
        second.send(searchRequest(5, initialSubstring("sn", "Kunz"), {"sn"}));
        QVERIFY(second.waitForClose());

        QVERIFY(srv->withDatabase([](DbDatabase &db) {
            QSqlQuery q(db.connection());
            // Ordered by ID, so the first connection's row comes first.
            QVERIFY(q.exec(QStringLiteral("SELECT %1, %2 FROM %3 ORDER BY %4")
                               .arg(db.quotedName(configdb::field::kSearchString), db.quotedName(configdb::field::kMId),
                                    db.quotedName(configdb::kMLdapTraffic), db.quotedName(configdb::field::kID))));
            QVERIFY(q.next());
            // initialSubstring of sn with Meier is logged as (sn=Meier*).
            QCOMPARE(q.value(0).toString(), QStringLiteral("(sn=Meier*)"));
            QCOMPARE(q.value(1).toInt(), 2);
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("(sn=Kunz*)"));
            // The second row holds 5, the second connection's own message id, not the first one's.
            QCOMPARE(q.value(1).toInt(), 5);
        }));
    }
};

// Builds main without a GUI application. The moc include below is needed because the Q_OBJECT
// class is declared in this file.
QTEST_GUILESS_MAIN(TestLdapSearch)
#include "tst_ldapsearch.moc"
