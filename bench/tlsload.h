#pragma once

// The look-up over implicit TLS, as a telephone with an LDAPS profile makes it: a new
// connection and a TLS handshake for every look-up, either a full one each time or one
// that offers the session of the client's last connection. Also the sample's TLS
// profile and idle TLS connections.

#include "loadclient.h"

#include <QString>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

class BenchServer;

enum class TlsWorkload {
    Full,   // "tls": a full handshake for every look-up
    Resume, // "tls-resume": every connection offers the session of the one before
};

std::optional<TlsWorkload> tlsWorkloadByName(const QString &name);
const char *tlsWorkloadName(TlsWorkload workload);

// Gives the sample's profile implicit TLS with a certificate of its own, a PFX file
// made once in the sample's folder, or (on false) no TLS; the service must be stopped.
bool configureTls(BenchServer &server, bool on, QString &error);

struct TlsLoadResult
{
    LoadResult load;
    std::uint64_t sessionsOffered = 0;
    std::uint64_t sessionsResumed = 0;
};

// With report set, a line on how many offered sessions were resumed.
TlsLoadResult runTlsLoad(const LoadConfig &config, TlsWorkload workload, std::FILE *report = nullptr);

// Connections that finish their TLS handshake and are then only held. With a report,
// what they cost the service (its descriptors and resident size, per connection) and
// what it keeps of that once they have closed.
class IdleTlsConnections
{
public:
    explicit IdleTlsConnections(pid_t server = 0, std::FILE *report = nullptr);
    ~IdleTlsConnections();
    bool open(const std::string &host, int port, int count, std::string &error);
    void close();
    std::size_t size() const { return m_connections.size(); }

private:
    struct Held;
    std::vector<Held *> m_connections;
    void *m_ctx = nullptr;
    pid_t m_server;
    std::FILE *m_report;
    int m_descriptorsBefore = -1;
    double m_rssBefore = -1;
};
} // namespace bench
