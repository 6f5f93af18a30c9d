#include "dgeneratecsr.h"
#include "ui_dgeneratecsr.h"

#include "certchecks.h"
#include "certmgr.h"

QPointer<TDFGenerateCSR> DFGenerateCSR;

TDFGenerateCSR::TDFGenerateCSR(QWidget *parent) : SigmoraDialog(parent), ui(std::make_unique<Ui::TDFGenerateCSR>())
{
    ui->setupUi(this);
    sigmora::useCourierNew(ui->tCSR);
    connect(ui->bSign, &QPushButton::clicked, this, [this] { sigmora::runHandler([this] { bSignClick(); }); });
    connect(ui->bOK, &QPushButton::clicked, this, [this] { sigmora::runHandler([this] { bOKClick(); }); });
    FormCreate();
}

TDFGenerateCSR::~TDFGenerateCSR() = default;

void TDFGenerateCSR::FormCreate()
{
    ipwCertMgr1 = new TipwCertMgr(this);
    connect(ipwCertMgr1, &TipwCertMgr::OnKeyList, this, &TDFGenerateCSR::_ipwCertMgr1KeyList);
}

void TDFGenerateCSR::FormActivate()
{
    sigmora::relistChoices(ui->cbKey, [this] { ipwCertMgr1->ListKeys(); }, true);
}

void TDFGenerateCSR::_ipwCertMgr1KeyList(const QString &KeyContainer, int, const QString &, int)
{
    ui->cbKey->addItem(KeyContainer);
}

void TDFGenerateCSR::bSignClick()
{
    const QString subject = ui->tSubject->text();
    if (!sigmora::subjectStartsWithCN(subject)) {
        sigmora::notice(QStringLiteral("Zertifikat Subject muss beginnen mit 'CN='"), QStringLiteral("Info"));
        return;
    }
    ui->tCSR->setPlainText(ipwCertMgr1->GenerateCSR(subject, ui->cbKey->currentText()));
}

void TDFGenerateCSR::bOKClick()
{
    close();
}
