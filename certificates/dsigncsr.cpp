#include "dsigncsr.h"
#include "ui_dsigncsr.h"

#include "certchecks.h"
#include "certmgr.h"

QPointer<TDFSignCSR> DFSignCSR;

TDFSignCSR::TDFSignCSR(QWidget *parent) : SigmoraDialog(parent), ui(std::make_unique<Ui::TDFSignCSR>())
{
    ui->setupUi(this);
    sigmora::useCourierNew(ui->tCSR);
    sigmora::useCourierNew(ui->tSignedCSR);
    connect(ui->tSerialNumber, &QLineEdit::textChanged, this,
            [this] { sigmora::runHandler([this] { tSerialNumberChange(); }); });
    connect(ui->bSign, &QPushButton::clicked, this, [this] { sigmora::runHandler([this] { bSignClick(); }); });
    connect(ui->bOK, &QPushButton::clicked, this, [this] { sigmora::runHandler([this] { bOKClick(); }); });
    connect(ui->bCancel, &QPushButton::clicked, this, [this] { sigmora::runHandler([this] { bCancelClick(); }); });
    FormCreate();
}

TDFSignCSR::~TDFSignCSR() = default;

void TDFSignCSR::FormCreate()
{
    ipwCertMgr1 = new TipwCertMgr(this);
    connect(ipwCertMgr1, &TipwCertMgr::OnCertList, this, &TDFSignCSR::_ipwCertMgr1CertList);
}

void TDFSignCSR::FormActivate()
{
    ui->tSerialNumber->setText(sigmora::nextSerial(ui->tSerialNumber->text()));
    sigmora::relistChoices(ui->cbIssuer, [this] {
        ipwCertMgr1->setCertStore(QStringLiteral("MY"));
        ipwCertMgr1->ListStoreCertificates();
    }, true);
    // The counted serial may be one the preselected issuer has given already (its
    // own, at the first request of a new authority).
    if (ui->cbIssuer->currentIndex() >= 0 && sigmora::toSerial(ui->tSerialNumber->text()).value_or(0) > 0)
        sigmora::serialIsFree(ui->tSerialNumber, ui->cbIssuer->currentText());
}

void TDFSignCSR::_ipwCertMgr1CertList(const QString &CertSubject, const QByteArray &, const QString &,
                                      const QString &, bool HasPrivateKey)
{
    if (HasPrivateKey)
        ui->cbIssuer->addItem(CertSubject);
}

void TDFSignCSR::tSerialNumberChange()
{
    // Emptying the field is a change of its own and runs this check again.
    if (!sigmora::toSerial(ui->tSerialNumber->text())) {
        sigmora::notice(QStringLiteral("Bitte geben Sie nur numerische Daten für die Seriennummer ein."),
                        QStringLiteral("Hinweis"));
        ui->tSerialNumber->setText(QString());
    }
}

void TDFSignCSR::bSignClick()
{
    ipwCertMgr1->setCertSubject(ui->cbIssuer->currentText());
    const qint32 serial = sigmora::serialForCertificate(ui->tSerialNumber->text());
    if (!ipwCertMgr1->CertSubject().isEmpty() && !sigmora::serialIsFree(ui->tSerialNumber, ipwCertMgr1->CertSubject()))
        return;
    ui->tSignedCSR->setPlainText(ipwCertMgr1->SignCSR(ui->tCSR->toPlainText().toLocal8Bit(), serial));
}

void TDFSignCSR::bOKClick()
{
    close();
}

void TDFSignCSR::bCancelClick()
{
    close();
}
