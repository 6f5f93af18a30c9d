#include "dbquery.h"

#include "dbdatabase.h"

#include <QSqlError>
#include <QSqlQuery>

namespace qv {

DbQuery::DbQuery(DbDatabase *database, QObject *parent) : QObject(parent), m_database(database)
{
    if (m_database)
        m_database->registerDataSet(this);
}

DbQuery::~DbQuery()
{
    if (m_database)
        m_database->unregisterDataSet(this);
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

void DbQuery::open()
{
    close();
    if (!m_database || !m_database->isConnected())
        fail(DbEngineError(DbErrNotConnected, QStringLiteral("Database is not connected")));
    QSqlQuery query(m_database->connection());
    query.setForwardOnly(true);
    if (!query.exec(m_sql))
        fail(DbEngineError::fromSqlError(query.lastError(), QString()));
    m_fields = query.record();
    // The rows are kept and the statement finished at once: an SQLite statement left
    // running would hold the connection on an old snapshot of the database.
    while ((m_maxRowCount < 1 || m_rows.size() < m_maxRowCount) && query.next()) {
        QVariantList row;
        row.reserve(m_fields.count());
        for (int i = 0; i < m_fields.count(); ++i)
            row << query.value(i);
        m_rows << row;
    }
    if (query.lastError().isValid()) {
        const DbEngineError error = DbEngineError::fromSqlError(query.lastError(), QString());
        m_rows.clear();
        fail(error);
    }
    query.finish();
    m_position = 0;
    m_open = true;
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
