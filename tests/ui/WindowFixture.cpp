#include "WindowFixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>

#include <fstream>
#include <sstream>

QApplication& testApplication()
{
    // QApplication keeps references to argc and argv, so they must live as long as app does.
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    // Qt chooses its platform plugin while constructing QApplication, so this has to come before
    // app. A platform set from outside is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    static const bool setUp = [] {
        // As the program's entry does it: title and hint timing.
        qrvl::ui::setUpApplication(app);
        return true;
    }();
    (void)setUp;
    return app;
}

namespace {

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

void FakeDialogs::showMessage(QWidget*, const QString& text)
{
    messages << text;
}

bool FakeDialogs::askYesNo(QWidget*, const QString& caption, const QString& text, Icon icon)
{
    questions.push_back({caption, text, icon});
    if (answers.empty())
        return true;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
}

std::optional<QString> FakeDialogs::browseFolder(QWidget*, QFileDialog& dialog)
{
    ++browses;
    EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
    return browseAnswer;
}

std::string FakeRegistry::readMachineString(std::string_view key, std::string_view value) const
{
    if (value != qrvl::kInstalledPathValue)
        return {};
    const auto found = values.find(std::string(key));
    return found == values.end() ? std::string() : found->second;
}

WindowTest::WindowTest()
{
    testApplication();
    qputenv("HOME", m_home.path().toUtf8());
    // dataFolder() builds on the default .local/share below HOME; an inherited XDG_DATA_HOME would
    // lead elsewhere.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOCUMENTS_DIR", "LC_ALL",
                             "LC_MESSAGES"})
        qunsetenv(name);
    qputenv("LANG", "C");
    QDir(m_program.path()).mkpath(QStringLiteral("locale"));
    qrvl::ui::setDialogs(&m_dialogs);
}

WindowTest::~WindowTest()
{
    // The windows go first, while the fake dialogs are still installed for anything their
    // destruction asks.
    stop();
    qrvl::ui::setDialogs(nullptr);
}

void WindowTest::start(const QStringList& parameters)
{
    TForm1Options options;
    options.programFolder = m_program.path() + QLatin1Char('/');
    options.parameters = parameters;
    options.gameRegistry = m_registry;
    // Runs last, so a test can override any option set above.
    if (m_adjustOptions)
        m_adjustOptions(options);
    m_windows = std::make_unique<qrvl::ui::ProgramWindows>(std::move(options));
    form = m_windows->form1.get();
}

void WindowTest::showMainWindow()
{
    form->FormShow();
}

void WindowTest::stop()
{
    m_windows.reset();
    form = nullptr;
}

QString WindowTest::dataFolder() const
{
    return m_home.path() + QStringLiteral("/.local/share/Quarvellhome/");
}

std::map<std::string, std::string> WindowTest::storedSettings() const
{
    std::map<std::string, std::string> result;
    std::ifstream in((dataFolder() + QStringLiteral("settings.ini")).toStdString());
    std::string line;
    bool inMain = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.starts_with('[')) {
            inMain = line == "[Main]";
            continue;
        }
        const auto equals = line.find('=');
        // Splits at the first equals sign: "a=b=c" gives key "a" and value "b=c". emplace keeps
        // the first of duplicate keys.
        if (inMain && equals != std::string::npos)
            result.emplace(trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
    return result;
}

void WindowTest::writeSettings(const std::string& content)
{
    QDir().mkpath(dataFolder());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // start().
    std::ofstream((dataFolder() + QStringLiteral("settings.ini")).toStdString()) << content;
}

bool WindowTest::installGerman()
{
    const QString shipped = QStringLiteral(QRVL_SOURCE_DIR "/locale/de.lng");
    // QFile::copy does not overwrite, so a second call in the same test returns false.
    return QFile::copy(shipped, m_program.path() + QStringLiteral("/locale/de.lng"));
}
