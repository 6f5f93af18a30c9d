#pragma once

#include "textlists.h"

#include <QString>
#include <QStringList>

// The attribute mapping of an LDAP profile is two parallel lists in two memo fields
// (Attributes, AssignedFields): line n of one belongs to line n of the other. The
// lines of a stored list are those of any memo field (qv::text::memoLines).
namespace vundkfg {

// The stored form: every line followed by CR LF; an empty list is the empty text.
QString mappingText(const QStringList &lines);
// The list without the line at `row`; unchanged when no line is selected (row -1).
QStringList withoutLine(QStringList lines, int row);

} // namespace vundkfg
