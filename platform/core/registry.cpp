/*
 * Maps registry key paths to ".reg" text files below a root folder, parses the one section naming
 * the key into a table of typed values, and answers string and integer reads from that table.
 * openKeyReadOnly is the only method that fills the table, and it changes the open state only
 * after the whole file has parsed. Parsing runs in three steps: decodeFile picks the text
 * encoding, joinedLines merges continued lines, and the main loop matches the header, section
 * brackets and name=data lines. writeRegistryKeyFile writes the same format in UTF-8, so its files
 * read back through openKeyReadOnly.
 */
#include "registry.h"

#include "qvexception.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringConverter>

namespace qv {

namespace {

// Must equal, with case, the first line that is neither blank nor a ';' comment.
const QString kHeader = QStringLiteral("Windows Registry Editor Version 5.00");
// Every section name is this root plus a backslash and the normalised key path.
const QString kRootName = QStringLiteral("HKEY_LOCAL_MACHINE");

// Accepts either slash style and strips outer separators, so "/SOFTWARE/Quorvalis\\" becomes
// "SOFTWARE\\Quorvalis" and neither the file path nor the section name gets an empty component.
QString normalisedKey(const QString &keyPath)
{
    QString key = keyPath;
    key.replace(QLatin1Char('/'), QLatin1Char('\\'));
    while (key.startsWith(QLatin1Char('\\')))
        key.remove(0, 1);
    while (key.endsWith(QLatin1Char('\\')))
        key.chop(1);
    return key;
}

// Regedit writes UTF-16 with a byte-order mark; hand-written files are mostly UTF-8.
QString decodeFile(const QByteArray &bytes)
{
    // Only a byte-order mark is recognised; a file without one is decoded as UTF-8.
    auto encoding = QStringConverter::encodingForData(bytes);
    QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
    QString text = decoder.decode(bytes);
    // A leading U+FEFF left in the text would stop the exact header comparison from matching.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

// Parses a quoted string starting at text[pos] == '"'; pos ends after the closing quote.
bool parseQuoted(const QString &text, qsizetype &pos, QString &out)
{
    if (pos >= text.size() || text[pos] != QLatin1Char('"'))
        return false;
    ++pos;
    out.clear();
    while (pos < text.size()) {
        QChar c = text[pos++];
        if (c == QLatin1Char('"'))
            return true;
        if (c == QLatin1Char('\\')) {
            if (pos >= text.size())
                return false;
            out += text[pos++];
        } else {
            out += c;
        }
    }
    return false;
}

// Trimmed lines; a line ending in a backslash (binary data) continues on the next one.
// A string value always ends in its closing quote, so it never continues.
QStringList joinedLines(const QString &text)
{
    QStringList result;
    QString pending;
    // Trimming also drops the '\r' of CRLF endings. A line "hex:01,02,\" followed by "  03" joins
    // to "hex:01,02,03".
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        QString line = pending + raw.trimmed();
        pending.clear();
        if (line.endsWith(QLatin1Char('\\'))) {
            pending = line.chopped(1);
            continue;
        }
        result << line;
    }
    // A continuation on the very last line is still kept as a line.
    if (!pending.isEmpty())
        result << pending;
    return result;
}

QString quoted(const QString &value)
{
    QString escaped = value;
    // Backslashes are doubled before quotes are escaped; in the other order, the backslash added
    // before each quote would be doubled as well. For example, C:\x "y" becomes "C:\\x \"y\"".
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}
} // namespace

QString Registry::rootFolder()
{
    const QString root = qEnvironmentVariable("QUORVALIS_REGISTRY_ROOT");
    // An unset or empty variable both select the default folder.
    return root.isEmpty() ? QStringLiteral("/etc/quorvalis/registry") : root;
}

QString Registry::keyFilePath(const QString &keyPath)
{
    QString relative = normalisedKey(keyPath);
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // "SOFTWARE\\Quorvalis" becomes <root>/SOFTWARE/Quorvalis.reg.
    return QDir(rootFolder()).filePath(relative + QStringLiteral(".reg"));
}

bool Registry::keyExists(const QString &keyPath) const
{
    // Only a regular file counts; a folder with that name does not.
    return QFileInfo(keyFilePath(keyPath)).isFile();
}

bool Registry::openKeyReadOnly(const QString &keyPath)
{
    // Closing first means any failed return below leaves the object closed, with no values.
    closeKey();
    QFile file(keyFilePath(keyPath));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QStringList lines = joinedLines(decodeFile(file.readAll()));

    const QString wantedSection = kRootName + QLatin1Char('\\') + normalisedKey(keyPath);
    bool headerSeen = false;
    bool inKey = false;
    bool sectionSeen = false;
    QHash<QString, Value> values;
    for (const QString &line : lines) {
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (!headerSeen) {
            if (line != kHeader)
                return false;
            headerSeen = true;
            continue;
        }
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']')))
                return false;
            const QString section = line.mid(1, line.size() - 2);
            // Section names compare without case. Lines in other sections are skipped unparsed,
            // and a repeated matching section adds to the same table.
            inKey = section.compare(wantedSection, Qt::CaseInsensitive) == 0;
            sectionSeen = sectionSeen || inKey;
            continue;
        }
        if (!inKey)
            continue;
        qsizetype pos = 0;
        QString name;
        if (line.startsWith(QLatin1Char('@'))) {
            // A name of '@' is stored under the empty name.
            pos = 1; // the key's default value: kept under the empty name
        } else if (!parseQuoted(line, pos, name)) {
            return false;
        }
        if (pos >= line.size() || line[pos] != QLatin1Char('='))
            return false;
        ++pos;
        const QString data = line.mid(pos);
        Value value;
        if (data.startsWith(QLatin1Char('"'))) {
            qsizetype valuePos = pos;
            QString text;
            // Nothing may follow the closing quote, so an unterminated string such as "A"="x fails
            // the whole open.
            if (!parseQuoted(line, valuePos, text) || valuePos != line.size())
                return false;
            value.type = ValueType::String;
            value.text = text;
        } else if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
            bool ok = false;
            const QString digits = data.mid(6);
            // Exactly eight hex digits are required: "dword:00003039" gives 12345, while
            // "dword:12" fails.
            value.number = digits.toUInt(&ok, 16);
            if (!ok || digits.size() != 8)
                return false;
            value.type = ValueType::Dword;
        } else if (data == QLatin1String("-")) {
            // A '-' value is skipped and does not remove an entry inserted earlier.
            continue; // a deleted value
        } else {
            // Other data, such as hex:..., is kept so valueExists finds it, but both typed reads
            // reject it.
            value.type = ValueType::Other;
        }
        // Stored lower-cased; a later line with the same name replaces the earlier one.
        values.insert(name.toLower(), value);
    }
    // An empty file fails here, as does a file whose sections never name the key.
    if (!headerSeen || !sectionSeen)
        return false;
    m_values = values;
    m_open = true;
    m_currentPath = normalisedKey(keyPath);
    return true;
}

void Registry::closeKey()
{
    m_open = false;
    m_currentPath.clear();
    m_values.clear();
}

const Registry::Value *Registry::find(const QString &name) const
{
    // The returned pointer refers into m_values and holds only until the next open or close.
    auto it = m_values.constFind(name.toLower());
    return it == m_values.constEnd() ? nullptr : &it.value();
}

bool Registry::valueExists(const QString &name) const
{
    return find(name) != nullptr;
}

QString Registry::readString(const QString &name) const
{
    const Value *value = find(name);
    // A missing value reads as a null QString rather than raising an error.
    if (!value)
        return QString();
    if (value->type != ValueType::String)
        throw RegistryError(name, QStringLiteral("Invalid data type for '%1'").arg(name));
    return value->text;
}

int Registry::readInteger(const QString &name) const
{
    const Value *value = find(name);
    if (!value)
        throw RegistryError(name, QStringLiteral("Registry value '%1' does not exist").arg(name));
    if (value->type != ValueType::Dword)
        throw RegistryError(name, QStringLiteral("Invalid data type for '%1'").arg(name));
    // The unsigned value is cast, so ffffffff reads as -1.
    return int(value->number);
}

bool writeRegistryKeyFile(const QString &filePath, const QString &keyPath,
                          const QList<QPair<QString, QVariant>> &values)
{
    // Header, a blank line and the section line, all with LF endings; the value names keep their
    // case.
    QString text = kHeader + QStringLiteral("\n\n[") + kRootName + QLatin1Char('\\') + normalisedKey(keyPath)
                   + QStringLiteral("]\n");
    for (const auto &[name, value] : values) {
        text += quoted(name) + QLatin1Char('=');
        if (value.typeId() == QMetaType::QString)
            text += quoted(value.toString());
        else
            text += QStringLiteral("dword:%1").arg(quint32(value.toLongLong()), 8, 16, QLatin1Char('0'));
        text += QLatin1Char('\n');
    }
    // Creates missing parent folders, because QSaveFile does not.
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text.toUtf8());
    // QSaveFile writes to a temporary file; commit replaces the target only if every write
    // succeeded, and otherwise returns false.
    return file.commit();
}
} // namespace qv
