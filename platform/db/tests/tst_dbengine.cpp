// The database engine on both engines: layouts kept exactly, every writer's rows cut,
// defaulted, checked and numbered, the field insertion that keeps rows, locks, UPPER.
#include "dbdatabase_p.h"
#include "dbdialect.h"
#include "dberror.h"
#include "dbquery.h"
#include "dbsession.h"
#include "dbtable.h"
#include "testdatabase.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlError>
#include <QSqlTableModel>
#include <QTest>

#include <sys/stat.h>

using namespace qv;
using Engine = DbDatabase::Engine;

namespace {

// One connected database on a fresh test database.
struct Connected
{
    // Builds the database from the address of session, which is declared first and so is already
    // constructed here; configure must fill both objects from the test database before open, so
    // open sees the test's engine and location.
    explicit Connected(const testing::TestDatabase &test) : database(&session)
    {
        test.configure(session, database);
        database.open();
    }
    // Declared before database, so it is constructed before database receives its address and
    // destroyed after database.
    DbSession session;
    DbDatabase database;

    // Any failing statement ends the whole test run through qFatal, so exec is only for statements
    // that must succeed; the returned query sits before its first row.
    QSqlQuery exec(const QString &sql)
    {
        QSqlQuery query(database.connection());
        if (!query.exec(sql))
            qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
        return query;
    }
    // For statements a test expects to fail: returns false instead of aborting, and copies the
    // driver's error only when the caller passes somewhere to put it.
    bool tryExec(const QString &sql, QSqlError *error = nullptr)
    {
        QSqlQuery query(database.connection());
        const bool ok = query.exec(sql);
        if (error)
            *error = query.lastError();
        return ok;
    }
    // Returns the first column of the first row, or an invalid QVariant when the statement yields
    // no row; an error still aborts through exec.
    QVariant scalar(const QString &sql)
    {
        QSqlQuery query = exec(sql);
        return query.next() ? query.value(0) : QVariant();
    }
};

// Shorthand for a String field of the given width whose default is def; the trailing empty member
// is the slot where sampleTable gives ID "1" and Num "0", the minimums that
// everyWriterGetsLayoutRules checks.
FieldDef str(const char *name, int width, const char *def = "")
{
    return {QString::fromLatin1(name), FieldType::String, width, QString::fromLatin1(def), {}};
}

// A table with every kind of field, a composite key and a descending key field.
TableDef sampleTable()
{
    // Seven fields of six kinds, with AutoInc ID first and Addr cut at five characters; the one
    // unnamed index keys on ID then Addr and lists Addr again in its second list, the descending
    // field; definitionRoundTrip compares all of it back unchanged.
    return {QStringLiteral("TLog"),
            {{QStringLiteral("ID"), FieldType::AutoInc, 0, {}, QStringLiteral("1")},
             str("Addr", 5),
             {QStringLiteral("Num"), FieldType::Integer, 0, QStringLiteral("4"), QStringLiteral("0")},
             str("Flag", 1, "F"),
             {QStringLiteral("Notes"), FieldType::Memo, 0, {}, {}},
             {QStringLiteral("Stamp"), FieldType::DateTime, 0, {}, {}},
             {QStringLiteral("Big"), FieldType::LargeInt, 0, {}, {}}},
            {{QString(),
              {QStringLiteral("ID"), QStringLiteral("Addr")},
              {QStringLiteral("Addr")},
              true,
              true,
              IndexCompression::None}}};
}
} // namespace

// Most slots have a _data twin that calls testing::addEngineRows, so QTest runs each of them once
// per engine row; the slots without one run once against a single engine or none.
class TestDbEngine : public QObject
{
    Q_OBJECT

private slots:
    // One data row per engine, so the round trip is checked on SQLite and PostgreSQL alike.
    void definitionRoundTrip_data() { testing::addEngineRows(); }
    void definitionRoundTrip()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        // Attached before createTable so that the single emission of that call is counted and
        // nothing earlier is.
        QSignalSpy created(&db.database, &DbDatabase::tableCreated);
        QVERIFY(!db.database.tableExists(QStringLiteral("TLog")));
        db.database.createTable(sampleTable());
        QCOMPARE(created.count(), 1);
        // Asked in lower case on purpose: the table was made as TLog, and the lookup must not
        // depend on how the caller spells the name.
        QVERIFY(db.database.tableExists(QStringLiteral("tlog")));
        // The definition read back from the engine must equal the one given, field for field,
        // including defaults, minimums, widths and the index flags.
        QCOMPARE(db.database.tableDefinition(QStringLiteral("TLog")), sampleTable());
        // A second creation of the same table must throw DbErrTableExists rather than replace or
        // silently keep the table.
        try {
            db.database.createTable(sampleTable());
            QFAIL("second creation accepted");
        } catch (const DbEngineError &error) {
            QCOMPARE(error.errorCode(), int(DbErrTableExists));
        }
    }

    // A writer that knows nothing of the layer (VundSrv's plain statements) gets the
    // same cut, defaults, minimums and numbering as the layer's own table component.
    void everyWriterGetsLayoutRules_data() { testing::addEngineRows(); }
    // Every row here is written with plain SQL through db.exec and never through DbTable, so the
    // cut, defaults, minimums and numbering must be enforced inside the database itself.
    void everyWriterGetsLayoutRules()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        db.database.createTable(sampleTable());
        // quotedName gives the engine's quoted spelling, so the mixed-case names match what
        // createTable made on both engines.
        const QString t = db.database.quotedName(QStringLiteral("TLog"));
        const QString addr = db.database.quotedName(QStringLiteral("Addr"));
        // Eight characters into Addr of width 5 store "abcde"; ID, Num and Flag are left out, so
        // the row gets ID 1, Num 4 and Flag "F".
        db.exec(QStringLiteral("INSERT INTO %1 (%2) VALUES ('abcdefgh')").arg(t, addr));
        // Six characters, most of them two bytes in UTF-8; a byte cut would keep fewer or split
        // one, while the character cut keeps exactly the first five and drops the final Ö.
        db.exec(QStringLiteral("INSERT INTO %1 (%2) VALUES ('äöüßÄÖ')").arg(t, addr));
        // ORDER BY 1 sorts on the first selected column, ID, so the first row is the one inserted
        // first.
        QSqlQuery rows = db.exec(QStringLiteral("SELECT %1, %2, %3, %4 FROM %5 ORDER BY 1")
                                     .arg(db.database.quotedName(QStringLiteral("ID")), addr,
                                          db.database.quotedName(QStringLiteral("Num")),
                                          db.database.quotedName(QStringLiteral("Flag")), t));
        // First row: the engine numbered it 1, cut the text and filled both defaults.
        QVERIFY(rows.next());
        QCOMPARE(rows.value(0).toInt(), 1);
        QCOMPARE(rows.value(1).toString(), QStringLiteral("abcde"));
        QCOMPARE(rows.value(2).toInt(), 4);
        QCOMPARE(rows.value(3).toString(), QStringLiteral("F"));
        QVERIFY(rows.next());
        QCOMPARE(rows.value(0).toInt(), 2);
        QCOMPARE(rows.value(1).toString(), QStringLiteral("äöüßÄ")); // characters, not bytes

        // Updates are cut as well.
        db.exec(QStringLiteral("UPDATE %1 SET %2 = '1234567' WHERE %3 = 1")
                    .arg(t, addr, db.database.quotedName(QStringLiteral("ID"))));
        // The seven-character update is cut to five just like an insert, so "1234567" reads back
        // as "12345".
        QCOMPARE(db.scalar(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = 1")
                               .arg(addr, t, db.database.quotedName(QStringLiteral("ID"))))
                     .toString(),
                 QStringLiteral("12345"));

        // An explicit id is kept and the numbering continues after it.
        db.exec(QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (10, 'x')")
                    .arg(t, db.database.quotedName(QStringLiteral("ID")), addr));
        // The rows so far have ids 1, 2 and the explicit 10; the automatic id that follows is 11,
        // one past the highest, not 3.
        db.exec(QStringLiteral("INSERT INTO %1 (%2) VALUES ('y')").arg(t, addr));
        QCOMPARE(
            db.scalar(QStringLiteral("SELECT MAX(%1) FROM %2").arg(db.database.quotedName(QStringLiteral("ID")), t))
                .toInt(),
            11);

        // Minimum of Num is 0.
        QSqlError error;
        // Num set to -1 is below its minimum of 0, so the insert must be refused; tryExec is used
        // because exec would abort the run.
        QVERIFY(!db.tryExec(QStringLiteral("INSERT INTO %1 (%2, %3) VALUES ('z', -1)")
                                .arg(t, addr, db.database.quotedName(QStringLiteral("Num"))),
                            &error));
        // fromSqlError maps each engine's driver error to the same DbErrConstraint code; the table
        // name is left empty since only the code is compared.
        QCOMPARE(DbEngineError::fromSqlError(error, QString()).errorCode(), int(DbErrConstraint));
        // The key stays unique.
        const QString stamp = db.database.quotedName(QStringLiteral("Stamp"));
        // The key is ID plus Addr, so the same row text inserted twice collides on (20, 'x').
        const QString keyRow = QStringLiteral("INSERT INTO %1 (%2, %3, %4) VALUES (20, 'x', '2024-01-02 03:04:05')")
                                   .arg(t, db.database.quotedName(QStringLiteral("ID")), addr, stamp);
        db.exec(keyRow);
        // The identical second insert must fail with DbErrKeyViolation on both engines.
        QVERIFY(!db.tryExec(keyRow, &error));
        QCOMPARE(DbEngineError::fromSqlError(error, QString()).errorCode(), int(DbErrKeyViolation));
    }

    void tableComponentRows_data() { testing::addEngineRows(); }
    // The same layout rules seen through the DbTable component, together with its record states
    // and navigation.
    void tableComponentRows()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        db.database.createTable(sampleTable());
        DbTable table(&db.database, QStringLiteral("TLog"));
        table.open();
        // Right after opening an empty table, eof is already true.
        QVERIFY(table.eof());
        // Field names come in definition order, which appendRecord below relies on when it takes
        // values by position.
        QCOMPARE(table.fieldNames(), QStringList({"ID", "Addr", "Num", "Flag", "Notes", "Stamp", "Big"}));

        // Milliseconds and a late local hour are chosen so that any loss of precision or any
        // time-zone shift would show in the exact comparison below.
        const QDateTime stamp(QDate(2024, 3, 5), QTime(23, 45, 6, 789));
        table.insert();
        // insert fills the defaults into the new row at once, so Flag reads "F" before anything is
        // posted.
        QCOMPARE(table.value(QStringLiteral("Flag")).toString(), QStringLiteral("F")); // default before post
        // Fifteen characters; after the post only "192.1", the first five, remain.
        table.setValue(QStringLiteral("Addr"), QStringLiteral("192.168.100.200"));
        table.setValue(QStringLiteral("Stamp"), stamp);
        // Five billion is beyond the 32-bit range, so Big must keep all 64 bits on both engines.
        table.setValue(QStringLiteral("Big"), qlonglong(5000000000LL));
        // The carriage returns and line feeds must come back unchanged from the memo field.
        table.setValue(QStringLiteral("Notes"), QStringLiteral("a\r\nb\r\n"));
        // post stores the row and switches back to Browse; the values read next are those the
        // engine stored, not the ones that were typed in.
        table.post();
        QCOMPARE(table.state(), DbTable::State::Browse);
        // Read back after the post: engine-numbered id, cut text, local time unchanged.
        QCOMPARE(table.asInteger(QStringLiteral("ID")), 1);
        QCOMPARE(table.asString(QStringLiteral("Addr")), QStringLiteral("192.1"));
        QCOMPARE(table.value(QStringLiteral("Stamp")).toDateTime(), stamp);
        QCOMPARE(table.value(QStringLiteral("Big")).toLongLong(), 5000000000LL);
        QCOMPARE(table.asString(QStringLiteral("Notes")), QStringLiteral("a\r\nb\r\n"));
        // Num was never set, so it carries its default of 4.
        QCOMPARE(table.asInteger(QStringLiteral("Num")), 4);

        // Values go by field position: a null ID lets the engine number the row (2), then Addr "b"
        // and Num 7; fields left out take their defaults.
        table.appendRecord({QVariant(), QStringLiteral("b"), 7});
        // Only ID and Addr are given, so this row becomes id 3 with Num 4.
        table.appendRecord({QVariant(), QStringLiteral("c")});
        // Three rows: the posted one and the two appended ones.
        QCOMPARE(table.recordCount(), 3);

        // locate makes the found row current, here id 2 with the Num of 7 given when it was
        // appended.
        QVERIFY(table.locate(QStringLiteral("ID"), 2));
        QCOMPARE(table.asInteger(QStringLiteral("Num")), 7);
        // edit followed by setValue keeps the component in Edit until post writes the 8.
        table.edit();
        table.setValue(QStringLiteral("Num"), 8);
        QCOMPARE(table.state(), DbTable::State::Edit);
        table.post();
        QVERIFY(table.locate(QStringLiteral("ID"), 2));
        QCOMPARE(table.asInteger(QStringLiteral("Num")), 8);
        // An id that does not exist makes locate return false.
        QVERIFY(!table.locate(QStringLiteral("ID"), 99));

        // Walk in key order; a locate continues from the located row.
        QList<int> ids;
        // first returns false on an empty table and next returns false past the last row, so the
        // loop collects the ids in key order.
        for (bool more = table.first(); more; more = table.next())
            ids << table.asInteger(QStringLiteral("ID"));
        QCOMPARE(ids, QList<int>({1, 2, 3}));
        // After locate, next continues from the located row (2 to 3) rather than from wherever the
        // walk left off.
        QVERIFY(table.locate(QStringLiteral("ID"), 2));
        QVERIFY(table.next());
        QCOMPARE(table.asInteger(QStringLiteral("ID")), 3);
        // next from the last row returns false and leaves eof set.
        QVERIFY(!table.next());
        QVERIFY(table.eof());

        // A failing post keeps the row in insert mode and raises the engine's error.
        table.insert();
        // -5 is below Num's minimum of 0, so the engine refuses the post.
        table.setValue(QStringLiteral("Num"), -5);
        try {
            table.post();
            QFAIL("minimum not enforced");
        } catch (const DbEngineError &error) {
            QCOMPARE(error.errorCode(), int(DbErrConstraint));
        }
        // After the refused post the row is still pending in Insert, so the caller can correct it
        // or cancel.
        QCOMPARE(table.state(), DbTable::State::Insert);
        // cancel drops the pending row; the table still holds the three stored rows.
        table.cancel();
        QCOMPARE(table.recordCount(), 3);

        // A second component on the same table; setReadOnly must come before open, and insert on
        // it then throws.
        DbTable readOnly(&db.database, QStringLiteral("TLog"));
        readOnly.setReadOnly(true);
        readOnly.open();
        QVERIFY_THROWS_EXCEPTION(DbEngineError, readOnly.insert());
    }

    // What a record navigator does: both directions, delete and refresh, with the
    // signals that bound controls and navigator buttons follow.
    void tableComponentNavigation_data() { testing::addEngineRows(); }
    // Runs on an empty table first, then on four appended rows with ids 1 to 4.
    void tableComponentNavigation()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        db.database.createTable(sampleTable());
        DbTable table(&db.database, QStringLiteral("TLog"));
        table.open();
        // On an empty table both prior and last return false and the cursor is at eof and bof
        // together.
        QVERIFY(!table.prior());
        QVERIFY(!table.last());
        QVERIFY(table.eof() && table.bof());
        for (const char *addr : {"a", "b", "c", "d"})
            table.appendRecord({QVariant(), QString::fromLatin1(addr)});
        // Shorthand for the current row's id, used after every move.
        const auto id = [&] { return table.asInteger(QStringLiteral("ID")); };

        // Spies are attached only after the appends, so they count navigation and edits alone.
        QSignalSpy rows(&table, &DbTable::rowChanged);
        QSignalSpy states(&table, &DbTable::stateChanged);
        // last lands on id 4, and eof already holds on the last row, not only past it.
        QVERIFY(table.last());
        QCOMPARE(id(), 4);
        QVERIFY(table.eof() && !table.bof());
        // Two steps back: 4 to 3, then 3 to 2.
        QVERIFY(table.prior());
        QVERIFY(table.prior());
        QCOMPARE(id(), 2);
        QVERIFY(table.prior());
        // prior from row 1 returns false and stays on row 1, now with bof set.
        QVERIFY(!table.prior());
        QCOMPARE(id(), 1);
        QVERIFY(table.bof());
        QVERIFY(table.next());
        QCOMPARE(id(), 2);
        // Five changes of row: last (to 4), three priors (3, 2, 1) and next (to 2); the prior that
        // failed at row 1 added none.
        QCOMPARE(rows.count(), 5);

        // Moving posts a pending edit, as a data set leaving edit mode does.
        table.edit();
        // One stateChanged from edit (Browse to Edit); setValue itself adds none.
        table.setValue(QStringLiteral("Addr"), QStringLiteral("bb"));
        QCOMPARE(states.count(), 1);
        // Moving while in Edit posts the pending change first and returns the component to Browse.
        QVERIFY(table.next());
        QCOMPARE(table.state(), DbTable::State::Browse);
        // Back on row 2, the moved-away edit shows as stored.
        QVERIFY(table.prior());
        QCOMPARE(table.asString(QStringLiteral("Addr")), QStringLiteral("bb"));

        // Delete: the next row becomes current, at the end the one before.
        table.remove();
        // Removing row 2 makes the next row, id 3, current.
        QCOMPARE(id(), 3);
        // On the last row there is no next one, so removing id 4 leaves the row before it, id 3,
        // current; rows 1 and 3 remain.
        QVERIFY(table.last());
        table.remove();
        QCOMPARE(id(), 3);
        QCOMPARE(table.recordCount(), 2);
        // Deleting during an insert only drops the insert.
        table.insert();
        // remove during an insert only discards the pending row; nothing stored is deleted and the
        // count stays 2.
        table.remove();
        QCOMPARE(table.state(), DbTable::State::Browse);
        QCOMPARE(table.recordCount(), 2);

        // Refresh reads what another writer stored.
        db.exec(
            QStringLiteral("UPDATE %1 SET %2 = 'zz'")
                .arg(db.database.quotedName(QStringLiteral("TLog")), db.database.quotedName(QStringLiteral("Addr"))));
        // refresh rereads from the engine, so the plain UPDATE made outside the component becomes
        // visible on the current row.
        table.refresh();
        QCOMPARE(table.asString(QStringLiteral("Addr")), QStringLiteral("zz"));
        // From the first row two removes delete rows 1 and 3; on the empty table a third remove
        // throws.
        table.first();
        table.remove();
        table.remove();
        QVERIFY(table.eof());
        QVERIFY_THROWS_EXCEPTION(DbEngineError, table.remove());
    }

    void modelStartsNewRowsWithDefaults_data() { testing::addEngineRows(); }
    // Rows started through the exposed QSqlTableModel must get the same defaults, cut and state
    // handling as rows started with insert.
    void modelStartsNewRowsWithDefaults()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        db.database.createTable(sampleTable());
        DbTable table(&db.database, QStringLiteral("TLog"));
        table.open();
        // The model belongs to the component and starts with no rows on the empty table.
        QSqlTableModel *model = table.model();
        QCOMPARE(model->rowCount(), 0);
        QVERIFY(model->insertRow(0));
        // The model's columns are looked up by sqlName, the engine's spelling of the field, not by
        // the definition's name.
        QCOMPARE(
            model->data(model->index(0, model->fieldIndex(db.database.sqlName(QStringLiteral("Flag"))))).toString(),
            QStringLiteral("F"));
        // Setting data in the model puts the component into Edit, so the following post goes
        // through the component's own path.
        model->setData(model->index(0, model->fieldIndex(db.database.sqlName(QStringLiteral("Addr")))),
                       QStringLiteral("toolongtext"));
        QCOMPARE(table.state(), DbTable::State::Edit);
        table.post();
        QCOMPARE(table.state(), DbTable::State::Browse);
        QVERIFY(table.locate(QStringLiteral("ID"), 1));
        // "toolongtext" has eleven characters and is stored as the first five, "toolo".
        QCOMPARE(table.asString(QStringLiteral("Addr")), QStringLiteral("toolo"));
        // Num was never set through the model, so it gets its default of 4.
        QCOMPARE(table.asInteger(QStringLiteral("Num")), 4);

        // Edits through the model reach the row (also without a key the driver knows).
        QCOMPARE(model->rowCount(), 1);
        // Editing the existing row through the model and then posting must write the change back
        // to that very row.
        model->setData(model->index(0, model->fieldIndex(db.database.sqlName(QStringLiteral("Notes")))),
                       QStringLiteral("edited"));
        table.post();
        QVERIFY(table.locate(QStringLiteral("ID"), 1));
        QCOMPARE(table.asString(QStringLiteral("Notes")), QStringLiteral("edited"));
    }

    // The field insertion keeps every row and every value and puts the field at its place.
    void insertFieldKeepsRows_data() { testing::addEngineRows(); }
    // Three full rows are written first, then a field is inserted in the middle of the layout and
    // every value is read back.
    void insertFieldKeepsRows()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        db.database.createTable(sampleTable());
        // The rows get stamps one day apart from this start, so a shifted or lost date would show
        // per row.
        const QDateTime stamp(QDate(2023, 12, 31), QTime(8, 0));
        {
            // Scoped so this component is gone before insertField runs, since an open component
            // holds the table and the lock test shows insertField refused then.
            DbTable table(&db.database, QStringLiteral("TLog"));
            table.open();
            // Row i gets Addr "r<i>", Num i, a memo and Big = i shifted left by 40, so row 2 holds
            // 2199023255552, beyond 32 bits.
            for (int i = 0; i < 3; ++i)
                table.appendRecord({QVariant(), QStringLiteral("r%1").arg(i), i, QStringLiteral("T"),
                                    QStringLiteral("memo %1").arg(i), stamp.addDays(i), qlonglong(i) << 40});
        }
        QSignalSpy altered(&db.database, &DbDatabase::tableAltered);
        // Position 2 counts from zero, so Added lands after ID and Addr and pushes Num to position
        // 3; existing rows get its default "xy".
        db.database.insertField(QStringLiteral("TLog"), 2, str("Added", 3, "xy"));
        QCOMPARE(altered.count(), 1);
        const TableDef def = db.database.tableDefinition(QStringLiteral("TLog"));
        // Seven fields plus the inserted one make eight.
        QCOMPARE(def.fields.size(), 8);
        QCOMPARE(def.fields[2].name, QStringLiteral("Added"));
        QCOMPARE(def.fields[3].name, QStringLiteral("Num"));
        // The index definition must survive the rebuild unchanged.
        QCOMPARE(def.indexes, sampleTable().indexes);

        DbTable table(&db.database, QStringLiteral("TLog"));
        table.open();
        QCOMPARE(table.fieldNames(), QStringList({"ID", "Addr", "Added", "Num", "Flag", "Notes", "Stamp", "Big"}));
        int row = 0;
        // row is advanced in the same step as next, so it counts the rows visited and matches each
        // row's index from creation.
        for (bool more = table.first(); more; more = table.next(), ++row) {
            QCOMPARE(table.asInteger(QStringLiteral("ID")), row + 1);
            QCOMPARE(table.asString(QStringLiteral("Addr")), QStringLiteral("r%1").arg(row));
            QCOMPARE(table.asString(QStringLiteral("Added")), QStringLiteral("xy"));
            QCOMPARE(table.asInteger(QStringLiteral("Num")), row);
            QCOMPARE(table.asString(QStringLiteral("Notes")), QStringLiteral("memo %1").arg(row));
            QCOMPARE(table.value(QStringLiteral("Stamp")).toDateTime(), stamp.addDays(row));
            QCOMPARE(table.value(QStringLiteral("Big")).toLongLong(), qlonglong(row) << 40);
        }
        // All three rows came through the rebuild.
        QCOMPARE(row, 3);
        // Numbering, cutting and the new field's width go on after the rebuild.
        table.appendRecord({QVariant(), QStringLiteral("abcdefg"), QStringLiteral("12345")});
        // Numbering continues after the rebuild: three rows existed, so the new one gets 4.
        QCOMPARE(table.asInteger(QStringLiteral("ID")), 4);
        QCOMPARE(table.asString(QStringLiteral("Addr")), QStringLiteral("abcde"));
        QCOMPARE(table.asString(QStringLiteral("Added")), QStringLiteral("123"));
        // A second rebuild (names of the rebuild's scratch objects are free again).
        table.close();
        // Position 99 is beyond the eight fields, and the field ends up last; the component was
        // closed first so the table is free for the change.
        db.database.insertField(QStringLiteral("TLog"), 99, str("Last", 2));
        QCOMPARE(db.database.tableDefinition(QStringLiteral("TLog")).fields.last().name, QStringLiteral("Last"));
    }

    // A table another program made, with what it put beside it: inserting a field keeps
    // every column and value, the check, the index, the trigger, the numbering of its own
    // and (PostgreSQL) the comment.
    void insertFieldKeepsWhatOthersMade_data() { testing::addEngineRows(); }
    // The table, its index, trigger and comment are all made with plain SQL, so the layer has no
    // definition of its own to rebuild from.
    void insertFieldKeepsWhatOthersMade()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        // The two engines need different spellings for the numbered key, the collation and the
        // trigger.
        const bool pg = db.database.engine() == Engine::PostgreSQL;
        QStringList setUp{
            QStringLiteral("CREATE TABLE Audit (Name TEXT)"),
            pg ? QStringLiteral("CREATE TABLE Foreign1 (Nr SERIAL PRIMARY KEY, Name VARCHAR(10) NOT NULL, "
                                "Menge INTEGER DEFAULT 1 CHECK (Menge > 0), Notiz TEXT COLLATE \"C\")")
               : QStringLiteral(
                   "CREATE TABLE Foreign1 (Nr INTEGER PRIMARY KEY AUTOINCREMENT, Name VARCHAR(10) NOT NULL, "
                   "Menge INTEGER DEFAULT 1 CHECK (Menge > 0), Notiz TEXT COLLATE NOCASE) -- by hand"),
            QStringLiteral("CREATE UNIQUE INDEX Foreign1_Name ON Foreign1 (Name)"),
            QStringLiteral("INSERT INTO Foreign1 (Name, Menge, Notiz) VALUES ('eins', 5, 'a')"),
            QStringLiteral("INSERT INTO Foreign1 (Name, Notiz) VALUES ('zwei', 'b')"),
        };
        // PostgreSQL needs a trigger function before the trigger, and it alone keeps a column
        // comment.
        if (pg) {
            setUp << QStringLiteral("CREATE FUNCTION audit_foreign() RETURNS trigger LANGUAGE plpgsql AS "
                                    "$$BEGIN INSERT INTO Audit VALUES (NEW.Name); RETURN NEW; END$$")
                  << QStringLiteral("CREATE TRIGGER audit_foreign AFTER INSERT ON Foreign1 FOR EACH ROW "
                                    "EXECUTE FUNCTION audit_foreign()")
                  << QStringLiteral("COMMENT ON COLUMN Foreign1.Menge IS 'Stück'");
        } else {
            // SQLite takes the trigger body inline.
            setUp << QStringLiteral("CREATE TRIGGER audit_foreign AFTER INSERT ON Foreign1 BEGIN "
                                    "INSERT INTO Audit VALUES (NEW.Name); END");
        }
        // exec aborts on any failure, so a setup that does not run stops the test here.
        for (const QString &sql : setUp)
            db.exec(sql);

        // No definition is stored for a table made elsewhere, yet tableDefinition still reads one
        // from the engine: four fields, Name as String of 10, Menge's default "1", Nr as AutoInc.
        QVERIFY(!db.database.hasDefinition(QStringLiteral("Foreign1")));
        const TableDef before = db.database.tableDefinition(QStringLiteral("Foreign1"));
        QCOMPARE(before.fields.size(), 4);
        QCOMPARE(before.fields[1].type, FieldType::String);
        QCOMPARE(before.fields[1].size, 10);
        QCOMPARE(before.fields[2].defaultValue, QStringLiteral("1"));
        QCOMPARE(before.fields[0].type, FieldType::AutoInc);
        // Lowered before comparing because PostgreSQL folds the unquoted Nr to lower case.
        QCOMPARE(before.primaryIndex()->fields.value(0).toLower(), QStringLiteral("nr"));

        // Neu goes to position 2, between Name and Menge, with default "xy" and width 3.
        db.database.insertField(QStringLiteral("Foreign1"), 2, str("Neu", 3, "xy"));
        QSqlQuery rows = db.exec(QStringLiteral("SELECT Nr, Name, Neu, Menge, Notiz FROM Foreign1 ORDER BY Nr"));
        QStringList stored;
        while (rows.next()) {
            QStringList row;
            for (int i = 0; i < 5; ++i)
                row << rows.value(i).toString();
            stored << row.join(QLatin1Char('|'));
        }
        // Each stored row keeps its own values (Menge 5, and 1 from the default) and gets "xy" in
        // the new column.
        QCOMPARE(stored, QStringList({"1|eins|xy|5|a", "2|zwei|xy|1|b"}));
        QCOMPARE(db.database.tableDefinition(QStringLiteral("Foreign1")).fields.value(2).name, QStringLiteral("Neu"));

        // Menge 0 breaks the CHECK (Menge > 0), a second 'eins' breaks the unique index, and a
        // missing Name breaks NOT NULL; all three must still hold after the rebuild.
        QVERIFY(!db.tryExec(QStringLiteral("INSERT INTO Foreign1 (Name, Menge) VALUES ('drei', 0)"))); // check
        QVERIFY(!db.tryExec(QStringLiteral("INSERT INTO Foreign1 (Name) VALUES ('eins')")));           // index
        QVERIFY(!db.tryExec(QStringLiteral("INSERT INTO Foreign1 (Menge) VALUES (2)")));               // NOT NULL
        // "abcdef" goes into Neu, which the rebuild made three characters wide, so the next check
        // reads "abc".
        db.exec(QStringLiteral("INSERT INTO Foreign1 (Name, Neu) VALUES ('vier', 'abcdef')"));
        // Its own numbering goes on (a PostgreSQL sequence also spends numbers on refused rows).
        QVERIFY(db.scalar(QStringLiteral("SELECT Nr FROM Foreign1 WHERE Name = 'vier'")).toInt() >= 3);
        // The cut applies to the inserted field of the foreign table too.
        QCOMPARE(db.scalar(QStringLiteral("SELECT Neu FROM Foreign1 WHERE Name = 'vier'")).toString(),
                 QStringLiteral("abc"));
        // The trigger still fires after the rebuild: exactly one audit row for 'vier'.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM Audit WHERE Name = 'vier'")).toInt(), 1); // its trigger
        if (pg) {
            // After the rebuild Menge is the fourth column (Nr, Name, Neu, Menge), and its comment
            // must be found there.
            QCOMPARE(db.scalar(QStringLiteral("SELECT col_description(CAST('foreign1' AS regclass), 4)")).toString(),
                     QStringLiteral("Stück"));
            // The column's own collation "C" must survive the rebuild.
            QCOMPARE(db.scalar(QStringLiteral("SELECT collation_name FROM information_schema.columns "
                                              "WHERE table_name = 'foreign1' AND column_name = 'notiz'"))
                         .toString(),
                     QStringLiteral("C"));
        } else {
            // SQLite keeps the creating text in sqlite_master, and the rebuilt text must still
            // carry the NOCASE clause.
            QVERIFY(db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'Foreign1'"))
                        .toString()
                        .contains(QLatin1String("Notiz TEXT COLLATE NOCASE")));
        }
    }

    // What a connection knows of a table follows every change made elsewhere: another
    // connection's drop, re-creation and alteration, and plain SQL on this connection.
    void schemaChangesElsewhereAreNoticed_data() { testing::addEngineRows(); }
    // Two connections on the same database: other changes the schema, and reader must notice it
    // without being told.
    void schemaChangesElsewhereAreNoticed()
    {
        FRESH_DATABASE(test);
        Connected reader(*test);
        Connected other(*test);
        other.database.createTable(sampleTable());
        DbTable table(&reader.database, QStringLiteral("TLog"));
        // Each call opens, appends one row, reads the engine's id and closes, so every call works
        // from the table as it is at that moment.
        auto appendRow = [&table](const QString &addr) {
            table.open();
            table.insert();
            table.setValue(QStringLiteral("Addr"), addr);
            table.post();
            const int id = table.asInteger(QStringLiteral("ID"));
            table.close();
            return id;
        };
        QCOMPARE(appendRow(QStringLiteral("abcdefgh")), 1);

        // Plain SQL of another program ignores the table locks.
        table.open();
        // The drop arrives from the other connection while reader's component is open; the later
        // post must fail instead of writing somewhere.
        other.exec(QStringLiteral("DROP TABLE %1").arg(other.database.quotedName(QStringLiteral("TLog"))));
        table.insert();
        QVERIFY_THROWS_EXCEPTION(DbEngineError, table.post());
        table.close();
        // The reader sees the drop at once.
        QVERIFY(!reader.database.tableExists(QStringLiteral("TLog")));
        // Opening a dropped table must report DbErrTableNotFound, not some generic error.
        try {
            table.open();
            QFAIL("dropped table opened");
        } catch (const DbEngineError &error) {
            QCOMPARE(error.errorCode(), int(DbErrTableNotFound));
        }

        TableDef wider = sampleTable();
        wider.fields << str("Extra", 3, "xyz");
        // Recreated from the other connection with one more field; reader's definition follows,
        // and the new table numbers from 1 again.
        other.database.createTable(wider);
        QCOMPARE(reader.database.tableDefinition(QStringLiteral("TLog")), wider);
        QCOMPARE(appendRow(QStringLiteral("a")), 1);

        // Front goes in at position 1 from the other connection while reader's component is
        // closed.
        other.database.insertField(QStringLiteral("TLog"), 1, str("Front", 2, "ff"));
        table.open();
        QCOMPARE(table.fieldNames().value(1), QStringLiteral("Front"));
        // The first row, read when asked for, and the posted row as the engine stored it.
        QCOMPARE(table.asString(QStringLiteral("Front")), QStringLiteral("ff"));
        table.insert();
        table.setValue(QStringLiteral("Addr"), QStringLiteral("123456789"));
        table.post();
        // The new row gets id 2, Addr cut from nine characters to five, and Extra's default "xyz".
        QCOMPARE(table.asInteger(QStringLiteral("ID")), 2);
        QCOMPARE(table.asString(QStringLiteral("Addr")), QStringLiteral("12345"));
        QCOMPARE(table.asString(QStringLiteral("Extra")), QStringLiteral("xyz"));
        table.close();

        // A plain DROP on the reader's own connection is noticed just as well.
        reader.exec(QStringLiteral("DROP TABLE %1").arg(reader.database.quotedName(QStringLiteral("TLog"))));
        QVERIFY(!reader.database.tableExists(QStringLiteral("TLog")));
    }

    void locksConflictBetweenComponentsAndConnections_data() { testing::addEngineRows(); }
    // Locks are checked both between components on one connection and across two connections on
    // the same database.
    void locksConflictBetweenComponentsAndConnections()
    {
        FRESH_DATABASE(test);
        Connected first(*test);
        Connected second(*test);
        first.database.createTable(sampleTable());

        // Two shared components on different connections, and an exclusive one on the first
        // connection.
        DbTable shared1(&first.database, QStringLiteral("TLog"));
        DbTable shared2(&second.database, QStringLiteral("TLog"));
        DbTable exclusive(&first.database, QStringLiteral("TLog"));
        exclusive.setExclusive(true);
        shared1.open();
        shared2.open(); // shared opens go together

        // True only when open throws DbErrTableLocked; a successful open or any other error code
        // gives false.
        auto expectLocked = [](DbTable &table) {
            try {
                table.open();
                return false;
            } catch (const DbEngineError &error) {
                return error.errorCode() == DbErrTableLocked;
            }
        };
        // Refused although the shared holder is on the same connection.
        QVERIFY(expectLocked(exclusive)); // held in the same connection
        shared1.close();
        // Still refused with only the other connection's shared holder left.
        QVERIFY(expectLocked(exclusive)); // held by the other connection
        // A layout change is refused while any component holds the table.
        QVERIFY_THROWS_EXCEPTION(DbEngineError, first.database.insertField(QStringLiteral("TLog"), 1, str("X", 1)));
        shared2.close();
        // With both shared components closed the exclusive open succeeds, and then shared2 is
        // refused in turn.
        exclusive.open();
        QVERIFY(expectLocked(shared2));
        exclusive.close();
        shared2.open();
        // Closing the database releases what its tables held.
        second.database.close();
        QVERIFY(!shared2.isOpen());
        exclusive.open();
    }

    // The database holds the suite's passwords: whatever the umask, the files a new
    // database is made of give other users nothing; a file that exists keeps its mode.
    void sqliteFilesKeepOtherUsersOut_data()
    {
        // Modes are octal bit sets compared against st_mode.
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("existingMode"); // 0: no file before the first open
        QTest::addColumn<int>("expectedMode");
        // For new files others get nothing whatever the umask: umask 022 would give 0644 but 0640
        // is expected; 002 and 000 both end at 0660.
        QTest::newRow("new, umask 022") << 0022 << 0 << 0640;
        QTest::newRow("new, umask 002") << 0002 << 0 << 0660;
        QTest::newRow("new, umask 000") << 0000 << 0 << 0660;
        // An existing file is left at the mode it has, even 0644 with its read bit for others.
        QTest::newRow("existing 0644") << 0022 << 0644 << 0644;
        QTest::newRow("existing 0600") << 0000 << 0600 << 0600;
    }
    void sqliteFilesKeepOtherUsersOut()
    {
        QFETCH(int, mask);
        QFETCH(int, existingMode);
        QFETCH(int, expectedMode);
        // SQLite only, since the modes in question belong to local files.
        auto test = testing::freshDatabase(Engine::SQLite);
        QVERIFY(test);
        const QString path = QDir(test->databaseFolder()).filePath(QLatin1String(DbDatabase::kDatabaseFileName));
        // Creates the empty file first and sets its mode with chmod, since the mode given at
        // creation would be reduced by the umask.
        if (existingMode != 0) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(existingMode)), 0);
        }
        // umask is per process; the guard puts it back when the test leaves, including early
        // returns from a failing QVERIFY.
        const mode_t previous = ::umask(mode_t(mask));
        auto restoreMask = qScopeGuard([previous] { ::umask(previous); });
        Connected connected(*test);
        connected.database.createTable(sampleTable());
        connected.exec(QStringLiteral("CREATE TABLE plain (x INTEGER)"));
        connected.exec(QStringLiteral("INSERT INTO plain VALUES (1)")); // the WAL and its shared memory
        DbTable table(&connected.database, QStringLiteral("TLog"));
        table.open(); // the lock file, new in every row
        // The lock file is new every time, so its mode is expected to follow the umask from 0660:
        // 022 gives 0640, 000 gives 0660, even beside an existing 0600 database.
        const QList<QPair<const char *, int>> files{
            {"", expectedMode}, {"-wal", expectedMode}, {"-shm", expectedMode}, {"-tablelocks", 0660 & ~mask}};
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits; the failure
        // text prints the actual mode in octal.
        for (const auto &[suffix, mode] : files) {
            const QString file = path + QLatin1String(suffix);
            struct stat info = {};
            QVERIFY2(::stat(QFile::encodeName(file).constData(), &info) == 0, qPrintable(file));
            QVERIFY2(int(info.st_mode & 07777) == mode,
                     qPrintable(QStringLiteral("%1: %2").arg(file).arg(info.st_mode & 07777, 0, 8)));
        }
    }

    // UPPER maps umlauts on both engines, so the translated filters find them.
    void upperLikeMatchesUmlauts_data() { testing::addEngineRows(); }
    void upperLikeMatchesUmlauts()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        // One String field of width 30 and no index.
        db.database.createTable({QStringLiteral("Names"), {str("Name", 30)}, {}});
        for (const char *name : {"Müller", "MÜLLER", "müllerin", "Mueller", "Straße", "Ötzi"})
            db.exec(QStringLiteral("INSERT INTO Names (Name) VALUES ('%1')").arg(QString::fromUtf8(name)));
        // 'müll%' becomes 'MÜLL%', matching Müller, MÜLLER and müllerin: 3 rows; Mueller does not
        // match.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM Names WHERE UPPER(Name) LIKE UPPER('müll%')")).toInt(),
                 3);
        // UPPER leaves ß as it is instead of expanding it to SS, so '%STRASSE%' finds nothing.
        QCOMPARE(
            db.scalar(QStringLiteral("SELECT COUNT(*) FROM Names WHERE UPPER(Name) LIKE UPPER('%STRASSE%')")).toInt(),
            0);
        // 'straße' and 'Straße' uppercase alike, so the exact pattern finds exactly one row.
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM Names WHERE UPPER(Name) LIKE UPPER('straße')")).toInt(),
                 1);
        QCOMPARE(db.scalar(QStringLiteral("SELECT UPPER('äöü')")).toString(), QStringLiteral("ÄÖÜ"));
        QCOMPARE(db.scalar(QStringLiteral("SELECT LOWER('ÄÖÜ')")).toString(), QStringLiteral("äöü"));
        // NULL stays NULL through UPPER.
        QVERIFY(db.scalar(QStringLiteral("SELECT UPPER(NULL)")).isNull());
    }

    // The purge removes a row of 90 calendar days ago whatever its hour; 89 days stays.
    void purgeByCalendarDays_data() { testing::addEngineRows(); }
    void purgeByCalendarDays()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        db.database.createTable(sampleTable());
        DbTable table(&db.database, QStringLiteral("TLog"));
        table.open();
        // The stamps: 89 days ago one second after midnight, 90 days ago one second before
        // midnight, 91 days ago at noon, and today at midnight.
        const QDate today = QDate::currentDate();
        const QList<QDateTime> stamps{QDateTime(today.addDays(-89), QTime(0, 0, 1)),
                                      QDateTime(today.addDays(-90), QTime(23, 59, 59)),
                                      QDateTime(today.addDays(-91), QTime(12, 0)), QDateTime(today, QTime(0, 0))};
        for (const QDateTime &stamp : stamps)
            table.appendRecord({QVariant(), QStringLiteral("a"), 0, QStringLiteral("F"), QString(), stamp});
        table.close();
        DbQuery purge(&db.database);
        purge.setSql(
            dialect::purgeOlderThanDays(db.database.engine(), QStringLiteral("TLog"), QStringLiteral("Stamp"), 90));
        // Rows 90 and 91 days old go; the 90-day row is less than 90 times 24 hours old yet is
        // removed, and the 89-day row is more than 89 times 24 hours old yet stays.
        QCOMPARE(purge.execSql(), 2);
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM TLog")).toInt(), 2);
        // A second run finds nothing more to delete and reports 0.
        QCOMPARE(purge.execSql(), 0);
    }

    void queryRowsLimitAndErrors_data() { testing::addEngineRows(); }
    void queryRowsLimitAndErrors()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        // One Integer field N with rows 1 to 7 below.
        db.database.createTable({QStringLiteral("Nums"), {{QStringLiteral("N"), FieldType::Integer, 0, {}, {}}}, {}});
        for (int i = 1; i <= 7; ++i)
            db.exec(QStringLiteral("INSERT INTO Nums (N) VALUES (%1)").arg(i));
        DbQuery query(&db.database);
        int errors = 0;
        // The handler counts each error the query reports, in addition to the exception it throws.
        query.setErrorHandler([&](DbQuery *, const DbEngineError &) { ++errors; });
        // The two parts of the list form one statement.
        query.setSql(QStringList{QStringLiteral("SELECT N AS Value"), QStringLiteral("FROM Nums ORDER BY N")});
        // A limit of 5 from the 7 rows.
        query.setMaxRowCount(5);
        query.open();
        QCOMPARE(query.recordCount(), 5);
        QCOMPARE(query.fieldCount(), 1);
        // Field lookup by name ignores case: "VALUE" finds the alias Value.
        QCOMPARE(query.value(QStringLiteral("VALUE")).toInt(), 1);
        // From row 4, next gives 5, the last row under the limit, so the next next returns false.
        QVERIFY(query.locate(QStringLiteral("Value"), 4));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 5);
        QVERIFY(!query.next());
        QVERIFY(query.eof());
        // 0 lifts the limit, and the same query reopened returns all 7 rows.
        query.setMaxRowCount(0);
        query.open();
        QCOMPARE(query.recordCount(), 7);

        // An invalid statement throws DbErrSql with the engine's message, calls the handler once
        // and leaves the query closed.
        query.setSql(QStringLiteral("SELECT FROM WHERE"));
        try {
            query.open();
            QFAIL("bad statement accepted");
        } catch (const DbEngineError &error) {
            QCOMPARE(error.errorCode(), int(DbErrSql));
            QVERIFY(!error.errorMessage().isEmpty());
        }
        QCOMPARE(errors, 1);
        QVERIFY(!query.isOpen());
    }

    // The row limit goes to the engine: quoted aliases, order and a closing semicolon or
    // comment survive; statements that are no SELECT run as they are. The same text opened
    // again sees new rows, new columns and a reopened connection.
    void queryLimitAndRepeats_data() { testing::addEngineRows(); }
    void queryLimitAndRepeats()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        // Only the generate_series case below needs PostgreSQL.
        const bool pg = db.database.engine() == Engine::PostgreSQL;
        db.database.createTable({QStringLiteral("Nums"), {{QStringLiteral("N"), FieldType::Integer, 0, {}, {}}}, {}});
        for (int i = 1; i <= 7; ++i)
            db.exec(QStringLiteral("INSERT INTO Nums (N) VALUES (%1)").arg(i));
        DbQuery query(&db.database);
        int errors = 0;
        query.setErrorHandler([&](DbQuery *, const DbEngineError &) { ++errors; });
        // Three rows in descending order: the three highest N.
        query.setMaxRowCount(3);
        // A quoted mixed-case alias and a trailing comment must both survive when the limit is
        // added.
        query.setSql(
            QStringLiteral("SELECT N AS \"telephoneNumber\", N * 10 AS sn FROM Nums ORDER BY N DESC -- newest"));
        // Each round inserts one more N (8, 9, 10) after reading, so round r starts at 7 + r:
        // value(1) is 70, 80, 90 and the second row's N is 6, 7, 8.
        for (int round = 0; round < 3; ++round) {
            // Round 2 swaps the trailing comment for a semicolon and a newline.
            if (round == 2)
                query.setSql(query.sql().replace(QStringLiteral(" -- newest"), QStringLiteral(";\n")));
            query.open();
            QCOMPARE(query.recordCount(), 3);
            // The quoted alias keeps its case in the field name.
            QCOMPARE(query.fieldName(0), QStringLiteral("telephoneNumber"));
            QCOMPARE(query.value(1).toInt(), 70 + 10 * round);
            QVERIFY(query.next());
            // Lookup by name ignores case even for the quoted alias.
            QCOMPARE(query.value(QStringLiteral("telephonenumber")).toInt(), 6 + round);
            db.exec(QStringLiteral("INSERT INTO Nums (N) VALUES (%1)").arg(8 + round));
        }
        if (pg) { // only a limit the engine knows keeps it from the failing fourth row
            // n from 1 to 6 gives 10/3, 10/2, 10/1, then n = 4 divides by zero; a limit of 3
            // applied after fetching would still hit that row.
            query.setSql(QStringLiteral("SELECT 10 / (4 - n) AS q FROM generate_series(1, 6) AS n"));
            query.open();
            QCOMPARE(query.recordCount(), 3);
        }
        // An attribute requested twice gives its alias twice: a row limit keeps both names.
        query.setSql(QStringLiteral("SELECT N AS cn, N AS cn FROM Nums"));
        query.open();
        QCOMPARE(query.fieldName(0), QStringLiteral("cn"));
        QCOMPARE(query.fieldName(1), QStringLiteral("cn"));
        // A statement that is not a SELECT runs as written and still yields its one row.
        query.setSql(pg ? QStringLiteral("SHOW server_version") : QStringLiteral("PRAGMA user_version"));
        query.open();
        QCOMPARE(query.recordCount(), 1);

        query.setMaxRowCount(0);
        query.setSql(QStringLiteral("SELECT * FROM Nums ORDER BY N"));
        // Opening the same text twice in a row is fine.
        query.open();
        query.open();
        QCOMPARE(query.fieldCount(), 1);
        // The column added outside makes the reopened query show 2 fields; the row count is 10: 7
        // plus the 3 added in the rounds.
        db.exec(QStringLiteral("ALTER TABLE Nums ADD COLUMN M INTEGER"));
        query.open();
        QCOMPARE(query.fieldCount(), 2);
        QCOMPARE(query.recordCount(), 10);
        // After the connection is closed and reopened the query opens against it without error.
        db.database.close();
        db.database.open();
        query.open();
        QCOMPARE(query.recordCount(), 10);
        QCOMPARE(errors, 0);
        // With the table gone the open throws and the handler is called for the first time in this
        // test.
        db.exec(QStringLiteral("DROP TABLE Nums"));
        QVERIFY_THROWS_EXCEPTION(DbEngineError, query.open());
        QCOMPARE(errors, 1);
    }

    // A query only reads, also inside a transaction the program runs: a statement that
    // would write is refused and changes nothing, and so is a text of more than one
    // statement, whose second one could end the read-only transaction and write; the
    // connection then reads and writes as before, and execSql still writes.
    void queryOnlyReads_data() { testing::addEngineRows(); }
    // Refusal is checked with and without a transaction and with and without a row limit.
    void queryOnlyReads()
    {
        FRESH_DATABASE(test);
        Connected db(*test);
        db.database.createTable({QStringLiteral("Nums"), {{QStringLiteral("N"), FieldType::Integer, 0, {}, {}}}, {}});
        db.exec(QStringLiteral("INSERT INTO Nums (N) VALUES (1)"));
        DbQuery query(&db.database);
        int errors = 0;
        query.setErrorHandler([&](DbQuery *, const DbEngineError &) { ++errors; });
        // Three plain writers and three texts holding more than one statement, the last with a
        // semicolon inside a comment line before its DELETE.
        const QStringList writing{QStringLiteral("UPDATE Nums SET N = N + 100 WHERE (1 = 1)"),
                                  QStringLiteral("DELETE FROM Nums"),
                                  QStringLiteral("INSERT INTO Nums (N) SELECT N + 1 FROM Nums"),
                                  QStringLiteral("SELECT N FROM Nums;\r\nCOMMIT;\r\nUPDATE Nums SET N = N + 100"),
                                  QStringLiteral("SELECT N FROM Nums; UPDATE Nums SET N = N + 100;"),
                                  QStringLiteral("SELECT N FROM Nums;\n-- ;\nDELETE FROM Nums")};
        int refusals = 0;
        // Inside the transaction one row with N 2 is added first, and the queries must see it.
        for (bool inTransaction : {false, true}) {
            if (inTransaction) {
                db.database.startTransaction();
                db.exec(QStringLiteral("INSERT INTO Nums (N) VALUES (2)"));
            }
            // A row limit gives PostgreSQL the statement in a wrapper where it can be one.
            for (int rowLimit : {0, 10}) {
                // 0 runs the text as it is; 10 puts it into the engine's limit form.
                query.setMaxRowCount(rowLimit);
                for (const QString &sql : writing) {
                    query.setSql(sql);
                    try {
                        query.open();
                        // The failure message names the statement that ran.
                        QFAIL(qPrintable(QStringLiteral("ran ") + sql));
                    } catch (const DbEngineError &error) {
                        QCOMPARE(error.errorCode(), int(DbErrSql));
                    }
                    // A refused query is left closed; 6 texts, 2 limits and 2 passes make 24
                    // refusals in all.
                    QVERIFY(!query.isOpen());
                    ++refusals;
                }
                // One statement stays one with semicolons in its texts and comments and after it.
                query.setSql(QStringLiteral("SELECT N, 'a;b' AS T FROM Nums -- c;d\nORDER BY N;"));
                query.open();
                // Rows 1 and 2 are visible inside the transaction; outside it only row 1 exists.
                QCOMPARE(query.recordCount(), inTransaction ? 2 : 1);
                QCOMPARE(query.value(0).toInt(), 1);
                QCOMPARE(query.value(1).toString(), QStringLiteral("a;b"));
            }
            // The commit keeps row 2, so the sum below is 1 + 2.
            if (inTransaction)
                db.database.commit();
        }
        // Each refusal called the handler exactly once, and nothing else did.
        QCOMPARE(errors, refusals);
        // A sum of 3 shows that no refused text changed anything; one UPDATE would have added 100
        // per row.
        QCOMPARE(db.scalar(QStringLiteral("SELECT SUM(N) FROM Nums")).toInt(), 3);
        DbQuery write(&db.database);
        // execSql is the path for writes and returns the affected row count, here 1.
        write.setSql(QStringLiteral("DELETE FROM Nums WHERE N = 2"));
        QCOMPARE(write.execSql(), 1);
    }

    // Values are written into literals with only their quotes doubled: a PostgreSQL
    // session is refused where standard_conforming_strings cannot be set and read back.
    void sessionWithoutStandardStringsIsRefused()
    {
        // Skipped unless PostgreSQL test settings are present.
        if (!testing::postgresAvailable())
            QV_SKIP_UNLESS_REQUIRED("PostgreSQL not configured: set QUORVALIS_TEST_PG* (tools/pg-start.sh)");
        const auto test = testing::freshDatabase(Engine::PostgreSQL);
        QVERIFY(test);
        Connected db(*test);
        // A normal session has the setting on, and the requirement then passes without throwing.
        QCOMPARE(db.scalar(QStringLiteral("SHOW standard_conforming_strings")).toString(), QStringLiteral("on"));
        requireStandardConformingStrings(db.database.connection());
        // A session whose commands the server no longer carries out.
        db.exec(QStringLiteral("BEGIN"));
        QVERIFY(!db.tryExec(QStringLiteral("SELECT 1 / 0")));
        try {
            // In that state the setting can be neither set nor read, so the requirement throws
            // DbErrConnect with the setting's name in front of the message.
            requireStandardConformingStrings(db.database.connection());
            QFAIL("a session that could not set standard_conforming_strings was taken");
        } catch (const DbEngineError &error) {
            QCOMPARE(error.errorCode(), int(DbErrConnect));
            QVERIFY2(error.errorMessage().startsWith(QLatin1String("standard_conforming_strings: ")),
                     qPrintable(error.errorMessage()));
        }
        // ROLLBACK ends the aborted transaction so the session is left usable.
        db.exec(QStringLiteral("ROLLBACK"));
    }

    void sessionAndConnectionFailures()
    {
        // Local: a missing database folder or private folder is the engine's error.
        DbSession session;
        DbDatabase database(&session);
        // A folder that does not exist makes open throw DbErrFolderNotFound and leave the database
        // unconnected.
        database.setDirectory(QStringLiteral("/nonexistent/quorvalis"));
        try {
            database.open();
            QFAIL("missing folder accepted");
        } catch (const DbEngineError &error) {
            QCOMPARE(error.errorCode(), int(DbErrFolderNotFound));
        }
        QVERIFY(!database.isConnected());
        // tableExists answers false on an unconnected database instead of throwing.
        QVERIFY(!database.tableExists(QStringLiteral("MLinkLdap")));
        session.close();
        // With the session closed, a missing private folder makes the next session open throw.
        session.setPrivateDir(QStringLiteral("/nonexistent/priv"));
        QVERIFY_THROWS_EXCEPTION(DbEngineError, session.open());

        // Remote: the login event decides; declining leaves the session inactive.
        DbSession remote;
        // A remote session asks its login handler for credentials when it opens.
        remote.setType(DbSession::Type::Remote);
        int asked = 0;
        remote.setRemoteLoginHandler([&](DbSession *, QString &, QString &, bool &continueFlag) {
            ++asked;
            continueFlag = false;
        });
        // Declining through continueFlag returns without an exception: the handler was asked once
        // and the session stays inactive.
        remote.open();
        QCOMPARE(asked, 1);
        QVERIFY(!remote.isActive());
    }

    // The test server lets no one in without a password, the superuser least of all: its
    // passwords stand only in the password file, which only its owner reads.
    void testServerAsksEveryLoginForItsPassword_data()
    {
        QTest::addColumn<QString>("user");
        QTest::newRow("superuser") << QStringLiteral("postgres");
        QTest::newRow("test login") << QString();
    }
    void testServerAsksEveryLoginForItsPassword()
    {
        QFETCH(QString, user);
        if (!testing::postgresAvailable())
            QV_SKIP_UNLESS_REQUIRED("PostgreSQL not configured: set QUORVALIS_TEST_PG* (tools/pg-start.sh)");
        // Host, port, user and database of the test server come from the test environment.
        const testing::PgServer server = testing::postgresServer();
        const QString passFile = qEnvironmentVariable("PGPASSFILE");
        // QFile::permissions also reports the current user's bits; without ReadUser and WriteUser
        // only owner read and write may remain, mode 0600.
        QCOMPARE(QFile::permissions(passFile) & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
        // Without the file, libpq has no password to offer.
        qputenv("PGPASSFILE", "/nonexistent");
        // The guard restores PGPASSFILE when the test leaves, also after a failed check.
        auto restore = qScopeGuard([&] { qputenv("PGPASSFILE", QFile::encodeName(passFile)); });
        // Each data row gets its own connection name.
        const QString name = QStringLiteral("password-less-") + QString::fromLatin1(QTest::currentDataTag());
        {
            // Scoped so the QSqlDatabase handle is gone before removeDatabase, which otherwise
            // finds the connection still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(server.host);
            db.setPort(server.port);
            // An empty user in the data row stands for the server's own test login.
            db.setUserName(user.isEmpty() ? server.user : user);
            db.setDatabaseName(server.database);
            db.setConnectOptions(QStringLiteral("connect_timeout=10"));
            // The connection must be refused, and the error text must mention the password.
            QVERIFY(!db.open());
            QVERIFY2(db.lastError().text().contains(QLatin1String("password")), qPrintable(db.lastError().text()));
        }
        QSqlDatabase::removeDatabase(name);
    }

    void remoteLoginRefused()
    {
        if (!testing::postgresAvailable())
            QV_SKIP_UNLESS_REQUIRED("PostgreSQL not configured: set QUORVALIS_TEST_PG* (tools/pg-start.sh)");
        const testing::PgServer server = testing::postgresServer();
        DbSession session;
        session.setType(DbSession::Type::Remote);
        session.setRemoteAddress(server.host);
        session.setRemotePort(server.port);
        // The handler supplies the real user with a wrong password and asks to continue.
        session.setRemoteLoginHandler([&](DbSession *, QString &user, QString &password, bool &continueFlag) {
            user = server.user;
            password = QStringLiteral("wrong-password");
            continueFlag = true;
        });
        DbDatabase database(&session);
        database.setRemoteDatabase(server.database);
        try {
            database.open();
            QFAIL("wrong password accepted");
        } catch (const DbEngineError &error) {
            // The refusal is DbErrConnect, and the message must not repeat the password that was
            // given.
            QCOMPARE(error.errorCode(), int(DbErrConnect));
            QVERIFY(!error.errorMessage().contains(QLatin1String("wrong-password")));
        }
        // A refused login leaves the database unconnected.
        QVERIFY(!database.isConnected());
    }

    // What an error display shows for the common engine errors: a German sentence with
    // the table's own name, the engine's text after it; other errors as they are.
    void engineErrorTexts_data()
    {
        // Each row gives the code, the engine's message, the table name and the text expected on
        // display.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("shown");
        // Translated codes show a German sentence, two line breaks, then the engine's message.
        const QString inUse = QStringLiteral("Table 'MLinkLdap' is in use by another program or component");
        QTest::newRow("in use") << int(DbErrTableLocked) << inUse << "MLinkLdap"
                                << QStringLiteral("Die Tabelle MLinkLdap wird von einem anderen Programm oder einer "
                                                  "anderen Komponente benutzt.\n\n")
                                       + inUse;
        const QString unique = QStringLiteral("MLinkLdap: UNIQUE constraint failed: MLinkLdap.Profil");
        QTest::newRow("unique key") << int(DbErrKeyViolation) << unique << "MLinkLdap"
                                    << QStringLiteral("Tabelle MLinkLdap: Ein Datensatz mit diesem Schlüssel ist schon "
                                                      "vorhanden.\n\n")
                                           + unique;
        const QString check = QStringLiteral("MLocalKfg: CHECK constraint failed: MLocalKfg.ID is at least 1");
        QTest::newRow("check") << int(DbErrConstraint) << check << "MLocalKfg"
                               << QStringLiteral("Tabelle MLocalKfg: Ein Wert verletzt eine Regel der Tabelle (zum "
                                                 "Beispiel ihren Mindestwert).\n\n")
                                      + check;
        const QString folder = QStringLiteral("Private folder '/var/lib/quorvalis/priv' does not exist");
        // Without a table name the sentence names no table.
        QTest::newRow("missing folder") << int(DbErrFolderNotFound) << folder << ""
                                        << QStringLiteral("Ein Ordner der Datenbank existiert nicht.\n\n") + folder;
        const QString locked = QStringLiteral("MLinkTcp: database is locked");
        QTest::newRow("locked") << int(DbErrEngineBusy) << locked << "MLinkTcp"
                                << QStringLiteral("Die Datenbank ist gerade von einem anderen Programm gesperrt. Bitte "
                                                  "versuchen Sie es später noch einmal.\n\n")
                                       + locked;
        const QString lost = QStringLiteral("MLinkLdap: server closed the connection unexpectedly");
        // A lost connection joins sentence and message with a colon instead of blank lines.
        QTest::newRow("connection lost") << int(DbErrConnectionLost) << lost << "MLinkLdap"
                                         << QStringLiteral("Die Verbindung zur Datenbank ist verloren: ") + lost;
        const QString other = QStringLiteral("MLinkLdap: near \"SELEC\": syntax error");
        // DbErrSql has no sentence of its own, so its message is shown as it is.
        QTest::newRow("other") << int(DbErrSql) << other << "MLinkLdap" << other;
    }
    void engineErrorTexts()
    {
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, table);
        QFETCH(QString, shown);
        // Built directly from code, message and table, with no engine involved.
        const DbEngineError error(code, message, table);
        QCOMPARE(error.displayText(), shown);
        // The display text changes, but errorMessage stays the engine's message.
        QCOMPARE(error.errorMessage(), message); // logs and traces keep the engine's text
    }

    // The lock error names the table as its component spells it.
    void lockErrorNamesTheTable()
    {
        // SQLite only; withOpenDatabase hands the lambda an opened database.
        auto test = qv::testing::freshDatabase(DbDatabase::Engine::SQLite);
        test->withOpenDatabase([](DbDatabase &database) {
            // The row provider returns no values for any table, so TLockName starts empty.
            qv::testing::createTables(database,
                                      {TableDef{QStringLiteral("TLockName"),
                                                {FieldDef{QStringLiteral("A"), FieldType::String, 8, {}, {}, false}},
                                                {}}},
                                      [](const QString &) { return QVariantList(); });
            // Both components use the same database object, so the conflict comes from the
            // component lock alone.
            DbTable exclusive(&database, QStringLiteral("TLockName"));
            exclusive.setExclusive(true);
            exclusive.open();
            DbTable shared(&database, QStringLiteral("TLockName"));
            try {
                shared.open();
                QFAIL("opened a table held exclusively");
            } catch (const DbEngineError &error) {
                // The message and tableName use the spelling "TLockName" from the component.
                QCOMPARE(error.errorMessage(),
                         QStringLiteral("Table 'TLockName' is in use by another program or component"));
                QCOMPARE(error.tableName(), QStringLiteral("TLockName"));
            }
        });
    }
};

// Runs the tests without a GUI application; the moc include after it is needed because Q_OBJECT
// sits in this source file.
QTEST_GUILESS_MAIN(TestDbEngine)
#include "tst_dbengine.moc"
