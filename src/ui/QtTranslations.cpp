/*
 * Keeps at most one Qt translator installed, dropping the previous one before it looks for the
 * next.
 */
#include "ui/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace qrvl::ui {

bool useQtTranslations(const QString& languageFileName)
{
    static QTranslator* installed = nullptr;
    // Removal comes first, so a switch to English or to a language without a translation also ends
    // the old one.
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
        installed = nullptr;
    }
    QString code = languageFileName.toLower();
    // "DE.LNG" has become "de.lng" and now "de", which gives "qtbase_de".
    if (code.endsWith(QStringLiteral(".lng")))
        code.chop(4);
    if (code.isEmpty() || code == QStringLiteral("en") || !QCoreApplication::instance())
        return false;
    auto* translator = new QTranslator;
    if (!translator->load(QStringLiteral("qtbase_") + code, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

} // namespace qrvl::ui
