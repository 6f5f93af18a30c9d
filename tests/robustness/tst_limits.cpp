// The limits that keep VundSrv's descriptors and memory whatever its clients do, against
// the running service: each time limit closes the connection that meets it (shortened by
// the tests' divisor), and the LDAP trace names it, while telephones are served as
// ever; many connections with unfinished large messages hold no more than the budget.
#include "robustsupport.h"
#include "tablelayouts.h"

#include "lookupwire.h"

#include <QTemporaryDir>

#include <climits>
#include <QtTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

using qv::DbDatabase;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// The limits in the test: 10 s / 20 = 0.5 s for the handshake, 1.5 s for a message,
// 3 s for output not taken, 6 s without a message.
constexpr int kDivisor = 20;

// True once the service has closed the connection (what it still sends is read away).
bool closedByService(int fd, int ms)
{
    char chunk[65536];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return true;
    }
}

// A message that declares `declared` content bytes, of which `sent` come.
QByteArray unfinishedMessage(qint64 declared, qint64 sent)
{
    QByteArray head("\x30\x84", 2);
    for (int shift = 24; shift >= 0; shift -= 8)
        head += char((declared >> shift) & 0xFF);
    return head + QByteArray(qsizetype(sent), '\x04');
}
}

class TestLimits : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<VundSrvRunner> srv;
    QTemporaryDir m_dir;

    void startService(int persons, bool shortLimits, const QList<QPair<QString, QVariant>> &fields = {})
    {
        srv = std::make_unique<VundSrvRunner>(DbDatabase::Engine::SQLite);
        QVERIFY2(srv->isValid(), qPrintable(srv->errorText()));
        if (shortLimits)
            srv->environment().insert(QStringLiteral("VUND_TEST_TIME_LIMIT_DIVISOR"), QString::number(kDivisor));
        QVERIFY2(robust::fillSampleDirectory(*srv, persons), qPrintable(srv->errorText()));
        for (const auto &f : fields)
            QVERIFY2(srv->setField(QLatin1String(configdb::kMLinkLdap), f.first, f.second),
                     qPrintable(srv->errorText()));
        QVERIFY2(srv->start(), srv->standardError().constData());
    }

    qint64 peak() const { return robust::peakResidentBytes(srv->process().processId()); }

    // Automatic mode, so that plain and TLS clients share the port.
    void startTlsService(int persons)
    {
        startService(persons, true,
                     {{QLatin1String(configdb::field::kSSLStartMode), QStringLiteral("Automatic")},
                      {QLatin1String(configdb::field::kSSLCertStoreType), QStringLiteral("pfxfile")},
                      {QLatin1String(configdb::field::kSSLCertStore), m_dir.filePath("server.pfx")},
                      {QLatin1String(configdb::field::kSSLCertStorePassword), QStringLiteral("pfx")},
                      {QLatin1String(configdb::field::kSSLCertSubject), QStringLiteral("localhost")}});
    }

    static void traceOn(TestClient &console)
    {
        console.send("2");
        console.readUntil("[ON]Trace LDAP");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString key = m_dir.filePath("server.key"), cert = m_dir.filePath("server.pem");
        QCOMPARE(QProcess::execute("openssl",
                                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                    "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=localhost"}),
                 0);
        QCOMPARE(QProcess::execute("openssl", {"pkcs12", "-export", "-in", cert, "-inkey", key, "-out",
                                               m_dir.filePath("server.pfx"), "-passout", "pass:pfx"}),
                 0);
    }

    void cleanup()
    {
        if (srv)
            srv->stop();
        srv.reset();
    }

    // All at once: each client that does not finish is closed, the LDAP trace names its
    // limit, and the telephones' look-ups meanwhile are all answered.
    void eachTimeLimitClosesItsConnection()
    {
        startTlsService(200);
        TestClient console;
        QVERIFY(console.connectTo(srv->consolePort()));
        console.readUntil("9. - Quit\n\r\r\n");
        traceOn(console);

        const int port = srv->ldapPort();
        robust::RawConnection silent, halfHello, halfMessage, quiet;
        QVERIFY(silent.open(port));
        QVERIFY(halfHello.open(port));
        QVERIFY(halfHello.send(QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
        QVERIFY(halfMessage.open(port));
        QVERIFY(halfMessage.send(robust::bytes(lookupwire::bindRequest(1)).left(6)));
        QVERIFY(quiet.open(port));
        QVERIFY(quiet.send(robust::bytes(lookupwire::bindRequest(1))));

        // Telephones meanwhile, before and after each limit's moment; the console is
        // read in between, as an administrator's client reads it.
        QElapsedTimer clock;
        clock.start();
        int lookups = 0;
        while (clock.elapsed() < 7000) {
            const bench::LoadResult r = robust::lookups(port, 5);
            QVERIFY2(r.errors == 0 && r.lookups == 5, r.firstError.c_str());
            lookups += r.lookups;
            console.readBytes(INT_MAX, 20);
        }
        qInfo("%d look-ups answered meanwhile", lookups);

        for (robust::RawConnection *c : {&silent, &halfHello, &halfMessage, &quiet})
            QVERIFY(closedByService(c->fd(), 10000));
        const QByteArray trace = console.readUntil("keine Nachricht innerhalb von 6 s", 10000);
        for (const char *line : {"OnError() Description: Zeitlimit: TLS-Handshake nicht innerhalb von 0.5 s "
                                 "abgeschlossen, Verbindung wird getrennt",
                                 "OnError() Description: Zeitlimit: Nachricht nicht innerhalb von 1.5 s vollständig, "
                                 "Verbindung wird getrennt",
                                 "OnError() Description: Zeitlimit: keine Nachricht innerhalb von 6 s, Verbindung "
                                 "wird getrennt"})
            QVERIFY2(trace.contains(line), line);
        QCOMPARE(trace.count("TLS-Handshake nicht innerhalb"), 2); // the silent one and the half hello
        for (const char *code : {"OnError() ErrorCode: 1011", "OnError() ErrorCode: 1012", "OnError() ErrorCode: 1013"})
            QVERIFY2(trace.contains(code), code);
        // The administrator's console has outlived the idle limit.
        console.send("1");
        QVERIFY(console.readUntil(menuBytes(true)).contains(menuBytes(true)));
        console.close();
    }

    // A client that asks for a large answer and takes none of it: once nothing has
    // moved for the limit, the service drops the answer and closes.
    void outputNotTakenEndsItsConnection()
    {
        startService(60000, true);
        robust::RawConnection notReading;
        QVERIFY(notReading.open(srv->ldapPort(), 4096));
        std::vector<lookupwire::Bytes> letters;
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            letters.push_back(lookupwire::prefixFilter("sn", std::string(1, letter)));
        QVERIFY(notReading.send(robust::bytes(
            lookupwire::searchRequest(2, lookupwire::orFilter(letters), {"sn", "givenName", "telephoneNumber"}))));
        // The trace goes on once the answer is on its way, so that its entries do not
        // flood the console.
        pollfd p{notReading.fd(), POLLIN, 0};
        QCOMPARE(::poll(&p, 1, 10000), 1);
        TestClient console;
        QVERIFY(console.connectTo(srv->consolePort()));
        console.readUntil("9. - Quit\n\r\r\n");
        traceOn(console);
        const QByteArray line = "OnError() Description: Zeitlimit: ausstehende Ausgabe 3 s nicht abgenommen, "
                                "Verbindung wird getrennt";
        QVERIFY(console.readUntil(line, 15000).contains(line));
        QVERIFY(console.readUntil("OnError() ErrorCode: 1014").contains("OnError() ErrorCode: 1014"));
        QVERIFY(closedByService(notReading.fd(), 10000));
        QString why;
        QVERIFY2(robust::lookupAnswered(srv->ldapPort(), &why), qPrintable(why));
        console.close();
    }

    // Many clients each send all but the last bytes of a message that declares 1 MiB:
    // the service takes no more than the budget of them, the kernel holds the rest back,
    // and a telephone is answered meanwhile. The resident peak stays within the budget.
    void unfinishedMessagesStayWithinTheBudget()
    {
        constexpr int kClients = 200;
        startService(200, false);
        QVERIFY(robust::lookups(srv->ldapPort(), 20).errors == 0);
        const qint64 before = peak();

        const QByteArray message = unfinishedMessage(1024 * 1024 - 16, 1024 * 1024 - 1016);
        std::vector<robust::RawConnection> clients(kClients);
        std::vector<qsizetype> sent(kClients, 0);
        for (robust::RawConnection &c : clients) {
            QVERIFY(c.open(srv->ldapPort()));
            ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
        }
        // Until every byte has gone or nothing has moved for a second.
        while (true) {
            std::vector<pollfd> waiting;
            std::vector<int> which;
            for (int i = 0; i < kClients; ++i) {
                if (sent[std::size_t(i)] < message.size()) {
                    waiting.push_back({clients[std::size_t(i)].fd(), POLLOUT, 0});
                    which.push_back(i);
                }
            }
            if (waiting.empty() || ::poll(waiting.data(), nfds_t(waiting.size()), 1000) <= 0)
                break;
            for (std::size_t k = 0; k < waiting.size(); ++k) {
                if (!(waiting[k].revents & POLLOUT))
                    continue;
                qsizetype &done = sent[std::size_t(which[k])];
                const ssize_t n =
                    ::send(waiting[k].fd, message.constData() + done, size_t(message.size() - done), MSG_NOSIGNAL);
                QVERIFY(n >= 0 || errno == EAGAIN);
                done += qMax<ssize_t>(n, 0);
            }
        }
        qint64 offered = 0;
        for (qsizetype n : sent)
            offered += n;
        QString why;
        QVERIFY2(robust::lookupAnswered(srv->ldapPort(), &why), qPrintable(why));
        const qint64 growth = peak() - before;
        qInfo("%lld MiB sent in all, resident peak grew by %.1f MiB", offered / kMiB, double(growth) / double(kMiB));
        QVERIFY2(offered > 64 * kMiB, qPrintable(QString::number(offered)));
        QVERIFY2(growth < 64 * kMiB, qPrintable(QString::number(growth))); // the budget
        // Every one of them is still open: held back, not dropped.
        for (robust::RawConnection &c : clients) {
            pollfd p{c.fd(), POLLIN, 0};
            QCOMPARE(::poll(&p, 1, 0), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestLimits)
#include "tst_limits.moc"
