/*
 * A dialog that creates a certificate in store "MY", either self-signed or issued by an issuer
 * chosen in the list. Each activation counts the serial field up and refills the issuer list:
 * relistIssuers triggers a listing, and this dialog's OnCertList handler collects the candidates
 * into m_listedIssuers. OK checks the subject and the serial, makes sure the serial is free for
 * the issuer, and then asks the manager to create or issue the certificate.
 */
#include "dcreatecert.h"
#include "ui_dcreatecert.h"

#include "certchecks.h"
#include "certmgr.h"
#include "handlerguard.h"

#include <QComboBox>

// A guarded pointer that becomes null once the dialog is destroyed.
QPointer<TDFCreateCert> DFCreateCert;

TDFCreateCert::TDFCreateCert(QWidget *parent) : SigmoraDialog(parent), m_ui(std::make_unique<Ui::TDFCreateCert>())
{
    m_ui->setupUi(this);
    qv::connectGuarded(m_ui->bOK, &QPushButton::clicked, this, &TDFCreateCert::bOKClick);
    qv::connectGuarded(m_ui->bCancel, &QPushButton::clicked, this, &TDFCreateCert::bCancelClick);
    FormCreate();
}

TDFCreateCert::~TDFCreateCert() = default;

void TDFCreateCert::FormCreate()
{
    // Parented to the dialog, so it is deleted with it. It exists before any activation can list
    // through it.
    ipwCertMgr1 = new TipwCertMgr(this);
    connect(ipwCertMgr1, &TipwCertMgr::OnCertList, this, &TDFCreateCert::_ipwCertMgr1CertList);
}

void TDFCreateCert::chooseSelfSigned()
{
    m_ui->rbSelfSigned->setChecked(true);
}

void TDFCreateCert::FormActivate()
{
    // Counts up on each activation, so 7 becomes 8. Text that is not a serial throws here, inside
    // FormActivate.
    m_ui->tSerialNumber->setText(sigmora::nextSerial(m_ui->tSerialNumber->text()));
    // No issuer is preselected: a signed certificate needs the user's own choice.
    sigmora::relistIssuers(m_ui->cbIssuer, ipwCertMgr1, m_listedIssuers, false);
}

void TDFCreateCert::_ipwCertMgr1CertList(const QString &CertSubject, const QByteArray &CertEncoded, const QString &,
                                         const QString &CertSerialNumber, bool HasPrivateKey)
{
    m_listedIssuers << sigmora::issuerCandidate(CertSubject, CertEncoded, CertSerialNumber, HasPrivateKey);
}

void TDFCreateCert::bOKClick()
{
    const QString subject = m_ui->tSubject->text();
    if (!sigmora::subjectStartsWithCN(subject)) {
        sigmora::notice(QStringLiteral("Zertifikat Subject muss beginnen mit 'CN='"), QStringLiteral("Hinweis"));
        return;
    }
    // Throws for a serial below 1 before anything is created.
    const qint32 serial = sigmora::serialForCertificate(m_ui->tSerialNumber->text());
    if (m_ui->rbSelfSigned->isChecked()) {
        // A self-signed certificate is its own issuer.
        if (!sigmora::serialIsFree(m_ui->tSerialNumber, subject))
            return;
        ipwCertMgr1->CreateCertificate(subject, serial);
    } else if (m_ui->rbSigned->isChecked()) {
        // With no entry chosen, the manager is reset. CertSubject is then empty and the serial
        // check below is skipped.
        sigmora::selectChosenIssuer(m_ui->cbIssuer, ipwCertMgr1);
        if (!ipwCertMgr1->CertSubject().isEmpty()
            && !sigmora::serialIsFree(m_ui->tSerialNumber, ipwCertMgr1->CertSubject()))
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
