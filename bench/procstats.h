#pragma once

// What /proc tells about a process: CPU seconds used, its resident set and its peak, its
// open descriptors.

#include <map>
#include <string>
#include <sys/types.h>

namespace bench {

// utime + stime of the process in seconds, or -1 when it cannot be read.
double cpuSeconds(pid_t pid);
// VmHWM in MiB, or -1.
double peakRssMiB(pid_t pid);
// VmRSS in MiB, or -1.
double residentMiB(pid_t pid);
// The descriptors the process has open, or -1.
int openDescriptors(pid_t pid);
// Starts a new peak (writes 5 to clear_refs); false when the kernel refuses.
bool resetPeakRss(pid_t pid);

// CPU seconds of the PostgreSQL backends that serve one database, found by their
// process titles ("postgres: user database host(port) ..."). Backends that come and go
// between two snapshots are counted with what they used while seen.
class BackendCpu
{
public:
    explicit BackendCpu(std::string database) : m_database(std::move(database)) {}
    void start() { m_start = snapshot(); }
    double secondsSinceStart() const;

private:
    std::map<pid_t, double> snapshot() const;
    std::string m_database;
    std::map<pid_t, double> m_start;
};
} // namespace bench
