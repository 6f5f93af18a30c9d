/*
 * Classifies widgets by class and state: whether one is a multi-line text area, and whether it
 * accepts typed text right now.
 */
#include "typingcontrols.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace qv {

bool isMultiLineTextArea(const QWidget *widget)
{
    return qobject_cast<const QPlainTextEdit *>(widget) || qobject_cast<const QTextEdit *>(widget);
}

bool takesTypedText(const QWidget *widget)
{
    if (!widget || !widget->isEnabled())
        return false;
    if (auto *edit = qobject_cast<const QLineEdit *>(widget))
        return !edit->isReadOnly();
    // QPlainTextEdit does not derive from QTextEdit, so each class needs its own check.
    if (auto *memo = qobject_cast<const QPlainTextEdit *>(widget))
        return !memo->isReadOnly();
    if (auto *memo = qobject_cast<const QTextEdit *>(widget))
        return !memo->isReadOnly();
    if (auto *spin = qobject_cast<const QAbstractSpinBox *>(widget))
        return !spin->isReadOnly();
    // Only an editable combo box has a line edit to type into.
    if (auto *combo = qobject_cast<const QComboBox *>(widget))
        return combo->isEditable() && combo->lineEdit() && !combo->lineEdit()->isReadOnly();
    return false;
}
} // namespace qv
