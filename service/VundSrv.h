#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class TDMLinkTcp;
class TServiceApplication;

// The service object of VundSrv: drives its life (registry, database, console
// listener, LDAP listener; stop in reverse). Its history lines go through the history
// log (historylog.h), as the modules' do.
//
// The handlers run on the service thread; every step that touches the modules
// (registry read, database, listeners) is carried out on the main thread, which owns
// the modules and delivers all listener and timer events, and waited for.
class TVundService : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *ServiceName = "VundService";
    static constexpr const char *DisplayName = "Quorvalis® Vund";
    static constexpr const char *Description = "Ermöglicht die Abfrage der Quorvalis®-Datenbank via LDAP.";

    explicit TVundService(QObject *Owner = nullptr);
    ~TVundService() override;

    void ServiceCreate(QObject *Sender);
    // Writes the description into the installed unit; failures are ignored.
    void ServiceAfterInstall(QObject *Sender);
    void ServiceStart(QObject *Sender, bool &Started);
    void ServiceExecute(QObject *Sender);
    void ServiceStop(QObject *Sender, bool &Stopped);
    void ServiceShutdown(QObject *Sender);

    // Appends one line to the history log; safe from any thread, never throws.
    static void WriteToHistory(const QString &HistoryText);

    // The start-line buffer: lines collected until the registry read names the history
    // folder. Created by ServiceStart, freed by ServiceShutdown.
    std::unique_ptr<QStringList> slStartService;

    // Set by the framework that runs the service.
    TServiceApplication *Framework = nullptr;

private:
    void startListeners();
    void databaseBack();

    // Main thread only: the listeners wait for the database at the start, and a stop
    // ends the waiting.
    bool m_listenersStarted = false;
    bool m_stopping = false;
};

extern TVundService *VundService;

// The service's global modules, created in the order they need each other: the
// database module DMDbi, the console port DMLinkTcp, which is the trace sink of the
// other modules, the codec zxLDAP, the helpers AllgProz and the LDAP listener's module
// DMLinkLdap. Owner becomes the parent of the three data modules; console, when given,
// is the console port to use (tests count the lines that reach it).
void CreateServiceModules(QObject *Owner = nullptr, std::unique_ptr<TDMLinkTcp> console = nullptr);
// Frees the modules in the reverse order and sets their globals to nullptr.
void FreeServiceModules();

// The program: the switches INSTALL, UNINSTALL and SILENT, or the service in the
// foreground until SIGTERM or SIGINT. Returns the process's exit code.
int VundSrvMain(int argc, char **argv);
