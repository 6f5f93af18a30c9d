#pragma once

// TDFImportCSR: imports a signed request for one of the user's key containers into the
// user's store "MY".

#include "formsupport.h"

#include <QPointer>

#include <memory>

class TipwCertMgr;

namespace Ui {
class TDFImportCSR;
}

class TDFImportCSR : public sigmora::SigmoraDialog
{
    Q_OBJECT
public:
    explicit TDFImportCSR(QWidget *parent = nullptr);
    ~TDFImportCSR() override;

protected:
    void FormActivate() override;

private slots:
    void bOKClick();
    void bCancelClick();

private:
    void FormCreate();
    void _ipwCertMgr1KeyList(const QString &KeyContainer, int KeyType, const QString &AlgId, int KeyLen);

    std::unique_ptr<Ui::TDFImportCSR> m_ui;
    TipwCertMgr *ipwCertMgr1 = nullptr;
};

extern QPointer<TDFImportCSR> DFImportCSR;
