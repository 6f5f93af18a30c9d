/*
 * Reads and writes the four database login values in a small INI format. load starts from defaults
 * and overrides only the keys it finds under [Database]; it uses its own line parser, and key
 * names are matched without regard to case. writeFile writes the same format through QSaveFile
 * with owner-only permissions, so load can read it back unchanged.
 */
#include "dbsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace qv {

namespace {

// Our own small INI reader: QSettings would treat ';', '#' and backslashes in a password
// as syntax. A value is the text after the first '=', trimmed; a value in double quotes
// keeps its spaces.
QString unquoted(const QString &value)
{
    // Only a pair of quotes that encloses the whole value is removed: "  pw " keeps its blanks,
    // and a single " stays as it is.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        return value.mid(1, value.size() - 2);
    return value;
}

void applyLine(DbLoginSettings &settings, const QString &key, const QString &value)
{
    // Unknown keys are ignored; when a key repeats, its last line wins.
    if (key.compare(QLatin1String("DbTablePassword"), Qt::CaseInsensitive) == 0)
        settings.tablePassword = value;
    else if (key.compare(QLatin1String("DbRemoteUser"), Qt::CaseInsensitive) == 0)
        settings.remoteUser = value;
    else if (key.compare(QLatin1String("DbRemotePassword"), Qt::CaseInsensitive) == 0)
        settings.remotePassword = value;
    else if (key.compare(QLatin1String("DbEncryptionPassword"), Qt::CaseInsensitive) == 0)
        settings.encryptionPassword = value;
}
} // namespace

DbLoginSettings DbLoginSettings::defaults()
{
    return {QStringLiteral("plovardunkesti"), QStringLiteral("Vund"), QStringLiteral("Korb#5817"),
            QStringLiteral("quinbramtol")};
}

QString DbLoginSettings::configPath()
{
    const QString path = qEnvironmentVariable("QUORVALIS_CONFIG");
    // An empty environment variable counts as unset.
    return path.isEmpty() ? QStringLiteral("/etc/quorvalis/vund.conf") : path;
}

DbLoginSettings DbLoginSettings::load()
{
    return load(configPath());
}

DbLoginSettings DbLoginSettings::load(const QString &filePath)
{
    DbLoginSettings settings = defaults();
    QFile file(filePath);
    // A file that is missing or unreadable leaves every value at its default, without an error.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return settings;
    bool inDatabase = false;
    const QString text = QString::fromUtf8(file.readAll());
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // Only whole lines are comments, so a ';' or '#' inside a value belongs to the value.
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // Any other section stops reading until the next [Database] header.
            inDatabase =
                line.mid(1, line.size() - 2).trimmed().compare(QLatin1String("Database"), Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // A line without '=', or with '=' as its first character, has no key and is skipped.
        if (!inDatabase || eq <= 0)
            continue;
        // The line is split at the first '=', so any '=' inside a password stays in the value.
        applyLine(settings, line.left(eq).trimmed(), unquoted(line.mid(eq + 1).trimmed()));
    }
    return settings;
}

bool DbLoginSettings::writeFile(const QString &filePath, const DbLoginSettings &settings)
{
    auto line = [](const char *key, const QString &value) {
        // Quotes are added when trimming would change the value, or when load would strip an outer
        // pair. For example, " a" is written as " a" in quotes, and "x" with its own quotes is
        // written as ""x"", which loads back as "x".
        const bool needsQuotes =
            value != value.trimmed() || (value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')));
        return QString::fromLatin1(key) + QLatin1Char('=')
               + (needsQuotes ? QLatin1Char('"') + value + QLatin1Char('"') : value) + QLatin1Char('\n');
    };
    const QString text = QStringLiteral("[Database]\n") + line("DbTablePassword", settings.tablePassword)
                         + line("DbRemoteUser", settings.remoteUser) + line("DbRemotePassword", settings.remotePassword)
                         + line("DbEncryptionPassword", settings.encryptionPassword);
    // The parent directory is created first so that QSaveFile can place its temporary file beside
    // the target.
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the old file in place.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Owner only, before any secret is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(text.toUtf8());
    if (!file.commit())
        return false;
    // The permissions are applied again to the committed file at the target path.
    return QFile::setPermissions(filePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
} // namespace qv
