// VundKfg's main window on both engines: the start and the set-up, the bound controls
// with post, cancel and the close question, the navigator, the certificate file button.
#include "kfgtestutil.h"
#include "tablelayouts.h"

#include "dbgrid.h"
#include "dbnavigator.h"
#include "dbtable.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlTableModel>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>

using qv::DbTable;
using qv::MsgResult;

namespace {

// Replaces the whole text the way a user would. Focus comes first so the key clicks reach the edit
// through normal input, and select-all makes the typed characters overwrite the text instead of
// being added to it. Typing "3389" into an edit showing "389" therefore leaves "3389", not
// "3893389".
void typeInto(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

// Finds the navigator by object name, then its tool button by the button's object name, such as
// "Post", "Insert" or "First". The result is null when no child carries that name, so every caller
// relies on the exact spelling.
QToolButton *navButton(const Kfg &kfg, const char *navigator, const char *button)
{
    return kfg.control<qv::DbNavigator>(navigator)->findChild<QToolButton *>(QLatin1String(button));
}
} // namespace

// Each slot that has a _data companion runs once for every row that addEngineRows or its own table
// adds. The slots without one build a fresh SQLite database themselves and run once.
class TestVundKfg : public QObject
{
    Q_OBJECT

private slots:
    // One row per engine, so the start-up checks below run against every engine.
    void startOnEmptyDatabase_data() { qv::testing::addEngineRows(); }
    void startOnEmptyDatabase()
    {
        KFG_FIXTURE(kfg);
        // Right after start(false) the controls are still unbound, which the first checks rely on:
        // the port edit is empty and read-only.
        kfg.start(false);
        // The title is compared literally, including the registered-trademark sign.
        QCOMPARE(kfg.form->windowTitle(), QStringLiteral("Quorvalis® Vund-Konfiguration"));
        // Qt's own buttons and menus speak German (the translation package is installed).
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "&Yes"), QStringLiteral("&Ja"));
        auto *port = kfg.control<QLineEdit>("DBEdiLdapPort");
        QVERIFY(port->text().isEmpty());
        // A bound edit stays read-only while its table is closed, so nothing can be typed before
        // there is a row to hold it.
        QVERIFY(port->isReadOnly());
        // The data module's timer creates and opens the tables; the controls fill then.
        QTRY_VERIFY(kfg.dm.TabLinkLdap->isOpen());
        // The values below are the defaults of a freshly set-up database. The port turns from
        // empty to 389 and becomes writable only once the table is open.
        QCOMPARE(port->text(), QStringLiteral("389"));
        QVERIFY(!port->isReadOnly());
        QCOMPARE(kfg.control<QLineEdit>("DBEdiProfil")->text(), QStringLiteral("Innovaphone"));
        QCOMPARE(kfg.control<QComboBox>("DBCBCertStoreType")->currentText(), QStringLiteral("User"));
        QCOMPARE(kfg.control<QComboBox>("DBCBSSLStartMode")->currentText(), QStringLiteral("None"));
        QVERIFY(kfg.control<QCheckBox>("DBCBReplaceUmlaute")->isChecked());
        QVERIFY(!kfg.control<QCheckBox>("DBCBLog")->isChecked());
        QCOMPARE(kfg.control<QLineEdit>("DBEdiServerTn")->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(kfg.control<QComboBox>("DBCBEingabe")->currentText(), QStringLiteral("CR/LF"));
        // The memo's text is split on plain line feeds. Ten parts, from "SELECT" down to the
        // LdapPublic condition, make up the default query.
        const QStringList sql = kfg.control<QPlainTextEdit>("DBMemoSQL")->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(sql.size(), 10);
        QCOMPARE(sql.first(), QStringLiteral("SELECT"));
        QCOMPARE(sql.last(), QStringLiteral("LdapPublic = 'T'"));
        QVERIFY(kfg.control<QPlainTextEdit>("DBMemoNotiz")
                    ->toPlainText()
                    .startsWith(QStringLiteral("Verwendung von Variablen innerhalb der SQL:\n:ConnectionId")));
        // The regional grid starts with a single row, the profile named "Default" as
        // gridColumnOrders shows.
        QCOMPARE(kfg.control<QTableView>("cxGridLocalKfg")->model()->rowCount(), 1);

        kfg.control<QTabWidget>("PCLdap")->setCurrentWidget(kfg.control("TSLdapAttribute"));
        // Collects the display text of column 0 for every row of a list's model, in row order.
        const auto lines = [&](const char *name) {
            QStringList items;
            const QAbstractItemModel *list = kfg.control<QListView>(name)->model();
            for (int i = 0; i < list->rowCount(); ++i)
                items << list->index(i, 0).data().toString();
            return items;
        };
        // The two lists pair by position: sn goes to Name, givenName to Vorname and
        // telephoneNumber to Nst.
        QCOMPARE(lines("ListBoxSource"), QStringList({"sn", "givenName", "telephoneNumber"}));
        QCOMPARE(lines("ListBoxDestination"), QStringList({"Name", "Vorname", "Nst"}));
        QVERIFY(kfg.reporter.messages.isEmpty());
        // Showing the rows put nothing into editing.
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Browse);
        // The console table must stay in Browse too. Filling its controls from the row must not
        // count as an edit.
        QCOMPARE(kfg.dm.TabLinkTcp->state(), DbTable::State::Browse);
    }

    // Without the key both registry messages come first; the connection is still tried
    // with the folder the data module holds, whose failure is shown, and the window opens
    // empty. That folder is the default one (tst_ddbisam checks it); here it is one of the
    // test's own that holds no database, so a database of the machine never answers.
    void startWithoutRegistryKey()
    {
        // SQLite only, with the Kfg built directly, because the registry key file has to be
        // removed before start.
        Kfg kfg(qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite));
        // QFile::remove returns false when the file is not there, so this also proves the fixture
        // had written the key.
        QVERIFY(QFile::remove(kfg.test->registryKeyFile()));
        // This sub-folder of the test's own folder is never created, so the connection cannot find
        // a database there.
        const QString folder = QDir(kfg.test->folder()).filePath(QStringLiteral("no-database"));
        // The directory is set before start(), because start() uses the folder the data module
        // holds at that moment.
        kfg.dm.Database->setDirectory(folder);
        kfg.start();
        QVERIFY(kfg.form->isVisible());
        // There are exactly three messages: two about the registry, in this order, then the
        // connection failure.
        QCOMPARE(kfg.reporter.messages.size(), 3);
        QCOMPARE(kfg.reporter.messages[0].text,
                 QStringLiteral("Kann Registrierungsschlüssel für\nQuorvalis nicht öffnen!"));
        QCOMPARE(kfg.reporter.messages[1].text, QStringLiteral("Registry konnte nicht geöffnet werden!"));
        QCOMPARE(kfg.reporter.messages[1].caption, QStringLiteral("Fehler"));
        QCOMPARE(kfg.reporter.messages[1].icon, qv::MsgIcon::Error);
        QCOMPARE(kfg.reporter.messages[2].icon, qv::MsgIcon::Error);
        // QVERIFY2 prints the actual message on failure, which helps when the engine words its
        // error differently.
        QVERIFY2(kfg.reporter.messages[2].text.contains(folder), qPrintable(kfg.reporter.messages[2].text));
        // The failed connection leaves the tables closed, so the bound port edit shows nothing.
        QVERIFY(!kfg.dm.TabLinkLdap->isOpen());
        QVERIFY(kfg.control<QLineEdit>("DBEdiLdapPort")->text().isEmpty());
    }

    void editPortAndApply_data() { qv::testing::addEngineRows(); }
    // Typing changes only the row buffer. The database keeps the old value until "Übernehmen"
    // posts.
    void editPortAndApply()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        typeInto(kfg.control<QLineEdit>("DBEdiLdapPort"), QStringLiteral("3389"));
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Edit);
        // stored() reads the database itself rather than the table's buffer, so it still sees 389
        // while the row is in Edit.
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kPort).toString(), QStringLiteral("389"));
        // The navigator's Post button is enabled while the profile row holds an unposted change.
        QVERIFY(navButton(kfg, "DBNavigator", "Post")->isEnabled());
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Browse);
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kPort).toString(), QStringLiteral("3389"));
        // Ticking a check box stores "T"; a memo keeps its lines CR LF separated.
        kfg.control<QCheckBox>("DBCBVundSearch")->click();
        // The check box belongs to the profile table and the memo to the console table. The one
        // button click that follows posts both. The memo is given LF breaks and stored with CR LF.
        kfg.control<QPlainTextEdit>("DBMemoAccIpToReceive")->setPlainText(QStringLiteral("10.0.0.1\n10.0.0.2"));
        QCOMPARE(kfg.dm.TabLinkTcp->state(), DbTable::State::Edit);
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kVundSearch).toString(), QStringLiteral("T"));
        QCOMPARE(kfg.stored(configdb::kMLinkTcp, configdb::field::kAccIpToReceive).toString(),
                 QStringLiteral("10.0.0.1\r\n10.0.0.2"));
        // The whole sequence must run without any message box.
        QVERIFY(kfg.reporter.messages.isEmpty());
    }

    // The close question: asked for pending profile or console changes and for a row
    // pending in a grid alone; Yes posts all four tables, No cancels them.
    void closeQuestion_data()
    {
        // The engine column first, then whether bound form fields are changed, then the answer
        // given to the close question.
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<bool>("editForm");
        // The answer is kept as an int and turned back into a MsgResult before it is queued.
        QTest::addColumn<int>("answer");
        // There are three rows per engine. "yes" and "no" change both form edits and the grid;
        // "grid only" changes just the grid cell and answers Yes.
        for (auto engine : qv::testing::allEngines()) {
            const QString name = qv::testing::engineName(engine);
            QTest::newRow(qPrintable(name + QStringLiteral(" yes"))) << engine << true << int(MsgResult::Yes);
            QTest::newRow(qPrintable(name + QStringLiteral(" no"))) << engine << true << int(MsgResult::No);
            QTest::newRow(qPrintable(name + QStringLiteral(" grid only"))) << engine << false << int(MsgResult::Yes);
        }
    }
    void closeQuestion()
    {
        QFETCH(bool, editForm);
        QFETCH(int, answer);
        KFG_FIXTURE(kfg);
        kfg.start();
        if (editForm) {
            // These change two tables, the profile port and the console port, so one answer must
            // post or cancel both.
            typeInto(kfg.control<QLineEdit>("DBEdiLdapPort"), QStringLiteral("1389"));
            typeInto(kfg.control<QLineEdit>("DBEdiPortTcp"), QStringLiteral("2323"));
        }
        // The answer is queued before the close. The reporter hands it to the one question the
        // close asks.
        kfg.reporter.answers << MsgResult(answer);
        QAbstractItemModel *grid = kfg.control<QTableView>("cxGridLocalKfg")->model();
        // The grid cell is changed through the model at the Area-Code column of row 0. fieldColumn
        // finds that column by field name, whatever the column order.
        QVERIFY(grid->setData(grid->index(0, qv::fieldColumn(grid, QLatin1String(configdb::field::kAreaCode))),
                              QStringLiteral("89")));
        // The grid's table is now in Edit even in the "grid only" row, where no bound form control
        // was touched.
        QCOMPARE(kfg.dm.TabLocalKfg->state(), DbTable::State::Edit);

        // Each row closes another way: "Schliessen", "Beenden", Esc.
        if (!editForm)
            QTest::keyClick(kfg.control<QPushButton>("BtnUebernehmen"), Qt::Key_Escape);
        else if (answer == int(MsgResult::Yes))
            kfg.control<QPushButton>("BtnSchliessen")->click();
        else
            kfg.control<QToolButton>("TBBeenden")->click();
        // Whatever the answer, the window hides and the profile table is closed.
        QVERIFY(!kfg.form->isVisible());
        QVERIFY(!kfg.dm.TabLinkLdap->isOpen());
        // Exactly one question is asked in every row, so a row pending in a grid alone is enough
        // to trigger it.
        QCOMPARE(kfg.reporter.messages.size(), 1);
        QCOMPARE(kfg.reporter.messages[0].text, QStringLiteral("Sollen ihre Änderungen gespeichert werden?"));
        QCOMPARE(kfg.reporter.messages[0].buttons, qv::MsgButtons::YesNo);
        // Worked cases: "yes" expects 1389, 2323 and 89. "no" expects the defaults 389, 23 and 30.
        // "grid only" expects 389 and 23, because nothing was typed, but 89, because Yes posted
        // the grid.
        const bool yes = answer == int(MsgResult::Yes);
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kPort).toString(),
                 yes && editForm ? QStringLiteral("1389") : QStringLiteral("389"));
        QCOMPARE(kfg.stored(configdb::kMLinkTcp, configdb::field::kPort).toString(),
                 yes && editForm ? QStringLiteral("2323") : QStringLiteral("23"));
        QCOMPARE(kfg.stored(configdb::kMLocalKfg, configdb::field::kAreaCode).toString(),
                 yes ? QStringLiteral("89") : QStringLiteral("30"));
    }

    // A profile inserted with the navigator takes the field defaults; a duplicate name
    // shows the engine's error and keeps the row, also through the close question.
    void navigatorInsertAndDuplicate_data() { qv::testing::addEngineRows(); }
    // One row per engine. The duplicate must be refused by each engine's key check.
    void navigatorInsertAndDuplicate()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        auto *profile = kfg.control<QLineEdit>("DBEdiProfil");
        navButton(kfg, "DBNavigator", "Insert")->click();
        // A new row takes the field default, which shows as port 23 and not the 389 of the
        // existing profile.
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Insert);
        QCOMPARE(kfg.control<QLineEdit>("DBEdiLdapPort")->text(), QStringLiteral("23"));
        QVERIFY(profile->text().isEmpty());
        typeInto(profile, QStringLiteral("Zweites"));
        navButton(kfg, "DBNavigator", "Post")->click();
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Browse);
        // profileWhere selects the row by profile name, so the stored port is read from the new
        // profile only.
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kPort, kfg.profileWhere(QStringLiteral("Zweites")))
                     .toString(),
                 QStringLiteral("23"));
        QVERIFY(kfg.reporter.messages.isEmpty());

        // Both directions through the profiles, in the order of Profil.
        navButton(kfg, "DBNavigator", "First")->click();
        // "Innovaphone" sorts before "Zweites" by Profil, so First and Last reach these two rows.
        // Prior is disabled on the first row and Next on the last.
        QCOMPARE(profile->text(), QStringLiteral("Innovaphone"));
        QVERIFY(!navButton(kfg, "DBNavigator", "Prior")->isEnabled());
        navButton(kfg, "DBNavigator", "Last")->click();
        QCOMPARE(profile->text(), QStringLiteral("Zweites"));
        QVERIFY(!navButton(kfg, "DBNavigator", "Next")->isEnabled());

        navButton(kfg, "DBNavigator", "Insert")->click();
        typeInto(profile, QStringLiteral("Innovaphone"));
        // The new row repeats an existing name, so the post fails on the key.
        navButton(kfg, "DBNavigator", "Post")->click();
        QCOMPARE(kfg.reporter.messages.size(), 1);
        QCOMPARE(kfg.reporter.messages[0].icon, qv::MsgIcon::Error);
        // A German sentence with the table's own name, the engine's text after it.
        const QStringList parts = kfg.reporter.messages[0].text.split(QStringLiteral("\n\n"));
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts[0],
                 QStringLiteral("Tabelle MLinkLdap: Ein Datensatz mit diesem Schlüssel ist schon vorhanden."));
        // "MLinkLdap: " is 11 characters long, so the length check demands some engine text after
        // that prefix.
        QVERIFY2(parts[1].startsWith(QLatin1String("MLinkLdap: ")) && parts[1].size() > 11, qPrintable(parts[1]));
        // After the failed post the row stays in Insert, so the name can still be corrected.
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Insert);

        kfg.reporter.answers << MsgResult::Yes;
        kfg.form->close();
        // Answering Yes retries the post, which fails again. That makes three messages, and the
        // window stays open with the row still pending.
        QCOMPARE(kfg.reporter.messages.size(), 3); // the question, then the post's error
        QCOMPARE(kfg.reporter.messages[2].icon, qv::MsgIcon::Error);
        QVERIFY(kfg.form->isVisible());
        QVERIFY(kfg.dm.TabLinkLdap->isOpen());
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Insert);
        // Cancel drops the unposted insert and shows the row that was current before, the profile
        // "Zweites".
        navButton(kfg, "DBNavigator", "Cancel")->click();
        QCOMPARE(profile->text(), QStringLiteral("Zweites"));
    }

    // The certificate file button: shown on entering "SSL / TLS" with a file type,
    // hidden when the user picks "User", left alone when the page is entered with "User".
    void certificateFileButton_data() { qv::testing::addEngineRows(); }
    // One row per engine. The button's visibility is checked after each way the store type can
    // change.
    void certificateFileButton()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        auto *button = kfg.control<QToolButton>("BitBtnCertFile");
        auto *pages = kfg.control<QTabWidget>("PCLdap");
        auto *type = kfg.control<QComboBox>("DBCBCertStoreType");
        // The store-type list holds 23 entries. Index 0 is "User" (checked below), index 2 asks
        // for a .pfx file, and index 21 is the empty item.
        QCOMPARE(type->count(), 23);
        pages->setCurrentWidget(kfg.control("TSSslTls"));
        // The page is entered with the stored "User", so the button stays hidden.
        QVERIFY(button->isHidden());

        // Another program stores "PFXFile"; the page shows it after a refresh.
        kfg.sql(QStringLiteral("UPDATE %1 SET %2 = 'PFXFile'")
                    .arg(kfg.dm.Database->quotedName(QLatin1String(configdb::kMLinkLdap)),
                         kfg.dm.Database->quotedName(QLatin1String(configdb::field::kSSLCertStoreType))));
        // Refresh re-reads the row, so the combo shows the value written directly with SQL.
        navButton(kfg, "DBNavigator", "Refresh")->click();
        QCOMPARE(type->currentText(), QStringLiteral("PFXFile"));
        // The test leaves the page and enters it again, so the entry check runs with "PFXFile"
        // stored.
        pages->setCurrentWidget(kfg.control("TSLdapServer"));
        pages->setCurrentWidget(kfg.control("TSSslTls"));
        QVERIFY(!button->isHidden());

        type->setCurrentIndex(0);
        // setCurrentIndex alone does not emit QComboBox::activated, which Qt sends only for a
        // user's choice. Emitting it by hand imitates a pick.
        emit type->activated(0);
        QVERIFY(button->isHidden());
        // The pick goes straight into the row buffer, read here with asString, before anything is
        // posted.
        QCOMPARE(kfg.dm.TabLinkLdap->asString(QLatin1String(configdb::field::kSSLCertStoreType)),
                 QStringLiteral("User"));
        // A typed text that is no item hides it too; an empty item shows it.
        type->setCurrentIndex(21);
        emit type->activated(21);
        QVERIFY(!button->isHidden());
        // Typed text matching no item hides the button, just like picking "User".
        typeInto(type->lineEdit(), QStringLiteral("Usr"));
        QVERIFY(button->isHidden());

        type->setCurrentIndex(2);
        emit type->activated(2);
        QVERIFY(!button->isHidden());
        // The file dialog's answer is queued as a relative path. The store is expected to hold it
        // resolved against the current directory.
        kfg.reporter.fileAnswers << QStringLiteral("certs/server.pfx");
        button->click();
        QCOMPARE(kfg.reporter.filePrompts.size(), 1);
        // The proposed name and the filter follow the type chosen at index 2.
        QCOMPARE(kfg.reporter.filePrompts[0].proposedName, QStringLiteral("*.pfx"));
        QCOMPARE(kfg.reporter.filePrompts[0].filter, QStringLiteral("PFX-Zertifikat (*.pfx);;Alle Dateien (*.*)"));
        const QString fullPath = QDir::current().absoluteFilePath(QStringLiteral("certs/server.pfx"));
        QCOMPARE(kfg.control<QComboBox>("DBCBSSLCertStore")->currentText(), fullPath);
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Edit);
        // The chosen path sits in the buffer only; the database keeps "MY" until "Übernehmen".
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kSSLCertStore).toString(), QStringLiteral("MY"));
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kSSLCertStore).toString(), fullPath);

        // With "User" stored, entering the page leaves the button as it is.
        type->setCurrentIndex(0);
        emit type->activated(0);
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        // The button is forced visible. Entering the page with "User" stored must then leave it as
        // it is, so hiding happens only on a pick.
        button->setVisible(true);
        pages->setCurrentWidget(kfg.control("TSLdapSql"));
        pages->setCurrentWidget(kfg.control("TSSslTls"));
        QVERIFY(!button->isHidden());
        // None of the steps above may have shown a message.
        QVERIFY(kfg.reporter.messages.isEmpty());
    }

    // The grids: the lookup column takes a typed name that is no profile, the flag column
    // stores "T", a row left in the grid is posted.
    void gridsStoreTheirRows_data() { qv::testing::addEngineRows(); }
    // One row per engine, covering the access grid's lookup column and the regional grid's check
    // box column.
    void gridsStoreTheirRows()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        auto *access = kfg.control<QTableView>("cxGridIpAccLocal");
        QCOMPARE(access->model()->columnCount(), 2);
        // The captions are compared exactly as the window spells them, "IP-Addresss" included.
        QCOMPARE(access->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("IP-Addresss"));
        QCOMPARE(access->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Regional-Profil"));
        auto *navigator = kfg.control<qv::DbNavigator>("cxGridIpAccLocalNavigator");
        // The access grid's navigator hides the Edit, Refresh and NextPage buttons.
        QVERIFY(navigator->button(qv::DbNavigator::Edit)->isHidden());
        QVERIFY(navigator->button(qv::DbNavigator::Refresh)->isHidden());
        QVERIFY(navigator->button(qv::DbNavigator::NextPage)->isHidden());

        navigator->button(qv::DbNavigator::Insert)->click();
        // Insert opens an editor in the new row's first cell. It lives under the viewport, which
        // is where findChild looks.
        auto *editor = access->viewport()->findChild<QLineEdit *>();
        QVERIFY(editor);
        // In the C++ literal the backslash is escaped, so the typed text and the stored value are
        // ^10\. with one backslash.
        QTest::keyClicks(editor, QStringLiteral("^10\\."));
        // Editing column 1 opens the profile lookup, a combo box found by its object name
        // "LookupCombo".
        access->setCurrentIndex(access->model()->index(0, 1));
        access->edit(access->currentIndex());
        auto *lookup = access->findChild<QComboBox *>(QStringLiteral("LookupCombo"));
        QVERIFY(lookup);
        // The lookup offers the one existing profile, "Default".
        QCOMPARE(lookup->count(), 1);
        QCOMPARE(lookup->itemText(0), QStringLiteral("Default"));
        // "Filiale" matches no profile. The test expects it to be stored anyway.
        lookup->setEditText(QStringLiteral("Filiale"));
        navigator->button(qv::DbNavigator::Post)->click();
        QCOMPARE(kfg.dm.TabIpAccLocal->state(), DbTable::State::Browse);
        QCOMPARE(kfg.stored(configdb::kMIpAccLocal, configdb::field::kIpAddress).toString(), QStringLiteral("^10\\."));
        QCOMPARE(kfg.stored(configdb::kMIpAccLocal, configdb::field::kNameLocalProfil).toString(),
                 QStringLiteral("Filiale"));

        auto *profiles = kfg.control<QTableView>("cxGridLocalKfg");
        QAbstractItemModel *model = profiles->model();
        // The column's long explanation is served as the header tool tip, found by field name.
        QCOMPARE(model
                     ->headerData(qv::fieldColumn(model, QLatin1String(configdb::field::kNumberOfDigits)),
                                  Qt::Horizontal, Qt::ToolTipRole)
                     .toString(),
                 QStringLiteral("ab welcher Anzahl Ziffern soll die Amtskennziffer vorangestellt werden?"));
        // The Aktiv column shows a check state, not text. The default row starts unchecked.
        const QModelIndex active = model->index(0, qv::fieldColumn(model, QLatin1String(configdb::field::kAktiv)));
        QCOMPARE(active.data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        QCOMPARE(kfg.control<qv::DbNavigator>("cxGridLocalKfgNavigator")->findChild<QLabel *>("InfoPanel")->text(),
                 QStringLiteral("Datensatz 1 von 1"));
        // The box is ticked through CheckStateRole, as a click on the cell would do.
        QVERIFY(model->setData(active, Qt::Checked, Qt::CheckStateRole));
        // Moving to the new row posts the changed one.
        kfg.control<qv::DbNavigator>("cxGridLocalKfgNavigator")->button(qv::DbNavigator::Insert)->click();
        // QTRY_COMPARE allows the post to complete while events are processed. The stored flag
        // becomes "T".
        QTRY_COMPARE(kfg.stored(configdb::kMLocalKfg, configdb::field::kAktiv).toString(), QStringLiteral("T"));
        QVERIFY(kfg.reporter.messages.isEmpty());
    }

    // More rows than one fetch of the engine: the grids' navigators count and reach
    // every one of them.
    void gridsReachEveryRow_data() { qv::testing::addEngineRows(); }
    // One row per engine. 300 rows are more than one fetch of the engine.
    void gridsReachEveryRow()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        // Quotes table and field names the way the open engine expects.
        const auto quoted = [&](const char *name) { return kfg.dm.Database->quotedName(QLatin1String(name)); };
        // The 599 inserts run inside one transaction. Each kfg.sql call goes to the same database.
        kfg.sql(QStringLiteral("BEGIN"));
        // Access patterns are padded to three digits: 7 gives '^10\.0\.007\.' and 300 gives
        // '^10\.0\.300\.'. Regional rows stop at 299, and the existing Default row makes 300.
        for (int i = 1; i <= 300; ++i) {
            kfg.sql(QStringLiteral("INSERT INTO %1 (%2) VALUES ('^10\\.0\\.%3\\.')")
                        .arg(quoted(configdb::kMIpAccLocal), quoted(configdb::field::kIpAddress))
                        .arg(i, 3, 10, QLatin1Char('0')));
            if (i < 300)
                kfg.sql(QStringLiteral("INSERT INTO %1 (%2) VALUES ('Filiale %3')")
                            .arg(quoted(configdb::kMLocalKfg), quoted(configdb::field::kProfilname))
                            .arg(i));
        }
        kfg.sql(QStringLiteral("COMMIT"));
        // Rows inserted with plain SQL bypass the models, so both tables re-select before the
        // grids are checked.
        kfg.dm.TabIpAccLocal->model()->select();
        kfg.dm.TabLocalKfg->model()->select();

        auto *access = kfg.control<QTableView>("cxGridIpAccLocal");
        // The access grid's model must report all 300 rows here, beyond a single fetch.
        QCOMPARE(access->model()->rowCount(), 300);
        kfg.control<qv::DbNavigator>("cxGridIpAccLocalNavigator")->button(qv::DbNavigator::Last)->click();
        // Last reaches row index 299, the one holding the pattern ending in 300.
        QCOMPARE(access->currentIndex().row(), 299);
        QCOMPARE(access->currentIndex().siblingAtColumn(0).data().toString(), QStringLiteral("^10\\.0\\.300\\."));

        auto *regional = kfg.control<qv::DbNavigator>("cxGridLocalKfgNavigator");
        regional->button(qv::DbNavigator::First)->click();
        // The info panel counts every row as well, from "1 von 300" to "300 von 300". Next is
        // disabled at the end.
        QCOMPARE(regional->findChild<QLabel *>("InfoPanel")->text(), QStringLiteral("Datensatz 1 von 300"));
        regional->button(qv::DbNavigator::Last)->click();
        QCOMPARE(regional->findChild<QLabel *>("InfoPanel")->text(), QStringLiteral("Datensatz 300 von 300"));
        QVERIFY(!regional->button(qv::DbNavigator::Next)->isEnabled());
        QVERIFY(kfg.reporter.messages.isEmpty());
    }

    // A cell editor takes no more characters than its field holds; the grid then shows
    // what the table stores.
    void gridEditorsTakeFieldWidth_data()
    {
        // Each row names a grid, a field, the typed text and the text the editor must keep once
        // cut to the field width.
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<QString>("grid");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        for (auto engine : qv::testing::allEngines()) {
            const QString name = qv::testing::engineName(engine);
            // The kept pattern is 20 characters long, up to and including the "|". The remaining
            // "^10\." is cut off.
            QTest::newRow(qPrintable(name + QStringLiteral(" access pattern")))
                << engine << "cxGridIpAccLocal" << configdb::field::kIpAddress << "^192\\.168\\.100\\.10$|^10\\."
                << "^192\\.168\\.100\\.10$|";
            // "Niederlassung Oberha" is 20 characters, so the profile-name field also takes 20.
            QTest::newRow(qPrintable(name + QStringLiteral(" lookup profile name")))
                << engine << "cxGridIpAccLocal" << configdb::field::kNameLocalProfil << "Niederlassung Oberhausen"
                << "Niederlassung Oberha";
            // The area code keeps 10 of the 12 typed digits.
            QTest::newRow(qPrintable(name + QStringLiteral(" regional area code")))
                << engine << "cxGridLocalKfg" << configdb::field::kAreaCode << "089123456789"
                << "0891234567";
        }
    }
    void gridEditorsTakeFieldWidth()
    {
        QFETCH(QString, grid);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        KFG_FIXTURE(kfg);
        kfg.start();
        // Each grid's navigator is named after the grid with "Navigator" appended.
        auto *view = kfg.control<QTableView>(qPrintable(grid));
        auto *navigator = kfg.control<qv::DbNavigator>(qPrintable(grid + QStringLiteral("Navigator")));
        // The page holding the grid is shown first, so its editors can become visible.
        kfg.control<QTabWidget>("PCLdap")->setCurrentWidget(
            kfg.control(grid == QLatin1String("cxGridLocalKfg") ? "TSRegional" : "TSLdapServer"));
        // The access grid gets an inserted row with a pattern, so row 0 exists to edit.
        if (grid == QLatin1String("cxGridIpAccLocal")) {
            navigator->button(qv::DbNavigator::Insert)->click();
            QTest::keyClicks(view->viewport()->findChild<QLineEdit *>(), QStringLiteral("^10\\."));
        }
        // The cell's column comes from the field name, so the same code serves every row's field.
        const QModelIndex cell = view->model()->index(0, qv::fieldColumn(view->model(), field));
        view->setFocus();
        view->setCurrentIndex(cell);
        view->edit(cell);
        // Several line edits can live under the viewport, such as the inserted row's editor and
        // the lookup combo's edit. The last one found that is visible, inside a visible parent, is
        // taken.
        QLineEdit *editor = nullptr;
        for (auto *edit : view->viewport()->findChildren<QLineEdit *>())
            if (edit->isVisible() && edit->parentWidget()->isVisible())
                editor = edit;
        QVERIFY(editor);
        // Select-all makes the typed text replace whatever the cell showed before.
        editor->selectAll();
        QTest::keyClicks(editor, typed);
        // The editor itself refuses the characters beyond the field width.
        QCOMPARE(editor->text(), kept);
        // A lookup combo's text is taken at Post, as in gridsStoreTheirRows. A plain line edit
        // needs Return first.
        if (!qobject_cast<QComboBox *>(editor->parentWidget())) {
            QTest::keyClick(editor, Qt::Key_Return); // hands the text to the row, which enables "Post"
            QTRY_VERIFY(navigator->button(qv::DbNavigator::Post)->isEnabled());
        }
        navigator->button(qv::DbNavigator::Post)->click();
        QCOMPARE(kfg.reporter.messages.size(), 0);
        // After the post the grid shows the table's stored value through EditRole, which must
        // equal the cut text.
        QCOMPARE(view->model()->index(0, cell.column()).data(Qt::EditRole).toString(), kept);
        // The table for stored() is chosen from the grid name. The regional grid maps to MLocalKfg
        // and the access grid to MIpAccLocal.
        const char *table = grid == QLatin1String("cxGridLocalKfg") ? configdb::kMLocalKfg : configdb::kMIpAccLocal;
        QCOMPARE(kfg.stored(table, qPrintable(field)).toString(), kept);
    }

    // The regional grid and the drop-down of the access list's profile column show their
    // columns in the order the window names them.
    void gridColumnOrders_data() { qv::testing::addEngineRows(); }
    void gridColumnOrders()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        const auto headers = [](QTableView *view) {
            QStringList captions;
            for (int visual = 0; visual < view->horizontalHeader()->count(); ++visual)
                captions << view->model()
                                ->headerData(view->horizontalHeader()->logicalIndex(visual), Qt::Horizontal)
                                .toString();
            return captions;
        };
        auto *regional = kfg.control<QTableView>("cxGridLocalKfg");
        QCOMPARE(headers(regional), QStringList({"ID", "Aktiv", "Profilname", "Ländercode", "Orts-Kz.", "Stammnummer",
                                                 "Prefix-Int.", "Prefix-Nat.", "Amts-Kz.", "ab Anz. Ziffern"}));
        // The cells follow their headers.
        QCOMPARE(regional->model()->index(0, 2).data().toString(), QStringLiteral("Default"));
        QCOMPARE(regional->model()->index(0, 1).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        QCOMPARE(regional->model()->index(0, 3).data().toString(), QStringLiteral("49"));

        auto *access = kfg.control<QTableView>("cxGridIpAccLocal");
        kfg.control<qv::DbNavigator>("cxGridIpAccLocalNavigator")->button(qv::DbNavigator::Insert)->click();
        access->setCurrentIndex(access->model()->index(0, 1));
        access->edit(access->currentIndex());
        auto *lookup = access->findChild<QComboBox *>(QStringLiteral("LookupCombo"));
        QVERIFY(lookup);
        QCOMPARE(headers(qobject_cast<QTableView *>(lookup->view())),
                 QStringList({"Aktiv", "Profilname", "Country-Code", "Area-Code", "Stammnummer", "Prefix International",
                              "Prefix National", "Amtskennziffer", "ab Anzahl Ziffern"}));
        QCOMPARE(lookup->modelColumn(), 1);
        QCOMPARE(lookup->itemText(0), QStringLiteral("Default"));
    }

    // The editable combo boxes take no more characters than their fields hold, as the
    // bound edits do; a chosen certificate file whose path is longer than the field gives
    // a message instead of a cut path.
    void comboBoxesTakeFieldWidth_data()
    {
        // Each row names a combo box, its table and field, the typed text and the text kept at
        // field width.
        QTest::addColumn<qv::DbDatabase::Engine>("engine");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        for (auto engine : qv::testing::allEngines()) {
            const QString name = qv::testing::engineName(engine) + QLatin1Char(' ');
            // Worked widths: "CR/LF-Wind" is 10 characters, "Automatic-Im" 12,
            // "SSHPublicKeyBlobFile" 20, and the certificate store 250.
            QTest::newRow(qPrintable(name + "line end"))
                << engine << "DBCBEingabe" << configdb::kMLinkTcp << configdb::field::kSendForEnter << "CR/LF-Windows"
                << "CR/LF-Wind";
            QTest::newRow(qPrintable(name + "start mode")) << engine << "DBCBSSLStartMode" << configdb::kMLinkLdap
                                                           << configdb::field::kSSLStartMode << "Automatic-Implicit"
                                                           << "Automatic-Im";
            QTest::newRow(qPrintable(name + "store type"))
                << engine << "DBCBCertStoreType" << configdb::kMLinkLdap << configdb::field::kSSLCertStoreType
                << "SSHPublicKeyBlobFile2"
                << "SSHPublicKeyBlobFile";
            QTest::newRow(qPrintable(name + "store"))
                << engine << "DBCBSSLCertStore" << configdb::kMLinkLdap << configdb::field::kSSLCertStore
                << QString(260, QLatin1Char('s')) << QString(250, QLatin1Char('s'));
        }
    }
    void comboBoxesTakeFieldWidth()
    {
        QFETCH(QString, control);
        QFETCH(QString, table);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        KFG_FIXTURE(kfg);
        kfg.start();
        auto *combo = kfg.control<QComboBox>(qPrintable(control));
        // The text is typed into the combo's own line edit, so the width limit applies as it does
        // for a bound edit.
        typeInto(combo->lineEdit(), typed);
        // The cut happens while typing, so currentText already holds only the kept part.
        QCOMPARE(combo->currentText(), kept);
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        QVERIFY(kfg.reporter.messages.isEmpty());
        QCOMPARE(kfg.stored(qPrintable(table), qPrintable(field)).toString(), kept);
        // Only the certificate-store row goes on to try an over-long file path.
        if (control != QLatin1String("DBCBSSLCertStore"))
            return;

        // 240 characters of "d", a slash and "server.pfx" add 251 characters to the folder. The
        // path is longer than 250 whatever the folder is.
        const QString deep =
            QDir(kfg.test->folder()).filePath(QString(240, QLatin1Char('d')) + QStringLiteral("/server.pfx"));
        kfg.reporter.fileAnswers << deep;
        kfg.control<QToolButton>("BitBtnCertFile")->click();
        // The over-long path gives one message, and nothing reaches the combo or the row.
        QCOMPARE(kfg.reporter.messages.size(), 1);
        QCOMPARE(kfg.reporter.messages[0].text,
                 QStringLiteral("Der Pfad \"%1\" ist länger als die 250 Zeichen, die das Feld 'SSLCertStore' "
                                "aufnimmt. Bitte wählen Sie eine Datei mit kürzerem Pfad.")
                     .arg(deep));
        QCOMPARE(combo->currentText(), kept);
        // The row stays in Browse, because the refused path started no edit.
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Browse);
    }

    // The database file removed or replaced while the window has it open: saving says
    // so and the change stays pending, not reported as stored.
    void sqliteFileGone()
    {
        // SQLite only, because the test deletes the engine's database file.
        Kfg kfg(qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite));
        kfg.start();
        // The pending change must survive the failed save.
        typeInto(kfg.control<QLineEdit>("DBEdiLdapPort"), QStringLiteral("3389"));
        const QString file = QDir(kfg.test->databaseFolder()).filePath(QStringLiteral("quorvalis.db"));
        // SQLite's write-ahead log and shared-memory companions, "-wal" and "-shm", are removed
        // along with the file.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(file + QLatin1String(suffix));
        QVERIFY(!QFile::exists(file));
        // The save reports the missing file in German, followed by the engine's own text after a
        // blank line.
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        QCOMPARE(kfg.reporter.messages.size(), 1);
        QCOMPARE(kfg.reporter.messages[0].text,
                 QStringLiteral("Die Datenbankdatei wurde entfernt oder ersetzt. Die Änderungen wurden nicht "
                                "gespeichert.\n\nDatabase file '%1' was removed while it was open")
                     .arg(file));
        // The row stays in Edit, so the change is not reported as stored and can still be posted.
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Edit);

        // Another file in its place is not the one that is open either.
        QFile other(file);
        // An empty file now has the same name. The open database must notice it is a different
        // file.
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        // The second refusal names the replacement, and the row again stays in Edit.
        QCOMPARE(kfg.reporter.messages.size(), 2);
        QVERIFY2(
            kfg.reporter.messages[1].text.endsWith(QStringLiteral("was replaced by another file while it was open")),
            qPrintable(kfg.reporter.messages[1].text));
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Edit);
    }

    // After the only profile is deleted, typing into a bound edit starts a new profile.
    void typingIntoEmptyProfileTableInserts_data() { qv::testing::addEngineRows(); }
    // One row per engine, starting from a profile table with no rows.
    void typingIntoEmptyProfileTableInserts()
    {
        KFG_FIXTURE(kfg);
        kfg.start();
        // Yes is queued for the delete confirmation the navigator asks.
        kfg.reporter.answers << MsgResult::Yes;
        navButton(kfg, "DBNavigator", "Delete")->click();
        // Counting with SQL proves the row is gone from the database, not just from the view.
        QSqlQuery count = kfg.sql(QStringLiteral("SELECT COUNT(*) FROM %1")
                                      .arg(kfg.dm.Database->quotedName(QLatin1String(configdb::kMLinkLdap))));
        QVERIFY(count.next());
        QCOMPARE(count.value(0).toInt(), 0);
        // The delete's question is cleared, so the checks below see only new messages.
        kfg.reporter.messages.clear();

        auto *port = kfg.control<QLineEdit>("DBEdiLdapPort");
        // With no row to edit, typing starts an insert without any message and keeps the typed
        // text.
        typeInto(port, QStringLiteral("389"));
        QVERIFY(kfg.reporter.messages.isEmpty());
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Insert);
        QCOMPARE(port->text(), QStringLiteral("389"));
        // The new profile also needs a name before "Übernehmen" can post it.
        typeInto(kfg.control<QLineEdit>("DBEdiProfil"), QStringLiteral("Neu"));
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        QVERIFY(kfg.reporter.messages.isEmpty());
        // The port typed before the insert began is stored in the new profile, found by its name.
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kPort, kfg.profileWhere(QStringLiteral("Neu")))
                     .toString(),
                 QStringLiteral("389"));
    }
};

// QTEST_MAIN builds the application and runs every slot in order. The moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestVundKfg)
#include "tst_vundkfg.moc"
