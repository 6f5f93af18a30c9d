/*
 * Drives a running service (`srv`) end to end for the access tests. It opens its own session and
 * database on the same test database, seeds profiles, access rules and a `personen` table, and
 * switches the service's LDAP logging. It then starts the service, reads the LDAP trace from the
 * service console and runs an external Python LDAP client to bind and search. Most failures are
 * stored in `m_error` rather than thrown. `openTrace` must succeed before `trace` or
 * `waitForTrace` see anything.
 */
#include "accessservice.h"

#include "dberror.h"
#include "dbtypes.h"
#include "tablelayouts.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

const QString kCrLf = QStringLiteral("\r\n");

// Appends CRLF after every item, including the last: {"a","b"} becomes "a\r\nb\r\n"; the
// `kTemplate` join below has no trailing CRLF.
QString lines(const QStringList &items)
{
    QString text;
    for (const QString &item : items)
        text += item + kCrLf;
    return text;
}

// The named parameters stay in the text stored in the service's SQL field; the FROM clause reads
// the `personen` table that `preparePersons` creates.
const QStringList kTemplate{QStringLiteral("SELECT"),
                            QStringLiteral("CAST(:ConnectionId AS INTEGER) AS ConnectionId,"),
                            QStringLiteral("CAST(:MessageId AS INTEGER) AS MessageId,"),
                            QStringLiteral(":AttributeList,"),
                            QStringLiteral("p.Handy AS \"Mobile\""),
                            QStringLiteral("FROM personen p"),
                            QStringLiteral("WHERE"),
                            QStringLiteral("(:SuchString)")};
}

// `m_database` is built on the address of `m_session`. If the service is invalid nothing is
// configured. Exceptions from configure or open end up in `m_error`, so construction does not
// throw from them.
AccessService::AccessService(qv::DbDatabase::Engine engine) : srv(engine), m_database(&m_session)
{
    if (!srv.isValid())
        return;
    try {
        srv.database().configure(m_session, m_database);
        m_session.open();
        m_database.open();
    } catch (const std::exception &e) {
        m_error = QString::fromUtf8(e.what());
    }
}

// Closes the console before stopping the service, and the database before the session it was built
// on.
AccessService::~AccessService()
{
    if (m_console.isOpen())
        m_console.close();
    srv.stop();
    m_database.close();
    m_session.close();
}

// Without binds the statement runs directly. Otherwise positional values are bound in list order,
// and exec is skipped if prepare failed. On failure `m_error` holds the statement text followed by
// the driver's message.
bool AccessService::exec(const QString &sql, const QVariantList &binds)
{
    QSqlQuery query(m_database.connection());
    bool ok;
    if (binds.isEmpty()) {
        ok = query.exec(sql); // PostgreSQL cannot prepare a DROP
    } else {
        ok = query.prepare(sql);
        for (const QVariant &bind : binds)
            query.addBindValue(bind);
        ok = ok && query.exec();
    }
    if (!ok)
        m_error = sql + QStringLiteral(": ") + query.lastError().text();
    return ok;
}

bool AccessService::addProfile(int id, const QString &name, const QString &aktiv)
{
    // Only the ID, name and `Aktiv` text vary; the dialing fields are fixed values.
    return exec(QStringLiteral("INSERT INTO MLocalKfg (ID, Profilname, Aktiv, CountryCode, AreaCode, BaseNumber, "
                               "PrefixInt, PrefixNat, LineCode, NumberOfDigits) "
                               "VALUES (?, ?, ?, '49', '30', '123456', '00', '0', '0', 4)"),
                {id, name, aktiv});
}

bool AccessService::addAccess(const QString &pattern, const QString &profileName)
{
    // `IdLocalProfil` is always 0, so the rule refers to its profile by name only.
    return exec(QStringLiteral("INSERT INTO MIpAccLocal (IpAddress, IdLocalProfil, NameLocalProfil) VALUES (?, 0, ?)"),
                {pattern, profileName});
}

bool AccessService::clearAccess()
{
    return exec(QStringLiteral("DELETE FROM MIpAccLocal"));
}

bool AccessService::preparePersons(const QList<QStringList> &rows)
{
    using qv::FieldType;
    try {
        // `createTable` reports failure by throwing, which is caught here.
        m_database.createTable({QStringLiteral("personen"),
                                {{QStringLiteral("Name"), FieldType::String, 40, {}, {}},
                                 {QStringLiteral("Tel"), FieldType::String, 30, {}, {}},
                                 {QStringLiteral("Handy"), FieldType::String, 30, {}, {}}},
                                {}});
    } catch (const std::exception &e) {
        m_error = QString::fromUtf8(e.what());
        return false;
    }
    // `row.value(i)` gives an empty string for a short row, so rows with fewer than three items
    // are still inserted.
    for (const QStringList &row : rows) {
        if (!exec(QStringLiteral("INSERT INTO personen (Name, Tel, Handy) VALUES (?, ?, ?)"),
                  {row.value(0), row.value(1), row.value(2)}))
            return false;
    }
    // The attribute names and assigned columns are listed in the same order. The `&&` chain stops
    // at the first `setField` that fails.
    return srv.setField(QLatin1String(configdb::kMLinkLdap), QLatin1String(configdb::field::kAttributes),
                        lines({QStringLiteral("sn"), QStringLiteral("telephoneNumber"), QStringLiteral("mobile")}))
           && srv.setField(QLatin1String(configdb::kMLinkLdap), QLatin1String(configdb::field::kAssignedFields),
                           lines({QStringLiteral("p.Name"), QStringLiteral("p.Tel"), QStringLiteral("p.Handy")}))
           && srv.setField(QLatin1String(configdb::kMLinkLdap), QLatin1String(configdb::field::kSQL),
                           kTemplate.join(kCrLf));
}

bool AccessService::setLogging(bool on)
{
    return srv.setField(QLatin1String(configdb::kMLinkLdap), QLatin1String(configdb::field::kLog),
                        on ? QStringLiteral("T") : QStringLiteral("F"));
}

QList<QVariantMap> AccessService::trafficRows()
{
    QList<QVariantMap> rows;
    QSqlQuery query(m_database.connection());
    if (!query.exec(QStringLiteral("SELECT ID, IpAddress, Request, LocalID, Answer, CId, MId, SearchString, "
                                   "RecordCount, Delay FROM MLdapTraffic ORDER BY ID"))) {
        m_error = query.lastError().text();
        return rows;
    }
    // Values are taken by index, so this list must keep the column order of the SELECT above.
    const QStringList names{configdb::field::kID,      configdb::field::kIpAddress,    configdb::field::kRequest,
                            configdb::field::kLocalID, configdb::field::kAnswer,       configdb::field::kCId,
                            configdb::field::kMId,     configdb::field::kSearchString, configdb::field::kRecordCount,
                            configdb::field::kDelay};
    while (query.next()) {
        QVariantMap row;
        for (int i = 0; i < names.size(); ++i)
            row.insert(names[i], query.value(i));
        rows << row;
    }
    return rows;
}

bool AccessService::start()
{
    if (srv.start())
        return true;
    m_error = QStringLiteral("VundSrv did not start: ") + QString::fromUtf8(srv.standardError());
    return false;
}

bool AccessService::openTrace()
{
    // Waits for the end of the console menu and discards it from the buffer. It then sends "2" and
    // succeeds only once the trace reports itself switched on.
    if (!m_console.connectTo(srv.consolePort()) || m_console.readUntil("9. - Quit\n\r\r\n").isEmpty())
        return false;
    m_console.take(int(m_console.buffered().size()));
    m_console.send("2");
    return waitForTrace(QStringLiteral("2. - [ON]Trace LDAP"));
}

void AccessService::readTrace()
{
    // Matches lines with a timestamp prefix and keeps the text after it, for example "12:03:44:120
    // Bind" is recorded as "Bind".
    static const QRegularExpression form(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d (.*)$"));
    const QByteArray buffered = m_console.buffered();
    // Only complete lines up to the last CRLF are consumed; a partial line stays buffered for the
    // next call.
    const int end = int(buffered.lastIndexOf("\r\n"));
    if (end < 0)
        return;
    const QByteArray complete = m_console.take(end + 2);
    for (const QByteArray &line : complete.split('\n')) {
        const auto match = form.match(QString::fromUtf8(line).remove(QLatin1Char('\r')));
        if (match.hasMatch())
            m_trace << match.captured(1);
    }
}

QStringList AccessService::trace()
{
    readTrace();
    return m_trace;
}

// Searches `m_trace` from index `from` on, so earlier matches can be skipped. It returns false
// once `ms` has passed or the console has closed.
bool AccessService::waitForTrace(const QString &until, int from, int ms)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        readTrace();
        for (int i = from; i < m_trace.size(); ++i) {
            if (m_trace[i].startsWith(until))
                return true;
        }
        if (clock.elapsed() > ms || !m_console.isOpen())
            return false;
        // Asks for one byte more than is already buffered, so the read waits for new output, and
        // never longer than the remaining time.
        m_console.readBytes(int(m_console.buffered().size()) + 1, int(qMax<qint64>(1, ms - clock.elapsed())));
    }
}

bool AccessService::restartListener()
{
    // Counts the existing start lines first, so the wait after command "7" succeeds only on a new
    // one.
    const int starts = int(srv.history().filter(QStringLiteral("LDAP-Server: Gestartet auf Port")).size());
    m_console.send("7");
    return srv.waitForHistory(QStringLiteral("LDAP-Server: Gestartet auf Port"), starts + 1);
}

QJsonObject AccessService::ldap(const QStringList &arguments, const QString &host)
{
    QProcess client;
    client.start(
        QStringLiteral("/usr/bin/python3"),
        QStringList{QStringLiteral(ACCESS_LDAPCLIENT)} + arguments
            + QStringList{QStringLiteral("--host"), host, QStringLiteral("--port"), QString::number(srv.ldapPort())});
    // A timeout or a nonzero exit kills the client, stores its stderr in `m_error` and returns an
    // empty object.
    if (!client.waitForFinished(60000) || client.exitCode() != 0) {
        client.kill();
        m_error = QStringLiteral("ldapclient.py: ") + QString::fromUtf8(client.readAllStandardError());
        return {};
    }
    return QJsonDocument::fromJson(client.readAllStandardOutput()).object();
}

QString AccessService::bindFrom(const QString &source, const QString &host)
{
    // An empty string means the client failed or gave no outcome.
    return ldap({QStringLiteral("bind"), QStringLiteral("--source"), source}, host).value("outcome").toString();
}

QJsonObject AccessService::searchFrom(const QString &source, const QString &filter, const QString &attributes)
{
    return ldap({QStringLiteral("search"), QStringLiteral("--source"), source, QStringLiteral("--filter"), filter,
                 QStringLiteral("--attrs"), attributes});
}

// Each entry is an array of [name, [values]] pairs, flattened to one "name=value" item per value.
// Sorting makes comparisons independent of the order the server returns entries in.
QList<QStringList> AccessService::entries(const QJsonObject &result)
{
    QList<QStringList> list;
    for (const QJsonValue &entry : result.value("entries").toArray()) {
        QStringList items;
        for (const QJsonValue &attribute : entry.toArray()) {
            const QJsonArray pair = attribute.toArray();
            for (const QJsonValue &value : pair.at(1).toArray())
                items << pair.at(0).toString() + QLatin1Char('=') + value.toString();
        }
        list << items;
    }
    std::sort(list.begin(), list.end());
    return list;
}
