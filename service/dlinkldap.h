#pragma once

#include "ldapinputbudget.h"
#include "tcpdaemon.h"
#include "tracesink.h"
#include "zxLdapProz.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QSslCertificate>

#include <optional>

class QTimer;
class TLdapConnection;
struct TLdapSearchRun;

namespace qv {
class DbTable;
}

// Reads the globals DMDbi (the database module: profile, access table, traffic log) and
// zxLDAP (the codec); CreateServiceModules (VundSrv.h) makes both before this module,
// and frees them after it.
//
// The LDAP listener's data module: the listener with its start from the LDAP profile
// (the first row of MLinkLdap) and its stop, the handlers of its events, the search
// and its translation to SQL, and the night-shift timer that purges the traffic log.
//
// Every connection has its own handler object (TLdapConnection): it frames the
// received bytes into whole LDAP messages, keeps the connection's traffic row id (the
// listener hands it over from the connection's request, see connectionRequest) and
// runs the connection's search, whose pauses between entries are timers, so that
// other connections, the console and the timers are served meanwhile.
//
// It encodes and decodes through the global codec zxLDAP, which must exist while the
// module does (CreateServiceModules makes it first).
class TDMLinkLdap : public QObject, private qv::net::DaemonHandler
{
    Q_OBJECT
public:
    explicit TDMLinkLdap(QObject *Owner = nullptr);
    ~TDMLinkLdap() override;

    void DataModuleCreate(QObject *Sender);
    void DataModuleDestroy(QObject *Sender);

    // Starts the listener from the profile; while it listens, a restart: the listener
    // goes off at once and starts again after RestartPause ms (a timer, so the caller
    // returns and the service goes on serving meanwhile). StartFinished follows
    // every start, whatever its outcome: at once, or when a restart's pause is over.
    void StartServerLdap();
    void StopServerLdap();
    void TimNightshiftTimer(QObject *Sender);
    void StartTraceLdap(int);
    void StopTraceLdap();

    // The listener's state as the console shows it.
    bool IsListening() const;
    int LocalPort() const;
    // True between the first step of a restart and its start.
    bool IsRestartPending() const;

    // Listener events. Each catches its exceptions: the listener reports them, as its
    // error event, for the handlers connected in connectListener. The connection
    // request answers with the traffic row it wrote, which its connection keeps.
    qv::net::ConnectionAdmission _ipwIPDLdapConnectionRequest(QObject *Sender, const QString &Address, int Port);
    void _ipwIPDLdapConnected(QObject *Sender, int ConnectionId, const QString &Description);
    void _ipwIPDLdapDataIn(QObject *Sender, int ConnectionId, const QByteArray &TextB);
    void _ipwIPDLdapDisconnected(QObject *Sender, int ConnectionId, int StatusCode, const QString &Description);
    void _ipwIPDLdapError(QObject *Sender, int ConnectionId, int ErrorCode, const QString &Description);
    void _ipwIPDLdapReadyToSend(QObject *Sender, int ConnectionId);
    bool _ipwIPDLdapSSLClientAuthentication(QObject *Sender, int ConnectionId, const QSslCertificate &Certificate,
                                            bool Accept);
    void _ipwIPDLdapSSLConnectionRequest(QObject *Sender, int ConnectionId, const QString &SupportedCipherSuites,
                                         const QString &SupportedSignatureAlgs, int CertStoreType,
                                         const QString &CertStore, const QString &CertPassword,
                                         const QString &CertSubject);
    void _ipwIPDLdapSSLStatus(QObject *Sender, int ConnectionId, const QString &Message);
    void _ipwIPInfoError(QObject *Sender, int ErrorCode, const QString &Description);
    void _ipwNetCodeError(QObject *Sender, int ErrorCode, const QString &Description);

    // Search (dlinkldapsearch.cpp). Answers the search of one connection: the query
    // runs at once, the entries follow with the profile's pauses, then the done
    // message, the closing bind response and the disconnection.
    void SearchRequest(int aConnectionId, int aMessageId, const QStringList &aAttributeList,
                       const TLdapFilter &aSuchString);
    // The SQL condition of the filter, or nothing when it cannot be translated.
    std::optional<QString> TranslateLDAP2SQL(const QStringList &aAttributeList, const TLdapFilter &aSuchstring);
    static QString ReplaceString(const QString &strText, const QString &strToReplace, const QString &strWithString);
    static bool CheckForUmlaute(const QString &aString);
    static QString ReplaceUmlaute(const QString &aString);

    // One received message of a connection, as the dispatcher handles it; the
    // credentials of a bind are marked hidden in it, so no trace shows them.
    void HandleMessage(int ConnectionId, const TByteArray &message);

    static constexpr int NightshiftInterval = 3610000; // 1 h 0 min 10 s, not one hour
    // Test setting: the environment variable that gives the night-shift tick another interval (ms).
    static constexpr const char *NightshiftIntervalVariable = "VUND_NIGHTSHIFT_INTERVAL_MS";
    static constexpr int RestartPause = 2000;
    // A message that declares more than this many bytes ends its connection.
    static constexpr qint64 MaxMessageLength = 1024 * 1024;
    // While a search runs nothing received is taken; once more than this waits
    // unread, the connection is not read until the search ends.
    static constexpr qint64 MaxUnreadWhileSearching = MaxMessageLength;
    // Each requested name becomes a column of every row, so a list naming one attribute
    // thousands of times costs names x rows; a telephone asks for a handful. As many as
    // a filter may have items.
    static constexpr int MaxRequestedAttributes = kMaxFilterItems;
    // A search holds at most one batch of rows for its connection, read as its entries
    // go out: a telephone's look-up fits in one, and a client that does not read costs
    // one batch however large the result.
    static constexpr int SearchBatchRows = 256;
    static constexpr qint64 SearchBatchBytes = 1024 * 1024;
    // After a search that read more than this, the allocator gives its free memory back.
    static constexpr qint64 TrimAfterSearchBytes = 4 * 1024 * 1024;

    // The settings the start reads from the LDAP profile, the texts of the TLS start
    // modes and store types, the state of the search and the listener.
    bool boReplaceUmlaute = false;
    bool boVundSearch = false;
    bool boLog = false;
    // Ticks to the next purge: the first tick after the start purges, so that a service
    // restarted more often than daily still trims the table; then every 24th.
    int siDeleteTrafficInHours = 1;
    QStringList slAttributes;
    QStringList slAssignedFields;
    QStringList slSSLStartMode;
    QStringList slSSLCertStoreType;
    QString strSqlQuerySearch;
    int aMessageId = 0;
    int aMessageType = 0;
    int siMaxRowCount = -1;
    unsigned int uiDelayRetval = 0;
    unsigned int uiMaxRetval = 0;
    bool boCheckRequest = false;
    bool boProtNightshift = false;
    // Console command "n": the night-shift messages on or off.
    void SwitchProtNightshift() { boProtNightshift = !boProtNightshift; }
    QDateTime dtServerStart; // day zero (30.12.1899) until the first start
    qv::net::TcpDaemon *ipwIPDLdap = nullptr;
    QStringList slLDAPAttributes;

    QTimer *TimNightshift = nullptr;

    // Where the LDAP and SQL traces and the night-shift message go (the console port);
    // may be nullptr.
    TTraceSink *traceSink = nullptr;

    // The handler object of a connection; nullptr when it is unknown or gone.
    TLdapConnection *Connection(int ConnectionId) const;

signals:
    void StartFinished();

private:
    // A trace line is handed over as a function that makes its text, called only
    // while somebody watches that trace.
    template <class MakeText>
    void traceLdap(MakeText &&text) const
    {
        traceLdapTo(traceSink, text);
    }
    template <class MakeText>
    void traceSql(MakeText &&text) const
    {
        traceSqlTo(traceSink, text);
    }
    bool isTraceLdapOn() const { return traceSink && traceSink->isTraceLdapOn(); }
    bool isTraceSqlOn() const { return traceSink && traceSink->isTraceSqlOn(); }

    void connectListener();
    qv::net::ConnectionAdmission connectionRequest(const QString &address, int port) override;
    bool sslClientAuthentication(int connectionId, const QSslCertificate &certificate, bool daemonVerdict) override;
    void continueStart();
    void readProfileAndListen();
    void applyTlsSettings(const qv::DbTable &profile);
    void buildAccessTable();

    void takeMessages(TLdapConnection *connection);
    // After the connection's received bytes changed: the budget, the reading and the
    // daemon's message time limit learn what it holds now.
    void noteHeldInput(TLdapConnection *connection);
    void updateReading(int connectionId);
    void dispatchSearch(int ConnectionId, int messageId, const TByteArray &message);
    QString columnList(const QStringList &aAttributeList) const;
    void continueSearch(int aConnectionId);
    void sendEntry(int aConnectionId, const TLdapSearchRun &run);
    void readBatch(TLdapSearchRun &run);
    void countKnown(TLdapSearchRun &run, bool late);
    void settleRowCount(TLdapConnection *connection);
    void endSearch(TLdapConnection *connection);
    void finishSearch(int aConnectionId, int aMessageId);
    void abortSearch(int aConnectionId, int aMessageId);
    void startSearchRun(TLdapConnection *connection, TLdapSearchRun run);
    void endSearchRun(TLdapConnection *connection);

    QTimer *m_restartTimer = nullptr;
    QMap<int, TLdapConnection *> m_connections;
    TLdapInputBudget m_inputBudget{[this](int id) { updateReading(id); },
                                   [this](bool past) {
                                       ipwIPDLdap->setReadPerEvent(past ? TLdapInputBudget::SmallRead
                                                                        : qv::net::TcpDaemon::maxReadPerEvent);
                                   }};
    // strSqlQuerySearch in its CR LF form, made again only when the profile's text changes.
    QString m_searchTemplateSource;
    QString m_searchTemplate;
};

extern TDMLinkLdap *DMLinkLdap;
