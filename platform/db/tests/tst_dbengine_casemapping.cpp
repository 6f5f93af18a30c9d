// UPPER and LOWER on SQLite connections: the same text as mapping every code point that
// QString::fromUtf8 decodes with QChar's one-to-one case mapping, for any bytes at all.
#include "sqlitefunctions_p.h"

#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

namespace {

// QChar::toUpper and toLower give one code point for one, so mappings that would produce several
// characters do not happen. Whatever QString::fromUtf8 makes of malformed bytes becomes the
// expected output, so the SQL functions must decode exactly as Qt does.
QByteArray mappedByQString(const QByteArray &input, bool upper)
{
    QString output;
    // toUcs4 yields whole code points, so a supplementary character is mapped as one value, not as
    // two surrogate halves.
    for (char32_t c : QString::fromUtf8(input).toUcs4()) {
        const char32_t mapped = upper ? QChar::toUpper(c) : QChar::toLower(c);
        output += QString::fromUcs4(&mapped, 1);
    }
    return output.toUtf8();
}
} // namespace

// One named connection, opened by initTestCase before any other slot runs and dropped in
// cleanupTestCase, serves every query; each check runs on that connection and compares the result
// with what QString computes.
class TstDbEngineCaseMapping : public QObject
{
    Q_OBJECT

    QSqlDatabase m_db;

    // The function's result as raw bytes; the argument goes in as a blob so malformed
    // UTF-8 reaches the function untouched.
    QByteArray call(const char *function, const QByteArray &input)
    {
        QSqlQuery query(m_db);
        // Casting the bound value to TEXT hands the function a text value holding exactly the
        // input bytes. hex() makes the result plain ASCII digits, so its bytes come back unchanged
        // whatever the driver does when it turns text into a QString, and fromHex restores them.
        // The function name is pasted into the SQL, so only the fixed names used here belong
        // there.
        query.prepare(QStringLiteral("SELECT hex(%1(CAST(? AS TEXT)))").arg(QLatin1String(function)));
        query.addBindValue(input);
        // A failed query stops the whole run instead of failing one row, since no comparison is
        // possible without a result.
        if (!query.exec() || !query.next())
            qFatal("%s", qPrintable(query.lastError().text()));
        return QByteArray::fromHex(query.value(0).toByteArray());
    }

private slots:
    void initTestCase()
    {
        // A named connection leaves the default connection alone; cleanupTestCase removes it by
        // the same name.
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("casemapping"));
        m_db.setDatabaseName(QStringLiteral(":memory:"));
        QVERIFY(m_db.open());
        // The replaced upper and lower exist only on this connection; if registration fails, every
        // later row would test the engine's own functions.
        QVERIFY(qv::sqlite::registerUnicodeCaseFunctions(m_db));
    }

    void mapsLikeQString_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("upper"); // empty: only compared with the QString mapping
        QTest::newRow("empty") << QByteArray("") << QByteArray("");
        QTest::newRow("ascii") << QByteArray("Meyer-Smith 42 z@A") << QByteArray("MEYER-SMITH 42 Z@A");
        QTest::newRow("umlauts") << QByteArray("m\xc3\xbcller \xc3\x84\xc3\xb6")
                                 << QByteArray("M\xc3\x9cLLER \xc3\x84\xc3\x96");
        // The expected upper text keeps the same two bytes for the sharp s, because the one-to-one
        // mapping has no multi-character result.
        QTest::newRow("sharp s stays") << QByteArray("stra\xc3\x9f"
                                                     "e")
                                       << QByteArray("STRA\xc3\x9f"
                                                     "E");
        // A default QByteArray is null, which mapsLikeQString takes as no fixed expectation. The
        // empty row's QByteArray("") is not null, so that row also checks an empty upper result.
        QTest::newRow("greek") << QByteArray("\xce\xb1\xce\xb2\xce\xb3 \xce\xa9\xcf\x82") << QByteArray();
        QTest::newRow("cyrillic") << QByteArray("\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\x96")
                                  << QByteArray();
        // The mapped form of these letters has a different UTF-8 length, so the output length need
        // not equal the input length.
        QTest::newRow("length changes") << QByteArray("\xc4\xb1\xc5\xbf\xc8\xba\xe2\x84\xaa\xc4\xb0")
                                        << QByteArray(); // ı ſ Ⱥ K İ
        QTest::newRow("supplementary") << QByteArray("\xf0\x90\x90\xa8\xf0\x90\x90\x80 \xf0\x9f\x98\x80")
                                       << QByteArray(); // Deseret, emoji
        // All five bytes are bound, and the expected result keeps the zero and what follows, so
        // the functions must use the value's full byte length.
        QTest::newRow("embedded nul") << QByteArray("ab\0cd", 5) << QByteArray("AB\0CD", 5);
        QTest::newRow("lone continuation") << QByteArray("a\x80z") << QByteArray();
        QTest::newRow("truncated sequence") << QByteArray("m\xc3") << QByteArray();
        QTest::newRow("overlong") << QByteArray("\xc0\xafx\xe0\x80\xaf") << QByteArray();
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80q") << QByteArray();
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80w") << QByteArray();
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf"
                                                       "abc")
                                         << QByteArray();
        QTest::newRow("noncharacter") << QByteArray("\xef\xbf\xbe"
                                                    "x\xef\xb7\x90")
                                      << QByteArray();
        QTest::newRow("latin-1 bytes") << QByteArray("M\xfcller") << QByteArray();
        // 400 repetitions of a three-byte unit give 1200 bytes; the next row appends one invalid
        // byte after the same 1200.
        QTest::newRow("long text") << QByteArray("\xc3\xa4"
                                                 "b")
                                          .repeated(400)
                                   << QByteArray("\xc3\x84"
                                                 "B")
                                          .repeated(400);
        QTest::newRow("long invalid") << (QByteArray("\xc3\xa4"
                                                     "b")
                                              .repeated(400)
                                          + "\xff")
                                      << QByteArray();
    }
    void mapsLikeQString()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, upper);
        // Every row checks both functions against QString; the fixed upper text only adds a check.
        QCOMPARE(call("upper", input), mappedByQString(input, true));
        QCOMPARE(call("lower", input), mappedByQString(input, false));
        if (!upper.isNull())
            QCOMPARE(call("upper", input), upper);
    }

    void nullStaysNull()
    {
        QSqlQuery query(m_db);
        // NULL in gives NULL out, while an empty string gives empty text, not NULL, so the third
        // column must be 0.
        QVERIFY(query.exec(QStringLiteral("SELECT upper(NULL) IS NULL, lower(NULL) IS NULL, upper('') IS NULL")));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 1);
        QCOMPARE(query.value(1).toInt(), 1);
        QCOMPARE(query.value(2).toInt(), 0);
    }

    // Random bytes, mostly from the ranges that make up UTF-8 sequences, so that valid,
    // truncated and malformed sequences of every length meet.
    void randomBytesMapLikeQString()
    {
        // A fixed seed makes the inputs the same on every run, so a reported hex input can be
        // reproduced.
        QRandomGenerator random(20240611);
        const char pieces[] = {'a',        'Z',        '\x7f',     char(0x80), char(0xbf),
                               char(0xc2), char(0xc3), char(0xdf), char(0xe0), char(0xed),
                               char(0xef), char(0xf0), char(0xf4), char(0xf5), char(0xff)};
        for (int round = 0; round < 3000; ++round) {
            QByteArray input;
            // The upper bound is exclusive, so each input has 1 to 11 bytes.
            const int length = random.bounded(1, 12);
            for (int i = 0; i < length; ++i)
                input +=
                    random.bounded(3) == 0 ? char(random.bounded(256)) : pieces[random.bounded(int(sizeof pieces))];
            // Even rounds test upper and odd rounds test lower, 1500 each.
            const bool upper = round % 2 == 0;
            const QByteArray got = call(upper ? "upper" : "lower", input);
            // QFAIL instead of QCOMPARE so the message carries the failing input as hex.
            if (got != mappedByQString(input, upper))
                QFAIL(qPrintable(QStringLiteral("differs for %1").arg(QLatin1String(input.toHex()))));
        }
    }

    // Every BMP and some supplementary code points, well-formed, one by one.
    void everyCodePointMapsLikeQString()
    {
        QByteArray input;
        // Surrogate code points have no well-formed UTF-8 form, so they are skipped. The whole
        // range becomes one input, so one query per function checks it all.
        for (char32_t c = 0x80; c < 0x20000; ++c) {
            if (QChar::isSurrogate(c))
                continue;
            input += QString::fromUcs4(&c, 1).toUtf8();
        }
        QCOMPARE(call("upper", input), mappedByQString(input, true));
        QCOMPARE(call("lower", input), mappedByQString(input, false));
    }

    void cleanupTestCase()
    {
        m_db.close();
        // The handle is reset before removeDatabase because Qt warns while a QSqlDatabase still
        // refers to the connection.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("casemapping"));
    }
};

QTEST_GUILESS_MAIN(TstDbEngineCaseMapping)
#include "tst_dbengine_casemapping.moc"
