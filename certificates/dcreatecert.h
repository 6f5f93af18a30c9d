#pragma once

// TDFCreateCert: creates a certificate in the user's store "MY", self-signed or issued
// by a certificate of that store that has a private key.

#include "formsupport.h"

#include <QPointer>

#include <memory>

class TipwCertMgr;

namespace Ui {
class TDFCreateCert;
}

class TDFCreateCert : public sigmora::SigmoraDialog
{
    Q_OBJECT
public:
    explicit TDFCreateCert(QWidget *parent = nullptr);
    ~TDFCreateCert() override;

    // The opener presets the self-signed choice.
    void chooseSelfSigned();

protected:
    void FormActivate() override;

private slots:
    void bOKClick();
    void bCancelClick();

private:
    void FormCreate();
    void _ipwCertMgr1CertList(const QString &CertSubject, const QByteArray &CertEncoded, const QString &CertIssuer,
                              const QString &CertSerialNumber, bool HasPrivateKey);

    std::unique_ptr<Ui::TDFCreateCert> m_ui;
    TipwCertMgr *ipwCertMgr1 = nullptr;
    QList<sigmora::IssuerCandidate> m_listedIssuers; // what the last listing found
};

extern QPointer<TDFCreateCert> DFCreateCert;
