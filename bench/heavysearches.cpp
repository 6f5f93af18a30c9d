/*
 * Measures the memory of a running VundSrv under heavy searches: the resident size before, the
 * peak during and the size 10 s after. runHeavySearches goes through engines, loads, rounds and
 * programs, old before new. For each it prepares and starts a BenchServer, fills g_prefixes for
 * the warm-up and the telephone client, and hands the load's function to measureLoad. print shows
 * each row and keeps it in g_rows, from which a Markdown table is written at the end.
 */
#include "heavysearches.h"

#include "loadclient.h"
#include "loopbackclient.h"
#include "lookupwire.h"
#include "procstats.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace bench {

namespace {

using loopbackclient::connectLoopback;
using loopbackclient::Mode;

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool sendAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// Reads until the service closes; counts the entries.
struct Answer
{
    qint64 bytes = 0;
    qint64 entries = 0;
    bool done = false; // a search done message came
};

// The size of the BER element at `at` and the tag of the protocol operation inside an
// LDAPMessage; 0 when more bytes are needed.
std::size_t messageAt(const std::string &buffer, std::size_t at, unsigned char &op)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
    const auto length = [&](std::size_t &i, std::size_t &out) {
        if (i >= buffer.size())
            return false;
        const unsigned char first = byte(i++);
        if (first < 0x80) {
            out = first;
            return true;
        }
        // Long form: the low seven bits give the count of length bytes, read big-endian, e.g. 82
        // 01 00 is 256.
        const unsigned n = first & 0x7f;
        if (i + n > buffer.size())
            return false;
        out = 0;
        for (unsigned k = 0; k < n; ++k)
            out = (out << 8) | byte(i++);
        return true;
    };
    // Starts after the outer tag byte; e.g. 30 0c 02 01 02 65 gives outer length 12 and end 14,
    // skips the id tag at 2, reads id length 1, skips the id and finds operation tag 65 at 5,
    // returning 14.
    std::size_t i = at + 1, outer = 0;
    // 0 until the whole message is buffered, which readAnswer takes as a sign to read more.
    if (!length(i, outer) || i + outer > buffer.size())
        return 0;
    const std::size_t end = i + outer;
    std::size_t idLength = 0;
    ++i; // the message id's tag
    if (!length(i, idLength))
        return 0;
    i += idLength;
    // A message with nothing after its id reports op 0.
    op = i < end ? byte(i) : 0;
    return end - at;
}

// Each recv is added to the buffer, every whole message in it is counted by its operation tag and
// removed, and a partial one stays for the next read. The loop ends on close, an error, or
// timeoutMs without data, which is a pause limit, not a total.
Answer readAnswer(int fd, int timeoutMs)
{
    Answer answer;
    std::string buffer;
    char chunk[65536];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        answer.bytes += n;
        buffer.append(chunk, std::size_t(n));
        std::size_t used = 0;
        unsigned char op = 0;
        while (const std::size_t size = messageAt(buffer, used, op)) {
            if (op == lookupwire::SearchResultEntry)
                ++answer.entries;
            else if (op == lookupwire::SearchResultDone)
                answer.done = true;
            used += size;
        }
        buffer.erase(0, used);
    }
    return answer;
}

std::string fullSearch(int messageId)
{
    using namespace lookupwire;
    // The filter is (|(sn=*)(givenName=*)) with present-filter tag 0x87, so every person with
    // either name matches, asking for three attributes.
    const Bytes presentSn = tlv(0x87, "sn"), presentGiven = tlv(0x87, "givenName");
    return searchRequest(messageId, orFilter({presentSn, presentGiven}), {"sn", "givenName", "telephoneNumber"});
}

std::string manyNames(int messageId, int names)
{
    using namespace lookupwire;
    const Bytes presentSn = tlv(0x87, "sn");
    // The filter names sn twice and the list names it `names` times; with 1,998 that is 2,000 in
    // all.
    return searchRequest(messageId, orFilter({presentSn, presentSn}),
                         std::vector<std::string>(std::size_t(names), "sn"));
}

struct Figures
{
    QString engine, load, service, outcome;
    // -1 marks a figure not measured.
    double before = -1, peak = -1, after = -1;
};

// Every printed row, kept for the Markdown table.
QList<Figures> g_rows;
// The sample's name prefixes of 2 to 4 letters, as the look-up benchmark draws them.
std::vector<std::string> g_prefixes;

void print(const Figures &f)
{
    std::printf("%s | %s | %s | before %.1f MiB | peak %.1f MiB (+%.1f) | 10 s after %.1f MiB | %s\n",
                qPrintable(f.engine), qPrintable(f.load), qPrintable(f.service), f.before, f.peak, f.peak - f.before,
                f.after, qPrintable(f.outcome));
    std::fflush(stdout);
    g_rows << f;
}

// One load on a started service: its figures, the resident size 10 s after.
template <class Load>
Figures measureLoad(BenchServer &server, const QString &load, const QString &service, Load &&run)
{
    Figures f;
    f.engine = server.engine();
    f.load = load;
    f.service = service;
    // The id of the started process, which is the wrapper's when one is used.
    const pid_t pid = pid_t(server.pid());
    // A few look-ups settle the service's own memory first.
    LoadConfig warm;
    warm.port = server.ldapPort();
    warm.lookupsPerClient = 20;
    warm.prefixes = g_prefixes;
    runLoad(warm);
    // before is taken after the warm-up and the peak is reset then, so the peak reflects the load
    // alone.
    f.before = residentMiB(pid);
    resetPeakRss(pid);
    f.outcome = run(server.ldapPort());
    f.peak = peakRssMiB(pid);
    // after is read 10 s after the load ends, to show what the service keeps.
    QThread::sleep(10);
    f.after = residentMiB(pid);
    return f;
}

QString requestOfManyNames(int port)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return QStringLiteral("no connection");
    QElapsedTimer t;
    t.start();
    sendAll(fd, manyNames(2, 1998)); // with the filter's two, 2,000 names; one more and the message is refused today
    const Answer a = readAnswer(fd, 60000);
    ::close(fd);
    // refused is added when no search done message came.
    return QStringLiteral("%1 entries, %2 bytes, %3 ms%4")
        .arg(QString::number(a.entries), QString::number(a.bytes), QString::number(t.elapsed()),
             a.done ? QString() : QStringLiteral(", refused"));
}

QString stalledClients(int port)
{
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
        // Each client sends a full search over the sample and never reads the answer; only clients
        // that connected and sent their request are counted.
        const int fd = connectLoopback(port, Mode::Blocking, 16384);
        if (fd >= 0 && sendAll(fd, fullSearch(2)))
            fds.push_back(fd);
    }
    // A telephone meanwhile, one look-up after another for the 8 s.
    LoadConfig phone;
    phone.port = port;
    phone.clients = 1;
    phone.seconds = 8;
    phone.timeoutMs = 20000;
    phone.prefixes = g_prefixes;
    const LoadResult r = runLoad(phone);
    // The stalled clients are closed only after the telephone's 8 s.
    for (int fd : fds)
        ::close(fd);
    return QStringLiteral("%1 clients; telephone: %2 look-ups, p50 %3 ms, max %4 ms, %5 errors")
        .arg(QString::number(fds.size()), QString::number(r.lookups), QString::number(r.percentileMs(50), 'f', 2),
             QString::number(r.maxMs(), 'f', 1), QString::number(r.errors));
}

QString fullSearchRead(int port)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return QStringLiteral("no connection");
    QElapsedTimer t;
    t.start();
    sendAll(fd, fullSearch(2));
    // Up to 600 s of silence is allowed between reads, as a million entries take long to produce.
    const Answer a = readAnswer(fd, 600000);
    ::close(fd);
    return QStringLiteral("%1 entries%2, %3 s")
        .arg(QString::number(a.entries), a.done ? QString() : QStringLiteral(" (no done message)"),
             QString::number(t.elapsed() / 1000.0, 'f', 1));
}
} // namespace

int runHeavySearches(const HeavyOptions &options, const QString &markdown)
{
    struct Load
    {
        QString name;
        int persons;
        QString (*run)(int port);
    };
    QList<Load> loads{
        {QStringLiteral("one request naming sn 2,000 times (1,998 in its list), 1,000 persons"), 1000,
         requestOfManyNames},
        {QStringLiteral("20 clients, full search, never read, 100,000 persons, 8 s"), 100000, stalledClients}};
    // The million-person load runs only when asked.
    if (options.million)
        loads << Load{QStringLiteral("one full search, 1,000,000 persons, every entry read"), 1000000, fullSearchRead};
    QList<QPair<QString, QString>> services{{QStringLiteral("new"), options.programs.vundSrv}};
    // prepend puts old first, so it runs before new in every round.
    if (!options.oldVundSrv.isEmpty())
        services.prepend({QStringLiteral("old"), options.oldVundSrv});
    bool failed = false;
    for (const QString &engine : options.engines) {
        for (const Load &load : loads) {
            for (int round = 0; round < options.rounds; ++round) {
                for (const auto &service : services) {
                    Programs programs = options.programs;
                    programs.vundSrv = service.second;
                    // prepare reuses a matching sample and adds the PostgreSQL indexes; a failure
                    // in any step marks the run failed and moves on to the next.
                    BenchServer server(engine, load.persons, options.workdir, programs, options.pg);
                    QString error;
                    // The default profile: no row limits, no log, every host admitted.
                    if (!server.prepare(false, true, error) || !server.configure(Variant{}, 0, 0, error)
                        || !server.start(error)) {
                        std::fprintf(stderr, "vund-bench: %s %d: %s\n", qPrintable(engine), load.persons,
                                     qPrintable(error));
                        failed = true;
                        continue;
                    }
                    g_prefixes = server.prefixes(error);
                    // Falls back to one prefix, so the warm-up and the telephone still have
                    // something to look up.
                    if (g_prefixes.empty())
                        g_prefixes = {"Sch"};
                    print(measureLoad(server, load.name, service.first, load.run));
                    server.stop();
                }
            }
        }
    }
    // The table is written only if a path was given and the file opens; otherwise nothing is
    // reported. g_rows holds every row printed so far.
    if (!markdown.isEmpty()) {
        QFile file(markdown);
        if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
            QByteArray text =
                "| engine | load | service | before MiB | peak MiB | peak above before | 10 s after MiB | outcome |\n"
                "|---|---|---|---|---|---|---|---|\n";
            for (const Figures &f : std::as_const(g_rows))
                text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | +%6 | %7 | %8 |\n")
                            .arg(f.engine, f.load, f.service, QString::number(f.before, 'f', 1),
                                 QString::number(f.peak, 'f', 1), QString::number(f.peak - f.before, 'f', 1),
                                 QString::number(f.after, 'f', 1), f.outcome)
                            .toUtf8();
            file.write(text);
        }
    }
    // 1 when any service failed to prepare, configure or start.
    return failed ? 1 : 0;
}
} // namespace bench
