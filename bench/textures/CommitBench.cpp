// The committer putting many small written files in place with one flush thread and with
// one per processor: files per second, on the disk that holds the folder given.
//
//   commit_bench [folder=/var/tmp] [files=2000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/AtomicFile.h"
#include "work/FileCommitter.h"

namespace fs = std::filesystem;
using namespace qrvl;

namespace {

double commitAll(const fs::path& root, int files, int flushThreads)
{
    const std::string content(4096, 'x');
    const auto start = std::chrono::steady_clock::now();
    {
        FileCommitter committer(32, flushThreads);
        for (int i = 0; i < files; ++i) {
            const fs::path target = root / ("f" + std::to_string(i / 50)) / ("t" + std::to_string(i) + ".dds");
            auto file = std::make_unique<TempFileBeside>(target);
            if (!file->valid() || !file->write(std::span<const char>(content.data(), content.size())))
                std::abort();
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
    const int processors = int(std::max(1u, std::thread::hardware_concurrency()));
    const fs::path root = base / ("qrvl-commit-bench-" + std::to_string(::getpid()));
    for (int i = 0; i < (files + 49) / 50; ++i)
        fs::create_directories(root / ("f" + std::to_string(i)));
    std::printf("%d files of 4 KiB in folders of 50 under %s, %d processors\n", files, base.c_str(), processors);
    // In turns, one way round and then the other, each keeping its least time: the disk is
    // shared, and its state after a run (writeback, the host's cache) slows the next.
    const int counts[2] = { 1, processors };
    double best[2] = { 1e30, 1e30 };
    for (int turn = 0; turn < 4; ++turn)
        for (int n = 0; n < 2; ++n) {
            const int k = turn % 2 ? 1 - n : n;
            best[k] = std::min(best[k], commitAll(root, files, counts[k]));
        }
    std::printf("| flush threads | seconds (best of 4) | files/s |\n|---|---|---|\n");
    for (int k = 0; k < 2; ++k)
        std::printf("| %d | %.2f | %.0f |\n", counts[k], best[k], files / best[k]);
    std::printf("one flush thread: %.2f ms a file; %d flush threads %.2f x as fast (%d processors)\n",
        best[0] / files * 1000, processors, best[0] / best[1], processors);
    fs::remove_all(root);
    return 0;
}
