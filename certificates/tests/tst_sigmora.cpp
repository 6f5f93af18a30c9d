// Sigmora's main window driven as an administrator drives it: the stores, keys and PFX
// pages, the details, and the certificate and key operations of the menu.
#include "sigmoratest.h"

#include "certmgr.h"
#include "dcreatecert.h"
#include "dgeneratecsr.h"
#include "dimportcsr.h"
#include "dsigncsr.h"

#include "certchecks.h"
#include "widgetreporter.h"

#include <QAccessible>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QtTest>

using namespace sigmoratest;

namespace {
// The notice that delete and export give on every page when no certificate row is selected.
const QString kSelectionNotice =
    QStringLiteral("Hinweis: Bitte wählen Sie zuerst ein Zertifikat im 'Store' Benutzer oder Maschine aus.");
// The status text for a certificate whose private key is present.
const QString kKeyNotice = QStringLiteral("* Sie haben einen Private-Key, der diesem Zertifikat zugeordnet ist.");
}

// Drives the main window through menu actions, clicks and the recording reporter, whose answer
// lists supply the user's replies and whose records hold every message, prompt and file prompt.
// init() makes a new fixture for each test, so each test starts with empty temporary stores.
class TestSigmora : public QObject
{
    Q_OBJECT
    std::unique_ptr<Sigmora> s;

    // The user's MY holds "CN=Ohne Key" (no private key) and "CN=Alpha" (with one); the
    // machine's MY holds "CN=Maschine".
    void fillStores()
    {
        // A component made here works in the fixture's temporary stores, as init() made the
        // fixture, and with it the environment, before the test runs.
        TipwCertMgr mgr;
        mgr.CreateCertificate(QStringLiteral("CN=Ohne Key"), 7);
        // Removing the key files right after the first certificate leaves CN=Ohne Key without a
        // key, while CN=Alpha, made next, keeps its own.
        for (const QString &key : QDir(s->userStores() + "/MY").entryList({"*.key"}))
            QVERIFY(QFile::remove(s->userStores() + "/MY/" + key));
        mgr.CreateCertificate(QStringLiteral("CN=Alpha, O=Quorvalis"), 1);
        // From here the component writes into the machine's stores.
        mgr.setCertStoreType(cstMachine);
        mgr.CreateCertificate(QStringLiteral("CN=Maschine"), 2);
    }

    // Chooses the user's MY and clicks the row of that subject.
    void showUserCert(const QString &subject)
    {
        s->choosePage("tabUserStores");
        QVERIFY(s->chooseStore("tvUserStores", "MY"));
        QVERIFY(s->clickRow(s->list("lvUserCerts"), subject));
    }

    QString exportFile(const QString &name) { return s->path(name); }

    // The user's MY holds two certificates "CN=dup.example", serial 05 listed first,
    // then serial 06. Returns their SHA-256 fingerprints in that order.
    QList<QByteArray> fillWithDuplicates()
    {
        TipwCertMgr mgr;
        QList<QByteArray> fingerprints;
        // Each certificate's file gets a modification time of t0 plus its serial, so the file of
        // serial 5 is the older one; the listing is expected in that order.
        const QDateTime t0 = QDateTime::currentDateTime().addSecs(-100);
        for (const int serial : {5, 6}) {
            mgr.CreateCertificate(QStringLiteral("CN=dup.example"), serial);
            const QSslCertificate made = mgr.tlsIdentity().certificate;
            fingerprints << made.digest(QCryptographicHash::Sha256);
            for (const QFileInfo &info : QDir(s->userStores() + "/MY").entryInfoList({"*.pem"})) {
                // The certificate just made is found by comparing it with the first certificate of
                // each file; files holding another one are left alone.
                if (QSslCertificate::fromPath(info.filePath()).value(0) != made)
                    continue;
                QFile f(info.filePath());
                // Opened for writing because setFileTime() needs an open file; a failure only
                // warns, and the order checks later show its effect.
                if (!f.open(QIODevice::ReadWrite)
                    || !f.setFileTime(t0.addSecs(serial), QFileDevice::FileModificationTime))
                    qWarning("cannot date %s", qPrintable(info.filePath()));
            }
        }
        return fingerprints;
    }

    // The buttons of a dialog's button box, without their shortcut marks, sorted.
    static QStringList buttonTexts(QWidget *dialog)
    {
        QStringList texts;
        // Assumes the dialog has a button box. Ampersands are removed and the texts sorted, so
        // shortcut marks and the platform's button order do not matter.
        for (QAbstractButton *button : dialog->findChild<QDialogButtonBox *>()->buttons())
            texts << button->text().remove('&');
        texts.sort();
        return texts;
    }

private slots:
    // Qt's own dialogs instead of native ones, so that ModalScript finds a QFileDialog and its
    // child named fileNameEdit.
    void initTestCase() { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs); }
    void init()
    {
        s = std::make_unique<Sigmora>();
        // Fails the test when the temporary folder could not be made.
        QVERIFY(s->isValid());
    }
    void cleanup() { s.reset(); }

    void menuHasItsItemsInOrder()
    {
        QVERIFY(s->start());
        QStringList items;
        for (QAction *top : s->control<QMenuBar>("MainMenu1")->actions()) {
            // Each menu appears as its object name and title, its items indented by two blanks,
            // separators as their name and a dash.
            items << (top->menu() ? top->menu()->objectName() : top->objectName()) + " " + top->text();
            if (top->menu())
                for (QAction *item : top->menu()->actions())
                    items << "  " + item->objectName() + (item->isSeparator() ? " -" : " " + item->text());
        }
        // The whole structure is compared at once, so order, separators and shortcut marks all
        // count.
        QCOMPARE(
            items,
            QStringList({"File1 &Datei", "  DeleteCertificate1 Zertifikat &löschen", "  N1 -",
                         "  ImportCertificate1 Zertifikat &importieren", "  ExportCertificate1 Zertifikat &exportieren",
                         "  N2 -", "  Refresh1 &Aktualisieren", "  N3 -", "  Exit1 &Beenden",
                         "Certificates1 &Zertifikate", "  CreateSignCertificate1 Zertifikat (&Sign) erstellen...",
                         "  N5 -", "  CreateKey1 &Key erstellen...", "  GenerateCSR1 &Generiere CSR...",
                         "  ImportSignedCSR1 Signed CSR &importieren...", "CAFunctions1 Di&enste",
                         "  SignCSR1 Zertifikat (&Sign) anfordern...", "A1 &Info"}));
        QCOMPARE(s->main()->windowTitle(), QStringLiteral("Quorvalis® Zertifikat-Manager"));

        // The info item shows exactly one information box.
        s->trigger("A1");
        QCOMPARE(s->reporter().messages.size(), 1);
        QCOMPARE(s->reporter().messages[0].icon, qv::MsgIcon::Information);
        QVERIFY(s->messages()[0].startsWith("Information: Quorvalis®-Zertifikat-Manager"));
    }

    void storesCertificatesAndDetails()
    {
        fillStores();
        QVERIFY(s->start());
        QTreeWidget *stores = s->list("tvUserStores");
        QCOMPARE(stores->topLevelItemCount(), 1);
        QTreeWidgetItem *root = stores->topLevelItem(0);
        QCOMPARE(root->text(0), QStringLiteral("User Certificate Stores"));
        QVERIFY(root->isExpanded());
        QStringList names;
        for (int i = 0; i < root->childCount(); ++i)
            names << root->child(i)->text(0);
        // Only the presence of MY, ROOT and CA is checked, not their order or count; the joined
        // names are printed on failure.
        QVERIFY2(names.contains("MY") && names.contains("ROOT") && names.contains("CA"), qPrintable(names.join(',')));

        // A store lists its certificates; the first row is focused, none selected, no details.
        QTreeWidget *certs = s->list("lvUserCerts");
        QVERIFY(s->chooseStore("tvUserStores", "MY"));
        QCOMPARE(Sigmora::captions(certs), QStringList({"CN=Ohne Key", "CN=Alpha, O=Quorvalis"}));
        // Each row carries its store's name in Qt::UserRole.
        for (int i = 0; i < certs->topLevelItemCount(); ++i)
            QCOMPARE(certs->topLevelItem(i)->data(0, Qt::UserRole).toString(), QStringLiteral("MY"));
        QCOMPARE(certs->currentItem(), certs->topLevelItem(0));
        QVERIFY(certs->selectedItems().isEmpty());
        QVERIFY(s->details().isEmpty());

        // A click with no selected row (on empty space) changes nothing.
        QTest::mouseClick(certs->viewport(), Qt::LeftButton, {}, QPoint(5, certs->viewport()->height() - 3));
        // The click landed on empty space below the two rows, so no row was selected and the
        // details stay empty.
        QVERIFY(s->details().isEmpty());

        QVERIFY(s->clickRow(certs, "CN=Alpha, O=Quorvalis"));
        const QStringList details = s->details();
        // Ten fields, in this order.
        QCOMPARE(details.size(), 10);
        QStringList fields;
        for (const QString &line : details)
            fields << line.section('=', 0, 0);
        QCOMPARE(fields,
                 QStringList({"Subject", "Issuer", "Version", "Serial Number", "Signature Algorithm", "Effective Date",
                              "Expiration Date", "Public Key Algorithm", "Public Key Length", "Public Key"}));
        QCOMPARE(details[0], QStringLiteral("Subject=CN=Alpha, O=Quorvalis"));
        // Issuer equals subject: the component's certificates are self-signed.
        QCOMPARE(details[1], QStringLiteral("Issuer=CN=Alpha, O=Quorvalis"));
        QCOMPARE(details[3], QStringLiteral("Serial Number=01"));
        QCOMPARE(details[8], QStringLiteral("Public Key Length=2048"));
        QCOMPARE(s->statusText(), kKeyNotice);
        QVERIFY(Sigmora::screenshot(s->main(), "main"));

        // The status text stays until the next certificate is shown; one without a key clears it.
        s->trigger("Refresh1");
        // Refresh1 lists anew, yet the status line keeps the text of the certificate shown before.
        QCOMPARE(s->statusText(), kKeyNotice);
        QVERIFY(s->chooseStore("tvUserStores", "MY"));
        QVERIFY(s->clickRow(certs, "CN=Ohne Key"));
        QCOMPARE(s->details()[0], QStringLiteral("Subject=CN=Ohne Key"));
        // A certificate without a key empties the status line.
        QVERIFY(s->statusText().isEmpty());

        // The root node lists nothing; re-listing takes the stores' rows and the details away.
        QVERIFY(s->chooseStore("tvUserStores", "User Certificate Stores"));
        // The root node, chosen by its caption, is no store and lists no certificates.
        QCOMPARE(certs->topLevelItemCount(), 0);
        QVERIFY(s->chooseStore("tvUserStores", "MY"));
        // After Refresh1 the store has to be chosen again before anything is listed.
        s->trigger("Refresh1");
        QCOMPARE(certs->topLevelItemCount(), 0);
        QVERIFY(s->details().isEmpty());

        // The machine page lists the machine's stores.
        s->choosePage("tabMachineStores");
        QCOMPARE(s->list("tvMachineStores")->topLevelItem(0)->text(0), QStringLiteral("Machine Certificate Stores"));
        QVERIFY(s->chooseStore("tvMachineStores", "MY"));
        QCOMPARE(Sigmora::captions(s->list("lvMachineCerts")), QStringList({"CN=Maschine"}));
        QVERIFY(s->clickRow(s->list("lvMachineCerts"), "CN=Maschine"));
        QCOMPARE(s->details()[0], QStringLiteral("Subject=CN=Maschine"));
        QVERIFY(s->messages().isEmpty());
    }

    // Where the machine's folder is missing and cannot be made (every user but root, on a
    // machine without it), its page is empty and the status says why, with no error box.
    void missingMachineFolderLeavesThePageEmpty()
    {
        // A plain file named datei makes datei/machine a path under a file, which no user can
        // create as a folder.
        QVERIFY(writeFile(s->path("datei"), "x"));
        const QByteArray machine = qgetenv("QUORVALIS_CERTS_MACHINE");
        // Changed after the fixture made the windows; the status after Refresh1 names this path.
        qputenv("QUORVALIS_CERTS_MACHINE", QFile::encodeName(s->path("datei/machine")));
        // Restores the previous value when the test ends, also after a failed check.
        auto restore = qScopeGuard([&] { qputenv("QUORVALIS_CERTS_MACHINE", machine); });
        QVERIFY(s->start());
        s->choosePage("tabMachineStores");
        s->trigger("Refresh1");
        QCOMPARE(s->list("tvMachineStores")->topLevelItem(0)->childCount(), 0);
        QCOMPARE(s->list("lvMachineCerts")->topLevelItemCount(), 0);
        // The missing folder is told in the status line, not in a message box.
        QCOMPARE(s->statusText(), "Die Zertifikatspeicher der Maschine fehlen: " + s->path("datei/machine"));
        QVERIFY(s->messages().isEmpty());
    }

    // The path edit is named by its label for screen readers.
    void pfxPathIsNamedByItsLabel()
    {
        auto *path = s->control<QLineEdit>("tPFXFile");
        QCOMPARE(s->control<QLabel>("Label5")->buddy(), path);
        QAccessibleInterface *edit = QAccessible::queryAccessibleInterface(path);
        QVERIFY(edit);
        // The buddy relation gives the edit its label's text as its accessible name.
        QCOMPARE(edit->text(QAccessible::Name), QStringLiteral("PFX File:"));
    }

    void activationRelistsThePageInFront()
    {
        fillStores();
        QVERIFY(s->start());
        QVERIFY(s->chooseStore("tvUserStores", "MY"));
        QVERIFY(s->clickRow(s->list("lvUserCerts"), "CN=Alpha, O=Quorvalis"));
        // Coming back from a dialog is an activation: the store must be chosen again.
        s->trigger("GenerateCSR1");
        // Generate CSR opens a dialog that takes the activation; QTRY_VERIFY retries until it is
        // active or the default timeout ends. Coming back to the main window then empties the
        // certificate list and the details but keeps the store tree.
        QTRY_VERIFY(DFGenerateCSR->isActiveWindow());
        QVERIFY(Sigmora::activate(s->main()));
        QCOMPARE(s->list("lvUserCerts")->topLevelItemCount(), 0);
        QVERIFY(s->details().isEmpty());
        QVERIFY(s->list("tvUserStores")->topLevelItem(0)->childCount() > 0);
    }

    void keysPage()
    {
        TipwCertMgr mgr;
        // The keys folder gets three files: an RSA key made by the component, an EC P-256 key made
        // by openssl and a text that is no key.
        mgr.CreateKey(QStringLiteral("vund-rsa"));
        const QString keys = s->userStores() + "/keys/";
        const OpensslResult ec = openssl(
            {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", keys + "vund-ec.pem"});
        QVERIFY2(ec.exitCode == 0, ec.output.constData());
        QVERIFY(writeFile(keys + "verdorben.pem", "kein Schlüssel\n"));
        fillStores();
        QVERIFY(s->start());
        showUserCert("CN=Alpha, O=Quorvalis");
        QVERIFY(!s->details().isEmpty());

        // On the keys page the details list is emptied and disabled; the PFX page enables it
        // again, still empty.
        s->choosePage("tabKeys");
        QTreeWidget *info = s->list("lvCertInfo");
        QVERIFY(s->details().isEmpty());
        QVERIFY(!info->isEnabled());
        QTreeWidget *lvKeys = s->list("lvKeys");
        QStringList rows;
        for (int i = 0; i < lvKeys->topLevelItemCount(); ++i) {
            const QTreeWidgetItem *row = lvKeys->topLevelItem(i);
            rows << QStringList({row->text(0), row->text(1), row->text(2), row->text(3)}).join('|');
        }
        rows.sort();
        // Rows as name|type|length|algorithm, sorted. The file that is no key is still listed, as
        // Unknown: 0 with length 0 and no algorithm; the component's RSA key is typed Key
        // Exchange, the EC key Signature.
        QCOMPARE(rows, QStringList(
                           {"verdorben|Unknown: 0|0|", "vund-ec|Signature|256|EC", "vund-rsa|Key Exchange|2048|RSA"}));
        QVERIFY(Sigmora::screenshot(s->main(), "keys"));

        s->choosePage("tabPFXStores");
        QVERIFY(info->isEnabled());
        QVERIFY(s->details().isEmpty());
    }

    void createKey_data()
    {
        // An empty answers list makes the recording reporter treat the prompt as cancelled.
        QTest::addColumn<QStringList>("answers"); // none: the prompt is cancelled
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("named") << QStringList{"vund-neu"} << QStringList{"vund-neu"};
        QTest::newRow("empty answer") << QStringList{""} << QStringList{};
        QTest::newRow("cancelled") << QStringList{} << QStringList{};
    }
    void createKey()
    {
        QFETCH(QStringList, answers);
        QFETCH(QStringList, keys);
        QVERIFY(s->start());
        // The answers the recording reporter gives to the text prompts, in order.
        s->reporter().inputAnswers = answers;
        s->trigger("CreateKey1");
        QCOMPARE(s->reporter().prompts.size(), 1);
        QCOMPARE(s->reporter().prompts[0].caption, QStringLiteral("Erzeuge Key"));
        QCOMPARE(s->reporter().prompts[0].prompt, QStringLiteral("Bitte geben Sie den Key-Name ein:"));
        // The prompt is not marked secret, unlike the password prompts below.
        QVERIFY(!s->reporter().prompts[0].secret);
        // The keys page comes to the front, listed anew, whatever the answer.
        QCOMPARE(s->pages()->currentWidget(), s->control<QWidget>("tabKeys"));
        // An empty answer and a cancelled prompt both leave the list without a key.
        QCOMPARE(Sigmora::captions(s->list("lvKeys")), keys);
        QVERIFY(s->messages().isEmpty());
    }

    void refusedKeyNameShowsTheError()
    {
        QVERIFY(s->start());
        // A name that climbs out of the keys folder is refused with an error box.
        s->reporter().inputAnswers = {"../ausserhalb"};
        s->trigger("CreateKey1");
        QCOMPARE(s->reporter().messages.size(), 1);
        QCOMPARE(s->reporter().messages[0].icon, qv::MsgIcon::Error);
        QCOMPARE(s->reporter().messages[0].caption, QStringLiteral("Fehler"));
        QVERIFY(!s->reporter().messages[0].text.isEmpty());
        // The rest of the handler is skipped: the page stays.
        QCOMPARE(s->pages()->currentWidget(), s->control<QWidget>("tabUserStores"));
        // No file of that name appears in the fixture's folder.
        QVERIFY(!QFile::exists(s->path("ausserhalb.pem")));
    }

    void deleteAndExportNeedASelection_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("page");
        // Eight rows: both actions on each of the four pages.
        for (const char *action : {"DeleteCertificate1", "ExportCertificate1"})
            for (const char *page : {"tabUserStores", "tabMachineStores", "tabPFXStores", "tabKeys"})
                QTest::addRow("%s on %s", action, page) << QString(action) << QString(page);
    }
    void deleteAndExportNeedASelection()
    {
        QFETCH(QString, action);
        QFETCH(QString, page);
        fillStores();
        QVERIFY(s->start());
        s->choosePage(page.toLatin1());
        // On the store pages a store is listed, but no row is selected.
        if (page == "tabUserStores")
            QVERIFY(s->chooseStore("tvUserStores", "MY"));
        if (page == "tabMachineStores")
            QVERIFY(s->chooseStore("tvMachineStores", "MY"));
        // Yes is ready in case a delete question came; the notice must come instead, and the store
        // must still hold both certificates.
        s->reporter().answers = {qv::MsgResult::Yes};
        s->trigger(action.toLatin1());
        QCOMPARE(s->messages(), QStringList({kSelectionNotice}));
        QCOMPARE(s->reporter().messages[0].icon, qv::MsgIcon::Information);
        // Neither a file prompt nor a text prompt is shown, and the page stays.
        QVERIFY(s->reporter().filePrompts.isEmpty());
        QVERIFY(s->reporter().prompts.isEmpty());
        QCOMPARE(s->pages()->currentWidget(), s->control<QWidget>(page.toLatin1()));
        TipwCertMgr mgr;
        QStringList subjects;
        // A fresh component lists the user's store, where both certificates must still be.
        connect(&mgr, &TipwCertMgr::OnCertList, this, [&](const QString &subject) { subjects << subject; });
        mgr.ListStoreCertificates();
        QCOMPARE(subjects.size(), 2);
    }

    void deleteAsksFirst()
    {
        fillStores();
        QVERIFY(s->start());
        QTreeWidget *certs = s->list("lvUserCerts");
        showUserCert("CN=Alpha, O=Quorvalis");
        // No is the answer to the delete question.
        s->reporter().answers = {qv::MsgResult::No};
        s->trigger("DeleteCertificate1");
        QCOMPARE(s->reporter().messages.size(), 1);
        const auto question = s->reporter().messages[0];
        QCOMPARE(question.text,
                 QStringLiteral("Möchten Sie das Zertifikat mit 'Subject' wirklich löschen: CN=Alpha, O=Quorvalis?"));
        QCOMPARE(question.icon, qv::MsgIcon::Question);
        QCOMPARE(question.buttons, qv::MsgButtons::YesNo);
        // No deletes nothing, but the list comes back: first row focused, none selected.
        QCOMPARE(Sigmora::captions(certs), QStringList({"CN=Ohne Key", "CN=Alpha, O=Quorvalis"}));
        // After No the list is made anew: the first row focused, no row selected.
        QCOMPARE(certs->currentItem(), certs->topLevelItem(0));
        QVERIFY(certs->selectedItems().isEmpty());

        // The row must be clicked again, as the new listing took the selection away.
        QVERIFY(s->clickRow(certs, "CN=Alpha, O=Quorvalis"));
        s->reporter().answers = {qv::MsgResult::Yes};
        s->trigger("DeleteCertificate1");
        QCOMPARE(Sigmora::captions(certs), QStringList({"CN=Ohne Key"}));
        // The two messages are the two questions; a confirmed delete shows no further box.
        QCOMPARE(s->reporter().messages.size(), 2);
        // The key of CN=Alpha went with it; CN=Ohne Key never had one.
        QCOMPARE(QDir(s->userStores() + "/MY").entryList({"*.key"}), QStringList());
    }

    void exportToAPfxFile()
    {
        fillStores();
        QVERIFY(s->start());
        showUserCert("CN=Alpha, O=Quorvalis");
        auto &r = s->reporter();

        // Cancelling the file dialog ends without a prompt.
        s->trigger("ExportCertificate1");
        // With no file answer the file prompt counts as cancelled. The proposal is the common name
        // plus .pfx, in the home folder, filtered to *.pfx.
        QCOMPARE(r.filePrompts.size(), 1);
        QCOMPARE(r.filePrompts[0].proposedName, QStringLiteral("Alpha.pfx"));
        QCOMPARE(r.filePrompts[0].directory, QDir::homePath());
        QCOMPARE(r.filePrompts[0].filter, QStringLiteral("*.pfx"));
        QVERIFY(r.prompts.isEmpty());
        QVERIFY(s->messages().isEmpty());

        // Cancelling the password prompt is an empty password: refused, nothing written.
        const QString file = s->path("alpha");
        // A chosen name without extension, and no password answer.
        r.fileAnswers = {file};
        s->trigger("ExportCertificate1");
        QCOMPARE(r.prompts.size(), 1);
        QCOMPARE(r.prompts[0].caption, QStringLiteral("Zertifikat exportieren "));
        QCOMPARE(r.prompts[0].prompt, QStringLiteral(" Bitte geben Sie ein Passwort für die PFX-Datei ein:"));
        QVERIFY(r.prompts[0].secret);
        // takeMessages() empties the record for the next step.
        QCOMPARE(s->takeMessages(), QStringList({"Hinweis: Zertifikat kann nicht ohne Passwort exportiert werden."}));
        QVERIFY(!QFile::exists(file + ".pfx"));

        // The default extension is added; the next export starts in this one's folder.
        r.fileAnswers = {file};
        // The same name with a password: the file is written with .pfx added.
        r.inputAnswers = {"Exportgeheimnis"};
        s->trigger("ExportCertificate1");
        // As no export has succeeded before this one, its file prompt still starts in the home
        // folder.
        QCOMPARE(r.filePrompts.last().proposedName, QStringLiteral("Alpha.pfx"));
        QCOMPARE(r.filePrompts.last().directory, QDir::homePath());
        QCOMPARE(s->takeMessages(), QStringList({"Info: Zertifikat exportiert nach: " + file + ".pfx"}));
        // openssl reads the file with the password; -nodes prints the key unencrypted, so PRIVATE
        // KEY in the output shows that the key was exported.
        const OpensslResult read =
            openssl({"pkcs12", "-in", file + ".pfx", "-passin", "pass:Exportgeheimnis", "-nodes"});
        QVERIFY2(read.exitCode == 0, read.output.constData());
        // openssl prints the subject in its own form and order.
        QVERIFY(read.output.contains("subject=O = Quorvalis, CN = Alpha"));
        QVERIFY(read.output.contains("PRIVATE KEY"));
        // Neither the group nor others may read the written file.
        QVERIFY((QFile::permissions(file + ".pfx") & (QFile::ReadOther | QFile::ReadGroup)) == 0);
        // No file answer is left, so this prompt is cancelled; only its starting folder is
        // checked.
        s->trigger("ExportCertificate1");
        QCOMPARE(r.filePrompts.last().directory, QFileInfo(file).absolutePath());
    }

    // A key file that exists but cannot be read (mode 0000, and, as root reads every file,
    // the component's read answered as refused): the row says so, the export is refused
    // before anything is asked and writes nothing.
    void unreadableKeyIsToldAndNotExported()
    {
        fillStores();
        // The key file of CN=Maschine, the only certificate in the machine's MY.
        const QDir my(s->machineStores() + "/MY");
        const QString key = my.filePath(my.entryList({"*.key"}).value(0));
        QVERIFY(QFile::exists(key));
        // No permissions at all, for anyone.
        QVERIFY(QFile::setPermissions(key, {}));
        // The component treats reading this path as refused, since root reads the file whatever
        // its mode; the guard removes that hook at the end.
        TipwCertMgr::setReadRefusal([key](const QString &path) { return path == key; });
        auto readAgain = qScopeGuard([] { TipwCertMgr::setReadRefusal({}); });
        QVERIFY(s->start());
        s->choosePage("tabMachineStores");
        QVERIFY(s->chooseStore("tvMachineStores", "MY"));
        QVERIFY(s->clickRow(s->list("lvMachineCerts"), "CN=Maschine"));
        const QString line =
            QStringLiteral("* Zu diesem Zertifikat gehört ein Private-Key, der nicht gelesen werden kann: ");
        // After the fixed text the status names the reason.
        QVERIFY2(s->statusText().startsWith(line) && s->statusText().size() > line.size(), qPrintable(s->statusText()));
        QVERIFY(Sigmora::screenshot(s->main(), "unreadablekey"));

        auto &r = s->reporter();
        const QString file = s->path("maschine.pfx");
        r.fileAnswers = {file};
        r.inputAnswers = {"pw"};
        // Answers are ready, but the export must stop before any of them is used.
        s->trigger("ExportCertificate1");
        const QStringList messages = s->takeMessages();
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith("Hinweis: Zertifikat kann nicht exportiert werden: sein Private-Key kann nicht "
                                        "gelesen werden ("),
                 qPrintable(messages[0]));
        // Neither the file prompt nor the password prompt came.
        QVERIFY(r.filePrompts.isEmpty());
        QVERIFY(r.prompts.isEmpty());
        QVERIFY(!QFile::exists(file));

        // The component refuses it as well, for a caller that does not ask first.
        TipwCertMgr mgr;
        mgr.setCertStoreType(cstMachine);
        mgr.setCertSubject("CN=Maschine");
        // The component reports the key as not available, with a reason that is not empty.
        QVERIFY(!mgr.CertPrivateKeyAvailable());
        QVERIFY(!mgr.CertPrivateKeyUnreadable().isEmpty());
        try {
            mgr.ExportCertificate(file, "pw");
            QFAIL("exported without its key");
        } catch (const EIPWCore &error) {
            // Its error is a file error that names the key's path.
            QCOMPARE(error.code(), int(EIPWCore::FileError));
            QVERIFY(error.message().contains(key));
        }
        QVERIFY(!QFile::exists(file));
        // A certificate without any key file is no such case: nothing to tell.
        mgr.setCertStoreType(cstUser);
        mgr.setCertSubject("CN=Ohne Key");
        // For a certificate without any key file the reason is empty.
        QVERIFY(mgr.CertPrivateKeyUnreadable().isEmpty());
    }

    void exportFileNames_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("proposed");
        // The proposal takes the common name wherever it stands in the subject.
        QTest::newRow("common name first") << "CN=vund.example, O=Acme"
                                           << "vund.example.pfx";
        QTest::newRow("common name later") << "C=DE, CN=vund"
                                           << "vund.pfx";
        // Quotes around the name are removed; the comma inside stays.
        QTest::newRow("quoted") << "CN=\"Meier, Klaus\", O=Acme"
                                << "Meier, Klaus.pfx";
        // As the component writes CN=quote"inside.
        QTest::newRow("quote inside") << "CN=\"quote\"\"inside\", O=Acme"
                                      << "quote_inside.pfx";
        // Characters that a file name cannot keep, or that a file dialog reads as a pattern,
        // become underscores: the wildcard's star, the slash and the doubled quote above.
        QTest::newRow("wildcard host") << "CN=*.example.com"
                                       << "_.example.com.pfx";
        QTest::newRow("slash") << "CN=a/b"
                               << "a_b.pfx";
        // Without a common name a fixed name is proposed.
        QTest::newRow("no common name") << "O=Acme"
                                        << "Zertifikat.pfx";
    }
    void exportFileNames()
    {
        QFETCH(QString, subject);
        QFETCH(QString, proposed);
        QCOMPARE(sigmora::exportFileName(subject, "pfx"), proposed);
        // No proposal holds a pattern character, so no proposal is itself refused.
        QVERIFY(!sigmora::hasWildcard(proposed));
    }

    // Each row stands for its own certificate, though both rows read "CN=dup.example".
    void twoCertificatesOfOneSubject_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("row");
        // Six rows: three operations on each of the two rows.
        for (const char *operation : {"details", "export", "delete"})
            for (const int row : {0, 1})
                QTest::addRow("%s of row %d", operation, row + 1) << QString(operation) << row;
    }
    void twoCertificatesOfOneSubject()
    {
        QFETCH(QString, operation);
        QFETCH(int, row);
        const QList<QByteArray> fingerprints = fillWithDuplicates();
        const QStringList serials = {"05", "06"};
        QVERIFY(s->start());
        QTreeWidget *certs = s->list("lvUserCerts");
        s->choosePage("tabUserStores");
        QVERIFY(s->chooseStore("tvUserStores", "MY"));
        QCOMPARE(Sigmora::captions(certs), QStringList({"CN=dup.example", "CN=dup.example"}));
        QVERIFY(Sigmora::clickRowAt(certs, row));
        // The clicked row shows its own serial, though both captions are equal.
        QVERIFY(s->details().contains("Serial Number=" + serials[row]));
        auto &r = s->reporter();

        if (operation == "export") {
            const QString file = s->path("dup.pfx");
            r.fileAnswers = {file};
            r.inputAnswers = {"pw"};
            s->trigger("ExportCertificate1");
            // -nokeys -clcerts prints only the certificate that goes with the key, which must be
            // the clicked row's by fingerprint and serial.
            const OpensslResult read = openssl({"pkcs12", "-in", file, "-passin", "pass:pw", "-nokeys", "-clcerts"});
            QVERIFY2(read.exitCode == 0, read.output.constData());
            const QSslCertificate exported = QSslCertificate::fromData(read.output).value(0);
            QCOMPARE(exported.digest(QCryptographicHash::Sha256), fingerprints[row]);
            QCOMPARE(exported.serialNumber(), serials[row].toLatin1());
        } else if (operation == "delete") {
            // The end of validity as the details show it, to build the expected question.
            const QString expiry = s->details().filter("Expiration Date=").value(0).section('=', 1);
            r.answers = {qv::MsgResult::Yes};
            s->trigger("DeleteCertificate1");
            // The question tells the two apart.
            QCOMPARE(r.messages.value(0).text, "Möchten Sie das Zertifikat mit 'Subject' wirklich löschen: "
                                               "CN=dup.example (Seriennummer "
                                                   + serials[row] + ", gültig bis " + expiry + ")?");
            // One row is left, and it is the other certificate, in the window as in the component.
            QCOMPARE(certs->topLevelItemCount(), 1);
            QVERIFY(Sigmora::clickRowAt(certs, 0));
            QVERIFY(s->details().contains("Serial Number=" + serials[1 - row]));
            TipwCertMgr mgr;
            mgr.setCertSubject("CN=dup.example");
            // A component looking up the subject finds the remaining certificate.
            QCOMPARE(mgr.tlsIdentity().certificate.digest(QCryptographicHash::Sha256), fingerprints[1 - row]);
        }
    }

    // One certificate in two files, server.crt alone and server.pem with its key: each
    // row shows the key, and the export of either holds it.
    void oneCertificateInTwoFiles_data()
    {
        QTest::addColumn<int>("row");
        // server.crt is listed first, as it is made 60 s older below.
        QTest::newRow("server.crt") << 0;
        QTest::newRow("server.pem") << 1;
    }
    void oneCertificateInTwoFiles()
    {
        QFETCH(int, row);
        const QString my = s->userStores() + "/MY";
        QVERIFY(QDir().mkpath(my));
        // openssl makes a self-signed certificate and an unencrypted key outside the store.
        const OpensslResult made =
            openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=server", "-days", "30", "-keyout",
                     s->path("server.key"), "-out", s->path("server.pem")});
        QVERIFY2(made.exitCode == 0, made.output.constData());
        // server.crt holds the certificate alone, server.pem the certificate followed by its key.
        QVERIFY(writeFile(my + "/server.crt", readFile(s->path("server.pem"))));
        QVERIFY(writeFile(my + "/server.pem", readFile(s->path("server.pem")) + readFile(s->path("server.key"))));
        QFile older(my + "/server.crt");
        QVERIFY(older.open(QIODevice::ReadWrite));
        QVERIFY(older.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        older.close();

        QVERIFY(s->start());
        QVERIFY(s->chooseStore("tvUserStores", "MY"));
        QTreeWidget *certs = s->list("lvUserCerts");
        QCOMPARE(Sigmora::captions(certs), QStringList({"CN=server", "CN=server"}));
        QVERIFY(Sigmora::clickRowAt(certs, row));
        // Both rows show the key notice, the row of server.crt too.
        QCOMPARE(s->statusText(), kKeyNotice);
        auto &r = s->reporter();
        const QString file = s->path("export.pfx");
        r.fileAnswers = {file};
        r.inputAnswers = {"pw"};
        s->trigger("ExportCertificate1");
        const OpensslResult read = openssl({"pkcs12", "-in", file, "-passin", "pass:pw", "-nodes"});
        QVERIFY2(read.exitCode == 0, read.output.constData());
        // Either export holds the private key.
        QVERIFY(read.output.contains("PRIVATE KEY"));
    }

    // The real save dialog, as offscreen as the rest: Enter on the proposal writes
    // "<CN>.pfx" in the home folder; a pattern typed as the name is refused.
    void exportWithTheRealSaveDialog()
    {
        fillStores();
        const QByteArray home = qgetenv("HOME");
        const QString fakeHome = s->path("home");
        QVERIFY(QDir().mkpath(fakeHome));
        // HOME points into the temporary folder, so the proposal and its file land there; the
        // guard restores it.
        qputenv("HOME", QFile::encodeName(fakeHome));
        auto restoreHome = qScopeGuard([&] { qputenv("HOME", home); });
        qv::WidgetReporter widgets;
        // While real lives, reports go to the widget reporter, so real Qt dialogs open and the
        // scripts answer them.
        qv::ScopedReporter real(&widgets);
        QVERIFY(s->start());
        showUserCert("CN=Alpha, O=Quorvalis");

        QString done;
        {
            // Each script lives in its own block, so its timer ends before the next script starts.
            ModalScript script;
            script.then<QFileDialog>([](QFileDialog *dialog) {
                // Return in the name field accepts the proposed Alpha.pfx.
                QTest::keyClick(dialog->findChild<QLineEdit *>("fileNameEdit"), Qt::Key_Return);
            });
            script.then<QInputDialog>([](QInputDialog *prompt) {
                prompt->setTextValue("pw");
                prompt->accept();
            });
            script.then<QMessageBox>([&done](QMessageBox *box) {
                done = box->text();
                box->accept();
            });
            s->trigger("ExportCertificate1");
            // finished() is true only when all three dialogs came, in this order.
            QVERIFY(script.finished());
        }
        const QString written = fakeHome + "/Alpha.pfx";
        QCOMPARE(done, "Zertifikat exportiert nach: " + written);
        QVERIFY(QFile::exists(written));

        // Two names with pattern characters: each is refused with a message box before any
        // password is asked.
        for (const char *typed : {"*.pfx", "alpha?.pfx"}) {
            QString refusal;
            ModalScript script;
            script.then<QFileDialog>([typed](QFileDialog *dialog) {
                // Set, not typed: the completer's popup would take the Enter key.
                auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
                // The dialog's own name field receives the pattern, then Return.
                name->setText(typed);
                QTest::keyClick(name, Qt::Key_Return);
            });
            script.then<QMessageBox>([&refusal](QMessageBox *box) {
                refusal = box->text();
                box->accept();
            });
            s->trigger("ExportCertificate1");
            QVERIFY(script.finished());
            QCOMPARE(refusal, QStringLiteral("Der Dateiname darf weder '*' noch '?' enthalten: ") + typed);
        }
        // Only the first export was written; the refused names made no file, neither in the fake
        // home nor in the working folder.
        QCOMPARE(QDir(fakeHome).entryList(QDir::Files), QStringList({"Alpha.pfx"}));
        QVERIFY(QDir().entryList({"*.pfx"}, QDir::Files).isEmpty());
    }

    // The name typed without ".pfx" is written with it: the real save dialog knows
    // nothing of that file, so Sigmora asks before it is replaced, and "Nein" leaves it
    // byte for byte, before any password is asked.
    void exportAsksBeforeReplacingTheFileWithItsExtension()
    {
        fillStores();
        // vm.pfx is made beforehand from CN=Alpha under another password; the block ends that
        // component before the windows start.
        const QString existing = s->path("vm.pfx");
        {
            TipwCertMgr other;
            other.setCertSubject("CN=Alpha, O=Quorvalis");
            other.ExportCertificate(existing, "vund-geheim");
        }
        const QByteArray before = readFile(existing);
        qv::WidgetReporter widgets;
        qv::ScopedReporter real(&widgets);
        QVERIFY(s->start());
        // CN=Ohne Key is the certificate exported, so a replaced file shows another subject.
        showUserCert("CN=Ohne Key");

        // No comes first, so the file still exists for the Yes round.
        for (const bool replace : {false, true}) {
            QString question;
            bool prompted = false;
            ModalScript script;
            script.then<QFileDialog>([this](QFileDialog *dialog) {
                auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
                // The name is entered without .pfx; the dialog knows no file called vm and asks
                // nothing, so the question that comes is the program's.
                name->setText(s->path("vm"));
                QTest::keyClick(name, Qt::Key_Return);
            });
            script.then<QMessageBox>([&](QMessageBox *box) {
                question = box->text();
                // The box's Yes or No button is clicked as a user would.
                box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
            });
            if (replace) {
                script.then<QInputDialog>([&](QInputDialog *prompt) {
                    prompted = true;
                    prompt->setTextValue("neu");
                    prompt->accept();
                });
                // The success box of the replacing export.
                script.then<QMessageBox>([](QMessageBox *box) { box->accept(); });
            }
            s->trigger("ExportCertificate1");
            QVERIFY(script.finished());
            QCOMPARE(question, "Die Datei '" + existing + "' existiert bereits. Möchten Sie sie ersetzen?");
            // The password is asked only after Yes.
            QCOMPARE(prompted, replace);
            if (!replace)
                QCOMPARE(readFile(existing), before);
        }
        // "Ja" replaced it: the other certificate under the new password.
        const OpensslResult read = openssl({"pkcs12", "-in", existing, "-passin", "pass:neu", "-nokeys"});
        // The replaced file opens with the new password and holds CN=Ohne Key.
        QVERIFY2(read.exitCode == 0, read.output.constData());
        QVERIFY(read.output.contains("subject=CN = Ohne Key"));
        // No file without extension was written.
        QVERIFY(!QFile::exists(s->path("vm")));
    }

    // A folder that cannot be written is refused before the password is asked.
    void exportToAFolderThatCannotBeWritten()
    {
        fillStores();
        QVERIFY(writeFile(s->path("datei"), "x"));
        QVERIFY(s->start());
        showUserCert("CN=Alpha, O=Quorvalis");
        auto &r = s->reporter();
        // A missing folder and a path through a plain file: both are refused with the same notice.
        for (const QString &folder : {s->path("fehlt"), s->path("datei")}) {
            r.fileAnswers = {folder + "/alpha.pfx"};
            r.inputAnswers = {"pw"};
            s->trigger("ExportCertificate1");
            QCOMPARE(s->takeMessages(), QStringList({"Hinweis: In den Ordner '" + folder
                                                     + "' kann nicht geschrieben werden; bitte wählen Sie einen "
                                                       "anderen."}));
            // The password prompt never came.
            QVERIFY(r.prompts.isEmpty());
            // The unused password answer is dropped so that it cannot answer a prompt in the next
            // round.
            r.inputAnswers.clear();
        }
    }

    // "Anzeigen" with the real open dialog keeps the name of an existing file as it is.
    void openAFileWithoutExtension()
    {
        const QString file = s->path("noext");
        QVERIFY(writeFile(file, "x"));
        qv::WidgetReporter widgets;
        qv::ScopedReporter real(&widgets);
        QVERIFY(s->start());
        s->choosePage("tabPFXStores");
        ModalScript script;
        script.then<QFileDialog>([&file](QFileDialog *dialog) {
            auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
            // The full path of the existing file without extension is entered.
            name->setText(file);
            QTest::keyClick(name, Qt::Key_Return);
        });
        Sigmora::click(s->control<QPushButton>("btnBrowsePFX"));
        QVERIFY(script.finished());
        // The path edit takes the name unchanged, without .pfx.
        QCOMPARE(s->control<QLineEdit>("tPFXFile")->text(), file);
    }

    // Qt's own texts in the dialogs speak German, as the program's do.
    void germanTextsOfQtsDialogs()
    {
        fillStores();
        qv::WidgetReporter widgets;
        qv::ScopedReporter real(&widgets);
        QVERIFY(s->start());
        showUserCert("CN=Alpha, O=Quorvalis");
        QStringList saveButtons, saveLabels, promptButtons;
        {
            ModalScript script;
            script.then<QFileDialog>([&](QFileDialog *dialog) {
                saveButtons = buttonTexts(dialog);
                for (const char *label : {"fileNameLabel", "fileTypeLabel"})
                    saveLabels << dialog->findChild<QLabel *>(label)->text().remove('&');
                // Cancelling the save dialog ends the export.
                dialog->reject();
            });
            s->trigger("ExportCertificate1");
            QVERIFY(script.finished());
        }
        {
            ModalScript script;
            script.then<QInputDialog>([&](QInputDialog *prompt) {
                promptButtons = buttonTexts(prompt);
                prompt->reject();
            });
            script.then<QMessageBox>([](QMessageBox *box) { box->accept(); });
            s->choosePage("tabPFXStores");
            // Loading a file that does not exist still asks for the password; the prompt is
            // cancelled and the message box that follows is accepted.
            s->control<QLineEdit>("tPFXFile")->setText(s->path("missing.pfx"));
            Sigmora::click(s->control<QPushButton>("btnLoadPFX"));
            QVERIFY(script.finished());
        }
        // Button texts sorted, labels without shortcut marks.
        QCOMPARE(saveButtons, QStringList({"Abbrechen", "Speichern"}));
        QCOMPARE(saveLabels, QStringList({"Dateiname:", "Dateien des Typs:"}));
        QCOMPARE(promptButtons, QStringList({"Abbrechen", "OK"}));
    }

    void loadAndImportAPfxFile()
    {
        fillStores();
        TipwCertMgr source;
        source.setCertSubject(QStringLiteral("CN=Alpha, O=Quorvalis"));
        const QString pfx = s->path("alpha.pfx");
        // The PFX file is made from CN=Alpha, which is then deleted, so only the import can bring
        // it back.
        source.ExportCertificate(pfx, QStringLiteral("pfx-geheim"));
        source.DeleteCertificate();
        QVERIFY(s->start());
        auto &r = s->reporter();

        // Import needs a selected row of a loaded file; it shows the PFX page.
        s->trigger("ImportCertificate1");
        // An import before any file is loaded gives the notice and shows the PFX page.
        QCOMPARE(s->takeMessages(),
                 QStringList({"Hinweis: Bitte wählen Sie zuerst ein Zertifikat in einer PFX-Datei aus."}));
        QCOMPARE(s->pages()->currentWidget(), s->control<QWidget>("tabPFXStores"));

        // A wrong password: the component's error, the list stays empty.
        QTreeWidget *rows = s->list("lvPFXCerts");
        s->control<QLineEdit>("tPFXFile")->setText(pfx);
        // A wrong password for the file.
        r.inputAnswers = {"Irrtum-7"};
        Sigmora::click(s->control<QPushButton>("btnLoadPFX"));
        QCOMPARE(r.prompts.size(), 1);
        QCOMPARE(r.prompts[0].caption, QStringLiteral("PFX File Passwort"));
        QCOMPARE(r.prompts[0].prompt, QStringLiteral("Bitte geben Sie das Passwort für die PFX-Datei ein:"));
        QVERIFY(r.prompts[0].secret);
        QCOMPARE(r.messages.size(), 1);
        QCOMPARE(r.messages[0].icon, qv::MsgIcon::Error);
        QVERIFY(!r.messages[0].text.isEmpty());
        // The error must not repeat the password.
        QVERIFY(!r.messages[0].text.contains("Irrtum-7"));
        QCOMPARE(rows->topLevelItemCount(), 0);
        // Cleared so that the next load starts with no message.
        r.messages.clear();

        r.inputAnswers = {"pfx-geheim"};
        Sigmora::click(s->control<QPushButton>("btnLoadPFX"));
        QCOMPARE(Sigmora::captions(rows), QStringList({"CN=Alpha, O=Quorvalis"}));
        // The row keeps the file's path in Qt::UserRole.
        QCOMPARE(rows->topLevelItem(0)->data(0, Qt::UserRole).toString(), pfx);
        QVERIFY(s->clickRow(rows, "CN=Alpha, O=Quorvalis"));
        QCOMPARE(s->details()[0], QStringLiteral("Subject=CN=Alpha, O=Quorvalis"));
        QCOMPARE(s->statusText(), kKeyNotice);
        QVERIFY(s->messages().isEmpty());

        // The import takes the kept password and lands in the user's MY.
        s->trigger("ImportCertificate1");
        // No password is given for the import; it takes the one given at loading, shows no message
        // and brings the user's stores to the front.
        QVERIFY(s->messages().isEmpty());
        QCOMPARE(s->pages()->currentWidget(), s->control<QWidget>("tabUserStores"));
        QVERIFY(s->chooseStore("tvUserStores", "MY"));
        QVERIFY(Sigmora::captions(s->list("lvUserCerts")).contains("CN=Alpha, O=Quorvalis"));
        QVERIFY(s->clickRow(s->list("lvUserCerts"), "CN=Alpha, O=Quorvalis"));
        QCOMPARE(s->statusText(), kKeyNotice);
    }

    void loadWithoutAPathStillAsks()
    {
        QVERIFY(s->start());
        s->choosePage("tabPFXStores");
        auto &r = s->reporter();
        // The file dialog is cancelled; the password is asked all the same and listing fails.
        Sigmora::click(s->control<QPushButton>("btnLoadPFX"));
        // With the path empty the file dialog comes, unanswered and thus cancelled, then the
        // password prompt, and the listing ends in an error box.
        QCOMPARE(r.filePrompts.size(), 1);
        QCOMPARE(r.prompts.size(), 1);
        QCOMPARE(r.messages.size(), 1);
        QCOMPARE(r.messages[0].icon, qv::MsgIcon::Error);

        // "Anzeigen" puts the chosen name into the path as it is: no extension is added
        // to a file that is opened.
        r.fileAnswers = {s->path("fehlt")};
        Sigmora::click(s->control<QPushButton>("btnBrowsePFX"));
        // The chosen name goes into the path edit without an added extension.
        QCOMPARE(s->control<QLineEdit>("tPFXFile")->text(), s->path("fehlt"));
        // The open dialog starts in the home folder.
        QCOMPARE(r.filePrompts.last().directory, QDir::homePath());
    }

    void dialogsExistOnceAndComeForward()
    {
        QVERIFY(s->start());
        // Each menu action with the dialog it must bring up.
        const QList<QPair<const char *, QWidget *>> openers = {{"CreateSignCertificate1", DFCreateCert},
                                                               {"GenerateCSR1", DFGenerateCSR},
                                                               {"ImportSignedCSR1", DFImportCSR},
                                                               {"SignCSR1", DFSignCSR}};
        for (const auto &[action, dialog] : openers) {
            // The dialog exists before its first use and is hidden.
            QVERIFY(dialog && !dialog->isVisible());
            s->trigger(action);
            QTRY_VERIFY(dialog->isActiveWindow());
            // Not modal: the main window stays usable while it is open.
            QVERIFY(!dialog->isModal());
            // With the main window active again, the same action brings the same dialog to the
            // front.
            QVERIFY(Sigmora::activate(s->main()));
            s->trigger(action);
            QTRY_VERIFY(dialog->isActiveWindow());
        }
        // Still one of each, all children of the main window.
        QCOMPARE(s->main()->findChildren<TDFCreateCert *>().size(), 1);
        QCOMPARE(s->main()->findChildren<TDFGenerateCSR *>().size(), 1);
        QCOMPARE(s->main()->findChildren<TDFImportCSR *>().size(), 1);
        QCOMPARE(s->main()->findChildren<TDFSignCSR *>().size(), 1);
        QVERIFY(DFCreateCert == s->main()->findChild<TDFCreateCert *>());

        // An opener creates the dialog again when there is none.
        delete DFSignCSR.data();
        // With the dialog deleted, the action makes a new one.
        s->trigger("SignCSR1");
        QVERIFY(DFSignCSR);
        QTRY_VERIFY(DFSignCSR->isActiveWindow());

        // Quitting closes the main window and with it every dialog.
        s->trigger("Exit1");
        // Exit hides the main window and every dialog.
        QVERIFY(!s->main()->isVisible());
        for (QWidget *dialog : std::initializer_list<QWidget *>{DFCreateCert, DFGenerateCSR, DFImportCSR, DFSignCSR})
            QVERIFY(!dialog->isVisible());
    }
};

// QTEST_MAIN makes a QApplication, which the windows need.
QTEST_MAIN(TestSigmora)
#include "tst_sigmora.moc"
