#pragma once

#include <QFile>
#include <QStringList>

// The texts of the service's history log in `folder`, without their date and time; the
// lone blank line reads as the empty text.
inline QStringList historyTexts(const QString &folder)
{
    QFile f(folder + "mHistorie.txt");
    QStringList texts;
    if (!f.open(QIODevice::ReadOnly))
        return texts;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QString text = QString::fromUtf8(line).chopped(1);  // CR
        texts << (text == " " ? QString() : text.mid(20));       // date and time cut off
    }
    return texts;
}
