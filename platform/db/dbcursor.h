#pragma once

#include "dberror.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSqlRecord>
#include <QStringList>

#include <functional>
#include <memory>

namespace qv {

class DbDatabase;

// The rows of one read-only SELECT, taken in batches while it stays open across events:
// only the batch in hand is in memory, however many rows the statement gives.
//
// SQLite steps its statement. PostgreSQL declares a NO SCROLL cursor inside a read-only
// transaction and fetches forward; every cursor open on one database shares that
// transaction (each cursor reads the snapshot of its declaration), which ends with the
// last one. A database with open cursors therefore takes no other work: give them a
// database of their own on the session.
//
// Values are the texts DbQuery::value(i).toString() gives for the same rows.
class DbCursor : public QObject
{
    Q_OBJECT
public:
    using ErrorHandler = std::function<void(DbCursor *sender, const DbEngineError &error)>;

    explicit DbCursor(DbDatabase *database, QObject *parent = nullptr);
    ~DbCursor() override;

    void setErrorHandler(ErrorHandler handler) { m_errorHandler = std::move(handler); }

    // Runs the statement (at most maxRowCount rows when that is 1 or more). Raises
    // DbEngineError, after the error handler has seen it, also for a statement that
    // would write.
    void open(const QString &sql, int maxRowCount);
    bool isOpen() const { return m_open; }
    QStringList fieldNames() const { return m_fieldNames; }

    // Appends the next rows to `rows`: at most maxRows, and no more once the texts taken
    // reach maxBytes (the row that reaches it included). Raises DbEngineError.
    void fetch(int maxRows, qint64 maxBytes, QList<QStringList> &rows);
    // True once the statement has given its last row.
    bool atEnd() const { return m_atEnd; }
    // Rows taken by fetch() so far.
    qint64 rowsRead() const { return m_rowsRead; }
    // Passes over the rows not taken yet without keeping them and returns their count;
    // atEnd() then. Raises DbEngineError.
    qint64 skipRest();
    void close();

private:
    struct Engine;
    [[noreturn]] void fail(const DbEngineError &error);
    void fetchRows(int maxRows, qint64 maxBytes, QList<QStringList> &rows);
    void fetchPostgres(int maxRows, qint64 maxBytes, QList<QStringList> &rows);
    void declare(const QString &statement, int maxRowCount);
    void readHeld(const QString &sql, int maxRowCount);

    QPointer<DbDatabase> m_database; // a cursor may outlive its database at the end
    ErrorHandler m_errorHandler;
    std::unique_ptr<Engine> m_engine;
    QString m_name;
    QStringList m_fieldNames;
    int m_maxRowCount = 0;
    qint64 m_rowsRead = 0;
    bool m_open = false;
    bool m_atEnd = true;
    bool m_fetchedAll = false; // PostgreSQL: the server cursor has given its last row
};
} // namespace qv
