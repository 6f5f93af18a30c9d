#include "numbertranslate.h"

#include "acclocalkfg.h"
#include "tracesink.h"

#include <QRegularExpression>

namespace {

// Only the first occurrence, and an empty search text finds nothing (indexOf would
// report it at position 0).
QString replaceFirst(const QString &text, const QString &what, const QString &with)
{
    if (what.isEmpty())
        return text;
    const qsizetype at = text.indexOf(what);
    if (at < 0)
        return text;
    QString result = text;
    return result.replace(at, what.size(), with);
}

QString translateWithProfile(const AccLocalKfgRow &profile, const QString &aNumber)
{
    const QString &prefixInt = profile.PrefixInt;
    const QString &prefixNat = profile.PrefixNat;
    const QString &baseNbrReplace = profile.BaseNumber;
    const QString &lineCode = profile.LineCode;
    const int nbrOfDigits = profile.numberOfDigitsOrZero();
    const QString countryReplace = prefixInt + profile.CountryCode;
    const QString areaReplace = prefixNat + profile.AreaCode;

    // The bracketed zero of "+49 (0)30" is dropped only beside a plus sign; in a
    // national number the brackets go with the other non-digits and the zero stays.
    static const QRegularExpression plusSign(QStringLiteral("([+])"));
    static const QRegularExpression nonDigit(QStringLiteral("([^0-9])"));
    QString secondOutput = aNumber;
    if (plusSign.match(aNumber).hasMatch()) {
        QString firstOutput = aNumber;
        firstOutput.replace(QLatin1Char('+'), prefixInt);
        secondOutput = firstOutput.remove(QStringLiteral("(0)"));
    }
    const QString thirdOutput = QString(secondOutput).remove(nonDigit);
    const QString fourthOutput = replaceFirst(thirdOutput, countryReplace, prefixNat);

    const QString teilstringA = fourthOutput.left(areaReplace.size());
    const QString teilstringB = fourthOutput.mid(areaReplace.size());
    const QString teilstring1 = replaceFirst(teilstringA, areaReplace, QString());
    const QString teilstring2 =
        teilstring1.isEmpty() ? replaceFirst(teilstringB, baseNbrReplace, QString()) : teilstringB;

    const QString sOutputO = teilstring1 + teilstring2;
    return sOutputO.size() >= nbrOfDigits ? lineCode + sOutputO : sOutputO;
}
} // namespace

QString NumberToTranslate(const AccLocalKfg &table, const QString &aNumber, int aID, TTraceSink *trace)
{
    traceLdapTo(trace, [&] {
        return QStringLiteral("NumberToTranslate: ") + aNumber + QStringLiteral(" mit ID: ") + QString::number(aID)
               + QStringLiteral(" aus LocalKfg");
    });
    if (aNumber.isEmpty())
        return aNumber;
    if (!table.isInForce()) {
        traceLdapTo(trace, [&] { return QStringLiteral("NumberToTranslate: AccLocalKfg inaktiv!"); });
        return aNumber;
    }

    // An id that the table does not hold yields an empty result: the attribute is
    // then sent empty rather than in a form the caller's site cannot dial.
    QString strRetval;
    if (const AccLocalKfgRow *profile = table.findById(aID)) {
        if (profile->Aktiv == QLatin1String("F")) {
            traceLdapTo(trace, [&] { return QStringLiteral("NumberToTranslate: Profil inaktiv!"); });
            return aNumber;
        }
        strRetval = translateWithProfile(*profile, aNumber);
    }
    traceLdapTo(trace, [&] { return QStringLiteral("NumberToTranslate Ergebnis: ") + strRetval; });
    return strRetval;
}
