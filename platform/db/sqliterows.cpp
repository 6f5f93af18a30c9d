#include "sqliterows_p.h"

#include "sqlitefunctions_p.h"

#include <QSqlField>

#include <sqlite3.h>

#include <memory>

namespace qv::sqlite {

namespace {

struct Finalize
{
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// As the driver names a column: its name with every double quote taken out.
QString fieldName(sqlite3_stmt *statement, int column)
{
    return QString(reinterpret_cast<const QChar *>(sqlite3_column_name16(statement, column))).remove(u'"');
}

bool isAscii(const unsigned char *text, int bytes)
{
    unsigned char all = 0;
    for (int i = 0; i < bytes; ++i)
        all |= text[i];
    return all < 0x80;
}

// A text in ASCII is the same in every encoding; any other goes through the engine's own
// conversion to UTF-16, as with the driver, which keeps even malformed bytes as they were.
QVariant textValue(sqlite3_stmt *statement, int column)
{
    const unsigned char *text = sqlite3_column_text(statement, column);
    const int bytes = sqlite3_column_bytes(statement, column);
    if (isAscii(text, bytes))
        return QString::fromLatin1(reinterpret_cast<const char *>(text), bytes);
    const auto *utf16 = static_cast<const QChar *>(sqlite3_column_text16(statement, column));
    return QString(utf16, sqlite3_column_bytes16(statement, column) / qsizetype(sizeof(QChar)));
}

QVariant value(sqlite3_stmt *statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return qlonglong(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column);
    case SQLITE_NULL:
        return QVariant(QMetaType::fromType<QString>());
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char *>(sqlite3_column_blob(statement, column)),
                          sqlite3_column_bytes(statement, column));
    default:
        return textValue(statement, column);
    }
}

bool onlyBlanksFollow(const void *tail)
{
    return !tail || QString(static_cast<const QChar *>(tail)).trimmed().isEmpty();
}

} // namespace

RowsRead readRows(const QSqlDatabase &connection, const QString &sql, int maxRows, QSqlRecord &fields,
                  QList<QVariantList> &rows)
{
    sqlite3 *db = handleOf(connection);
    if (!db)
        return RowsRead::LeftToDriver;
    sqlite3_stmt *prepared = nullptr;
    const void *tail = nullptr;
    const int compiled = sqlite3_prepare16_v2(db, sql.utf16(), int((sql.size() + 1) * sizeof(QChar)), &prepared, &tail);
    const Statement statement(prepared);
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
    if (maxRows > 0)
        read.reserve(qMin(maxRows, 1024));
    while (maxRows < 1 || read.size() < maxRows) {
        const int step = sqlite3_step(prepared);
        if (step == SQLITE_DONE)
            break;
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

} // namespace qv::sqlite
