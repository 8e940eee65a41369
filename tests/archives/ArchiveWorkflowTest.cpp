// The archive workflow's keys and decisions, and its faults, with the fake tools and
// fake workers: a texture or mesh whose content starts with "big" is rewritten smaller.

#include "archives/ArchiveWorkflow.h"
#include "front/FrontStart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "FakeTools.h"
#include "app/DebugTrace.h"
#include "app/ThreadsafeInifile.h"
#include "hashes/HashStore.h"
#include "support/Waits.h"

using namespace qrvl;
using namespace qrvl::test;
namespace fs = std::filesystem;

namespace {

// Splits on line feeds. A final newline adds no empty last entry, because the loop ends once start
// reaches the end of the text: "a\nb\n" gives {"a", "b"}, and empty text gives an empty list. An
// empty line in the middle is kept as an empty string.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // On a last line without a newline, end is npos. The length end - start is then larger
        // than what is left, and substr cuts it to the rest of the text.
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

struct FakeWorkers {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> jobs; // inner path, archive name
    std::set<std::int32_t> progressTotals;
    std::set<std::size_t> threadCounts;
    std::vector<std::string> problems;
    // Must be set before the first job runs, since the job body dereferences it without a check.
    RunController* controller = nullptr;
    // Called outside lock, so a test that sleeps here delays one job without holding up the
    // others. Set it before the run starts, because the jobs read it unguarded.
    std::function<void()> inJob; // runs inside every job

    WorkerFn fn()
    {
        return [this](const WorkerJob& job) {
            {
                std::lock_guard guard(lock);
                const auto data = job.fileName.find("/BSA/Data/");
                jobs.emplace_back(job.fileName.substr(data + 10), job.archiveName);
                progressTotals.insert(controller->archiveRun().fileTotal());
                controller->archiveRun().withDispatcher([this](const JobQueue* d) {
                    if (d) // gone once a stop has begun
                        threadCounts.insert(d->threadCount());
                });
            }
            if (inJob)
                inJob();
            const std::string content = readText(job.fileName);
            if (!fs::exists(job.fileName)) {
                std::lock_guard guard(lock);
                problems.push_back("file gone during its job: " + job.fileName);
            }
            if (!content.starts_with("big"))
                return;
            const std::string smaller = "opt" + content.substr(3, content.size() / 2);
            writeText(job.fileName, smaller);
            job.run.results->AddToTotal(Total::BytesBefore, std::int64_t(content.size()));
            job.run.results->AddToTotal(Total::BytesAfter, std::int64_t(smaller.size()));
            job.run.results->AddResultRow(job.grid, fs::path(job.fileName).filename().string(), "b", "a");
        };
    }
};

// One program folder, data folder and games folder with a controller wired to the fakes. The
// controller is declared after results, host, workers and hashes, so it is destroyed before them.
// It holds pointers and callbacks into them, so keep that order.
struct WorkflowFixture {
    TempFolder program, data, games;
    RunResults results;
    PumpHost host;
    FakeWorkers workers;
    std::unique_ptr<TThreadsafeInifile> hashes;
    std::unique_ptr<RunController> controller;
    std::vector<std::string> trace;
    std::mutex traceLock;

    // Passing false leaves that tool out of the tools folder, which is how the tests produce a
    // missing unpacker or packer.
    WorkflowFixture(bool withUnpacker = true, bool withPacker = true)
    {
        if (withUnpacker)
            writeProgram(program / "tools/bsaunpak", kFakeUnpacker);
        if (withPacker)
            writeProgram(program / "tools/Archive", kFakePacker);
        // Has to exist even when a run does nothing, because fs::is_empty in workFolderEmpty
        // throws on a missing path.
        fs::create_directories(data / "BSA");
        hashes = std::make_unique<TThreadsafeInifile>((data / "hashes.ini").string(), itInifile);
        RunEnvironment env;
        env.programFolder = program.slashed();
        env.dataFolder = data.slashed();
        env.hashStore = hashes.get();
        env.results = &results;
        // Both kinds of job go to the same recorder, so jobs holds textures and meshes in one
        // list, in the order they began.
        env.workers.OptimizeTexture = workers.fn();
        env.workers.OptimizeMesh = workers.fn();
        env.trace = [this](std::string_view line) {
            std::lock_guard guard(traceLock);
            trace.emplace_back(line);
        };
        controller = std::make_unique<RunController>(host, std::move(env));
        // The fake can be linked to its controller only now, as the controller itself needed the
        // worker functions first. No job can run before start(), so the gap does no harm.
        workers.controller = controller.get();
        installArchiveWorkflow(*controller);
    }

    void archive(const std::string& relative, const std::map<std::string, std::string>& files)
    {
        writeText(games / relative, fakeArchive(files));
    }

    // Runs one BSA workflow to its end and returns false if the start was refused or the time ran
    // out. Archives and hash store carry over from call to call, which lets a second run find the
    // keys of the first. Logs, jobs, trace and notices are emptied, so those describe the latest
    // run, while progressTotals, threadCounts, host.events and host.messages keep growing.
    bool run(int option, bool standalone = false, int ddsThreads = 2, int nifThreads = 2, bool preview = false)
    {
        RunChoices choices;
        choices.preview = preview;
        choices.kind = RunKind::Bsa;
        choices.standalone = standalone;
        choices.folderText = games.slashed();
        choices.contentOption = option;
        choices.ddsThreads = ddsThreads;
        choices.nifThreads = nifThreads;
        // The fake tools append to their logs, so without this a second run would still show the
        // calls of the first. Removing a file that is not there is no error.
        fs::remove(data / "packed.log");
        fs::remove(program / "unpacked.log");
        {
            std::lock_guard guard(workers.lock);
            workers.jobs.clear();
        }
        trace.clear();
        host.notices.clear();
        if (!controller->start(choices))
            return false;
        return runToEnd(*controller, host);
    }

    // The rows grouped by archive: each archive's row with the rows after it. Archives
    // come in directory order, so the groups are sorted.
    std::vector<std::vector<std::string>> rowGroups() const
    {
        std::vector<std::vector<std::string>> groups;
        for (const std::string& name : rowNames()) {
            // The empty check gives a row that comes before any archive row a group of its own, as
            // back() on an empty list would be undefined.
            if (name.starts_with("--> ") || groups.empty())
                groups.emplace_back();
            groups.back().push_back(name);
        }
        // Sorts whole groups and leaves the order inside each alone. Rows "--> Two.bsa",
        // "big2.nif", "--> One.bsa", "big1.dds" become {"--> One.bsa", "big1.dds"} and {"-->
        // Two.bsa", "big2.nif"}.
        std::sort(groups.begin(), groups.end());
        return groups;
    }
    std::vector<std::string> rowNames() const
    {
        std::vector<std::string> names;
        for (const ResultRow& row : results.rows(GridId::Bsa))
            if (!row.name.empty())
                names.push_back(row.name);
        return names;
    }
    // The archives the packer was asked to write, relative to the games folder.
    std::vector<std::string> packed() const
    {
        // The fake packer logs its target before it can fail, so failed attempts are listed too.
        // The list is sorted because archives are met in directory order.
        std::vector<std::string> out;
        for (const std::string& line : lines(readText(data / "packed.log")))
            out.push_back(fs::relative(line, games.path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The archive keys (no backslash) in the hash store.
    std::map<std::string, std::string> archiveKeys()
    {
        std::vector<std::string> values;
        hashes->ReadSectionValues(kHashSection, values);
        std::map<std::string, std::string> out;
        for (const std::string& v : values) {
            const auto eq = v.find('=');
            // File entries have a backslash in their key and are passed over. The test looks at
            // the part before the first '=', so a backslash in the value would not matter.
            if (v.substr(0, eq).find('\\') == std::string::npos)
                out[v.substr(0, eq)] = v.substr(eq + 1);
        }
        return out;
    }
    // Counts lines equal to the whole text; a line that merely contains it does not count.
    int traced(const std::string& line)
    {
        std::lock_guard guard(traceLock);
        return int(std::count(trace.begin(), trace.end(), line));
    }
    // The work folder holds nothing after a run.
    bool workFolderEmpty() const { return fs::is_empty(data / "BSA"); }
};

// The "big" prefix is what makes the fake workers rewrite a file, so it must stay at the start.
const std::string kBig = "big texture bytes, many of them";

} // namespace

TEST(ArchiveWorkflow, KeysDecideWhatIsSkippedAndWhatIsRepacked)
{
    struct Run {
        int option;
        std::vector<std::vector<std::string>> rows; // grouped by archive, sorted
        std::vector<std::string> packed;
        int skipped;                       // "Hash found, archive skipped" lines
        // Names a file, not a digest, because the digest depends on what the run writes. The test
        // computes it from the file once the run is over.
        std::map<std::string, std::string> keys; // key -> archive (relative) whose digest it holds
    };
    struct Case {
        const char* what;
        bool standalone;
        std::map<std::string, std::map<std::string, std::string>> archives;
        // Run in order on one fixture, so each run starts from the archives and keys left by the
        // one before.
        std::vector<Run> runs;
    };
    // Two keys are expected per archive: the plain name and the name with the content option, as
    // in "A.bsa" and "A.bsa_0". A matching option key skips the archive. A matching plain key with
    // a new option lets it be unpacked and checked, yet not repacked if nothing changed. In the
    // shared name case a/X.bsa and b/X.bsa have equal content, so both repack to the same bytes
    // and one digest fits both on the second run.
    const std::vector<Case> cases = {
        {"a changed texture repacks, the next run skips by the option key",
         false,
         {{"Data/A.bsa", {{"textures/big.dds", kBig}, {"readme.txt", "hello"}}},
          {"Data/Skyrim - Textures.bsa", {{"textures/big.dds", kBig}}}},
         {{0, {{"--> A.bsa", "big.dds"}}, {"Data/A.bsa"}, 0, {{"A.bsa", "Data/A.bsa"}, {"A.bsa_0", "Data/A.bsa"}}},
          {0, {}, {}, 1, {{"A.bsa", "Data/A.bsa"}, {"A.bsa_0", "Data/A.bsa"}}}}},
        {"sounds only: nothing queued, repacked once for the plain key, skipped after",
         false,
         {{"Data/S.bsa", {{"sound/fx/a.wav", "wave"}}}},
         {{0, {{"--> S.bsa"}}, {"Data/S.bsa"}, 0, {{"S.bsa", "Data/S.bsa"}, {"S.bsa_0", "Data/S.bsa"}}},
          {0, {}, {}, 1, {{"S.bsa", "Data/S.bsa"}, {"S.bsa_0", "Data/S.bsa"}}}}},
        {"option 1, then option 0 with no mesh changing: no repack, only the key for 0",
         false,
         {{"Data/M.bsa", {{"textures/big.dds", kBig}, {"meshes/m.nif", "plain mesh"}}}},
         {{1, {{"--> M.bsa", "big.dds"}}, {"Data/M.bsa"}, 0, {{"M.bsa", "Data/M.bsa"}, {"M.bsa_1", "Data/M.bsa"}}},
          {0, {{"--> M.bsa"}}, {}, 0,
           {{"M.bsa", "Data/M.bsa"}, {"M.bsa_1", "Data/M.bsa"}, {"M.bsa_0", "Data/M.bsa"}}}}},
        {"two archives of one name in two folders share their keys",
         true,
         {{"a/X.bsa", {{"textures/big.dds", kBig}}}, {"b/X.bsa", {{"textures/big.dds", kBig}}}},
         {{0, {{"--> X.bsa", "big.dds"}, {"--> X.bsa", "big.dds"}}, {"a/X.bsa", "b/X.bsa"}, 0,
           {{"X.bsa", "b/X.bsa"}, {"X.bsa_0", "b/X.bsa"}}},
          {0, {}, {}, 2, {{"X.bsa", "b/X.bsa"}, {"X.bsa_0", "b/X.bsa"}}}}},
        {"rows: each archive's row, then its files' rows; folders in any case",
         false,
         {{"data/One.bsa", {{"textures/big1.dds", kBig}, {"textures/same.dds", "small"}}},
          {"data/Two.bsa", {{"meshes/big2.nif", kBig}}}},
         {{0, {{"--> One.bsa", "big1.dds"}, {"--> Two.bsa", "big2.nif"}}, {"data/One.bsa", "data/Two.bsa"}, 0,
           {{"One.bsa", "data/One.bsa"}, {"One.bsa_0", "data/One.bsa"},
            {"Two.bsa", "data/Two.bsa"}, {"Two.bsa_0", "data/Two.bsa"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkflowFixture f;
        for (const auto& [path, files] : c.archives)
            f.archive(path, files);
        // Only the first case has this archive. In the others there is no such file before or
        // after, and the comparison below is between two equal results.
        const auto untouched = readText(f.games / "Data/Skyrim - Textures.bsa");
        for (const Run& r : c.runs) {
            ASSERT_TRUE(f.run(r.option, c.standalone));
            EXPECT_EQ(f.rowGroups(), r.rows);
            EXPECT_EQ(f.packed(), r.packed);
            EXPECT_EQ(f.traced("Hash found, archive skipped"), r.skipped);
            std::map<std::string, std::string> expected;
            // Hashed after the run, so a key that still held the digest from before the repack
            // would fail. Comparing the whole maps also shows that the filtered archive got no
            // key.
            for (const auto& [key, archive] : r.keys)
                expected[key] = FileMD5Hex(f.games / archive);
            EXPECT_EQ(f.archiveKeys(), expected);
            EXPECT_TRUE(f.workFolderEmpty());
            EXPECT_TRUE(f.host.notices.empty());
            EXPECT_EQ(f.host.events.back(), "unlock");
        }
        EXPECT_EQ(readText(f.games / "Data/Skyrim - Textures.bsa"), untouched); // filtered
        // Every repacked archive still holds all its files.
        for (const auto& [path, files] : c.archives) {
            if (path.find("Skyrim - ") != std::string::npos)
                continue;
            const auto now = lines(readText(f.games / path));
            // A fake archive has one line per file and these contents have no line breaks, so the
            // line count is the file count.
            std::size_t count = std::count_if(now.begin(), now.end(), [](auto& l) { return !l.empty(); });
            EXPECT_EQ(count, files.size()) << path;
        }
    }
}

TEST(ArchiveWorkflow, ContentOptionChoosesFilesAndThreadBox)
{
    struct Case {
        int option;
        std::size_t jobs;
        std::size_t threads; // DDS box 3, NIF box 1
    };
    // Option 0 takes textures and meshes, 10 + 5 = 15 jobs; option 1 the 10 textures; option 2 the
    // 5 meshes. The texture run uses the DDS box's 3 threads, the other two use the NIF box's 1.
    // The script is never queued.
    for (const Case& c : std::vector<Case>{{0, 15, 1}, {1, 10, 3}, {2, 5, 1}}) {
        SCOPED_TRACE(c.option);
        WorkflowFixture f;
        std::map<std::string, std::string> files = {{"scripts/s.pex", "script"}};
        for (int i = 0; i < 10; ++i)
            files["textures/t" + std::to_string(i) + ".dds"] = "small";
        for (int i = 0; i < 5; ++i)
            files["meshes/m" + std::to_string(i) + ".nif"] = "small";
        f.archive("Data/Mixed.bsa", files);
        ASSERT_TRUE(f.run(c.option, false, 3, 1));
        EXPECT_EQ(f.workers.jobs.size(), c.jobs);
        // A set with a single value means that all jobs saw the same total, whichever option was
        // chosen.
        EXPECT_EQ(f.workers.progressTotals, (std::set<std::int32_t>{13}));
        EXPECT_EQ(f.workers.threadCounts, (std::set<std::size_t>{c.threads}));
        std::size_t textures = 0;
        for (std::size_t i = 0; i < f.workers.jobs.size(); ++i) {
            EXPECT_EQ(f.workers.jobs[i].second, "Mixed.bsa");
            // Textures are queued first.
            if (f.workers.jobs[i].first.starts_with("textures/")) {
                // The texture count equals the index only while no mesh has come before. With
                // option 0 there is one thread, so the log follows the queue order; with option 1
                // there are three, but all jobs are textures and any order passes.
                EXPECT_EQ(textures++, i);
            }
        }
        // The 17 characters include the space after the 1, so a count such as 10 would not match.
        EXPECT_EQ(f.controller->finalProgressText().substr(0, 17), "Completed: BSA 1 ");
    }
}

namespace {

// After a fault: every archive as it was, no archive key, the notice and the failed
// files named, the controls back and the work folder empty.
void expectLeftAsItWas(WorkflowFixture& f, const std::map<std::string, std::string>& before,
                       const std::string& noticeStart, const std::vector<std::string>& failed)
{
    for (const auto& [path, text] : before)
        EXPECT_EQ(readText(f.games / path), text) << path;
    // Demands an empty key list, so this helper fits runs in which no archive succeeded.
    EXPECT_TRUE(f.archiveKeys().empty());
    // One notice is expected however many archives failed. The assertion also protects the index
    // below, though it leaves just this helper and not the calling test.
    ASSERT_EQ(f.host.notices.size(), 1u);
    EXPECT_TRUE(f.host.notices[0].starts_with(noticeStart)) << f.host.notices[0];
    std::vector<std::string> failedPaths;
    for (const FailedFile& file : f.results.failedFiles())
        failedPaths.push_back(fs::relative(file.path, f.games.path()).string());
    // The caller must pass its failed list in sorted order, as that one is compared as given.
    std::sort(failedPaths.begin(), failedPaths.end());
    EXPECT_EQ(failedPaths, failed);
    EXPECT_EQ(f.host.events.back(), "unlock");
    EXPECT_FALSE(f.controller->running());
    EXPECT_TRUE(f.workFolderEmpty());
    EXPECT_TRUE(f.workers.problems.empty());
}

std::map<std::string, std::string> snapshot(WorkflowFixture& f, const std::vector<std::string>& paths)
{
    std::map<std::string, std::string> out;
    for (const auto& p : paths)
        out[p] = readText(f.games / p);
    return out;
}

} // namespace

TEST(ArchiveWorkflow, UnpackerMissingLeavesEveryArchiveWithItsRow)
{
    // The packer is present here, so the empty packed list at the end shows that it was not called
    // for archives that were never unpacked.
    WorkflowFixture f(false, true);
    f.archive("Data/A.bsa", {{"textures/big.dds", kBig}});
    f.archive("Data/B.bsa", {{"textures/big.dds", kBig}});
    const auto before = snapshot(f, {"Data/A.bsa", "Data/B.bsa"});
    ASSERT_TRUE(f.run(0));
    expectLeftAsItWas(f, before, "The archive unpacker could not be started", {"Data/A.bsa", "Data/B.bsa"});
    const auto rows = f.results.rows(GridId::Bsa);
    ASSERT_EQ(rows.size(), 2u);
    // Equal texts in both columns: the row reports the archive with no change in size.
    EXPECT_EQ(rows[0].before, rows[0].after);
    EXPECT_TRUE(f.packed().empty());
}

TEST(ArchiveWorkflow, PackerMissingHandlesNoArchive)
{
    WorkflowFixture f(true, false);
    f.archive("Data/A.bsa", {{"textures/big.dds", kBig}});
    const auto before = snapshot(f, {"Data/A.bsa"});
    ASSERT_TRUE(f.run(0));
    // The packer is copied before any archive is handled, so its absence shows up as a failed
    // archive without a row.
    expectLeftAsItWas(f, before, "The archive packer could not be copied", {"Data/A.bsa"});
    EXPECT_TRUE(f.rowNames().empty());
    // The fake unpacker writes its log first thing, so a missing log means it was never started.
    EXPECT_FALSE(fs::exists(f.program / "unpacked.log"));
}

TEST(ArchiveWorkflow, OnlyFilteredArchivesNeedNoPacker)
{
    // Update.bsa is passed over by its name, so no archive is left that would need the missing
    // packer and no notice may appear.
    WorkflowFixture f(true, false);
    f.archive("Data/Update.bsa", {{"textures/big.dds", kBig}});
    ASSERT_TRUE(f.run(0));
    EXPECT_TRUE(f.host.notices.empty());
    EXPECT_EQ(f.host.messages.back(), "BSA optimization completed!\r\n\r\nAll BSAs ere already optimal");
    EXPECT_TRUE(f.workFolderEmpty());
}

TEST(ArchiveWorkflow, AnArchiveUnpackedInPartIsNeverRepacked)
{
    WorkflowFixture f;
    // The fake unpacker writes big.dds, leaves out lost.dds and exits with 1. A repack from that
    // folder would lose lost.dds for good, although a texture did get smaller.
    f.archive("Data/A.bsa", {{"textures/big.dds", kBig}, {"textures/lost.dds", "UNREADABLE"}});
    f.archive("Data/B.bsa", {{"textures/big.dds", kBig}});
    const auto before = snapshot(f, {"Data/A.bsa"});
    ASSERT_TRUE(f.run(0));
    EXPECT_EQ(f.packed(), (std::vector<std::string>{"Data/B.bsa"})); // the run went on
    EXPECT_EQ(readText(f.games / "Data/A.bsa"), before.at("Data/A.bsa"));
    EXPECT_EQ(f.archiveKeys().count("A.bsa_0"), 0u);
    // B.bsa shows that one bad archive does not end the run and that its key is stored as usual.
    EXPECT_EQ(f.archiveKeys().count("B.bsa_0"), 1u);
    ASSERT_EQ(f.host.notices.size(), 1u);
    EXPECT_NE(f.host.notices[0].find("could not be unpacked completely"), std::string::npos);
    EXPECT_NE(f.host.notices[0].find("A.bsa"), std::string::npos);
    ASSERT_EQ(f.results.failedFiles().size(), 1u);
    EXPECT_EQ(f.results.failedFiles()[0].reason, "not unpacked completely (exit code 1)");
    EXPECT_EQ(f.traced("Archive left as it was: " + (f.games / "Data/A.bsa").string() +
                       " (not unpacked completely (exit code 1))"),
              1);
    EXPECT_TRUE(f.workFolderEmpty());
}

TEST(ArchiveWorkflow, AFailingPackerLeavesTheArchiveAndWritesNoKey)
{
    WorkflowFixture f;
    // The packfail file makes the packer log its target and exit with 1 before writing anything.
    f.archive("Data/A.bsa", {{"textures/big.dds", kBig}, {"packfail", "x"}});
    const auto before = snapshot(f, {"Data/A.bsa"});
    ASSERT_TRUE(f.run(0));
    EXPECT_EQ(f.packed(), (std::vector<std::string>{"Data/A.bsa"}));
    expectLeftAsItWas(f, before, "The archive packer failed", {"Data/A.bsa"});
    EXPECT_EQ(f.results.failedFiles()[0].reason, "archive packer failed (exit code 1)");
    // The next run tries again.
    ASSERT_TRUE(f.run(0));
    // With no key stored and the log emptied in between, this entry can only come from a second
    // attempt.
    EXPECT_EQ(f.packed(), (std::vector<std::string>{"Data/A.bsa"}));
}

// A preview packs each archive the run would repack into the work folder, measures it and
// removes it: archives, keys and work folder stay as they were, each row has the size the
// real run then gives, and a packer that fails is named as in a real run.
TEST(ArchiveWorkflow, APreviewPacksIntoTheWorkFolderAndPredictsTheRun)
{
    WorkflowFixture f;
    f.archive("Data/A.bsa", {{"textures/big.dds", kBig}, {"meshes/big.nif", kBig + kBig}});
    f.archive("Data/B.bsa", {{"textures/small.dds", "small"}}); // not the packer's own: repacked
    f.archive("Data/C.bsa", {{"textures/big.dds", kBig}, {"packfail", "x"}});
    const std::vector<std::string> names = {"Data/A.bsa", "Data/B.bsa", "Data/C.bsa"};
    const auto before = snapshot(f, names);
    // The last argument turns the preview on. The thread counts are spelled out just to reach it.
    ASSERT_TRUE(f.run(0, false, 2, 2, true));
    EXPECT_EQ(snapshot(f, names), before);
    EXPECT_TRUE(f.archiveKeys().empty());
    EXPECT_TRUE(f.workFolderEmpty());
    // Read directly, since these targets lie in the data folder and packed() would give them
    // relative to the games folder.
    const auto targets = lines(readText(f.data / "packed.log"));
    EXPECT_EQ(targets.size(), 3u);
    for (const std::string& target : targets)
        EXPECT_TRUE(target.starts_with(f.data.slashed() + kPreviewArchiveFolderName)) << target;
    ASSERT_EQ(f.results.failedFiles().size(), 1u);
    EXPECT_EQ(f.results.failedFiles()[0].reason, "archive packer failed (exit code 1)");
    std::map<std::string, std::int64_t> predicted;
    for (const ResultRow& row : f.results.rows(GridId::Bsa))
        if (row.name.starts_with("--> "))
            predicted["Data/" + row.name.substr(4)] = row.detail.sizeAfter;

    // The preview stored no keys, so this run does not skip the archives just measured.
    ASSERT_TRUE(f.run(0));
    ASSERT_EQ(predicted.size(), 3u);
    for (const std::string& name : names)
        EXPECT_EQ(predicted[name], std::int64_t(fs::file_size(f.games / name))) << name;
    // Without this, sizes could agree simply because the real run had changed nothing.
    EXPECT_NE(readText(f.games / "Data/A.bsa"), before.at("Data/A.bsa"));
}

// An archive that is not repacked leaves nothing in the rows, the totals or the log: the
// new content of its files went with the unpack folder. One that the packer could not
// write back is named once and not unpacked at all. The good archive beside it counts.
TEST(ArchiveWorkflow, AnArchiveLeftAloneCountsNothingOfItsFiles)
{
    struct Case {
        const char* what;
        std::string content; // of A.bsa
        bool readOnly;
        const char* reason;
        bool unpacked;
    };
    const std::string a = fakeArchive({{"textures/a_big.dds", kBig}});
    const std::string v103 = std::string("BSA\0\x67\0\0\0", 8) + "\n" + a;
    const Case cases[] = {
        {"the packer fails", fakeArchive({{"textures/a_big.dds", kBig}, {"packfail", "x"}}), false,
         "archive packer failed (exit code 1)", true},
        {"version 103", v103, false, "a version 103 archive, which our packer cannot write", false},
        {"read-only", a, true, "read-only", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkflowFixture f;
        writeText(f.games / "Data/A.bsa", c.content);
        if (c.readOnly)
            fs::permissions(f.games / "Data/A.bsa", fs::perms(0444));
        f.archive("Data/B.bsa", {{"textures/b_big.dds", kBig}});
        ASSERT_TRUE(f.run(0));

        EXPECT_EQ(readText(f.games / "Data/A.bsa"), c.content);
        EXPECT_EQ(f.packed(), c.unpacked ? (std::vector<std::string>{"Data/A.bsa", "Data/B.bsa"})
                                         : (std::vector<std::string>{"Data/B.bsa"}));
        EXPECT_EQ(readText(f.program / "unpacked.log").find("A.bsa") != std::string::npos, c.unpacked);
        ASSERT_EQ(f.results.failedFiles().size(), 1u);
        EXPECT_EQ(f.results.failedFiles()[0].path, (f.games / "Data/A.bsa").string());
        EXPECT_EQ(f.results.failedFiles()[0].reason, c.reason);
        EXPECT_EQ(f.host.notices.size(), c.unpacked ? 1u : 0u); // named once
        const std::vector<std::vector<std::string>> groups = {{"--> A.bsa"}, {"--> B.bsa", "b_big.dds"}};
        EXPECT_EQ(f.rowGroups(), c.unpacked ? groups : std::vector<std::vector<std::string>>{groups[1]});
        const std::int64_t saved = std::int64_t(kBig.size() - (3 + kBig.size() / 2));
        EXPECT_EQ(f.results.total(Total::BytesBefore), std::int64_t(kBig.size()));
        EXPECT_EQ(f.results.total(Total::BytesBefore) - f.results.total(Total::BytesAfter), saved);
        const std::string log = readText(f.data / "processinglog.htm");
        EXPECT_NE(log.find("b_big.dds"), std::string::npos);
        EXPECT_EQ(log.find("a_big.dds"), std::string::npos);
        EXPECT_EQ(f.archiveKeys().count("A.bsa_0"), 0u);
        EXPECT_EQ(f.archiveKeys().count("B.bsa_0"), 1u);
        EXPECT_TRUE(f.workFolderEmpty());
        fs::permissions(f.games / "Data/A.bsa", fs::perms(0644));
    }
}

// The counters say what happened: an archive that fails to unpack still is the archive
// handled last, and a stop while the last archive is being packed lets it finish and
// count. The packer waits for the test's word, so the stop comes while it runs.
TEST(ArchiveWorkflow, CountersAfterAFailedUnpackAndAStopWhilePacking)
{
    {
        WorkflowFixture f;
        f.archive("Data/A.bsa", {{"textures/lost.dds", "UNREADABLE"}});
        f.archive("Data/B.bsa", {{"textures/lost.dds", "UNREADABLE"}});
        ASSERT_TRUE(f.run(0));
        EXPECT_EQ(f.results.failedFiles().size(), 2u);
        EXPECT_EQ(f.controller->finalProgressText().substr(0, 17), "Completed: BSA 2 ");
    }
    WorkflowFixture f;
    std::string packer = kFakePacker;
    const std::string noted = "../packed.log\n";
    packer.insert(packer.find(noted) + noted.size(), "while [ ! -e \"../go.$(basename \"$target\")\" ]; do sleep 0.01; done\n");
    writeProgram(f.program / "tools/Archive", packer.c_str());
    f.archive("Data/A.bsa", {{"textures/big.dds", kBig}});
    f.archive("Data/B.bsa", {{"textures/big.dds", kBig}});
    RunChoices choices;
    choices.kind = RunKind::Bsa;
    choices.folderText = f.games.slashed();
    choices.ddsThreads = choices.nifThreads = 2;
    ASSERT_TRUE(f.controller->start(choices));
    bool stopped = false;
    ASSERT_TRUE(runToEnd(*f.controller, f.host, [&] {
        // The packer notes its archive before it waits: let the first through, stop at the second.
        const auto log = lines(fs::exists(f.data / "packed.log") ? readText(f.data / "packed.log") : "");
        const auto go = [&](const std::string& target) {
            writeText(f.data / ("go." + fs::path(target).filename().string()), "");
        };
        if (log.size() == 1)
            go(log[0]);
        if (!stopped && log.size() == 2) {
            f.controller->stop();
            stopped = true;
            go(log[1]);
        }
    }));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(f.packed(), (std::vector<std::string>{"Data/A.bsa", "Data/B.bsa"}));
    EXPECT_EQ(f.controller->filesDone(), 2);
    EXPECT_TRUE(f.controller->finalProgressText().starts_with("Stopped: 2 of 2 archives")) << f.controller->finalProgressText();
    ASSERT_EQ(f.host.messages.size(), 1u);
    EXPECT_NE(f.host.messages[0].find("Archives done: 2 of 2"), std::string::npos) << f.host.messages[0];
    EXPECT_EQ(f.archiveKeys().count("A.bsa_0") + f.archiveKeys().count("B.bsa_0"), 2u);
}

TEST(ArchiveWorkflow, LeftoversOfAnEarlierRunNeverReachAnArchive)
{
    WorkflowFixture f;
    // Starts with "big", so if it were left in place it would be queued as a second job and packed
    // into A.bsa. The fake packer takes in the whole Data folder.
    writeText(f.data / "BSA/Data/textures/stale.dds", kBig);
    writeText(f.data / "BSA/Data/stale.txt", "old");
    writeText(f.data / "BSA/script", "old script");
    f.archive("Data/A.bsa", {{"textures/big.dds", kBig}});
    ASSERT_TRUE(f.run(0));
    EXPECT_EQ(f.packed(), (std::vector<std::string>{"Data/A.bsa"}));
    // Compares the whole text, built with the same shortening as in FakeWorkers. One stale file
    // would add a line and fail it.
    EXPECT_EQ(readText(f.games / "Data/A.bsa"), fakeArchive({{"textures/big.dds", "opt" + kBig.substr(3, kBig.size() / 2)}}));
    EXPECT_EQ(f.workers.jobs.size(), 1u);
    EXPECT_TRUE(f.workFolderEmpty());
}

TEST(ArchiveWorkflow, StopWhileJobsRunEndsThemFirstAndRepacksNothing)
{
    WorkflowFixture f;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 20; ++i)
        files["textures/t" + std::to_string(i) + ".dds"] = kBig;
    f.archive("Data/A.bsa", files);
    f.archive("Data/B.bsa", files);
    const auto before = snapshot(f, {"Data/A.bsa", "Data/B.bsa"});
    std::atomic<int> started{0};
    f.workers.inJob = [&] {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    RunChoices choices;
    choices.kind = RunKind::Bsa;
    choices.folderText = f.games.slashed();
    choices.ddsThreads = choices.nifThreads = 2;
    ASSERT_TRUE(f.controller->start(choices));
    bool stopped = false;
    ASSERT_TRUE(runToEnd(*f.controller, f.host, [&] {
        if (!stopped && started.load() >= 2) {
            f.controller->stop();
            stopped = true;
            EXPECT_TRUE(f.controller->running()); // until the workflow has ended
        }
    }));
    EXPECT_TRUE(stopped);
    EXPECT_LT(f.workers.jobs.size(), 20u);
    EXPECT_TRUE(f.packed().empty());
    for (const auto& [path, text] : before)
        EXPECT_EQ(readText(f.games / path), text) << path;
    EXPECT_TRUE(f.archiveKeys().empty());
    // No archive after the stopped one was started, and nothing of its files counts.
    ASSERT_EQ(f.rowGroups().size(), 1u);
    EXPECT_EQ(f.rowGroups()[0].size(), 1u);
    EXPECT_EQ(f.results.total(Total::BytesBefore), 0);
    EXPECT_EQ(f.results.total(Total::BytesAfter), 0);
    EXPECT_EQ(readText(f.data / "processinglog.htm").find("t1.dds"), std::string::npos);
    EXPECT_EQ(f.controller->filesDone(), 0);
    EXPECT_EQ(f.host.events, (std::vector<std::string>{"lock", "unlock"}));
    EXPECT_EQ(f.host.messages.size(), 1u); // one summary
    EXPECT_TRUE(f.workFolderEmpty());
    EXPECT_TRUE(f.workers.problems.empty());
}

TEST(ArchiveWorkflow, ClosingDuringARunStopsAndJoinsIt)
{
    Countdown inJob; // outlives the run's jobs, which count it down
    WorkflowFixture f;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 20; ++i)
        files["textures/t" + std::to_string(i) + ".dds"] = kBig;
    f.archive("Data/A.bsa", files);
    const auto before = snapshot(f, {"Data/A.bsa"});
    // Every job counts down and holds its file until the stop has come, so a job is in
    // hand when the window closes.
    const ArchiveRun& shared = f.controller->archiveRun();
    f.workers.inJob = [&] {
        inJob.countDown();
        waitUntil([&] { return shared.stopRequested(); }, "the stop, from closing the window");
    };
    RunChoices choices;
    choices.kind = RunKind::Bsa;
    choices.folderText = f.games.slashed();
    ASSERT_TRUE(f.controller->start(choices));
    ASSERT_TRUE(inJob.wait("a job of the run in hand"));
    f.controller.reset(); // as the window does when it closes
    f.host.pump();        // the workflow's end call finds no controller
    EXPECT_EQ(readText(f.games / "Data/A.bsa"), before.at("Data/A.bsa"));
    EXPECT_TRUE(f.workFolderEmpty());
}
