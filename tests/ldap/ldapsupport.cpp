/*
 * Helpers for the LDAP tests: a fixed list of people written into the suite tables, two LDAP
 * clients run as child processes (ldapsearch and a Python script using ldap3) whose output is
 * parsed into SearchResult entries, and a TraceWatcher that reads the trace lines of the service
 * console. Both clients go through run(), which returns negative codes when the child does not
 * start, runs too long or crashes. TraceWatcher keeps an unfinished line in m_rest between reads
 * and joins continuation lines onto the last stamped line. switchOn and waitFor rely on clear()
 * and readAvailable(), so a wait sees only lines that arrived after a command.
 */
#include "ldapsupport.h"

#include "qvexception.h"
#include "sampledata.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace ldaptest {

// ------------------------------------------------------------ the directory

QList<Person> people()
{
    // Only one row sets the fifth field, to false, making that person not public; the list also
    // holds a name with an apostrophe, one with an umlaut, and several names sharing a prefix.
    return {
        {1, QStringLiteral("Meier"), QStringLiteral("Klaus"), QStringLiteral("030 111-11")},
        {2, QStringLiteral("Meiser"), QStringLiteral("Karl"), QStringLiteral("+49 30 123456-22")},
        {3, QStringLiteral("Kunz"), QStringLiteral("Meike"), QStringLiteral("0221 98765")},
        {4, QStringLiteral("Müller"), QStringLiteral("Anna"), QStringLiteral("12")},
        {5, QStringLiteral("Rock'n'Roll"), QStringLiteral("Elvis"), QStringLiteral("34")},
        {6, QStringLiteral("Meier"), QStringLiteral("Heimlich"), QStringLiteral("99"), false},
        {7, QStringLiteral("Schmidt"), QStringLiteral("Meinhard"), QStringLiteral("56")},
        {8, QStringLiteral("Krause"), QStringLiteral("Kai"), QStringLiteral("78")},
    };
}

bool fillDirectory(VundSrvRunner &srv, const QList<Person> &rows)
{
    // Tables are created first, then each person gets one row in stamm and one in stammnst; names
    // go through quotedName so the same SQL fits each engine.
    return srv.withDatabase([&rows](qv::DbDatabase &db) {
        sample::createSuiteTables(db);
        for (const Person &p : rows) {
            QSqlQuery person(db.connection());
            person.prepare(QStringLiteral("INSERT INTO %1 (%2, %3, %4, %5) VALUES (?, ?, ?, ?)")
                               .arg(db.quotedName("stamm"), db.quotedName("PersNr"), db.quotedName("Name"),
                                    db.quotedName("Vorname"), db.quotedName("LdapPublic")));
            person.addBindValue(p.persNr);
            person.addBindValue(p.name);
            person.addBindValue(p.vorname);
            person.addBindValue(p.isPublic ? QStringLiteral("T") : QStringLiteral("F"));
            QSqlQuery number(db.connection());
            number.prepare(QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (?, ?)")
                               .arg(db.quotedName("stammnst"), db.quotedName("PersNr"), db.quotedName("Nst")));
            number.addBindValue(p.persNr);
            number.addBindValue(p.nst);
            // When the first insert fails the second is not run, and the thrown text joins both
            // last errors, the second one then being empty.
            if (!person.exec() || !number.exec())
                throw qv::Exception(person.lastError().text() + number.lastError().text());
        }
    });
}

// ------------------------------------------------------------ clients

int run(const QString &program, const QStringList &arguments, QByteArray *out, const QProcessEnvironment &env, int ms)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, arguments);
    // A start that takes more than 10 s returns -2, a child still running after `ms` is killed and
    // returns -3, and a crash returns -4.
    if (!p.waitForStarted(10000))
        return -2;
    // The server runs in its own process; waiting here blocks nothing of it.
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished();
        return -3;
    }
    if (out)
        *out = p.readAllStandardOutput() + p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -4;
}

namespace {

// LDIF of ldapsearch -LLL -o ldif-wrap=no: "name: value" or "name:: base64".
QList<Entry> parseLdif(const QByteArray &ldif)
{
    QList<Entry> entries;
    Entry current;
    bool open = false;
    // A blank line closes the current entry. A line with no colon, or with one at position 0, is
    // skipped, as are comment lines. "name:: value" is base64 and decoded; otherwise the single
    // character after the colon is dropped, so "cn: x" gives name "cn" and value "x".
    for (const QByteArray &raw : ldif.split('\n')) {
        const QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
        if (line.isEmpty()) {
            if (open)
                entries << current;
            current = {};
            open = false;
            continue;
        }
        const int colon = int(line.indexOf(':'));
        if (colon <= 0 || line.startsWith('#'))
            continue;
        const QString name = QString::fromUtf8(line.left(colon)).toLower();
        QString value;
        if (line.mid(colon + 1).startsWith(':'))
            value = QString::fromUtf8(QByteArray::fromBase64(line.mid(colon + 2).trimmed()));
        else
            value = QString::fromUtf8(line.mid(colon + 1).mid(1));
        if (name == QLatin1String("dn")) {
            current.dn = value;
            // Only a dn line opens an entry, so attributes read before any dn are thrown away at
            // the next blank line.
            open = true;
        } else {
            // Attribute keys are stored lower-cased, while attributeNames keeps the case as sent,
            // once per value line.
            current.attributes[name] << value;
            current.attributeNames << QString::fromUtf8(line.left(colon));
        }
    }
    if (open)
        entries << current;
    return entries;
}
}

SearchResult ldapsearch(const QString &url, const QString &filter, const QStringList &attributes,
                        const QProcessEnvironment &env)
{
    SearchResult result;
    QByteArray out;
    // -x uses a simple bind, -LLL prints plain LDIF without comments, wrapping is off for
    // parseLdif, the network timeout is 10 s, and the base is the empty string.
    QStringList args{QStringLiteral("-x"),
                     QStringLiteral("-LLL"),
                     QStringLiteral("-o"),
                     QStringLiteral("ldif-wrap=no"),
                     QStringLiteral("-o"),
                     QStringLiteral("nettimeout=10"),
                     QStringLiteral("-H"),
                     url,
                     QStringLiteral("-b"),
                     QString(),
                     filter};
    args += attributes;
    result.exitCode = run(QStringLiteral("ldapsearch"), args, &out, env);
    // Only the exit code is known here, so resultCode is 0 or -1; entries are parsed and errorText
    // is filled even when the search failed.
    result.resultCode = result.exitCode == 0 ? 0 : -1;
    result.entries = parseLdif(out);
    result.errorText = QString::fromUtf8(out);
    return result;
}

SearchResult ldap3Search(int port, const QString &filter, const QStringList &attributes)
{
    static const char *script = R"PY(
import json, sys
from ldap3 import Server, Connection, SUBTREE, NONE
port, flt, attrs = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
c = Connection(Server('127.0.0.1', port=port, get_info=NONE, connect_timeout=10),
               auto_bind=True, receive_timeout=10)
c.search('', flt, search_scope=SUBTREE, attributes=attrs)
entries = []
for e in c.response or []:
    if e.get('type') != 'searchResEntry':
        continue
    entries.append({'dn': e['dn'], 'attributes': {k: [v.decode('utf-8') for v in vs]
                                                  for k, vs in e['raw_attributes'].items()}})
print(json.dumps({'result': c.result.get('result'), 'entries': entries}))
)PY";
    SearchResult result;
    QByteArray out;
    QStringList args{QStringLiteral("-c"), QString::fromLatin1(script), QString::number(port), filter};
    args += attributes;
    result.exitCode = run(QStringLiteral("/usr/bin/python3"), args, &out);
    result.errorText = QString::fromUtf8(out);
    // The JSON is the last line the script prints, so anything written before it is skipped by
    // starting at the last "\n{"; with no such pair the whole output is parsed.
    const int brace = int(out.lastIndexOf("\n{"));
    const QJsonObject doc = QJsonDocument::fromJson(brace >= 0 ? out.mid(brace + 1) : out).object();
    // Output that holds no JSON object leaves resultCode as SearchResult sets it and the entry
    // list empty.
    if (doc.isEmpty())
        return result;
    result.resultCode = doc.value(QStringLiteral("result")).toInt(-1);
    for (const QJsonValue &v : doc.value(QStringLiteral("entries")).toArray()) {
        Entry e;
        e.dn = v[QStringLiteral("dn")].toString();
        const QJsonObject attrs = v[QStringLiteral("attributes")].toObject();
        for (auto it = attrs.begin(); it != attrs.end(); ++it) {
            e.attributeNames << it.key();
            for (const QJsonValue &value : it.value().toArray())
                e.attributes[it.key().toLower()] << value.toString();
        }
        result.entries << e;
    }
    return result;
}

QStringList names(const SearchResult &result)
{
    QStringList list;
    for (const Entry &e : result.entries)
        list << e.value(QStringLiteral("sn")) + QLatin1Char(' ') + e.value(QStringLiteral("givenName"));
    std::sort(list.begin(), list.end());
    return list;
}

// ------------------------------------------------------------ console traces

namespace {
// A trace text may hold line feeds of its own (the SQL trace of the query).
const QRegularExpression kTraceLine(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d (.*)$"),
                                    QRegularExpression::DotMatchesEverythingOption);
}

bool TraceWatcher::connectTo(int consolePort)
{
    // The connect counts only when the menu has been read up to its Quit line.
    return m_client.connectTo(consolePort) && m_client.readUntil("9. - Quit\n\r\r\n").contains("9. - Quit");
}

bool TraceWatcher::switchOn(char command)
{
    // The switches are the service's, not the client's: another console may have left
    // this one on, and then the command switches it off.
    const QString on = QStringLiteral("%1. - [ON]Trace").arg(QLatin1Char(command));
    // Each attempt clears the old lines, sends the key and waits 3 s for the ON line. A prompt OFF
    // line means the switch was on and is now off, so the key is sent once more; with neither
    // line, or after two attempts, the result is false.
    const QString off = QStringLiteral("%1. - [OFF]Trace").arg(QLatin1Char(command));
    for (int attempt = 0; attempt < 2; ++attempt) {
        clear();
        m_client.send(QByteArray(1, command));
        if (waitFor(on, 3000))
            return true;
        if (!waitFor(off, 100))
            return false;
    }
    return false;
}

void TraceWatcher::readAvailable()
{
    m_client.readBytes(int(m_client.buffered().size()) + 1, 1);
    // The tail kept from the last read comes first, so a line split across reads is put back
    // together.
    QByteArray data = m_rest + m_client.take(int(m_client.buffered().size()));
    qsizetype end;
    // A line with no stamp is added to the previous stamped line; before any stamped line it is
    // dropped.
    while ((end = data.indexOf("\r\n")) >= 0) {
        const QString line = QString::fromUtf8(data.left(end));
        data.remove(0, end + 2);
        const auto m = kTraceLine.match(line);
        if (m.hasMatch())
            m_lines << m.captured(1);
        else if (!m_lines.isEmpty())
            m_lines.last() += QLatin1String("\r\n") + line; // a trace text of several lines
    }
    // Bytes after the last CRLF wait for the next read.
    m_rest = data;
}

QStringList TraceWatcher::lines(int waitMs)
{
    if (waitMs > 0)
        m_client.readBytes(int(m_client.buffered().size()) + 1, waitMs);
    readAvailable();
    return m_lines;
}

bool TraceWatcher::waitFor(const QString &prefix, int ms)
{
    QElapsedTimer clock;
    clock.start();
    // Every line since the last clear() is checked, not only new ones, and the do-while checks at
    // least once even for ms 0; between checks it reads for up to 100 ms.
    do {
        readAvailable();
        for (const QString &l : std::as_const(m_lines))
            if (l.startsWith(prefix))
                return true;
        m_client.readBytes(int(m_client.buffered().size()) + 1, 100);
    } while (clock.elapsed() < ms);
    return false;
}

void TraceWatcher::clear()
{
    readAvailable();
    m_lines.clear();
}

bool inOrder(const QStringList &hay, const QStringList &needles, QString *missing)
{
    qsizetype at = 0;
    for (const QString &needle : needles) {
        // Each needle is searched as a prefix from just after the previous match; for hay [a1, b1,
        // a2], needles [a, a] match at 0 and 2, while [b, b] fails and sets missing to "b".
        while (at < hay.size() && !hay.at(at).startsWith(needle))
            ++at;
        if (at == hay.size()) {
            if (missing)
                *missing = needle;
            return false;
        }
        ++at;
    }
    return true;
}
}
