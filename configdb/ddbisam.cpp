/*
 * Holds the connection setup for the configuration database: a session, a database, several tables
 * with data sources, two timers and a global pointer to the first instance. ReadRegistry picks
 * either a local or a remote connection and sets its paths. ConnectToDatabase opens the session
 * and then the database, and starts a timer. About a second later the timer builds or upgrades
 * each shared table in its own transaction and then opens the display tables. Login settings are
 * loaded once, on first need, and supply the session's table password, remote credentials and
 * encryption password.
 */
#include "ddbisam.h"

#include "registry.h"
#include "registrykeys.h"
#include "reporting.h"
#include "tablelayouts.h"

#include <QTimer>

// Points to the first instance constructed: the constructor sets it only while it is null, and the
// destructor clears it only if it still points to that instance.
TDMDBIsam *DMDBIsam = nullptr;

namespace {

// ReadRegistry tries this key first and uses kKeyWow only when this one cannot be opened.
const QString kKeyMain = QString::fromLatin1(qv::kRegistryKey);
const QString kKeyWow = QString::fromLatin1(qv::kRegistryKeyWow);
const QString kCaptionError = QStringLiteral("Fehler");
} // namespace

TDMDBIsam::TDMDBIsam(QObject *Owner) : QObject(Owner)
{
    Session = new qv::DbSession(this);
    Session->setSessionName(QStringLiteral("SessionVundKfg"));
    Session->setRemoteAddress(QStringLiteral("127.0.0.1"));
    Session->setRemoteEncryption(false);
    // Both handlers forward to members that take the table password and remote credentials from
    // the login settings, loading them on first use.
    Session->setPasswordHandler([this](qv::DbSession *sender, bool &Continue) { SessionPassword(sender, Continue); });
    Session->setRemoteLoginHandler([this](qv::DbSession *sender, QString &UserName, QString &Password, bool &Continue) {
        SessionRemoteLogin(sender, UserName, Password, Continue);
    });

    Database = new qv::DbDatabase(Session, this);
    Database->setDatabaseName(QStringLiteral("DatabaseVundKfg"));
    Database->setDirectory(QString::fromLatin1(qv::kDefaultDatabaseFolder));

    TabLinkTcp = new qv::DbTable(Database, QString::fromLatin1(configdb::kMLinkTcp), this);
    DSLinkTcp = new qv::DbDataSource(TabLinkTcp, this);
    TabLinkLdap = new qv::DbTable(Database, QString::fromLatin1(configdb::kMLinkLdap), this);
    DSLinkLdap = new qv::DbDataSource(TabLinkLdap, this);

    TimReadAfterDatabaseOpen = new QTimer(this);
    // Gives a one-second delay between a successful connect and the shared-table set-up.
    TimReadAfterDatabaseOpen->setInterval(1000);
    connect(TimReadAfterDatabaseOpen, &QTimer::timeout, this,
            [this] { TimReadAfterDatabaseOpenTimer(TimReadAfterDatabaseOpen); });
    TimAutoLogIn = new QTimer(this);
    TimAutoLogIn->setInterval(1000);
    connect(TimAutoLogIn, &QTimer::timeout, this, [this] { TimAutoLogInTimer(TimAutoLogIn); });

    TabRechte = new qv::DbTable(Database, QStringLiteral("MRechte"), this);
    // Has no table name of its own: setUpTable and its helpers rename it to each layout in turn
    // and use it as a shared scratch table.
    TabUpdate = new qv::DbTable(Database, QString(), this);
    QueRequest = new qv::DbQuery(Database, this);
    QueRequest->setSql(QStringList{
        QStringLiteral("SELECT Request, IpAddress, Answer, Delay, SearchString, RecordCount, CId, MId, LocalId, ID"),
        QStringLiteral("FROM MLdapTraffic"), QStringLiteral("ORDER BY Request DESC")});
    TabLdapTraffic = new qv::DbTable(Database, QString::fromLatin1(configdb::kMLdapTraffic), this);
    TabLdapTraffic->setReadOnly(true);
    DSRequest = new qv::DbDataSource(TabLdapTraffic, this);
    TabLocalKfg = new qv::DbTable(Database, QString::fromLatin1(configdb::kMLocalKfg), this);
    DSLocalKfg = new qv::DbDataSource(TabLocalKfg, this);
    TabIpAccLocal = new qv::DbTable(Database, QString::fromLatin1(configdb::kMIpAccLocal), this);
    DSIpAccLocal = new qv::DbDataSource(TabIpAccLocal, this);

    // Later instances leave the global pointer on the first one.
    if (!DMDBIsam)
        DMDBIsam = this;
}

TDMDBIsam::~TDMDBIsam()
{
    strDirectoryVund.clear();
    // Tables before the database, the database before the session.
    for (qv::DbTable *table :
         {TabLinkTcp, TabLinkLdap, TabRechte, TabUpdate, TabLdapTraffic, TabLocalKfg, TabIpAccLocal})
        table->close();
    Database->close();
    Session->close();
    if (DMDBIsam == this)
        DMDBIsam = nullptr;
}

int TDMDBIsam::ReadRegistry()
{
    qv::Registry registry;
    // Returns -1 only when neither key opens.
    if (!registry.openKeyReadOnly(kKeyMain) && !registry.openKeyReadOnly(kKeyWow)) {
        qv::messageBox(QStringLiteral("Kann Registrierungsschlüssel für\nQuorvalis nicht öffnen!"), kCaptionError,
                       qv::MsgIcon::Error);
        return -1;
    }
    // An empty DirectoryBin value still yields "/".
    strDirectoryVund = registry.readString(QStringLiteral("DirectoryBin")) + QLatin1Char('/');
    // The remote branch replaces the loopback address set in the constructor, and the local branch
    // replaces the default database folder.
    if (registry.readBool(QStringLiteral("IsRemote"))) {
        Session->setType(qv::DbSession::Type::Remote);
        Session->setRemoteAddress(registry.readString(QStringLiteral("RemoteAddress")));
        Session->setRemotePort(registry.readInteger(QStringLiteral("RemotePort")));
        Database->setRemoteDatabase(registry.readString(QStringLiteral("RemoteDatabase")));
    } else {
        Session->setType(qv::DbSession::Type::Local);
        Session->setPrivateDir(registry.readString(QStringLiteral("PrivateDir")));
        Database->setDirectory(registry.readString(QStringLiteral("DirectoryDatabase")));
    }
    registry.closeKey();
    return 0;
}

void TDMDBIsam::ensureSettingsLoaded()
{
    // Loads at most once, so the handlers and ConnectToDatabase all see the same settings.
    if (m_settingsLoaded)
        return;
    m_settings = qv::DbLoginSettings::load();
    // Must be set before Session->open, because the session is opened only after this call.
    Session->setRemoteEncryptionPassword(m_settings.encryptionPassword);
    m_settingsLoaded = true;
}

int TDMDBIsam::ConnectToDatabase()
{
    ensureSettingsLoaded();
    // Closing first lets this run again as a reconnect after ReadRegistry has changed the
    // settings. It returns -1 when the session or the database fails to open.
    if (Database->isConnected())
        Database->close();
    if (Session->isActive())
        Session->close();
    Session->open();
    if (!Session->isActive())
        return -1;
    Database->open();
    if (!Database->isConnected())
        return -1;
    // Table set-up runs later from the timer, so this returns before any table is touched.
    TimReadAfterDatabaseOpen->start();
    return 0;
}

void TDMDBIsam::DisconnectFromDatabase()
{
    if (Database->isConnected())
        Database->close();
    if (Session->isActive())
        Session->close();
}

void TDMDBIsam::ReconnectWhenLost()
{
    // The driver may have closed the dead connection already: the flag tells.
    if (Database->connectionLost())
        Database->reconnect();
}

void TDMDBIsam::SessionPassword(QObject *, bool &Continue)
{
    ensureSettingsLoaded();
    Session->addPassword(m_settings.tablePassword);
    Continue = true;
}

void TDMDBIsam::SessionRemoteLogin(QObject *, QString &UserName, QString &Password, bool &Continue)
{
    ensureSettingsLoaded();
    UserName = m_settings.remoteUser;
    Password = m_settings.remotePassword;
    Continue = true;
}

void TDMDBIsam::TimAutoLogInTimer(QObject *)
{
    // Stopping on the first timeout makes this timer fire once per start.
    TimAutoLogIn->stop();
}

void TDMDBIsam::TimReadAfterDatabaseOpenTimer(QObject *)
{
    // Stopping first makes the set-up run once per ConnectToDatabase.
    TimReadAfterDatabaseOpen->stop();
    // Tables are set up in the order of sharedTables. If one fails, those before it stay
    // committed, the error is shown, and the display tables are not opened.
    if (Database->isConnected()) {
        try {
            for (const qv::TableDef &layout : configdb::sharedTables())
                setUpTable(layout);
        } catch (const qv::Exception &error) {
            qv::showException(error);
            return;
        }
    }
    openDisplayTables();
}

// One transaction a table: a failure leaves the table as it was before the set-up.
void TDMDBIsam::setUpTable(const qv::TableDef &layout)
{
    // The table's creation, upgrade and write rules are committed together.
    Database->startTransaction();
    try {
        TabUpdate->close();
        TabUpdate->setTableName(layout.name);
        // Exclusive access keeps other users out while the table is created or altered.
        TabUpdate->setExclusive(true);
        if (!TabUpdate->exists())
            createTableWithDefaults(layout.name);
        // Closed so that upgradeLinkLdap and installWriteRules start with the table shut.
        TabUpdate->close();
        if (layout.name == QLatin1String(configdb::kMLinkLdap))
            upgradeLinkLdap();
        // The rules hold whoever made the table; what is in place already stays as it is.
        Database->installWriteRules(layout);
        Database->commit();
    } catch (...) {
        // The table is closed before the rollback, and the rethrow lets the timer handler show the
        // error.
        TabUpdate->close();
        Database->rollback();
        throw;
    }
}

void TDMDBIsam::createTableWithDefaults(const QString &tableName)
{
    const qv::TableDef &layout = configdb::tableLayout(tableName);
    TabUpdate->definition().fields = layout.fields;
    TabUpdate->definition().indexes = layout.indexes;
    try {
        TabUpdate->createTable();
        const QVariantList row = configdb::defaultRow(tableName);
        // A table without a default row stays empty after creation.
        if (!row.isEmpty()) {
            TabUpdate->open();
            TabUpdate->appendRecord(row);
        }
    } catch (...) {
        // The table is closed on failure too, so the next caller finds it shut before the rethrow.
        TabUpdate->close();
        throw;
    }
    TabUpdate->close();
}

// Presence of a field, by name, is the only test: a table that lacks several fields is
// altered once for each, in order, so every insert position has its predecessors.
void TDMDBIsam::upgradeLinkLdap()
{
    for (const configdb::UpgradeField &upgrade : configdb::linkLdapUpgradeFields()) {
        TabUpdate->close();
        // Reopening on each pass makes hasField see the field that the pass before it added.
        TabUpdate->open();
        if (TabUpdate->hasField(upgrade.field.name))
            continue;
        TabUpdate->close();
        // Reloads the current definition so the insert works on the real field list, not on a
        // stale one.
        TabUpdate->loadDefinition();
        QList<qv::FieldDef> &fields = TabUpdate->definition().fields;
        // The position is clamped to the end of the list. For example, position 7 on a table with
        // 5 fields inserts at index 5, so the field is appended.
        fields.insert(qMin(upgrade.position, int(fields.size())), upgrade.field);
        TabUpdate->alterTable();
    }
    TabUpdate->close();
}

void TDMDBIsam::openDisplayTables()
{
    // Releases the scratch table, which setUpTable may have left open in exclusive mode.
    TabUpdate->close();
    const QList<QPair<qv::DbTable *, const char *>> tables{{TabLinkLdap, configdb::kMLinkLdap},
                                                           {TabLinkTcp, configdb::kMLinkTcp},
                                                           {TabLocalKfg, configdb::kMLocalKfg},
                                                           {TabIpAccLocal, configdb::kMIpAccLocal}};
    try {
        // A missing table shows a message and the loop moves on to the next one. An exception ends
        // the loop, and the tables after it stay closed.
        for (const auto &[table, name] : tables) {
            if (table->exists()) {
                // Tables that are already open are left as they are, so repeated calls do not
                // reopen them.
                if (!table->isOpen())
                    table->open();
            } else {
                qv::messageBox(QStringLiteral("Datei %1.dat konnte nicht geöffnet werden!").arg(QLatin1String(name)),
                               kCaptionError, qv::MsgIcon::Error);
            }
        }
    } catch (const qv::Exception &error) {
        qv::showException(error);
    }
}
