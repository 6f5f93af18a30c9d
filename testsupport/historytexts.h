#pragma once

#include <QString>
#include <QStringList>

namespace qv::testing {

// The texts of the service's history log (mHistorie.txt) in `folder`, without their
// date and time; the lone blank line reads as the empty text. No file reads as no texts.
QStringList historyTexts(const QString &folder);
} // namespace qv::testing
