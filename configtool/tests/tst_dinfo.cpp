/*
 * Checks the info dialog and the version data behind it. The first test builds the box twice
 * through the global DFInfo, which must be null before each press and which the close button sets
 * back to null. A QPointer then watches the box free itself, and a recording reporter catches any
 * message the box raises. The second test reads version entries directly and expects a
 * qv::Exception for an entry that is not there.
 */
#include "dinfo.h"

#include "qvexception.h"
#include "reporting.h"
#include "kfgtestutil.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

class TestAboutBox : public QObject
{
    Q_OBJECT

private slots:
    // The labels come from the version data built into the program; each press of the
    // info button builds a new box, which frees itself when closed.
    void showsTheVersionDataAndIsBuiltAnew()
    {
        qv::RecordingReporter reporter;
        qv::ScopedReporter scope(&reporter);
        QWidget owner;
        for (int press = 0; press < 2; ++press) {
            // DFInfo must be empty before each new box, so a box left over from the first press
            // fails the second press.
            QVERIFY(DFInfo == nullptr);
            DFInfo = new TDFInfo(&owner);
            QPointer<TDFInfo> box = DFInfo;
            box->open();
            QCOMPARE(box->windowTitle(), QStringLiteral("Info"));
            QCOMPARE(box->findChild<QLabel *>("LabFileDescription")->text(),
                     QStringLiteral("Quorvalis® - VUND-Konfiguration"));
            QCOMPARE(box->findChild<QLabel *>("LabFileVersion")->text(), QStringLiteral(VUNDKFG_TEST_VERSION));
            QCOMPARE(box->findChild<QLabel *>("LabProductVersion")->text(), QStringLiteral(VUNDKFG_TEST_VERSION));
            QVERIFY(box->findChild<QLabel *>("LabLegalCopyright")->text().startsWith(QStringLiteral("Copyright © ")));
            QCOMPARE(box->findChild<QPushButton *>("BBtnSchliessen")->text(), QStringLiteral("&Schliesssen"));
            if (press == 0)
                kfgtest::screenshot(box, QStringLiteral("dinfo"));
            box->findChild<QPushButton *>("BBtnSchliessen")->click();
            QCOMPARE(DFInfo, nullptr);
            // The box is deleted some time after the click, so the QPointer is polled until it
            // clears.
            QTRY_VERIFY(box.isNull());
        }
        QVERIFY(reporter.messages.isEmpty());
    }

    void missingVersionEntryRaises()
    {
        const TVersionInfo info(QStringLiteral("VundKfg"));
        QCOMPARE(info.value(QStringLiteral("InternalName")), QStringLiteral("VUND-Konfiguration"));
        const QString missing = QStringLiteral("Comments");
        QVERIFY_THROWS_EXCEPTION(qv::Exception, info.value(missing));
    }
};

QTEST_MAIN(TestAboutBox)
#include "tst_dinfo.moc"
