#include "dimportcsr.h"
#include "ui_dimportcsr.h"

#include "certmgr.h"

QPointer<TDFImportCSR> DFImportCSR;

TDFImportCSR::TDFImportCSR(QWidget *parent) : SigmoraDialog(parent), ui(std::make_unique<Ui::TDFImportCSR>())
{
    ui->setupUi(this);
    sigmora::useCourierNew(ui->tCSR);
    connect(ui->bOK, &QPushButton::clicked, this, [this] { sigmora::runHandler([this] { bOKClick(); }); });
    connect(ui->bCancel, &QPushButton::clicked, this, [this] { sigmora::runHandler([this] { bCancelClick(); }); });
    FormCreate();
}

TDFImportCSR::~TDFImportCSR() = default;

void TDFImportCSR::FormCreate()
{
    ipwCertMgr1 = new TipwCertMgr(this);
    connect(ipwCertMgr1, &TipwCertMgr::OnKeyList, this, &TDFImportCSR::_ipwCertMgr1KeyList);
}

void TDFImportCSR::FormActivate()
{
    sigmora::relistChoices(ui->cbKey, [this] { ipwCertMgr1->ListKeys(); }, true);
}

void TDFImportCSR::_ipwCertMgr1KeyList(const QString &KeyContainer, int, const QString &, int)
{
    ui->cbKey->addItem(KeyContainer);
}

void TDFImportCSR::bOKClick()
{
    ipwCertMgr1->setCertStoreType(cstUser);
    ipwCertMgr1->setCertStore(QStringLiteral("MY"));
    ipwCertMgr1->ImportSignedCSR(ui->tCSR->toPlainText().toLocal8Bit(), ui->cbKey->currentText());
    close();
}

void TDFImportCSR::bCancelClick()
{
    close();
}
