#pragma once

// TDFSignCSR: signs a pasted certificate signing request with a certificate of the
// user's store "MY" that has a private key, under a given serial number.

#include "formsupport.h"

#include <QPointer>

#include <memory>

class TipwCertMgr;

namespace Ui {
class TDFSignCSR;
}

class TDFSignCSR : public sigmora::SigmoraDialog
{
    Q_OBJECT
public:
    explicit TDFSignCSR(QWidget *parent = nullptr);
    ~TDFSignCSR() override;

protected:
    void FormActivate() override;

private slots:
    void tSerialNumberChange();
    void cbIssuerChoose();
    void bSignClick();
    void bOKClick();
    void bCancelClick();

private:
    void FormCreate();
    void checkSerialForChosenIssuer();
    void _ipwCertMgr1CertList(const QString &CertSubject, const QByteArray &CertEncoded, const QString &CertIssuer,
                              const QString &CertSerialNumber, bool HasPrivateKey);

    std::unique_ptr<Ui::TDFSignCSR> m_ui;
    TipwCertMgr *ipwCertMgr1 = nullptr;
    QList<sigmora::IssuerCandidate> m_listedIssuers; // what the last listing found
};

extern QPointer<TDFSignCSR> DFSignCSR;
