#pragma once

#include "dbdatabase.h"
#include "dbquery.h"
#include "dbsession.h"
#include "dbsettings.h"
#include "dbtable.h"

#include <QObject>
#include <QString>
#include <QTimer>

// VundKfg's data module: where the database is (registry), the session and database,
// the table components the main window binds to, and the set-up of the shared tables one
// second after the connection.
class TDMDBIsam : public QObject
{
    Q_OBJECT
public:
    explicit TDMDBIsam(QObject *Owner = nullptr);
    ~TDMDBIsam() override;

    // 0: the key was read and its values set into session and database; -1: neither key
    // could be opened (after its message box). Raises qv::RegistryError.
    int ReadRegistry();
    // 0: connected, the set-up is due in one second; -1: session or database did not
    // become active. Raises qv::DbEngineError.
    int ConnectToDatabase();
    void DisconnectFromDatabase();
    // After the server ended the session (Database->connectionLost()): a new one, with
    // the open tables and their pending changes kept. Raises qv::DbEngineError while the
    // server cannot be reached.
    void ReconnectWhenLost();

    void SessionPassword(QObject *Sender, bool &Continue);
    void SessionRemoteLogin(QObject *Sender, QString &UserName, QString &Password, bool &Continue);
    void TimAutoLogInTimer(QObject *Sender);
    // Creates the missing shared tables with their default rows, upgrades MLinkLdap and
    // opens the four display tables. Shows its failures through the reporting seam.
    void TimReadAfterDatabaseOpenTimer(QObject *Sender);

    // Components: the session and its database, the shared tables with the data
    // sources the pages bind to, the timers.
    qv::DbSession *Session;
    qv::DbDatabase *Database;
    qv::DbTable *TabLinkTcp;
    qv::DbDataSource *DSLinkTcp;
    qv::DbDataSource *DSLinkLdap;
    qv::DbTable *TabLinkLdap;
    QTimer *TimReadAfterDatabaseOpen;
    QTimer *TimAutoLogIn;
    qv::DbTable *TabRechte;
    qv::DbTable *TabUpdate;
    qv::DbQuery *QueRequest;
    qv::DbDataSource *DSRequest;
    qv::DbTable *TabLocalKfg;
    qv::DbDataSource *DSLocalKfg;
    qv::DbTable *TabIpAccLocal;
    qv::DbDataSource *DSIpAccLocal;
    qv::DbTable *TabLdapTraffic;

    // DirectoryBin with "/" appended; empty until ReadRegistry has read the key.
    QString strDirectoryVund;

private:
    void setUpTable(const qv::TableDef &layout);
    void createTableWithDefaults(const QString &tableName);
    void upgradeLinkLdap();
    void openDisplayTables();
    void ensureSettingsLoaded();

    qv::DbLoginSettings m_settings;
    bool m_settingsLoaded = false;
};

extern TDMDBIsam *DMDBIsam;
