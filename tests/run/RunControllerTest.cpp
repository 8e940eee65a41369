/*
 * Drives RunController without a window: a recording host stands in for the form, and the tests
 * call the timer handlers by hand. A start collects candidate files, refuses with a message if
 * there are none, and otherwise locks the controls and hands the files to workers. Timer2Timer is
 * ticked until the run has drained, and Timer1Timer is then called before the final text, summary
 * and log are checked. Stopping, progress text, the archive filter and an archive run with nothing
 * to do are covered too.
 */
#include "run/RunController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

#include "support/TempFolder.h"

using namespace qrvl;
using qrvl::test::TempFolder;
using qrvl::test::writeText;

namespace {

// Keeps control and timer switches apart from texts, so their order can be compared exactly. Of
// the progress texts only the last one is kept.
struct RecordingHost : RunHost {
    std::vector<std::string> events;
    std::vector<std::string> messages;
    std::string progress;
    // Optional hook, run inside LockControls after the event is recorded; it lets a test act at
    // the exact moment the controls change.
    std::function<void(bool)> onLock;
    void LockControls(bool enable) override
    {
        events.push_back(enable ? "unlock" : "lock");
        if (onLock)
            onLock(enable);
    }
    void setDrainWatcher(bool on) override { events.push_back(on ? "timer2 on" : "timer2 off"); }
    void stopProgressTimer() override { events.push_back("timer3 off"); }
    void setProgressText(const std::string& text) override { progress = text; }
    void showMessage(const std::string& text) override { messages.push_back(text); }
    // Runs the call at once on the caller's thread, as there is no event loop here to deliver it
    // later.
    void post(std::function<void()> call) override { call(); }
};

// A worker that shrinks every file by half on paper: a row and the totals.
WorkerFn halvingWorker()
{
    return [](const WorkerJob& job) {
        // Each job saves 2048 bytes. Two jobs save 4096 bytes, about 0.004 MB, which is why the
        // summaries expect "0.00 MB".
        const std::int64_t before = 4096;
        job.run.results->AddToTotal(Total::BytesBefore, before);
        job.run.results->AddToTotal(Total::BytesAfter, before / 2);
        job.run.results->AddResultRow(job.grid, std::filesystem::path(job.fileName).filename().string(),
                                      FormatKB(before), FormatKB(before / 2));
    };
}

// The environment holds a pointer to results and the controller uses host, so a test declares its
// controller after the fixture; it is then destroyed first. The game folder and the folder for the
// log are separate temporary folders.
struct Fixture {
    TempFolder root;
    TempFolder data;
    RunResults results;
    RecordingHost host;

    RunEnvironment env(Workers workers = {})
    {
        RunEnvironment e;
        e.dataFolder = data.slashed();
        e.results = &results;
        e.workers = std::move(workers);
        return e;
    }
    // The defaults give game-root mode with two threads. Tests that hold one job back while
    // another finishes depend on the second thread.
    RunChoices choices(RunKind kind, bool standalone = false, int threads = 2)
    {
        RunChoices c;
        c.kind = kind;
        c.standalone = standalone;
        c.folderText = root.slashed();
        c.threads = threads;
        return c;
    }
    void file(const std::string& relative) { writeText(root / relative, "x"); }
};

// Ticks the drain watcher the way the window's timer does, until the run has ended.
void drain(RunController& controller)
{
    // Timer2Timer returns true on the tick that ends the run. With no run active it returns false,
    // so calling this without a started run would loop forever.
    while (!controller.Timer2Timer())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace

TEST(RunController, RefusesToStartWithoutFolderOrFiles)
{
    struct Case {
        RunKind kind;
        bool emptyFolder;
        std::string message;
    };
    const std::vector<Case> cases = {
        {RunKind::Dds, true, "Browse Skyrim root directory first"},
        {RunKind::Dds, false, "No textures found"},
        {RunKind::Nif, false, "No meshes found"},
        {RunKind::Bsa, false, "No BSAs found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Fixture f;
        // Ends in .bak, so it must not count as a texture even though .dds is part of its name.
        f.file("Data/meshes/not-a-texture.dds.bak");
        f.file("Data/textures/sub/archive.bsa"); // below Data: not found in game-root mode
        // The previous run's rows stay.
        f.results.resetForRun(gridFor(c.kind));
        f.results.AddResultRow(gridFor(c.kind), "old", "1", "2");
        RunController controller(f.host, f.env());
        RunChoices choices = f.choices(c.kind);
        if (c.emptyFolder)
            choices.folderText.clear();
        EXPECT_FALSE(controller.start(choices));
        EXPECT_EQ(f.host.messages, std::vector<std::string>{c.message});
        // A refusal must come before anything is locked or reset: no host events, and the old row
        // is still there.
        EXPECT_TRUE(f.host.events.empty());
        EXPECT_FALSE(controller.running());
        EXPECT_EQ(f.results.row(gridFor(c.kind), 1).name, "old");
    }
}

TEST(RunController, CandidatesFollowKindAndFolderMode)
{
    // The tree has a file for each rule: mixed case in folder and extension, an archive below a
    // subfolder of Data, a texture outside Data, and one in a hidden folder.
    TempFolder root;
    for (const char* f : {"Data/textures/a.dds", "Data/Textures/sub/B.DDS", "Data/meshes/m.nif", "Data/x.bsa",
                          "Data/sub/deep.bsa", "loose.dds", "Data/textures/.hidden/h.dds"})
        writeText(root / f, "x");
    auto names = [&](RunKind kind, bool standalone) {
        std::vector<std::string> out;
        for (const auto& p : listCandidates(kind, standalone, root.slashed()))
            out.push_back(p.substr(root.slashed().size()));
        // The order in which folders are listed is not fixed, so the names are sorted. Capitals
        // sort first, which puts "Data/Textures" before "Data/textures".
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(RunKind::Dds, false), (std::vector<std::string>{"Data/Textures/sub/B.DDS", "Data/textures/a.dds"}));
    // Standalone mode searches the whole folder, so loose.dds is now found. The file in .hidden is
    // left out in both modes.
    EXPECT_EQ(names(RunKind::Dds, true),
              (std::vector<std::string>{"Data/Textures/sub/B.DDS", "Data/textures/a.dds", "loose.dds"}));
    EXPECT_EQ(names(RunKind::Nif, false), (std::vector<std::string>{"Data/meshes/m.nif"}));
    // In game-root mode only archives directly in Data count; deep.bsa turns up only in standalone
    // mode.
    EXPECT_EQ(names(RunKind::Bsa, false), (std::vector<std::string>{"Data/x.bsa"}));
    EXPECT_EQ(names(RunKind::Bsa, true), (std::vector<std::string>{"Data/sub/deep.bsa", "Data/x.bsa"}));
}

TEST(RunController, ArchiveFilterMatchesWholePathIgnoringCase)
{
    struct Case {
        const char* path;
        bool filtered;
    };
    // The last three are near misses. "Updated.bsa" shows that starting like a filtered name is
    // not enough, and ".bsa.bak" that text after the extension prevents a match.
    const Case cases[] = {
        {"/g/Data/Skyrim - Textures.bsa", true},
        {"/g/Data/update.BSA", true},
        {"/g/Data/HighResTexturePack01.bsa", true},
        {"/g/Data/Unofficial Skyrim Patch.bsa", true},
        {"/g/Data/ArchiveInvalidationInvalidated!.bsa", true},
        {"/mods/Skyrim - Backup/MyMod.bsa", true}, // "*" crosses folders
        {"/g/Data/MyMod.bsa", false},
        {"/g/Data/Updated.bsa", false},
        {"/g/Data/Dawnguard.bsa.bak", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isFilteredArchive(c.path), c.filtered) << c.path;
}

TEST(RunController, RunDrainsThenFinishesWithLogAndSummary)
{
    Fixture f;
    f.file("Data/textures/a.dds");
    f.file("Data/textures/b.dds");
    Workers workers;
    workers.OptimizeTexture = halvingWorker();
    RunController controller(f.host, f.env(workers));
    ASSERT_TRUE(controller.start(f.choices(RunKind::Dds)));
    EXPECT_TRUE(controller.running());
    // The total is the number of files minus one, so 1 for two files.
    EXPECT_EQ(controller.ProgressTotal, 1);
    drain(controller);
    EXPECT_FALSE(controller.running());
    // The watcher starts only after the controls are locked and is off before they are unlocked,
    // so no tick can arrive once a new run may be started.
    EXPECT_EQ(f.host.events, (std::vector<std::string>{"lock", "timer2 on", "timer2 off", "unlock"}));
    controller.Timer1Timer();
    EXPECT_EQ(f.host.progress, "Completed: 100% in 0 s");
    ASSERT_EQ(f.host.messages.size(), 1u);
    EXPECT_EQ(f.host.messages[0],
              "Texture optimization completed!\r\n\r\nTextures optimized: 2\r\nTotal size reduce: 0.00 MB");
    EXPECT_TRUE(std::filesystem::exists(f.data / "processinglog.htm"));
    // Two results plus index 0.
    EXPECT_EQ(f.results.rowCount(GridId::Dds), 3);
}

TEST(RunController, RunWithNothingChangedWritesNoLog)
{
    // Both kinds are run because each has its own closing text. The Nif pass also asks for 0
    // threads.
    for (RunKind kind : {RunKind::Dds, RunKind::Nif}) {
        Fixture f;
        f.file("Data/textures/a.dds");
        f.file("Data/meshes/a.nif");
        RunController controller(f.host, f.env()); // no workers: every job only counts off
        // A thread box with no entry (0 threads) still gives a run that drains.
        ASSERT_TRUE(controller.start(f.choices(kind, true, kind == RunKind::Nif ? 0 : 2)));
        drain(controller);
        controller.Timer1Timer();
        EXPECT_FALSE(std::filesystem::exists(f.data / "processinglog.htm"));
        EXPECT_EQ(f.host.messages.back(), kind == RunKind::Dds
                                              ? "Texture optimization completed!\r\n\r\nAll textures are already optimal"
                                              : "Meshes optimization completed!\r\n\r\nAll meshes are already optimal");
    }
}

TEST(RunController, ProgressTextCountsFilesMinusOne)
{
    for (int files : {1, 2}) {
        SCOPED_TRACE(files);
        Fixture f;
        for (int i = 0; i < files; ++i)
            f.file("Data/textures/" + std::to_string(i) + ".dds");
        std::latch release(1);
        std::atomic<int> done{0};
        Workers workers;
        workers.OptimizeTexture = [&](const WorkerJob& job) {
            // Only 0.dds is held back. With one file this keeps the run active while the text is
            // checked; with two, 1.dds can finish on the other thread and the run stays half done.
            if (job.fileName.ends_with("0.dds"))
                release.wait();
            done.fetch_add(1);
        };
        RunController controller(f.host, f.env(workers));
        ASSERT_TRUE(controller.start(f.choices(RunKind::Dds)));
        if (files == 1) {
            // One file minus one would make the denominator zero, so there is no text instead of a
            // division.
            EXPECT_EQ(controller.progressText(), std::nullopt); // no text for a one-file run
        } else {
            while (done.load() < 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // One of two done is still 0% of a denominator of one.
            EXPECT_EQ(controller.progressText(), std::optional<std::string>("Completed: 0% in 0 s"));
        }
        release.count_down();
        drain(controller);
        EXPECT_EQ(controller.progressText(), std::nullopt); // not running any more
    }
}

TEST(RunController, StopUnlocksFirstFinishesJobsInHandAndDropsTheRest)
{
    Fixture f;
    for (int i = 0; i < 10; ++i)
        f.file("Data/meshes/" + std::to_string(i) + ".nif");
    // One count is enough: the run has a single thread and the stop drops the other nine jobs, so
    // the worker is entered once.
    std::latch inHand(1);
    std::latch release(1);
    Workers workers;
    auto halve = halvingWorker();
    workers.OptimizeMesh = [&](const WorkerJob& job) {
        inHand.count_down();
        release.wait();
        halve(job);
    };
    RunController controller(f.host, f.env(workers));
    // The job in hand may go on only once the button reads "Optimize!" again.
    f.host.onLock = [&](bool enable) {
        // The lock at the start comes through here as well, with enable false, and must not
        // release the job. If stopping waited for the job before unlocking, the test would hang.
        if (enable)
            release.count_down();
    };
    ASSERT_TRUE(controller.start(f.choices(RunKind::Nif, false, 1)));
    inHand.wait();
    // A press during a run stops it. It returns only after the job in hand is done, so its row and
    // totals are already in the summary below.
    controller.Button2Click(f.choices(RunKind::Nif));
    EXPECT_FALSE(controller.running());
    EXPECT_EQ(controller.fileDispatcher(), nullptr);
    // A tick that arrives after the stop must not end the run a second time.
    EXPECT_FALSE(controller.Timer2Timer()); // nothing left to watch
    controller.Timer1Timer();
    EXPECT_EQ(f.host.progress, "Stopped: 1 of 10 files in 0 s");
    EXPECT_EQ(f.host.messages.back(),
              "Meshes optimization stopped!\r\n\r\nFiles done: 1 of 10\r\nMeshes optimized: 1\r\nTotal size reduce: "
              "0.00 MB");
}

TEST(RunController, BsaRunOfOnlyFilteredArchivesEndsAtOnce)
{
    Fixture f;
    f.file("Data/Skyrim - Meshes.bsa");
    f.file("Data/Update.bsa");
    RunController controller(f.host, f.env());
    bool workflowStarted = false;
    // Takes the place of the archive work. The controller leaves unlocking to this callback, hence
    // the LockControls(true) that produces the "unlock" event below.
    controller.startArchiveWorkflow = [&](RunController& c) {
        workflowStarted = true;
        EXPECT_TRUE(c.ArchiveList.empty());
        c.LockControls(true);
    };
    // Start still succeeds, because the two archives were found as candidates and only the filter
    // removed them from ArchiveList. The drain watcher is never switched on, as the events show.
    ASSERT_TRUE(controller.start(f.choices(RunKind::Bsa)));
    EXPECT_TRUE(workflowStarted);
    EXPECT_EQ(f.host.events, (std::vector<std::string>{"lock", "unlock"}));
    controller.Timer1Timer();
    EXPECT_EQ(f.host.messages.back(), "BSA optimization completed!\r\n\r\nAll BSAs ere already optimal");
}
