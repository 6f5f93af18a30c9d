/*
 * Builds the ELdapDecodeError that TByteArray raises for a read outside its bytes, naming
 * position, count and length.
 */
#include "ldapbytes.h"

void TByteArray::raiseOutside(qint64 pos, qint64 count) const
{
    throw ELdapDecodeError(QStringLiteral("Lesezugriff außerhalb der Daten: Position %1, Anzahl %2, Länge %3")
                               .arg(pos)
                               .arg(count)
                               .arg(m_bytes.size()));
}
