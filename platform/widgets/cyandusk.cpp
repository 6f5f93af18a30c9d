#include "cyandusk.h"

#include <QApplication>
#include <QFile>

// The resource lives in a static library: it must be registered by name before use.
static void initCyanDuskResource()
{
    Q_INIT_RESOURCE(cyandusk);
}

namespace qv {

void applyCyanDuskStyle(QApplication &application)
{
    initCyanDuskResource();
    QFile sheet(QStringLiteral(":/qv/styles/cyandusk.qss"));
    if (sheet.open(QIODevice::ReadOnly))
        application.setStyleSheet(QString::fromUtf8(sheet.readAll()));
}
} // namespace qv
