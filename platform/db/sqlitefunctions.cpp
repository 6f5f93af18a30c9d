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

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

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
    const bool special =
        c < minimum || c > 0x10FFFF || QChar::isSurrogate(c) || c == 0xFEFF || QChar::isNonCharacter(c);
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

// The letters from U+00C0 to U+00FF (umlauts, accents, ß), whose UTF-8 form starts with
// 0xC3, map within that range: this gives the second byte of the mapped letter, or -1 for
// anything else and for ÿ, whose capital lies outside Latin-1. The same mapping as
// mapCodePoint, without decoding and encoding.
template <bool Upper>
int mapLatin1Letter(const unsigned char *text, const unsigned char *end)
{
    if (text[0] != 0xC3 || end - text < 2 || !isContinuation(text[1]))
        return -1;
    const unsigned char second = text[1]; // U+00C0 + (second - 0x80)
    if (Upper) {
        if (second == 0xBF)
            return -1;
        return second >= 0xA0 && second != 0xB7 ? second - 0x20 : second;
    }
    return second <= 0x9E && second != 0x97 ? second + 0x20 : second;
}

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
        if (const int mapped = mapLatin1Letter<Upper>(text, end); mapped >= 0) {
            *o++ = 0xC3;
            *o++ = static_cast<unsigned char>(mapped);
            text += 2;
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
    unsigned char *out = room <= stackBytes ? stackBuffer : static_cast<unsigned char *>(sqlite3_malloc64(room));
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

// ---- LIKE ----
// The two-argument LIKE of every search row, with the engine's own rules: letter case is
// ignored for ASCII letters only, "%" matches any run of characters and "_" one character,
// there is no escape character, a blob on either side never matches, and a pattern longer
// than the connection's limit is an error. Characters are read as the engine reads them:
// a lead byte takes every continuation byte after it, and what decodes to an ASCII value,
// a surrogate, U+FFFE or U+FFFF reads as U+FFFD; a stray byte from 0x80 is a character of
// its own. Both texts end at their first zero byte.

enum class Match { Yes, No, NotAfterWildcard };

// The bits that a lead byte from 0xC0 contributes to its code point.
constexpr unsigned char kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

inline quint32 readCharacter(const unsigned char *&z)
{
    quint32 c = *z++;
    if (c >= 0xC0) {
        c = kLeadBits[c - 0xC0];
        while ((*z & 0xC0) == 0x80)
            c = (c << 6) + (0x3F & *z++);
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE)
            c = 0xFFFD;
    }
    return c;
}

inline quint32 lowerAscii(quint32 c)
{
    return c - 'A' < 26u ? c + ('a' - 'A') : c;
}

inline quint32 upperAscii(quint32 c)
{
    return c - 'a' < 26u ? c - ('a' - 'A') : c;
}

// After a "%": tries every place of the text where the character after it occurs.
Match matchLike(const unsigned char *pattern, const unsigned char *text);

Match matchAfterWildcard(quint32 c, const unsigned char *pattern, const unsigned char *text)
{
    if (c < 0x80) {
        const unsigned char upper = upperAscii(c);
        const unsigned char lower = lowerAscii(c);
        while (true) {
            while (*text != 0 && *text != upper && *text != lower)
                ++text;
            if (*text == 0)
                break;
            const Match match = matchLike(pattern, ++text);
            if (match != Match::No)
                return match;
        }
    } else {
        quint32 other;
        while ((other = readCharacter(text)) != 0) {
            if (other != c)
                continue;
            const Match match = matchLike(pattern, text);
            if (match != Match::No)
                return match;
        }
    }
    return Match::NotAfterWildcard;
}

Match matchLike(const unsigned char *pattern, const unsigned char *text)
{
    quint32 c;
    while ((c = readCharacter(pattern)) != 0) {
        if (c == '%') {
            while ((c = readCharacter(pattern)) == '%' || c == '_') {
                if (c == '_' && readCharacter(text) == 0)
                    return Match::NotAfterWildcard;
            }
            if (c == 0)
                return Match::Yes;
            return matchAfterWildcard(c, pattern, text);
        }
        const quint32 other = readCharacter(text);
        if (c == other)
            continue;
        if (c < 0x80 && other < 0x80 && lowerAscii(c) == lowerAscii(other))
            continue;
        if (c == '_' && other != 0)
            continue;
        return Match::No;
    }
    return *text == 0 ? Match::Yes : Match::No;
}

// like(pattern, text), which "text LIKE pattern" calls.
void like(sqlite3_context *context, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB) {
        sqlite3_result_int(context, 0);
        return;
    }
    const int patternBytes = sqlite3_value_bytes(argv[0]);
    if (patternBytes > sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    const unsigned char *pattern = sqlite3_value_text(argv[0]);
    const unsigned char *text = sqlite3_value_text(argv[1]);
    if (!pattern || !text)
        return;
    // Most rows differ from the pattern in their first character already.
    const unsigned char first = pattern[0];
    if (first < 0x80 && first != '%' && first != '_' && first != 0 && text[0] < 0x80
        && lowerAscii(first) != lowerAscii(text[0])) {
        sqlite3_result_int(context, 0);
        return;
    }
    sqlite3_result_int(context, matchLike(pattern, text) == Match::Yes);
}
} // namespace

sqlite3 *handleOf(const QSqlDatabase &connection)
{
    const QVariant handle = connection.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

bool registerUnicodeCaseFunctions(const QSqlDatabase &connection)
{
    sqlite3 *db = handleOf(connection);
    if (!db)
        return false;
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    return sqlite3_create_function_v2(db, "upper", 1, flags, nullptr, &mapCase<true>, nullptr, nullptr, nullptr)
               == SQLITE_OK
           && sqlite3_create_function_v2(db, "lower", 1, flags, nullptr, &mapCase<false>, nullptr, nullptr, nullptr)
                  == SQLITE_OK;
}

bool registerLike(const QSqlDatabase &connection)
{
    sqlite3 *db = handleOf(connection);
    // Not deterministic, as the engine's own LIKE is not: statements are planned as before.
    return db
           && sqlite3_create_function_v2(db, "like", 2, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr, &like, nullptr,
                                         nullptr, nullptr)
                  == SQLITE_OK;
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
    configureProcess(); // the allocation below starts the engine
    char *previous = sqlite3_temp_directory;
    sqlite3_temp_directory = folder.isEmpty() ? nullptr : sqlite3_mprintf("%s", folder.toUtf8().constData());
    sqlite3_free(previous);
}
} // namespace qv::sqlite
