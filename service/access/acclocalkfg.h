#pragma once

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QVariantList>

#include <optional>

class TTraceSink;

// The join that builds the access table: one row for every access entry and every
// local profile of the entry's name (the key of MLocalKfg is ID with Profilname, so a
// name may occur more than once); an entry whose name matches no profile still gives
// one row, its profile columns NULL. Plain SQL that SQLite and PostgreSQL both accept.
// The ORDER BY only states the intent: engines and collations disagree on text
// order, so AccLocalKfg::fill() sorts the rows byte by byte itself.
// The columns come in the order that AccLocalKfgRow::fromValues() reads them.
inline constexpr const char *kAccLocalKfgJoinSql = "SELECT"
                                                   " i.IpAddress,"
                                                   " i.NameLocalProfil,"
                                                   " k.ID,"
                                                   " k.Aktiv,"
                                                   " k.CountryCode,"
                                                   " k.AreaCode,"
                                                   " k.BaseNumber,"
                                                   " k.PrefixInt,"
                                                   " k.PrefixNat,"
                                                   " k.LineCode,"
                                                   " k.NumberOfDigits"
                                                   " FROM MIpAccLocal i"
                                                   " LEFT JOIN MLocalKfg k ON k.Profilname = i.NameLocalProfil"
                                                   " ORDER BY i.IpAddress DESC, k.ID";

// One row of the access table: an access entry with the local dialling profile it
// names. A NULL of the database reads as an empty text or an absent number.
struct AccLocalKfgRow
{
    QString IpAddress; // the address pattern, a regular expression
    QString NameLocalProfil;
    std::optional<int> ID; // absent when the entry's name matches no profile
    QString Aktiv;
    QString CountryCode;
    QString AreaCode;
    QString BaseNumber;
    QString PrefixInt;
    QString PrefixNat;
    QString LineCode;
    std::optional<int> NumberOfDigits;

    // The ID as the check and the look-up read it: empty reads as 0.
    int idOrZero() const { return ID.value_or(0); }
    int numberOfDigitsOrZero() const { return NumberOfDigits.value_or(0); }

    // One result row of kAccLocalKfgJoinSql, its values in column order (as
    // QSqlQuery::value(0..10) gives them). Missing trailing values read as NULL.
    static AccLocalKfgRow fromValues(const QVariantList &values);
};

// The in-memory access table that every LDAP listener start rebuilds from the join
// above. It is in force exactly when it has rows: an empty access list admits every
// client without a profile.
//
// The patterns are compiled once, by fill(); a pattern that does not compile is kept
// with its error, so the check meets it in its place in the walk.
class AccLocalKfg
{
public:
    // Replaces the whole table. The rows are stored in descending order of the
    // pattern's UTF-8 bytes; rows of the same pattern (one entry, several profiles)
    // keep ascending ID order so that the same profile wins at every start.
    void fill(QList<AccLocalKfgRow> rows);
    void clear();

    bool isInForce() const { return !m_rows.isEmpty(); }
    int rowCount() const { return int(m_rows.size()); }

    // Rows and compiled patterns in stored order, index 0 .. rowCount()-1.
    const AccLocalKfgRow &row(int index) const { return m_rows.at(index); }
    const QRegularExpression &pattern(int index) const { return m_patterns.at(index); }

    // The first stored row whose ID is the given one, or nullptr.
    const AccLocalKfgRow *findById(int id) const;

private:
    QList<AccLocalKfgRow> m_rows;
    QList<QRegularExpression> m_patterns;
    QHash<int, int> m_firstRowOfId;
};

// Matches a connecting client's address against the access table.
// Returns the id (1 or more) of the active profile of the first matching row; 0 when
// the client is admitted without a profile (table not in force, no profile id, or a
// profile whose Aktiv is not exactly "T"); -1 when no row matches or when a pattern
// that does not compile is reached before any match: the client is to be refused.
// Trace lines go to the LDAP trace of `trace` (may be nullptr).
//
// TDMDbi forwards its member to this function (the member hides the name, hence ::):
//   int TDMDbi::VerifyRequestIP(const QString &aIpAddress)
//   { return ::VerifyRequestIP(TabAccLocalKfg, aIpAddress, traceSink); }
int VerifyRequestIP(const AccLocalKfg &table, const QString &aIpAddress, TTraceSink *trace);
