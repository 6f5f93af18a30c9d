/*
 * Owns the service's database session with two connections on it: Database for writes, with the
 * tables and queries bound to it, and SearchDatabase, which the searches read through.
 * ReadRegistry selects local or remote settings, and ConnectToDatabase or ConnectAtStart then
 * opens the session and both databases. The login settings are loaded once and handed to the
 * session's password and login callbacks. After a failed statement, CheckConnectionAfter or
 * CheckDatabaseFile decides whether the connection is lost. connectionLost then sets m_lost, and a
 * single-shot timer calls reconnectAttempt with pauses from ReconnectPausesMs until an attempt
 * succeeds and emits DatabaseBack. m_connectionWanted, set by the connects and cleared by
 * DisconnectFromDatabase, keeps an intended disconnect from being taken for a loss.
 */
#include "ddbi.h"

#include "historylog.h"
#include "qvexception.h"
#include "registry.h"
#include "registrykeys.h"
#include "tablelayouts.h"
#include "tracesink.h"
#include "textlists.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <iterator>

// Null until assigned; the history folder source below tests it before use.
TDMDbi *DMDbi = nullptr;

namespace {
const QString mainKey = QString::fromLatin1(qv::kRegistryKey);
const QString wowKey = QString::fromLatin1(qv::kRegistryKeyWow);

void history(const QString &text)
{
    historylog::write(text);
}

// The pause before attempt n (0-based) of a reconnection.
int reconnectPauseMs(int attempt)
{
    // Attempts past the end of the table reuse its last pause.
    constexpr int count = int(std::size(TDMDbi::ReconnectPausesMs));
    int ms = TDMDbi::ReconnectPausesMs[qBound(0, attempt, count - 1)];
    bool ok = false;
    const int cap = qEnvironmentVariableIntValue(TDMDbi::ReconnectPauseCapVariable, &ok);
    // The environment cap applies only when it parses as a positive integer; 0 or text leaves the
    // pause as it is.
    if (ok && cap > 0)
        ms = qMin(ms, cap);
    return ms;
}

QString secondsText(int ms)
{
    // 5000 gives "5" and 2500 gives "2.5".
    return ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(ms / 1000.0, 'f', 1);
}

// One history line: libpq's messages run over several lines.
QString reasonOf(const std::exception &error)
{
    // simplified folds the line breaks and whitespace runs of a multi-line engine message into
    // single spaces.
    if (const auto *engine = dynamic_cast<const qv::DbEngineError *>(&error))
        return engine->errorMessage().simplified();
    return QString::fromUtf8(error.what()).simplified();
}
}

TDMDbi::TDMDbi(QObject *Owner)
    : QObject(Owner),
      Session(new qv::DbSession(this)),
      Database(new qv::DbDatabase(Session, this)),
      TabLinkTcp(new qv::DbTable(Database, QString::fromLatin1(configdb::kMLinkTcp), this)),
      TabLinkLdap(new qv::DbTable(Database, QString::fromLatin1(configdb::kMLinkLdap), this)),
      TimAutoLogIn(new QTimer(this)),
      TimReadAfterDatabaseOpen(new QTimer(this)),
      TabUpdate(new qv::DbTable(Database, QString(), this)),
      QueSearch(new qv::DbQuery(Database, this)),
      TabLdapTraffic(new qv::DbTable(Database, QString::fromLatin1(configdb::kMLdapTraffic), this)),
      QueAccLocalKfg(new qv::DbQuery(Database, this)),
      QueUniversal(new qv::DbQuery(Database, this)),
      SearchDatabase(new qv::DbDatabase(Session, this))
{
    // Local defaults that ReadRegistry overrides when the key opens.
    Session->setSessionName(QStringLiteral("SessionVund"));
    Session->setType(qv::DbSession::Type::Local);
    Session->setRemoteAddress(QStringLiteral("127.0.0.1"));
    Session->setRemoteEncryption(false);
    Session->setPasswordHandler([this](qv::DbSession *s, bool &c) { SessionPassword(s, c); });
    Session->setRemoteLoginHandler(
        [this](qv::DbSession *s, QString &u, QString &p, bool &c) { SessionRemoteLogin(s, u, p, c); });
    Database->setDatabaseName(QStringLiteral("DatabaseVund"));
    Database->setDirectory(QString::fromLatin1(DefaultDirectory));
    SearchDatabase->setDatabaseName(QStringLiteral("DatabaseVundSearch"));
    // The history goes to the folder of the module in service, as the registry read set it.
    historylog::setFolderSource([] { return DMDbi ? DMDbi->strDirectoryVund : QString(); });
    // VundKfg makes the database; an empty new file would only hide a missing one.
    Database->setCreateFileIfMissing(false);
    SearchDatabase->setCreateFileIfMissing(false);

    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, [this] { reconnectAttempt(); });
    m_trafficRetryTimer = new QTimer(this);
    m_trafficRetryTimer->setSingleShot(true);
    connect(m_trafficRetryTimer, &QTimer::timeout, this, [this] { flushTrafficQueue(); });

    // All three queries share the handler, so a failure in any of them leads to the connection
    // check.
    for (qv::DbQuery *query : {QueSearch, QueAccLocalKfg, QueUniversal})
        query->setErrorHandler([this](qv::DbQuery *q, const qv::DbEngineError &e) { QueSearchQueryError(q, e); });

    TimAutoLogIn->setSingleShot(false);
    // The timer repeats, but its handler stops it on the first tick.
    connect(TimAutoLogIn, &QTimer::timeout, this, [this] { TimAutoLogInTimer(TimAutoLogIn); });
    connect(TimReadAfterDatabaseOpen, &QTimer::timeout, this,
            [this] { TimReadAfterDatabaseOpenTimer(TimReadAfterDatabaseOpen); });
}

TDMDbi::~TDMDbi() = default;

void TDMDbi::appendStartLine(const QString &line)
{
    historylog::addStartLine(line);
}

int TDMDbi::ReadRegistry()
{
    // Stays -1 when no key opens.
    int result = -1;
    qv::Registry registry; // released on every way out, an error passing through included
    bool opened = false;
    if (registry.keyExists(mainKey)) {
        appendStartLine(QStringLiteral("OpenKey(SOFTWARE\\Quorvalis) ..."));
        opened = registry.openKeyReadOnly(mainKey);
    } else {
        // The WOW key is opened whether or not keyExists found it; only the start line depends on
        // that test.
        if (registry.keyExists(wowKey))
            appendStartLine(QStringLiteral("OpenKey(SOFTWARE\\WOW6432Node\\Quorvalis) ..."));
        opened = registry.openKeyReadOnly(wowKey);
    }
    if (!opened) {
        history(QStringLiteral("OpenKey() gescheitert"));
        // Falls back to the working directory, with the trailing "/" that file names are appended
        // to.
        strDirectoryVund = QDir::currentPath() + QLatin1Char('/');
        return result;
    }
    strDirectoryVund = registry.readString(QStringLiteral("DirectoryBin")) + QLatin1Char('/');
    if (registry.readBool(QStringLiteral("IsRemote"))) {
        appendStartLine(QStringLiteral("Registry: IsRemote [1]"));
        Session->setType(qv::DbSession::Type::Remote);
        Session->setRemoteAddress(registry.readString(QStringLiteral("RemoteAddress")));
        Session->setRemotePort(registry.readInteger(QStringLiteral("RemotePort")));
        Database->setRemoteDatabase(registry.readString(QStringLiteral("RemoteDatabase")));
    } else {
        appendStartLine(QStringLiteral("Registry: IsRemote [0]"));
        Session->setType(qv::DbSession::Type::Local);
        Session->setPrivateDir(registry.readString(QStringLiteral("PrivateDir")));
        Database->setDirectory(registry.readString(QStringLiteral("DirectoryDatabase")));
    }
    registry.closeKey();
    result = 0;
    return result;
}

void TDMDbi::loadLoginSettings()
{
    // Loaded once per object; reconnects reuse the same settings.
    if (m_loginLoaded)
        return;
    m_login = qv::DbLoginSettings::load();
    Session->setRemoteEncryptionPassword(m_login.encryptionPassword);
    m_loginLoaded = true;
}

int TDMDbi::ConnectToDatabase()
{
    if (SearchDatabase->isConnected())
        SearchDatabase->close();
    if (Database->isConnected())
        Database->close();
    if (Session->isActive())
        Session->close();
    // If the session is still active after close, nothing is reopened and 0 is returned.
    if (Session->isActive())
        return 0;
    loadLoginSettings();
    history(Session->type() == qv::DbSession::Type::Remote ? QStringLiteral("Verbindungsaufbau Datenbankserver...")
                                                           : QStringLiteral("Verbindungsaufbau Datenbank..."));
    Session->open();
    if (!Session->isActive())
        return -1;
    Database->open();
    // Set after each open, as openDatabases also does.
    Database->setBusyTimeout(WriteBusyTimeoutMs);
    // Follows Database, since OpenSearchDatabase copies its directory and remote database name.
    if (Database->isConnected())
        OpenSearchDatabase();
    if (Database->isConnected()) {
        history(QStringLiteral("Verbindung Datenbank hergestellt!"));
        m_connectionWanted = true;
        m_lost = false;
        // A retry pending from an earlier loss is cancelled now that the connection is up.
        StopReconnecting();
        return 0;
    }
    history(QStringLiteral("Verbindung Datenbank gescheitert!"));
    return -1;
}

// The searches read through a connection of their own: a search larger than one batch
// keeps its statement (on PostgreSQL its cursor and the read-only transaction around it)
// open while it sends, and the traffic log and the listener starts go on writing through
// Database meanwhile. It goes where Database goes, on the same session.
void TDMDbi::OpenSearchDatabase()
{
    if (SearchDatabase->isConnected())
        SearchDatabase->close();
    SearchDatabase->setDirectory(Database->directory());
    SearchDatabase->setRemoteDatabase(Database->remoteDatabase());
    SearchDatabase->open();
}

// ---------------------------------------------------------------- reconnection

int TDMDbi::ConnectAtStart()
{
    m_connectionWanted = true;
    // A fresh start begins the pause sequence at its first entry.
    m_reconnectAttempts = 0;
    QString reason;
    try {
        if (ConnectToDatabase() == 0) {
            m_lost = false;
            return 0;
        }
        reason = QStringLiteral("Sitzung nicht aktiv");
    } catch (const std::exception &error) {
        reason = reasonOf(error);
    }
    m_lost = true;
    // Closes whatever got half-opened before the retry is scheduled.
    closeDatabases();
    history(QStringLiteral("Verbindung Datenbank gescheitert: %1 - neuer Versuch in %2 s")
                .arg(reason, secondsText(reconnectPauseMs(m_reconnectAttempts))));
    scheduleReconnect();
    return -1;
}

bool TDMDbi::CheckConnectionAfter(const std::exception &error)
{
    // Already lost: true, without a second history line.
    if (m_lost)
        return true;
    // After DisconnectFromDatabase, errors are not taken as a lost connection.
    if (!m_connectionWanted)
        return false;
    const auto *engine = dynamic_cast<const qv::DbEngineError *>(&error);
    const bool connectionLevel = engine && engine->isConnectionLevel();
    // Lost on a connection-level engine error, a dead main connection, or a search connection that
    // is open but dead.
    if (connectionLevel || !Database->isConnectionAlive()
        || (SearchDatabase->isConnected() && !SearchDatabase->isConnectionAlive())) {
        connectionLost(reasonOf(error));
        return true;
    }
    // A write that fails on SQLite because the file went: the path tells.
    return !CheckDatabaseFile();
}

bool TDMDbi::CheckDatabaseFile()
{
    // False when the connection is already known to be lost; true means the file is unchanged or
    // the check does not apply.
    if (m_lost)
        return false;
    if (!m_connectionWanted)
        return true;
    if (!Database->isConnected() || Database->isSameFileAsOpened())
        return true;
    connectionLost(
        QStringLiteral("Datenbankdatei %1 entfernt oder ersetzt")
            .arg(QDir(Database->directory()).filePath(QString::fromLatin1(qv::DbDatabase::kDatabaseFileName))));
    return false;
}

bool TDMDbi::ReconnectNowIfLost()
{
    if (!m_connectionWanted)
        return Database->isConnected();
    // The probe runs only while the connection is believed up.
    if (!m_lost && Database->isConnected()) {
        // A server that went away while nobody asked is noticed only by a statement.
        if (Database->engine() == qv::DbDatabase::Engine::PostgreSQL) {
            QSqlQuery probe(Database->connection());
            if (!probe.exec(QStringLiteral("SELECT 1")) || !Database->isConnectionAlive())
                connectionLost(probe.lastError().text().simplified());
        } else {
            CheckDatabaseFile();
        }
    }
    if (!m_lost)
        return Database->isConnected();
    // Stops the timer so the attempt is not repeated from the event loop; the result tells whether
    // this attempt succeeded.
    m_reconnectTimer->stop();
    reconnectAttempt();
    return !m_lost;
}

void TDMDbi::StopReconnecting()
{
    m_reconnectTimer->stop();
}

void TDMDbi::connectionLost(const QString &reason)
{
    m_lost = true;
    // Each new loss starts the pauses from the first entry again.
    m_reconnectAttempts = 0;
    history(QStringLiteral("Verbindung Datenbank verloren: %1").arg(reason));
    // The databases are closed at the attempt, from the event loop: the statement that
    // failed may still be on its way out through its caller.
    scheduleReconnect();
}

void TDMDbi::scheduleReconnect()
{
    m_reconnectTimer->start(reconnectPauseMs(m_reconnectAttempts));
}

void TDMDbi::reconnectAttempt()
{
    try {
        // Closes the handles left from the loss here, from the event loop, before reopening.
        closeDatabases();
        openDatabases();
    } catch (const std::exception &error) {
        closeDatabases();
        // The next pause is taken from the next entry of the table.
        ++m_reconnectAttempts;
        history(QStringLiteral("Verbindung Datenbank gescheitert: %1 - neuer Versuch in %2 s")
                    .arg(reasonOf(error), secondsText(reconnectPauseMs(m_reconnectAttempts))));
        scheduleReconnect();
        return;
    }
    m_lost = false;
    m_reconnectAttempts = 0;
    history(QStringLiteral("Verbindung Datenbank wiederhergestellt!"));
    emit DatabaseBack();
}

void TDMDbi::openDatabases()
{
    loadLoginSettings();
    Database->open();
    Database->setBusyTimeout(WriteBusyTimeoutMs);
    OpenSearchDatabase();
}

// A lost connection's close raises nothing the service could act on.
void TDMDbi::closeDatabases()
{
    // Each close has its own try, so a failing search close still lets Database close.
    for (qv::DbDatabase *database : {SearchDatabase, Database}) {
        try {
            database->close();
        } catch (const std::exception &) {}
    }
}

void TDMDbi::DisconnectFromDatabase()
{
    // Cleared first, so a query error reported while closing is not taken for a lost connection.
    m_connectionWanted = false;
    m_lost = false;
    StopReconnecting();
    history(QStringLiteral("Trenne Verbindung Datenbank ..."));
    if (SearchDatabase->isConnected())
        SearchDatabase->close();
    if (Database->isConnected())
        Database->close();
    if (Session->isActive())
        Session->close();
    history(QStringLiteral("Verbindung Datenbank getrennt"));
    history(QString());
}

void TDMDbi::SessionPassword(QObject *, bool &Continue)
{
    loadLoginSettings();
    Session->addPassword(m_login.tablePassword);
    // Setting Continue lets the session go on with the added password.
    Continue = true;
}

void TDMDbi::SessionRemoteLogin(QObject *, QString &UserName, QString &Password, bool &Continue)
{
    history(QStringLiteral("SessionRemoteLogin"));
    loadLoginSettings();
    UserName = m_login.remoteUser;
    Password = m_login.remotePassword;
    Continue = true;
}

void TDMDbi::SessionRemoteTimeout(QObject *, bool &StayConnected)
{
    history(QStringLiteral("SessionRemoteTimeout()"));
    // Keeps the remote session connected after a timeout.
    StayConnected = true;
}

void TDMDbi::QueSearchQueryError(qv::DbQuery *, const qv::DbEngineError &E)
{
    traceSqlTo(traceSink, [&] {
        return QStringLiteral("QueryError: %1 %2").arg(QString::number(E.errorCode()), E.errorMessage());
    });
    // Every query error is checked for a lost connection; the result is not used here.
    CheckConnectionAfter(E);
}

void TDMDbi::TimAutoLogInTimer(QObject *)
{
    TimAutoLogIn->stop();
}

void TDMDbi::TimReadAfterDatabaseOpenTimer(QObject *)
{
    TimReadAfterDatabaseOpen->stop();
}

int TDMDbi::IntegerField(const qv::DbTable &table, const QString &field)
{
    const QString text = table.asString(field);
    // Blank text counts as 0, " 12 " gives 12, and "1x" raises with the notAnIntegerText message.
    if (text.trimmed().isEmpty())
        return 0;
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok)
        throw qv::Exception(qv::text::notAnIntegerText(text));
    return value;
}
