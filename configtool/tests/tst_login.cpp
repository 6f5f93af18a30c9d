// The login dialogs on the suite's user table MRechte, once per engine.
#include "login.h"

#include "ddbisam.h"
#include "drlogin.h"
#include "qvexception.h"
#include "reporting.h"
#include "kfgtestutil.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace {

// MRechte as the suite keeps it, as far as the dialog reads it.
qv::TableDef rechteLayout()
{
    // Only what the dialog reads is defined: the two fields of 32 characters and a primary index
    // on Name.
    qv::TableDef layout;
    layout.name = QStringLiteral("MRechte");
    qv::FieldDef name;
    name.name = QStringLiteral("Name");
    name.size = 32;
    // The password field is copied from the name field, so it gets the same size of 32.
    qv::FieldDef password = name;
    password.name = QStringLiteral("Passwort");
    layout.fields = {name, password};
    qv::IndexDef primary;
    primary.fields = {QStringLiteral("Name")};
    layout.indexes = {primary};
    return layout;
}

// The data module connected to a test database that holds MRechte with two users.
struct Users : Kfg
{
    // Each instance starts from a fresh database for the given engine; withTable false leaves
    // MRechte out, which the abort test needs.
    explicit Users(qv::DbDatabase::Engine engine, bool withTable = true) : Kfg(qv::testing::freshDatabase(engine))
    {
        if (withTable) {
            create({rechteLayout()});
            qv::DbTable table(&database(), QStringLiteral("MRechte"));
            table.open();
            // Two users: SUPERVISOR with a password, and Neu with an empty one, which leads into
            // the first-login path.
            table.appendRecord({QStringLiteral("SUPERVISOR"), QStringLiteral("Geheim")});
            table.appendRecord({QStringLiteral("Neu"), QString()});
        }
        // The data module reads its settings and connects only after the table exists; a nonzero
        // return from either call ends the whole run.
        if (dm.ReadRegistry() != 0 || dm.ConnectToDatabase() != 0)
            qFatal("data module did not connect");
        dm.TimReadAfterDatabaseOpen->stop(); // the shared tables play no part here
    }
    QString storedPassword(const QString &name)
    {
        // Reads the Passwort field through a table handle of its own, on the row located by Name,
        // so it sees what the check or the dialog wrote.
        qv::DbTable table(&database(), QStringLiteral("MRechte"));
        table.open();
        table.locate(QStringLiteral("Name"), name);
        return table.asString(QStringLiteral("Passwort"));
    }
};

// Looks up a named child and ends the run with qFatal if it is missing, so a renamed widget fails
// at once instead of leading to a null pointer.
template <typename T>
T *child(const QObject *parent, const char *name)
{
    T *found = parent->findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no %s", name);
    return found;
}
QLineEdit *edit(const QDialog &dialog, const char *name)
{
    return child<QLineEdit>(&dialog, name);
}
QPushButton *button(const QDialog &dialog, const char *name)
{
    return child<QPushButton>(&dialog, name);
}

// Fills all three edits and presses OK; the confirmation is blanked on every call unless one is
// passed.
void login(TFLogIn &dialog, const QString &name, const QString &password, const QString &confirmation = QString())
{
    edit(dialog, "EdiName")->setText(name);
    edit(dialog, "EdiPasswort1")->setText(password);
    edit(dialog, "EdiPasswort2")->setText(confirmation);
    button(dialog, "BitBtnOk")->click();
}

// Turns each recorded message into "caption: text", in the order reported, so a test can compare
// the whole sequence at once.
QStringList texts(const qv::RecordingReporter &reporter)
{
    QStringList result;
    for (const auto &message : reporter.messages)
        result << message.caption + QStringLiteral(": ") + message.text;
    return result;
}
} // namespace

class TestLogin : public QObject
{
    Q_OBJECT

private slots:
    // The check on the table alone, without the dialog: names ignore case, passwords
    // keep it, and only the first-login mode stores a missing password.
    void check_data()
    {
        // The result codes as the rows use them: 0 accepted, 1 name not found, 2 no password
        // stored, 3 wrong password.
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("firstLog");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("storedForNeu");
        // Every row is added once per engine, with the engine's name as a prefix.
        for (const auto engine : qv::testing::allEngines()) {
            const QByteArray e = qv::testing::engineName(engine).toLatin1();
            QTest::newRow(e + "/name ignores case") << engine << "supervisor"
                                                    << "Geheim" << false << 0 << "";
            QTest::newRow(e + "/password keeps case") << engine << "SUPERVISOR"
                                                      << "geheim" << false << 3 << "";
            QTest::newRow(e + "/unknown name") << engine << "Gast"
                                               << "Geheim" << false << 1 << "";
            QTest::newRow(e + "/no password stored") << engine << "neu"
                                                     << "abc" << false << 2 << "";
            // Only with firstLog set does "neu" get "abc" stored and result 0; without it the same
            // input gives 2 and stores nothing.
            QTest::newRow(e + "/first login stores it") << engine << "neu"
                                                        << "abc" << true << 0 << "abc";
            // firstLog does not override a stored password: a wrong one still gives 3 and nothing
            // is written.
            QTest::newRow(e + "/first login with a stored password") << engine << "SUPERVISOR"
                                                                     << "falsch" << true << 3 << "";
        }
    }
    void check()
    {
        QFETCH(qv::DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        QFETCH(QString, name);
        QFETCH(QString, password);
        QFETCH(bool, firstLog);
        Users users(engine);
        qv::DbTable table(&users.database(), QStringLiteral("MRechte"));
        table.open();
        // QTEST compares against the "result" column of the current row.
        QTEST(checkNamePasswort(table, name, password, firstLog), "result");
        // Read after the check, this shows whether the check wrote Neu's password; an empty
        // expected value means it stayed unchanged.
        QTEST(users.storedPassword(QStringLiteral("Neu")), "storedForNeu");
        // No row may change the supervisor's password.
        QCOMPARE(users.storedPassword(QStringLiteral("SUPERVISOR")), QStringLiteral("Geheim"));
        // The table-level check reports no message of its own.
        QVERIFY(users.reporter.messages.isEmpty());
    }

    // The dialog's check runs on the data module's user table, which it opened.
    void dialogChecksTheDataModulesTable_data() { qv::testing::addEngineRows(); }
    void dialogChecksTheDataModulesTable()
    {
        QFETCH(qv::DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        Users users(engine);
        QString user;
        TFLogIn dialog(&user, nullptr);
        // The dialog's own check gives the same codes as the free function, here 0 and 1.
        QCOMPARE(dialog.CheckNamePasswort(QStringLiteral("supervisor"), QStringLiteral("Geheim"), false), 0);
        QCOMPARE(dialog.CheckNamePasswort(QStringLiteral("Gast"), QStringLiteral("Geheim"), false), 1);
        QVERIFY(users.dm.TabRechte->isOpen());
    }

    // A user without a password types it twice; it is stored as typed and accepted.
    void firstLoginStoresThePassword_data() { qv::testing::addEngineRows(); }
    void firstLoginStoresThePassword()
    {
        QFETCH(qv::DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        Users users(engine);
        QString user = QStringLiteral("vorher");
        TFLogIn dialog(&user, nullptr);
        // The constructor clears the user string it is given, so the caller never keeps an earlier
        // name.
        QCOMPARE(user, QString());
        QVERIFY(users.dm.TabRechte->isOpen());
        dialog.show();
        // The confirmation edit starts hidden.
        QVERIFY(edit(dialog, "EdiPasswort2")->isHidden());

        // A known name with no stored password shows the confirmation edit and its label and sets
        // boFirstLog; nothing is stored yet.
        login(dialog, QStringLiteral("neu"), QStringLiteral("Anfang1"));
        QVERIFY(!edit(dialog, "EdiPasswort2")->isHidden());
        QVERIFY(!child<QLabel>(&dialog, "LabPasswort2")->isHidden());
        QVERIFY(dialog.boFirstLog);
        // A confirmation that differs keeps the dialog open and stores nothing.
        login(dialog, QStringLiteral("neu"), QStringLiteral("Anfang1"), QStringLiteral("Anfang2"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(users.storedPassword(QStringLiteral("Neu")), QString());
        // Matching entries store the password as typed and close the dialog.
        login(dialog, QStringLiteral("neu"), QStringLiteral("Anfang1"), QStringLiteral("Anfang1"));

        // The prompt to repeat comes after the first OK and the mismatch notice after the second,
        // in that order.
        QCOMPARE(texts(users.reporter), (QStringList{QStringLiteral("Bestätigung: Bitte Passworteingabe wiederholen"),
                                                     QStringLiteral("Info: Ihre Passwörter sind nicht identisch")}));
        QVERIFY(!dialog.isVisible());
        // The dialog closes as Rejected even on success, so success shows in the user string, not
        // in the dialog's result.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(user, QStringLiteral("neu"));
        QCOMPARE(users.storedPassword(QStringLiteral("Neu")), QStringLiteral("Anfang1"));
        // After success the dialog has closed the data module's user table.
        QVERIFY(!users.dm.TabRechte->isOpen());
    }

    // Names not found and wrong passwords count together; the third closes the dialog.
    void threeFailuresClose_data() { qv::testing::addEngineRows(); }
    void threeFailuresClose()
    {
        QFETCH(qv::DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        Users users(engine);
        QString user;
        TFLogIn dialog(&user, nullptr);
        dialog.show();
        // A wrong password and an unknown name both count in siVersuch.
        login(dialog, QStringLiteral("SUPERVISOR"), QStringLiteral("falsch"));
        login(dialog, QStringLiteral("Gast"), QStringLiteral("Geheim"));
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.siVersuch, 2);
        // The name matches despite its case, but "GEHEIM" does not, so this third failure closes
        // the dialog without setting the user.
        login(dialog, QStringLiteral("supervisor"), QStringLiteral("GEHEIM"));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(user, QString());
        // Each failure reports one error, in the order of the attempts.
        QCOMPARE(texts(users.reporter), (QStringList{QStringLiteral("Fehler: Passwort ungültig!"),
                                                     QStringLiteral("Fehler: Benutzername nicht gefunden"),
                                                     QStringLiteral("Fehler: Passwort ungültig!")}));
    }

    void emptyFieldsAndF3_data() { qv::testing::addEngineRows(); }
    void emptyFieldsAndF3()
    {
        QFETCH(qv::DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        Users users(engine);
        QString user;
        TFLogIn dialog(&user, nullptr);
        dialog.show();
        // Waits for the window to become active so that the focus and key checks below work.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        // An empty name or an empty password is refused before the table is read and does not
        // count as an attempt, so siVersuch stays 0.
        login(dialog, QString(), QStringLiteral("x"));
        // With only the password missing, the message explains the first-login rule instead of the
        // general prompt.
        login(dialog, QStringLiteral("x"), QString());
        QCOMPARE(
            texts(users.reporter),
            (QStringList{QStringLiteral("Login: Bitte geben Sie Benutzernamen und Passwort ein!"),
                         QStringLiteral("Info: Sollte dies Ihre erste Anmeldung mit zweitem 2. Passwort sein,\n"
                                        "hat das einzugebende Passwort für alle weiteren Anmeldungen Gültigkeit!")}));
        QCOMPARE(dialog.siVersuch, 0);

        edit(dialog, "EdiName")->clear();
        edit(dialog, "EdiName")->setFocus();
        // F3 in the name edit fills in "SUPERVISOR" and moves the focus to the password edit,
        // whose echo mode hides what is typed.
        QTest::keyClick(edit(dialog, "EdiName"), Qt::Key_F3);
        QCOMPARE(edit(dialog, "EdiName")->text(), QStringLiteral("SUPERVISOR"));
        QCOMPARE(QApplication::focusWidget(), edit(dialog, "EdiPasswort1"));
        QCOMPARE(edit(dialog, "EdiPasswort1")->echoMode(), QLineEdit::Password);
        edit(dialog, "EdiPasswort1")->setText(QStringLiteral("Geheim"));
        kfgtest::screenshot(&dialog, QStringLiteral("login"));
        button(dialog, "BitBtnOk")->click();
        // The right password with the name from F3 sets the user string.
        QCOMPARE(user, QStringLiteral("SUPERVISOR"));
    }

    void missingTableAbortsTheConstruction_data() { qv::testing::addEngineRows(); }
    void missingTableAbortsTheConstruction()
    {
        QFETCH(qv::DbDatabase::Engine, engine);
        QV_SKIP_UNLESS_AVAILABLE(engine);
        // Without MRechte the data module still connects, but building the dialog throws qv::Abort
        // after exactly one error message, and the user string is cleared by then.
        Users users(engine, false);
        QString user = QStringLiteral("vorher");
        bool aborted = false;
        try {
            TFLogIn dialog(&user, nullptr);
        } catch (const qv::Abort &) {
            aborted = true;
        }
        QVERIFY(aborted);
        QCOMPARE(users.reporter.messages.size(), 1);
        QCOMPARE(users.reporter.messages.at(0).icon, qv::MsgIcon::Error);
        QCOMPARE(user, QString());
    }

    // The client/server login only collects the two entries.
    void clientServerLogin()
    {
        // No database is set up; the client/server dialog reports only through the reporter in
        // scope.
        qv::RecordingReporter reporter;
        qv::ScopedReporter scope(&reporter);
        TDFRLogIn dialog(nullptr);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("LogIn Client/Server"));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QVERIFY(edit(dialog, "EdiPasswort2")->isHidden());
        // OK with both edits empty gives the general prompt; after F3 fills in "Admin", OK without
        // a password gives the password prompt, and the dialog stays open.
        button(dialog, "BitBtnOk")->click();
        edit(dialog, "EdiName")->setFocus();
        QTest::keyClick(edit(dialog, "EdiName"), Qt::Key_F3);
        QCOMPARE(edit(dialog, "EdiName")->text(), QStringLiteral("Admin"));
        QCOMPARE(QApplication::focusWidget(), edit(dialog, "EdiPasswort1"));
        button(dialog, "BitBtnOk")->click();
        QCOMPARE(texts(reporter), (QStringList{QStringLiteral("Login: Bitte geben Sie Benutzernamen und Passwort ein!"),
                                               QStringLiteral("Login: Bitte Passwort eingeben!")}));
        QVERIFY(dialog.isVisible());
        edit(dialog, "EdiPasswort1")->setText(QStringLiteral("geheim"));
        kfgtest::screenshot(&dialog, QStringLiteral("drlogin"));
        // Once a password is typed, OK closes the dialog as Accepted.
        button(dialog, "BitBtnOk")->click();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));

        TDFRLogIn cancelled(nullptr);
        cancelled.show();
        // The cancel button closes the dialog with Rejected.
        button(cancelled, "BitBtnAbbruch")->click();
        QCOMPARE(cancelled.result(), int(QDialog::Rejected));
    }

    // Both dialogs name each edit by its label, for a screen reader.
    void labelsNameTheirEdits()
    {
        TFLogIn login(nullptr);
        TDFRLogIn clientServer(nullptr);
        // All three label and edit pairs are checked in both dialogs, including the confirmation
        // pair that starts hidden.
        for (QDialog *dialog : {static_cast<QDialog *>(&login), static_cast<QDialog *>(&clientServer)}) {
            for (const auto &[label, edit] :
                 {std::pair{"LabName", "EdiName"}, std::pair{"LabPasswort1", "EdiPasswort1"},
                  std::pair{"LabPasswort2", "EdiPasswort2"}}) {
                auto *caption = dialog->findChild<QLabel *>(QLatin1String(label));
                QVERIFY(caption);
                QCOMPARE(caption->buddy(), dialog->findChild<QLineEdit *>(QLatin1String(edit)));
            }
        }
    }
};

QTEST_MAIN(TestLogin)
#include "tst_login.moc"
