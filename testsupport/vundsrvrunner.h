#pragma once

#include "testdatabase.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <functional>
#include <memory>

// Runs the real VundSrv program on a fresh test database: the shared tables with
// their default rows, the console and LDAP ports set to free loopback ports, the
// registry key and settings file of the test database, and the history log in the
// test's own program folder.
class VundSrvRunner
{
public:
    explicit VundSrvRunner(qv::DbDatabase::Engine engine);
    ~VundSrvRunner();

    bool isValid() const { return m_error.isEmpty(); }
    QString errorText() const { return m_error; }
    qv::testing::TestDatabase &database() { return *m_db; }

    int consolePort() const { return m_consolePort; }
    int ldapPort() const { return m_ldapPort; }

    // Sets a field of the first row of MLinkTcp or MLinkLdap (also while the
    // service runs: it reads them at its next listener start).
    bool setField(const QString &table, const QString &field, const QVariant &value);
    // Runs `work` on an open connection to the test database (also while the service
    // runs); false, with errorText(), when it throws.
    bool withDatabase(const std::function<void(qv::DbDatabase &)> &work);

    // Extra environment for the program (VUND_SYSTEMCTL, a wrong login, ...).
    QProcessEnvironment &environment() { return m_env; }

    // Starts the program and waits until the history shows `readyLine` (by default
    // the LDAP listener's start line) or the program ends.
    bool start(const QString &readyLine = QStringLiteral("LDAP-Server: Gestartet auf Port"));
    // SIGTERM, then waits for the end. Returns the exit code (-1 when it did not end).
    int stop();
    bool waitForExit(int ms = 15000);
    QProcess &process() { return m_process; }
    QByteArray standardError();

    // The history texts without their date and time ("" for the lone blank line).
    QStringList history() const;
    QString historyFile() const;
    // Waits until a history text starting with `prefix` has appeared `count` times.
    bool waitForHistory(const QString &prefix, int count = 1, int ms = 15000) const;

    static QString programPath();
    static int freePort();

private:
    bool prepareTables();

    std::unique_ptr<qv::testing::TestDatabase> m_db;
    QProcess m_process;
    QProcessEnvironment m_env;
    QByteArray m_stderr;
    int m_consolePort = 0;
    int m_ldapPort = 0;
    QString m_error;
};

// A console or LDAP client over a real socket; the waits run the event loop.
class TestClient
{
public:
    bool connectTo(int port);
    void send(const QByteArray &bytes);
    // Reads until at least `count` bytes have come, or the text `until` has come
    // (or the peer closed, or the time is up). Returns everything read so far.
    QByteArray readBytes(int count, int ms = 10000);
    QByteArray readUntil(const QByteArray &until, int ms = 10000);
    bool waitForClose(int ms = 10000);
    bool isOpen() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void close();
    QByteArray buffered() const { return m_buffer; }
    // Takes the first n buffered bytes.
    QByteArray take(int n);

private:
    bool waitForData(int ms);
    QTcpSocket m_socket;
    QByteArray m_buffer;
};

// The seven menu lines exactly as they go out, for the given trace states.
QByteArray menuBytes(bool ldap = false, bool decode = false, bool sql = false);
