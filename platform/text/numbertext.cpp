/*
 * Parses a whole string into an int: trims it, takes an optional sign, then an optional "0x" or
 * "$" prefix for hexadecimal. It parses the rest as a 64-bit value so that it can check the int
 * range. Any failure raises an exception built from the original text.
 */
#include "numbertext.h"

#include "qvexception.h"
#include "textlists.h"

#include <limits>

namespace qv::text {

int strToInt(const QString &text)
{
    QString digits = text.trimmed();
    bool negative = false;
    if (digits.startsWith(QLatin1Char('-')) || digits.startsWith(QLatin1Char('+'))) {
        negative = digits.front() == QLatin1Char('-');
        digits.remove(0, 1);
    }
    int base = 10;
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        digits.remove(0, 2);
    } else if (digits.startsWith(QLatin1Char('$'))) {
        base = 16;
        digits.remove(0, 1);
    }
    // The sign and prefix have already been removed, so the next character must be a letter or
    // digit. This rejects "--5" and "+ 5", which leave "-5" and " 5".
    bool ok = !digits.isEmpty() && digits.front().isLetterOrNumber();
    const qlonglong value = ok ? digits.toLongLong(&ok, base) : 0;
    const qlonglong signedValue = negative ? -value : value;
    // The range check runs after negation. "-2147483648" parses as 2147483648 and negates into
    // range, but the same digits without the sign fail.
    if (!ok || signedValue < std::numeric_limits<int>::min() || signedValue > std::numeric_limits<int>::max())
        throw qv::Exception(notAnIntegerText(text));
    return int(signedValue);
}
}
