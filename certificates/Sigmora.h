#pragma once

// TMainForm: Sigmora's main window. It browses the user's and the machine's
// certificate stores, PFX files and key containers, shows a certificate's details
// and carries the menu of the certificate and key operations and the dialogs.

#include <QMainWindow>
#include <QPointer>

#include <memory>

class QTreeWidget;
class TipwCertMgr;
class TDFCreateCert;
class TDFGenerateCSR;
class TDFImportCSR;
class TDFSignCSR;

namespace Ui {
class TMainForm;
}

class TMainForm : public QMainWindow
{
    Q_OBJECT
public:
    explicit TMainForm(QWidget *parent = nullptr);
    ~TMainForm() override;

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void pgCertsAndKeysChange();
    void tvUserStoresChange();
    void tvMachineStoresChange();
    void btnBrowsePFXClick();
    void btnLoadPFXClick();
    void A1Click();

    // The certificate and key operations of the menu.
    void DeleteCertificate1Click();
    void ImportCertificate1Click();
    void ExportCertificate1Click();
    void Refresh1Click();
    void Exit1Click();
    void CreateKey1Click();
    void CreateSignCertificate1Click();
    void GenerateCSR1Click();
    void ImportSignedCSR1Click();
    void SignCSR1Click();

private:
    // Where the four dialogs are found; an opener creates its dialog there again when
    // there is none.
    struct Dialogs
    {
        QPointer<TDFCreateCert> &createCert;
        QPointer<TDFGenerateCSR> &generateCsr;
        QPointer<TDFImportCSR> &importCsr;
        QPointer<TDFSignCSR> &signCsr;
    };

    void FormCreate();
    void FormActivate();
    void lvUserCertsClick();
    void lvMachineCertsClick();
    void lvPFXCertsClick();
    void ShowCertInfo();
    bool SelectCert();
    void _ipwCertMgr1StoreList(const QString &CertStore);
    void _ipwCertMgr1CertList(const QString &CertSubject, const QByteArray &CertEncoded, const QString &CertIssuer,
                              const QString &CertSerialNumber, bool HasPrivateKey);
    void _ipwCertMgr1KeyList(const QString &KeyContainer, int KeyType, const QString &AlgId, int KeyLen);

    void bindHandlers();
    bool pageInFront(const QWidget *page) const;
    // Brings a page to the front as code does it: without re-listing.
    void showPage(QWidget *page);
    void relistStores(QTreeWidget *tree, QTreeWidget *certs, void (TipwCertMgr::*listStores)());
    void listStore(int storeType, QTreeWidget *tree, QTreeWidget *certs);
    void showSelectedStoreCert(int storeType, QTreeWidget *certs);
    void selectStoreCert(int storeType, QTreeWidget *certs);
    // dlgOpen, true with the chosen name: to load, it proposes the file chosen last;
    // to export, "<CN>.pfx" in the folder of the last export (the home at first).
    bool dlgOpenToLoad(QString &fileName);
    bool dlgOpenToExport(const QString &subject, QString &fileName);

    std::unique_ptr<Ui::TMainForm> m_ui;
    Dialogs m_dialogs;
    TipwCertMgr *ipwCertMgr1 = nullptr;
    QString m_pfxPassword; // typed at the last PFX load; memory only
    QString m_dlgOpenFileName;
    QString m_lastExportFolder;
};

// The program's main window and, beside it, its four dialogs (created hidden and
// owned by it), as the program's start makes them.
extern QPointer<TMainForm> MainForm;
std::unique_ptr<TMainForm> createSigmoraWindows();
