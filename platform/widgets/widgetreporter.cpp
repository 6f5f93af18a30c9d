/*
 * Implements the reporter interface with modal Qt dialogs, each parented on the active window.
 * Local helpers translate the platform's icon and button enums into QMessageBox values.
 * installWidgetReporter registers one static instance.
 */
#include "widgetreporter.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace qv {

namespace {

QMessageBox::Icon boxIcon(MsgIcon icon)
{
    switch (icon) {
    case MsgIcon::None: return QMessageBox::NoIcon;
    case MsgIcon::Information: return QMessageBox::Information;
    case MsgIcon::Warning: return QMessageBox::Warning;
    case MsgIcon::Error: return QMessageBox::Critical;
    case MsgIcon::Question: return QMessageBox::Question;
    }
    // This line is reached only for values outside the enum.
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons boxButtons(MsgButtons buttons)
{
    switch (buttons) {
    case MsgButtons::Ok: return QMessageBox::Ok;
    case MsgButtons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case MsgButtons::YesNo: return QMessageBox::Yes | QMessageBox::No;
    case MsgButtons::YesNoCancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}
} // namespace

MsgResult WidgetReporter::messageBox(const QString &text, const QString &caption, MsgIcon icon, MsgButtons buttons)
{
    QMessageBox box(boxIcon(icon), caption, text, boxButtons(buttons), QApplication::activeWindow());
    // Any other result, such as Cancel or closing the box, becomes Cancel.
    switch (box.exec()) {
    case QMessageBox::Ok: return MsgResult::Ok;
    case QMessageBox::Yes: return MsgResult::Yes;
    case QMessageBox::No: return MsgResult::No;
    default: return MsgResult::Cancel;
    }
}

bool WidgetReporter::inputQuery(const QString &caption, const QString &prompt, QString &value, bool secret)
{
    bool ok = false;
    const QString entered = QInputDialog::getText(QApplication::activeWindow(), caption, prompt,
                                                  secret ? QLineEdit::Password : QLineEdit::Normal, value, &ok);
    if (ok)
        value = entered;
    return ok;
}

bool WidgetReporter::fileDialog(FileDialogMode mode, const QString &caption, const QString &directory,
                                const QString &filter, QString &fileName)
{
    // A given fileName is joined to directory to form the starting selection.
    const QString start = fileName.isEmpty() ? directory : QDir(directory).filePath(fileName);
    const QString chosen = mode == FileDialogMode::Open
                               ? QFileDialog::getOpenFileName(QApplication::activeWindow(), caption, start, filter)
                               : QFileDialog::getSaveFileName(QApplication::activeWindow(), caption, start, filter);
    // Both dialogs return an empty string on cancel, which leaves fileName untouched.
    if (chosen.isEmpty())
        return false;
    fileName = chosen;
    return true;
}

void installWidgetReporter()
{
    // A function-local static lives until the program exits, so the pointer given to setReporter
    // stays valid.
    static WidgetReporter widgetReporter;
    setReporter(&widgetReporter);
}
} // namespace qv
