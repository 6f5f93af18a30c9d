// Clients that do not play along, against the running VundSrv: one that keeps sending
// while its search pauses between entries, a console with every trace on that stops
// reading, and one that half-closes right after its search, plain or over TLS. The service's own peak
// resident size (VmHWM) shows what it held; the answers must still come whole.
#include "robustsupport.h"

#include "bermessages.h"
#include "loopbackclient.h"
#include "lookupwire.h"
#include "tablelayouts.h"
#include "testdatabase.h"

#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

using qv::DbDatabase;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
// What the service may grow by while a client misbehaves.
constexpr qint64 kAllowedGrowth = 16 * kMiB;

// (sn=A*) or ... (sn=Z*): most of the sample directory.
QByteArray everyLetterSearch(int messageId)
{
    std::vector<lookupwire::Bytes> items;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        items.push_back(lookupwire::prefixFilter("sn", std::string(1, letter)));
    return robust::bytes(
        lookupwire::searchRequest(messageId, lookupwire::orFilter(items), {"sn", "givenName", "telephoneNumber"}));
}

QByteArray doneAndUnbindAnswer(int messageId)
{
    return ber::searchDone(messageId) + ber::bindResponse(messageId);
}

// The answer of one request over TLS, until the service closes. The client's small
// receive window keeps most of a large answer in the service; `halfClose` shuts the
// sending side of its TCP connection, under the TLS session, right after the request.
QByteArray tlsAnswer(int port, const QByteArray &request, bool halfClose)
{
    const int fd = loopbackclient::connectLoopback(port, loopbackclient::Mode::Blocking, 8192);
    if (fd < 0)
        return {};
    QSslSocket socket;
    if (!socket.setSocketDescriptor(fd)) {
        ::close(fd);
        return {};
    }
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.startClientEncryption();
    if (!socket.waitForEncrypted(10000))
        return {};
    socket.write(request);
    while (socket.bytesToWrite() > 0 || socket.encryptedBytesToWrite() > 0)
        if (!socket.waitForBytesWritten(10000))
            return {};
    if (halfClose)
        ::shutdown(fd, SHUT_WR);
    QByteArray got;
    while (socket.waitForReadyRead(30000))
        got += socket.readAll();
    return got + socket.readAll();
}
}

class TestSlowClients : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<VundSrvRunner> srv;
    QTemporaryDir m_dir;

    void startService(int persons, const QList<QPair<QString, QVariant>> &fields = {},
                      DbDatabase::Engine engine = DbDatabase::Engine::SQLite)
    {
        srv = std::make_unique<VundSrvRunner>(engine);
        QVERIFY2(srv->isValid(), qPrintable(srv->errorText()));
        QVERIFY2(robust::fillSampleDirectory(*srv, persons), qPrintable(srv->errorText()));
        for (const auto &f : fields)
            QVERIFY2(srv->setField(QLatin1String(configdb::kMLinkLdap), f.first, f.second),
                     qPrintable(srv->errorText()));
        QVERIFY2(srv->start(), srv->standardError().constData());
        // The first look-ups settle the service's own memory before it is compared
        // (they speak plain LDAP, which a TLS profile may not take).
        const bool tls = std::any_of(fields.cbegin(), fields.cend(),
                                     [](const auto &f) { return f.first == configdb::field::kSSLStartMode; });
        if (!tls)
            QVERIFY(robust::lookups(srv->ldapPort(), 20).errors == 0);
    }

    qint64 peak() const { return robust::peakResidentBytes(srv->process().processId()); }

private slots:
    // The service's certificate for the TLS client, self-signed in a PKCS#12 file.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString key = m_dir.filePath("server.key"), cert = m_dir.filePath("server.pem");
        QCOMPARE(QProcess::execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                               cert, "-days", "30", "-subj", "/CN=localhost"}),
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

    // 50 MiB offered while the search pauses 100 ms after each of its 20 entries: the
    // service leaves them in the kernel, which soon stops the sender.
    void sendingDuringAPausedSearch()
    {
        constexpr int kEntries = 20;
        startService(200, {{QLatin1String(configdb::field::kDelayRetval), 100},
                           {QLatin1String(configdb::field::kMaxRetval), kEntries}});
        const qint64 before = peak();
        robust::RawConnection c;
        QVERIFY(c.open(srv->ldapPort()));
        QVERIFY(c.send(everyLetterSearch(2)));
        ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);

        const QByteArray junk(64 * 1024, '\x30');
        qint64 offered = 0;
        QByteArray answer;
        int arrivals = 0; // reads that brought at least one more entry
        bool open = true;
        while (open) {
            pollfd p{c.fd(), short(POLLIN | (offered < 50 * kMiB ? POLLOUT : 0)), 0};
            QVERIFY2(::poll(&p, 1, 10000) == 1, "the search stalled");
            if (p.revents & POLLOUT) {
                const ssize_t n = ::send(c.fd(), junk.constData(), size_t(junk.size()), MSG_NOSIGNAL);
                offered += n > 0 ? n : 0;
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                char chunk[65536];
                const ssize_t n = ::recv(c.fd(), chunk, sizeof chunk, 0);
                open = n > 0;
                const int entriesBefore = robust::entryCount(answer, 2);
                if (n > 0)
                    answer.append(chunk, n);
                arrivals += robust::entryCount(answer, 2) > entriesBefore ? 1 : 0;
            }
        }
        const qint64 growth = peak() - before;
        qInfo("offered %lld MiB, resident peak grew by %.1f MiB", offered / kMiB, double(growth) / double(kMiB));
        QVERIFY2(growth < kAllowedGrowth, qPrintable(QString::number(growth)));
        QCOMPARE(robust::entryCount(answer, 2), kEntries);
        QVERIFY(answer.endsWith(doneAndUnbindAnswer(2)));
        QVERIFY2(arrivals >= kEntries / 2, qPrintable(QString::number(arrivals))); // one by one, not at once
        QString why;
        QVERIFY2(robust::lookupAnswered(srv->ldapPort(), &why), qPrintable(why));
    }

    // Every trace on, then the console client stops reading for a long run of
    // look-ups: its trace lines are dropped beyond the bound and counted; when it
    // reads again, one line tells how many.
    void consoleThatStopsReading()
    {
        startService(200);
        TestClient console;
        QVERIFY(console.connectTo(srv->consolePort()));
        console.readUntil("9. - Quit\n\r\r\n");
        for (const char *command : {"2", "3", "4"}) {
            console.send(command);
            console.readUntil("[ON]Trace");
            console.take(int(console.buffered().size()));
        }
        const qint64 before = peak();
        robust::RawConnection silent; // switched on by the one above, reads nothing
        QVERIFY(silent.open(srv->consolePort()));
        console.close();

        // About 100 KiB of trace each: far more than the bound and the kernel's buffers.
        for (int i = 0; i < 400; ++i) {
            robust::RawConnection c;
            QVERIFY(c.open(srv->ldapPort()));
            QVERIFY(c.send(everyLetterSearch(2)));
            QVERIFY(robust::readToTheEnd(c.fd()).endsWith(doneAndUnbindAnswer(2)));
        }
        const qint64 growth = peak() - before;
        qInfo("resident peak grew by %.1f MiB", double(growth) / double(kMiB));
        QVERIFY2(growth < kAllowedGrowth, qPrintable(QString::number(growth)));

        QByteArray got;
        static const QRegularExpression dropped(QStringLiteral("\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d (\\d+) Trace-Zeilen "
                                                               "verworfen, der Client las nicht\r\n"));
        QRegularExpressionMatch match;
        char chunk[65536];
        while (!(match = dropped.match(QString::fromUtf8(got.right(4096)))).hasMatch()) {
            pollfd p{silent.fd(), POLLIN, 0};
            QVERIFY2(::poll(&p, 1, 10000) == 1,
                     qPrintable(QStringLiteral("no line about dropped trace lines in %1 bytes").arg(got.size())));
            const ssize_t n = ::recv(silent.fd(), chunk, sizeof chunk, 0);
            QVERIFY(n > 0);
            got.append(chunk, n);
        }
        QVERIFY(match.captured(1).toLongLong() > 0);
    }

    // A client that half-closes after its search gets the whole answer of a large
    // directory, byte for byte as a client that keeps its side open; its small
    // receive window keeps most of the answer in the service when the end comes.
    void halfCloseAfterTheSearch()
    {
        startService(50000);
        robust::RawConnection whole;
        QVERIFY(whole.open(srv->ldapPort()));
        QVERIFY(whole.send(everyLetterSearch(2)));
        const QByteArray expected = robust::readToTheEnd(whole.fd());
        QVERIFY(expected.endsWith(doneAndUnbindAnswer(2)));
        QVERIFY2(expected.size() > 4 * kMiB, qPrintable(QString::number(expected.size())));

        robust::RawConnection halfClosed;
        QVERIFY(halfClosed.open(srv->ldapPort(), 8192));
        QVERIFY(halfClosed.send(everyLetterSearch(2)));
        QCOMPARE(::shutdown(halfClosed.fd(), SHUT_WR), 0);
        const QByteArray got = robust::readToTheEnd(halfClosed.fd());
        QCOMPARE(got.size(), expected.size());
        QVERIFY(got == expected);
    }

    // The same over TLS: the end of the client's input lies under the TLS session,
    // where the TLS layer alone would end the whole connection and drop the rest.
    // An answer of about 9.6 MB, twice the unsent bound, is still being built when
    // the end comes.
    void tlsHalfCloseAfterTheSearch_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<DbDatabase::Engine>("engine");
        for (const char *mode : {"Implicit", "Automatic"})
            for (DbDatabase::Engine engine : qv::testing::allEngines())
                QTest::addRow("%s %s", mode, qPrintable(qv::testing::engineName(engine)))
                    << QString::fromLatin1(mode) << engine;
    }

    void tlsHalfCloseAfterTheSearch()
    {
        QFETCH(QString, mode);
        QFETCH(DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        startService(100000,
                     {{QLatin1String(configdb::field::kSSLStartMode), mode},
                      {QLatin1String(configdb::field::kSSLCertStoreType), QStringLiteral("pfxfile")},
                      {QLatin1String(configdb::field::kSSLCertStore), m_dir.filePath("server.pfx")},
                      {QLatin1String(configdb::field::kSSLCertStorePassword), QStringLiteral("pfx")},
                      {QLatin1String(configdb::field::kSSLCertSubject), QStringLiteral("localhost")}},
                     engine);
        const QByteArray expected = tlsAnswer(srv->ldapPort(), everyLetterSearch(2), false);
        QVERIFY(expected.endsWith(doneAndUnbindAnswer(2)));
        QVERIFY2(expected.size() > 4 * kMiB, qPrintable(QString::number(expected.size())));

        const QByteArray got = tlsAnswer(srv->ldapPort(), everyLetterSearch(2), true);
        QCOMPARE(got.size(), expected.size());
        QVERIFY(got == expected);
    }
};

QTEST_GUILESS_MAIN(TestSlowClients)
#include "tst_slowclients.moc"
