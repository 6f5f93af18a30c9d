#include "telnetclient.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

constexpr char IAC = char(255);
constexpr char WILL = char(251);
constexpr char WONT = char(252);
constexpr char DO = char(253);
constexpr char DONT = char(254);
constexpr char SB = char(250);
constexpr char SE = char(240);
constexpr char NOP = char(241);

QByteArray bytes(std::initializer_list<char> list)
{
    return QByteArray(list.begin(), qsizetype(list.size()));
}

// A raw TCP server on a free loopback port and its one accepted connection.
struct RawServer
{
    QTcpServer server;
    QTcpSocket *peer = nullptr;
    QByteArray received;

    RawServer() { server.listen(QHostAddress::LocalHost, 0); }
    int port() const { return server.serverPort(); }

    bool accept()
    {
        if (!server.hasPendingConnections() && !server.waitForNewConnection(10000))
            return false;
        peer = server.nextPendingConnection();
        return peer != nullptr;
    }
    void send(const QByteArray &data)
    {
        peer->write(data);
        peer->flush();
    }
    // Reads until `count` bytes have come in all.
    bool waitForBytes(qsizetype count)
    {
        QElapsedTimer timer;
        timer.start();
        while (received.size() < count && timer.elapsed() < 10000) {
            if (peer->bytesAvailable() == 0)
                QTest::qWait(5);
            received += peer->readAll();
        }
        return received.size() >= count;
    }
};

struct Connected
{
    RawServer raw;
    qv::TelnetClient client;
    QSignalSpy connectedSpy{&client, &qv::TelnetClient::connected};

    bool open()
    {
        client.setRemoteHost(QStringLiteral("127.0.0.1"));
        client.setRemotePort(raw.port());
        client.setConnected(true);
        return raw.accept() && (connectedSpy.count() > 0 || connectedSpy.wait(10000)) && client.isConnected();
    }
};
} // namespace

class TestTelnetClient : public QObject
{
    Q_OBJECT

private slots:
    void connectReportsSuccess()
    {
        Connected c;
        QVERIFY(c.open());
        QCOMPARE(c.connectedSpy.count(), 1);
        QCOMPARE(c.connectedSpy.at(0).at(0).toInt(), 0);
    }

    // A UTF-8 character split between two pieces comes out whole; IAC IAC is one data
    // byte and not a command.
    void receivedTextIsDecodedAcrossPieces()
    {
        Connected c;
        QVERIFY(c.open());
        QSignalSpy dataSpy(&c.client, &qv::TelnetClient::dataIn);
        const QByteArray greeting = QStringLiteral("Verbunden mit Quorvalis® VUND\r\n").toUtf8();
        const qsizetype split = greeting.indexOf('\xc2') + 1; // inside the two bytes of ®
        c.raw.send(greeting.left(split));
        QVERIFY(dataSpy.wait());
        c.raw.send(greeting.mid(split));
        const auto joined = [&] {
            QString all;
            for (const auto &args : dataSpy)
                all += args.at(0).toString();
            return all;
        };
        QTRY_COMPARE(joined(), QStringLiteral("Verbunden mit Quorvalis® VUND\r\n"));
    }

    // Every negotiation becomes an event, and the component answers none of them itself.
    void negotiationBecomesEventsWithoutAnswers()
    {
        Connected c;
        QVERIFY(c.open());
        QSignalSpy doSpy(&c.client, &qv::TelnetClient::doOption);
        QSignalSpy dontSpy(&c.client, &qv::TelnetClient::dontOption);
        QSignalSpy willSpy(&c.client, &qv::TelnetClient::willOption);
        QSignalSpy wontSpy(&c.client, &qv::TelnetClient::wontOption);
        QSignalSpy commandSpy(&c.client, &qv::TelnetClient::command);
        QSignalSpy subSpy(&c.client, &qv::TelnetClient::subOption);
        QSignalSpy dataSpy(&c.client, &qv::TelnetClient::dataIn);
        c.raw.send(bytes({IAC, DO, 1, IAC, WILL, 3, IAC, DONT, 5, IAC, WONT, 6, IAC, NOP, IAC, SB, 24, 1, IAC, SE})
                   + "end");
        QTRY_COMPARE(dataSpy.count(), 1);
        QCOMPARE(dataSpy.at(0).at(0).toString(), QStringLiteral("end"));
        QCOMPARE(doSpy.count(), 1);
        QCOMPARE(doSpy.at(0).at(0).toInt(), 1);
        QCOMPARE(willSpy.at(0).at(0).toInt(), 3);
        QCOMPARE(dontSpy.at(0).at(0).toInt(), 5);
        QCOMPARE(wontSpy.at(0).at(0).toInt(), 6);
        QCOMPARE(commandSpy.at(0).at(0).toInt(), 241);
        QCOMPARE(subSpy.at(0).at(0).toByteArray(), bytes({24, 1}));

        // The only bytes the server gets are the ones the owner sends: an answer of the
        // component would have gone out while parsing, before this byte.
        c.client.setDataToSend(QStringLiteral("x"));
        QVERIFY(c.raw.waitForBytes(1));
        QCOMPARE(c.raw.received, QByteArray("x"));
    }

    void sendsTextBytesAndRefusals()
    {
        Connected c;
        QVERIFY(c.open());
        c.client.setDataToSend(QStringLiteral("2ä"));
        c.client.sendBytes(bytes({0x1b, IAC}));
        c.client.setWontOption(1);
        const QByteArray expected = QByteArray("2\xc3\xa4") + bytes({0x1b, IAC, IAC}) + bytes({IAC, WONT, 1});
        QVERIFY(c.raw.waitForBytes(expected.size()));
        QCOMPARE(c.raw.received, expected);
    }

    // A handler that sends its answer from inside the event (the telnet window answers
    // WONT in its Do handler) works, and what it throws comes back as an error event.
    void answersFromInsideAnEventAndHandlerErrors()
    {
        Connected c;
        QVERIFY(c.open());
        QSignalSpy errorSpy(&c.client, &qv::TelnetClient::error);
        connect(&c.client, &qv::TelnetClient::doOption, &c.client, [&](int option) { c.client.setWontOption(option); });
        connect(&c.client, &qv::TelnetClient::willOption, &c.client,
                [](int) { throw qv::TelnetError(QStringLiteral("handler failed")); });
        c.raw.send(bytes({IAC, DO, 1, IAC, WILL, 3}));
        QVERIFY(c.raw.waitForBytes(3));
        QCOMPARE(c.raw.received, bytes({IAC, WONT, 1}));
        QTRY_COMPARE(errorSpy.count(), 1);
        QCOMPARE(errorSpy.at(0).at(0).toInt(), qv::TelnetClient::kHandlerError);
        QCOMPARE(errorSpy.at(0).at(1).toString(), QStringLiteral("handler failed"));
    }

    void failuresAndDisconnections()
    {
        qv::TelnetClient client;
        QVERIFY_THROWS_EXCEPTION(qv::TelnetError, client.setDataToSend(QStringLiteral("2")));
        QVERIFY_THROWS_EXCEPTION(qv::TelnetError, client.sendBytes("x"));

        // A port beyond 16 bits is refused, not cut to another port.
        client.setRemoteHost(QStringLiteral("127.0.0.1"));
        for (int port : {0, 65536, 116544}) {
            client.setRemotePort(port);
            QVERIFY_THROWS_EXCEPTION(qv::TelnetError, client.setConnected(true));
            QVERIFY(!client.isConnected());
        }

        // A refused connection is a connected event with a failure code and no
        // disconnected event.
        int closedPort = 0;
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            closedPort = probe.serverPort();
        }
        QSignalSpy connectedSpy(&client, &qv::TelnetClient::connected);
        QSignalSpy disconnectedSpy(&client, &qv::TelnetClient::disconnected);
        client.setRemoteHost(QStringLiteral("127.0.0.1"));
        client.setRemotePort(closedPort);
        client.setConnected(true);
        QVERIFY(connectedSpy.wait());
        QVERIFY(connectedSpy.at(0).at(0).toInt() != 0);
        QVERIFY(!connectedSpy.at(0).at(1).toString().isEmpty());
        QVERIFY(!client.isConnected());
        QCOMPARE(disconnectedSpy.count(), 0);

        // The server closing is an orderly disconnection.
        Connected c;
        QVERIFY(c.open());
        QSignalSpy closedSpy(&c.client, &qv::TelnetClient::disconnected);
        c.raw.peer->disconnectFromHost();
        QVERIFY(closedSpy.wait());
        QCOMPARE(closedSpy.at(0).at(0).toInt(), 0);
        QVERIFY(!c.client.isConnected());

        // So is the client's own close; it can connect again at once afterwards.
        Connected d;
        QVERIFY(d.open());
        QSignalSpy ownCloseSpy(&d.client, &qv::TelnetClient::disconnected);
        d.client.setConnected(false);
        QVERIFY(!d.client.isConnected());
        QTRY_COMPARE(ownCloseSpy.count(), 1);
        QCOMPARE(ownCloseSpy.at(0).at(0).toInt(), 0);
        d.connectedSpy.clear();
        d.client.setConnected(true);
        QVERIFY(d.raw.accept());
        QVERIFY(d.connectedSpy.wait());
        QCOMPARE(d.connectedSpy.at(0).at(0).toInt(), 0);
    }
};

QTEST_MAIN(TestTelnetClient)
#include "tst_telnetclient.moc"
