#pragma once

#include <QString>

namespace qv::text {

// The whole text as an integer: decimal, or hexadecimal after "0x" or "$", with an
// optional sign and blanks around it. Anything else raises qv::Exception with the
// platform's conversion message "'<text>' ist kein gültiger Integerwert".
int strToInt(const QString &text);
}
