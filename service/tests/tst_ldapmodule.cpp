// The LDAP listener's module in this process on a test database: its start lines,
// the profile values it takes, the restart as a timer, the night-shift countdown
// with a short interval; and the helpers for framing, masking and umlauts.
#include "VundSrv.h"
#include "historytexts.h"
#include "ddbi.h"
#include "dlinkldap.h"
#include "dlinktcp.h"
#include "ldapwire_p.h"

#include "tcpdaemon.h"

#include "dbtable.h"
#include "lookupwire.h"
#include "sampledata.h"
#include "tablelayouts.h"
#include "testdatabase.h"

#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QtTest>

using qv::testing::historyTexts;

using qv::DbDatabase;
using qv::testing::TestDatabase;

namespace {

// The console module with every trace line counted that reaches it: a line while its
// trace is off means that a text was built for nobody.
class CountingConsole : public TDMLinkTcp
{
public:
    // Each trace goes to count with its own switch; a text counts as received only while that
    // switch is on and a receiver is connected.
    void SendTraceLdapToClient(const QString &text) override { count(boTraceLdap, text); }
    void SendTraceSqlToClient(const QString &text) override { count(boTraceSql, text); }
    void SendTraceDecodeVundtextToClient(const QString &text) override { count(boTraceDecodeVundtext, text); }

    // Texts that arrived while their trace was on and had a receiver; every other text lands in
    // builtWhileOff, which noTraceTextWhileItsTraceIsOff expects to stay empty.
    QStringList lines;
    QStringList builtWhileOff;
    bool receivers = true; // as if a console client were connected

protected:
    // Overridden so the test, not a connected client, decides whether the module sees a receiver.
    bool hasTraceReceivers() const override { return receivers; }

private:
    // For example, an SQL trace text with boTraceSql on but receivers false goes to builtWhileOff.
    void count(bool on, const QString &text) { (on && receivers ? lines : builtWhileOff) << text; }
};

// The three modules of the service on a fresh SQLite database with the shared tables
// and their default rows; the LDAP profile listens on a free port.
struct Service
{
    TestDatabase db{DbDatabase::Engine::SQLite};
    // Taken from the globals that CreateServiceModules sets; valid until the destructor calls
    // FreeServiceModules.
    TDMDbi *dbi = nullptr;
    TDMLinkTcp *console = nullptr;
    TDMLinkLdap *ldap = nullptr;

    // The order matters: the environment first, then the shared tables with their default rows,
    // then the modules, whose database module reads the registry and connects. Only then can the
    // LDAP profile be edited, setting port 0 so that the start takes a free port. A console module
    // given here is handed to CreateServiceModules. The return codes of the read and the connect
    // are not checked.
    explicit Service(std::unique_ptr<TDMLinkTcp> consoleModule = nullptr)
    {
        db.applyEnvironment();
        db.withOpenDatabase([](qv::DbDatabase &database) {
            qv::testing::createTables(database, configdb::sharedTables(), configdb::defaultRow);
        });
        CreateServiceModules(nullptr, std::move(consoleModule));
        dbi = DMDbi;
        console = DMLinkTcp;
        ldap = DMLinkLdap;
        dbi->ReadRegistry();
        dbi->ConnectToDatabase();
        setProfile(configdb::field::kPort, "0");
    }
    ~Service() { FreeServiceModules(); }
    // Not copyable: a copy's destructor would call FreeServiceModules a second time.
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // The profile is the first row of the LDAP profile table, and the table is left closed after
    // the edit.
    void setProfile(const QString &field, const QVariant &value)
    {
        qv::DbTable &t = *dbi->TabLinkLdap;
        t.open();
        t.first();
        t.edit();
        t.setValue(field, value);
        t.post();
        t.close();
    }

    // Binds the values by position in the order given; a failed statement fails the test with the
    // driver's error text.
    void exec(const QString &sql, const QVariantList &values = {})
    {
        QSqlQuery q(dbi->Database->connection());
        q.prepare(sql);
        for (const QVariant &v : values)
            q.addBindValue(v);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
    }

    // Texts of the history in the folder the registry read set; count() counts exact matches only.
    QStringList history() const { return historyTexts(dbi->strDirectoryVund); }
    int count(const QString &text) const { return int(history().count(text)); }
};

// The lines of a start with the default profile and no access entries. The line with the port
// follows, added by the test once the port is known. After a restart the same lines follow, except
// the first.
const QStringList kDefaultStart = {
    "LDAP-Server: Start ...",
    "LDAP-Server: Lese Konfiguration ...",
    "LDAP-Server: SSLStartMode = None [3]",
    "LDAP-Server: Erzeuge AccLocalKfg ...",
    "LDAP-Server: Aktiviere AccLocalKfg ...",
    "LDAP-Server: Deaktiviere AccLocalKfg, da keine Einträge vorhanden.",
};
}

class TestLdapModule : public QObject
{
    Q_OBJECT
private slots:
    // ---------------------------------------------------------------- framing

    void frameHead_data()
    {
        // Each row gives the bytes received so far, the expected status and, for Complete only,
        // the whole frame's length with its header. For example, in 30820100 the byte 82 announces
        // two length bytes; 0x0100 is 256, and adding four header bytes gives 260.
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("total");
        QTest::newRow("nothing") << QByteArray() << int(TLdapFrameHead::Incomplete) << qint64(0);
        QTest::newRow("tag only") << QByteArray::fromHex("30") << int(TLdapFrameHead::Incomplete) << qint64(0);
        QTest::newRow("short form") << QByteArray::fromHex("300C02") << int(TLdapFrameHead::Complete) << qint64(14);
        QTest::newRow("long form cut") << QByteArray::fromHex("308201") << int(TLdapFrameHead::Incomplete) << qint64(0);
        QTest::newRow("long form") << QByteArray::fromHex("30820100") << int(TLdapFrameHead::Complete) << qint64(260);
        // Four length bytes give 0x100000, which is 1048576 bytes of content after a six-byte
        // header; one byte more is TooLong under the limit passed in.
        QTest::newRow("1 MiB") << QByteArray::fromHex("308400100000") << int(TLdapFrameHead::Complete)
                               << qint64(6 + 1048576);
        QTest::newRow("1 MiB and a byte")
            << QByteArray::fromHex("308400100001") << int(TLdapFrameHead::TooLong) << qint64(0);
        // Eight length bytes holding 16, so a ten-byte header plus 16 bytes of content.
        QTest::newRow("eight length bytes")
            << QByteArray::fromHex("30880000000000000010") << int(TLdapFrameHead::Complete) << qint64(10 + 16);
        // The length bytes 80, with no definite length, and FF are refused as Malformed rather
        // than waited on.
        QTest::newRow("indefinite") << QByteArray::fromHex("3080") << int(TLdapFrameHead::Malformed) << qint64(0);
        QTest::newRow("reserved") << QByteArray::fromHex("30FF") << int(TLdapFrameHead::Malformed) << qint64(0);
    }

    void frameHead()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        QFETCH(qint64, total);
        // The limit handed in is the module's own MaxMessageLength.
        const TLdapFrameHead h = LdapFrameHead(head, TDMLinkLdap::MaxMessageLength);
        QCOMPARE(int(h.status), status);
        // Only a complete head's total is checked; the other rows give 0 for it.
        if (h.status == TLdapFrameHead::Complete)
            QCOMPARE(h.total, total);
    }

    void credentialsRange_data()
    {
        // Each row gives a message and the byte range [first, last) expected to be masked; equal
        // values stand for no range. In the simple row the bytes are 30 12, the id 02 01 02, the
        // operation 60 0D, the version 02 01 03, the name 04 04 cn=a, and then 80 02, so the
        // password sits at offsets 18 and 19 and the range is 18 to 20.
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        // bind id 2, name "cn=a", simple "pw"
        QTest::newRow("simple") << QByteArray::fromHex("3012020102600D0201030404636E3D6180027077") << 18 << 20;
        // An anonymous bind has an empty password, so nothing is masked. In the SASL row that
        // follows, 14 is the first byte after A3 09, and the element's nine bytes end at 23.
        QTest::newRow("anonymous") << QByteArray::fromHex("300C020101600702010304008000") << 14 << 14;
        // SASL: mechanism and credentials are both masked
        QTest::newRow("sasl") << QByteArray::fromHex("30150201036010020103 0400 A309 0405504C41494E 0400") << 14 << 23;
        // What an element claims beyond the message counts: the op 16 bytes from 7 on. A cut
        // bind is not read exactly: from the name on, from the operation where it is missing.
        QTest::newRow("cut bind") << QByteArray::fromHex("30080201026010020103") << 6 << 23;
        QTest::newRow("cut after the password's length")
            << QByteArray::fromHex("3010020102600D0201030404636E3D618002") << 10 << 20;
        QTest::newRow("cut in the password's length")
            << QByteArray::fromHex("3011020102600D0201030404636E3D61808201") << 10 << 20;
        // Controls after a bind read exactly leave it as it is.
        QTest::newRow("simple with controls")
            << QByteArray::fromHex("3018020102600D0201030404636E3D6180027077 A004 3002 0400") << 18 << 20;
        // Every form the codec reads a bind in: any number of length bytes, untested tags,
        // 80 alone as length 0.
        QTest::newRow("message length in 5 bytes")
            << QByteArray::fromHex("30850000000012 020102600D0201030404636E3D6180027077") << 23 << 25;
        QTest::newRow("message length in 9 bytes")
            << QByteArray::fromHex("3089000000000000000012 020102600D0201030404636E3D6180027077") << 27 << 29;
        QTest::newRow("message id length in 5 bytes")
            << QByteArray::fromHex("3017 02850000000001 02 600D0201030404636E3D6180027077") << 23 << 25;
        QTest::newRow("message id length 80")
            << QByteArray::fromHex("3011 0280 600D0201030404636E3D6180027077") << 17 << 19;
        QTest::newRow("message tag 31") << QByteArray::fromHex("3112020102600D0201030404636E3D6180027077") << 18 << 20;
        QTest::newRow("message tag 10") << QByteArray::fromHex("1012020102600D0201030404636E3D6180027077") << 18 << 20;
        // A bind whose name cannot be read: everything the operation claims is masked.
        QTest::newRow("name of no definite length")
            << QByteArray::fromHex("3012020102600D0201030480636E3D6180027077") << 6 << 20;
        // Operations other than a bind, and bytes that are no message, give an empty range.
        QTest::newRow("unbind") << QByteArray::fromHex("30050201034200") << 0 << 0;
        QTest::newRow("search") << QByteArray::fromHex("3006020104630100") << 0 << 0;
        QTest::newRow("garbage") << QByteArray::fromHex("FF") << 0 << 0;
    }

    void credentialsRange()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, first);
        QFETCH(int, last);
        const TByteRange r = BindCredentialsRange(message);
        // For an empty range only its emptiness is checked, not its positions.
        if (first == last) {
            QVERIFY(r.isEmpty());
            return;
        }
        QCOMPARE(int(r.first), first);
        QCOMPARE(int(r.last), last);
    }

    // Binds the codec answers that are not read exactly as a simple or SASL bind: the
    // password may stand anywhere after the name, so everything from it on is masked
    // (from the operation on where the version or the name cannot be read), to the end
    // of the message at least.
    void malformedBindMaskedFromTheName_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("first");
        // The operation's length byte 0x90 takes the 16 bytes after it as its length.
        QTest::newRow("op length of 16 bytes")
            << QByteArray::fromHex("308400000015020101 6090 0201030400 8009") + QByteArray("Geheim123") << 10;
        // The name's tag stands at offset 10, after the header, the id, the operation's tag and
        // length, and the version; masking starts there.
        QTest::newRow("second simple credential")
            << QByteArray::fromHex("301D020101 6018 020103 0408") + QByteArray("cn=admin")
                   + QByteArray::fromHex("8000 8007") + QByteArray("Geheim1")
            << 10;
        QTest::newRow("credential after the operation")
            << QByteArray::fromHex("301D020101 600F 020103 0408") + QByteArray("cn=admin")
                   + QByteArray::fromHex("8000 8007") + QByteArray("Geheim1")
            << 10;
        QTest::newRow("constructed simple credential")
            << QByteArray::fromHex("3013020101 600E 020103 0400 A007") + QByteArray("Geheim1") << 10;
        QTest::newRow("other authentication choice")
            << QByteArray::fromHex("3013020101 600E 020103 0400 8907") + QByteArray("Geheim1") << 10;
        QTest::newRow("SASL with a third element")
            << QByteArray::fromHex("301F020101 601A 020103 0400 A313 0405") + QByteArray("PLAIN")
                   + QByteArray::fromHex("0401") + QByteArray("x") + QByteArray::fromHex("0407") + QByteArray("Geheim1")
            << 10;
        QTest::newRow("SASL credentials beside the mechanism's end")
            << QByteArray::fromHex("301C020101 6017 020103 0400 A310 0405") + QByteArray("PLAIN")
                   + QByteArray::fromHex("0406") + QByteArray("Geheim") + QByteArray::fromHex("00")
            << 10;
        QTest::newRow("SASL mechanism of another tag")
            << QByteArray::fromHex("3015020101 6010 020103 0400 A309 8007") + QByteArray("Geheim1") << 10;
        // With the version's tag 04 the version cannot be read, so masking starts at offset 6, the
        // operation's length byte.
        QTest::newRow("version of another tag")
            << QByteArray::fromHex("3013020101 600E 040103 0400 8007") + QByteArray("Geheim1") << 6;
        QTest::newRow("junk after the operation") << QByteArray::fromHex("3015020101 600E 020103 0400 8007")
                                                         + QByteArray("Geheim1") + QByteArray::fromHex("0400")
                                                  << 10;
    }

    void malformedBindMaskedFromTheName()
    {
        QFETCH(QByteArray, message);
        QFETCH(int, first);
        const TByteRange r = BindCredentialsRange(message);
        QCOMPARE(int(r.first), first);
        // The mask reaches at least the message's end, and further where an element claims more
        // bytes.
        QVERIFY(r.last >= message.size());
    }

    void hexDumpLines()
    {
        // Twenty bytes make a line of 16 and a line of 4, each byte followed by a blank; bytes 18
        // and 19 fall in the range and show as **.
        const QStringList lines = HexDumpLines(QByteArray(20, '\x0A'), {18, 20});
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QString("0A ").repeated(16));
        QCOMPARE(lines[1], QStringLiteral("0A 0A ** ** "));
        // No bytes give no lines.
        QVERIFY(HexDumpLines({}).isEmpty());
    }

    // ---------------------------------------------------------------- umlauts, placeholders

    void umlauts_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("replaced");
        // Each of the seven characters becomes two letters, with ß becoming ss.
        QTest::newRow("all seven") << "ÄÖÜäöüß" << true << "AeOeUeaeoeuess";
        // Other letters with diacritics, ë here, neither count as found nor change.
        QTest::newRow("none") << "Meier, Zoë" << false << "Meier, Zoë";
        QTest::newRow("Grün") << "Grün" << true << "Gruen";
        QTest::newRow("empty") << "" << false << "";
        // 300 characters go in and 500 come out, since each Müß becomes Muess.
        QTest::newRow("300 characters") << QString("Müß").repeated(100) << true << QString("Muess").repeated(100);
    }

    void umlauts()
    {
        QFETCH(QString, value);
        QFETCH(bool, found);
        QFETCH(QString, replaced);
        QCOMPARE(TDMLinkLdap::CheckForUmlaute(value), found);
        QCOMPARE(TDMLinkLdap::ReplaceUmlaute(value), replaced);
    }

    void replaceString()
    {
        // Every occurrence is replaced, the match is case-sensitive, and an empty search text
        // leaves the string as it is.
        QCOMPARE(TDMLinkLdap::ReplaceString(":MessageId, :MessageId", ":MessageId", "7"), QString("7, 7"));
        QCOMPARE(TDMLinkLdap::ReplaceString(":messageid", ":MessageId", "7"), QString(":messageid"));
        QCOMPARE(TDMLinkLdap::ReplaceString("abc", "", "x"), QString("abc"));
    }

    // ---------------------------------------------------------------- start and profile

    void firstStartWithTheDefaultProfile()
    {
        Service s;
        s.ldap->StartServerLdap();
        QVERIFY(s.ldap->IsListening());
        QStringList expected = kDefaultStart;
        expected << QStringLiteral("LDAP-Server: Gestartet auf Port %1").arg(s.ldap->LocalPort());
        // Compared from the first start line on, since the registry read and the connect write
        // lines before it.
        QCOMPARE(s.history().mid(s.history().indexOf(kDefaultStart.first())), expected);
        // The default profile maps the attributes, in this order, to these fields.
        QCOMPARE(s.ldap->slAttributes, (QStringList{"sn", "givenName", "telephoneNumber"}));
        QCOMPARE(s.ldap->slAssignedFields, (QStringList{"Name", "Vorname", "Nst"}));
        QVERIFY(s.ldap->strSqlQuerySearch.contains(":AttributeList"));
        QVERIFY(s.ldap->boReplaceUmlaute);
        QVERIFY(!s.ldap->boLog);
        // The night-shift timer runs from the start on.
        QVERIFY(s.ldap->TimNightshift->isActive());
        QVERIFY(s.ldap->dtServerStart.date() == QDate::currentDate());
    }

    void accessListInForce()
    {
        Service s;
        // Three patterns with escaped dots for the Default profile; with entries present, the
        // access list stays in force instead of being switched off.
        for (const char *pattern : {"10\\.", "192\\.168\\.", "127\\.0\\.0\\.1"})
            s.exec("INSERT INTO MIpAccLocal (IpAddress, NameLocalProfil) VALUES (?, 'Default')", {pattern});
        s.ldap->StartServerLdap();
        QVERIFY(s.history().contains("LDAP-Server: 3 Einträge vorhanden."));
        QVERIFY(s.dbi->TabAccLocalKfg.isInForce());
        QVERIFY(s.ldap->IsListening());
    }

    void profileValues_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QVariant>("expected");
        // Only an upper-case T switches Log on.
        QTest::newRow("Log T") << configdb::field::kLog << QVariant("T") << "boLog" << QVariant(true);
        QTest::newRow("Log t") << configdb::field::kLog << QVariant("t") << "boLog" << QVariant(false);
        QTest::newRow("DelayRetval 200") << configdb::field::kDelayRetval << QVariant(200) << "uiDelayRetval"
                                         << QVariant(200u);
        // Negative pauses and limits come out as 0 in the unsigned members, while the signed row
        // limit keeps -5.
        QTest::newRow("DelayRetval -5") << configdb::field::kDelayRetval << QVariant(-5) << "uiDelayRetval"
                                        << QVariant(0u);
        QTest::newRow("MaxRetval -2") << configdb::field::kMaxRetval << QVariant(-2) << "uiMaxRetval" << QVariant(0u);
        QTest::newRow("MaxRowCount -5") << configdb::field::kMaxRowCount << QVariant(-5) << "siMaxRowCount"
                                        << QVariant(-5);
        QTest::newRow("VundSearch T") << configdb::field::kVundSearch << QVariant("T") << "boVundSearch"
                                      << QVariant(true);
        // A cleared number field reads as 0: no pause, every entry, no row limit.
        QTest::newRow("DelayRetval NULL")
            << configdb::field::kDelayRetval << QVariant() << "uiDelayRetval" << QVariant(0u);
        QTest::newRow("MaxRetval NULL") << configdb::field::kMaxRetval << QVariant() << "uiMaxRetval" << QVariant(0u);
        QTest::newRow("MaxRowCount NULL")
            << configdb::field::kMaxRowCount << QVariant() << "siMaxRowCount" << QVariant(0);
    }

    void profileValues()
    {
        QFETCH(QString, field);
        QFETCH(QVariant, value);
        QFETCH(QString, member);
        QFETCH(QVariant, expected);
        Service s;
        s.setProfile(field, value);
        s.ldap->StartServerLdap();
        QVERIFY(s.ldap->IsListening());
        // The members are looked up by name, so one comparison serves every row.
        const QMap<QString, QVariant> members{{"boLog", s.ldap->boLog},
                                              {"boVundSearch", s.ldap->boVundSearch},
                                              {"uiDelayRetval", s.ldap->uiDelayRetval},
                                              {"uiMaxRetval", s.ldap->uiMaxRetval},
                                              {"siMaxRowCount", s.ldap->siMaxRowCount}};
        QCOMPARE(members.value(member), expected);
    }

    void portThatIsNoNumber()
    {
        Service s;
        // A port that is no number stops the start, with the conversion's message as the last
        // history line, and the profile table is closed again even so.
        s.setProfile(configdb::field::kPort, "abc");
        s.ldap->StartServerLdap();
        QVERIFY(!s.ldap->IsListening());
        QCOMPARE(s.history().last(), QStringLiteral("'abc' ist kein gültiger Integerwert"));
        QVERIFY(!s.dbi->TabLinkLdap->isOpen());
    }

    // ---------------------------------------------------------------- restart

    void restartPausesAsATimer()
    {
        Service s;
        s.ldap->StartServerLdap();
        QVERIFY(s.ldap->IsListening());
        QElapsedTimer clock;
        clock.start();
        // A start while listening is a restart: it returns at once, stops listening and leaves the
        // new start to a timer.
        s.ldap->StartServerLdap();
        QVERIFY(clock.elapsed() < 500); // returned at once
        QVERIFY(!s.ldap->IsListening());
        QVERIFY(s.ldap->IsRestartPending());
        QCOMPARE(s.history().last(), QStringLiteral("LDAP-Server: Restart ..."));
        s.ldap->StartServerLdap(); // a second restart request joins the one under way
        QCOMPARE(s.count("LDAP-Server: Restart ..."), 1);

        // Listening again takes at least RestartPause, less 50 ms of timer slack; the restart
        // writes the start lines but not the Start line itself.
        QTRY_VERIFY_WITH_TIMEOUT(s.ldap->IsListening(), 5000);
        QVERIFY(clock.elapsed() >= TDMLinkLdap::RestartPause - 50);
        const QStringList h = s.history();
        const int restart = int(h.indexOf("LDAP-Server: Restart ..."));
        QCOMPARE(h.mid(restart + 1, 5), kDefaultStart.mid(1));
        QCOMPARE(s.count("LDAP-Server: Start ..."), 1);
    }

    void stopCancelsAPendingRestart()
    {
        Service s;
        // The second start begins a restart, and the stop right after it has to drop the pending
        // start, so StartFinished does not come within the pause and 300 ms more.
        s.ldap->StartServerLdap();
        s.ldap->StartServerLdap();
        QSignalSpy started(s.ldap, &TDMLinkLdap::StartFinished);
        s.ldap->StopServerLdap();
        QVERIFY(!s.ldap->IsRestartPending());
        QVERIFY(!started.wait(TDMLinkLdap::RestartPause + 300));
        QVERIFY(!s.ldap->IsListening());
        QCOMPARE(s.history().last(), QStringLiteral("LDAP-Server: Angehalten"));
    }

    // Command 7 while the database is gone: the restart ends early, and the commanding
    // console is told after the lines of that failed start that it failed.
    void restartConfirmedAlsoWhenTheStartFails()
    {
        Service s;
        // The console also listens on a free port.
        s.exec("UPDATE MLinkTcp SET Port = '0'");
        s.console->StartServerTcp();
        s.ldap->StartServerLdap();
        QVERIFY(s.ldap->IsListening());
        QTcpSocket console;
        console.connectToHost(QHostAddress::LocalHost, quint16(s.console->ipwIPDTcp->localPort()));
        QByteArray seen;
        const auto received = [&](const QByteArray &text) {
            seen += console.readAll();
            return seen.contains(text);
        };
        // The menu ends with its Quit entry; command 2 switches the LDAP trace on, so the
        // restart's lines reach the console.
        QTRY_VERIFY(received("9. - Quit"));
        console.write("2");
        QTRY_VERIFY(received("2. - [ON]Trace LDAP"));
        seen.clear();

        // Without a connection the configuration cannot be read, so the restarted start fails once
        // reading it has begun.
        s.dbi->DisconnectFromDatabase();
        QElapsedTimer clock;
        clock.start();
        console.write("7");
        QTRY_VERIFY_WITH_TIMEOUT(received("Restart LDAP-Server fehlgeschlagen"), 10000);
        QVERIFY(!seen.contains("erfolgreich"));
        // The pause still comes before the failed start.
        QVERIFY2(clock.elapsed() >= TDMLinkLdap::RestartPause - 50, qPrintable(QString::number(clock.elapsed())));
        const QList<QByteArray> order{"\rRestart LDAP-Server ...", " LDAP-Server: Restart ...",
                                      " LDAP-Server: Lese Konfiguration ...", "Restart LDAP-Server fehlgeschlagen"};
        // Each text is looked for from where the one before it was found, so the texts must come
        // in this order.
        qsizetype at = 0;
        for (const QByteArray &text : order) {
            at = seen.indexOf(text, at);
            QVERIFY2(at >= 0, seen.constData());
        }
        QVERIFY(!s.ldap->IsListening());
    }

    // ---------------------------------------------------------------- traces

    // Every trace of a whole look-up (bind, search, entries, disconnection) and of a
    // refused client builds its text only while that trace is on.
    void noTraceTextWhileItsTraceIsOff_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("look-up") << false << "OnDisconnected() Description: ";
        QTest::newRow("refused client") << true << "IP abgewiesen";
    }

    void noTraceTextWhileItsTraceIsOff()
    {
        QFETCH(bool, refused);
        QFETCH(QString, lastLine);
        // The raw pointer is kept before the module is handed over to the Service.
        auto counting = std::make_unique<CountingConsole>();
        CountingConsole *console = counting.get();
        Service s(std::move(counting));
        s.db.withOpenDatabase([](qv::DbDatabase &database) {
            sample::createSuiteTables(database);
            sample::fillSuiteTables(database, 20);
        });
        if (refused)
            s.exec("INSERT INTO MIpAccLocal (IpAddress, NameLocalProfil) VALUES ('10\\.', 'Default')");
        s.setProfile(configdb::field::kLog, "T");
        s.ldap->StartServerLdap();
        QVERIFY(s.ldap->IsListening());

        // Switched on with nobody to receive them, the traces build nothing either.
        for (const auto &[on, receivers] : {std::pair{false, true}, std::pair{true, false}, std::pair{true, true}}) {
            // There are three passes: off with a receiver, on without one, and on with one; only
            // the last may fill lines.
            console->boTraceLdap = console->boTraceSql = console->boTraceDecodeVundtext = on;
            console->receivers = receivers;
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, quint16(s.ldap->LocalPort()));
            QVERIFY(client.waitForConnected(5000));
            // A bind with id 1, then a telephone look-up with id 2 for P.
            const lookupwire::Bytes lookup = lookupwire::bindRequest(1) + lookupwire::telephoneLookup(2, "P");
            client.write(lookup.data(), qint64(lookup.size()));
            QByteArray answer;
            // Collects the answer until the server closes the connection.
            QTRY_VERIFY_WITH_TIMEOUT((answer += client.readAll(), client.state() == QAbstractSocket::UnconnectedState),
                                     10000);
            if (!refused)
                QVERIFY(answer.contains("\x65\x07\x0a\x01\x00")); // the search done
            // Waits for the pass's last trace line where it can come, since it may follow the
            // closing; in the other passes the condition holds at once.
            QTRY_VERIFY(!console->lines.filter(lastLine).isEmpty() || !on || !receivers);
        }
        // Over all three passes together, not one text was built without a switched-on trace that
        // had a receiver.
        QVERIFY2(console->builtWhileOff.isEmpty(), qPrintable(console->builtWhileOff.join('\n')));
        QVERIFY(console->lines.contains("OnConnectionRequest() IP: 127.0.0.1"));
        if (!refused)
            QVERIFY(!console->lines.filter("Record: ").isEmpty());
    }

    // ---------------------------------------------------------------- night shift

    // The purge comes on the first tick, then on every 24th, counted over a stop and a start.
    void nightshiftCountdown()
    {
        Service s;
        // The rows are 100 days old, so a purge deletes them.
        const QDateTime old = QDateTime::currentDateTime().addDays(-100);
        for (const char *address : {"10.0.0.1", "10.0.0.2"})
            s.exec("INSERT INTO MLdapTraffic (IpAddress, Request, LocalID) VALUES (?, ?, 0)", {address, old});
        // Writes the night-shift lines that the counts below read; without it none are written, as
        // the next test shows.
        s.ldap->boProtNightshift = true;
        s.ldap->TimNightshift->setInterval(5); // the test's hour
        s.ldap->StartServerLdap();
        QTRY_VERIFY(s.count("LDAP-Server: Nightshift Execute()") >= 5);
        s.ldap->StopServerLdap();
        const int before = s.count("LDAP-Server: Nightshift Execute()");
        QVERIFY(before < 24);
        // The first tick purges and sets the countdown to 24, and each later tick lowers it by
        // one: after 5 ticks it stands at 24 - 4 = 20.
        QCOMPARE(s.ldap->siDeleteTrafficInHours, 24 - (before - 1));

        for (const char *address : {"10.0.0.3", "10.0.0.4", "10.0.0.5"})
            s.exec("INSERT INTO MLdapTraffic (IpAddress, Request, LocalID) VALUES (?, ?, 0)", {address, old});
        s.ldap->StartServerLdap();
        QTRY_VERIFY(s.count("LDAP-Server: Nightshift Execute()") >= 26);
        s.ldap->StopServerLdap();
        // Each tick writes one count. Index 0 is the first tick's purge of the two old rows, and 1
        // to 23 are the ticks between, each with 0. Index 24 is the 25th tick, whose purge takes
        // the three rows added while the server was stopped.
        const QStringList deleted = s.history().filter("LDAP-Server: GelöschteEinträgeTraffic = ");
        QCOMPARE(deleted.value(0), QStringLiteral("LDAP-Server: GelöschteEinträgeTraffic = 2"));
        QCOMPARE(deleted.mid(1, 23), QStringList(23, "LDAP-Server: GelöschteEinträgeTraffic = 0"));
        QCOMPARE(deleted.value(24), QStringLiteral("LDAP-Server: GelöschteEinträgeTraffic = 3"));
        QCOMPARE(deleted.value(25), QStringLiteral("LDAP-Server: GelöschteEinträgeTraffic = 0"));
    }

    void nightshiftQuietWithoutItsMessages()
    {
        Service s;
        s.ldap->TimNightshift->setInterval(5);
        s.ldap->StartServerLdap();
        // At most 20 means at least five ticks have run, yet nothing of the night shift reaches
        // the history.
        QTRY_VERIFY(s.ldap->siDeleteTrafficInHours <= 20);
        s.ldap->StopServerLdap();
        QVERIFY(s.history().filter("Nightshift").isEmpty());
        QVERIFY(s.history().filter("GelöschteEinträgeTraffic").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLdapModule)
#include "tst_ldapmodule.moc"
