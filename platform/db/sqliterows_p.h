#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlRecord>
#include <QString>
#include <QVariant>

namespace qv::sqlite {

// Reads the rows of a read-only statement straight from the engine, with the field names
// and the values (their types included) that the Qt driver gives: a search spends more on
// the driver's conversion of every value than on the statement itself. At most maxRows
// rows when that is 1 or more.
// Writes: the statement would change the database; it is not run at all.
// LeftToDriver, with fields and rows untouched, for everything the driver is to handle and
// report: a statement that does not compile, fails while running, has parameters or is
// followed by another. Running it once more through the driver then changes nothing.
enum class RowsRead { Read, Writes, LeftToDriver };
RowsRead readRows(const QSqlDatabase &connection, const QString &sql, int maxRows, QSqlRecord &fields,
                  QList<QVariantList> &rows);
} // namespace qv::sqlite

namespace qv::sqlite {

// One read-only statement stepped as its rows are wanted, its values as readRows gives
// them. open() answers as readRows does; a statement left to the driver is not kept.
class RowCursor
{
public:
    RowCursor() = default;
    ~RowCursor() { close(); }
    RowCursor(const RowCursor &) = delete;
    RowCursor &operator=(const RowCursor &) = delete;

    RowsRead open(const QSqlDatabase &connection, const QString &sql, QSqlRecord &fields);
    // The next row's values; false at the end. Raises nothing: a failing step gives
    // false and error() its text.
    bool next(QVariantList &values);
    // Steps over the rows not read yet, at most `limit` when that is 1 or more, and
    // returns how many there were.
    qint64 skip(qint64 limit);
    QString error() const { return m_error; }
    void close();

private:
    void *m_statement = nullptr;
    int m_columns = 0;
    QString m_error;
};
} // namespace qv::sqlite
