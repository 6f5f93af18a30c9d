// Rows read straight from SQLite: the same field names and values, types included, as the
// Qt driver gives; everything the driver is to report is left to it, with nothing run, and a
// statement that writes is neither run nor left to the driver, which would run it.
#include "sqliterows_p.h"

#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QTest>

namespace {

// What the Qt driver reports for one statement: field names in column order, and each row's values
// in that same order.
struct Read
{
    QStringList names;
    QList<QVariantList> rows;
};

// Field names of a record in column order, with duplicate and empty names kept, so two lists
// compare position by position.
QStringList namesOf(const QSqlRecord &record)
{
    QStringList names;
    for (int i = 0; i < record.count(); ++i)
        names << record.fieldName(i);
    return names;
}

// Type name, a " null" marker for a null value, then the hex of the bytes (a byte array raw,
// anything else as the UTF-8 of its text), so a comparison fails on type, nullness or content; a
// QString "ab" gives "QString:6162".
QString describe(const QVariant &value)
{
    return QStringLiteral("%1%2:%3").arg(
        QLatin1String(value.metaType().name()), value.isNull() ? QStringLiteral(" null") : QString(),
        value.metaType() == QMetaType::fromType<QByteArray>() ? QString::fromLatin1(value.toByteArray().toHex())
                                                              : QString::fromLatin1(value.toString().toUtf8().toHex()));
}
} // namespace

class TstDbEngineSqliteRows : public QObject
{
    Q_OBJECT

    QSqlDatabase m_db;

    // Runs the statement through the Qt driver, forward-only, and reads at most maxRows rows, or
    // all of them when maxRows is below 1. A failed exec stops the whole test run.
    Read viaDriver(const QString &sql, int maxRows)
    {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        if (!query.exec(sql))
            qFatal("%s", qPrintable(query.lastError().text()));
        Read read;
        read.names = namesOf(query.record());
        // The limit is checked before next(), so with maxRows 2 the loop stops after two rows and
        // never steps to a third.
        while ((maxRows < 1 || read.rows.size() < maxRows) && query.next()) {
            QVariantList row;
            for (int i = 0; i < read.names.size(); ++i)
                row << query.value(i);
            read.rows << row;
        }
        return read;
    }

    // Rows in t. notReadHere compares this count before and after a call, so an insert or delete
    // that ran shows as a changed count.
    int rowCount()
    {
        QSqlQuery query(m_db);
        if (!query.exec(QStringLiteral("SELECT count(*) FROM t")) || !query.next())
            qFatal("%s", qPrintable(query.lastError().text()));
        return query.value(0).toInt();
    }

private slots:
    void initTestCase()
    {
        // A named connection, removed by the same name in cleanupTestCase; the in-memory database
        // lasts only as long as this connection is open.
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("sqliterows"));
        m_db.setDatabaseName(QStringLiteral(":memory:"));
        QVERIFY(m_db.open());
        QSqlQuery query(m_db);
        // Column n has no declared type, so each of its values keeps the storage class it was
        // inserted with: text, integer, real, blob or null.
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE t (i INTEGER, r REAL, s VARCHAR(40), b BLOB, n)")));
        QVERIFY(query.exec(QStringLiteral(
            "INSERT INTO t VALUES (1, 1.5, 'Meier', x'00ff', NULL), (-7, -0.25, 'M\u00fcller', x'', 'x'), "
            "(9223372036854775807, 1e300, '', NULL, 42), (NULL, NULL, NULL, NULL, 2.0), "
            "(0, 0.1, 'Stra\u00dfe \u65e5\u672c', x'41', x'42')")));
    }

    void sameAsTheDriver_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("maxRows");
        QTest::newRow("all columns") << "SELECT * FROM t" << 0;
        // With five rows in t, a limit of 2 checks that reading stops early.
        QTest::newRow("row limit") << "SELECT * FROM t" << 2;
        QTest::newRow("no rows") << "SELECT i, s FROM t WHERE 0" << 0;
        QTest::newRow("quoted aliases") << "SELECT i AS \"a\"\"b\", s AS [x y], r AS `q`, n AS 'w' FROM t" << 0;
        QTest::newRow("duplicate names") << "SELECT i AS a, s AS a, i + 1 FROM t" << 0;
        QTest::newRow("integer casts")
            << "SELECT CAST('12' AS INTEGER) AS ConnectionId, CAST(3 AS INTEGER) AS MessageId" << 0;
        QTest::newRow("malformed text")
            << "SELECT CAST(x'4dfc6c6c6572' AS TEXT), CAST(x'c3a4eda080ff' AS TEXT), CAST(x'efbfbe' AS TEXT)" << 0;
        QTest::newRow("zero byte inside") << "SELECT 'a' || char(0) || 'b', CAST(x'610062' AS TEXT)" << 0;
        QTest::newRow("numbers") << "SELECT -0.0, 1e308 * 10, 0.1 + 0.2, -9223372036854775808, 1 / 2, 5 % 3" << 0;
        QTest::newRow("blank tail") << "  SELECT s FROM t ORDER BY s ;  \n" << 0;
        QTest::newRow("pragma") << "PRAGMA table_info(t)" << 0;
        QTest::newRow("common table") << "WITH k(v) AS (VALUES (1), ('z'), (NULL)) SELECT v FROM k" << 0;
    }
    // readRows must return Read with the same names as the driver, the same number of rows, and
    // cell by cell the same describe() text, so types and bytes must match, not just values that
    // compare equal.
    void sameAsTheDriver()
    {
        QFETCH(QString, sql);
        QFETCH(int, maxRows);
        const Read driver = viaDriver(sql, maxRows);
        QSqlRecord fields;
        QList<QVariantList> rows;
        // fields and rows start empty here; notReadHere covers the opposite case, where they must
        // stay untouched.
        QCOMPARE(qv::sqlite::readRows(m_db, sql, maxRows, fields, rows), qv::sqlite::RowsRead::Read);
        QCOMPARE(namesOf(fields), driver.names);
        QCOMPARE(rows.size(), driver.rows.size());
        for (qsizetype r = 0; r < rows.size(); ++r)
            for (qsizetype c = 0; c < driver.names.size(); ++c)
                QCOMPARE(describe(rows.at(r).at(c)), describe(driver.rows.at(r).at(c)));
    }

    // Not read here: left to the driver, or refused as writing; untouched and without
    // running anything.
    void notReadHere_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<bool>("writes");
        QTest::newRow("two statements") << "SELECT 1; SELECT 2" << false;
        QTest::newRow("positional parameter") << "SELECT ?" << false;
        QTest::newRow("named parameter") << "SELECT :ConnectionId" << false;
        QTest::newRow("insert") << "INSERT INTO t (i) VALUES (99)" << true;
        QTest::newRow("update") << "UPDATE t SET s = s || '_written' WHERE (1)" << true;
        QTest::newRow("update with a parameter") << "UPDATE t SET s = ?" << true;
        // With two statements the first one decides: DELETE then SELECT counts as writing, while
        // SELECT then INSERT is left to the driver.
        QTest::newRow("delete, then select") << "DELETE FROM t; SELECT 1" << true;
        QTest::newRow("select, then insert") << "SELECT 1; INSERT INTO t (i) VALUES (99)" << false;
        QTest::newRow("unknown column") << "SELECT nothing FROM t" << false;
        QTest::newRow("syntax error") << "SELEKT 1" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("comment only") << "-- nothing" << false;
        QTest::newRow("error while running")
            << "SELECT abs(i - 9223372036854775807 - 1) FROM t ORDER BY i DESC" << false;
    }
    void notReadHere()
    {
        QFETCH(QString, sql);
        QFETCH(bool, writes);
        const int before = rowCount();
        QSqlRecord fields;
        // Sentinel contents, so any clearing or appending by readRows shows up in the comparisons
        // below.
        fields.append(QSqlField(QStringLiteral("kept")));
        QList<QVariantList> rows{{QVariant(1)}};
        // Writes is expected only for rows marked as writing; parameters, errors, empty input and
        // multiple statements all expect LeftToDriver.
        QCOMPARE(qv::sqlite::readRows(m_db, sql, 0, fields, rows),
                 writes ? qv::sqlite::RowsRead::Writes : qv::sqlite::RowsRead::LeftToDriver);
        QCOMPARE(namesOf(fields), QStringList{QStringLiteral("kept")});
        QCOMPARE(rows, (QList<QVariantList>{{QVariant(1)}}));
        QCOMPARE(rowCount(), before);
    }

    // The member handle is closed and reset before removeDatabase, because Qt warns when a
    // connection is removed while a QSqlDatabase copy still refers to it.
    void cleanupTestCase()
    {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("sqliterows"));
    }
};

QTEST_GUILESS_MAIN(TstDbEngineSqliteRows)
#include "tst_dbengine_sqliterows.moc"
