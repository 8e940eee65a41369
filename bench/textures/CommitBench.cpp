// The committer putting many small written files in place with one flush thread and with
// one per processor (or the counts given): files per second, on the disk that holds the
// folder given.
//
//   commit_bench [folder=/var/tmp] [files=2000] [flush thread counts, e.g. 1,4,12]
//                [--writers N] [--bytes B] [--replacing B]
//
// --writers: threads making and queueing the files (default 1); --bytes: each new file's
// size (default 4096); --replacing: every target is first an original of this size, on the
// disk before the turn begins as a mod's files are (default: a turn replaces the last
// turn's files). With several writers and originals the size of textures (say
// --writers 6 --bytes 150000 --replacing 600000), what the committer's own threads can put
// in place a second shows.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "Processors.h"
#include "common/AtomicFile.h"
#include "work/FileCommitter.h"

namespace fs = std::filesystem;
using namespace qrvl;

namespace {

int gWriters = 1; // --writers
std::size_t gBytes = 4096; // --bytes
std::size_t gReplacing = 0; // --replacing

// Seconds spent making and writing the files on the submitting threads, of the last call.
double gWriting = 0;

fs::path targetOf(const fs::path& root, int i)
{
    return root / ("f" + std::to_string(i / 50)) / ("t" + std::to_string(i) + ".dds");
}

// Every target an original of gReplacing bytes, flushed, as a mod's files are on the disk.
void makeOriginals(const fs::path& root, int files)
{
    const std::string original(gReplacing, 'o');
    for (int i = 0; i < files; ++i) {
        const int fd = ::open(targetOf(root, i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !writeAll(fd, original.data(), original.size()))
            std::abort();
        ::close(fd);
    }
    ::sync();
}

double commitAll(const fs::path& root, int files, int flushThreads)
{
    if (gReplacing > 0)
        makeOriginals(root, files);
    const std::string content(gBytes, 'x');
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> writing(std::size_t(gWriters), 0);
    {
        FileCommitter committer(32, flushThreads);
        const auto writer = [&](int w) {
            for (int i = w; i < files; i += gWriters) {
                const auto began = std::chrono::steady_clock::now();
                auto file = std::make_unique<TempFileBeside>(targetOf(root, i));
                if (!file->valid() || !file->write(std::span<const char>(content.data(), content.size())))
                    std::abort();
                writing[std::size_t(w)] += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                committer.submit(std::move(file), [](const WriteResult& r) {
                    if (!r.ok)
                        std::abort();
                });
            }
        };
        std::vector<std::thread> others;
        for (int w = 1; w < gWriters; ++w)
            others.emplace_back(writer, w);
        writer(0);
        for (std::thread& other : others)
            other.join();
        committer.drain();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gWriting = *std::max_element(writing.begin(), writing.end());
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> positional { argv[0] };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--writers" && i + 1 < argc)
            gWriters = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--bytes" && i + 1 < argc)
            gBytes = std::size_t(std::max(1L, std::atol(argv[++i])));
        else if (arg == "--replacing" && i + 1 < argc)
            gReplacing = std::size_t(std::max(0L, std::atol(argv[++i])));
        else
            positional.push_back(argv[i]);
    }
    argc = int(positional.size());
    argv = positional.data();
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/var/tmp");
    const int files = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int processors = int(qrvl::bench::processors());
    const fs::path root = base / ("qrvl-commit-bench-" + std::to_string(::getpid()));
    for (int i = 0; i < (files + 49) / 50; ++i)
        fs::create_directories(root / ("f" + std::to_string(i)));
    std::printf("%d files of %zu bytes in folders of 50 under %s, %d writer(s)", files, gBytes, base.c_str(), gWriters);
    if (gReplacing > 0)
        std::printf(", each replacing one of %zu bytes", gReplacing);
    std::printf(", %d processors\n", processors);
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
    // With one writer, when making the files is slower than putting them in place (a file
    // system slow to create files), more flush threads cannot show; the last column is the
    // busiest writer's.
    std::printf("| flush threads | seconds (best of 4) | files/s | against the first | of it making the files |\n"
                "|---|---|---|---|---|\n");
    for (int k = 0; k < n; ++k)
        std::printf("| %d | %.2f | %.0f | %.2f x | %.2f s |\n", counts[k], best[k], files / best[k], best[0] / best[k],
            writing[k]);
    std::printf("%d flush thread(s): %.2f ms a file (%d processors)\n", counts[0], best[0] / files * 1000, processors);
    fs::remove_all(root);
    return 0;
}
