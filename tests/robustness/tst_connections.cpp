// Many connections against the running VundSrv: 10,000 idle clients held open while
// telephone look-ups on other connections are answered, and a service whose descriptors
// idle clients use up, which says so, closes the idle ones and serves the new ones.
#include "robustsupport.h"

#include "lookupwire.h"

#include <QtTest>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <vector>

using qv::DbDatabase;

namespace {

constexpr int kIdle = 10000;
constexpr int kLookups = 300;

// Opens `count` connections and waits until the kernel has completed them.
bool openIdle(std::vector<robust::RawConnection> &idle, int port, int count)
{
    idle.resize(std::size_t(count));
    for (int first = 0; first < count; first += 500) {
        const int last = std::min(count, first + 500);
        std::vector<pollfd> pending;
        for (int i = first; i < last; ++i) {
            if (!idle[std::size_t(i)].openNonBlocking(port))
                return false;
            pending.push_back({idle[std::size_t(i)].fd(), POLLOUT, 0});
        }
        for (pollfd &p : pending) {
            if (::poll(&p, 1, 10000) != 1 || (p.revents & (POLLERR | POLLHUP)))
                return false;
        }
    }
    return true;
}

// Reads one whole LDAP message from a raw connection, waiting at most `ms`.
lookupwire::Message readMessage(int fd, int ms)
{
    std::string buffer;
    while (true) {
        if (auto m = lookupwire::frame(buffer))
            return *m;
        pollfd p{fd, POLLIN, 0};
        char chunk[512];
        if (::poll(&p, 1, ms) != 1)
            return {};
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return {};
        buffer.append(chunk, std::size_t(n));
    }
}
}

class TestConnections : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<VundSrvRunner> srv;

    void startService()
    {
        QVERIFY2(srv->isValid(), qPrintable(srv->errorText()));
        QVERIFY2(robust::fillSampleDirectory(*srv), qPrintable(srv->errorText()));
        QVERIFY2(srv->start(), srv->standardError().constData());
    }

private slots:
    void cleanup()
    {
        if (srv)
            srv->stop();
        srv.reset();
    }

    void tenThousandIdleConnections()
    {
        // Our side of the idle connections, the look-ups and the service's side (the
        // service inherits the limit and raises its own soft limit to the hard one).
        if (robust::raiseFileLimit(kIdle + 500) < kIdle + 500)
            QV_SKIP_UNLESS_REQUIRED("this process may not hold 10,500 open files (a hard limit it cannot raise)");
        srv = std::make_unique<VundSrvRunner>(DbDatabase::Engine::SQLite);
        startService();
        const qint64 pid = srv->process().processId();

        std::vector<robust::RawConnection> idle;
        QVERIFY(openIdle(idle, srv->ldapPort(), kIdle));
        QTRY_VERIFY_WITH_TIMEOUT(robust::openDescriptors(pid) > kIdle, 60000);

        // Every look-up beside the idle connections is answered; how fast is the
        // benchmark's figure (vund-bench --idle).
        const bench::LoadResult busy = robust::lookups(srv->ldapPort(), kLookups);
        QVERIFY2(busy.errors == 0 && busy.lookups == kLookups, busy.firstError.c_str());

        // The idle connections are served, not left in the backlog: some of them bind.
        for (int i = 0; i < kIdle; i += kIdle / 10) {
            QVERIFY(idle[std::size_t(i)].send(robust::bytes(lookupwire::bindRequest(3))));
            const lookupwire::Message answer = readMessage(idle[std::size_t(i)].fd(), 5000);
            QCOMPARE(int(answer.op), int(lookupwire::BindResponse));
            QCOMPARE(answer.id, 3);
        }

        idle.clear();
        QTRY_VERIFY_WITH_TIMEOUT(robust::openDescriptors(pid) < 1000, 60000);
        QString why;
        QVERIFY2(robust::lookupAnswered(srv->ldapPort(), &why), qPrintable(why));
    }

    // Idle clients that take every descriptor the service may hold: the ones idle
    // longest make room, so that a telephone's new connection and a new console are
    // served while the idle ones stay connected; the history says so once.
    void descriptorsUsedUpByIdleConnections()
    {
        srv = std::make_unique<VundSrvRunner>(DbDatabase::Engine::SQLite);
        // A service that may hold only a couple of hundred files.
        srv->process().setChildProcessModifier([] {
            rlimit small{200, 200};
            ::setrlimit(RLIMIT_NOFILE, &small);
        });
        startService();
        TestClient console;
        QVERIFY(console.connectTo(srv->consolePort()));
        console.readUntil("9. - Quit\n\r\r\n");
        console.send("2");
        console.readUntil("[ON]Trace LDAP");

        const QString shortage =
            QStringLiteral("LDAP-Server: Keine Dateideskriptoren frei, Port %1: Too many open files")
                .arg(srv->ldapPort());
        std::vector<robust::RawConnection> idle;
        QVERIFY(openIdle(idle, srv->ldapPort(), 300));
        QVERIFY(srv->waitForHistory(shortage, 1, 20000));
        QVERIFY(console
                    .readUntil("OnError() Description: Keine Dateideskriptoren frei: die Verbindung, die am längsten "
                               "ruhte, wird getrennt",
                               10000)
                    .contains("die am längsten ruhte"));

        // While the idle clients stay: telephones, and a second console, are served.
        const bench::LoadResult during = robust::lookups(srv->ldapPort(), 20);
        QVERIFY2(during.errors == 0 && during.lookups == 20, during.firstError.c_str());
        TestClient second;
        QVERIFY(second.connectTo(srv->consolePort()));
        QVERIFY(second.readUntil("9. - Quit\n\r\r\n", 10000).contains("9. - Quit"));
        second.close();
        QVERIFY(console.isOpen());
        // One history line and one journal line for the whole episode.
        QStringList lines = srv->history().filter(QStringLiteral("Keine Dateideskriptoren frei"));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(shortage), qPrintable(lines.first()));
        QCOMPARE(srv->standardError().count("TcpDaemon: Keine Dateideskriptoren frei"), 1);
        idle.clear();
        console.close();
    }
};

QTEST_GUILESS_MAIN(TestConnections)
#include "tst_connections.moc"
