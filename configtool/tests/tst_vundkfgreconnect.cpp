// VundKfg on PostgreSQL when the server restarts under it (the real test server,
// restarted with pg_ctl): the message names the lost connection, and the next
// "Übernehmen" or "Ja" of the close question stores the change that was pending.
// The restart ends every session on the server: this test runs alone.
#include "kfgtestutil.h"
#include "tablelayouts.h"

#include "dberror.h"
#include "dbtable.h"

#include <QLineEdit>
#include <QPushButton>

using qv::DbTable;

namespace {

void typeInto(QLineEdit *edit, const QString &text)
{
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}
} // namespace

class TestVundKfgReconnect : public QObject
{
    Q_OBJECT

private slots:
    void lostSessionAndTheNextSave()
    {
        QV_SKIP_UNLESS_AVAILABLE(qv::DbDatabase::Engine::PostgreSQL);
        Kfg kfg(qv::testing::freshDatabase(qv::DbDatabase::Engine::PostgreSQL));
        kfg.start();
        const QString lost = QStringLiteral("Die Verbindung zur Datenbank ist verloren: ");
        auto *apply = kfg.control<QPushButton>("BtnUebernehmen");
        typeInto(kfg.control<QLineEdit>("DBEdiLdapPort"), QStringLiteral("3389"));
        QString reason;
        QVERIFY2(qv::testing::restartPostgresServer(&reason), qPrintable(reason));

        apply->click();
        QCOMPARE(kfg.reporter.messages.size(), 1);
        const QString text = kfg.reporter.messages[0].text;
        QVERIFY2(text.startsWith(lost), qPrintable(text));
        QVERIFY2(text.size() > lost.size() + QStringLiteral("MLinkLdap: ").size(), qPrintable(text));
        QCOMPARE(kfg.reporter.messages[0].icon, qv::MsgIcon::Error);
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Edit);
        QVERIFY(kfg.dm.Database->connectionLost());

        apply->click();
        QVERIFY2(kfg.reporter.messages.size() == 1, qPrintable(kfg.reporter.messages.last().text));
        QCOMPARE(kfg.dm.TabLinkLdap->state(), DbTable::State::Browse);
        QVERIFY(!kfg.dm.Database->connectionLost());
        QCOMPARE(kfg.stored(configdb::kMLinkLdap, configdb::field::kPort).toString(), QStringLiteral("3389"));

        // Lost again while closing: "Ja" reports it and the window stays; the next "Ja"
        // stores the change and closes.
        typeInto(kfg.control<QLineEdit>("DBEdiPortTcp"), QStringLiteral("2323"));
        QVERIFY2(qv::testing::restartPostgresServer(&reason), qPrintable(reason));
        kfg.reporter.answers << qv::MsgResult::Yes << qv::MsgResult::Ok << qv::MsgResult::Yes;
        kfg.form->close();
        QCOMPARE(kfg.reporter.messages.size(), 3);
        QVERIFY2(kfg.reporter.messages[2].text.startsWith(lost), qPrintable(kfg.reporter.messages[2].text));
        QVERIFY(kfg.form->isVisible());
        kfg.form->close();
        QCOMPARE(kfg.reporter.messages.size(), 4);
        QVERIFY(!kfg.form->isVisible());
        QCOMPARE(kfg.stored(configdb::kMLinkTcp, configdb::field::kPort).toString(), QStringLiteral("2323"));
    }
};

QTEST_MAIN(TestVundKfgReconnect)
#include "tst_vundkfgreconnect.moc"
