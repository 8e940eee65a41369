// A NIF run over 500 copies of the test meshes through the real dispatcher, mesh worker,
// hash store and mesh tool: files/s on 1 thread and on every processor, with one
// long-lived tool per worker thread and with one tool per mesh, each run in a child process
// for its CPU time (the tools' included). Next to it, the same work done by the tool's
// library in this process on as many threads (the ratio lines compare the run with it),
// the tool started once per mesh without the worker (the cost of a process per mesh
// alone), and a second run that finds every digest. The runs keep fingerprints beside
// the hash store, as the program does.
//
//   mesh_run_bench [copies] [folder-for-the-files]   (defaults: 500, a folder under /tmp)
//   mesh_run_bench --run-only|--in-process-only THREADS [copies] [folder]
//       one NIF run (or the library in process) and nothing else, for a profiler: with QRVL_PERF_CTL naming the
//       control fifo of `perf record --delay=-1 --control=fifo:...`, only the run is recorded

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Processors.h"
#include "ChildUsage.h"
#include "MeshTool.h"
#include "app/FingerprintStore.h"
#include "app/ThreadsafeInifile.h"
#include "meshes/MeshWorker.h"
#include "platform/Process.h"
#include "results/RunResults.h"
#include "run/FileDispatcher.h"
#include "textures/TextureSizes.h"
#include "work/Workers.h"

namespace fs = std::filesystem;
using namespace qrvl;

namespace {

using Clock = std::chrono::steady_clock;

// Spreads the samples round-robin: copy i is sample i % n in folder set(i / n), so no two copies
// share a path. With 3 samples, copy 4 is sample 1 in set1. At least one .nif sample must exist,
// as n is the divisor.
void writeCopies(const fs::path& root, int copies)
{
    std::vector<fs::path> samples;
    for (const auto& e : fs::directory_iterator(fs::path(QRVL_TESTDATA_DIR) / "nif"))
        if (e.path().extension() == ".nif")
            samples.push_back(e.path());
    // Directory order is unspecified; sorting gives each index the same sample on every run.
    std::sort(samples.begin(), samples.end());
    for (int i = 0; i < copies; ++i) {
        const fs::path& sample = samples[std::size_t(i) % samples.size()];
        const fs::path target = root / "Data" / "meshes" / ("set" + std::to_string(i / int(samples.size())))
            / sample.filename();
        fs::create_directories(target.parent_path());
        // Without an overwrite option this throws if the target exists, so root must start out
        // empty.
        fs::copy_file(sample, target);
        // A copy can take over a read-only mode from its sample; the owner's write bit keeps it
        // writable for the runs.
        fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
    }
}

// Sorted so that jobs are queued in the same order on every run.
std::vector<std::string> listMeshes(const fs::path& root)
{
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root / "Data" / "meshes"))
        if (e.is_regular_file())
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// One NIF run to its drain; returns seconds.
double runOnce(const fs::path& root, const fs::path& hashes, int threads, RunResults& results, bool batch = true)
{
    TThreadsafeInifile store(hashes.string(), itInifile);
    store.groupFlushes(std::chrono::seconds(1)); // as the program opens its hash store
    FingerprintStore fingerprints(hashes.string() + ".fingerprints");
    auto context = std::make_shared<RunContext>();
    context->kind = RunKind::Nif;
    context->folderText = root.string() + "/";
    context->programFolder = std::string(QRVL_PROGRAM_DIR) + "/";
    context->hashStore = &store;
    context->fingerprints = &fingerprints;
    context->results = &results;
    results.resetForRun(GridId::Nif);
    const auto files = listMeshes(root);

    const auto start = Clock::now();
    {
        Workers workers;
        MeshToolLimits limits;
        limits.batch = batch;
        workers.OptimizeMesh = MeshWorker(limits);
        TThreadFileLog dispatcher(threads, context, workers);
        // Woken by the dispatcher when the last job counts off, as the program is: a
        // polling loop here would take the processor from a one-processor run.
        std::mutex lock;
        std::condition_variable drained;
        dispatcher.setOnDrained([&] {
            std::lock_guard hold(lock);
            drained.notify_all();
        });
        dispatcher.AddJobs(files, ""); // as the program queues a run's files
        {
            std::unique_lock hold(lock);
            while (dispatcher.Queue().pending() > 0)
                drained.wait_for(hold, std::chrono::milliseconds(50));
        }
        dispatcher.Queue().Finalize();
    }
    fingerprints.flush(); // as the run's end does
    store.Flush();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The tool's library over the meshes below root on as many threads; returns seconds.
double inProcessOnce(const fs::path& root, int threads)
{
    const auto files = listMeshes(root);
    const auto start = Clock::now();
    std::atomic<std::size_t> next { 0 };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
                nif::optimizeFile(files[i]);
        });
    for (auto& t : pool)
        t.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Changes that body makes to captured variables stay in the child, so each body prints its own
// timings and only the usage figures are printed here.
template <class Body>
void inChild(const char* label, Body body)
{
    const bench::ChildUsage usage = bench::inChild(body);
    std::printf("%-38s CPU %.2f s (tools included)\n", label, usage.cpuSeconds);
}

} // namespace

int main(int argc, char** argv)
{
    int runOnly = 0;
    bool inProcessOnly = false;
    if (argc > 2 && (std::string(argv[1]) == "--run-only" || std::string(argv[1]) == "--in-process-only")) {
        inProcessOnly = std::string(argv[1]) == "--in-process-only";
        runOnly = std::max(1, std::atoi(argv[2]));
        argv += 2;
        argc -= 2;
    }
    const int copies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "qrvl-mesh-bench";
    fs::remove_all(base);
    const fs::path pristine = base / "pristine";
    writeCopies(pristine, copies);
    const auto pristineFiles = listMeshes(pristine);
    std::int64_t bytes = 0;
    for (const auto& f : pristineFiles)
        bytes += FileSizeOf(f);
    std::printf("input: %zu meshes, %.1f MB; %u processors\n\n", pristineFiles.size(), bytes / 1048576.0,
        qrvl::bench::processors());

    if (runOnly > 0) {
        const fs::path work = base / "run";
        fs::copy(pristine, work, fs::copy_options::recursive);
        RunResults results;
        const auto perf = [](const char* command) {
            if (const char* fifo = std::getenv("QRVL_PERF_CTL"))
                if (std::FILE* f = std::fopen(fifo, "w")) {
                    std::fputs(command, f);
                    std::fclose(f);
                }
        };
        perf("enable\n");
        const double s = inProcessOnly ? inProcessOnce(work, runOnly) : runOnce(work, base / "hashes.ini", runOnly, results);
        perf("disable\n");
        std::printf("%s, %d thread(s) %6.2f s  %7.1f files/s  rows %d\n", inProcessOnly ? "in process" : "NIF run",
            runOnly, s, pristineFiles.size() / s, results.resultRowCount(GridId::Nif));
        fs::remove_all(base);
        return 0;
    }

    const int all = static_cast<int>(qrvl::bench::processors());
    std::vector<int> threadCounts { 1 };
    if (all > 1)
        threadCounts.push_back(all);
    for (int threads : threadCounts) {
        // The tool's library in this process on as many threads: the speed a run could
        // have. Best of three, taken in turns with the runs, each on fresh copies: the
        // shared host's load moves single figures by a fifth.
        const std::string inLabel = "tool's library in process, " + std::to_string(threads) + " thread(s)";
        double inProcess = 1e9;
        double run[2] = { 1e9, 1e9 };
        // The three take turns in a rotating order, so that none always follows the same
        // one: on this disk a file created soon after many were replaced costs more.
        for (int turn = 0; turn < 3; ++turn) {
            for (int k = 0; k < 3; ++k) {
                const int which = (turn + k) % 3; // 0 in process, 1 a tool per thread, 2 a tool per mesh
                if (which == 0) {
                    const fs::path inprocess = base / ("inprocess" + std::to_string(threads) + "-" + std::to_string(turn));
                    fs::copy(pristine, inprocess, fs::copy_options::recursive);
                    inProcess = std::min(inProcess, inProcessOnce(inprocess, threads));
                    continue;
                }
                const bool batch = which == 1;
                const std::string name = "run" + std::to_string(threads) + (batch ? "" : "-per-mesh") + "-"
                    + std::to_string(turn);
                const fs::path work = base / name;
                fs::copy(pristine, work, fs::copy_options::recursive);
                RunResults results;
                run[batch ? 0 : 1] = std::min(run[batch ? 0 : 1],
                    runOnce(work, base / ("hashes-" + name + ".ini"), threads, results, batch));
            }
        }
        std::printf("%-44s %6.2f s  %7.1f files/s\n", inLabel.c_str(), inProcess, pristineFiles.size() / inProcess);
        for (const bool batch : { true, false }) {
            const double s = run[batch ? 0 : 1];
            std::printf("%-44s %6.2f s  %7.1f files/s  = %.2f x in process\n",
                ("NIF run, " + std::to_string(threads) + " thread(s), " + (batch ? "a tool per thread" : "a tool per mesh"))
                    .c_str(),
                s, pristineFiles.size() / s, inProcess / s);
        }
        // The CPU times, the tools' included.
        {
            const fs::path work = base / ("inprocess" + std::to_string(threads));
            fs::copy(pristine, work, fs::copy_options::recursive);
            inChild(inLabel.c_str(), [&] { inProcessOnce(work, threads); });
        }
        const fs::path work = base / ("run" + std::to_string(threads));
        fs::copy(pristine, work, fs::copy_options::recursive);
        const std::string label = "NIF run, " + std::to_string(threads) + " thread(s)";
        inChild(label.c_str(), [&] {
            RunResults results;
            const double s = runOnce(work, base / ("hashes" + std::to_string(threads) + ".ini"), threads, results);
            std::printf("%-44s %6.2f s  rows %d  %.2f MB -> %.2f MB\n", label.c_str(), s,
                results.resultRowCount(GridId::Nif), results.total(Total::BytesBefore) / 1048576.0,
                results.total(Total::BytesAfter) / 1048576.0);
        });
    }

    {
        const fs::path work = base / "processes";
        fs::copy(pristine, work, fs::copy_options::recursive);
        const auto files = listMeshes(work);
        const char* label = "tool per mesh, no worker, 1 at a time";
        inChild(label, [&] {
            platform::ProcessOptions options;
            options.program = std::string(QRVL_PROGRAM_DIR) + "/" + std::string(kMeshToolPath);
            const auto start = Clock::now();
            for (const auto& f : files) {
                options.args = { std::string(kMeshToolCommand), f };
                platform::runProcess(options, kMeshToolTimeLimit);
            }
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("%-38s %6.2f s  %7.1f files/s\n", label, s, files.size() / s);
        });
    }

    {
        const char* label = "second run, 1 thread (all skipped)";
        inChild(label, [&] {
            RunResults results;
            const double s = runOnce(base / "run1", base / "hashes1.ini", 1, results);
            std::printf("%-38s %6.3f s  %7.1f files/s  rows %d\n", label, s, pristineFiles.size() / s,
                results.resultRowCount(GridId::Nif));
        });
    }
    fs::remove_all(base);
    return 0;
}
