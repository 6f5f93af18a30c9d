// VundKfg's telnet window on the console port of a running VundSrv: the greeting and
// menu, a trace switched by a typed key, and the exit that ends the console connection.
#include "ldapsupport.h"
#include "ltelnet.h"
#include "telnethost.h"
#include "telnetclient.h"
#include "kfgtestutil.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QtTest>

using qv::DbDatabase;

namespace {

QPlainTextEdit *memoOf(TFLTelnet *telnet)
{
    return telnet->findChild<QPlainTextEdit *>(QStringLiteral("SMemoInOut"));
}

QAction *actionOf(TFLTelnet *telnet, const char *name)
{
    return telnet->findChild<QAction *>(QLatin1String(name));
}
} // namespace

class TestTelnetWindowOnVundSrv : public QObject
{
    Q_OBJECT

private slots:
    void consoleSession()
    {
        VundSrvRunner srv(DbDatabase::Engine::SQLite);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        QVERIFY(ldaptest::fillDirectory(srv, ldaptest::people()));
        QVERIFY2(srv.start(), srv.standardError().constData());

        TelnetHost host(QStringLiteral("127.0.0.1"), srv.consolePort());
        TFLTelnet *telnet = host.telnet;
        QPlainTextEdit *memo = memoOf(telnet);
        actionOf(telnet, "ActVerbinden")->trigger();
        QVERIFY(telnet->ipwTelnet->isConnected());
        QCOMPARE(telnet->statusText(), QStringLiteral("Connected to: 127.0.0.1: %1").arg(srv.consolePort()));
        QTRY_VERIFY(memo->toPlainText().contains(QLatin1String("9. - Quit")));
        const QString greeting = memo->toPlainText();
        QVERIFY2(greeting.startsWith(QStringLiteral("Verbindungsaufbau 127.0.0.1... \nRequested 127.0.0.1\n"
                                                    "Verbunden mit Quorvalis® VUND-Server, lauscht auf Port: %1\n")
                                         .arg(srv.ldapPort())),
                 qPrintable(greeting));
        QVERIFY(greeting.contains(QLatin1String("\n1. - Menue anzeigen\n2. - [OFF]Trace LDAP\n")));

        // The key 2, typed alone, switches the LDAP trace; a search then shows its lines.
        memo->setFocus();
        QTest::keyClick(memo, Qt::Key_2);
        QTRY_VERIFY(memo->toPlainText().contains(QLatin1String(" 2. - [ON]Trace LDAP")));
        QVERIFY(srv.waitForHistory(QStringLiteral("LDAP-Server: Trace LDAP aktiviert")));
        // Whatever ldapsearch makes of the closing answer, the search ran.
        ldaptest::ldapsearch(QStringLiteral("ldap://127.0.0.1:%1").arg(srv.ldapPort()),
                             QStringLiteral("(|(sn=Mei*)(givenName=Mei*))"),
                             {QStringLiteral("sn"), QStringLiteral("telephoneNumber")});
        QTRY_VERIFY(memo->toPlainText().contains(QLatin1String(" SearchRequest() Start")));
        QVERIFY(actionOf(telnet, "ActExit")->isEnabled());
        kfgtest::screenshot(&host.window, QStringLiteral("ltelnet"));

        // The configured exit "q" ends the console connection.
        actionOf(telnet, "ActExit")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(telnet->statusText().startsWith(QLatin1String("Disconnected: ")), 15000);
        QVERIFY(memo->toPlainText().contains(QLatin1String("Verbindung mit Quorvalis VUND-Server wird getrennt ...")));
        QVERIFY(srv.waitForHistory(QStringLiteral("TCP-Server: Verbindung getrennt")));
        QTRY_VERIFY(actionOf(telnet, "ActVerbinden")->isEnabled());
    }
};

QTEST_MAIN(TestTelnetWindowOnVundSrv)
#include "tst_telnetwindow.moc"
