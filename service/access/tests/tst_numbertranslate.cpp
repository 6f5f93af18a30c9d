// The number translation: a stored telephone number as it is dialled from the site of
// the client's local profile, with the LDAP trace lines of every path.
#include "acclocalkfg.h"
#include "tracerecorder.h"
#include "numbertranslate.h"

#include <QtTest>

Q_DECLARE_METATYPE(AccLocalKfgRow)

namespace {

// The profile id every case looks up unless it names another; vienna() takes kProfileId + 1, so a
// filled table holds the ids 7 and 8.
constexpr int kProfileId = 7;

// Berlin, the site of every case below: 0049 is the own country, 030 the own
// area, 123456 the site's base number.
AccLocalKfgRow berlin()
{
    AccLocalKfgRow row;
    row.IpAddress = QStringLiteral("10.");
    row.NameLocalProfil = QStringLiteral("Berlin");
    row.ID = kProfileId;
    row.Aktiv = QStringLiteral("T");
    row.CountryCode = QStringLiteral("49");
    row.AreaCode = QStringLiteral("30");
    row.BaseNumber = QStringLiteral("123456");
    row.PrefixInt = QStringLiteral("00");
    row.PrefixNat = QStringLiteral("0");
    row.LineCode = QStringLiteral("0");
    // The cases put the line-code boundary here: "030 1234561234" leaves the four digits 1234 and
    // expects "01234", while "030 123456123" leaves the three digits 123 and expects "123".
    row.NumberOfDigits = 4;
    return row;
}

// Another site, stored before Berlin, so a look-up that takes the wrong row shows.
AccLocalKfgRow vienna()
{
    // vienna() copies Berlin and changes only the site fields, so PrefixInt, PrefixNat, Aktiv and
    // NumberOfDigits are the same in both rows and a wrong row shows only through country, area,
    // base number or line code.
    AccLocalKfgRow row = berlin();
    row.IpAddress = QStringLiteral("192.");
    row.NameLocalProfil = QStringLiteral("Wien");
    row.ID = kProfileId + 1;
    row.CountryCode = QStringLiteral("43");
    row.AreaCode = QStringLiteral("1");
    row.BaseNumber = QStringLiteral("999");
    row.LineCode = QStringLiteral("9");
    return row;
}

// Applies one change to a fresh Berlin row, so each case below states only the field it differs
// in.
template <typename Change>
AccLocalKfgRow berlinWith(Change change)
{
    AccLocalKfgRow row = berlin();
    change(row);
    return row;
}

// The first LDAP trace line every call is expected to send, also for an empty number, an inactive
// table or an unknown id.
QString firstLine(const QString &number, int id = kProfileId)
{
    return QStringLiteral("NumberToTranslate: %1 mit ID: %2 aus LocalKfg").arg(number).arg(id);
}

// The two trace lines of a call that reaches a result; the result line is expected even when the
// result is empty, as for an id that is not stored.
QStringList translated(const QString &number, const QString &result, int id = kProfileId)
{
    return {firstLine(number, id), QStringLiteral("NumberToTranslate Ergebnis: ") + result};
}
} // namespace

class TestAccessNumbers : public QObject
{
    Q_OBJECT

private slots:
    void translate_data();
    void translate();
    void traceOffSendsNothing();
};

void TestAccessNumbers::translate_data()
{
    QTest::addColumn<AccLocalKfgRow>("profile");
    QTest::addColumn<bool>("inForce");
    QTest::addColumn<QString>("number");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("traces");

    // A Berlin row, table in force, the default id, and the trace built from number and result.
    auto example = [](const char *name, const QString &number, const QString &result) {
        QTest::newRow(name) << berlin() << true << number << kProfileId << result << translated(number, result);
    };
    example("own site, international", "+49 30 123456-78", "78");
    example("own site, bracketed zero", "+49 (0)30 123456-0", "0");
    example("own area, other site", "+49 30 9876543", "09876543");
    example("own country, other area", "+49 89 1234567", "00891234567");
    example("other country", "+1 555 0100", "00015550100");
    example("own site, national", "030 123456-78", "78");
    example("other area, national", "0221 98765", "0022198765");
    example("short extension", "12", "12");

    // 030 is the own area and 123456 is removed from inside "9123456", leaving "9", which is too
    // short for the line code.
    example("base number removed wherever it first stands", "030 9123456", "9");
    // 030 goes, "0049" inside "1004900" goes, and the remaining "1000" has four digits, so it gets
    // the line code: "01000".
    example("own country prefix found inside a national number", "030 100 4900", "01000");
    example("length equal to NumberOfDigits gets the line code", "030 1234561234", "01234");
    example("one shorter does not", "030 123456123", "123");
    example("bracketed zero beside a plus sign is dropped", "+49 (0)30 123456-78", "78");
    example("bracketed zero of a national number stays", "030 (0)123456-78", "078");
    example("number without digits", "Zentrale", "");

    // An empty number gives an empty result and only the first trace line, with no result line.
    QTest::newRow("empty number: first line only")
        << berlin() << true << QString() << kProfileId << QString() << QStringList{firstLine(QString())};
    // With inForce false the table is never filled in translate(), which is how a table not in
    // force is made; the number comes back unchanged.
    QTest::newRow("table not in force: number unchanged")
        << berlin() << false << "+49 30 123456-78" << kProfileId << "+49 30 123456-78"
        << QStringList{firstLine("+49 30 123456-78"), "NumberToTranslate: AccLocalKfg inaktiv!"};
    // Only "F" stops the translation; the next two cases show that lower-case "t" and an empty
    // Aktiv both translate.
    QTest::newRow("profile Aktiv F: number unchanged")
        << berlinWith([](AccLocalKfgRow &r) { r.Aktiv = "F"; }) << true << "+49 30 123456-78" << kProfileId
        << "+49 30 123456-78" << QStringList{firstLine("+49 30 123456-78"), "NumberToTranslate: Profil inaktiv!"};
    QTest::newRow("profile Aktiv t translates")
        << berlinWith([](AccLocalKfgRow &r) { r.Aktiv = "t"; }) << true << "+49 30 123456-78" << kProfileId << "78"
        << translated("+49 30 123456-78", "78");
    QTest::newRow("profile Aktiv empty translates")
        << berlinWith([](AccLocalKfgRow &r) { r.Aktiv.clear(); }) << true << "030 123456-78" << kProfileId << "78"
        << translated("030 123456-78", "78");
    QTest::newRow("id not in the table: empty result")
        << berlin() << true << "+49 30 123456-78" << 99 << QString() << translated("+49 30 123456-78", QString(), 99);
    // Id 8 selects Vienna, whose country 43, area 1 and base 999 reduce "+43 1 999-12" to "12", so
    // the look-up goes by ID.
    QTest::newRow("the other stored profile") << berlin() << true << "+43 1 999-12" << kProfileId + 1 << "12"
                                              << translated("+43 1 999-12", "12", kProfileId + 1);

    // With no area code and no national prefix the base number 123456 is still removed from a
    // number of another area: "0221 123456-5" gives "002215".
    QTest::newRow("no area and no national prefix: base number removed from every number")
        << berlinWith([](AccLocalKfgRow &r) {
               r.AreaCode.clear();
               r.PrefixNat.clear();
           })
        << true << "0221 123456-5" << kProfileId << "002215" << translated("0221 123456-5", "002215");
    QTest::newRow("no area and no national prefix: own country") << berlinWith([](AccLocalKfgRow &r) {
        r.AreaCode.clear();
        r.PrefixNat.clear();
    }) << true << "+49 89 123456-5" << kProfileId << "895" << translated("+49 89 123456-5", "895");
    QTest::newRow("empty country part inserts nothing") << berlinWith([](AccLocalKfgRow &r) {
        r.PrefixInt.clear();
        r.CountryCode.clear();
    }) << true << "12" << kProfileId << "12" << translated("12", "12");
    // With no base number only 030 goes; 4711 has four digits and gets the line code: "04711".
    QTest::newRow("empty base number removes nothing")
        << berlinWith([](AccLocalKfgRow &r) { r.BaseNumber.clear(); }) << true << "030 4711" << kProfileId << "04711"
        << translated("030 4711", "04711");
    // NumberOfDigits 0 turns the empty digit string of "Zentrale" into the line code "0" alone,
    // where Berlin's 4 gives "".
    QTest::newRow("no digits, NumberOfDigits 0: line code alone")
        << berlinWith([](AccLocalKfgRow &r) { r.NumberOfDigits = 0; }) << true << "Zentrale" << kProfileId << "0"
        << translated("Zentrale", "0");
    // Read as 0, NumberOfDigits lets even the two-digit remainder 78 take the line code: "078".
    QTest::newRow("empty NumberOfDigits reads as 0")
        << berlinWith([](AccLocalKfgRow &r) { r.NumberOfDigits.reset(); }) << true << "030 123456-78" << kProfileId
        << "078" << translated("030 123456-78", "078");
}

void TestAccessNumbers::translate()
{
    QFETCH(AccLocalKfgRow, profile);
    QFETCH(bool, inForce);
    QFETCH(QString, number);
    QFETCH(int, id);
    QFETCH(QString, expected);
    QFETCH(QStringList, traces);

    // Filled tables hold the case's profile first and vienna() second.
    AccLocalKfg table;
    if (inForce)
        table.fill({profile, vienna()});
    TRecordingTrace trace(true, false, false);
    QCOMPARE(NumberToTranslate(table, number, id, &trace), expected);
    // The recorded LDAP lines must match exactly and in order, and onlyLdapLines must hold.
    QCOMPARE(trace.ldap, traces);
    QVERIFY(trace.onlyLdapLines());
}

// The trace that is off, the unfilled table and the null trace pointer must each still give their
// normal result, while the recorder receives no line.
void TestAccessNumbers::traceOffSendsNothing()
{
    AccLocalKfg table;
    table.fill({berlin()});
    TRecordingTrace trace(false);
    QCOMPARE(NumberToTranslate(table, "+49 30 123456-78", kProfileId, &trace), QStringLiteral("78"));
    // A default-built AccLocalKfg is never filled, so it takes the not-in-force path and returns
    // the number unchanged.
    QCOMPARE(NumberToTranslate(AccLocalKfg(), "+49 30 123456-78", kProfileId, &trace),
             QStringLiteral("+49 30 123456-78"));
    QCOMPARE(NumberToTranslate(table, "+49 30 123456-78", kProfileId, nullptr), QStringLiteral("78"));
    QVERIFY(trace.ldap.isEmpty());
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication; the .moc include is needed because
// the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestAccessNumbers)
#include "tst_numbertranslate.moc"
