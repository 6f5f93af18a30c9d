/*
 * Test support for the program's windows. The Sigmora fixture points the certificate component at
 * two folders inside its temporary directory through environment variables, builds the windows
 * with the same factory the program's start uses, then finds controls by object name and clicks
 * them with synthetic mouse events. ModalScript answers real modal dialogs from a 20 ms timer,
 * whose ticks also run inside those dialogs' own event loops. openssl() runs the command-line tool
 * as a separate checker of what the program writes, and readFile() and writeFile() prepare and
 * read back files. Window contents come back as string lists, so a test compares them in one step.
 */
#include "sigmoratest.h"

#include "cyandusk.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

namespace sigmoratest {

OpensslResult openssl(const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    // Merged channels put the tool's error text into the output, which the tests print when the
    // exit code is not 0.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // When the tool cannot start within 10 s, the result keeps exitCode -1 and an empty output.
    if (!process.waitForStarted(10000))
        return {};
    process.write(input);
    // Closing stdin lets a command that reads its input from there finish.
    process.closeWriteChannel();
    process.waitForFinished(60000);
    // A crash gives -1 instead of an exit code.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // True only when every byte was written; WriteOnly truncates an existing file.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

Sigmora::Sigmora()
{
    // Set before any window is made, so that everything created afterwards works in the temporary
    // folders.
    qputenv("QUORVALIS_CERTS_USER", QFile::encodeName(userStores()));
    qputenv("QUORVALIS_CERTS_MACHINE", QFile::encodeName(machineStores()));
    // As the program starts: with its style, so the screenshots show what users see.
    qv::applyCyanDuskStyle(*qApp);
    m_main = createSigmoraWindows();
}

Sigmora::~Sigmora()
{
    // The windows go first, before the reporter scope, the reporter and the temporary folder are
    // destroyed.
    m_main.reset();
}

bool Sigmora::start()
{
    m_main->show();
    return activate(m_main.get());
}

bool Sigmora::restart()
{
    // The old windows are destroyed before the new ones are made.
    m_main.reset();
    m_main = createSigmoraWindows();
    return start();
}

bool Sigmora::activate(QWidget *window)
{
    window->show();
    window->raise();
    window->activateWindow();
    // A window counts as active for Qt while one of its dialogs is; the program's active
    // window is the one that has the focus.
    return QTest::qWaitFor([window] { return QApplication::activeWindow() == window; });
}

void Sigmora::choosePage(const char *page) const
{
    pages()->setCurrentWidget(control<QWidget>(page));
}

bool Sigmora::chooseStore(const char *tree, const QString &store) const
{
    QTreeWidget *stores = list(tree);
    // Recursive because the stores are children of the tree's root node; of several matches the
    // first is taken.
    const QList<QTreeWidgetItem *> found = stores->findItems(store, Qt::MatchExactly | Qt::MatchRecursive);
    if (found.isEmpty())
        return false;
    stores->setCurrentItem(found.first());
    return true;
}

bool Sigmora::clickRowAt(QTreeWidget *list, int index)
{
    QTreeWidgetItem *row = list->topLevelItem(index);
    if (!row)
        return false;
    // Clicks the centre of the row in viewport coordinates, so the list's own mouse handling
    // selects and focuses the row.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(row).center());
    return true;
}

ModalScript::ModalScript()
{
    // The 30 s limit in poll() counts from here, for all steps together.
    m_clock.start();
    m_timer.setInterval(20);
    // Timer events are also handled inside a modal dialog's exec() loop, which is how steps run
    // while the code under test waits.
    QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
    m_timer.start();
}

ModalScript::~ModalScript() = default;

void ModalScript::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    // Nothing to do when every step ran or no modal widget is shown.
    if (m_steps.isEmpty() || !modal || !modal->isVisible())
        return;
    // A dialog that the steps do not close would hold the test for good: it fails instead.
    if (m_clock.hasExpired(30000)) {
        // Only a QDialog can be rejected here; any other modal widget stays open.
        qWarning("ModalScript: %s left open, %d steps undone", modal->metaObject()->className(), int(m_steps.size()));
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        return;
    }
    // A step may open the next dialog; it is handled at the next turn.
    m_timer.stop();
    // The timer is stopped while the step runs, so a nested event loop the step starts cannot
    // enter poll() again. A step whose type does not match the active modal returns false and
    // stays first, to be tried at the next tick.
    if (m_steps.first()(modal))
        m_steps.removeFirst();
    m_timer.start();
}

bool Sigmora::clickRow(QTreeWidget *list, const QString &caption) const
{
    // Only top-level rows match; of equal captions the first is clicked.
    const QList<QTreeWidgetItem *> found = list->findItems(caption, Qt::MatchExactly);
    if (found.isEmpty())
        return false;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(found.first()).center());
    return true;
}

void Sigmora::click(QWidget *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

QStringList Sigmora::captions(QTreeWidget *list, int column)
{
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        out << list->topLevelItem(i)->text(column);
    return out;
}

QStringList Sigmora::details() const
{
    QStringList out;
    QTreeWidget *info = list("lvCertInfo");
    for (int i = 0; i < info->topLevelItemCount(); ++i)
        out << info->topLevelItem(i)->text(0) + QLatin1Char('=') + info->topLevelItem(i)->text(1);
    return out;
}

QStringList Sigmora::messages() const
{
    QStringList out;
    for (const auto &message : m_reporter.messages)
        out << message.caption + QStringLiteral(": ") + message.text;
    return out;
}

QStringList Sigmora::takeMessages()
{
    const QStringList out = messages();
    // Cleared so the next check sees only the messages that come afterwards.
    m_reporter.messages.clear();
    return out;
}

bool Sigmora::screenshot(QWidget *window, const QString &name)
{
    const QString folder = QStringLiteral(VUND_SCREENSHOT_DIR);
    // mkpath() also succeeds for an existing folder; grab() renders the window into a pixmap.
    return QDir().mkpath(folder) && window->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}
} // namespace sigmoratest
