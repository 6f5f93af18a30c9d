#pragma once

// A VundSrv that the benchmark starts itself on a sample database made by
// vund-sample, with the profile set for one variant (traffic log, access list).

#include <QProcess>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <string>
#include <vector>

namespace bench {

struct PgLogin
{
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString adminDatabase; // a database the login reaches, to create the sample's
    bool isSet() const { return !host.isEmpty(); }
};

struct Variant
{
    bool log = false; // MLinkLdap.Log = "T"
    bool acl = false; // rows in MIpAccLocal, the client's with an active dialling profile
    QString name() const;
};

struct Programs
{
    QString vundSrv;
    QString vundSample;
    QStringList serverWrapper; // a profiler to run VundSrv under, with its arguments
};

class BenchServer
{
public:
    // engine "sqlite" or "postgresql"; the sample lives in workdir/<engine>-<persons>.
    BenchServer(const QString &engine, int persons, const QString &workdir, const Programs &programs,
                const PgLogin &pg);
    ~BenchServer();

    QString engine() const { return m_engine; }
    int persons() const { return m_persons; }
    QString databaseName() const; // PostgreSQL only

    // Makes the sample unless one of this size is there already (or fresh is asked).
    // On PostgreSQL it also adds the expression indexes the searches need.
    bool prepare(bool fresh, bool pgIndexes, QString &error);

    // Sets the profile for the variant; the service must be stopped.
    // maxRetval and maxRowCount < 0 leave the profile's values.
    bool configure(const Variant &variant, int maxRetval, int maxRowCount, QString &error);

    // Sets fields of the LDAP profile ("Field = ?, ..." with their values); the service
    // must be stopped.
    bool updateProfile(const QString &assignments, const QVariantList &values, QString &error);

    // Name prefixes of 2 to 4 letters of the public persons, UTF-8.
    std::vector<std::string> prefixes(QString &error);

    bool start(QString &error);
    void stop();
    qint64 pid() const { return m_process.processId(); }
    int ldapPort() const { return m_ldapPort; }
    int consolePort() const { return m_consolePort; }
    // A statement on the sample's database, while the service is stopped.
    bool run(const QString &sql, QString &error) { return exec(sql, error); }
    QString root() const { return m_root; }

    // Traffic rows that carry a search (Answer set).
    int answeredTrafficRows(QString &error);

private:
    bool openDatabase(QString &error);
    bool exec(const QString &sql, QString &error, const QVariantList &values = {});
    bool createPgDatabase(QString &error);
    bool makeSample(QString &error);
    int historyCount(const QString &text) const;

    QString m_engine;
    int m_persons;
    QString m_root;
    Programs m_programs;
    PgLogin m_pg;
    QString m_connectionName;
    QProcess m_process;
    int m_ldapPort = 0;
    int m_consolePort = 0;
};

int freeLoopbackPort();
} // namespace bench
