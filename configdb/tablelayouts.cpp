/*
 * Builds the five shared table layouts once and derives from them what the set-up needs.
 * sharedTables lists the layouts in set-up order. tableLayout finds one by name regardless of
 * case. defaultRow gives the first row of a newly created table, and linkLdapUpgradeFields takes
 * the MLinkLdap fields from position 14 on for the upgrade. The small builders turn C-strings into
 * FieldDef and IndexDef values, so each layout reads as one expression. The layouts are made on
 * the first call of sharedTables and live for the rest of the program, so the references that
 * tableLayout hands out stay valid.
 */
#include "tablelayouts.h"

#include "qvexception.h"

namespace configdb {

using qv::FieldDef;
using qv::FieldType;
using qv::IndexCompression;
using qv::IndexDef;
using qv::TableDef;

namespace {

// A string field of the given width; its default is the given text and it has no minimum.
FieldDef text(const char *name, int width, const char *defaultValue = "")
{
    return {QString::fromLatin1(name), FieldType::String, width, QString::fromLatin1(defaultValue), {}};
}

// A memo has no width, no default and no minimum; the empty braces leave those members
// default-constructed.
FieldDef memo(const char *name)
{
    return {QString::fromLatin1(name), FieldType::Memo, 0, {}, {}};
}

// Default and minimum are passed as text like the others; when omitted they become empty texts.
FieldDef integer(const char *name, const char *defaultValue = "", const char *minValue = "")
{
    return {QString::fromLatin1(name), FieldType::Integer, 0, QString::fromLatin1(defaultValue),
            QString::fromLatin1(minValue)};
}

// For types without a width, here AutoInc, DateTime and LargeInt; only a minimum can be given, and
// the default stays empty.
FieldDef typed(const char *name, FieldType type, const char *minValue = "")
{
    return {QString::fromLatin1(name), type, 0, {}, QString::fromLatin1(minValue)};
}

// The key index carries no name of its own; descFields is passed through as the third member and
// is non-empty only for MLdapTraffic.
IndexDef primaryKey(QStringList fields, IndexCompression compression, QStringList descFields = {})
{
    return {QString(), std::move(fields), std::move(descFields), true, true, compression};
}

TableDef linkTcp()
{
    using namespace field;
    return {QString::fromLatin1(kMLinkTcp),
            {text(kBeschreibung, 32), text(kPort, 8), memo(kAccIpToReceive), text(kService, 16), text(kClientType, 1),
             text(kServerTn, 32), text(kPortTn, 8), text(kSendForEnter, 10), text(kSendForExit, 10)},
            {primaryKey({QString::fromLatin1(kBeschreibung)}, IndexCompression::Full)}};
}

// Positions matter here: the first 14 fields are the older layout, and linkLdapUpgradeFields hands
// out positions 14 to 24. Reordering or inserting fields therefore changes where the upgrade puts
// them. Port's field default is "23", while the default row stores "389".
TableDef linkLdap()
{
    using namespace field;
    return {QString::fromLatin1(kMLinkLdap),
            {text(kProfil, 32), text(kBeschreibung, 32), text(kAdresse, 16), text(kHost, 32), text(kPort, 8, "23"),
             text(kService, 16), memo(kAccIpToReceive), integer(kHoldConnection, "0", "0"), memo(kAttributes),
             memo(kAssignedFields), memo(kSQL), memo(kNotiz), integer(kDelayRetval, "0"), integer(kMaxRetval, "0"),
             // Added by newer versions; the upgrade inserts them at these positions.
             text(kSSLAuthenticateClients, 1, "F"), text(kSSLCertStore, 250, "MY"), text(kSSLCertStorePassword, 32),
             text(kSSLCertStoreType, 20, "User"), text(kSSLCertSubject, 32), text(kSSLStartMode, 12, "None"),
             text(kSettings, 32), text(kReplaceUmlaute, 1, "T"), text(kVundSearch, 1, "F"), integer(kMaxRowCount, "0"),
             text(kLog, 1, "F")},
            {primaryKey({QString::fromLatin1(kProfil)}, IndexCompression::Full)}};
}

TableDef ipAccLocal()
{
    using namespace field;
    return {QString::fromLatin1(kMIpAccLocal),
            {text(kIpAddress, 20), integer(kIdLocalProfil), text(kNameLocalProfil, 20)},
            {primaryKey({QString::fromLatin1(kIpAddress)}, IndexCompression::None)}};
}

// ID counts from 1; the key is ID together with Profilname, so the same profile name can occur
// under different ids.
TableDef localKfg()
{
    using namespace field;
    return {QString::fromLatin1(kMLocalKfg),
            {typed(kID, FieldType::AutoInc, "1"), text(kProfilname, 20), text(kAktiv, 1, "F"),
             text(kCountryCode, 10, "49"), text(kAreaCode, 10), text(kBaseNumber, 20), text(kPrefixInt, 10, "00"),
             text(kPrefixNat, 10, "0"), text(kLineCode, 10, "0"), integer(kNumberOfDigits, "4")},
            {primaryKey({QString::fromLatin1(kID), QString::fromLatin1(kProfilname)}, IndexCompression::None)}};
}

// ID is part of the three-field key, so two rows with the same address and request time stay
// distinct; Request is also passed in descFields.
TableDef ldapTraffic()
{
    using namespace field;
    return {QString::fromLatin1(kMLdapTraffic),
            {typed(kID, FieldType::AutoInc), text(kIpAddress, 20), integer(kCId), integer(kMId), integer(kLocalID, "0"),
             typed(kRequest, FieldType::DateTime), typed(kAnswer, FieldType::DateTime),
             typed(kDelay, FieldType::LargeInt), text(kSearchString, 36), integer(kRecordCount)},
            {primaryKey({QString::fromLatin1(kID), QString::fromLatin1(kIpAddress), QString::fromLatin1(kRequest)},
                        IndexCompression::None, {QString::fromLatin1(kRequest)})}};
}

const QString kCrLf = QStringLiteral("\r\n");
// An empty text, not a null one: the engines store it as the empty text, not NULL
// (MLinkTcp's default row has the empty text as its key).
const QString kEmpty = QStringLiteral("");

// Ends every line, the last one included, with CR/LF: {"sn", "givenName"} gives
// "sn\r\ngivenName\r\n", and an empty list gives the empty text. The SQL default instead uses
// join, which leaves its last line unended.
QString linesEachEnded(const QStringList &lines)
{
    QString text;
    for (const QString &line : lines)
        text += line + kCrLf;
    return text;
}

// The default profile's query; defaultRow joins these lines with CR/LF, and the notes below
// describe its colon-prefixed variables.
const QStringList kDefaultSql = {
    QStringLiteral("SELECT"),
    QStringLiteral("CAST(:ConnectionId AS INTEGER) AS ConnectionId,"),
    QStringLiteral("CAST(:MessageId AS INTEGER) AS MessageId,"),
    QStringLiteral(":AttributeList"),
    QStringLiteral("FROM stamm s"),
    QStringLiteral("JOIN stammnst n ON n.PersNr = s.PersNr"),
    QStringLiteral("WHERE"),
    QStringLiteral("(:SuchString)"),
    QStringLiteral("AND"),
    QStringLiteral("LdapPublic = 'T'"),
};

const QStringList kDefaultNotes = {
    QStringLiteral("Verwendung von Variablen innerhalb der SQL:"),
    QStringLiteral(":ConnectionId entspricht der LDAP-ConnectionId für die aktuelle Verbindung"),
    QStringLiteral(":MessageId entspricht der LDAP-MessageId für die aktuelle Abfrage"),
    QStringLiteral(":AttributeList entspricht der Zuordnung LDAP-Attribut zu Datenbankfeld"),
    QStringLiteral(":SuchString entspricht dem LDAP-Suchstring übersetzt nach SQL"),
};
} // namespace

// A function-local static, built on the first call; C++ makes that initialisation run once even
// with concurrent first callers. The list order is the order in which the set-up creates the
// tables.
const QList<TableDef> &sharedTables()
{
    static const QList<TableDef> tables{linkTcp(), linkLdap(), ipAccLocal(), localKfg(), ldapTraffic()};
    return tables;
}

// A linear, case-insensitive search over the five layouts, so "mlinkldap" finds MLinkLdap; any
// other name throws instead of returning a layout.
const TableDef &tableLayout(const QString &tableName)
{
    for (const TableDef &table : sharedTables()) {
        if (table.name.compare(tableName, Qt::CaseInsensitive) == 0)
            return table;
    }
    throw qv::Exception(QStringLiteral("not a shared table"));
}

// Values are positional, in field order, and fields past the end of the list get their field
// defaults. MLinkLdap's row covers only the 14 older fields, so the 11 newer ones take theirs
// ("F", "MY", ...). Any other name, shared or not, returns an empty list rather than throwing.
QVariantList defaultRow(const QString &tableName)
{
    if (tableName.compare(QLatin1String(kMLinkTcp), Qt::CaseInsensitive) == 0) {
        return {kEmpty,
                QStringLiteral("23"),
                kEmpty,
                kEmpty,
                QStringLiteral("F"),
                QStringLiteral("127.0.0.1"),
                QStringLiteral("23"),
                QStringLiteral("CR/LF"),
                QStringLiteral("q")};
    }
    if (tableName.compare(QLatin1String(kMLinkLdap), Qt::CaseInsensitive) == 0) {
        return {QStringLiteral("Innovaphone"),
                kEmpty,
                kEmpty,
                kEmpty,
                QStringLiteral("389"),
                kEmpty,
                kEmpty,
                0,
                linesEachEnded({QStringLiteral("sn"), QStringLiteral("givenName"), QStringLiteral("telephoneNumber")}),
                linesEachEnded({QStringLiteral("Name"), QStringLiteral("Vorname"), QStringLiteral("Nst")}),
                kDefaultSql.join(kCrLf),
                linesEachEnded(kDefaultNotes),
                0,
                0};
    }
    if (tableName.compare(QLatin1String(kMLocalKfg), Qt::CaseInsensitive) == 0) {
        // ID is given explicitly as 1 even though the field counts by itself.
        return {1,
                QStringLiteral("Default"),
                QStringLiteral("F"),
                QStringLiteral("49"),
                QString::fromLatin1(kDefaultAreaCode),
                QString::fromLatin1(kDefaultBaseNumber),
                QStringLiteral("00"),
                QStringLiteral("0"),
                QStringLiteral("0"),
                4};
    }
    return {};
}

// Slices from the live layout, so a field appended to linkLdap after Log joins the upgrade by
// itself. With the current 25 fields this yields 11 entries, at positions 14 to 24.
QList<UpgradeField> linkLdapUpgradeFields()
{
    const TableDef &layout = tableLayout(QLatin1String(kMLinkLdap));
    QList<UpgradeField> fields;
    for (int position = 14; position < layout.fields.size(); ++position)
        fields << UpgradeField{position, layout.fields[position]};
    return fields;
}
} // namespace configdb
