#include "historylog.h"

#include "datetimetext.h"
#include "reporting.h"

#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace historylog {

namespace {
// The main thread and the service thread both write; one line at a time.
std::mutex writeMutex;
}

QByteArray formatLine(const QString &text, const QDateTime &now)
{
    if (text.isEmpty())
        return QByteArrayLiteral(" \r\n");
    return (qv::text::dateTimeText(now) + QLatin1Char(' ') + text + QStringLiteral("\r\n")).toUtf8();
}

void append(const QString &folder, const QString &text, const QDateTime &now)
{
    try {
        const QByteArray line = formatLine(text, now);
        const QString path = folder + QLatin1String(FileName);
        std::lock_guard lock(writeMutex);
        if (QFileInfo(path).size() > HistoryLimit) {
            // A move that fails (a file of that day exists) leaves the file to grow;
            // the move is tried again before the next line.
            QFile::rename(path, folder + now.toString(QStringLiteral("yyMMdd")) + QLatin1String(FileName));
        }
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return; // the line is lost, as it always was when the file is locked or missing
        file.write(line);
        file.close();
    } catch (const std::exception &e) {
        qv::reportException(e, QStringLiteral("WriteToHistory"));
    }
}
}

namespace historylog {

namespace {
// Set while the main thread builds or frees the modules, read by both threads.
std::mutex sourceMutex;
std::function<QString()> folderSource;
std::function<QStringList *()> startLineSource;
}

void setFolderSource(std::function<QString()> source)
{
    std::lock_guard lock(sourceMutex);
    folderSource = std::move(source);
}

void write(const QString &text)
{
    QString folder;
    {
        std::lock_guard lock(sourceMutex);
        if (folderSource)
            folder = folderSource();
    }
    append(folder, text);
}

void setStartLineSource(std::function<QStringList *()> source)
{
    std::lock_guard lock(sourceMutex);
    startLineSource = std::move(source);
}

void addStartLine(const QString &line)
{
    std::lock_guard lock(sourceMutex);
    if (QStringList *buffer = startLineSource ? startLineSource() : nullptr)
        buffer->append(line);
}
}
