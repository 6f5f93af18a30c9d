/*
 * A dialog that imports a signed request for a chosen key container into the user's store "MY".
 * Each activation refills the key list through ListKeys, whose OnKeyList handler adds the
 * container names. OK hands the pasted text to the manager and closes.
 */
#include "dimportcsr.h"
#include "ui_dimportcsr.h"

#include "certmgr.h"
#include "handlerguard.h"

QPointer<TDFImportCSR> DFImportCSR;

TDFImportCSR::TDFImportCSR(QWidget *parent) : SigmoraDialog(parent), m_ui(std::make_unique<Ui::TDFImportCSR>())
{
    m_ui->setupUi(this);
    sigmora::useCourierNew(m_ui->tCSR);
    qv::connectGuarded(m_ui->bOK, &QPushButton::clicked, this, &TDFImportCSR::bOKClick);
    qv::connectGuarded(m_ui->bCancel, &QPushButton::clicked, this, &TDFImportCSR::bCancelClick);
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
    sigmora::relistChoices(
        m_ui->cbKey, [this] { ipwCertMgr1->ListKeys(); }, true);
}

void TDFImportCSR::_ipwCertMgr1KeyList(const QString &KeyContainer, int, const QString &, int)
{
    m_ui->cbKey->addItem(KeyContainer);
}

void TDFImportCSR::bOKClick()
{
    // The store type and store are set on every click, so the import always targets the user's
    // "MY" whatever the manager was set to before.
    ipwCertMgr1->setCertStoreType(cstUser);
    ipwCertMgr1->setCertStore(QStringLiteral("MY"));
    // The pasted text is passed as bytes in the local 8-bit encoding.
    ipwCertMgr1->ImportSignedCSR(m_ui->tCSR->toPlainText().toLocal8Bit(), m_ui->cbKey->currentText());
    close();
}

void TDFImportCSR::bCancelClick()
{
    close();
}
