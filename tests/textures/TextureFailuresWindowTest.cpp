// Failures of a DDS run through the real main window (offscreen): each cause leaves the
// file as it was, records no digest, and the summary and the processing log say what
// happened; once the cause is gone the next run optimizes the file.

#include "WindowFixture.h"

#include "DdsFixtures.h"
#include "exclusions/Exclusions.h"
#include "textures/TextureWorker.h"
#include "ui/TForm2.h"
#include "ui/TForm4.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace qrvl::testing_dds;

// A 16 by 16 texture with one byte set to shade. Past the 128-byte DDS header, byte 200 is 72
// bytes into the pixels, the first byte of pixel 18. Two shades give files of equal length and
// different content, which the case that swaps the file during a run needs.
std::string goodTexture(std::uint8_t shade = 0)
{
    std::string data = makeDds({ Layout::A8R8G8B8, 16, 16 });
    data[200] = char(shade);
    return data;
}

// Compared as a whole, so the text and line ends must match the window's message exactly. The
// count is 1 because each case that uses it has a single texture.
const QString kFailedSummary = QStringLiteral("Texture optimization completed!\r\n\r\nFiles that could not be "
                                              "optimized: 1\r\n\r\nThe processing log lists them with the reasons.");

class TextureFailuresWindow : public WindowTest {
public:
    // Public because the lambdas in cases() are not members of the fixture and reach the messages
    // through it.
    QStringList& messages() { return m_dialogs.messages; }

protected:
    void SetUp() override
    {
        testApplication();
        // The settings have to be on disk before start() brings up the window.
        writeSettings("[Main]\nBackupWarn=1\n");
        start();
        ASSERT_TRUE(form->startedUp());
        // These are only paths: nothing here creates the folder. The causes do so by writing the
        // file, and MissingFolder relies on it not being there.
        m_game = fs::path(m_home.path().toStdString()) / "game";
        m_file = m_game / "Data" / "textures" / "a.dds";
        form->Skyrimoriginal1->setChecked(true);
        form->skyrim->setText(QString::fromStdString(m_game.string() + "/"));
    }
    // The rewrite hooks and the exclusion lists belong to the process, not to the window, so they
    // would carry over into the next test, also when this one failed before its cure.
    void TearDown() override
    {
        qrvl::setTextureRewriteHooks({});
        qrvl::ProgramExclusions().userTextures().replace({});
        qrvl::ProgramExclusions().userMeshes().replace({});
    }

    // Presses "Optimize!" and waits for the first message; `duringRun` is called while
    // the run goes on.
    bool runToTheEnd(const std::function<void()>& duringRun = {})
    {
        // The first message counts as the end of the run, so older ones must go before the button
        // is pressed. A run that is refused may show its message within the click itself; then the
        // loop is not entered. False means that no message came within 60 seconds.
        m_dialogs.messages.clear();
        form->Button2Click();
        QElapsedTimer clock;
        clock.start();
        while (m_dialogs.messages.isEmpty()) {
            if (clock.elapsed() > 60000)
                return false;
            // Called on the window's own thread between two rounds of events, so it may press
            // buttons.
            if (duringRun)
                duringRun();
            // The test occupies the window's thread, so without this the window could not handle
            // its events and the wait would run into its limit.
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    std::string log() const { return readFile(dataFolder().toStdString() + "processinglog.htm"); }
    std::string hashes() const { return readFile(dataFolder().toStdString() + "hashes.ini"); }

    fs::path m_game;
    fs::path m_file;
};

// One way for a texture to fail and the way back. The test runs cause, a first run, cure and a
// second run, all in the same window.
struct Case {
    const char* name;
    std::function<std::string(TextureFailuresWindow&, const fs::path& file)> cause; // returns the content kept
    std::function<void(const fs::path& file)> cure;
    // Empty for the two cases in which no run starts; the test builds their text itself, since it
    // contains folders known only to the fixture.
    QString summary;
    std::string reason; // in the log; empty: the run does not start
};

const std::vector<Case>& cases()
{
    // Built on the first call and kept, so the reference stays valid for the suite and its
    // parameters.
    static const std::vector<Case> all = {
        { "FullDisk",
            [](TextureFailuresWindow&, const fs::path& file) {
                // The second hook answers in place of the write, so the disk need not really be
                // full. The first one stays empty.
                qrvl::setTextureRewriteHooks({ {}, [](const fs::path&, const std::string&) {
                                                  return qrvl::WriteResult { false, "Cannot write: No space left on device" };
                                              } });
                writeFile(file, goodTexture());
                return goodTexture();
            },
            [](const fs::path&) { qrvl::setTextureRewriteHooks({}); }, kFailedSummary, "No space left on device" },
        { "ReadOnlyFile",
            [](TextureFailuresWindow&, const fs::path& file) {
                writeFile(file, goodTexture());
                // Replaces all permission bits and leaves read access alone. The content has to be
                // written before this.
                fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                return goodTexture();
            },
            [](const fs::path& file) { fs::permissions(file, fs::perms::owner_write, fs::perm_options::add); },
            kFailedSummary, "read-only" },
        { "ReadOnlyFolder",
            [](TextureFailuresWindow&, const fs::path& file) {
                writeFile(file, goodTexture());
                // The file must exist by now, as none can be created in the folder afterwards.
                // Only the write bits go: 0755 becomes 0555, so the texture can still be found and
                // read.
                fs::permissions(file.parent_path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
                // Root writes into any folder: the refusal the kernel gives others comes from the seam.
                if (::geteuid() == 0)
                    qrvl::setTextureRewriteHooks({ {}, [](const fs::path&, const std::string&) {
                                                      return qrvl::WriteResult { false, "Cannot write: Permission denied" };
                                                  } });
                return goodTexture();
            },
            [](const fs::path& file) {
                fs::permissions(file.parent_path(), fs::perms::owner_write, fs::perm_options::add);
                qrvl::setTextureRewriteHooks({});
            },
            kFailedSummary, "Permission denied" },
        { "HugeDeclaredSize",
            [](TextureFailuresWindow&, const fs::path& file) {
                // The header claims 16384 by 16384 while the data is that of 16 by 16. At four
                // bytes a pixel the claim needs 1 GiB. The side is at the limit and not above it,
                // so the reason is missing data and not the size.
                writeFile(file, withDeclaredSize(goodTexture(), 16384, 16384));
                return withDeclaredSize(goodTexture(), 16384, 16384);
            },
            [](const fs::path& file) { writeFile(file, goodTexture()); }, kFailedSummary, "truncated" },
        { "OversizedTexture",
            [](TextureFailuresWindow&, const fs::path& file) {
                // One side above 16384 is enough. The data is too short here as well, yet the
                // reason given must be the size.
                writeFile(file, withDeclaredSize(goodTexture(), 16, 20000));
                return withDeclaredSize(goodTexture(), 16, 20000);
            },
            [](const fs::path& file) { writeFile(file, goodTexture()); }, kFailedSummary, "larger than 16384" },
        { "TruncatedDds",
            [](TextureFailuresWindow&, const fs::path& file) {
                // After the 128-byte header 172 bytes remain of the 1024 that 16 by 16 pixels
                // need.
                writeFile(file, goodTexture().substr(0, 300));
                return goodTexture().substr(0, 300);
            },
            [](const fs::path& file) { writeFile(file, goodTexture()); }, kFailedSummary, "truncated" },
        { "SwappedBeforeTheRewrite",
            [](TextureFailuresWindow&, const fs::path& file) {
                // The hook overwrites the texture after the run has taken it up and before the
                // rewrite. The content to be kept is therefore the new one, with shade 9: the run
                // must not replace it with a result made from the old bytes.
                qrvl::setTextureRewriteHooks(
                    { [](const std::string& name) { writeFile(name, goodTexture(9)); }, {} });
                writeFile(file, goodTexture());
                return goodTexture(9);
            },
            [](const fs::path&) { qrvl::setTextureRewriteHooks({}); }, kFailedSummary,
            "changed while it was being optimized" },
        { "BadMaskInTheEditor",
            [](TextureFailuresWindow& t, const fs::path& file) {
                writeFile(file, goodTexture());
                // "Save && Close" points at the bad line and keeps the editor open...
                t.messages().clear();
                Form2->show();
                Form2->Memo1->setPlainText(QStringLiteral("*\\keep\\*\n[abc"));
                Form2->Button1Click();
                EXPECT_TRUE(Form2->isVisible());
                EXPECT_EQ(Form2->Memo1->textCursor().block().blockNumber(), 1);
                EXPECT_EQ(t.messages(), QStringList { QStringLiteral("Invalid mask in line 2:\r\n[abc\r\n\r\nThe \"[\" at character 1 starts a set "
                                                                   "of characters that no \"]\" closes. For a \"[\" itself write [[].") });
                // The editor is hidden with the bad line still in its memo, which is what the run
                // then meets.
                Form2->hide();
                return goodTexture();
            },
            [](const fs::path&) { qrvl::ProgramExclusions().userTextures().replace({ "*\\keep\\*" }); },
            // ...and a run with the list as it stands does not start.
            QString(), "" },
        { "MissingFolder", [](TextureFailuresWindow&, const fs::path&) { return std::string(); },
            [](const fs::path& file) { writeFile(file, goodTexture()); }, QString(), "" },
    };
    return all;
}

// Takes WithParamInterface rather than TestWithParam, which would bring in testing::Test a second
// time beside the one from the fixture.
class TextureFailureCauses : public TextureFailuresWindow, public testing::WithParamInterface<Case> { };

TEST_P(TextureFailureCauses, NamedKeptUndigestedAndOptimizedOnceGone)
{
    {
        const Case& c = GetParam();
        // The content the file must still have after the failed run; empty when there is no file
        // to compare.
        const std::string kept = c.cause(*this, m_file);
        ASSERT_TRUE(runToTheEnd());

        QString expected = c.summary;
        if (std::string(c.name) == "BadMaskInTheEditor")
            expected = dataFolder() + QStringLiteral("exclusions.txt");
        if (std::string(c.name) == "MissingFolder")
            expected = QStringLiteral("Folder not found: ") + QString::fromStdString(m_game.string());
        ASSERT_EQ(m_dialogs.messages.size(), 1);
        // Without a reason the run was refused, and the message only has to contain the file or
        // folder at fault. A run that took place must show the exact summary.
        if (c.reason.empty())
            EXPECT_TRUE(m_dialogs.messages[0].contains(expected)) << m_dialogs.messages[0].toStdString();
        else
            EXPECT_EQ(m_dialogs.messages[0], expected);
        if (!kept.empty())
            EXPECT_EQ(readFile(m_file), kept);
        // A digest for a failed file could make a later run take it for done.
        EXPECT_EQ(hashes().find("a.dds"), std::string::npos);
        if (!c.reason.empty()) {
            EXPECT_NE(log().find(m_file.string()), std::string::npos);
            EXPECT_NE(log().find(c.reason), std::string::npos);
            // A failure goes to the log and adds no row to the result table.
            EXPECT_EQ(form->sg->item(0, 0), nullptr);
        } else {
            // The log does not exist since no run began.
            EXPECT_FALSE(fs::exists(dataFolder().toStdString() + "processinglog.htm"));
        }

        // The second run shows that the failure left nothing behind that keeps the texture from
        // being optimized.
        c.cure(m_file);
        ASSERT_TRUE(runToTheEnd());
        EXPECT_TRUE(m_dialogs.messages[0].startsWith(
            QStringLiteral("Texture optimization completed!\r\n\r\nTextures optimized: 1\r\n")))
            << m_dialogs.messages[0].toStdString();
        EXPECT_NE(hashes().find("a.dds="), std::string::npos);
    }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Causes, TextureFailureCauses, testing::ValuesIn(cases()),
    [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST_F(TextureFailuresWindow, BadMeshMaskKeepsANifRunFromStarting)
{
    // The content is no real mesh, which does not matter, as the run is refused because of the
    // mask.
    writeFile(m_game / "Data" / "meshes" / "a.nif", "x");
    Form4->Memo1->setPlainText(QStringLiteral("[!"));
    form->pages->setCurrentIndex(1);
    ASSERT_TRUE(runToTheEnd());
    EXPECT_EQ(m_dialogs.messages,
        QStringList { QStringLiteral("Invalid exclusion mask in %1exclusions2.txt, line 1:\r\n[!\r\n\r\nThe \"[\" at character 1 "
                                      "starts a set of characters that no \"]\" closes. For a \"[\" itself write [[].")
                           .arg(dataFolder()) });
    // The button reads "Optimize!" again, so the window does not take itself to be running.
    EXPECT_EQ(form->Button2->text(), QStringLiteral("Optimize!"));
}

TEST_F(TextureFailuresWindow, StopHalfWaySaysSoInTheSummaryAndTheLog)
{
    for (const char* name : { "a.dds", "b.dds", "c.dds" })
        writeFile(m_file.parent_path() / name, goodTexture());
    // Set on the worker's thread and read on the window's, hence atomic.
    std::atomic<bool> inHand { false };
    qrvl::setTextureRewriteHooks({ [&](const std::string&) {
                                      inHand.store(true);
                                      // Holds the first file long enough for the window's thread,
                                      // which looks about every 20 ms, to press the button while
                                      // the file is in hand. With one thread the other two have
                                      // not begun.
                                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                  },
        {} });
    form->nmthreads->setCurrentIndex(0); // one thread
    bool pressed = false;
    ASSERT_TRUE(runToTheEnd([&] {
        // The same button starts and stops a run, so it is pressed once only.
        if (inHand.load() && !pressed) {
            pressed = true;
            form->Button2Click(); // "Stop"
        }
    }));
    // The hook refers to a local variable of this test and would also slow down the second run.
    qrvl::setTextureRewriteHooks({});
    ASSERT_EQ(m_dialogs.messages.size(), 1);
    // The file in hand is finished despite the stop, so one is done and not zero.
    EXPECT_TRUE(m_dialogs.messages[0].startsWith(
        QStringLiteral("Texture optimization stopped!\r\n\r\nFiles done: 1 of 3\r\nTextures optimized: 1\r\n")))
        << m_dialogs.messages[0].toStdString();
    EXPECT_TRUE(form->queue->text().startsWith(QStringLiteral("Stopped: 1 of 3 files in "))) << form->queue->text().toStdString();
    EXPECT_NE(log().find("The run was stopped. Files done: 1 of 3"), std::string::npos);

    // The next run does the two files never looked at.
    ASSERT_TRUE(runToTheEnd());
    // Two and not three: the file from the stopped run is not optimized again.
    EXPECT_TRUE(m_dialogs.messages[0].startsWith(
        QStringLiteral("Texture optimization completed!\r\n\r\nTextures optimized: 2\r\n")))
        << m_dialogs.messages[0].toStdString();
}

} // namespace
