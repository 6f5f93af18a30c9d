// Sigmora's four dialogs: the creation of certificates, and the request flow of
// generating a request for a key, signing it and importing the signed result.
#include "sigmoratest.h"

#include "certmgr.h"
#include "dcreatecert.h"
#include "dgeneratecsr.h"
#include "dimportcsr.h"
#include "dsigncsr.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QtTest>

using namespace sigmoratest;

namespace {
const QString kSerialNotice = QStringLiteral("Hinweis: Bitte geben Sie nur numerische Daten für die Seriennummer ein.");
const QString kCreated = QStringLiteral("Info: Zertifikat erstellt und in den 'Store' eingefügt.");
const QString kCaSubject = QStringLiteral("CN=Quorvalis Test CA");

QString takenNotice(int serial, const QString &issuer, int next)
{
    return QStringLiteral("Hinweis: Die Seriennummer %1 ist beim Aussteller '%2' schon vergeben; vorgeschlagen wird "
                          "die nächste freie: %3.")
        .arg(serial)
        .arg(issuer)
        .arg(next);
}

QStringList items(QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// Subject and issuer of every certificate in the user's MY, "subject <- issuer [key]".
QStringList userCertificates()
{
    TipwCertMgr mgr;
    QStringList out;
    QObject::connect(&mgr, &TipwCertMgr::OnCertList,
                     [&](const QString &subject, const QByteArray &, const QString &issuer, const QString &, bool key) {
                         out << subject + " <- " + issuer + (key ? " [key]" : "");
                     });
    mgr.ListStoreCertificates();
    return out;
}
} // namespace

class TestSigmoraDialogs : public QObject
{
    Q_OBJECT
    std::unique_ptr<Sigmora> s;

    // Opens a dialog from the menu and waits until it is the active window.
    bool open(const char *action, QWidget *dialog)
    {
        s->trigger(action);
        return QTest::qWaitFor([dialog] { return dialog->isActiveWindow(); });
    }
    // Goes to the main window and back: one more activation of the dialog.
    bool reactivate(QWidget *dialog) { return Sigmora::activate(s->main()) && Sigmora::activate(dialog); }
    bool errorShown() const
    {
        const auto &messages = s->reporter().messages;
        return !messages.isEmpty() && messages.last().icon == qv::MsgIcon::Error
               && messages.last().caption == QLatin1String("Fehler") && !messages.last().text.isEmpty();
    }

private slots:
    void init()
    {
        s = std::make_unique<Sigmora>();
        QVERIFY(s->isValid());
    }
    void cleanup() { s.reset(); }

    void creationDialog()
    {
        QVERIFY(s->start());
        TDFCreateCert *dialog = DFCreateCert;
        auto *subject = s->control<QLineEdit>("tSubject", dialog);
        auto *serial = s->control<QLineEdit>("tSerialNumber", dialog);
        auto *issuers = s->control<QComboBox>("cbIssuer", dialog);
        auto *create = s->control<QPushButton>("bOK", dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Zertifikat erstellen"));
        QCOMPARE(subject->text(), QStringLiteral("CN="));

        // Every activation counts the serial up, whether or not anything is created.
        QVERIFY(open("CreateSignCertificate1", dialog));
        QCOMPARE(serial->text(), QStringLiteral("1"));
        QVERIFY(reactivate(dialog));
        QCOMPARE(serial->text(), QStringLiteral("2"));
        QCOMPARE(issuers->count(), 0);

        subject->setText(QStringLiteral("cn=vund.example"));
        Sigmora::click(create);
        QCOMPARE(s->takeMessages(), QStringList({"Hinweis: Zertifikat Subject muss beginnen mit 'CN='"}));
        QVERIFY(dialog->isVisible());

        // A serial that is no number: the conversion error, nothing created.
        subject->setText(kCaSubject);
        serial->setText(QStringLiteral("zwei"));
        Sigmora::click(create);
        QVERIFY(errorShown());
        QVERIFY(dialog->isVisible());
        QVERIFY(userCertificates().isEmpty());
        s->reporter().messages.clear();

        serial->setText(QStringLiteral("2"));
        Sigmora::click(create);
        QCOMPARE(s->takeMessages(), QStringList({kCreated}));
        QVERIFY(!dialog->isVisible());
        QCOMPARE(userCertificates(), QStringList({kCaSubject + " <- " + kCaSubject + " [key]"}));

        // Only certificates with a key are issuers; none is preselected.
        const QDir my(s->userStores() + "/MY");
        const QStringList keysBefore = my.entryList({"*.key"});
        TipwCertMgr mgr;
        mgr.CreateCertificate(QStringLiteral("CN=Ohne Key"), 9);
        for (const QString &key : my.entryList({"*.key"}))
            if (!keysBefore.contains(key))
                QVERIFY(QFile::remove(my.filePath(key)));
        QVERIFY(open("CreateSignCertificate1", dialog));
        QCOMPARE(serial->text(), QStringLiteral("3"));
        QCOMPARE(items(issuers), QStringList({kCaSubject}));
        QCOMPARE(issuers->currentIndex(), -1);

        // Signed without a chosen issuer: the component's error, the dialog stays.
        s->control<QRadioButton>("rbSigned", dialog)->setChecked(true);
        subject->setText(QStringLiteral("CN=vund.example"));
        Sigmora::click(create);
        QVERIFY(errorShown());
        QVERIFY(dialog->isVisible());
        s->reporter().messages.clear();

        issuers->setCurrentIndex(0);
        QVERIFY(Sigmora::screenshot(dialog, "createcert"));
        Sigmora::click(create);
        QCOMPARE(s->takeMessages(), QStringList({kCreated}));
        QVERIFY(userCertificates().contains("CN=vund.example <- " + kCaSubject + " [key]"));

        // The opener chooses self-signed again.
        QVERIFY(open("CreateSignCertificate1", dialog));
        QVERIFY(s->control<QRadioButton>("rbSelfSigned", dialog)->isChecked());
    }

    void generationDialog()
    {
        QVERIFY(s->start());
        TDFGenerateCSR *dialog = DFGenerateCSR;
        auto *subject = s->control<QLineEdit>("tSubject", dialog);
        auto *keys = s->control<QComboBox>("cbKey", dialog);
        auto *csr = s->control<QPlainTextEdit>("tCSR", dialog);
        auto *generate = s->control<QPushButton>("bSign", dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("CSR generieren"));

        // No key container yet: the list is empty and the component refuses the request.
        QVERIFY(open("GenerateCSR1", dialog));
        QCOMPARE(keys->count(), 0);
        subject->setText(QStringLiteral("CN=vund.example"));
        Sigmora::click(generate);
        QVERIFY(errorShown());
        QVERIFY(csr->toPlainText().isEmpty());
        s->reporter().messages.clear();

        // A key made in the main window shows up at the next activation, first one chosen.
        s->reporter().inputAnswers = {"vund-a", "vund-b"};
        QVERIFY(Sigmora::activate(s->main()));
        s->trigger("CreateKey1");
        s->trigger("CreateKey1");
        QVERIFY(Sigmora::activate(dialog));
        QCOMPARE(items(keys), QStringList({"vund-a", "vund-b"}));
        QCOMPARE(keys->currentIndex(), 0);

        subject->setText(QStringLiteral("cn=vund.example"));
        Sigmora::click(generate);
        QCOMPARE(s->takeMessages(), QStringList({"Info: Zertifikat Subject muss beginnen mit 'CN='"}));
        QVERIFY(csr->toPlainText().isEmpty());

        subject->setText(QStringLiteral("CN=vund.example, O=Quorvalis"));
        keys->setCurrentIndex(1);
        Sigmora::click(generate);
        QVERIFY(s->messages().isEmpty());
        QVERIFY(dialog->isVisible());
        QVERIFY(csr->toPlainText().startsWith("-----BEGIN CERTIFICATE REQUEST-----"));
        const OpensslResult checked =
            openssl({"req", "-verify", "-noout", "-subject", "-pubkey"}, csr->toPlainText().toLatin1());
        QVERIFY2(checked.exitCode == 0, checked.output.constData());
        QVERIFY2(checked.output.contains("subject=O = Quorvalis, CN = vund.example"), checked.output.constData());
        const OpensslResult key = openssl({"pkey", "-pubout", "-in", s->userStores() + "/keys/vund-b.pem"});
        QVERIFY(checked.output.contains(key.output));
    }

    void serialCheckOfTheSigningDialog()
    {
        TipwCertMgr mgr;
        mgr.CreateCertificate(kCaSubject, 1);
        QVERIFY(s->start());
        TDFSignCSR *dialog = DFSignCSR;
        auto *serial = s->control<QLineEdit>("tSerialNumber", dialog);
        auto *issuers = s->control<QComboBox>("cbIssuer", dialog);
        auto *signedCsr = s->control<QPlainTextEdit>("tSignedCSR", dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("CSR signieren"));

        // The counted 1 is the authority's own serial: the next free one is proposed.
        QVERIFY(open("SignCSR1", dialog));
        QCOMPARE(serial->text(), QStringLiteral("2"));
        QCOMPARE(items(issuers), QStringList({kCaSubject}));
        QCOMPARE(issuers->currentIndex(), 0);
        QCOMPARE(s->takeMessages(), QStringList({takenNotice(1, kCaSubject, 2)}));

        // A letter: the notice, and again for the emptying, which is a change of its own.
        serial->setFocus();
        serial->end(false);
        QTest::keyClicks(serial, "a");
        QCOMPARE(s->takeMessages(), QStringList({kSerialNotice, kSerialNotice}));
        QVERIFY(serial->text().isEmpty());

        QTest::keyClicks(serial, "5");
        QVERIFY(s->messages().isEmpty());
        QTest::keyClick(serial, Qt::Key_Backspace);
        QCOMPARE(s->takeMessages(), QStringList({kSerialNotice}));
        QVERIFY(serial->text().isEmpty());

        // With the field empty, signing and the next activation end in the conversion error;
        // the issuer list keeps its items.
        s->control<QPlainTextEdit>("tCSR", dialog)->setPlainText(QStringLiteral("kein Request"));
        Sigmora::click(s->control<QPushButton>("bSign", dialog));
        QVERIFY(errorShown());
        QVERIFY(signedCsr->toPlainText().isEmpty());
        s->reporter().messages.clear();
        QVERIFY(reactivate(dialog));
        QCOMPARE(s->reporter().messages.size(), 1);
        QVERIFY(errorShown());
        QCOMPARE(items(issuers), QStringList({kCaSubject}));
    }

    // Serials are unique per issuer across the user's and the machine's stores; a taken
    // one is replaced by the next free one with a notice, and nothing is signed with it.
    void serialsStayUniquePerIssuer()
    {
        TipwCertMgr mgr;
        mgr.CreateCertificate(kCaSubject, 1);
        mgr.CreateKey(QStringLiteral("vund"));
        const QByteArray request = mgr.GenerateCSR("CN=vund", "vund").toLatin1();
        // A certificate with serial 5 of this authority lies in the machine's MY.
        TipwCertMgr machine;
        machine.setCertStoreType(cstMachine);
        machine.ListMachineStores();
        QVERIFY(writeFile(s->machineStores() + "/MY/five.pem", mgr.SignCSR(request, 5).toLatin1()));
        QVERIFY(s->start());
        TDFSignCSR *dialog = DFSignCSR;
        auto *serial = s->control<QLineEdit>("tSerialNumber", dialog);
        auto *signedCsr = s->control<QPlainTextEdit>("tSignedCSR", dialog);
        s->control<QPlainTextEdit>("tCSR", dialog)->setPlainText(QString::fromLatin1(request));
        QVERIFY(open("SignCSR1", dialog));
        QCOMPARE(s->takeMessages(), QStringList({takenNotice(1, kCaSubject, 2)}));

        serial->setText(QStringLiteral("5"));
        Sigmora::click(s->control<QPushButton>("bSign", dialog));
        QCOMPARE(s->takeMessages(), QStringList({takenNotice(5, kCaSubject, 6)}));
        QCOMPARE(serial->text(), QStringLiteral("6"));
        QVERIFY(signedCsr->toPlainText().isEmpty());
        Sigmora::click(s->control<QPushButton>("bSign", dialog));
        QVERIFY(s->messages().isEmpty());
        const OpensslResult text = openssl({"x509", "-noout", "-serial"}, signedCsr->toPlainText().toLatin1());
        QVERIFY2(text.output.contains("serial=06"), text.output.constData());

        // Serial 0 is refused like a text that is no number.
        signedCsr->clear();
        serial->setText(QStringLiteral("0"));
        Sigmora::click(s->control<QPushButton>("bSign", dialog));
        QCOMPARE(s->takeMessages(), QStringList({"Fehler: '0' ist kein gültiger Integerwert"}));
        QVERIFY(signedCsr->toPlainText().isEmpty());

        // A renewal in the creation dialog: the authority's own serial is taken.
        QVERIFY(open("CreateSignCertificate1", DFCreateCert));
        s->control<QLineEdit>("tSubject", DFCreateCert)->setText(kCaSubject);
        QCOMPARE(s->control<QLineEdit>("tSerialNumber", DFCreateCert)->text(), QStringLiteral("1"));
        Sigmora::click(s->control<QPushButton>("bOK", DFCreateCert));
        QCOMPARE(s->takeMessages(), QStringList({takenNotice(1, kCaSubject, 2)}));
        Sigmora::click(s->control<QPushButton>("bOK", DFCreateCert));
        QCOMPARE(s->takeMessages(), QStringList({kCreated}));
        QCOMPARE(userCertificates().count(kCaSubject + " <- " + kCaSubject + " [key]"), 2);
    }

    // Signed requests leave the store; their serials stay with the issuer: two signings in
    // a row and one after a new start of the program give three serials, none the
    // authority's own.
    void serialsOfSignedRequestsAreRemembered()
    {
        const QString ca = QStringLiteral("CN=Review Root CA, O=Review");
        TipwCertMgr mgr;
        mgr.CreateCertificate(ca, 1);
        mgr.CreateKey(QStringLiteral("vund"));
        const QString request = mgr.GenerateCSR("CN=vund", "vund");
        QVERIFY(s->start());
        QStringList serials;
        const auto signOnce = [&](const QStringList &notices) {
            s->control<QPlainTextEdit>("tCSR", DFSignCSR)->setPlainText(request);
            auto *signedCsr = s->control<QPlainTextEdit>("tSignedCSR", DFSignCSR);
            signedCsr->clear();
            Sigmora::click(s->control<QPushButton>("bSign", DFSignCSR));
            if (signedCsr->toPlainText().isEmpty()) // a taken serial: the next free one is in the field now
                Sigmora::click(s->control<QPushButton>("bSign", DFSignCSR));
            QCOMPARE(s->takeMessages(), notices);
            const OpensslResult text = openssl({"x509", "-noout", "-serial"}, signedCsr->toPlainText().toLatin1());
            QVERIFY2(text.exitCode == 0, text.output.constData());
            serials << QString::fromLatin1(text.output.trimmed());
        };

        QVERIFY(open("SignCSR1", DFSignCSR));
        QCOMPARE(s->takeMessages(), QStringList({takenNotice(1, ca, 2)}));
        signOnce({});
        signOnce({takenNotice(2, ca, 3)});

        QVERIFY(s->restart());
        QVERIFY(open("SignCSR1", DFSignCSR));
        QCOMPARE(s->control<QLineEdit>("tSerialNumber", DFSignCSR)->text(), QStringLiteral("4"));
        QCOMPARE(s->takeMessages(), QStringList({takenNotice(1, ca, 4)}));
        signOnce({});
        QCOMPARE(serials, QStringList({"serial=02", "serial=03", "serial=04"}));
    }

    // The issuer lists hold the certificates that can sign, each its own entry: a leaf
    // with its key is not offered, and of two authorities of one subject each entry
    // signs with its own certificate, in both dialogs.
    void issuerListsHoldCertificatesThatCanSign()
    {
        const QString subject = QStringLiteral("CN=vm");
        TipwCertMgr mgr;
        mgr.CreateCertificate(subject, 1);
        mgr.CreateCertificate(subject, 2); // a renewal
        mgr.setCertSubject(subject);
        mgr.IssueCertificate(subject, 3); // a leaf that has its key
        mgr.CreateKey(QStringLiteral("vund"));
        const QString request = mgr.GenerateCSR("CN=vund", "vund");
        // The two authorities by serial, as PEM files for openssl.
        QMap<QString, QString> caFiles;
        QMap<QString, QString> expiry;
        connect(&mgr, &TipwCertMgr::OnCertList, this,
                [&](const QString &, const QByteArray &pem, const QString &, const QString &serial, bool) {
                    if (serial == "03")
                        return;
                    caFiles[serial] = s->path("ca" + serial + ".pem");
                    QVERIFY(writeFile(caFiles[serial], pem));
                    expiry[serial] = QSslCertificate(pem).expiryDate().toLocalTime().toString("dd.MM.yyyy HH:mm:ss");
                });
        mgr.ListStoreCertificates();
        QCOMPARE(caFiles.keys(), QStringList({"01", "02"}));
        const auto entry = [&](const QString &serial) {
            return subject + " (Seriennummer " + serial + ", gültig bis " + expiry[serial] + ")";
        };
        const auto verifies = [&](const QString &certFile, const QString &serial) {
            return openssl({"verify", "-CAfile", caFiles[serial], certFile}).exitCode == 0;
        };
        QVERIFY(s->start());

        QVERIFY(open("SignCSR1", DFSignCSR));
        auto *issuers = s->control<QComboBox>("cbIssuer", DFSignCSR);
        QStringList listed = items(issuers);
        listed.sort();
        QCOMPARE(listed, QStringList({entry("01"), entry("02")}));
        s->takeMessages();
        for (const QString &serial : {QStringLiteral("01"), QStringLiteral("02")}) {
            issuers->setCurrentIndex(issuers->findText(entry(serial)));
            s->control<QLineEdit>("tSerialNumber", DFSignCSR)->setText(QString::number(10 + serial.toInt()));
            s->control<QPlainTextEdit>("tCSR", DFSignCSR)->setPlainText(request);
            Sigmora::click(s->control<QPushButton>("bSign", DFSignCSR));
            QVERIFY2(s->messages().isEmpty(), qPrintable(s->messages().join('\n')));
            const QString out = s->path("signed" + serial + ".pem");
            QVERIFY(writeFile(out, s->control<QPlainTextEdit>("tSignedCSR", DFSignCSR)->toPlainText().toLatin1()));
            QVERIFY(verifies(out, serial));
            QVERIFY(!verifies(out, serial == "01" ? "02" : "01"));
        }
        QVERIFY(Sigmora::screenshot(DFSignCSR, "signcsr-issuers"));

        QVERIFY(open("CreateSignCertificate1", DFCreateCert));
        auto *createIssuers = s->control<QComboBox>("cbIssuer", DFCreateCert);
        listed = items(createIssuers);
        listed.sort();
        QCOMPARE(listed, QStringList({entry("01"), entry("02")}));
        s->control<QRadioButton>("rbSigned", DFCreateCert)->setChecked(true);
        createIssuers->setCurrentIndex(createIssuers->findText(entry("02")));
        s->control<QLineEdit>("tSubject", DFCreateCert)->setText(QStringLiteral("CN=child"));
        s->control<QLineEdit>("tSerialNumber", DFCreateCert)->setText(QStringLiteral("20"));
        QVERIFY(Sigmora::screenshot(DFCreateCert, "createcert-issuers"));
        Sigmora::click(s->control<QPushButton>("bOK", DFCreateCert));
        QCOMPARE(s->takeMessages(), QStringList({kCreated}));
        TipwCertMgr child;
        child.setCertSubject(QStringLiteral("CN=child"));
        QVERIFY(writeFile(s->path("child.pem"), child.tlsIdentity().certificate.toPem()));
        QVERIFY(verifies(s->path("child.pem"), "02"));
        QVERIFY(!verifies(s->path("child.pem"), "01"));
    }

    // Each issuer has its serials: the one in the field is checked for the issuer the
    // administrator chooses, at once, not only for the one preselected.
    void serialIsCheckedForTheChosenIssuer()
    {
        TipwCertMgr mgr;
        mgr.CreateCertificate(QStringLiteral("CN=Alpha CA"), 1);
        mgr.CreateCertificate(QStringLiteral("CN=Beta CA"), 3);
        QVERIFY(s->start());
        QVERIFY(open("SignCSR1", DFSignCSR));
        auto *issuers = s->control<QComboBox>("cbIssuer", DFSignCSR);
        auto *serial = s->control<QLineEdit>("tSerialNumber", DFSignCSR);
        const int beta = issuers->findText(QStringLiteral("CN=Beta CA"));
        QVERIFY(beta >= 0 && issuers->count() == 2);
        issuers->setCurrentIndex(1 - beta);
        serial->setText(QStringLiteral("3"));
        s->takeMessages();
        issuers->setFocus();
        QTest::keyClick(issuers, beta == 1 ? Qt::Key_Down : Qt::Key_Up);
        QCOMPARE(issuers->currentIndex(), beta);
        QCOMPARE(s->takeMessages(), QStringList({takenNotice(3, "CN=Beta CA", 4)}));
        QCOMPARE(serial->text(), QStringLiteral("4"));
    }

    void signingNeedsAnIssuer()
    {
        QVERIFY(s->start());
        QVERIFY(open("SignCSR1", DFSignCSR));
        QCOMPARE(s->control<QComboBox>("cbIssuer", DFSignCSR)->count(), 0);
        TipwCertMgr mgr;
        mgr.CreateKey(QStringLiteral("vund"));
        s->control<QPlainTextEdit>("tCSR", DFSignCSR)->setPlainText(mgr.GenerateCSR("CN=vund", "vund"));
        Sigmora::click(s->control<QPushButton>("bSign", DFSignCSR));
        QVERIFY(errorShown());
        QVERIFY(s->control<QPlainTextEdit>("tSignedCSR", DFSignCSR)->toPlainText().isEmpty());
    }

    // The road an administrator takes to a certificate signed by an authority of their own.
    void requestFlow()
    {
        QVERIFY(s->start());
        auto &r = s->reporter();

        // A key container and a self-signed authority in MY.
        r.inputAnswers = {"vund-ldap"};
        s->trigger("CreateKey1");
        QCOMPARE(Sigmora::captions(s->list("lvKeys")), QStringList({"vund-ldap"}));
        QVERIFY(open("CreateSignCertificate1", DFCreateCert));
        s->control<QLineEdit>("tSubject", DFCreateCert)->setText(kCaSubject);
        Sigmora::click(s->control<QPushButton>("bOK", DFCreateCert));
        QCOMPARE(s->takeMessages(), QStringList({kCreated}));

        // The request, copied out of the generation dialog.
        QVERIFY(open("GenerateCSR1", DFGenerateCSR));
        s->control<QLineEdit>("tSubject", DFGenerateCSR)->setText(QStringLiteral("CN=vund.example"));
        QCOMPARE(s->control<QComboBox>("cbKey", DFGenerateCSR)->currentText(), QStringLiteral("vund-ldap"));
        Sigmora::click(s->control<QPushButton>("bSign", DFGenerateCSR));
        const QString request = s->control<QPlainTextEdit>("tCSR", DFGenerateCSR)->toPlainText();
        QVERIFY(request.startsWith("-----BEGIN CERTIFICATE REQUEST-----"));
        QVERIFY(writeFile(s->path("vund.csr"), request.toLatin1()));
        QVERIFY(Sigmora::screenshot(DFGenerateCSR, "generatecsr"));
        Sigmora::click(s->control<QPushButton>("bOK", DFGenerateCSR));
        QVERIFY(!DFGenerateCSR->isVisible());

        // Signed by the authority.
        QVERIFY(open("SignCSR1", DFSignCSR));
        QCOMPARE(s->control<QComboBox>("cbIssuer", DFSignCSR)->currentText(), kCaSubject);
        // The authority has serial 1 itself; the request gets 2.
        QCOMPARE(s->control<QLineEdit>("tSerialNumber", DFSignCSR)->text(), QStringLiteral("2"));
        QCOMPARE(s->takeMessages(), QStringList({takenNotice(1, kCaSubject, 2)}));
        s->control<QPlainTextEdit>("tCSR", DFSignCSR)->setPlainText(QString::fromLatin1(readFile(s->path("vund.csr"))));
        Sigmora::click(s->control<QPushButton>("bSign", DFSignCSR));
        const QString signedText = s->control<QPlainTextEdit>("tSignedCSR", DFSignCSR)->toPlainText();
        QVERIFY2(signedText.startsWith("-----BEGIN CERTIFICATE-----"), qPrintable(s->messages().join('\n')));
        QVERIFY(writeFile(s->path("vund.pem"), signedText.toLatin1()));
        QVERIFY(Sigmora::screenshot(DFSignCSR, "signcsr"));
        Sigmora::click(s->control<QPushButton>("bOK", DFSignCSR));

        // Imported for its key; something that is no certificate leaves the dialog open.
        QVERIFY(open("ImportSignedCSR1", DFImportCSR));
        auto *pasted = s->control<QPlainTextEdit>("tCSR", DFImportCSR);
        pasted->setPlainText(QStringLiteral("kein Zertifikat"));
        Sigmora::click(s->control<QPushButton>("bOK", DFImportCSR));
        QVERIFY(errorShown());
        QCOMPARE(r.messages.last().text, QStringLiteral("Der eingefügte Text enthält kein Zertifikat."));
        QVERIFY(DFImportCSR->isVisible());
        QCOMPARE(pasted->toPlainText(), QStringLiteral("kein Zertifikat"));
        r.messages.clear();
        // Pasted indented, as a mail or a wiki page hands it on, with empty lines around.
        QString indented = QStringLiteral("\n");
        for (const QString &line : signedText.split('\n'))
            indented += QStringLiteral("    ") + line + QStringLiteral("\n");
        pasted->setPlainText(indented + QStringLiteral("\n"));
        QCOMPARE(s->control<QComboBox>("cbKey", DFImportCSR)->currentText(), QStringLiteral("vund-ldap"));
        QVERIFY(Sigmora::screenshot(DFImportCSR, "importcsr"));
        Sigmora::click(s->control<QPushButton>("bOK", DFImportCSR));
        QVERIFY(s->messages().isEmpty());
        QVERIFY(!DFImportCSR->isVisible());

        // Listed in MY with its key.
        QVERIFY(Sigmora::activate(s->main()));
        QVERIFY(s->chooseStore("tvUserStores", "MY"));
        QVERIFY(s->clickRow(s->list("lvUserCerts"), "CN=vund.example"));
        QCOMPARE(s->statusText(),
                 QStringLiteral("* Sie haben einen Private-Key, der diesem Zertifikat zugeordnet ist."));
        QVERIFY(s->details().contains("Issuer=" + kCaSubject));
        QVERIFY(s->details().contains("Serial Number=02"));

        TipwCertMgr mgr;
        mgr.setCertSubject(kCaSubject);
        QVERIFY(writeFile(s->path("ca.pem"), mgr.tlsIdentity().certificate.toPem()));
        const OpensslResult verified = openssl({"verify", "-CAfile", s->path("ca.pem"), s->path("vund.pem")});
        QVERIFY2(verified.exitCode == 0, verified.output.constData());
        QVERIFY(s->messages().isEmpty());
    }
};

QTEST_MAIN(TestSigmoraDialogs)
#include "tst_sigmoradialogs.moc"
