/*
 * Sends every message box, input prompt and file dialog through one process-wide Reporter pointer,
 * which falls back to a built-in stderr reporter while none is installed. The free functions
 * messageBox, inputQuery and fileDialog forward to reporter(). showException turns a caught
 * exception into an error message box, and reportException turns it into one timestamped stderr
 * line. ScopedReporter saves the previous pointer and restores it, so nested installs unwind in
 * reverse order.
 */
#include "reporting.h"

#include "qvexception.h"

#include <QDateTime>

#include <cstdio>

namespace qv {

namespace {

StderrReporter g_stderrReporter;
// Not owned. Null selects g_stderrReporter.
Reporter *g_reporter = nullptr;

// Picks the answer that confirms nothing. The final return is reached only for a value outside the
// enum.
MsgResult headlessAnswer(MsgButtons buttons)
{
    switch (buttons) {
    case MsgButtons::Ok: return MsgResult::Ok;
    case MsgButtons::OkCancel: return MsgResult::Cancel;
    case MsgButtons::YesNo: return MsgResult::No;
    case MsgButtons::YesNoCancel: return MsgResult::Cancel;
    }
    return MsgResult::Cancel;
}

void writeStderr(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    // Flushed so each line is out at once, even when the process ends right after.
    std::fflush(stderr);
}
} // namespace

MsgResult StderrReporter::messageBox(const QString &text, const QString &caption, MsgIcon, MsgButtons buttons)
{
    // With an empty caption, the line has no ": " prefix.
    writeStderr(caption.isEmpty() ? text : caption + QStringLiteral(": ") + text);
    return headlessAnswer(buttons);
}

bool StderrReporter::inputQuery(const QString &caption, const QString &prompt, QString &, bool)
{
    writeStderr(caption + QStringLiteral(": ") + prompt + QStringLiteral(" (no input possible)"));
    return false;
}

bool StderrReporter::fileDialog(FileDialogMode, const QString &caption, const QString &, const QString &, QString &)
{
    writeStderr(caption + QStringLiteral(": (no file choice possible)"));
    return false;
}

MsgResult RecordingReporter::messageBox(const QString &text, const QString &caption, MsgIcon icon, MsgButtons buttons)
{
    messages.append({text, caption, icon, buttons});
    // Each call takes one queued answer; once the queue is empty, the headless answer is used.
    return answers.isEmpty() ? headlessAnswer(buttons) : answers.takeFirst();
}

bool RecordingReporter::inputQuery(const QString &caption, const QString &prompt, QString &value, bool secret)
{
    prompts.append({caption, prompt, secret});
    if (inputAnswers.isEmpty())
        return false;
    value = inputAnswers.takeFirst();
    return true;
}

bool RecordingReporter::fileDialog(FileDialogMode mode, const QString &caption, const QString &directory,
                                   const QString &filter, QString &fileName)
{
    // Records the proposed name before an answer overwrites fileName.
    filePrompts.append({mode, caption, directory, filter, fileName});
    if (fileAnswers.isEmpty())
        return false;
    fileName = fileAnswers.takeFirst();
    return true;
}

Reporter &reporter()
{
    return g_reporter ? *g_reporter : g_stderrReporter;
}

void setReporter(Reporter *newReporter)
{
    g_reporter = newReporter;
}

// The previous pointer, possibly null, is captured before it is replaced, so the destructor
// restores the earlier reporter instead of resetting to stderr.
ScopedReporter::ScopedReporter(Reporter *newReporter) : m_previous(g_reporter)
{
    g_reporter = newReporter;
}

ScopedReporter::~ScopedReporter()
{
    g_reporter = m_previous;
}

MsgResult messageBox(const QString &text, const QString &caption, MsgIcon icon, MsgButtons buttons)
{
    return reporter().messageBox(text, caption, icon, buttons);
}

bool inputQuery(const QString &caption, const QString &prompt, QString &value, bool secret)
{
    return reporter().inputQuery(caption, prompt, value, secret);
}

bool fileDialog(FileDialogMode mode, const QString &caption, const QString &directory, const QString &filter,
                QString &fileName)
{
    return reporter().fileDialog(mode, caption, directory, filter, fileName);
}

// The error display's caption where the window names none.
static QString errorCaption(const QString &caption)
{
    return caption.isEmpty() ? QStringLiteral("Fehler") : caption;
}

void showException(const std::exception &error, const QString &caption)
{
    // Abort and anything derived from it show nothing.
    if (dynamic_cast<const Abort *>(&error))
        return;
    const auto *platformError = dynamic_cast<const Exception *>(&error);
    // For a non-platform exception, what() is not shown; the box text is empty.
    const QString text = platformError ? platformError->displayText() : QString();
    reporter().messageBox(text, errorCaption(caption), MsgIcon::Error, MsgButtons::Ok);
}

void showException(const QString &caption)
{
    reporter().messageBox(QString(), errorCaption(caption), MsgIcon::Error, MsgButtons::Ok);
}

void reportException(const std::exception &error, const QString &context)
{
    const auto *platformError = dynamic_cast<const Exception *>(&error);
    // This path uses message() rather than displayText(), and falls back to what() for other
    // exceptions.
    const QString text = platformError ? platformError->message() : QString::fromUtf8(error.what());
    // Local time in day.month.year hours:minutes:seconds form; with context "Sync", the line reads
    // "<time> Sync: <text>".
    QString line = QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    if (!context.isEmpty())
        line += QLatin1Char(' ') + context + QLatin1Char(':');
    writeStderr(line + QLatin1Char(' ') + text);
}
} // namespace qv
