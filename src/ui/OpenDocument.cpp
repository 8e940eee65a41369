/*
 * Hands a file or an address to the desktop unless a replacement function is set. Each replacement
 * lives in a function-local static reached by reference, so the setter and the caller share one
 * slot.
 */
#include "ui/OpenDocument.h"

#include <QDesktopServices>
#include <QUrl>

namespace qrvl::ui {

namespace {
std::function<bool(const QString&)>& opener()
{
    static std::function<bool(const QString&)> current;
    return current;
}

std::function<void(const QUrl&)>& linkOpener()
{
    static std::function<void(const QUrl&)> current;
    return current;
}
} // namespace

bool openDocument(const QString& path)
{
    // An empty std::function tests false, so the desktop is used until one is set.
    if (opener())
        return opener()(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void setDocumentOpener(std::function<bool(const QString& path)> replacement)
{
    opener() = std::move(replacement);
}

void openLink(const QUrl& address)
{
    if (linkOpener())
        linkOpener()(address);
    else
        QDesktopServices::openUrl(address);
}

void setLinkOpener(std::function<void(const QUrl& address)> replacement)
{
    linkOpener() = std::move(replacement);
}

} // namespace qrvl::ui
