/*
 * Measures two loads on VundSrv for each engine, round and program in turn. The first is 300
 * clients that each send most of a message and never finish it. The second is 1200 idle
 * connections against a service started under a limit of 1024 open files. Each load starts its own
 * server, warms it with 50 single look-ups, records the resident size, resets the peak, applies
 * the load and times one look-up under it. settle() then waits for the service to give back its
 * connections before a last resident reading 10 s later, and each load's Figures is printed at
 * once as one markdown row.
 */
#include "limitsbench.h"

#include "loadclient.h"
#include "loopbackclient.h"
#include "procstats.h"

#include <QElapsedTimer>
#include <QThread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace bench {

namespace {

using loopbackclient::connectLoopback;
using loopbackclient::Mode;

constexpr int kPersons = 1000;
constexpr int kUnfinishedClients = 300;
// What each of them sends of a message that declares 1 MiB.
constexpr qsizetype kUnfinishedBytes = 1047581;
constexpr int kIdleClients = 1200;
// Passed to prlimit as both the soft and the hard open-file limit for the second load;
// kIdleClients is above it, so the service cannot hold every idle connection at once.
constexpr int kDescriptorLimit = 1024;
constexpr int kSettleSeconds = 10;

// Sends to every connection until all is sent or nothing has moved for a second.
qint64 sendAll(const std::vector<int> &fds, const QByteArray &bytes)
{
    // Bytes already sent per connection, by index into fds; a negative descriptor is never polled
    // and stays at 0.
    std::vector<qsizetype> sent(fds.size(), 0);
    while (true) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (fds[i] >= 0 && sent[i] < bytes.size()) {
                waiting.push_back({fds[i], POLLOUT, 0});
                which.push_back(i);
            }
        // Ends when no connection has bytes left, or when poll reports none writable within 1000
        // ms or fails: a service that stops reading fills the socket buffers, and the loop gives
        // up after that second.
        if (waiting.empty() || ::poll(waiting.data(), nfds_t(waiting.size()), 1000) <= 0)
            break;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (!(waiting[k].revents & POLLOUT))
                continue;
            qsizetype &done = sent[which[k]];
            // A partial send only advances this connection's offset, and the rest goes in a later
            // round; a failed send (n <= 0) changes nothing, so that connection is polled again
            // until the one-second stall ends the loop.
            const ssize_t n =
                ::send(waiting[k].fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n > 0)
                done += n;
        }
    }
    // Total over all connections; 300 full sends of 1047581 bytes give 314274300 bytes, which the
    // caller prints as 300 MiB.
    qint64 total = 0;
    for (qsizetype n : sent)
        total += n;
    return total;
}

struct Figures
{
    QString program, engine, load;
    // -1 marks a figure not measured; print() shows "-" for peakAbove only.
    double before = -1, peakAbove = -1, after = -1;
    QString note;
};

void print(const Figures &f)
{
    // The column order engine, load, program follows the header printed in runLimitsBench;
    // flushing makes each row show while the next load runs.
    std::printf("| %s | %s | %s | %.1f | %s | %.1f | %s |\n", qPrintable(f.engine), qPrintable(f.load),
                qPrintable(f.program), f.before,
                f.peakAbove < 0 ? "-" : qPrintable(QString::number(f.peakAbove, 'f', 1)), f.after, qPrintable(f.note));
    std::fflush(stdout);
}

// One client doing a single look-up with a random prefix; the result's lookups is 1 only if that
// search got its done message within timeoutMs.
LoadResult oneLookup(int port, const std::vector<std::string> &prefixes, int timeoutMs)
{
    LoadConfig config;
    config.port = port;
    config.lookupsPerClient = 1;
    config.timeoutMs = timeoutMs;
    config.prefixes = prefixes;
    return runLoad(config);
}

// The load has ended once the service holds no more of its connections than before
// (a client that leaves with its message unfinished and unread is ended by the
// service's message time limit: its close waits behind the bytes it sent), then the
// resident size 10 s later.
void settle(pid_t pid, int descriptorsBefore, Figures &f)
{
    QElapsedTimer clock;
    clock.start();
    // Polls every 100 ms, for at most 120 s, until the service holds no more than four descriptors
    // above its count from before the load.
    while (openDescriptors(pid) > descriptorsBefore + 4 && clock.elapsed() < 120000)
        QThread::msleep(100);
    f.note += QStringLiteral("; its connections ended %1 s after the clients left")
                  .arg(double(clock.elapsed()) / 1000.0, 0, 'f', 1);
    // The resident size is read only after this fixed pause, so the after column lies
    // kSettleSeconds past the end of the connections.
    QThread::sleep(kSettleSeconds);
    f.after = residentMiB(pid);
}

Figures unfinishedMessages(BenchServer &server, const std::vector<std::string> &prefixes)
{
    Figures f;
    f.load = QStringLiteral("%1 connections × 1 MiB unfinished message").arg(kUnfinishedClients);
    const pid_t pid = pid_t(server.pid());
    f.before = residentMiB(pid);
    const int descriptors = openDescriptors(pid);
    // Resetting the peak here makes peakRssMiB below cover only this load, which is reported as
    // the rise above f.before.
    resetPeakRss(pid);
    std::vector<int> fds;
    for (int i = 0; i < kUnfinishedClients; ++i)
        fds.push_back(connectLoopback(server.ldapPort(), Mode::NonBlocking));
    // Every connection gets the same bytes: a six-byte start, padded with filler up to
    // kUnfinishedBytes.
    QByteArray message("\x30\x84\x00\x10\x00\x00", 6);
    message += QByteArray(kUnfinishedBytes - message.size(), '\x04');
    const qint64 offered = sendAll(fds, message);
    QElapsedTimer clock;
    clock.start();
    // Timed while the unfinished clients are still connected, so the figure shows whether the
    // service answers others under this load.
    const LoadResult lookup = oneLookup(server.ldapPort(), prefixes, 5000);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    // Read before the connections close, while the unfinished messages are still held.
    f.peakAbove = peakRssMiB(pid) - f.before;
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    f.note = QStringLiteral("%1 MiB sent; a look-up meanwhile %2")
                 .arg(QString::number(double(offered) / 1048576.0, 'f', 0),
                      lookup.lookups == 1
                          ? QStringLiteral("answered in %1 ms").arg(ms, 0, 'f', 1)
                          : QStringLiteral("not answered (%1)").arg(QString::fromStdString(lookup.firstError)));
    settle(pid, descriptors, f);
    return f;
}

Figures idleBeyondTheLimit(BenchServer &server, const std::vector<std::string> &prefixes)
{
    Figures f;
    f.load = QStringLiteral("%1 idle connections at a limit of %2 descriptors").arg(kIdleClients).arg(kDescriptorLimit);
    const pid_t pid = pid_t(server.pid());
    f.before = residentMiB(pid);
    const int descriptors = openDescriptors(pid);
    resetPeakRss(pid);
    IdleConnections idle;
    std::string error;
    // Opens the connections from this process and raises its own open-file limit. A failure leaves
    // error set and keeps the connections made so far; the look-up below still runs.
    idle.open("127.0.0.1", server.ldapPort(), kIdleClients, error);
    QElapsedTimer clock;
    clock.start();
    const LoadResult lookup = oneLookup(server.ldapPort(), prefixes, 10000);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    f.peakAbove = peakRssMiB(pid) - f.before;
    f.note = lookup.lookups == 1 ? QStringLiteral("a telephone look-up answered in %1 ms").arg(ms, 0, 'f', 1)
                                 : QStringLiteral("a telephone look-up not answered within 10 s (%1)")
                                       .arg(QString::fromStdString(lookup.firstError));
    if (!error.empty())
        f.note += QStringLiteral("; %1 connections held (%2)").arg(idle.size()).arg(QString::fromStdString(error));
    // Closed before settle(), so that the wait measures how long the service takes to let their
    // descriptors go.
    idle.close();
    settle(pid, descriptors, f);
    return f;
}
} // namespace

int runLimitsBench(const LimitsBenchOptions &o)
{
    // The baseline, when given, comes first, so within each round old is measured before new.
    QList<QPair<QString, QString>> programs;
    if (!o.baselineVundSrv.isEmpty())
        programs.append({QStringLiteral("old"), o.baselineVundSrv});
    programs.append({QStringLiteral("new"), o.programs.vundSrv});
    std::printf("| engine | load | service | RSS before MiB | peak above before MiB | RSS %d s after MiB | |\n"
                "|---|---|---|---|---|---|---|\n",
                kSettleSeconds);
    int failures = 0;
    for (const QString &engine : o.engines) {
        for (int round = 0; round < o.rounds; ++round) {
            for (const auto &[name, path] : programs) {
                // Load 0 is the unfinished messages and load 1 the idle connections under prlimit;
                // each load starts its own server.
                for (int load = 0; load < 2; ++load) {
                    Programs p = o.programs;
                    p.vundSrv = path;
                    if (load == 1)
                        p.serverWrapper = {QStringLiteral("prlimit"),
                                           QStringLiteral("--nofile=%1:%1").arg(kDescriptorLimit)};
                    BenchServer server(engine, kPersons, o.workdir, p, o.pg);
                    QString error;
                    // When fresh is set, only the very first server of the run makes its sample
                    // anew, and all later ones reuse it. configure with {} and -1, -1 keeps the
                    // default variant and the profile's own limits.
                    if (!server.prepare(o.fresh && round == 0 && load == 0 && name == programs.first().first, true,
                                        error)
                        || !server.configure({}, -1, -1, error) || !server.start(error)) {
                        std::fprintf(stderr, "vund-bench: %s %s: %s\n", qPrintable(engine), qPrintable(name),
                                     qPrintable(error));
                        ++failures;
                        // A server that does not prepare, configure or start is counted and
                        // skipped; the run goes on and returns 1 at the end.
                        continue;
                    }
                    const std::vector<std::string> prefixes = server.prefixes(error);
                    // The service's own memory settles with its first look-ups.
                    for (int i = 0; i < 50; ++i)
                        oneLookup(server.ldapPort(), prefixes, 5000);
                    Figures f = load == 0 ? unfinishedMessages(server, prefixes) : idleBeyondTheLimit(server, prefixes);
                    f.engine = engine;
                    f.program = name;
                    print(f);
                    server.stop();
                }
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
} // namespace bench
