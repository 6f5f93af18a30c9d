/*
 * Runs the LDAP listener from the first row of the LDAP profile table: a start reads the port, the
 * daemon settings, the search settings and, unless the TLS start mode is None, the certificate
 * settings, then builds the access table and listens. A start while listening turns the listener
 * off and resumes it through a single-shot timer after RestartPause, and every start, failed or
 * not, ends in StartFinished. The daemon's events reach the handler methods through
 * connectListener, and a repeating night-shift timer checks the database file and purges the
 * traffic log about once a day.
 */
#include "dlinkldap.h"

#include "historylog.h"
#include "ddbi.h"
#include "ldapconnection_p.h"

#include "certmgr.h"
#include "qvexception.h"
#include "tablelayouts.h"
#include "tcpdaemon.h"
#include "datetimetext.h"
#include "textlists.h"

#include <QCryptographicHash>
#include <QTimer>

TDMLinkLdap *DMLinkLdap = nullptr;

namespace {

void history(const QString &text)
{
    historylog::write(text);
}

// The position of a name in this list is the start mode number handed to the daemon; the text is
// matched to the profile without regard to case.
const QStringList kStartModes = {QStringLiteral("Automatic"), QStringLiteral("Implicit"), QStringLiteral("Explicit"),
                                 QStringLiteral("None")};
// The position of a name in this list is the store type number given to the daemon and to the
// certificate component.
const QStringList kStoreTypes = {
    QStringLiteral("User"),          QStringLiteral("Machine"),          QStringLiteral("PFXFile"),
    QStringLiteral("PFXBlob"),       QStringLiteral("JKSFile"),          QStringLiteral("JKSBlob"),
    QStringLiteral("PEMKeyFile"),    QStringLiteral("PEMKeyBlob"),       QStringLiteral("PublicKeyFile"),
    QStringLiteral("PublicKeyBlob"), QStringLiteral("SSHPublicKeyBlob"), QStringLiteral("P7BFile"),
    QStringLiteral("P7BBlob"),       QStringLiteral("SSHPublicKeyFile"), QStringLiteral("PPKFile"),
    QStringLiteral("PPKBlob"),       QStringLiteral("XMLFile"),          QStringLiteral("XMLBlob"),
    QStringLiteral("JWKFile"),       QStringLiteral("JWKBlob"),          QStringLiteral("SecurityKey")};

// The position of "None" in kStartModes; with this mode the TLS settings of the profile are not
// read at all.
constexpr int kStartModeNone = 3;

// A start that cannot go on; its message is the start's history line.
class EStartError : public qv::Exception
{
public:
    using qv::Exception::Exception;
};

bool isFlagOn(const QString &value)
{
    // Only exactly "T" counts as on: "t", "True" or an empty field are off.
    return value == QLatin1String("T");
}

// A pause or a count that a profile gives as a negative number counts as none.
unsigned int unsignedField(const qv::DbTable &table, const QString &field)
{
    return unsigned(qMax(0, TDMDbi::IntegerField(table, field)));
}

// The certificate of a profile, found by the certificate component with its one
// subject rule whatever the store type.
qv::net::SslCertAndKey resolveCertificate(const qv::net::SslCertReference &ref)
{
    // A new component is set up for each resolution, so profiles with different stores do not
    // share state.
    TipwCertMgr certs;
    certs.setCertStoreType(ref.storeType);
    certs.setCertStore(ref.store);
    certs.setCertStorePassword(ref.password);
    certs.setCertSubject(ref.subject);
    const CertTlsIdentity identity = certs.tlsIdentity();
    return {identity.certificate, identity.privateKey, identity.chain};
}

QString localTimeText(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

// The serial in the form Sigmora shows it; a certificate that is not valid now is
// served all the same, and the line says so.
QString certificateLine(const QSslCertificate &cert)
{
    if (cert.isNull())
        return {};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString validity;
    // At most one remark is added: a certificate that is not valid yet is named with its start
    // date, an expired one only as expired.
    if (cert.effectiveDate() > now)
        validity =
            QStringLiteral(", noch nicht gültig (gültig ab ") + localTimeText(cert.effectiveDate()) + QLatin1Char(')');
    else if (cert.expiryDate() < now)
        validity = QStringLiteral(", abgelaufen");
    // The digest is the SHA-256 of the certificate as colon-separated upper-case hex, so it can be
    // compared with the fingerprint a client shows.
    return QStringLiteral("LDAP-Server: SSLCert Seriennummer = ") + TipwCertMgr::SerialNumberOf(cert)
           + QStringLiteral(", gültig bis ") + localTimeText(cert.expiryDate()) + QStringLiteral(", SHA-256 = ")
           + QString::fromLatin1(cert.digest(QCryptographicHash::Sha256).toHex(':')).toUpper() + validity;
}

// The trusted issuers of client certificates: the ROOT store of the scope the
// profile's store type names (the user's for the file types).
QList<QSslCertificate> trustedClientIssuers(int storeType)
{
    TipwCertMgr certs;
    // Every type other than the machine store, the file and blob types included, falls back to the
    // user scope.
    certs.setCertStoreType(storeType == cstMachine ? cstMachine : cstUser);
    certs.setCertStore(QStringLiteral("ROOT"));
    QList<QSslCertificate> issuers;
    // Each certificate that the listing reports through OnCertList is parsed from its PEM text and
    // added; the connection ends with the local component.
    QObject::connect(&certs, &TipwCertMgr::OnCertList,
                     [&issuers](const QString &, const QByteArray &pem, const QString &, const QString &, bool) {
                         issuers << QSslCertificate::fromData(pem, QSsl::Pem);
                     });
    certs.ListStoreCertificates();
    return issuers;
}
}

TDMLinkLdap::TDMLinkLdap(QObject *Owner) : QObject(Owner), dtServerStart(qv::text::dayZero())
{
    TimNightshift = new QTimer(this);
    bool intervalSet = false;
    // The environment value counts only if it parses and is positive: "0", a negative value or
    // text leave the hour-and-ten-seconds default.
    const int interval = qEnvironmentVariableIntValue(NightshiftIntervalVariable, &intervalSet);
    TimNightshift->setInterval(intervalSet && interval > 0 ? interval : NightshiftInterval);
    connect(TimNightshift, &QTimer::timeout, this, [this] { TimNightshiftTimer(TimNightshift); });
    m_restartTimer = new QTimer(this);
    // Single-shot, so a restart resumes exactly once per pause; a precise timer keeps the pause
    // close to RestartPause ms.
    m_restartTimer->setSingleShot(true);
    m_restartTimer->setTimerType(Qt::PreciseTimer);
    m_restartTimer->setInterval(RestartPause);
    connect(m_restartTimer, &QTimer::timeout, this, [this] { continueStart(); });
    // The daemon is created last, after both timers exist, because its handlers refer to them.
    DataModuleCreate(this);
}

TDMLinkLdap::~TDMLinkLdap()
{
    DataModuleDestroy(this);
}

void TDMLinkLdap::DataModuleCreate(QObject *)
{
    ipwIPDLdap = new qv::net::TcpDaemon;
    // The handlers are connected before the time limits and the certificate resolver are set, so
    // no event of the new daemon is missed.
    connectListener();
    ipwIPDLdap->setTimeLimits(qv::net::TcpDaemon::standardTimeLimits());
    ipwIPDLdap->setSslCertResolver(resolveCertificate);
    slSSLStartMode = kStartModes;
    slSSLCertStoreType = kStoreTypes;
}

void TDMLinkLdap::connectListener()
{
    using qv::net::TcpDaemon;
    TcpDaemon *d = ipwIPDLdap;
    d->setHandler(this);
    // Each event is passed on together with the daemon that raised it; the name string is how the
    // daemon names the handler when it reports an exception thrown there.
    d->connectHandler(&TcpDaemon::connected, "OnConnected", this,
                      [this, d](int id, const QString &description) { _ipwIPDLdapConnected(d, id, description); });
    d->connectHandler(&TcpDaemon::dataIn, "OnDataIn", this,
                      [this, d](int id, const QByteArray &data) { _ipwIPDLdapDataIn(d, id, data); });
    d->connectHandler(&TcpDaemon::disconnected, "OnDisconnected", this,
                      [this, d](int id, int status, const QString &description) {
                          _ipwIPDLdapDisconnected(d, id, status, description);
                      });
    d->connectHandler(&TcpDaemon::error, "OnError", this, [this, d](int id, int code, const QString &description) {
        _ipwIPDLdapError(d, id, code, description);
    });
    d->connectHandler(&TcpDaemon::readyToSend, "OnReadyToSend", this,
                      [this, d](int id) { _ipwIPDLdapReadyToSend(d, id); });
    d->connectHandler(&TcpDaemon::sslConnectionRequest, "OnSSLConnectionRequest", this,
                      [this, d](int id, const QString &suites, const QString &algs, int storeType, const QString &store,
                                const QString &password, const QString &subject) {
                          _ipwIPDLdapSSLConnectionRequest(d, id, suites, algs, storeType, store, password, subject);
                      });
    d->connectHandler(&TcpDaemon::sslStatus, "OnSSLStatus", this,
                      [this, d](int id, const QString &message) { _ipwIPDLdapSSLStatus(d, id, message); });
}

// A request whose handler failed is admitted without a traffic row, as the
// listener's own answer stands then.
qv::net::ConnectionAdmission TDMLinkLdap::connectionRequest(const QString &address, int port)
{
    // Stays default-constructed when the handler throws, and the daemon's own answer then stands.
    qv::net::ConnectionAdmission admission;
    ipwIPDLdap->runHandler(0, "OnConnectionRequest",
                           [&] { admission = _ipwIPDLdapConnectionRequest(ipwIPDLdap, address, port); });
    return admission;
}

bool TDMLinkLdap::sslClientAuthentication(int connectionId, const QSslCertificate &certificate, bool daemonVerdict)
{
    // Starts as the daemon's own verdict, so a handler that throws leaves that verdict in force.
    bool accept = daemonVerdict;
    ipwIPDLdap->runHandler(connectionId, "OnSSLClientAuthentication", [&] {
        accept = _ipwIPDLdapSSLClientAuthentication(ipwIPDLdap, connectionId, certificate, daemonVerdict);
    });
    return accept;
}

void TDMLinkLdap::DataModuleDestroy(QObject *)
{
    // The lists are cleared first; the connections go next and the daemon last, since a
    // connection's search still uses the daemon while it ends.
    slSSLStartMode.clear();
    slSSLCertStoreType.clear();
    slAttributes.clear();
    slAssignedFields.clear();
    slLDAPAttributes.clear();
    // The connections' searches and pauses end before the listener goes.
    qDeleteAll(m_connections);
    m_connections.clear();
    if (ipwIPDLdap) {
        // Signals and the handler are cut before the delete, so the daemon's teardown calls no
        // method of this half-destroyed module.
        QObject::disconnect(ipwIPDLdap, nullptr, this, nullptr);
        ipwIPDLdap->setHandler(nullptr);
        delete ipwIPDLdap;
        ipwIPDLdap = nullptr;
    }
}

bool TDMLinkLdap::IsListening() const
{
    return ipwIPDLdap->isListening();
}

int TDMLinkLdap::LocalPort() const
{
    return ipwIPDLdap->localPort();
}

bool TDMLinkLdap::IsRestartPending() const
{
    return m_restartTimer->isActive();
}

TLdapConnection *TDMLinkLdap::Connection(int ConnectionId) const
{
    return m_connections.value(ConnectionId, nullptr);
}

// ---------------------------------------------------------------- start and stop

void TDMLinkLdap::StartServerLdap()
{
    // A second start during the pause adds nothing: the pending restart will read the profile
    // anyway, and StartFinished comes once.
    if (m_restartTimer->isActive())
        return; // the restart under way reads the profile as it is when its pause ends
    if (ipwIPDLdap->isListening()) {
        history(QStringLiteral("LDAP-Server: Restart ..."));
        traceLdap([&] { return QStringLiteral("LDAP-Server: Restart ..."); });
        // The listener goes off now, and continueStart runs when m_restartTimer fires RestartPause
        // ms later.
        ipwIPDLdap->setListening(false);
        m_restartTimer->start();
        return;
    }
    history(QStringLiteral("LDAP-Server: Start ..."));
    continueStart();
}

void TDMLinkLdap::continueStart()
{
    // Any failure of the start becomes its history line; the listener then stays off until the
    // next start.
    try {
        readProfileAndListen();
    } catch (const std::exception &e) {
        // The profile may have been left open by the throw, and is closed so the next start can
        // open it again.
        if (DMDbi->TabLinkLdap->isOpen())
            DMDbi->TabLinkLdap->close();
        history(QString::fromUtf8(e.what()));
        // The database module is given the exception so it can note a lost connection.
        DMDbi->CheckConnectionAfter(e);
    }
    // Emitted after both success and failure, and also after the early return when the database or
    // the table is missing.
    emit StartFinished();
}

void TDMLinkLdap::readProfileAndListen()
{
    history(QStringLiteral("LDAP-Server: Lese Konfiguration ..."));
    traceLdap([&] { return QStringLiteral("LDAP-Server: Lese Konfiguration ..."); });
    // A database that went away is connected again first: the start reads the profile.
    if (!DMDbi->ReconnectNowIfLost() || !DMDbi->IsConnected()
        || !DMDbi->Database->tableExists(QString::fromLatin1(configdb::kMLinkLdap)))
        return;
    // Only the first row is read, and every setting below comes from it.
    qv::DbTable &profile = *DMDbi->TabLinkLdap;
    profile.open();
    profile.first();
    ipwIPDLdap->setLocalPort(TDMDbi::IntegerField(profile, QLatin1String(configdb::field::kPort)));
    const QString settings = profile.asString(QLatin1String(configdb::field::kSettings));
    // An empty settings text leaves the daemon's configuration as it was.
    if (!settings.isEmpty())
        ipwIPDLdap->config(settings);
    boReplaceUmlaute = isFlagOn(profile.asString(QLatin1String(configdb::field::kReplaceUmlaute)));
    boVundSearch = isFlagOn(profile.asString(QLatin1String(configdb::field::kVundSearch)));

    const QString modeName = profile.asString(QLatin1String(configdb::field::kSSLStartMode));
    const int modeIndex = int(qv::text::indexOfIgnoringCase(slSSLStartMode, modeName));
    if (modeIndex < 0)
        throw EStartError(QStringLiteral("LDAP-Server: Unbekannter SSLStartMode '%1'").arg(modeName));
    ipwIPDLdap->setSslStartMode(modeIndex);
    // The mode is read back from the daemon, so the history line names the mode it took, by name
    // and by number.
    const int mode = ipwIPDLdap->sslStartMode();
    const QString modeLine =
        QStringLiteral("LDAP-Server: SSLStartMode = %1 [%2]").arg(slSSLStartMode.value(mode), QString::number(mode));
    history(modeLine);
    traceLdap([&] { return modeLine; });
    if (mode != kStartModeNone)
        applyTlsSettings(profile);

    slAttributes = qv::text::memoLines(profile.asString(QLatin1String(configdb::field::kAttributes)));
    slAssignedFields = qv::text::memoLines(profile.asString(QLatin1String(configdb::field::kAssignedFields)));
    // The previous search statement is dropped; the search builds its statement from
    // strSqlQuerySearch.
    DMDbi->QueSearch->setSql(QString());
    strSqlQuerySearch = profile.asString(QLatin1String(configdb::field::kSQL));
    uiDelayRetval = unsignedField(profile, QLatin1String(configdb::field::kDelayRetval));
    // Read as a signed integer unlike the other counts, so a negative value passes through as it
    // stands.
    siMaxRowCount = TDMDbi::IntegerField(profile, QLatin1String(configdb::field::kMaxRowCount));
    uiMaxRetval = unsignedField(profile, QLatin1String(configdb::field::kMaxRetval));
    boLog = isFlagOn(profile.asString(QLatin1String(configdb::field::kLog)));
    profile.close();

    // The access table is rebuilt before listening begins, so the first connection request already
    // has it.
    buildAccessTable();

    ipwIPDLdap->setListening(true);
    const QString portLine = QStringLiteral("LDAP-Server: Gestartet auf Port %1").arg(ipwIPDLdap->localPort());
    history(portLine);
    traceLdap([&] { return portLine; });
    dtServerStart = QDateTime::currentDateTime();
    // A restart does not restart a running night-shift timer, so the purge rhythm keeps its phase.
    if (!TimNightshift->isActive())
        TimNightshift->start();
}

void TDMLinkLdap::applyTlsSettings(const qv::DbTable &profile)
{
    const bool authenticate = isFlagOn(profile.asString(QLatin1String(configdb::field::kSSLAuthenticateClients)));
    ipwIPDLdap->setSslAuthenticateClients(authenticate);
    ipwIPDLdap->setSslCertStore(profile.asString(QLatin1String(configdb::field::kSSLCertStore)));
    ipwIPDLdap->setSslCertStorePassword(profile.asString(QLatin1String(configdb::field::kSSLCertStorePassword)));

    const QString typeName = profile.asString(QLatin1String(configdb::field::kSSLCertStoreType));
    const int type = int(qv::text::indexOfIgnoringCase(slSSLCertStoreType, typeName));
    if (type < 0)
        throw EStartError(QStringLiteral("LDAP-Server: Unbekannter SSLCertStoreType '%1'").arg(typeName));
    // A throwaway component is used to probe whether the store type is supported; its EIPWCore
    // becomes a start error that names the type.
    try {
        TipwCertMgr().setCertStoreType(type);
    } catch (const EIPWCore &) {
        throw EStartError(QStringLiteral("LDAP-Server: SSLCertStoreType '%1' wird nicht unterstützt").arg(typeName));
    }
    ipwIPDLdap->setSslCertStoreType(type);
    // Trusted issuers are loaded only when clients must authenticate, and from the same scope as
    // the server's own store.
    if (authenticate)
        ipwIPDLdap->setSslClientCaCertificates(trustedClientIssuers(type));

    ipwIPDLdap->setSslCertSubject(profile.asString(QLatin1String(configdb::field::kSSLCertSubject)));
    // The subject in the form Sigmora lists it, which SSLCertSubject accepts back.
    const QSslCertificate served = ipwIPDLdap->sslCertificate();
    const QString subjectLine = QStringLiteral("LDAP-Server: SSLCertSubject = ")
                                + (served.isNull() ? ipwIPDLdap->sslCertSubject() : TipwCertMgr::SubjectOf(served));
    history(subjectLine);
    traceLdap([&] { return subjectLine; });
    // A store may hold several certificates of the subject (a renewal keeps it): the
    // line says which one serves.
    const QString certLine = certificateLine(served);
    if (!certLine.isEmpty()) {
        history(certLine);
        traceLdap([&] { return certLine; });
    }
}

void TDMLinkLdap::buildAccessTable()
{
    // The query on the access table is closed before the table is cleared and built again.
    if (DMDbi->QueAccLocalKfg->isOpen())
        DMDbi->QueAccLocalKfg->close();
    DMDbi->TabAccLocalKfg.clear();
    history(QStringLiteral("LDAP-Server: Erzeuge AccLocalKfg ..."));
    const int rows = DMDbi->BuildAccLocalKfg();
    history(QStringLiteral("LDAP-Server: Aktiviere AccLocalKfg ..."));
    // With zero rows, or a negative count, the table is cleared again, and the line says it is
    // off.
    if (rows > 0) {
        history(QStringLiteral("LDAP-Server: %1 Einträge vorhanden.").arg(rows));
    } else {
        history(QStringLiteral("LDAP-Server: Deaktiviere AccLocalKfg, da keine Einträge vorhanden."));
        DMDbi->TabAccLocalKfg.clear();
    }
}

void TDMLinkLdap::StopServerLdap()
{
    // Stopping the restart timer first keeps a pending restart from turning the listener on again
    // after the stop.
    m_restartTimer->stop();
    ipwIPDLdap->setListening(false);
    TimNightshift->stop();
    history(QStringLiteral("LDAP-Server: Angehalten"));
}

void TDMLinkLdap::TimNightshiftTimer(QObject *)
{
    // A database file removed or replaced under the service is noticed here at the
    // latest, also while nothing is written.
    DMDbi->CheckDatabaseFile();
    // Example: starting from 1, the first tick reaches 0 and purges, the counter goes back to 24,
    // and the 24th tick after that purges again.
    --siDeleteTrafficInHours;
    if (boProtNightshift) {
        if (traceSink)
            traceSink->SendMessageToClient(QStringLiteral("Nightshift Execute()"));
        history(QStringLiteral("LDAP-Server: Nightshift Execute()"));
    }
    const auto deletedLine = [this](int deleted) {
        if (boProtNightshift)
            history(QStringLiteral("LDAP-Server: GelöschteEinträgeTraffic = %1").arg(deleted));
    };
    if (siDeleteTrafficInHours <= 0) {
        siDeleteTrafficInHours = 24;
        // In batches between the other events; the line comes when the last is done.
        DMDbi->PurgeTraffic(deletedLine);
        return;
    }
    // On a tick without a purge, a count of 0 is reported, which is only written while night-shift
    // messages are on.
    deletedLine(0);
}

void TDMLinkLdap::StartTraceLdap(int)
{
    // Only the history line is written; the int argument is not used.
    history(QStringLiteral("LDAP-Server: Trace gestartet"));
}

void TDMLinkLdap::StopTraceLdap()
{
    history(QStringLiteral("LDAP-Server: Trace angehalten"));
}
