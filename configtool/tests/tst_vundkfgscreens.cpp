// Writes a PNG of the main window for every page of PCLdap and for the "TCP/ IP" page,
// with sample rows, into <build>/screenshots/vundkfg, so the window can be looked at
// without a display.
#include "kfgtestutil.h"

#include "cyandusk.h"
#include "dbtable.h"

#include <QApplication>
#include <QDir>
#include <QTabWidget>
#include <QSqlTableModel>
#include <QTableView>

class TestVundKfgScreens : public QObject
{
    Q_OBJECT

private slots:
    void writeScreenshots()
    {
        auto test = qv::testing::freshDatabase(qv::DbDatabase::Engine::SQLite);
        qv::applyCyanDuskStyle(*qobject_cast<QApplication *>(QCoreApplication::instance()));
        Kfg kfg;
        kfg.start();
        QVERIFY(kfg.dm.TabIpAccLocal->isOpen());
        const auto quoted = [&](const char *name) { return kfg.dm.Database->quotedName(QLatin1String(name)); };
        for (const char *row : {"'^192\\.168\\.1\\.', 'Zentrale'", "'^10\\.', 'Filiale'", "'', ''"})
            kfg.sql(QStringLiteral("INSERT INTO %1 (%2, %3) VALUES (%4)")
                        .arg(quoted("MIpAccLocal"), quoted("IpAddress"), quoted("NameLocalProfil"), QLatin1String(row)));
        kfg.sql(QStringLiteral("INSERT INTO %1 (%2, %3, %4, %5) VALUES ('Filiale', 'T', '89', '4711')")
                    .arg(quoted("MLocalKfg"), quoted("Profilname"), quoted("Aktiv"), quoted("AreaCode"),
                         quoted("BaseNumber")));
        kfg.dm.TabIpAccLocal->model()->select();
        kfg.dm.TabLocalKfg->model()->select();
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
            QApplication::processEvents();
            const QString file = QDir(folder).filePath(name + QStringLiteral(".png"));
            QVERIFY2(kfg.form->grab().save(file), qPrintable(file));
        };
        for (int page = 0; page < pages->count(); ++page) {
            pages->setCurrentIndex(page);
            save(QStringLiteral("ldap-%1-%2").arg(page + 1).arg(pages->widget(page)->objectName()));
        }
        main->setCurrentWidget(kfg.control("TSTcp"));
        save(QStringLiteral("tcp-ip"));
        qInfo("screenshots in %s", qPrintable(folder));
    }
};

QTEST_MAIN(TestVundKfgScreens)
#include "tst_vundkfgscreens.moc"
