// The telnet window against a raw TCP server on loopback: what goes on the wire,
// the option refusal, the text area's rules and the docking.
#include "ltelnet.h"

#include "reporting.h"
#include "telnetclient.h"
#include "telnethost.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Byte sequences the server sends or expects; refusesEveryOption pairs kIacDo1 with its expected
// answer kIacWont1.
const QByteArray kIacDo1("\xff\xfd\x01", 3);
const QByteArray kIacWont1("\xff\xfc\x01", 3);
const QByteArray kIacWill3("\xff\xfb\x03", 3);

template <typename T>
T *child(const QObject *parent, const char *name)
{
    T *found = parent->findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no %s", name);
    return found;
}
QAction *action(const TFLTelnet *telnet, const char *name)
{
    return child<QAction>(telnet, name);
}

// Listens on loopback, keeps the last accepted connection in peer, and collects its bytes only
// while waitForTail polls.
struct RawServer
{
    QTcpServer server;
    QPointer<QTcpSocket> peer;
    QByteArray received;

    RawServer()
    {
        // Port 0 lets the system choose a free port, which port() reads back.
        server.listen(QHostAddress::LocalHost, 0);
        // The QPointer clears itself when the accepted socket is deleted, which waitForTail checks
        // before reading.
        QObject::connect(&server, &QTcpServer::newConnection, [this] { peer = server.nextPendingConnection(); });
    }
    int port() const { return server.serverPort(); }
    void send(const QByteArray &bytes)
    {
        peer->write(bytes);
        peer->flush();
    }
    // Everything received so far, once it ends with `tail`.
    bool waitForTail(const QByteArray &tail)
    {
        QElapsedTimer timer;
        timer.start();
        // Polls every 5 ms for up to 10 s and appends what arrived; received grows across calls,
        // so tests compare it with the whole expected stream.
        while (!received.endsWith(tail) && timer.elapsed() < 10000) {
            QTest::qWait(5);
            if (peer)
                received += peer->readAll();
        }
        return received.endsWith(tail);
    }
};

// Builds the host window against the raw server's port and keeps the recording reporter installed
// for the session's lifetime.
struct Session
{
    // Members are built in declaration order, so raw must come before host, whose initializer
    // reads raw's port.
    RawServer raw;
    TelnetHost host;
    qv::RecordingReporter reporter;
    // Declared after reporter, so it is built after it and destroyed before it.
    qv::ScopedReporter scope{&reporter};

    explicit Session(const QString &lineEnd = QStringLiteral("CR/LF"), const QString &exitText = QStringLiteral("q"))
        : host(QStringLiteral("127.0.0.1"), raw.port(), lineEnd, exitText)
    {}
    TFLTelnet *telnet() const { return host.telnet; }
    QPlainTextEdit *memo() const { return child<QPlainTextEdit>(host.telnet, "SMemoInOut"); }
    // The client must report a connection right after the trigger; the function then waits for the
    // accepted socket and for the enabled exit action, and returns false if either wait times out.
    bool connect()
    {
        action(telnet(), "ActVerbinden")->trigger();
        // The actions follow the connection at the next idle moment.
        return telnet()->ipwTelnet->isConnected() && QTest::qWaitFor([&] { return !raw.peer.isNull(); })
               && QTest::qWaitFor([&] { return action(telnet(), "ActExit")->isEnabled(); });
    }
};
} // namespace

class TestTelnetWindow : public QObject
{
    Q_OBJECT

private slots:
    void connectShowsItsLinesAndStatus()
    {
        Session s;
        QVERIFY(s.connect());
        // The text area shows two lines of its own before any data arrives.
        QCOMPARE(s.memo()->toPlainText(), QStringLiteral("Verbindungsaufbau 127.0.0.1... \nRequested 127.0.0.1\n"));
        QCOMPARE(s.telnet()->statusText(), QStringLiteral("Connected to: 127.0.0.1: %1").arg(s.raw.port()));
        // The line-end setting "CR/LF" becomes the two characters CR LF sent for Enter.
        QCOMPARE(s.telnet()->strSendForEnter, QStringLiteral("\r\n"));
        QTRY_VERIFY(action(s.telnet(), "ActTrennen")->isEnabled());
        QVERIFY(action(s.telnet(), "ActExit")->isEnabled());
        QVERIFY(!action(s.telnet(), "ActVerbinden")->isEnabled());

        // Received text goes in unchanged, its line ends as line breaks.
        s.raw.send(QStringLiteral("Menü\r\n9. - Quit\n\r\r\n").toUtf8());
        // The trailing "\n\r\r\n" gives two line breaks, and no CR is left in the text.
        QTRY_COMPARE(s.memo()->toPlainText(),
                     QStringLiteral("Verbindungsaufbau 127.0.0.1... \nRequested 127.0.0.1\nMenü\n9. - Quit\n\n"));
        // strDataIn keeps the received text.
        QCOMPARE(s.telnet()->strDataIn.isEmpty(), false);

        // The server's close: the status says so and the actions follow.
        s.raw.peer->disconnectFromHost();
        QTRY_VERIFY(s.telnet()->statusText().startsWith(QLatin1String("Disconnected: ")));
        QTRY_VERIFY(action(s.telnet(), "ActVerbinden")->isEnabled());
        QVERIFY(!action(s.telnet(), "ActExit")->isEnabled());
    }

    // Every DO is refused with WONT; WILL is only shown.
    void refusesEveryOption()
    {
        Session s;
        QVERIFY(s.connect());
        // WILL only changes the status line; received later holds exactly one WONT, so nothing was
        // sent back for the WILL.
        s.raw.send(kIacWill3);
        QTRY_COMPARE(s.telnet()->statusText(), QStringLiteral("SERVER: WILL OPTION 3"));
        s.raw.send(kIacDo1);
        QVERIFY(s.raw.waitForTail(kIacWont1));
        QCOMPARE(s.raw.received, kIacWont1);
        // The status line then reports the client's refusal.
        QTRY_COMPARE(s.telnet()->statusText(), QStringLiteral("CLIENT: WONT OPTION 1"));
    }

    // Keys go out one by one, Enter with an LF after it, and stay in the text area.
    void typedKeysAreSentAtOnce()
    {
        Session s;
        QVERIFY(s.connect());
        s.memo()->setFocus();
        // Each key is sent as soon as it is typed, before any Enter.
        QTest::keyClick(s.memo(), Qt::Key_2);
        QVERIFY(s.raw.waitForTail("2"));
        QTest::keyClick(s.memo(), Qt::Key_Return);
        QVERIFY(s.raw.waitForTail("2\r\n"));
        // Return goes out as strSendForEnter, CR LF here; the text area shows the typed "2" and a
        // line break after the connect lines.
        QCOMPARE(s.raw.received, QByteArray("2\r\n"));
        QVERIFY(s.memo()->toPlainText().endsWith(QLatin1String("127.0.0.1\n2\n")));
    }

    void keyWithoutConnectionIsShownAndKept()
    {
        Session s;
        // Without a connection a key raises one error message, yet the character stays in the text
        // area as a lowercase "x".
        QTest::keyClick(s.memo(), Qt::Key_X);
        QCOMPARE(s.reporter.messages.size(), 1);
        QCOMPARE(s.reporter.messages.at(0).icon, qv::MsgIcon::Error);
        QVERIFY(!s.reporter.messages.at(0).text.isEmpty());
        QCOMPARE(s.memo()->toPlainText(), QStringLiteral("x"));
    }

    // The exit list: bytes for "0x" tokens, each text token led by the line end so
    // that the console takes the token's last character as its command; a failing
    // token ends the list.
    void exitList_data()
    {
        QTest::addColumn<QString>("exitText");
        QTest::addColumn<QString>("lineEnd");
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("error");
        QTest::newRow("default") << "q"
                                 << "CR/LF" << QByteArray("\r\nq") << "";
        QTest::newRow("byte then text") << "0x1B,q"
                                        << "CR/LF" << QByteArray("\x1b\r\nq") << "";
        QTest::newRow("line feed") << "q"
                                   << "LF" << QByteArray("\nq") << "";
        // The second token, a lone CR, is the same as the line end, and only one CR follows the 9
        // on the wire.
        QTest::newRow("token equal to the line end") << "9,\r"
                                                     << "CR" << QByteArray("\r9\r") << "";
        // Two empty tokens each send only the line end, giving "\r\r".
        QTest::newRow("empty tokens") << ","
                                      << "CR" << QByteArray("\r\r") << "";
        // "0x141" sends only its low byte, 0x41, which is "A", and no line end is put before a
        // byte token.
        QTest::newRow("low byte of a larger number") << "0x141"
                                                     << "CR/LF" << QByteArray("A") << "";
        // The parse error on "0xZZ" stops the list after "a", so "b" is never sent.
        QTest::newRow("bad number stops the list")
            << "a,0xZZ,b"
            << "CR/LF" << QByteArray("\r\na") << "'0xZZ' ist kein gültiger Integerwert";
    }
    void exitList()
    {
        QFETCH(QString, exitText);
        QFETCH(QString, lineEnd);
        QFETCH(QByteArray, wire);
        QFETCH(QString, error);
        Session s(lineEnd, exitText);
        QVERIFY(s.connect());
        action(s.telnet(), "ActExit")->trigger();
        // A marker after the list shows that nothing else was sent.
        s.telnet()->ipwTelnet->setDataToSend(QStringLiteral("#"));
        QVERIFY(s.raw.waitForTail("#"));
        // Comparing the whole stream shows that the exit list sent exactly these bytes before the
        // marker.
        QCOMPARE(s.raw.received, wire + "#");
        if (error.isEmpty()) {
            QVERIFY(s.telnet()->statusText().startsWith(QLatin1String("Connected to: ")));
        } else {
            // On a bad token the status line shows the error text, and the text area gains a line
            // "Exception: " followed by that text.
            QCOMPARE(s.telnet()->statusText(), error);
            QVERIFY(s.memo()->toPlainText().endsWith(QStringLiteral("\nException: ") + error + QLatin1Char('\n')));
        }
    }

    // Own lines clear a text area of more than 500 lines; received text does not.
    void fiveHundredLineRule()
    {
        Session s;
        QVERIFY(s.connect());
        s.memo()->clear();
        for (int i = 1; i <= 501; ++i)
            s.telnet()->WriteStringToMemoInOut(QStringLiteral("Zeile %1").arg(i));
        QCOMPARE(s.telnet()->memoLineCount(), 501);
        // Received text is appended without the check: the count goes to 502, past the limit.
        s.raw.send("empfangen");
        QTRY_VERIFY(s.memo()->toPlainText().endsWith(QLatin1String("empfangen")));
        QCOMPARE(s.telnet()->memoLineCount(), 502);
        // The next own line finds more than 500 lines, clears the area and then writes itself,
        // leaving only that line.
        s.telnet()->WriteStringToMemoInOut(QStringLiteral("eigene Zeile"));
        QCOMPARE(s.memo()->toPlainText(), QStringLiteral("eigene Zeile\n"));

        // At exactly 500 lines nothing is cleared.
        s.memo()->clear();
        for (int i = 1; i <= 500; ++i)
            s.telnet()->WriteStringToMemoInOut(QStringLiteral("Zeile %1").arg(i));
        s.telnet()->WriteStringToMemoInOut(QStringLiteral("eigene Zeile"));
        // With exactly 500 lines the own line is simply appended, giving 501, because only more
        // than 500 lines leads to a clear.
        QCOMPARE(s.telnet()->memoLineCount(), 501);
    }

    void emptyHostAndPort()
    {
        qv::RecordingReporter reporter;
        qv::ScopedReporter scope(&reporter);
        // Empty host and port 0: both faults are written to the text area, a single reporter error
        // quotes the empty port text, and nothing connects.
        TelnetHost host(QString(), 0);
        action(host.telnet, "ActVerbinden")->trigger();
        QCOMPARE(child<QPlainTextEdit>(host.telnet, "SMemoInOut")->toPlainText(),
                 QStringLiteral("Fehler: Host nicht deklariert\nFehler: Port nicht deklariert\n"));
        QCOMPARE(reporter.messages.size(), 1);
        QCOMPARE(reporter.messages.at(0).text, QStringLiteral("'' ist kein gültiger Integerwert"));
        QCOMPARE(reporter.messages.at(0).icon, qv::MsgIcon::Error);
        QVERIFY(!host.telnet->ipwTelnet->isConnected());
    }

    // A port outside 1-65535 is refused like letters, also where its low 16 bits would
    // name a port that listens.
    void portOutOfRange_data()
    {
        QTest::addColumn<int>("port");
        QTest::newRow("0") << 0;
        QTest::newRow("65536") << 65536;
        QTest::newRow("116544") << 116544;
    }
    void portOutOfRange()
    {
        QFETCH(int, port);
        qv::RecordingReporter reporter;
        qv::ScopedReporter scope(&reporter);
        QTcpServer lowBits;
        // Every port with nonzero low 16 bits gets a listener there, so a port cut down to 16 bits
        // would connect and be caught: 116544 minus 65536 is 51008.
        if (port & 0xFFFF)
            lowBits.listen(QHostAddress::LocalHost, quint16(port));
        // The host starts with a valid port, 23, and the edit is then overwritten with the value
        // under test.
        TelnetHost host(QStringLiteral("127.0.0.1"), 23);
        host.DBEdiPortTn->setText(QString::number(port));
        action(host.telnet, "ActVerbinden")->trigger();
        QCOMPARE(reporter.messages.size(), 1);
        QCOMPARE(reporter.messages.at(0).text, QStringLiteral("'%1' ist kein gültiger Integerwert").arg(port));
        QCOMPARE(reporter.messages.at(0).icon, qv::MsgIcon::Error);
        // A refused port writes nothing to the text area, unlike the empty port above.
        QVERIFY(child<QPlainTextEdit>(host.telnet, "SMemoInOut")->toPlainText().isEmpty());
        QVERIFY(!host.telnet->ipwTelnet->isConnected());
        // No connection reached the listener on the low bits.
        QVERIFY(!lowBits.hasPendingConnections());
    }

    // Docked as a page of PCClient or floating; closing the floating window docks it
    // back, and only with Tag set does a close free it.
    void docking()
    {
        TelnetHost host(QStringLiteral("127.0.0.1"), 23);
        QPointer<TFLTelnet> telnet = host.telnet;
        QVERIFY(telnet->isDocked());
        // Docked, the telnet window is the second page of PCClient, at index 1.
        QCOMPARE(host.PCClient->count(), 2);
        QCOMPARE(host.PCClient->tabText(1), QStringLiteral("Telnet"));

        // Floating removes the page, leaving one.
        action(telnet, "TBAusklappen")->trigger();
        QVERIFY(!telnet->isDocked());
        QVERIFY(telnet->isWindow());
        QCOMPARE(host.PCClient->count(), 1);
        // close on the floating window returns false and docks it back at the same index instead
        // of closing; the QPointer shows it still exists.
        QVERIFY(telnet->close() == false);
        QVERIFY(telnet);
        QVERIFY(telnet->isDocked());
        QCOMPARE(host.PCClient->indexOf(telnet), 1);

        // A double click switches between floating and docked.
        QTest::mouseDClick(telnet, Qt::LeftButton);
        QVERIFY(!telnet->isDocked());
        QTest::mouseDClick(telnet, Qt::LeftButton);
        QVERIFY(telnet->isDocked());

        // With Tag set, close succeeds, the window is deleted later, the global FLTelnet goes back
        // to null and the page is gone.
        telnet->Tag = 1;
        QVERIFY(telnet->close());
        QTRY_VERIFY(telnet.isNull());
        QCOMPARE(FLTelnet, nullptr);
        QCOMPARE(host.PCClient->count(), 1);
    }

    // The floating window's frame lies wholly on the screen, its title bar reachable;
    // floated again, it comes back where it last floated.
    void floatingWindowOnTheScreen()
    {
        TelnetHost host(QStringLiteral("127.0.0.1"), 23);
        QPointer<TFLTelnet> telnet = host.telnet;
        // availableGeometry leaves out the areas the system reserves, so the checks below use the
        // usable part of the screen.
        const QRect screen = host.window.screen()->availableGeometry();
        action(telnet, "TBAusklappen")->trigger();
        QVERIFY(telnet->isWindow());
        QTRY_VERIFY(telnet->isVisible());
        QVERIFY2(screen.contains(telnet->frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                          .arg(telnet->frameGeometry().x())
                                                                          .arg(telnet->frameGeometry().y())
                                                                          .arg(telnet->frameGeometry().width())
                                                                          .arg(telnet->frameGeometry().height())));
        // The first float is placed where floatingPlacement puts it when no last place is passed.
        QCOMPARE(telnet->frameGeometry().topLeft(),
                 ::floatingPlacement(host.window.frameGeometry(), telnet->frameGeometry().size(), screen).topLeft());

        // After a move and a close that docks it, the next float comes back at the moved spot.
        telnet->move(screen.topLeft() + QPoint(24, 36));
        const QPoint moved = telnet->frameGeometry().topLeft();
        QVERIFY(!telnet->close()); // docks back
        QVERIFY(telnet->isDocked());
        action(telnet, "TBAusklappen")->trigger();
        QTRY_VERIFY(telnet->isVisible());
        QCOMPARE(telnet->frameGeometry().topLeft(), moved);
    }

    void floatingPlacement_data()
    {
        QTest::addColumn<QRect>("owner");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRect>("last");
        QTest::addColumn<QPoint>("placed");
        // The owner's right edge is 100+900=1000, and 1000+600=1600 fits within 1920, so the frame
        // goes right of the owner at the owner's y of 50.
        QTest::newRow("right of the owner")
            << QRect(100, 50, 900, 660) << QSize(600, 400) << QRect() << QPoint(1000, 50);
        // On the right, 1900+600 would pass 1920, so the frame goes left: 1000-600=400.
        QTest::newRow("left when the right is full")
            << QRect(1000, 50, 900, 660) << QSize(600, 400) << QRect() << QPoint(400, 50);
        // The right edge is 895; y would be -20 and is raised to 0 so that the title bar lies on
        // the screen.
        QTest::newRow("the owner high up: the title bar on the screen")
            << QRect(-5, -20, 900, 660) << QSize(600, 400) << QRect() << QPoint(895, 0);
        // The right side needs 1600+700, more than 1920, and the left needs 400-700, less than 0,
        // so the frame sits over the owner, offset by 40,40 to 440,140.
        QTest::newRow("no room beside: over the owner")
            << QRect(400, 100, 1200, 900) << QSize(700, 500) << QRect() << QPoint(440, 140);
        // The right edge 1900 leaves no room; on the left 1500-900=600 fits, and y is moved up
        // from 900 to 1080-600=480.
        QTest::newRow("left, moved up to fit")
            << QRect(1500, 900, 400, 170) << QSize(900, 600) << QRect() << QPoint(600, 480);
        // Neither side fits 1300 wide, and over the owner it would overflow, so it is pushed to
        // 1920-1300=620 and 1080-600=480.
        QTest::newRow("no room anywhere: pushed onto the screen")
            << QRect(1200, 700, 720, 380) << QSize(1300, 600) << QRect() << QPoint(620, 480);
        // A last place that fits on the screen is used as it is.
        QTest::newRow("where it last floated")
            << QRect(100, 50, 900, 660) << QSize(600, 400) << QRect(30, 600, 600, 400) << QPoint(30, 600);
        // The last place ends at 1800+600, past 1920, so the placement falls back to right of the
        // owner, as in the first row.
        QTest::newRow("last place now off the screen")
            << QRect(100, 50, 900, 660) << QSize(600, 400) << QRect(1800, 700, 600, 400) << QPoint(1000, 50);
    }
    void floatingPlacement()
    {
        QFETCH(QRect, owner);
        QFETCH(QSize, size);
        QFETCH(QRect, last);
        QFETCH(QPoint, placed);
        // Every row uses a 1920 by 1080 screen at the origin; each result keeps its size and lies
        // inside the screen.
        const QRect screen(0, 0, 1920, 1080);
        const QRect frame = ::floatingPlacement(owner, size, screen, last);
        QCOMPARE(frame.topLeft(), placed);
        QCOMPARE(frame.size(), size);
        QVERIFY(screen.contains(frame));
    }

    void umlautHelpers()
    {
        // Each umlaut shown becomes its vowel plus "e" and ß becomes "ss"; capitals give "Ae",
        // "Oe", "Ue".
        QCOMPARE(TFLTelnet::ReplaceUmlaute(QStringLiteral("Müller Größe ÄÖÜ")),
                 QStringLiteral("Mueller Groesse AeOeUe"));
        // CheckForUmlaute counts ß too, while the spelled-out form is not flagged.
        QVERIFY(TFLTelnet::CheckForUmlaute(QStringLiteral("Straße")));
        QVERIFY(!TFLTelnet::CheckForUmlaute(QStringLiteral("Strasse")));
    }
};

QTEST_MAIN(TestTelnetWindow)
#include "tst_ltelnet.moc"
