// The console port of the running VundSrv program, over real sockets, once per
// database engine.
#include "tablelayouts.h"
#include "vundsrvrunner.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

using qv::DbDatabase;

namespace {

// A trace line is a time stamp hh:mm:ss:zzz, one space, the text and CR LF. The $ after \r\n means
// only a complete line matches: "08:15:30:042 IP akzeptiert\r\n" gives "IP akzeptiert".
const QRegularExpression traceLine(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d (.*)\r\n$"));

// "hh:mm:ss:zzz text\r\n" -> text, or a null string when the bytes are no trace line.
QString traceText(const QByteArray &line)
{
    // Decoded as UTF-8 because trace texts carry umlauts, as in "gültig mit Maske".
    const auto m = traceLine.match(QString::fromUtf8(line));
    return m.hasMatch() ? m.captured(1) : QString();
}

// Takes one line (with its CR LF) from the client's buffer, waiting for it.
QByteArray takeLine(TestClient &c)
{
    // Only the first line is removed, so later lines stay for the next call. If the wait ends with
    // no CR LF, nothing is taken, and the empty result ends the callers' loops or fails their
    // compares.
    const QByteArray data = c.readUntil("\r\n");
    const int end = int(data.indexOf("\r\n"));
    return end < 0 ? QByteArray() : c.take(end + 2);
}

// The greeting of a listening LDAP server, taken off the buffer; the menu stays.
QByteArray takeGreeting(TestClient &c)
{
    // Cuts at "1. - Menue anzeigen", the menu's first item. If the wait ended without it, the
    // result is empty and nothing is taken.
    const QByteArray all = c.readUntil("9. - Quit\n\r\r\n");
    const int menu = int(all.indexOf("1. - Menue anzeigen"));
    return menu < 0 ? QByteArray() : c.take(menu);
}

// A bind request for a message id below 128.
QByteArray bindRequest(int messageId)
{
    // The id is one byte between two fixed pieces of 4 and 9 bytes, giving a 14-byte request.
    return QByteArray("\x30\x0c\x02\x01", 4) + char(messageId) + QByteArray("\x60\x07\x02\x01\x03\x04\x00\x80\x00", 9);
}
}

class TestConsole : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<VundSrvRunner> srv;

    // By default a test begins once the LDAP listener reports its start.
    // greetingWithoutLdapListener waits for the console's start line instead, because its LDAP
    // listener never starts. On failure, the program's standard error goes to the test log.
    bool startService(const QString &readyLine = QStringLiteral("LDAP-Server: Gestartet auf Port"))
    {
        if (!srv->start(readyLine)) {
            qWarning("VundSrv did not start: %s", srv->standardError().constData());
            return false;
        }
        return true;
    }
    bool connectConsole(TestClient &c)
    {
        // Succeeds only once the greeting and the whole menu have arrived. Both stay buffered, so
        // callers that need an empty buffer take them off first.
        return c.connectTo(srv->consolePort()) && !c.readUntil("9. - Quit\n\r\r\n").isEmpty();
    }

private slots:
    void initTestCase_data() { qv::testing::addEngineRows(); }

    void init()
    {
        QFETCH_GLOBAL(DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        srv = std::make_unique<VundSrvRunner>(engine);
        QVERIFY2(srv->isValid(), qPrintable(srv->errorText()));
    }

    void cleanup()
    {
        // The runner is null when init skipped the engine row before building it.
        if (srv)
            srv->stop();
        srv.reset();
    }

    void greetingAndMenuByteForByte()
    {
        QVERIFY(startService());
        TestClient c;
        QVERIFY(c.connectTo(srv->consolePort()));
        const QByteArray greeting = takeGreeting(c);
        // The port comes from the runner, and "Sekunden?" admits both "Sekunde" and "Sekunden", so
        // the greeting matches at any uptime.
        const QRegularExpression form(QStringLiteral("^Verbunden mit Quorvalis® VUND-Server, lauscht auf Port: %1\r\n"
                                                     "- gestartet am: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\r\n"
                                                     "- in Betrieb: \\d+ Sekunden?\r\n"
                                                     "\r\n$")
                                          .arg(srv->ldapPort()));
        QVERIFY2(form.match(QString::fromUtf8(greeting)).hasMatch(), greeting.constData());
        QVERIFY(greeting.contains("Quorvalis\xc2\xae VUND")); // UTF-8 on the wire
        QCOMPARE(c.readBytes(menuBytes().size()), menuBytes());
        // The history can lag behind the socket, so this first check polls.
        QTRY_VERIFY(srv->history().contains("TCP-Server: Akzeptiert"));
        QVERIFY(srv->history().contains("TCP-Server: Verbindungsanfrage von 127.0.0.1"));
    }

    void traceSwitchReachesEveryClient()
    {
        QVERIFY(startService());
        TestClient a, b;
        QVERIFY(connectConsole(a));
        QVERIFY(connectConsole(b));
        // Both buffers are emptied so that each next line is the trace answer to the switch.
        a.take(a.buffered().size());
        b.take(b.buffered().size());

        a.send("2");
        QCOMPARE(traceText(takeLine(a)), QString("2. - [ON]Trace LDAP"));
        // b sent nothing, yet it receives the same line: the switch's confirmation reaches every
        // console client.
        QCOMPARE(traceText(takeLine(b)), QString("2. - [ON]Trace LDAP"));
        QVERIFY(srv->waitForHistory("LDAP-Server: Trace LDAP aktiviert"));

        // Switching off: the confirmation still goes out through the trace.
        b.send("2");
        QCOMPARE(traceText(takeLine(a)), QString("2. - [OFF]Trace LDAP"));
        QCOMPARE(traceText(takeLine(b)), QString("2. - [OFF]Trace LDAP"));
        QVERIFY(srv->waitForHistory("LDAP-Server: Trace LDAP deaktiviert"));
    }

    void onlyTheLastCharacterCounts_data()
    {
        QTest::addColumn<QByteArray>("piece");
        QTest::addColumn<bool>("switchesLdapTrace");
        // Only the last byte of a piece counts: "2\r\n" ends in LF and switches nothing, while
        // "x2" ends in 2 and switches the LDAP trace. Capital M and Q do not act as the menu and
        // quit commands.
        QTest::newRow("2 with its line end") << QByteArray("2\r\n") << false;
        QTest::newRow("x2 acts as 2") << QByteArray("x2") << true;
        QTest::newRow("capital M") << QByteArray("M") << false;
        QTest::newRow("capital Q") << QByteArray("Q") << false;
        QTest::newRow("unknown command") << QByteArray("5") << false;
        QTest::newRow("n: night-shift switch, no answer") << QByteArray("n") << false;
    }
    void onlyTheLastCharacterCounts()
    {
        QFETCH(QByteArray, piece);
        QFETCH(bool, switchesLdapTrace);
        QVERIFY(startService());
        TestClient c;
        QVERIFY(connectConsole(c));
        c.take(c.buffered().size());

        c.send(piece);
        if (switchesLdapTrace)
            QCOMPARE(traceText(takeLine(c)), QString("2. - [ON]Trace LDAP"));
        // The menu asked for next is the first thing to come back: nothing was answered before it.
        c.send("m");
        // The menu's trace state must match whether the piece switched the LDAP trace.
        QCOMPARE(c.readBytes(menuBytes().size()), menuBytes(switchesLdapTrace));
        // The connection is still open, so no piece, capital Q included, ended the session.
        QVERIFY(c.isOpen());
    }

    void quitClosesAfterOneSecond_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("9") << QByteArray("9");
        QTest::newRow("q") << QByteArray("q");
    }
    void quitClosesAfterOneSecond()
    {
        QFETCH(QByteArray, command);
        QVERIFY(startService());
        TestClient c;
        QVERIFY(connectConsole(c));
        c.take(c.buffered().size());
        QElapsedTimer clock;
        clock.start();
        c.send(command);
        // The farewell line begins with a CR. The socket closes about one second later; the 950 ms
        // bound leaves room for timer slack.
        QCOMPARE(takeLine(c), QByteArray("\rVerbindung mit Quorvalis VUND-Server wird getrennt ...\r\n"));
        QVERIFY(c.waitForClose(5000));
        QVERIFY2(clock.elapsed() >= 950, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(srv->waitForHistory("TCP-Server: Verbindung getrennt"));
    }

    void ldapClientIsAnsweredDuringTheQuitWait()
    {
        QVERIFY(startService());
        TestClient console;
        QVERIFY(connectConsole(console));
        console.send("9");
        // From here the console waits its one second before closing.
        QVERIFY(console.readUntil("wird getrennt ...\r\n").contains("wird getrennt"));
        QElapsedTimer clock;
        clock.start();

        TestClient ldap;
        QVERIFY(ldap.connectTo(srv->ldapPort()));
        ldap.send(bindRequest(1));
        // The answer is compared as a fixed 14-byte sequence and must arrive within 900 ms, before
        // the console's wait is over.
        QCOMPARE(ldap.readBytes(14), QByteArray("\x30\x0c\x02\x01\x01\x61\x07\x0a\x01\x00\x04\x00\x04\x00", 14));
        QVERIFY2(clock.elapsed() < 900, "the LDAP answer waited for the console");
        QVERIFY(console.isOpen());
        // The console was still open during the LDAP exchange and closes only afterwards.
        QVERIFY(console.waitForClose(5000));
    }

    void lastClientLeavingSwitchesOnlyTheLdapTraceOff()
    {
        QVERIFY(startService());
        TestClient a;
        QVERIFY(connectConsole(a));
        a.take(a.buffered().size());
        // Switches 2, 3 and 4 each answer with a trace line, which must parse.
        for (const char *command : {"2", "3", "4"}) {
            a.send(command);
            QVERIFY(!traceText(takeLine(a)).isEmpty());
        }
        a.close();
        QVERIFY(srv->waitForHistory("TCP-Server: Verbindung getrennt"));

        TestClient b;
        QVERIFY(b.connectTo(srv->consolePort()));
        takeGreeting(b);
        // The new client's menu must equal menuBytes(false, true, true), the state left once the
        // last client has gone.
        QCOMPARE(b.readBytes(menuBytes(false, true, true).size()), menuBytes(false, true, true));
    }

    void traceReachesTheRemainingClient()
    {
        QVERIFY(startService());
        TestClient a, b;
        QVERIFY(connectConsole(a));
        QVERIFY(connectConsole(b));
        b.take(b.buffered().size());
        a.send("2");
        QCOMPARE(traceText(takeLine(b)), QString("2. - [ON]Trace LDAP"));
        a.close();
        QVERIFY(srv->waitForHistory("TCP-Server: Verbindung getrennt"));

        // A trace line of the LDAP listener, with only b left to see it.
        TestClient ldap;
        QVERIFY(ldap.connectTo(srv->ldapPort()));
        // A bare TCP connect, with no request sent, already produces the connection request's
        // trace line.
        QCOMPARE(traceText(takeLine(b)), QString("OnConnectionRequest() IP: 127.0.0.1"));
    }

    void refusedByANonEmptyAddressList()
    {
        QVERIFY(srv->setField(configdb::kMLinkTcp, configdb::field::kAccIpToReceive, "10.1.2.3\r\n192.168.0.9\r\n"));
        QVERIFY(startService());
        TestClient c;
        QVERIFY(c.connectTo(srv->consolePort()));
        QVERIFY(c.waitForClose(5000));
        // A refused client gets no greeting: the socket closes with nothing sent.
        QVERIFY(c.buffered().isEmpty());
        QVERIFY(srv->waitForHistory("TCP-Server: Abgewiesen"));
        const QStringList h = srv->history();
        // The refusal follows directly on the connection request in the history.
        QCOMPARE(h.at(h.indexOf("TCP-Server: Abgewiesen") - 1),
                 QString("TCP-Server: Verbindungsanfrage von 127.0.0.1"));
    }

    void restartRereadsTheConsoleSettings()
    {
        QVERIFY(startService());
        TestClient c;
        QVERIFY(connectConsole(c));
        c.take(c.buffered().size());
        // Only the restart brings the changed list into force.
        QVERIFY(srv->setField(configdb::kMLinkTcp, configdb::field::kAccIpToReceive, "10.1.2.3"));
        QElapsedTimer clock;
        clock.start();
        c.send("8");
        QCOMPARE(takeLine(c), QByteArray("\rNach Restart ist ein neuer Verbindungsaufbau erforderlich!\r\n"));
        QCOMPARE(takeLine(c), QByteArray("Verbindung mit Quorvalis VUND-Server wird getrennt ...\r\n"));
        QVERIFY(c.waitForClose(6000));
        // The socket closes no sooner than two seconds after command 8. The console's second start
        // line comes about a second later still. Both bounds leave 50 ms of slack.
        QVERIFY2(clock.elapsed() >= 1950, qPrintable(QString::number(clock.elapsed())));
        // Waits for the second occurrence of the start line; the first came from startService().
        QVERIFY(srv->waitForHistory("TCP-Server: Gestartet auf Port", 2));
        QVERIFY2(clock.elapsed() >= 2950, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(srv->history().contains("TCP-Server: Restart ..."));

        TestClient refused;
        QVERIFY(refused.connectTo(srv->consolePort()));
        QVERIFY(refused.waitForClose(5000));
        QVERIFY(srv->waitForHistory("TCP-Server: Abgewiesen"));
    }

    void nonNumericPortAtRestartLeavesTheConsoleOff()
    {
        QVERIFY(startService());
        TestClient c;
        QVERIFY(connectConsole(c));
        QVERIFY(srv->setField(configdb::kMLinkTcp, configdb::field::kPort, "x23"));
        c.send("8");
        QVERIFY(c.waitForClose(6000));
        QVERIFY(srv->waitForHistory("'x23' ist kein gültiger Integerwert"));
        const QStringList h = srv->history();
        // From the restart on, the history ends in these three lines: the bad port stops the
        // restart before any start line.
        QCOMPARE(h.mid(h.indexOf("TCP-Server: Restart ...")),
                 (QStringList{"TCP-Server: Restart ...", "TCP-Server: Lese Konfiguration ...",
                              "'x23' ist kein gültiger Integerwert"}));
        TestClient again;
        // No console listener is running, so the connect itself fails.
        QVERIFY(!again.connectTo(srv->consolePort()));
    }

    // The confirmation comes when the restart has ended, after its pause and its start
    // lines; the console serves others meanwhile.
    void restartLdapConfirmsWhenTheRestartHasEnded()
    {
        QVERIFY(startService());
        TestClient c;
        QVERIFY(connectConsole(c));
        c.send("2");
        // The LDAP trace must be on for the restart's lines to reach c.
        c.readUntil("2. - [ON]Trace LDAP\r\n");
        c.take(c.buffered().size());
        QElapsedTimer clock;
        clock.start();
        c.send("7");
        QCOMPARE(takeLine(c), QByteArray("\rRestart LDAP-Server ...\r\n"));
        QCOMPARE(traceText(takeLine(c)), QString("LDAP-Server: Restart ..."));

        TestClient other;
        QVERIFY(connectConsole(other));
        // A second console client is served within 1.5 s while the restart is still running.
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!c.buffered().contains("erfolgreich"));

        QStringList traces;
        QByteArray line;
        // Collects trace lines until the confirmation. An empty takeLine() also ends the loop, and
        // the compare below then fails.
        while (!(line = takeLine(c)).isEmpty() && !line.startsWith("Restart LDAP-Server erfolgreich"))
            traces << traceText(line);
        QCOMPARE(line, QByteArray("Restart LDAP-Server erfolgreich\r\n"));
        // The confirmation comes only after the restart's pause of about two seconds.
        QVERIFY2(clock.elapsed() >= 1950, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(traces.value(0), QString("LDAP-Server: Lese Konfiguration ..."));
        QCOMPARE(traces.last(), QStringLiteral("LDAP-Server: Gestartet auf Port %1").arg(srv->ldapPort()));
        QVERIFY(srv->waitForHistory("LDAP-Server: Gestartet auf Port", 2));
        // Only the client that sent 7 receives the confirmation.
        QVERIFY(!other.buffered().contains("erfolgreich"));
    }

    void nonNumericPortLeavesTheConsoleOff()
    {
        QVERIFY(srv->setField(configdb::kMLinkTcp, configdb::field::kPort, "abc"));
        // startService() still succeeds because it waits for the LDAP listener's start line, not
        // the console's.
        QVERIFY(startService());
        const QStringList h = srv->history();
        const int read = int(h.indexOf("TCP-Server: Lese Konfiguration ..."));
        QVERIFY(read >= 0);
        // The error line comes right after the configuration read, and no console start line
        // follows it.
        QCOMPARE(h.value(read + 1), QString("'abc' ist kein gültiger Integerwert"));
        QVERIFY(h.filter("TCP-Server: Gestartet").isEmpty());
        TestClient c;
        QVERIFY(!c.connectTo(srv->consolePort()));
    }

    void greetingWithoutLdapListener()
    {
        // Only the LDAP port is bad here, so the console starts while the LDAP listener does not.
        QVERIFY(srv->setField(configdb::kMLinkLdap, configdb::field::kPort, "abc"));
        QVERIFY(startService("TCP-Server: Gestartet auf Port"));
        QVERIFY(srv->waitForHistory("'abc' ist kein gültiger Integerwert"));
        TestClient c;
        QVERIFY(c.connectTo(srv->consolePort()));
        // Without an LDAP listener, the greeting is a single line naming the failure, with no
        // port, start time or uptime, and the menu follows directly.
        const QByteArray expected =
            "Verbunden mit Quorvalis\xc2\xae VUND-Server - Fehler: NOT listening!\r\n" + menuBytes();
        QCOMPARE(c.readBytes(expected.size()), expected);
    }
};

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
