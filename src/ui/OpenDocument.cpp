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

} // namespace qrvl::ui
