#pragma once

// What the LDAP end-to-end tests share: a running VundSrv on a small directory of
// known people, the real clients (ldapsearch, python3 ldap3, openssl) and a console
// client that collects trace lines. BER requests come from the shared builder.

#include "bermessages.h"
#include "vundsrvrunner.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace ldaptest {

// ldaptest::searchRequest, ldaptest::bindRequest and the other BER requests.
using namespace ber;

// ------------------------------------------------------------ the directory

struct Person
{
    int persNr;
    QString name;
    QString vorname;
    QString nst;
    bool isPublic = true;
};

// The people every search test runs on.
QList<Person> people();

// The suite's tables stamm and stammnst made anew with `rows`.
bool fillDirectory(VundSrvRunner &srv, const QList<Person> &rows);

// ------------------------------------------------------------ clients

struct Entry
{
    QString dn;
    QMap<QString, QStringList> attributes; // attribute names in lower case
    QStringList attributeNames;            // as they came, in order
    QString value(const QString &name) const { return attributes.value(name.toLower()).value(0); }
};

struct SearchResult
{
    int exitCode = -1;   // the client's exit code
    int resultCode = -1; // the search's result code as the client saw it; -1 none
    QList<Entry> entries;
    QString errorText;
};

// ldapsearch -x on ldap:// (or the given URL) with the filter and attributes.
SearchResult ldapsearch(const QString &url, const QString &filter, const QStringList &attributes,
                        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
// The same search with python3-ldap3 (plain LDAP).
SearchResult ldap3Search(int port, const QString &filter, const QStringList &attributes);

// "sn givenName" of each entry, sorted: a compact form to compare result sets.
QStringList names(const SearchResult &result);

// Runs a program and returns its exit code; output in `out`.
int run(const QString &program, const QStringList &arguments, QByteArray *out = nullptr,
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(), int ms = 30000);

// ------------------------------------------------------------ console traces

// A console client that switches traces on and keeps every trace text it receives.
class TraceWatcher
{
public:
    bool connectTo(int consolePort);
    // Sends the menu command and waits for its switch line ("2LDAP: ON" style).
    bool switchOn(char command);
    // Reads what came; returns every trace text so far (time stamps taken off).
    QStringList lines(int waitMs = 0);
    // Waits until a trace text starting with `prefix` has come.
    bool waitFor(const QString &prefix, int ms = 10000);
    void clear();

private:
    void readAvailable();
    TestClient m_client;
    QByteArray m_rest;
    QStringList m_lines;
};

// True when `needles` appear in `hay` in this order (each a prefix of some line).
bool inOrder(const QStringList &hay, const QStringList &needles, QString *missing = nullptr);
}
