/*
 * Checks how TThreadFileLog hands queued files to worker callbacks, with fake workers running on
 * real dispatcher threads. A test typically builds a context with contextFor, queues paths through
 * AddJob or AddJobs, waits in drain until the active count is back at zero, and then compares what
 * the workers recorded. The workers are lambdas that write to the test's own locals, so those
 * locals are declared before the dispatcher and outlive it. Where order matters, a single thread
 * or a single running slot makes it repeatable, and Countdown objects hold jobs at a known point.
 */
#include "run/FileDispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/Waits.h"

using namespace qrvl;
using namespace qrvl::test;

namespace {

// The strings are owned copies, so a record stays valid after its job has gone, and the defaulted
// comparison lets a test check a whole vector of calls at once.
struct Call {
    std::string worker;
    std::string fileName;
    std::string archiveName;
    GridId grid;
    bool operator==(const Call&) const = default;
};

// Test workers that record every call.
struct Recorder {
    std::mutex m;
    std::vector<Call> calls;
    // The callbacks keep a pointer to this recorder, so it has to outlive the dispatcher that gets
    // them. The label is fixed per callback, which shows the worker that was chosen apart from the
    // grid that the job carries.
    Workers workers()
    {
        Workers w;
        w.OptimizeTexture = [this](const WorkerJob& job) { add("texture", job); };
        w.OptimizeMesh = [this](const WorkerJob& job) { add("mesh", job); };
        return w;
    }
    void add(const char* worker, const WorkerJob& job)
    {
        std::lock_guard lock(m);
        calls.push_back({worker, job.fileName, job.archiveName, job.grid});
    }
};

// Sets the kind and leaves results and trace as RunContext makes them. A test that needs either
// one fills it in through the returned pointer before it builds the dispatcher.
std::shared_ptr<RunContext> contextFor(RunKind kind)
{
    auto run = std::make_shared<RunContext>();
    run->kind = kind;
    return run;
}

// Call this after the last job is queued, since the count can touch zero between two AddJob calls.
// It covers waiting jobs as well as running ones. Testing for <= 0 also ends the wait if a job
// were counted off twice, which an exact check for 0 afterwards then reveals.
void drain(TThreadFileLog& dispatcher)
{
    waitUntil([&] { return dispatcher.Queue().ThreadsActive.load() <= 0; }, "the dispatcher to drain");
}

} // namespace

TEST(FileDispatcher, DispatchesByRunKindAndArchiveMasks)
{
    struct Case {
        RunKind kind;
        std::string file;
        std::vector<Call> expected;
    };
    // In an archive run the extension picks the worker whatever its case: SKY.DDS goes to the
    // texture worker and x.NiF to the mesh worker, both with the Bsa grid. A readme.txt, or a file
    // named just dds without a dot, is expected to reach no worker.
    const std::vector<Case> cases = {
        {RunKind::Dds, "/g/Data/textures/a.dds", {{"texture", "/g/Data/textures/a.dds", "", GridId::Dds}}},
        {RunKind::Nif, "/g/Data/meshes/a.nif", {{"mesh", "/g/Data/meshes/a.nif", "", GridId::Nif}}},
        // the run kind decides, not the name
        {RunKind::Dds, "/g/odd.nif", {{"texture", "/g/odd.nif", "", GridId::Dds}}},
        {RunKind::Bsa, "/d/BSA/Data/textures/SKY.DDS", {{"texture", "/d/BSA/Data/textures/SKY.DDS", "M.bsa", GridId::Bsa}}},
        {RunKind::Bsa, "/d/BSA/Data/meshes/x.NiF", {{"mesh", "/d/BSA/Data/meshes/x.NiF", "M.bsa", GridId::Bsa}}},
        {RunKind::Bsa, "/d/BSA/Data/readme.txt", {}},
        {RunKind::Bsa, "/d/BSA/Data/dds", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Recorder rec;
        TThreadFileLog dispatcher(2, contextFor(c.kind), rec.workers());
        dispatcher.AddJob(c.file, c.kind == RunKind::Bsa ? "M.bsa" : "");
        drain(dispatcher);
        // Holds for the files without a worker too: readme.txt makes no call, yet its job must be
        // counted off or the run would never end.
        EXPECT_EQ(dispatcher.Queue().ThreadsActive.load(), 0);
        std::lock_guard lock(rec.m);
        EXPECT_EQ(rec.calls, c.expected);
    }
}

TEST(FileDispatcher, FailingWorkersStillCountOff)
{
    Workers workers;
    std::atomic<int> calls{0};
    workers.OptimizeTexture = [&](const WorkerJob&) {
        calls.fetch_add(1);
        throw std::runtime_error("cannot read file");
    };
    // Forty jobs on three threads mean that the threads must go on taking jobs after a throw. A
    // throw that skipped the count-off would leave ThreadsActive above zero and drain waiting.
    TThreadFileLog dispatcher(3, contextFor(RunKind::Dds), workers);
    for (int i = 0; i < 40; ++i)
        dispatcher.AddJob("/t/" + std::to_string(i) + ".dds", "");
    drain(dispatcher);
    EXPECT_EQ(dispatcher.Queue().ThreadsActive.load(), 0);
    EXPECT_EQ(calls.load(), 40);
}

// What a worker throws names its file: by the error's text, running out of memory by what
// it was doing, anything else as an unknown error.
TEST(FileDispatcher, AThrowingWorkerNamesItsFileWithTheReason)
{
    struct Case {
        const char* file;
        // A function rather than a stored exception, so that each case throws its own type,
        // including a plain int that no handler for std::exception catches.
        std::function<void()> thrown;
        std::string reason;
    };
    const std::vector<Case> cases = {
        { "/t/a.dds", [] { throw std::runtime_error("cannot read file"); }, "cannot read file" },
        { "/t/b.dds", [] { throw std::bad_alloc(); }, "not enough memory to optimize it" },
        { "/t/c.dds", [] { throw 7; }, "unknown error" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RunResults results;
        auto run = contextFor(RunKind::Dds);
        run->results = &results;
        Workers workers;
        workers.OptimizeTexture = [&](const WorkerJob&) { c.thrown(); };
        {
            // The inner scope destroys the dispatcher before the failures are read, so no thread
            // of it can still be adding one.
            TThreadFileLog dispatcher(1, run, workers);
            dispatcher.AddJob(c.file, "");
            drain(dispatcher);
        }
        const auto failed = results.failedFiles();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].path, c.file);
        EXPECT_EQ(failed[0].reason, c.reason);
    }
}

// A run whose kind has no worker is a programming error, never a run of files done:
// asserted, and without asserts each file is named as failed.
TEST(FileDispatcher, AMissingWorkerIsAProgrammingError)
{
    // Shared by both builds below. Workers {} sets no texture worker, so the one queued Dds job
    // has nothing to run it.
    const auto runWithoutWorkers = [] {
        RunResults results;
        auto run = contextFor(RunKind::Dds);
        run->results = &results;
        {
            TThreadFileLog dispatcher(1, run, Workers {});
            dispatcher.AddJob("/t/a.dds", "");
            drain(dispatcher);
        }
        return results.failedFiles();
    };
#ifdef NDEBUG
    const auto failed = runWithoutWorkers();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, "/t/a.dds");
    EXPECT_EQ(failed[0].reason, "no worker for this kind of file");
#else
    // The threadsafe style runs the test binary afresh for the child instead of only forking,
    // which matters because the statement under test starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(runWithoutWorkers(), "no worker for this kind of file");
#endif
}

TEST(FileDispatcher, DebugModeTracesEachJobBeforeItsWorker)
{
    std::mutex m;
    std::vector<std::string> lines;
    auto run = contextFor(RunKind::Dds);
    run->trace = [&](std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    };
    Workers workers;
    // The worker traces through the job's run, so its lines and the dispatcher's "> " lines land
    // in the same vector. With one thread their order is fixed: each file's announcement, then its
    // worker.
    workers.OptimizeTexture = [&](const WorkerJob& job) { job.run.Trace("worker " + job.fileName); };
    {
        TThreadFileLog dispatcher(1, run, workers);
        dispatcher.AddJob("/t/a.dds", "");
        dispatcher.AddJob("/t/b.dds", "");
        drain(dispatcher);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"> /t/a.dds", "worker /t/a.dds", "> /t/b.dds", "worker /t/b.dds"}));
}

TEST(FileDispatcher, StopFinishesJobsInHandAndDropsQueuedOnes)
{
    Countdown inHand(2);
    Countdown release;
    std::atomic<int> started{0}, finished{0};
    Workers workers;
    workers.OptimizeMesh = [&](const WorkerJob& job) {
        started.fetch_add(1);
        inHand.countDown();
        {
            // The inner scope ends the SlotRelease before finished is counted, so the job has its
            // wait behind it by then.
            SlotRelease waitingForTool(job.gate);
            release.wait("the test to let the jobs in hand go");
        }
        finished.fetch_add(1);
    };
    auto dispatcher = std::make_unique<TThreadFileLog>(2, contextFor(RunKind::Nif), workers);
    for (int i = 0; i < 10; ++i)
        dispatcher->AddJob("/m/" + std::to_string(i) + ".nif", "");
    // Without this wait Finalize could come before two jobs had started, and the counts of 2 below
    // would not hold.
    ASSERT_TRUE(inHand.wait("two jobs in hand"));
    // Has to come before release.countDown(): a thread whose job returned earlier could take a
    // third one from the queue.
    dispatcher->Queue().Finalize();
    // Destroying the dispatcher on this thread would block before the line that lets the jobs go
    // is reached.
    std::thread joiner([&] { dispatcher.reset(); }); // blocks until the two jobs return
    release.countDown();
    joiner.join();
    // The eight queued records were released unhandled (the leak checker sees them otherwise).
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(finished.load(), 2);
}

TEST(FileDispatcher, SeveralThreadsTakeTheLargestFilesFirstOneThreadTheListedOrder)
{
    // One running slot, so that jobs run one at a time; the first holds it until every
    // other file is queued, so the order of the rest is the queue's.
    const std::filesystem::path root = std::filesystem::temp_directory_path()
        / ("qrvl-dispatch-order-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    // Real files, because the order depends on their sizes on disk. The two of 5000 bytes are a
    // tie, which must keep the listed order: big before big2.
    const std::vector<std::pair<std::string, std::size_t>> files
        = { { "first", 1 }, { "small", 10 }, { "big", 5000 }, { "middle", 300 }, { "empty", 0 }, { "big2", 5000 } };
    for (const auto& [name, size] : files)
        std::ofstream(root / name) << std::string(size, 'x');
    for (const bool grouped : { false, true })
    for (const int threads : { 1, 3 }) {
        SCOPED_TRACE(std::to_string(threads) + " threads" + (grouped ? ", queued as a list" : ""));
        Countdown firstInHand, allQueued;
        std::mutex m;
        std::vector<std::string> order;
        Workers workers;
        workers.OptimizeTexture = [&](const WorkerJob& job) {
            const std::string name = std::filesystem::path(job.fileName).filename().string();
            if (name == "first") {
                firstInHand.countDown();
                allQueued.wait("every file queued");
            }
            std::lock_guard lock(m);
            order.push_back(name);
        };
        TThreadFileLog dispatcher(threads, contextFor(RunKind::Dds), workers, 1);
        std::vector<std::string> rest;
        std::int64_t bytes = 0;
        for (const auto& [name, size] : files) {
            bytes += std::int64_t(size);
            // In the grouped pass everything but "first" goes in through one AddJobs call. In the
            // other pass rest stays empty, so the same call must then add nothing.
            if (grouped && name != "first") {
                rest.push_back((root / name).string());
                continue;
            }
            dispatcher.AddJob((root / name).string(), "");
            // Were the others queued before this one is in hand, three threads could start with
            // "big" instead.
            if (name == "first") {
                ASSERT_TRUE(firstInHand.wait("the first file in hand"));
            }
        }
        dispatcher.AddJobs(rest, "");
        // The sum is 1 + 10 + 5000 + 300 + 0 + 5000 = 10311 and includes "first", which is already
        // running: bytesQueued counts what was ever queued, not what is left.
        EXPECT_EQ(dispatcher.bytesQueued(), bytes);
        allQueued.countDown();
        drain(dispatcher);
        EXPECT_EQ(order,
            threads == 1 ? (std::vector<std::string> { "first", "small", "big", "middle", "empty", "big2" })
                         : (std::vector<std::string> { "first", "big", "big2", "middle", "small", "empty" }));
    }
    std::filesystem::remove_all(root);
}

TEST(FileDispatcher, AListOfJobsRunsEachOnceInItsOrderOnOneThread)
{
    for (const int threads : { 1, 4 })
    for (const int count : { 0, 1, 32, 33, 100 }) {
        SCOPED_TRACE(std::to_string(count) + " jobs on " + std::to_string(threads) + " threads");
        Recorder recorder;
        TThreadFileLog dispatcher(threads, contextFor(RunKind::Dds), recorder.workers());
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i)
            names.push_back("/t/" + std::to_string(i) + ".dds");
        dispatcher.AddJobs(names, "A.bsa");
        drain(dispatcher);
        EXPECT_EQ(dispatcher.finishedJobs(), count);
        std::vector<std::string> seen;
        for (const Call& call : recorder.calls) {
            seen.push_back(call.fileName);
            EXPECT_EQ(call.archiveName, "A.bsa");
        }
        // Several threads may record in another order, so the names are put back by their position
        // in the list; a lost or doubled job still shows. Sorting as text would not do, as
        // "/t/10.dds" comes before "/t/2.dds".
        if (threads > 1)
            std::sort(seen.begin(), seen.end(), [&](const std::string& a, const std::string& b) {
                return std::find(names.begin(), names.end(), a) < std::find(names.begin(), names.end(), b);
            });
        EXPECT_EQ(seen, names);
    }
}

TEST(FileDispatcher, AListCountsTheSizeOfEachFileItNames)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("qrvl-dispatch-sizes-" + std::to_string(::getpid()));
    fs::create_directories(root / "a" / "dir");
    fs::create_directories(root / "b");
    std::ofstream(root / "a" / "x") << std::string(10, 'x');
    std::ofstream(root / "b" / "y") << std::string(20, 'y');
    std::ofstream(root / "a" / "z") << std::string(30, 'z');
    // The same name as in folder a but 25 bytes instead of 10, so a size looked up by file name
    // alone would be wrong.
    std::ofstream(root / "b" / "x") << std::string(25, 'x');
    // The target is relative to the link's own folder, so it leads from b to a/z and its 30 bytes.
    fs::create_symlink("../a/z", root / "b" / "link");
    // Folders change back and forth; a link counts what it leads to; what is no file counts 0.
    const std::vector<std::pair<fs::path, std::int64_t>> files = {
        { root / "a" / "x", 10 },
        { root / "b" / "y", 20 },
        { root / "b" / "x", 25 },
        { root / "a" / "z", 30 },
        { root / "b" / "link", 30 },
        { root / "a" / "dir", 0 },
        { root / "a" / "missing", 0 },
        { root / "gone" / "missing", 0 },
        { root / "a" / "x", 10 },
    };
    Recorder recorder;
    TThreadFileLog dispatcher(2, contextFor(RunKind::Dds), recorder.workers());
    std::vector<std::string> names;
    std::int64_t total = 0;
    for (const auto& [file, size] : files) {
        names.push_back(file.string());
        total += size;
    }
    dispatcher.AddJobs(names, "");
    // The nine entries add up to 125 bytes; a/x is listed twice and counts twice.
    EXPECT_EQ(dispatcher.bytesQueued(), total);
    // Queues each file again as a list of one, so a wrong size can be pinned to its file. The
    // difference is usable while jobs are running because bytesQueued does not fall as they
    // finish.
    for (const auto& [file, size] : files) {
        const std::int64_t before = dispatcher.bytesQueued();
        dispatcher.AddJobs({ file.string() }, "");
        EXPECT_EQ(dispatcher.bytesQueued() - before, size) << file;
    }
    drain(dispatcher);
    EXPECT_EQ(dispatcher.finishedJobs(), int(2 * files.size()));
    fs::remove_all(root);
}

TEST(FileDispatcher, EveryJobSeesTheDispatchersImageLockAndRunContext)
{
    std::mutex* seenLock = nullptr;
    const RunContext* seenRun = nullptr;
    auto run = contextFor(RunKind::Dds);
    run->folderText = "/games/skyrim/";
    Workers workers;
    workers.OptimizeTexture = [&](const WorkerJob& job) {
        // Taking the lock here also shows that the dispatcher does not hold it while it calls a
        // worker.
        std::lock_guard image(job.imageLock);
        seenLock = &job.imageLock;
        seenRun = &job.run;
    };
    TThreadFileLog dispatcher(1, run, workers);
    dispatcher.AddJob("/games/skyrim/Data/textures/a.dds", "");
    drain(dispatcher);
    // Addresses are compared, not contents: the job must refer to the dispatcher's own mutex and
    // to the very context it was given.
    EXPECT_EQ(seenLock, &dispatcher.ImageLock);
    EXPECT_EQ(seenRun, run.get());
}
