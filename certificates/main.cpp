// Sigmora, the certificate manager of the directory module.
#include "Sigmora.h"

#include "cyandusk.h"
#include "handlerguard.h"
#include "reporting.h"
#include "widgetreporter.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Sigmora"));
    qv::installWidgetReporter();
    qv::applyCyanDuskStyle(application);
    qv::guarded([&] {
        // The windows belong to this scope: they are destroyed when exec() returns, while the
        // application object still exists.
        const std::unique_ptr<TMainForm> mainForm = createSigmoraWindows();
        mainForm->show();
        application.exec();
    });
    // The exit code is 0 whatever exec() returned.
    return 0;
}
