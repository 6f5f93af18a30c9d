/*
 * Builds and queries the in-memory access table. fromValues turns one result row of the join into
 * a row whose NULLs read as empty text or absent numbers. fill sorts the rows, compiles one
 * regular expression per row in the same index order and records the first index of each profile
 * id. VerifyRequestIP walks the patterns in stored order to admit or refuse a client. fill
 * rebuilds the rows, patterns and id index together, so an index valid in one is valid in the
 * others.
 */
#include "acclocalkfg.h"

#include "tracesink.h"

#include <QtDebug>

#include <algorithm>

namespace {

// An index past the end gives an empty text, so a short value list reads as NULL trailing columns.
QString textAt(const QVariantList &values, int index)
{
    return index < values.size() ? values.at(index).toString() : QString();
}

// An absent or NULL value gives nullopt, and so does one that toInt cannot read, for example a
// variant holding "abc".
std::optional<int> numberAt(const QVariantList &values, int index)
{
    if (index >= values.size() || values.at(index).isNull())
        return std::nullopt;
    bool ok = false;
    const int number = values.at(index).toInt(&ok);
    return ok ? std::optional<int>(number) : std::nullopt;
}

// A pattern that does not compile stops the walk like an error of the check: the
// client is refused when nothing matched before it. The report must not wait for
// anybody, so it goes to the journal and, for whoever watches, to the LDAP trace.
void reportInvalidPattern(TTraceSink *trace, const QRegularExpression &pattern)
{
    // The error offset is turned into text first, so all three placeholders are filled by one
    // multi-argument arg call.
    const QString text =
        QStringLiteral("VerifyRequestIP: Fehler in Maske %1: %2 (Position %3)")
            .arg(pattern.pattern(), pattern.errorString(), QString::number(pattern.patternErrorOffset()));
    qWarning().noquote() << text;
    traceLdapTo(trace, [&] { return text; });
}
} // namespace

// The indexes 0 to 10 must follow the SELECT list of kAccLocalKfgJoinSql column by column.
AccLocalKfgRow AccLocalKfgRow::fromValues(const QVariantList &values)
{
    AccLocalKfgRow row;
    row.IpAddress = textAt(values, 0);
    row.NameLocalProfil = textAt(values, 1);
    row.ID = numberAt(values, 2);
    row.Aktiv = textAt(values, 3);
    row.CountryCode = textAt(values, 4);
    row.AreaCode = textAt(values, 5);
    row.BaseNumber = textAt(values, 6);
    row.PrefixInt = textAt(values, 7);
    row.PrefixNat = textAt(values, 8);
    row.LineCode = textAt(values, 9);
    row.NumberOfDigits = numberAt(values, 10);
    return row;
}

void AccLocalKfg::fill(QList<AccLocalKfgRow> rows)
{
    // Byte order of the UTF-8 text, the same on every engine and locale.
    std::stable_sort(rows.begin(), rows.end(), [](const AccLocalKfgRow &a, const AccLocalKfgRow &b) {
        const QByteArray keyA = a.IpAddress.toUtf8();
        const QByteArray keyB = b.IpAddress.toUtf8();
        if (keyA != keyB)
            return keyA > keyB;
        return a.idOrZero() < b.idOrZero();
    });

    // Without this, the patterns and id index of an earlier fill would remain and fall out of step
    // with the new rows.
    clear();
    m_rows = std::move(rows);
    m_patterns.reserve(m_rows.size());
    for (int i = 0; i < m_rows.size(); ++i) {
        QRegularExpression pattern(m_rows.at(i).IpAddress);
        pattern.optimize(); // compiles now, not at the first connection
        m_patterns.append(pattern);
        const auto id = m_rows.at(i).ID;
        // Only the first index of an id is kept, so findById returns the earliest stored row. Rows
        // without an ID are never indexed.
        if (id && !m_firstRowOfId.contains(*id))
            m_firstRowOfId.insert(*id, i);
    }
}

void AccLocalKfg::clear()
{
    m_rows.clear();
    m_patterns.clear();
    m_firstRowOfId.clear();
}

const AccLocalKfgRow *AccLocalKfg::findById(int id) const
{
    const auto found = m_firstRowOfId.constFind(id);
    // The pointer points into m_rows and is valid only until the next fill or clear.
    return found == m_firstRowOfId.constEnd() ? nullptr : &m_rows.at(*found);
}

int VerifyRequestIP(const AccLocalKfg &table, const QString &aIpAddress, TTraceSink *trace)
{
    // An empty table admits the client with 0 and writes two trace lines.
    if (!table.isInForce()) {
        traceLdapTo(trace, [&] { return QStringLiteral("VerifyRequestIP: AccLocalKfg inaktiv!"); });
        traceLdapTo(trace, [&] { return QStringLiteral("VerifyRequestIP: ID = 0"); });
        return 0;
    }

    int matched = -1;
    for (int i = 0; i < table.rowCount(); ++i) {
        const QRegularExpression &pattern = table.pattern(i);
        // The walk stops at the first invalid pattern, and rows after it are never tried.
        if (!pattern.isValid()) {
            reportInvalidPattern(trace, pattern);
            return -1;
        }
        // The match is unanchored and the first hit in stored order wins, so the sort in fill
        // decides precedence among overlapping patterns.
        if (pattern.match(aIpAddress).hasMatch()) {
            matched = i;
            break;
        }
    }
    // A refusal writes no trace line.
    if (matched < 0)
        return -1;

    const AccLocalKfgRow &row = table.row(matched);
    traceLdapTo(trace, [&] { return QStringLiteral("VerifyRequestIP: gültig mit Maske ") + row.IpAddress; });
    const int id = row.idOrZero();
    // Aktiv must be exactly "T" and the id 1 or more. Otherwise the matched row still admits the
    // client, with 0, and later rows are not consulted.
    if (id >= 1 && row.Aktiv == QLatin1String("T")) {
        traceLdapTo(trace, [&] { return QStringLiteral("VerifyRequestIP: ID = ") + QString::number(id); });
        return id;
    }
    traceLdapTo(trace, [&] { return QStringLiteral("VerifyRequestIP: ID = 0"); });
    return 0;
}
