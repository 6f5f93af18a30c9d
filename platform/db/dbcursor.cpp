#include "dbcursor.h"

#include "dbdatabase.h"
#include "dbdatabase_p.h"
#include "dbquery.h"
#include "pgstatement_p.h"
#include "sqliterows_p.h"

#include <QHash>
#include <QSqlError>
#include <QSqlQuery>

#include <optional>

namespace qv {

namespace {

// PostgreSQL sends a batch of rows per FETCH; a batch of the caller's may take several,
// so that the byte bound holds within one chunk's rows.
constexpr int kFetchChunkRows = 64;

// The PostgreSQL cursors open on each database: the first begins the read-only
// transaction that holds them, the last one ends it.
QHash<const DbDatabase *, int> &openCursors()
{
    static QHash<const DbDatabase *, int> counts;
    return counts;
}

quint64 nextCursorNumber()
{
    static quint64 number = 0;
    return ++number;
}

qint64 textBytes(const QStringList &values)
{
    qint64 bytes = 0;
    for (const QString &value : values)
        bytes += qint64(sizeof(QString)) + value.size() * qint64(sizeof(QChar));
    return bytes;
}

QStringList texts(const QVariantList &values)
{
    QStringList row;
    row.reserve(values.size());
    for (const QVariant &value : values)
        row << value.toString();
    return row;
}
} // namespace

// How the statement is read: stepped on SQLite, a server cursor on PostgreSQL, or, for a
// statement that neither can take (several statements, parameters, no SELECT), a query
// component holding its rows, which answers and fails as it does for everyone else.
struct DbCursor::Engine
{
    sqlite::RowCursor sqlite;
    bool usesSqlite = false;
    bool usesServerCursor = false;
    QList<QStringList> held; // the rows of a statement read at once, or a FETCH's rows beyond a batch
    qsizetype heldNext = 0;
    bool usesHeld = false;
};

DbCursor::DbCursor(DbDatabase *database, QObject *parent)
    : QObject(parent), m_database(database), m_engine(std::make_unique<Engine>())
{
    if (m_database)
        DbDatabasePrivate::registerDataSet(*m_database, this);
}

DbCursor::~DbCursor()
{
    close();
    if (m_database)
        DbDatabasePrivate::unregisterDataSet(*m_database, this);
}

void DbCursor::fail(const DbEngineError &error)
{
    if (m_errorHandler)
        m_errorHandler(this, error);
    throw error;
}

namespace {

void run(const QSqlDatabase &db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        throw DbEngineError::fromSqlError(query.lastError(), QString());
}
} // namespace

void DbCursor::open(const QString &sql, int maxRowCount)
{
    close();
    if (!m_database || !m_database->isConnected())
        fail(DbEngineError(DbErrNotConnected, QStringLiteral("Database is not connected")));
    m_maxRowCount = maxRowCount;
    m_rowsRead = 0;
    m_atEnd = false;
    const QSqlDatabase db = m_database->connection();
    if (m_database->engine() == DbDatabase::Engine::SQLite) {
        QSqlRecord fields;
        switch (m_engine->sqlite.open(db, sql, fields)) {
        case sqlite::RowsRead::Read:
            m_engine->usesSqlite = true;
            for (int i = 0; i < fields.count(); ++i)
                m_fieldNames << fields.fieldName(i);
            m_open = true;
            return;
        case sqlite::RowsRead::Writes:
            fail(DbEngineError(DbErrSql, QStringLiteral("A query only reads: the statement would write")));
        case sqlite::RowsRead::LeftToDriver: break;
        }
    } else if (detail::isSelect(sql)) {
        declare(detail::withoutClosingSemicolons(sql), maxRowCount);
        return;
    }
    readHeld(sql, maxRowCount);
    m_engine->usesHeld = true;
    m_open = true;
}

namespace {

// The server runs every statement of a text it is sent: a text made around the search's
// own may hold it only once the server has parsed it as one statement ("; COMMIT;
// UPDATE ..." would otherwise end the read-only transaction and write).
void refuseMoreThanOne(const QSqlDatabase &db, const QString &statement)
{
    if (const auto refused = postgres::refuseMoreThanOneStatement(db, statement))
        throw DbEngineError::fromSqlError(*refused, QString());
}

QString fetchText(int rows, const QString &name)
{
    return QStringLiteral("FETCH FORWARD %1 FROM %2").arg(QString::number(rows), name);
}
} // namespace

// The transaction (or, beside open cursors, a savepoint of theirs), the declaration and
// the first rows go in one text, so that a look-up whose rows fit in them costs the
// session two round trips with the close, as a query in a transaction of its own did
// three. The line feeds keep a closing line comment of the statement out of what follows.
void DbCursor::declare(const QString &statement, int maxRowCount)
{
    const QSqlDatabase db = m_database->connection();
    m_name = QStringLiteral("vund_cursor_%1").arg(nextCursorNumber());
    const QString declared = maxRowCount > 0 ? detail::limitedSelect(statement, maxRowCount) : statement;
    const int firstRows = maxRowCount > 0 ? qMin(kFetchChunkRows, maxRowCount) : kFetchChunkRows;
    const QString declaration =
        QStringLiteral("DECLARE %1 NO SCROLL CURSOR FOR %2\n;\n").arg(m_name, declared) + fetchText(firstRows, m_name);
    int &open = openCursors()[m_database];
    const bool first = open == 0;
    // A failing declaration (or check, which the server fails as a statement) must not end
    // the transaction of the other cursors.
    const QString undo = first ? QStringLiteral("ROLLBACK")
                               : QStringLiteral("ROLLBACK TO SAVEPOINT vund_declare;\nRELEASE SAVEPOINT vund_declare");
    const auto failAndUndo = [&](const DbEngineError &error) {
        QSqlQuery(db).exec(undo);
        fail(error);
    };
    QString text;
    int before = 2; // the results before the FETCH's
    if (first) {
        try {
            refuseMoreThanOne(db, declared);
        } catch (const DbEngineError &error) {
            fail(error);
        }
        // A search reads its rows to the end, or to what it sends, as a query did: the
        // planner chooses as for a query, not for the cursor's first tenth (which took a
        // look-up from an index scan to a scan of the whole table).
        text = QStringLiteral("START TRANSACTION READ ONLY;\nSET LOCAL cursor_tuple_fraction = 1;\n") + declaration;
        before = 3;
    } else if (declared.contains(QLatin1Char(';'))) {
        try {
            run(db, QStringLiteral("SAVEPOINT vund_declare"));
        } catch (const DbEngineError &error) {
            fail(error);
        }
        try {
            refuseMoreThanOne(db, declared);
        } catch (const DbEngineError &error) {
            failAndUndo(error);
        }
        text = declaration + QStringLiteral(";\nRELEASE SAVEPOINT vund_declare");
        before = 1;
    } else {
        text = QStringLiteral("SAVEPOINT vund_declare;\n") + declaration
               + QStringLiteral(";\nRELEASE SAVEPOINT vund_declare");
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // The driver gives the text's first result, and the next ones on asking.
    bool ran = query.exec(text);
    for (int i = 1; ran && i < before; ++i)
        ran = query.nextResult();
    ran = ran && query.nextResult();
    if (ran) {
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i)
            m_fieldNames << record.fieldName(i);
        int got = 0;
        while (query.next()) {
            QStringList row;
            row.reserve(record.count());
            for (int i = 0; i < record.count(); ++i)
                row << query.value(i).toString();
            m_engine->held.append(std::move(row));
            ++got;
        }
        // Beside other cursors the savepoint's release follows.
        ran = !query.lastError().isValid() && (first || query.nextResult());
        m_fetchedAll = got < firstRows || (maxRowCount > 0 && got >= maxRowCount);
    }
    if (!ran) {
        const DbEngineError error = DbEngineError::fromSqlError(query.lastError(), QString());
        query.finish();
        m_engine->held.clear();
        m_fieldNames.clear();
        m_fetchedAll = false;
        failAndUndo(error);
    }
    query.finish();
    ++open;
    m_engine->usesServerCursor = true;
    m_open = true;
}

// A statement that the engine's own stepping or a server cursor cannot take runs as a
// query does, its rows kept. Beside open server cursors it runs under a savepoint of
// their transaction, which is read-only already, instead of a transaction of its own.
void DbCursor::readHeld(const QString &sql, int maxRowCount)
{
    const bool besideCursors =
        m_database->engine() == DbDatabase::Engine::PostgreSQL && openCursors().value(m_database) > 0;
    if (!besideCursors) {
        DbQuery query(m_database);
        query.setSql(sql);
        query.setMaxRowCount(maxRowCount);
        try {
            query.open();
        } catch (const DbEngineError &error) {
            fail(error);
        }
        for (int i = 0; i < query.fieldCount(); ++i)
            m_fieldNames << query.fieldName(i);
        for (bool more = query.first(); more; more = query.next()) {
            QStringList row;
            for (int i = 0; i < query.fieldCount(); ++i)
                row << query.value(i).toString();
            m_engine->held.append(std::move(row));
        }
        return;
    }
    const QSqlDatabase db = m_database->connection();
    try {
        run(db, QStringLiteral("SAVEPOINT vund_held"));
    } catch (const DbEngineError &error) {
        fail(error);
    }
    std::optional<DbEngineError> error;
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // The check fails as a statement does: under the savepoint, like the text it guards.
    const std::optional<QSqlError> refused = postgres::refuseMoreThanOneStatement(db, sql);
    const bool ran = !refused && query.exec(sql);
    if (refused)
        error = DbEngineError::fromSqlError(*refused, QString());
    if (ran) {
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i)
            m_fieldNames << record.fieldName(i);
        while ((maxRowCount < 1 || m_engine->held.size() < maxRowCount) && query.next()) {
            QStringList row;
            for (int i = 0; i < record.count(); ++i)
                row << query.value(i).toString();
            m_engine->held.append(std::move(row));
        }
    }
    if (!refused && (!ran || query.lastError().isValid()))
        error = DbEngineError::fromSqlError(query.lastError(), QString());
    query.finish();
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK TO SAVEPOINT vund_held"));
    QSqlQuery(db).exec(QStringLiteral("RELEASE SAVEPOINT vund_held"));
    if (error) {
        m_engine->held.clear();
        m_fieldNames.clear();
        fail(*error);
    }
}

void DbCursor::fetch(int maxRows, qint64 maxBytes, QList<QStringList> &rows)
{
    if (!m_open || m_atEnd)
        return;
    fetchRows(maxRows, maxBytes, rows);
    // The row limit's last row ends the statement: nothing is left to pass over.
    if (m_maxRowCount > 0 && m_rowsRead >= m_maxRowCount && !m_atEnd) {
        m_atEnd = true;
        m_engine->sqlite.close();
        m_engine->held.clear();
        m_engine->heldNext = 0;
    }
}

void DbCursor::fetchRows(int maxRows, qint64 maxBytes, QList<QStringList> &rows)
{
    if (m_engine->usesServerCursor) {
        fetchPostgres(maxRows, maxBytes, rows);
        return;
    }
    qint64 bytes = 0;
    for (int taken = 0; taken < maxRows && bytes < maxBytes; ++taken) {
        if (m_maxRowCount > 0 && m_rowsRead >= m_maxRowCount) {
            m_atEnd = true;
            m_engine->sqlite.close();
            return;
        }
        QStringList row;
        if (m_engine->usesSqlite) {
            QVariantList values;
            if (!m_engine->sqlite.next(values)) {
                m_atEnd = true;
                const QString error = m_engine->sqlite.error();
                if (!error.isEmpty())
                    fail(DbEngineError(DbErrSql, error));
                return;
            }
            row = texts(values);
        } else {
            if (m_engine->heldNext >= m_engine->held.size()) {
                m_atEnd = true;
                m_engine->held.clear();
                return;
            }
            row = std::move(m_engine->held[m_engine->heldNext++]);
        }
        bytes += textBytes(row);
        rows.append(std::move(row));
        ++m_rowsRead;
    }
}

void DbCursor::fetchPostgres(int maxRows, qint64 maxBytes, QList<QStringList> &rows)
{
    qint64 bytes = 0;
    int taken = 0;
    // Rows of the last FETCH beyond the previous batch's bound come first.
    while (taken < maxRows && bytes < maxBytes && m_engine->heldNext < m_engine->held.size()) {
        QStringList &row = m_engine->held[m_engine->heldNext++];
        bytes += textBytes(row);
        rows.append(std::move(row));
        ++taken;
        ++m_rowsRead;
    }
    if (m_engine->heldNext >= m_engine->held.size()) {
        m_engine->held.clear();
        m_engine->heldNext = 0;
    }
    while (taken < maxRows && bytes < maxBytes && !m_fetchedAll) {
        const int chunk = qMin(kFetchChunkRows, maxRows - taken);
        QSqlQuery query(m_database->connection());
        query.setForwardOnly(true);
        if (!query.exec(fetchText(chunk, m_name)))
            fail(DbEngineError::fromSqlError(query.lastError(), QString()));
        if (m_fieldNames.isEmpty()) {
            const QSqlRecord record = query.record();
            for (int i = 0; i < record.count(); ++i)
                m_fieldNames << record.fieldName(i);
        }
        const int fieldCount = int(m_fieldNames.size());
        int got = 0;
        while (query.next()) {
            QStringList row;
            row.reserve(fieldCount);
            for (int i = 0; i < fieldCount; ++i)
                row << query.value(i).toString();
            ++got;
            if (bytes >= maxBytes) {
                m_engine->held.append(std::move(row));
                continue;
            }
            bytes += textBytes(row);
            rows.append(std::move(row));
            ++taken;
            ++m_rowsRead;
        }
        query.finish();
        if (got < chunk)
            m_fetchedAll = true;
    }
    m_atEnd = m_fetchedAll && m_engine->held.isEmpty();
}

qint64 DbCursor::skipRest()
{
    if (!m_open || m_atEnd)
        return 0;
    qint64 skipped = 0;
    if (m_engine->usesServerCursor) {
        skipped = qint64(m_engine->held.size() - m_engine->heldNext);
        if (!m_fetchedAll) {
            QSqlQuery query(m_database->connection());
            if (!query.exec(QStringLiteral("MOVE FORWARD ALL IN %1").arg(m_name)))
                fail(DbEngineError::fromSqlError(query.lastError(), QString()));
            skipped += query.numRowsAffected();
        }
        m_engine->held.clear();
        m_engine->heldNext = 0;
    } else if (m_engine->usesSqlite) {
        skipped = m_engine->sqlite.skip(m_maxRowCount > 0 ? m_maxRowCount - m_rowsRead : 0);
        const QString error = m_engine->sqlite.error();
        m_atEnd = true;
        if (!error.isEmpty())
            fail(DbEngineError(DbErrSql, error));
    } else {
        skipped = m_engine->held.size() - m_engine->heldNext;
        m_engine->held.clear();
    }
    m_atEnd = true;
    return qMax<qint64>(skipped, 0);
}

void DbCursor::close()
{
    if (m_engine->usesServerCursor && m_database && m_database->isConnected()) {
        int &open = openCursors()[m_database];
        --open;
        // The transaction of the last cursor goes, and every cursor with it.
        QSqlQuery end(m_database->connection());
        if (open <= 0) {
            open = 0;
            end.exec(QStringLiteral("ROLLBACK"));
        } else {
            end.exec(QStringLiteral("CLOSE %1").arg(m_name));
        }
    } else if (m_engine->usesServerCursor && m_database) {
        openCursors().remove(m_database);
    }
    m_engine->sqlite.close();
    m_engine->held.clear();
    m_engine->heldNext = 0;
    m_engine->usesHeld = false;
    m_fetchedAll = false;
    m_engine->usesSqlite = false;
    m_engine->usesServerCursor = false;
    m_fieldNames.clear();
    m_name.clear();
    m_open = false;
    m_atEnd = true;
}
} // namespace qv
