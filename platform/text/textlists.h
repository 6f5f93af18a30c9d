#pragma once

#include <QString>
#include <QStringList>

namespace qv::text {

// The lines of a memo field as a string list holds them: CR LF, a lone CR and a lone
// LF each end a line, and a line end after the last line adds no empty line.
QStringList memoLines(const QString &memo);

// The index of the first entry equal to `name` with letter case ignored; -1 when none is.
qsizetype indexOfIgnoringCase(const QStringList &list, const QString &name);

// The message of a text that should be a whole decimal number and is not, as the
// history log and the error displays show it.
QString notAnIntegerText(const QString &text);
} // namespace qv::text
