#pragma once

#include <QString>

#include <functional>

namespace qrvl::ui {

// Opens a local file in the program the desktop registers for its type (for the HTML log:
// the default browser), through xdg-open. False when no program could be started for it.
bool openDocument(const QString& path);

// Tests put a recorder here instead of starting a browser; an empty function goes back to
// the desktop.
void setDocumentOpener(std::function<bool(const QString& path)> opener);

} // namespace qrvl::ui
