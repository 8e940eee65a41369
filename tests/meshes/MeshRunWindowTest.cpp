// NIF runs through the real main window (offscreen) with the real mesh tool over a copy of
// the sample meshes, in both folder modes: rows, summary, processing log, hash store, the
// meshes left alone and named, and a second run that starts the tool only for those.

#include "WindowFixture.h"

#include "results/ProcessingLog.h"
#include "results/RunResults.h"
#include "ui/Forms.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sample meshes the tool makes smaller; the others it leaves as they are (another game,
// damaged, nothing to gain) or rewrites at the same size.
const char* const kSmaller[] = { "le/le_pyffi_skyrim_cookiechip.nif", "le/le_pynifly_Cube.nif",
    "le/le_nifly_Animated_LE.nif", "se/se_nifly_OrderedNode_SE.nif" };
const char* const kUntouchable[] = { "other/other_fo3_pyffi_tangentspace2.nif", "other/other_fo4_nifly_Static_FO4.nif",
    "other/other_ob_pyffi_vertexcolor.nif", "se/se_nifly_Corrupted.nif" };

class MeshRunWindow : public WindowTest, public testing::WithParamInterface<bool> {
protected:
    bool standalone() const { return GetParam(); }

    void SetUp() override
    {
        testApplication();
        writeSettings("[Main]\nBackupWarn=1\n");
        m_tools = fs::path(m_program.path().toStdString()) / "tools" / "nifskope";
        fs::create_directories(m_tools);
        fs::create_symlink(fs::path(QRVL_PROGRAM_DIR) / "tools" / "nifskope" / "NifSkope", m_tools / "NifSkope");
        start();
        ASSERT_TRUE(form->startedUp());

        const fs::path home = m_home.path().toStdString();
        m_folder = standalone() ? home / "mymod" : home / "game";
        m_meshes = standalone() ? m_folder / "meshes" : m_folder / "Data" / "meshes";
        for (const auto& entry : fs::directory_iterator(fs::path(QRVL_TESTDATA_DIR) / "nif")) {
            const std::string name = entry.path().filename().string();
            const fs::path target = m_meshes / name.substr(0, name.find('_')) / name;
            fs::create_directories(target.parent_path());
            fs::copy_file(entry.path(), target);
            fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
            m_originals[fs::relative(target, m_meshes).string()] = readAll(target);
        }

        form->pages->setCurrentIndex(1);
        (standalone() ? form->Standalonefolder1 : form->Skyrimoriginal1)->setChecked(true);
        form->skyrim->setText(QString::fromStdString(m_folder.string() + "/"));
    }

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

    std::string cell(int row, int column) const
    {
        const QTableWidgetItem* item = form->sg2->item(row, column);
        return item ? item->text().toStdString() : std::string();
    }

    int hashEntries() const
    {
        const std::string text = readAll(dataFolder().toStdString() + "hashes.ini");
        return int(std::count(text.begin(), text.end(), '='));
    }

    fs::path m_tools;
    fs::path m_folder;
    fs::path m_meshes;
    std::map<std::string, std::string> m_originals; // below the meshes folder
};

TEST_P(MeshRunWindow, FirstRunOptimizesAndNamesSecondRunRetriesTheNamed)
{
    ASSERT_TRUE(runToTheEnd());

    // A row for each mesh that became smaller, named by the folder mode, with its sizes.
    const std::string prefix = standalone() ? "meshes/" : "";
    std::int64_t saved = 0;
    ASSERT_EQ(form->sg2->rowCount(), int(std::size(kSmaller)));
    for (int row = 0; row < form->sg2->rowCount(); ++row) {
        const std::string name = cell(row, 0);
        ASSERT_TRUE(name.starts_with(prefix)) << name;
        const std::string relative = name.substr(prefix.size());
        EXPECT_NE(std::find(std::begin(kSmaller), std::end(kSmaller), relative), std::end(kSmaller)) << name;
        const std::int64_t before = std::int64_t(m_originals.at(relative).size());
        const std::int64_t after = std::int64_t(fs::file_size(m_meshes / relative));
        EXPECT_LT(after, before) << name;
        saved += before - after;
        EXPECT_EQ(cell(row, 1), qrvl::FormatKB(before)) << name;
        EXPECT_EQ(cell(row, 2), qrvl::FormatKB(after)) << name;
    }
    for (const char* name : kUntouchable)
        EXPECT_EQ(readAll(m_meshes / name), m_originals.at(name)) << name;

    EXPECT_EQ(m_dialogs.messages,
        QStringList { QStringLiteral("Meshes optimization completed!\r\n\r\nMeshes optimized: %1\r\nTotal size "
                                     "reduce: %2\r\nFiles that could not be optimized: %3\r\n\r\nThe processing "
                                     "log lists them with the reasons.")
                .arg(std::size(kSmaller))
                .arg(QString::fromStdString(qrvl::FormatTotalMB(saved)))
                .arg(std::size(kUntouchable)) });
    const std::string log = readAll(dataFolder().toStdString() + "processinglog.htm");
    for (const char* name : kSmaller)
        EXPECT_NE(log.find(prefix + name), std::string::npos) << name;
    // The damaged mesh and those of other games are named in the log, and only they have no digest.
    for (const char* name : kUntouchable)
        EXPECT_NE(log.find(fs::path(name).filename().string()), std::string::npos) << name;
    EXPECT_EQ(hashEntries(), int(m_originals.size() - std::size(kUntouchable)));

    // In place of the tool, one that notes each start: the second run starts it only for
    // the meshes named.
    std::map<std::string, std::string> after;
    for (const auto& [name, content] : m_originals)
        after[name] = readAll(m_meshes / name);
    fs::remove(m_tools / "NifSkope");
    std::ofstream(m_tools / "NifSkope")
        << "#!/bin/sh\nd=$(dirname \"$0\")\n"
           "if [ \"$2\" = --batch ]; then\n"
           "  while IFS= read -r p; do echo \"$p\" >> \"$d/calls\"; printf '0\\tdone\\n'; done\n"
           "  exit 0\n"
           "fi\n"
           "echo \"$2\" >> \"$d/calls\"\n";
    fs::permissions(m_tools / "NifSkope", fs::perms::owner_all);

    ASSERT_TRUE(runToTheEnd());
    EXPECT_EQ(m_dialogs.messages,
        QStringList { QStringLiteral("Meshes optimization completed!\r\n\r\nAll meshes are already optimal") });
    std::vector<std::string> again;
    for (const char* name : kUntouchable)
        again.push_back((m_meshes / name).string());
    std::vector<std::string> calls;
    std::istringstream callText(readAll(m_tools / "calls"));
    for (std::string line; std::getline(callText, line);)
        calls.push_back(line);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, again);
    EXPECT_TRUE(cell(0, 0).empty());
    EXPECT_EQ(readAll(dataFolder().toStdString() + "processinglog.htm"), log);
    for (const auto& [name, content] : after)
        EXPECT_EQ(readAll(m_meshes / name), content) << name;
}

// Each way a mesh can fail, through the window: the damaged sample, a folder the tool cannot
// write (the stand-in gives the tool's "cannot write" end, as a folder without write access
// does for a user without the superuser's rights), a tool past its shortened limit and a
// read-only mesh. Each is named with its reason in the log, gets no digest, is untouched,
// and the next run tries it again.
TEST_P(MeshRunWindow, EveryFailureIsNamedUnrecordedAndTriedAgain)
{
    writeSettings("[Main]\nBackupWarn=1\nMeshToolTimeLimit=3\n");
    fs::remove(m_tools / "NifSkope");
    // A stand-in for the tool: the worker hands a long-lived tool one path a line
    // ("--batch") and reads a line with the exit code back; each mesh gets the end the real
    // tool gives it (damaged: 4), the folder without write access its "cannot write" (5),
    // every other "nothing to gain" (3). The real tool's own ends are the CLI test's.
    std::ofstream(m_tools / "NifSkope")
        << "#!/bin/sh\nd=$(dirname \"$0\")\n"
        << "while IFS= read -r p; do\n"
        << "  echo \"$p\" >> \"$d/calls\"\n"
        // A hang with no process of its own, so nothing outlives the tool the worker stops.
        << "  case \"$p\" in */slow.nif) read -r never;; */locked/*) echo 5;; *Corrupted*) echo 4;; *) echo 3;; esac\n"
        << "done\n";
    fs::permissions(m_tools / "NifSkope", fs::perms::owner_all);
    const fs::path sample = fs::path(QRVL_TESTDATA_DIR) / "nif" / "le_pynifly_Cube.nif";
    struct Case {
        const char* file; // below the meshes folder
        const char* reason;
    };
    const Case cases[] = {
        { "se/se_nifly_Corrupted.nif", "damaged mesh" },
        { "locked/x.nif", "the mesh tool cannot write it (read-only, no write access to its folder, or no room)" },
        { "slow.nif", "the mesh tool did not finish within 3 s and was stopped" },
        { "read-only.nif", "read-only" },
    };
    for (const Case& c : cases)
        if (!fs::exists(m_meshes / c.file)) {
            fs::create_directories((m_meshes / c.file).parent_path());
            fs::copy_file(sample, m_meshes / c.file);
        }
    fs::permissions(m_meshes / "read-only.nif", fs::perms(0444));
    std::map<std::string, std::string> before;
    for (const Case& c : cases)
        before[c.file] = readAll(m_meshes / c.file);

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(runToTheEnd());
        ASSERT_FALSE(m_dialogs.messages.isEmpty());
        EXPECT_TRUE(m_dialogs.messages[0].contains(QStringLiteral("Files that could not be optimized: ")))
            << m_dialogs.messages.join(QStringLiteral("|")).toStdString();
        const std::string log = readAll(dataFolder().toStdString() + "processinglog.htm");
        const std::string hashes = readAll(dataFolder().toStdString() + "hashes.ini");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file);
            const std::string path = (m_meshes / c.file).string();
            EXPECT_NE(log.find(qrvl::EscapeHtml(path) + "</td><td>" + qrvl::EscapeHtml(c.reason)), std::string::npos);
            EXPECT_EQ(hashes.find(fs::path(c.file).filename().string() + "="), std::string::npos);
            EXPECT_EQ(readAll(m_meshes / c.file), before.at(c.file));
        }
    }
    const std::string calls = readAll(m_tools / "calls");
    for (const char* file : { "slow.nif", "locked/x.nif", "se_nifly_Corrupted.nif" })
        EXPECT_NE(calls.find(file), calls.rfind(file)) << file << " was not tried again";
    EXPECT_EQ(calls.find("read-only.nif"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(FolderModes, MeshRunWindow, testing::Values(false, true),
    [](const testing::TestParamInfo<bool>& p) { return p.param ? "Standalone" : "GameRoot"; });

} // namespace
