#include "dlinkldap.h"

#include "AllgProz.h"
#include "VundSrv.h"
#include "ddbi.h"
#include "dlinktcp.h"

#include "net/tcpdaemon.h"
#include "text/datetimetext.h"

#ifdef VUND_HAVE_CODEC
#include "zxLdapProz.h"
#endif

#include <QThread>
#include <QTimer>

TDMLinkLdap *DMLinkLdap = nullptr;

namespace {

void history(const QString &text)
{
    TVundService::WriteToHistory(text);
}

void traceLdap(const QString &text)
{
    if (DMLinkTcp)
        DMLinkTcp->SendTraceLdapToClient(text);
}

// The index of a start mode's name, letter case ignored; -1 for an unknown name.
int startModeIndex(const QString &name)
{
    static const QStringList modes = {QStringLiteral("Automatic"), QStringLiteral("Implicit"),
                                      QStringLiteral("Explicit"), QStringLiteral("None")};
    for (int i = 0; i < modes.size(); ++i)
        if (modes[i].compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

int portNumber(const QString &text)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    if (!ok)
        throw std::runtime_error(QStringLiteral("'%1' ist kein gültiger Integerwert").arg(text).toStdString());
    return port;
}

const char *startModeName(int mode)
{
    static const char *names[] = {"Automatic", "Implicit", "Explicit", "None"};
    return mode >= 0 && mode < 4 ? names[mode] : "";
}

}

TDMLinkLdap::TDMLinkLdap(QObject *Owner) : QObject(Owner), dtServerStart(qv::text::dayZero())
{
    TimNightshift = new QTimer(this);
    TimNightshift->setInterval(NightshiftInterval);
    connect(TimNightshift, &QTimer::timeout, this, [this] { TimNightshiftTimer(TimNightshift); });
    DataModuleCreate(this);
}

TDMLinkLdap::~TDMLinkLdap()
{
    DataModuleDestroy(this);
}

void TDMLinkLdap::DataModuleCreate(QObject *)
{
    ipwIPDLdap = new qv::net::TcpDaemon(this);
    connect(ipwIPDLdap, &qv::net::TcpDaemon::connectionRequest, this,
            [this](const QString &address, int port, bool &accept) {
                _ipwIPDLdapConnectionRequest(ipwIPDLdap, address, port, accept);
            });
    connect(ipwIPDLdap, &qv::net::TcpDaemon::dataIn, this,
            [this](int id, const QByteArray &data) { _ipwIPDLdapDataIn(ipwIPDLdap, id, data); });
    connect(ipwIPDLdap, &qv::net::TcpDaemon::error, this, [this](int id, int code, const QString &description) {
        _ipwIPDLdapError(ipwIPDLdap, id, code, description);
    });
#ifdef VUND_HAVE_CODEC
    if (!zxLDAP)
        zxLDAP = new TzxLDAP(DMLinkTcp);
#endif
    if (!AllgProz)
        AllgProz = new TAllgProz;
}

void TDMLinkLdap::DataModuleDestroy(QObject *)
{
#ifdef VUND_HAVE_CODEC
    delete zxLDAP;
    zxLDAP = nullptr;
#endif
    delete AllgProz;
    AllgProz = nullptr;
    delete ipwIPDLdap;
    ipwIPDLdap = nullptr;
}

bool TDMLinkLdap::IsListening() const
{
    return ipwIPDLdap->isListening();
}

int TDMLinkLdap::LocalPort() const
{
    return ipwIPDLdap->localPort();
}

void TDMLinkLdap::StartServerLdap()
{
    if (ipwIPDLdap->isListening()) {
        history(QStringLiteral("LDAP-Server: Restart ..."));
        traceLdap(QStringLiteral("LDAP-Server: Restart ..."));
        ipwIPDLdap->setListening(false);
        QThread::msleep(2000);
    } else {
        history(QStringLiteral("LDAP-Server: Start ..."));
    }
    try {
        readProfileAndListen();
    } catch (const std::exception &e) {
        if (DMDbi->TabLinkLdap->isOpen())
            DMDbi->TabLinkLdap->close();
        history(QString::fromUtf8(e.what()));
    }
}

void TDMLinkLdap::readProfileAndListen()
{
    history(QStringLiteral("LDAP-Server: Lese Konfiguration ..."));
    traceLdap(QStringLiteral("LDAP-Server: Lese Konfiguration ..."));
    if (!DMDbi->IsConnected() || !DMDbi->Database->tableExists(QStringLiteral("MLinkLdap")))
        return;
    qv::DbTable *profile = DMDbi->TabLinkLdap;
    profile->open();
    profile->first();
    ipwIPDLdap->setLocalPort(portNumber(profile->asString(QStringLiteral("Port"))));
    ipwIPDLdap->setSslStartMode(startModeIndex(profile->asString(QStringLiteral("SSLStartMode"))));
    const int mode = ipwIPDLdap->sslStartMode();
    const QString modeLine = QStringLiteral("LDAP-Server: SSLStartMode = %1 [%2]").arg(QLatin1String(startModeName(mode))).arg(mode);
    history(modeLine);
    traceLdap(modeLine);
    profile->close();

    ipwIPDLdap->setListening(true);
    const QString portLine = QStringLiteral("LDAP-Server: Gestartet auf Port %1").arg(ipwIPDLdap->localPort());
    history(portLine);
    traceLdap(portLine);
    dtServerStart = QDateTime::currentDateTime();
    if (!TimNightshift->isActive())
        TimNightshift->start();
}

void TDMLinkLdap::StopServerLdap()
{
    ipwIPDLdap->setListening(false);
    TimNightshift->stop();
    history(QStringLiteral("LDAP-Server: Angehalten"));
}

void TDMLinkLdap::TimNightshiftTimer(QObject *)
{
    --siDeleteTrafficInHours;
    if (boProtNightshift) {
        DMLinkTcp->SendMessageToClient(QStringLiteral("Nightshift Execute()"));
        history(QStringLiteral("LDAP-Server: Nightshift Execute()"));
    }
    int deleted = 0;
    if (siDeleteTrafficInHours <= 0)
        siDeleteTrafficInHours = 24;  // the purge of the traffic log joins with the traffic log
    if (boProtNightshift)
        history(QStringLiteral("LDAP-Server: GelöschteEinträgeTraffic = %1").arg(deleted));
}

void TDMLinkLdap::_ipwIPDLdapConnectionRequest(QObject *, const QString &Address, int, bool &Accept)
{
    traceLdap(QStringLiteral("OnConnectionRequest() IP: ") + Address);
    Accept = true;
}

void TDMLinkLdap::_ipwIPDLdapDataIn(QObject *, int ConnectionId, const QByteArray &TextB)
{
#ifdef VUND_HAVE_CODEC
    const int messageId = zxLDAP->GetLdapMessageId(ConnectionId, TByteArray(TextB));
    const int operation = zxLDAP->GetLdapRequestType(ConnectionId, TByteArray(TextB));
    if (operation == 0x60)
        ipwIPDLdap->send(ConnectionId, zxLDAP->SendBindResponse(messageId));
    else if (operation == 0x42)
        ipwIPDLdap->send(ConnectionId, zxLDAP->SendUnBindResponse(messageId));
#else
    Q_UNUSED(ConnectionId);
    Q_UNUSED(TextB);
#endif
}

void TDMLinkLdap::_ipwIPDLdapError(QObject *, int ConnectionId, int ErrorCode, const QString &Description)
{
    traceLdap(QStringLiteral("OnError() ConnectionID: %1").arg(ConnectionId));
    traceLdap(QStringLiteral("OnError() Description: ") + Description);
    traceLdap(QStringLiteral("OnError() ErrorCode: %1").arg(ErrorCode));
}
