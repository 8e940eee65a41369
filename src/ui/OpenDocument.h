#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace qrvl::ui {

// Opens a local file in the program the desktop registers for its type (for the HTML log:
// the default browser), through xdg-open. False when no program could be started for it.
bool openDocument(const QString& path);

// Tests put a recorder here instead of starting a browser; an empty function goes back to
// the desktop.
void setDocumentOpener(std::function<bool(const QString& path)> opener);

// Opens an address (a web page, a "mailto:" link) with the desktop's default handler for its
// scheme, through xdg-open. False when no program could be started for it.
bool openLink(const QUrl& address);

// Tests put a recorder here instead of starting a browser or mail program; an empty function
// goes back to the desktop.
void setLinkOpener(std::function<bool(const QUrl& address)> opener);

} // namespace qrvl::ui
