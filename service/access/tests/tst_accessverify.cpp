// The IP access check: which access entry admits a client and with which profile,
// and the LDAP trace lines the check writes on the way.
#include "acclocalkfg.h"
#include "tracerecorder.h"

#include <QtTest>

// Lets QList<AccLocalKfgRow> serve as a QTest data column.
Q_DECLARE_METATYPE(AccLocalKfgRow)

namespace {

// Sets only the fields the check reads. The name follows the id, so id 3 gives "Profil3" and no id
// gives "Unbekannt".
AccLocalKfgRow entry(const QString &pattern, std::optional<int> id, const QString &aktiv = QStringLiteral("T"))
{
    AccLocalKfgRow row;
    row.IpAddress = pattern;
    row.NameLocalProfil = id ? QStringLiteral("Profil%1").arg(*id) : QStringLiteral("Unbekannt");
    row.ID = id;
    row.Aktiv = aktiv;
    return row;
}

AccLocalKfg tableOf(const QList<AccLocalKfgRow> &rows)
{
    AccLocalKfg table;
    table.fill(rows);
    return table;
}

// These are the two lines an admission traces, in this order.
QStringList admitted(const QString &pattern, int id)
{
    return {QStringLiteral("VerifyRequestIP: gültig mit Maske ") + pattern,
            QStringLiteral("VerifyRequestIP: ID = %1").arg(id)};
}
} // namespace

class TestAccessVerify : public QObject
{
    Q_OBJECT

private slots:
    // Any warning not announced through ignoreMessage fails the running test, so only the
    // invalid-pattern tests may warn.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }

    void verify_data();
    void verify();
    void traceOffSendsNothing();
    void invalidPatternRefusesWhenReachedBeforeAMatch();
    void invalidPatternAfterAMatchIsNeverReached();
    void fillSortsByBytesAndIndexesIds();
    void refillReplacesTheTable();
};

void TestAccessVerify::verify_data()
{
    QTest::addColumn<QList<AccLocalKfgRow>>("rows");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QStringList>("traces");

    const QStringList inactiveList = {QStringLiteral("VerifyRequestIP: AccLocalKfg inaktiv!"),
                                      QStringLiteral("VerifyRequestIP: ID = 0")};
    QTest::newRow("empty list admits everyone") << QList<AccLocalKfgRow>{} << "192.168.1.5" << 0 << inactiveList;
    QTest::newRow("empty list admits IPv6 too") << QList<AccLocalKfgRow>{} << "::1" << 0 << inactiveList;

    const QList<AccLocalKfgRow> overlapping = {entry("192.168.1.", 1), entry("192.168.1.5", 2)};
    QTest::newRow("longer pattern sorts first") << overlapping << "192.168.1.5" << 2 << admitted("192.168.1.5", 2);
    QTest::newRow("shorter pattern for other host") << overlapping << "192.168.1.7" << 1 << admitted("192.168.1.", 1);
    // The inactive row sorts first and matches, so the active "192.168.1." row is never tried.
    QTest::newRow("first match wins even when its profile is inactive")
        << QList<AccLocalKfgRow>{entry("192.168.1.", 1), entry("192.168.1.5", 2, "F")} << "192.168.1.5" << 0
        << admitted("192.168.1.5", 0);

    const QList<AccLocalKfgRow> tenAndPrivate = {entry("10.", 1), entry("192.168.", 2)};
    QTest::newRow("greater text wins") << tenAndPrivate << "10.192.168.7" << 2 << admitted("192.168.", 2);
    QTest::newRow("no match refuses silently") << tenAndPrivate << "172.16.0.1" << -1 << QStringList{};

    QTest::newRow("entry naming no profile")
        << QList<AccLocalKfgRow>{entry("10.", std::nullopt, QString())} << "10.0.0.1" << 0 << admitted("10.", 0);
    QTest::newRow("profile Aktiv F") << QList<AccLocalKfgRow>{entry("10.", 3, "F")} << "10.0.0.1" << 0
                                     << admitted("10.", 0);
    // The comparison with "T" is exact, so lowercase "t" and empty text both admit without a
    // profile.
    QTest::newRow("profile Aktiv t") << QList<AccLocalKfgRow>{entry("10.", 3, "t")} << "10.0.0.1" << 0
                                     << admitted("10.", 0);
    QTest::newRow("profile Aktiv empty") << QList<AccLocalKfgRow>{entry("10.", 3, "")} << "10.0.0.1" << 0
                                         << admitted("10.", 0);
    // An id of 0 is below 1 and counts as no profile.
    QTest::newRow("profile id 0") << QList<AccLocalKfgRow>{entry("10.", 0)} << "10.0.0.1" << 0 << admitted("10.", 0);

    QTest::newRow("dot matches any character")
        << QList<AccLocalKfgRow>{entry("192.168.1.1", 4)} << "192.168.1.10" << 4 << admitted("192.168.1.1", 4);
    QTest::newRow("unanchored match inside")
        << QList<AccLocalKfgRow>{entry("68.1.1", 4)} << "192.168.1.10" << 4 << admitted("68.1.1", 4);
    // Escaped dots and both anchors restrict the entry to exactly one address text.
    QTest::newRow("anchored pattern names one address")
        << QList<AccLocalKfgRow>{entry("^192\\.168\\.1\\.1$", 4)} << "192.168.1.10" << -1 << QStringList{};
    // Patterns match case-sensitively by default.
    QTest::newRow("case-sensitive") << QList<AccLocalKfgRow>{entry("FE80::", 5)} << "fe80::1" << -1 << QStringList{};

    const QList<AccLocalKfgRow> ipv6 = {entry("^fe80::", 5), entry("^::1$", 6)};
    QTest::newRow("IPv6 link-local") << ipv6 << "fe80::1" << 5 << admitted("^fe80::", 5);
    QTest::newRow("IPv6 loopback") << ipv6 << "::1" << 6 << admitted("^::1$", 6);
    // An unanchored IPv4 pattern also finds the IPv4 part of a mapped IPv6 text.
    QTest::newRow("IPv4-mapped IPv6 text")
        << QList<AccLocalKfgRow>{entry("10.0.0.", 1)} << "::ffff:10.0.0.1" << 1 << admitted("10.0.0.", 1);

    // Both rows share the pattern, so fill orders them by id and 3 is tried first.
    QTest::newRow("one entry, two profiles of its name: lower id")
        << QList<AccLocalKfgRow>{entry("10.", 5), entry("10.", 3)} << "10.0.0.1" << 3 << admitted("10.", 3);
}

void TestAccessVerify::verify()
{
    QFETCH(QList<AccLocalKfgRow>, rows);
    QFETCH(QString, address);
    QFETCH(int, expected);
    QFETCH(QStringList, traces);

    const AccLocalKfg table = tableOf(rows);
    TRecordingTrace trace(true, false, false);
    QCOMPARE(VerifyRequestIP(table, address, &trace), expected);
    QCOMPARE(trace.ldap, traces);
    QVERIFY(trace.onlyLdapLines());
}

void TestAccessVerify::traceOffSendsNothing()
{
    const AccLocalKfg table = tableOf({entry("10.", 1), entry("192.168.", 2, "F")});
    TRecordingTrace trace(false);
    QCOMPARE(VerifyRequestIP(table, "10.0.0.1", &trace), 1);
    QCOMPARE(VerifyRequestIP(table, "192.168.0.1", &trace), 0);
    // A default-constructed table is not in force and admits with 0.
    QCOMPARE(VerifyRequestIP(AccLocalKfg(), "192.168.0.1", &trace), 0);
    // A null trace pointer is accepted and simply writes nothing.
    QCOMPARE(VerifyRequestIP(table, "10.0.0.1", nullptr), 1);
    QVERIFY(trace.ldap.isEmpty());
}

void TestAccessVerify::invalidPatternRefusesWhenReachedBeforeAMatch()
{
    // "[" sorts before "10." (0x5B > 0x31), so the walk meets it first; the rows after
    // it are not tried even though "10." would admit the client.
    const AccLocalKfg table = tableOf({entry("10.", 1), entry("[", 2)});
    // This confirms the walk meets the invalid pattern at index 0.
    QCOMPARE(table.row(0).IpAddress, QStringLiteral("["));

    // Only the prefix is matched, because the rest of the report is the regular-expression
    // engine's error text.
    const QRegularExpression report(QStringLiteral("^VerifyRequestIP: Fehler in Maske \\[: "));
    QTest::ignoreMessage(QtWarningMsg, report);
    TRecordingTrace trace(true, false, false);
    QCOMPARE(VerifyRequestIP(table, "10.0.0.1", &trace), -1);
    // Only the error report is traced, with no admission lines.
    QCOMPARE(trace.ldap.size(), 1);
    QVERIFY2(report.match(trace.ldap.first()).hasMatch(), qPrintable(trace.ldap.first()));
}

void TestAccessVerify::invalidPatternAfterAMatchIsNeverReached()
{
    // "(" sorts after "10." (0x28 < 0x31).
    const AccLocalKfg table = tableOf({entry("(", 2), entry("10.", 1)});
    TRecordingTrace trace(true, false, false);
    QCOMPARE(VerifyRequestIP(table, "10.0.0.1", &trace), 1);
    QCOMPARE(trace.ldap, admitted("10.", 1));

    // An address that "10." does not match walks on to "(" and is refused with a warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^VerifyRequestIP: Fehler in Maske \\(")));
    trace.ldap.clear();
    QCOMPARE(VerifyRequestIP(table, "192.168.0.1", &trace), -1);
    QCOMPARE(trace.ldap.size(), 1);
}

void TestAccessVerify::fillSortsByBytesAndIndexesIds()
{
    // Byte order, not a locale's: "a" (0x61) comes before "B" (0x42) in descending order.
    const AccLocalKfg table = tableOf({entry("10.", 2), entry("B", 7), entry("192.168.1.", 4), entry("a", 8),
                                       entry("192.168.1.5", 4), entry("10.", 1), entry("172.", std::nullopt)});
    QStringList patterns;
    QList<int> ids;
    for (int i = 0; i < table.rowCount(); ++i) {
        patterns << table.row(i).IpAddress;
        ids << table.row(i).idOrZero();
    }
    // "a" is 0x61 and "B" is 0x42, and both are above the digits. The two "10." rows tie on the
    // pattern and are sorted by id.
    QCOMPARE(patterns, QStringList({"a", "B", "192.168.1.5", "192.168.1.", "172.", "10.", "10."}));
    QCOMPARE(ids, QList<int>({8, 7, 4, 4, 0, 1, 2}));

    QVERIFY(table.isInForce());
    // Id 4 sits at rows 2 and 3, and the index keeps the first.
    QCOMPARE(table.findById(4), &table.row(2)); // the first stored row of the id
    QCOMPARE(table.findById(1), &table.row(5));
    // The "172." row has no id, so it is not indexed at all.
    QVERIFY(!table.findById(0)); // an entry without profile is no profile 0
    QVERIFY(!table.findById(99));
}

void TestAccessVerify::refillReplacesTheTable()
{
    AccLocalKfg table = tableOf({entry("10.", 1)});
    // Refilling drops the old row and its id entry.
    table.fill({entry("192.168.", 2)});
    QCOMPARE(table.rowCount(), 1);
    QVERIFY(!table.findById(1));
    QCOMPARE(VerifyRequestIP(table, "10.0.0.1", nullptr), -1);

    // An empty fill takes the table out of force, so every client is admitted again with 0.
    table.fill({});
    QVERIFY(!table.isInForce());
    QCOMPARE(VerifyRequestIP(table, "10.0.0.1", nullptr), 0);
}

QTEST_GUILESS_MAIN(TestAccessVerify)
#include "tst_accessverify.moc"
