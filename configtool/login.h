#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class QEvent;
class QLineEdit;

namespace qv {
class DbTable;
}

namespace Ui {
class TFLogIn;
}

// Checks a user name and password against the suite's user table MRechte (through
// TabRechte of the data module DMDBIsam as it stood when the dialog was built). A caller shows it modally and then reads the user
// name text it passed: non-empty exactly when the login was accepted. A user whose row
// has no password yet sets it by typing it twice.
class TFLogIn : public QDialog
{
    Q_OBJECT
public:
    explicit TFLogIn(QWidget *Owner);
    // Keeps UserPtr, empties the caller's text and opens TabRechte. When the table
    // cannot be opened, the error is shown and qv::Abort raised: the dialog is not built.
    TFLogIn(QString *UserPtr, QWidget *Owner);
    ~TFLogIn() override;

    int siVersuch = 0;
    bool boFirstLog = false;
    QString *BenutzerName = nullptr;

    void BitBtnOkClick();
    // 0 accepted, 1 name not found, 2 no password stored (not in first-login mode),
    // 3 wrong password, -1 error (shown).
    int CheckNamePasswort(const QString &LoginName, const QString &Passwort, bool FirstLog);
    void FormClose();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void done(int result) override;

private:
    void build();
    void failedAttempt(QWidget *focus);

    std::unique_ptr<Ui::TFLogIn> m_ui;
    qv::DbTable *m_users = nullptr;
};

// A login against the user table `users` (MRechte), names compared without regard to
// case: 0 accepted, 1 name not found, 2 no password stored (not in first-login mode),
// 3 wrong password. In first-login mode a user without a password gets `password`
// stored as typed. Opens nothing; raises what the table raises.
int checkNamePasswort(qv::DbTable &users, const QString &loginName, const QString &password, bool firstLog);

// F3 in a login dialog's name field: the name is filled in and the focus moves on to the
// password. True when the event was that key.
bool fillNameOnF3(QEvent *event, QLineEdit *name, QWidget *password, const QString &fill);
