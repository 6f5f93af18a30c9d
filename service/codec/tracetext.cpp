/*
 * Escapes control characters for the traces in three forms. TraceShown works on a QString and
 * writes C0, DEL and C1 controls as \xNN. TraceShownBytes checks each UTF-8 sequence by hand,
 * passes valid ones through TraceShown and escapes every other byte alone. TraceLineUtf8 works on
 * the UTF-8 encoding of a line and escapes the same controls except CR, LF and tab. TraceShown and
 * TraceLineUtf8 first look for the first character that needs escaping and return the input as it
 * is if there is none.
 */
#include "tracetext.h"

namespace {

bool isControl(char32_t c)
{
    // C0 is below 0x20, then DEL at 0x7F and C1 from 0x80 to 0x9F; U+00A0 is the first printable
    // character above them.
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// Only the low eight bits are written, so callers pass codes below 0x100.
void appendEscape(QString &out, uint code)
{
    static const char digits[] = "0123456789ABCDEF";
    out += QLatin1String("\\x");
    out += QLatin1Char(digits[(code >> 4) & 0xF]);
    out += QLatin1Char(digits[code & 0xF]);
}

void appendEscape(QByteArray &out, uint code)
{
    static const char digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += digits[(code >> 4) & 0xF];
    out += digits[code & 0xF];
}

// The length of the valid UTF-8 sequence at i, or 0.
qsizetype utf8SequenceAt(const QByteArray &bytes, qsizetype i)
{
    // Casting to quint8 makes the comparisons with 0x80 and above work whether char is signed or
    // not.
    const auto at = [&bytes](qsizetype k) { return quint8(bytes.at(k)); };
    const quint8 b = at(i);
    if (b < 0x80)
        return 1;
    qsizetype length = 0;
    // Narrowing the second byte's range for E0, ED, F0 and F4 rejects overlong forms, surrogates
    // and code points above U+10FFFF.
    quint8 low = 0x80, high = 0xBF; // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        // C0, C1, F5 to FF and bare continuation bytes cannot start a valid sequence.
        return 0;
    }
    // A sequence cut off by the end of the bytes counts as invalid, so "\xC3" alone gives "\xC3"
    // escaped.
    if (i + length > bytes.size())
        return 0;
    if (at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (qsizetype k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF)
            return 0;
    }
    return length;
}
} // namespace

QString TraceShown(const QString &text)
{
    qsizetype first = 0;
    while (first < text.size() && !isControl(text.at(first).unicode()))
        ++first;
    if (first == text.size())
        return text;
    QString shown = text.left(first);
    // The extra room is for a few escapes, each turning one character into four.
    shown.reserve(text.size() + 16);
    for (qsizetype i = first; i < text.size(); ++i) {
        // Surrogate halves are not controls and are copied one by one, so pairs stay whole.
        const char16_t c = text.at(i).unicode();
        if (isControl(c))
            appendEscape(shown, c);
        else
            shown += QChar(c);
    }
    return shown;
}

QString TraceShownBytes(const QByteArray &bytes)
{
    QString shown;
    shown.reserve(bytes.size());
    qsizetype i = 0;
    while (i < bytes.size()) {
        const qsizetype length = utf8SequenceAt(bytes, i);
        // Only the offending byte is escaped, and the scan restarts at the next byte; "a\xff\x80z"
        // becomes a, two escapes, z.
        if (length == 0) {
            appendEscape(shown, quint8(bytes.at(i)));
            ++i;
            continue;
        }
        // Each sequence is decoded on its own, so C2 9B becomes U+009B and TraceShown then escapes
        // it as \x9B.
        shown += TraceShown(QString::fromUtf8(bytes.constData() + i, length));
        i += length;
    }
    return shown;
}

QByteArray TraceLineUtf8(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    // In UTF-8 a C0 control or DEL is one byte of its own, a C1 control is C2 80 to
    // C2 9F; 0xFF never stands in it (a lone surrogate becomes a replacement mark).
    const auto unsafeAt = [&utf8](qsizetype i) {
        const quint8 b = quint8(utf8.at(i));
        if (b < 0x20)
            return b != '\r' && b != '\n' && b != '\t';
        if (b == 0x7F)
            return true;
        // A C1 control appears as C2 followed by 80 to 9F; the size check keeps the look at the
        // next byte in range.
        return b == 0xC2 && i + 1 < utf8.size() && quint8(utf8.at(i + 1)) < 0xA0;
    };
    qsizetype first = 0;
    while (first < utf8.size() && !unsafeAt(first))
        ++first;
    if (first == utf8.size())
        return utf8;
    QByteArray shown = utf8.left(first);
    shown.reserve(utf8.size() + 16);
    for (qsizetype i = first; i < utf8.size(); ++i) {
        if (!unsafeAt(i)) {
            shown += utf8.at(i);
        } else if (quint8(utf8.at(i)) == 0xC2) {
            // The escape shows the code point, which is the second byte, and skips it; C2 85
            // becomes \x85.
            appendEscape(shown, quint8(utf8.at(i + 1)));
            ++i;
        } else {
            appendEscape(shown, quint8(utf8.at(i)));
        }
    }
    return shown;
}
