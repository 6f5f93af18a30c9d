#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace qv {

class DbDatabase;

// The database session: local (SQLite files) or remote (a PostgreSQL server). Holds the
// login that the remote-login event hands over; a remote session's databases connect
// with it.
class DbSession : public QObject
{
    Q_OBJECT
public:
    enum class Type { Local, Remote };

    using PasswordHandler = std::function<void(DbSession *sender, bool &continueFlag)>;
    using RemoteLoginHandler =
        std::function<void(DbSession *sender, QString &userName, QString &password, bool &continueFlag)>;

    explicit DbSession(QObject *parent = nullptr);
    ~DbSession() override;

    void setSessionName(const QString &name) { m_sessionName = name; }
    QString sessionName() const { return m_sessionName; }

    void setType(Type type);
    Type type() const { return m_type; }

    // Folder for the engine's temporary files (local session); empty keeps the system's.
    void setPrivateDir(const QString &folder);
    QString privateDir() const { return m_privateDir; }

    void setRemoteAddress(const QString &address);
    QString remoteAddress() const { return m_remoteAddress; }
    void setRemotePort(int port);
    int remotePort() const { return m_remotePort; }
    // Remote encryption asks the server for TLS; the encryption password is kept for the
    // engine and never shown.
    void setRemoteEncryption(bool on);
    bool remoteEncryption() const { return m_remoteEncryption; }
    void setRemoteEncryptionPassword(const QString &password);

    // Table password event: raised when a table needs a password the session lacks.
    // The shared tables are not encrypted, so it only fires for encrypted tables.
    void setPasswordHandler(PasswordHandler handler) { m_passwordHandler = std::move(handler); }
    void addPassword(const QString &password);
    void removeAllPasswords();

    // Remote-login event: raised on every activation of a remote session.
    void setRemoteLoginHandler(RemoteLoginHandler handler) { m_remoteLoginHandler = std::move(handler); }

    // Activates the session. A remote session raises the remote-login event; when the
    // handler answers Continue false, the session stays inactive. Engine errors
    // (private folder not usable) are raised as DbEngineError.
    void open();
    // Disconnects every database of the session, then deactivates it.
    void close();
    bool isActive() const { return m_active; }

private:
    friend class DbDatabase;
    void registerDatabase(DbDatabase *database);
    void unregisterDatabase(DbDatabase *database);
    QString loginUser() const { return m_loginUser; }
    QString loginPassword() const { return m_loginPassword; }

    QString m_sessionName;
    Type m_type = Type::Local;
    QString m_privateDir;
    QString m_remoteAddress = QStringLiteral("127.0.0.1");
    int m_remotePort = 5432;
    bool m_remoteEncryption = false;
    QString m_remoteEncryptionPassword;
    QStringList m_passwords;
    QString m_loginUser;
    QString m_loginPassword;
    bool m_active = false;
    PasswordHandler m_passwordHandler;
    RemoteLoginHandler m_remoteLoginHandler;
    QList<DbDatabase *> m_databases;
};
} // namespace qv
