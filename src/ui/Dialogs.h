#pragma once

#include <QString>

#include <optional>

class QFileDialog;
class QWidget;

namespace qrvl::ui {

// Every modal box of the program goes through here, so tests can answer them without a
// screen. Texts arrive translated; nothing here translates.
class Dialogs {
public:
    enum class Icon { Warning, Error };

    virtual ~Dialogs() = default;

    // Empty caption, no icon, one OK button; returns when it is pressed.
    virtual void showMessage(QWidget* owner, const QString& text) = 0;
    // The same for a text that may run to many lines (a list of archives): the real box
    // scrolls when it is long. By default the plain box.
    virtual void showLongMessage(QWidget* owner, const QString& text) { showMessage(owner, text); }
    // Yes/No question with caption and icon; true for Yes.
    virtual bool askYesNo(QWidget* owner, const QString& caption, const QString& text, Icon icon) = 0;
    // Runs the configured folder dialog; the chosen folder, or nothing on cancel.
    virtual std::optional<QString> browseFolder(QWidget* owner, QFileDialog& dialog) = 0;
};

// The real boxes on screen.
class QtDialogs final : public Dialogs {
public:
    void showMessage(QWidget* owner, const QString& text) override;
    void showLongMessage(QWidget* owner, const QString& text) override;
    bool askYesNo(QWidget* owner, const QString& caption, const QString& text, Icon icon) override;
    std::optional<QString> browseFolder(QWidget* owner, QFileDialog& dialog) override;
};

// The dialogs in use. setDialogs(nullptr) goes back to the real boxes; the caller keeps
// ownership of what it installs.
Dialogs& dialogs();
void setDialogs(Dialogs* replacement);

} // namespace qrvl::ui

// The one message box of the program: modal, owned by `owner`, empty caption, OK only.
void ShowMessageBox(const QString& text, QWidget* owner);
