// The processing log's writer over logs of growing size: one report of one row put in
// front of an old log, each in a child process of its own, with its wall time and peak
// memory. Usage: log_bench [largest old log in MB, default 270]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ChildUsage.h"
#include "common/AtomicFile.h"
#include "results/ProcessingLog.h"

namespace fs = std::filesystem;
using namespace qrvl;

namespace {

ProcessingLogReport reportOf(int rows)
{
    ProcessingLogReport r;
    r.kind = GridId::Dds;
    r.header = { "File", "Before", "After" };
    for (int k = 0; k < rows; ++k)
        r.rows.push_back({ "armor/iron/cuirass_" + std::to_string(k) + ".dds", "[A8R8G8B8] 1024.00 KB", "[DXT1] 128.00 KB" });
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    const long largestMB = argc > 1 ? std::atol(argv[1]) : 270;
    const fs::path dir = fs::temp_directory_path() / ("qrvl-log-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path log = dir / "processinglog.htm";
    std::string block;
    for (const std::string& line : BuildReportBlock(reportOf(5000)))
        block += line + "\r\n";
    std::printf("| old log | after | time | peak memory |\n|---|---|---|---|\n");
    for (long mb : { 1L, 8L, 64L, largestMB }) {
        // Made in a child of its own, so the measured child inherits none of its memory.
        bench::inChild([&] {
            std::string old = std::string(kCharsetLine) + "\r\n";
            while (old.size() < std::size_t(mb) << 20)
                old += block;
            writeFileAtomically(log, std::string_view(old));
        });
        const auto start = std::chrono::steady_clock::now();
        const auto usage = bench::inChild([&] { WriteProcessingLog(reportOf(1), log); });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("| %ld MB | %.2f MB | %.3f s | %.1f MB |\n", mb, double(fs::file_size(log)) / (1 << 20), seconds,
            usage.peakRssMB);
    }
    fs::remove_all(dir);
}
