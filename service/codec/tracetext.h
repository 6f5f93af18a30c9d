#pragma once

#include <QByteArray>
#include <QString>

// How client text is shown in the traces. The console is read in raw terminals and
// by a telnet client: a control character of a filter value would clear the
// administrator's screen, set the window title or start a line that looks like one
// of the service's own. Such characters are written as \xNN (two upper-case hex
// digits: the character's code, below 0x100 for every character escaped).

// Text from a client (a name, a value, a filter or SQL text holding them): every C0
// control character (CR, LF and tab included), DEL and every C1 control character
// as \xNN. Printable text, "\" included, stays as it is.
QString TraceShown(const QString &text);

// The bytes of a client value: valid UTF-8 shown as text as above, every byte that
// is no part of a valid UTF-8 sequence as \xNN.
QString TraceShownBytes(const QByteArray &bytes);

// One trace text in the console's encoding (UTF-8), for the console port: control
// characters as above, except CR, LF and tab, which the service's own multi-line
// and indented texts use (client text has them escaped already). No byte of the
// result is below 0x20 but those three, none is 0x7F or 0xFF (the telnet IAC), and
// no C1 control is in it.
QByteArray TraceLineUtf8(const QString &text);
