/*
 * Creates and fills the three suite tables of the sample database and writes the chosen ports into
 * the link rows. Rows come from fixed name lists and Mersenne Twister generators with fixed seeds,
 * so a given person count yields the same data each run; telephoneNumber derives each number from
 * the index alone. BatchInsert gathers rows and sends them as multi-row INSERT statements, caching
 * one prepared statement per row count. fillSuiteTables wraps all inserts in one transaction that
 * is rolled back on any exception.
 */
#include "sampledata.h"

#include "dbdatabase.h"
#include "dberror.h"
#include "dbtable.h"
#include "ddbisam.h"
#include "tablelayouts.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>

#include <random>

namespace sample {

namespace {

// The lists hold umlauts, ß, accents, a hyphenated name and one duplicate (Jürgen twice); they are
// read with QString::fromUtf8, so the source must be saved as UTF-8.
const char *const kSurnames[] = {
    "Müller",  "Schmidt", "Schneider", "Fischer",  "Weber", "Meyer",   "Wagner",   "Becker",  "Schulz",  "Hoffmann",
    "Schäfer", "Koch",    "Bauer",     "Richter",  "Klein", "Wolf",    "Schröder", "Neumann", "Schwarz", "Zimmermann",
    "Braun",   "Krüger",  "Hofmann",   "Hartmann", "Lange", "Schmitt", "Werner",   "Schmitz", "Krause",  "Meier",
    "Lehmann", "Köhler",  "Böhm",      "Hübner",   "Jäger", "Günther", "Weiß",     "Groß",    "Möller",  "Kühn",
    "Vogel",   "Fuchs",   "Schütz",    "Brückner", "Dörr",  "Pöschl",  "Öztürk",   "Seidel",  "Engel",   "Voß"};
const char *const kGivenNames[] = {
    "Jürgen",      "Jörg",   "Günter",     "Björn",   "Sören",  "Bärbel", "Käthe",   "Jürgen", "Özlem",    "Anna",
    "Lukas",       "Sophie", "Maximilian", "Marie",   "Paul",   "Hannah", "Felix",   "Lena",   "Jonas",    "Lea",
    "Thomas",      "Sabine", "Michael",    "Ursula",  "Stefan", "Renate", "Andreas", "Monika", "Frank",    "Gisela",
    "Hans-Jürgen", "Zoë",    "Agnès",      "Rüdiger", "Dörte",  "Sönke",  "Ömer",    "Gülay",  "Matthias", "Claudia"};

// The site of the default dialling profile (area 30, base number 123456) and others.
QString numberFor(int index, std::mt19937 &random)
{
    // The extension, 10 to 999, is drawn first in every case. index % 6 picks the format: 0 to 3
    // spell the same site differently, 4 gives area 89 with seven digits, 5 gives 0221 with five;
    // index 7 yields "+49 (0)30 123456-" plus the extension.
    const int extension = 10 + int(random() % 990);
    switch (index % 6) {
    case 0: return QStringLiteral("+49 30 123456-%1").arg(extension);
    case 1: return QStringLiteral("+49 (0)30 123456-%1").arg(extension);
    case 2: return QStringLiteral("030 123456%1").arg(extension);
    case 3: return QString::number(extension);
    case 4: return QStringLiteral("+49 89 %1").arg(1000000 + int(random() % 9000000));
    default: return QStringLiteral("0221 %1").arg(10000 + int(random() % 90000));
    }
}

qv::FieldDef text(const char *name, int width, const char *defaultValue = "")
{
    // The trailing {} value-initialises FieldDef's last member.
    return {QString::fromLatin1(name), qv::FieldType::String, width, QString::fromLatin1(defaultValue), {}};
}

qv::FieldDef integer(const char *name)
{
    return {QString::fromLatin1(name), qv::FieldType::Integer, 0, {}, {}};
}

qv::IndexDef key(QStringList fields)
{
    return {QString(), std::move(fields), {}, true, true, qv::IndexCompression::None};
}

// Multi-row INSERTs of up to kBatchRows rows, one prepared statement per batch size.
class BatchInsert
{
public:
    // Rows per statement; add() flushes a full batch at once, so at most one partial batch waits
    // for flush().
    static constexpr int kBatchRows = 500;

    BatchInsert(qv::DbDatabase &database, const QString &table, const QStringList &columns)
        : m_database(database), m_table(table), m_columns(columns)
    {}

    void add(const QVariantList &row)
    {
        // Values are bound by position, so each row needs one value per column, in column order.
        m_pending << row;
        if (m_pending.size() == kBatchRows)
            flush();
    }

    void flush()
    {
        // An empty batch sends nothing, so an extra flush() does nothing.
        if (m_pending.isEmpty())
            return;
        // Mostly the cached 500-row statement; only the last partial batch needs a statement of
        // its own size.
        QSqlQuery &query = statementFor(int(m_pending.size()));
        for (const QVariantList &row : std::as_const(m_pending)) {
            for (const QVariant &value : row)
                query.addBindValue(value);
        }
        // On failure the pending rows stay and the error names the table; fillSuiteTables then
        // rolls the transaction back.
        if (!query.exec())
            throw qv::DbEngineError::fromSqlError(query.lastError(), m_table);
        m_pending.clear();
    }

private:
    QSqlQuery &statementFor(int rows)
    {
        auto it = m_statements.find(rows);
        if (it != m_statements.end())
            return *it->second;
        QStringList quotedColumns;
        for (const QString &column : m_columns)
            quotedColumns << m_database.quotedName(column);
        // Example: columns PersNr and Nst with rows 3 give INSERT INTO stammnst (PersNr, Nst)
        // VALUES (?,?),(?,?),(?,?), with both names passed through quotedName.
        const QString tuple = QLatin1Char('(')
                              + QStringList(m_columns.size(), QStringLiteral("?")).join(QLatin1Char(','))
                              + QLatin1Char(')');
        // Built on the database's own connection, so it runs inside the transaction begun there.
        auto query = std::make_unique<QSqlQuery>(m_database.connection());
        const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES %3")
                                .arg(m_database.quotedName(m_table), quotedColumns.join(QStringLiteral(", ")),
                                     QStringList(rows, tuple).join(QLatin1Char(',')));
        if (!query->prepare(sql))
            throw qv::DbEngineError::fromSqlError(query->lastError(), m_table);
        // The map owns each query through unique_ptr, so references returned earlier stay valid as
        // more sizes are added.
        return *m_statements.emplace(rows, std::move(query)).first->second;
    }

    qv::DbDatabase &m_database;
    QString m_table;
    QStringList m_columns;
    QList<QVariantList> m_pending;
    std::map<int, std::unique_ptr<QSqlQuery>> m_statements;
};
} // namespace

QString telephoneNumber(int index)
{
    // A fresh generator seeded from the index alone, so the same index always yields the same
    // number.
    std::mt19937 random(quint32(index) * 2654435761u + 17u);
    return numberFor(index, random);
}

void createSuiteTables(qv::DbDatabase &database)
{
    // stamm is keyed on PersNr, stammnst on PersNr plus Nst so one person may have several
    // numbers, MRechte on Name.
    const QList<qv::TableDef> tables{
        {QStringLiteral("stamm"),
         {integer("PersNr"), text("Name", 40), text("Vorname", 40), text("LdapPublic", 1, "T")},
         {key({QStringLiteral("PersNr")})}},
        {QStringLiteral("stammnst"),
         {integer("PersNr"), text("Nst", 30)},
         {key({QStringLiteral("PersNr"), QStringLiteral("Nst")})}},
        {QStringLiteral("MRechte"), {text("Name", 30), text("Passwort", 30)}, {key({QStringLiteral("Name")})}}};
    for (const qv::TableDef &table : tables) {
        // An existing table is dropped first, so a rerun replaces the suite tables along with
        // their rows.
        if (database.tableExists(table.name))
            database.dropTable(table.name);
        database.createTable(table);
    }
}

void fillSuiteTables(qv::DbDatabase &database, int persons)
{
    QSqlDatabase connection = database.connection();
    // All rows go into one transaction: a failure leaves none of them, and the commit is checked
    // on its own.
    if (!connection.transaction())
        throw qv::DbEngineError::fromSqlError(connection.lastError(), QStringLiteral("BEGIN"));
    try {
        BatchInsert stamm(database, QStringLiteral("stamm"),
                          {QStringLiteral("PersNr"), QStringLiteral("Name"), QStringLiteral("Vorname"),
                           QStringLiteral("LdapPublic")});
        BatchInsert numbers(database, QStringLiteral("stammnst"), {QStringLiteral("PersNr"), QStringLiteral("Nst")});
        std::mt19937 random(4711);
        const int surnames = int(std::size(kSurnames));
        const int givenNames = int(std::size(kGivenNames));
        // For 1000 persons this makes 1000 stamm rows and 1143 stammnst rows (143 second lines for
        // i 0, 7, …, 994), sent as two 500-row batches plus a final 143.
        for (int i = 0; i < persons; ++i) {
            const int persNr = i + 1;
            // Every tenth person is not public; the template leaves them out.
            stamm.add({persNr, QString::fromUtf8(kSurnames[random() % surnames]),
                       QString::fromUtf8(kGivenNames[random() % givenNames]),
                       i % 10 == 9 ? QStringLiteral("F") : QStringLiteral("T")});
            numbers.add({persNr, telephoneNumber(i)});
            // Some people have a second line, so a search can give one entry per number.
            if (i % 7 == 0)
                numbers.add({persNr, telephoneNumber(i + 3)});
        }
        // Sends the remaining partial batches before the users are written.
        stamm.flush();
        numbers.flush();
        BatchInsert users(database, QStringLiteral("MRechte"), {QStringLiteral("Name"), QStringLiteral("Passwort")});
        users.add({QStringLiteral("SUPERVISOR"), QStringLiteral("")});
        users.add({QStringLiteral("Admin"), QStringLiteral("")});
        users.flush();
    } catch (...) {
        // Rolls back on any exception and rethrows it unchanged.
        connection.rollback();
        throw;
    }
    if (!connection.commit())
        throw qv::DbEngineError::fromSqlError(connection.lastError(), QStringLiteral("COMMIT"));
}

void configurePorts(TDMDBIsam &module, int ldapPort, int consolePort)
{
    // Works on the module's already open tables and edits only their first rows; if the console
    // row is missing, the LDAP port has already been posted.
    qv::DbTable *profile = module.TabLinkLdap;
    if (!profile->first())
        throw qv::DbEngineError(qv::DbErrGeneral, QStringLiteral("MLinkLdap has no profile row"));
    profile->edit();
    profile->setValue(QLatin1String(configdb::field::kPort), QString::number(ldapPort));
    profile->post();

    qv::DbTable *console = module.TabLinkTcp;
    if (!console->first())
        throw qv::DbEngineError(qv::DbErrGeneral, QStringLiteral("MLinkTcp has no row"));
    console->edit();
    console->setValue(QLatin1String(configdb::field::kPort), QString::number(consolePort));
    // The console port goes into both port fields, and the accepted-address field is cleared.
    console->setValue(QLatin1String(configdb::field::kPortTn), QString::number(consolePort));
    console->setValue(QLatin1String(configdb::field::kAccIpToReceive), QStringLiteral(""));
    console->post();
}
} // namespace sample
