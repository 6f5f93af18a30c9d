/*
 * Implements the TAllgProz helpers with Qt date, time and string types, and keeps no state between
 * calls. The period setters share local helpers: quarterOf, quarterStart and quarterEnd compute
 * calendar quarters, yearPeriod picks the year of a fixed quarter, and setPeriod writes both ends
 * at midnight. Text that cannot be read as a time, and an empty line to split, are reported
 * through qv::reportException and answered with -1.
 */
#include "AllgProz.h"

#include "reporting.h"
#include "qvexception.h"

// CreateServiceModules sets this pointer and FreeServiceModules clears it to nullptr.
TAllgProz *AllgProz = nullptr;

namespace {

QDateTime midnight(const QDate &day)
{
    return QDateTime(day, QTime(0, 0));
}

// Both ends land at midnight, so the end marks the start of the last day.
void setPeriod(QDateTime &from, QDateTime &to, const QDate &first, const QDate &last)
{
    from = midnight(first);
    to = midnight(last);
}

// The quarter (0..3) of a month (1..12).
int quarterOf(int month)
{
    return (month - 1) / 3;
}

QDate quarterStart(int year, int quarter)
{
    return QDate(year, quarter * 3 + 1, 1);
}

QDate quarterEnd(int year, int quarter)
{
    // Start plus three months minus one day, so quarter 0 ends on 31 March.
    return quarterStart(year, quarter).addMonths(3).addDays(-1);
}

// A fixed period of the year [fromMonth..toMonth]; the previous year's while today
// lies before the period's last month.
void yearPeriod(QDateTime &from, QDateTime &to, const QDate &today, int fromMonth, int toMonth)
{
    // toMonth - 3 is the month before the period starts. For April to June, a date in March gives
    // last year's period, and a date from April on gives this year's.
    const int year = today.month() <= toMonth - 3 ? today.year() - 1 : today.year();
    setPeriod(from, to, QDate(year, fromMonth, 1), QDate(year, toMonth, 1).addMonths(1).addDays(-1));
}
}

QString TAllgProz::HumanReadableDuaration(const QDateTime &Start, const QDateTime &Now) const
{
    // qAbs makes the order of Start and Now irrelevant. A year counts as 365 days.
    const qint32 TimeInSec = static_cast<qint32>(qAbs(Start.secsTo(Now)));
    constexpr qint32 SecondsPerYear = 31536000, SecondsPerWeek = 604800, SecondsPerDay = 86400, SecondsPerHour = 3600,
                     SecondsPerMinute = 60;
    qint32 rest = TimeInSec;
    const qint32 Years = rest / SecondsPerYear;
    rest %= SecondsPerYear;
    const qint32 Weeks = rest / SecondsPerWeek;
    rest %= SecondsPerWeek;
    const qint32 Days = rest / SecondsPerDay;
    rest %= SecondsPerDay;
    const qint32 Hours = rest / SecondsPerHour;
    rest %= SecondsPerHour;
    const qint32 Minutes = rest / SecondsPerMinute;
    const qint32 Seconds = rest % SecondsPerMinute;

    const auto pair = [this](const char *big, int bigCount, const char *small, int smallCount) {
        return CorrectPlural(QString::fromUtf8(big), bigCount) + QStringLiteral(", ")
               + CorrectPlural(QString::fromUtf8(small), smallCount);
    };
    // Example: 3725 s is 1 hour, 2 minutes and 5 seconds. The first nonzero unit is hours, so the
    // result is '1 Stunde, 2 Minuten' and the seconds are dropped.
    if (Years > 0)
        return pair("Jahr", Years, "Woche", Weeks);
    if (Weeks > 0)
        return pair("Woche", Weeks, "Tag", Days);
    if (Days > 0)
        return pair("Tag", Days, "Stunde", Hours);
    if (Hours > 0)
        return pair("Stunde", Hours, "Minute", Minutes);
    if (Minutes > 0)
        return pair("Minute", Minutes, "Sekunde", Seconds);
    return CorrectPlural(QStringLiteral("Sekunde"), Seconds);
}

QString TAllgProz::CorrectPlural(const QString &Wort, int Anzahl) const
{
    QString result = QString::number(Anzahl) + QLatin1Char(' ') + Wort;
    // Tag and Jahr take 'e' and every other word takes 'n', so Tag becomes Tage and Woche becomes
    // Wochen.
    if (Anzahl != 1)
        result += (Wort == QLatin1String("Tag") || Wort == QLatin1String("Jahr")) ? QLatin1Char('e') : QLatin1Char('n');
    return result;
}

long TAllgProz::TimeToInt(const QString &Zeit) const
{
    // The formats are tried in order and the first valid parse wins. '8:05' matches only H:mm,
    // giving 8*3600 + 5*60 = 29100. Milliseconds are parsed but dropped.
    for (const char *format : {"H:mm:ss", "H:mm:ss.zzz", "H:mm:ss,zzz", "H:mm"}) {
        const QTime time = QTime::fromString(Zeit.trimmed(), QString::fromLatin1(format));
        if (time.isValid())
            return time.hour() * 3600L + time.minute() * 60L + time.second();
    }
    qv::reportException(qv::Exception(QStringLiteral("'%1' ist keine gültige Zeit").arg(Zeit)),
                        QStringLiteral("TimeToInt"));
    return -1;
}

QString TAllgProz::IntToTime(qint64 Sekunden) const
{
    const qint64 hours = Sekunden / 3600;
    const qint64 minutes = (Sekunden % 3600) / 60;
    const qint64 seconds = Sekunden % 60;
    // Each field is padded to two digits but not capped: 3725 gives '01:02:05' and 360000 gives
    // '100:00:00'.
    return QStringLiteral("%1:%2:%3")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg(minutes, 2, 10, QLatin1Char('0'))
        .arg(seconds, 2, 10, QLatin1Char('0'));
}

QString TAllgProz::DelCharFromString(const QString &Source, QChar Zeichen) const
{
    QString result = Source;
    // Only the first occurrence is removed. If Zeichen is absent, Source comes back unchanged.
    const qsizetype at = result.indexOf(Zeichen);
    if (at >= 0)
        result.remove(at, 1);
    return result;
}

QString TAllgProz::ChangeKommaToPoint(const QString &Eingabe) const
{
    QString result = Eingabe;
    // The loop stops before the last character, so '1,5,' becomes '1.5,'.
    for (qsizetype i = 0; i + 1 < result.size(); ++i)
        if (result[i] == QLatin1Char(','))
            result[i] = QLatin1Char('.');
    return result;
}

QString TAllgProz::ChangeSternToProzentAtEnd(const QString &Eingabe) const
{
    QString result = Eingabe;
    if (!result.isEmpty() && result.endsWith(QLatin1Char('*')))
        result[result.size() - 1] = QLatin1Char('%');
    return result;
}

void TAllgProz::SetDateWithFirstDayNextMonth(QDateTime &Datum, const QDate &Today) const
{
    // Adding a month rolls over the year: 16 December 2026 gives 1 January 2027.
    Datum = midnight(QDate(Today.year(), Today.month(), 1).addMonths(1));
}

void TAllgProz::SetZeitraumHeute(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    setPeriod(DatumVon, DatumBis, now.date(), now.date());
}

void TAllgProz::SetZeitraumAktuellerMonat(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    const QDate first(now.date().year(), now.date().month(), 1);
    DatumVon = midnight(first);
    DatumBis = QDateTime(first.addMonths(1).addDays(-1), now.time());
}

void TAllgProz::SetZeitraumVorMonat(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    const QDate thisMonth(now.date().year(), now.date().month(), 1);
    // For 10 March 2026 this gives 1 February to 28 February.
    setPeriod(DatumVon, DatumBis, thisMonth.addMonths(-1), thisMonth.addDays(-1));
}

void TAllgProz::SetZeitraumAktuellesQuartal(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    const int q = quarterOf(now.date().month());
    setPeriod(DatumVon, DatumBis, quarterStart(now.date().year(), q), quarterEnd(now.date().year(), q));
}

void TAllgProz::SetZeitraumErstesQuartal(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    // This always uses the current year, unlike quarters two to four, which go through yearPeriod.
    setPeriod(DatumVon, DatumBis, quarterStart(now.date().year(), 0), quarterEnd(now.date().year(), 0));
}

void TAllgProz::SetZeitraumZweitesQuartal(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    yearPeriod(DatumVon, DatumBis, now.date(), 4, 6);
}

void TAllgProz::SetZeitraumDrittesQuartal(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    yearPeriod(DatumVon, DatumBis, now.date(), 7, 9);
}

void TAllgProz::SetZeitraumViertesQuartal(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    yearPeriod(DatumVon, DatumBis, now.date(), 10, 12);
}

void TAllgProz::SetZeitraumLetztesQuartal(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    // Steps back three months from this quarter's start. In February 2026 this gives 1 October to
    // 31 December 2025.
    const QDate previous = quarterStart(now.date().year(), quarterOf(now.date().month())).addMonths(-3);
    const int q = quarterOf(previous.month());
    setPeriod(DatumVon, DatumBis, quarterStart(previous.year(), q), quarterEnd(previous.year(), q));
}

void TAllgProz::SetZeitraumErstesHalbjahr(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    setPeriod(DatumVon, DatumBis, QDate(now.date().year(), 1, 1), QDate(now.date().year(), 6, 30));
}

void TAllgProz::SetZeitraumZweitesHalbjahr(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    // Until June the second half year is last year's.
    const int year = now.date().month() <= 6 ? now.date().year() - 1 : now.date().year();
    setPeriod(DatumVon, DatumBis, QDate(year, 7, 1), QDate(year, 12, 31));
}

void TAllgProz::SetZeitraumAktuelleJahr(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    setPeriod(DatumVon, DatumBis, QDate(now.date().year(), 1, 1), QDate(now.date().year(), 12, 31));
}

void TAllgProz::SetZeitraumLetztesJahr(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now) const
{
    const int year = now.date().year() - 1;
    setPeriod(DatumVon, DatumBis, QDate(year, 1, 1), QDate(year, 12, 31));
}

int TAllgProz::SeparatedStringToArray(QStringList &aArray, const QString &strSeparatedLine, QChar chSeparator) const
{
    aArray.clear();
    if (strSeparatedLine.isEmpty()) {
        qv::reportException(qv::Exception(QStringLiteral("Leere Zeile")), QStringLiteral("SeparatedStringToArray"));
        return -1;
    }
    qsizetype start = 0;
    // The last character is skipped here; a trailing separator is chopped from the final part
    // instead. For 'a;b;' the loop yields 'a', then 'b;' is cut to 'b', and 2 is returned.
    for (qsizetype i = 0; i + 1 < strSeparatedLine.size(); ++i) {
        if (strSeparatedLine[i] == chSeparator) {
            aArray << strSeparatedLine.mid(start, i - start);
            start = i + 1;
        }
    }
    QString last = strSeparatedLine.mid(start);
    if (last.endsWith(chSeparator))
        last.chop(1);
    aArray << last;
    return int(aArray.size());
}
