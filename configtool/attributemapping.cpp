#include "attributemapping.h"

#include <QRegularExpression>

namespace vundkfg {

QStringList mappingLines(const QString &stored)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\r|\n"));
    if (stored.isEmpty())
        return {};
    QStringList lines = stored.split(lineBreak);
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QString mappingText(const QStringList &lines)
{
    QString text;
    for (const QString &line : lines)
        text += line + QLatin1String("\r\n");
    return text;
}

QStringList withoutLine(QStringList lines, int row)
{
    if (row >= 0 && row < lines.size())
        lines.removeAt(row);
    return lines;
}

} // namespace vundkfg
