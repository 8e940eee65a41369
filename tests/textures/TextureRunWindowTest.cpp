// DDS runs through the real main window (offscreen) over a copy of the sample textures,
// in both folder modes: the rows, the summary, the processing log, the hash store, and a
// second run that finds nothing to do.

#include "WindowFixture.h"

#include "imaging/Dds.h"
#include "results/RunResults.h"
#include "ui/Forms.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing hash store or log reads as
// empty.
std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where a few samples go, so that the path rules show: the sky folder forces DXT5.
std::string placeOf(const std::string& name)
{
    // Elsewhere a 24-bit texture becomes DXT1, so the DXT5 expected for this one can come only
    // from the folder.
    if (name == "pillow_hopper_r8g8b8_128.dds")
        return "sky/" + name;
    if (name.starts_with("irs_dx10"))
        return "dx10/" + name;
    return name;
}

// The samples the decision re-encodes, with their formats before and after.
const std::map<std::string, std::pair<std::string, std::string>> kReencoded = {
    { "bsars_dx9_a8r8g8b8_256.dds", { "A8R8G8B8", "DXT1" } },
    { "irs_a8r8g8b8_5x9.dds", { "A8R8G8B8", "DXT1" } },
    { "sky/pillow_hopper_r8g8b8_128.dds", { "R8G8B8", "DXT5" } },
    { "dx10/irs_dx10_b8g8r8a8_129x66.dds", { "A8R8G8B8", "DXT5" } },
    { "irs_dx9_a8r8g8b8_129x66.dds", { "A8R8G8B8", "DXT5" } },
    { "irs_dx9_x8r8g8b8_129x66.dds", { "X8R8G8B8", "DXT1" } },
    { "irs_r8g8b8_1x3.dds", { "R8G8B8", "DXT1" } },
    { "pillow_bgr15_x1r5g5b5_128.dds", { "X1R5G5B5", "DXT5" } },
    { "irs_dx9_r5g6b5_129x66.dds", { "R5G6B5", "DXT5" } },
};

// Each test runs twice: the parameter is true for a standalone mod folder and false for a game
// root.
class TextureRunWindow : public WindowTest, public testing::WithParamInterface<bool> {
protected:
    bool standalone() const { return GetParam(); }

    void SetUp() override
    {
        testApplication();
        writeSettings("[Main]\nBackupWarn=1\n");
        start();
        ASSERT_TRUE(form->startedUp());

        const fs::path home = m_home.path().toStdString();
        m_folder = standalone() ? home / "mymod" : home / "game";
        // In standalone mode the chosen folder itself holds the textures. In a game root they lie
        // below Data/textures, while the window is still given the root.
        m_textures = standalone() ? m_folder : m_folder / "Data" / "textures";
        for (const auto& entry : fs::directory_iterator(fs::path(QRVL_TESTDATA_DIR) / "dds")) {
            if (entry.path().extension() != ".dds")
                continue;
            const fs::path target = m_textures / placeOf(entry.path().filename().string());
            fs::create_directories(target.parent_path());
            fs::copy_file(entry.path(), target);
            // The samples are read-only, and a read-only texture is never rewritten.
            fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
            // Taken from the copy before any run, keyed by its full path. All later checks for
            // "unchanged" and "restored" compare against these bytes.
            m_originals[target] = readAll(target);
        }
        // Has the right extension but no DDS content. It is left out of m_originals, so comparing
        // the digest count with that map's size also shows that this file got none.
        std::ofstream(m_textures / "readme.dds") << "Not a texture at all.";

        (standalone() ? form->Standalonefolder1 : form->Skyrimoriginal1)->setChecked(true);
        form->skyrim->setText(QString::fromStdString(m_folder.string() + "/"));
    }

    // Starts a run and processes window events until the first message, which marks its end. Old
    // messages are cleared first, as one of them would end the wait at once, and after a minute it
    // gives up and returns false.
    bool runToTheEnd()
    {
        m_dialogs.messages.clear();
        form->Button2Click();
        QElapsedTimer clock;
        clock.start();
        while (m_dialogs.messages.isEmpty()) {
            if (clock.elapsed() > 60000)
                return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // A cell without an item reads as empty, so a cleared table can be checked without handling
    // null pointers.
    std::string cell(int row, int column) const
    {
        const QTableWidgetItem* item = form->sg->item(row, column);
        return item ? item->text().toStdString() : std::string();
    }

    // Each entry has one "=", and neither the sample names nor the digests add another.
    int hashEntries() const
    {
        const std::string text = readAll(dataFolder().toStdString() + "hashes.ini");
        return int(std::count(text.begin(), text.end(), '='));
    }

    fs::path m_folder;
    fs::path m_textures;
    std::map<fs::path, std::string> m_originals;
};

TEST_P(TextureRunWindow, FirstRunOptimizesSecondRunFindsNothing)
{
    ASSERT_TRUE(runToTheEnd());

    // One row per re-encoded texture, named by the folder mode, with both formats.
    std::set<std::string> seen;
    std::int64_t saved = 0;
    int grown = 0;
    for (int row = 0; row < form->sg->rowCount(); ++row) {
        const std::string name = cell(row, 0);
        // Game-root names are below Data/textures/, standalone ones below the folder.
        const std::string relative = name;
        auto expected = kReencoded.find(relative);
        ASSERT_NE(expected, kReencoded.end()) << name;
        seen.insert(name);
        const fs::path file = m_textures / relative;
        const std::string now = readAll(file);
        const std::int64_t before = std::int64_t(m_originals.at(file).size());
        const std::int64_t after = std::int64_t(now.size());
        saved += before - after;
        EXPECT_EQ(cell(row, 1), "[" + expected->second.first + "] " + qrvl::FormatKB(before)) << name;
        // A texture the new format made larger says so and is not counted as optimized.
        const std::string afterText = "[" + expected->second.second + "] " + qrvl::FormatKB(after);
        EXPECT_EQ(cell(row, 2), after > before ? qrvl::GrewText(afterText) : afterText) << name;
        grown += after > before ? 1 : 0;
        const QString tip = form->sg->item(row, 0)->toolTip();
        EXPECT_TRUE(tip.contains(QStringLiteral("Before: %1, ").arg(QString::fromStdString(expected->second.first))))
            << tip.toStdString();
        EXPECT_TRUE(tip.contains(QStringLiteral(", %1 bytes").arg(after))) << tip.toStdString();
        auto loaded = qrvl::dds::readInfo({ reinterpret_cast<const std::uint8_t*>(now.data()), now.size() });
        ASSERT_TRUE(loaded.ok()) << name;
        EXPECT_EQ(std::string(qrvl::dds::formatName(loaded.value().format)), expected->second.second);
    }
    EXPECT_EQ(seen.size(), kReencoded.size());

    // Every other texture is as it was.
    for (const auto& [file, original] : m_originals) {
        const std::string relative = fs::relative(file, m_textures).string();
        if (!kReencoded.count(relative)) {
            EXPECT_EQ(readAll(file), original) << relative;
        }
    }

    EXPECT_GT(grown, 0); // the 1 x 3 texture: a block format costs more than its few pixels
    EXPECT_EQ(m_dialogs.messages,
        QStringList { QStringLiteral("Texture optimization completed!\r\n\r\nTextures optimized: %1\r\nFiles that "
                                     "grew: %2\r\nTotal size reduce: %3")
                .arg(int(kReencoded.size()) - grown)
                .arg(grown)
                .arg(QString::fromStdString(qrvl::FormatTotalMB(saved))) });
    const std::string log = readAll(dataFolder().toStdString() + "processinglog.htm");
    for (const auto& [name, formats] : kReencoded)
        EXPECT_NE(log.find(name), std::string::npos) << name;
    // Every texture got a digest; the text file did not.
    EXPECT_EQ(hashEntries(), int(m_originals.size()));

    // The second run touches nothing and writes no report.
    ASSERT_TRUE(runToTheEnd());
    EXPECT_EQ(m_dialogs.messages,
        QStringList { QStringLiteral("Texture optimization completed!\r\n\r\nAll textures are already optimal") });
    EXPECT_TRUE(cell(0, 0).empty());
    EXPECT_EQ(readAll(dataFolder().toStdString() + "processinglog.htm"), log);
    for (const auto& [file, original] : m_originals) {
        const std::string relative = fs::relative(file, m_textures).string();
        if (!kReencoded.count(relative)) {
            EXPECT_EQ(readAll(file), original) << relative;
        }
    }
}

// "Preview" shows the rows of the run without writing; with "Keep originals" on the run
// names its run id in the log, and "Undo last run" brings every texture back.
TEST_P(TextureRunWindow, PreviewKeptRunAndUndoLastRun)
{
    // Goes through the menu action, as a user would, and the choice must be in settings.ini right
    // away, before any run.
    form->KeepOriginals1->trigger();
    EXPECT_TRUE(form->KeepOriginals1->isChecked());
    EXPECT_NE(readAll(dataFolder().toStdString() + "settings.ini").find("KeepOriginals=1"), std::string::npos);

    m_dialogs.messages.clear();
    // The preview has its own button, so runToTheEnd() does not fit and the wait is repeated here.
    // If it times out, the check for exactly one message fails.
    form->Button5Click();
    QElapsedTimer clock;
    clock.start();
    while (m_dialogs.messages.isEmpty() && clock.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(m_dialogs.messages.size(), 1);
    EXPECT_TRUE(m_dialogs.messages[0].startsWith(QStringLiteral("Preview completed, nothing was changed.")))
        << m_dialogs.messages[0].toStdString();
    // The preview must list the same textures that the real run re-encodes, while files, digests
    // and log stay as they were.
    EXPECT_EQ(form->sg->rowCount(), int(kReencoded.size()));
    for (const auto& [file, original] : m_originals)
        EXPECT_EQ(readAll(file), original) << file;
    EXPECT_EQ(hashEntries(), 0);
    EXPECT_FALSE(fs::exists(dataFolder().toStdString() + "processinglog.htm"));

    ASSERT_TRUE(runToTheEnd());
    const std::string log = readAll(dataFolder().toStdString() + "processinglog.htm");
    // The log has to name the run, since this is where the user learns its id.
    EXPECT_NE(log.find("Originals kept as run "), std::string::npos);

    m_dialogs.messages.clear();
    form->Undolastrun1->trigger();
    // No events are processed after the trigger, so the undo must be complete and its message
    // shown when the action returns.
    ASSERT_EQ(m_dialogs.messages.size(), 1);
    // Only the end is compared, because the text before it is not the same for every run. The
    // number covers the re-encoded textures; the others never changed and need no restoring.
    EXPECT_TRUE(m_dialogs.messages[0].endsWith(QStringLiteral(" undone: %1 files restored.").arg(kReencoded.size())))
        << m_dialogs.messages[0].toStdString();
    for (const auto& [file, original] : m_originals)
        EXPECT_EQ(readAll(file), original) << file;
    // Undo also drops the digests of the restored files, which no longer match their content.
    // Digests of textures that the run left alone stay, so the count falls by the 9 re-encoded
    // ones.
    EXPECT_EQ(hashEntries(), int(m_originals.size() - kReencoded.size()));

    m_dialogs.messages.clear();
    // An undone run is used up: a second undo finds nothing and says so.
    form->Undolastrun1->trigger();
    EXPECT_EQ(m_dialogs.messages, QStringList { QStringLiteral("There is no run with kept originals to undo.") });
}

// The names replace the index in the test name, so a failure shows which folder mode it belongs
// to.
INSTANTIATE_TEST_SUITE_P(FolderModes, TextureRunWindow, testing::Values(false, true),
    [](const testing::TestParamInfo<bool>& p) { return p.param ? "Standalone" : "GameRoot"; });

} // namespace
