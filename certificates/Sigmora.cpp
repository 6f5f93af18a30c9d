/*
 * Runs the main window of a certificate browser with four pages: the user's stores, the machine's
 * stores, a PFX file and key containers. One TipwCertMgr component does all listing, and its
 * OnStoreList, OnCertList and OnKeyList signals add rows to whichever page is in front, so that
 * page must be current before a listing starts. A click on a certificate row selects that
 * certificate again in the component, by the store and SHA-256 fingerprint kept on the row, and
 * the details are then read back from the component. Menu operations select a certificate the same
 * way, act through the component and list again. The four dialogs live in global QPointers and are
 * created again when missing.
 */
#include "Sigmora.h"
#include "ui_Sigmora.h"

#include "certchecks.h"
#include "certmgr.h"
#include "dcreatecert.h"
#include "dgeneratecsr.h"
#include "dimportcsr.h"
#include "dsigncsr.h"
#include "formsupport.h"

#include "germantexts.h"
#include "handlerguard.h"

#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QMouseEvent>
#include <QSslCertificate>

// A QPointer, so it turns null once the window is destroyed instead of dangling.
QPointer<TMainForm> MainForm;

namespace {

const QString kHinweis = QStringLiteral("Hinweis");
// Used as the filter of both the open and the save dialog; the extension below is the one added to
// an export name that lacks it.
const QString kPfxFilter = QStringLiteral("*.pfx");
const QString kPfxExtension = QStringLiteral("pfx");

// Each certificate row carries the store it was listed from and the certificate's
// SHA-256 fingerprint: two certificates may share a subject (a renewal keeps it),
// and the row must stand for its own one.
constexpr int kStoreRole = Qt::UserRole;
constexpr int kFingerprintRole = Qt::UserRole + 1;

// The pointer is taken by reference, so the global itself is set. A null pointer, whether never
// set or cleared by QPointer after the dialog was destroyed, gets a new dialog with the given
// owner; otherwise the existing dialog is returned unchanged.
template <typename Dialog>
Dialog *dialogInstance(QPointer<Dialog> &global, QWidget *owner)
{
    if (!global)
        global = new Dialog(owner);
    return global;
}

// show alone leaves an already open dialog where it is, possibly behind the main window; raise and
// activateWindow bring it to the front and give it the focus.
void showModeless(QWidget *dialog)
{
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

// Only the first selected row counts; callers read nullptr as "nothing chosen" and stop.
QTreeWidgetItem *selectedRow(QTreeWidget *list)
{
    const QList<QTreeWidgetItem *> rows = list->selectedItems();
    return rows.isEmpty() ? nullptr : rows.first();
}

// Makes the row's certificate the component's current one, in the store it was
// listed from.
void selectRowCertificate(TipwCertMgr *mgr, const QTreeWidgetItem *row)
{
    // The store is set before the fingerprint lookup, so the certificate is looked for in the
    // row's own store and not in whatever store the component last had.
    mgr->setCertStore(row->data(0, kStoreRole).toString());
    mgr->selectCertByFingerprint(row->data(0, kFingerprintRole).toByteArray());
}
} // namespace

// The form is built first and published in MainForm, then the dialogs, each owned by it. Its
// constructor bound references to these same globals, so the dialogs made here are the ones its
// menu opens later.
std::unique_ptr<TMainForm> createSigmoraWindows()
{
    // The file dialogs and prompts speak German, as the program's own texts do.
    qv::installGermanQtTexts();
    auto mainForm = std::make_unique<TMainForm>();
    MainForm = mainForm.get();
    dialogInstance(DFCreateCert, mainForm.get());
    dialogInstance(DFGenerateCSR, mainForm.get());
    dialogInstance(DFImportCSR, mainForm.get());
    dialogInstance(DFSignCSR, mainForm.get());
    return mainForm;
}

// m_dialogs holds references to the global pointers, not copies: a dialog that either side creates
// again is seen by the other.
TMainForm::TMainForm(QWidget *parent)
    : QMainWindow(parent),
      m_ui(std::make_unique<Ui::TMainForm>()),
      m_dialogs{DFCreateCert, DFGenerateCSR, DFImportCSR, DFSignCSR}
{
    m_ui->setupUi(this);
    // Mouse clicks arrive at a tree's viewport, not at the tree widget, so the filter goes there;
    // eventFilter compares against these same viewports.
    for (QTreeWidget *certs : {m_ui->lvUserCerts, m_ui->lvMachineCerts, m_ui->lvPFXCerts})
        certs->viewport()->installEventFilter(this);
    m_ui->lvCertInfo->header()->resizeSection(0, 150);
    m_ui->lvCertInfo->header()->setStretchLastSection(true);
    // The page is chosen before bindHandlers connects currentChanged, so this switch lists
    // nothing; a listing now would use ipwCertMgr1 before FormCreate has made it.
    m_ui->pgCertsAndKeys->setCurrentWidget(m_ui->tabUserStores);
    bindHandlers();
    FormCreate();
}

TMainForm::~TMainForm() = default;

// Returning in the line edit only clicks the button, so the guarded clicked connection still runs
// the load; that is why this one needs no guard of its own.
void TMainForm::bindHandlers()
{
    qv::connectGuarded(m_ui->DeleteCertificate1, &QAction::triggered, this, &TMainForm::DeleteCertificate1Click);
    qv::connectGuarded(m_ui->ImportCertificate1, &QAction::triggered, this, &TMainForm::ImportCertificate1Click);
    qv::connectGuarded(m_ui->ExportCertificate1, &QAction::triggered, this, &TMainForm::ExportCertificate1Click);
    qv::connectGuarded(m_ui->Refresh1, &QAction::triggered, this, &TMainForm::Refresh1Click);
    qv::connectGuarded(m_ui->Exit1, &QAction::triggered, this, &TMainForm::Exit1Click);
    qv::connectGuarded(m_ui->CreateSignCertificate1, &QAction::triggered, this,
                       &TMainForm::CreateSignCertificate1Click);
    qv::connectGuarded(m_ui->CreateKey1, &QAction::triggered, this, &TMainForm::CreateKey1Click);
    qv::connectGuarded(m_ui->GenerateCSR1, &QAction::triggered, this, &TMainForm::GenerateCSR1Click);
    qv::connectGuarded(m_ui->ImportSignedCSR1, &QAction::triggered, this, &TMainForm::ImportSignedCSR1Click);
    qv::connectGuarded(m_ui->SignCSR1, &QAction::triggered, this, &TMainForm::SignCSR1Click);
    qv::connectGuarded(m_ui->A1, &QAction::triggered, this, &TMainForm::A1Click);

    qv::connectGuarded(m_ui->pgCertsAndKeys, &QTabWidget::currentChanged, this, &TMainForm::pgCertsAndKeysChange);
    qv::connectGuarded(m_ui->tvUserStores, &QTreeWidget::currentItemChanged, this, &TMainForm::tvUserStoresChange);
    qv::connectGuarded(m_ui->tvMachineStores, &QTreeWidget::currentItemChanged, this,
                       &TMainForm::tvMachineStoresChange);
    qv::connectGuarded(m_ui->btnBrowsePFX, &QPushButton::clicked, this, &TMainForm::btnBrowsePFXClick);
    qv::connectGuarded(m_ui->btnLoadPFX, &QPushButton::clicked, this, &TMainForm::btnLoadPFXClick);
    // "Laden" is the window's default button.
    connect(m_ui->tPFXFile, &QLineEdit::returnPressed, m_ui->btnLoadPFX, &QPushButton::click);
}

// Each store tree gets one fixed root item. Listed stores become its children, and listStore
// ignores the root because it has no parent.
void TMainForm::FormCreate()
{
    ipwCertMgr1 = new TipwCertMgr(this);
    connect(ipwCertMgr1, &TipwCertMgr::OnCertList, this, &TMainForm::_ipwCertMgr1CertList);
    connect(ipwCertMgr1, &TipwCertMgr::OnKeyList, this, &TMainForm::_ipwCertMgr1KeyList);
    connect(ipwCertMgr1, &TipwCertMgr::OnStoreList, this, &TMainForm::_ipwCertMgr1StoreList);
    m_ui->tvUserStores->insertTopLevelItem(0, new QTreeWidgetItem({QStringLiteral("User Certificate Stores")}));
    m_ui->tvMachineStores->insertTopLevelItem(0, new QTreeWidgetItem({QStringLiteral("Machine Certificate Stores")}));
}

bool TMainForm::event(QEvent *event)
{
    // When the program becomes active again, the page in front is listed anew, so the lists show
    // what changed while the user was away.
    if (sigmora::isProgramActivation(this, event))
        qv::guarded([this] { FormActivate(); });
    // Menu items carry no tips; the status text stays until the next details are shown.
    if (event->type() == QEvent::StatusTip)
        return true;
    return QMainWindow::event(event);
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    // Acting on the release means the press has already changed the selection, so selectedRow
    // finds the row just clicked.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        if (watched == m_ui->lvUserCerts->viewport())
            qv::guarded([this] { lvUserCertsClick(); });
        else if (watched == m_ui->lvMachineCerts->viewport())
            qv::guarded([this] { lvMachineCertsClick(); });
        else if (watched == m_ui->lvPFXCerts->viewport())
            qv::guarded([this] { lvPFXCertsClick(); });
    }
    // The event is passed on to the base class, never consumed here, so the tree still handles the
    // click itself.
    return QMainWindow::eventFilter(watched, event);
}

// A dialog already destroyed is null in its QPointer and skipped; only dialogs owned by this
// window are hidden.
void TMainForm::closeEvent(QCloseEvent *event)
{
    // Closing the main window ends the program, the open dialogs with it.
    for (QWidget *dialog : std::initializer_list<QWidget *>{m_dialogs.createCert, m_dialogs.generateCsr,
                                                            m_dialogs.importCsr, m_dialogs.signCsr})
        if (dialog && dialog->parent() == this)
            dialog->hide();
    QMainWindow::closeEvent(event);
}

void TMainForm::FormActivate()
{
    pgCertsAndKeysChange();
}

bool TMainForm::pageInFront(const QWidget *page) const
{
    return m_ui->pgCertsAndKeys->currentWidget() == page;
}

void TMainForm::showPage(QWidget *page)
{
    // With the tab's signals blocked, currentChanged does not fire and pgCertsAndKeysChange does
    // not run; callers that want fresh lists call it, or Refresh1Click, themselves.
    const QSignalBlocker quiet(m_ui->pgCertsAndKeys);
    m_ui->pgCertsAndKeys->setCurrentWidget(page);
}

// The details are cleared on every page switch. On the keys page they are disabled because no
// certificate is shown there. The PFX page gets no branch: its list stays until the next load.
void TMainForm::pgCertsAndKeysChange()
{
    m_ui->lvCertInfo->clear();
    m_ui->lvCertInfo->setEnabled(true);
    if (pageInFront(m_ui->tabUserStores)) {
        relistStores(m_ui->tvUserStores, m_ui->lvUserCerts, &TipwCertMgr::ListCertificateStores);
    } else if (pageInFront(m_ui->tabMachineStores)) {
        // A user who may not create the machine's folder sees the page empty and why,
        // not an error box at every listing.
        try {
            relistStores(m_ui->tvMachineStores, m_ui->lvMachineCerts, &TipwCertMgr::ListMachineStores);
        } catch (const EIPWCore &error) {
            // Only a missing store folder is turned into a status message; every other error goes
            // on to the caller.
            if (error.code() != EIPWCore::StoreNotFound)
                throw;
            m_ui->spStatus->showMessage(QStringLiteral("Die Zertifikatspeicher der Maschine fehlen: ")
                                        + TipwCertMgr::machineStoresFolder());
        }
    } else if (pageInFront(m_ui->tabKeys)) {
        m_ui->lvCertInfo->setEnabled(false);
        m_ui->lvKeys->clear();
        // Keys are always listed with the user store type, whichever store page was used last.
        ipwCertMgr1->setCertStoreType(cstUser);
        ipwCertMgr1->ListKeys();
    }
}

// Taking the listing call as a member pointer lets one routine serve both store pages. The
// OnStoreList rows go to the tree of the page in front, so this must run with that page current,
// as pgCertsAndKeysChange ensures.
void TMainForm::relistStores(QTreeWidget *tree, QTreeWidget *certs, void (TipwCertMgr::*listStores)())
{
    // The store nodes go first: a selection change while they are removed may list a
    // store, and emptying the certificate list afterwards takes those rows away.
    QTreeWidgetItem *root = tree->topLevelItem(0);
    qDeleteAll(root->takeChildren());
    certs->clear();
    (ipwCertMgr1->*listStores)();
    // Expanded after listing, so the newly added store nodes are shown.
    tree->expandRecursively(tree->indexFromItem(root));
}

void TMainForm::_ipwCertMgr1StoreList(const QString &CertStore)
{
    // On the PFX and keys pages there is no store tree and the store name is dropped.
    QTreeWidget *tree = pageInFront(m_ui->tabUserStores)      ? m_ui->tvUserStores
                        : pageInFront(m_ui->tabMachineStores) ? m_ui->tvMachineStores
                                                              : nullptr;
    if (tree)
        tree->topLevelItem(0)->addChild(new QTreeWidgetItem({CertStore}));
}

void TMainForm::tvUserStoresChange()
{
    listStore(cstUser, m_ui->tvUserStores, m_ui->lvUserCerts);
}

void TMainForm::tvMachineStoresChange()
{
    listStore(cstMachine, m_ui->tvMachineStores, m_ui->lvMachineCerts);
}

// With no current item, or the root selected, the list stays empty. The type is set before the
// store name, and ListStoreCertificates then fills certs through OnCertList on the page in front.
void TMainForm::listStore(int storeType, QTreeWidget *tree, QTreeWidget *certs)
{
    certs->clear();
    QTreeWidgetItem *node = tree->currentItem();
    if (!node || !node->parent())
        return;
    ipwCertMgr1->setCertStoreType(storeType);
    ipwCertMgr1->setCertStore(node->text(0));
    ipwCertMgr1->ListStoreCertificates();
    // The first row gets the focus, not the selection: details come with a click.
    if (certs->topLevelItemCount() > 0)
        certs->selectionModel()->setCurrentIndex(certs->model()->index(0, 0), QItemSelectionModel::NoUpdate);
}

// Issuer, serial number and the private-key flag are not used here; ShowCertInfo reads them later
// from the component.
void TMainForm::_ipwCertMgr1CertList(const QString &CertSubject, const QByteArray &CertEncoded, const QString &,
                                     const QString &, bool)
{
    QTreeWidget *certs = pageInFront(m_ui->tabUserStores)      ? m_ui->lvUserCerts
                         : pageInFront(m_ui->tabMachineStores) ? m_ui->lvMachineCerts
                         : pageInFront(m_ui->tabPFXStores)     ? m_ui->lvPFXCerts
                                                               : nullptr;
    if (!certs)
        return;
    auto *row = new QTreeWidgetItem({CertSubject});
    // CertStore is read as the row arrives: a store name from listStore, or the PFX path from
    // btnLoadPFXClick, so each row remembers its source even after the component or the field
    // moves on.
    row->setData(0, kStoreRole, ipwCertMgr1->CertStore());
    row->setData(0, kFingerprintRole, QSslCertificate(CertEncoded, QSsl::Pem).digest(QCryptographicHash::Sha256));
    certs->addTopLevelItem(row);
}

void TMainForm::_ipwCertMgr1KeyList(const QString &KeyContainer, int KeyType, const QString &AlgId, int KeyLen)
{
    // The columns run container, key type text, length, algorithm: length comes before algorithm,
    // unlike the order of the arguments.
    m_ui->lvKeys->addTopLevelItem(
        new QTreeWidgetItem({KeyContainer, sigmora::keyTypeText(KeyType), QString::number(KeyLen), AlgId}));
}

void TMainForm::lvUserCertsClick()
{
    showSelectedStoreCert(cstUser, m_ui->lvUserCerts);
}

void TMainForm::lvMachineCertsClick()
{
    showSelectedStoreCert(cstMachine, m_ui->lvMachineCerts);
}

// The store type comes from the page, the store and certificate from the row. With no selected row
// the shown details stay as they were.
void TMainForm::showSelectedStoreCert(int storeType, QTreeWidget *certs)
{
    const QTreeWidgetItem *row = selectedRow(certs);
    if (!row)
        return;
    ipwCertMgr1->setCertStoreType(storeType);
    selectRowCertificate(ipwCertMgr1, row);
    ShowCertInfo();
}

void TMainForm::lvPFXCertsClick()
{
    const QTreeWidgetItem *row = selectedRow(m_ui->lvPFXCerts);
    if (!row)
        return;
    // The row's certificate in the file it was listed from, opened with the password
    // of that load, whatever another page chose meanwhile.
    ipwCertMgr1->setCertStoreType(cstPFXFile);
    ipwCertMgr1->setCertStorePassword(m_pfxPassword);
    selectRowCertificate(ipwCertMgr1, row);
    ShowCertInfo();
}

void TMainForm::ShowCertInfo()
{
    // Cleared first, so a private-key note of an earlier certificate does not remain when this one
    // has no key.
    m_ui->spStatus->showMessage(QString());
    m_ui->lvCertInfo->clear();
    for (const auto &[field, value] : sigmora::certificateDetails(*ipwCertMgr1)) {
        auto *row = new QTreeWidgetItem({field, value});
        row->setToolTip(1, value); // the public key is longer than any window is wide
        m_ui->lvCertInfo->addTopLevelItem(row);
    }
    // There are three outcomes: a usable key, a key with the reason it cannot be read, or, with no
    // key, an empty status line.
    if (ipwCertMgr1->CertPrivateKeyAvailable())
        m_ui->spStatus->showMessage(
            QStringLiteral("* Sie haben einen Private-Key, der diesem Zertifikat zugeordnet ist."));
    else if (const QString why = ipwCertMgr1->CertPrivateKeyUnreadable(); !why.isEmpty())
        m_ui->spStatus->showMessage(
            QStringLiteral("* Zu diesem Zertifikat gehört ein Private-Key, der nicht gelesen werden kann: ") + why);
}

// m_dlgOpenFileName is also set by dlgOpenToExport, so after an export the load dialog proposes
// the exported file. A cancelled dialog remembers nothing.
bool TMainForm::dlgOpenToLoad(QString &fileName)
{
    // The file chosen last, in its folder; the user's home at first.
    const QFileInfo last(m_dlgOpenFileName);
    QString chosen = last.fileName();
    const QString folder = m_dlgOpenFileName.isEmpty() ? QDir::homePath() : last.absolutePath();
    if (!qv::fileDialog(qv::FileDialogMode::Open, QString(), folder, kPfxFilter, chosen))
        return false;
    // An existing file without an extension is taken as it is.
    m_dlgOpenFileName = chosen;
    fileName = chosen;
    return true;
}

// m_lastExportFolder is not set here but only after a finished export, so a cancel at the password
// prompt keeps the folder of the previous export.
bool TMainForm::dlgOpenToExport(const QString &subject, QString &fileName)
{
    QString chosen = sigmora::exportFileName(subject, kPfxExtension);
    const QString folder = m_lastExportFolder.isEmpty() ? QDir::homePath() : m_lastExportFolder;
    if (!qv::fileDialog(qv::FileDialogMode::Save, QString(), folder, kPfxFilter, chosen))
        return false;
    // The dialog hands back a pattern typed as the name ("*.pfx") as if it were one.
    if (sigmora::hasWildcard(QFileInfo(chosen).fileName())) {
        sigmora::notice(QStringLiteral("Der Dateiname darf weder '*' noch '?' enthalten: ")
                            + QFileInfo(chosen).fileName(),
                        kHinweis);
        return false;
    }
    // target differs from chosen only when an extension was added; for that other name, the
    // replace question below is asked here.
    const QString target = sigmora::withDefaultExtension(chosen, kPfxExtension);
    // The save dialog asked only about the name as typed; with the extension added it is
    // another file, which is replaced only when the user says so.
    if (target != chosen && QFileInfo::exists(target)
        && qv::messageBox(QStringLiteral("Die Datei '") + target
                              + QStringLiteral("' existiert bereits. Möchten Sie sie ersetzen?"),
                          QStringLiteral("Bestätigen"), qv::MsgIcon::Question, qv::MsgButtons::YesNo)
               != qv::MsgResult::Yes)
        return false;
    // Checked before the password is asked for nothing.
    const QFileInfo targetFolder(QFileInfo(target).absolutePath());
    if (!targetFolder.isDir() || !targetFolder.isWritable()) {
        sigmora::notice(QStringLiteral("In den Ordner '") + targetFolder.filePath()
                            + QStringLiteral("' kann nicht geschrieben werden; bitte wählen Sie einen anderen."),
                        kHinweis);
        return false;
    }
    m_dlgOpenFileName = target;
    fileName = target;
    return true;
}

void TMainForm::btnBrowsePFXClick()
{
    QString fileName;
    if (dlgOpenToLoad(fileName))
        m_ui->tPFXFile->setText(fileName);
}

// When the field is empty, Browse runs first, so one click can both choose and load the file.
void TMainForm::btnLoadPFXClick()
{
    if (m_ui->tPFXFile->text().isEmpty())
        btnBrowsePFXClick();
    m_ui->lvPFXCerts->clear();
    ipwCertMgr1->setCertStoreType(cstPFXFile);
    QString password;
    if (!qv::inputQuery(QStringLiteral("PFX File Passwort"),
                        QStringLiteral("Bitte geben Sie das Passwort für die PFX-Datei ein:"), password, true))
        password.clear();
    // Kept for later clicks on PFX rows and for the import, which must open the file with this
    // password even after other pages changed the component's.
    m_pfxPassword = password;
    ipwCertMgr1->setCertStorePassword(password);
    ipwCertMgr1->setCertStore(m_ui->tPFXFile->text());
    ipwCertMgr1->ListStoreCertificates();
}

void TMainForm::A1Click()
{
    sigmora::notice(QStringLiteral("Quorvalis®-Zertifikat-Manager"), QStringLiteral("Information"));
}

// ------------------------------------------------------------ operations

void TMainForm::selectStoreCert(int storeType, QTreeWidget *certs)
{
    ipwCertMgr1->setCertStoreType(storeType);
    const QTreeWidgetItem *row = selectedRow(certs);
    if (row)
        selectRowCertificate(ipwCertMgr1, row);
}

// After Reset, CertSubject tells whether a selected row on a store page gave a certificate. On the
// PFX and keys pages nothing is selected here and the notice follows.
bool TMainForm::SelectCert()
{
    ipwCertMgr1->Reset();
    if (pageInFront(m_ui->tabUserStores))
        selectStoreCert(cstUser, m_ui->lvUserCerts);
    else if (pageInFront(m_ui->tabMachineStores))
        selectStoreCert(cstMachine, m_ui->lvMachineCerts);
    if (ipwCertMgr1->CertSubject().isEmpty()) {
        sigmora::notice(QStringLiteral("Bitte wählen Sie zuerst ein Zertifikat im 'Store' Benutzer oder Maschine aus."),
                        kHinweis);
        return false;
    }
    return true;
}

void TMainForm::DeleteCertificate1Click()
{
    if (!SelectCert())
        return;
    // Several certificates of one subject (a renewal keeps it) are told apart.
    QTreeWidget *certs = pageInFront(m_ui->tabUserStores) ? m_ui->lvUserCerts : m_ui->lvMachineCerts;
    const QString subject = ipwCertMgr1->CertSubject();
    const QString question =
        sigmora::deleteQuestion(subject, ipwCertMgr1->CertSerialNumber(), ipwCertMgr1->CertExpirationDate(),
                                certs->findItems(subject, Qt::MatchExactly).size() > 1);
    if (qv::messageBox(question, QStringLiteral("Bestätigen"), qv::MsgIcon::Question, qv::MsgButtons::YesNo)
        == qv::MsgResult::Yes)
        ipwCertMgr1->DeleteCertificate();
    // The store is listed again whether or not the user confirmed.
    if (pageInFront(m_ui->tabUserStores))
        tvUserStoresChange();
    else if (pageInFront(m_ui->tabMachineStores))
        tvMachineStoresChange();
}

void TMainForm::ImportCertificate1Click()
{
    const QTreeWidgetItem *row = selectedRow(m_ui->lvPFXCerts);
    // Without the PFX page in front and a row selected there, the page is only shown, without
    // listing, so the user can choose.
    if (!pageInFront(m_ui->tabPFXStores) || !row) {
        sigmora::notice(QStringLiteral("Bitte wählen Sie zuerst ein Zertifikat in einer PFX-Datei aus."), kHinweis);
        showPage(m_ui->tabPFXStores);
        return;
    }
    ipwCertMgr1->setCertStoreType(cstUser);
    ipwCertMgr1->setCertStore(QStringLiteral("MY"));
    // The row's subject is imported from the file named in the field into the user's MY store,
    // opened with the password of the last load.
    ipwCertMgr1->ImportCertificate(m_ui->tPFXFile->text(), m_pfxPassword, row->text(0));
    showPage(m_ui->tabUserStores);
    Refresh1Click();
}

void TMainForm::ExportCertificate1Click()
{
    if (!SelectCert())
        return;
    // Refused before anything is asked: a file without its key would look complete.
    if (const QString why = ipwCertMgr1->CertPrivateKeyUnreadable(); !why.isEmpty()) {
        sigmora::notice(QStringLiteral("Zertifikat kann nicht exportiert werden: sein Private-Key kann nicht gelesen "
                                       "werden (")
                            + why + QStringLiteral(")."),
                        kHinweis);
        return;
    }
    QString fileName;
    if (!dlgOpenToExport(ipwCertMgr1->CertSubject(), fileName))
        return;
    QString password;
    if (!qv::inputQuery(QStringLiteral("Zertifikat exportieren "),
                        QStringLiteral(" Bitte geben Sie ein Passwort für die PFX-Datei ein:"), password, true))
        password.clear();
    // Emptiness is checked after throughCodePage, on the value that is really used.
    password = sigmora::throughCodePage(password);
    if (password.isEmpty()) {
        sigmora::notice(QStringLiteral("Zertifikat kann nicht ohne Passwort exportiert werden."), kHinweis);
        return;
    }
    ipwCertMgr1->ExportCertificate(fileName, password);
    m_lastExportFolder = QFileInfo(fileName).absolutePath();
    sigmora::notice(QStringLiteral("Zertifikat exportiert nach: ") + fileName, QStringLiteral("Info"));
}

void TMainForm::Refresh1Click()
{
    pgCertsAndKeysChange();
}

void TMainForm::Exit1Click()
{
    close();
}

void TMainForm::CreateKey1Click()
{
    QString name;
    if (!qv::inputQuery(QStringLiteral("Erzeuge Key"), QStringLiteral("Bitte geben Sie den Key-Name ein:"), name))
        name.clear();
    name = sigmora::throughCodePage(name);
    // A cancelled or empty name creates no key, but the keys page is still shown and listed;
    // showPage is silent, so the listing is called explicitly.
    if (!name.isEmpty())
        ipwCertMgr1->CreateKey(name);
    showPage(m_ui->tabKeys);
    pgCertsAndKeysChange();
}

void TMainForm::CreateSignCertificate1Click()
{
    TDFCreateCert *dialog = dialogInstance(m_dialogs.createCert, this);
    // The dialog is put into self-signed mode on every open, even when it is already showing.
    dialog->chooseSelfSigned();
    showModeless(dialog);
    showPage(m_ui->tabUserStores);
}

void TMainForm::GenerateCSR1Click()
{
    showModeless(dialogInstance(m_dialogs.generateCsr, this));
}

void TMainForm::ImportSignedCSR1Click()
{
    showModeless(dialogInstance(m_dialogs.importCsr, this));
    showPage(m_ui->tabUserStores);
    // showPage lists nothing, so the user stores are listed here explicitly.
    Refresh1Click();
}

void TMainForm::SignCSR1Click()
{
    showModeless(dialogInstance(m_dialogs.signCsr, this));
}
