/*
 * Looks up a password in PostgreSQL's password file. The file is refused when group or others have
 * any access to it; otherwise it is read line by line. Each line is split into fields with
 * passFileFields, and the first line whose host, port, database and user fields equal the request
 * or are "*" supplies the password.
 */
#include "pgpassfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace qv {

namespace {

// The five fields of a line, backslashes resolved; fewer when the line is not one.
QStringList passFileFields(const QString &line)
{
    // After the fifth field, colons stay in the password: "h:5432:db:u:a:b" gives the password
    // "a:b". An escaped colon, as in a\:b, stays within its field, and a lone trailing backslash
    // is kept.
    QStringList fields{QString()};
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('\\') && i + 1 < line.size())
            fields.last() += line.at(++i);
        else if (c == QLatin1Char(':') && fields.size() < 5)
            fields << QString();
        else
            fields.last() += c;
    }
    return fields;
}

bool fieldMatches(const QString &field, const QString &value)
{
    return field == QLatin1String("*") || field == value;
}
} // namespace

QString pgPassFilePath()
{
    const QString named = qEnvironmentVariable("PGPASSFILE");
    return named.isEmpty() ? QDir::home().filePath(QStringLiteral(".pgpass")) : named;
}

QString pgPassFilePassword(const QString &host, int port, const QString &database, const QString &user)
{
    QFile file(pgPassFilePath());
    const QFileDevice::Permissions othersMayRead =
        QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
    // Any group or other read or write bit makes the file unusable, and the result is empty.
    if (!QFileInfo(file).isFile() || (file.permissions() & othersMayRead) || !file.open(QIODevice::ReadOnly))
        return QString();
    const QString wanted[4] = {host, QString::number(port), database, user};
    while (!file.atEnd()) {
        // Every '\r' is removed so that files with CRLF line ends match too.
        const QString line = QString::fromUtf8(file.readLine()).remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
        if (line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = passFileFields(line);
        // Blank lines, and any line that does not split into exactly five fields, are skipped.
        if (fields.size() != 5)
            continue;
        bool matches = true;
        for (int i = 0; i < 4 && matches; ++i)
            matches = fieldMatches(fields.at(i), wanted[i]);
        if (matches)
            return fields.at(4);
    }
    return QString();
}
} // namespace qv
