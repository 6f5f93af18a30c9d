#include "dbquery.h"

#include "dbdatabase_p.h"
#include "pgstatement_p.h"
#include "sqliterows_p.h"

#include <QSqlError>
#include <QSqlQuery>

#include <optional>

namespace qv {

DbQuery::DbQuery(DbDatabase *database, QObject *parent) : QObject(parent), m_database(database)
{
    if (m_database)
        DbDatabasePrivate::registerDataSet(*m_database, this);
}

DbQuery::~DbQuery()
{
    if (m_database)
        DbDatabasePrivate::unregisterDataSet(*m_database, this);
}

void DbQuery::setSql(const QString &text)
{
    close();
    m_sql = text;
}

void DbQuery::setSql(const QStringList &lines)
{
    setSql(lines.join(QLatin1Char('\n')));
}

void DbQuery::fail(const DbEngineError &error)
{
    if (m_errorHandler)
        m_errorHandler(this, error);
    throw error;
}

namespace detail {

bool isSelect(const QString &statement)
{
    const QString text = statement.trimmed();
    return text.startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive)
           && (text.size() == 6 || !(text.at(6).isLetterOrNumber() || text.at(6) == QLatin1Char('_')));
}

QString withoutClosingSemicolons(QString text)
{
    while (!text.isEmpty() && (text.back().isSpace() || text.back() == QLatin1Char(';')))
        text.chop(1);
    return text;
}
} // namespace detail

// With a row limit PostgreSQL stops after those rows instead of computing and sending them
// all. SQLite computes rows only as they are read, so it needs no wrapper (and would rename
// duplicate column names inside one). The line feeds keep a closing line comment of the
// statement out of the wrapper.
// A semicolon left inside (before a comment, or in a text) keeps the statement as it is: only
// the rows kept are limited then.
QString DbQuery::selectText() const
{
    if (m_maxRowCount < 1 || !m_database || m_database->engine() != DbDatabase::Engine::PostgreSQL
        || !detail::isSelect(m_sql))
        return m_sql;
    const QString statement = detail::withoutClosingSemicolons(m_sql);
    if (statement.contains(QLatin1Char(';')))
        return m_sql;
    return detail::limitedSelect(statement, m_maxRowCount);
}

namespace {

void runOrThrow(const QSqlDatabase &db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        throw DbEngineError::fromSqlError(query.lastError(), QString());
}

// On PostgreSQL a query runs in a read-only transaction of its own, or, inside one the
// program has begun, read-only under a savepoint: the server itself then refuses a statement
// that would write, whatever functions or rules it goes through. Rolled back at the end, so
// nothing of the query stays, and the transaction around it goes on as it was.
class ReadOnlyScope
{
public:
    ReadOnlyScope(const QSqlDatabase &db, bool inTransaction) : m_db(db), m_inTransaction(inTransaction)
    {
        runOrThrow(m_db, m_inTransaction ? QStringLiteral("SAVEPOINT qv_query")
                                         : QStringLiteral("START TRANSACTION READ ONLY"));
        if (!m_inTransaction)
            return;
        try {
            runOrThrow(m_db, QStringLiteral("SET LOCAL transaction_read_only = on"));
        } catch (...) {
            end();
            throw;
        }
    }
    ~ReadOnlyScope() { end(); }
    ReadOnlyScope(const ReadOnlyScope &) = delete;
    ReadOnlyScope &operator=(const ReadOnlyScope &) = delete;

private:
    void end()
    {
        QSqlQuery end(m_db);
        if (m_inTransaction) {
            end.exec(QStringLiteral("ROLLBACK TO SAVEPOINT qv_query"));
            end.exec(QStringLiteral("RELEASE SAVEPOINT qv_query"));
        } else {
            end.exec(QStringLiteral("ROLLBACK"));
        }
    }

    QSqlDatabase m_db;
    bool m_inTransaction;
};
} // namespace

// A query only reads: a statement that would write is refused before it runs.
void DbQuery::open()
{
    close();
    if (!m_database || !m_database->isConnected())
        fail(DbEngineError(DbErrNotConnected, QStringLiteral("Database is not connected")));
    m_position = 0;
    if (m_database->engine() == DbDatabase::Engine::SQLite) {
        switch (sqlite::readRows(m_database->connection(), m_sql, m_maxRowCount, m_fields, m_rows)) {
        case sqlite::RowsRead::Read: m_open = true; return;
        case sqlite::RowsRead::Writes:
            fail(DbEngineError(DbErrSql, QStringLiteral("A query only reads: the statement would write")));
        case sqlite::RowsRead::LeftToDriver: break;
        }
        openThroughDriver(m_sql);
        return;
    }
    std::optional<ReadOnlyScope> readOnly;
    try {
        readOnly.emplace(m_database->connection(), DbDatabasePrivate::inTransaction(*m_database));
    } catch (const DbEngineError &error) {
        fail(error);
    }
    // The driver runs every statement of its text: a second one could end the read-only
    // transaction ("; COMMIT; UPDATE ...") and write. A text of more than one statement is
    // refused, as SQLite refuses it.
    const QString text = selectText();
    if (const auto refused = postgres::refuseMoreThanOneStatement(m_database->connection(), text))
        fail(DbEngineError::fromSqlError(*refused, QString()));
    openThroughDriver(text);
}

void DbQuery::openThroughDriver(const QString &text)
{
    QSqlQuery query(m_database->connection());
    query.setForwardOnly(true);
    if (!query.exec(text))
        fail(DbEngineError::fromSqlError(query.lastError(), QString()));
    readRows(query);
    m_position = 0;
    m_open = true;
}

// The rows are kept and the statement finished at once: an SQLite statement left running
// would hold the connection on an old snapshot of the database.
void DbQuery::readRows(QSqlQuery &query)
{
    m_fields = query.record();
    const int fieldCount = m_fields.count();
    if (m_maxRowCount > 0)
        m_rows.reserve(qMin(m_maxRowCount, 1024));
    while ((m_maxRowCount < 1 || m_rows.size() < m_maxRowCount) && query.next()) {
        QVariantList row;
        row.reserve(fieldCount);
        for (int i = 0; i < fieldCount; ++i)
            row.append(query.value(i));
        m_rows.append(std::move(row));
    }
    if (query.lastError().isValid()) {
        const DbEngineError error = DbEngineError::fromSqlError(query.lastError(), QString());
        query.finish();
        m_rows.clear();
        m_fields = QSqlRecord();
        fail(error);
    }
    query.finish();
}

void DbQuery::close()
{
    m_open = false;
    m_rows.clear();
    m_fields = QSqlRecord();
    m_position = 0;
}

int DbQuery::execSql()
{
    close();
    if (!m_database || !m_database->isConnected())
        fail(DbEngineError(DbErrNotConnected, QStringLiteral("Database is not connected")));
    QSqlQuery query(m_database->connection());
    if (!query.exec(m_sql))
        fail(DbEngineError::fromSqlError(query.lastError(), QString()));
    const int affected = query.numRowsAffected();
    query.finish();
    return affected;
}

QVariant DbQuery::value(int index) const
{
    if (eof() || index < 0 || index >= m_fields.count())
        return QVariant();
    return m_rows[m_position][index];
}

QVariant DbQuery::value(const QString &fieldName) const
{
    return value(m_fields.indexOf(fieldName));
}

bool DbQuery::first()
{
    m_position = 0;
    return !eof();
}

bool DbQuery::next()
{
    if (m_position < m_rows.size())
        ++m_position;
    return !eof();
}

bool DbQuery::locate(const QString &fieldName, const QVariant &value)
{
    const int index = m_fields.indexOf(fieldName);
    if (index < 0)
        return false;
    for (qsizetype row = 0; row < m_rows.size(); ++row) {
        const QVariant &stored = m_rows[row][index];
        if (stored.isNull() ? value.isNull() : (!value.isNull() && stored.toString() == value.toString())) {
            m_position = row;
            return true;
        }
    }
    return false;
}
} // namespace qv
