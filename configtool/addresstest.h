#pragma once

#include "reporting.h"

#include <QString>

class QSqlTableModel;

namespace qv {
class DbTable;
}

// The address test of the main window: would VundSrv's access list admit an address,
// and which local dialling profile does the entry name? Walks the list in the order of
// its primary index (ascending pattern text) and stops at the first match, leaving
// the matching entry, or the last one, as the table's current row.

enum class AddressTestOutcome {
    EmptyAddress, // nothing entered
    TableMissing, // the access table is missing or not open
    EmptyList,    // the access list has no entries
    Accepted,     // an entry matched; see localProfil
    Rejected,     // no entry matched
};

struct AddressTestResult
{
    AddressTestOutcome outcome = AddressTestOutcome::Rejected;
    QString localProfil; // NameLocalProfil of the matching entry
};

// Raises qv::Exception for a pattern that is no valid regular expression, when the
// walk reaches it.
AddressTestResult runAddressTest(qv::DbTable *tabIpAccLocal, const QString &address);

struct AddressTestMessage
{
    QString text;
    QString caption;
    qv::MsgIcon icon = qv::MsgIcon::Information;
};
AddressTestMessage addressTestMessage(const AddressTestResult &result);

// An access-list pattern matched against an address exactly as VundSrv's access check
// does it: a Perl-compatible expression with no options, case-sensitive and unanchored.
// Raises qv::Exception when the pattern does not compile.
bool accessPatternMatches(const QString &pattern, const QString &address);

// What is wrong with an access-list pattern that does not compile: the pattern and the
// error, for the administrator who typed it; empty for a valid pattern.
QString accessPatternProblem(const QString &pattern);
// The check before the access list is posted: raises qv::Exception with the problem of
// the first new or changed row whose pattern does not compile. The rows stay pending,
// to be corrected.
void checkPendingAccessPatterns(const QSqlTableModel *model);
