/*
 * Shows the about box with version data. TVersionInfo maps version resource keys to texts fixed at
 * compile time from build macros; value raises for a key it does not hold. TDFInfo builds its form
 * in build(), and each time it is shown FormShow fills the labels from fi. The constructor with a
 * version text leaves fi empty, so the labels keep the texts of the form. The global DFInfo is
 * cleared by done and by the destructor when it points at the dialog.
 */
#include "dinfo.h"

#include "ui_dinfo.h"

#include "qvexception.h"
#include "reporting.h"
#include "versioninfo.h"

#include <QCoreApplication>
#include <QStyle>

// Cleared only when it still points at the dialog being closed or destroyed.
TDFInfo *DFInfo = nullptr;

TVersionInfo::TVersionInfo(const QString &fileName) : m_fileName(fileName)
{
    // The file name only appears in the error text of value; every value comes from the
    // compile-time macros, not from reading the file.
    m_values = {
        {QStringLiteral("CompanyName"), QStringLiteral(VUNDKFG_COMPANY_NAME)},
        {QStringLiteral("FileDescription"), QStringLiteral(VUNDKFG_FILE_DESCRIPTION)},
        {QStringLiteral("FileVersion"), QStringLiteral(VUNDKFG_FILE_VERSION)},
        {QStringLiteral("InternalName"), QStringLiteral(VUNDKFG_INTERNAL_NAME)},
        {QStringLiteral("LegalCopyright"), QStringLiteral(VUNDKFG_LEGAL_COPYRIGHT)},
        {QStringLiteral("LegalTrademarks"), QStringLiteral(VUNDKFG_LEGAL_TRADEMARKS)},
        {QStringLiteral("OriginalFilename"), QStringLiteral(VUNDKFG_ORIGINAL_FILENAME)},
        {QStringLiteral("ProductName"), QStringLiteral(VUNDKFG_PRODUCT_NAME)},
        {QStringLiteral("ProductVersion"), QStringLiteral(VUNDKFG_PRODUCT_VERSION)},
    };
}

QString TVersionInfo::value(const QString &key) const
{
    const auto found = m_values.constFind(key);
    if (found == m_values.constEnd())
        throw qv::Exception(QStringLiteral("Versionsinformation von %1 ohne Eintrag %2").arg(m_fileName, key));
    return *found;
}

TDFInfo::TDFInfo(QWidget *Owner) : QDialog(Owner)
{
    build();
    // fi is created after the form, so FormShow can fill the labels when the dialog is shown.
    fi = std::make_unique<TVersionInfo>(QCoreApplication::applicationFilePath());
}

// fi stays empty here, so FormShow returns early and the labels keep the texts from the form.
TDFInfo::TDFInfo(QWidget *Owner, QString *) : QDialog(Owner)
{
    build();
}

void TDFInfo::build()
{
    m_ui = std::make_unique<Ui::TDFInfo>();
    m_ui->setupUi(this);
    // The dialog deletes itself after closing, so a caller must not keep a pointer to it; the
    // destructor clears DFInfo.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    m_ui->Image1->setPixmap(style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(64, 64));
    m_ui->BBtnSchliessen->setAutoDefault(false);
    // Esc closes a dialog through reject(), which is what the cancel button does.
    connect(m_ui->BBtnSchliessen, &QPushButton::clicked, this, &TDFInfo::BBtnSchliessenClick);
}

TDFInfo::~TDFInfo()
{
    if (DFInfo == this)
        DFInfo = nullptr;
}

// The labels are refilled on every show, after the base class has handled the event.
void TDFInfo::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    FormShow();
}

void TDFInfo::FormShow()
{
    if (!fi)
        return;
    try {
        // The description label joins two keys with " - ". A missing key raises, which stops the
        // labels that follow; the error is shown and adjustSize still runs.
        m_ui->LabFileDescription->setText(fi->value(QStringLiteral("LegalTrademarks")) + QStringLiteral(" - ")
                                          + fi->value(QStringLiteral("InternalName")));
        m_ui->LabFileVersion->setText(fi->value(QStringLiteral("FileVersion")));
        m_ui->LabLegalCopyright->setText(fi->value(QStringLiteral("LegalCopyright")));
        m_ui->LabProductVersion->setText(fi->value(QStringLiteral("ProductVersion")));
    } catch (const qv::Exception &error) {
        qv::showException(error);
    }
    adjustSize(); // the filled labels are longer than their texts from the form
}

void TDFInfo::BBtnSchliessenClick()
{
    reject();
}

void TDFInfo::done(int result)
{
    // DFInfo is cleared as soon as the dialog closes, before the deferred deletion runs the
    // destructor.
    if (DFInfo == this)
        DFInfo = nullptr;
    QDialog::done(result);
}
