/*
 * Starts VundKfg: the data module is built before the main window and so outlives it, and any
 * exception from set-up or the event loop is shown, the exit code staying 0.
 */
#include "VundKfg.h"

#include "cyandusk.h"
#include "ddbisam.h"
#include "qvexception.h"
#include "reporting.h"
#include "widgetreporter.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VundKfg"));
    qv::installWidgetReporter();
    try {
        qv::applyCyanDuskStyle(application);
        TDMDBIsam dataModule;
        TMainForm mainForm;
        mainForm.show();
        application.exec();
    } catch (const qv::Exception &error) {
        qv::showException(error);
    } catch (...) {
        qv::showException();
    }
    return 0;
}
