/*
 * Runs the service on Linux and installs or removes its systemd unit. RunService opens a self-pipe
 * and points SIGTERM and SIGINT at a handler that writes one byte to it. A notifier on the main
 * thread turns those bytes into control requests, queued under a mutex. The service thread runs
 * the start and execute handlers and takes the requests through ProcessRequests. When it ends, it
 * queues quit on the main event loop, and RunService then joins it and returns its exit code.
 * Install and Uninstall order their file and systemctl steps so that each failure message says
 * what state is left behind.
 */
#include "serviceapp_p.h"

#include "VundSrv.h"
#include "qvexception.h"
#include "registry.h"
#include "registrykeys.h"
#include "reporting.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The self-pipe: the main thread's notifier watches the read end [0] and the signal handler writes
// to [1]. Both stay -1 until RunService creates the pipe, and a later RunService reuses it.
int signalPipe[2] = {-1, -1};

// Runs in signal context, so it does nothing but write one byte. The pipe is nonblocking, so when
// it is full the byte is dropped instead of blocking the handler, and the bytes already pending
// still wake the reader.
extern "C" void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// runSystemctl also uses this name in its error text, so a message names the program that was
// actually tried.
QString systemctlProgram()
{
    const QString configured = qEnvironmentVariable("VUND_SYSTEMCTL");
    return configured.isEmpty() ? QStringLiteral("systemctl") : configured;
}

// Flushes at once, so each line reaches its stream before the process exits or prints on the other
// stream.
void printLine(FILE *stream, const QString &text)
{
    std::fprintf(stream, "%s\n", text.toUtf8().constData());
    std::fflush(stream);
}

// Where libpq reaches a server on this machine: its local socket (no host, or a socket
// folder), a loopback or own address, or the machine's own name.
bool isThisHost(const QString &remoteAddress)
{
    const QString host = remoteAddress.trimmed();
    if (host.isEmpty() || host.startsWith(QLatin1Char('/'))
        || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && (address.isLoopback() || QNetworkInterface::allAddresses().contains(address));
}

// Whether the registry key names a database server on this machine, which the service is
// then to start after. A key that cannot be read names none: the service says so itself
// when it starts.
bool databaseServerOnThisHost()
{
    qv::Registry registry;
    // Falls back to the Wow key when the main key does not exist.
    const QString mainKey = QString::fromLatin1(qv::kRegistryKey);
    if (!registry.openKeyReadOnly(registry.keyExists(mainKey) ? mainKey : QString::fromLatin1(qv::kRegistryKeyWow)))
        return false;
    // IsRemote must exist and be true, and RemoteAddress must name this host. A RegistryError
    // thrown while reading counts as no local server.
    try {
        return registry.valueExists(QStringLiteral("IsRemote")) && registry.readBool(QStringLiteral("IsRemote"))
               && isThisHost(registry.readString(QStringLiteral("RemoteAddress")));
    } catch (const qv::RegistryError &) {
        return false;
    }
}

// Restart after a failure, with a pause, so that a database that comes up after the service
// (after a reboot, say) is reached at a later attempt. The descriptor limit holds 10,000 idle
// connections (an idle TLS one takes three descriptors) beside the busy ones.
QString unitText()
{
    // Quoted because systemd splits ExecStart at whitespace.
    QString exec = QCoreApplication::applicationFilePath();
    if (exec.contains(QLatin1Char(' ')))
        exec = QLatin1Char('"') + exec + QLatin1Char('"');
    // This fills %3 with either an ordering line or nothing. The single three-argument arg call
    // fills %1, %2 and %3 in that order.
    const QString afterDatabase = databaseServerOnThisHost() ? QStringLiteral("After=postgresql.service\n") : QString();
    return QStringLiteral("[Unit]\n"
                          "Description=%1\n"
                          "After=network-online.target\n"
                          "Wants=network-online.target\n"
                          "%3"
                          "\n"
                          "[Service]\n"
                          "Type=simple\n"
                          "ExecStart=%2\n"
                          "KillSignal=SIGTERM\n"
                          "Restart=on-failure\n"
                          "RestartSec=5\n"
                          "LimitNOFILE=65536\n"
                          "\n"
                          "[Install]\n"
                          "WantedBy=multi-user.target\n")
        .arg(QString::fromUtf8(TVundService::DisplayName), exec, afterDatabase);
}

// Runs systemctl; the empty text when it succeeded, otherwise what went wrong. Its own
// messages on success ("Created symlink ...") are dropped: SILENT means silent.
QString runSystemctl(const QStringList &arguments)
{
    const QString command = QStringLiteral("systemctl ") + arguments.join(QLatin1Char(' '));
    QProcess systemctl;
    systemctl.start(systemctlProgram(), arguments);
    // Starting and finishing each get their own 30 s limit.
    if (!systemctl.waitForStarted(30000))
        return QStringLiteral("%1: %2 cannot be run (%3)").arg(command, systemctlProgram(), systemctl.errorString());
    if (!systemctl.waitForFinished(30000)) {
        // After the kill it waits once more, so the child is reaped before the error returns.
        systemctl.kill();
        systemctl.waitForFinished();
        return QStringLiteral("%1: no answer within 30 s").arg(command);
    }
    if (systemctl.exitStatus() == QProcess::NormalExit && systemctl.exitCode() == 0)
        return QString();
    // Only stderr supplies the reason. For example, exit code 1 with stderr "Failed" gives
    // "systemctl enable X.service: Failed (exit code 1)".
    const QString said = QString::fromLocal8Bit(systemctl.readAllStandardError()).trimmed();
    const QString how = systemctl.exitStatus() == QProcess::NormalExit
                            ? QStringLiteral("exit code %1").arg(QString::number(systemctl.exitCode()))
                            : QStringLiteral("crashed");
    return said.isEmpty() ? QStringLiteral("%1: %2").arg(command, how)
                          : QStringLiteral("%1: %2 (%3)").arg(command, said, how);
}
}

// Registers itself as the service's Framework. The destructor clears that link only while it still
// points here.
TServiceApplication::TServiceApplication(TVundService *service, QObject *parent) : QObject(parent), m_service(service)
{
    service->Framework = this;
}

TServiceApplication::~TServiceApplication()
{
    // A joinable std::thread that is destroyed calls std::terminate, so the thread is joined here
    // if it is still running.
    if (m_thread.joinable())
        m_thread.join();
    if (m_service->Framework == this)
        m_service->Framework = nullptr;
}

int TServiceApplication::RunService()
{
    // The pipe is created only once per process. O_CLOEXEC keeps it out of children such as
    // systemctl, and O_NONBLOCK keeps both the handler's write and the drain loop from blocking.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        printLine(stderr, QStringLiteral("VundService: kein Signalkanal"));
        return 1;
    }
    // The notifier is connected before the handlers are installed, so the byte of any signal
    // caught from then on has a reader.
    m_signalNotifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_signalNotifier, &QSocketNotifier::activated, this, &TServiceApplication::onSignal);
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    // An empty mask blocks no other signal during the handler. Both signals share the handler, so
    // they become the same request.
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // The service thread starts only once signal handling is in place, so a stop that arrives
    // during ServiceStart is already queued.
    m_thread = std::thread([this] { serviceThreadMain(); });
    // Returns when serviceThreadMain queues quit.
    QCoreApplication::exec();
    m_thread.join();
    // m_exitCode stays 0 unless the service thread caught an exception.
    return m_exitCode;
}

void TServiceApplication::serviceThreadMain()
{
    try {
        // ServiceStart takes started by reference; when it sets it to false, ServiceExecute is
        // skipped.
        bool started = true;
        m_service->ServiceStart(m_service, started);
        if (started)
            m_service->ServiceExecute(m_service);
    } catch (const std::exception &e) {
        qv::reportException(e, QStringLiteral("VundService"));
        m_exitCode = 1;
    } catch (...) {
        qv::reportException(qv::Exception(QStringLiteral("unbekannte Ausnahme")), QStringLiteral("VundService"));
        m_exitCode = 1;
    }
    m_terminated = true;
    // Queued on the application object, so quit runs in the main event loop even though this call
    // comes from the service thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

void TServiceApplication::onSignal()
{
    char buffer[16];
    // Drains every pending byte, so several signals in a row make one request. The nonblocking
    // read returns -1 once the pipe is empty, which ends the loop.
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {}
    // The kind of request is decided when the signal is handled: while systemd reports "stopping"
    // it is Shutdown, otherwise Stop.
    PostControl(SystemIsShuttingDown() ? Control::Shutdown : Control::Stop);
}

void TServiceApplication::PostControl(Control control)
{
    {
        std::lock_guard lock(m_mutex);
        m_controls.push_back(control);
    }
    // Notifies after the lock is released and wakes a ProcessRequests(true) that is waiting.
    m_wake.notify_all();
}

// Handles at most one request per call.
void TServiceApplication::ProcessRequests(bool wait)
{
    Control control;
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers spurious wakeups. With wait false, an empty queue returns at once.
        if (wait)
            m_wake.wait(lock, [this] { return !m_controls.empty(); });
        if (m_controls.empty())
            return;
        control = m_controls.front();
        m_controls.pop_front();
    }
    // The handlers run outside the lock, so PostControl can queue more meanwhile. Shutdown always
    // terminates; Stop terminates only if the handler leaves stopped true.
    if (control == Control::Shutdown) {
        m_service->ServiceShutdown(m_service);
        m_terminated = true;
        return;
    }
    bool stopped = true;
    m_service->ServiceStop(m_service, stopped);
    if (stopped)
        m_terminated = true;
}

void TServiceApplication::RunOnMainThread(const std::function<void()> &fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    // With no application, or when already on the main thread, fn runs directly. A blocking queued
    // call from the main thread to itself would deadlock.
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    // Captured by reference; this stays valid because BlockingQueuedConnection returns only after
    // the lambda has finished.
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        app,
        [&] {
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure)
        std::rethrow_exception(failure);
}

QString TServiceApplication::UnitDir()
{
    const QString configured = qEnvironmentVariable("VUND_SYSTEMD_DIR");
    return configured.isEmpty() ? QStringLiteral("/etc/systemd/system") : configured;
}

QString TServiceApplication::UnitPath()
{
    return QDir(UnitDir()).filePath(QString::fromLatin1(TVundService::ServiceName) + QStringLiteral(".service"));
}

bool TServiceApplication::SystemdRuns()
{
    // /run/systemd/system exists only when systemd is the init system.
    return qEnvironmentVariableIsSet("VUND_SYSTEMCTL") || QFileInfo::exists(QStringLiteral("/run/systemd/system"));
}

bool TServiceApplication::SystemIsShuttingDown()
{
    if (!SystemdRuns())
        return false;
    QProcess probe;
    probe.start(systemctlProgram(), {QStringLiteral("is-system-running")});
    // No answer within 3 s reads as not shutting down.
    if (!probe.waitForFinished(3000))
        return false;
    // The output is trimmed, so "stopping\n" matches.
    return probe.readAllStandardOutput().trimmed() == "stopping";
}

int TServiceApplication::Install(TVundService *service, bool silent)
{
    // The result of mkpath is not checked; a missing folder shows up as the open failure below.
    QDir().mkpath(UnitDir());
    // QSaveFile writes to a temporary file and renames it only on commit, so a failed write leaves
    // any earlier unit untouched.
    QSaveFile unit(UnitPath());
    if (!unit.open(QIODevice::WriteOnly) || unit.write(unitText().toUtf8()) < 0 || !unit.commit()) {
        printLine(stderr, QStringLiteral("Service installation failed: %1").arg(unit.errorString()));
        return 1;
    }
    service->ServiceAfterInstall(service);
    // Without systemd (or its systemctl) nothing is enabled: that is a failure, not an install.
    QString failure = runSystemctl({QStringLiteral("daemon-reload")});
    if (failure.isEmpty())
        failure = runSystemctl({QStringLiteral("enable"), QFileInfo(UnitPath()).fileName()});
    if (!failure.isEmpty()) {
        printLine(
            stderr,
            QStringLiteral("Service installation failed: %1; %2 is written but not enabled").arg(failure, UnitPath()));
        return 1;
    }
    if (!silent)
        printLine(stdout, QStringLiteral("Service installed successfully"));
    return 0;
}

int TServiceApplication::Uninstall(bool silent)
{
    if (!QFileInfo::exists(UnitPath())) {
        printLine(stderr, QStringLiteral("Service uninstall failed: %1 is not installed").arg(UnitPath()));
        return 1;
    }
    // A unit removed while still enabled would leave its links behind: it stays until
    // systemctl has disabled it.
    const QString notDisabled = runSystemctl({QStringLiteral("disable"), QFileInfo(UnitPath()).fileName()});
    if (!notDisabled.isEmpty()) {
        printLine(stderr,
                  QStringLiteral("Service uninstall failed: %1; %2 is left in place").arg(notDisabled, UnitPath()));
        return 1;
    }
    // The unit is removed only after disable has succeeded, and daemon-reload afterwards makes
    // systemd forget it.
    if (!QFile::remove(UnitPath())) {
        printLine(stderr, QStringLiteral("Service uninstall failed: %1 cannot be removed").arg(UnitPath()));
        return 1;
    }
    const QString notReloaded = runSystemctl({QStringLiteral("daemon-reload")});
    if (!notReloaded.isEmpty()) {
        printLine(stderr, QStringLiteral("Service uninstall failed: %1; %2 is removed").arg(notReloaded, UnitPath()));
        return 1;
    }
    if (!silent)
        printLine(stdout, QStringLiteral("Service uninstalled successfully"));
    return 0;
}
