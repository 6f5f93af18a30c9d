#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// Small general helpers of the service: the German text of a running time, times of
// day as seconds, calendar periods and short string edits. No state; every "today"
// and "now" can be given, so the results can be checked on fixed dates.
class TAllgProz
{
public:
    // The time between Start and now, named by its largest unit that is not zero and
    // the next smaller one: "1 Stunde, 0 Minuten". Counts in 32 bits, as it always did.
    QString HumanReadableDuaration(const QDateTime &Start, const QDateTime &Now = QDateTime::currentDateTime()) const;
    // "1 Tag", "0 Tage", "2 Stunden".
    QString CorrectPlural(const QString &Wort, int Anzahl) const;

    // Seconds since midnight of a time-of-day text, -1 (reported) when it is no time.
    long TimeToInt(const QString &Zeit) const;
    // "01:02:05" for 3725; the hours take three digits from 100 hours on.
    QString IntToTime(qint64 Sekunden) const;

    QString DelCharFromString(const QString &Source, QChar Zeichen) const;
    // Commas become points, except one in the last position.
    QString ChangeKommaToPoint(const QString &Eingabe) const;
    QString ChangeSternToProzentAtEnd(const QString &Eingabe) const;

    void SetDateWithFirstDayNextMonth(QDateTime &Datum, const QDate &Today = QDate::currentDate()) const;

    // Calendar periods relative to now; every date at midnight except the end of
    // SetZeitraumAktuellerMonat, which carries the current time of day.
    using Now = QDateTime;
    void SetZeitraumHeute(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now = Now::currentDateTime()) const;
    void SetZeitraumAktuellerMonat(QDateTime &DatumVon, QDateTime &DatumBis,
                                   const Now &now = Now::currentDateTime()) const;
    void SetZeitraumVorMonat(QDateTime &DatumVon, QDateTime &DatumBis, const Now &now = Now::currentDateTime()) const;
    void SetZeitraumAktuellesQuartal(QDateTime &DatumVon, QDateTime &DatumBis,
                                     const Now &now = Now::currentDateTime()) const;
    void SetZeitraumErstesQuartal(QDateTime &DatumVon, QDateTime &DatumBis,
                                  const Now &now = Now::currentDateTime()) const;
    void SetZeitraumZweitesQuartal(QDateTime &DatumVon, QDateTime &DatumBis,
                                   const Now &now = Now::currentDateTime()) const;
    void SetZeitraumDrittesQuartal(QDateTime &DatumVon, QDateTime &DatumBis,
                                   const Now &now = Now::currentDateTime()) const;
    void SetZeitraumViertesQuartal(QDateTime &DatumVon, QDateTime &DatumBis,
                                   const Now &now = Now::currentDateTime()) const;
    void SetZeitraumLetztesQuartal(QDateTime &DatumVon, QDateTime &DatumBis,
                                   const Now &now = Now::currentDateTime()) const;
    void SetZeitraumErstesHalbjahr(QDateTime &DatumVon, QDateTime &DatumBis,
                                   const Now &now = Now::currentDateTime()) const;
    void SetZeitraumZweitesHalbjahr(QDateTime &DatumVon, QDateTime &DatumBis,
                                    const Now &now = Now::currentDateTime()) const;
    void SetZeitraumAktuelleJahr(QDateTime &DatumVon, QDateTime &DatumBis,
                                 const Now &now = Now::currentDateTime()) const;
    void SetZeitraumLetztesJahr(QDateTime &DatumVon, QDateTime &DatumBis,
                                const Now &now = Now::currentDateTime()) const;

    // Splits at chSeparator into aArray (replacing its content): a separator in the
    // last position ends the line without an empty part. -1 (reported) for an empty line.
    int SeparatedStringToArray(QStringList &aArray, const QString &strSeparatedLine, QChar chSeparator) const;
};

// The one instance, created by the LDAP module when it is created.
extern TAllgProz *AllgProz;
