/*
 * A dialog that signs a pasted request with a chosen issuer under a serial number. Each activation
 * counts the serial up, refills the issuers with the first one preselected, and checks the serial
 * for that issuer. Choosing another issuer repeats the check. Typing anything that is not a serial
 * empties the field. Sign selects the issuer's certificate, checks the serial again, and shows the
 * signed result.
 */
#include "dsigncsr.h"
#include "ui_dsigncsr.h"

#include "certchecks.h"
#include "certmgr.h"
#include "handlerguard.h"

QPointer<TDFSignCSR> DFSignCSR;

TDFSignCSR::TDFSignCSR(QWidget *parent) : SigmoraDialog(parent), m_ui(std::make_unique<Ui::TDFSignCSR>())
{
    m_ui->setupUi(this);
    sigmora::useCourierNew(m_ui->tCSR);
    sigmora::useCourierNew(m_ui->tSignedCSR);
    // textChanged also fires for the programmatic setText calls in this dialog and in
    // serialIsFree, so those changes pass the same check.
    qv::connectGuarded(m_ui->tSerialNumber, &QLineEdit::textChanged, this, &TDFSignCSR::tSerialNumberChange);
    qv::connectGuarded(m_ui->cbIssuer, &QComboBox::activated, this, &TDFSignCSR::cbIssuerChoose);
    qv::connectGuarded(m_ui->bSign, &QPushButton::clicked, this, &TDFSignCSR::bSignClick);
    qv::connectGuarded(m_ui->bOK, &QPushButton::clicked, this, &TDFSignCSR::bOKClick);
    qv::connectGuarded(m_ui->bCancel, &QPushButton::clicked, this, &TDFSignCSR::bCancelClick);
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
    m_ui->tSerialNumber->setText(sigmora::nextSerial(m_ui->tSerialNumber->text()));
    // Unlike the create dialog, this list preselects the first issuer, so a serial check can run
    // straight away.
    sigmora::relistIssuers(m_ui->cbIssuer, ipwCertMgr1, m_listedIssuers, true);
    // The counted serial may be one the preselected issuer has given already (its
    // own, at the first request of a new authority).
    checkSerialForChosenIssuer();
}

void TDFSignCSR::cbIssuerChoose()
{
    // Another issuer has other serials: the one in the field is checked for it now,
    // not only when signing.
    checkSerialForChosenIssuer();
}

void TDFSignCSR::checkSerialForChosenIssuer()
{
    const QString issuer = sigmora::chosenIssuerSubject(m_ui->cbIssuer);
    // An empty, non-numeric or non-positive field is skipped, so serialIsFree, which would throw
    // on it through serialForCertificate, is not called while the user is still typing.
    if (!issuer.isEmpty() && sigmora::toSerial(m_ui->tSerialNumber->text()).value_or(0) > 0)
        sigmora::serialIsFree(m_ui->tSerialNumber, issuer);
}

void TDFSignCSR::_ipwCertMgr1CertList(const QString &CertSubject, const QByteArray &CertEncoded, const QString &,
                                      const QString &CertSerialNumber, bool HasPrivateKey)
{
    m_listedIssuers << sigmora::issuerCandidate(CertSubject, CertEncoded, CertSerialNumber, HasPrivateKey);
}

void TDFSignCSR::tSerialNumberChange()
{
    // Emptying the field is a change of its own and runs this check again.
    if (!sigmora::toSerial(m_ui->tSerialNumber->text())) {
        sigmora::notice(QStringLiteral("Bitte geben Sie nur numerische Daten für die Seriennummer ein."),
                        QStringLiteral("Hinweis"));
        m_ui->tSerialNumber->setText(QString());
    }
}

void TDFSignCSR::bSignClick()
{
    sigmora::selectChosenIssuer(m_ui->cbIssuer, ipwCertMgr1);
    // Throws for a serial below 1 before anything is signed.
    const qint32 serial = sigmora::serialForCertificate(m_ui->tSerialNumber->text());
    // With no issuer chosen, CertSubject is empty and the check is skipped.
    if (!ipwCertMgr1->CertSubject().isEmpty()
        && !sigmora::serialIsFree(m_ui->tSerialNumber, ipwCertMgr1->CertSubject()))
        return;
    // The request is passed as bytes in the local 8-bit encoding.
    m_ui->tSignedCSR->setPlainText(ipwCertMgr1->SignCSR(m_ui->tCSR->toPlainText().toLocal8Bit(), serial));
}

void TDFSignCSR::bOKClick()
{
    close();
}

void TDFSignCSR::bCancelClick()
{
    close();
}
