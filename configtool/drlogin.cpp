/*
 * Dialog that collects a user name and password: OK accepts only when both fields are filled,
 * cancel rejects, and F3 in the name field fills in "Admin" through fillNameOnF3.
 */
#include "drlogin.h"

#include "ui_drlogin.h"

#include "login.h"

#include "reporting.h"

#include <QGuiApplication>
#include <QScreen>

TDFRLogIn::TDFRLogIn(QWidget *Owner) : QDialog(Owner), m_ui(std::make_unique<Ui::TDFRLogIn>())
{
    m_ui->setupUi(this);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    // This dialog never uses the second password row of its form, so the row stays hidden.
    m_ui->LabPasswort2->hide();
    m_ui->EdiPasswort2->hide();
    // The filter lets eventFilter catch F3 in the name field before the line edit sees it.
    m_ui->EdiName->installEventFilter(this);
    m_ui->EdiName->setFocus();
    connect(m_ui->BitBtnOk, &QPushButton::clicked, this, &TDFRLogIn::BitBtnOkClick);
    connect(m_ui->BitBtnAbbruch, &QPushButton::clicked, this, &TDFRLogIn::BitBtnAbbruchClick);
    // Centred on the screen, not on the main window.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // The size is fixed first so that rect() is final when centring; without a primary screen
        // the dialog keeps its default position.
        adjustSize();
        move(screen->availableGeometry().center() - rect().center());
    }
}

TDFRLogIn::~TDFRLogIn() = default;

bool TDFRLogIn::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true consumes F3, so the line edit never receives the key.
    if (watched == m_ui->EdiName && fillNameOnF3(event, m_ui->EdiName, m_ui->EdiPasswort1, QStringLiteral("Admin")))
        return true;
    return QDialog::eventFilter(watched, event);
}

void TDFRLogIn::BitBtnOkClick()
{
    // The name is checked before the password, and the focus goes to the first empty field.
    if (m_ui->EdiName->text().isEmpty()) {
        qv::messageBox(QStringLiteral("Bitte geben Sie Benutzernamen und Passwort ein!"), QStringLiteral("Login"),
                       qv::MsgIcon::Information);
        m_ui->EdiName->setFocus();
        return;
    }
    if (m_ui->EdiPasswort1->text().isEmpty()) {
        qv::messageBox(QStringLiteral("Bitte Passwort eingeben!"), QStringLiteral("Login"), qv::MsgIcon::Information);
        m_ui->EdiPasswort1->setFocus();
        return;
    }
    accept();
}

void TDFRLogIn::BitBtnAbbruchClick()
{
    reject();
}
