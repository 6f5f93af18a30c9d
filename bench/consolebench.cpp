/*
 * Measures two costs of the service's console traces: look-ups per second of one LDAP client while
 * console clients receive trace output, and how long a long key-value request takes to be answered
 * with the decode trace on. runConsoleBench prepares one SQLite sample of 1,000 persons once. Then
 * for every round, program and console count it starts a BenchServer on that sample, connects the
 * consoles through ConsoleReaders and switches traces on. It drains them in a thread while runLoad
 * runs, and prints a row. A second table then times the request built by longKeyValueRequest
 * against each program.
 */
#include "consolebench.h"

#include "loadclient.h"
#include "loopbackclient.h"
#include "lookupwire.h"

#include <QElapsedTimer>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace bench {

namespace {

// The end of the console's menu; open waits for it so a client's greeting is read in full before
// any command is sent.
const std::string kMenuEnd = "9. - Quit\n\r\r\n";

using loopbackclient::connectLoopback;

bool sendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; partial
        // sends loop on, and zero counts as failure.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads until `text` has come or the time is up; what came is appended to `got`.
bool readUntil(int fd, std::string &got, const std::string &text, int ms)
{
    QElapsedTimer clock;
    clock.start();
    char chunk[65536];
    // got may already hold the text from earlier reads; the deadline covers the whole call, so
    // poll gets only the time that is left.
    while (got.find(text) == std::string::npos) {
        const int left = int(ms - clock.elapsed());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) != 1)
            return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means the peer closed before the text came.
        if (n <= 0)
            return false;
        got.append(chunk, size_t(n));
    }
    return true;
}

// Discards whatever comes and returns true once the peer closes or the read fails; false when ms
// pass first.
bool waitForClose(int fd, int ms)
{
    QElapsedTimer clock;
    clock.start();
    char chunk[65536];
    while (true) {
        const int left = int(ms - clock.elapsed());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) != 1)
            return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return true;
    }
}

// Console clients that read everything as fast as it comes, in one thread.
class ConsoleReaders
{
public:
    ~ConsoleReaders() { close(); }

    // Connections made before a failure stay in m_fds, so close or the destructor still closes
    // them.
    bool open(int port, int count, std::string &error)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectLoopback(port);
            if (fd < 0) {
                error = "console connection " + std::to_string(i) + " failed";
                return false;
            }
            m_fds.push_back(fd);
            std::string greeting;
            if (!readUntil(fd, greeting, kMenuEnd, 10000)) {
                error = "no menu on console connection " + std::to_string(i);
                return false;
            }
        }
        return true;
    }

    // The first client switches every trace on, each confirmed to it.
    bool switchOn(const std::string &commands)
    {
        // Each command is one character, answered by its own line, e.g. 2 is confirmed by 2. -
        // [ON]; only the first connection sends, the others just listen.
        for (char c : commands) {
            std::string got;
            if (!sendAll(m_fds.front(), std::string(1, c))
                || !readUntil(m_fds.front(), got, std::string(1, c) + ". - [ON]", 10000))
                return false;
        }
        return true;
    }

    void startReading()
    {
        // The thread polls a copy of the descriptors taken now, so open must come first and close
        // must run before the next startReading.
        m_reader = std::thread([this] {
            std::vector<pollfd> fds;
            for (int fd : m_fds)
                fds.push_back({fd, POLLIN, 0});
            char chunk[65536];
            while (!m_stop) {
                // The 50 ms timeout bounds how long close waits for m_stop to be seen.
                if (::poll(fds.data(), fds.size(), 50) <= 0)
                    continue;
                for (pollfd &p : fds) {
                    if (!(p.revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
                    // A closed or failed connection gets fd -1, which poll then skips.
                    if (n <= 0)
                        p.fd = -1;
                    else
                        m_bytes += std::uint64_t(n);
                }
            }
        });
    }

    std::uint64_t bytes() const { return m_bytes; }

    void close()
    {
        // The thread is joined before the descriptors close, so it never reads one that is gone;
        // m_stop is cleared again so the same object can open and read anew.
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
        m_stop = false;
    }

private:
    std::vector<int> m_fds;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_bytes{0};
};

// A console client switches traces on and leaves: the SQL and decode traces stay on.
bool switchOnAndLeave(int port, const std::string &commands)
{
    ConsoleReaders control;
    std::string error;
    if (!control.open(port, 1, error) || !control.switchOn(commands))
        return false;
    return true; // closing the connection ends it: the LDAP trace goes off, the others stay
}

// The key-value request whose attribute list holds `names` empty names.
std::string longKeyValueRequest(int names)
{
    // The list holds `names` empty names, each two bytes in BER, so 16,000 names add 32,000 bytes.
    std::string list;
    for (int i = 0; i < names; ++i)
        list += lookupwire::tlv(0x04, "");
    const std::string filter =
        lookupwire::tlv(0xA3, lookupwire::tlv(0x04, "vundSearchText") + lookupwire::tlv(0x04, "Mei"));
    // The fields follow LDAP's SearchRequest: empty base, scope 2, zero alias, size and time
    // values, typesOnly false, an equality filter of vundSearchText on Mei, then the attribute
    // list; the message id is 2.
    const std::string body = lookupwire::tlv(0x04, "") + lookupwire::integer(0x0A, 2) + lookupwire::integer(0x0A, 0)
                             + lookupwire::integer(0x02, 0) + lookupwire::integer(0x02, 0)
                             + lookupwire::tlv(0x01, std::string(1, '\0')) + filter + lookupwire::tlv(0x30, list);
    return lookupwire::message(2, lookupwire::tlv(lookupwire::SearchRequest, body));
}
} // namespace

int runConsoleBench(const ConsoleBenchOptions &o)
{
    struct Program
    {
        QString name;
        Programs programs;
    };
    // The program to compare with goes first, labelled old, and this build after it as new.
    QList<Program> programs;
    if (!o.otherVundSrv.isEmpty()) {
        Programs other = o.programs;
        other.vundSrv = o.otherVundSrv;
        programs << Program{QStringLiteral("old"), other};
    }
    programs << Program{QStringLiteral("new"), o.programs};

    const PgLogin noPg;
    QString error;
    {
        // The block ends sample's life, so its destructor removes the shared connection name
        // before the servers below, of the same engine and size, register it again.
        BenchServer sample(QStringLiteral("sqlite"), 1000, o.workdir, o.programs, noPg);
        if (!sample.prepare(o.fresh, false, error)) {
            std::fprintf(stderr, "vund-bench: %s\n", qPrintable(error));
            return 1;
        }
    }
    std::printf("program round consoles lookups/s p50_ms p90_ms p99_ms max_ms errors console_MiB_each\n");
    std::fflush(stdout);
    for (int round = 1; round <= o.rounds; ++round) {
        for (const Program &program : programs) {
            for (int consoles : o.consoleClients) {
                // The ports come from the system's free ones; one that a client socket of the
                // cell before still holds makes the console listener fail: another try.
                BenchServer server(QStringLiteral("sqlite"), 1000, o.workdir, program.programs, noPg);
                // Read once per cell before the first start; an empty list, from an error or from
                // no public persons, ends the bench in the loop below.
                const std::vector<std::string> prefixes = server.prefixes(error);
                ConsoleReaders readers;
                std::string why;
                bool ready = false;
                // Up to three tries, each stopping the service, closing the consoles, taking new
                // ports through configure and starting again; only consoles that fail to connect
                // or switch on lead to another try, while a failed configure or start ends the
                // bench.
                for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
                    server.stop();
                    readers.close();
                    // VundSearch is set to F for the look-up rows; the decode table sets it to T
                    // for its own runs.
                    if (prefixes.empty() || !server.configure(Variant{}, o.maxRetval, o.maxRowCount, error)
                        || !server.run(QStringLiteral("UPDATE MLinkLdap SET VundSearch = 'F'"), error)
                        || !server.start(error)) {
                        std::fprintf(stderr, "vund-bench: %s: %s\n", qPrintable(program.name), qPrintable(error));
                        return 1;
                    }
                    // With no consoles one client still sends commands 2, 3 and 4 and leaves, so
                    // the traces that stay on run without a reader; otherwise every console stays
                    // connected and the first sends the commands.
                    ready = consoles == 0
                                ? switchOnAndLeave(server.consolePort(), "234")
                                : readers.open(server.consolePort(), consoles, why) && readers.switchOn("234");
                }
                if (!ready) {
                    std::fprintf(stderr, "vund-bench: %s, %d consoles: %s\n", qPrintable(program.name), consoles,
                                 why.c_str());
                    return 1;
                }
                readers.startReading();
                LoadConfig config;
                config.port = server.ldapPort();
                config.clients = 1;
                config.seconds = o.seconds;
                config.prefixes = prefixes;
                const LoadResult load = runLoad(config);
                // Bytes per console: e.g. 20 consoles that read 41,943,040 bytes in all give 2.0
                // MiB each; with no consoles the column is 0.
                const double mib = consoles > 0 ? double(readers.bytes()) / consoles / (1024.0 * 1024.0) : 0;
                readers.close();
                server.stop();
                std::printf("%s %d %d %.0f %.2f %.2f %.2f %.2f %llu %.1f\n", qPrintable(program.name), round, consoles,
                            load.wallSeconds > 0 ? double(load.lookups) / load.wallSeconds : 0, load.percentileMs(50),
                            load.percentileMs(90), load.percentileMs(99), load.maxMs(),
                            static_cast<unsigned long long>(load.errors), mib);
                std::fflush(stdout);
            }
        }
    }

    // decodeElements of zero or less skips the second table.
    if (o.decodeElements <= 0)
        return 0;
    const std::string request = longKeyValueRequest(o.decodeElements);
    std::printf("program round decode_elements request_bytes answered_after_ms\n");
    for (int round = 1; round <= o.rounds; ++round) {
        for (const Program &program : programs) {
            BenchServer server(QStringLiteral("sqlite"), 1000, o.workdir, program.programs, noPg);
            // Each run uses the sample as configure leaves it, turns VundSearch on and sends only
            // command 3.
            if (!server.configure(Variant{}, o.maxRetval, o.maxRowCount, error)
                || !server.run(QStringLiteral("UPDATE MLinkLdap SET VundSearch = 'T'"), error) || !server.start(error)
                || !switchOnAndLeave(server.consolePort(), "3")) {
                std::fprintf(stderr, "vund-bench: %s: %s\n", qPrintable(program.name), qPrintable(error));
                return 1;
            }
            const int fd = connectLoopback(server.ldapPort());
            QElapsedTimer clock;
            clock.start();
            // The close is taken as the end of the answer; no connection, a failed send or 600 s
            // without a close all give the not-answered text.
            const bool answered = fd >= 0 && sendAll(fd, request) && waitForClose(fd, 600000);
            const qint64 ms = clock.elapsed();
            if (fd >= 0)
                ::close(fd);
            server.stop();
            // VundSearch goes back to F on the shared sample; an error here is not reported.
            server.run(QStringLiteral("UPDATE MLinkLdap SET VundSearch = 'F'"), error);
            std::printf("%s %d %d %zu %s\n", qPrintable(program.name), round, o.decodeElements, request.size(),
                        answered ? qPrintable(QString::number(ms)) : "not answered within 600 s");
            std::fflush(stdout);
        }
    }
    return 0;
}
} // namespace bench
