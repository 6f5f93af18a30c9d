/*
 * Formats dates and times with fixed patterns, independent of the locale, and builds the day-zero
 * value.
 */
#include "datetimetext.h"

namespace qv::text {

QString dateTimeText(const QDateTime &value)
{
    return value.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

QString traceTimeText(const QTime &value)
{
    return value.toString(QStringLiteral("HH:mm:ss:zzz"));
}

QDateTime dayZero()
{
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0));
}
}
