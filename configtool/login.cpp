/*
 * Checks a user name and password against the user table of the data module. The OK handler
 * validates the fields, compares the repeated password when that field is shown, then calls
 * CheckNamePasswort, which wraps checkNamePasswort. A result of 0 stores the name and closes, 1
 * and 3 count failed attempts, 2 shows the second password field and turns on first-login mode,
 * and -1 closes. Every close passes through done, which closes the table and turns an Accepted
 * result into Rejected.
 */
#include "login.h"

#include "ui_login.h"

#include "ddbisam.h"
#include "qvexception.h"
#include "reporting.h"

#include <QKeyEvent>

namespace {

// After the third failed attempt the dialog closes.
constexpr int kMaxAttempts = 3;
const QString kFieldName = QStringLiteral("Name");
const QString kFieldPasswort = QStringLiteral("Passwort");

void information(const QString &text, const QString &caption)
{
    qv::messageBox(text, caption, qv::MsgIcon::Information);
}

const QString kNoDataModule = QStringLiteral("Datenmodul fehlt");
} // namespace

TFLogIn::TFLogIn(QWidget *Owner) : QDialog(Owner)
{
    build();
}

TFLogIn::TFLogIn(QString *UserPtr, QWidget *Owner) : QDialog(Owner)
{
    build();
    // The caller's text is emptied first, so it stays empty unless a login succeeds.
    BenutzerName = UserPtr;
    if (BenutzerName)
        BenutzerName->clear();
    try {
        if (!m_users)
            throw qv::Exception(kNoDataModule);
        if (!m_users->isOpen())
            m_users->open();
    } catch (const qv::Exception &error) {
        qv::showException(error);
        // After the error is shown, Abort leaves the constructor, so the caller gets no dialog.
        throw qv::Abort();
    }
}

TFLogIn::~TFLogIn() = default;

void TFLogIn::build()
{
    // The table pointer is taken once, when the dialog is built; a later change to DMDBIsam does
    // not reach the dialog.
    m_users = DMDBIsam ? DMDBIsam->TabRechte : nullptr;
    m_ui = std::make_unique<Ui::TFLogIn>();
    m_ui->setupUi(this);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    m_ui->LabPasswort2->hide();
    m_ui->EdiPasswort2->hide();
    m_ui->EdiName->installEventFilter(this);
    m_ui->EdiName->setFocus();
    connect(m_ui->BitBtnOk, &QPushButton::clicked, this, &TFLogIn::BitBtnOkClick);
    // Cancel rejects directly; done still closes the table.
    connect(m_ui->BitBtnAbbruch, &QPushButton::clicked, this, &QDialog::reject);
}

bool TFLogIn::eventFilter(QObject *watched, QEvent *event)
{
    // F3 in the name field: the supervisor's name.
    if (watched == m_ui->EdiName
        && fillNameOnF3(event, m_ui->EdiName, m_ui->EdiPasswort1, QStringLiteral("SUPERVISOR")))
        return true;
    return QDialog::eventFilter(watched, event);
}

bool fillNameOnF3(QEvent *event, QLineEdit *name, QWidget *password, const QString &fill)
{
    // Only a key press of F3 counts; every other event, including the key release, passes through.
    if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent *>(event)->key() != Qt::Key_F3)
        return false;
    name->setText(fill);
    password->setFocus();
    return true;
}

int TFLogIn::CheckNamePasswort(const QString &LoginName, const QString &Passwort, bool FirstLog)
{
    try {
        if (!m_users)
            throw qv::Exception(kNoDataModule);
        return checkNamePasswort(*m_users, LoginName, Passwort, FirstLog);
    } catch (const qv::Exception &error) {
        qv::showException(error);
        // -1 makes BitBtnOkClick close the dialog through its default branch.
        return -1;
    }
}

int checkNamePasswort(qv::DbTable &users, const QString &loginName, const QString &password, bool firstLog)
{
    bool found = false;
    // A linear scan from the first row; the break leaves the table positioned on the matching row,
    // which the reads and the edit below use.
    for (bool more = users.first(); more; more = users.next()) {
        // Case is ignored: "admin" matches a stored "Admin".
        if (users.asString(kFieldName).compare(loginName, Qt::CaseInsensitive) == 0) {
            found = true;
            break;
        }
    }
    if (!found)
        return 1;
    const QString stored = users.asString(kFieldPasswort);
    // A stored password must match exactly, case included; anything else gives 3.
    if (!stored.isEmpty())
        return stored == password ? 0 : 3;
    // No stored password outside first-login mode gives 2, which makes the dialog ask for the
    // password a second time.
    if (!firstLog)
        return 2;
    // The suite's other programs read the password in this stored form.
    users.edit();
    // The row found by the scan is the one changed; an error from edit or post reaches
    // CheckNamePasswort, which shows it and returns -1.
    users.setValue(kFieldPasswort, password);
    users.post();
    return 0;
}

void TFLogIn::failedAttempt(QWidget *focus)
{
    // Attempts are counted over the dialog's whole life, for unknown names and wrong passwords
    // alike; the focus moves before a possible close.
    ++siVersuch;
    focus->setFocus();
    if (siVersuch >= kMaxAttempts)
        reject();
}

void TFLogIn::BitBtnOkClick()
{
    const QString name = m_ui->EdiName->text();
    const QString passwort = m_ui->EdiPasswort1->text();
    if (name.isEmpty()) {
        information(QStringLiteral("Bitte geben Sie Benutzernamen und Passwort ein!"), QStringLiteral("Login"));
        m_ui->EdiName->setFocus();
        return;
    }
    if (passwort.isEmpty()) {
        information(QStringLiteral("Sollte dies Ihre erste Anmeldung mit zweitem 2. Passwort sein,\n"
                                   "hat das einzugebende Passwort für alle weiteren Anmeldungen Gültigkeit!"),
                    QStringLiteral("Info"));
        m_ui->EdiPasswort1->setFocus();
        return;
    }
    // The second field is visible only after result 2, and both entries must match before the
    // table is checked.
    if (!m_ui->EdiPasswort2->isHidden()) {
        if (m_ui->EdiPasswort2->text().isEmpty()) {
            information(QStringLiteral("Bitte Passworteingabe wiederholen"), QStringLiteral("Bestätigung"));
            m_ui->EdiPasswort2->setFocus();
            return;
        }
        if (m_ui->EdiPasswort2->text() != passwort) {
            information(QStringLiteral("Ihre Passwörter sind nicht identisch"), QStringLiteral("Info"));
            m_ui->EdiPasswort2->setFocus();
            return;
        }
    }

    // boFirstLog becomes true only after result 2, so only the confirmed second OK stores a new
    // password.
    switch (CheckNamePasswort(name, passwort, boFirstLog)) {
    case 0:
        if (BenutzerName)
            *BenutzerName = name;
        // A successful login also closes by reject; the caller reads the name it passed.
        reject();
        break;
    case 1:
        qv::messageBox(QStringLiteral("Benutzername nicht gefunden"), QStringLiteral("Fehler"), qv::MsgIcon::Error);
        failedAttempt(m_ui->EdiName);
        break;
    case 2:
        information(QStringLiteral("Bitte Passworteingabe wiederholen"), QStringLiteral("Bestätigung"));
        m_ui->LabPasswort2->show();
        m_ui->EdiPasswort2->show();
        boFirstLog = true;
        m_ui->EdiPasswort2->setFocus();
        break;
    case 3:
        qv::messageBox(QStringLiteral("Passwort ungültig!"), QStringLiteral("Fehler"), qv::MsgIcon::Error);
        failedAttempt(m_ui->EdiPasswort1);
        break;
    // -1 closes with the caller's name still empty.
    default: reject(); break;
    }
}

void TFLogIn::done(int result)
{
    // Runs on every way out: OK, cancel, Esc and the third failed attempt.
    FormClose();
    // The caller learns the outcome from its user name text, never from the result.
    QDialog::done(result == QDialog::Accepted ? QDialog::Rejected : result);
}

void TFLogIn::FormClose()
{
    try {
        // Only an open table is closed; an error is shown, not raised, so the dialog still closes.
        if (m_users && m_users->isOpen())
            m_users->close();
    } catch (const qv::Exception &error) {
        qv::showException(error);
    }
}
