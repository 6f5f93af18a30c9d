#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

// The history log of VundSrv, below the service object and the modules that write it.
// The file is opened, appended to and closed for every line; it is moved aside as
// "yymmdd" + "mHistorie.txt" once it holds more than HistoryLimit bytes.
//
// Two things come from above, each registered by its owner when it is made: the folder
// (the database module's registry read names it) and the start-line buffer (the service
// object keeps lines there until that folder is known).
namespace historylog {

inline constexpr const char *FileName = "mHistorie.txt";
inline constexpr qint64 HistoryLimit = 1000000;

// The bytes of one line: "dd.MM.yyyy HH:mm:ss text\r\n", or " \r\n" for an empty text.
QByteArray formatLine(const QString &text, const QDateTime &now);
// Appends to folder + FileName (folder as stored, with its trailing "/"); serialised
// with every other writer of the process.
void append(const QString &folder, const QString &text, const QDateTime &now = QDateTime::currentDateTime());

// The folder that write() appends to; without a source, the current folder.
void setFolderSource(std::function<QString()> source);
// One line into the history; safe from any thread, never throws.
void write(const QString &text);

// The buffer that addStartLine() appends to; a source that gives nullptr, or none,
// drops the lines (no service start is under way).
void setStartLineSource(std::function<QStringList *()> source);
void addStartLine(const QString &line);
}
