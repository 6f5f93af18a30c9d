/*
 * Holds a session's settings, its activation state and the list of databases that registered with
 * it. open() on a local session only checks and applies the private folder for temporary files. On
 * a remote session it asks the login handler for a user and password and keeps them for the
 * session's databases to connect with. close() closes each registered database, clears the stored
 * login and deactivates the session. The destructor also detaches every database from the session.
 */
#include "dbsession.h"

#include "dbdatabase_p.h"
#include "dberror.h"
#include "sqlitefunctions_p.h"

#include <QDir>

namespace qv {

DbSession::DbSession(QObject *parent) : QObject(parent) {}

DbSession::~DbSession()
{
    // Closes the databases before detaching them from this session.
    close();
    for (DbDatabase *database : std::as_const(m_databases))
        DbDatabasePrivate::forgetSession(*database);
}

void DbSession::setType(Type type)
{
    m_type = type;
}

void DbSession::setPrivateDir(const QString &folder)
{
    m_privateDir = folder;
}

void DbSession::setRemoteAddress(const QString &address)
{
    m_remoteAddress = address;
}

void DbSession::setRemotePort(int port)
{
    m_remotePort = port;
}

void DbSession::setRemoteEncryption(bool on)
{
    m_remoteEncryption = on;
}

void DbSession::setRemoteEncryptionPassword(const QString &password)
{
    m_remoteEncryptionPassword = password;
}

void DbSession::addPassword(const QString &password)
{
    // A password already in the list is not added again.
    if (!m_passwords.contains(password))
        m_passwords.append(password);
}

void DbSession::removeAllPasswords()
{
    m_passwords.clear();
}

void DbSession::open()
{
    if (m_active)
        return;
    if (m_type == Type::Local) {
        if (!m_privateDir.isEmpty()) {
            if (!QDir(m_privateDir).exists())
                throw DbEngineError(DbErrFolderNotFound,
                                    QStringLiteral("Private folder '%1' does not exist").arg(m_privateDir));
            sqlite::setTemporaryFolder(m_privateDir);
        }
        m_active = true;
        return;
    }
    // Remote: the login that the databases of this session connect with.
    QString user;
    QString password;
    // Without a handler the session activates with an empty login. With a handler the flag starts
    // false, so the handler must set it true for the session to activate.
    bool continueFlag = !m_remoteLoginHandler;
    if (m_remoteLoginHandler)
        m_remoteLoginHandler(this, user, password, continueFlag);
    if (!continueFlag)
        return;
    m_loginUser = user;
    m_loginPassword = password;
    m_active = true;
}

void DbSession::close()
{
    // Loops over a copy, so the loop is not disturbed if closing a database changes m_databases.
    const QList<DbDatabase *> databases = m_databases;
    for (DbDatabase *database : databases)
        database->close();
    m_loginUser.clear();
    m_loginPassword.clear();
    m_active = false;
}

void DbSession::registerDatabase(DbDatabase *database)
{
    if (!m_databases.contains(database))
        m_databases.append(database);
}

void DbSession::unregisterDatabase(DbDatabase *database)
{
    m_databases.removeAll(database);
}
} // namespace qv
