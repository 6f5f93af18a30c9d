#pragma once

#include <QString>

namespace qv {
class DbDatabase;
}
class TDMDBIsam;

namespace sample {

// The suite's own tables that the default SQL template and attribute mapping read:
// stamm (PersNr, Name, Vorname, LdapPublic), stammnst (PersNr, Nst) and the user table
// MRechte (Name, Passwort). Made anew on every run.
void createSuiteTables(qv::DbDatabase &database);

// Fills stamm and stammnst with `persons` people (German names, umlauts included) and
// their numbers in the forms the number translation meets: international with "+",
// national with a leading 0, extensions alone. One transaction, batched inserts; the
// same persons on every run. MRechte gets the users "SUPERVISOR" and "Admin" without a
// password, which their first login sets.
void fillSuiteTables(qv::DbDatabase &database, int persons);

// The profile of the sample service: the first MLinkLdap row listens on ldapPort, the
// first MLinkTcp row's console (and the telnet window's target) on consolePort, and the
// console admits every client. Needs the module's display tables open.
void configurePorts(TDMDBIsam &module, int ldapPort, int consolePort);

// The stored number of person `index` (0-based), and its form.
QString telephoneNumber(int index);
} // namespace sample
