// The life of the running VundSrv program: start and stop lines in the history, a
// missing registry key, the system shutdown, the remote login, and the systemd unit.
#include "vundsrvrunner.h"

#include "dbsettings.h"
#include "registry.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

using qv::DbDatabase;

namespace {

// A stand-in for systemctl that notes its arguments and tells the system's state.
QString fakeSystemctl(const QTemporaryDir &dir, const QString &state)
{
    const QString path = dir.filePath("systemctl");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    // The script appends all its arguments, space-separated, as one line to systemctl.log in the
    // same folder, and prints the given state only when the first argument is is-system-running;
    // every call exits 0, so a call "enable VundService.service" adds exactly that line to the
    // log.
    f.write(QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\n[ \"$1\" = is-system-running ] && echo %2\nexit 0\n")
                .arg(dir.filePath("systemctl.log"), state)
                .toUtf8());
    f.close();
    // Without the owner's execute bit the program could not run the script, whether it finds it
    // through VUND_SYSTEMCTL or through PATH.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// A systemctl that fails every command the way it does where systemd does not run.
QString failingSystemctl(const QTemporaryDir &dir)
{
    const QString path = dir.filePath("systemctl");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    // Every call, whatever its arguments, prints this message to standard error and exits 1, so
    // the first systemctl command of INSTALL already fails and its text shows up in the program's
    // error.
    f.write("#!/bin/sh\necho 'System has not been booted with systemd as init system (PID 1). Can'\\''t operate.' >&2\n"
            "exit 1\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// The program's environment for INSTALL and UNINSTALL: the unit in a folder of the test,
// systemctl found on PATH in `tools` only, the registry key below `registryRoot`.
QProcessEnvironment installEnvironment(const QTemporaryDir &dir, const QString &tools, const QString &registryRoot)
{
    // VUND_SYSTEMCTL is removed so the program has to find systemctl on PATH, and PATH holds only
    // `tools`; when `tools` has no script, that lookup finds nothing, which is how the missing
    // case is made.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VUND_SYSTEMD_DIR", dir.filePath("units"));
    env.remove("VUND_SYSTEMCTL");
    env.insert("PATH", tools);
    env.insert("QUORVALIS_REGISTRY_ROOT", registryRoot);
    return env;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened reads as an empty array, so checks on a removed unit or an
    // unwritten log compare against empty bytes instead of failing here.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Result of one run of the program; exitCode stays -1 when it has not finished within the wait in
// runProgram.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runProgram(const QStringList &arguments, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(VundSrvRunner::programPath(), arguments);
    Run r;
    // After 30 s without an end the exit code is left at -1, but whatever the program has written
    // so far is still read below.
    if (p.waitForFinished(30000))
        r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}
}

// Each slot either drives the running service through VundSrvRunner and checks its history lines,
// or runs the program once per switch with runProgram and checks its output, exit code, unit file
// and systemctl log.
class TestServiceShell : public QObject
{
    Q_OBJECT
private slots:
    // Each row supplies the engine column fetched in startAndStopLines.
    void startAndStopLines_data() { qv::testing::addEngineRows(); }
    void startAndStopLines()
    {
        QFETCH(DbDatabase::Engine, engine);
        // Engines that are not available on this machine skip the row instead of failing it.
        QV_SKIP_UNLESS_AVAILABLE(engine);
        VundSrvRunner srv(engine);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        QVERIFY2(srv.start(), srv.standardError().constData());
        // Only PostgreSQL is set up as remote, which decides the IsRemote value in the history and
        // whether the server login lines follow.
        const bool remote = engine == DbDatabase::Engine::PostgreSQL;
        QStringList expected{"StartService ...",
                             "ReadRegistry() ...",
                             "OpenKey(SOFTWARE\\Quorvalis) ...",
                             remote ? "Registry: IsRemote [1]" : "Registry: IsRemote [0]",
                             "ReadRegistry() erfolgreich",
                             "Execute Service ..."};
        // A remote database adds two lines, the server connect and the remote login; a local one
        // adds a single connect line.
        if (remote)
            expected << "Verbindungsaufbau Datenbankserver..."
                     << "SessionRemoteLogin";
        else
            expected << "Verbindungsaufbau Datenbank...";
        expected << "Verbindung Datenbank hergestellt!"
                 << "TCP-Server: Start ..."
                 << "TCP-Server: Lese Konfiguration ..."
                 << QString("TCP-Server: Gestartet auf Port: %1").arg(srv.consolePort()) << "LDAP-Server: Start ..."
                 << "LDAP-Server: Lese Konfiguration ..."
                 << "LDAP-Server: SSLStartMode = None [3]";
        // Only the first expected.size() lines are compared, so lines after the SSL start mode,
        // such as the LDAP start line with its port, are checked with contains rather than at a
        // fixed place.
        QCOMPARE(srv.history().mid(0, expected.size()), expected);
        QVERIFY(srv.history().contains(QString("LDAP-Server: Gestartet auf Port %1").arg(srv.ldapPort())));

        // The console of this engine answers as well.
        TestClient console;
        QVERIFY(console.connectTo(srv.consolePort()));
        // The menu is read up to its closing Quit line and must end with the bytes of menuBytes().
        QVERIFY(console.readUntil("9. - Quit\n\r\r\n").endsWith(menuBytes()));
        console.close();
        // The disconnect line must be in the history before `before` is taken, so the slice after
        // stop holds only the stop lines.
        QVERIFY(srv.waitForHistory("TCP-Server: Verbindung getrennt"));

        const int before = int(srv.history().size());
        QCOMPARE(srv.stop(), 0);
        // On stop the LDAP server halts before the TCP server, then the database is closed; the
        // final entry of the history is empty.
        QCOMPARE(srv.history().mid(before),
                 (QStringList{"Service wird beendet ...", "LDAP-Server: Angehalten", "TCP-Server: Angehalten",
                              "Trenne Verbindung Datenbank ...", "Verbindung Datenbank getrennt", ""}));
        // In the file that empty last entry is a line holding one space, after the CRLF of the
        // database line.
        QVERIFY(readFile(srv.historyFile()).endsWith("Verbindung Datenbank getrennt\r\n \r\n"));
    }

    void missingRegistryKeyWritesNoBufferedLine()
    {
        VundSrvRunner srv(DbDatabase::Engine::SQLite);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        // With the key file removed the registry read fails at OpenKey.
        QVERIFY(QFile::remove(srv.database().registryKeyFile()));
        srv.start("Execute Service ...");
        // Without the key the history lies in the current folder of the process.
        const QString file = QDir(srv.database().folder()).filePath("mHistorie.txt");
        // QTRY_VERIFY polls the file until the line appears or its default timeout runs out.
        QTRY_VERIFY(readFile(file).contains("Execute Service ..."));
        srv.stop();
        // Splitting on '\n' leaves the '\r' of each CRLF at the end of a line, which is why each
        // check ends with "\r"; the leading space sits between a line's prefix and its text.
        QList<QByteArray> lines = readFile(file).split('\n');
        QVERIFY(lines.size() >= 3);
        // The OpenKey failure must be the very first line of the file.
        QVERIFY(lines[0].endsWith(" OpenKey() gescheitert\r"));
        QVERIFY(lines[1].endsWith(" ReadRegistry() fehlerhaft\r"));
        QVERIFY(lines[2].endsWith(" Execute Service ...\r"));
        // The StartService line, first in the history when the key exists, and the OpenKey line
        // with the key name must not reach this file at all.
        QVERIFY(!readFile(file).contains("StartService"));
        QVERIFY(!readFile(file).contains("OpenKey(SOFTWARE"));
    }

    void stopDuringSystemShutdownWritesShutdownLast()
    {
        QTemporaryDir tools;
        VundSrvRunner srv(DbDatabase::Engine::SQLite);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        // The script answers "stopping" to is-system-running, so the program sees the machine
        // shutting down while it is stopped.
        srv.environment().insert("VUND_SYSTEMCTL", fakeSystemctl(tools, "stopping"));
        QVERIFY2(srv.start(), srv.standardError().constData());
        QCOMPARE(srv.stop(), 0);
        const QStringList h = srv.history();
        // During a shutdown the history ends with the Shutdown line and none of the normal stop
        // lines are written.
        QCOMPARE(h.last(), QString("Service 'Shutdown'"));
        QVERIFY(!h.contains("Service wird beendet ..."));
        QVERIFY(!h.contains("TCP-Server: Angehalten"));
    }

    // A refused login is a failed connect as any other: the service stays up, says why in
    // its history and tries again, and starts no listener meanwhile.
    void wrongRemotePasswordStartsNoListener()
    {
        // The row needs a reachable PostgreSQL server and is skipped without one.
        QV_SKIP_UNLESS_AVAILABLE(DbDatabase::Engine::PostgreSQL);
        VundSrvRunner srv(DbDatabase::Engine::PostgreSQL);
        QVERIFY2(srv.isValid(), qPrintable(srv.errorText()));
        // The wrong password goes into the login settings file the service reads, while the right
        // one is kept to check that it leaks nowhere either.
        qv::DbLoginSettings login = qv::DbLoginSettings::load(srv.database().configPath());
        const QString rightPassword = login.remotePassword;
        login.remotePassword = "Falsch#123";
        QVERIFY(qv::DbLoginSettings::writeFile(srv.database().configPath(), login));
        // A pause cap of 200 ms makes the retries come quickly, and it shows up below as "0.2 s"
        // in the failure line.
        srv.environment().insert("VUND_RECONNECT_PAUSE_CAP_MS", "200");

        QVERIFY2(srv.start("Verbindung Datenbank gescheitert: "), srv.standardError().constData());
        QVERIFY(srv.waitForHistory("Verbindung Datenbank gescheitert: ", 3));
        QCOMPARE(srv.process().state(), QProcess::Running);
        const QStringList h = srv.history();
        QVERIFY(h.contains("Registry: IsRemote [1]"));
        QVERIFY(h.contains("Verbindungsaufbau Datenbankserver..."));
        // However often the connect fails, the remote login line must appear exactly once.
        QCOMPARE(h.count("SessionRemoteLogin"), 1);
        QVERIFY(!h.contains("Verbindung Datenbank hergestellt!"));
        // Neither server has written a single line while the database is not connected.
        QVERIFY(h.filter("TCP-Server").isEmpty());
        QVERIFY(h.filter("LDAP-Server").isEmpty());
        const QString failure = h.filter("Verbindung Datenbank gescheitert: ").value(0);
        // The failure line carries the server's own reason for refusing the login.
        QVERIFY2(failure.contains("password authentication failed"), qPrintable(failure));
        QVERIFY(failure.endsWith(" - neuer Versuch in 0.2 s"));
        // Neither password may appear in any history line, nor, further down, in the program's
        // standard error.
        for (const QString &line : h) {
            QVERIFY(!line.contains("Falsch#123"));
            QVERIFY(!line.contains(rightPassword));
        }
        TestClient console;
        // With no listener started, a connect to the console port has to be refused.
        QVERIFY(!console.connectTo(srv.consolePort()));
        // Stopping a service that is still retrying its connect ends with exit code 0 as well.
        QCOMPARE(srv.stop(), 0);
        const QByteArray err = srv.standardError();
        QVERIFY(!err.contains("Falsch#123"));
        QVERIFY(!err.contains(rightPassword.toUtf8()));
    }

    void installAndUninstallTheUnit()
    {
        QTemporaryDir dir;
        // This test points VUND_SYSTEMCTL at the script directly and leaves PATH and the registry
        // root as the system has them, unlike installEnvironment.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VUND_SYSTEMD_DIR", dir.filePath("units"));
        env.insert("VUND_SYSTEMCTL", fakeSystemctl(dir, "running"));
        const QString unit = dir.filePath("units/VundService.service");

        // The switches are taken with either '/' or '-' and in any letter case, as the four runs
        // below show: /INSTALL, -UnInstall, -install and /uninstall.
        const Run install = runProgram({"/INSTALL"}, env);
        QCOMPARE(install.exitCode, 0);
        QCOMPARE(install.out, QByteArray("Service installed successfully\n"));
        const QByteArray text = readFile(unit);
        // The unit is compared as UTF-8 bytes, in its description and in its comment line alike.
        QVERIFY(text.contains("\nDescription=Quorvalis\xc2\xae Vund\n"));
        QVERIFY(text.contains("# Erm\xc3\xb6glicht die Abfrage der Quorvalis\xc2\xae-Datenbank via LDAP.\n"));
        QVERIFY(text.contains("ExecStart=" + VundSrvRunner::programPath().toUtf8() + "\n"));
        QVERIFY(text.contains("WantedBy=multi-user.target"));
        // INSTALL calls daemon-reload and then enable, and no other systemctl command.
        QCOMPARE(readFile(dir.filePath("systemctl.log")), QByteArray("daemon-reload\nenable VundService.service\n"));

        // With -silent nothing is printed, on standard output or standard error.
        const Run uninstall = runProgram({"-UnInstall", "-silent"}, env);
        QCOMPARE(uninstall.exitCode, 0);
        QVERIFY(uninstall.out.isEmpty());
        QVERIFY(uninstall.err.isEmpty());
        QVERIFY(!QFile::exists(unit));
        // UNINSTALL runs the commands in reverse order: disable first, then daemon-reload.
        QVERIFY(readFile(dir.filePath("systemctl.log")).endsWith("disable VundService.service\ndaemon-reload\n"));

        const Run silent = runProgram({"-install", "/SILENT"}, env);
        QCOMPARE(silent.exitCode, 0);
        QVERIFY(silent.out.isEmpty());
        QVERIFY(silent.err.isEmpty());
        QVERIFY(QFile::exists(unit));

        // Removing what is not installed is a failure, and says so.
        QVERIFY(QFile::remove(unit));
        // The unit was removed by hand, so this uninstall finds nothing to remove; it must exit
        // with 1 and write an error.
        const Run again = runProgram({"/uninstall"}, env);
        QCOMPARE(again.exitCode, 1);
        QVERIFY(!again.err.isEmpty());
    }

    // The unit restarts a failed service after a pause, starts it once the network is up
    // (and after a database server on this machine), and lets it hold its connections.
    void unitRestartsAndWaitsForItsDatabase_data()
    {
        // An invalid QVariant means no registry key file is written for that row.
        QTest::addColumn<QVariant>("isRemote"); // no key at all when invalid
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("afterPostgres");
        // After=postgresql.service is expected only for a remote server on this machine: a
        // loopback address, localhost in any letter case, ::1, the machine's own name, or an empty
        // address for the socket; a local database with IsRemote 0 gets none, even with 127.0.0.1.
        QTest::newRow("no key") << QVariant() << "" << false;
        QTest::newRow("local database") << QVariant(0) << "127.0.0.1" << false;
        QTest::newRow("server on 127.0.0.1") << QVariant(1) << "127.0.0.1" << true;
        QTest::newRow("server on localhost") << QVariant(1) << "LocalHost" << true;
        QTest::newRow("server on ::1") << QVariant(1) << "::1" << true;
        QTest::newRow("server on this machine's name") << QVariant(1) << QSysInfo::machineHostName() << true;
        QTest::newRow("server on its socket") << QVariant(1) << "" << true;
        QTest::newRow("server elsewhere") << QVariant(1) << "db.example" << false;
    }
    void unitRestartsAndWaitsForItsDatabase()
    {
        QFETCH(QVariant, isRemote);
        QFETCH(QString, address);
        QFETCH(bool, afterPostgres);
        QTemporaryDir dir;
        QTemporaryDir tools;
        // The script is found through PATH, since installEnvironment sets PATH to `tools` alone;
        // the returned path is not needed.
        fakeSystemctl(tools, "running");
        // The key file lies below the registry root that installEnvironment hands to the program,
        // at the path of the key's name.
        if (isRemote.isValid())
            QVERIFY(qv::writeRegistryKeyFile(dir.filePath("registry/SOFTWARE/Quorvalis.reg"), "SOFTWARE\\Quorvalis",
                                             {{"IsRemote", isRemote.toInt()},
                                              {"RemoteAddress", address},
                                              {"RemotePort", 5432},
                                              {"RemoteDatabase", QStringLiteral("quorvalis")}}));
        const Run install =
            runProgram({"/INSTALL", "/SILENT"}, installEnvironment(dir, tools.path(), dir.filePath("registry")));
        QVERIFY2(install.exitCode == 0, install.err.constData());
        const QByteArray text = readFile(dir.filePath("units/VundService.service"));
        // The [Service] section is taken from its header to the end of the text, and the unit
        // section is everything before that header.
        const QByteArray service = text.mid(text.indexOf("[Service]\n"));
        for (const QByteArray line : {"Restart=on-failure\n", "RestartSec=5\n", "LimitNOFILE=65536\n"})
            QVERIFY2(service.contains(line), service.constData());
        const QByteArray unitSection = text.left(text.indexOf("[Service]\n"));
        QVERIFY(unitSection.contains("\nAfter=network-online.target\n"));
        QVERIFY(unitSection.contains("\nWants=network-online.target\n"));
        QCOMPARE(unitSection.contains("\nAfter=postgresql.service\n"), afterPostgres);
        // The install must run daemon-reload and enable exactly once each, in that order.
        QCOMPARE(readFile(tools.filePath("systemctl.log")), QByteArray("daemon-reload\nenable VundService.service\n"));
    }

    // Where systemctl fails (systemd does not run the machine) or is missing, INSTALL and
    // UNINSTALL say so, also when silent, and end with a failure.
    void installSaysWhenSystemctlFails_data()
    {
        QTest::addColumn<bool>("missing");
        QTest::addColumn<QByteArray>("reason");
        // The reason is the start of the message: the script's own stderr text when systemctl
        // fails, and the program's own text when it cannot run systemctl at all.
        QTest::newRow("systemctl fails") << false << QByteArray("systemctl daemon-reload: System has not been booted");
        QTest::newRow("systemctl missing") << true << QByteArray("systemctl daemon-reload: systemctl cannot be run");
    }
    void installSaysWhenSystemctlFails()
    {
        QFETCH(bool, missing);
        QFETCH(QByteArray, reason);
        QTemporaryDir dir;
        QTemporaryDir tools;
        // In the missing case `tools` stays empty, so the PATH lookup finds no systemctl.
        if (!missing)
            failingSystemctl(tools);
        const QProcessEnvironment env = installEnvironment(dir, tools.path(), dir.filePath("registry"));
        const QString unit = dir.filePath("units/VundService.service");
        // The loud and the silent install must both report the failure on standard error, and both
        // leave the unit written on disk.
        for (const QStringList &arguments : {QStringList{"/INSTALL"}, QStringList{"/INSTALL", "/SILENT"}}) {
            const Run install = runProgram(arguments, env);
            QCOMPARE(install.exitCode, 1);
            QVERIFY(install.out.isEmpty());
            QVERIFY2(install.err.startsWith("Service installation failed: " + reason), install.err.constData());
            QVERIFY2(install.err.endsWith(unit.toUtf8() + " is written but not enabled\n"), install.err.constData());
            QVERIFY(QFile::exists(unit));
        }
        // UNINSTALL fails already at disable and leaves the unit file where it is.
        const Run uninstall = runProgram({"/UNINSTALL"}, env);
        QCOMPARE(uninstall.exitCode, 1);
        QVERIFY(uninstall.out.isEmpty());
        QVERIFY2(uninstall.err.startsWith("Service uninstall failed: systemctl disable VundService.service: "),
                 uninstall.err.constData());
        QVERIFY2(uninstall.err.endsWith(unit.toUtf8() + " is left in place\n"), uninstall.err.constData());
        QVERIFY(QFile::exists(unit));
    }
};

QTEST_GUILESS_MAIN(TestServiceShell)
#include "tst_serviceshell.moc"
