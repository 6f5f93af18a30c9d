#pragma once

// The clients of the benchmark: plain blocking sockets, one thread each, so that the
// client side costs little next to the service it measures.

#include "lookupwire.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

enum class Workload {
    // As telephones do it: connect, anonymous bind, one search, read to the done
    // message, close.
    Lookup,
    // Bind once, then search and search again. The service ends every connection
    // after a search answer, so only the first search of a client rides on the
    // bound connection; every further one comes on a new connection without a bind.
    // What this saves against Lookup is the bind round trip.
    Persistent,
};

const char *workloadName(Workload w);

struct LoadConfig
{
    std::string host = "127.0.0.1";
    int port = 0;
    int clients = 1;
    Workload workload = Workload::Lookup;
    double seconds = 5;                // run time; ignored when lookupsPerClient is set
    int lookupsPerClient = 0;          // > 0: each client does exactly this many
    int timeoutMs = 5000;              // for every connect and read
    std::vector<std::string> prefixes; // UTF-8, drawn at random for each lookup
    unsigned seed = 1;
    // Called from the client threads for every answered search, with its prefix and
    // the entries that came.
    std::function<void(const std::string &prefix, long entries)> onAnswered;
    // Set from outside to end the run early.
    const std::atomic<bool> *stop = nullptr;
};

struct LoadResult
{
    std::uint64_t lookups = 0;      // searches answered with a done message
    std::uint64_t entries = 0;      // search result entries received
    std::uint64_t emptyAnswers = 0; // answered searches without an entry
    std::uint64_t errors = 0;
    std::string firstError;
    double wallSeconds = 0;
    std::vector<std::uint32_t> latencyUs; // one per answered search, sorted

    double percentileMs(double p) const;
    double maxMs() const;
};

LoadResult runLoad(const LoadConfig &config);

// What one client thread counts, added into the run's LoadResult once the threads are done.
struct ClientTally
{
    std::uint64_t lookups = 0, entries = 0, empty = 0, errors = 0;
    std::string firstError;
    std::vector<std::uint32_t> latencyUs;

    void error(const std::string &text);
    // A search answered with `entries` entries, `took` after its client began.
    void answered(std::chrono::steady_clock::duration took, long entries);
    // Adds this client's counts and latencies to `result`; sortLatencies() once all are in.
    void addTo(LoadResult &result) const;
};
void sortLatencies(LoadResult &result);

// The IPv4 socket address of host:port; false, with the reason, for a bad host.
bool socketAddress(const std::string &host, int port, sockaddr_in &address, std::string &error);

// The steps of a look-up on any connection that can send bytes and read one message
// (a plain socket or TLS).
template <typename Connection>
bool bind(Connection &c, int messageId, std::string &error)
{
    if (!c.send(lookupwire::bindRequest(messageId), error))
        return false;
    lookupwire::Message m;
    if (!c.read(m, error))
        return false;
    if (m.op != lookupwire::BindResponse || m.id != messageId) {
        error = "no bind response";
        return false;
    }
    return true;
}

// Reads the answer of one search up to its done message. Returns the entries, or -1.
template <typename Connection>
long readSearchAnswer(Connection &c, int messageId, std::string &error)
{
    long entries = 0;
    for (;;) {
        lookupwire::Message m;
        if (!c.read(m, error))
            return -1;
        if (m.op == lookupwire::SearchResultEntry && m.id == messageId) {
            ++entries;
        } else if (m.op == lookupwire::SearchResultDone && m.id == messageId) {
            return entries;
        } else if (m.op == lookupwire::BindResponse && m.id == messageId) {
            // The service's answer to a search it would not run: no done message.
            error = "search refused (bind response instead of a result)";
            return -1;
        } else {
            error = "unexpected answer tag " + std::to_string(int(m.op));
            return -1;
        }
    }
}

// Connections that are opened and then only held, as idle telephones hold them.
class IdleConnections
{
public:
    ~IdleConnections() { close(); }
    // Opens `count` more connections and waits until each is established; raises the
    // process's limit of open files as far as needed and allowed.
    bool open(const std::string &host, int port, int count, std::string &error);
    void close();
    std::size_t size() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
};
} // namespace bench
