#pragma once

#include "tcpdaemon.h"
#include "tracesink.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QTimer;

// The console port: a telnet-style text port with a greeting, a numbered menu,
// one-character commands and the three traces, which every connected console client
// receives while they are switched on. The console speaks UTF-8.
class TDMLinkTcp : public QObject, public TTraceSink, private qv::net::DaemonHandler
{
    Q_OBJECT
public:
    explicit TDMLinkTcp(QObject *Owner = nullptr);
    ~TDMLinkTcp() override;

    void DataModuleCreate(QObject *Sender);
    void DataModuleDestroy(QObject *Sender);

    // (Re)starts the console listener from the first row of MLinkTcp.
    void StartServerTcp();
    void StopServerTcp();
    void SendMenueToClient(int ConnectionId);

    // A trace counts as on only while someone receives it: the switches keep their
    // state when the last console client leaves, but no text is built for nobody.
    bool isTraceLdapOn() const override { return boTraceLdap && hasTraceReceivers(); }
    bool isTraceSqlOn() const override { return boTraceSql && hasTraceReceivers(); }
    bool isTraceDecodeVundtextOn() const override { return boTraceDecodeVundtext && hasTraceReceivers(); }
    void SendTraceLdapToClient(const QString &text) override;
    void SendTraceSqlToClient(const QString &text) override;
    void SendTraceDecodeVundtextToClient(const QString &text) override;
    void SendMessageToClient(const QString &text) override;

    static QString Bool2String(bool value);

    // Listener events; the listener reports their exceptions as its error event. The
    // connection request answers whether the address is admitted.
    bool _ipwIPDTcpConnectionRequest(QObject *Sender, const QString &Address, int Port);
    void _ipwIPDTcpConnected(QObject *Sender, int ConnectionId, const QString &Description);
    void _ipwIPDTcpDataIn(QObject *Sender, int ConnectionId, const QByteArray &TextB);
    void _ipwIPDTcpDisconnected(QObject *Sender, int ConnectionId, int StatusCode, const QString &Description);
    void _ipwIPDTcpReadyToSend(QObject *Sender, int ConnectionId);

    QStringList slIpToReceive;
    bool boTraceLdap = false;
    bool boTraceSql = false;
    bool boTraceDecodeVundtext = false;
    qv::net::TcpDaemon *ipwIPDTcp = nullptr;

    // The waits of the quit and restart commands run as timers (ms).
    static constexpr int QuitDelay = 1000;
    static constexpr int RestartDisconnectDelay = 2000;
    static constexpr int RestartListenDelay = 1000;

    // Trace lines are formatted once and collected while an event runs, then handed
    // to every console connection in one piece: a search of many entries writes
    // hundreds of lines, and twenty clients must not cost twenty times that work.
    // Beyond this many bytes the lines collected go out at once.
    static constexpr qsizetype MaxTraceBatchBytes = 256 * 1024;
    // How much later than it was written a trace line reaches the console at most
    // while the service stays busy (once it waits for work, the lines go at once): for
    // each piece the system copies and wakes every client, so the pieces of a busy
    // service are better few and large.
    static constexpr int TraceFlushDelayMs = 20;

    // Refused console connections from one address write their two history lines
    // once in this time, then one line with the number refused meanwhile: a client
    // that connects again and again must not fill the disk.
    static constexpr int RefusedHistoryIntervalMs = 60 * 1000;

protected:
    // Whether a console connection is open that takes trace lines.
    virtual bool hasTraceReceivers() const;

private:
    qv::net::ConnectionAdmission connectionRequest(const QString &address, int port) override;
    void sendLine(int connectionId, const QString &text);
    void sendTraceLine(const QString &text);
    void flushTraceLines();
    void noteRefused(const QString &address);
    void startRefusedInterval(const QString &address);
    void writeRefusedCount(const QString &address, quint64 interval);
    void toggleTrace(bool &flag, const QString &name, void (TDMLinkTcp::*sender)(const QString &));
    void quitConnection(int connectionId);
    void restartListener(int connectionId);
    void restartLdapListener(int connectionId);
    void confirmLdapRestart();

    // Connections that asked to leave (commands 8 and 9): they take no further command
    // and no trace line while their disconnection is due.
    QSet<int> m_leaving;
    // Connections that gave command 7 and wait for the end of the LDAP listener's
    // restart, which confirms it to each of them.
    QSet<int> m_awaitingLdapRestart;
    // Trace lines not sent to a connection whose client had stopped reading, told to
    // it in one line once it has caught up.
    QMap<int, qint64> m_droppedTraceLines;
    // The console connections in the order they came, the receivers of trace lines.
    QList<int> m_clients;
    // Formatted trace lines, with their CR LF, not yet handed to the connections.
    QByteArray m_traceBatch;
    qint64 m_traceBatchLines = 0;
    QTimer *m_traceFlush = nullptr;
    // Per client address: refusals since its last history lines, while its interval runs.
    struct RefusedCount
    {
        qint64 refused = 0;
        quint64 interval = 0; // which interval's timer ends it
    };
    QHash<QString, RefusedCount> m_refusedSinceHistory;
    quint64 m_lastRefusedInterval = 0;
};

extern TDMLinkTcp *DMLinkTcp;
