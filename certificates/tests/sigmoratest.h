#pragma once

// What the tests of Sigmora's windows share: throw-away store folders, the recording
// reporter, the program's windows as its start makes them, the controls by name, clicks
// as a user makes them, openssl as the independent checker and the screenshots.

#include "Sigmora.h"
#include "reporting.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <memory>

namespace sigmoratest {

// Drives the program's real modal dialogs (file dialogs, prompts, message boxes) as a
// user does: each step waits until a modal dialog of its type is the active one, then
// acts on it. The steps run in order, from inside the dialogs' own event loops.
class ModalScript
{
public:
    ModalScript();
    ~ModalScript();

    template <typename Dialog>
    void then(std::function<void(Dialog *)> act)
    {
        m_steps.append([act](QWidget *modal) {
            auto *dialog = qobject_cast<Dialog *>(modal);
            if (dialog)
                act(dialog);
            return dialog != nullptr;
        });
    }
    bool finished() const { return m_steps.isEmpty(); }

private:
    void poll();
    QList<std::function<bool(QWidget *)>> m_steps;
    QTimer m_timer;
    QElapsedTimer m_clock;
};

struct OpensslResult
{
    int exitCode = -1;
    QByteArray output; // stdout and stderr
};
OpensslResult openssl(const QStringList &arguments, const QByteArray &input = {});

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);

class Sigmora
{
public:
    // Points the certificate component at fresh store folders, installs the recording
    // reporter and creates the windows; start() shows the main window.
    Sigmora();
    ~Sigmora();

    bool isValid() const { return m_dir.isValid(); }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString userStores() const { return path(QStringLiteral("user")); }
    QString machineStores() const { return path(QStringLiteral("machine")); }

    // Shows the main window and waits until it is the active window.
    bool start();
    // Ends the program's windows and makes them anew on the same stores, as a new start
    // of the program does, and shows the main window.
    bool restart();
    // Brings a window to the front and waits until it is active.
    static bool activate(QWidget *window);

    TMainForm *main() const { return m_main.get(); }
    qv::RecordingReporter &reporter() { return m_reporter; }

    template <typename T>
    T *control(const char *name, QWidget *window = nullptr) const
    {
        return (window ? window : m_main.get())->findChild<T *>(QLatin1String(name));
    }
    QTreeWidget *list(const char *name) const { return control<QTreeWidget>(name); }
    QTabWidget *pages() const { return control<QTabWidget>("pgCertsAndKeys"); }
    QString statusText() const { return control<QStatusBar>("spStatus")->currentMessage(); }
    void trigger(const char *action) const { control<QAction>(action)->trigger(); }
    // The user's change of page.
    void choosePage(const char *page) const;
    // Chooses the store node of that name in tvUserStores or tvMachineStores.
    bool chooseStore(const char *tree, const QString &store) const;
    // A left click on the row with that caption; false when there is none.
    bool clickRow(QTreeWidget *list, const QString &caption) const;
    // A left click on the row at that index; false when there is none.
    static bool clickRowAt(QTreeWidget *list, int index);
    static void click(QWidget *button);

    static QStringList captions(QTreeWidget *list, int column = 0);
    // The details list as "Field=Value" lines.
    QStringList details() const;
    // Every message box as "caption: text".
    QStringList messages() const;
    QStringList takeMessages();

    // Writes the window as build/screenshots/sigmora/<name>.png.
    static bool screenshot(QWidget *window, const QString &name);

private:
    QTemporaryDir m_dir;
    qv::RecordingReporter m_reporter;
    qv::ScopedReporter m_scope{&m_reporter};
    std::unique_ptr<TMainForm> m_main;
};
} // namespace sigmoratest
