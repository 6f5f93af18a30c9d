#include "cyandusk.h"

#include <QApplication>
#include <QtTest>

// The style sheet is a resource of a static library; a missing registration would leave
// the programs unstyled without any error.
class TestCyanDusk : public QObject
{
    Q_OBJECT

private slots:
    void styleSheetIsApplied()
    {
        auto *application = qobject_cast<QApplication *>(QCoreApplication::instance());
        QVERIFY(application);
        application->setStyleSheet(QString());
        qv::applyCyanDuskStyle(*application);
        QVERIFY(application->styleSheet().contains(QLatin1String("Cyan Dusk")));
        QVERIFY(application->styleSheet().contains(QLatin1String("QPushButton")));
    }
};

QTEST_MAIN(TestCyanDusk)
#include "tst_cyandusk.moc"
