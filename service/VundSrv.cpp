/*
 * Runs the service. VundSrvMain builds the application, the service object and the global modules.
 * It then installs, uninstalls or runs the service according to the switches, and frees everything
 * again. While the service runs, TServiceApplication calls the Service* methods to start, execute
 * and stop it. Execute connects to the database and starts the TCP and LDAP listeners once it is
 * reachable. These methods work through the global module pointers.
 */
#include "VundSrv.h"

#include "historylog.h"

#include "ddbi.h"
#include "dlinkldap.h"
#include "dlinktcp.h"
#include "serviceapp_p.h"

#include "AllgProz.h"
#include "zxLdapProz.h"

#include "reporting.h"

#include <QCoreApplication>
#include <QFile>

TVundService *VundService = nullptr;

// ---------------------------------------------------------------- service object

TVundService::TVundService(QObject *Owner) : QObject(Owner)
{
    setObjectName(QString::fromLatin1(ServiceName));
    // historylog pulls the start lines through this lambda. The destructor clears it, so
    // historylog never reaches a destroyed service.
    historylog::setStartLineSource([this] { return slStartService.get(); });
}

TVundService::~TVundService()
{
    historylog::setStartLineSource(nullptr);
}

void TVundService::WriteToHistory(const QString &HistoryText)
{
    historylog::write(HistoryText);
}

void TVundService::ServiceCreate(QObject *) {}

void TVundService::ServiceAfterInstall(QObject *)
{
    QFile unit(TServiceApplication::UnitPath());
    if (!unit.open(QIODevice::ReadOnly))
        return;
    QByteArray text = unit.readAll();
    unit.close();
    const QByteArray header("[Unit]\n");
    if (!text.startsWith(header))
        return;
    // The description goes in as a comment line directly after '[Unit]'. A file that cannot be
    // read, or lacks that header, is left untouched.
    text.insert(header.size(), QByteArray("# ") + Description + '\n');
    if (unit.open(QIODevice::WriteOnly | QIODevice::Truncate))
        unit.write(text);
}

void TVundService::ServiceStart(QObject *, bool &Started)
{
    slStartService = std::make_unique<QStringList>();
    slStartService->append(QStringLiteral("StartService ..."));
    slStartService->append(QStringLiteral("ReadRegistry() ..."));
    int result = -1;
    // result stays -1 unless ReadRegistry sets it. The collected start lines reach the history
    // only when it returns 0.
    TServiceApplication::RunOnMainThread([&] { result = DMDbi->ReadRegistry(); });
    if (result != 0) {
        WriteToHistory(QStringLiteral("ReadRegistry() fehlerhaft"));
    } else {
        for (const QString &line : std::as_const(*slStartService))
            WriteToHistory(line);
        WriteToHistory(QStringLiteral("ReadRegistry() erfolgreich"));
    }
    Started = true;
}

void TVundService::ServiceExecute(QObject *)
{
    WriteToHistory(QStringLiteral("Execute Service ..."));
    TServiceApplication::RunOnMainThread([this] {
        // Queued: a reconnection inside a listener start must not start one within it.
        connect(DMDbi, &TDMDbi::DatabaseBack, this, &TVundService::databaseBack,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
        // A database that is not there yet is tried again in the background; the
        // listeners start once it is connected.
        if (DMDbi->ConnectAtStart() == 0)
            startListeners();
    });
    // This blocks the thread until Framework reports termination.
    while (Framework && !Framework->Terminated())
        Framework->ProcessRequests(true);
}

void TVundService::ServiceStop(QObject *, bool &Stopped)
{
    WriteToHistory(QStringLiteral("Service wird beendet ..."));
    TServiceApplication::RunOnMainThread([this] {
        // The flag is set first, so a queued databaseBack that arrives after stop does nothing.
        // The listeners stop before the database is disconnected.
        m_stopping = true;
        DMLinkLdap->StopServerLdap();
        DMLinkTcp->StopServerTcp();
        DMDbi->DisconnectFromDatabase();
    });
    Stopped = true;
}

void TVundService::startListeners()
{
    // The flag is set first, so a later databaseBack only rechecks the LDAP listener.
    m_listenersStarted = true;
    DMLinkTcp->StartServerTcp();
    DMLinkLdap->StartServerLdap();
}

void TVundService::databaseBack()
{
    // Null modules mean FreeServiceModules has already run.
    if (m_stopping || !DMDbi || !DMLinkLdap)
        return;
    if (!m_listenersStarted) {
        startListeners();
        return;
    }
    // A console restart that found the database gone left the LDAP listener off.
    if (!DMLinkLdap->IsListening() && !DMLinkLdap->IsRestartPending())
        DMLinkLdap->StartServerLdap();
}

void TVundService::ServiceShutdown(QObject *)
{
    WriteToHistory(QStringLiteral("Service 'Shutdown'"));
    slStartService.reset();
}

// ---------------------------------------------------------------- modules

void CreateServiceModules(QObject *Owner, std::unique_ptr<TDMLinkTcp> console)
{
    DMDbi = new TDMDbi(Owner);
    // An injected console is taken over and parented to Owner.
    DMLinkTcp = console ? console.release() : new TDMLinkTcp;
    DMLinkTcp->setParent(Owner);
    zxLDAP = new TzxLDAP(DMLinkTcp);
    AllgProz = new TAllgProz;
    DMLinkLdap = new TDMLinkLdap(Owner);
    DMDbi->traceSink = DMLinkTcp;
    DMLinkLdap->traceSink = DMLinkTcp;
}

void FreeServiceModules()
{
    // Deletes the modules in reverse order and nulls each pointer, which databaseBack's checks
    // rely on. Deleting a QObject detaches it from its parent, so the application does not delete
    // it a second time.
    delete DMLinkLdap;
    DMLinkLdap = nullptr;
    delete AllgProz;
    AllgProz = nullptr;
    delete zxLDAP;
    zxLDAP = nullptr;
    delete DMLinkTcp;
    DMLinkTcp = nullptr;
    delete DMDbi;
    DMDbi = nullptr;
}

// ---------------------------------------------------------------- program

namespace {

struct Switches
{
    bool install = false;
    bool uninstall = false;
    bool silent = false;
};

Switches readSwitches(const QStringList &arguments)
{
    Switches s;
    // The program path is skipped. A switch starts with '/' or '-' and matches without regard to
    // case, so '-Install' sets install. Other arguments are ignored.
    for (const QString &arg : arguments.mid(1)) {
        if (!arg.startsWith(QLatin1Char('/')) && !arg.startsWith(QLatin1Char('-')))
            continue;
        const QString name = arg.mid(1).toLower();
        s.install |= name == QLatin1String("install");
        s.uninstall |= name == QLatin1String("uninstall");
        s.silent |= name == QLatin1String("silent");
    }
    return s;
}
}

int VundSrvMain(int argc, char **argv)
{
    int exitCode = 0;
    try {
        QCoreApplication app(argc, argv);
        const Switches switches = readSwitches(app.arguments());

        VundService = new TVundService(&app);
        VundService->ServiceCreate(VundService);
        CreateServiceModules(&app);

        // If both install and uninstall are given, install wins.
        if (switches.install)
            exitCode = TServiceApplication::Install(VundService, switches.silent);
        else if (switches.uninstall)
            exitCode = TServiceApplication::Uninstall(switches.silent);
        else
            exitCode = TServiceApplication(VundService).RunService();
        FreeServiceModules();
        delete VundService;
        VundService = nullptr;
    } catch (const std::exception &e) {
        qv::reportException(e, QStringLiteral("VundSrv"));
        exitCode = 1;
    } catch (...) {
        // A thrown value that is not a std::exception is reported with an empty text.
        qv::reportException(qv::Exception(QString()), QStringLiteral("VundSrv"));
        exitCode = 1;
    }
    return exitCode;
}
