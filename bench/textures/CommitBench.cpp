// The committer putting many small written files in place with one flush thread and with
// one per processor (or the counts given): files per second, on the disk that holds the
// folder given.
//
//   commit_bench [folder=/var/tmp] [files=2000] [flush thread counts, e.g. 1,4,12]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>
#include <thread>
#include <unistd.h>

#include "Processors.h"
#include "common/AtomicFile.h"
#include "work/FileCommitter.h"

namespace fs = std::filesystem;
using namespace qrvl;

namespace {

// Seconds spent making and writing the files on the submitting thread, of the last call.
double gWriting = 0;

double commitAll(const fs::path& root, int files, int flushThreads)
{
    const std::string content(4096, 'x');
    const auto start = std::chrono::steady_clock::now();
    gWriting = 0;
    {
        FileCommitter committer(32, flushThreads);
        for (int i = 0; i < files; ++i) {
            const fs::path target = root / ("f" + std::to_string(i / 50)) / ("t" + std::to_string(i) + ".dds");
            const auto writing = std::chrono::steady_clock::now();
            auto file = std::make_unique<TempFileBeside>(target);
            if (!file->valid() || !file->write(std::span<const char>(content.data(), content.size())))
                std::abort();
            gWriting += std::chrono::duration<double>(std::chrono::steady_clock::now() - writing).count();
            committer.submit(std::move(file), [](const WriteResult& r) {
                if (!r.ok)
                    std::abort();
            });
        }
        committer.drain();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/var/tmp");
    const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int processors = int(qrvl::bench::processors());
    const fs::path root = base / ("qrvl-commit-bench-" + std::to_string(::getpid()));
    for (int i = 0; i < (files + 49) / 50; ++i)
        fs::create_directories(root / ("f" + std::to_string(i)));
    std::printf("%d files of 4 KiB in folders of 50 under %s, %d processors\n", files, base.c_str(), processors);
    // In turns, one way round and then the other, each keeping its least time: the disk is
    // shared, and its state after a run (writeback, the host's cache) slows the next.
    std::vector<int> counts { 1, processors };
    if (argc > 3) {
        counts.clear();
        std::stringstream list(argv[3]);
        for (std::string item; std::getline(list, item, ',');)
            counts.push_back(std::max(1, std::atoi(item.c_str())));
    }
    const int n = int(counts.size());
    std::vector<double> best(counts.size(), 1e30), writing(counts.size(), 0);
    for (int turn = 0; turn < 4; ++turn)
        for (int i = 0; i < n; ++i) {
            const int k = turn % 2 ? n - 1 - i : i;
            const double s = commitAll(root, files, counts[k]);
            if (s < best[k]) {
                best[k] = s;
                writing[k] = gWriting;
            }
        }
    // One thread makes every file here, so when making them is slower than putting them in
    // place (a file system slow to create files), more flush threads cannot show.
    std::printf("| flush threads | seconds (best of 4) | files/s | against the first | of it making the files |\n"
                "|---|---|---|---|---|\n");
    for (int k = 0; k < n; ++k)
        std::printf("| %d | %.2f | %.0f | %.2f x | %.2f s |\n", counts[k], best[k], files / best[k], best[0] / best[k],
            writing[k]);
    std::printf("%d flush thread(s): %.2f ms a file (%d processors)\n", counts[0], best[0] / files * 1000, processors);
    fs::remove_all(root);
    return 0;
}
