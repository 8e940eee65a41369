#pragma once

#include "app/GameRegistry.h"
#include "ui/Dialogs.h"
#include "ui/Forms.h"

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QApplication;

// The one application object of the test program (offscreen unless told otherwise).
QApplication& testApplication();

// Answers the program's boxes without a screen and remembers what they asked.
class FakeDialogs final : public qrvl::ui::Dialogs {
public:
    struct Question {
        QString caption;
        QString text;
        Icon icon;
    };

    void showMessage(QWidget* owner, const QString& text) override;
    bool askYesNo(QWidget* owner, const QString& caption, const QString& text, Icon icon) override;
    std::optional<QString> browseFolder(QWidget* owner, QFileDialog& dialog) override;

    QStringList messages;
    std::vector<Question> questions;
    std::deque<bool> answers;              // Yes/No answers in turn; Yes once they run out
    std::optional<QString> browseAnswer;   // nothing: the user cancels
    int browses = 0;
};

// The game folder look-up with fixed answers.
class FakeRegistry final : public qrvl::GameRegistry {
public:
    std::map<std::string, std::string> values; // key -> "Installed Path"
    std::string readMachineString(std::string_view key, std::string_view value) const override;
};

// A user with an empty home, an English locale and a program folder of its own, and the
// six windows created the way the program creates them.
class WindowTest : public ::testing::Test {
protected:
    WindowTest();
    ~WindowTest() override;

    // Creates the windows; parameters are the command-line parameters.
    void start(const QStringList& parameters = {});
    // Shows nothing, but runs the show handler as the first show would.
    void showMainWindow();
    void stop();

    QString dataFolder() const;
    // The keys and values of settings.ini's section "Main", read from the file itself.
    std::map<std::string, std::string> storedSettings() const;
    // Writes settings.ini before start-up, as an earlier session left it.
    void writeSettings(const std::string& content);
    // Puts the shipped German language file into the program folder.
    bool installGerman();

    QTemporaryDir m_home;
    QTemporaryDir m_program;
    FakeDialogs m_dialogs;
    std::shared_ptr<FakeRegistry> m_registry = std::make_shared<FakeRegistry>();
    // Changes the main window's options before start() creates it (time limits, seams).
    std::function<void(TForm1Options&)> m_adjustOptions;
    std::unique_ptr<qrvl::ui::ProgramWindows> m_windows;
    TForm1* form = nullptr;
};
