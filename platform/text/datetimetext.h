#pragma once

#include <QDateTime>
#include <QString>

// The regional text forms of dates and times that users, consoles and the history
// log see. The system runs with German regional settings, whatever the locale says.
namespace qv::text {

// "dd.MM.yyyy HH:mm:ss", the short date and long time of the German settings.
QString dateTimeText(const QDateTime &value);

// "hh:mm:ss:zzz", the time of day that leads every console trace line.
QString traceTimeText(const QTime &value);

// Day zero, the date-time value 0 of the suite: 30 December 1899, midnight.
QDateTime dayZero();
}
