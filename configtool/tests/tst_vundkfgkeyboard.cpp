// VundKfg's main window as the keyboard meets it, on both engines: Esc in the text areas
// and elsewhere, the focus while console text arrives (a raw console on loopback), what
// the number edits take and store, and the labels that name the controls.
#include "kfgtestutil.h"

#include "dbtable.h"
#include "ltelnet.h"
#include "tablelayouts.h"
#include "telnetclient.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWindow>

using qv::DbTable;

namespace {

// A console on loopback that records every byte the telnet window sends.
struct RawConsole
{
    // Listens on a port the system picks, so runs never share a fixed port; connectTelnet types
    // that port number into the console settings.
    QTcpServer server;
    // Empty until the telnet window's connection is accepted, and cleared again if that socket is
    // destroyed; connectTelnet waits for it to be set, and send needs it set.
    QPointer<QTcpSocket> peer;
    // Grows with every byte read from the peer and is never cleared, so consoleReceived relies on
    // a trailing marker to know that everything sent earlier has arrived.
    QByteArray received;

    // Must be listening before the window connects; as a member it is built after the Kfg base and
    // before the Window constructor body calls start().
    RawConsole()
    {
        server.listen(QHostAddress::LocalHost, 0);
        // Each new connection replaces the peer, so only the most recent connection is recorded.
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            peer = server.nextPendingConnection();
            // The socket is the context object, so the read handler disconnects when that socket
            // goes away.
            QObject::connect(peer, &QTcpSocket::readyRead, peer, [this] { received += peer->readAll(); });
        });
    }
    // Only valid after connectTelnet returned true; flush pushes the bytes out without waiting for
    // the event loop to write them.
    void send(const QByteArray &bytes)
    {
        peer->write(bytes);
        peer->flush();
    }
};

// Selecting everything first makes the typed text replace the old value rather than add to it, and
// keyClicks sends one key event per character, so the edit judges each key as the administrator's
// keyboard would.
void typeInto(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

// The window with its tables open and the docked telnet window in front on "TCP/ IP".
struct Window : Kfg
{
    RawConsole console;

    // The telnet tab is brought to the front so that the telnet area is visible and can take the
    // focus in the tests.
    explicit Window(std::unique_ptr<qv::testing::TestDatabase> database) : Kfg(std::move(database))
    {
        start();
        control<QTabWidget>("PCMain")->setCurrentWidget(control("TSTcp"));
        control<QTabWidget>("PCClient")->setCurrentWidget(FLTelnet);
    }
    QPlainTextEdit *telnetArea() const { return control<QPlainTextEdit>("SMemoInOut"); }
    // Connects with the port typed into the console settings, not posted.
    bool connectTelnet()
    {
        // The port is only typed, not posted; the connect action therefore has to use the edit's
        // current text. The result is true only if the window reports a connection and the server
        // accepted it within qWaitFor's default five seconds.
        typeInto(control<QLineEdit>("DBEdiPortTn"), QString::number(console.server.serverPort()));
        FLTelnet->findChild<QAction *>(QStringLiteral("ActVerbinden"))->trigger();
        return FLTelnet->ipwTelnet->isConnected() && QTest::qWaitFor([&] { return !console.peer.isNull(); });
    }
    // Everything the console received, once a marker sent after it has arrived.
    QByteArray consoleReceived()
    {
        // The marker travels the same path as any earlier key, and TCP keeps order, so once it
        // arrives everything before it has too. With Esc sent earlier, received becomes "\x1b#"
        // and the result is "\x1b"; on timeout the prefixed text makes the failed comparison show
        // what did arrive.
        FLTelnet->ipwTelnet->setDataToSend(QStringLiteral("#"));
        if (!QTest::qWaitFor([&] { return console.received.endsWith('#'); }))
            return "(marker lost) " + console.received;
        return console.received.chopped(1);
    }
};
} // namespace

class TestVundKfgKeyboard : public QObject
{
    Q_OBJECT

private slots:
    // A multi-line text area keeps its Esc, the telnet area sending it once, connected or
    // not; from a single-line edit Esc still presses "Schliessen".
    void escape_data()
    {
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("closes");
        for (auto engine : qv::testing::allEngines()) {
            const QString name = qv::testing::engineName(engine) + QLatin1Char(' ');
            // An empty page leaves the window on the TCP page that the Window constructor already
            // selected, where the telnet area is shown.
            QTest::newRow(qPrintable(name + "telnet area, connected")) << engine << ""
                                                                       << "SMemoInOut" << true << false;
            QTest::newRow(qPrintable(name + "telnet area, not connected")) << engine << ""
                                                                           << "SMemoInOut" << false << false;
            QTest::newRow(qPrintable(name + "SQL memo")) << engine << "TSLdapSql"
                                                         << "DBMemoSQL" << false << false;
            QTest::newRow(qPrintable(name + "notes memo")) << engine << "TSNotizen"
                                                           << "DBMemoNotiz" << false << false;
            // The only row that expects the window to close; every other row expects Esc to stay
            // in its control.
            QTest::newRow(qPrintable(name + "single-line edit")) << engine << "TSLdapServer"
                                                                 << "DBEdiLdapPort" << false << true;
        }
    }
    void escape()
    {
        QFETCH(QString, page);
        QFETCH(QString, control);
        QFETCH(bool, connected);
        QFETCH(bool, closes);
        FRESH_DATABASE(test);
        Window w(std::move(test));
        if (connected)
            QVERIFY(w.connectTelnet());
        // Both tab levels are switched so that the memo or edit is visible, since a hidden widget
        // does not take the focus.
        if (!page.isEmpty()) {
            w.control<QTabWidget>("PCMain")->setCurrentWidget(w.control("TSLdap"));
            w.control<QTabWidget>("PCLdap")->setCurrentWidget(w.control(qPrintable(page)));
        }
        auto *target = w.control(qPrintable(control));
        target->setFocus();
        // Checked before the key, so that a focus that landed elsewhere cannot make Esc go to the
        // wrong control.
        QCOMPARE(w.form->focusWidget(), target);
        QTest::keyClick(target, Qt::Key_Escape);
        QCOMPARE(w.form->isVisible(), !closes);
        // Once the window is hidden there is no console or message state left to check.
        if (closes)
            return;
        if (connected) {
            // Exactly one Esc byte reached the console: Esc is sent once and does not also close
            // the window.
            QCOMPARE(w.consoleReceived(), QByteArray("\x1b"));
            QVERIFY(w.reporter.messages.isEmpty());
        } else if (control == QLatin1String("SMemoInOut")) {
            QCOMPARE(w.reporter.messages.size(), 1);
            QCOMPARE(w.reporter.messages[0].text, QStringLiteral("DataToSend: keine Verbindung"));
        } else {
            QVERIFY(w.reporter.messages.isEmpty());
        }
        // Esc left the data module's tables open and the telnet window pointer still set.
        QVERIFY(w.dm.TabLinkLdap->isOpen());
        QVERIFY(FLTelnet);
    }

    // Console text arriving while the administrator types in another edit of the window
    // leaves the keyboard there; from a control that takes no text the telnet area takes
    // it, and the next key goes to the console.
    void receivedTextAndTheFocus_data()
    {
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("keepsFocus");
        for (auto engine : qv::testing::allEngines()) {
            const QString name = qv::testing::engineName(engine) + QLatin1Char(' ');
            // Each row names a widget that takes the focus before the console text arrives; only
            // the button row expects the telnet area to take the focus.
            QTest::newRow(qPrintable(name + "console port edit")) << engine << "DBEdiPortTcp" << true;
            QTest::newRow(qPrintable(name + "accepted addresses memo")) << engine << "DBMemoAccIpToReceive" << true;
            QTest::newRow(qPrintable(name + "button")) << engine << "BtnUebernehmen" << false;
        }
    }
    void receivedTextAndTheFocus()
    {
        QFETCH(QString, control);
        QFETCH(bool, keepsFocus);
        FRESH_DATABASE(test);
        Window w(std::move(test));
        QVERIFY(w.connectTelnet());
        QWidget *target = w.control(qPrintable(control));
        target->setFocus();
        // The line ends in CR LF as console output does; the wait below covers its arrival, which
        // is asynchronous.
        w.console.send("LDAP-Server: Trace LDAP aktiviert\r\n");
        QTRY_VERIFY(w.telnetArea()->toPlainText().contains(QLatin1String("Trace LDAP aktiviert")));
        QCOMPARE(w.form->focusWidget(), keepsFocus ? target : w.telnetArea());

        // The key goes to whichever widget holds the focus now, so the same line covers both
        // outcomes.
        QTest::keyClick(w.form->focusWidget(), Qt::Key_7);
        // If the focus stayed in the edit or memo, the console gets nothing; after the button row
        // the telnet area sends "7".
        QCOMPARE(w.consoleReceived(), keepsFocus ? QByteArray() : QByteArray("7"));
        // The edit held "23" with the caret at its end, so the "7" is appended and gives "237";
        // the memo started empty and shows "7".
        if (auto *edit = qobject_cast<QLineEdit *>(target))
            QCOMPARE(edit->text(), QStringLiteral("237"));
        if (auto *memo = qobject_cast<QPlainTextEdit *>(target))
            QCOMPARE(memo->toPlainText(), QStringLiteral("7"));
        QVERIFY(w.reporter.messages.isEmpty());
    }

    // What a number edit takes of the typed keys, what it then shows and what
    // "Übernehmen" stores; a text out of the field's range is refused with a message
    // that names the field, before anything is written.
    void numberEdits_data()
    {
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("stored");
        // An empty message means none is expected; "NULL" in stored stands for a null database
        // value, as mapped when the value is compared.
        QTest::addColumn<QString>("message");
        // MaxRetval takes the whole signed 32-bit range, while HoldConnection starts at 0; the
        // message quotes the text that was refused.
        const QString maxRetval = QStringLiteral("'%1' ist kein gültiger Wert für das Feld 'MaxRetval'. "
                                                 "Erlaubt sind ganze Zahlen von -2147483648 bis 2147483647.");
        const QString hold = QStringLiteral("'%1' ist kein gültiger Wert für das Feld 'HoldConnection'. "
                                            "Erlaubt sind ganze Zahlen von 0 bis 2147483647.");
        for (auto engine : qv::testing::allEngines()) {
            const QString name = qv::testing::engineName(engine) + QLatin1Char(' ');
            // A lone minus is not a number, so the edit shows nothing and the field is stored as
            // NULL.
            QTest::newRow(qPrintable(name + "lone minus"))
                << engine << "DBEdiMaxRecords" << configdb::field::kMaxRetval << "-"
                << ""
                << "NULL"
                << "";
            QTest::newRow(qPrintable(name + "negative"))
                << engine << "DBEdiMaxRecords" << configdb::field::kMaxRetval << "-5"
                << "-5"
                << "-5"
                << "";
            QTest::newRow(qPrintable(name + "letter"))
                << engine << "DBEdiMaxRowCount" << configdb::field::kMaxRowCount << "12a"
                << "12"
                << "12"
                << "";
            QTest::newRow(qPrintable(name + "leading zeros"))
                << engine << "DBEdiDelay" << configdb::field::kDelayRetval << "007"
                << "7"
                << "7"
                << "";
            // The last digit would overflow 32 bits and is refused: the edit keeps "214748364",
            // which is then stored, and the message quotes the full text "2147483648".
            QTest::newRow(qPrintable(name + "one above 32 bits"))
                << engine << "DBEdiMaxRecords" << configdb::field::kMaxRetval << "2147483648"
                << "214748364"
                << "214748364" << maxRetval.arg("2147483648");
            QTest::newRow(qPrintable(name + "ten nines"))
                << engine << "DBEdiHoldConnection" << configdb::field::kHoldConnection << "9999999999"
                << "999999999"
                << "999999999" << hold.arg("9999999999");
            // For a field whose minimum is 0 the minus key itself is refused, so the message
            // quotes "-", the following "1" is taken and 1 is stored.
            QTest::newRow(qPrintable(name + "below the minimum"))
                << engine << "DBEdiHoldConnection" << configdb::field::kHoldConnection << "-1"
                << "1"
                << "1" << hold.arg("-");
            QTest::newRow(qPrintable(name + "empty"))
                << engine << "DBEdiMaxRowCount" << configdb::field::kMaxRowCount << ""
                << ""
                << "NULL"
                << "";
        }
    }
    void numberEdits()
    {
        QFETCH(QString, control);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QString, stored);
        QFETCH(QString, message);
        KFG_FIXTURE(kfg);
        kfg.start();
        const QByteArray fieldName = field.toLatin1();
        // Every field tested starts at 0 in the store, so any change made through the edit shows
        // up in the stored value.
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, fieldName.constData()).toString(), QStringLiteral("0"));
        kfg.control<QTabWidget>("PCLdap")->setCurrentWidget(kfg.control("TSLdapDatenbank"));
        auto *edit = kfg.control<QLineEdit>(qPrintable(control));
        typeInto(edit, typed);
        // With nothing to type, Delete removes the selected old value, leaving the edit empty.
        if (typed.isEmpty())
            QTest::keyClick(edit, Qt::Key_Delete);
        if (message.isEmpty()) {
            QVERIFY(kfg.reporter.messages.isEmpty());
        } else {
            QCOMPARE(kfg.reporter.messages.size(), 1);
            QCOMPARE(kfg.reporter.messages[0].text, message);
            QCOMPARE(kfg.reporter.messages[0].icon, qv::MsgIcon::Error);
        }
        // Leaving the edit, as a click on "Übernehmen" does.
        kfg.control<QPushButton>("BtnUebernehmen")->setFocus();
        // The shown text is checked before and after the click, so storing must not rewrite what
        // the edit shows.
        QCOMPARE(edit->text(), shown);
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        // Browse after the click means the record was posted and is no longer being edited.
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Browse);
        const QVariant value = kfg.stored(configdb::kMLinkLdap, fieldName.constData());
        QCOMPARE(value.isNull() ? QStringLiteral("NULL") : value.toString(), stored);
        QCOMPARE(edit->text(), shown);
        // Storing adds no message of its own; only the refusal during typing counts.
        QCOMPARE(kfg.reporter.messages.size(), message.isEmpty() ? 0 : 1);
    }

    // The window has a caption, minimize and close but no maximize, and a fixed size,
    // whatever the window manager would offer by default.
    void windowFlags()
    {
        // The flags do not depend on the engine, so one SQLite database is enough for this check.
        Kfg kfg(qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite));
        kfg.start(false);
        const Qt::WindowFlags flags = kfg.form->windowFlags();
        QVERIFY(flags & Qt::CustomizeWindowHint);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(flags & Qt::WindowFullscreenButtonHint));
        // The same flags must reach the native window, not just the widget.
        QCOMPARE(kfg.form->windowHandle()->flags(), flags);
        // Equal minimum and maximum sizes are what make the size fixed, on both the widget and its
        // native window.
        QCOMPARE(kfg.form->minimumSize(), kfg.form->maximumSize());
        QCOMPARE(kfg.form->windowHandle()->minimumSize(), kfg.form->windowHandle()->maximumSize());
    }

    // Buttons that show a glyph or an image are announced by what they do: the hint's
    // words.
    void accessibleNames_data()
    {
        // An empty navigator name means the button is looked up directly under the main window.
        QTest::addColumn<QString>("navigator");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("name");
        QTest::newRow("TBInfo") << ""
                                << "TBInfo"
                                << "Info";
        const QList<QPair<const char *, const char *>> buttons{
            {"First", "Erster Datensatz"},    {"PriorPage", "Vorherige Seite"},    {"Prior", "Vorheriger Datensatz"},
            {"Next", "Nächster Datensatz"},   {"NextPage", "Nächste Seite"},       {"Last", "Letzter Datensatz"},
            {"Insert", "Datensatz einfügen"}, {"Delete", "Datensatz löschen"},     {"Edit", "Datensatz bearbeiten"},
            {"Post", "Datensatz speichern"},  {"Cancel", "Bearbeitung abbrechen"}, {"Refresh", "Daten aktualisieren"}};
        // Each of the four navigators gets all twelve buttons, giving 48 rows besides TBInfo.
        for (const char *navigator :
             {"DBNavigator", "cxGridIpAccLocalNavigator", "cxGridLocalKfgNavigator", "cxGridRequestNavigator"})
            for (const auto &[button, name] : buttons)
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(navigator), QLatin1String(button))))
                    << navigator << button << QString::fromUtf8(name);
    }
    void accessibleNames()
    {
        QFETCH(QString, navigator);
        QFETCH(QString, button);
        QFETCH(QString, name);
        Kfg kfg(qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite));
        kfg.start(false);
        QWidget *parent = navigator.isEmpty() ? kfg.form.get() : kfg.control(qPrintable(navigator));
        auto *target = parent->findChild<QAbstractButton *>(button);
        QVERIFY(target);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(target);
        QVERIFY(accessible);
        // The accessible name and the tooltip must hold the same words.
        QCOMPARE(accessible->text(QAccessible::Name), name);
        QCOMPARE(target->toolTip(), name);
    }

    // Every label of the window names its control, so that a screen reader announces the
    // control by its label and not by its group's caption. An item view and a check box
    // keep their own names.
    void labelsNameTheirControls_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("namedByLabel");
        // Each pair is a label and the control it names; all 19 are checked for both buddy and
        // accessible name.
        const char *named[][2] = {
            {"LabProfil", "DBEdiProfil"},
            {"LabLdapPort", "DBEdiLdapPort"},
            {"LabConfigSettings", "DBEdiConfigSettings"},
            {"LabIpToVerify", "EdiIpToVerify"},
            {"LabSSLStartMode", "DBCBSSLStartMode"},
            {"LabCertStoreType", "DBCBCertStoreType"},
            {"LabSSLCertStore", "DBCBSSLCertStore"},
            {"LabCertStorePassword", "DBEdiCertStorePassword"},
            {"LabSSLCertSubject", "DBEdiSSLCertSubject"},
            {"LabHoldConnection", "DBEdiHoldConnection"},
            {"LabMaxRowCount", "DBEdiMaxRowCount"},
            {"LabDelay", "DBEdiDelay"},
            {"LabMaxRecords", "DBEdiMaxRecords"},
            {"LabNotizInfo", "DBMemoNotiz"},
            {"LabPortTcp", "DBEdiPortTcp"},
            {"LabServerTn", "DBEdiServerTn"},
            {"LabPortTn", "DBEdiPortTn"},
            {"LabEingabe", "DBCBEingabe"},
            {"LabSendForExit", "DBEdiSendForExit"},
        };
        for (const auto &pair : named)
            QTest::newRow(pair[1]) << pair[0] << pair[1] << true;
        // These three rows check only the buddy, because an item view or check box keeps its own
        // accessible name.
        QTest::newRow("ListBoxAttributes") << "LabAuswahlAttribute"
                                           << "ListBoxAttributes" << false;
        QTest::newRow("ListBoxDbFields") << "LabAuswahlDbFeld"
                                         << "ListBoxDbFields" << false;
        QTest::newRow("DBCBVundSearch") << "LabSuche"
                                        << "DBCBVundSearch" << false;
    }
    void labelsNameTheirControls()
    {
        QFETCH(QString, label);
        QFETCH(QString, control);
        QFETCH(bool, namedByLabel);
        Kfg kfg(qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite));
        kfg.start(false);
        auto *caption = kfg.control<QLabel>(qPrintable(label));
        QWidget *target = kfg.control(qPrintable(control));
        // Every row, including the last three, requires the label's buddy to be this exact
        // control.
        QCOMPARE(caption->buddy(), target);
        if (!namedByLabel)
            return;
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(target);
        QVERIFY(accessible);
        // The accessible name must equal the label's text exactly, so that a screen reader reads
        // the label rather than the caption of the group around it.
        QCOMPARE(accessible->text(QAccessible::Name), caption->text());
    }
};

// The test class is declared in this .cpp file, so its moc output is included here; QTEST_MAIN
// creates the application object and runs every private slot.
QTEST_MAIN(TestVundKfgKeyboard)
#include "tst_vundkfgkeyboard.moc"
