/*
 * Shows the program's modal boxes with Qt and lets a replacement answer in their place.
 * ShowMessageBox goes through dialogs(), which returns the installed replacement or else one
 * shared QtDialogs. The boxes run with exec(), so a call returns only after the user has answered.
 */
#include "ui/Dialogs.h"

#include <QFileDialog>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qrvl::ui {
namespace {

// Program texts break lines with CR LF; a lone LF is what Qt's labels expect.
QString forDisplay(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

QtDialogs& realDialogs()
{
    static QtDialogs instance;
    return instance;
}

// Not owned: an installed object must live until setDialogs is called again, as dialogs()
// dereferences it on each use.
Dialogs* g_current = nullptr;

} // namespace

void QtDialogs::showMessage(QWidget* owner, const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QString(), forDisplay(text), QMessageBox::Ok, owner);
    // Otherwise Qt guesses the format, and a text that looks like HTML would be rendered as
    // markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void QtDialogs::showLongMessage(QWidget* owner, const QString& text)
{
    const QString shown = forDisplay(text);
    constexpr int kPlainBoxLines = 12;
    // Breaks are counted, not lines: 11 breaks (12 lines) still get the plain box, 12 get the
    // scrolling one.
    if (shown.count(QLatin1Char('\n')) < kPlainBoxLines)
        return showMessage(owner, text);
    // A message box grows with its text past the screen; this one scrolls.
    QDialog box(owner);
    box.setWindowTitle(QString());
    auto* layout = new QVBoxLayout(&box);
    auto* pane = new QPlainTextEdit(shown, &box);
    pane->setReadOnly(true);
    pane->setLineWrapMode(QPlainTextEdit::NoWrap);
    const QFontMetrics metrics(pane->font());
    pane->setMinimumSize(metrics.averageCharWidth() * 80, metrics.lineSpacing() * kPlainBoxLines);
    layout->addWidget(pane);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    layout->addWidget(buttons);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    box.exec();
}

bool QtDialogs::askYesNo(QWidget* owner, const QString& caption, const QString& text, Icon icon)
{
    const auto qtIcon = icon == Icon::Warning ? QMessageBox::Warning : QMessageBox::Critical;
    QMessageBox box(qtIcon, caption, forDisplay(text), QMessageBox::Yes | QMessageBox::No, owner);
    box.setTextFormat(Qt::PlainText);
    // Yes first and default, as the system's Yes/No boxes have it.
    box.setDefaultButton(QMessageBox::Yes);
    // Any result but Yes counts as No.
    return box.exec() == QMessageBox::Yes;
}

std::optional<QString> QtDialogs::browseFolder(QWidget* owner, QFileDialog& dialog)
{
    // setParent without flags would reset them and embed the dialog in its owner, so its own flags
    // are passed along.
    if (owner && dialog.parentWidget() != owner)
        dialog.setParent(owner, dialog.windowFlags());
    // The emptiness test protects constFirst(), which needs at least one element.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

Dialogs& dialogs()
{
    return g_current ? *g_current : realDialogs();
}

void setDialogs(Dialogs* replacement)
{
    g_current = replacement;
}

} // namespace qrvl::ui

void ShowMessageBox(const QString& text, QWidget* owner)
{
    qrvl::ui::dialogs().showMessage(owner, text);
}
