// How client text is shown in the traces: control characters escaped, printable
// text (German included) as it is, and the console's form of a whole line.
#include "bermessages.h"
#include "tracerecorder.h"
#include "tracetext.h"
#include "zxLdapProz.h"

#include <QElapsedTimer>
#include <QtTest>

// Checks the escaping of client text for the traces and how the decode trace grows with the size
// of a request.
class TestTraceText : public QObject
{
    Q_OBJECT

private slots:
    void shown_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // Backslash, apostrophe, asterisk and umlauts are printable and stay.
        QTest::newRow("printable") << "(sn=Müller*)|(cn=O'Neil\\*)|"
                                   << "(sn=Müller*)|(cn=O'Neil\\*)|";
        QTest::newRow("empty") << ""
                               << "";
        // Only ESC is escaped; the rest of the sequence is printable.
        QTest::newRow("clear screen") << "a\x1b[2Jb"
                                      << "a\\x1B[2Jb";
        QTest::newRow("line ends and tab") << "a\r\nb\tc"
                                           << "a\\x0D\\x0Ab\\x09c";
        QTest::newRow("NUL and DEL") << QString(QChar(0)) + "\x7f"
                                     << "\\x00\\x7F";
        // U+0085 and U+009B are C1 controls and are escaped by their code.
        QTest::newRow("C1 next line, CSI") << QString("x\u0085y\u009b") << "x\\x85y\\x9B";
        // U+00A0 is the first character above the C1 range; it stays, as do U+00FF and characters
        // beyond Latin-1.
        QTest::newRow("first printable above C1") << QString("\u00a0ÿ€") << QString("\u00a0ÿ€");
    }

    void shown()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(TraceShown(text), shown);
    }

    void shownBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("UTF-8") << QString("Grüße").toUtf8() << "Grüße";
        // 0xFF never occurs in UTF-8, and 0x80 is a continuation byte with no lead, so each is
        // escaped alone.
        QTest::newRow("IAC and a lone continuation") << QByteArray("a\xff\x80z") << "a\\xFF\\x80z";
        QTest::newRow("cut sequence") << QByteArray("\xc3") << "\\xC3";
        // 0xC0 would only start an overlong form, so both bytes are escaped.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << "\\xC0\\xAF";
        // ED A0 80 would encode a surrogate; after ED only 80 to 9F is accepted.
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << "\\xED\\xA0\\x80";
        // C2 9B is valid UTF-8 for U+009B, which is decoded first and then escaped as a C1
        // control.
        QTest::newRow("C1 in UTF-8") << QByteArray("\xc2\x9b") + "2J"
                                     << "\\x9B2J";
        QTest::newRow("four bytes") << QString("\U0001F600").toUtf8() << QString("\U0001F600");
        QTest::newRow("controls") << QByteArray("\x07\r\n") << "\\x07\\x0D\\x0A";
    }

    void shownBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        QCOMPARE(TraceShownBytes(bytes), shown);
    }

    // The console's line keeps the service's own line breaks and tabs; nothing else
    // below 0x20, no DEL, no C1 control and no 0xFF leaves.
    void lineForTheConsole()
    {
        // The service's own CR, LF and tab pass through unchanged.
        QCOMPARE(TraceLineUtf8("SQL:\n\n\rSELECT 1\r\n\tFROM t"), QByteArray("SQL:\n\n\rSELECT 1\r\n\tFROM t"));
        QCOMPARE(TraceLineUtf8("Verbunden mit Quorvalis® – ä"), QString("Verbunden mit Quorvalis® – ä").toUtf8());
        // ESC, BEL and the C1 controls are escaped, while U+00FF leaves as C3 BF, so no raw 0xFF
        // byte remains.
        QCOMPARE(TraceLineUtf8(QString("a\x1b]0;t\x07\u009b\u0085") + QChar(0xFF)),
                 QByteArray("a\\x1B]0;t\\x07\\x9B\\x85\xc3\xbf"));
    }

    // Beyond its first steps the decode trace shows the state once more at the end:
    // its lines grow in proportion to the elements, and the last state is complete.
    void decodeTraceOfALongRequest()
    {
        for (const int names : {1000, 4000}) {
            TRecordingTrace trace;
            TzxLDAP codec(&trace);
            QStringList attributes;
            const QByteArray request = ber::search(2, ber::equality("vundSearchText", "Mei"),
                                                   ber::attributeList(QStringList(names, QString("a"))));
            QElapsedTimer clock;
            clock.start();
            const TLdapFilter filter = codec.DecodeSearchRequestVundtext(2, request, attributes);
            qInfo("decode trace of %d names: %lld ms, %lld lines", names, qlonglong(clock.elapsed()),
                  qlonglong(trace.decode.size()));
            QCOMPARE(filter.text(), QString("(cn=Mei*)|(telephoneNumber=Mei*)|"));
            QCOMPARE(attributes.size(), names);
            // kDecodeTraceSteps snapshots, then one final snapshot of the whole request.
            const int steps = TzxLDAP::kDecodeTraceSteps;
            QCOMPARE(trace.decode.count("Zeige il2:"), steps + 1);
            QCOMPARE(trace.decode.count(QString("... Zwischenstände ab Element %1 ausgelassen").arg(steps + 1)), 1);
            const qsizetype last = trace.decode.lastIndexOf("Zeige il2:");
            QVERIFY(trace.decode.at(last - 1).startsWith("var result: 0x30 constructed: length "));
            // The final dump has one line per element: 13 fixed elements from the outer SEQUENCE
            // to the attribute SEQUENCE, plus one per name.
            QCOMPARE(trace.decode.at(last - 1).count("\r\n"), 13 + names);
            // Nine values precede the names: seven header values, the key and its value.
            QCOMPARE(trace.decode.at(last + 1 + 9 + names), QString("Ende il2"));
            // The line count stays quadratic only in the step limit and linear in the names.
            QVERIFY(trace.decode.size() < 4 * steps * steps + 2 * names);
        }
    }
};

QTEST_GUILESS_MAIN(TestTraceText)
#include "tst_tracetext.moc"
