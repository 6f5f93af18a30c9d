#include "dcreatecert.h"
#include "ui_dcreatecert.h"

#include "certchecks.h"
#include "certmgr.h"

QPointer<TDFCreateCert> DFCreateCert;

TDFCreateCert::TDFCreateCert(QWidget *parent) : SigmoraDialog(parent), ui(std::make_unique<Ui::TDFCreateCert>())
{
    ui->setupUi(this);
    connect(ui->bOK, &QPushButton::clicked, this, [this] { sigmora::runHandler([this] { bOKClick(); }); });
    connect(ui->bCancel, &QPushButton::clicked, this, [this] { sigmora::runHandler([this] { bCancelClick(); }); });
    FormCreate();
}

TDFCreateCert::~TDFCreateCert() = default;

void TDFCreateCert::FormCreate()
{
    ipwCertMgr1 = new TipwCertMgr(this);
    connect(ipwCertMgr1, &TipwCertMgr::OnCertList, this, &TDFCreateCert::_ipwCertMgr1CertList);
}

void TDFCreateCert::chooseSelfSigned()
{
    ui->rbSelfSigned->setChecked(true);
}

void TDFCreateCert::FormActivate()
{
    ui->tSerialNumber->setText(sigmora::nextSerial(ui->tSerialNumber->text()));
    // No issuer is preselected: a signed certificate needs the user's own choice.
    sigmora::relistChoices(ui->cbIssuer, [this] {
        ipwCertMgr1->setCertStore(QStringLiteral("MY"));
        ipwCertMgr1->ListStoreCertificates();
    }, false);
}

void TDFCreateCert::_ipwCertMgr1CertList(const QString &CertSubject, const QByteArray &, const QString &,
                                         const QString &, bool HasPrivateKey)
{
    if (HasPrivateKey)
        ui->cbIssuer->addItem(CertSubject);
}

void TDFCreateCert::bOKClick()
{
    const QString subject = ui->tSubject->text();
    if (!sigmora::subjectStartsWithCN(subject)) {
        sigmora::notice(QStringLiteral("Zertifikat Subject muss beginnen mit 'CN='"), QStringLiteral("Hinweis"));
        return;
    }
    const qint32 serial = sigmora::serialForCertificate(ui->tSerialNumber->text());
    if (ui->rbSelfSigned->isChecked()) {
        // A self-signed certificate is its own issuer.
        if (!sigmora::serialIsFree(ui->tSerialNumber, subject))
            return;
        ipwCertMgr1->CreateCertificate(subject, serial);
    } else if (ui->rbSigned->isChecked()) {
        ipwCertMgr1->setCertSubject(ui->cbIssuer->currentText());
        if (!ipwCertMgr1->CertSubject().isEmpty() && !sigmora::serialIsFree(ui->tSerialNumber, ipwCertMgr1->CertSubject()))
            return;
        ipwCertMgr1->IssueCertificate(subject, serial);
    }
    sigmora::notice(QStringLiteral("Zertifikat erstellt und in den 'Store' eingefügt."), QStringLiteral("Info"));
    close();
}

void TDFCreateCert::bCancelClick()
{
    close();
}
