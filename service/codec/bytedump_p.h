#pragma once

#include <QByteArray>
#include <QString>

// The printable test and the dump form for values shown in traces and listed by
// the key-value search: a value is shown as text only when it is valid UTF-8 and
// holds no control character, so that no received byte can break a console line.

// True when the bytes hold a control character (below 0x20, or 0x7F) or are not
// valid UTF-8.
bool IsBinaryString(const QByteArray &bytes);

// Printable ASCII stays as it is; every other byte, and "#" itself, is written as
// "#$" and two upper-case hex digits: "a\r\nb" gives "a#$0D#$0Ab".
QString DumpExStr(const QByteArray &bytes);
