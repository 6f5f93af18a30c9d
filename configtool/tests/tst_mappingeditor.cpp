// The attribute mapping editor on the main window's "Attribute" page, on both engines.
#include "kfgtestutil.h"
#include "tablelayouts.h"

#include "dbnavigator.h"
#include "dbtable.h"

#include <QAction>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

using qv::DbTable;

namespace {

QStringList lines(const QAbstractItemView *list)
{
    QStringList items;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        items << list->model()->index(i, 0).data().toString();
    return items;
}

void selectRow(QListView *list, int row)
{
    list->setCurrentIndex(list->model()->index(row, 0));
}

void doubleClickRow(QListWidget *list, int row)
{
    if (row >= 0)
        list->setCurrentRow(row);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                       row >= 0 ? list->visualItemRect(list->item(row)).center()
                                : QPoint(5, list->viewport()->height() - 3));
}
} // namespace

class TestMappingEditor : public QObject
{
    Q_OBJECT

private:
    // The window on the "Attribute" page of the default profile.
    void openAttributePage(Kfg &kfg)
    {
        kfg.start();
        kfg.control<QTabWidget>("PCLdap")->setCurrentWidget(kfg.control("TSLdapAttribute"));
        QCOMPARE(kfg.control<QListView>("ListBoxSource")->model()->rowCount(), 3);
    }
    void click(Kfg &kfg, const char *action) { kfg.control<QAction>(action)->trigger(); }

private slots:
    // Picking "cn" on a profile without mapping stores it with CR LF and leaves the
    // field list empty.
    void pickOnEmptyProfile_data() { qv::testing::addEngineRows(); }
    void pickOnEmptyProfile()
    {
        KFG_FIXTURE(kfg);
        openAttributePage(kfg);
        kfg.control<qv::DbNavigator>("DBNavigator")->button(qv::DbNavigator::Insert)->click();
        auto *source = kfg.control<QListView>("ListBoxSource");
        QCOMPARE(source->model()->rowCount(), 0); // the new row's empty mapping
        auto *profile = kfg.control<QLineEdit>("DBEdiProfil");
        profile->setFocus();
        QTest::keyClicks(profile, QStringLiteral("Leer"));
        auto *picks = kfg.control<QListWidget>("ListBoxAttributes");
        QCOMPARE(lines(picks), QStringList({"cn", "sn", "name", "givenName", "telephoneNumber"}));
        doubleClickRow(picks, 0);
        QCOMPARE(lines(source), QStringList({"cn"}));
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Browse);
        const QString where = kfg.profileWhere(QStringLiteral("Leer"));
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kAttributes, where).toString(),
                 QStringLiteral("cn\r\n"));
        QVERIFY(kfg.stored(configdb::kMLinkLdap, configdb::field::kAssignedFields, where).toString().isEmpty());
        // The same name may be picked again; the field list picks alike.
        doubleClickRow(picks, 0);
        doubleClickRow(kfg.control<QListWidget>("ListBoxDbFields"), 2);
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kAttributes, where).toString(),
                 QStringLiteral("cn\r\ncn\r\n"));
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kAssignedFields, where).toString(),
                 QStringLiteral("Name\r\n"));
        QVERIFY(kfg.reporter.messages.isEmpty());

        // Moving to another profile shows its lists.
        kfg.control<qv::DbNavigator>("DBNavigator")->button(qv::DbNavigator::First)->click();
        QCOMPARE(lines(source), QStringList({"sn", "givenName", "telephoneNumber"}));
    }

    // Deleting the second of three attributes pairs the third with the second field.
    void deleteMovesLaterPairs_data() { qv::testing::addEngineRows(); }
    void deleteMovesLaterPairs()
    {
        KFG_FIXTURE(kfg);
        openAttributePage(kfg);
        auto *source = kfg.control<QListView>("ListBoxSource");
        selectRow(source, 1);
        click(kfg, "LBSource_Delete");
        QCOMPARE(lines(source), QStringList({"sn", "telephoneNumber"}));
        QCOMPARE(lines(kfg.control<QListView>("ListBoxDestination")), QStringList({"Name", "Vorname", "Nst"}));
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kAttributes).toString(),
                 QStringLiteral("sn\r\ntelephoneNumber\r\n"));
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kAssignedFields).toString(),
                 QStringLiteral("Name\r\nVorname\r\nNst\r\n"));

        // Typing in the profile name reloads from the row, which holds every change.
        auto *destination = kfg.control<QListView>("ListBoxDestination");
        selectRow(destination, 2);
        click(kfg, "LBDestination_Delete");
        auto *profile = kfg.control<QLineEdit>("DBEdiProfil");
        profile->setFocus();
        profile->end(false);
        QTest::keyClicks(profile, QStringLiteral("X"));
        QCOMPARE(lines(destination), QStringList({"Name", "Vorname"}));
        QCOMPARE(lines(source), QStringList({"sn", "telephoneNumber"}));
    }

    // "Eintrag löschen" without a selection changes no list but puts the row into
    // editing, so closing asks the question.
    void deleteWithoutSelectionStillEdits_data() { qv::testing::addEngineRows(); }
    void deleteWithoutSelectionStillEdits()
    {
        KFG_FIXTURE(kfg);
        openAttributePage(kfg);
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Browse);
        click(kfg, "LBDestination_Delete");
        QCOMPARE(lines(kfg.control<QListView>("ListBoxDestination")), QStringList({"Name", "Vorname", "Nst"}));
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Edit);
        kfg.reporter.answers << qv::MsgResult::No;
        kfg.form->close();
        QCOMPARE(kfg.reporter.messages.size(), 1);
        QCOMPARE(kfg.reporter.messages[0].text, QStringLiteral("Sollen ihre Änderungen gespeichert werden?"));
        QVERIFY(!kfg.form->isVisible());
    }

    // "Neuer Eintrag" appends the answer unchanged; Cancel and an empty answer change
    // nothing. A double click where no item is selected shows the list-index error.
    void newEntryAndErrors_data() { qv::testing::addEngineRows(); }
    void newEntryAndErrors()
    {
        KFG_FIXTURE(kfg);
        openAttributePage(kfg);
        click(kfg, "LBSource_New"); // no answer: cancelled
        kfg.reporter.inputAnswers << QString();
        click(kfg, "LBDestination_New");
        QCOMPARE(kfg.reporter.prompts.size(), 2);
        QCOMPARE(kfg.reporter.prompts[0].caption, QStringLiteral("Neuer Eintrag"));
        QCOMPARE(kfg.reporter.prompts[0].prompt, QStringLiteral("Attribut:"));
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Browse);

        kfg.reporter.inputAnswers << QStringLiteral(" s.Mobil AS mobile ");
        click(kfg, "LBDestination_New");
        QCOMPARE(kfg.dm.TabLinkLdap->asString(QLatin1String(configdb::field::kAssignedFields)),
                 QStringLiteral("Name\r\nVorname\r\nNst\r\n s.Mobil AS mobile \r\n"));
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Edit);
        kfg.dm.TabLinkLdap->cancel();

        auto *picks = kfg.control<QListWidget>("ListBoxAttributes");
        picks->clearSelection();
        doubleClickRow(picks, -1);
        QCOMPARE(kfg.reporter.messages.size(), 1);
        QCOMPARE(kfg.reporter.messages[0].icon, qv::MsgIcon::Error);
        QCOMPARE(kfg.control<QListView>("ListBoxSource")->model()->rowCount(), 3);
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Browse);

        // With the profile table closed the pick reaches the list, but nothing is stored.
        kfg.dm.TabLinkLdap->close();
        doubleClickRow(picks, 1);
        QCOMPARE(kfg.reporter.messages.size(), 2);
        QCOMPARE(kfg.control<QListView>("ListBoxSource")->model()->rowCount(), 4);
    }
};

QTEST_MAIN(TestMappingEditor)
#include "tst_mappingeditor.moc"
