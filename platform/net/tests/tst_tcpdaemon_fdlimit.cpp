// The daemon when the process runs out of file descriptors: a clear error event, and
// accepting again once descriptors are free. Its own program, because it lowers the
// descriptor limit of the process.
#include "loopbackclient.h"
#include "tcpdaemon.h"

#include <QSignalSpy>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <vector>

using loopbackclient::connectLoopback;
using loopbackclient::Mode;
using qv::net::TcpDaemon;

namespace {

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}
} // namespace

class TestTcpDaemonFdLimit : public QObject
{
    Q_OBJECT
private slots:
    void exhaustionIsReportedOnceAndAcceptingResumes()
    {
        TcpDaemon daemon;
        daemon.setLocalHost(QHostAddress::LocalHost);
        daemon.setListening(true);
        QSignalSpy errors(&daemon, &TcpDaemon::error);
        QSignalSpy connected(&daemon, &TcpDaemon::connected);

        // A small limit, then every descriptor but one taken.
        rlimit saved{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
        rlimit small = saved;
        small.rlim_cur = rlim_t(openDescriptors() + 32);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &small) == 0);
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        QVERIFY(filler.size() > 8);
        ::close(filler.back());
        filler.pop_back();

        const int client = connectLoopback(daemon.localPort(), Mode::NonBlocking);
        QVERIFY(client >= 0);
        QVERIFY(errors.wait(5000));
        const QList<QVariant> report = errors.takeFirst();
        QCOMPARE(report.at(0).toInt(), 0);
        QVERIFY2(report.at(2).toString().startsWith(
                     QStringLiteral("Verbindung nicht angenommen, Port %1: ").arg(daemon.localPort())),
                 qPrintable(report.at(2).toString()));

        // Several retries while the shortage lasts: nothing accepted, nothing reported again.
        QVERIFY(!connected.wait(4 * TcpDaemon::acceptRetryMs));
        QCOMPARE(errors.size(), 0);

        for (int fd : filler)
            ::close(fd);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
        QVERIFY(connected.wait(5000));
        QCOMPARE(errors.size(), 0);

        // A later shortage, after ordinary accepts, is reported again, and the waiting
        // connection is not retried in a busy loop meanwhile.
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &small) == 0);
        filler.clear();
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        ::close(filler.back());
        filler.pop_back();
        const int second = connectLoopback(daemon.localPort(), Mode::NonBlocking);
        QVERIFY(errors.wait(5000));
        const std::clock_t cpuBefore = std::clock();
        QVERIFY(!connected.wait(4 * TcpDaemon::acceptRetryMs));
        QVERIFY(std::clock() - cpuBefore < CLOCKS_PER_SEC / 4);
        for (int fd : filler)
            ::close(fd);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
        QVERIFY(connected.wait(5000));
        ::close(second);
        ::close(client);
    }

    // With an idle limit, a shortage closes the connections idle longest instead of
    // refusing the new one, and says so once for the whole episode; the connections of
    // a daemon without one (the console's) are never closed for it.
    void shortageClosesTheConnectionsIdleLongest()
    {
        TcpDaemon console;
        console.setLocalHost(QHostAddress::LocalHost);
        console.setListening(true);
        TcpDaemon daemon;
        daemon.setLocalHost(QHostAddress::LocalHost);
        daemon.setTimeLimits({0, 0, 60000, 0});
        daemon.setListening(true);
        QSignalSpy errors(&daemon, &TcpDaemon::error);
        QSignalSpy connected(&daemon, &TcpDaemon::connected);
        QSignalSpy gone(&daemon, &TcpDaemon::disconnected);
        QSignalSpy consoleGone(&console, &TcpDaemon::disconnected);

        // The console's connection is the oldest of all.
        const int admin = connectLoopback(console.localPort(), Mode::NonBlocking);
        QTRY_COMPARE(console.connectionIds().size(), 1);
        std::vector<int> idle;
        for (int i = 0; i < 20; ++i) {
            idle.push_back(connectLoopback(daemon.localPort(), Mode::NonBlocking));
            QTRY_COMPARE(connected.size(), i + 1);
        }
        const QList<int> idleIds = daemon.connectionIds();

        rlimit saved{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
        rlimit small = saved;
        small.rlim_cur = rlim_t(openDescriptors() + 32);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &small) == 0);
        std::vector<int> filler;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        ::close(filler.back());
        filler.pop_back();

        // Three new clients, one after another, each with the descriptor its client side
        // needs; the daemon needs one for each too.
        for (int round = 0; round < 3; ++round) {
            const int fresh = connectLoopback(daemon.localPort(), Mode::NonBlocking);
            QVERIFY(fresh >= 0);
            QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 21 + round, 5000);
            idle.push_back(fresh);
            // The client sides of the closed ones give their descriptors back for the next round.
            for (const QList<QVariant> &end : std::as_const(gone)) {
                const int index = int(idleIds.indexOf(end.at(0).toInt()));
                if (index >= 0 && idle[std::size_t(index)] >= 0) {
                    ::close(idle[std::size_t(index)]);
                    idle[std::size_t(index)] = -1;
                }
            }
        }
        // The oldest went first, a batch at once.
        QTRY_COMPARE(gone.size(), TcpDaemon::evictBatch);
        for (int i = 0; i < gone.size(); ++i)
            QCOMPARE(gone.at(i).at(0).toInt(), idleIds.at(i));
        QCOMPARE(consoleGone.size(), 0);
        QCOMPARE(console.connectionIds().size(), 1);
        int reports = 0;
        for (const QList<QVariant> &e : std::as_const(errors)) {
            if (e.at(0).toInt() == 0) {
                ++reports;
                QVERIFY2(e.at(2).toString().startsWith(
                             QStringLiteral("Keine Dateideskriptoren frei, Port %1: ").arg(daemon.localPort())),
                         qPrintable(e.at(2).toString()));
            } else {
                QCOMPARE(e.at(1).toInt(), TcpDaemon::evictedCode);
            }
        }
        QCOMPARE(reports, 1);

        for (int fd : filler)
            ::close(fd);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
        for (int fd : idle)
            if (fd >= 0)
                ::close(fd);
        ::close(admin);
    }
};

QTEST_MAIN(TestTcpDaemonFdLimit)
#include "tst_tcpdaemon_fdlimit.moc"
