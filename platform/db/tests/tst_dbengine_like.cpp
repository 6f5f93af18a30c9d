// LIKE on SQLite connections: our two-argument LIKE gives what the engine's own gives, for
// any bytes on either side and for values that are no text.
#include "sqlitefunctions_p.h"

#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

// Two separate in-memory connections get the same queries: m_engine keeps SQLite's built-in LIKE
// as the reference, and m_ours has it replaced. Every check passes when the two give the same
// answer, errors included.
class TstDbEngineLike : public QObject
{
    Q_OBJECT

    QSqlDatabase m_engine; // the engine's own LIKE
    QSqlDatabase m_ours;

    static QSqlDatabase open(const QString &name)
    {
        // The two connection names must differ so that both connections coexist; cleanupTestCase
        // removes them by these names.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QStringLiteral(":memory:"));
        if (!db.open())
            qFatal("%s", qPrintable(db.lastError().text()));
        return db;
    }

    // "1", "0", "NULL" or "error: ..." of an expression without parameters.
    static QString evaluate(const QSqlDatabase &db, const QString &expression)
    {
        QSqlQuery query(db);
        // An error becomes a result string instead of a failure, so an error on one connection
        // must be matched by the same error on the other. Only the database's own message is kept
        // for that comparison.
        if (!query.exec(QStringLiteral("SELECT ") + expression) || !query.next())
            return QStringLiteral("error: ") + query.lastError().databaseText();
        // NULL is spelled out so it cannot be confused with a text result; booleans read back as
        // "1" or "0".
        return query.value(0).isNull() ? QStringLiteral("NULL") : query.value(0).toString();
    }

    // text LIKE pattern with both as texts of exactly these bytes.
    static QString like(const QSqlDatabase &db, const QByteArray &text, const QByteArray &pattern)
    {
        QSqlQuery query(db);
        // The byte arrays are bound as blobs; the casts turn them into texts of exactly those
        // bytes without any check of their encoding.
        query.prepare(QStringLiteral("SELECT CAST(? AS TEXT) LIKE CAST(? AS TEXT)"));
        query.addBindValue(text);
        query.addBindValue(pattern);
        if (!query.exec() || !query.next())
            return QStringLiteral("error: ") + query.lastError().databaseText();
        return query.value(0).toString();
    }

private slots:
    void initTestCase()
    {
        m_engine = open(QStringLiteral("like-engine"));
        m_ours = open(QStringLiteral("like-ours"));
        // Only m_ours gets the replacement; m_engine stays untouched.
        QVERIFY(qv::sqlite::registerLike(m_ours));
    }

    void matchesLikeTheEngine_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<QString>("expected"); // empty: only compared with the engine
        QTest::newRow("prefix") << QByteArray("Meier") << QByteArray("ME%") << "1";
        QTest::newRow("prefix misses") << QByteArray("Maier") << QByteArray("ME%") << "0";
        QTest::newRow("exact, case ignored") << QByteArray("abc") << QByteArray("ABC") << "1";
        QTest::newRow("longer text") << QByteArray("abcd") << QByteArray("abc") << "0";
        // The underscore matches the two-byte character as one character, not one byte.
        QTest::newRow("one character") << QByteArray("a\xc3\xa4z") << QByteArray("a_z") << "1";
        // The engine ignores case only for ASCII letters, so differing non-ASCII case fails to
        // match, while the same case in the next row matches.
        QTest::newRow("umlaut case kept") << QByteArray("m\xc3\xbcller") << QByteArray("M\xc3\x9c%") << "0";
        QTest::newRow("umlaut same case") << QByteArray("M\xc3\x9cLLER") << QByteArray("M\xc3\x9c%") << "1";
        QTest::newRow("inner wildcard") << QByteArray("Schmidt-Meyer") << QByteArray("s%-%r") << "1";
        QTest::newRow("wildcard then umlaut") << QByteArray("xx\xc3\x84yy") << QByteArray("%\xc3\x84_y") << "1";
        // Three underscores need at least three characters after %, and "ab" has two.
        QTest::newRow("underscores after percent") << QByteArray("ab") << QByteArray("%___") << "0";
        QTest::newRow("empty text, percent") << QByteArray("") << QByteArray("%") << "1";
        QTest::newRow("empty text, underscore") << QByteArray("") << QByteArray("_") << "0";
        QTest::newRow("empty pattern") << QByteArray("a") << QByteArray("") << "0";
        // The engine stops at the first zero byte, so "ab\0cd" LIKE "ab" gives 1, and as a pattern
        // "ab\0cd" acts as "ab" and misses "abx".
        QTest::newRow("zero byte ends the text") << QByteArray("ab\0cd", 5) << QByteArray("ab") << "1";
        QTest::newRow("zero byte ends the pattern") << QByteArray("abx") << QByteArray("ab\0cd", 5) << "0";
        // Rows with an empty expectation hold malformed or non-UTF-8 bytes; whatever the engine
        // answers, ours must answer the same.
        QTest::newRow("overlong against proper") << QByteArray("\xe0\x83\xa4") << QByteArray("\xc3\xa4") << "";
        QTest::newRow("malformed against U+FFFD") << QByteArray("\xed\xa0\x80") << QByteArray("\xef\xbf\xbd") << "";
        QTest::newRow("noncharacter against U+FFFD") << QByteArray("\xef\xbf\xbe") << QByteArray("\xef\xbf\xbd") << "";
        QTest::newRow("overlong ASCII against U+FFFD") << QByteArray("\xc1\x81") << QByteArray("\xef\xbf\xbd") << "";
        QTest::newRow("stray continuation") << QByteArray("\x80z") << QByteArray("_z") << "";
        QTest::newRow("lead byte with many continuations") << QByteArray("\xc3\x80\x80\x80q") << QByteArray("_q") << "";
        QTest::newRow("truncated sequence at the end") << QByteArray("a\xc3") << QByteArray("a_") << "";
        QTest::newRow("latin-1 bytes") << QByteArray("M\xfcller") << QByteArray("m\xfc%") << "";
        // The 180-byte text never holds an x, so after trying the possible placements of the
        // percents the answer is 0.
        QTest::newRow("many percents") << QByteArray("abcabcabc").repeated(20) << QByteArray("%a%b%c%x%") << "0";
    }
    void matchesLikeTheEngine()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, pattern);
        QFETCH(QString, expected);
        const QString engine = like(m_engine, text, pattern);
        QCOMPARE(like(m_ours, text, pattern), engine);
        // The engine's answer is checked against the fixed value only where one is given.
        if (!expected.isEmpty())
            QCOMPARE(engine, expected);
    }

    // Numbers, blobs and NULL on either side, the ESCAPE form, a pattern beyond the limit.
    void otherValuesLikeTheEngine_data()
    {
        QTest::addColumn<QString>("expression");
        QTest::newRow("integer") << "123 LIKE '1%'";
        // Numbers on either side are compared as their text, as the engine does.
        QTest::newRow("integer pattern") << "'123' LIKE 123";
        QTest::newRow("real") << "1.5 LIKE '1._'";
        QTest::newRow("blob text") << "x'41' LIKE 'A'";
        QTest::newRow("blob pattern") << "'A' LIKE x'41'";
        QTest::newRow("null text") << "NULL LIKE 'a'";
        QTest::newRow("null pattern") << "'a' LIKE NULL";
        QTest::newRow("null and blob") << "NULL LIKE x'41'";
        QTest::newRow("not like") << "'abc' NOT LIKE 'A%'";
        // The ESCAPE form goes through the three-argument like(); after the escape, the second %
        // stands for itself.
        QTest::newRow("escape") << "'a%c' LIKE 'a\\%c' ESCAPE '\\'";
        QTest::newRow("escape misses") << "'abc' LIKE 'a\\%c' ESCAPE '\\'";
        // like(X, Y) means Y LIKE X, so this is 'AB' LIKE 'a_', with the pattern as the first
        // argument.
        QTest::newRow("function form") << "like('a_', 'AB')";
        // SQLite's default limit on a LIKE pattern is 50000 bytes; 50001 gives an error, which our
        // connection must give too, while exactly 50000 must still be evaluated.
        QTest::newRow("pattern too long") << "'a' LIKE printf('%.*c', 50001, 'a')";
        QTest::newRow("pattern at the limit") << "'a' LIKE printf('%.*c', 50000, '%')";
    }
    void otherValuesLikeTheEngine()
    {
        QFETCH(QString, expression);
        const QString engine = evaluate(m_engine, expression);
        QCOMPARE(evaluate(m_ours, expression), engine);
    }

    // Random texts and patterns, mostly of the bytes that wildcards, letters of both cases and
    // UTF-8 sequences (valid, truncated and malformed) are made of.
    void randomTextsMatchLikeTheEngine()
    {
        // A fixed seed repeats the same 20000 pairs on every run.
        QRandomGenerator random(20261216);
        const char pieces[] = {'a',        'A',        'b',        'B',        'z',        '%',        '_',
                               '\\',       char(0x80), char(0xbf), char(0xc3), char(0x84), char(0xa4), char(0xe0),
                               char(0xed), char(0xef), char(0xf0), char(0xf4), char(0xf8), char(0xfe), char(0xff)};
        // The lambda shares one generator, so texts and patterns continue a single sequence.
        // Lengths run from 0 to maxLength inclusive, and a random byte is never 0, so these inputs
        // hold no zero byte.
        const auto randomBytes = [&](int maxLength) {
            QByteArray bytes;
            const int length = random.bounded(maxLength + 1);
            for (int i = 0; i < length; ++i)
                bytes +=
                    random.bounded(8) == 0 ? char(random.bounded(1, 256)) : pieces[random.bounded(int(sizeof pieces))];
            return bytes;
        };
        for (int round = 0; round < 20000; ++round) {
            const QByteArray text = randomBytes(8);
            // Texts have up to 8 bytes and patterns up to 5; either may be empty.
            const QByteArray pattern = randomBytes(5);
            const QString engine = like(m_engine, text, pattern);
            if (like(m_ours, text, pattern) != engine)
                QFAIL(qPrintable(QStringLiteral("differs for %1 LIKE %2 (engine: %3)")
                                     .arg(QLatin1String(text.toHex()), QLatin1String(pattern.toHex()), engine)));
        }
    }

    void cleanupTestCase()
    {
        m_engine.close();
        m_ours.close();
        // Handles are reset before removeDatabase so no QSqlDatabase still refers to either
        // connection.
        m_engine = QSqlDatabase();
        m_ours = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("like-engine"));
        QSqlDatabase::removeDatabase(QStringLiteral("like-ours"));
    }
};

// A QCoreApplication is enough for these tests, as nothing here needs a GUI.
QTEST_GUILESS_MAIN(TstDbEngineLike)
#include "tst_dbengine_like.moc"
