#pragma once

#include "dberror.h"

#include <QList>
#include <QObject>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>
#include <functional>

class QSqlQuery;

namespace qv {

class DbDatabase;

// An SQL query component. open() runs a SELECT and keeps its rows (at most
// maxRowCount when that is 1 or more: the engine itself is told the limit) and refuses a
// statement that would write and a text of more than one statement; execSql() runs a
// statement that returns no rows.
// A failing statement raises DbEngineError after the error handler has seen it.
class DbQuery : public QObject
{
    Q_OBJECT
public:
    using ErrorHandler = std::function<void(DbQuery *sender, const DbEngineError &error)>;

    explicit DbQuery(DbDatabase *database, QObject *parent = nullptr);
    ~DbQuery() override;

    DbDatabase *database() const { return m_database; }

    void setSql(const QString &text);
    void setSql(const QStringList &lines); // joined by line feeds
    QString sql() const { return m_sql; }

    void setMaxRowCount(int rows) { m_maxRowCount = rows; } // below 1: no limit
    int maxRowCount() const { return m_maxRowCount; }

    void setErrorHandler(ErrorHandler handler) { m_errorHandler = std::move(handler); }

    void open();
    void close();
    bool isOpen() const { return m_open; }
    // Returns the number of rows the statement affected.
    int execSql();

    int recordCount() const { return int(m_rows.size()); }
    int fieldCount() const { return m_fields.count(); }
    QString fieldName(int index) const { return m_fields.fieldName(index); }
    QVariant value(int index) const;
    QVariant value(const QString &fieldName) const; // letter case ignored
    bool first();
    bool next();
    bool eof() const { return m_position >= m_rows.size(); }
    // Makes the first row whose field equals the value current.
    bool locate(const QString &fieldName, const QVariant &value);

private:
    friend class DbDatabase;
    [[noreturn]] void fail(const DbEngineError &error);
    QString selectText() const;
    void openThroughDriver(const QString &text);
    void readRows(QSqlQuery &query);

    DbDatabase *m_database;
    QString m_sql;
    int m_maxRowCount = 0;
    ErrorHandler m_errorHandler;
    bool m_open = false;
    QSqlRecord m_fields;
    QList<QVariantList> m_rows;
    qsizetype m_position = 0;
};
} // namespace qv
