/*
 * Loads a TLS lookup service and measures what its connections cost it. configureTls switches the
 * service profile to implicit TLS, first creating a self-signed PFX once with openssl. runTlsLoad
 * starts one thread per client; all threads share one client SSL_CTX. Each look-up opens a new
 * connection, optionally offering the previous session, then binds, sends one telephone look-up,
 * reads the answer and drains to close. Per-thread tallies are merged only after all threads join.
 * IdleTlsConnections holds many open connections and samples the server's descriptors and resident
 * memory before, after opening and after closing.
 */
#include "tlsload.h"

#include "benchserver.h"
#include "lookupwire.h"
#include "procstats.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// 35000 µs is reported as "35 ms or more", just below the 40 ms stalls named in runTlsLoad.
constexpr std::uint32_t slowLookupUs = 35000;

// The password of the benchmark's own throw-away certificate file.
const char *kPfxPassword = "bench";

// openssl quietly; what it says goes into the error only.
bool runOpenssl(const QStringList &arguments, QString &error)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The password travels in the child's environment, so the pkcs12 export reads it with "env:"
    // rather than from its argument list.
    env.insert(QStringLiteral("VUND_BENCH_PFX_PASSWORD"), QLatin1String(kPfxPassword));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("openssl"), arguments);
    // A time-out after 60 s, a crash or a non-zero exit all fail. The error then names the
    // subcommand ("req" or "pkcs12") with the merged output.
    if (p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return true;
    error = QStringLiteral("openssl %1: %2").arg(arguments.value(0), QString::fromLocal8Bit(p.readAll()));
    return false;
}

SSL_CTX *clientContext()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // The server's certificate is not checked, so the self-signed file made by configureTls is
    // accepted.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // The client keeps the sessions itself (SSL_get1_session), as a telephone would.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    return ctx;
}

// One TLS connection of a client, blocking, every wait bounded by the socket's time-outs.
class TlsConnection
{
public:
    explicit TlsConnection(int timeoutMs) : m_timeoutMs(timeoutMs) {}
    ~TlsConnection() { close(); }

    bool open(SSL_CTX *ctx, const std::string &host, int port, SSL_SESSION *offer, std::string &error)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return fail(error, "socket");
        // For example, 2500 ms becomes {2 s, 500000 µs}. These bound every blocking connect, read
        // and write, the TLS handshake included.
        timeval tv{m_timeoutMs / 1000, (m_timeoutMs % 1000) * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address;
        if (!socketAddress(host, port, address, error))
            return false;
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return fail(error, "connect");
        m_ssl = SSL_new(ctx);
        SSL_set_fd(m_ssl, m_fd);
        if (offer)
            SSL_set_session(m_ssl, offer);
        // SSL_connect returns 1 only on a completed handshake.
        if (SSL_connect(m_ssl) != 1)
            return sslFail(error, "handshake");
        return true;
    }

    bool send(const lookupwire::Bytes &bytes, std::string &error)
    {
        // A partial write counts as a failure, just like an error.
        if (SSL_write(m_ssl, bytes.data(), int(bytes.size())) != int(bytes.size()))
            return sslFail(error, "send");
        return true;
    }

    bool read(lookupwire::Message &message, std::string &error)
    {
        for (;;) {
            // Whole messages already buffered are returned before reading more, so bytes of a
            // following message stay in m_buffer for the next call.
            if (auto m = lookupwire::frame(m_buffer)) {
                message = *m;
                m_buffer.erase(0, m->size);
                if (message.op == 0) {
                    error = "unreadable answer";
                    return false;
                }
                return true;
            }
            char chunk[16384];
            const int n = SSL_read(m_ssl, chunk, sizeof chunk);
            // Covers a peer close, an SSL error and a receive time-out alike.
            if (n <= 0) {
                error = m_buffer.empty() ? "closed before the answer" : "closed inside an answer";
                return false;
            }
            m_buffer.append(chunk, std::size_t(n));
        }
    }

    // Until the service's close, so that a connection is done with on both sides
    // before the next one starts.
    void drainToClose()
    {
        char chunk[16384];
        // Ends on the peer's close, an error or the receive time-out.
        while (SSL_read(m_ssl, chunk, sizeof chunk) > 0) {}
    }

    bool resumed() const { return m_ssl && SSL_session_reused(m_ssl) == 1; }
    // Returns a new reference that the caller must free with SSL_SESSION_free.
    SSL_SESSION *session() const { return m_ssl ? SSL_get1_session(m_ssl) : nullptr; }

    void close()
    {
        // Idempotent: the members are reset, so the destructor's second call does nothing.
        // SSL_shutdown only sends the close notice and does not wait for the peer's.
        if (m_ssl) {
            SSL_shutdown(m_ssl);
            SSL_free(m_ssl);
        }
        m_ssl = nullptr;
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    bool fail(std::string &error, const char *what)
    {
        error = std::string(what) + ": " + std::strerror(errno);
        return false;
    }
    bool sslFail(std::string &error, const char *what)
    {
        // Without a queued OpenSSL error, for example a plain close or time-out, the text stays
        // "closed".
        char text[256] = "closed";
        if (const unsigned long code = ERR_get_error())
            ERR_error_string_n(code, text, sizeof text);
        // Clears the thread's error queue so an old error cannot be reported for a later failure.
        ERR_clear_error();
        error = std::string(what) + ": " + text;
        return false;
    }

    int m_timeoutMs;
    int m_fd = -1;
    SSL *m_ssl = nullptr;
    lookupwire::Bytes m_buffer;
};

// A client's tally with the sessions it offered and the ones the service resumed.
struct Tally : ClientTally
{
    // Counts only connections that opened with a session offered.
    std::uint64_t offered = 0, resumed = 0;
};

void runClient(const LoadConfig &config, TlsWorkload workload, SSL_CTX *ctx, int index, Clock::time_point deadline,
               Tally &tally)
{
    // Each client's sequence differs by index and repeats for the same seed.
    std::mt19937 random(config.seed * 7919u + unsigned(index));
    std::uniform_int_distribution<std::size_t> pick(0, config.prefixes.size() - 1);
    SSL_SESSION *last = nullptr;
    for (int done = 0;; ++done) {
        // done counts every attempt, failed ones too, because continue still runs ++done. With no
        // per-client count, the shared deadline ends the loop.
        if (config.lookupsPerClient > 0 ? done >= config.lookupsPerClient : Clock::now() >= deadline)
            break;
        if (config.stop && config.stop->load())
            break;
        const std::string &prefix = config.prefixes[pick(random)];
        TlsConnection c(config.timeoutMs);
        std::string error;
        const auto started = Clock::now();
        // Full never offers a session. Resume offers none on its first attempt and after that the
        // last one kept.
        SSL_SESSION *offer = workload == TlsWorkload::Resume ? last : nullptr;
        if (!c.open(ctx, config.host, config.port, offer, error)) {
            tally.error(error);
            continue;
        }
        if (offer) {
            ++tally.offered;
            tally.resumed += c.resumed() ? 1 : 0;
        }
        if (!bind(c, 1, error)) {
            tally.error(error);
            continue;
        }
        long entries = -1;
        if (c.send(lookupwire::telephoneLookup(2, prefix), error))
            entries = readSearchAnswer(c, 2, error);
        // entries stays -1 when the send fails, so a send or answer failure both end here with
        // their own message.
        if (entries < 0) {
            tally.error(error + " (prefix " + prefix + ")");
            continue;
        }
        // The latency runs from before connect until the answer, so the handshake is included and
        // the drain is not.
        tally.answered(Clock::now() - started, entries);
        c.drainToClose();
        // The session to offer next: its ticket came with the answers.
        if (workload == TlsWorkload::Resume) {
            // The old session is released only when a new one exists; otherwise the previous one
            // is offered again.
            if (SSL_SESSION *fresh = c.session()) {
                SSL_SESSION_free(last);
                last = fresh;
            }
        }
    }
    SSL_SESSION_free(last);
}
} // namespace

std::optional<TlsWorkload> tlsWorkloadByName(const QString &name)
{
    if (name == QLatin1String("tls"))
        return TlsWorkload::Full;
    if (name == QLatin1String("tls-resume"))
        return TlsWorkload::Resume;
    return std::nullopt;
}

const char *tlsWorkloadName(TlsWorkload workload)
{
    // Any value other than Full is named "tls-resume".
    return workload == TlsWorkload::Full ? "tls" : "tls-resume";
}

bool configureTls(BenchServer &server, bool on, QString &error)
{
    if (!on)
        return server.updateProfile(QStringLiteral("SSLStartMode = ?"), {QStringLiteral("None")}, error);
    const QString dir = server.root();
    const QString pfx = QDir(dir).filePath(QStringLiteral("bench-tls.pfx"));
    // The key, certificate and PFX are made only when the PFX is missing from the server root;
    // later runs reuse it.
    if (!QFileInfo::exists(pfx)) {
        const QString key = QDir(dir).filePath(QStringLiteral("bench-tls.key"));
        const QString cert = QDir(dir).filePath(QStringLiteral("bench-tls.pem"));
        // First a self-signed RSA key and certificate for localhost, then both bundled into the
        // password-protected PFX.
        if (!runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "365", "-subj",
                         "/CN=localhost/O=Quorvalis Bench", "-keyout", key, "-out", cert},
                        error)
            || !runOpenssl({"pkcs12", "-export", "-in", cert, "-inkey", key, "-out", pfx, "-passout",
                            QStringLiteral("env:VUND_BENCH_PFX_PASSWORD")},
                           error))
            return false;
    }
    // Clients are not asked for certificates ("F").
    return server.updateProfile(
        QStringLiteral("SSLStartMode = ?, SSLCertStoreType = ?, SSLCertStore = ?, "
                       "SSLCertStorePassword = ?, SSLCertSubject = ?, SSLAuthenticateClients = ?"),
        {QStringLiteral("Implicit"), QStringLiteral("PFXFile"), pfx, QLatin1String(kPfxPassword),
         QStringLiteral("localhost"), QStringLiteral("F")},
        error);
}

TlsLoadResult runTlsLoad(const LoadConfig &config, TlsWorkload workload, std::FILE *report)
{
    TlsLoadResult result;
    // The uniform pick over 0..size()-1 needs at least one prefix.
    if (config.prefixes.empty()) {
        result.load.errors = 1;
        result.load.firstError = "no prefixes to search for";
        return result;
    }
    SSL_CTX *ctx = clientContext();
    // One tally per thread, so clients never share counters; they are summed after the joins.
    std::vector<Tally> tallies(std::size_t(config.clients));
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    const auto deadline =
        started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config.seconds));
    for (int i = 0; i < config.clients; ++i)
        threads.emplace_back(runClient, std::cref(config), workload, ctx, i, deadline,
                             std::ref(tallies[std::size_t(i)]));
    for (std::thread &t : threads)
        t.join();
    // Freed only after every thread has joined, since all of them share it.
    SSL_CTX_free(ctx);
    LoadResult &load = result.load;
    load.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    for (const Tally &t : tallies) {
        t.addTo(load);
        result.sessionsOffered += t.offered;
        result.sessionsResumed += t.resumed;
    }
    sortLatencies(load);
    if (report) {
        // The delayed-acknowledgement stalls of a flight sent in pieces lie at 40 ms and more.
        const auto slow = std::count_if(load.latencyUs.cbegin(), load.latencyUs.cend(),
                                        [](std::uint32_t us) { return us >= slowLookupUs; });
        std::fprintf(report, "%s, %d clients: %lld of %llu look-ups took %d ms or more (%.2f %%)\n",
                     tlsWorkloadName(workload), config.clients, static_cast<long long>(slow),
                     static_cast<unsigned long long>(load.lookups), slowLookupUs / 1000,
                     load.lookups ? 100.0 * double(slow) / double(load.lookups) : 0.0);
    }
    if (report && workload == TlsWorkload::Resume) {
        std::fprintf(report, "tls-resume, %d clients: %llu of %llu offered sessions resumed\n", config.clients,
                     static_cast<unsigned long long>(result.sessionsResumed),
                     static_cast<unsigned long long>(result.sessionsOffered));
        std::fflush(report);
    }
    return result;
}

// Each connection lives on the heap. m_connections holds the raw pointers, which close() deletes.
struct IdleTlsConnections::Held
{
    explicit Held(int timeoutMs) : connection(timeoutMs) {}
    TlsConnection connection;
};

namespace {

struct Footprint
{
    // -1 marks a figure that could not be read.
    int descriptors = -1;
    double rssMiB = -1;
};

Footprint footprint(pid_t pid)
{
    return {openDescriptors(pid), residentMiB(pid)};
}
}

IdleTlsConnections::IdleTlsConnections(pid_t server, std::FILE *report)
    : m_ctx(clientContext()), m_server(server), m_report(report)
{}

IdleTlsConnections::~IdleTlsConnections()
{
    close();
    // Connections are closed first, so none outlives the context they were made from.
    SSL_CTX_free(static_cast<SSL_CTX *>(m_ctx));
}

bool IdleTlsConnections::open(const std::string &host, int port, int count, std::string &error)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Raises the soft limit to held plus new plus 256, capped at the hard limit; failure is
        // ignored. For example, soft 1024, hard 4096, 2000 new and none held gives 2256.
        limit.rlim_cur = std::min<rlim_t>(
            limit.rlim_max, std::max<rlim_t>(limit.rlim_cur, rlim_t(m_connections.size()) + rlim_t(count) + 256));
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const bool watch = m_server > 0 && m_report;
    const auto started = Clock::now();
    // The baseline is taken only when nothing is held, so later batches report growth since the
    // first one.
    if (watch && m_connections.empty()) {
        const Footprint before = footprint(m_server);
        m_descriptorsBefore = before.descriptors;
        m_rssBefore = before.rssMiB;
    }
    for (int i = 0; i < count; ++i) {
        // Each connection gets 10 s time-outs.
        auto *held = new Held(10000);
        if (!held->connection.open(static_cast<SSL_CTX *>(m_ctx), host, port, nullptr, error)) {
            delete held;
            // Connections opened earlier in this call stay held, and nothing is reported.
            return false;
        }
        m_connections.push_back(held);
    }
    if (watch) {
        // The service has taken the last handshake's end when its finished arrives;
        // a moment more for the turn that reads it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Footprint now = footprint(m_server);
        // Per-connection figures divide the total growth by every held connection. For example,
        // descriptors 40 -> 2040 with 2000 held gives 1.00 each.
        const double n = double(m_connections.size());
        std::fprintf(m_report,
                     "%zu idle TLS connections opened in %.1f s: the service's descriptors %d -> %d (%.2f each), "
                     "resident %.1f -> %.1f MiB (%.1f KiB each)\n",
                     m_connections.size(), std::chrono::duration<double>(Clock::now() - started).count(),
                     m_descriptorsBefore, now.descriptors, (now.descriptors - m_descriptorsBefore) / n, m_rssBefore,
                     now.rssMiB, (now.rssMiB - m_rssBefore) * 1024 / n);
        std::fflush(m_report);
    }
    return true;
}

void IdleTlsConnections::close()
{
    if (m_connections.empty())
        return;
    // Kept for the report, since the list is cleared below.
    const std::size_t count = m_connections.size();
    for (Held *held : m_connections)
        delete held;
    m_connections.clear();
    if (m_server <= 0 || !m_report)
        return;
    // Until the service has closed its ends too (or 30 s have gone).
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Footprint now = footprint(m_server);
    // Polls every 100 ms until descriptors fall back to the baseline or 30 s pass. An unreadable
    // count (-1) ends the loop at once.
    while (now.descriptors > m_descriptorsBefore && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = footprint(m_server);
    }
    // A last pause before the final sample, so memory released after the descriptors closed is
    // included.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    now = footprint(m_server);
    std::fprintf(
        m_report,
        "%zu idle TLS connections closed: the service's descriptors %d, resident %.1f MiB (%.1f before they opened)\n",
        count, now.descriptors, now.rssMiB, m_rssBefore);
    std::fflush(m_report);
}
} // namespace bench
