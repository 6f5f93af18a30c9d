/*
 * Reads the rows of a read-only statement straight through the engine beneath a Qt SQLite
 * connection, either all at once with readRows or one row at a time with RowCursor. Both compile
 * the text with sqlite3_prepare16_v2 and refuse a writing statement before any step. Both hand
 * back to the driver a text that has parameters or a second statement. fieldName and value convert
 * names and values for both. RowCursor holds the compiled statement from open() until next() or
 * skip() reaches the end, or close() is called.
 */
#include "sqliterows_p.h"

#include "sqlitefunctions_p.h"

#include <QSqlField>

#include <sqlite3.h>

#include <memory>

namespace qv::sqlite {

namespace {

// Deleter for unique_ptr, so every early return in the readers finalizes the statement it
// compiled.
struct Finalize
{
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// As the driver names a column: its name with every double quote taken out.
QString fieldName(sqlite3_stmt *statement, int column)
{
    // The engine gives a zero-terminated UTF-16 name, read up to its terminator; a name written as
    // "n" becomes n.
    return QString(reinterpret_cast<const QChar *>(sqlite3_column_name16(statement, column))).remove(u'"');
}

bool isAscii(const unsigned char *text, int bytes)
{
    // ORs every byte together, so only a text without any byte of 0x80 or above stays below 0x80:
    // "abc" gives 0x63, while UTF-8 "ü" (0xC3 0xBC) gives 0xFF; no bytes at all count as ASCII.
    unsigned char all = 0;
    for (int i = 0; i < bytes; ++i)
        all |= text[i];
    return all < 0x80;
}

// A text in ASCII is the same in every encoding; any other goes through the engine's own
// conversion to UTF-16, as with the driver, which keeps even malformed bytes as they were.
QVariant textValue(sqlite3_stmt *statement, int column)
{
    // The text is fetched before its length, so the byte count is that of this UTF-8 form.
    const unsigned char *text = sqlite3_column_text(statement, column);
    const int bytes = sqlite3_column_bytes(statement, column);
    if (isAscii(text, bytes))
        return QString::fromLatin1(reinterpret_cast<const char *>(text), bytes);
    // The UTF-16 form is asked for only after the UTF-8 bytes are used, because the conversion may
    // replace them; the byte count halves into QChars, so "Müller" in 12 bytes gives 6.
    const auto *utf16 = static_cast<const QChar *>(sqlite3_column_text16(statement, column));
    return QString(utf16, sqlite3_column_bytes16(statement, column) / qsizetype(sizeof(QChar)));
}

QVariant value(sqlite3_stmt *statement, int column)
{
    // The storage class of this row's value picks the QVariant type, so one column can give
    // different types row by row.
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return qlonglong(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT: return sqlite3_column_double(statement, column);
    // A NULL stays a null QVariant but carries the QString type.
    case SQLITE_NULL: return QVariant(QMetaType::fromType<QString>());
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, column)),
                          sqlite3_column_bytes(statement, column));
    default: return textValue(statement, column);
    }
}

// tail points just past the first statement; any non-blank text there is a second statement, as in
// "SELECT 1; SELECT 2", while a closing ";" leaves only blanks.
bool onlyBlanksFollow(const void *tail)
{
    return !tail || QString(static_cast<const QChar *>(tail)).trimmed().isEmpty();
}
} // namespace

RowsRead readRows(const QSqlDatabase &connection, const QString &sql, int maxRows, QSqlRecord &fields,
                  QList<QVariantList> &rows)
{
    // nullptr means the connection is not SQLite's, so the driver reads it.
    sqlite3 *db = handleOf(connection);
    if (!db)
        return RowsRead::LeftToDriver;
    sqlite3_stmt *prepared = nullptr;
    const void *tail = nullptr;
    // The length counts the terminating zero: "SELECT 1" has 8 characters and is passed as 18
    // bytes.
    const int compiled = sqlite3_prepare16_v2(db, sql.utf16(), int((sql.size() + 1) * sizeof(QChar)), &prepared, &tail);
    const Statement statement(prepared);
    // A text of only blanks or comments compiles to no statement, which is also left to the
    // driver.
    if (compiled != SQLITE_OK || !statement)
        return RowsRead::LeftToDriver;
    // Asked first: a writing statement must not reach the driver, which would run it.
    if (!sqlite3_stmt_readonly(prepared))
        return RowsRead::Writes;
    if (!onlyBlanksFollow(tail) || sqlite3_bind_parameter_count(prepared) != 0)
        return RowsRead::LeftToDriver;

    QSqlRecord record;
    const int columns = sqlite3_column_count(prepared);
    for (int i = 0; i < columns; ++i)
        record.append(QSqlField(fieldName(prepared, i)));
    QList<QVariantList> read;
    // The reservation is capped at 1024 rows so a large maxRows does not allocate that much up
    // front.
    if (maxRows > 0)
        read.reserve(qMin(maxRows, 1024));
    // A maxRows below 1 (0 or -1) reads until the engine reports the end.
    while (maxRows < 1 || read.size() < maxRows) {
        const int step = sqlite3_step(prepared);
        if (step == SQLITE_DONE)
            break;
        // A failing step returns before fields and rows are assigned, so the caller's lists stay
        // as they were.
        if (step != SQLITE_ROW)
            return RowsRead::LeftToDriver;
        QVariantList row;
        row.reserve(columns);
        for (int i = 0; i < columns; ++i)
            row.append(value(prepared, i));
        read.append(std::move(row));
    }
    fields = record;
    rows = std::move(read);
    return RowsRead::Read;
}

RowsRead RowCursor::open(const QSqlDatabase &connection, const QString &sql, QSqlRecord &fields)
{
    // Any earlier statement is finalized before a new one is compiled.
    close();
    sqlite3 *db = handleOf(connection);
    if (!db)
        return RowsRead::LeftToDriver;
    sqlite3_stmt *prepared = nullptr;
    const void *tail = nullptr;
    const int compiled = sqlite3_prepare16_v2(db, sql.utf16(), int((sql.size() + 1) * sizeof(QChar)), &prepared, &tail);
    Statement statement(prepared);
    if (compiled != SQLITE_OK || !statement)
        return RowsRead::LeftToDriver;
    if (!sqlite3_stmt_readonly(prepared))
        return RowsRead::Writes;
    if (!onlyBlanksFollow(tail) || sqlite3_bind_parameter_count(prepared) != 0)
        return RowsRead::LeftToDriver;
    QSqlRecord record;
    m_columns = sqlite3_column_count(prepared);
    for (int i = 0; i < m_columns; ++i)
        record.append(QSqlField(fieldName(prepared, i)));
    fields = record;
    // Ownership passes to the cursor only after every check; on each earlier return the Statement
    // finalizes it.
    m_statement = statement.release();
    return RowsRead::Read;
}

bool RowCursor::next(QVariantList &values)
{
    auto *statement = static_cast<sqlite3_stmt *>(m_statement);
    if (!statement)
        return false;
    const int step = sqlite3_step(statement);
    // At the end or on an error the statement is finalized at once, so later calls to next()
    // return false.
    if (step != SQLITE_ROW) {
        if (step != SQLITE_DONE)
            m_error = QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement)));
        close();
        return false;
    }
    values.clear();
    values.reserve(m_columns);
    for (int i = 0; i < m_columns; ++i)
        values.append(value(statement, i));
    return true;
}

// A limit below 1 steps to the end; with 950 rows left and a limit of 550, 550 are stepped and
// returned. The cursor is closed either way.
qint64 RowCursor::skip(qint64 limit)
{
    auto *statement = static_cast<sqlite3_stmt *>(m_statement);
    qint64 count = 0;
    while (statement && (limit < 1 || count < limit)) {
        const int step = sqlite3_step(statement);
        if (step != SQLITE_ROW) {
            if (step != SQLITE_DONE)
                m_error = QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement)));
            break;
        }
        ++count;
    }
    close();
    return count;
}

// Finalizing ends the statement's read of the database, and with the connection's last
// statement its snapshot.
void RowCursor::close()
{
    // Finalizing ends this statement's read of the database.
    if (m_statement)
        sqlite3_finalize(static_cast<sqlite3_stmt *>(m_statement));
    m_statement = nullptr;
}
} // namespace qv::sqlite
