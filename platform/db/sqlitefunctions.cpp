#include "sqlitefunctions_p.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <array>


namespace qv::sqlite {

namespace {

// SQLite calls these for every row a condition such as UPPER(sn) LIKE ... looks at, so they
// map UTF-8 to UTF-8 directly. Whatever QString::fromUtf8 would treat specially (malformed
// bytes, surrogates, noncharacters, the byte order mark) goes the slow way through QString,
// so every input gives the same text as the plain QString mapping.

char32_t mapCodePoint(bool upper, char32_t c)
{
    // The Latin-1 letters (umlauts and accents) map by their 0x20 bit; × and ÷ stay,
    // ÿ and µ map outside Latin-1 and go to QChar like everything else.
    if (upper && c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return c - 0x20;
    if (!upper && c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 0x20;
    return upper ? QChar::toUpper(c) : QChar::toLower(c);
}

QByteArray mapViaQString(bool upper, const char *text, int bytes)
{
    QString output;
    const QString input = QString::fromUtf8(text, bytes);
    output.reserve(input.size());
    for (char32_t codePoint : input.toUcs4()) {
        const char32_t mapped = mapCodePoint(upper, codePoint);
        if (QChar::requiresSurrogates(mapped)) {
            output += QChar(QChar::highSurrogate(mapped));
            output += QChar(QChar::lowSurrogate(mapped));
        } else {
            output += QChar(char16_t(mapped));
        }
    }
    return output.toUtf8();
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the multi-byte sequence at s into c and returns its length; 0 when it is
// malformed or a code point the QString route treats specially.
int decodeMultiByte(const unsigned char *s, qsizetype remaining, char32_t &c)
{
    const unsigned char lead = s[0];
    int length;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, c = lead & 0x07;
    } else {
        return 0;
    }
    if (remaining < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if (!isContinuation(s[i]))
            return 0;
        c = (c << 6) | (s[i] & 0x3F);
    }
    const bool special = c < minimum || c > 0x10FFFF || QChar::isSurrogate(c) || c == 0xFEFF
                         || QChar::isNonCharacter(c);
    return special ? 0 : length;
}

int encodeUtf8(char32_t c, unsigned char *out)
{
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = 0xC0 | (c >> 6);
        out[1] = 0x80 | (c & 0x3F);
        return 2;
    }
    if (c < 0x10000) {
        out[0] = 0xE0 | (c >> 12);
        out[1] = 0x80 | ((c >> 6) & 0x3F);
        out[2] = 0x80 | (c & 0x3F);
        return 3;
    }
    out[0] = 0xF0 | (c >> 18);
    out[1] = 0x80 | ((c >> 12) & 0x3F);
    out[2] = 0x80 | ((c >> 6) & 0x3F);
    out[3] = 0x80 | (c & 0x3F);
    return 4;
}

// The mapping of every ASCII byte but the zero byte; 0 for the zero byte and for every
// byte from 0x80, which leave the inner loop below.
template <bool Upper>
constexpr std::array<unsigned char, 256> kAsciiMapping = [] {
    std::array<unsigned char, 256> table{};
    constexpr unsigned char first = Upper ? 'a' : 'A';
    for (unsigned c = 1; c < 0x80; ++c)
        table[c] = (c - first) < 26u ? (c ^ 0x20) : c;
    return table;
}();

// Writes the mapped text to out (room for 2 * bytes: no simple case mapping more than doubles
// a code point's UTF-8 length) and returns its length, or -1 when the QString route is needed.
// hasZero tells whether the text holds a zero byte. Runs of ASCII, the bulk of names, take
// the inner loop: one table look-up a byte tells both the mapped byte and whether to stop.
template <bool Upper>
qsizetype mapUtf8(const unsigned char *text, qsizetype bytes, unsigned char *out, bool &hasZero)
{
    const auto &ascii = kAsciiMapping<Upper>;
    const unsigned char *const end = text + bytes;
    unsigned char *o = out;
    while (text < end) {
        unsigned char mapped;
        while (text < end && (mapped = ascii[*text]) != 0) {
            *o++ = mapped;
            ++text;
        }
        if (text == end)
            break;
        if (*text == 0) {
            hasZero = true;
            *o++ = 0;
            ++text;
            continue;
        }
        char32_t c;
        const int length = decodeMultiByte(text, end - text, c);
        if (length == 0)
            return -1;
        o += encodeUtf8(mapCodePoint(Upper, c), o);
        text += length;
    }
    return o - out;
}

// A result handed over with its closing zero is marked as such, so that LIKE, which
// reads its arguments as zero-terminated texts, need not copy it once more to add one;
// a text with a zero byte inside keeps its length instead.
void resultText(sqlite3_context *context, const char *text, qsizetype bytes, bool hasZero, void (*release)(void *))
{
    if (!hasZero && bytes < 0x7fffffff)
        sqlite3_result_text(context, text, -1, release);
    else
        sqlite3_result_text64(context, text, sqlite3_uint64(bytes), release, SQLITE_UTF8);
}

template <bool Upper>
void mapCase(sqlite3_context *context, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto *text = sqlite3_value_text(argv[0]);
    const int bytes = sqlite3_value_bytes(argv[0]);
    constexpr qsizetype stackBytes = 512;
    unsigned char stackBuffer[stackBytes];
    const qsizetype room = 2 * qsizetype(bytes) + 1;
    unsigned char *out = room <= stackBytes
                             ? stackBuffer
                             : static_cast<unsigned char *>(sqlite3_malloc64(room));
    if (!out) {
        sqlite3_result_error_nomem(context);
        return;
    }
    bool hasZero = false;
    const qsizetype written = mapUtf8<Upper>(text, bytes, out, hasZero);
    if (written >= 0) {
        out[written] = 0;
        const auto *result = reinterpret_cast<const char *>(out);
        resultText(context, result, written, hasZero, out == stackBuffer ? SQLITE_TRANSIENT : sqlite3_free);
        return;
    }
    if (out != stackBuffer)
        sqlite3_free(out);
    const QByteArray utf8 = mapViaQString(Upper, reinterpret_cast<const char *>(text), bytes);
    resultText(context, utf8.constData(), utf8.size(), utf8.contains('\0'), SQLITE_TRANSIENT);
}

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
    return sqlite3_create_function_v2(db, "upper", 1, flags, nullptr, &mapCase<true>,
                                      nullptr, nullptr, nullptr) == SQLITE_OK
           && sqlite3_create_function_v2(db, "lower", 1, flags, nullptr, &mapCase<false>,
                                         nullptr, nullptr, nullptr) == SQLITE_OK;
}

void configureProcess()
{
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    Q_UNUSED(configured);
}

void setTemporaryFolder(const QString &folder)
{
    configureProcess();  // the allocation below starts the engine
    char *previous = sqlite3_temp_directory;
    sqlite3_temp_directory = folder.isEmpty() ? nullptr
                                              : sqlite3_mprintf("%s", folder.toUtf8().constData());
    sqlite3_free(previous);
}

} // namespace qv::sqlite
