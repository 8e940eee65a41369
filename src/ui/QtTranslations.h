#pragma once

#include <QString>

namespace qrvl::ui {

// Qt's own texts (the Yes and No buttons, the folder dialog) in the language of the
// chosen language file: "de.lng" loads Qt's German translations; English, or a language
// Qt has no translations for, leaves Qt's English. Returns true when one was loaded.
bool useQtTranslations(const QString& languageFileName);

} // namespace qrvl::ui
