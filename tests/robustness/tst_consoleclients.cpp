// The console port under the load an attacker on the network can put on it while
// its access list is empty (every host admitted): many console clients with every
// trace on, client values made of control characters, a key-value request of 16,000
// elements with the decode trace switched on and nobody watching, and a flood of
// refused console connections. Raw sockets to the running VundSrv, once per engine.
#include "robustsupport.h"
#include "tablelayouts.h"

#include "bermessages.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using qv::DbDatabase;

namespace {

const QByteArray kMenuEnd = "9. - Quit\n\r\r\n";
const QRegularExpression kTimeStamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d "),
                                    QRegularExpression::MultilineOption);

// Console connections read by a thread of their own while the test sends look-ups.
class ConsoleReaders
{
public:
    ~ConsoleReaders() { stop(); }

    bool open(int port, int count)
    {
        for (int i = 0; i < count; ++i) {
            robust::RawConnection c;
            if (!c.open(port))
                return false;
            m_connections.push_back(std::move(c));
        }
        m_received.assign(m_connections.size(), QByteArray());
        m_reader = std::thread([this] { read(); });
        return true;
    }

    void stop()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
    }

    int size() const { return int(m_connections.size()); }
    bool send(int i, const QByteArray &bytes) { return m_connections[i].send(bytes); }

    QByteArray received(int i) const
    {
        QMutexLocker lock(&m_mutex);
        return m_received[i];
    }

    // Whether every connection has received `text` at least `count` times.
    bool allHave(const QByteArray &text, int count = 1) const
    {
        QMutexLocker lock(&m_mutex);
        for (const QByteArray &r : m_received)
            if (r.count(text) < count)
                return false;
        return true;
    }

private:
    void read()
    {
        std::vector<pollfd> fds;
        for (const robust::RawConnection &c : m_connections)
            fds.push_back({c.fd(), POLLIN, 0});
        char chunk[65536];
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    fds[i].fd = -1; // closed: poll passes it over
                    continue;
                }
                QMutexLocker lock(&m_mutex);
                m_received[i].append(chunk, n);
            }
        }
    }

    std::vector<robust::RawConnection> m_connections;
    std::vector<QByteArray> m_received;
    mutable QMutex m_mutex;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

// What follows the first `marker` in `bytes`, the time stamps of the lines taken off.
QString afterMarkerWithoutTimes(const QByteArray &bytes, const QByteArray &marker)
{
    const qsizetype at = bytes.indexOf(marker);
    if (at < 0)
        return {};
    return QString::fromUtf8(bytes.mid(at + marker.size())).remove(kTimeStamp);
}

// The bytes that no console line may hold: C0 controls but CR, LF and tab, DEL,
// the telnet IAC 0xFF, and C1 controls in their UTF-8 form.
QString unsafeByteIn(const QByteArray &bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const quint8 b = quint8(bytes.at(i));
        const bool c1 = b == 0xC2 && i + 1 < bytes.size() && quint8(bytes.at(i + 1)) < 0xA0;
        if ((b < 0x20 && b != '\r' && b != '\n' && b != '\t') || b == 0x7F || b == 0xFF || c1)
            return QStringLiteral("byte %1 at %2: %3")
                .arg(QString::number(b, 16), QString::number(i),
                     QString::fromUtf8(bytes.mid(qMax<qsizetype>(0, i - 40), 80)));
    }
    return {};
}

// A connection from another loopback address (Linux answers all of 127/8).
int connectFrom(const char *source, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(quint16(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until the service closes the connection; false after ms.
bool closedByPeer(int fd, int ms = 10000)
{
    char chunk[4096];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return true;
    }
}

int historyCount(const QStringList &history, const QString &prefix)
{
    int n = 0;
    for (const QString &line : history)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}
} // namespace

class TestConsoleClients : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<VundSrvRunner> srv;

    bool startService()
    {
        if (!srv->start()) {
            qWarning("VundSrv did not start: %s", srv->standardError().constData());
            return false;
        }
        return true;
    }

    // A console client switches the traces on (the LDAP one too) and leaves; the SQL
    // and decode traces stay on.
    bool switchOnAndLeave(const QByteArray &commands)
    {
        TestClient c;
        if (!c.connectTo(srv->consolePort()) || c.readUntil(kMenuEnd).isEmpty())
            return false;
        for (char command : commands) {
            c.send(QByteArray(1, command));
            if (!c.readUntil(QByteArray(1, command) + ". - [ON]").contains(QByteArray(1, command) + ". - [ON]"))
                return false;
        }
        c.send("9");
        return c.waitForClose();
    }

private slots:
    void initTestCase_data() { qv::testing::addEngineRows(); }

    void init()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        srv = std::make_unique<VundSrvRunner>(engine);
        QVERIFY2(srv->isValid(), qPrintable(srv->errorText()));
        QVERIFY2(robust::fillSampleDirectory(*srv), qPrintable(srv->errorText()));
    }

    void cleanup()
    {
        if (srv)
            srv->stop();
        srv.reset();
    }

    // Every trace on, look-ups one after another: each gets its answer, and every
    // console client receives every trace line once, the same lines as all others.
    void manyReadingConsoleClients_data()
    {
        QTest::addColumn<int>("clients");
        QTest::newRow("none") << 0;
        QTest::newRow("20") << 20;
        QTest::newRow("100") << 100;
    }

    void manyReadingConsoleClients()
    {
        QFETCH(int, clients);
        constexpr int kLookups = 30;
        QVERIFY(startService());
        ConsoleReaders consoles;
        if (clients == 0) {
            QVERIFY(switchOnAndLeave("234"));
        } else {
            QVERIFY(consoles.open(srv->consolePort(), clients));
            QTRY_VERIFY_WITH_TIMEOUT(consoles.allHave(kMenuEnd), 20000);
            for (const char *on : {"2. - [ON]Trace LDAP", "3. - [ON]Trace DecodeVundtext()", "4. - [ON]Trace SQL"}) {
                QVERIFY(consoles.send(0, QByteArray(1, on[0])));
                QTRY_VERIFY_WITH_TIMEOUT(consoles.allHave(on), 20000);
            }
        }

        const bench::LoadResult r = robust::lookups(srv->ldapPort(), kLookups, 30000);
        QCOMPARE(r.errors, 0u);
        QCOMPARE(r.lookups, std::uint64_t(kLookups));
        QVERIFY(r.entries > 0);
        qInfo("look-ups with %d reading console clients, every trace on: p50 %.2f ms, p90 %.2f ms, max %.2f ms",
              clients, r.percentileMs(50), r.percentileMs(90), r.maxMs());
        if (clients == 0)
            return;

        // The end of the last look-up's lines.
        QTRY_VERIFY_WITH_TIMEOUT(consoles.allHave("OnDisconnected() Description:", kLookups), 60000);
        const QByteArray marker = "4. - [ON]Trace SQL\r\n";
        const QString first = afterMarkerWithoutTimes(consoles.received(0), marker);
        QCOMPARE(first.count(QStringLiteral("SearchRequest() Start\r\n")), kLookups);
        QCOMPARE(first.count(QStringLiteral("SearchResult() Ende\r\n")), kLookups);
        QVERIFY(first.contains(QStringLiteral("Retval von LDAPSendQueryResponse() HEX:")));
        QVERIFY(!first.contains(QStringLiteral("Trace-Zeilen verworfen")));
        for (int i = 1; i < clients; ++i)
            QVERIFY2(afterMarkerWithoutTimes(consoles.received(i), marker) == first, qPrintable(QString::number(i)));
    }

    // A filter value with a clear-screen sequence, a title sequence, BEL, a line end
    // followed by a made-up trace line, and the byte 0xFF: the search is answered,
    // and no console line, history line or stderr holds a control byte of it.
    void controlCharactersOfAValue_data()
    {
        QTest::addColumn<bool>("keyValue");
        QTest::newRow("filter") << false;
        QTest::newRow("key-value search") << true;
    }

    void controlCharactersOfAValue()
    {
        QFETCH(bool, keyValue);
        if (keyValue)
            QVERIFY(srv->setField(configdb::kMLinkLdap, configdb::field::kVundSearch, "T"));
        QVERIFY(startService());
        TestClient console;
        QVERIFY(console.connectTo(srv->consolePort()));
        QVERIFY(!console.readUntil(kMenuEnd).isEmpty());
        for (const char *on : {"2. - [ON]", "3. - [ON]", "4. - [ON]"}) {
            console.send(QByteArray(1, on[0]));
            QVERIFY(console.readUntil(on).contains(on));
        }

        const QByteArray value = QByteArray("Mei\x1b[2J\x1b]0;VUND gehackt\x07\x07\r\n20:00:00:000 VerifyRequestIP: ")
                                 + QString("gültig mit Maske .*").toUtf8() + "\xff\t\x7f" + QString("\u0085").toUtf8();
        const QByteArray request =
            keyValue
                ? ber::search(2, ber::equality("vundSearchText", value), ber::attributeList({"cn", "telephoneNumber"}))
                : ber::searchRequest(
                    2, ber::orOf({ber::initialSubstring("sn", value), ber::initialSubstring("givenName", "Mei")}),
                    {"sn", "givenName", "telephoneNumber"});
        TestClient ldap;
        QVERIFY(ldap.connectTo(srv->ldapPort()));
        ldap.send(request);
        QVERIFY(ldap.waitForClose());
        const QByteArray answer = ldap.buffered();
        QVERIFY2(answer.endsWith(ber::bindResponse(2)), answer.toHex(' ').constData());
        if (!keyValue)
            QVERIFY(answer.contains(ber::searchDone(2)));

        const QByteArray shown = console.readUntil("OnDisconnected() Description:");
        QVERIFY(shown.contains("OnDisconnected() Description:"));
        QVERIFY2(unsafeByteIn(shown).isEmpty(), qPrintable(unsafeByteIn(shown)));
        // The made-up line never begins a line, whatever ends the one before it.
        for (const QByteArray &line : QByteArray(shown).replace('\r', '\n').split('\n'))
            QVERIFY2(!line.startsWith("20:00:00:000"), line.constData());
        QVERIFY(shown.contains(keyValue ? "#$1B[2J" : "\\x1B[2J"));
        if (!keyValue)
            QVERIFY(shown.contains("\\x0D\\x0A20:00:00:000 VerifyRequestIP"));

        QFile history(srv->historyFile());
        QVERIFY(history.open(QIODevice::ReadOnly));
        const QByteArray logged = history.readAll();
        for (const char c : {'\x1b', '\x07', '\x7f'})
            QVERIFY(!logged.contains(c));
        QVERIFY(!logged.contains("VUND gehackt"));
        const QByteArray errors = srv->standardError();
        QVERIFY(!errors.contains('\x1b'));
        QVERIFY(!errors.contains("VUND gehackt"));
    }

    // The decode trace switched on and left on, nobody watching: a key-value request
    // whose attribute list holds 16,000 empty names (32 KB) is answered, and a bind
    // sent right after it on another connection waits only for it.
    void decodeTraceOfALongRequestWithNobodyWatching()
    {
        QVERIFY(srv->setField(configdb::kMLinkLdap, configdb::field::kVundSearch, "T"));
        QVERIFY(startService());
        QVERIFY(switchOnAndLeave("3"));

        const QByteArray request =
            ber::search(3, ber::equality("vundSearchText", "Mei"), ber::attributeList(QStringList(16000, QString())));
        QVERIFY(request.size() > 32000);
        robust::RawConnection big, next;
        QVERIFY(big.open(srv->ldapPort()));
        QVERIFY(next.open(srv->ldapPort()));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(big.send(request));
        QVERIFY(next.send(ber::bindRequest(4)));
        QByteArray bound;
        char chunk[64];
        while (bound.size() < ber::bindResponse(4).size()) {
            pollfd p{next.fd(), POLLIN, 0};
            QVERIFY(::poll(&p, 1, 60000) == 1);
            const ssize_t n = ::recv(next.fd(), chunk, sizeof chunk, 0);
            QVERIFY(n > 0);
            bound.append(chunk, n);
        }
        const qint64 bindMs = clock.elapsed();
        QCOMPARE(bound, ber::bindResponse(4));
        QVERIFY(closedByPeer(big.fd(), 60000));
        qInfo("key-value request of 16,000 elements (%lld bytes), decode trace on, no console: answered, "
              "a bind sent after it answered %lld ms after the request was sent",
              qlonglong(request.size()), qlonglong(bindMs));
    }

    // 1,000 refused console connections from one address within a second: the
    // request and the refusal once, and at the stop the number refused meanwhile.
    // An admitted address keeps its two lines for every connection.
    void refusedConnectionsLimitedInTheHistory()
    {
        QVERIFY(srv->setField(configdb::kMLinkTcp, configdb::field::kAccIpToReceive, "127.0.0.2"));
        QVERIFY(startService());
        constexpr int kRefused = 1000;
        QVERIFY(robust::raiseFileLimit(kRefused + 256) >= kRefused + 256);
        QElapsedTimer clock;
        clock.start();
        std::vector<robust::RawConnection> refused(kRefused);
        for (robust::RawConnection &c : refused)
            QVERIFY(c.open(srv->consolePort()));
        const qint64 openedMs = clock.elapsed();
        for (robust::RawConnection &c : refused)
            QVERIFY(closedByPeer(c.fd()));
        qInfo("%d refused console connections opened in %lld ms", kRefused, qlonglong(openedMs));

        for (int i = 0; i < 2; ++i) {
            const int fd = connectFrom("127.0.0.2", srv->consolePort());
            QVERIFY(fd >= 0);
            char chunk[256]; // the greeting proves the admission
            pollfd p{fd, POLLIN, 0};
            QVERIFY(::poll(&p, 1, 10000) == 1 && ::recv(fd, chunk, sizeof chunk, 0) > 0);
            ::close(fd);
        }
        QVERIFY(srv->waitForHistory("TCP-Server: Akzeptiert", 2));

        const QStringList during = srv->history();
        QCOMPARE(historyCount(during, "TCP-Server: Verbindungsanfrage von 127.0.0.1"), 1);
        QCOMPARE(historyCount(during, "TCP-Server: Abgewiesen"), 1);
        QCOMPARE(historyCount(during, "TCP-Server: Verbindungsanfrage von 127.0.0.2"), 2);

        QCOMPARE(srv->stop(), 0);
        const QStringList after = srv->history();
        const QString counted =
            QStringLiteral("TCP-Server: %1 weitere Verbindungsanfragen von 127.0.0.1 abgewiesen").arg(kRefused - 1);
        QVERIFY2(after.contains(counted), qPrintable(after.join('\n')));
        int refusedLines = 0;
        for (const QString &line : after)
            refusedLines +=
                line.contains(QLatin1String("127.0.0.1")) || line == QLatin1String("TCP-Server: Abgewiesen");
        QVERIFY(refusedLines <= 3);
    }
};

QTEST_GUILESS_MAIN(TestConsoleClients)
#include "tst_consoleclients.moc"
