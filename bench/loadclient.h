#pragma once

// The clients of the benchmark: plain blocking sockets, one thread each, so that the
// client side costs little next to the service it measures.

#include <atomic>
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
