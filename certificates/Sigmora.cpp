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

#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QMouseEvent>
#include <QSslCertificate>

using sigmora::notice;
using sigmora::runHandler;

QPointer<TMainForm> MainForm;

namespace {

const QString kHinweis = QStringLiteral("Hinweis");
const QString kPfxFilter = QStringLiteral("*.pfx");
const QString kPfxExtension = QStringLiteral("pfx");

// Each certificate row carries the store it was listed from and the certificate's
// SHA-256 fingerprint: two certificates may share a subject (a renewal keeps it),
// and the row must stand for its own one.
constexpr int kStoreRole = Qt::UserRole;
constexpr int kFingerprintRole = Qt::UserRole + 1;

template <typename Dialog>
Dialog *dialogInstance(QPointer<Dialog> &global, QWidget *owner)
{
    if (!global)
        global = new Dialog(owner);
    return global;
}

void showModeless(QWidget *dialog)
{
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

QTreeWidgetItem *selectedRow(QTreeWidget *list)
{
    const QList<QTreeWidgetItem *> rows = list->selectedItems();
    return rows.isEmpty() ? nullptr : rows.first();
}

// Makes the row's certificate the component's current one, in the store it was
// listed from.
void selectRowCertificate(TipwCertMgr *mgr, const QTreeWidgetItem *row)
{
    mgr->setCertStore(row->data(0, kStoreRole).toString());
    mgr->selectCertByFingerprint(row->data(0, kFingerprintRole).toByteArray());
}

} // namespace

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

TMainForm::TMainForm(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TMainForm>())
{
    ui->setupUi(this);
    for (QTreeWidget *certs : {ui->lvUserCerts, ui->lvMachineCerts, ui->lvPFXCerts})
        certs->viewport()->installEventFilter(this);
    ui->lvCertInfo->header()->resizeSection(0, 150);
    ui->lvCertInfo->header()->setStretchLastSection(true);
    ui->pgCertsAndKeys->setCurrentWidget(ui->tabUserStores);
    bindHandlers();
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::bindHandlers()
{
    auto bind = [this](QAction *action, void (TMainForm::*handler)()) {
        connect(action, &QAction::triggered, this, [this, handler] { runHandler([&] { (this->*handler)(); }); });
    };
    bind(ui->DeleteCertificate1, &TMainForm::DeleteCertificate1Click);
    bind(ui->ImportCertificate1, &TMainForm::ImportCertificate1Click);
    bind(ui->ExportCertificate1, &TMainForm::ExportCertificate1Click);
    bind(ui->Refresh1, &TMainForm::Refresh1Click);
    bind(ui->Exit1, &TMainForm::Exit1Click);
    bind(ui->CreateSignCertificate1, &TMainForm::CreateSignCertificate1Click);
    bind(ui->CreateKey1, &TMainForm::CreateKey1Click);
    bind(ui->GenerateCSR1, &TMainForm::GenerateCSR1Click);
    bind(ui->ImportSignedCSR1, &TMainForm::ImportSignedCSR1Click);
    bind(ui->SignCSR1, &TMainForm::SignCSR1Click);
    bind(ui->A1, &TMainForm::A1Click);

    connect(ui->pgCertsAndKeys, &QTabWidget::currentChanged, this,
            [this] { runHandler([this] { pgCertsAndKeysChange(); }); });
    connect(ui->tvUserStores, &QTreeWidget::currentItemChanged, this,
            [this] { runHandler([this] { tvUserStoresChange(); }); });
    connect(ui->tvMachineStores, &QTreeWidget::currentItemChanged, this,
            [this] { runHandler([this] { tvMachineStoresChange(); }); });
    connect(ui->btnBrowsePFX, &QPushButton::clicked, this, [this] { runHandler([this] { btnBrowsePFXClick(); }); });
    connect(ui->btnLoadPFX, &QPushButton::clicked, this, [this] { runHandler([this] { btnLoadPFXClick(); }); });
    // "Laden" is the window's default button.
    connect(ui->tPFXFile, &QLineEdit::returnPressed, ui->btnLoadPFX, &QPushButton::click);
}

void TMainForm::FormCreate()
{
    ipwCertMgr1 = new TipwCertMgr(this);
    connect(ipwCertMgr1, &TipwCertMgr::OnCertList, this, &TMainForm::_ipwCertMgr1CertList);
    connect(ipwCertMgr1, &TipwCertMgr::OnKeyList, this, &TMainForm::_ipwCertMgr1KeyList);
    connect(ipwCertMgr1, &TipwCertMgr::OnStoreList, this, &TMainForm::_ipwCertMgr1StoreList);
    ui->tvUserStores->insertTopLevelItem(0, new QTreeWidgetItem({QStringLiteral("User Certificate Stores")}));
    ui->tvMachineStores->insertTopLevelItem(0, new QTreeWidgetItem({QStringLiteral("Machine Certificate Stores")}));
}

bool TMainForm::event(QEvent *event)
{
    if (sigmora::isProgramActivation(this, event))
        runHandler([this] { FormActivate(); });
    // Menu items carry no tips; the status text stays until the next details are shown.
    if (event->type() == QEvent::StatusTip)
        return true;
    return QMainWindow::event(event);
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        if (watched == ui->lvUserCerts->viewport())
            runHandler([this] { lvUserCertsClick(); });
        else if (watched == ui->lvMachineCerts->viewport())
            runHandler([this] { lvMachineCertsClick(); });
        else if (watched == ui->lvPFXCerts->viewport())
            runHandler([this] { lvPFXCertsClick(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    // Closing the main window ends the program, the open dialogs with it.
    for (QWidget *dialog : std::initializer_list<QWidget *>{DFCreateCert, DFGenerateCSR, DFImportCSR, DFSignCSR})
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
    return ui->pgCertsAndKeys->currentWidget() == page;
}

void TMainForm::showPage(QWidget *page)
{
    const QSignalBlocker quiet(ui->pgCertsAndKeys);
    ui->pgCertsAndKeys->setCurrentWidget(page);
}

void TMainForm::pgCertsAndKeysChange()
{
    ui->lvCertInfo->clear();
    ui->lvCertInfo->setEnabled(true);
    if (pageInFront(ui->tabUserStores)) {
        relistStores(ui->tvUserStores, ui->lvUserCerts, &TipwCertMgr::ListCertificateStores);
    } else if (pageInFront(ui->tabMachineStores)) {
        relistStores(ui->tvMachineStores, ui->lvMachineCerts, &TipwCertMgr::ListMachineStores);
    } else if (pageInFront(ui->tabKeys)) {
        ui->lvCertInfo->setEnabled(false);
        ui->lvKeys->clear();
        ipwCertMgr1->setCertStoreType(cstUser);
        ipwCertMgr1->ListKeys();
    }
}

void TMainForm::relistStores(QTreeWidget *tree, QTreeWidget *certs, void (TipwCertMgr::*listStores)())
{
    // The store nodes go first: a selection change while they are removed may list a
    // store, and emptying the certificate list afterwards takes those rows away.
    QTreeWidgetItem *root = tree->topLevelItem(0);
    qDeleteAll(root->takeChildren());
    certs->clear();
    (ipwCertMgr1->*listStores)();
    tree->expandRecursively(tree->indexFromItem(root));
}

void TMainForm::_ipwCertMgr1StoreList(const QString &CertStore)
{
    QTreeWidget *tree = pageInFront(ui->tabUserStores) ? ui->tvUserStores
                        : pageInFront(ui->tabMachineStores) ? ui->tvMachineStores
                                                            : nullptr;
    if (tree)
        tree->topLevelItem(0)->addChild(new QTreeWidgetItem({CertStore}));
}

void TMainForm::tvUserStoresChange()
{
    listStore(cstUser, ui->tvUserStores, ui->lvUserCerts);
}

void TMainForm::tvMachineStoresChange()
{
    listStore(cstMachine, ui->tvMachineStores, ui->lvMachineCerts);
}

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

void TMainForm::_ipwCertMgr1CertList(const QString &CertSubject, const QByteArray &CertEncoded, const QString &,
                                     const QString &, bool)
{
    QTreeWidget *certs = pageInFront(ui->tabUserStores)      ? ui->lvUserCerts
                         : pageInFront(ui->tabMachineStores) ? ui->lvMachineCerts
                         : pageInFront(ui->tabPFXStores)     ? ui->lvPFXCerts
                                                             : nullptr;
    if (!certs)
        return;
    auto *row = new QTreeWidgetItem({CertSubject});
    row->setData(0, kStoreRole, ipwCertMgr1->CertStore());
    row->setData(0, kFingerprintRole,
                 QSslCertificate(CertEncoded, QSsl::Pem).digest(QCryptographicHash::Sha256));
    certs->addTopLevelItem(row);
}

void TMainForm::_ipwCertMgr1KeyList(const QString &KeyContainer, int KeyType, const QString &AlgId, int KeyLen)
{
    ui->lvKeys->addTopLevelItem(
        new QTreeWidgetItem({KeyContainer, sigmora::keyTypeText(KeyType), QString::number(KeyLen), AlgId}));
}

void TMainForm::lvUserCertsClick()
{
    showSelectedStoreCert(cstUser, ui->lvUserCerts);
}

void TMainForm::lvMachineCertsClick()
{
    showSelectedStoreCert(cstMachine, ui->lvMachineCerts);
}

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
    const QTreeWidgetItem *row = selectedRow(ui->lvPFXCerts);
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
    ui->spStatus->showMessage(QString());
    ui->lvCertInfo->clear();
    for (const auto &[field, value] : sigmora::certificateDetails(*ipwCertMgr1)) {
        auto *row = new QTreeWidgetItem({field, value});
        row->setToolTip(1, value); // the public key is longer than any window is wide
        ui->lvCertInfo->addTopLevelItem(row);
    }
    if (ipwCertMgr1->CertPrivateKeyAvailable())
        ui->spStatus->showMessage(QStringLiteral("* Sie haben einen Private-Key, der diesem Zertifikat zugeordnet ist."));
}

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

bool TMainForm::dlgOpenToExport(const QString &subject, QString &fileName)
{
    QString chosen = sigmora::exportFileName(subject, kPfxExtension);
    const QString folder = m_lastExportFolder.isEmpty() ? QDir::homePath() : m_lastExportFolder;
    if (!qv::fileDialog(qv::FileDialogMode::Save, QString(), folder, kPfxFilter, chosen))
        return false;
    // The dialog hands back a pattern typed as the name ("*.pfx") as if it were one.
    if (sigmora::hasWildcard(QFileInfo(chosen).fileName())) {
        notice(QStringLiteral("Der Dateiname darf weder '*' noch '?' enthalten: ") + QFileInfo(chosen).fileName(),
               kHinweis);
        return false;
    }
    m_dlgOpenFileName = sigmora::withDefaultExtension(chosen, kPfxExtension);
    fileName = m_dlgOpenFileName;
    return true;
}

void TMainForm::btnBrowsePFXClick()
{
    QString fileName;
    if (dlgOpenToLoad(fileName))
        ui->tPFXFile->setText(fileName);
}

void TMainForm::btnLoadPFXClick()
{
    if (ui->tPFXFile->text().isEmpty())
        btnBrowsePFXClick();
    ui->lvPFXCerts->clear();
    ipwCertMgr1->setCertStoreType(cstPFXFile);
    QString password;
    if (!qv::inputQuery(QStringLiteral("PFX File Passwort"),
                        QStringLiteral("Bitte geben Sie das Passwort für die PFX-Datei ein:"), password, true))
        password.clear();
    m_pfxPassword = password;
    ipwCertMgr1->setCertStorePassword(password);
    ipwCertMgr1->setCertStore(ui->tPFXFile->text());
    ipwCertMgr1->ListStoreCertificates();
}

void TMainForm::A1Click()
{
    notice(QStringLiteral("Quorvalis®-Zertifikat-Manager"), QStringLiteral("Information"));
}

// ------------------------------------------------------------ operations

void TMainForm::selectStoreCert(int storeType, QTreeWidget *certs)
{
    ipwCertMgr1->setCertStoreType(storeType);
    const QTreeWidgetItem *row = selectedRow(certs);
    if (row)
        selectRowCertificate(ipwCertMgr1, row);
}

bool TMainForm::SelectCert()
{
    ipwCertMgr1->Reset();
    if (pageInFront(ui->tabUserStores))
        selectStoreCert(cstUser, ui->lvUserCerts);
    else if (pageInFront(ui->tabMachineStores))
        selectStoreCert(cstMachine, ui->lvMachineCerts);
    if (ipwCertMgr1->CertSubject().isEmpty()) {
        notice(QStringLiteral("Bitte wählen Sie zuerst ein Zertifikat im 'Store' Benutzer oder Maschine aus."), kHinweis);
        return false;
    }
    return true;
}

void TMainForm::DeleteCertificate1Click()
{
    if (!SelectCert())
        return;
    const QString question = QStringLiteral("Möchten Sie das Zertifikat mit 'Subject' wirklich löschen: ")
                             + ipwCertMgr1->CertSubject() + QStringLiteral("?");
    if (qv::messageBox(question, QStringLiteral("Bestätigen"), qv::MsgIcon::Question, qv::MsgButtons::YesNo)
        == qv::MsgResult::Yes)
        ipwCertMgr1->DeleteCertificate();
    if (pageInFront(ui->tabUserStores))
        tvUserStoresChange();
    else if (pageInFront(ui->tabMachineStores))
        tvMachineStoresChange();
}

void TMainForm::ImportCertificate1Click()
{
    const QTreeWidgetItem *row = selectedRow(ui->lvPFXCerts);
    if (!pageInFront(ui->tabPFXStores) || !row) {
        notice(QStringLiteral("Bitte wählen Sie zuerst ein Zertifikat in einer PFX-Datei aus."), kHinweis);
        showPage(ui->tabPFXStores);
        return;
    }
    ipwCertMgr1->setCertStoreType(cstUser);
    ipwCertMgr1->setCertStore(QStringLiteral("MY"));
    ipwCertMgr1->ImportCertificate(ui->tPFXFile->text(), m_pfxPassword, row->text(0));
    showPage(ui->tabUserStores);
    Refresh1Click();
}

void TMainForm::ExportCertificate1Click()
{
    if (!SelectCert())
        return;
    QString fileName;
    if (!dlgOpenToExport(ipwCertMgr1->CertSubject(), fileName))
        return;
    QString password;
    if (!qv::inputQuery(QStringLiteral("Zertifikat exportieren "),
                        QStringLiteral(" Bitte geben Sie ein Passwort für die PFX-Datei ein:"), password, true))
        password.clear();
    password = sigmora::throughCodePage(password);
    if (password.isEmpty()) {
        notice(QStringLiteral("Zertifikat kann nicht ohne Passwort exportiert werden."), kHinweis);
        return;
    }
    ipwCertMgr1->ExportCertificate(fileName, password);
    m_lastExportFolder = QFileInfo(fileName).absolutePath();
    notice(QStringLiteral("Zertifikat exportiert nach: ") + fileName, QStringLiteral("Info"));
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
    if (!name.isEmpty())
        ipwCertMgr1->CreateKey(name);
    showPage(ui->tabKeys);
    pgCertsAndKeysChange();
}

void TMainForm::CreateSignCertificate1Click()
{
    TDFCreateCert *dialog = dialogInstance(DFCreateCert, this);
    dialog->chooseSelfSigned();
    showModeless(dialog);
    showPage(ui->tabUserStores);
}

void TMainForm::GenerateCSR1Click()
{
    showModeless(dialogInstance(DFGenerateCSR, this));
}

void TMainForm::ImportSignedCSR1Click()
{
    showModeless(dialogInstance(DFImportCSR, this));
    showPage(ui->tabUserStores);
    Refresh1Click();
}

void TMainForm::SignCSR1Click()
{
    showModeless(dialogInstance(DFSignCSR, this));
}
