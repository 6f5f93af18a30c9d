// The cursor of a search on both engines: batches bounded by rows and by bytes, the rows
// in the statement's order with the values a query gives, the rest counted without being
// kept, the row limit, and several cursors open at once beside each other.
#include "dbcursor.h"
#include "dbdatabase.h"
#include "dberror.h"
#include "dbquery.h"
#include "dbsession.h"
#include "testdatabase.h"

#include <QSqlQuery>
#include <QTest>

using qv::DbCursor;
using qv::DbDatabase;

namespace {

// 1000 rows, so a batch of 256 rows or 4 KiB never holds them all.
constexpr int kRows = 1000;

// All inserts run in one transaction, which commits once at the end.
void fill(DbDatabase &db)
{
    QSqlQuery q(db.connection());
    QVERIFY(q.exec("CREATE TABLE items (n INTEGER, label VARCHAR(200))"));
    QVERIFY(db.connection().transaction());
    // Every seventh row (n divisible by 7) gets 150 x's and the others 3, so rows differ in size:
    // n = 7 gives "item 7 " and 150 x's, n = 10 gives "item 10 xxx".
    for (int i = 0; i < kRows; ++i)
        QVERIFY(q.exec(QStringLiteral("INSERT INTO items VALUES (%1, 'item %1 %2')")
                           .arg(QString::number(i), QString(i % 7 == 0 ? 150 : 3, QLatin1Char('x')))));
    QVERIFY(db.connection().commit());
}

// ORDER BY n gives the query and every cursor the same order on both engines.
const QString kSelect = QStringLiteral("SELECT n, label FROM items ORDER BY n");
} // namespace

class TestDbCursor : public QObject
{
    Q_OBJECT
private slots:
    // Each test runs once for each engine row added here.
    void initTestCase_data() { qv::testing::addEngineRows(); }

    void batchesGiveEveryRowAsAQueryDoes()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        auto test = qv::testing::freshDatabase(engine);
        // No database means the engine is absent; the test is skipped unless the engine is
        // required.
        if (!test)
            QV_SKIP_UNLESS_REQUIRED(qv::testing::engineMissingText(engine));
        test->withOpenDatabase([&](DbDatabase &db) {
            fill(db);
            qv::DbQuery query(&db);
            query.setSql(kSelect);
            query.open();
            QList<QStringList> expected;
            // The rows as a DbQuery gives them, against which the cursors are compared.
            for (bool more = query.first(); more; more = query.next())
                expected << QStringList{query.value(0).toString(), query.value(1).toString()};

            // Two cursors at once, read in turns, in batches of 256 rows or 4 KiB.
            DbCursor a(&db), b(&db);
            // A row limit of -1 means no limit.
            a.open(kSelect, -1);
            b.open(kSelect, -1);
            QList<QStringList> fromA, fromB;
            // The loop runs until both cursors are at the end; b takes 100 rows a turn and a at
            // most 256, so the two reads interleave on one connection.
            while (!a.atEnd() || !b.atEnd()) {
                QList<QStringList> batch;
                a.fetch(256, 4096, batch);
                QVERIFY(batch.size() <= 256);
                qint64 bytes = 0;
                // The last row of a batch is left out of the sum, so only the rows before it must
                // stay under 4096 bytes; each character counts 2 bytes, so a short row like "10"
                // with "item 10 xxx" is 26 bytes and a 150-x row like "7" with its label is 316.
                for (qsizetype i = 0; i + 1 < batch.size(); ++i)
                    bytes += batch[i].join(QString()).size() * 2;
                QVERIFY2(bytes < 4096, qPrintable(QString::number(bytes)));
                fromA += batch;
                // b appends to fromB directly, and its 1 MiB byte bound leaves only the row bound
                // of 100 in effect.
                b.fetch(100, 1 << 20, fromB);
            }
            QCOMPARE(a.fieldNames(), (QStringList{"n", "label"}));
            QCOMPARE(fromA, expected);
            QCOMPARE(fromB, expected);
            // rowsRead counts every row handed out across all batches.
            QCOMPARE(a.rowsRead(), qint64(kRows));
        });
    }

    // With no limit, 950 of the 1000 rows are left after reading 50; with a limit of 600, 550;
    // with a limit of 30 the fetch already takes all 30 and nothing is left.
    void restIsCountedNotKept_data()
    {
        QTest::addColumn<int>("maxRowCount");
        QTest::addColumn<int>("read");
        QTest::addColumn<qint64>("rest");
        QTest::newRow("no limit") << -1 << 50 << qint64(kRows - 50);
        QTest::newRow("limit above") << 600 << 50 << qint64(550);
        QTest::newRow("limit below") << 30 << 50 << qint64(0);
    }

    void restIsCountedNotKept()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        QFETCH(int, maxRowCount);
        QFETCH(int, read);
        QFETCH(qint64, rest);
        auto test = qv::testing::freshDatabase(engine);
        if (!test)
            QV_SKIP_UNLESS_REQUIRED(qv::testing::engineMissingText(engine));
        test->withOpenDatabase([&](DbDatabase &db) {
            fill(db);
            DbCursor cursor(&db);
            cursor.open(kSelect, maxRowCount);
            QList<QStringList> rows;
            cursor.fetch(read, 1 << 20, rows);
            // The rows read are 50, or the limit when that is positive and smaller: 30 for "limit
            // below".
            QCOMPARE(rows.size(), qsizetype(qMin(read, maxRowCount > 0 ? maxRowCount : read)));
            // skipRest counts the rows left within the limit without handing them out, and leaves
            // the cursor at its end.
            QCOMPARE(cursor.skipRest(), rest);
            QVERIFY(cursor.atEnd());
            cursor.close();
            // The engine's hold is gone: the next cursor on the database starts afresh.
            DbCursor next(&db);
            next.open(kSelect, -1);
            // One row is asked for; the cursor is not at the end afterwards, because 999 rows are
            // left.
            next.fetch(1, 1, rows);
            QVERIFY(!next.atEnd());
        });
    }

    // A statement that fails or would write raises, and the other cursor reads on.
    void failingStatementLeavesTheOthers()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        auto test = qv::testing::freshDatabase(engine);
        if (!test)
            QV_SKIP_UNLESS_REQUIRED(qv::testing::engineMissingText(engine));
        test->withOpenDatabase([&](DbDatabase &db) {
            fill(db);
            DbCursor open(&db);
            open.open(kSelect, -1);
            QList<QStringList> rows;
            open.fetch(10, 1 << 20, rows);
            int errors = 0;
            DbCursor bad(&db);
            // The handler counts each error the cursor reports, alongside the exception.
            bad.setErrorHandler([&](DbCursor *, const qv::DbEngineError &) { ++errors; });
            // A missing table fails to compile; the DELETE would write; each throws and calls the
            // handler once, so errors ends at 2.
            QVERIFY_THROWS_EXCEPTION(qv::DbEngineError, bad.open(QStringLiteral("SELECT nothing FROM nowhere"), -1));
            QVERIFY_THROWS_EXCEPTION(qv::DbEngineError, bad.open(QStringLiteral("DELETE FROM items"), -1));
            QCOMPARE(errors, 2);
            // rows already holds the first 10 rows, and the 990 left bring it to 1000.
            open.fetch(kRows, 1 << 20, rows);
            QCOMPARE(rows.size(), qsizetype(kRows));
            QVERIFY(open.atEnd());
        });
    }

    // Texts around the statement that the cursor builds: a semicolon inside a literal, closing
    // semicolons, a closing line comment. Each gives the rows a query gives, in batches, with
    // and without a row limit, alone and beside another cursor.
    void statementsOfEveryShapeGiveTheRowsAQueryGives_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("maxRowCount");
        QTest::addColumn<bool>("besideAnother");
        // A split at every ";" would cut the first text inside its literal; the other two end in a
        // semicolon with a line break, or in a comment that holds one.
        const QList<QPair<const char *, QString>> texts = {
            {"semicolon in a literal", QStringLiteral("SELECT n, label FROM items WHERE label <> 'a;b' ORDER BY n")},
            {"closing semicolon", kSelect + QStringLiteral(";\r\n")},
            {"closing line comment", kSelect + QStringLiteral(" -- in order; all of them")},
        };
        // 3 texts, 2 limits and 2 settings give 12 rows.
        for (const auto &[name, sql] : texts)
            for (int limit : {-1, 100})
                for (bool beside : {false, true})
                    QTest::addRow("%s, limit %d%s", name, limit, beside ? ", beside a cursor" : "")
                        << sql << limit << beside;
    }

    void statementsOfEveryShapeGiveTheRowsAQueryGives()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        QFETCH(QString, sql);
        QFETCH(int, maxRowCount);
        QFETCH(bool, besideAnother);
        auto test = qv::testing::freshDatabase(engine);
        if (!test)
            QV_SKIP_UNLESS_REQUIRED(qv::testing::engineMissingText(engine));
        test->withOpenDatabase([&](DbDatabase &db) {
            fill(db);
            qv::DbQuery query(&db);
            query.setSql(sql);
            // The query gets the same limit, so with 100 the expected list holds exactly 100 rows.
            query.setMaxRowCount(maxRowCount);
            query.open();
            QList<QStringList> expected;
            for (bool more = query.first(); more; more = query.next())
                expected << QStringList{query.value(0).toString(), query.value(1).toString()};
            // At least 100 rows, so a limit of 100 cuts the rows short; no label is "a;b", so
            // without a limit all 1000 come back.
            QVERIFY(expected.size() >= 100);

            DbCursor other(&db);
            if (besideAnother)
                other.open(kSelect, -1);
            DbCursor cursor(&db);
            cursor.open(sql, maxRowCount);
            QList<QStringList> rows;
            // Batches of 30: with a limit of 100 that is 30, 30, 30 and 10.
            while (!cursor.atEnd())
                cursor.fetch(30, 1 << 20, rows);
            QCOMPARE(rows, expected);
            QCOMPARE(cursor.fieldNames(), (QStringList{"n", "label"}));
            if (besideAnother) {
                // rows already holds the expected rows, so the other cursor's 1000 rows come on
                // top of them.
                other.fetch(kRows, 1 << 20, rows);
                QCOMPARE(rows.size(), expected.size() + kRows);
            }
        });
    }

    // A text of more than one statement is refused before anything of it runs, whichever
    // way the cursor reads it and whether other cursors are open: its COMMIT would end the
    // read-only transaction they share, and the UPDATE would write. The other cursor reads on.
    void moreThanOneStatementIsRefused_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("maxRowCount");
        QTest::addColumn<bool>("besideAnother");
        // Each text gets a COMMIT and a writing UPDATE after it, with CRLF line breaks.
        const QString tail = QStringLiteral(";\r\nCOMMIT;\r\nUPDATE items SET label = 'written'");
        const struct
        {
            const char *name;
            QString sql;
            int maxRowCount;
        } texts[] = {
            {"select", kSelect, -1},
            {"select with a literal and a row limit", QStringLiteral("SELECT n, label FROM items WHERE label <> ';'"),
             10},
            {"not a select", QStringLiteral("VALUES (1)"), -1},
        };
        // 3 texts, each alone and beside a cursor, give 6 rows.
        for (const auto &text : texts)
            for (bool beside : {false, true})
                QTest::addRow("%s%s", text.name, beside ? ", beside a cursor" : "")
                    << (text.sql + tail) << text.maxRowCount << beside;
    }

    void moreThanOneStatementIsRefused()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        QFETCH(QString, sql);
        QFETCH(int, maxRowCount);
        QFETCH(bool, besideAnother);
        auto test = qv::testing::freshDatabase(engine);
        if (!test)
            QV_SKIP_UNLESS_REQUIRED(qv::testing::engineMissingText(engine));
        test->withOpenDatabase([&](DbDatabase &db) {
            fill(db);
            QList<QStringList> rows;
            {
                // Both cursors live only in this block, so they are gone before the check below
                // reads the table.
                DbCursor other(&db);
                if (besideAnother) {
                    other.open(kSelect, -1);
                    other.fetch(10, 1 << 20, rows);
                }
                QStringList errors;
                DbCursor refused(&db);
                refused.setErrorHandler(
                    [&](DbCursor *, const qv::DbEngineError &error) { errors << error.errorMessage(); });
                // The refusal throws once and reports once, so the handler collects exactly one
                // message.
                QVERIFY_THROWS_EXCEPTION(qv::DbEngineError, refused.open(sql, maxRowCount));
                QCOMPARE(errors.size(), 1);
                QVERIFY(!refused.isOpen());
                if (besideAnother) {
                    other.fetch(kRows, 1 << 20, rows);
                    // The other cursor's 10 rows and the 990 left make 1000.
                    QCOMPARE(rows.size(), qsizetype(kRows));
                    QVERIFY(other.atEnd());
                }
            }
            QSqlQuery written(db.connection());
            // No row has the label 'written', so the UPDATE never ran.
            QVERIFY(written.exec(QStringLiteral("SELECT COUNT(*) FROM items WHERE label = 'written'")));
            QVERIFY(written.next());
            QCOMPARE(written.value(0).toInt(), 0);
        });
    }
};

// The tests run without a GUI application.
QTEST_GUILESS_MAIN(TestDbCursor)
#include "tst_dbcursor.moc"
