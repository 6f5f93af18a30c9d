// Writes a PNG of the main window for every page of PCLdap and for the "TCP/ IP" page,
// with sample rows, into <build>/screenshots/vundkfg, so the window can be looked at
// without a display. The traffic page is shown with the log on and rows in it, once as
// the page opens and once grouped by address.
#include "kfgtestutil.h"
#include "tablelayouts.h"

#include "cyandusk.h"
#include "dbtable.h"
#include "groupinggrid.h"
#include "groupingmodel.h"
#include "dbgrid.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTreeView>
#include <QDir>
#include <QTabWidget>
#include <QSqlTableModel>
#include <QTableView>

// Fills a fresh SQLite configuration with sample rows and saves one grab of the whole form per
// page. It checks only that each PNG file can be written, not what the picture shows.
class TestVundKfgScreens : public QObject
{
    Q_OBJECT

private slots:
    void writeScreenshots()
    {
        // The style is applied before Kfg is built and started, so the form's widgets are created
        // under it.
        qv::applyCyanDuskStyle(*qobject_cast<QApplication *>(QCoreApplication::instance()));
        Kfg kfg(qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite));
        kfg.start();
        QVERIFY(kfg.dm.TabIpAccLocal->isOpen());
        const auto quoted = [&](const char *name) { return kfg.dm.Database->quotedName(QLatin1String(name)); };
        // Each row text is spliced in verbatim as the VALUES list, so its quotes must already be
        // valid SQL. The doubled backslashes become single ones in C++, leaving escaped dots such
        // as '^10\.' for the address patterns.
        for (const char *row : {"'^192\\.168\\.1\\.', 'Zentrale'", "'^10\\.', 'Filiale'", "'', ''"})
            kfg.sql(QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (%4)")
                        .arg(quoted(configdb::kMIpAccLocal), quoted(configdb::field::kIpAddress),
                             quoted(configdb::field::kNameLocalProfil), QLatin1String(row)));
        kfg.sql(QStringLiteral("INSERT INTO %1 (%2, %3, %4, %5) VALUES ('Filiale', 'T', '89', '4711')")
                    .arg(quoted(configdb::kMLocalKfg), quoted(configdb::field::kProfilname),
                         quoted(configdb::field::kAktiv), quoted(configdb::field::kAreaCode),
                         quoted(configdb::field::kBaseNumber)));
        // Switching the log on and pressing "Übernehmen" stores that setting, so the traffic page
        // is shot with logging enabled.
        kfg.control<QCheckBox>("DBCBLog")->click();
        kfg.control<QPushButton>("BtnUebernehmen")->click();
        const QDateTime now = QDateTime::currentDateTime();
        // The ages range from 3 minutes to 60 * 24 * 9 = 12960 minutes, which is nine days, so the
        // rows land in different time ranges.
        const struct
        {
            const char *address;
            int minutesAgo;
            const char *search;
            int matches;
        } traffic[] = {{"192.168.1.20", 3, "(|(sn=Mei*)(givenName=Mei*))", 12},
                       {"192.168.1.21", 9, "(sn=Schulz*)", 2},
                       {"10.0.4.7", 26, "(|(sn=Wag*)(givenName=Wag*))", 7},
                       {"192.168.1.20", 61, "(sn=Becker*)", 1},
                       {"10.0.4.7", 60 * 26, "(telephoneNumber=0891*)", 4},
                       {"192.168.1.21", 60 * 30, "(sn=K*)", 25},
                       {"192.168.1.20", 60 * 24 * 9, "(|(sn=Hof*)(givenName=Hof*))", 3}};
        qv::DbTable log(kfg.dm.Database, QLatin1String(configdb::kMLdapTraffic));
        log.open();
        for (int i = 0; i < int(std::size(traffic)); ++i) {
            const QDateTime request = now.addSecs(-60 * traffic[i].minutesAgo);
            // The values follow the table's column order. For i = 2, the request is 26 minutes
            // old, the answer comes 6 ms later, and 6 is written beside it. The flag taken from i
            // % 2 alternates 0, 1, 0, and so on.
            log.appendRecord({QVariant(), QLatin1String(traffic[i].address), 100 + i, 1, i % 2, request,
                              request.addMSecs(4 + i), 4 + i, QLatin1String(traffic[i].search), traffic[i].matches});
        }
        log.close();
        // The rows were written past the open models, by plain SQL and by a separate table, so
        // both models select again to show them.
        kfg.dm.TabIpAccLocal->model()->select();
        kfg.dm.TabLocalKfg->model()->select();
        // Sizing the columns and setting a current cell gives each grid readable columns and a
        // visible row in the grabs.
        for (QTableView *grid : kfg.form->findChildren<QTableView *>()) {
            grid->resizeColumnsToContents();
            if (grid->model())
                grid->setCurrentIndex(grid->model()->index(0, 0));
        }

        const QString folder = QStringLiteral(VUND_SCREENSHOT_DIR);
        QVERIFY(QDir().mkpath(folder));
        auto *main = kfg.control<QTabWidget>("PCMain");
        auto *pages = kfg.control<QTabWidget>("PCLdap");
        const auto save = [&](const QString &name) {
            // Pending layout and paint events run first; otherwise the grab could show the page
            // before the switch.
            QApplication::processEvents();
            const QString file = QDir(folder).filePath(name + QStringLiteral(".png"));
            QVERIFY2(kfg.form->grab().save(file), qPrintable(file));
        };
        for (int page = 0; page < pages->count(); ++page) {
            pages->setCurrentIndex(page);
            // Page index 0 whose widget is named X is written as "ldap-1-X.png".
            save(QStringLiteral("ldap-%1-%2").arg(page + 1).arg(pages->widget(page)->objectName()));
        }
        pages->setCurrentWidget(kfg.control("TSRequest"));
        auto *grid = kfg.control<qv::GroupingGrid>("cxGridRequest");
        // groupBy takes a column index, which is looked up by field name in the grid's source
        // model.
        grid->groupBy(
            qv::fieldColumn(grid->groupingModel()->sourceModel(), QLatin1String(configdb::field::kIpAddress)));
        save(QStringLiteral("ldap-8-TSRequest-grouped"));
        main->setCurrentWidget(kfg.control("TSTcp"));
        save(QStringLiteral("tcp-ip"));
        qInfo("screenshots in %s", qPrintable(folder));
    }
};

QTEST_MAIN(TestVundKfgScreens)
#include "tst_vundkfgscreens.moc"
