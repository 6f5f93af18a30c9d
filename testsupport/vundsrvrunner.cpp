/*
 * Drives the service program as a child process for tests and talks to it over real loopback
 * sockets. The VundSrvRunner constructor builds a test database, draws two distinct ports and
 * writes them into the shared tables, and prepares an environment that points the program at the
 * test's registry and settings. start() then launches the program and polls the history log for a
 * ready line, and stop() terminates it. TestClient keeps one byte buffer that every read helper
 * appends to, so readBytes and readUntil return everything received so far and take() consumes
 * from its front. Every wait runs a nested event loop, so socket and process signals are delivered
 * while a test blocks.
 */
#include "vundsrvrunner.h"

#include "dbdatabase.h"
#include "dbtable.h"
#include "historytexts.h"
#include "tablelayouts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTimer>

namespace {

// Runs the event loop until the condition holds or the time is up.
template <typename Condition>
bool waitFor(Condition condition, int ms)
{
    // Polls rather than waiting on one signal: each round spins a local event loop for 20 ms so
    // queued socket and process events get handled, then checks the condition again. A condition
    // that already holds returns true even with ms 0, and the deadline can be overshot by up to
    // one 20 ms round.
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}
}

QString VundSrvRunner::programPath()
{
    // VUNDSRV_PROGRAM must be a string literal macro given at build time, since QStringLiteral
    // accepts only literals.
    return QStringLiteral(VUNDSRV_PROGRAM);
}

// Ports come from below the kernel's ephemeral range (32768 and up), so the client
// sockets of tests running in parallel cannot take a port between this probe and the
// service's own bind.
int VundSrvRunner::freePort()
{
    // Tries up to 200 random ports from 20000 to 31999; listening on every address shows the port
    // is free at that moment, and the probe closes at the end of each round, releasing the port
    // for the service.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + int(QRandomGenerator::global()->bounded(12000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, quint16(port)))
            return port;
    }
    // Fallback after 200 busy ports: port 0 lets the system choose any free port.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Failures are recorded in m_error rather than thrown; callers check isValid().
VundSrvRunner::VundSrvRunner(qv::DbDatabase::Engine engine)
    : m_db(std::make_unique<qv::testing::TestDatabase>(engine)), m_env(QProcessEnvironment::systemEnvironment())
{
    // An invalid test database stops the set-up here, leaving both ports at 0 and the environment
    // without the test's paths.
    if (!m_db->isValid()) {
        m_error = m_db->errorText();
        return;
    }
    QDir().mkpath(m_db->binFolder());
    m_env.insert(QStringLiteral("QUORVALIS_REGISTRY_ROOT"), m_db->registryRoot());
    m_env.insert(QStringLiteral("QUORVALIS_CONFIG"), m_db->configPath());
    // Removed from the inherited environment so a value in the shell running the tests does not
    // reach the program; a test can add it again through environment() before start().
    m_env.remove(QStringLiteral("VUND_SYSTEMCTL"));
    // The LDAP port is redrawn until it differs from the console port, because both listeners bind
    // on the same host.
    m_consolePort = freePort();
    do
        m_ldapPort = freePort();
    while (m_ldapPort == m_consolePort);
    if (!prepareTables())
        m_error = QStringLiteral("cannot create the shared tables");
}

VundSrvRunner::~VundSrvRunner()
{
    // Kill rather than terminate, so a test that failed midway leaves no program running; the wait
    // of up to 5 s reaps it.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool VundSrvRunner::prepareTables()
{
    // Creates the shared tables with their default rows, then stores both ports; the && chain
    // stops at the first failure, whose m_error text the constructor then replaces with its own.
    const bool created = withDatabase([](qv::DbDatabase &database) {
        qv::testing::createTables(database, configdb::sharedTables(), configdb::defaultRow);
    });
    return created
           && setField(QString::fromLatin1(configdb::kMLinkTcp), QLatin1String(configdb::field::kPort),
                       QString::number(m_consolePort))
           && setField(QString::fromLatin1(configdb::kMLinkLdap), QLatin1String(configdb::field::kPort),
                       QString::number(m_ldapPort));
}

bool VundSrvRunner::setField(const QString &tableName, const QString &field, const QVariant &value)
{
    // Opens the table, moves to the first row, edits, sets the field and posts; an exception at
    // any step lands in withDatabase's catch and yields false.
    return withDatabase([&](qv::DbDatabase &database) {
        qv::DbTable table(&database, tableName);
        table.open();
        table.first();
        table.edit();
        table.setValue(field, value);
        table.post();
        table.close();
    });
}

bool VundSrvRunner::withDatabase(const std::function<void(qv::DbDatabase &)> &work)
{
    try {
        // Any std::exception from opening the database or from work becomes false with its what()
        // text in m_error, which also makes isValid() false from then on.
        m_db->withOpenDatabase(work);
        return true;
    } catch (const std::exception &e) {
        m_error = QString::fromUtf8(e.what());
        return false;
    }
}

bool VundSrvRunner::start(const QString &readyLine)
{
    // Environment and working directory only take effect if set before start(); changes made
    // through environment() later do not reach the running process.
    m_process.setProcessEnvironment(m_env);
    m_process.setWorkingDirectory(m_db->folder());
    m_process.start(programPath(), {});
    if (!m_process.waitForStarted(10000))
        return false;
    // The wait ends on the ready line or on the program ending, so a program that quits at
    // start-up is noticed at once rather than after 60 s; the final state check turns that early
    // end into false. filter() finds readyLine anywhere inside a history text.
    return waitFor([&] { return m_process.state() == QProcess::NotRunning || !history().filter(readyLine).isEmpty(); },
                   60000)
           && m_process.state() == QProcess::Running;
}

int VundSrvRunner::stop()
{
    // An already ended program returns its recorded exit code without any signal.
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitCode();
    m_process.terminate();
    // If the program still runs after the default 15 s, -1 is returned and the destructor's kill
    // handles it later.
    if (!waitForExit())
        return -1;
    return m_process.exitCode();
}

bool VundSrvRunner::waitForExit(int ms)
{
    return waitFor([&] { return m_process.state() == QProcess::NotRunning; }, ms);
}

QByteArray VundSrvRunner::standardError()
{
    // readAllStandardError drains the pipe, so the output is accumulated in m_stderr and each call
    // returns everything so far.
    m_stderr += m_process.readAllStandardError();
    return m_stderr;
}

QString VundSrvRunner::historyFile() const
{
    return QDir(m_db->binFolder()).filePath(QStringLiteral("mHistorie.txt"));
}

QStringList VundSrvRunner::history() const
{
    return qv::testing::historyTexts(m_db->binFolder());
}

bool VundSrvRunner::waitForHistory(const QString &prefix, int count, int ms) const
{
    return waitFor(
        [&] {
            // Rereads the whole history and counts afresh on every poll, so count 2 waits until
            // two matching texts exist in total, not two new ones since the call.
            int seen = 0;
            for (const QString &t : history())
                seen += t.startsWith(prefix) ? 1 : 0;
            return seen >= count;
        },
        ms);
}

// ---------------------------------------------------------------- client

bool TestClient::connectTo(int port)
{
    bool connected = false;
    // The lambda captures a local by reference, so it is disconnected before returning; that
    // disconnect removes every receiver of connected on this socket.
    QObject::connect(&m_socket, &QAbstractSocket::connected, [&connected] { connected = true; });
    m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    // Stops waiting once connected fires or the socket falls back to unconnected (refused or
    // failed); the timeout result is ignored because connected already holds the outcome.
    waitFor([&] { return connected || m_socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
    QObject::disconnect(&m_socket, &QAbstractSocket::connected, nullptr, nullptr);
    // A refused client was connected for a moment: that counts, the close follows.
    return connected;
}

void TestClient::send(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

bool TestClient::waitForData(int ms)
{
    // Bytes already waiting are taken first, so no event loop runs when there is something to
    // return.
    const QByteArray ready = m_socket.readAll();
    if (!ready.isEmpty()) {
        m_buffer += ready;
        return true;
    }
    QEventLoop loop;
    QObject::connect(&m_socket, &QIODevice::readyRead, &loop, &QEventLoop::quit);
    QObject::connect(&m_socket, &QAbstractSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    // The connections above are made before this check, so a readyRead or disconnect during exec
    // ends the wait, and the timer caps it at ms; the loop runs only while connected with nothing
    // pending.
    if (m_socket.state() == QAbstractSocket::ConnectedState && m_socket.bytesAvailable() == 0)
        loop.exec();
    const qsizetype before = m_buffer.size();
    m_buffer += m_socket.readAll();
    return m_buffer.size() > before;
}

QByteArray TestClient::readBytes(int count, int ms)
{
    QElapsedTimer clock;
    clock.start();
    // Loops because one readyRead can bring fewer bytes than count; a round that brings nothing on
    // a socket no longer connected ends early. The whole buffer is returned, possibly shorter or
    // longer than count, and nothing is consumed.
    while (m_buffer.size() < count && clock.elapsed() < ms) {
        if (!waitForData(int(ms - clock.elapsed())) && m_socket.state() != QAbstractSocket::ConnectedState)
            break;
    }
    return m_buffer;
}

QByteArray TestClient::readUntil(const QByteArray &until, int ms)
{
    QElapsedTimer clock;
    clock.start();
    // Also matches text buffered by earlier reads, since the whole buffer is searched.
    while (!m_buffer.contains(until) && clock.elapsed() < ms) {
        if (!waitForData(int(ms - clock.elapsed())) && m_socket.state() != QAbstractSocket::ConnectedState)
            break;
    }
    return m_buffer;
}

bool TestClient::waitForClose(int ms)
{
    return waitFor(
        [&] {
            // Reads on each poll so bytes sent just before the peer closed still reach the buffer.
            m_buffer += m_socket.readAll();
            return m_socket.state() == QAbstractSocket::UnconnectedState;
        },
        ms);
}

void TestClient::close()
{
    m_socket.disconnectFromHost();
    waitForClose(5000);
}

QByteArray TestClient::take(int n)
{
    // Example: with buffer "ABCDE", take(2) returns "AB" and leaves "CDE"; an n beyond the
    // buffer's size returns all of it and empties it.
    const QByteArray head = m_buffer.left(n);
    m_buffer.remove(0, n);
    return head;
}

// Adjacent literals merge into each piece and state() splices in ON or OFF; for example
// menuBytes(true) yields "2. - [ON]Trace LDAP" and OFF on the decode and SQL lines. The last line
// ends in \n\r\r\n, byte for byte as the tests compare it.
QByteArray menuBytes(bool ldap, bool decode, bool sql)
{
    const auto state = [](bool on) { return on ? QByteArray("ON") : QByteArray("OFF"); };
    return "1. - Menue anzeigen\r\n"
           "2. - ["
           + state(ldap)
           + "]Trace LDAP\r\n"
             "3. - ["
           + state(decode)
           + "]Trace DecodeVundtext()\r\n"
             "4. - ["
           + state(sql)
           + "]Trace SQL\r\n"
             "7. - Restart LDAP-Server\r\n"
             "8. - Restart TCP-IP-Server\r\n"
             "9. - Quit\n\r\r\n";
}
