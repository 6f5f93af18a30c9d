#include "ddbi.h"

#include "historylog.h"
#include "qvexception.h"
#include "registry.h"
#include "registrykeys.h"
#include "tablelayouts.h"
#include "tracesink.h"
#include "textlists.h"

#include <QDir>
#include <QTimer>

TDMDbi *DMDbi = nullptr;

namespace {
const QString mainKey = QString::fromLatin1(qv::kRegistryKey);
const QString wowKey = QString::fromLatin1(qv::kRegistryKeyWow);

void history(const QString &text)
{
    historylog::write(text);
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

    for (qv::DbQuery *query : {QueSearch, QueAccLocalKfg, QueUniversal})
        query->setErrorHandler([this](qv::DbQuery *q, const qv::DbEngineError &e) { QueSearchQueryError(q, e); });

    TimAutoLogIn->setSingleShot(false);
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
    int result = -1;
    qv::Registry registry;  // released on every way out, an error passing through included
    bool opened = false;
    if (registry.keyExists(mainKey)) {
        appendStartLine(QStringLiteral("OpenKey(SOFTWARE\\Quorvalis) ..."));
        opened = registry.openKeyReadOnly(mainKey);
    } else {
        if (registry.keyExists(wowKey))
            appendStartLine(QStringLiteral("OpenKey(SOFTWARE\\WOW6432Node\\Quorvalis) ..."));
        opened = registry.openKeyReadOnly(wowKey);
    }
    if (!opened) {
        history(QStringLiteral("OpenKey() gescheitert"));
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
    if (Session->isActive())
        return 0;
    loadLoginSettings();
    history(Session->type() == qv::DbSession::Type::Remote ? QStringLiteral("Verbindungsaufbau Datenbankserver...")
                                                           : QStringLiteral("Verbindungsaufbau Datenbank..."));
    Session->open();
    if (!Session->isActive())
        return -1;
    Database->open();
    if (Database->isConnected())
        OpenSearchDatabase();
    if (Database->isConnected()) {
        history(QStringLiteral("Verbindung Datenbank hergestellt!"));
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

void TDMDbi::DisconnectFromDatabase()
{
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
    StayConnected = true;
}

void TDMDbi::QueSearchQueryError(qv::DbQuery *, const qv::DbEngineError &E)
{
    traceSqlTo(traceSink, [&] { return QStringLiteral("QueryError: %1 %2").arg(QString::number(E.errorCode()), E.errorMessage()); });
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
    if (text.trimmed().isEmpty())
        return 0;
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok)
        throw qv::Exception(qv::text::notAnIntegerText(text));
    return value;
}
