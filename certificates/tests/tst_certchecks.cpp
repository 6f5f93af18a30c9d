// The checks and conversions behind Sigmora's windows.
#include "certchecks.h"

#include "qvexception.h"

#include <QtTest>

// Data-driven checks of the sigmora functions: each _data slot fills a table, and QTest runs the
// slot of the same name once per row.
class TestCertChecks : public QObject
{
    Q_OBJECT

private slots:
    // The rows require "CN=" to open the text exactly: upper case, no blank before it and the
    // equals sign present. Nothing needs to follow it, and a CN after another part is refused.
    void subjectMustBeginWithCN_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("common name") << "CN=vund.example" << true;
        QTest::newRow("CN= alone") << "CN=" << true;
        QTest::newRow("more parts") << "CN=a, O=Quorvalis" << true;
        QTest::newRow("lower case") << "cn=vund.example" << false;
        QTest::newRow("mixed case") << "Cn=vund.example" << false;
        QTest::newRow("blank before") << " CN=vund.example" << false;
        QTest::newRow("organisation first") << "O=Quorvalis, CN=a" << false;
        QTest::newRow("too short") << "CN" << false;
        QTest::newRow("empty") << "" << false;
    }
    void subjectMustBeginWithCN()
    {
        QFETCH(QString, subject);
        QFETCH(bool, accepted);
        QCOMPARE(sigmora::subjectStartsWithCN(subject), accepted);
    }

    // Accepted are decimal texts with an optional sign and leading zeros within the signed 32-bit
    // range; blanks, letters, hex notation, a lone sign and anything beyond the range are
    // rejected.
    void serialTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("value");
        QTest::newRow("zero") << "0" << true << 0;
        QTest::newRow("plain") << "42" << true << 42;
        QTest::newRow("leading zeros") << "007" << true << 7;
        QTest::newRow("negative") << "-5" << true << -5;
        QTest::newRow("plus sign") << "+3" << true << 3;
        QTest::newRow("largest") << "2147483647" << true << 2147483647;
        // Written as a long long and cast, because 2147483648 does not fit an int, so -2147483648
        // alone is not an int, and the column's type must match exactly.
        QTest::newRow("smallest") << "-2147483648" << true << int(-2147483648LL);
        QTest::newRow("beyond 32 bits") << "2147483648" << false << 0;
        QTest::newRow("far beyond") << "99999999999999999999999" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("letter") << "a" << false << 0;
        QTest::newRow("digit and letter") << "1a" << false << 0;
        QTest::newRow("blank around") << " 1" << false << 0;
        QTest::newRow("hex") << "0x10" << false << 0;
        QTest::newRow("sign only") << "-" << false << 0;
    }
    void serialTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(int, value);
        const std::optional<qint32> serial = sigmora::toSerial(text);
        QCOMPARE(serial.has_value(), valid);
        // Both conversions must agree: toSerial() gives the value and serialFromText() returns the
        // same one. For an invalid text, serialFromText() throws a qv::Exception whose message
        // quotes the text.
        if (valid) {
            QCOMPARE(*serial, value);
            QCOMPARE(sigmora::serialFromText(text), value);
        } else {
            try {
                sigmora::serialFromText(text);
                // Reached only when no exception came.
                QFAIL("no conversion error");
            } catch (const qv::Exception &error) {
                QCOMPARE(error.message(), QStringLiteral("'%1' ist kein gültiger Integerwert").arg(text));
            }
        }
    }

    // An empty expected text marks a row where nextSerial() must throw, as for the largest int,
    // which has no successor, or for text that is no number.
    void nextSerial_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("next"); // empty: a conversion error
        QTest::newRow("first activation") << "0"
                                          << "1";
        QTest::newRow("counting on") << "41"
                                     << "42";
        QTest::newRow("from negative") << "-1"
                                       << "0";
        QTest::newRow("largest has no successor") << "2147483647"
                                                  << "";
        QTest::newRow("emptied field") << ""
                                       << "";
        QTest::newRow("letters") << "x"
                                 << "";
    }
    void nextSerial()
    {
        QFETCH(QString, text);
        QFETCH(QString, next);
        try {
            QCOMPARE(sigmora::nextSerial(text), next);
            // Without this check, a row expecting an error would also pass if an empty text came
            // back instead of an exception.
            QVERIFY(!next.isEmpty());
        } catch (const qv::Exception &) {
            QVERIFY(next.isEmpty());
        }
    }

    // A row with 0 passes either when serialForCertificate() returns 0 or when it throws the
    // conversion error with that message; only "1" must yield a value.
    void serialsForCertificates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("serial"); // 0: the conversion error
        QTest::newRow("one") << "1" << 1;
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("negative") << "-3" << 0;
        QTest::newRow("no number") << "x" << 0;
    }
    void serialsForCertificates()
    {
        QFETCH(QString, text);
        QFETCH(int, serial);
        try {
            QCOMPARE(sigmora::serialForCertificate(text), serial);
        } catch (const qv::Exception &error) {
            QCOMPARE(serial, 0);
            QCOMPARE(error.message(), QStringLiteral("'%1' ist kein gültiger Integerwert").arg(text));
        }
    }

    // freeSerialFrom() keeps a serial that is unused and otherwise counts up past the used ones:
    // from 2, with 2, 3, 4 and 6 used, it gives 5. At the largest int no serial is left, and the
    // empty result reads as 0.
    void freeSerials_data()
    {
        QTest::addColumn<int>("serial");
        QTest::addColumn<QList<qint64>>("used");
        QTest::addColumn<int>("free"); // 0: none left
        QTest::newRow("free as it is") << 3 << QList<qint64>{1, 2} << 3;
        QTest::newRow("taken: the next") << 1 << QList<qint64>{1} << 2;
        QTest::newRow("a run taken") << 2 << QList<qint64>{2, 3, 4, 6} << 5;
        QTest::newRow("the largest taken") << 2147483647 << QList<qint64>{2147483647} << 0;
    }
    void freeSerials()
    {
        QFETCH(int, serial);
        QFETCH(QList<qint64>, used);
        QFETCH(int, free);
        QCOMPARE(sigmora::freeSerialFrom(serial, QSet<qint64>(used.begin(), used.end())).value_or(0), free);
    }

    // Only certificates that can sign and have their key; each once; repeated subjects
    // name serial and end of validity.
    void issuerChoices()
    {
        // A fixed local end of validity keeps the expected texts independent of when and where the
        // test runs.
        const QDateTime end(QDate(2027, 3, 1), QTime(12, 0), Qt::LocalTime);
        const auto candidate = [&](const QString &subject, const QString &serial, const QByteArray &fp, bool key,
                                   bool ca) { return sigmora::IssuerCandidate{subject, serial, end, fp, key, ca}; };
        const QList<sigmora::IssuerCandidate> listed = {
            candidate("CN=vm", "01", "a", true, true),        // a root
            candidate("CN=vm", "02", "b", true, true),        // its renewal
            candidate("CN=vm", "03", "c", true, false),       // a leaf with its key
            candidate("CN=Ohne Key", "04", "d", false, true), // an authority without its key
            candidate("CN=Other CA", "05", "e", true, true),  // another authority
            candidate("CN=vm", "01", "a", true, true),        // the root again, in a second file
        };
        QStringList texts;
        QList<QByteArray> fingerprints;
        for (const sigmora::IssuerChoice &choice : sigmora::issuerChoices(listed)) {
            texts << choice.text;
            fingerprints << choice.fingerprint;
        }
        // Only candidates with their key that can sign remain; the root's second copy, with the
        // same fingerprint, is listed once. The two remaining CN=vm entries name serial and end of
        // validity, while the single Other CA shows its subject alone.
        QCOMPARE(texts, QStringList({"CN=vm (Seriennummer 01, gültig bis 01.03.2027 12:00:00)",
                                     "CN=vm (Seriennummer 02, gültig bis 01.03.2027 12:00:00)", "CN=Other CA"}));
        QCOMPARE(fingerprints, QList<QByteArray>({"a", "b", "e"}));
        // A leaf and an authority without its key give no choice at all.
        QVERIFY(sigmora::issuerChoices({listed[2], listed[3]}).isEmpty());
    }

    void deleteQuestions()
    {
        // The fourth argument adds serial and end of validity to the question; without it only the
        // subject is named.
        QCOMPARE(sigmora::deleteQuestion("CN=a", "05", "01.03.2027 12:00:00", false),
                 QStringLiteral("Möchten Sie das Zertifikat mit 'Subject' wirklich löschen: CN=a?"));
        QCOMPARE(sigmora::deleteQuestion("CN=a", "05", "01.03.2027 12:00:00", true),
                 QStringLiteral("Möchten Sie das Zertifikat mit 'Subject' wirklich löschen: CN=a (Seriennummer 05, "
                                "gültig bis 01.03.2027 12:00:00)?"));
    }

    void keyTypeTexts_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        // Only 1 and 2 have names; every other value, zero and negatives included, reads "Unknown:
        // " followed by its number.
        QTest::newRow("signature") << 1 << "Signature";
        QTest::newRow("key exchange") << 2 << "Key Exchange";
        QTest::newRow("zero") << 0 << "Unknown: 0";
        QTest::newRow("other") << 3 << "Unknown: 3";
        QTest::newRow("negative") << -1 << "Unknown: -1";
    }
    void keyTypeTexts()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QCOMPARE(sigmora::keyTypeText(type), text);
    }

    void defaultExtension_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("used");
        // The extension is added only when the file name has none; a dot in a folder name does not
        // count, another extension is kept and an empty choice stays empty.
        QTest::newRow("bare name") << "/tmp/vund"
                                   << "/tmp/vund.pfx";
        QTest::newRow("has pfx") << "/tmp/vund.pfx"
                                 << "/tmp/vund.pfx";
        QTest::newRow("other extension kept") << "/tmp/vund.p12"
                                              << "/tmp/vund.p12";
        QTest::newRow("dot in the folder only") << "/tmp/certs.d/vund"
                                                << "/tmp/certs.d/vund.pfx";
        QTest::newRow("nothing chosen") << ""
                                        << "";
    }
    void defaultExtension()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, used);
        QCOMPARE(sigmora::withDefaultExtension(chosen, QStringLiteral("pfx")), used);
    }

    // Each sample, plain, with umlauts or in Greek, must come back unchanged from
    // throughCodePage().
    void answersKeepTheirCharacters()
    {
        // The code page is UTF-8: umlauts and other letters survive the round trip.
        for (const QString &text : {QStringLiteral("geheim"), QStringLiteral("Schlüssel-Ä"), QStringLiteral("κλειδί")})
            QCOMPARE(sigmora::throughCodePage(text), text);
    }
};

// Runs without a widget application, as these checks need no windows.
QTEST_GUILESS_MAIN(TestCertChecks)
#include "tst_certchecks.moc"
