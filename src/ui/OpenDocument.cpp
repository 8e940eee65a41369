#include "ui/OpenDocument.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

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

void settle(bool opened, const QPointer<QObject>& context, const std::function<void()>& failed)
{
    // No box while the program shuts down and kills an xdg-open still waiting on its browser.
    if (!opened && context && failed && !QCoreApplication::closingDown())
        failed();
    emit openerEvents().settled(opened);
}

// QDesktopServices reports success on Linux as soon as xdg-open has started, whatever it
// then finds, so xdg-open is run here and its exit status read. `target` is one argument,
// never seen by a shell.
void startOpening(const QString& target, const QUrl& address, QObject* context, std::function<void()> failed)
{
    const QPointer<QObject> owner(context);
#ifdef Q_OS_LINUX
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
#else
    const QString program;
#endif
    if (program.isEmpty()) {
        settle(QDesktopServices::openUrl(address), owner, failed);
        return;
    }
    // Owned by the application, not the window: closing a window does not kill it.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(program);
    process->setArguments({target});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    auto done = std::make_shared<bool>(false);
    const auto finish = [process, owner, failed = std::move(failed), done](bool opened) {
        if (*done)
            return;
        *done = true;
        settle(opened, owner, failed);
        process->deleteLater();
    };
    QObject::connect(process, &QProcess::errorOccurred, process, [finish](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish(false);
    });
    QObject::connect(process, &QProcess::finished, process, [finish](int code, QProcess::ExitStatus status) {
        finish(status == QProcess::NormalExit && code == 0);
    });
    process->start();
}
} // namespace

OpenerEvents& openerEvents()
{
    static OpenerEvents events;
    return events;
}

void openDocument(const QString& path, QObject* context, std::function<void()> failed)
{
    if (opener()) {
        if (!opener()(path) && failed)
            failed();
        return;
    }
    startOpening(path, QUrl::fromLocalFile(path), context, std::move(failed));
}

void setDocumentOpener(std::function<bool(const QString& path)> replacement)
{
    opener() = std::move(replacement);
}

void openLink(const QUrl& address, QObject* context, std::function<void()> failed)
{
    if (linkOpener()) {
        if (!linkOpener()(address) && failed)
            failed();
        return;
    }
    startOpening(address.toString(QUrl::FullyEncoded), address, context, std::move(failed));
}

void setLinkOpener(std::function<bool(const QUrl& address)> replacement)
{
    linkOpener() = std::move(replacement);
}

} // namespace qrvl::ui
