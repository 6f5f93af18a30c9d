#pragma once

#include "vundsrvrunner.h"

#include "dbdatabase.h"
#include "dbsession.h"

#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>

#include <memory>

// The running VundSrv with what the access, traffic and number tests need around it:
// a connection of the test to its database (access list, dialling profiles, a person
// table, the traffic log), a console client with the LDAP trace on, and LDAP clients
// (python3-ldap3) that connect from chosen loopback source addresses.
class AccessService
{
public:
    explicit AccessService(qv::DbDatabase::Engine engine);
    ~AccessService();

    bool isValid() const { return m_error.isEmpty() && srv.isValid(); }
    QString errorText() const { return m_error.isEmpty() ? srv.errorText() : m_error; }

    // Database edits; each returns false (errorText() says why) when the statement fails.
    // A profile with the dialling data of a Berlin site: country 49, area 30,
    // base number 123456, prefixes 00 and 0, line code 0, 4 digits.
    bool addProfile(int id, const QString &name, const QString &aktiv);
    bool addAccess(const QString &pattern, const QString &profileName);
    bool clearAccess();
    // The person table "personen" (Name, Tel, Handy) and the LDAP profile that searches
    // it: attributes sn, telephoneNumber, mobile mapped to its columns, and a template
    // that adds the mobile number once more as a column named "Mobile".
    bool preparePersons(const QList<QStringList> &rows);
    bool setLogging(bool on);
    bool exec(const QString &sql, const QVariantList &binds = {});
    QList<QVariantMap> trafficRows();

    bool start();
    // Console client with the LDAP trace switched on.
    bool openTrace();
    // Trace texts received so far (time stamps cut off); waits until one of them starts
    // with `until`, counted from index `from`.
    QStringList trace();
    bool waitForTrace(const QString &until, int from = 0, int ms = 10000);
    // Console command 7 and the wait for the listener's start line.
    bool restartListener();

    // python3-ldap3 clients (see ldapclient.py).
    QJsonObject ldap(const QStringList &arguments, const QString &host = QStringLiteral("127.0.0.1"));
    // The outcome of an anonymous bind: "bound", "refused" (closed without an answer), etc.
    QString bindFrom(const QString &source, const QString &host = QStringLiteral("127.0.0.1"));
    QJsonObject searchFrom(const QString &source, const QString &filter, const QString &attributes);
    // The entries of a search result, each as its "name=value" items in the order sent;
    // the entries sorted, since the template gives the rows no order.
    static QList<QStringList> entries(const QJsonObject &result);

    VundSrvRunner srv;

private:
    void readTrace();

    qv::DbSession m_session;
    qv::DbDatabase m_database;
    TestClient m_console;
    QStringList m_trace;
    QString m_error;
};
