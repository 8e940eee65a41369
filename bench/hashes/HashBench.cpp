// A second run over unchanged textures against reading and digesting them alone, and the
// first run with the data folder on disk against the same run with it in memory.
//
//   hash_bench [SMALL_COUNT SMALL_SIDE LARGE_COUNT LARGE_SIDE THREADS]
//   defaults:   20000 64 200 2048 <processors>
//   hash_bench --second-only THREADS [SMALL_COUNT SMALL_SIDE LARGE_COUNT LARGE_SIDE]
//       the first run, then only the second run by fingerprints on THREADS threads, for a
//       profiler: with QRVL_PERF_CTL naming the control fifo of
//       `perf record --delay=-1 --control=fifo:...`, only that run is recorded
//
// Builds a game tree of DXT1 textures (SMALL_SIDE and LARGE_SIDE pixels square, top level
// only, which the texture worker leaves as they are) in a temporary folder, makes a first
// run that records every digest in a hashes.ini, then times (1) reading and digesting
// every file alone, (2) a second run through the dispatcher whose worker does the checks
// of the hash protocol alone (key, fingerprint or read and digest, look-up, skip) and
// (3) the same second run with the program's texture worker, each with one thread and
// with THREADS threads. The files are in the page cache for all, so the figures compare
// the engine's own cost.
// The first runs record every digest in a new hashes.ini in the temporary folder (on
// disk) or in /dev/shm (tmpfs), with the store as the program opens it (grouped disk
// flushes) and, for comparison, flushing every digest.

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Processors.h"
#include "DdsFixtures.h"
#include "app/Startup.h"
#include "app/ThreadsafeInifile.h"
#include "common/AtomicFile.h"
#include "hashes/Fingerprints.h"
#include "hashes/HashStore.h"
#include "results/RunResults.h"
#include "run/FileDispatcher.h"
#include "textures/TextureWorker.h"
#include "work/Workers.h"

using namespace qrvl;
namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void drain(TThreadFileLog& dispatcher)
{
    while (dispatcher.Queue().ThreadsActive.load() > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Reading and digesting every file, spread over `threads` plain threads.
double readAndDigest(const std::vector<std::string>& files, int threads)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    std::atomic<std::size_t> next{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            std::string content;
            for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
                readWholeFile(files[i], content);
                volatile auto digest = StreamMD5Hex(content).size();
                (void)digest;
            }
        });
    for (auto& t : pool)
        t.join();
    return seconds(std::chrono::steady_clock::now() - start);
}

// A run over every file whose worker follows the hash protocol; `record` makes it a
// first run that writes the digests, otherwise every file must be found unchanged.
// With fingerprints, a file whose fingerprint matches is skipped unread, and every
// digest read is fingerprinted as the workers do.
double hashRun(const std::vector<std::string>& files, const std::string& root, TThreadsafeInifile& store,
               int threads, bool record, std::atomic<int>& skipped, FingerprintStore* fingerprints = nullptr,
               std::atomic<std::uint64_t>* reads = nullptr)
{
    auto run = std::make_shared<RunContext>();
    run->kind = RunKind::Dds;
    run->folderText = root;
    run->hashStore = &store;
    run->fingerprints = fingerprints;
    Workers workers;
    workers.OptimizeTexture = [&, record](const WorkerJob& job) {
        const std::string key = HashKeyFor(job.run, job.fileName, "");
        if (UnchangedByFingerprint(job.run.fingerprints, job.run.hashStore, key, job.fileName)) {
            skipped.fetch_add(1);
            return;
        }
        const ReadStamp stamp = ReadStamp::take(job.fileName);
        std::string content;
        if (!readWholeFile(job.fileName, content))
            return;
        if (reads)
            reads->fetch_add(1);
        const std::string digest = StreamMD5Hex(content);
        if (job.run.hashStore->ReadString(kHashSection, key, kNoHash) == digest) {
            RecordFingerprint(job.run.fingerprints, key, stamp, digest, digest);
            skipped.fetch_add(1);
            return;
        }
        if (record) {
            job.run.hashStore->WriteString(kHashSection, key, digest);
            RecordFingerprint(job.run.fingerprints, key, stamp, digest, digest);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    {
        TThreadFileLog dispatcher(threads, run, workers);
        dispatcher.AddJobs(files, ""); // as the program queues a run's files
        drain(dispatcher);
    }
    return seconds(std::chrono::steady_clock::now() - start);
}

// The same second run with the program's texture worker; every texture must be skipped
// by its digest (no row, no failure, no bytes counted).
double textureWorkerRun(const std::vector<std::string>& files, const std::string& root, TThreadsafeInifile& store,
    int threads, bool& allSkipped, FingerprintStore* fingerprints = nullptr)
{
    RunResults results;
    auto run = std::make_shared<RunContext>();
    run->kind = RunKind::Dds;
    run->folderText = root;
    run->hashStore = &store;
    run->fingerprints = fingerprints;
    run->results = &results;
    results.resetForRun(GridId::Dds);
    Workers workers;
    workers.OptimizeTexture = TextureWorker();
    const auto start = std::chrono::steady_clock::now();
    {
        TThreadFileLog dispatcher(threads, run, workers);
        dispatcher.AddJobs(files, ""); // as the program queues a run's files
        drain(dispatcher);
    }
    const double s = seconds(std::chrono::steady_clock::now() - start);
    allSkipped = results.resultRowCount(GridId::Dds) == 0 && results.failedFiles().empty()
        && results.total(Total::BytesBefore) == 0;
    return s;
}

std::size_t arg(int argc, char** argv, int i, std::size_t def)
{
    return argc > i ? std::strtoull(argv[i], nullptr, 10) : def;
}

// Tells a waiting `perf record --control` to start or stop recording.
void perfControl(const char* command)
{
    if (const char* fifo = std::getenv("QRVL_PERF_CTL"))
        if (std::FILE* f = std::fopen(fifo, "w")) {
            std::fputs(command, f);
            std::fclose(f);
        }
}

} // namespace

int main(int argc, char** argv)
{
    int secondOnly = 0;
    if (argc > 2 && std::string(argv[1]) == "--second-only") {
        secondOnly = std::max(1, std::atoi(argv[2]));
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    const std::size_t smallCount = arg(argc, argv, 1, 20000), smallSide = arg(argc, argv, 2, 64);
    const std::size_t largeCount = arg(argc, argv, 3, 200), largeSide = arg(argc, argv, 4, 2048);
    const int threads = secondOnly > 0 ? secondOnly : static_cast<int>(arg(argc, argv, 5, qrvl::bench::processors()));

    const fs::path base = fs::temp_directory_path() / ("qrvl-hash-bench-" + std::to_string(::getpid()));
    const std::string root = base.string() + "/game/";
    std::vector<std::string> files;
    double totalMiB = 0;
    auto make = [&](std::size_t count, std::size_t side, const char* folder) {
        using namespace qrvl::testing_dds;
        std::string dds = makeDds({ Layout::DXT1, std::uint32_t(side), std::uint32_t(side) });
        for (std::size_t i = 0; i < count; ++i) {
            const fs::path dir = fs::path(root) / "Data/textures" / folder / std::to_string(i / 500);
            fs::create_directories(dir);
            const std::string path = (dir / (std::to_string(i) + ".dds")).string();
            dds[128] = static_cast<char>(i); // every file different: the first block's endpoint
            dds[129] = static_cast<char>(0x80 | (i >> 8));
            std::ofstream(path, std::ios::binary).write(dds.data(), static_cast<std::streamsize>(dds.size()));
            files.push_back(path);
            totalMiB += static_cast<double>(dds.size()) / (1024.0 * 1024.0);
        }
    };
    make(smallCount, smallSide, "small");
    make(largeCount, largeSide, "large");

    int status = 0;
    readAndDigest(files, threads); // the files in the page cache for every run
    std::printf("%zu DXT1 textures (%zu of %zu px, %zu of %zu px square), %.1f MiB, %d threads\n", files.size(),
        smallCount, smallSide, largeCount, largeSide, totalMiB, threads);
    if (secondOnly > 0) {
        const fs::path folder = base / "data";
        fs::create_directories(folder);
        {
            const auto store = openHashStore(folder.string() + "/");
            const auto fingerprints = openFingerprints(folder.string() + "/");
            std::atomic<int> none{0};
            hashRun(files, root, *store, threads, true, none, fingerprints.get());
        }
        TThreadsafeInifile store(folder.string() + "/hashes.ini", itInifile);
        FingerprintStore fingerprints(folder.string() + "/" + kFingerprintsFileName);
        std::atomic<int> skipped{0};
        std::atomic<std::uint64_t> reads{0};
        perfControl("enable\n");
        const double s = hashRun(files, root, store, threads, false, skipped, &fingerprints, &reads);
        perfControl("disable\n");
        std::printf("second run by fingerprints, %d thread(s): %.3f s, %d skipped, %llu read\n", threads, s,
            skipped.load(), static_cast<unsigned long long>(reads.load()));
        std::error_code ec;
        fs::remove_all(base, ec);
        return skipped.load() == static_cast<int>(files.size()) ? 0 : 1;
    }
    {
        // First runs, each into a new store.
        const fs::path shm = fs::path("/dev/shm") / ("qrvl-hash-bench-" + std::to_string(::getpid()));
        const fs::path disk = base / "data";
        auto firstRun = [&](const fs::path& folder, bool grouped) {
            fs::remove_all(folder);
            fs::create_directories(folder);
            std::unique_ptr<TThreadsafeInifile> store =
                grouped ? openHashStore(folder.string() + "/")
                        : std::make_unique<TThreadsafeInifile>(folder.string() + "/hashes.ini", itInifile);
            const auto fingerprints = openFingerprints(folder.string() + "/");
            std::atomic<int> none{0};
            const auto start = std::chrono::steady_clock::now();
            hashRun(files, root, *store, threads, true, none, fingerprints.get());
            fingerprints->flush();
            store->Flush(); // as the run's end does
            return seconds(std::chrono::steady_clock::now() - start);
        };
        // Best of three taken in turns: single runs of a tenth of a second moved by a fifth
        // on the shared host.
        double memory = 1e9, onDisk = 1e9;
        for (int turn = 0; turn < 3; ++turn) {
            memory = std::min(memory, firstRun(shm, true));
            onDisk = std::min(onDisk, firstRun(disk, true));
        }
        const double everyDigest = firstRun(disk, false);
        fs::remove_all(shm);
        std::printf("first run, best of 3 in turns: data folder in memory (tmpfs) %.3f s, on disk %.3f s (ratio %.2f); "
                    "on disk flushing every digest %.3f s (ratio %.2f)\n",
                    memory, onDisk, onDisk / memory, everyDigest, everyDigest / memory);
    }
    {
        TThreadsafeInifile store(base.string() + "/data/hashes.ini", itInifile);
        FingerprintStore fingerprints(base.string() + "/data/" + kFingerprintsFileName);
        std::atomic<int> skipped{0};
        std::printf("%-8s %22s %22s %8s %26s %8s %26s %8s %26s %8s\n", "threads", "read+digest alone (s)",
            "second run, read (s)", "ratio", "second run, fingerprints (s)", "ratio", "texture worker's run (s)", "ratio",
            "worker, fingerprints (s)", "ratio");
        for (int t : {1, threads}) {
            const double alone = readAndDigest(files, t);
            skipped = 0;
            const double second = hashRun(files, root, store, t, false, skipped);
            const int skippedRead = skipped.exchange(0);
            std::atomic<std::uint64_t> reads{0};
            const double byPrint = hashRun(files, root, store, t, false, skipped, &fingerprints, &reads);
            bool workerSkipped = false, printSkipped = false;
            const double byWorker = textureWorkerRun(files, root, store, t, workerSkipped);
            const double byWorkerPrint = textureWorkerRun(files, root, store, t, printSkipped, &fingerprints);
            std::printf("%-8d %22.3f %22.3f %8.2f %26.3f %8.3f %26.3f %8.2f %26.3f %8.3f\n", t, alone, second,
                second / alone, byPrint, byPrint / alone, byWorker, byWorker / alone, byWorkerPrint,
                byWorkerPrint / alone);
            if (!workerSkipped || !printSkipped) {
                std::printf("  error: the texture worker did not skip every unchanged texture\n");
                status = 1;
            }
            if (skippedRead != static_cast<int>(files.size()) || skipped.load() != static_cast<int>(files.size())
                || reads.load() != 0) {
                std::printf("  error: %d and %d of %zu files were found unchanged, %llu read by fingerprint\n",
                    skippedRead, skipped.load(), files.size(), static_cast<unsigned long long>(reads.load()));
                status = 1;
            }
            if (t == threads)
                break;
        }
        // After a touch of 100 files exactly those are read again.
        for (std::size_t i = 0; i < 100 && i < files.size(); ++i)
            ::utimensat(AT_FDCWD, files[i * (files.size() / 100)].c_str(), nullptr, 0);
        std::atomic<std::uint64_t> reads{0};
        skipped = 0;
        hashRun(files, root, store, threads, false, skipped, &fingerprints, &reads);
        std::printf("after touching 100 files: %llu read again\n", static_cast<unsigned long long>(reads.load()));
        if (reads.load() != std::min<std::size_t>(100, files.size()))
            status = 1;
    }
    std::error_code ec;
    fs::remove_all(base, ec);
    return status;
}
