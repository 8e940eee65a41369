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

std::function<bool(const QUrl&)>& linkOpener()
{
    static std::function<bool(const QUrl&)> current;
    return current;
}
} // namespace

bool openDocument(const QString& path)
{
    if (opener())
        return opener()(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void setDocumentOpener(std::function<bool(const QString& path)> replacement)
{
    opener() = std::move(replacement);
}

bool openLink(const QUrl& address)
{
    if (linkOpener())
        return linkOpener()(address);
    return QDesktopServices::openUrl(address);
}

void setLinkOpener(std::function<bool(const QUrl& address)> replacement)
{
    linkOpener() = std::move(replacement);
}

} // namespace qrvl::ui
