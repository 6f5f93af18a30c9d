/*
 * Checks, one data row per library, that a failing call raises qv::Exception carrying the expected
 * code and a what() text equal in UTF-8 to the expected message, and that qv::showException hands
 * that same text on as a single error message captioned "Fehler". Each row holds a Raise callable
 * that provokes the error, together with the expected code and text. The test slot installs a
 * RecordingReporter through ScopedReporter before calling the callable, so the message that
 * showException passes on lands in recorder.messages, where it is compared.
 */
#include "certmgr.h"
#include "dbdatabase.h"
#include "dberror.h"
#include "qvexception.h"
#include "ldapbytes.h"
#include "numbertext.h"
#include "registry.h"
#include "reporting.h"
#include "tablelayouts.h"
#include "tcpdaemon.h"
#include "telnetclient.h"
#include "zxLdapProz.h"

#include <QTest>

#include <functional>

using Raise = std::function<void()>;
// Declaring the metatype lets a std::function be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(Raise)

// Every library raises its errors as the platform's exception class, so the error display
// shows their message and catch sites that read what() get the same text in UTF-8.
class TestErrorDisplay : public QObject
{
    Q_OBJECT
private slots:
    void displayShowsMessageOfEachLibrary_data();
    void displayShowsMessageOfEachLibrary();
};

void TestErrorDisplay::displayShowsMessageOfEachLibrary_data()
{
    // Most rows expect code 0; the database, daemon and certificate rows expect the codes their
    // libraries define.
    QTest::addColumn<Raise>("raise");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("number text") << Raise([] { qv::text::strToInt(QStringLiteral("zwölf")); }) << 0
                                 << QStringLiteral("'zwölf' ist kein gültiger Integerwert");
    QTest::newRow("registry") << Raise([] { qv::Registry().readInteger(QStringLiteral("Port")); }) << 0
                              << QStringLiteral("Registry value 'Port' does not exist");
    // A database built on a null session must refuse open() with DbErrNotConnected.
    QTest::newRow("database engine") << Raise([] { qv::DbDatabase(nullptr).open(); }) << int(qv::DbErrNotConnected)
                                     << QStringLiteral("Database has no session");
    QTest::newRow("shared tables") << Raise([] { configdb::tableLayout(QStringLiteral("stamm")); }) << 0
                                   << QStringLiteral("not a shared table");
    QTest::newRow("daemon") << Raise([] { qv::net::TcpDaemon().setSslStartMode(4); }) << 11
                            << QStringLiteral("Ungültiger SSLStartMode: 4");
    QTest::newRow("certificates") << Raise([] { TipwCertMgr().setCertStoreType(5); })
                                  << int(EIPWCore::UnsupportedStoreType)
                                  << QStringLiteral("Der Speichertyp 5 wird nicht unterstützt; möglich sind User (0), "
                                                    "Machine (1), PFXFile (2) und PEMKeyFile (6).");
    QTest::newRow("telnet") << Raise([] { qv::TelnetClient().setDataToSend(QStringLiteral("2")); }) << 0
                            << QStringLiteral("DataToSend: keine Verbindung");
    // Reading position 2 of a two-byte array is one past the end; the message names the position
    // 2, the count 1 and the length 2.
    QTest::newRow("LDAP decoding") << Raise([] { TByteArray(QByteArray("ab")).at(2); }) << 0
                                   << QStringLiteral("Lesezugriff außerhalb der Daten: Position 2, Anzahl 1, Länge 2");
    // The response line holds a single field where at least three are needed.
    QTest::newRow("LDAP encoding") << Raise([] { TzxLDAP().LDAPSendQueryResponse(QStringLiteral("ConnectionId=3;")); })
                                   << 0 << QStringLiteral("Ergebniszeile mit 1 statt mindestens 3 Feldern");
}

void TestErrorDisplay::displayShowsMessageOfEachLibrary()
{
    QFETCH(Raise, raise);
    QFETCH(int, code);
    QFETCH(QString, message);

    qv::RecordingReporter recorder;
    qv::ScopedReporter scoped(&recorder);
    try {
        raise();
        // Reaching this line means the callable returned normally, which fails the row.
        QFAIL("nothing was raised");
    } catch (const std::exception &error) {
        // The dynamic_cast proves the thrown object is the platform's class; when it is not, the
        // row fails and shows what() instead.
        const auto *platformError = dynamic_cast<const qv::Exception *>(&error);
        QVERIFY2(platformError, error.what());
        QCOMPARE(platformError->code(), code);
        // what() is decoded as UTF-8, so the umlauts in several messages must come through byte
        // for byte.
        QCOMPARE(QString::fromUtf8(error.what()), message);
        qv::showException(error);
    }
    // Exactly one message must be recorded, with the same text, the caption "Fehler" and the error
    // icon.
    QCOMPARE(recorder.messages.size(), 1);
    QCOMPARE(recorder.messages.first().text, message);
    QCOMPARE(recorder.messages.first().caption, QStringLiteral("Fehler"));
    QCOMPARE(recorder.messages.first().icon, qv::MsgIcon::Error);
}

QTEST_GUILESS_MAIN(TestErrorDisplay)
#include "tst_errordisplay.moc"
