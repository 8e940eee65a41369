#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

namespace qrvl::ui {

// Opens a local file in the program the desktop registers for its type (for the HTML log:
// the default browser; for a folder: the file manager), through xdg-open, without waiting
// for it. `failed` runs in the GUI thread, possibly later, when no program could open it
// (xdg-open missing its method exits non-zero); it is dropped once `context` is gone.
void openDocument(const QString& path, QObject* context, std::function<void()> failed);

// Tests put a recorder here instead of starting a browser; an empty function goes back to
// the desktop. False from the recorder stands for "no program could open it".
void setDocumentOpener(std::function<bool(const QString& path)> opener);

// Opens an address (a web page, a "mailto:" link) with the desktop's default handler for its
// scheme, as openDocument does.
void openLink(const QUrl& address, QObject* context, std::function<void()> failed);

// Tests put a recorder here instead of starting a browser or mail program; an empty function
// goes back to the desktop.
void setLinkOpener(std::function<bool(const QUrl& address)> opener);

// Tells when an opening handed to the desktop is settled, after any `failed` has run: tests
// wait on it instead of on the clock.
class OpenerEvents : public QObject {
    Q_OBJECT
signals:
    void settled(bool opened);
};
OpenerEvents& openerEvents();

} // namespace qrvl::ui
