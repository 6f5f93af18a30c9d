/*
 * Runs VundSrv for the benchmark on a sample database that it makes or reuses, and edits that
 * database's profile tables between runs. A caller builds a BenchServer for an engine and a person
 * count, calls prepare to make or reuse the sample, and calls configure or updateProfile while the
 * service is down. It then calls start, which launches the program and waits for its ready line in
 * the history file, and finally stop. The SQL connection is named after engine and size and shared
 * by every member that touches the tables; start closes it, and openDatabase reopens it on the
 * next statement.
 */
#include "benchserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QThread>

#include <set>

namespace bench {

namespace {

// The text the service writes to bin/mHistorie.txt when its LDAP listener is up; start waits for
// one more copy of it than there was before the launch.
const QString kReadyLine = QStringLiteral("LDAP-Server: Gestartet auf Port");
// Written into the sample folder last in prepare, holding engine, size and database name; a
// matching file means the folder holds a finished sample of that kind.
const QString kMarkerFile = QStringLiteral("bench-sample.txt");

// Access entries that do not match the benchmark's client, so that the check walks
// a list of some length before it finds 127.0.0.1.
constexpr int kOtherAccessEntries = 30;

// Appends the failed statement to the driver's message, so an error names the SQL that caused it.
QString sqlError(const QSqlQuery &q)
{
    return q.lastError().text() + QStringLiteral(" [") + q.lastQuery() + QLatin1Char(']');
}
}

// Short label for the two switches, one of four: plain, log, acl or log+acl.
QString Variant::name() const
{
    if (log && acl)
        return QStringLiteral("log+acl");
    if (log)
        return QStringLiteral("log");
    return acl ? QStringLiteral("acl") : QStringLiteral("plain");
}

// Lets the system pick an unused loopback port and returns it; the probe socket closes on return,
// so the port is free for the service to bind later, and the console bench retries when one is
// taken meanwhile.
int freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The sample folder is workdir/<engine>-<persons> made absolute, e.g. sqlite and 1000 give
// <workdir>/sqlite-1000, and the connection name follows the same pair, so two servers of equal
// engine and size share both and must not live at the same time.
BenchServer::BenchServer(const QString &engine, int persons, const QString &workdir, const Programs &programs,
                         const PgLogin &pg)
    : m_engine(engine),
      m_persons(persons),
      m_root(QDir(workdir).absoluteFilePath(QStringLiteral("%1-%2").arg(engine).arg(persons))),
      m_programs(programs),
      m_pg(pg),
      m_connectionName(QStringLiteral("bench-%1-%2").arg(engine).arg(persons))
{}

// The process goes first; then the connection is fetched without opening, closed and unregistered,
// so a closed one is not reopened just to be removed.
BenchServer::~BenchServer()
{
    stop();
    if (QSqlDatabase::contains(m_connectionName)) {
        QSqlDatabase::database(m_connectionName, false).close();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

// The suffix is the first 8 hex digits of the SHA-1 of the folder path, so 1,000 persons give
// vund_bench_1000_ plus those digits; for SQLite the result is empty, and prepare still writes
// that empty name into the marker.
QString BenchServer::databaseName() const
{
    // One database per sample folder, so that two work folders never share one.
    const QByteArray folder = QCryptographicHash::hash(m_root.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
    return m_engine == QLatin1String("postgresql")
               ? QStringLiteral("vund_bench_%1_%2").arg(m_persons).arg(QString::fromLatin1(folder))
               : QString();
}

bool BenchServer::openDatabase(QString &error)
{
    // An open connection is reused as it is; a registered but closed one, as start leaves it, is
    // set up again below and reopened.
    if (QSqlDatabase::contains(m_connectionName) && QSqlDatabase::database(m_connectionName, false).isOpen())
        return true;
    // The driver follows the engine: QPSQL for postgresql and QSQLITE for anything else.
    QSqlDatabase db =
        QSqlDatabase::contains(m_connectionName)
            ? QSqlDatabase::database(m_connectionName, false)
            : QSqlDatabase::addDatabase(m_engine == QLatin1String("postgresql") ? QStringLiteral("QPSQL")
                                                                                : QStringLiteral("QSQLITE"),
                                        m_connectionName);
    if (m_engine == QLatin1String("postgresql")) {
        db.setHostName(m_pg.host);
        db.setPort(m_pg.port);
        db.setUserName(m_pg.user);
        db.setPassword(m_pg.password);
        db.setDatabaseName(databaseName());
    } else {
        // SQLite opens the file the sample tool made inside the folder; the busy timeout of 5,000
        // ms makes a statement wait for a lock the service holds instead of failing at once.
        db.setDatabaseName(QDir(m_root).filePath(QStringLiteral("datenDbi/quorvalis.db")));
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    if (!db.open()) {
        error = db.lastError().text();
        return false;
    }
    return true;
}

// Runs one statement on the shared connection, opening it first; any failure leaves the driver's
// text and the SQL in error.
bool BenchServer::exec(const QString &sql, QString &error, const QVariantList &values)
{
    if (!openDatabase(error))
        return false;
    QSqlQuery q(QSqlDatabase::database(m_connectionName));
    // Statements without values go as they are: PostgreSQL cannot prepare DDL.
    if (values.isEmpty()) {
        if (!q.exec(sql)) {
            error = sqlError(q);
            return false;
        }
        return true;
    }
    // With values the statement is prepared and each value binds to the next ? in order, so the
    // list must match the placeholders one for one.
    if (!q.prepare(sql)) {
        error = sqlError(q);
        return false;
    }
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        error = sqlError(q);
        return false;
    }
    return true;
}

bool BenchServer::createPgDatabase(QString &error)
{
    // A second connection to the login's admin database, since the sample's own database cannot be
    // dropped or made through a connection to itself.
    const QString name = QStringLiteral("bench-admin");
    bool ok = false;
    {
        // The handle lives in this block only, so it is gone before removeDatabase, which wants no
        // copy of the connection alive.
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        admin.setHostName(m_pg.host);
        admin.setPort(m_pg.port);
        admin.setUserName(m_pg.user);
        admin.setPassword(m_pg.password);
        admin.setDatabaseName(m_pg.adminDatabase);
        if (!admin.open()) {
            error = admin.lastError().text();
        } else {
            QSqlQuery q(admin);
            // Dropping first makes every sample start from an empty database; CREATE runs only
            // when DROP succeeded, and the query's error then names whichever statement failed.
            ok = q.exec(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(databaseName()))
                 && q.exec(QStringLiteral("CREATE DATABASE %1 ENCODING 'UTF8'").arg(databaseName()));
            if (!ok)
                error = sqlError(q);
            admin.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

bool BenchServer::makeSample(QString &error)
{
    // The sample tool gets two ports that are free now; configure picks new ones before each start
    // anyway.
    QStringList args{QStringLiteral("--root"),         m_root,
                     QStringLiteral("--persons"),      QString::number(m_persons),
                     QStringLiteral("--ldap-port"),    QString::number(freeLoopbackPort()),
                     QStringLiteral("--console-port"), QString::number(freeLoopbackPort())};
    if (m_engine == QLatin1String("postgresql")) {
        if (!m_pg.isSet()) {
            error = QStringLiteral("PostgreSQL needs --pg or the QUORVALIS_TEST_PG* variables");
            return false;
        }
        if (!createPgDatabase(error))
            return false;
        // The remote database is passed as host:port:name, e.g.
        // localhost:5432:vund_bench_1000_<digits>, with the user apart and the password only in
        // the environment below.
        args << QStringLiteral("--remote")
             << QStringLiteral("%1:%2:%3").arg(m_pg.host).arg(m_pg.port).arg(databaseName())
             << QStringLiteral("--remote-user") << m_pg.user;
    }
    QProcess sample;
    // In the environment, which only this user reads, not on the command line.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (m_engine == QLatin1String("postgresql"))
        environment.insert(QStringLiteral("QUORVALIS_REMOTE_PASSWORD"), m_pg.password);
    sample.setProcessEnvironment(environment);
    // Merged channels let readAll below return the tool's error output together with its normal
    // output for the message.
    sample.setProcessChannelMode(QProcess::MergedChannels);
    sample.start(m_programs.vundSample, args);
    // The tool gets up to 30 minutes; a timeout, a crash, a non-zero exit or a failed start all
    // count as failure.
    if (!sample.waitForFinished(30 * 60 * 1000) || sample.exitStatus() != QProcess::NormalExit
        || sample.exitCode() != 0) {
        error = QStringLiteral("vund-sample failed: ") + QString::fromLocal8Bit(sample.readAll()).trimmed();
        return false;
    }
    return true;
}

bool BenchServer::prepare(bool fresh, bool pgIndexes, QString &error)
{
    const QString marker = QDir(m_root).filePath(kMarkerFile);
    // The marker text: engine, person count and database name separated by spaces and ending in a
    // newline; for SQLite the name part is empty.
    const QByteArray wanted = QStringLiteral("%1 %2 %3\n").arg(m_engine).arg(m_persons).arg(databaseName()).toUtf8();
    QFile existing(marker);
    // Reuse needs fresh unset and a marker whose bytes equal wanted exactly; a missing or
    // different marker, e.g. from another size or folder path, leads to a rebuild.
    const bool reuse = !fresh && existing.open(QIODevice::ReadOnly) && existing.readAll() == wanted;
    existing.close();
    if (!reuse) {
        // The whole folder goes, marker included, so a sample that fails halfway leaves no marker
        // and the next call rebuilds again.
        QDir(m_root).removeRecursively();
        if (!makeSample(error))
            return false;
    }
    if (m_engine == QLatin1String("postgresql")) {
        // What the README asks administrators to add: the translated filter compares
        // UPPER(column) LIKE 'PREFIX%', which only an expression index with the
        // pattern operators serves under a non-C collation.
        const char *const statements[] = {
            "CREATE INDEX IF NOT EXISTS stamm_upper_name ON stamm ((UPPER(Name)) text_pattern_ops)",
            "CREATE INDEX IF NOT EXISTS stamm_upper_vorname ON stamm ((UPPER(Vorname)) text_pattern_ops)",
            "ANALYZE stamm",
            "ANALYZE stammnst",
        };
        const char *const drops[] = {"DROP INDEX IF EXISTS stamm_upper_name",
                                     "DROP INDEX IF EXISTS stamm_upper_vorname"};
        // The indexes are made or dropped on every call, reused sample or not, so the database
        // matches pgIndexes; IF EXISTS and IF NOT EXISTS let repeats pass.
        if (pgIndexes) {
            for (const char *sql : statements)
                if (!exec(QString::fromLatin1(sql), error))
                    return false;
        } else {
            for (const char *sql : drops)
                if (!exec(QString::fromLatin1(sql), error))
                    return false;
        }
    }
    // The marker is written only after every step above succeeded.
    QFile out(marker);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = QStringLiteral("cannot write ") + marker;
        return false;
    }
    out.write(wanted);
    return true;
}

bool BenchServer::configure(const Variant &variant, int maxRetval, int maxRowCount, QString &error)
{
    // Each call takes fresh ports, so a port a previous run still holds is not asked for again.
    // Clearing MIpAccLocal leaves no access list for a variant without acl, and clearing
    // MLdapTraffic lets answeredTrafficRows count this run's searches only.
    m_ldapPort = freeLoopbackPort();
    m_consolePort = freeLoopbackPort();
    if (!exec(QStringLiteral("UPDATE MLinkLdap SET Port = ?, Log = ?"), error,
              {QString::number(m_ldapPort), variant.log ? QStringLiteral("T") : QStringLiteral("F")})
        || !exec(QStringLiteral("UPDATE MLinkTcp SET Port = ?"), error, {QString::number(m_consolePort)})
        || !exec(QStringLiteral("DELETE FROM MIpAccLocal"), error)
        || !exec(QStringLiteral("DELETE FROM MLdapTraffic"), error))
        return false;
    // A negative limit skips its statement; zero or more is written as given.
    if (maxRetval >= 0 && !exec(QStringLiteral("UPDATE MLinkLdap SET MaxRetval = ?"), error, {maxRetval}))
        return false;
    if (maxRowCount >= 0 && !exec(QStringLiteral("UPDATE MLinkLdap SET MaxRowCount = ?"), error, {maxRowCount}))
        return false;
    if (!variant.acl)
        return true;
    // With acl the Default profile is made active before the access entries name it.
    if (!exec(QStringLiteral("UPDATE MLocalKfg SET Aktiv = 'T' WHERE Profilname = 'Default'"), error))
        return false;
    for (int i = 0; i < kOtherAccessEntries; ++i) {
        if (!exec(
                QStringLiteral("INSERT INTO MIpAccLocal (IpAddress, IdLocalProfil, NameLocalProfil) VALUES (?, 0, ?)"),
                error, {QStringLiteral("^10\\.%1\\.\\d+\\.\\d+$").arg(i), QStringLiteral("Default")}))
            return false;
    }
    // The loopback entry goes in last, after the thirty others, so the list's end holds the
    // benchmark client's own row.
    return exec(QStringLiteral("INSERT INTO MIpAccLocal (IpAddress, IdLocalProfil, NameLocalProfil) VALUES (?, 0, ?)"),
                error, {QStringLiteral("^127\\.0\\.0\\.1$"), QStringLiteral("Default")});
}

// assignments is pasted after SET as given, e.g. "MaxRetval = ?, Log = ?" with values {10, "T"},
// which exec binds in order.
bool BenchServer::updateProfile(const QString &assignments, const QVariantList &values, QString &error)
{
    return exec(QStringLiteral("UPDATE MLinkLdap SET ") + assignments, error, values);
}

// Collects, for Name and Vorname of every public row, the first 2, 3 and 4 characters when they
// are all letters; the set drops duplicates and sorts them. An error or no public rows gives an
// empty vector.
std::vector<std::string> BenchServer::prefixes(QString &error)
{
    std::set<QString> found;
    if (!openDatabase(error))
        return {};
    QSqlQuery q(QSqlDatabase::database(m_connectionName));
    if (!q.exec(QStringLiteral("SELECT DISTINCT Name, Vorname FROM stamm WHERE LdapPublic = 'T'"))) {
        error = sqlError(q);
        return {};
    }
    while (q.next()) {
        for (int column = 0; column < 2; ++column) {
            // Code points, so a letter outside the BMP counts as one character.
            const QList<uint> letters = q.value(column).toString().toUcs4();
            // Meier gives Me, Mei and Meie; a two-letter name gives only itself; a name with a
            // hyphen in second place gives nothing, since every prefix from two up holds it.
            for (int n = 2; n <= 4 && n <= letters.size(); ++n) {
                bool allLetters = true;
                for (int i = 0; i < n; ++i)
                    allLetters = allLetters && QChar::isLetter(char32_t(letters[i]));
                if (allLetters)
                    found.insert(QString::fromUcs4(reinterpret_cast<const char32_t *>(letters.constData()), n));
            }
        }
    }
    std::vector<std::string> result;
    for (const QString &p : found)
        result.push_back(p.toStdString());
    return result;
}

// Counts traffic rows with an answer; -1 when the connection or the query fails.
int BenchServer::answeredTrafficRows(QString &error)
{
    if (!openDatabase(error))
        return -1;
    QSqlQuery q(QSqlDatabase::database(m_connectionName));
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM MLdapTraffic WHERE Answer IS NOT NULL")) || !q.next()) {
        error = sqlError(q);
        return -1;
    }
    return q.value(0).toInt();
}

// Counts occurrences of text in the history file; a missing file counts 0, which lets start see a
// first ready line as new.
int BenchServer::historyCount(const QString &text) const
{
    QFile f(QDir(m_root).filePath(QStringLiteral("bin/mHistorie.txt")));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return int(f.readAll().count(text.toUtf8()));
}

bool BenchServer::start(QString &error)
{
    // The service reads the tables itself; our connection must not hold SQLite's lock.
    if (QSqlDatabase::contains(m_connectionName))
        QSqlDatabase::database(m_connectionName, false).close();
    // The count before the launch, so ready lines that earlier runs appended to the same file are
    // not taken for this one.
    const int before = historyCount(kReadyLine);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Registry and configuration paths point into the sample folder, so the service uses the
    // sample's settings.
    env.insert(QStringLiteral("QUORVALIS_REGISTRY_ROOT"), QDir(m_root).filePath(QStringLiteral("registry")));
    env.insert(QStringLiteral("QUORVALIS_CONFIG"), QDir(m_root).filePath(QStringLiteral("vund.conf")));
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(m_root);
    // Both streams go to one log file, appended, so it keeps the output of every run.
    m_process.setStandardOutputFile(QDir(m_root).filePath(QStringLiteral("vundsrv.log")), QIODevice::Append);
    m_process.setStandardErrorFile(QDir(m_root).filePath(QStringLiteral("vundsrv.log")), QIODevice::Append);
    // With a wrapper the first entry is the program and the rest its arguments, followed by the
    // VundSrv path, e.g. {"prof", "-o", "out"} runs prof -o out <vundSrv>.
    if (m_programs.serverWrapper.isEmpty())
        m_process.start(m_programs.vundSrv, {});
    else
        m_process.start(m_programs.serverWrapper.first(), m_programs.serverWrapper.mid(1) << m_programs.vundSrv);
    if (!m_process.waitForStarted(10000)) {
        error = QStringLiteral("cannot start ") + m_programs.vundSrv + QStringLiteral(": ") + m_process.errorString();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Polls the history file every 20 ms; the process ending or 60 s passing ends the wait and
    // stops the service.
    while (historyCount(kReadyLine) <= before) {
        if (m_process.state() != QProcess::Running || clock.elapsed() > 60000) {
            error = QStringLiteral("VundSrv did not start its LDAP listener; see %1/bin/mHistorie.txt and vundsrv.log")
                        .arg(m_root);
            stop();
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

void BenchServer::stop()
{
    // Returns at once when the process never started or already ended, so the destructor and the
    // retry loops can call stop at any time.
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Terminate comes first so the service can shut down; with a wrapper the wait is 300 s instead
    // of 15 s.
    m_process.terminate();
    // A profiler writes its data on the way out, which takes a while.
    if (!m_process.waitForFinished(m_programs.serverWrapper.isEmpty() ? 15000 : 300000)) {
        // Only a process that outlives that wait is killed, with 5 s more to reap it.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}
} // namespace bench
