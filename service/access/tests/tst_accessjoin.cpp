// The join that builds the access table, run on the real engines: one row for every
// entry and every profile of its name, NULL profile columns for an unknown name, and
// the rows as AccLocalKfg stores and the check and the translation read them.
#include "acclocalkfg.h"
#include "testdatabase.h"
#include "tracerecorder.h"
#include "numbertranslate.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QtTest>

namespace {

// "Nirgends" names no profile. "Doppelt" names two profiles, with IDs 3 and 2. "Ungenutzt" has no
// access entry, so the join gives it no row. Profile 2 has NULL BaseNumber and NumberOfDigits, to
// show how NULLs are read.
const QStringList kSchema = {
    "CREATE TABLE MIpAccLocal (IpAddress VARCHAR(20) NOT NULL PRIMARY KEY, IdLocalProfil INTEGER,"
    " NameLocalProfil VARCHAR(20))",
    "CREATE TABLE MLocalKfg (ID INTEGER NOT NULL, Profilname VARCHAR(20) NOT NULL, Aktiv VARCHAR(1),"
    " CountryCode VARCHAR(10), AreaCode VARCHAR(10), BaseNumber VARCHAR(20), PrefixInt VARCHAR(10),"
    " PrefixNat VARCHAR(10), LineCode VARCHAR(10), NumberOfDigits INTEGER, PRIMARY KEY (ID, Profilname))",
    // Inserted out of order, so the stored order is the table's own work.
    "INSERT INTO MIpAccLocal (IpAddress, NameLocalProfil) VALUES ('10.', 'Nirgends')",
    "INSERT INTO MIpAccLocal (IpAddress, NameLocalProfil) VALUES ('192.168.1.', 'Berlin')",
    "INSERT INTO MIpAccLocal (IpAddress, NameLocalProfil) VALUES ('172.16.', 'Doppelt')",
    "INSERT INTO MLocalKfg VALUES (3, 'Doppelt', 'F', '49', '89', '555', '00', '0', '0', 4)",
    "INSERT INTO MLocalKfg VALUES (1, 'Berlin', 'T', '49', '30', '123456', '00', '0', '0', 4)",
    "INSERT INTO MLocalKfg VALUES (2, 'Doppelt', 'T', '49', '40', NULL, '00', '0', '0', NULL)",
    "INSERT INTO MLocalKfg VALUES (4, 'Ungenutzt', 'T', '49', '69', '1', '00', '0', '0', 4)",
};
} // namespace

// Runs the join once per engine row of join_data and checks the table filled from its result.
class TestAccessJoin : public QObject
{
    Q_OBJECT

private slots:
    void join_data();
    void join();

private:
    bool open(const QString &engine, QSqlDatabase &db, QString &schema);
};

// Each data row carries the Qt SQL driver name that open passes to addDatabase.
void TestAccessJoin::join_data()
{
    QTest::addColumn<QString>("engine");
    QTest::newRow("SQLite") << "QSQLITE";
    QTest::newRow("PostgreSQL") << "QPSQL";
}

// SQLite gets an in-memory database and leaves schema empty, which tells the cleanup to drop
// nothing. PostgreSQL gets the test server and a fresh schema named after the process id, put
// first on the search path. The function returns false as soon as one step fails.
bool TestAccessJoin::open(const QString &engine, QSqlDatabase &db, QString &schema)
{
    db = QSqlDatabase::addDatabase(engine, QStringLiteral("access-join-") + engine);
    if (engine == QLatin1String("QSQLITE")) {
        db.setDatabaseName(QStringLiteral(":memory:"));
        return db.open();
    }
    const qv::testing::PgServer server = qv::testing::postgresServer();
    db.setHostName(server.host);
    db.setPort(server.port);
    db.setUserName(server.user);
    db.setPassword(server.password);
    db.setDatabaseName(server.database);
    if (!db.open())
        return false;
    // A schema of its own, so parallel test runs on the same server do not meet.
    schema = QStringLiteral("access_join_%1").arg(QCoreApplication::applicationPid());
    QSqlQuery query(db);
    // With client_min_messages at warning, the server does not send the notice that DROP SCHEMA IF
    // EXISTS gives for an absent schema.
    return query.exec(QStringLiteral("SET client_min_messages TO warning"))
           && query.exec(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(schema))
           && query.exec(QStringLiteral("CREATE SCHEMA %1").arg(schema))
           && query.exec(QStringLiteral("SET search_path TO %1").arg(schema));
}

void TestAccessJoin::join()
{
    QFETCH(QString, engine);
    if (engine == QLatin1String("QPSQL"))
        QV_SKIP_UNLESS_AVAILABLE(qv::DbDatabase::Engine::PostgreSQL);

    AccLocalKfg table;
    {
        QSqlDatabase db;
        QString schema;
        QVERIFY2(open(engine, db, schema), qPrintable(db.lastError().text()));
        // The guard also runs when a later QVERIFY returns early, so a failed run does not leave
        // its schema behind.
        auto cleanup = qScopeGuard([&] {
            if (!schema.isEmpty())
                QSqlQuery(db).exec(QStringLiteral("DROP SCHEMA %1 CASCADE").arg(schema));
        });
        QSqlQuery query(db);
        for (const QString &statement : kSchema)
            QVERIFY2(query.exec(statement), qPrintable(statement + ": " + query.lastError().text()));

        QVERIFY2(query.exec(QString::fromLatin1(kAccLocalKfgJoinSql)), qPrintable(query.lastError().text()));
        QList<AccLocalKfgRow> rows;
        while (query.next()) {
            QVariantList values;
            // The loop copies every column in record order, giving fromValues its 11 values.
            for (int i = 0; i < query.record().count(); ++i)
                values << query.value(i);
            rows << AccLocalKfgRow::fromValues(values);
        }
        table.fill(rows);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("access-join-") + engine);

    // The four rows are one for "192.168.1.", two for "172.16." (both Doppelt profiles) and one
    // for "10." without a profile.
    QCOMPARE(table.rowCount(), 4);
    const AccLocalKfgRow &berlin = table.row(0);
    QCOMPARE(berlin.IpAddress, QStringLiteral("192.168.1."));
    QCOMPARE(berlin.NameLocalProfil, QStringLiteral("Berlin"));
    QCOMPARE(berlin.ID, std::optional<int>(1));
    QCOMPARE(berlin.Aktiv, QStringLiteral("T"));
    QCOMPARE(QStringList({berlin.CountryCode, berlin.AreaCode, berlin.BaseNumber, berlin.PrefixInt, berlin.PrefixNat,
                          berlin.LineCode}),
             QStringList({"49", "30", "123456", "00", "0", "0"}));
    QCOMPARE(berlin.NumberOfDigits, std::optional<int>(4));

    // The rows of "172.16." are sorted by ascending ID, so 2 comes before 3 although 3 was
    // inserted first. Row 1's NULL columns read as empty text and an absent number.
    QCOMPARE(table.row(1).IpAddress, QStringLiteral("172.16."));
    QCOMPARE(table.row(1).ID, std::optional<int>(2));
    QVERIFY(table.row(1).BaseNumber.isEmpty());
    QVERIFY(!table.row(1).NumberOfDigits);
    QCOMPARE(table.row(2).IpAddress, QStringLiteral("172.16."));
    QCOMPARE(table.row(2).ID, std::optional<int>(3));

    // The order is 192, 172, 10 because the second bytes compare as '9' > '7' > '0'.
    const AccLocalKfgRow &nowhere = table.row(3);
    QCOMPARE(nowhere.IpAddress, QStringLiteral("10."));
    QCOMPARE(nowhere.NameLocalProfil, QStringLiteral("Nirgends"));
    QVERIFY(!nowhere.ID);
    QVERIFY(nowhere.Aktiv.isEmpty());
    QVERIFY(!nowhere.NumberOfDigits);

    // With the trace switched off, only the return values are checked here.
    TRecordingTrace trace(false);
    QCOMPARE(VerifyRequestIP(table, "192.168.1.20", &trace), 1);
    // The active row of ID 2 comes first, so the inactive row of ID 3 is never reached.
    QCOMPARE(VerifyRequestIP(table, "172.16.0.9", &trace), 2);
    QCOMPARE(VerifyRequestIP(table, "10.0.0.1", &trace), 0);
    QCOMPARE(VerifyRequestIP(table, "127.0.0.1", &trace), -1);
    // "+" becomes "00" and the non-digits go, giving "00493012345678". "0049" becomes "0", giving
    // "03012345678". The leading "030" is removed, and so is "123456" after it, leaving "78". Its
    // 2 digits are fewer than 4, so no line code is added.
    QCOMPARE(NumberToTranslate(table, "+49 30 123456-78", 1, &trace), QStringLiteral("78"));
}

QTEST_GUILESS_MAIN(TestAccessJoin)
#include "tst_accessjoin.moc"
