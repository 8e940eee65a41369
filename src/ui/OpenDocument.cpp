#include "ui/OpenDocument.h"

#include <QDesktopServices>
#include <QUrl>

namespace qrvl::ui {

namespace {
std::function<void(const QString&)>& opener()
{
    static std::function<void(const QString&)> current;
    return current;
}

std::function<void(const QUrl&)>& linkOpener()
{
    static std::function<void(const QUrl&)> current;
    return current;
}
} // namespace

void openDocument(const QString& path)
{
    if (opener())
        opener()(path);
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void setDocumentOpener(std::function<void(const QString& path)> replacement)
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
