/*
 * A dialog that generates a certificate signing request for a subject and a key container. Each
 * activation empties the key list and calls ListKeys; the OnKeyList handler adds each container
 * name, and the first entry is then selected. Sign checks that the subject starts with "CN=" and
 * shows GenerateCSR's result in the fixed-pitch memo.
 */
#include "dgeneratecsr.h"
#include "ui_dgeneratecsr.h"

#include "certchecks.h"
#include "certmgr.h"
#include "handlerguard.h"

QPointer<TDFGenerateCSR> DFGenerateCSR;

TDFGenerateCSR::TDFGenerateCSR(QWidget *parent) : SigmoraDialog(parent), m_ui(std::make_unique<Ui::TDFGenerateCSR>())
{
    m_ui->setupUi(this);
    sigmora::useCourierNew(m_ui->tCSR);
    qv::connectGuarded(m_ui->bSign, &QPushButton::clicked, this, &TDFGenerateCSR::bSignClick);
    qv::connectGuarded(m_ui->bOK, &QPushButton::clicked, this, &TDFGenerateCSR::bOKClick);
    FormCreate();
}

TDFGenerateCSR::~TDFGenerateCSR() = default;

void TDFGenerateCSR::FormCreate()
{
    ipwCertMgr1 = new TipwCertMgr(this);
    // The key list is filled only through this connection, while ListKeys runs inside
    // relistChoices.
    connect(ipwCertMgr1, &TipwCertMgr::OnKeyList, this, &TDFGenerateCSR::_ipwCertMgr1KeyList);
}

void TDFGenerateCSR::FormActivate()
{
    sigmora::relistChoices(
        m_ui->cbKey, [this] { ipwCertMgr1->ListKeys(); }, true);
}

void TDFGenerateCSR::_ipwCertMgr1KeyList(const QString &KeyContainer, int, const QString &, int)
{
    m_ui->cbKey->addItem(KeyContainer);
}

void TDFGenerateCSR::bSignClick()
{
    const QString subject = m_ui->tSubject->text();
    if (!sigmora::subjectStartsWithCN(subject)) {
        sigmora::notice(QStringLiteral("Zertifikat Subject muss beginnen mit 'CN='"), QStringLiteral("Info"));
        return;
    }
    // Uses the shown container name, which is the first one listed unless the user picked another.
    m_ui->tCSR->setPlainText(ipwCertMgr1->GenerateCSR(subject, m_ui->cbKey->currentText()));
}

void TDFGenerateCSR::bOKClick()
{
    close();
}
