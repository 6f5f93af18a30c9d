// The sample data: the tool's database opens with the set-up's tables and ports, and the
// default SQL template, filled as the service fills it, runs on both engines and finds
// umlauts in any letter case.
#include "sampledata.h"

#include "dbquery.h"
#include "dbsettings.h"
#include "ddbisam.h"
#include "registry.h"
#include "reporting.h"
#include "tablelayouts.h"
#include "testdatabase.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every file below a folder with the SHA-256 of its content.
QMap<QString, QByteArray> fileChecksums(const QString &folder)
{
    // Keys are full paths, so comparing two maps shows added, removed and changed files alike.
    QMap<QString, QByteArray> sums;
    // QDir::Hidden takes in dot files too, and Subdirectories walks the whole tree below the
    // folder.
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        // A file that does not open is left out of the map.
        if (file.open(QIODevice::ReadOnly))
            sums.insert(path, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256));
    }
    return sums;
}

// The template with its four placeholders replaced as plain text, in their order.
QString filledTemplate(QString sql, const QString &attributeList, const QString &condition)
{
    // Plain text replacement gives every result row ConnectionId 3 and MessageId 2 as its first
    // two columns, which the checks below rely on. Text that the attribute list or condition bring
    // in is not searched for the two earlier placeholders, because those were replaced first.
    sql.replace(QStringLiteral(":ConnectionId"), QStringLiteral("3"));
    sql.replace(QStringLiteral(":MessageId"), QStringLiteral("2"));
    sql.replace(QStringLiteral(":AttributeList"), attributeList);
    sql.replace(QStringLiteral(":SuchString"), condition);
    return sql;
}

// Each row of a query as its values joined by "|", in the query's order.
QStringList rowsOf(qv::DbDatabase &database, const QString &sql)
{
    // The tests read any table or template through this, so results compare as plain string lists.
    QStringList rows;
    QSqlQuery query(database.connection());
    // A failing statement stops the whole test run and prints the SQL with the driver's error
    // text.
    if (!query.exec(sql))
        qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
    while (query.next()) {
        QStringList values;
        // The column count comes from the row's record, so the same helper serves one-column
        // counts and multi-column joins: a row of 7 and "Weber" becomes "7|Weber".
        for (int i = 0; i < query.record().count(); ++i)
            values << query.value(i).toString();
        rows << values.join(QLatin1Char('|'));
    }
    return rows;
}

// The persons and numbers the sample holds, in key order.
QStringList sampleRows(qv::DbDatabase &database)
{
    // ORDER BY on the keys makes two runs comparable whatever order the inserts took.
    return rowsOf(database, QStringLiteral("SELECT PersNr, Name, Vorname, LdapPublic FROM stamm ORDER BY PersNr"))
           + rowsOf(database, QStringLiteral("SELECT PersNr, Nst FROM stammnst ORDER BY PersNr, Nst"));
}

// The tool's environment with the login's password in QUORVALIS_REMOTE_PASSWORD and
// no password file, or, without a password, only the password file that `passFile` names.
QProcessEnvironment passwordEnvironment(const QString &password, const QString &passFile = QString())
{
    // The caller's inherited password is removed first, so only what the test passes reaches the
    // tool.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QUORVALIS_REMOTE_PASSWORD"));
    // PGPASSFILE is libpq's password file; pointing it at a path that does not exist keeps a
    // password file in the user's home from supplying the password.
    environment.insert(QStringLiteral("PGPASSFILE"), passFile.isEmpty() ? QStringLiteral("/nonexistent") : passFile);
    if (!password.isEmpty())
        environment.insert(QStringLiteral("QUORVALIS_REMOTE_PASSWORD"), password);
    return environment;
}
} // namespace

// The engine rows from addEngineRows run the data-driven tests once per database engine; the tool
// tests start the built sample binary as a separate process.
class TestSampleData : public QObject
{
    Q_OBJECT

private slots:
    void defaultTemplateRunsOnTheSample_data() { qv::testing::addEngineRows(); }
    void defaultTemplateRunsOnTheSample()
    {
        FRESH_DATABASE(test);
        // While the scope lives, anything the module reports lands in the recording reporter, so
        // the check after opening sees every message.
        qv::RecordingReporter reporter;
        qv::ScopedReporter scope(&reporter);
        TDMDBIsam module;
        QCOMPARE(module.ReadRegistry(), 0);
        QCOMPARE(module.ConnectToDatabase(), 0);
        // configurePorts needs the module's display tables open, so this handler runs by hand
        // before it.
        module.TimReadAfterDatabaseOpenTimer(nullptr);
        QVERIFY(reporter.messages.isEmpty());
        // The two ports are read back from the profile rows further down.
        sample::configurePorts(module, 3389, 2323);
        sample::createSuiteTables(*module.Database);
        sample::fillSuiteTables(*module.Database, 700);
        // The rows of the first run are kept to show that a second run gives the same persons.
        const QStringList firstRun = sampleRows(*module.Database);
        // A second run makes the suite tables anew, with the same persons.
        sample::createSuiteTables(*module.Database);
        sample::fillSuiteTables(*module.Database, 700);
        // One row "700" shows that the second run replaced the tables; had it appended, the count
        // would be 1400.
        QCOMPARE(rowsOf(*module.Database, QStringLiteral("SELECT COUNT(*) FROM stamm")), QStringList{"700"});
        QCOMPARE(sampleRows(*module.Database), firstRun);

        QVERIFY(module.TabLinkLdap->first());
        QCOMPARE(module.TabLinkLdap->asString(QLatin1String(configdb::field::kPort)), QStringLiteral("3389"));
        QVERIFY(module.TabLinkTcp->first());
        QCOMPARE(module.TabLinkTcp->asString(QLatin1String(configdb::field::kPort)), QStringLiteral("2323"));
        // An empty accepted-IP field is how the profile admits every client.
        QCOMPARE(module.TabLinkTcp->asString(QLatin1String(configdb::field::kAccIpToReceive)), QString());

        // With ConnectionId and MessageId ahead of them, the three attributes make five columns.
        // UPPER on both sides means 'mÜll%' must match "Müller", so the engine's UPPER has to fold
        // umlauts.
        const QString sql =
            filledTemplate(module.TabLinkLdap->asString(QLatin1String(configdb::field::kSQL)),
                           QStringLiteral("Name AS sn, Vorname AS givenName, Nst AS telephoneNumber"),
                           QStringLiteral("(UPPER(Name) LIKE UPPER('mÜll%')) OR (UPPER(Vorname) LIKE UPPER('jür%')) "));
        // The template runs through DbQuery here and through QSqlQuery below.
        qv::DbQuery query(module.Database);
        query.setSql(sql);
        query.open();
        QVERIFY(query.recordCount() > 10);
        QCOMPARE(query.fieldCount(), 5);
        // Columns 2 and 3 are sn and givenName. A row passes when its surname is exactly "Müller"
        // or its given name starts with "Jürgen", matching either half of the OR.
        for (bool more = query.first(); more; more = query.next()) {
            QCOMPARE(query.value(0).toInt(), 3);
            QCOMPARE(query.value(1).toInt(), 2);
            QVERIFY2(query.value(2).toString() == QStringLiteral("Müller")
                         || query.value(3).toString().startsWith(QStringLiteral("Jürgen")),
                     qPrintable(query.value(2).toString() + QLatin1Char(' ') + query.value(3).toString()));
            // Every hit carries a telephone number.
            QVERIFY(!query.value(4).toString().isEmpty());
        }
        // The template finds every number of every public person, and nothing of the
        // persons who are not public.
        const QStringList hidden =
            rowsOf(*module.Database, QStringLiteral("SELECT PersNr FROM stamm WHERE LdapPublic = 'F'"));
        // Without hidden persons the comparison below would prove nothing about the filter.
        QVERIFY(!hidden.isEmpty());
        QStringList publicNumbers;
        // The first field is the PersNr: "12|345" gives "12", compared with the single-column rows
        // of hidden.
        for (const QString &row : rowsOf(*module.Database, QStringLiteral("SELECT PersNr, Nst FROM stammnst"))) {
            if (!hidden.contains(row.section(QLatin1Char('|'), 0, 0)))
                publicNumbers << row;
        }
        // '%' matches every name, so the only filter left is the template's own, and the
        // comparison shows exactly which persons it lets through.
        QStringList found =
            rowsOf(*module.Database, filledTemplate(module.TabLinkLdap->asString(QLatin1String(configdb::field::kSQL)),
                                                    QStringLiteral("s.PersNr AS persnr, n.Nst AS nst"),
                                                    QStringLiteral("(UPPER(Name) LIKE UPPER('%')) ")));
        // section from field 2 keeps the rest: "3|2|12|345" becomes "12|345".
        for (QString &row : found)
            row = row.section(QLatin1Char('|'), 2); // ConnectionId and MessageId off
        // Neither query orders its rows, so both lists are sorted before comparing.
        publicNumbers.sort();
        found.sort();
        QCOMPARE(found, publicNumbers);

        // Each person's numbers include the one telephoneNumber() names for it.
        const QStringList numbers = rowsOf(*module.Database, QStringLiteral("SELECT PersNr, Nst FROM stammnst"));
        // PersNr is index + 1, so index 699 is person 700, the last of the sample.
        for (int index : {0, 1, 5, 6, 9, 699})
            QVERIFY2(numbers.contains(QString::number(index + 1) + QLatin1Char('|') + sample::telephoneNumber(index)),
                     qPrintable(sample::telephoneNumber(index)));
    }

    // The numbers come in the forms the number translation meets.
    void numbersInEveryForm()
    {
        QStringList forms;
        // Only the first twelve numbers are checked. The else-if order counts a number with a
        // leading 0 as national even when it has just two to four digits, and a number that fits
        // no form adds nothing.
        for (int i = 0; i < 12; ++i) {
            const QString number = sample::telephoneNumber(i);
            if (number.startsWith(QLatin1Char('+')))
                forms << QStringLiteral("international");
            else if (number.startsWith(QLatin1Char('0')))
                forms << QStringLiteral("national");
            else if (QRegularExpression(QStringLiteral("^[0-9]{2,4}$")).match(number).hasMatch())
                forms << QStringLiteral("extension");
        }
        QVERIFY(forms.contains(QStringLiteral("international")));
        QVERIFY(forms.contains(QStringLiteral("national")));
        QVERIFY(forms.contains(QStringLiteral("extension")));
    }

    // Without --remote, the tool writes a local database and its settings under --root.
    void toolWritesLocationAndSettings()
    {
        QTemporaryDir dir;
        QProcess tool;
        tool.start(QStringLiteral(VUND_SAMPLE_BIN),
                   {QStringLiteral("--root"), dir.path(), QStringLiteral("--persons"), QStringLiteral("100"),
                    QStringLiteral("--ldap-port"), QStringLiteral("3389"), QStringLiteral("--console-port"),
                    QStringLiteral("2323")});
        QVERIFY(tool.waitForFinished(60000));
        // On failure, the tool's standard error becomes the message.
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("datenDbi/quorvalis.db"))));
        QVERIFY(QDir(dir.filePath(QStringLiteral("priv"))).exists());
        // The settings file may hold a password, so neither group nor others may read it; the
        // masked permissions must be empty.
        QCOMPARE(QFile::permissions(dir.filePath(QStringLiteral("vund.conf"))) & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());
        // The registry is read from the tree the tool wrote under the root. qputenv is not undone,
        // so the variable stays set in this process for the tests after it.
        qputenv("QUORVALIS_REGISTRY_ROOT", dir.filePath(QStringLiteral("registry")).toLocal8Bit());
        qv::Registry registry;
        QVERIFY(registry.openKeyReadOnly(QStringLiteral("SOFTWARE\\Quorvalis")));
        QCOMPARE(registry.readString(QStringLiteral("DirectoryBin")), dir.filePath(QStringLiteral("bin")));
        QCOMPARE(registry.readString(QStringLiteral("DirectoryDatabase")), dir.filePath(QStringLiteral("datenDbi")));
        QCOMPARE(registry.readString(QStringLiteral("PrivateDir")), dir.filePath(QStringLiteral("priv")));
        // 0 because no --remote was given.
        QCOMPARE(registry.readInteger(QStringLiteral("IsRemote")), 0);
    }

    // The tool makes databases, it never upgrades one: on a folder or server database
    // that holds one already it refuses, and not a byte changes.
    void toolRefusesAnExistingDatabase_data() { qv::testing::addEngineRows(); }
    void toolRefusesAnExistingDatabase()
    {
        QFETCH(qv::DbDatabase::Engine, engine);
        // An engine that is not available skips this row instead of failing it.
        QV_SKIP_UNLESS_AVAILABLE(engine);
        qv::testing::TestDatabase test(engine);
        QVERIFY2(test.isValid(), qPrintable(test.errorText()));
        QTemporaryDir first;
        QTemporaryDir second;
        QStringList remote;
        // --remote takes host:port:database; the "bad remote" row below shows that host:port alone
        // is refused.
        if (engine == qv::DbDatabase::Engine::PostgreSQL) {
            const qv::testing::PgServer server = test.server();
            remote =
                QStringList{QStringLiteral("--remote"),
                            QStringLiteral("%1:%2:%3").arg(server.host).arg(server.port).arg(test.remoteDatabase()),
                            QStringLiteral("--remote-user"), server.user};
        }
        // -1 on timeout stays apart from the tool's own codes: 0 success, 2 bad arguments, 3
        // existing database.
        const auto runTool = [&](const QString &root, const QString &ldapPort, QByteArray &errors) {
            QProcess tool;
            // Each run gets the server password through the environment only, never on the command
            // line.
            tool.setProcessEnvironment(passwordEnvironment(test.server().password));
            tool.start(QStringLiteral(VUND_SAMPLE_BIN),
                       QStringList{QStringLiteral("--root"), root, QStringLiteral("--persons"), QStringLiteral("100"),
                                   QStringLiteral("--ldap-port"), ldapPort, QStringLiteral("--console-port"),
                                   QStringLiteral("2323")}
                           + remote);
            if (!tool.waitForFinished(60000))
                return -1;
            errors = tool.readAllStandardError();
            return tool.exitCode();
        };
        QByteArray errors;
        QCOMPARE(runTool(first.path(), QStringLiteral("3389"), errors), 0);

        // Local: the same folder again. Remote: a new folder, the same server database.
        const QString again = engine == qv::DbDatabase::Engine::SQLite ? first.path() : second.path();
        const QMap<QString, QByteArray> before = fileChecksums(again);
        // A different LDAP port means a run that did write would leave a visible change in the
        // profile.
        QCOMPARE(runTool(again, QStringLiteral("4389"), errors), 3);
        QVERIFY2(errors.contains("already exists") && errors.contains("nothing was changed"), errors.constData());
        QCOMPARE(fileChecksums(again), before);

        // For SQLite, the unchanged checksums already cover the database file.
        if (engine == qv::DbDatabase::Engine::SQLite)
            return; // the database file is among the checksums
        test.applyEnvironment();
        test.withOpenDatabase([](qv::DbDatabase &database) {
            qv::DbTable profile(&database, QString::fromLatin1(configdb::kMLinkLdap));
            profile.open();
            QVERIFY(profile.first());
            // Still the first run's port, not 4389.
            QCOMPARE(profile.asString(QLatin1String(configdb::field::kPort)), QStringLiteral("3389"));
            qv::DbTable persons(&database, QStringLiteral("stamm"));
            persons.open();
            // The first run's 100 persons, untouched.
            QCOMPARE(persons.recordCount(), 100);
        });
    }

    // The login's password reaches the tool without a command line, and the tool hands it
    // on to the service's settings file.
    void toolTakesThePasswordFromEnvironmentOrFile_data()
    {
        // One row hands the password through QUORVALIS_REMOTE_PASSWORD, the other only through a
        // password file.
        QTest::addColumn<bool>("fromFile");
        QTest::newRow("QUORVALIS_REMOTE_PASSWORD") << false;
        QTest::newRow("PGPASSFILE") << true;
    }
    void toolTakesThePasswordFromEnvironmentOrFile()
    {
        QFETCH(bool, fromFile);
        QV_SKIP_UNLESS_AVAILABLE(qv::DbDatabase::Engine::PostgreSQL);
        qv::testing::TestDatabase test(qv::DbDatabase::Engine::PostgreSQL);
        QVERIFY2(test.isValid(), qPrintable(test.errorText()));
        const qv::testing::PgServer server = test.server();
        QTemporaryDir root;
        QString passFile;
        if (fromFile) {
            passFile = root.filePath(QStringLiteral("pgpass"));
            QFile file(passFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // libpq's password file format is host:port:database:user:password, one entry a line.
            file.write(QStringLiteral("%1:%2:%3:%4:%5\n")
                           .arg(server.host)
                           .arg(server.port)
                           .arg(test.remoteDatabase(), server.user, server.password)
                           .toUtf8());
            file.close();
            // libpq ignores a password file that group or others can read, so the file is narrowed
            // to its owner.
            QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        QProcess tool;
        // In the file row, no password is passed in the environment, so the file is the only
        // source.
        tool.setProcessEnvironment(passwordEnvironment(fromFile ? QString() : server.password, passFile));
        tool.start(QStringLiteral(VUND_SAMPLE_BIN),
                   QStringList{QStringLiteral("--root"), root.filePath(QStringLiteral("sample")),
                               QStringLiteral("--persons"), QStringLiteral("100"), QStringLiteral("--remote"),
                               QStringLiteral("%1:%2:%3").arg(server.host).arg(server.port).arg(test.remoteDatabase()),
                               QStringLiteral("--remote-user"), server.user});
        QVERIFY(tool.waitForFinished(60000));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());
        const qv::DbLoginSettings settings =
            qv::DbLoginSettings::load(root.filePath(QStringLiteral("sample/vund.conf")));
        QCOMPARE(settings.remoteUser, server.user);
        // QVERIFY rather than QCOMPARE, so a failure does not print the password.
        QVERIFY(settings.remotePassword == server.password);
    }

    void toolRejectsBadArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no root") << QStringList{"--persons", "100"};
        // 99 and 1000001 are refused, while the other tests run with 100.
        QTest::newRow("too few persons") << QStringList{"--root", "/tmp/x", "--persons", "99"};
        QTest::newRow("too many persons") << QStringList{"--root", "/tmp/x", "--persons", "1000001"};
        // 70000 lies above the highest TCP port, 65535.
        QTest::newRow("bad port") << QStringList{"--root", "/tmp/x", "--ldap-port", "70000"};
        QTest::newRow("bad remote") << QStringList{"--root", "/tmp/x", "--remote", "host:5432"};
        QTest::newRow("unknown option") << QStringList{"--root", "/tmp/x", "--frobnicate"};
        // Every local user reads a command line: the password has no option.
        QTest::newRow("password option") << QStringList{
            "--root", "/tmp/x", "--remote", "127.0.0.1:1:db", "--remote-user", "u", "--remote-password", "w"};
    }
    void toolRejectsBadArguments()
    {
        QFETCH(QStringList, arguments);
        QProcess tool;
        tool.start(QStringLiteral(VUND_SAMPLE_BIN), arguments);
        QVERIFY(tool.waitForFinished(30000));
        // 2 is the code for argument errors, apart from 3 for an existing database.
        QCOMPARE(tool.exitCode(), 2);
        // The arguments are checked before anything is written under the root.
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/x/datenDbi")));
    }
};

// The tests need no GUI, so a core application runs them.
QTEST_GUILESS_MAIN(TestSampleData)
#include "tst_sampledata.moc"
