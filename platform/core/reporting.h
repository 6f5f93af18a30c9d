#pragma once

#include <QList>
#include <QString>
#include <exception>

namespace qv {

enum class MsgIcon { None, Information, Warning, Error, Question };
enum class MsgButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MsgResult { Ok, Cancel, Yes, No };
enum class FileDialogMode { Open, Save };

// The one seam through which message boxes and input prompts go. The desktop programs
// install a widget implementation; without one, the headless implementation writes to
// stderr and answers at once, so a service or a tool never waits for anybody.
class Reporter
{
public:
    virtual ~Reporter() = default;
    virtual MsgResult messageBox(const QString &text, const QString &caption, MsgIcon icon, MsgButtons buttons) = 0;
    // Returns true when the user accepted; value holds the entry then.
    virtual bool inputQuery(const QString &caption, const QString &prompt, QString &value, bool secret) = 0;
    // Returns true when the user chose a file; fileName holds its path then. On entry
    // fileName is the proposed name (may be empty).
    virtual bool fileDialog(FileDialogMode mode, const QString &caption, const QString &directory,
                            const QString &filter, QString &fileName) = 0;
};

// Writes "caption: text" to stderr. Answers Ok to Ok, Cancel to OkCancel and YesNoCancel,
// No to YesNo: without a user nothing is confirmed. Input prompts are declined.
class StderrReporter : public Reporter
{
public:
    MsgResult messageBox(const QString &text, const QString &caption, MsgIcon icon, MsgButtons buttons) override;
    bool inputQuery(const QString &caption, const QString &prompt, QString &value, bool secret) override;
    bool fileDialog(FileDialogMode mode, const QString &caption, const QString &directory, const QString &filter,
                    QString &fileName) override;
};

// For tests: records every message box and prompt and answers them from queues.
// An empty answer queue answers like StderrReporter, without writing anything.
class RecordingReporter : public Reporter
{
public:
    struct Message
    {
        QString text;
        QString caption;
        MsgIcon icon = MsgIcon::None;
        MsgButtons buttons = MsgButtons::Ok;
    };
    struct Prompt
    {
        QString caption;
        QString prompt;
        bool secret = false;
    };
    struct FilePrompt
    {
        FileDialogMode mode = FileDialogMode::Open;
        QString caption;
        QString directory;
        QString filter;
        QString proposedName;
    };

    MsgResult messageBox(const QString &text, const QString &caption, MsgIcon icon, MsgButtons buttons) override;
    bool inputQuery(const QString &caption, const QString &prompt, QString &value, bool secret) override;
    bool fileDialog(FileDialogMode mode, const QString &caption, const QString &directory, const QString &filter,
                    QString &fileName) override;

    QList<Message> messages;
    QList<Prompt> prompts;
    QList<FilePrompt> filePrompts;
    QList<MsgResult> answers;    // taken from the front
    QList<QString> inputAnswers; // taken from the front; each one accepts the prompt
    QList<QString> fileAnswers;  // taken from the front; each one chooses that file
};

Reporter &reporter();
// nullptr restores the headless implementation. The reporter is not owned.
void setReporter(Reporter *reporter);

// Installs a reporter for the lifetime of the object (tests).
class ScopedReporter
{
public:
    explicit ScopedReporter(Reporter *reporter);
    ~ScopedReporter();
    ScopedReporter(const ScopedReporter &) = delete;
    ScopedReporter &operator=(const ScopedReporter &) = delete;

private:
    Reporter *m_previous;
};

MsgResult messageBox(const QString &text, const QString &caption, MsgIcon icon, MsgButtons buttons = MsgButtons::Ok);
bool inputQuery(const QString &caption, const QString &prompt, QString &value, bool secret = false);
bool fileDialog(FileDialogMode mode, const QString &caption, const QString &directory, const QString &filter,
                QString &fileName);

// The application's standard exception display: a message box with the exception's
// message (empty for an exception that is not of the platform's class), the caption
// ("Fehler" when none is given) and the error icon. The silent abort
// (qv::Abort) shows nothing.
void showException(const std::exception &error, const QString &caption = QString());
void showException(const QString &caption = QString()); // an exception of unknown kind: empty message

// Report of a caught exception that must not wait for anybody (services, tools):
// one line on stderr, led by the time and the context.
void reportException(const std::exception &error, const QString &context = QString());
} // namespace qv
