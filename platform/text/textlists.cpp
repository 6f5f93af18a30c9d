/*
 * Plain text helpers: splitting memo text into lines, looking up a name in a list with letter case
 * ignored, and building the not-an-integer message.
 */
#include "textlists.h"

#include <QRegularExpression>

namespace qv::text {

QStringList memoLines(const QString &memo)
{
    // CR LF comes first so that the pair counts as one line end. The static pattern is compiled
    // once.
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\n|\r"));
    QStringList lines = memo.split(lineEnd);
    // Only one trailing empty piece is removed, so "a\r\n\r\n" keeps an empty second line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

qsizetype indexOfIgnoringCase(const QStringList &list, const QString &name)
{
    // A linear scan, so the lowest matching index is returned when a name occurs in several cases.
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list.at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

QString notAnIntegerText(const QString &text)
{
    return QStringLiteral("'%1' ist kein gültiger Integerwert").arg(text);
}
} // namespace qv::text
