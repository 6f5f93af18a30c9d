#pragma once

#include <QString>

class AccLocalKfg;
class TTraceSink;

// Rewrites a stored telephone number as it is dialled from the site of the local
// profile `aID` of the access table: a number of the own country loses its
// international part, one of the own area also its area code, one of the own site
// everything but its extension; a result at least NumberOfDigits long gets the
// line-access code in front.
// Returns `aNumber` unchanged when it is empty, when the table is not in force or when
// the profile's Aktiv is "F"; an empty text when the table holds no profile `aID`.
// Trace lines go to the LDAP trace of `trace` (may be nullptr).
//
// TDMDbi forwards its member to this function (the member hides the name, hence ::):
//   QString TDMDbi::NumberToTranslate(const QString &aNumber, int aID)
//   { return ::NumberToTranslate(TabAccLocalKfg, aNumber, aID, traceSink); }
QString NumberToTranslate(const AccLocalKfg &table, const QString &aNumber, int aID, TTraceSink *trace);
