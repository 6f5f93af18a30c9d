#pragma once

#include "dbdatabase.h"
#include "dbquery.h"
#include "dbsession.h"
#include "dbsettings.h"
#include "dbtable.h"
#include "registrykeys.h"

#include "acclocalkfg.h"

#include <QDateTime>
#include <QObject>
#include <QString>

class QTimer;
class TTraceSink;

// VundSrv's only access to the suite's database: where it is (registry), the session
// and the database, and the table and query components the other modules use.
// The methods of the access table, the traffic log and the number translation join
// this class with their own modules.
class TDMDbi : public QObject
{
    Q_OBJECT
public:
    explicit TDMDbi(QObject *Owner = nullptr);
    ~TDMDbi() override;

    // 0: the key was read (start lines in the history's start-line buffer); -1: it cannot
    // be opened ("OpenKey() gescheitert" in the history). Raises qv::RegistryError for
    // a missing IsRemote or RemotePort or a value of the wrong type.
    int ReadRegistry();
    // 0: connected; -1: session or database did not become active. Engine errors
    // (server unreachable, login refused) are raised as qv::DbEngineError.
    int ConnectToDatabase();
    void DisconnectFromDatabase();
    // Connects SearchDatabase beside Database; raises qv::DbEngineError as Database->open().
    void OpenSearchDatabase();

    // Session events.
    void SessionPassword(QObject *Sender, bool &Continue);
    void SessionRemoteLogin(QObject *Sender, QString &UserName, QString &Password, bool &Continue);
    // The engine here has no time-out event; kept for a session that gets one.
    void SessionRemoteTimeout(QObject *Sender, bool &StayConnected);
    // A failing statement of QueSearch, QueAccLocalKfg or QueUniversal: one SQL trace line.
    void QueSearchQueryError(qv::DbQuery *Sender, const qv::DbEngineError &E);
    void TimAutoLogInTimer(QObject *Sender);
    void TimReadAfterDatabaseOpenTimer(QObject *Sender);

    bool IsConnected() const { return Database->isConnected(); }

    // Access table (ddbiaccess.cpp): the address patterns of MIpAccLocal joined with
    // their local dialling profiles, rebuilt at every LDAP listener start.
    // BuildAccLocalKfg runs the join into TabAccLocalKfg and returns its row count;
    // engine errors are raised as qv::DbEngineError.
    int BuildAccLocalKfg();
    // A profile id (1 or more), 0 (admitted without a profile) or -1 (refused).
    int VerifyRequestIP(const QString &aIpAddress);
    QString NumberToTranslate(const QString &aNumber, int aID);

    // Traffic log (ddbitraffic.cpp).
    int WriteRequestToLog(const QString &aIpAddress, const QDateTime &dtRequest, int aLocalID);
    int WriteSearchRequestToLog(int aRecordId, int aCId, int aMId, const QString &aSuchString,
                                int aRecordCount);
    // The row count of a search larger than one batch, once its last row has been read.
    void WriteRecordCountToLog(int aRecordId, int aRecordCount);
    void CloseOpenTables();
    int VerifyRecordCountInTraffic();

    // Components, created in this order: each one needs those above it (the database
    // its session, the tables and queries the database).
    qv::DbSession *Session;
    qv::DbDatabase *Database;
    qv::DbTable *TabLinkTcp;
    qv::DbTable *TabLinkLdap;
    QTimer *TimAutoLogIn;
    QTimer *TimReadAfterDatabaseOpen;
    qv::DbTable *TabUpdate;
    qv::DbQuery *QueSearch;
    qv::DbTable *TabLdapTraffic;
    qv::DbQuery *QueAccLocalKfg;
    qv::DbQuery *QueUniversal;
    // The searches' own connection to the same database (see OpenSearchDatabase).
    qv::DbDatabase *SearchDatabase;
    // In force exactly when it has rows.
    AccLocalKfg TabAccLocalKfg;

    // The program folder with "/" appended: the history log's folder.
    QString strDirectoryVund;

    // Where the SQL trace goes (the console port); may be nullptr.
    TTraceSink *traceSink = nullptr;

    static constexpr const char *DefaultDirectory = qv::kDefaultDatabaseFolder;

    // A field read as an integer, as the listener starts read their settings: an
    // empty field (NULL, or nothing but blanks) gives 0; a text that is no whole
    // number raises qv::Exception with the message "'text' ist kein gültiger
    // Integerwert".
    static int IntegerField(const qv::DbTable &table, const QString &field);

private:
    void loadLoginSettings();
    void appendStartLine(const QString &line);

    // Traffic log helpers (ddbitraffic.cpp).
    void openTrafficTable();
    void closeTrafficTableAfterError();

    qv::DbLoginSettings m_login;
    bool m_loginLoaded = false;
};

extern TDMDbi *DMDbi;
