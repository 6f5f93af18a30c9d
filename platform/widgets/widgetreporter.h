#pragma once

#include "reporting.h"

namespace qv {

// Message boxes and prompts as Qt widget dialogs, for the desktop programs.
class WidgetReporter : public Reporter
{
public:
    MsgResult messageBox(const QString &text, const QString &caption, MsgIcon icon, MsgButtons buttons) override;
    bool inputQuery(const QString &caption, const QString &prompt, QString &value, bool secret) override;
    bool fileDialog(FileDialogMode mode, const QString &caption, const QString &directory, const QString &filter,
                    QString &fileName) override;
};

// Installs one process-wide WidgetReporter (call after QApplication exists).
void installWidgetReporter();
} // namespace qv
