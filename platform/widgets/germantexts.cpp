/*
 * Makes German the default locale on every call and installs Qt's own German translation once,
 * keeping the first translator that loads in a static owned by the application object.
 */
#include "germantexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace qv {

bool installGermanQtTexts()
{
    static QTranslator *translator = nullptr;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Once a translator is installed, later calls only set the locale again.
    if (translator)
        return true;
    auto *loaded = new QTranslator(QCoreApplication::instance());
    if (!loaded->load(QLocale(QLocale::German), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete loaded;
        return false;
    }
    QCoreApplication::installTranslator(loaded);
    translator = loaded;
    return true;
}
} // namespace qv
