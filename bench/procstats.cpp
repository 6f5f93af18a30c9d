/*
 * Reads per-process figures from Linux /proc: CPU time from stat, memory lines from status, the
 * count of fd entries, and a write to clear_refs. The helpers re-read their file on every call and
 * hold no state, so each call is a fresh sample. BackendCpu scans every numeric /proc entry for
 * database backends by their command line and keeps per-pid CPU seconds. Calling start() stores a
 * baseline map. secondsSinceStart() compares a later scan against that baseline.
 */
#include "procstats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

// An unreadable or missing file yields an empty string, which the callers treat as "not found".
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// A memory line of /proc/<pid>/status ("VmHWM:", "VmRSS:") in MiB, or -1.
double statusMiB(pid_t pid, const std::string &key)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // Matches only at the start of a line. "VmHWM:     2048 kB" gives strtod 2048 (leading
        // blanks skipped), and 2048 / 1024 = 2.0 MiB.
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0; // kB
    }
    return -1;
}
} // namespace

double cpuSeconds(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses; the fields follow the last ')'.
    const std::size_t close = stat.rfind(')');
    // An empty read (the process is gone) has no ')' and lands here.
    if (close == std::string::npos)
        return -1;
    // Skipping ") " leaves the state field first, which the loop numbers as field 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Ticks are converted with the clock rate. For example, utime 250 plus stime 50 at 100 ticks
    // per second gives 3.0 s.
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double peakRssMiB(pid_t pid)
{
    return statusMiB(pid, "VmHWM:");
}

double residentMiB(pid_t pid)
{
    return statusMiB(pid, "VmRSS:");
}

int openDescriptors(pid_t pid)
{
    DIR *fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!fds)
        return -1;
    int count = 0;
    while (const dirent *entry = ::readdir(fds))
        count += entry->d_name[0] != '.';
    ::closedir(fds);
    return count;
}

bool resetPeakRss(pid_t pid)
{
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    // False when the file could not be opened or the write failed.
    return bool(out);
}

std::map<pid_t, double> BackendCpu::snapshot() const
{
    std::map<pid_t, double> cpu;
    if (m_database.empty())
        return cpu;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return cpu;
    const std::string needle = " " + m_database + " ";
    while (dirent *entry = ::readdir(proc)) {
        // Non-numeric entries such as "self" parse as 0 and are skipped.
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        const std::string title = readFile("/proc/" + std::to_string(pid) + "/cmdline");
        // The title must start with "postgres: " and contain the database name between blanks. So
        // " bench " does not match a database called "benchmark".
        if (title.rfind("postgres: ", 0) == 0 && title.find(needle) != std::string::npos) {
            const double s = cpuSeconds(pid);
            // A backend that exits between the title read and the stat read gives -1 and is left
            // out.
            if (s >= 0)
                cpu[pid] = s;
        }
    }
    ::closedir(proc);
    return cpu;
}

double BackendCpu::secondsSinceStart() const
{
    double total = 0;
    for (const auto &[pid, now] : snapshot()) {
        const auto before = m_start.find(pid);
        // A pid absent from the baseline counts in full. For example, baseline {10: 1.5}, now {10:
        // 4.0, 11: 0.7} gives 2.5 + 0.7 = 3.2. Pids gone since start() add nothing.
        total += now - (before == m_start.end() ? 0.0 : before->second);
    }
    return total;
}
} // namespace bench
