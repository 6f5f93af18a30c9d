#pragma once

#include "dbdatabase.h"
#include "dbquery.h"
#include "dbsession.h"
#include "dbsettings.h"
#include "dbtable.h"
#include "registrykeys.h"

#include "acclocalkfg.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>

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

    // The service's start: ConnectToDatabase, and where that fails (the server not up
    // yet, the file missing) one history line with the reason and further attempts in
    // the background with the pauses of ReconnectPausesMs. DatabaseBack follows the
    // attempt that succeeds. 0 when connected at once, -1 otherwise.
    int ConnectAtStart();
    // A failure of a statement or of a traffic write: when it is one of the connection
    // (the server went away, the file was removed or replaced), the session counts as
    // lost: one history line with the reason, and reconnection in the background as
    // at the start. True when the session is (now) lost.
    bool CheckConnectionAfter(const std::exception &error);
    // Whether the file at the database's path is still the one open; when not, the
    // session counts as lost as above. True while it is.
    bool CheckDatabaseFile();
    // Before a listener start: a session that is lost, or whose server went away unnoticed
    // (one trivial statement tells), is connected again at once, one attempt. True when
    // connected afterwards.
    bool ReconnectNowIfLost();
    bool IsConnectionLost() const { return m_lost; }
    // Ends the background attempts (the service stops).
    void StopReconnecting();

    // The pauses before the reconnection attempts, the last one repeated: quick at
    // first for a server's restart, then once a minute so that an outage of hours
    // leaves a line a minute in the history.
    static constexpr int ReconnectPausesMs[] = {1000, 2000, 5000, 10000, 30000, 60000};
    // Test setting: the environment variable that caps every pause (ms).
    static constexpr const char *ReconnectPauseCapVariable = "VUND_RECONNECT_PAUSE_CAP_MS";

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
    int WriteSearchRequestToLog(int aRecordId, int aCId, int aMId, const QString &aSuchString, int aRecordCount);
    // The row count of a search larger than one batch, once its last row has been read.
    void WriteRecordCountToLog(int aRecordId, int aRecordCount);
    void CloseOpenTables();
    // Deletes at most PurgeBatchRows of the rows that are old enough (see PurgeTraffic):
    // the number deleted, or -1 when the deletion failed.
    int VerifyRecordCountInTraffic();
    // Traffic writes waiting for a lock of another program to end, in order.
    int PendingTrafficWrites() const;
    // The whole purge: batches of VerifyRecordCountInTraffic, one per turn of the event
    // loop, until one deletes fewer than PurgeBatchRows; then done(rows deleted, or -1
    // when a batch failed).
    void PurgeTraffic(std::function<void(int)> done);
    // One DELETE holds the one event thread for as long as it runs: a batch this large
    // takes a few tens of milliseconds.
    static constexpr int PurgeBatchRows = 10000;

    // A traffic write that meets another program's write lock does not wait for it on
    // the one event thread: it waits in memory, at most this many writes (inserts and
    // completions), and is tried again every TrafficRetryMs.
    static constexpr int TrafficQueueLimit = 10000;
    static constexpr int TrafficRetryMs = 200;
    // Writes of the queue per turn of the event loop once the lock is gone.
    static constexpr int TrafficFlushRows = 100;
    // How long a statement of the service's main connection waits for a lock (SQLite):
    // not at all, the queue waits instead. Reads never wait in WAL mode.
    static constexpr int WriteBusyTimeoutMs = 0;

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

signals:
    // The session is connected again after it was lost or could not be made at the start.
    void DatabaseBack();

private:
    void connectionLost(const QString &reason);
    void scheduleReconnect();
    void reconnectAttempt();
    void openDatabases();
    void closeDatabases();

    void loadLoginSettings();
    void appendStartLine(const QString &line);

    // Traffic log helpers (ddbitraffic.cpp). The three writes raise what the table raises.
    void openTrafficTable();
    void closeTrafficTableAfterError();
    int insertTrafficRow(const QString &ipAddress, const QDateTime &request, int localId);
    // Sets *localId as soon as the row is found, before it is written.
    bool completeTrafficRow(int rowId, int cId, int mId, const QString &suchString, int recordCount,
                            const QDateTime &answer, int *localId);
    void countTrafficRow(int rowId, int recordCount);
    struct TPendingTraffic
    {
        enum class Kind { Insert, Complete, Count } kind = Kind::Insert;
        int rowId = 0; // the row an insert makes (provisional) or a completion writes
        QString ipAddress;
        QDateTime request;
        int localId = 0;
        QDateTime answer;
        int cId = 0;
        int mId = 0;
        QString suchString;
        int recordCount = 0;
    };
    // Queues a write; an insert gets a provisional id (below -1). -1 when the queue is full.
    int queueTraffic(TPendingTraffic entry);
    void flushTrafficQueue();
    // The id a row has in the table: provisional ids once their insert is written.
    int realTrafficId(int rowId) const;
    // A write that failed for another reason than a lock: its row is lost. The first of
    // an episode and its end (trafficWritten) go to the history.
    void trafficFailed(const std::exception &error, const char *operation);
    void trafficWritten();

    qv::DbLoginSettings m_login;
    bool m_loginLoaded = false;
    // Set by a connection of the service (ConnectToDatabase, ConnectAtStart), cleared by
    // DisconnectFromDatabase: only then is a lost session made again.
    bool m_connectionWanted = false;
    bool m_lost = false;
    int m_reconnectAttempts = 0;
    QTimer *m_reconnectTimer = nullptr;

    std::deque<TPendingTraffic> m_trafficQueue;
    QHash<int, int> m_provisionalIds;      // provisional -> the id the insert got
    QHash<int, int> m_provisionalLocalIds; // provisional -> its LocalID
    int m_nextProvisionalId = -2;
    qint64 m_trafficDropped = 0;
    bool m_trafficFailing = false;
    qint64 m_trafficLost = 0;
    QTimer *m_trafficRetryTimer = nullptr;
    void purgeStep();
    bool m_purgeRunning = false;
    qint64 m_purgeDeleted = 0;
    std::function<void(int)> m_purgeDone;
};

extern TDMDbi *DMDbi;
