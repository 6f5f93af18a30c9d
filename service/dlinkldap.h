#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

class QTimer;

namespace qv::net {
class TcpDaemon;
}

// The LDAP listener's data module. This first form holds what the service shell and
// the console port use: the listener with its start from the LDAP profile and its
// stop, its state, the start time, the night-shift timer and its message switch, and
// the answer to bind and unbind requests. The profile settings, TLS, the access
// table, the traffic log and the search come with the LDAP listener's own work.
class TDMLinkLdap : public QObject
{
    Q_OBJECT
public:
    explicit TDMLinkLdap(QObject *Owner = nullptr);
    ~TDMLinkLdap() override;

    void DataModuleCreate(QObject *Sender);
    void DataModuleDestroy(QObject *Sender);

    void StartServerLdap();
    void StopServerLdap();
    void TimNightshiftTimer(QObject *Sender);

    // The listener's state as the console shows it.
    bool IsListening() const;
    int LocalPort() const;

    // Listener events.
    void _ipwIPDLdapConnectionRequest(QObject *Sender, const QString &Address, int Port, bool &Accept);
    void _ipwIPDLdapDataIn(QObject *Sender, int ConnectionId, const QByteArray &TextB);
    void _ipwIPDLdapError(QObject *Sender, int ConnectionId, int ErrorCode, const QString &Description);

    static constexpr int NightshiftInterval = 3610000;  // 1 h 0 min 10 s, not one hour

    QTimer *TimNightshift = nullptr;
    int siDeleteTrafficInHours = 24;
    bool boProtNightshift = false;
    QDateTime dtServerStart;  // the platform's day zero until the first start
    qv::net::TcpDaemon *ipwIPDLdap = nullptr;

private:
    void readProfileAndListen();
};

extern TDMLinkLdap *DMLinkLdap;
