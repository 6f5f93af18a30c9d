#pragma once

// TDFGenerateCSR: generates a certificate signing request for a subject and one of the
// user's key containers.

#include "formsupport.h"

#include <QPointer>

#include <memory>

class TipwCertMgr;

namespace Ui {
class TDFGenerateCSR;
}

class TDFGenerateCSR : public sigmora::SigmoraDialog
{
    Q_OBJECT
public:
    explicit TDFGenerateCSR(QWidget *parent = nullptr);
    ~TDFGenerateCSR() override;

protected:
    void FormActivate() override;

private slots:
    void bSignClick();
    void bOKClick();

private:
    void FormCreate();
    void _ipwCertMgr1KeyList(const QString &KeyContainer, int KeyType, const QString &AlgId, int KeyLen);

    std::unique_ptr<Ui::TDFGenerateCSR> m_ui;
    TipwCertMgr *ipwCertMgr1 = nullptr;
};

extern QPointer<TDFGenerateCSR> DFGenerateCSR;
