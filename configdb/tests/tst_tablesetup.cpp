// The set-up one second after the connection: the five shared tables with their layouts
// and default rows, the upgrade of an older MLinkLdap, and the failure handling.
#include "moduletestutil.h"
#include "tablelayouts.h"

#include <QSignalSpy>
#include <QSqlRecord>

using namespace configdb;
using qv::DbTable;
using qv::FieldDef;
using qv::TableDef;

namespace {

// The layout's field names, in layout order.
QStringList names(const QList<FieldDef> &fields)
{
    QStringList result;
    for (const FieldDef &field : fields)
        result << field.name;
    return result;
}

// The field names as the engine stores them, in their stored order.
QStringList storedColumns(qv::DbDatabase &database, const QString &table)
{
    // Reads the columns through the driver under the engine's own table name. They are lowered
    // because PostgreSQL folds unquoted names to lower case, so both engines compare alike.
    const QSqlRecord record = database.connection().record(database.sqlName(table));
    QStringList result;
    for (int i = 0; i < record.count(); ++i)
        result << record.fieldName(i).toLower();
    return result;
}

// Brings layout names to the case that storedColumns returns.
QStringList lowered(QStringList list)
{
    for (QString &s : list)
        s = s.toLower();
    return list;
}

// Keeps the shared layout's name and key but only the given fields; with fields.mid(0, 14) it
// yields MLinkLdap as an older VundKfg made it. Throws for a name that is not shared.
TableDef withFields(const QString &table, QList<FieldDef> fields)
{
    TableDef def = tableLayout(table);
    def.fields = std::move(fields);
    return def;
}

// Rows of MLinkLdap that an older VundKfg kept, in the first 14 fields.
void fillOldProfiles(qv::DbDatabase &database)
{
    DbTable table(&database, QString::fromLatin1(kMLinkLdap));
    table.open();
    // Fourteen values in field order; the memo values end in CR/LF as VundKfg writes them.
    table.appendRecord({QStringLiteral("Alt"), QStringLiteral("Beschr"), QStringLiteral("10.0.0.1"),
                        QStringLiteral("host"), QStringLiteral("1389"), QStringLiteral("svc"),
                        QStringLiteral("1.2.3.4\r\n"), 3000, QStringLiteral("cn\r\n"), QStringLiteral("s.Name\r\n"),
                        QStringLiteral("SELECT 1"), QStringLiteral("Notiz"), 5, 7});
    // Only the key, so the other fields take their defaults.
    table.appendRecord({QStringLiteral("Zweit")});
}

// The suite's tables as other programs made them, by plain SQL without this layer: an
// older MLinkLdap of 14 fields with an administrator's column (Kostenstelle) and index,
// MLinkTcp, MLocalKfg and MLdapTraffic; MIpAccLocal is missing.
void makeForeignTables(qv::DbDatabase &database)
{
    // Kostenstelle follows the 14 old MLinkLdap fields, so the upgrade has to put its eleven
    // fields before it. MLocalKfg's ID is a plain integer and MLdapTraffic has no defaults, so
    // numbering and defaults after the set-up come from this layer's write rules. MLinkTcp's row
    // has the empty key and port 2323.
    const QStringList statements{
        QStringLiteral(
            "CREATE TABLE MLinkTcp (Beschreibung VARCHAR(32) PRIMARY KEY, Port VARCHAR(8), AccIpToReceive TEXT, "
            "Service VARCHAR(16), ClientType VARCHAR(1), ServerTn VARCHAR(32), PortTn VARCHAR(8), "
            "SendForEnter VARCHAR(10), SendForExit VARCHAR(10))"),
        QStringLiteral("INSERT INTO MLinkTcp (Beschreibung, Port) VALUES ('', '2323')"),
        QStringLiteral("CREATE TABLE MLinkLdap (Profil VARCHAR(32) PRIMARY KEY, Beschreibung VARCHAR(32), "
                       "Adresse VARCHAR(16), Host VARCHAR(32), Port VARCHAR(8) DEFAULT '23', Service VARCHAR(16), "
                       "AccIpToReceive TEXT, HoldConnection INTEGER DEFAULT 0, Attributes TEXT, AssignedFields TEXT, "
                       "SQL TEXT, Notiz TEXT, DelayRetval INTEGER DEFAULT 0, MaxRetval INTEGER DEFAULT 0, "
                       "Kostenstelle VARCHAR(10))"),
        QStringLiteral("CREATE INDEX MLinkLdap_Kostenstelle ON MLinkLdap (Kostenstelle)"),
        QStringLiteral("INSERT INTO MLinkLdap VALUES ('Alt', 'Beschr', '10.0.0.1', 'host', '1389', 'svc', '1.2.3.4', "
                       "3000, 'cn', 's.Name', 'SELECT 1', 'Notiz', 5, 7, 'K-4711')"),
        QStringLiteral("INSERT INTO MLinkLdap (Profil, Kostenstelle) VALUES ('Zweit', 'K-0815')"),
        QStringLiteral(
            "CREATE TABLE MLocalKfg (ID INTEGER, Profilname VARCHAR(20), Aktiv VARCHAR(1) DEFAULT 'F', "
            "CountryCode VARCHAR(10) DEFAULT '49', AreaCode VARCHAR(10), BaseNumber VARCHAR(20), "
            "PrefixInt VARCHAR(10) DEFAULT '00', PrefixNat VARCHAR(10) DEFAULT '0', "
            "LineCode VARCHAR(10) DEFAULT '0', NumberOfDigits INTEGER DEFAULT 4, PRIMARY KEY (ID, Profilname))"),
        QStringLiteral("INSERT INTO MLocalKfg (ID, Profilname) VALUES (1, 'Default')"),
        QStringLiteral("CREATE TABLE MLdapTraffic (ID INTEGER, IpAddress VARCHAR(20), CId INTEGER, MId INTEGER, "
                       "LocalID INTEGER DEFAULT 0, Request TIMESTAMP, Answer TIMESTAMP, Delay BIGINT, "
                       "SearchString VARCHAR(36), RecordCount INTEGER, PRIMARY KEY (ID, IpAddress, Request))"),
    };
    // execOn stops the whole run with qFatal on the first statement that fails.
    for (const QString &sql : statements)
        execOn(database, sql);
}

// Asks the engine's catalog directly: pg_indexes holds PostgreSQL's lower-cased names, and
// sqlite_master holds the name as created.
bool indexExists(qv::DbDatabase &database, const QString &name)
{
    const bool pg = database.engine() == qv::DbDatabase::Engine::PostgreSQL;
    QSqlQuery query = execOn(
        database, pg ? QStringLiteral("SELECT 1 FROM pg_indexes WHERE indexname = '%1'").arg(name.toLower())
                     : QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = '%1'").arg(name));
    return query.next();
}
} // namespace

class TestTableSetup : public QObject
{
    Q_OBJECT

private slots:
    void emptyDatabaseGetsTheFiveTables_data() { qv::testing::addEngineRows(); }
    // Waiting for MIpAccLocal waits for the whole set-up, since it is the last of the four display
    // tables to open.
    void emptyDatabaseGetsTheFiveTables()
    {
        FRESH_DATABASE(test);
        Module module;
        // Attached before connecting, so every tableCreated of the set-up is recorded, with the
        // table name as its first argument.
        QSignalSpy created(module.dm.Database, &qv::DbDatabase::tableCreated);
        QVERIFY(module.connect());
        QVERIFY(module.dm.TimReadAfterDatabaseOpen->isActive());
        // The timer of one second runs the set-up and switches itself off.
        QTRY_VERIFY_WITH_TIMEOUT(module.dm.TabIpAccLocal->isOpen(), 5000);
        QVERIFY(!module.dm.TimReadAfterDatabaseOpen->isActive());

        QStringList createdNames;
        for (const QList<QVariant> &signal : std::as_const(created))
            createdNames << signal.at(0).toString();
        // The creation order is the order of sharedTables.
        QCOMPARE(createdNames, QStringList({configdb::kMLinkTcp, configdb::kMLinkLdap, configdb::kMIpAccLocal,
                                            configdb::kMLocalKfg, configdb::kMLdapTraffic}));
        // On failure the first message's text is printed; value(0) yields an empty message when
        // there is none.
        QVERIFY2(module.reporter.messages.isEmpty(), qPrintable(module.reporter.messages.value(0).text));
        for (DbTable *table :
             {module.dm.TabLinkLdap, module.dm.TabLinkTcp, module.dm.TabLocalKfg, module.dm.TabIpAccLocal})
            QVERIFY(table->isOpen());
        // MLdapTraffic is created but not opened, and TabUpdate is closed again once the set-up
        // ends.
        QVERIFY(!module.dm.TabLdapTraffic->isOpen());
        QVERIFY(!module.dm.TabUpdate->isOpen());

        for (const TableDef &layout : sharedTables()) {
            // Every field's name, order, type, width, default and minimum, and the key.
            QCOMPARE(module.dm.Database->tableDefinition(layout.name), layout);
            // Beside the definition, the stored column order must follow the layout, since the
            // upgrade inserts fields at positions.
            QCOMPARE(storedColumns(*module.dm.Database, layout.name), lowered(names(layout.fields)));
        }
    }

    // The three default rows value for value; the fields that the row does not give hold
    // their field defaults; the two other tables stay empty.
    void defaultRowsValueForValue_data() { qv::testing::addEngineRows(); }
    // Each expected list is in field order. For MLinkLdap the first 14 values come from the
    // default row, with Port "389" overriding the field's "23", and the last 11 are field
    // defaults.
    void defaultRowsValueForValue()
    {
        FRESH_DATABASE(test);
        Module module;
        QVERIFY(module.connect());
        module.setUp();
        const QString crlf = QStringLiteral("\r\n");
        const QVariantList expectedTcp{"", "23", "", "", "F", "127.0.0.1", "23", "CR/LF", "q"};
        const QVariantList expectedLdap{
            "Innovaphone",
            "",
            "",
            "",
            "389",
            "",
            "",
            0,
            "sn\r\ngivenName\r\ntelephoneNumber\r\n",
            "Name\r\nVorname\r\nNst\r\n",
            QStringList({"SELECT", "CAST(:ConnectionId AS INTEGER) AS ConnectionId,",
                         "CAST(:MessageId AS INTEGER) AS MessageId,", ":AttributeList", "FROM stamm s",
                         "JOIN stammnst n ON n.PersNr = s.PersNr", "WHERE", "(:SuchString)", "AND", "LdapPublic = 'T'"})
                .join(crlf),
            QStringLiteral("Verwendung von Variablen innerhalb der SQL:\r\n"
                           ":ConnectionId entspricht der LDAP-ConnectionId für die aktuelle Verbindung\r\n"
                           ":MessageId entspricht der LDAP-MessageId für die aktuelle Abfrage\r\n"
                           ":AttributeList entspricht der Zuordnung LDAP-Attribut zu Datenbankfeld\r\n"
                           ":SuchString entspricht dem LDAP-Suchstring übersetzt nach SQL\r\n"),
            0,
            0,
            "F",
            "MY",
            QVariant(),
            "User",
            QVariant(),
            "None",
            QVariant(),
            "T",
            "F",
            0,
            "F"};
        const QVariantList expectedLocal{1,    "Default", "F", "49", kDefaultAreaCode, kDefaultBaseNumber,
                                         "00", "0",       "0", 4};
        const QList<QPair<DbTable *, QVariantList>> expected{{module.dm.TabLinkTcp, expectedTcp},
                                                             {module.dm.TabLinkLdap, expectedLdap},
                                                             {module.dm.TabLocalKfg, expectedLocal}};
        for (const auto &[table, values] : expected) {
            QCOMPARE(table->recordCount(), 1);
            QVERIFY(table->first());
            const QStringList fields = table->fieldNames();
            // The comparison covers every stored field, so a field added to a layout without
            // updating the expectation fails here.
            QCOMPARE(fields.size(), values.size());
            for (int i = 0; i < fields.size(); ++i) {
                const QVariant stored = table->value(fields[i]);
                // An invalid expectation marks a field without default; both NULL and the empty
                // text pass.
                if (!values[i].isValid())
                    QVERIFY2(!stored.isValid() || stored.toString().isEmpty(), qPrintable(fields[i]));
                else
                    QCOMPARE(stored.toString(), values[i].toString());
            }
        }
        // The key of the console row is the empty text, not a missing value.
        QVERIFY(module.dm.TabLinkTcp->value(QLatin1String(configdb::field::kBeschreibung)).isValid());
        QCOMPARE(module.dm.TabIpAccLocal->recordCount(), 0);
        // MLdapTraffic is not a display table, so a table of its own is opened to count its rows.
        DbTable traffic(module.dm.Database, QString::fromLatin1(kMLdapTraffic));
        traffic.open();
        QCOMPARE(traffic.recordCount(), 0);
    }

    // Rows that other writers insert later get the field defaults, the next id and the cut.
    void laterRowsGetDefaultsIdsAndCut_data() { qv::testing::addEngineRows(); }
    void laterRowsGetDefaultsIdsAndCut()
    {
        FRESH_DATABASE(test);
        Module module;
        QVERIFY(module.connect());
        module.setUp();
        // A second connection that writes by plain SQL after the set-up, as the service does.
        OtherProgram service(*test);
        // A profile without a port stores "23", not the default row's "389".
        execOn(service.database, QStringLiteral("INSERT INTO MLinkLdap (Profil) VALUES ('Zweites')"));
        QVERIFY(module.dm.TabLinkLdap->locate(QLatin1String(configdb::field::kProfil), QStringLiteral("Zweites")));
        QCOMPARE(module.dm.TabLinkLdap->asString(QLatin1String(configdb::field::kPort)), QStringLiteral("23"));
        QCOMPARE(module.dm.TabLinkLdap->asString(QLatin1String(configdb::field::kSSLStartMode)),
                 QStringLiteral("None"));
        QCOMPARE(module.dm.TabLinkLdap->asString(QLatin1String(configdb::field::kLog)), QStringLiteral("F"));
        QCOMPARE(module.dm.TabLinkLdap->asInteger(QLatin1String(configdb::field::kHoldConnection)), 0);

        // Only Profilname is given; ID and the other fields come from the table, not from the
        // default row.
        execOn(service.database, QStringLiteral("INSERT INTO MLocalKfg (Profilname) VALUES ('Berlin')"));
        QVERIFY(module.dm.TabLocalKfg->locate(QLatin1String(configdb::field::kProfilname), QStringLiteral("Berlin")));
        // The next id after the default row's 1.
        QCOMPARE(module.dm.TabLocalKfg->asInteger(QLatin1String(configdb::field::kID)), 2);
        const QList<QPair<const char *, const char *>> defaults{
            {configdb::field::kAktiv, "F"},      {configdb::field::kCountryCode, "49"},
            {configdb::field::kPrefixInt, "00"}, {configdb::field::kPrefixNat, "0"},
            {configdb::field::kLineCode, "0"},   {configdb::field::kNumberOfDigits, "4"},
            {configdb::field::kAreaCode, ""},    {configdb::field::kBaseNumber, ""}};
        // AreaCode and BaseNumber have no field default and read as empty.
        for (const auto &[field, value] : defaults)
            QCOMPARE(module.dm.TabLocalKfg->asString(QLatin1String(field)), QLatin1String(value));

        // The traffic table as the service writes it: the search text keeps 36
        // characters, the address 20; two rows may share address and request time.
        DbTable traffic(&service.database, QString::fromLatin1(kMLdapTraffic));
        traffic.open();
        const QDateTime request(QDate(2024, 6, 1), QTime(12, 0));
        // 39 characters, so storing it shows the cut to IpAddress's width of 20.
        const QString address = QStringLiteral("2001:0db8:85a3:0000:0000:8a2e:0370:7334");
        // Cut to 50 characters and checked, so that the cut to SearchString's 36 is visible.
        const QString search = QStringLiteral("(sn=Müller*)(givenName=Jürgen*)(telephoneNumber=1*)").left(50);
        QCOMPARE(search.size(), 50);
        QList<int> ids;
        // Both rows share address and request time; the automatic ID, 1 then 2, keeps their keys
        // apart.
        for (int i = 0; i < 2; ++i) {
            traffic.insert();
            traffic.setValue(QLatin1String(configdb::field::kIpAddress), address);
            traffic.setValue(QLatin1String(configdb::field::kRequest), request);
            traffic.setValue(QLatin1String(configdb::field::kSearchString), search);
            traffic.post();
            ids << traffic.asInteger(QLatin1String(configdb::field::kID));
        }
        QCOMPARE(ids, QList<int>({1, 2}));
        // Read back after post, the stored values are already cut.
        QCOMPARE(traffic.asString(QLatin1String(configdb::field::kSearchString)), search.left(36));
        QCOMPARE(traffic.asString(QLatin1String(configdb::field::kIpAddress)), address.left(20));
        QCOMPARE(traffic.asInteger(QLatin1String(configdb::field::kLocalID)), 0);
        // An update by plain SQL is cut as well, not only an insert through DbTable.
        execOn(service.database,
               QStringLiteral("UPDATE MLdapTraffic SET SearchString = '%1' WHERE ID = 1").arg(search));
        QVERIFY(traffic.locate(QLatin1String(configdb::field::kID), 1));
        QCOMPARE(traffic.asString(QLatin1String(configdb::field::kSearchString)), search.left(36));
    }

    void upgradeInsertsMissingFields_data()
    {
        // One row per engine and shape: the number of MLinkLdap fields already present, and the
        // number of tableAltered signals the upgrade must emit.
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<int>("presentFields");
        QTest::addColumn<int>("alterations");
        for (auto engine : qv::testing::allEngines()) {
            const QString name = qv::testing::engineName(engine);
            // 14 present fields need all 11 insertions, 24 lack only Log, and 25 need none.
            QTest::newRow(qPrintable(name + " first 14 fields")) << engine << 14 << 11;
            QTest::newRow(qPrintable(name + " lacks only Log")) << engine << 24 << 1;
            QTest::newRow(qPrintable(name + " current")) << engine << 25 << 0;
        }
    }
    // The data row fixes how many fields the older MLinkLdap has; everything else must end up
    // identical, whichever shape the table started from.
    void upgradeInsertsMissingFields()
    {
        QFETCH(int, presentFields);
        QFETCH(int, alterations);
        FRESH_DATABASE(test);
        const TableDef &layout = tableLayout(QString::fromLatin1(kMLinkLdap));
        {
            // In its own block, so the older program's connection is closed before the module
            // connects.
            OtherProgram older(*test);
            older.database.createTable(withFields(layout.name, layout.fields.mid(0, presentFields)));
            fillOldProfiles(older.database);
        }
        Module module;
        QSignalSpy altered(module.dm.Database, &qv::DbDatabase::tableAltered);
        QVERIFY(module.connect());
        module.setUp();
        QVERIFY(module.reporter.messages.isEmpty());
        // One tableAltered per inserted field.
        QCOMPARE(altered.count(), alterations);
        QCOMPARE(module.dm.Database->tableDefinition(layout.name), layout);
        // The old prefix plus the inserted fields must end in exactly the layout's order.
        QCOMPARE(storedColumns(*module.dm.Database, layout.name), lowered(names(layout.fields)));

        // The rows keep every value; the added fields hold their defaults.
        DbTable *profiles = module.dm.TabLinkLdap;
        QVERIFY(profiles->isOpen());
        QCOMPARE(profiles->recordCount(), 2);
        QVERIFY(profiles->locate(QLatin1String(configdb::field::kProfil), QStringLiteral("Alt")));
        const QVariantList kept{"Alt", "Beschr", "10.0.0.1",   "host",     "1389",  "svc", "1.2.3.4\r\n",
                                3000,  "cn\r\n", "s.Name\r\n", "SELECT 1", "Notiz", 5,     7};
        // The 14 values of the first row survive the upgrade unchanged.
        for (int i = 0; i < kept.size(); ++i)
            QCOMPARE(profiles->value(layout.fields[i].name).toString(), kept[i].toString());
        // Only when the upgrade added these fields are their defaults checked; Log holds "F" in
        // every case.
        if (presentFields == 14) {
            QCOMPARE(profiles->asString(QLatin1String(configdb::field::kSSLCertStore)), QStringLiteral("MY"));
            QCOMPARE(profiles->asString(QLatin1String(configdb::field::kReplaceUmlaute)), QStringLiteral("T"));
            QCOMPARE(profiles->asInteger(QLatin1String(configdb::field::kMaxRowCount)), 0);
        }
        QCOMPARE(profiles->asString(QLatin1String(configdb::field::kLog)), QStringLiteral("F"));
    }

    // Tables that other programs made are upgraded like ours: the eleven fields go in at
    // their positions, every row, value, column and index of theirs stays, and the
    // missing tables are created.
    void foreignTablesAreUpgraded_data() { qv::testing::addEngineRows(); }
    void foreignTablesAreUpgraded()
    {
        FRESH_DATABASE(test);
        {
            OtherProgram other(*test);
            makeForeignTables(other.database);
        }
        Module module;
        // Both spies are attached before connecting. Only MIpAccLocal is missing, so it is the one
        // table created.
        QSignalSpy created(module.dm.Database, &qv::DbDatabase::tableCreated);
        QSignalSpy altered(module.dm.Database, &qv::DbDatabase::tableAltered);
        QVERIFY(module.connect());
        module.setUp();
        QVERIFY2(module.reporter.messages.isEmpty(), qPrintable(module.reporter.messages.value(0).text));
        QCOMPARE(created.count(), 1);
        QCOMPARE(created.first().first().toString(), QString::fromLatin1(configdb::kMIpAccLocal));
        // These are MLinkLdap's eleven insertions; the other foreign tables already have all their
        // fields.
        QCOMPARE(altered.count(), 11);

        const TableDef &layout = tableLayout(QString::fromLatin1(kMLinkLdap));
        // Kostenstelle stays last: the eleven fields went in before it, at positions 14 to 24.
        QCOMPARE(storedColumns(*module.dm.Database, layout.name), lowered(names(layout.fields))
                                                                      << QStringLiteral("kostenstelle"));
        const TableDef upgraded = module.dm.Database->tableDefinition(layout.name);
        // Compared field by field, since the table as a whole differs from the layout by
        // Kostenstelle and its index.
        for (int position = 14; position < 25; ++position) {
            const FieldDef &field = upgraded.fields[position];
            QCOMPARE(field.name.toLower(), layout.fields[position].name.toLower());
            QCOMPARE(field.type, layout.fields[position].type);
            QCOMPARE(field.size, layout.fields[position].size);
            QCOMPARE(field.defaultValue, layout.fields[position].defaultValue);
        }
        QVERIFY(indexExists(*module.dm.Database, QStringLiteral("MLinkLdap_Kostenstelle")));

        DbTable *profiles = module.dm.TabLinkLdap;
        QVERIFY(profiles->isOpen());
        QCOMPARE(profiles->recordCount(), 2);
        QVERIFY(profiles->locate(QLatin1String(configdb::field::kProfil), QStringLiteral("Alt")));
        // The foreign rows were inserted without CR/LF, and the texts stay as stored.
        const QVariantList kept{"Alt", "Beschr", "10.0.0.1", "host",     "1389",  "svc", "1.2.3.4",
                                3000,  "cn",     "s.Name",   "SELECT 1", "Notiz", 5,     7};
        for (int i = 0; i < kept.size(); ++i)
            QCOMPARE(profiles->value(layout.fields[i].name).toString(), kept[i].toString());
        QCOMPARE(profiles->asString(QStringLiteral("Kostenstelle")), QStringLiteral("K-4711"));
        QCOMPARE(profiles->asString(QLatin1String(configdb::field::kSSLCertStore)), QStringLiteral("MY"));
        QCOMPARE(profiles->asString(QLatin1String(configdb::field::kLog)), QStringLiteral("F"));
        QVERIFY(profiles->locate(QLatin1String(configdb::field::kProfil), QStringLiteral("Zweit")));
        QCOMPARE(profiles->asString(QStringLiteral("Kostenstelle")), QStringLiteral("K-0815"));
        // Zweit was inserted without a port and reads "23".
        QCOMPARE(profiles->asString(QLatin1String(configdb::field::kPort)), QStringLiteral("23"));
        QVERIFY(module.dm.TabIpAccLocal->isOpen());
        QVERIFY(module.dm.TabLinkTcp->first());
        // The existing MLinkTcp row keeps its port 2323; a table that already exists receives no
        // default row.
        QCOMPARE(module.dm.TabLinkTcp->asString(QLatin1String(configdb::field::kPort)), QStringLiteral("2323"));

        // The write rules now hold for every writer, here one that knows nothing of this
        // layer: texts cut to their width, defaults, numbering after the stored ids.
        OtherProgram service(*test);
        // Fifty characters, so the 36-character cut is shown to apply to a writer that bypasses
        // this layer too.
        const QString search = QStringLiteral("(|(sn=Müller*)(givenName=Jürgen*))(telephoneNumber=1*)").left(50);
        QCOMPARE(search.size(), 50);
        execOn(service.database, QStringLiteral("INSERT INTO MLdapTraffic (IpAddress, Request, SearchString) "
                                                "VALUES ('127.0.0.1', '2024-06-01 12:00:00', '%1')")
                                     .arg(search));
        QSqlQuery traffic =
            execOn(service.database, QStringLiteral("SELECT SearchString, ID, LocalID FROM MLdapTraffic"));
        QVERIFY(traffic.next());
        QCOMPARE(traffic.value(0).toString(), search.left(36));
        // ID 1 although the foreign table's ID is a plain integer, and LocalID 0.
        QCOMPARE(traffic.value(1).toInt(), 1);
        QCOMPARE(traffic.value(2).toInt(), 0);
        execOn(service.database,
               QStringLiteral("INSERT INTO MLocalKfg (Profilname, AreaCode) VALUES ('Berlin', '30')"));
        QSqlQuery profile = execOn(service.database, QStringLiteral("SELECT ID, Aktiv, NumberOfDigits FROM MLocalKfg "
                                                                    "WHERE Profilname = 'Berlin'"));
        QVERIFY(profile.next());
        // ID 2, after the stored row 1.
        QCOMPARE(profile.value(0).toInt(), 2);
        QCOMPARE(profile.value(1).toString(), QStringLiteral("F"));
        QCOMPARE(profile.value(2).toInt(), 4);
        execOn(service.database, QStringLiteral("INSERT INTO MLinkTcp (Beschreibung) VALUES ('Zweite Konsole')"));
        QSqlQuery console = execOn(service.database, QStringLiteral("SELECT Port, ServerTn FROM MLinkTcp "
                                                                    "WHERE Beschreibung = 'Zweite Konsole'"));
        QVERIFY(console.next());
        QVERIFY(console.value(0).isNull()); // MLinkTcp has no defaults of its own
        // Stored rows were not rewritten; the table's own default stays.
        QCOMPARE(module.dm.TabLinkLdap->asString(QLatin1String(configdb::field::kPort)), QStringLiteral("23"));

        // A second start finds everything in place.
        module.dm.DisconnectFromDatabase();
        // The spies are cleared so that only the second start's signals count. The
        // writeRulesInstalled spy is attached only now, after the first start has installed the
        // rules.
        created.clear();
        altered.clear();
        QSignalSpy installed(module.dm.Database, &qv::DbDatabase::writeRulesInstalled);
        QVERIFY(module.connect());
        module.setUp();
        // Nothing is created, altered or installed again on the second start.
        QCOMPARE(created.count() + altered.count() + installed.count(), 0);
    }

    // An administrator's own column and a field added by hand keep their values: the
    // upgrade reads the table as the engine has it, not as this layer last made it.
    void columnsAddedByHandKeepTheirValues_data() { qv::testing::addEngineRows(); }
    void columnsAddedByHandKeepTheirValues()
    {
        FRESH_DATABASE(test);
        const TableDef &layout = tableLayout(QString::fromLatin1(kMLinkLdap));
        {
            OtherProgram older(*test);
            older.database.createTable(withFields(layout.name, layout.fields.mid(0, 14)));
            fillOldProfiles(older.database);
            // Kostenstelle and Log are added by hand after the 14 old fields, and the UPDATE has
            // no WHERE, so both rows carry 'K-4711' and 'T'.
            execOn(older.database, QStringLiteral("ALTER TABLE MLinkLdap ADD COLUMN Kostenstelle VARCHAR(10)"));
            execOn(older.database, QStringLiteral("ALTER TABLE MLinkLdap ADD COLUMN Log VARCHAR(1)"));
            execOn(older.database, QStringLiteral("UPDATE MLinkLdap SET Kostenstelle = 'K-4711', Log = 'T'"));
        }
        Module module;
        QSignalSpy altered(module.dm.Database, &qv::DbDatabase::tableAltered);
        QVERIFY(module.connect());
        module.setUp();
        QVERIFY2(module.reporter.messages.isEmpty(), qPrintable(module.reporter.messages.value(0).text));
        // Ten, not eleven: Log is present by name and is neither added nor reset, so it keeps 'T'
        // instead of its default "F".
        QCOMPARE(altered.count(), 10);
        DbTable *profiles = module.dm.TabLinkLdap;
        QCOMPARE(profiles->recordCount(), 2);
        for (const QString &profile : {QStringLiteral("Alt"), QStringLiteral("Zweit")}) {
            QVERIFY(profiles->locate(QLatin1String(configdb::field::kProfil), profile));
            QCOMPARE(profiles->asString(QStringLiteral("Kostenstelle")), QStringLiteral("K-4711"));
            QCOMPARE(profiles->asString(QLatin1String(configdb::field::kLog)), QStringLiteral("T"));
            QCOMPARE(profiles->asString(QLatin1String(configdb::field::kVundSearch)), QStringLiteral("F"));
        }
        QVERIFY(profiles->locate(QLatin1String(configdb::field::kProfil), QStringLiteral("Alt")));
        // HoldConnection 3000 from the old row survives as well.
        QCOMPARE(profiles->asInteger(QLatin1String(configdb::field::kHoldConnection)), 3000);
    }

    // A failure half-way through a table's upgrade leaves that table as it was: another
    // program opens MLinkLdap just before the fifth of its eleven alterations.
    void failedUpgradeLeavesTheTableAsItWas_data() { qv::testing::addEngineRows(); }
    // Before the module connects, the older program has made and filled the 14-field table, and
    // its second handle waits closed.
    void failedUpgradeLeavesTheTableAsItWas()
    {
        FRESH_DATABASE(test);
        const TableDef &layout = tableLayout(QString::fromLatin1(kMLinkLdap));
        // Kept for the whole test, not in a block, because held needs this connection when it
        // opens.
        OtherProgram older(*test);
        older.database.createTable(withFields(layout.name, layout.fields.mid(0, 14)));
        fillOldProfiles(older.database);
        const QStringList before = storedColumns(older.database, layout.name);
        // Constructed closed; it opens only inside the lambda below.
        DbTable held(&older.database, layout.name);

        Module module;
        QVERIFY(module.connect());
        int fieldsTested = 0;
        // The lambda counts TabUpdate's closings while it points at MLinkLdap. On the fifth
        // closing the other program opens the table, so the next alteration finds it in use.
        connect(module.dm.TabUpdate, &DbTable::closed, this, [&] {
            if (module.dm.TabUpdate->tableName() == layout.name && ++fieldsTested == 5)
                held.open();
        });
        module.setUp();
        QCOMPARE(module.reporter.messages.size(), 1);
        QVERIFY(module.reporter.messages.first().text.contains(QLatin1String("in use")));
        // The columns equal those before the set-up, so the alterations already made did not stay.
        QCOMPARE(storedColumns(*module.dm.Database, layout.name), before);
        // MLinkTcp, created before MLinkLdap, remains, while MIpAccLocal after it was never
        // created.
        QVERIFY(module.dm.Database->tableExists(QString::fromLatin1(kMLinkTcp)));
        QVERIFY(!module.dm.Database->tableExists(QString::fromLatin1(kMIpAccLocal)));
        // The other program still reads both rows.
        QCOMPARE(held.recordCount(), 2);
    }

    // No NULL in a key field and no integer beyond 32 bits, on both engines, in tables
    // the set-up made and in tables other programs made; the empty text is a key.
    void keysAndIntegerRangesHold_data()
    {
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<bool>("foreign");
        // Per engine, once with tables the set-up creates and once with tables another program
        // made by plain SQL.
        for (auto engine : qv::testing::allEngines()) {
            const QString name = qv::testing::engineName(engine);
            QTest::newRow(qPrintable(name + " made by the set-up")) << engine << false;
            QTest::newRow(qPrintable(name + " made by another program")) << engine << true;
        }
    }
    void keysAndIntegerRangesHold()
    {
        QFETCH(bool, foreign);
        FRESH_DATABASE(test);
        OtherProgram service(*test);
        if (foreign) {
            // MIpAccLocal is made as well, so in this row the set-up creates no table at all.
            makeForeignTables(service.database);
            execOn(service.database,
                   QStringLiteral("CREATE TABLE MIpAccLocal (IpAddress VARCHAR(20), IdLocalProfil INTEGER, "
                                  "NameLocalProfil VARCHAR(20), PRIMARY KEY (IpAddress))"));
        }
        Module module;
        QVERIFY(module.connect());
        module.setUp();
        QVERIFY2(module.reporter.messages.isEmpty(), qPrintable(module.reporter.messages.value(0).text));

        // Each statement must fail. A NULL IpAddress, Beschreibung or Profilname leaves a key
        // field empty. MLdapTraffic is inserted without Request, a key field. 4294967298 is 2^32 +
        // 2, -2147483649 is one below the smallest 32-bit integer, and 'vier' is not an integer.
        const QStringList refused{
            QStringLiteral("INSERT INTO MIpAccLocal (IdLocalProfil) VALUES (1)"),
            QStringLiteral("INSERT INTO MLinkTcp (Port) VALUES ('23')"),
            QStringLiteral("INSERT INTO MLocalKfg (Profilname, NumberOfDigits) VALUES ('Gross', 4294967298)"),
            QStringLiteral("INSERT INTO MLocalKfg (Profilname, NumberOfDigits) VALUES ('Klein', -2147483649)"),
            QStringLiteral("INSERT INTO MLocalKfg (Profilname, NumberOfDigits) VALUES ('Text', 'vier')"),
            QStringLiteral("UPDATE MLocalKfg SET NumberOfDigits = 4294967298"),
            QStringLiteral("UPDATE MLocalKfg SET Profilname = NULL"),
            QStringLiteral("INSERT INTO MLdapTraffic (IpAddress) VALUES ('127.0.0.1')"),
        };
        for (const QString &sql : refused) {
            // A plain QSqlQuery, since execOn would end the run on the expected failure.
            QSqlQuery query(service.database.connection());
            QVERIFY2(!query.exec(sql), qPrintable(sql));
        }
        // The empty text is accepted as a key, unlike NULL.
        execOn(service.database, QStringLiteral("INSERT INTO MIpAccLocal (IpAddress) VALUES ('')"));
        // 2147483647, the largest 32-bit integer, is accepted.
        execOn(service.database,
               QStringLiteral("INSERT INTO MLocalKfg (Profilname, NumberOfDigits) VALUES ('Rand', 2147483647)"));
        QSqlQuery digits =
            execOn(service.database, QStringLiteral("SELECT Profilname, NumberOfDigits FROM MLocalKfg ORDER BY ID"));
        QStringList stored;
        while (digits.next())
            stored << digits.value(0).toString() + QLatin1Char('=') + digits.value(1).toString();
        // Only Default and Rand are stored, and Default still has 4: none of the refused
        // statements changed a row.
        QCOMPARE(stored, QStringList({"Default=4", "Rand=2147483647"}));
        QSqlQuery keys =
            execOn(service.database, QStringLiteral("SELECT COUNT(*) FROM MIpAccLocal WHERE IpAddress IS NULL"));
        QVERIFY(keys.next());
        QCOMPARE(keys.value(0).toInt(), 0);
    }

    // Presence by name is the only test: a listed field of another type or width stays.
    void listedFieldOfOtherShapeIsLeftAlone_data() { qv::testing::addEngineRows(); }
    // MLinkLdap is created with all 25 names, but two of them are shaped differently.
    void listedFieldOfOtherShapeIsLeftAlone()
    {
        FRESH_DATABASE(test);
        TableDef odd = tableLayout(QString::fromLatin1(kMLinkLdap));
        odd.fields[15].size = 100;                   // SSLCertStore
        odd.fields[23].type = qv::FieldType::String; // MaxRowCount
        odd.fields[23].size = 5;
        {
            OtherProgram older(*test);
            older.database.createTable(odd);
        }
        Module module;
        QSignalSpy altered(module.dm.Database, &qv::DbDatabase::tableAltered);
        QVERIFY(module.connect());
        module.setUp();
        // No alteration is made, and the definition stays the odd one, because only missing names
        // are added.
        QCOMPARE(altered.count(), 0);
        QCOMPARE(module.dm.Database->tableDefinition(odd.name), odd);
    }

    // Another program holds MLinkLdap open: the engine's error is shown, the tables after
    // it are not created and no display table opens; what was created before remains.
    void tableHeldElsewhereStopsTheSetUp_data() { qv::testing::addEngineRows(); }
    // The error comes from the engine and names the table; the set-up ends at the first failing
    // table.
    void tableHeldElsewhereStopsTheSetUp()
    {
        FRESH_DATABASE(test);
        OtherProgram service(*test);
        service.database.createTable(tableLayout(QString::fromLatin1(kMLinkLdap)));
        DbTable held(&service.database, QString::fromLatin1(kMLinkLdap));
        // The other program holds MLinkLdap open for the whole first set-up.
        held.open();

        Module module;
        QVERIFY(module.connect());
        module.setUp();
        QCOMPARE(module.reporter.messages.size(), 1);
        const auto &message = module.reporter.messages.first();
        QVERIFY2(message.text.contains(QLatin1String(configdb::kMLinkLdap), Qt::CaseInsensitive),
                 qPrintable(message.text));
        QVERIFY(message.text.contains(QLatin1String("in use")));
        QCOMPARE(message.icon, qv::MsgIcon::Error);
        // MLinkTcp, first in order, was created before the set-up reached MLinkLdap.
        QVERIFY(module.dm.Database->tableExists(QString::fromLatin1(kMLinkTcp)));
        for (const char *later : {kMIpAccLocal, kMLocalKfg, kMLdapTraffic})
            QVERIFY2(!module.dm.Database->tableExists(QLatin1String(later)), later);
        // The open step is skipped entirely, unlike the unconnected case, where each display table
        // is tried.
        for (DbTable *table :
             {module.dm.TabLinkLdap, module.dm.TabLinkTcp, module.dm.TabLocalKfg, module.dm.TabIpAccLocal})
            QVERIFY(!table->isOpen());
        QVERIFY(!module.dm.TabUpdate->isOpen());

        // Once the other program lets go, the next connection completes the set-up.
        held.close();
        // Reconnecting arms the set-up again; the message count staying at 1 shows that the second
        // run reported nothing.
        QCOMPARE(module.dm.ConnectToDatabase(), 0);
        module.setUp();
        QCOMPARE(module.reporter.messages.size(), 1);
        QVERIFY(module.dm.TabIpAccLocal->isOpen());
    }

    void currentTablesAreOnlyOpened_data() { qv::testing::addEngineRows(); }
    // A second module on the database that the first one set up must neither create nor alter
    // anything, and MLinkLdap still holds just the one default row.
    void currentTablesAreOnlyOpened()
    {
        FRESH_DATABASE(test);
        Module first;
        QVERIFY(first.connect());
        first.setUp();
        first.dm.DisconnectFromDatabase();

        Module module;
        QSignalSpy created(module.dm.Database, &qv::DbDatabase::tableCreated);
        QSignalSpy altered(module.dm.Database, &qv::DbDatabase::tableAltered);
        QVERIFY(module.connect());
        module.setUp();
        QCOMPARE(created.count() + altered.count(), 0);
        QVERIFY(module.reporter.messages.isEmpty());
        QVERIFY(module.dm.TabLinkLdap->isOpen());
        QCOMPARE(module.dm.TabLinkLdap->recordCount(), 1);
    }

    void notConnectedRunsOnlyTheOpenStep()
    {
        auto test = qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite);
        Module module;
        QCOMPARE(module.dm.ReadRegistry(), 0);
        // Only ReadRegistry ran. The set-up then skips creation and tries each display table,
        // reporting one error per table in opening order.
        module.setUp();
        // Without a connection no table exists for the open step.
        QStringList texts;
        for (const auto &message : std::as_const(module.reporter.messages)) {
            texts << message.text;
            QCOMPARE(message.caption, QStringLiteral("Fehler"));
            QCOMPARE(message.icon, qv::MsgIcon::Error);
        }
        QCOMPARE(texts, QStringList({"Datei MLinkLdap.dat konnte nicht geöffnet werden!",
                                     "Datei MLinkTcp.dat konnte nicht geöffnet werden!",
                                     "Datei MLocalKfg.dat konnte nicht geöffnet werden!",
                                     "Datei MIpAccLocal.dat konnte nicht geöffnet werden!"}));
        // A separate connection confirms that nothing was created.
        OtherProgram other(*test);
        QVERIFY(!other.database.tableExists(QString::fromLatin1(kMLinkTcp)));
    }

    void displayTableRemovedBeforeTheOpenStep_data() { qv::testing::addEngineRows(); }
    // The display tables open in the order MLinkLdap, MLinkTcp, MLocalKfg, MIpAccLocal, as the
    // unconnected test lists them.
    void displayTableRemovedBeforeTheOpenStep()
    {
        FRESH_DATABASE(test);
        OtherProgram other(*test);
        Module module;
        QVERIFY(module.connect());
        // The first display table opens after the set-up; drop another one right then.
        connect(module.dm.TabLinkLdap, &DbTable::opened, this,
                [&] { other.database.dropTable(QString::fromLatin1(kMLocalKfg)); });
        module.setUp();
        // A failed open does not stop the rest: one message for MLocalKfg, and MLinkTcp and
        // MIpAccLocal still open.
        QCOMPARE(module.reporter.messages.size(), 1);
        QCOMPARE(module.reporter.messages.first().text,
                 QStringLiteral("Datei MLocalKfg.dat konnte nicht geöffnet werden!"));
        QVERIFY(module.dm.TabLinkLdap->isOpen());
        QVERIFY(module.dm.TabLinkTcp->isOpen());
        QVERIFY(module.dm.TabIpAccLocal->isOpen());
        QVERIFY(!module.dm.TabLocalKfg->isOpen());
    }
};

QTEST_GUILESS_MAIN(TestTableSetup)
#include "tst_tablesetup.moc"
