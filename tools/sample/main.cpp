// vund-sample: a sample database for VundSrv, set up by VundKfg's own set-up code.
//   vund-sample --root DIR --persons N --ldap-port P --console-port P
//               [--remote HOST:PORT:DATABASE --remote-user U]
// The login's password comes from QUORVALIS_REMOTE_PASSWORD or PostgreSQL's password
// file (PGPASSFILE, else ~/.pgpass), never from the command line, which every local
// user can read.
// It only ever makes a new database: a folder that already holds quorvalis.db, or a
// server database that already holds one of the tables it writes, is refused with exit
// code 3 and left untouched. Upgrading an existing database is VundKfg's set-up, not this.
#include "sampledata.h"

#include "dbdatabase.h"
#include "dbsession.h"
#include "ddbisam.h"
#include "dbsettings.h"
#include "pgpassfile.h"
#include "qvexception.h"
#include "registry.h"
#include "reporting.h"
#include "tablelayouts.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

// The parsed command line; persons 1000, LDAP port 389 and console port 23 apply when an option is
// absent, and the remote fields are filled only when remote is true.
struct Options
{
    QString root;
    int persons = 1000;
    int ldapPort = 389;
    int consolePort = 23;
    bool remote = false;
    QString remoteHost;
    int remotePort = 0;
    QString remoteDatabase;
    QString remoteUser;
    QString remotePassword;
};

// Every message goes to stderr at once and counts as a failure of the set-up.
class CountingReporter : public qv::StderrReporter
{
public:
    // Counts every message before passing it on, so main can treat any message raised during the
    // table set-up as a failure even when the set-up itself returns normally.
    qv::MsgResult messageBox(const QString &text, const QString &caption, qv::MsgIcon icon,
                             qv::MsgButtons buttons) override
    {
        ++messages;
        return StderrReporter::messageBox(text, caption, icon, buttons);
    }
    int messages = 0;
};

[[noreturn]] void usage(const QString &problem)
{
    std::fprintf(stderr, "vund-sample: %s\n", qPrintable(problem));
    std::fprintf(stderr, "usage: vund-sample --root DIR --persons N --ldap-port P --console-port P\n"
                         "                   [--remote HOST:PORT:DATABASE --remote-user U]\n"
                         "The password of --remote-user comes from the variable QUORVALIS_REMOTE_PASSWORD\n"
                         "or from PostgreSQL's password file (PGPASSFILE, else ~/.pgpass).\n");
    // Exit code 2 marks a usage error, apart from 1 for set-up failures and 3 for an existing
    // database.
    std::exit(2);
}

int portValue(const QString &text, const char *option)
{
    bool ok = false;
    const int port = text.toInt(&ok);
    // Rejects text that is not a whole number or lies outside 1 to 65535; "0", "70000" and "80a"
    // all end the program through usage().
    if (!ok || port < 1 || port > 65535)
        usage(QStringLiteral("%1 needs a port from 1 to 65535").arg(QLatin1String(option)));
    return port;
}

Options parse(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("root"), QStringLiteral("Folder of the sample"), QStringLiteral("DIR")},
         {QStringLiteral("persons"), QStringLiteral("Number of persons (100 to 1000000)"), QStringLiteral("N")},
         {QStringLiteral("ldap-port"), QStringLiteral("LDAP port of the profile"), QStringLiteral("P")},
         {QStringLiteral("console-port"), QStringLiteral("Console port"), QStringLiteral("P")},
         {QStringLiteral("remote"), QStringLiteral("PostgreSQL server"), QStringLiteral("HOST:PORT:DATABASE")},
         {QStringLiteral("remote-user"), QStringLiteral("Login of the server"), QStringLiteral("U")}});
    // parse() returns false on unknown options or missing values, and usage() reports its
    // errorText().
    if (!parser.parse(app.arguments()))
        usage(parser.errorText());
    // Positional arguments are refused, naming the first one.
    if (!parser.positionalArguments().isEmpty())
        usage(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    Options options;
    options.root = parser.value(QStringLiteral("root"));
    if (options.root.isEmpty())
        usage(QStringLiteral("--root is required"));
    // Made absolute at once so the paths written to the registry file and the environment do not
    // depend on the working directory.
    options.root = QDir(options.root).absolutePath();
    // Only options actually given are checked; absent ones keep the defaults from Options.
    if (parser.isSet(QStringLiteral("persons"))) {
        bool ok = false;
        options.persons = parser.value(QStringLiteral("persons")).toInt(&ok);
        if (!ok || options.persons < 100 || options.persons > 1000000)
            usage(QStringLiteral("--persons needs a number from 100 to 1000000"));
    }
    if (parser.isSet(QStringLiteral("ldap-port")))
        options.ldapPort = portValue(parser.value(QStringLiteral("ldap-port")), "--ldap-port");
    if (parser.isSet(QStringLiteral("console-port")))
        options.consolePort = portValue(parser.value(QStringLiteral("console-port")), "--console-port");
    if (parser.isSet(QStringLiteral("remote"))) {
        // HOST may hold colons (IPv6): port and database are the last two parts.
        const QString remote = parser.value(QStringLiteral("remote"));
        // Example: "::1:5432:vund" gives databaseColon 8 and portColon 3, so host "::1", port
        // "5432" and database "vund".
        const qsizetype databaseColon = remote.lastIndexOf(QLatin1Char(':'));
        const qsizetype portColon = databaseColon > 0 ? remote.lastIndexOf(QLatin1Char(':'), databaseColon - 1) : -1;
        // A portColon of 0 or -1 means an empty host or only one colon, and a final colon means an
        // empty database; an empty port is caught by portValue.
        if (portColon <= 0 || databaseColon == remote.size() - 1)
            usage(QStringLiteral("--remote needs HOST:PORT:DATABASE"));
        options.remote = true;
        options.remoteHost = remote.left(portColon);
        options.remotePort = portValue(remote.mid(portColon + 1, databaseColon - portColon - 1), "--remote");
        options.remoteDatabase = remote.mid(databaseColon + 1);
        // Read only together with --remote; without --remote-user the user stays empty.
        options.remoteUser = parser.value(QStringLiteral("remote-user"));
        // The environment variable wins; the password file is consulted only when it is unset or
        // empty, looked up by host, port, database and user.
        options.remotePassword = qEnvironmentVariable("QUORVALIS_REMOTE_PASSWORD");
        if (options.remotePassword.isEmpty())
            options.remotePassword = qv::pgPassFilePassword(options.remoteHost, options.remotePort,
                                                            options.remoteDatabase, options.remoteUser);
    }
    return options;
}

constexpr int kExitExistingDatabase = 3;

// The tables the tool writes: the shared ones and the suite's that it fills.
QStringList tablesTheToolWrites()
{
    // All shared table names plus the three suite tables that sampledata fills; a server database
    // holding any one of them counts as existing.
    QStringList names;
    for (const qv::TableDef &layout : configdb::sharedTables())
        names << layout.name;
    names << QStringLiteral("stamm") << QStringLiteral("stammnst") << QStringLiteral("MRechte");
    return names;
}

// What already holds a database at the target, empty when there is none. Raises
// qv::DbEngineError when the server cannot be reached; nothing has been written then.
QString existingDatabase(const Options &options)
{
    // Locally only the database file in datenDbi is looked for, not its tables; the file's path
    // serves as the description.
    if (!options.remote) {
        const QString file =
            QDir(options.root)
                .filePath(QStringLiteral("datenDbi/%1").arg(QLatin1String(qv::DbDatabase::kDatabaseFileName)));
        return QFile::exists(file) ? file : QString();
    }
    qv::DbSession session;
    session.setType(qv::DbSession::Type::Remote);
    session.setRemoteAddress(options.remoteHost);
    session.setRemotePort(options.remotePort);
    // The handler supplies the user and password from Options and sets go, so the open proceeds
    // without asking.
    session.setRemoteLoginHandler([&](qv::DbSession *, QString &user, QString &password, bool &go) {
        user = options.remoteUser;
        password = options.remotePassword;
        go = true;
    });
    qv::DbDatabase database(&session);
    database.setRemoteDatabase(options.remoteDatabase);
    database.open();
    QStringList found;
    // Every present table is collected, not just the first, so the message names them all.
    for (const QString &table : tablesTheToolWrites()) {
        if (database.tableExists(table))
            found << table;
    }
    database.close();
    session.close();
    if (found.isEmpty())
        return QString();
    // The two-argument arg() fills %3 and %4 at once; host db, port 5432, database vund with stamm
    // and MRechte found give "db:5432/vund (stamm, MRechte)".
    return QStringLiteral("%1:%2/%3 (%4)")
        .arg(options.remoteHost)
        .arg(options.remotePort)
        .arg(options.remoteDatabase, found.join(QStringLiteral(", ")));
}

bool writeLocation(const Options &options)
{
    QDir root(options.root);
    // Any folder that cannot be made returns false before the registry file is written.
    for (const char *folder : {"bin", "datenDbi", "priv", "registry/SOFTWARE"}) {
        if (!root.mkpath(QLatin1String(folder)))
            return false;
    }
    // The bin path is written in both modes; remote mode adds server address, port and database,
    // local mode the private and database folders.
    QList<QPair<QString, QVariant>> values{{QStringLiteral("DirectoryBin"), root.filePath(QStringLiteral("bin"))}};
    if (options.remote) {
        values << qMakePair(QStringLiteral("IsRemote"), QVariant(1))
               << qMakePair(QStringLiteral("RemoteAddress"), QVariant(options.remoteHost))
               << qMakePair(QStringLiteral("RemotePort"), QVariant(options.remotePort))
               << qMakePair(QStringLiteral("RemoteDatabase"), QVariant(options.remoteDatabase));
    } else {
        values << qMakePair(QStringLiteral("IsRemote"), QVariant(0))
               << qMakePair(QStringLiteral("PrivateDir"), QVariant(root.filePath(QStringLiteral("priv"))))
               << qMakePair(QStringLiteral("DirectoryDatabase"), QVariant(root.filePath(QStringLiteral("datenDbi"))));
    }
    if (!qv::writeRegistryKeyFile(root.filePath(QStringLiteral("registry/SOFTWARE/Quorvalis.reg")),
                                  QStringLiteral("SOFTWARE\\Quorvalis"), values))
        return false;
    // Starts from the default login settings; only in remote mode are user and password written
    // into vund.conf.
    qv::DbLoginSettings settings = qv::DbLoginSettings::defaults();
    if (options.remote) {
        settings.remoteUser = options.remoteUser;
        settings.remotePassword = options.remotePassword;
    }
    return qv::DbLoginSettings::writeFile(root.filePath(QStringLiteral("vund.conf")), settings);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vund-sample"));
    // parse() ends the program itself on any usage error, so the options are complete from here
    // on.
    const Options options = parse(app);
    try {
        // The check runs before any write, so a refused target receives no new folders or files.
        const QString existing = existingDatabase(options);
        if (!existing.isEmpty()) {
            std::fprintf(
                stderr,
                "vund-sample: a database already exists at %s; nothing was changed.\n"
                "vund-sample: the tool only makes new sample databases; VundKfg's set-up upgrades existing ones.\n",
                qPrintable(existing));
            return kExitExistingDatabase;
        }
    } catch (const qv::Exception &error) {
        std::fprintf(stderr, "vund-sample: %s\n", qPrintable(error.message()));
        return 1;
    }
    if (!writeLocation(options)) {
        std::fprintf(stderr, "vund-sample: cannot write below %s\n", qPrintable(options.root));
        return 1;
    }
    // Points the registry and settings lookups at the files just written, the same two variables
    // the test runner sets; they are in place before ReadRegistry runs.
    qputenv("QUORVALIS_REGISTRY_ROOT", QDir(options.root).filePath(QStringLiteral("registry")).toLocal8Bit());
    qputenv("QUORVALIS_CONFIG", QDir(options.root).filePath(QStringLiteral("vund.conf")).toLocal8Bit());

    CountingReporter reporter;
    // Installed before the module is built, so messages from connecting and from the table set-up
    // are counted.
    qv::setReporter(&reporter);
    try {
        QElapsedTimer clock;
        clock.start();
        TDMDBIsam module;
        // Either call returning nonzero counts as failure; the || skips connecting when the
        // registry read failed.
        if (module.ReadRegistry() != 0 || module.ConnectToDatabase() != 0) {
            std::fprintf(stderr, "vund-sample: cannot connect the database\n");
            return 1;
        }
        // Runs this step directly, since the tool never starts an event loop in which a timer
        // could fire.
        module.TimReadAfterDatabaseOpenTimer(module.TimReadAfterDatabaseOpen);
        // Success is judged by the reporter count and by the LDAP link table being open, because
        // no result of the step itself is checked.
        if (reporter.messages > 0 || !module.TabLinkLdap->isOpen()) {
            std::fprintf(stderr, "vund-sample: the table set-up failed\n");
            return 1;
        }
        // The ports go into the rows made by the set-up first; then the suite tables are created
        // anew and filled in one transaction.
        sample::configurePorts(module, options.ldapPort, options.consolePort);
        sample::createSuiteTables(*module.Database);
        sample::fillSuiteTables(*module.Database, options.persons);
        // Names the target as host:port/database or as the local datenDbi folder, with the elapsed
        // time in seconds to one decimal.
        std::printf("Sample database with %d persons ready (%s) in %.1f s; LDAP port %d, console port %d.\n",
                    options.persons,
                    qPrintable(options.remote ? QStringLiteral("%1:%2/%3")
                                                    .arg(options.remoteHost)
                                                    .arg(options.remotePort)
                                                    .arg(options.remoteDatabase)
                                              : QDir(options.root).filePath(QStringLiteral("datenDbi"))),
                    double(clock.elapsed()) / 1000.0, options.ldapPort, options.consolePort);
    } catch (const qv::Exception &error) {
        std::fprintf(stderr, "vund-sample: %s\n", qPrintable(error.message()));
        // Detached before returning because the reporter is about to go out of scope.
        qv::setReporter(nullptr);
        return 1;
    }
    qv::setReporter(nullptr);
    return 0;
}
