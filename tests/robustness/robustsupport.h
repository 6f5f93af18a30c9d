#pragma once

// What the robustness tests share: a running VundSrv on a small sample directory,
// telephone look-ups over plain sockets (the benchmark's client), raw connections
// that send arbitrary bytes, and a dump of the tables the service must not write.

#include "vundsrvrunner.h"

#include "loadclient.h"

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

namespace robust {

// stamm and stammnst with `persons` sample people (vund-sample's data).
bool fillSampleDirectory(VundSrvRunner &srv, int persons = 200);

// A prefix that the sample directory always answers with entries.
inline const std::string kPrefix = "Sch";

// `count` look-ups, one after another, each on its own connection.
bench::LoadResult lookups(int port, int count = 1, int timeoutMs = 5000);
// One look-up; false, with the reason, when no done message with entries came.
bool lookupAnswered(int port, QString *why = nullptr, int timeoutMs = 5000);

// Every row of every table but MLdapTraffic, as sorted text, for before/after checks.
QString tablesExceptTraffic(VundSrvRunner &srv);
int trafficRowCount(VundSrvRunner &srv);

// A plain blocking client socket for bytes that are not a well-formed request.
class RawConnection
{
public:
    RawConnection() = default;
    ~RawConnection() { close(); }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;
    RawConnection(RawConnection &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

    // A receive buffer of the given size (0: the system's) keeps the kernel from
    // taking a large answer off the service at once.
    bool open(int port, int receiveBuffer = 0);
    // Starts a connection without waiting for it (for many idle ones).
    bool openNonBlocking(int port);
    bool send(const QByteArray &bytes);
    void close();
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Raises this process's soft limit of open files to at least `wanted`, and the hard
// limit too where the process may. Returns the limit now in force.
long raiseFileLimit(long wanted);
// Open file descriptors of a process (from /proc), or -1.
int openDescriptors(qint64 pid);
// The peak resident size of a process (VmHWM), or -1.
qint64 peakResidentBytes(qint64 pid);

// The search result entries of one message id in the bytes of an answer.
int entryCount(const QByteArray &answer, int messageId);
// Everything the connection brings until the service closes it, or until nothing has
// come for ms milliseconds.
QByteArray readToTheEnd(int fd, int ms = 60000);

inline QByteArray bytes(const std::string &s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}
} // namespace robust
