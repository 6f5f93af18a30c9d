/*
 * Qt Test cases run a TcpDaemon that listens on a free loopback port against real clients in the
 * same thread: QTcpSocket, QSslSocket, raw descriptors from connectLoopback, and openssl child
 * processes. An EventLog is installed as the daemon's handler and turns each signal and handler
 * question into one text line. The cases compare those lines, the bytes the clients get back and
 * the elapsed time. Client and daemon share one event loop, so every wait goes through QSignalSpy,
 * the QTRY_ macros or a local QEventLoop, which lets the daemon's events run. initTestCase must
 * run first: it uses the openssl program to make the three certificates, in a temporary directory
 * that the TLS cases read.
 */
#include "loopbackclient.h"
#include "tcpdaemon.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

using loopbackclient::connectLoopback;
using loopbackclient::Mode;
using qv::net::DaemonError;
using qv::net::TcpDaemon;

namespace {

// A throw-away key pair and self-signed certificate, made by the openssl program.
struct TestCert
{
    // File paths inside the temporary directory, kept so that openssl s_client can be given them
    // as -cert and -key.
    QString certFile;
    QString keyFile;
    // The same material parsed for Qt's own sockets and for the daemon's certificate setters.
    QSslCertificate cert;
    QSslKey key;
};

// Runs openssl req to make an unencrypted (-nodes) prime256v1 EC key and a self-signed certificate
// whose subject CN is cn. Both are written to dir as name.crt and name.key and then read back into
// the struct.
TestCert makeCert(const QTemporaryDir &dir, const QString &name, const QString &cn)
{
    // The paths are filled in first, because the openssl arguments below are built from them.
    TestCert tc{dir.filePath(name + ".crt"), dir.filePath(name + ".key"), QSslCertificate(), QSslKey()};
    QProcess p;
    p.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
                        "2", "-subj", "/CN=" + cn + "/O=Quorvalis Test", "-keyout", tc.keyFile, "-out", tc.certFile});
    // If the program is missing, takes more than 30 s or exits non-zero, the whole run aborts with
    // openssl's stderr, since every TLS case depends on these files.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        qFatal("openssl failed: %s", p.readAllStandardError().constData());
    QFile c(tc.certFile), k(tc.keyFile);
    c.open(QIODevice::ReadOnly);
    k.open(QIODevice::ReadOnly);
    tc.cert = QSslCertificate(c.readAll());
    // The key is parsed as QSsl::Ec to match -newkey ec; a wrong algorithm would give a null key,
    // which initTestCase checks for the server.
    tc.key = QSslKey(k.readAll(), QSsl::Ec);
    return tc;
}

// Writes every event of the daemon, and every question it asks, as one text line, in
// the order they came.
struct EventLog : qv::net::DaemonHandler
{
    // Appended in the order the signals and questions arrive; the cases compare whole lists,
    // slices, prefixes or filtered counts of these strings.
    QStringList lines;
    // The answer each connectionRequest gives; false makes the daemon refuse the client, as
    // refusedClientGetsNoConnectionAndNoEvents expects.
    bool acceptClients = true;
    // ANDed with the daemon's own verdict in sslClientAuthentication: a client certificate passes
    // only when both are true.
    bool acceptCertificates = true;
    // Makes the dataIn handler throw, so the test can see how the daemon reports a handler's
    // exception.
    bool throwOnData = false;
    // The cipher-suite list from the last sslConnectionRequest, checked by implicitTls.
    QString cipherSuites;

    // Registers itself as the daemon's handler and connects to its signals, so it must be built
    // before the daemon listens or early events are missed.
    explicit EventLog(TcpDaemon &d)
    {
        d.setHandler(this);
        QObject::connect(&d, &TcpDaemon::connected,
                         [this](int id, const QString &) { lines << QString("connected %1").arg(id); });
        QObject::connect(&d, &TcpDaemon::readyToSend, [this](int id) { lines << QString("ready %1").arg(id); });
        // dataIn is attached through connectHandler under the name OnDataIn, not through a plain
        // connect. An exception thrown here therefore reaches the daemon, which reports it as
        // "Ausnahme in OnDataIn: …" in handlerExceptionComesBackAsErrorEvent.
        d.connectHandler(&TcpDaemon::dataIn, "OnDataIn", &d, [this](int id, const QByteArray &data) {
            if (throwOnData)
                throw std::runtime_error("kaputt");
            // The data is logged as hex so that binary bytes compare as plain text; for example,
            // "bye" is logged as data 1 627965.
            lines << QString("data %1 %2").arg(id).arg(QString::fromLatin1(data.toHex()));
        });
        QObject::connect(&d, &TcpDaemon::disconnected, [this](int id, int status, const QString &text) {
            lines << QString("disconnected %1 %2 %3").arg(id).arg(status).arg(text);
        });
        QObject::connect(&d, &TcpDaemon::error, [this](int id, int code, const QString &text) {
            lines << QString("error %1 %2 %3").arg(id).arg(code).arg(text);
        });
        // Only the id, the offered suites and the type are kept; the remaining string arguments
        // are ignored.
        QObject::connect(&d, &TcpDaemon::sslConnectionRequest,
                         [this](int id, const QString &suites, const QString &, int type, const QString &,
                                const QString &, const QString &) {
                             cipherSuites = suites;
                             lines << QString("sslrequest %1 %2").arg(id).arg(type);
                         });
        QObject::connect(&d, &TcpDaemon::sslStatus, [this](int id, const QString &message) {
            // Only the status message that begins with "Handshake complete" becomes a line, so
            // "encrypted N" marks a finished handshake and nothing else.
            if (message.startsWith("Handshake complete"))
                lines << QString("encrypted %1").arg(id);
        });
    }
    // Logs the peer address and answers with acceptClients and empty admission data.
    qv::net::ConnectionAdmission connectionRequest(const QString &address, int) override
    {
        lines << "request " + address;
        return {acceptClients, {}};
    }
    // daemonVerdict is the daemon's own check of the certificate; the result returned is that
    // verdict combined with acceptCertificates. The line holds ok or rejected and the CN, e.g.
    // "clientauth 1 ok telefon1". Without a certificate the CN is empty, so the line ends in a
    // space.
    bool sslClientAuthentication(int id, const QSslCertificate &cert, bool daemonVerdict) override
    {
        lines << QString("clientauth %1 %2 %3")
                     .arg(id)
                     .arg(daemonVerdict ? "ok" : "rejected")
                     .arg(cert.subjectInfo(QSslCertificate::CommonName).value(0));
        return daemonVerdict && acceptCertificates;
    }
    // A prefix match, so callers can test for an event without spelling out its status or text.
    bool has(const QString &prefix) const
    {
        for (const QString &l : lines)
            if (l.startsWith(prefix))
                return true;
        return false;
    }
};

// Client and daemon share this thread, so the waits must run its event loop. Ends
// early when the peer closes.
QByteArray readAtLeast(QAbstractSocket &socket, int count)
{
    // Takes what is already buffered first, so a reply that arrived during an earlier wait is not
    // waited for again.
    QByteArray got = socket.readAll();
    QElapsedTimer clock;
    clock.start();
    // Stops at count bytes, when the socket leaves the connected state, or after 5 s in all; it
    // can return fewer bytes than count, and the caller's comparison then fails.
    while (got.size() < count && socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 5000) {
        // A fresh loop each round, ended by the next readyRead, by the disconnect or by a 5 s
        // timer, so that no single round blocks forever.
        QEventLoop loop;
        QObject::connect(&socket, &QIODevice::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(&socket, &QAbstractSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        got += socket.readAll();
    }
    return got;
}

// Returns at once if the handshake is already done; otherwise the spy's wait runs the event loop
// for up to 10 s, so the daemon's side of the handshake can run too.
bool waitEncrypted(QSslSocket &socket)
{
    QSignalSpy done(&socket, &QSslSocket::encrypted);
    return socket.isEncrypted() || done.wait(10000);
}

// Same pattern for the TCP connect, with a 5 s limit.
bool waitConnected(QAbstractSocket &socket)
{
    QSignalSpy done(&socket, &QAbstractSocket::connected);
    return socket.state() == QAbstractSocket::ConnectedState || done.wait(5000);
}

// Counts this process's open descriptors by listing /proc/self/fd (Linux only). It is used only as
// the difference of two calls, so any descriptor the listing holds for itself cancels out.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Reads the port in host byte order; any family other than AF_INET6 is read as IPv4.
int portOf(const sockaddr_storage &address)
{
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port)
                                         : ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

// The daemon's end of a client's connection, found among this process's descriptors.
int acceptedDescriptor(int localPort, int peerPort)
{
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    for (const QString &name : fds) {
        // The entry names in /proc/self/fd are the descriptor numbers.
        const int fd = name.toInt();
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        // Descriptors that are not sockets, or not connected, fail getsockname or getpeername and
        // are skipped. The match requires the daemon's port as local and the client's port as
        // peer, which leaves out the client's own descriptor, whose ports are the other way round.
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0
            && ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0 && portOf(local) == localPort
            && portOf(peer) == peerPort)
            return fd;
    }
    // -1 when no descriptor of the process matches the pair.
    return -1;
}

// openssl s_client against the daemon, which shares this thread: the wait runs its
// events. The daemon of these tests answers the input and closes, which ends the client.
// What it prints: the session ("New," or "Reused,"), the answer, the tickets.
QByteArray sClient(int port, const QStringList &options, const QByteArray &input = "ping\n")
{
    QProcess p;
    // Merged, so that the session line, the echoed answer and any ticket dumps come out of one
    // readAll.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // -ign_eof keeps s_client running after its input ends, so it exits only when the daemon
    // closes the connection.
    p.start(QStringLiteral("openssl"),
            QStringList{"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(port), "-ign_eof"} + options);
    // If the program cannot start, the output is empty, and the callers' contains checks then
    // fail.
    if (!p.waitForStarted(5000))
        return {};
    // The spy is made before the input is written, so that a process finishing quickly is still
    // caught.
    QSignalSpy finished(&p, &QProcess::finished);
    p.write(input);
    // If the process is still running, waits up to 20 s for it and kills it after that; what it
    // printed so far is returned either way.
    if (p.state() != QProcess::NotRunning && !finished.wait(20000))
        p.kill();
    return p.readAll();
}

// Port 0 lets the system choose a free port; the tests then read the bound port from localPort(),
// and plainRoundTripKeepsEveryByte checks that it is positive.
void listenOnFreePort(TcpDaemon &d)
{
    d.setLocalHost(QHostAddress::LocalHost);
    d.setLocalPort(0);
    d.setListening(true);
}
}

// Each private slot is a Qt Test case run in declaration order after initTestCase; a slot ending
// in _data supplies the rows for the case of the same name.
class TestTcpDaemon : public QObject
{
    Q_OBJECT
private:
    // Holds the certificate files and the s_client session files for the whole run; it is removed
    // together with the test object.
    QTemporaryDir m_dir;
    // m_server (CN localhost) is the daemon's certificate. m_client (CN telefon1) is the one
    // listed as a client CA, so it counts as trusted. m_stranger (CN fremd) is self-signed and
    // never listed, so the daemon's own check rejects it.
    TestCert m_server;
    TestCert m_client;
    TestCert m_stranger;

    // A TLS client that trusts nothing and checks nothing: the tests look at the server.
    static void relax(QSslSocket &client) { client.setPeerVerifyMode(QSslSocket::VerifyNone); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_server = makeCert(m_dir, "server", "localhost");
        m_client = makeCert(m_dir, "client", "telefon1");
        m_stranger = makeCert(m_dir, "stranger", "fremd");
        // Only the server key is checked here; a failed openssl run has already ended the program
        // inside makeCert.
        QVERIFY(!m_server.key.isNull());
    }

    void plainRoundTripKeepsEveryByte()
    {
        TcpDaemon d;
        EventLog log(d);
        // An echo handler, connected in addition to EventLog's own dataIn logging.
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&d](int id, const QByteArray &data) { d.send(id, data); });
        listenOnFreePort(d);
        QVERIFY(d.localPort() > 0);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(client));
        // Ten bytes, among them a NUL, 0xff, CR LF and a byte above 0x7f. The explicit length
        // keeps the NUL and everything after it.
        const QByteArray raw("\x30\x0c\x02\x01\x01\x00\xff\r\n\xe4", 10);
        client.write(raw);
        QCOMPARE(readAtLeast(client, raw.size()), raw);
        // The expected order is the admission request, then connected, then the first
        // ready-to-send; the first connection gets id 1.
        QCOMPARE(log.lines.mid(0, 3), QStringList({"request 127.0.0.1", "connected 1", "ready 1"}));
        QCOMPARE(d.connectionIds(), QList<int>{1});
        QCOMPARE(d.remoteAddress(1), QString("127.0.0.1"));

        client.disconnectFromHost();
        // QTRY_ is needed because the daemon learns of the close only when the event loop runs.
        QTRY_VERIFY(log.has("disconnected 1"));
        QVERIFY(d.connectionIds().isEmpty());
    }

    void sendLineAppendsTheDefaultEolAndDisconnectFlushesFirst()
    {
        TcpDaemon d;
        // Set before any connection, so sendLine appends CR LF.
        d.setDefaultEol("\r\n");
        EventLog log(d);
        QObject::connect(&d, &TcpDaemon::connected, &d, [&d](int id, const QString &) {
            d.sendLine(id, "Hallo");
            d.send(id, "roh");
            // disconnect is called right after two sends; the test expects those bytes to go out
            // before the close and a later send to return false.
            d.disconnect(id);
            QVERIFY(!d.send(id, "zu spät"));
        });
        listenOnFreePort(d);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(client));
        // Waits for the client either to hold all 10 bytes ("Hallo" plus CR LF is 7, "roh" is 3)
        // or to see the close.
        QTRY_VERIFY(client.state() == QAbstractSocket::UnconnectedState || client.bytesAvailable() >= 10);
        QTRY_VERIFY(log.has("disconnected"));
        // Both pieces arrive in order and nothing of the late send does; no error event is allowed
        // either.
        QCOMPARE(client.readAll(), QByteArray("Hallo\r\nroh"));
        QVERIFY(!log.has("error"));
    }

    // More than the kernel's buffers hold, to a client that reads slowly: the rest waits
    // in the daemon and still goes out whole before the close.
    void bigAnswerToASlowReaderArrivesWholeBeforeTheClose()
    {
        TcpDaemon d;
        EventLog log(d);
        // 16 MiB, far more than loopback socket buffers hold.
        QByteArray answer(16 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < answer.size(); ++i)
            answer[i] = char(i * 7 + (i >> 13));
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&](int id, const QByteArray &) {
            // Two sends and then a disconnect, all inside one handler call: both halves must go
            // out before the close.
            d.send(id, answer.left(answer.size() / 2));
            d.send(id, answer.mid(answer.size() / 2));
            d.disconnect(id);
        });
        listenOnFreePort(d);
        QTcpSocket client;
        // A 64 KiB read buffer keeps the client slow, so the kernel buffers fill up and the daemon
        // has to hold the rest itself.
        client.setReadBufferSize(64 * 1024);
        client.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(client));
        client.write("?");
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        // Reads until the whole answer has arrived or 30 s have passed. It waits for readyRead
        // only while nothing is buffered and the socket is still connected, so bytes that remain
        // after the peer's close are still drained.
        while (got.size() < answer.size() && clock.elapsed() < 30000) {
            got += client.readAll();
            if (client.bytesAvailable() == 0 && client.state() == QAbstractSocket::ConnectedState) {
                QSignalSpy more(&client, &QIODevice::readyRead); // runs the daemon's events too
                more.wait(1000);
            }
        }
        QCOMPARE(got.size(), answer.size());
        QVERIFY(got == answer);
        // Status 0 with the daemon's own text marks a close made by the daemon; a close made by
        // the client gives status 1 (see clientThatSendsAndLeaves).
        QTRY_VERIFY(log.has("disconnected 1 0 Verbindung getrennt"));
        QVERIFY(!log.has("error"));
    }

    // A client that takes nothing: past the bound of unsent bytes its further requests
    // stay unread (no answers pile up), and once it has taken everything it gets the
    // ready-to-send event and is read again.
    void blockedConnectionIsNotReadUntilItDrains()
    {
        TcpDaemon d;
        EventLog log(d);
        // More than the kernel's buffers on both sides take as well.
        const QByteArray answer(6 * TcpDaemon::maxUnsentBytes, 'a');
        // Each request is answered with six times the bound, so after the first answer the unsent
        // count is past maxUnsentBytes.
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&](int id, const QByteArray &) { d.send(id, answer); });
        listenOnFreePort(d);
        QTcpSocket client;
        client.setReadBufferSize(4096); // takes nothing more once this is full
        client.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(client));
        // The connect's ready-to-send is awaited first, so that the count of "ready 1" lines below
        // starts at one.
        QTRY_VERIFY(log.has("ready 1"));
        client.write("1");
        QTRY_VERIFY(log.has("data 1"));
        client.write("2");
        // The second request is only written here; unsentBytes > 0 confirms that the daemon still
        // holds bytes of the first answer.
        QTRY_VERIFY(d.unsentBytes(1) > 0);
        // For 500 ms no second data event may arrive: the test expects a connection past the bound
        // to go unread.
        QVERIFY(!QTest::qWaitFor([&] { return log.lines.filter("data 1").size() > 1; }, 500));
        // Still only the ready-to-send given on connect.
        QCOMPARE(log.lines.filter("ready 1").size(), 1);

        // A read buffer size of 0 means unlimited in Qt, so the client now takes everything
        // offered.
        client.setReadBufferSize(0);
        qint64 got = 0;
        // The comma operator drains the client on every retry and then checks for a second "ready
        // 1", which the daemon is expected to give once its output has drained.
        QTRY_VERIFY_WITH_TIMEOUT((got += client.readAll().size(), log.lines.filter("ready 1").size() >= 2), 20000);
        QTRY_COMPARE(log.lines.filter("data 1").size(), 2); // the second request, read at last
        // Both answers in total, 2 × 6 × maxUnsentBytes bytes, which shows the second request was
        // read and answered.
        QTRY_COMPARE_WITH_TIMEOUT((got += client.readAll().size()), 2 * answer.size(), 20000);
    }

    // A half-close ends the input only: what the handler still sends goes out whole,
    // then the connection ends as the handler decides or at once when it answers nothing.
    void halfClosedClientGetsTheAnswer_data()
    {
        QTest::addColumn<bool>("answering");
        QTest::newRow("answering: the handler disconnects") << true;
        QTest::newRow("not answering: ends after the queued bytes") << false;
    }

    void halfClosedClientGetsTheAnswer()
    {
        QFETCH(bool, answering);
        TcpDaemon d;
        EventLog log(d);
        // Half the bound; the answering row sends it twice.
        const QByteArray answer(TcpDaemon::maxUnsentBytes / 2, 'b');
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&](int id, const QByteArray &) {
            // Tells the daemon whether this connection is still being answered. With false, the
            // test expects the connection to end as soon as the queued bytes are out, even though
            // the client's input has ended.
            d.setAnswering(id, answering);
            d.send(id, answer);
            if (answering) // the rest comes later, as a paced search sends it
                QTimer::singleShot(200, &d, [&d, &answer, id] {
                    d.send(id, answer);
                    d.disconnect(id);
                });
        });
        listenOnFreePort(d);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(client));
        client.write("?");
        // The request must have left the socket before the write side is shut, or it would be
        // stuck behind the half-close.
        QVERIFY(client.waitForBytesWritten(1000) || client.bytesToWrite() == 0);
        // shutdown(SHUT_WR) on the raw descriptor ends only the client's output; the client can
        // still read the answer.
        QCOMPARE(::shutdown(int(client.socketDescriptor()), SHUT_WR), 0);
        QTRY_VERIFY_WITH_TIMEOUT(log.has("disconnected 1"), 10000);
        // One answer in the not-answering row, two in the answering row, where the timer sent the
        // second.
        const QByteArray got = readAtLeast(client, int(answer.size()) * (answering ? 2 : 1));
        QCOMPARE(got.size(), answer.size() * (answering ? 2 : 1));
        // The daemon's own "Verbindung getrennt" close with status 0 appears only in the answering
        // row, where the handler called disconnect.
        QCOMPARE(log.has("disconnected 1 0 Verbindung getrennt"), answering);
    }

    // The client's last bytes come before its end, which reads as the socket's own words.
    void clientThatSendsAndLeaves()
    {
        TcpDaemon d;
        EventLog log(d);
        listenOnFreePort(d);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(client));
        // Waiting for "ready 1" fixes the first three lines as request, connected and ready, so
        // mid(3) begins with the data.
        QTRY_VERIFY(log.has("ready 1"));
        client.write("bye");
        client.disconnectFromHost();
        QTRY_VERIFY(log.has("disconnected 1"));
        // The data comes first, then status 1 with Qt's own text for a remote close, passed
        // through unchanged.
        QCOMPARE(log.lines.mid(3),
                 QStringList({"data 1 627965", "disconnected 1 1 The remote host closed the connection"}));
        QVERIFY(!d.isConnected(1));
    }

    void refusedClientGetsNoConnectionAndNoEvents()
    {
        TcpDaemon d;
        EventLog log(d);
        log.acceptClients = false;
        listenOnFreePort(d);
        QTcpSocket client;
        // The spy is made before connecting, so a close that comes quickly is not missed.
        QSignalSpy closed(&client, &QTcpSocket::disconnected);
        client.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(closed.wait(5000));
        // Only the request line: a refused client produces no connected, ready or disconnected
        // event.
        QCOMPARE(log.lines, QStringList{"request 127.0.0.1"});
        QVERIFY(d.connectionIds().isEmpty());
    }

    // With a failing error handler as well, the journal hears of it instead of another
    // error event for the same handler, and so on.
    void handlerExceptionComesBackAsErrorEvent_data()
    {
        QTest::addColumn<bool>("errorHandlerFails");
        QTest::newRow("error handler works") << false;
        QTest::newRow("error handler fails too") << true;
    }

    void handlerExceptionComesBackAsErrorEvent()
    {
        QFETCH(bool, errorHandlerFails);
        TcpDaemon d;
        EventLog log(d);
        log.throwOnData = true;
        // A second handler on the error signal, registered as OnError, that throws as well; its
        // exception must not produce another error event.
        if (errorHandlerFails)
            d.connectHandler(&TcpDaemon::error, "OnError", &d,
                             [](int, int, const QString &) { throw std::runtime_error("auch kaputt"); });
        listenOnFreePort(d);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(client));
        client.write("abc");
        QTRY_VERIFY(log.has("error"));
        // The last line is the error event, with handlerExceptionCode, the name given to
        // connectHandler and the exception's what() text.
        QCOMPARE(log.lines.last(),
                 QString("error 1 %1 Ausnahme in OnDataIn: kaputt").arg(TcpDaemon::handlerExceptionCode));

        // The connection survives and the next piece is delivered as usual.
        log.throwOnData = false;
        client.write("de");
        QTRY_VERIFY(log.has("data 1 6465"));
        QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
        // One error line in both rows, which shows that the failing error handler did not cause a
        // second error event.
        QCOMPARE(log.lines.filter("error").size(), 1);
    }

    // What a request's answer carries belongs to the connection it admitted, even when
    // the connected events come later, after several requests, as queued handlers hear them.
    void admissionDataStaysWithItsConnection()
    {
        TcpDaemon d;
        struct Numbering : qv::net::DaemonHandler
        {
            int requests = 0;
            qv::net::ConnectionAdmission connectionRequest(const QString &, int) override
            {
                ++requests;
                // Requests 1 and 3 are admitted and request 2 is refused; each carries its own
                // number as admission data.
                return {requests != 2, QString("anfrage %1").arg(requests)};
            }
        } numbering;
        d.setHandler(&numbering);
        QStringList seen;
        // The slot is queued, so it may run after later requests have already been answered;
        // admissionData must still be looked up by connection id.
        QObject::connect(
            &d, &TcpDaemon::connected, &d,
            [&](int id, const QString &) { seen << QString("%1 %2").arg(id).arg(d.admissionData(id).toString()); },
            Qt::QueuedConnection);
        listenOnFreePort(d);
        // All three clients connect before any wait, so their requests can be handled before the
        // queued connected slots run.
        QTcpSocket clients[3];
        for (QTcpSocket &client : clients)
            client.connectToHost(QHostAddress::LocalHost, d.localPort());
        for (QTcpSocket &client : clients)
            QVERIFY(waitConnected(client));
        QTRY_COMPARE(numbering.requests, 3);
        // The refused request gets no id, so the third client becomes connection 2 and keeps
        // "anfrage 3".
        QTRY_COMPARE(seen, QStringList({"1 anfrage 1", "2 anfrage 3"}));
        // There is no connection 3, so its admission data is null.
        QVERIFY(d.admissionData(3).isNull());
    }

    void listeningStateAndErrors()
    {
        TcpDaemon first;
        listenOnFreePort(first);
        TcpDaemon second;
        second.setLocalHost(QHostAddress::LocalHost);
        // The port the first daemon already holds.
        second.setLocalPort(first.localPort());
        // Binding a port that is in use throws DaemonError and leaves the second daemon not
        // listening.
        QVERIFY_THROWS_EXCEPTION(DaemonError, second.setListening(true));
        QVERIFY(!second.isListening());

        // Leaving the listening state keeps the open connections.
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, first.localPort());
        QVERIFY(waitConnected(client));
        QTRY_COMPARE(first.connectionIds().size(), 1);
        first.setListening(false);
        QVERIFY(!first.isListening());
        QVERIFY(first.send(first.connectionIds().first(), "noch da"));
        QCOMPARE(readAtLeast(client, 7), QByteArray("noch da"));

        // -1 and 4 are refused as SSL start modes, and 70000 as a port because it is past 65535.
        QVERIFY_THROWS_EXCEPTION(DaemonError, first.setSslStartMode(-1));
        QVERIFY_THROWS_EXCEPTION(DaemonError, first.setSslStartMode(4));
        QVERIFY_THROWS_EXCEPTION(DaemonError, first.setLocalPort(70000));
    }

    void configSettings()
    {
        TcpDaemon d;
        // Takes semicolon-separated Name=Value pairs; with two settings the result is "true", the
        // value of KeepAlive.
        QCOMPARE(d.config("MaxConnections=1;KeepAlive=true"), QString("true"));
        // A bare name reads the current value back.
        QCOMPARE(d.config("MaxConnections"), QString("1"));
        // An unknown name gives an empty string.
        QCOMPARE(d.config("Unbekannt=5"), QString());
        EventLog log(d);
        listenOnFreePort(d);
        // With MaxConnections=1, the second client is closed while the first one stays.
        QTcpSocket one, two;
        one.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(one));
        QTRY_COMPARE(d.connectionIds().size(), 1);
        QSignalSpy closed(&two, &QTcpSocket::disconnected);
        two.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(closed.wait(5000));
        QCOMPARE(d.connectionIds().size(), 1);
    }

    // Each limit closes its connection, after an error event that names it; the limits
    // are set short here (the service takes the daemon's constants).
    void eachTimeLimitClosesItsConnection_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("clientSends");
        QTest::addColumn<bool>("beginMessage");
        QTest::addColumn<bool>("floodOutput");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        // The columns are the SSL start mode, the bytes the client sends, whether the handler
        // marks a message as begun, whether the daemon floods the client, the expected code and
        // the text after "Zeitlimit: ".
        const int handshake = TcpDaemon::handshakeTimeLimitCode;
        // The first bytes of a TLS 1.2 record of a ClientHello that claims 512 bytes.
        const QByteArray halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
        // The durations in the texts match the limits set in the test: 0.4 s for the handshake,
        // 0.6 s for a message, 0.8 s idle and 0.5 s for output.
        QTest::newRow("Implicit, nothing sent") << int(qv::net::sslImplicit) << QByteArray() << false << false
                                                << handshake << "TLS-Handshake nicht innerhalb von 0.4 s";
        QTest::newRow("Implicit, half a hello") << int(qv::net::sslImplicit) << halfHello << false << false << handshake
                                                << "TLS-Handshake nicht innerhalb von 0.4 s";
        QTest::newRow("Automatic, half a hello") << int(qv::net::sslAutomatic) << halfHello << false << false
                                                 << handshake << "TLS-Handshake nicht innerhalb von 0.4 s";
        QTest::newRow("Automatic, nothing sent") << int(qv::net::sslAutomatic) << QByteArray() << false << false
                                                 << handshake << "TLS-Handshake nicht innerhalb von 0.4 s";
        // The handler calls setMessageBegun on these bytes, which puts the connection under the
        // message limit.
        QTest::newRow("message begun") << int(qv::net::sslNone) << QByteArray("\x30\x84", 2) << true << false
                                       << int(TcpDaemon::messageTimeLimitCode)
                                       << "Nachricht nicht innerhalb von 0.6 s vollständig";
        QTest::newRow("idle") << int(qv::net::sslNone) << QByteArray() << false << false
                              << int(TcpDaemon::idleTimeLimitCode) << "keine Nachricht innerhalb von 0.8 s";
        // Bytes without a noteMessage call do not count as a message, so the idle limit still
        // applies.
        QTest::newRow("bytes but no whole message")
            << int(qv::net::sslNone) << QByteArray("x") << false << false << int(TcpDaemon::idleTimeLimitCode)
            << "keine Nachricht innerhalb von 0.8 s";
        QTest::newRow("output not taken")
            << int(qv::net::sslNone) << QByteArray() << false << true << int(TcpDaemon::stalledOutputTimeLimitCode)
            << "ausstehende Ausgabe 0.5 s nicht abgenommen";
    }

    void eachTimeLimitClosesItsConnection()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, clientSends);
        QFETCH(bool, beginMessage);
        QFETCH(bool, floodOutput);
        QFETCH(int, code);
        QFETCH(QString, text);
        TcpDaemon d;
        d.setSslStartMode(mode);
        d.setSslCertificate(m_server.cert, m_server.key);
        // The output limit alone is shorter than the idle limit, so that it is the one met.
        d.setTimeLimits({400, 600, 800, floodOutput ? 500 : 0});
        EventLog log(d);
        if (beginMessage)
            QObject::connect(&d, &TcpDaemon::dataIn, &d,
                             [&d](int id, const QByteArray &) { d.setMessageBegun(id, true); });
        if (floodOutput)
            QObject::connect(&d, &TcpDaemon::connected, &d,
                             [&d](int id, const QString &) { d.send(id, QByteArray(16 * 1024 * 1024, 'x')); });
        listenOnFreePort(d);
        QElapsedTimer clock;
        clock.start();
        // A blocking raw descriptor, so the test sends exactly the row's bytes; the third argument
        // is 4096 only in the flood row.
        const int fd = connectLoopback(d.localPort(), Mode::Blocking, floodOutput ? 4096 : 0);
        QVERIFY(fd >= 0);
        if (!clientSends.isEmpty())
            QCOMPARE(::send(fd, clientSends.constData(), size_t(clientSends.size()), MSG_NOSIGNAL),
                     ssize_t(clientSends.size()));
        QTRY_VERIFY_WITH_TIMEOUT(log.has("disconnected 1"), 10000);
        // No limit is below 400 ms, so the close must not come earlier.
        QVERIFY2(clock.elapsed() >= 400, qPrintable(QString::number(clock.elapsed())));
        const QString error = QString("error 1 %1 Zeitlimit: ").arg(code);
        QVERIFY2(log.has(error + text), qPrintable(log.lines.join('\n')));
        // Exactly one error line: the limit that was met, and nothing else.
        QCOMPARE(log.lines.filter(QRegularExpression("^error")).size(), 1);
        // The client sees the end.
        char byte;
        ssize_t n;
        // Reads until the end; recv returns 0 on an orderly close and -1 on a reset, and both
        // count as the end.
        while ((n = ::recv(fd, &byte, 1, 0)) > 0) {}
        QVERIFY(n <= 0);
        ::close(fd);
    }

    // The handshake's limit runs from the accept (Implicit, Automatic) or from the start
    // of TLS (Explicit) until the handshake is done; a plain client of Automatic mode, a
    // connection of Explicit mode that never starts TLS and one whose handshake is done
    // meet only the idle limit.
    void handshakeLimitRunsUntilTheHandshakeIsDone_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("askForTls");
        QTest::addColumn<bool>("handshake");
        QTest::addColumn<QByteArray>("plainBytes");
        QTest::addColumn<int>("code");
        const int handshake = TcpDaemon::handshakeTimeLimitCode;
        const int idle = TcpDaemon::idleTimeLimitCode;
        // The columns are the mode, whether the client sends STARTTLS, whether it completes a
        // handshake, the plain bytes it sends and the expected code.
        QTest::newRow("Explicit, started, no hello")
            << int(qv::net::sslExplicit) << true << false << QByteArray() << handshake;
        QTest::newRow("Explicit, never started") << int(qv::net::sslExplicit) << false << false << QByteArray() << idle;
        QTest::newRow("Explicit, handshake done") << int(qv::net::sslExplicit) << true << true << QByteArray() << idle;
        QTest::newRow("Implicit, handshake done") << int(qv::net::sslImplicit) << false << true << QByteArray() << idle;
        QTest::newRow("Automatic, handshake done")
            << int(qv::net::sslAutomatic) << false << true << QByteArray() << idle;
        QTest::newRow("Automatic, plain client")
            << int(qv::net::sslAutomatic) << false << false << QByteArray("x") << idle;
    }

    void handshakeLimitRunsUntilTheHandshakeIsDone()
    {
        QFETCH(int, mode);
        QFETCH(bool, askForTls);
        QFETCH(bool, handshake);
        QFETCH(QByteArray, plainBytes);
        QFETCH(int, code);
        TcpDaemon d;
        d.setSslStartMode(mode);
        d.setSslCertificate(m_server.cert, m_server.key);
        // Handshake 600 ms, message 0, idle 1500 ms, output 0.
        d.setTimeLimits({600, 0, 1500, 0});
        EventLog log(d);
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&d](int id, const QByteArray &data) {
            if (data == "STARTTLS") {
                d.send(id, "OK");
                d.startSsl(id);
            }
        });
        listenOnFreePort(d);

        QElapsedTimer clock;
        clock.start();
        QSslSocket client;
        relax(client);
        // Explicit mode, and any row without a handshake, connects in plain; only Implicit and
        // Automatic rows with a handshake start TLS at once.
        if (mode == int(qv::net::sslExplicit) || !handshake)
            client.connectToHost("127.0.0.1", d.localPort());
        else
            client.connectToHostEncrypted("127.0.0.1", d.localPort());
        QVERIFY(waitConnected(client));
        if (askForTls) {
            client.write("STARTTLS");
            // OK is read before startClientEncryption, so the plain reply is not fed into the
            // handshake.
            QCOMPARE(readAtLeast(client, 2), QByteArray("OK"));
            if (handshake)
                client.startClientEncryption();
        }
        if (handshake)
            QVERIFY(waitEncrypted(client));
        if (!plainBytes.isEmpty())
            client.write(plainBytes);
        QTRY_VERIFY_WITH_TIMEOUT(log.has("disconnected 1"), 10000);
        QVERIFY2(log.has(QString("error 1 %1 Zeitlimit: ").arg(code)), qPrintable(log.lines.join('\n')));
        QCOMPARE(log.lines.filter(QRegularExpression("^error")).size(), 1);
        // In the idle rows the close must not come before the 1500 ms idle limit, even when a
        // handshake took place.
        if (code == TcpDaemon::idleTimeLimitCode)
            QVERIFY2(clock.elapsed() >= 1500, qPrintable(QString::number(clock.elapsed())));
    }

    // A connection that is being answered, that sends whole messages or that takes its
    // output slowly stays, however long that lasts.
    void activityKeepsTheConnection()
    {
        TcpDaemon d;
        // Every limit is 100 to 200 ms, while the loop below runs for a full second.
        d.setTimeLimits({100, 150, 200, 200});
        EventLog log(d);
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&d](int id, const QByteArray &data) {
            // "answer" marks its connection as being answered; any other data is counted as a
            // whole message through noteMessage.
            if (data == "answer")
                d.setAnswering(id, true);
            else
                d.noteMessage(id);
        });
        listenOnFreePort(d);
        // Connection 1 sends "answer" once and then stays silent.
        const int answered = connectLoopback(d.localPort());
        QCOMPARE(::send(answered, "answer", 6, 0), ssize_t(6));
        // Connection 2 sends one one-byte message every 50 ms.
        const int talking = connectLoopback(d.localPort());
        QTRY_COMPARE(d.connectionIds().size(), 2);
        QTRY_VERIFY(log.has("data 1"));
        QSignalSpy closed(&d, &TcpDaemon::disconnected);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 1000) {
            QCOMPARE(::send(talking, "m", 1, 0), ssize_t(1));
            // Each round waits 50 ms for a disconnect, so a close caused by any limit would show
            // up.
            QVERIFY(!closed.wait(50));
        }
        // No connection closed in one second, five times the longest limit.
        QCOMPARE(closed.size(), 0);
        ::close(answered);
        ::close(talking);
    }

    // A client whose reading the handler has stopped, and which then leaves, ends its
    // connection at once: it need not wait for a time limit with its buffers held.
    void pausedClientThatLeavesEnds()
    {
        TcpDaemon d;
        EventLog log(d);
        // Reading is paused after the first piece, so nothing after it is delivered.
        QObject::connect(&d, &TcpDaemon::dataIn, &d,
                         [&d](int id, const QByteArray &) { d.setReadingPaused(id, true); });
        listenOnFreePort(d);
        const int fd = connectLoopback(d.localPort());
        QCOMPARE(::send(fd, "first", 5, 0), ssize_t(5));
        QTRY_VERIFY(log.has("data 1"));
        // Sent after the pause, so it is never delivered.
        QCOMPARE(::send(fd, "never read", 10, 0), ssize_t(10));
        ::close(fd);
        // The client's close must still end the connection, well before any time limit.
        QTRY_VERIFY_WITH_TIMEOUT(log.has("disconnected 1"), 5000);
        // Only the first piece was delivered as data.
        QCOMPARE(log.lines.filter(QRegularExpression("^data")).size(), 1);
    }

    void implicitTls()
    {
        TcpDaemon d;
        EventLog log(d);
        d.setSslStartMode(qv::net::sslImplicit);
        d.setSslCertificate(m_server.cert, m_server.key);
        // Sent from the connected slot, before the handshake has finished.
        QObject::connect(&d, &TcpDaemon::connected, &d, [&d](int id, const QString &) { d.send(id, "früh"); });
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&d](int id, const QByteArray &data) { d.send(id, data); });
        listenOnFreePort(d);

        QSslSocket client;
        relax(client);
        client.connectToHostEncrypted("127.0.0.1", d.localPort());
        QVERIFY(waitEncrypted(client));
        // Bytes sent before the handshake wait for it and go out encrypted.
        QCOMPARE(readAtLeast(client, 5), QByteArray("früh"));
        client.write("\x63\x01\x00", 3);
        QCOMPARE(readAtLeast(client, 3), QByteArray("\x63\x01\x00", 3));
        QVERIFY(log.has("sslrequest 1"));
        QVERIFY(log.has("encrypted 1"));
        // The suites offered include the TLS 1.3 suite TLS_AES_256_GCM_SHA384.
        QVERIFY(log.cipherSuites.contains("TLS_AES_256_GCM_SHA384"));
        QVERIFY(d.isEncrypted(1));
        // Client authentication is not switched on, so the handler is never asked about a
        // certificate.
        QVERIFY(!log.has("clientauth"));
    }

    // Plain bytes on the implicit TLS port: the error event of a failed handshake and
    // the close, at once. Nothing is read as data, and what waited for the encrypted
    // connection does not leave plain.
    void implicitTlsClosesOnPlainBytes()
    {
        TcpDaemon d;
        EventLog log(d);
        d.setSslStartMode(qv::net::sslImplicit);
        d.setSslCertificate(m_server.cert, m_server.key);
        QObject::connect(&d, &TcpDaemon::connected, &d, [&d](int id, const QString &) { d.send(id, "früh"); });
        listenOnFreePort(d);

        QTcpSocket plain;
        plain.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(plain));
        plain.write(QByteArray::fromHex("300c020101600702010304008000")); // an LDAP bind
        // Nothing comes back, not even the "früh" queued at connect, and the socket is closed.
        QVERIFY(readAtLeast(plain, 1).isEmpty());
        QCOMPARE(plain.state(), QAbstractSocket::UnconnectedState);
        // The error and the disconnected events carry the same code and text; the text names the
        // first byte the daemon received.
        const QString failure =
            QStringLiteral("13 Error during SSL handshake: no TLS handshake record (first byte 0x30)");
        QTRY_VERIFY(log.has("disconnected 1 " + failure));
        QVERIFY2(log.has("error 1 " + failure), qPrintable(log.lines.join('\n')));
        QVERIFY(!log.has("data"));
        QVERIFY(!log.has("sslrequest"));
    }

    void automaticServesPlainAndTlsClients()
    {
        TcpDaemon d;
        EventLog log(d);
        d.setSslStartMode(qv::net::sslAutomatic);
        d.setSslCertificate(m_server.cert, m_server.key);
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&d](int id, const QByteArray &data) { d.send(id, data); });
        listenOnFreePort(d);

        QTcpSocket plain;
        plain.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(plain));
        plain.write("klar");
        QCOMPARE(readAtLeast(plain, 4), QByteArray("klar"));

        QSslSocket tls;
        relax(tls);
        tls.connectToHostEncrypted("127.0.0.1", d.localPort());
        QVERIFY(waitEncrypted(tls));
        tls.write("geheim");
        QCOMPARE(readAtLeast(tls, 6), QByteArray("geheim"));
        // The plain client is connection 1 and stays unencrypted; the TLS client is connection 2
        // and is encrypted.
        QVERIFY(!d.isEncrypted(1));
        QVERIFY(d.isEncrypted(2));
    }

    void explicitStartsTlsWhenAsked()
    {
        TcpDaemon d;
        EventLog log(d);
        d.setSslStartMode(qv::net::sslExplicit);
        d.setSslCertificate(m_server.cert, m_server.key);
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&d](int id, const QByteArray &data) {
            if (data == "STARTTLS") {
                d.send(id, "OK");
                // OK is sent before startSsl and reaches the client as plain text, ahead of the
                // handshake.
                d.startSsl(id);
            } else {
                d.send(id, data);
            }
        });
        listenOnFreePort(d);

        QSslSocket client;
        relax(client);
        client.connectToHost("127.0.0.1", d.localPort());
        QVERIFY(waitConnected(client));
        client.write("STARTTLS");
        QCOMPARE(readAtLeast(client, 2), QByteArray("OK"));
        client.startClientEncryption();
        QVERIFY(waitEncrypted(client));
        client.write("danach");
        QCOMPARE(readAtLeast(client, 6), QByteArray("danach"));
        QVERIFY(d.isEncrypted(1));
    }

    void clientAuthentication_data()
    {
        QTest::addColumn<int>("clientCert"); // 0 none, 1 trusted, 2 untrusted
        QTest::addColumn<bool>("handlerAccepts");
        QTest::addColumn<bool>("served");
        QTest::addColumn<QString>("event");
        // The event column is the sslClientAuthentication line expected for connection 1; the
        // no-certificate row expects no particular line.
        QTest::newRow("trusted certificate") << 1 << true << true << "clientauth 1 ok telefon1";
        QTest::newRow("trusted, but the handler refuses") << 1 << false << false << "clientauth 1 ok telefon1";
        QTest::newRow("untrusted certificate") << 2 << true << false << "clientauth 1 rejected fremd";
        QTest::newRow("no certificate") << 0 << true << false << "";
    }
    void clientAuthentication()
    {
        QFETCH(int, clientCert);
        QFETCH(bool, handlerAccepts);
        QFETCH(bool, served);
        QFETCH(QString, event);

        TcpDaemon d;
        EventLog log(d);
        log.acceptCertificates = handlerAccepts;
        d.setSslStartMode(qv::net::sslImplicit);
        d.setSslCertificate(m_server.cert, m_server.key);
        d.setSslAuthenticateClients(true);
        // Only m_client's certificate is a client CA, so m_stranger fails the daemon's own check.
        d.setSslClientCaCertificates({m_client.cert});
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&d](int id, const QByteArray &data) { d.send(id, data); });
        listenOnFreePort(d);

        QSslSocket client;
        relax(client);
        if (clientCert) {
            const TestCert &tc = clientCert == 1 ? m_client : m_stranger;
            client.setLocalCertificate(tc.cert);
            client.setPrivateKey(tc.key);
        }
        client.connectToHostEncrypted("127.0.0.1", d.localPort());
        // The result is ignored: in the unserved rows the handshake may fail, or the connection
        // may close.
        waitEncrypted(client);
        client.write("ping");
        // In the unserved rows readAtLeast returns early on the close, so echo is not "ping".
        const QByteArray echo = readAtLeast(client, 4);
        QCOMPARE(echo == "ping", served);
        if (!event.isEmpty())
            QTRY_VERIFY(log.has(event));
        if (!served)
            QTRY_VERIFY(log.has("disconnected 1"));
    }

    // The accepted socket sends each answer at once, not after the client's delayed
    // acknowledgement of the segment before.
    void acceptedSocketsHaveNoDelay_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("plain") << int(qv::net::sslNone);
        QTest::newRow("implicit TLS") << int(qv::net::sslImplicit);
    }
    void acceptedSocketsHaveNoDelay()
    {
        QFETCH(int, mode);
        TcpDaemon d;
        EventLog log(d);
        d.setSslStartMode(mode);
        d.setSslCertificate(m_server.cert, m_server.key);
        listenOnFreePort(d);
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, d.localPort());
        QVERIFY(waitConnected(client));
        QTRY_COMPARE(d.connectionIds().size(), 1);
        // Finds the daemon's end of the connection by the listening port and the client's local
        // port.
        const int fd = acceptedDescriptor(d.localPort(), client.localPort());
        QVERIFY(fd >= 0);
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        QCOMPARE(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        // TCP_NODELAY must be set on the accepted socket in both the plain and the implicit TLS
        // row.
        QVERIFY(noDelay != 0);
    }

    // A TLS connection costs the daemon the client's descriptor only, as a plain one.
    void tlsConnectionHoldsOneDescriptor()
    {
        // The number of extra TLS clients whose descriptors are counted.
        constexpr int idle = 50;
        TcpDaemon d;
        EventLog log(d);
        d.setSslStartMode(qv::net::sslImplicit);
        d.setSslCertificate(m_server.cert, m_server.key);
        listenOnFreePort(d);
        // One first, so that what the daemon opens once (its readiness set) is open.
        QSslSocket first;
        relax(first);
        first.connectToHostEncrypted("127.0.0.1", d.localPort());
        QVERIFY(waitEncrypted(first));
        QTRY_VERIFY(d.isEncrypted(1));

        // Counted after the first connection, so that descriptors the daemon opens only once are
        // already included.
        const int before = openDescriptors();
        std::vector<std::unique_ptr<QSslSocket>> clients;
        for (int i = 0; i < idle; ++i) {
            clients.push_back(std::make_unique<QSslSocket>());
            relax(*clients.back());
            clients.back()->connectToHostEncrypted("127.0.0.1", d.localPort());
        }
        for (const auto &client : clients)
            QVERIFY(waitEncrypted(*client));
        const auto encrypted = [&d] {
            const QList<int> ids = d.connectionIds();
            return std::count_if(ids.cbegin(), ids.cend(), [&d](int id) { return d.isEncrypted(id); });
        };
        // All 51 connections must be encrypted on the daemon's side before the descriptors are
        // counted.
        QTRY_COMPARE(encrypted(), idle + 1);
        // Each client's own descriptor and the daemon's end of it.
        QCOMPARE(openDescriptors() - before, 2 * idle);
    }

    // A client that offers the session of its last connection is resumed, without the
    // full handshake, in both protocol versions.
    void resumesTheSessionOfAnEarlierConnection_data()
    {
        QTest::addColumn<QString>("protocol");
        QTest::newRow("TLS 1.3 ticket") << "-tls1_3";
        QTest::newRow("TLS 1.2 session") << "-tls1_2";
        // -no_ticket together with -tls1_2 leaves s_client only the server's session cache to
        // resume from.
        QTest::newRow("TLS 1.2, no ticket: the session cache") << "-no_ticket";
    }
    void resumesTheSessionOfAnEarlierConnection()
    {
        QFETCH(QString, protocol);
        TcpDaemon d;
        EventLog log(d);
        d.setSslStartMode(qv::net::sslImplicit);
        d.setSslCertificate(m_server.cert, m_server.key);
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&d](int id, const QByteArray &data) {
            d.send(id, data);
            d.disconnect(id);
        });
        listenOnFreePort(d);
        // One session file per row, named after the option without its dash.
        const QString session = m_dir.filePath("session-" + protocol.mid(1));
        QStringList options{protocol};
        if (protocol == "-no_ticket")
            options << "-tls1_2";
        // -sess_out saves the first connection's session, and -sess_in offers it on the second.
        const QByteArray first = sClient(d.localPort(), options + QStringList{"-sess_out", session});
        // s_client prints "New," or "Reused," followed by the protocol version.
        QVERIFY2(first.contains("New, TLSv1."), first.constData());
        QVERIFY2(first.contains("ping"), first.constData());
        const QByteArray second = sClient(d.localPort(), options + QStringList{"-sess_in", session});
        QVERIFY2(second.contains("Reused, TLSv1."), second.constData());
        QVERIFY2(second.contains("ping"), second.constData());
        // The second connection has id 2 and finished its handshake without any error event.
        QTRY_VERIFY(log.has("encrypted 2"));
        QVERIFY(!log.has("error"));
    }

    // With client authentication on, a session stands for the certificate it was made
    // with: the handler is asked about that one again, a session of a refused client or
    // of other settings is not resumed, and a client without a valid certificate is
    // refused whether it offers one or not.
    void sessionsUnderClientAuthentication_data()
    {
        QTest::addColumn<bool>("firstAuth");
        QTest::addColumn<int>("firstCert"); // 0 none, 1 trusted, 2 untrusted
        QTest::addColumn<bool>("secondAuth");
        QTest::addColumn<int>("secondCert");
        QTest::addColumn<bool>("reused");
        QTest::addColumn<bool>("served");
        QTest::addColumn<QString>("event");
        // The columns are client authentication on the first and second connection, the
        // certificate each one offers (0 none, 1 trusted, 2 untrusted), whether the second
        // resumes, whether it is served and the clientauth line expected for connection 2.
        QTest::newRow("made without authentication, offered once it is on")
            << false << 0 << true << 0 << false << false << "clientauth 2 rejected ";
        QTest::newRow("made without authentication, offered with a trusted certificate once it is on")
            << false << 0 << true << 1 << false << true << "clientauth 2 ok telefon1";
        QTest::newRow("of a refused client")
            << true << 2 << true << 2 << false << false << "clientauth 2 rejected fremd";
        QTest::newRow("of a refused client, offered without certificate")
            << true << 2 << true << 0 << false << false << "clientauth 2 rejected ";
        // A resumed session of a trusted client is served without a certificate; the handler is
        // still asked, about the certificate the session was made with.
        QTest::newRow("of a trusted client, offered without certificate")
            << true << 1 << true << 0 << true << true << "clientauth 2 ok telefon1";
        QTest::newRow("made with authentication, offered once it is off")
            << true << 1 << false << 0 << false << true << "";
    }
    void sessionsUnderClientAuthentication()
    {
        QFETCH(bool, firstAuth);
        QFETCH(int, firstCert);
        QFETCH(bool, secondAuth);
        QFETCH(int, secondCert);
        QFETCH(bool, reused);
        QFETCH(bool, served);
        QFETCH(QString, event);
        TcpDaemon d;
        EventLog log(d);
        d.setSslStartMode(qv::net::sslImplicit);
        d.setSslCertificate(m_server.cert, m_server.key);
        d.setSslClientCaCertificates({m_client.cert});
        QObject::connect(&d, &TcpDaemon::dataIn, &d, [&d](int id, const QByteArray &data) {
            d.send(id, data);
            d.disconnect(id);
        });
        listenOnFreePort(d);
        const auto certOptions = [this](int cert) {
            if (cert == 0)
                return QStringList{};
            const TestCert &tc = cert == 1 ? m_client : m_stranger;
            return QStringList{"-cert", tc.certFile, "-key", tc.keyFile};
        };
        // The data tag, with its spaces replaced, gives each row its own session file.
        const QString session =
            m_dir.filePath(QStringLiteral("session-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        d.setSslAuthenticateClients(firstAuth);
        // Only the first connection's session file matters; its output is not checked.
        sClient(d.localPort(), certOptions(firstCert) + QStringList{"-sess_out", session});
        QTRY_VERIFY(log.has("disconnected 1"));
        d.setSslAuthenticateClients(secondAuth);
        // A refused client may have had no session to keep: then it offers none.
        const QStringList offer = QFile::exists(session) ? QStringList{"-sess_in", session} : QStringList{};
        const QByteArray second = sClient(d.localPort(), certOptions(secondCert) + offer);
        QVERIFY2(second.contains("Reused, TLSv1.") == reused, second.constData());
        QTRY_VERIFY(log.has("disconnected 2"));
        // s_client's dump of a late ticket may stand around the answer it prints.
        QCOMPARE(second.contains("ping"), served);
        QCOMPARE(log.has("data 2"), served);
        if (!event.isEmpty())
            QVERIFY2(log.has(event), qPrintable(log.lines.join('\n')));
        else
            QVERIFY(!log.has("clientauth 2"));
    }

    // A client's renegotiation is refused: the client gives up with its alert, the error
    // event tells it, and nothing the client sends after it counts as data.
    void renegotiationIsRefused()
    {
        TcpDaemon d;
        EventLog log(d);
        d.setSslStartMode(qv::net::sslImplicit);
        d.setSslCertificate(m_server.cert, m_server.key);
        listenOnFreePort(d);
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        // -tls1_2 is used because renegotiation exists only up to TLS 1.2.
        client.start("openssl", {"s_client", "-connect", QString("127.0.0.1:%1").arg(d.localPort()), "-tls1_2"});
        QVERIFY(client.waitForStarted(5000));
        client.write("x\n");
        QTRY_VERIFY_WITH_TIMEOUT(log.has("data 1 780a"), 10000);
        // An input line of R makes s_client ask for renegotiation.
        client.write("R\n");
        QTRY_VERIFY_WITH_TIMEOUT(log.has("disconnected 1"), 10000);
        // The refusal shows as an error event with SslInternalError and a text that begins "Error
        // while reading: ".
        QVERIFY2(log.has(QString("error 1 %1 Error while reading: ").arg(int(QAbstractSocket::SslInternalError))),
                 qPrintable(log.lines.join('\n')));
        // Only the "x" line counts as data.
        QCOMPARE(log.lines.filter("data 1").size(), 1);
        // s_client may still be running after the close, so it is killed.
        client.kill();
        client.waitForFinished(5000);
    }

    void certificateFromFilesAndReferences()
    {
        TcpDaemon d;
        // Loads the certificate and the key from the two files written by makeCert.
        d.loadSslCertificateFiles(m_server.certFile, m_server.keyFile);
        QCOMPARE(d.sslCertificate(), m_server.cert);
        // A missing certificate file throws DaemonError.
        QVERIFY_THROWS_EXCEPTION(DaemonError, d.loadSslCertificateFiles(m_dir.filePath("fehlt.crt"), m_server.keyFile));

        // A PEM file holding certificate and key, picked by its subject.
        const QString pem = m_dir.filePath("both.pem");
        QFile f(pem);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(m_server.cert.toPem() + m_server.key.toPem());
        f.close();
        // The store type for a PEM file that holds both the certificate and the key.
        d.setSslCertStoreType(qv::net::storePemKeyFile);
        d.setSslCertStore(pem);
        // The filter CN=localhost picks the certificate; sslCertSubject then returns its full
        // subject.
        d.setSslCertSubject("CN=localhost");
        QCOMPARE(d.sslCertSubject(), QString("CN=localhost, O=Quorvalis Test"));
        // A subject that no certificate in the file has throws, and the earlier choice stays in
        // place.
        QVERIFY_THROWS_EXCEPTION(DaemonError, d.setSslCertSubject("CN=jemand"));
        QCOMPARE(d.sslCertSubject(), QString("CN=localhost, O=Quorvalis Test"));

        // Stores the daemon does not know need a resolver.
        d.setSslCertStoreType(0);
        d.setSslCertStore("MY");
        QVERIFY_THROWS_EXCEPTION(DaemonError, d.setSslCertSubject("localhost"));
        // The resolver receives the store reference and returns the certificate and key; for any
        // other store it throws DaemonError.
        d.setSslCertResolver([this](const qv::net::SslCertReference &ref) {
            if (ref.store != "MY")
                throw DaemonError(4, "nicht gefunden");
            return qv::net::SslCertAndKey{m_client.cert, m_client.key, {}};
        });
        d.setSslCertSubject("telefon1");
        // The certificate the resolver returns becomes the daemon's certificate.
        QCOMPARE(d.sslCertificate(), m_client.cert);
    }
};

// Creates a QCoreApplication without GUI and runs the slots; the moc include supplies the
// meta-object for the class declared in this .cpp.
QTEST_GUILESS_MAIN(TestTcpDaemon)
#include "tst_tcpdaemon.moc"
