/*
 * Drives the look-up load. runLoad starts one thread per client, each running runClient, which
 * opens a new Connection for every search, binds when the workload asks for it and hands the
 * connection to search(). Each thread counts into its own ClientTally, so no locking is needed.
 * Once all threads are joined, the tallies are merged into one LoadResult and its latencies
 * sorted, which percentileMs() and maxMs() rely on. IdleConnections only opens and holds sockets.
 */
#include "loadclient.h"

#include "lookupwire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// One client connection with its receive buffer; every wait is bounded.
class Connection
{
public:
    explicit Connection(int timeoutMs) : m_timeoutMs(timeoutMs) {}
    ~Connection() { close(); }

    bool open(const std::string &host, int port, std::string &error)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return fail(error, "socket");
        // Splits milliseconds into seconds and microseconds, so 2500 ms becomes {2, 500000}.
        timeval tv{m_timeoutMs / 1000, (m_timeoutMs % 1000) * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv); // bounds connect() too
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address;
        if (!socketAddress(host, port, address, error))
            return false;
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return fail(error, "connect");
        // A reused Connection starts without bytes left over from an earlier one.
        m_buffer.clear();
        return true;
    }

    bool send(const lookupwire::Bytes &bytes, std::string &error)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial
            // send continues from the new offset.
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return fail(error, "send");
            done += std::size_t(n);
        }
        return true;
    }

    // The next whole LDAP message; false on a time-out, a close or bytes that are
    // no LDAP message.
    bool read(lookupwire::Message &message, std::string &error)
    {
        for (;;) {
            // Bytes from an earlier receive may already hold a whole message, so framing is tried
            // before reading more.
            if (auto m = lookupwire::frame(m_buffer)) {
                message = *m;
                m_buffer.erase(0, m->size);
                // A framed message with op 0 counts as unreadable, and the caller sees a failure
                // with that reason.
                if (message.op == 0) {
                    error = "unreadable answer";
                    return false;
                }
                return true;
            }
            // 0 means the service closed; the error text tells whether part of a message was left
            // in the buffer.
            const int got = receive();
            if (got == 0) {
                error = m_buffer.empty() ? "closed before the answer" : "closed inside an answer";
                return false;
            }
            if (got < 0)
                return fail(error, "recv");
        }
    }

    // Waits for the service to close, so that a connection is done with on both
    // sides before the next one starts.
    void drainToClose()
    {
        // Stops at the service's close, or after timeoutMs without data or on an error.
        while (receive() > 0)
            m_buffer.clear();
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int receive()
    {
        pollfd p{m_fd, POLLIN, 0};
        // A time-out sets errno to ETIMEDOUT so that fail() reports it; a poll error keeps its own
        // errno.
        const int ready = ::poll(&p, 1, m_timeoutMs);
        if (ready <= 0) {
            errno = ready == 0 ? ETIMEDOUT : errno;
            return -1;
        }
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n > 0)
            m_buffer.append(chunk, std::size_t(n));
        // 0 is the peer's close, and a negative value an error with errno set by recv.
        return int(n);
    }

    bool fail(std::string &error, const char *what)
    {
        error = std::string(what) + ": " + std::strerror(errno);
        return false;
    }

    int m_timeoutMs;
    int m_fd = -1;
    lookupwire::Bytes m_buffer;
};

// One search on an open connection, timed from `started`; the connection ends with it.
void search(const LoadConfig &config, Connection &c, const std::string &prefix, Clock::time_point started,
            ClientTally &tally)
{
    std::string error;
    // The bind uses message id 1 and every search id 2; the answer's messages are matched against
    // this id.
    const int messageId = 2;
    long entries = -1;
    if (c.send(lookupwire::telephoneLookup(messageId, prefix), error))
        entries = readSearchAnswer(c, messageId, error);
    if (entries < 0) {
        tally.error(error + " (prefix " + prefix + ")");
        return;
    }
    // The latency runs from before connect, so it includes connect, bind and search.
    tally.answered(Clock::now() - started, entries);
    if (config.onAnswered)
        config.onAnswered(prefix, entries);
    // Runs only after the answer is counted, so the wait for the close is not in the latency.
    c.drainToClose();
}

void runClient(const LoadConfig &config, int index, Clock::time_point deadline, ClientTally &tally)
{
    // Each client gets its own reproducible stream of prefixes; with seed 1, client 3 draws from
    // seed 7922.
    std::mt19937 random(config.seed * 7919u + unsigned(index));
    std::uniform_int_distribution<std::size_t> pick(0, config.prefixes.size() - 1);
    bool bound = false;
    for (int done = 0;; ++done) {
        // With lookupsPerClient set, the count alone ends the client and the deadline is ignored;
        // a failed open or bind also counts as one done.
        if (config.lookupsPerClient > 0 ? done >= config.lookupsPerClient : Clock::now() >= deadline)
            break;
        if (config.stop && config.stop->load())
            break;
        const std::string &prefix = config.prefixes[pick(random)];
        Connection c(config.timeoutMs);
        std::string error;
        const auto started = Clock::now();
        if (!c.open(config.host, config.port, error)) {
            tally.error(error);
            continue;
        }
        // Persistent binds only until one bind succeeds; every later search goes without one.
        if (config.workload == Workload::Lookup || !bound) {
            if (!bind(c, 1, error)) {
                tally.error(error);
                continue;
            }
            bound = true;
        }
        // The persistent client times its first search from the bind on, like the rest.
        search(config, c, prefix, started, tally);
    }
}
} // namespace

const char *workloadName(Workload w)
{
    return w == Workload::Lookup ? "lookup" : "persistent";
}

void ClientTally::error(const std::string &text)
{
    ++errors;
    if (firstError.empty())
        firstError = text;
}

void ClientTally::answered(std::chrono::steady_clock::duration took, long count)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    // Latencies above UINT32_MAX microseconds are stored as that maximum.
    latencyUs.push_back(std::uint32_t(std::min<long long>(us, UINT32_MAX)));
    ++lookups;
    entries += std::uint64_t(count);
    empty += count == 0 ? 1 : 0;
}

void ClientTally::addTo(LoadResult &result) const
{
    result.lookups += lookups;
    result.entries += entries;
    result.emptyAnswers += empty;
    result.errors += errors;
    if (result.firstError.empty())
        result.firstError = firstError;
    result.latencyUs.insert(result.latencyUs.end(), latencyUs.begin(), latencyUs.end());
}

void sortLatencies(LoadResult &result)
{
    std::sort(result.latencyUs.begin(), result.latencyUs.end());
}

bool socketAddress(const std::string &host, int port, sockaddr_in &address, std::string &error)
{
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = "bad address " + host;
        return false;
    }
    return true;
}

double LoadResult::percentileMs(double p) const
{
    if (latencyUs.empty())
        return 0;
    // Nearest rank: ceil(p/100 × n), clamped to 1..n. With 10 sorted latencies, p90 gives rank 9
    // and p99 gives rank 10, the largest.
    const std::size_t rank = std::size_t(std::ceil(p / 100.0 * double(latencyUs.size())));
    return latencyUs[std::clamp<std::size_t>(rank, 1, latencyUs.size()) - 1] / 1000.0;
}

double LoadResult::maxMs() const
{
    return latencyUs.empty() ? 0 : latencyUs.back() / 1000.0;
}

LoadResult runLoad(const LoadConfig &config)
{
    LoadResult result;
    // An empty list gives the distribution in runClient no valid range, so the run stops here with
    // one error.
    if (config.prefixes.empty()) {
        result.errors = 1;
        result.firstError = "no prefixes to search for";
        return result;
    }
    // Sized before any thread starts, so the references handed to the threads stay valid; each
    // thread writes only its own tally.
    std::vector<ClientTally> tallies(std::size_t(config.clients));
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    const auto deadline =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config.seconds));
    for (int i = 0; i < config.clients; ++i)
        threads.emplace_back(runClient, std::cref(config), i, deadline, std::ref(tallies[std::size_t(i)]));
    for (std::thread &t : threads)
        t.join();
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (const ClientTally &t : tallies)
        t.addTo(result);
    sortLatencies(result);
    return result;
}

bool IdleConnections::open(const std::string &host, int port, int count, std::string &error)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // The soft limit becomes max(current, held + count + 256), never above the hard limit.
        // With 1024 current, 4096 hard and 1200 to open, it becomes 1456. A failing setrlimit is
        // ignored, and socket() then fails once the limit is reached.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max,
                                          std::max<rlim_t>(limit.rlim_cur, rlim_t(m_fds.size()) + rlim_t(count) + 256));
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    sockaddr_in address;
    if (!socketAddress(host, port, address, error))
        return false;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        // Stored before connect, so a socket whose connect failed is still closed by close() and
        // counted by size().
        m_fds.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            error = std::string("connect: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

void IdleConnections::close()
{
    for (int fd : m_fds)
        ::close(fd);
    m_fds.clear();
}
} // namespace bench
