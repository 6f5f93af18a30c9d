/*
 * Support functions for the robustness tests. They fill the sample tables through the runner's
 * database callback and run look-ups through the benchmark client with one client and one prefix.
 * They dump the configuration tables as sorted text for before/after comparison, and count traffic
 * rows. They also hold plain loopback sockets, read file limits and /proc figures of a process,
 * and parse raw answers and connections.
 */
#include "robustsupport.h"

#include "loopbackclient.h"
#include "lookupwire.h"
#include "sampledata.h"

#include "dbdatabase.h"
#include "qvexception.h"
#include "tablelayouts.h"

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace robust {

bool fillSampleDirectory(VundSrvRunner &srv, int persons)
{
    return srv.withDatabase([persons](qv::DbDatabase &db) {
        sample::createSuiteTables(db);
        sample::fillSuiteTables(db, persons);
    });
}

bench::LoadResult lookups(int port, int count, int timeoutMs)
{
    bench::LoadConfig config;
    config.port = port;
    config.clients = 1;
    config.lookupsPerClient = count;
    config.timeoutMs = timeoutMs;
    // With only kPrefix given, every look-up asks the same question.
    config.prefixes = {kPrefix};
    return bench::runLoad(config);
}

bool lookupAnswered(int port, QString *why, int timeoutMs)
{
    const bench::LoadResult r = lookups(port, 1, timeoutMs);
    // Counts as answered only when exactly one look-up finished, without error, with at least one
    // entry; zero entries and no error gives "answer without entries".
    const bool ok = r.lookups == 1 && r.errors == 0 && r.entries > 0;
    if (!ok && why)
        *why = r.errors ? QString::fromStdString(r.firstError) : QStringLiteral("answer without entries");
    return ok;
}

QString tablesExceptTraffic(VundSrvRunner &srv)
{
    QStringList rows;
    const bool ok = srv.withDatabase([&rows](qv::DbDatabase &db) {
        for (const char *table : {configdb::kMLinkTcp, configdb::kMLinkLdap, configdb::kMIpAccLocal,
                                  configdb::kMLocalKfg, "stamm", "stammnst", "MRechte"}) {
            QSqlQuery q(db.connection());
            // A failing query throws with the table name; the result of withDatabase decides
            // between the dump and the "<unreadable>" text.
            if (!q.exec(QStringLiteral("SELECT * FROM %1").arg(db.quotedName(QString::fromLatin1(table)))))
                throw qv::Exception(QString::fromLatin1(table));
            while (q.next()) {
                QStringList values{QString::fromLatin1(table)};
                for (int i = 0; i < q.record().count(); ++i)
                    values << q.value(i).toString();
                // Each row is prefixed with its table name, as "stamm|v1|v2", so rows of different
                // tables stay distinguishable after sorting.
                rows << values.join(QLatin1Char('|'));
            }
        }
    });
    if (!ok)
        return QStringLiteral("<unreadable: %1>").arg(srv.errorText());
    // Sorting makes the dump independent of the order in which the engine returns rows.
    rows.sort();
    return rows.join(QLatin1Char('\n'));
}

int trafficRowCount(VundSrvRunner &srv)
{
    // -1 survives when the count cannot be read, so it differs from an empty table's 0.
    int count = -1;
    srv.withDatabase([&count](qv::DbDatabase &db) {
        QSqlQuery q(db.connection());
        if (q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(db.quotedName(QLatin1String(configdb::kMLdapTraffic))))
            && q.next())
            count = q.value(0).toInt();
    });
    return count;
}

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
}

bool RawConnection::open(int port, int receiveBuffer)
{
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // Zero or a negative size keeps the system's buffer.
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // A five-second send timeout makes a send into a full window fail instead of blocking the test
    // forever.
    timeval tv{5, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const sockaddr_in address = loopback(port);
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    return true;
}

bool RawConnection::openNonBlocking(int port)
{
    close();
    m_fd = loopbackclient::connectLoopback(port, loopbackclient::Mode::NonBlocking);
    return m_fd >= 0;
}

bool RawConnection::send(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than SIGPIPE;
        // the loop carries on after partial writes.
        const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

void RawConnection::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Resetting to -1 keeps a second close, or the destructor, from closing the descriptor again.
    m_fd = -1;
}

long raiseFileLimit(long wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    // Example: soft 1024, hard 4096, wanted 10500 unprivileged: raising the hard limit fails, so
    // the soft limit becomes 4096 and 4096 is returned below the wanted value.
    if (limit.rlim_cur < rlim_t(wanted)) {
        // The hard limit first, which only a privileged process (CI runs as root) may raise;
        // for anyone else the soft one goes as far as the hard one allows.
        if (limit.rlim_max < rlim_t(wanted)) {
            const rlimit raised{rlim_t(wanted), rlim_t(wanted)};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                limit = raised;
        }
        limit.rlim_cur = std::min<rlim_t>(rlim_t(wanted), limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return long(limit.rlim_cur);
}

int openDescriptors(qint64 pid)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // QDir::System also counts the descriptor symlinks whose targets are not files, such as
    // sockets.
    return fds.exists() ? int(fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size()) : -1;
}

qint64 peakResidentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

int entryCount(const QByteArray &answer, int messageId)
{
    // Counts the BER pattern of a one-byte INTEGER (02 01) holding the message id, directly
    // followed by the SearchResultEntry tag.
    return int(answer.count(QByteArray("\x02\x01", 2) + char(messageId) + char(lookupwire::SearchResultEntry)));
}

QByteArray readToTheEnd(int fd, int ms)
{
    QByteArray got;
    char chunk[65536];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // A timeout or a poll error ends the read with what has arrived; a recv of zero means the
        // peer closed.
        if (::poll(&p, 1, ms) != 1)
            return got;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return got;
        got.append(chunk, n);
    }
}
} // namespace robust
