#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class QSocketNotifier;
class TVundService;

// What stands in for the service framework on Linux: the systemd unit for INSTALL
// and UNINSTALL, and for a run the service thread, which carries the service's
// start, execute, stop and shutdown handlers, while the main thread runs the event
// loop. SIGTERM and SIGINT are the stop request; one that comes while the system is
// shutting down is the shutdown request.
class TServiceApplication : public QObject
{
    Q_OBJECT
public:
    enum class Control { Stop, Shutdown };

    explicit TServiceApplication(TVundService *service, QObject *parent = nullptr);
    ~TServiceApplication() override;

    // Starts the service thread and runs the main event loop until the service has
    // ended. Returns 0, or 1 when an exception ended the service.
    int RunService();

    // Service thread: waits for the next control request (when wait is true) and
    // handles it.
    void ProcessRequests(bool wait);
    bool Terminated() const { return m_terminated; }
    void PostControl(Control control);

    // Runs fn on the main thread and waits for it; its exception comes back to the caller.
    static void RunOnMainThread(const std::function<void()> &fn);

    // The systemd unit. $VUND_SYSTEMD_DIR overrides /etc/systemd/system; $VUND_SYSTEMCTL
    // names the systemctl program (by default the one on PATH), and makes a running
    // service ask it whether the system shuts down even where systemd does not run the
    // machine. INSTALL and UNINSTALL always run systemctl and fail when it fails.
    static QString UnitDir();
    static QString UnitPath();
    static bool SystemdRuns();
    static bool SystemIsShuttingDown();
    // Both return the process's exit code; silent suppresses the confirmation.
    static int Install(TVundService *service, bool silent);
    static int Uninstall(bool silent);

private:
    void serviceThreadMain();
    void onSignal();

    TVundService *m_service;
    QSocketNotifier *m_signalNotifier = nullptr;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Control> m_controls;
    std::atomic<bool> m_terminated{false};
    std::atomic<int> m_exitCode{0};
};
