#include "attributemapping.h"

namespace vundkfg {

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
