// vund-bench: how many telephone look-ups VundSrv answers, how fast, and at what cost.
//
//   vund-bench [--engines sqlite,postgresql] [--persons 1000,100000] [--clients 1,8,32]
//              [--workloads lookup,persistent] [--variants plain,log,acl,log+acl]
//              [--seconds S] [--max-retval N] [--max-row-count N] [--workdir DIR] [--fresh] [--no-pg-index]
//              [--pg HOST:PORT --pg-user U --pg-database DB]
//              [--markdown FILE] [--vundsrv PATH] [--vund-sample PATH] [--server-wrapper CMD]
//              [--idle N]   (workloads tls and tls-resume: the service on implicit TLS)
//   vund-bench --attach HOST:PORT [--server-pid PID] [--prefixes Mü,Sch,...] [--clients ...]
//   vund-bench --heavy [--baseline OLD-VUNDSRV] [--heavy-rounds N] [--no-million] [--engines ...]
//   vund-bench --smoke     (a few seconds; fails unless every look-up is answered)
//   vund-bench --console 0,20,200 [--rounds N] [--baseline OLD-VUNDSRV] [--seconds S]
//              (look-ups beside reading console clients with every trace on; see consolebench.h)
//   vund-bench --limits [--baseline OLD-VUNDSRV] [--rounds N]  (see limitsbench.h)
// The PostgreSQL login's password comes from PostgreSQL's password file (PGPASSFILE,
// else ~/.pgpass; tools/pg-start.sh writes one), never from the command line.
#include "benchserver.h"
#include "heavysearches.h"
#include "consolebench.h"
#include "limitsbench.h"
#include "loadclient.h"
#include "pgpassfile.h"
#include "procstats.h"
#include "tlsload.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <optional>

namespace {

struct Options
{
    // The defaults of a plain run; --smoke and the options read in parse() replace them.
    QStringList engines{QStringLiteral("sqlite")};
    QList<int> persons{1000};
    QList<int> clients{1, 8, 32};
    QList<bench::Workload> workloads{bench::Workload::Lookup, bench::Workload::Persistent};
    // Filled only from tls names in --workloads; parse() refuses a run that also has plain
    // workloads.
    QList<bench::TlsWorkload> tlsWorkloads; // instead of the plain ones
    // Each pair is {log, acl} as variantByName() builds them, so the default runs plain, log and
    // acl but not log+acl.
    QList<bench::Variant> variants{{false, false}, {true, false}, {false, true}};
    double seconds = 5;
    // -1 keeps the profile's own MaxRetval; maxRowCount below works the same way.
    int maxRetval = -1;
    int maxRowCount = -1;
    QString workdir = QStringLiteral("/tmp/vund-bench");
    bool fresh = false;
    bool pgIndexes = true;
    bench::PgLogin pg;
    QString markdown;
    bench::Programs programs;
    // Set together with attachPort by --attach; a port above 0 makes main() measure that running
    // service instead of starting servers.
    QString attachHost;
    int attachPort = 0;
    // 0 when --server-pid is not given, and measure() then leaves CPU and RSS unmeasured.
    qint64 serverPid = 0;
    std::vector<std::string> prefixes;
    bool smoke = false;
    // Connections held open during each variant; 0 holds none.
    int idle = 0;
    bool runHeavy = false;
    bench::HeavyOptions heavy;
    bench::ConsoleBenchOptions console;
    bool consoleMode = false;
    bool limits = false;
    // The --baseline program, handed to --heavy, --console and --limits alike.
    QString baseline;
    // Turns taken by --limits; --console takes its own default of 2.
    int rounds = 1;
};

// One measured cell of the table.
struct Row
{
    QString engine, variant, workload;
    int persons = 0, clients = 0;
    bench::LoadResult load;
    // -1 marks a figure not measured, which cell() prints as "-".
    double serverCpu = -1, pgCpu = -1, rssMiB = -1;
};

[[noreturn]] void usage(const QString &problem)
{
    // Exit code 2 marks bad usage, apart from the 1 of a failed measurement.
    std::fprintf(stderr, "vund-bench: %s (see --help)\n", qPrintable(problem));
    std::exit(2);
}

QList<int> intList(const QString &text, const char *option)
{
    QList<int> values;
    // Empty parts are skipped, so "1,,8" gives 1 and 8. Every other part must be a whole number of
    // at least 1, else the program exits.
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int v = part.trimmed().toInt(&ok);
        if (!ok || v < 1)
            usage(QStringLiteral("%1 needs whole numbers above 0").arg(QLatin1String(option)));
        values << v;
    }
    if (values.isEmpty())
        usage(QStringLiteral("%1 is empty").arg(QLatin1String(option)));
    return values;
}

bench::Variant variantByName(const QString &name)
{
    if (name == QLatin1String("plain"))
        return {false, false};
    if (name == QLatin1String("log"))
        return {true, false};
    if (name == QLatin1String("acl"))
        return {false, true};
    if (name == QLatin1String("log+acl"))
        return {true, true};
    // usage() does not return, so no value follows.
    usage(QStringLiteral("unknown variant %1").arg(name));
}

QString defaultProgram(const char *built, const QString &fallbackName)
{
    // The path built in at compile time is used only if that file exists; otherwise the program is
    // looked for one level above the benchmark's own folder.
    const QString path = QString::fromUtf8(built);
    if (!path.isEmpty() && QFileInfo::exists(path))
        return path;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../") + fallbackName;
}

bench::PgLogin pgFromEnvironment()
{
    bench::PgLogin pg;
    pg.host = qEnvironmentVariable("QUORVALIS_TEST_PGHOST");
    pg.port = qEnvironmentVariableIntValue("QUORVALIS_TEST_PGPORT");
    pg.user = qEnvironmentVariable("QUORVALIS_TEST_PGUSER");
    // Unset variables leave host and user empty and port 0; the database defaults to postgres.
    pg.adminDatabase = qEnvironmentVariable("QUORVALIS_TEST_PGDATABASE", QStringLiteral("postgres"));
    return pg;
}

Options parse(const QCoreApplication &app)
{
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("Look-up benchmark of VundSrv"));
    p.addHelpOption();
    // With a value name the option takes an argument; without one it is a switch.
    const auto opt = [&](const char *name, const char *help, const char *value = nullptr) {
        p.addOption(
            value ? QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(help), QString::fromLatin1(value))
                  : QCommandLineOption(QString::fromLatin1(name), QString::fromLatin1(help)));
    };
    opt("engines", "sqlite, postgresql or both", "LIST");
    opt("persons", "Sample sizes", "LIST");
    opt("clients", "Concurrent clients", "LIST");
    opt("workloads", "lookup, persistent; or tls, tls-resume", "LIST");
    opt("variants", "plain, log, acl, log+acl", "LIST");
    opt("seconds", "Run time of each cell", "S");
    opt("max-retval", "MaxRetval of the profile (default: the profile's own)", "N");
    opt("max-row-count", "MaxRowCount of the profile (default: the profile's own)", "N");
    opt("workdir", "Folder of the samples", "DIR");
    opt("fresh", "Make the samples anew");
    opt("no-pg-index", "Leave out the UPPER expression indexes on PostgreSQL");
    opt("pg", "PostgreSQL server (default from QUORVALIS_TEST_PG*)", "HOST:PORT");
    opt("pg-user", "PostgreSQL login", "U");
    opt("pg-database", "A database the login reaches", "DB");
    opt("markdown", "Also write the table as Markdown", "FILE");
    opt("vundsrv", "VundSrv program", "PATH");
    opt("vund-sample", "vund-sample program", "PATH");
    opt("server-wrapper", "Run VundSrv under this command (a profiler), split at blanks", "CMD");
    opt("attach", "Measure a running VundSrv instead", "HOST:PORT");
    opt("server-pid", "Process id of the attached VundSrv, for its CPU and RSS", "PID");
    opt("prefixes", "Search prefixes for --attach", "LIST");
    opt("idle", "Idle connections held open while the clients run", "N");
    opt("smoke", "A few seconds; fails unless every look-up is answered");
    opt("heavy", "The searches that cost memory, old and new service alternating (see heavysearches.h)");
    opt("heavy-rounds", "How often --heavy alternates old and new for each load", "N");
    opt("no-million", "--heavy without the 1,000,000-person load");
    opt("console", "Console clients beside the look-ups, every trace on", "LIST");
    opt("rounds", "--console, --limits: how often the programs take turns", "N");
    opt("limits", "Unfinished messages and idle connections beyond the descriptor limit");
    opt("baseline", "--heavy, --console, --limits: another VundSrv, measured in turn with this build's", "PATH");
    p.process(app);

    Options o;
    o.pg = pgFromEnvironment();
    o.programs.vundSrv = defaultProgram(VUND_BENCH_VUNDSRV, QStringLiteral("service/VundSrv"));
    o.programs.vundSample = defaultProgram(VUND_BENCH_SAMPLE, QStringLiteral("tools/vund-sample"));
    // Applied before the other options, so an explicit --persons, --clients, --seconds or
    // --workdir still overrides what smoke sets. The process id in the folder name gives each
    // smoke run its own folder.
    if (p.isSet(QStringLiteral("smoke"))) {
        o.smoke = true;
        o.persons = {200};
        o.clients = {1, 4};
        o.seconds = 0.5;
        o.workdir = QStringLiteral("/tmp/vund-bench-smoke-%1").arg(QCoreApplication::applicationPid());
        o.fresh = true;
    }
    if (p.isSet(QStringLiteral("engines"))) {
        // Only sqlite and postgresql are accepted.
        o.engines = p.value(QStringLiteral("engines")).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &e : o.engines)
            if (e != QLatin1String("sqlite") && e != QLatin1String("postgresql"))
                usage(QStringLiteral("unknown engine %1").arg(e));
    }
    if (p.isSet(QStringLiteral("persons")))
        o.persons = intList(p.value(QStringLiteral("persons")), "--persons");
    if (p.isSet(QStringLiteral("clients")))
        o.clients = intList(p.value(QStringLiteral("clients")), "--clients");
    if (p.isSet(QStringLiteral("workloads"))) {
        // Naming any workload clears the defaults, so only the named ones run; tls names go to
        // tlsWorkloads instead.
        o.workloads.clear();
        for (const QString &w : p.value(QStringLiteral("workloads")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (w == QLatin1String("lookup"))
                o.workloads << bench::Workload::Lookup;
            else if (w == QLatin1String("persistent"))
                o.workloads << bench::Workload::Persistent;
            else if (const auto tls = bench::tlsWorkloadByName(w))
                o.tlsWorkloads << *tls;
            else
                usage(QStringLiteral("unknown workload %1").arg(w));
        }
    }
    // A run sets up its servers either on TLS or plain, so the two kinds cannot be mixed.
    if (!o.tlsWorkloads.isEmpty() && !o.workloads.isEmpty())
        usage(QStringLiteral("the tls workloads need the service on TLS, the others a plain one: one kind a run"));
    if (p.isSet(QStringLiteral("variants"))) {
        o.variants.clear();
        for (const QString &v : p.value(QStringLiteral("variants")).split(QLatin1Char(','), Qt::SkipEmptyParts))
            o.variants << variantByName(v);
    }
    if (p.isSet(QStringLiteral("seconds"))) {
        bool ok = false;
        o.seconds = p.value(QStringLiteral("seconds")).toDouble(&ok);
        if (!ok || o.seconds <= 0)
            usage(QStringLiteral("--seconds needs a positive number"));
    }
    if (p.isSet(QStringLiteral("max-retval"))) {
        bool ok = false;
        o.maxRetval = p.value(QStringLiteral("max-retval")).toInt(&ok);
        // 0 is accepted here, unlike in intList(); only a missing or negative number is refused,
        // and the same holds for --max-row-count.
        if (!ok || o.maxRetval < 0)
            usage(QStringLiteral("--max-retval needs a number from 0"));
    }
    if (p.isSet(QStringLiteral("max-row-count"))) {
        bool ok = false;
        o.maxRowCount = p.value(QStringLiteral("max-row-count")).toInt(&ok);
        if (!ok || o.maxRowCount < 0)
            usage(QStringLiteral("--max-row-count needs a number from 0"));
    }
    if (p.isSet(QStringLiteral("idle")))
        o.idle = intList(p.value(QStringLiteral("idle")), "--idle").value(0);
    o.limits = p.isSet(QStringLiteral("limits"));
    o.baseline = p.value(QStringLiteral("baseline"));
    if (p.isSet(QStringLiteral("rounds")))
        o.rounds = intList(p.value(QStringLiteral("rounds")), "--rounds").value(0);
    if (p.isSet(QStringLiteral("workdir")))
        o.workdir = p.value(QStringLiteral("workdir"));
    // --smoke has already set fresh, and leaving out --fresh cannot turn it off.
    o.fresh = o.fresh || p.isSet(QStringLiteral("fresh"));
    o.pgIndexes = !p.isSet(QStringLiteral("no-pg-index"));
    if (p.isSet(QStringLiteral("pg"))) {
        const QStringList hp = p.value(QStringLiteral("pg")).split(QLatin1Char(':'));
        // Exactly one colon is allowed, so a host written with colons is refused, as is a port of
        // 0 or below.
        if (hp.size() != 2 || hp[1].toInt() <= 0)
            usage(QStringLiteral("--pg needs HOST:PORT"));
        o.pg.host = hp[0];
        o.pg.port = hp[1].toInt();
    }
    if (p.isSet(QStringLiteral("pg-user")))
        o.pg.user = p.value(QStringLiteral("pg-user"));
    if (p.isSet(QStringLiteral("pg-database")))
        o.pg.adminDatabase = p.value(QStringLiteral("pg-database"));
    if (o.pg.isSet())
        o.pg.password = qv::pgPassFilePassword(o.pg.host, o.pg.port, o.pg.adminDatabase, o.pg.user);
    o.markdown = p.value(QStringLiteral("markdown"));
    o.runHeavy = p.isSet(QStringLiteral("heavy"));
    // --heavy compares against the same --baseline program.
    o.heavy.oldVundSrv = o.baseline;
    if (p.isSet(QStringLiteral("heavy-rounds")))
        o.heavy.rounds = intList(p.value(QStringLiteral("heavy-rounds")), "--heavy-rounds").value(0);
    o.heavy.million = !p.isSet(QStringLiteral("no-million"));
    if (p.isSet(QStringLiteral("vundsrv")))
        o.programs.vundSrv = p.value(QStringLiteral("vundsrv"));
    if (p.isSet(QStringLiteral("server-wrapper")))
        o.programs.serverWrapper =
            p.value(QStringLiteral("server-wrapper")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (p.isSet(QStringLiteral("vund-sample")))
        o.programs.vundSample = p.value(QStringLiteral("vund-sample"));
    if (p.isSet(QStringLiteral("attach"))) {
        const QString a = p.value(QStringLiteral("attach"));
        // The last colon splits host from port; colon <= 0 catches both a missing colon and an
        // empty host. For "h:7" the host is h and the port 7.
        const qsizetype colon = a.lastIndexOf(QLatin1Char(':'));
        o.attachHost = a.left(colon);
        o.attachPort = a.mid(colon + 1).toInt();
        if (colon <= 0 || o.attachPort <= 0)
            usage(QStringLiteral("--attach needs HOST:PORT"));
        // Without --server-pid this is 0, so the attached service's CPU and RSS stay unmeasured.
        o.serverPid = p.value(QStringLiteral("server-pid")).toLongLong();
        // Without --prefixes a fixed list is used, converted to UTF-8 by toStdString().
        const QString list = p.isSet(QStringLiteral("prefixes"))
                                 ? p.value(QStringLiteral("prefixes"))
                                 : QStringLiteral("Mü,Sch,We,Be,Ko,Ha,Jü,Lu,An,Fr,Kl,Wo");
        for (const QString &prefix : list.split(QLatin1Char(','), Qt::SkipEmptyParts))
            o.prefixes.push_back(prefix.toStdString());
    }
    if (p.isSet(QStringLiteral("console"))) {
        o.consoleMode = true;
        o.console.consoleClients.clear();
        for (const QString &n : p.value(QStringLiteral("console")).split(QLatin1Char(','), Qt::SkipEmptyParts))
            o.console.consoleClients << n.toInt();
        // Defaults to 2 turns, unlike o.rounds, which defaults to 1.
        o.console.rounds = p.isSet(QStringLiteral("rounds")) ? p.value(QStringLiteral("rounds")).toInt() : 2;
        // Copied at the end, so that --seconds, --workdir, --fresh, --vundsrv and --baseline, all
        // read above, are already in.
        o.console.seconds = o.seconds;
        o.console.workdir = o.workdir;
        o.console.fresh = o.fresh;
        o.console.programs = o.programs;
        o.console.otherVundSrv = o.baseline;
    }
    return o;
}

QString cell(double v, int decimals = 1)
{
    // Negative values mean not measured and print as "-".
    return v < 0 ? QStringLiteral("-") : QString::number(v, 'f', decimals);
}

QStringList columns(const Row &r)
{
    const bench::LoadResult &l = r.load;
    // Rates are per wall-clock second of the run. For example, 5000 look-ups in 5 s give 1000
    // look-ups/s, and 2.5 s of VundSrv CPU then gives 2000 look-ups per CPU second.
    const double rate = l.wallSeconds > 0 ? double(l.lookups) / l.wallSeconds : 0;
    const double perCpu = r.serverCpu > 0 ? double(l.lookups) / r.serverCpu : -1;
    // Computed only when PostgreSQL's CPU was measured (pgCpu not negative) and the sum is above
    // 0; otherwise "-".
    const double both = r.pgCpu >= 0 && r.serverCpu + r.pgCpu > 0 ? double(l.lookups) / (r.serverCpu + r.pgCpu) : -1;
    // The order must match kHeader, because printRow() and writeMarkdown() pair values with
    // columns by position.
    return {r.engine,
            QString::number(r.persons),
            r.variant,
            r.workload,
            QString::number(r.clients),
            cell(rate, 0),
            cell(l.wallSeconds > 0 ? double(l.entries) / l.wallSeconds : 0, 0),
            cell(l.percentileMs(50), 2),
            cell(l.percentileMs(90), 2),
            cell(l.percentileMs(99), 2),
            cell(l.maxMs(), 2),
            QString::number(l.errors),
            cell(r.serverCpu, 2),
            cell(perCpu, 0),
            cell(r.pgCpu, 2),
            cell(both, 0),
            cell(r.rssMiB, 1)};
}

const QStringList kHeader{QStringLiteral("engine"),        QStringLiteral("persons"),
                          QStringLiteral("variant"),       QStringLiteral("workload"),
                          QStringLiteral("clients"),       QStringLiteral("lookups/s"),
                          QStringLiteral("entries/s"),     QStringLiteral("p50 ms"),
                          QStringLiteral("p90 ms"),        QStringLiteral("p99 ms"),
                          QStringLiteral("max ms"),        QStringLiteral("errors"),
                          QStringLiteral("VundSrv CPU s"), QStringLiteral("lookups/CPU-s"),
                          QStringLiteral("PG CPU s"),      QStringLiteral("lookups/(VundSrv+PG) CPU-s"),
                          QStringLiteral("peak RSS MiB")};

void printRow(const QStringList &values)
{
    // One width per column of kHeader, in its order; each value is right-justified to its width.
    static const int widths[] = {10, 7, 8, 10, 7, 9, 9, 7, 7, 7, 7, 6, 13, 13, 8, 26, 12};
    QString line;
    for (int i = 0; i < values.size(); ++i)
        line += values[i].rightJustified(widths[i]) + QLatin1Char(' ');
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

void writeMarkdown(const QString &path, const QList<Row> &rows)
{
    QFile f(path);
    // A file that cannot be opened only prints a message; the exit code does not change.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "vund-bench: cannot write %s\n", qPrintable(path));
        return;
    }
    // The header row, then a separator with one ---| per column, then one row per measured cell.
    QString text = QStringLiteral("| ") + kHeader.join(QStringLiteral(" | ")) + QStringLiteral(" |\n|");
    for (int i = 0; i < kHeader.size(); ++i)
        text += QStringLiteral("---|");
    text += QLatin1Char('\n');
    for (const Row &r : rows)
        text += QStringLiteral("| ") + columns(r).join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
    f.write(text.toUtf8());
}

// One cell: the clients run while the server's CPU and peak RSS are watched.
Row measure(const Options &o, const QString &host, int port, qint64 pid, bench::BackendCpu *pg,
            const std::vector<std::string> &prefixes, bench::Workload workload, int clients,
            const bench::TlsWorkload *tls = nullptr)
{
    Row r;
    r.workload = QString::fromLatin1(tls ? bench::tlsWorkloadName(*tls) : bench::workloadName(workload));
    r.clients = clients;
    bench::LoadConfig config;
    config.host = host.toStdString();
    config.port = port;
    config.clients = clients;
    config.workload = workload;
    config.seconds = o.seconds;
    config.prefixes = prefixes;
    // A pid of 0 means an attached service without --server-pid: nothing is watched, and the
    // figures stay -1.
    const bool watch = pid > 0;
    // The peak is reset before the run, so peakRssMiB below is the peak of this cell alone.
    if (watch)
        bench::resetPeakRss(pid_t(pid));
    const double cpuBefore = watch ? bench::cpuSeconds(pid_t(pid)) : -1;
    // Started right before the load, so secondsSinceStart() covers only this cell's run.
    if (pg)
        pg->start();
    // TLS cells run through runTlsLoad with its output on stdout; the workload the caller passes
    // for them is Lookup.
    r.load = tls ? bench::runTlsLoad(config, *tls, stdout).load : bench::runLoad(config);
    if (watch) {
        r.serverCpu = bench::cpuSeconds(pid_t(pid)) - cpuBefore;
        r.rssMiB = bench::peakRssMiB(pid_t(pid));
    }
    if (pg)
        r.pgCpu = pg->secondsSinceStart();
    return r;
}

// Half a second of load from one client, with the result discarded.
void warmUp(const QString &host, int port, const std::vector<std::string> &prefixes)
{
    bench::LoadConfig config;
    config.host = host.toStdString();
    config.port = port;
    config.seconds = 0.5;
    config.prefixes = prefixes;
    bench::runLoad(config);
}

bool acceptable(const Row &r, QString &why)
{
    // Checks in order and keeps only the first reason that applies: no answer at all, then errors,
    // then answers without entries.
    if (r.load.lookups == 0)
        why = QStringLiteral("no look-up was answered");
    else if (r.load.errors > 0)
        why = QStringLiteral("%1 errors, the first: %2")
                  .arg(r.load.errors)
                  .arg(QString::fromStdString(r.load.firstError));
    else if (r.load.emptyAnswers > 0)
        why = QStringLiteral("%1 answers without an entry for prefixes taken from the data").arg(r.load.emptyAnswers);
    return why.isEmpty();
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vund-bench"));
    const Options o = parse(app);
    // The modes are tried in this order, so --console wins over --limits, --limits over --heavy,
    // and --heavy over --attach.
    if (o.consoleMode)
        return bench::runConsoleBench(o.console);
    if (o.limits)
        return bench::runLimitsBench({o.engines, o.workdir, o.programs, o.baseline, o.pg, o.fresh, o.rounds});
    QList<Row> rows;
    bool failed = false;
    printRow(kHeader);

    const auto report = [&](Row r) {
        printRow(columns(r));
        QString why;
        if (!acceptable(r, why)) {
            std::fprintf(stderr, "vund-bench: %s/%s/%s/%d clients: %s\n", qPrintable(r.engine), qPrintable(r.variant),
                         qPrintable(r.workload), r.clients, qPrintable(why));
            // A row that is not acceptable only warns, unless this is a smoke run or no look-up
            // was answered at all; then the run fails.
            failed = failed || o.smoke || r.load.lookups == 0;
        }
        // Every row goes into the markdown file, acceptable or not.
        rows << r;
    };

    if (o.runHeavy) {
        // The heavy run takes engines, workdir, programs and pg from the general options and
        // writes its own table and markdown.
        bench::HeavyOptions heavy = o.heavy;
        heavy.engines = o.engines;
        heavy.workdir = o.workdir;
        heavy.programs = o.programs;
        heavy.pg = o.pg;
        return bench::runHeavySearches(heavy, o.markdown);
    }
    if (o.attachPort > 0) {
        for (bench::Workload w : o.workloads) {
            for (int c : o.clients) {
                // No BackendCpu is passed, so the PG CPU columns stay "-".
                Row r = measure(o, o.attachHost, o.attachPort, o.serverPid, nullptr, o.prefixes, w, c);
                r.engine = QStringLiteral("attached");
                r.variant = QStringLiteral("-");
                report(r);
            }
        }
    } else {
        for (const QString &engine : o.engines) {
            for (int persons : o.persons) {
                // One server per engine and sample size: prepared once, then configured and
                // restarted for every variant.
                bench::BenchServer server(engine, persons, o.workdir, o.programs, o.pg);
                QString error;
                if (!server.prepare(o.fresh, o.pgIndexes, error)) {
                    std::fprintf(stderr, "vund-bench: %s %d: %s\n", qPrintable(engine), persons, qPrintable(error));
                    failed = true;
                    continue;
                }
                const std::vector<std::string> prefixes = server.prefixes(error);
                // Without prefixes there is nothing to search for, so this sample is skipped and
                // the run marked failed.
                if (prefixes.empty()) {
                    std::fprintf(stderr, "vund-bench: no prefixes: %s\n", qPrintable(error));
                    failed = true;
                    continue;
                }
                std::optional<bench::BackendCpu> pg;
                // PostgreSQL's CPU is watched through the server's database.
                if (engine == QLatin1String("postgresql"))
                    pg.emplace(server.databaseName().toStdString());
                for (const bench::Variant &variant : o.variants) {
                    if (!server.configure(variant, o.maxRetval, o.maxRowCount, error)
                        || !bench::configureTls(server, !o.tlsWorkloads.isEmpty(), error) || !server.start(error)) {
                        std::fprintf(stderr, "vund-bench: %s %d %s: %s\n", qPrintable(engine), persons,
                                     qPrintable(variant.name()), qPrintable(error));
                        failed = true;
                        // A failed variant is skipped and the run marked failed; the remaining
                        // variants still run.
                        continue;
                    }
                    // Both holders live for one variant. The plain one is closed by its destructor
                    // at the end of this iteration, after server.stop().
                    bench::IdleConnections idle;
                    bench::IdleTlsConnections idleTls(server.pid(), stdout);
                    std::string idleError;
                    // Only the holder for this run's kind is opened. A failure to open marks the
                    // run failed, but the cells are still measured with whatever connections were
                    // held.
                    if (o.idle > 0 && !o.tlsWorkloads.isEmpty()
                        && !idleTls.open("127.0.0.1", server.ldapPort(), o.idle, idleError)) {
                        std::fprintf(stderr, "vund-bench: %zu idle TLS connections, then %s\n", idleTls.size(),
                                     idleError.c_str());
                        failed = true;
                    } else if (o.idle > 0 && o.tlsWorkloads.isEmpty()
                               && !idle.open("127.0.0.1", server.ldapPort(), o.idle, idleError)) {
                        std::fprintf(stderr, "vund-bench: %zu idle connections, then %s\n", idle.size(),
                                     idleError.c_str());
                        failed = true;
                    } else if (o.idle > 0) {
                        // The latency columns of the rows that follow are the figure with
                        // these connections held (the target: p99 under 10 ms).
                        std::printf("%s %d %s: %zu idle connections held open\n", qPrintable(engine), persons,
                                    qPrintable(variant.name()), idle.size() + idleTls.size());
                        std::fflush(stdout);
                    }
                    // Only plain runs are warmed up.
                    if (o.tlsWorkloads.isEmpty())
                        warmUp(QStringLiteral("127.0.0.1"), server.ldapPort(), prefixes);
                    for (const bench::TlsWorkload &w : o.tlsWorkloads) {
                        for (int c : o.clients) {
                            Row r = measure(o, QStringLiteral("127.0.0.1"), server.ldapPort(), server.pid(),
                                            pg ? &*pg : nullptr, prefixes, bench::Workload::Lookup, c, &w);
                            r.engine = engine;
                            r.persons = persons;
                            r.variant = variant.name() + QStringLiteral(", TLS");
                            report(r);
                        }
                    }
                    for (bench::Workload w : o.workloads) {
                        for (int c : o.clients) {
                            Row r = measure(o, QStringLiteral("127.0.0.1"), server.ldapPort(), server.pid(),
                                            pg ? &*pg : nullptr, prefixes, w, c);
                            r.engine = engine;
                            r.persons = persons;
                            r.variant = variant.name();
                            report(r);
                        }
                    }
                    idleTls.close(); // what the service keeps after they have gone, while it runs
                    server.stop();
                }
            }
        }
        // A smoke run removes its workdir when done.
        if (o.smoke)
            QDir(o.workdir).removeRecursively();
    }
    if (!o.markdown.isEmpty())
        writeMarkdown(o.markdown, rows);
    // 1 for any failure counted above; bad usage has already exited with 2 from usage().
    return failed ? 1 : 0;
}
