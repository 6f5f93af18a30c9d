#pragma once

class QWidget;

namespace qv {

// A multi-line text area (memo): it keeps Esc for itself, so a window's cancel button
// does not act on it.
bool isMultiLineTextArea(const QWidget *widget);

// A control that takes typed text now: an enabled edit, memo, spin box or editable combo
// box that is not read-only, a grid's cell editor among them.
bool takesTypedText(const QWidget *widget);
} // namespace qv
