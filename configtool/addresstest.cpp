/*
 * Compiles access-list patterns with QRegularExpression and uses them three ways: matching an
 * address, describing a compile error, and checking pending edits before the list is posted.
 * runAddressTest walks the open access table from its first row and stops at the first pattern
 * that matches. addressTestMessage turns its outcome into the text, caption and icon of a message
 * box. The pattern is the first argument of accessPatternMatches and the address the second.
 */
#include "addresstest.h"

#include "dbtable.h"
#include "qvexception.h"
#include "tablelayouts.h"

#include <QRegularExpression>
#include <QSqlRecord>
#include <QSqlTableModel>

bool accessPatternMatches(const QString &pattern, const QString &address)
{
    // The same engine and options as the service's check, so a pattern means the same
    // here and there.
    const QRegularExpression expression(pattern);
    // An invalid pattern raises instead of counting as no match, so a broken entry stops the walk
    // rather than being skipped.
    if (!expression.isValid())
        throw qv::Exception(QStringLiteral("Ungültiger regulärer Ausdruck \"%1\": %2 (Position %3)")
                                .arg(pattern, expression.errorString())
                                .arg(expression.patternErrorOffset()));
    return expression.match(address).hasMatch();
}

QString accessPatternProblem(const QString &pattern)
{
    const QRegularExpression expression(pattern);
    if (expression.isValid())
        return QString();
    // The offset is turned into text first, so all three placeholders are filled in one
    // multi-argument call.
    return QStringLiteral("Der Eintrag \"%1\" ist kein gültiger regulärer Ausdruck: %2 (Position %3). Er wird erst "
                          "gespeichert, wenn er korrigiert ist.")
        .arg(pattern, expression.errorString(), QString::number(expression.patternErrorOffset()));
}

void checkPendingAccessPatterns(const QSqlTableModel *model)
{
    if (!model)
        return;
    const QSqlRecord fields = model->record();
    int column = -1;
    // Takes the first field named like kIpAddress, ignoring case; with no such field nothing is
    // checked.
    for (int i = 0; i < fields.count() && column < 0; ++i)
        if (fields.fieldName(i).compare(QLatin1String(configdb::field::kIpAddress), Qt::CaseInsensitive) == 0)
            column = i;
    if (column < 0)
        return;
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex cell = model->index(row, column);
        // A row marked for deletion ("!") goes whatever it holds.
        if (!model->isDirty(cell) || model->headerData(row, Qt::Vertical).toString() == QLatin1String("!"))
            continue;
        const QString problem = accessPatternProblem(cell.data(Qt::EditRole).toString());
        if (!problem.isEmpty())
            throw qv::Exception(problem);
    }
}

AddressTestResult runAddressTest(qv::DbTable *tabIpAccLocal, const QString &address)
{
    if (address.isEmpty())
        return {AddressTestOutcome::EmptyAddress, {}};
    if (!tabIpAccLocal || !tabIpAccLocal->exists() || !tabIpAccLocal->isOpen())
        return {AddressTestOutcome::TableMissing, {}};
    if (tabIpAccLocal->recordCount() == 0)
        return {AddressTestOutcome::EmptyList, {}};

    // Moving to the first row also makes it current, so the row left current afterwards is the
    // matching one or the last one visited.
    tabIpAccLocal->first();
    // The count is read anew on every round: another program may change the list.
    for (int i = 1; i <= tabIpAccLocal->recordCount(); ++i) {
        if (accessPatternMatches(tabIpAccLocal->asString(QLatin1String(configdb::field::kIpAddress)), address))
            return {AddressTestOutcome::Accepted,
                    tabIpAccLocal->asString(QLatin1String(configdb::field::kNameLocalProfil))};
        if (!tabIpAccLocal->next())
            break;
    }
    return {AddressTestOutcome::Rejected, {}};
}

AddressTestMessage addressTestMessage(const AddressTestResult &result)
{
    const QString information = QStringLiteral("Information");
    const QString error = QStringLiteral("Fehler");
    switch (result.outcome) {
    case AddressTestOutcome::EmptyAddress:
        return {QStringLiteral("Bitte eine IP-Adresse eingeben ..."), information, qv::MsgIcon::Information};
    case AddressTestOutcome::TableMissing:
        return {QStringLiteral("Tabelle IpAccLocal fehlt oder ist nicht aktiv!"), error, qv::MsgIcon::Error};
    case AddressTestOutcome::EmptyList:
        return {QStringLiteral("Die Liste <Authentifizierung> ist leer!"), error, qv::MsgIcon::Error};
    case AddressTestOutcome::Accepted:
        if (result.localProfil.isEmpty())
            return {QStringLiteral("Diese IP-Adresse würde akzeptiert."), information, qv::MsgIcon::Information};
        return {QStringLiteral("Diese IP-Adresse würde akzeptiert!\n\nWenn aktiv, unter Verwendung des\n"
                               "Konverter-Profils: <")
                    + result.localProfil + QLatin1Char('>'),
                information, qv::MsgIcon::Information};
    case AddressTestOutcome::Rejected:
        return {QStringLiteral("Diese IP-Adresse würde abgelehnt."), information, qv::MsgIcon::Error};
    }
    // Reached only for a value outside the enumerators: empty text and caption with the
    // Information icon.
    return {};
}
