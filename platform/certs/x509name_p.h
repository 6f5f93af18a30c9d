#pragma once

// The one-line text form of a distinguished name: "CN=server, O=Acme, C=DE",
// most specific part first (the reverse of the encoded order, as certificate
// viewers show it). Values holding a separator are put in double quotes.
// Parsing also accepts ';' between parts, '+' inside a multi-valued part,
// backslash escapes and the aliases S (ST) and E/EMAIL (emailAddress).

#include "x509util_p.h"

namespace qvcerts {

QString nameToText(const X509_NAME *name);
// Throws EIPWCore(InvalidSubject) when the text is not a name.
X509NamePtr nameFromText(const QString &text);
// The first common name of a name, empty when it has none.
QString commonName(const X509_NAME *name);
} // namespace qvcerts
