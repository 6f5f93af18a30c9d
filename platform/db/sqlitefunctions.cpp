#include "sqlitefunctions_p.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

namespace qv::sqlite {

namespace {

template <char32_t (*Map)(char32_t)>
void mapCase(sqlite3_context *context, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const int bytes = sqlite3_value_bytes(argv[0]);
    const QString input = QString::fromUtf8(text, bytes);
    QString output;
    output.reserve(input.size());
    for (char32_t codePoint : input.toUcs4()) {
        const char32_t mapped = Map(codePoint);
        if (QChar::requiresSurrogates(mapped)) {
            output += QChar(QChar::highSurrogate(mapped));
            output += QChar(QChar::lowSurrogate(mapped));
        } else {
            output += QChar(char16_t(mapped));
        }
    }
    const QByteArray utf8 = output.toUtf8();
    sqlite3_result_text(context, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

char32_t toUpper(char32_t c) { return QChar::toUpper(c); }
char32_t toLower(char32_t c) { return QChar::toLower(c); }

sqlite3 *handleOf(const QSqlDatabase &connection)
{
    const QVariant handle = connection.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

} // namespace

bool registerUnicodeCaseFunctions(const QSqlDatabase &connection)
{
    sqlite3 *db = handleOf(connection);
    if (!db)
        return false;
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    return sqlite3_create_function_v2(db, "upper", 1, flags, nullptr, &mapCase<toUpper>,
                                      nullptr, nullptr, nullptr) == SQLITE_OK
           && sqlite3_create_function_v2(db, "lower", 1, flags, nullptr, &mapCase<toLower>,
                                         nullptr, nullptr, nullptr) == SQLITE_OK;
}

void setTemporaryFolder(const QString &folder)
{
    char *previous = sqlite3_temp_directory;
    sqlite3_temp_directory = folder.isEmpty() ? nullptr
                                              : sqlite3_mprintf("%s", folder.toUtf8().constData());
    sqlite3_free(previous);
}

} // namespace qv::sqlite
