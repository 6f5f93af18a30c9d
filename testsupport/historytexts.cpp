/*
 * Reads the history log in a folder into one string per non-empty line, stripping the CR and the
 * 20-character stamp from each.
 */
#include "historytexts.h"

#include <QDir>
#include <QFile>

namespace qv::testing {

QStringList historyTexts(const QString &folder)
{
    QFile f(QDir(folder).filePath(QStringLiteral("mHistorie.txt")));
    QStringList texts;
    if (!f.open(QIODevice::ReadOnly))
        return texts;
    // "dd.mm.yyyy hh:mm:ss " before each text, CR LF after it.
    constexpr int kStampLength = 20;
    for (QByteArray line : f.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.endsWith('\r'))
            line.chop(1);
        // Any other line shorter than the stamp yields an empty text, since mid(20) then returns
        // nothing.
        texts << (line == " " ? QString() : QString::fromUtf8(line.mid(kStampLength)));
    }
    return texts;
}
} // namespace qv::testing
