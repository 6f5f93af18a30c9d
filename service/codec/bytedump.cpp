/*
 * Decides whether received bytes can be shown as text, meaning valid UTF-8 with no control
 * character, and writes the "#$hh" escaped form otherwise.
 */
#include "bytedump_p.h"

#include <QStringDecoder>

bool IsBinaryString(const QByteArray &bytes)
{
    for (char c : bytes) {
        const auto b = quint8(c);
        if (b < 0x20 || b == 0x7F)
            return true;
    }
    // Stateless decoding keeps nothing between calls, so the result depends on these bytes alone.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    return decoder.hasError();
}

QString DumpExStr(const QByteArray &bytes)
{
    QString result;
    result.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = quint8(c);
        if (b >= 0x20 && b < 0x7F && b != '#')
            result += QChar(b);
        else
            result += QStringLiteral("#$%1").arg(b, 2, 16, QChar('0')).toUpper();
    }
    return result;
}
