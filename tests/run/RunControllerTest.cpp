/*
 * Takes RunController through whole runs with a recording host, temporary folders, fake workers
 * and a clock that moves only when a test moves it. Fixture supplies the environment and the
 * choices; start looks for files, locks the controls and sets the run going. The tests then play
 * the window's timers: Timer2Timer is called until it reports the end of the run, and only after
 * that does Timer1Timer bring the closing text and message. Other tests call the helpers around a
 * run directly: the file search, the archive filter, the edition lookup, the run lock and the
 * joining of notices.
 */
#include "run/RunController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "support/TempFolder.h"
#include "translation/Translation.h"
#include "support/NoOpWorkers.h"
#include "support/Waits.h"

using namespace qrvl;
using qrvl::test::TempFolder;
using qrvl::test::writeText;
using qrvl::test::Countdown;
using qrvl::test::waitUntil;

namespace {

// Writes the controller's calls down in the order they come, so a test can compare the whole
// sequence of locks and timer switches.
struct RecordingHost : RunHost {
    std::vector<std::string> events;
    std::vector<std::string> messages;
    std::string progress;
    // Called after the event is recorded, so a test can act at the very moment the controls
    // change.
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
    // Runs the call at once on the posting thread, so the tests need no event loop.
    void post(std::function<void()> call) override { call(); }
};

// A worker that shrinks every file by half on paper: a row and the totals.
WorkerFn halvingWorker()
{
    // Each file saves 4096 - 2048 = 2048 bytes, from which the sizes in the expected summaries
    // follow. The results pointer is used unchecked, so this worker suits only runs whose
    // environment sets it.
    return [](const WorkerJob& job) {
        const std::int64_t before = 4096;
        job.run.results->AddToTotal(Total::BytesBefore, before);
        job.run.results->AddToTotal(Total::BytesAfter, before / 2);
        job.run.results->AddResultRow(job.grid, std::filesystem::path(job.fileName).filename().string(),
                                      FormatKB(before), FormatKB(before / 2));
    };
}

// root plays the game folder and data the program's own folder, where the run lock and
// processinglog.htm go. Declare a Fixture before the controller, which keeps using its host,
// results and clock.
struct Fixture {
    TempFolder root;
    TempFolder data;
    RunResults results;
    RecordingHost host;
    // The runs' clock: the seconds shown never depend on how fast this machine is.
    std::atomic<std::int64_t> micros { 7'000'000 };

    // The returned environment points into this fixture. Two calls give two environments with the
    // same data folder and results, which is how two controllers can be made to compete for one
    // folder.
    RunEnvironment env(Workers workers = {})
    {
        RunEnvironment e;
        // The clock starts at 7 seconds, not 0, so a text that showed the clock itself instead of
        // the time passed would say 7 s.
        e.clock = [this] { return micros.load(); };
        e.dataFolder = data.slashed();
        e.results = &results;
        e.workers = std::move(workers);
        return e;
    }
    RunChoices choices(RunKind kind, bool standalone = false, int threads = 2)
    {
        RunChoices c;
        c.kind = kind;
        c.standalone = standalone;
        c.folderText = root.slashed();
        c.threads = threads;
        return c;
    }
    // One byte is enough, as the fake workers never read the file.
    void file(const std::string& relative) { writeText(root / relative, "x"); }
};

// Ticks the drain watcher the way the window's timer does, until the run has ended.
void drain(RunController& controller)
{
    // Each call is one tick, and the tick that finds the run finished also does the closing work.
    // A controller without a run returns false, so this must follow a successful start.
    waitUntil([&] { return controller.Timer2Timer(); }, "the run to drain");
}

} // namespace

TEST(RunController, RefusesToStartWithoutFolderOrFiles)
{
    struct Case {
        RunKind kind;
        bool emptyFolder;
        std::string message;
    };
    // The % stands for the folder text, which differs for each temporary folder and is filled in
    // when the messages are compared.
    const std::vector<Case> cases = {
        {RunKind::Dds, true, "Browse Skyrim root directory first"},
        {RunKind::Dds, false, "No textures found\r\n\r\nSearched in: %Data/textures/"},
        {RunKind::Nif, false, "No meshes found\r\n\r\nSearched in: %Data/meshes/"},
        {RunKind::Bsa, false, "No BSAs found\r\n\r\nSearched in: %Data/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Fixture f;
        // The name contains .dds but ends in .bak, and it lies under meshes, so it must count
        // neither as a texture nor as a mesh.
        f.file("Data/meshes/not-a-texture.dds.bak");
        f.file("Data/textures/sub/archive.bsa"); // below Data: not found in game-root mode
        // The previous run's rows stay.
        f.results.resetForRun(gridFor(c.kind));
        f.results.AddResultRow(gridFor(c.kind), "old", "1", "2");
        RunController controller(f.host, f.env());
        RunChoices choices = f.choices(c.kind);
        if (c.emptyFolder)
            choices.folderText.clear();
        // The refusal has to come before anything changes: no lock event, no running state and the
        // old rows still in place.
        EXPECT_FALSE(controller.start(choices));
        EXPECT_EQ(f.host.messages, std::vector<std::string>{ReplaceAll(c.message, "%", choices.folderText)});
        EXPECT_TRUE(f.host.events.empty());
        EXPECT_FALSE(controller.running());
        // Row 0 exists before any file is added, so the first file is row 1.
        EXPECT_EQ(f.results.row(gridFor(c.kind), 1).name, "old");
    }
}

TEST(RunController, NothingFoundSuggestsTheStandaloneModeForAFolderWithoutData)
{
    const std::string hint = "\r\n\r\nThis folder has no Data folder.";
    struct Case {
        bool standalone;
        const char* dataFolder; // "" : none
        bool hinted;
    };
    // A folder called DATA counts as the Data folder, so its case must not matter. In standalone
    // mode the hint would be pointless, as no Data folder is expected there.
    const Case cases[] = {{false, "", true}, {false, "DATA", false}, {true, "", false}};
    for (const Case& c : cases) {
        RunChoices choices;
        choices.standalone = c.standalone;
        TempFolder folder;
        choices.folderText = folder.path().string() + "/";
        if (*c.dataFolder)
            std::filesystem::create_directories(folder / c.dataFolder);
        const std::string text = nothingFoundText(choices);
        EXPECT_EQ(text.find(hint) != std::string::npos, c.hinted) << text;
        const std::string searched = "Searched in: " + choices.folderText + (c.standalone ? "" : "Data/textures/");
        const std::size_t at = text.find(searched);
        ASSERT_NE(at, std::string::npos) << text;
        // Finding the searched path is not enough in standalone mode: "Searched in: /x/" is also
        // the beginning of "Searched in: /x/Data/textures/". So after it the text must either end
        // or go on with a new line.
        const std::string rest = text.substr(at + searched.size());
        EXPECT_TRUE(rest.empty() || rest.starts_with("\r\n")) << text;
    }
}

TEST(RunController, CandidatesFollowKindAndFolderMode)
{
    TempFolder root;
    // Data/textures and Data/Textures are two folders where the file system tells case apart, and
    // files from both are wanted. The file below .hidden must not turn up in either mode.
    for (const char* f : {"Data/textures/a.dds", "Data/Textures/sub/B.DDS", "Data/meshes/m.nif", "Data/x.bsa",
                          "Data/sub/deep.bsa", "loose.dds", "Data/textures/.hidden/h.dds"})
        writeText(root / f, "x");
    auto names = [&](RunKind kind, bool standalone) {
        std::vector<std::string> out;
        for (const auto& p : listCandidates(kind, standalone, root.slashed()))
            out.push_back(p.substr(root.slashed().size()));
        // The order of the search is not part of the check. Sorted by bytes, capitals come first,
        // so Data/Textures stands before Data/textures.
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(RunKind::Dds, false), (std::vector<std::string>{"Data/Textures/sub/B.DDS", "Data/textures/a.dds"}));
    EXPECT_EQ(names(RunKind::Dds, true),
              (std::vector<std::string>{"Data/Textures/sub/B.DDS", "Data/textures/a.dds", "loose.dds"}));
    EXPECT_EQ(names(RunKind::Nif, false), (std::vector<std::string>{"Data/meshes/m.nif"}));
    // In game root mode only archives directly in Data count; standalone mode also goes into
    // subfolders and finds deep.bsa.
    EXPECT_EQ(names(RunKind::Bsa, false), (std::vector<std::string>{"Data/x.bsa"}));
    EXPECT_EQ(names(RunKind::Bsa, true), (std::vector<std::string>{"Data/sub/deep.bsa", "Data/x.bsa"}));
}

TEST(RunController, ArchiveFilterMatchesWholePathIgnoringCase)
{
    struct Case {
        const char* path;
        bool filtered;
    };
    // Close misses stand beside the hits: update.BSA is filtered but Updated.bsa is not,
    // _ResourcePack.BSA is but ResourcePack.bsa is not. A name with cc at its end does not match
    // the way ccBGSSSE001-Fish.bsa does, and a name that goes on after .bsa does not match either.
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
        {"/g/Data/MarketplaceTextures.bsa", true},
        {"/g/Data/_ResourcePack.BSA", true},
        {"/g/Data/ccBGSSSE001-Fish.bsa", true},
        {"/g/Data/Unofficial Skyrim Special Edition Patch.bsa", true},
        {"/g/Data/Unofficial Skyrim Special Edition Patch - Textures.bsa", true},
        {"/g/Data/ResourcePack.bsa", false},
        {"/g/Data/MyMod - cc.bsa", false},
        {"/home/ccarter/Skyrim/Data/MyMod.bsa", false}, // the Special Edition's names are file names
        {"/g/Data/ccQDRSSE001-SurvivalMode.BSA", true},
        {"/g/Data/Unofficial Skyrim Special Edition Patch/MyMod.bsa", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isFilteredArchive(c.path), c.filtered) << c.path;
}

TEST(RunController, EditionComesFromTheGameFolderElseTheStoredChoice)
{
    constexpr auto LE = GameEdition::OriginalEdition;
    constexpr auto SE = GameEdition::SpecialEdition;
    struct Case {
        std::vector<const char*> files; // a name ending in "/" is a folder
        bool standalone;
        GameEdition stored;
        GameEdition expected;
    };
    // In each case where a program decides, the stored edition is the opposite of the expected
    // one, so simply returning the stored choice would fail.
    const Case cases[] = {
        {{"SkyrimSE.exe", "SkyrimSELauncher.exe"}, false, LE, SE},
        {{"skyrimse.EXE"}, false, LE, SE},
        {{"TESV.exe", "SkyrimLauncher.exe"}, false, SE, LE},
        {{"tesv.exe"}, false, SE, LE},
        {{}, false, SE, SE}, // neither: the stored choice
        {{}, false, LE, LE},
        {{"SkyrimSE.exe/"}, false, LE, LE}, // a folder of that name is no program
        {{"TESV.EXE", "SKYRIMSE.exe"}, false, LE, SE}, // both: the newer program's folder
        {{"Data/SkyrimSE.exe"}, false, LE, LE}, // only directly in the game folder
        {{"SkyrimSE.exe"}, true, LE, LE},       // standalone: the stored choice alone
        {{"TESV.exe"}, true, SE, SE},
    };
    for (const Case& c : cases) {
        TempFolder root;
        std::string names;
        for (const char* file : c.files) {
            const std::string name = file;
            names += name + " ";
            // The trailing slash makes a folder with a program's name, which must not be taken for
            // the program.
            if (name.back() == '/')
                std::filesystem::create_directories(root / name);
            else
                writeText(root / name, "MZ");
        }
        RunChoices choices;
        choices.standalone = c.standalone;
        choices.folderText = root.slashed();
        choices.edition = c.stored;
        EXPECT_EQ(runEdition(choices), c.expected) << names << (c.standalone ? "standalone" : "game root");
    }
    // An empty folder box looks at no folder, not the current one.
    TempFolder cwd;
    // Puts the program where a lookup of "" would find it if the empty text were taken as the
    // current folder.
    writeText(cwd / "SkyrimSE.exe", "MZ");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    EXPECT_EQ(editionOfGameFolder(""), std::nullopt);
    // The current folder belongs to the whole process, so it is set back before the temporary one
    // is removed at the end of the scope.
    std::filesystem::current_path(previous);
}

TEST(RunController, RunContextCarriesTheEditionAndTracesIt)
{
    Fixture f;
    f.file("Data/textures/a.dds");
    f.file("SkyrimSE.exe");
    std::vector<std::string> trace;
    std::mutex traceLock;
    // Starts as the other edition, so the check passes only if the worker ran and saw the edition
    // found from SkyrimSE.exe.
    GameEdition seen = GameEdition::OriginalEdition;
    Workers workers;
    workers.OptimizeTexture = [&](const WorkerJob& job) { seen = job.run.edition; };
    RunEnvironment env = f.env(workers);
    env.trace = [&](std::string_view line) {
        // The trace may be called from the thread that starts the run and from the workers'
        // threads.
        std::lock_guard lock(traceLock);
        trace.emplace_back(line);
    };
    RunController controller(f.host, std::move(env));
    ASSERT_TRUE(controller.start(f.choices(RunKind::Dds)));
    drain(controller);
    EXPECT_EQ(seen, GameEdition::SpecialEdition);
    ASSERT_FALSE(trace.empty());
    // The edition is traced first, ahead of the lines for single files.
    EXPECT_EQ(trace.front(), "Game edition: Special Edition");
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
    EXPECT_TRUE(controller.progressText().has_value()) << "two files: a total of one to count down";
    f.micros += 499'999; // under half a second rounds down
    drain(controller);
    EXPECT_FALSE(controller.running());
    // The watcher is switched off before the controls come back, and each event occurs once.
    EXPECT_EQ(f.host.events, (std::vector<std::string>{"lock", "timer2 on", "timer2 off", "unlock"}));
    controller.Timer1Timer();
    EXPECT_EQ(f.host.progress, "Completed: 100% in 0 s");
    ASSERT_EQ(f.host.messages.size(), 1u);
    // Two files save 2 * 2048 = 4096 bytes, which is 4.00 KB and, at about 0.004 MB, shows as 0.00
    // MB.
    EXPECT_EQ(f.host.messages[0],
              "Texture optimization completed!\r\n\r\nTextures optimized: 2\r\nTotal size reduce: 0.00 MB (4.00 KB)");
    EXPECT_TRUE(std::filesystem::exists(f.data / "processinglog.htm"));
    // Two file rows and the row that is there from the start.
    EXPECT_EQ(f.results.rowCount(GridId::Dds), 3);
}

TEST(RunController, RunWithNothingChangedWritesNoLog)
{
    for (RunKind kind : {RunKind::Dds, RunKind::Nif}) {
        Fixture f;
        f.file("Data/textures/a.dds");
        f.file("Data/meshes/a.nif");
        // These workers add neither rows nor totals, and that is what makes the run count as
        // unchanged: no log is written and the message says all is optimal.
        RunController controller(f.host, f.env(test::noOpWorkers())); // every file stays as it is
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
        Countdown release;
        std::atomic<int> done{0};
        Workers workers;
        workers.OptimizeTexture = [&](const WorkerJob& job) {
            // Only file 0 waits. With the two threads that choices() gives by default, file 1 can
            // finish meanwhile and leave the run exactly half done.
            if (job.fileName.ends_with("0.dds"))
                release.wait("the test to let the first file go");
            done.fetch_add(1);
        };
        RunController controller(f.host, f.env(workers));
        ASSERT_TRUE(controller.start(f.choices(RunKind::Dds)));
        if (files == 1) {
            // With one file the count to divide by would be 1 - 1 = 0. The file is still held
            // here, so the missing text comes from that and not from a finished run.
            EXPECT_EQ(controller.progressText(), std::nullopt); // no text for a one-file run
        } else {
            ASSERT_TRUE(waitUntil([&] { return done.load() == 1; }, "the second file done"));
            // One of two done is still 0% of a denominator of one.
            EXPECT_EQ(controller.progressText(), std::optional<std::string>("Completed: 0% in 0 s"));
        }
        release.countDown();
        drain(controller);
        EXPECT_EQ(controller.progressText(), std::nullopt); // not running any more
    }
}

TEST(RunController, StopUnlocksFirstFinishesJobsInHandAndDropsTheRest)
{
    Fixture f;
    for (int i = 0; i < 10; ++i)
        f.file("Data/meshes/" + std::to_string(i) + ".nif");
    Countdown inHand;
    Countdown release;
    Workers workers;
    auto halve = halvingWorker();
    // Holds the one job that is in hand until the controls are unlocked. If the stop waited for
    // the job before unlocking, neither side could go on until the wait here gave up.
    workers.OptimizeMesh = [&](const WorkerJob& job) {
        inHand.countDown();
        release.wait("the controls back before the job in hand goes on");
        halve(job);
    };
    RunController controller(f.host, f.env(workers));
    // The job in hand may go on only once the button reads "Optimize!" again.
    f.host.onLock = [&](bool enable) {
        // start also calls this, with false, and that call must not let the job go.
        if (enable)
            release.countDown();
    };
    ASSERT_TRUE(controller.start(f.choices(RunKind::Nif, false, 1)));
    ASSERT_TRUE(inHand.wait("a job in hand"));
    // The same button starts and stops; during a run the click stops it, and the choices passed
    // with it start no new run.
    controller.Button2Click(f.choices(RunKind::Nif));
    EXPECT_FALSE(controller.running());
    // The dispatcher is already gone when the click returns, so the number of files done is final.
    EXPECT_EQ(controller.fileDispatcher(), nullptr);
    EXPECT_FALSE(controller.Timer2Timer()); // nothing left to watch
    controller.Timer1Timer();
    EXPECT_EQ(f.host.progress, "Stopped: 1 of 10 files in 0 s");
    // One file was halved, so 2048 bytes or 2.00 KB are saved; the nine dropped files add nothing.
    EXPECT_EQ(f.host.messages.back(),
              "Meshes optimization stopped!\r\n\r\nFiles done: 1 of 10\r\nMeshes optimized: 1\r\nTotal size reduce: "
              "0.00 MB (2.00 KB)");
}

TEST(RunController, BsaRunOfOnlyFilteredArchivesEndsAtOnce)
{
    Fixture f;
    f.file("Data/Skyrim - Meshes.bsa");
    f.file("Data/Update.bsa");
    RunController controller(f.host, f.env());
    bool workflowStarted = false;
    // Stands in for the archive part of a run. Returning nullptr means that no thread will end the
    // run later, so the workflow has to unlock the controls itself before it returns.
    controller.setArchiveWorkflow([&](RunController& c, ArchiveRun& shared) -> std::unique_ptr<RunThread> {
        workflowStarted = true;
        EXPECT_TRUE(shared.archives().empty());
        c.LockControls(true);
        return nullptr;
    });
    // start still succeeds, because archives were found; they are filtered out only after that,
    // which leaves the workflow an empty list.
    ASSERT_TRUE(controller.start(f.choices(RunKind::Bsa)));
    EXPECT_TRUE(workflowStarted);
    // No timer2 events: with no thread there is no run to watch.
    EXPECT_EQ(f.host.events, (std::vector<std::string>{"lock", "unlock"}));
    controller.Timer1Timer();
    EXPECT_EQ(f.host.messages.back(), "BSA optimization completed!\r\n\r\nAll BSAs ere already optimal");
}

TEST(RunController, SecondRunOnOneDataFolderIsRefusedUntilTheFirstEnds)
{
    Fixture f;
    f.file("Data/textures/a.dds");
    std::atomic<bool> release{false};
    Workers slow;
    // Keeps the first run, and with it the folder's lock, alive until the flag is set.
    slow.OptimizeTexture = [&](const WorkerJob&) {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    RunController first(f.host, f.env(slow));
    ASSERT_TRUE(first.start(f.choices(RunKind::Dds)));

    // A host of its own, so that events and messages can be told apart from those of the first
    // run.
    RecordingHost otherHost;
    RunController second(otherHost, f.env(test::noOpWorkers()));
    EXPECT_FALSE(second.start(f.choices(RunKind::Dds)));
    EXPECT_FALSE(second.running());
    EXPECT_TRUE(otherHost.events.empty()); // its controls were never locked
    ASSERT_EQ(otherHost.messages.size(), 1u);
    EXPECT_EQ(otherHost.messages[0], kRunLockedText);

    // Stopping keeps the folder locked until the job in hand is done.
    std::thread finish([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.store(true);
    });
    // Blocks until the job in hand returns, which is why another thread has to set the flag.
    first.stop();
    finish.join();
    // The lock must be free as soon as stop returns, as this start neither waits nor tries again.
    EXPECT_TRUE(second.start(f.choices(RunKind::Dds)));
    drain(second);
}

TEST(RunController, RunLockIsHeldAcrossProcessesAndDropsWithTheProcess)
{
    Fixture f;
    // The child writes one byte once it has tried for the lock. Reading it makes the parent wait,
    // so the parent cannot get to the folder first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        RunLock lock;
        const char ok = lock.take(f.data.slashed()) ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        ::pause(); // killed below, lock and all
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    RunLock mine;
    // The same RunLock object is used again after the child's death, so a refused take must leave
    // it able to try once more.
    EXPECT_FALSE(mine.take(f.data.slashed()));
    EXPECT_TRUE(mine.busy());
    ::kill(child, SIGKILL);
    // SIGKILL runs no destructor in the child, so the lock has to be one that the system drops
    // with the process. kill may return before the child is gone; waitpid makes sure it has ended
    // before the next take.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(mine.take(f.data.slashed()));
    ::close(ready[0]);
    ::close(ready[1]);
}

// Seven archives left alone under one heading make one text with the heading once; other
// headings follow apart, in the order they came.
TEST(CombineNotices, OneHeadingOnceWithEveryArchiveBelowIt)
{
    std::vector<std::string> notices;
    for (int i = 1; i <= 7; ++i)
        notices.push_back("The archive packer failed:\r\n/g/Data/" + std::to_string(i) + ".bsa");
    // Splits the seven equal headings into two and five, so joining only neighbours would repeat
    // the heading. This notice has no second line and is therefore all heading.
    notices.insert(notices.begin() + 2, "The mesh tool could not be started: /p/tools/nifskope/NifSkope");
    notices.push_back("An archive could not be unpacked completely:\r\n/g/Data/x.bsa");
    std::string expected = "The archive packer failed:";
    for (int i = 1; i <= 7; ++i)
        expected += "\r\n/g/Data/" + std::to_string(i) + ".bsa";
    // A single line break joins the archives below one heading, and an empty line separates one
    // heading's block from the next.
    expected += "\r\n\r\nThe mesh tool could not be started: /p/tools/nifskope/NifSkope"
                "\r\n\r\nAn archive could not be unpacked completely:\r\n/g/Data/x.bsa";
    EXPECT_EQ(qrvl::CombineNotices(notices), expected);
    EXPECT_EQ(qrvl::CombineNotices({}), "");
}
