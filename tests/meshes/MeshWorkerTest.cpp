// The mesh worker with small shell scripts standing in for the mesh tool in the program
// folder: what each kind of tool leaves in the totals, rows, hash store and notices.

#include "meshes/MeshWorker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <csignal>
#include <sstream>
#include <vector>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include "app/FingerprintStore.h"
#include "app/ThreadsafeInifile.h"
#include "backups/KeptOriginals.h"
#include "hashes/HashStore.h"
#include "results/RunResults.h"
#include "run/FileDispatcher.h"
#include "support/TempFolder.h"

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using qrvl::test::readText;
using qrvl::test::TempFolder;
using qrvl::test::writeText;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Every stand-in first notes its two arguments in "calls" beside itself.
constexpr const char* kNoteCall = "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> \"$(dirname \"$0\")/calls\"\n";
constexpr const char* kShrink = "head -c 100 \"$2\" > \"$2.new\" && mv \"$2.new\" \"$2\"\n";

Lines operator+(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

ino_t inodeOf(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Long enough for a loaded machine to start a script, short enough to wait for in a test.
// One tool per mesh here; the long-lived tool has tests of its own below.
const MeshToolLimits kShortLimits { 3000ms, 15ms, false };

class MeshWorker : public testing::Test {
protected:
    void SetUp() override
    {
        setProgramFolder(m_root / "program");
        m_store.emplace((m_root / "hashes.ini").string(), itInifile);
        m_context.kind = RunKind::Nif;
        m_context.folderText = (m_root / "Skyrim").string() + "/";
        m_context.hashStore = &*m_store;
        m_context.results = &m_results;
        m_context.trace = [this](std::string_view line) {
            std::lock_guard lock(m_traceMutex);
            m_trace.emplace_back(line);
        };
        m_results.resetForRun(GridId::Nif);
    }
    void TearDown() override { m_store.reset(); }

    void setProgramFolder(const fs::path& folder)
    {
        m_program = folder;
        m_context.programFolder = folder.string() + "/";
        fs::create_directories(toolPath().parent_path());
    }
    fs::path toolPath() const { return m_program / "tools" / "nifskope" / "NifSkope"; }
    void writeTool(const std::string& body, bool executable = true)
    {
        writeText(toolPath(), kNoteCall + body);
        fs::permissions(toolPath(), executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
    Lines calls() const
    {
        Lines lines;
        std::istringstream in(readText(toolPath().parent_path() / "calls"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path meshPath(const std::string& relative) const { return m_root / "Skyrim" / "Data" / "meshes" / relative; }
    fs::path writeMesh(const std::string& relative, std::size_t size = 1000)
    {
        const fs::path file = meshPath(relative);
        writeText(file, std::string(size, 'm'));
        return file;
    }

    Lines run(const fs::path& file, const std::string& archive = {}, GridId grid = GridId::Nif)
    {
        m_trace.clear();
        const std::string fileName = file.string();
        OptimizeMesh(WorkerJob { m_context, fileName, archive, grid, m_imageLock, nullptr }, kShortLimits);
        return m_trace;
    }

    std::string stored(const std::string& key) { return m_store->ReadString("MD5", key, "NOHASH"); }

    TempFolder m_root;
    fs::path m_program;
    std::optional<TThreadsafeInifile> m_store;
    RunResults m_results;
    RunContext m_context;
    std::mutex m_imageLock;
    std::mutex m_traceMutex;
    Lines m_trace;
};

struct ToolCase {
    const char* name;
    const char* script; // after the call note; nullptr: no tool at all
    bool executable;
    std::int64_t after; // size the tool leaves; -1: the tool never ran
    Lines trace;
    const char* failure = nullptr; // the reason the mesh is named with; nullptr: none
};

std::ostream& operator<<(std::ostream& os, const ToolCase& c) { return os << c.name; }

class Tools : public MeshWorker, public testing::WithParamInterface<ToolCase> { };

// One mesh, first run and second run, for each kind of tool.
TEST_P(Tools, TotalsRowDigestAndSecondRun)
{
    const ToolCase& c = GetParam();
    if (c.script)
        writeTool(c.script, c.executable);
    const fs::path file = writeMesh("armor/x.nif");
    const std::string key = "meshes\\armor\\x.nif";

    const auto start = std::chrono::steady_clock::now();
    const Lines trace = run(file);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s) << "the tool was not stopped";
    const std::string now = readText(file);

    if (c.after < 0) {
        // No tool: nothing counted, nothing recorded, told once.
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_TRUE(trace[0].starts_with("Mesh tool not started: ")) << trace[0];
        EXPECT_EQ(m_results.total(Total::BytesBefore), 0);
        EXPECT_EQ(m_results.total(Total::BytesAfter), 0);
        EXPECT_EQ(stored(key), "NOHASH");
        EXPECT_EQ(m_results.runNotices(), Lines { MeshToolNotStartedNotice(toolPath().string()) });
        EXPECT_EQ(now, std::string(1000, 'm'));
        run(file);
        EXPECT_EQ(m_results.runNotices().size(), 1u);
        EXPECT_EQ(stored(key), "NOHASH");
        EXPECT_TRUE(m_results.failedFiles().empty());
        return;
    }

    EXPECT_EQ(trace, c.failure ? c.trace + Lines { std::string("Failed: ") + c.failure } : c.trace);
    EXPECT_EQ(calls(), Lines { "qrvl_thread|" + file.string() });
    EXPECT_EQ(std::int64_t(now.size()), c.after);
    EXPECT_EQ(m_results.total(Total::BytesBefore), 1000);
    EXPECT_EQ(m_results.total(Total::BytesAfter), c.after);
    if (c.failure) {
        // Named, not recorded, and tried again by the next run.
        ASSERT_EQ(m_results.failedFiles().size(), 1u);
        EXPECT_EQ(m_results.failedFiles()[0].path, file.string());
        EXPECT_EQ(m_results.failedFiles()[0].reason, c.failure);
        EXPECT_EQ(stored(key), "NOHASH");
        if (c.trace.empty()) {
            run(file);
            EXPECT_EQ(calls().size(), 2u);
            EXPECT_EQ(stored(key), "NOHASH");
        }
        return;
    }
    if (c.after != 1000) {
        ASSERT_EQ(m_results.resultRowCount(GridId::Nif), 1);
        const ResultRow row = m_results.row(GridId::Nif, 1);
        EXPECT_EQ(row.name, "armor/x.nif");
        EXPECT_EQ(row.before, FormatKB(1000));
        EXPECT_EQ(row.after, FormatKB(c.after));
    } else {
        EXPECT_EQ(m_results.resultRowCount(GridId::Nif), 0);
    }
    EXPECT_EQ(stored(key), StreamMD5Hex(now));
    EXPECT_TRUE(m_results.runNotices().empty());
    EXPECT_TRUE(m_results.failedFiles().empty());

    // Unchanged since: no tool, nothing counted, no line.
    EXPECT_TRUE(run(file).empty());
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(m_results.total(Total::BytesBefore), 1000);
    EXPECT_EQ(m_results.total(Total::BytesAfter), c.after);
}

const Lines kStopped { "Mesh tool stopped after the time limit" };
const char* const kTimedOut = "the mesh tool did not finish within 3 s and was stopped";

// The stand-ins end as the real tool does for each outcome (common/MeshToolExit.h).
INSTANTIATE_TEST_SUITE_P(Kinds, Tools,
    testing::Values(ToolCase { "Shrinks", kShrink, true, 100, {} },
        // New content of the same size: no row, but both totals and the new digest.
        ToolCase { "KeepsTheSize", "printf Z | dd of=\"$2\" bs=1 count=1 conv=notrunc 2>/dev/null\n", true, 1000, {} },
        ToolCase { "NothingToGain", "exit 3\n", true, 1000, {} },
        ToolCase { "Damaged", "exit 4\n", true, 1000, {}, "damaged mesh" },
        ToolCase { "CannotWrite", "exit 5\n", true, 1000, {},
            "the mesh tool cannot write it (read-only, no write access to its folder, or no room)" },
        ToolCase { "AnotherGame", "exit 7\n", true, 1000, {}, "not a mesh of this game" },
        ToolCase { "CheckFailed", "exit 8\n", true, 1000, {},
            "the mesh tool cannot optimize it without changing how it looks" },
        ToolCase { "UnknownError", "exit 1\n", true, 1000, {}, "the mesh tool failed (exit code 1)" },
        ToolCase { "Crashes", "kill -SEGV $$\n", true, 1000, {}, "the mesh tool ended by signal 11" },
        ToolCase { "Missing", nullptr, true, -1, {} },
        ToolCase { "NotExecutable", "exit 0\n", false, -1, {} },
        // What a tool stopped at the limit left is measured, but never recorded.
        ToolCase { "HangsUntilAskedToEnd", "head -c 200 \"$2\" > \"$2.new\" && mv \"$2.new\" \"$2\"\nexec sleep 30\n",
            true, 200, kStopped, kTimedOut },
        ToolCase { "HangsAndIgnoresTheRequest",
            "head -c 300 \"$2\" > \"$2.new\" && mv \"$2.new\" \"$2\"\ntrap '' TERM\nwhile :; do :; done\n", true, 300,
            kStopped, kTimedOut }),
    [](const testing::TestParamInfo<ToolCase>& p) { return std::string(p.param.name); });

// A mesh whose key could never be recorded is left alone before any tool runs.
TEST_F(MeshWorker, MeshWhoseNameCannotBeAKeyIsNamedAndLeftAlone)
{
    writeTool(kShrink);
    const fs::path file = writeMesh("a=b.nif");
    EXPECT_EQ(run(file), Lines { std::string("Failed: ") + kUnstorableKeyReason });
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(readText(file), std::string(1000, 'm'));
}

// A mesh without a write bit for us is left alone like a read-only texture: no tool, no digest.
TEST_F(MeshWorker, ReadOnlyMeshIsNamedAndLeftAlone)
{
    writeTool(kShrink);
    const fs::path file = writeMesh("x.nif");
    fs::permissions(file, fs::perms(0444));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(run(file), Lines { "Failed: read-only" });
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(readText(file), std::string(1000, 'm'));
    EXPECT_EQ(stored("meshes\\x.nif"), "NOHASH");
    EXPECT_EQ(m_results.failedFiles().size(), 2u);
}

struct CopyCase {
    const char* name;
    bool preview;       // else a run that keeps originals
    const char* script; // the stand-in tool, after the call note
    bool backupsBlocked; // the backups folder cannot be made
    std::int64_t after;  // the mesh's size after the run (the predicted one for a preview)
    const char* failure; // the start of the reason the mesh is named with; "" when none
};

std::ostream& operator<<(std::ostream& os, const CopyCase& c) { return os << c.name; }

class PrivateCopy : public MeshWorker, public testing::WithParamInterface<CopyCase> { };

// A preview and a run that keeps originals give the tool a private copy below the data
// folder; a preview then writes nothing, a keeping run keeps the original (by a hard link)
// before it renames the result over the mesh, and leaves the mesh alone when it cannot.
TEST_P(PrivateCopy, PreviewWritesNothingAKeepingRunKeepsFirst)
{
    const CopyCase& c = GetParam();
    writeTool(c.script);
    const std::string data = (m_root / "data").string() + "/";
    m_context.dataFolder = data;
    if (c.backupsBlocked)
        writeText(data + "backups", "a file where the folder should be");
    std::optional<KeptOriginals> kept;
    if (c.preview)
        m_context.preview = true;
    else
        m_context.keptOriginals = &kept.emplace(data);
    const fs::path file = writeMesh("armor/x.nif");
    writeText(toolPath().parent_path() / "original", file.string()); // for the tool that edits the mesh
    const std::string original(1000, 'm');
    const std::string key = "meshes\\armor\\x.nif";
    const ino_t inode = inodeOf(file);

    run(file);
    // The tool never saw the user's file, and its copy is gone.
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_TRUE(calls()[0].starts_with("qrvl_thread|" + data + "preview/")) << calls()[0];
    EXPECT_TRUE(fs::is_empty(data + "preview"));
    EXPECT_EQ(m_results.total(Total::BytesBefore), 1000);
    const bool failed = *c.failure != '\0';
    EXPECT_EQ(m_results.total(Total::BytesAfter), failed ? 1000 : c.after);
    EXPECT_EQ(m_results.resultRowCount(GridId::Nif), failed || c.after == 1000 ? 0 : 1);
    if (failed) {
        ASSERT_EQ(m_results.failedFiles().size(), 1u);
        EXPECT_EQ(m_results.failedFiles()[0].path, file.string());
        EXPECT_TRUE(m_results.failedFiles()[0].reason.starts_with(c.failure)) << m_results.failedFiles()[0].reason;
    } else {
        EXPECT_TRUE(m_results.failedFiles().empty());
    }

    const std::string now = readText(file);
    if (c.preview || failed) {
        EXPECT_TRUE(now == original || now == "edited by hand") << now;
        EXPECT_EQ(stored(key), "NOHASH");
        EXPECT_EQ(kept ? kept->keptCount() : 0, 0);
        return;
    }
    EXPECT_EQ(std::int64_t(now.size()), c.after);
    EXPECT_EQ(stored(key), StreamMD5Hex(now));
    if (now == original) {
        EXPECT_EQ(kept->keptCount(), 0); // nothing replaced, nothing kept
        return;
    }
    // The old inode lives on in the run folder: kept by a link, not a copy.
    const auto index = readKeptIndex(data, kept->runId());
    ASSERT_EQ(index.size(), 1u);
    EXPECT_EQ(index[0].digestAfter, StreamMD5Hex(now));
    const std::string stored = kept->runFolder() + index[0].stored;
    EXPECT_EQ(readText(stored), original);
    EXPECT_EQ(inodeOf(stored), inode);

    const UndoReport undo = undoKeptRun(data, kept->runId(), &*m_store);
    EXPECT_EQ(undo.restored, Lines { file.string() });
    EXPECT_EQ(readText(file), original);
    EXPECT_EQ(this->stored(key), "NOHASH");
}

// Shrinks the copy while the mesh itself is edited by hand.
constexpr const char* kShrinkWhileEdited = "head -c 100 \"$2\" > \"$2.new\" && mv \"$2.new\" \"$2\"\n"
                                           "printf 'edited by hand' > \"$(cat \"$(dirname \"$0\")/original\")\"\n";

INSTANTIATE_TEST_SUITE_P(Modes, PrivateCopy,
    testing::Values(CopyCase { "PreviewShrinks", true, kShrink, false, 100, "" },
        CopyCase { "PreviewWithNothingToGain", true, "exit 3\n", false, 1000, "" },
        CopyCase { "PreviewOfADamagedMesh", true, "exit 4\n", false, 1000, "damaged mesh" },
        CopyCase { "KeepButDamaged", false, "exit 4\n", false, 1000, "damaged mesh" },
        CopyCase { "KeepShrinks", false, kShrink, false, 100, "" },
        CopyCase { "KeepSameSizeNewContent", false,
            "printf Z | dd of=\"$2\" bs=1 count=1 conv=notrunc 2>/dev/null\n", false, 1000, "" },
        CopyCase { "KeepLeftAlone", false, "exit 3\n", false, 1000, "" },
        CopyCase { "KeepButNoRoomForTheOriginal", false, kShrink, true, 100, "original not kept: " },
        CopyCase { "KeepButEditedMeanwhile", false, kShrinkWhileEdited, false, 100,
            "changed while it was being optimized" }),
    [](const testing::TestParamInfo<CopyCase>& p) { return std::string(p.param.name); });

struct KeyCase {
    const char* name;
    bool standalone;
    const char* folder;   // below the temporary root
    const char* file;     // below the temporary root
    const char* archive;  // "" outside archive runs
    const char* key;
    const char* rowName;
};

// The keys and row names of the three examples, the archive one in both folder modes.
TEST_F(MeshWorker, HashKeysAndRowNames)
{
    writeTool(kShrink);
    const KeyCase cases[] = {
        { "game root", false, "Skyrim", "Skyrim/Data/meshes/armor/x.nif", "", "meshes\\armor\\x.nif", "armor/x.nif" },
        { "standalone", true, "Mods", "Mods/meshes/x.nif", "", "meshes\\x.nif", "meshes/x.nif" },
        { "archive, game root", false, "Skyrim", "home/BSA/Data/meshes/armor/x.nif", "A.bsa",
            "A.bsa\\meshes\\armor\\x.nif", "armor/x.nif" },
        { "archive, standalone", true, "Mods", "home/BSA/Data/meshes/armor/y.nif", "A.bsa",
            "A.bsa\\meshes\\armor\\y.nif", "armor/y.nif" },
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool archive = *c.archive != '\0';
        m_context.kind = archive ? RunKind::Bsa : RunKind::Nif;
        m_context.standalone = c.standalone;
        m_context.folderText = (m_root / c.folder).string() + "/";
        const GridId grid = archive ? GridId::Bsa : GridId::Nif;
        m_results.resetForRun(grid);
        const fs::path file = m_root / c.file;
        writeText(file, std::string(1000, 'm'));

        run(file, c.archive, grid);
        EXPECT_EQ(stored(c.key), StreamMD5Hex(readText(file)));
        ASSERT_EQ(m_results.resultRowCount(grid), 1);
        EXPECT_EQ(m_results.row(grid, 1).name, c.rowName);
    }
}

TEST_F(MeshWorker, MeshReachedThroughALinkIsNamedWhereItLives)
{
    writeTool(kShrink);
    const fs::path real = m_root / "Mods" / "armor" / "z.nif";
    writeText(real, std::string(1000, 'm'));
    fs::create_directories(meshPath(""));
    fs::create_directory_symlink(real.parent_path(), meshPath("linked"));

    run(meshPath("linked/z.nif"));
    ASSERT_EQ(m_results.resultRowCount(GridId::Nif), 1);
    EXPECT_EQ(m_results.row(GridId::Nif, 1).name, "linked/z.nif -> " + fs::canonical(real).string());
    EXPECT_EQ(readText(real).size(), 100u);
}

// No shell comes between: blanks, quotes and shell characters in either path are just
// characters of one argument.
TEST_F(MeshWorker, PathsWithBlanksAndQuotes)
{
    setProgramFolder(m_root / "Program Files (x86)" / "my \"quoted\" 'tools' $HOME; ls");
    writeTool(kShrink);
    const fs::path file = writeMesh("a mesh \"with\" 'quotes' & $(blanks).nif");
    EXPECT_TRUE(run(file).empty());
    EXPECT_EQ(calls(), Lines { "qrvl_thread|" + file.string() });
    EXPECT_EQ(readText(file).size(), 100u);
    EXPECT_EQ(m_results.resultRowCount(GridId::Nif), 1);
}

// The terminal's Ctrl+C goes to qrvl-cli, which stops the run; it must not cut a tool short.
TEST_F(MeshWorker, ToolRunsInAProcessGroupOfItsOwn)
{
    writeTool("[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own > \"$(dirname \"$0\")/group\"\n");
    run(writeMesh("x.nif"));
    EXPECT_EQ(readText(toolPath().parent_path() / "group"), "own\n");
}

TEST_F(MeshWorker, ExcludedMeshIsNeitherReadNorRecorded)
{
    writeTool(kShrink);
    const fs::path file = writeMesh("x.nif");
    Lines asked;
    m_context.isMeshExcluded = [&](const std::string& name) {
        asked.push_back(name);
        return true;
    };
    EXPECT_TRUE(run(file).empty());
    EXPECT_EQ(asked, Lines { file.string() });
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(stored("meshes\\x.nif"), "NOHASH");
    EXPECT_EQ(m_results.total(Total::BytesBefore), 0);
}

// A mesh that cannot be read is named with its reason, starts no tool and gets no digest.
TEST_F(MeshWorker, UnreadableMeshIsNamedAsFailed)
{
    writeTool(kShrink);
    const fs::path missing = meshPath("gone.nif");
    fs::create_directories(meshPath("folder.nif"));
    const fs::path unpacked = m_root / "home" / "BSA" / "Data" / "meshes" / "gone.nif";

    run(missing);
    run(meshPath("folder.nif"));
    m_context.kind = RunKind::Bsa;
    run(unpacked, "A.bsa", GridId::Bsa);

    const auto failed = m_results.failedFiles();
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0].path, missing.string());
    EXPECT_EQ(failed[0].reason, "No such file or directory");
    EXPECT_EQ(failed[1].path, meshPath("folder.nif").string());
    EXPECT_EQ(failed[1].reason, "Is a directory");
    EXPECT_EQ(failed[2].path, "A.bsa/meshes/gone.nif");
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(m_results.total(Total::BytesBefore), 0);
    EXPECT_EQ(m_store->ReadString("MD5", "meshes\\folder.nif", "NOHASH"), "NOHASH");
}

// A mesh the batch tool says it cannot read (the tool read it, so the worker did not) is
// read here for the reason: gone meanwhile or readable after all, it is named and counts
// the same before and after, as every mesh a run leaves.
TEST_F(MeshWorker, AMeshTheBatchToolCannotReadCountsTheSameBeforeAndAfter)
{
    struct Case {
        const char* name;
        const char* beforeAnswer; // what the tool does to the mesh first
        std::string reason;
    };
    const Case cases[] = {
        { "gone", "  rm -f \"$p\"\n", "No such file or directory" },
        { "readableHere", "", "the mesh tool cannot read it" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_results.resetForRun(GridId::Nif);
        const fs::path file = writeMesh(std::string(c.name) + ".nif");
        setProgramFolder(m_root / c.name); // a tool of its own
        writeText(toolPath(),
            "#!/bin/sh\nwhile IFS= read -r p; do\n" + std::string(c.beforeAnswer) + "  printf '6\\tcannot read\\n'\ndone\n");
        fs::permissions(toolPath(), fs::perms::owner_all);

        OptimizeMesh(WorkerJob { m_context, file.string(), "", GridId::Nif, m_imageLock, nullptr }, { 3000ms, 15ms });
        const auto failed = m_results.failedFiles();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].path, file.string());
        EXPECT_EQ(failed[0].reason, c.reason);
        EXPECT_EQ(m_results.total(Total::BytesBefore), 1000);
        EXPECT_EQ(m_results.total(Total::BytesAfter), 1000);
        EXPECT_EQ(m_results.resultRowCount(GridId::Nif), 0);
        EXPECT_EQ(stored("meshes\\" + std::string(c.name) + ".nif"), "NOHASH");
    }
}

// With one running slot and two threads, both tools still run at once: a worker gives its
// slot back while its tool runs. Each stand-in waits (up to 5 s) to see the other start.
TEST_F(MeshWorker, ToolsRunSideBySideOnOneSlot)
{
    writeTool("d=$(dirname \"$0\"); n=$(basename \"$2\"); touch \"$d/in.$n\"; i=0\n"
              "while [ $(ls \"$d\" | grep -c '^in\\.') -lt 2 ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
              "ls \"$d\" | grep -c '^in\\.' > \"$d/seen.$n\"\n");
    const fs::path a = writeMesh("a.nif"), b = writeMesh("b.nif");
    auto context = std::make_shared<const RunContext>(m_context);
    Workers workers;
    workers.OptimizeMesh = qrvl::MeshWorker({ 20s, 15ms, false });
    {
        TThreadFileLog dispatcher(2, context, workers, 1);
        dispatcher.AddJob(a.string(), "");
        dispatcher.AddJob(b.string(), "");
        while (dispatcher.Queue().pending() > 0)
            std::this_thread::sleep_for(5ms);
    }
    const fs::path tools = toolPath().parent_path();
    EXPECT_EQ(readText(tools / "seen.a.nif"), "2\n");
    EXPECT_EQ(readText(tools / "seen.b.nif"), "2\n");
    EXPECT_EQ(m_results.total(Total::BytesBefore), 2000);
}

// The long-lived tool: a crash and a hang in the middle of a batch end only their mesh,
// each with its reason; a new tool takes the next meshes; none outlives the run.
TEST_F(MeshWorker, CrashAndHangInABatchEndOnlyTheirMesh)
{
    writeText(toolPath(),
        "#!/bin/sh\nd=$(dirname \"$0\")\necho $$ >> \"$d/pids\"\n"
        "[ \"$1 $2\" = \"qrvl_thread --batch\" ] || exit 2\n"
        "while IFS= read -r p; do\n"
        "  echo \"$(basename \"$p\")\" >> \"$d/calls\"\n"
        "  case \"$(basename \"$p\")\" in\n"
        "    crash.nif) kill -SEGV $$ ;;\n"
        "    hang.nif) exec sleep 60 ;;\n"
        "    damaged.nif) printf '4\\tdamaged\\n' ;;\n"
        "    *) head -c 100 \"$p\" > \"$p.new\" && mv \"$p.new\" \"$p\"; printf '0\\toptimized\\n' ;;\n"
        "  esac\n"
        "done\n");
    fs::permissions(toolPath(), fs::perms::owner_all);
    const char* const names[] = { "a.nif", "crash.nif", "b.nif", "hang.nif", "c.nif", "damaged.nif", "d.nif" };
    for (const char* name : names)
        writeMesh(name);
    auto context = std::make_shared<const RunContext>(m_context);
    Workers workers;
    workers.OptimizeMesh = qrvl::MeshWorker({ 3000ms, 15ms });
    {
        TThreadFileLog dispatcher(1, context, workers); // one thread: one tool, the meshes in order
        for (const char* name : names)
            dispatcher.AddJob(meshPath(name).string(), "");
        while (dispatcher.Queue().pending() > 0)
            std::this_thread::sleep_for(5ms);
    }
    const fs::path tools = toolPath().parent_path();
    EXPECT_EQ(readText(tools / "calls"), "a.nif\ncrash.nif\nb.nif\nhang.nif\nc.nif\ndamaged.nif\nd.nif\n");
    for (const char* name : { "a.nif", "b.nif", "c.nif", "d.nif" }) {
        EXPECT_EQ(fs::file_size(meshPath(name)), 100u) << name;
        EXPECT_EQ(stored(std::string("meshes\\") + name), StreamMD5Hex(readText(meshPath(name)))) << name;
    }
    std::map<std::string, std::string> reasons;
    for (const auto& f : m_results.failedFiles())
        reasons[fs::path(f.path).filename().string()] = f.reason;
    EXPECT_EQ(reasons,
        (std::map<std::string, std::string> { { "crash.nif", "the mesh tool ended by signal 11" },
            { "hang.nif", "the mesh tool did not finish within 3 s and was stopped" },
            { "damaged.nif", "damaged mesh" } }));
    // Started at first, after the crash and after the hang; all ended with the run.
    std::istringstream pids(readText(tools / "pids"));
    int count = 0;
    for (int pid; pids >> pid; ++count)
        EXPECT_NE(::kill(pid, 0), 0) << "tool " << pid << " outlived its run";
    EXPECT_EQ(count, 3);
}

// The next mesh's path reaches the tool while it still works on one; its time limit runs
// from when the tool can begin it, not from when its path was sent. Two meshes of 2 s each
// under a limit of 3 s: both are optimized, though the second was answered 4 s after its
// path was sent; a third that takes longer than the limit is stopped.
TEST_F(MeshWorker, EachMeshOfABatchHasItsOwnLimitFromItsBeginning)
{
    writeText(toolPath(),
        "#!/bin/sh\nd=$(dirname \"$0\")\n"
        "while IFS= read -r p; do\n"
        "  case \"$(basename \"$p\")\" in\n"
        "    slow.nif) sleep 8 ;;\n"
        "    *) sleep 2 ;;\n"
        "  esac\n"
        "  head -c 100 \"$p\" > \"$p.new\" && mv \"$p.new\" \"$p\"; printf '0\\toptimized\\n'\n"
        "done\n");
    fs::permissions(toolPath(), fs::perms::owner_all);
    const char* const names[] = { "a.nif", "b.nif", "slow.nif" };
    for (const char* name : names)
        writeMesh(name);
    auto context = std::make_shared<const RunContext>(m_context);
    Workers workers;
    workers.OptimizeMesh = qrvl::MeshWorker({ 3000ms, 15ms });
    {
        TThreadFileLog dispatcher(1, context, workers);
        for (const char* name : names)
            dispatcher.AddJob(meshPath(name).string(), "");
        while (dispatcher.Queue().pending() > 0)
            std::this_thread::sleep_for(5ms);
    }
    for (const char* name : { "a.nif", "b.nif" })
        EXPECT_EQ(fs::file_size(meshPath(name)), 100u) << name;
    ASSERT_EQ(m_results.failedFiles().size(), 1u);
    EXPECT_EQ(fs::path(m_results.failedFiles()[0].path).filename(), "slow.nif");
    EXPECT_EQ(m_results.failedFiles()[0].reason, "the mesh tool did not finish within 3 s and was stopped");
}

// A mesh's answer left for later (its thread went on to another job) counts as given when it
// came, not when the thread comes back to read it: a job that outlasts the mesh's limit
// after the answer arrived leaves the mesh optimized, not stopped.
TEST_F(MeshWorker, AnswerReadAfterTheLimitStillCountsWhenItCameInTime)
{
    writeText(toolPath(),
        "#!/bin/sh\nd=$(dirname \"$0\")\n"
        "while IFS= read -r p; do\n"
        "  head -c 100 \"$p\" > \"$p.new\" && mv \"$p.new\" \"$p\"; printf '0\\toptimized\\n'; touch \"$d/answered.$(basename \"$p\")\"\n"
        "done\n");
    fs::permissions(toolPath(), fs::perms::owner_all);
    for (const char* name : { "first.nif", "a.nif", "other.nif" })
        writeMesh(name);
    const fs::path answered = toolPath().parent_path() / "answered.a.nif";
    const auto limit = 3000ms;
    auto context = std::make_shared<const RunContext>(m_context);
    Workers workers;
    workers.OptimizeMesh = [real = qrvl::MeshWorker({ limit, 15ms }), answered, limit](const WorkerJob& job) {
        if (fs::path(job.fileName).filename() != "other.nif")
            return real(job);
        // The job after it: busy until a.nif was answered and then past its limit.
        while (!fs::exists(answered))
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(limit + 200ms);
    };
    {
        // One thread, one tool: a.nif reaches the running tool, then the other job follows.
        TThreadFileLog dispatcher(1, context, workers);
        for (const char* name : { "first.nif", "a.nif", "other.nif" })
            dispatcher.AddJob(meshPath(name).string(), "");
        while (dispatcher.Queue().pending() > 0)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(m_results.failedFiles().empty()) << m_results.failedFiles()[0].reason;
    EXPECT_EQ(fs::file_size(meshPath("a.nif")), 100u);
    EXPECT_EQ(stored("meshes\\a.nif"), StreamMD5Hex(readText(meshPath("a.nif"))));
}

struct SendCase {
    const char* name;
    Lines jobs;       // the thread's jobs before the stop, in order ("gap": waits for the tool to end)
    const char* awaited; // the mesh the tool must have before the thread goes on
    Lines calls;      // the meshes the tools took, in order
    std::size_t failures;
};

std::ostream& operator<<(std::ostream& os, const SendCase& c) { return os << c.name; }

class SentAtOnce : public MeshWorker, public testing::WithParamInterface<SendCase> { };

// A mesh reaches the tool as soon as its job hands it over, not when the thread's next mesh
// comes: the thread's first, and one whose tool crashed on the mesh before it (also when the
// tool was found ended only then: the mesh it crashed on is named, not sent again). The
// thread then takes a job that waits for the tool to have that mesh and stops the run: the
// mesh the tool has is finished and recorded, no tool starts after the stop, and the mesh
// queued behind is left as every job the stop dropped (untouched, unrecorded, not done).
TEST_P(SentAtOnce, MeshGoesToTheToolAtOnceAndAStopStartsNothing)
{
    const SendCase& c = GetParam();
    writeText(toolPath(),
        "#!/bin/sh\nd=$(dirname \"$0\")\necho $$ >> \"$d/pids\"\n"
        "while IFS= read -r p; do\n"
        "  echo \"$(basename \"$p\")\" >> \"$d/calls\"\n"
        "  [ \"$(basename \"$p\")\" = crash.nif ] && kill -SEGV $$\n"
        "  head -c 100 \"$p\" > \"$p.new\" && mv \"$p.new\" \"$p\"; printf '0\\toptimized\\n'\n"
        "done\n");
    fs::permissions(toolPath(), fs::perms::owner_all);
    for (const std::string& name : c.jobs)
        writeMesh(name);
    writeMesh("late.nif");
    const fs::path tools = toolPath().parent_path();
    const auto took = [&] {
        Lines lines;
        std::istringstream in(readText(tools / "calls"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    const auto toolPids = [&] {
        std::vector<int> pids;
        std::istringstream in(readText(tools / "pids"));
        for (int pid; in >> pid;)
            pids.push_back(pid);
        return pids;
    };
    const auto waitFor = [](const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 20s; !done() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        return done();
    };
    TThreadFileLog* dispatcher = nullptr;
    std::atomic<bool> queued { false };
    bool hadItBeforeTheStop = false;
    std::size_t toolsBeforeTheStop = 0;
    auto context = std::make_shared<const RunContext>(m_context);
    Workers workers;
    workers.OptimizeMesh = [&, real = qrvl::MeshWorker({ 3000ms, 15ms })](const WorkerJob& job) {
        const std::string name = fs::path(job.fileName).filename().string();
        if (name == "gap") {
            // Until the tool has ended (a zombie: this thread reaps it only when it looks).
            EXPECT_TRUE(waitFor([&] {
                const std::vector<int> pids = toolPids();
                if (pids.empty())
                    return false;
                const std::string stat = readText("/proc/" + std::to_string(pids.back()) + "/stat");
                const std::size_t paren = stat.rfind(')');
                return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
            }));
            return;
        }
        if (name != "stop")
            return real(job);
        hadItBeforeTheStop = waitFor([&] {
            const Lines now = took();
            return queued && std::find(now.begin(), now.end(), c.awaited) != now.end();
        });
        toolsBeforeTheStop = toolPids().size();
        dispatcher->Queue().Finalize(); // as the Stop button does
    };
    {
        TThreadFileLog log(1, context, workers); // one thread: the jobs in order
        dispatcher = &log;
        for (const std::string& name : c.jobs)
            log.AddJob(name == "gap" ? (m_root / name).string() : meshPath(name).string(), "");
        log.AddJob((m_root / "stop").string(), "");
        log.AddJob(meshPath("late.nif").string(), "");
        queued = true;
        while (!log.Queue().Finalized())
            std::this_thread::sleep_for(5ms);
        log.Shutdown();
        EXPECT_EQ(log.finishedJobs(), int(c.jobs.size()) + 1);
    }
    EXPECT_TRUE(hadItBeforeTheStop) << c.awaited << " was not sent before the thread went on";
    EXPECT_EQ(fs::file_size(meshPath(c.awaited)), 100u);
    EXPECT_EQ(stored(std::string("meshes\\") + c.awaited), StreamMD5Hex(readText(meshPath(c.awaited))));
    EXPECT_EQ(m_results.failedFiles().size(), c.failures);
    EXPECT_EQ(took(), c.calls);

    EXPECT_EQ(readText(meshPath("late.nif")), std::string(1000, 'm'));
    EXPECT_EQ(stored("meshes\\late.nif"), "NOHASH");
    const std::vector<int> pids = toolPids();
    for (int pid : pids)
        EXPECT_NE(::kill(pid, 0), 0) << "tool " << pid << " outlived its run";
    EXPECT_EQ(pids.size(), toolsBeforeTheStop) << "a tool started after the stop";
}

INSTANTIATE_TEST_SUITE_P(Meshes, SentAtOnce,
    testing::Values(SendCase { "ThreadsFirstMesh", { "a.nif" }, "a.nif", { "a.nif" }, 0 },
        SendCase { "MeshBehindACrash", { "crash.nif", "b.nif" }, "b.nif", { "crash.nif", "b.nif" }, 1 },
        SendCase { "MeshAfterACrashFoundLater", { "crash.nif", "gap", "b.nif" }, "b.nif", { "crash.nif", "b.nif" }, 1 }),
    [](const testing::TestParamInfo<SendCase>& p) { return std::string(p.param.name); });

struct AnswerCase {
    const char* name;
    bool shrink;          // the tool writes the first 100 bytes over the mesh first
    const char* fields;   // after the code and message: %D the digest of the file as left,
                          // %S its size, %F its status, %C its change time, %N its change time + 1
    bool trusted;         // the worker takes the answer's digest and reads nothing
    int fingerprinted;    // 1 yes, 0 no, -1 as the worker's own read finds the clock
};

std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.name; }

class BatchAnswers : public MeshWorker, public testing::WithParamInterface<AnswerCase> { };

// A batch tool's answer that accounts for the file (its digest and size, and when it wrote
// nothing the file's status as read with the clock before it) is recorded without the
// worker reading the mesh; the status is fingerprinted only when the clock had passed the
// file's last change. Any other answer has the worker read and digest the mesh itself.
TEST_P(BatchAnswers, DigestAndFingerprintFromTheToolsAnswer)
{
    const AnswerCase& c = GetParam();
    const fs::path file = writeMesh("x.nif");
    const std::string key = "meshes\\x.nif";
    std::string left(1000, 'm');
    if (c.shrink)
        left.resize(100);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    std::string fields = c.fields;
    const std::pair<std::string, std::string> marks[] = {
        { "%D", StreamMD5Hex(left) },
        { "%S", std::to_string(left.size()) },
        { "%F", std::to_string(ns(st.st_mtim)) + "\t" + std::to_string(ns(st.st_ctim)) + "\t" + std::to_string(st.st_dev)
                + "\t" + std::to_string(st.st_ino) },
        { "%C", std::to_string(ns(st.st_ctim)) },
        { "%N", std::to_string(ns(st.st_ctim) + 1) },
    };
    for (const auto& [mark, value] : marks)
        for (std::size_t at; (at = fields.find(mark)) != std::string::npos;)
            fields.replace(at, mark.size(), value);
    const fs::path tools = toolPath().parent_path();
    writeText(tools / "answer", std::string(c.shrink ? "0\toptimized" : "3\tnothing to gain") + fields + "\n");
    writeText(toolPath(),
        "#!/bin/sh\nwhile IFS= read -r p; do\n" + std::string(c.shrink ? "  head -c 100 \"$p\" > \"$p.new\" && mv \"$p.new\" \"$p\"\n" : "")
            + "  cat \"$(dirname \"$0\")/answer\"\ndone\n");
    fs::permissions(toolPath(), fs::perms::owner_all);
    FingerprintStore fingerprints((m_root / "fingerprints.txt").string());
    std::atomic<std::uint64_t> reads { 0 };
    m_context.fingerprints = &fingerprints;
    m_context.contentReads = &reads;

    OptimizeMesh(WorkerJob { m_context, file.string(), "", GridId::Nif, m_imageLock, nullptr }, { 3000ms, 15ms });
    EXPECT_TRUE(m_results.failedFiles().empty());
    EXPECT_EQ(readText(file), left);
    EXPECT_EQ(stored(key), StreamMD5Hex(left));
    EXPECT_EQ(reads.load(), c.trusted ? 0u : 1u);
    EXPECT_EQ(m_results.total(Total::BytesAfter), std::int64_t(left.size()));
    const auto now = fingerprintOf(file.string());
    ASSERT_TRUE(now);
    if (c.fingerprinted >= 0)
        EXPECT_EQ(fingerprints.digestFor(key, *now), c.fingerprinted ? std::optional(StreamMD5Hex(left)) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Answers, BatchAnswers,
    testing::Values(AnswerCase { "DigestAndSize", false, "\t%D\t%S", true, 0 },
        AnswerCase { "WithTheReadsStatus", false, "\t%D\t%S\t%F\t%N", true, 1 },
        AnswerCase { "ReadInTheTickOfTheLastChange", false, "\t%D\t%S\t%F\t%C", true, 0 },
        AnswerCase { "Optimized", true, "\t%D\t%S", true, 0 },
        AnswerCase { "NoAccount", false, "", false, -1 },
        AnswerCase { "NotADigest", false, "\tnot-a-digest\t%S", false, -1 },
        AnswerCase { "StatusCutShort", false, "\t%D\t%S\t1\t2", false, -1 }),
    [](const testing::TestParamInfo<AnswerCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace qrvl
