// nif_bench [seconds per measurement] [mesh folder]
// Prints the size table of the tool over every mesh of the folder, then the throughput of
// reading and writing back, of the whole optimization in memory, and of the tool in
// place on copies (read, optimize, self-check, temporary file, fsync, rename; the copy
// itself is written without fsync).

#include "MeshTool.h"
#include "NifFile.h"
#include "common/AtomicFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace qrvl::nif;
using Clock = std::chrono::steady_clock;

namespace {

// Holds a mesh's bytes in memory, so that the parsing and in-memory measurements read nothing from
// the disk.
struct Mesh {
    std::string name;
    Bytes data;
};

// Runs whole passes over the meshes and looks at the clock only after each, so every mesh weighs
// the same and one pass is made even for 0 seconds. Rates count input bytes, with 1 MB as 10^6: 3
// passes over 100 meshes in 2.4 s print 125 meshes/s.
void measure(const char* what, double seconds, const std::vector<Mesh>& meshes,
    const std::function<void(const Mesh&)>& run)
{
    std::size_t count = 0, bytes = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (const auto& m : meshes) {
            run(m);
            ++count;
            bytes += m.data.size();
        }
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    std::printf("%-34s %10.0f meshes/s %9.1f MB/s\n", what, count / elapsed, bytes / elapsed / 1e6);
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path(QRVL_TESTDATA_DIR) / "nif";

    std::vector<Mesh> all;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() != ".nif")
            continue;
        Mesh m { e.path().filename().string(), {} };
        qrvl::readWholeFile(e.path(), m.data);
        all.push_back(std::move(m));
    }
    // Directory iteration has no specified order; sorting by name keeps tables comparable between
    // runs.
    std::sort(all.begin(), all.end(), [](const Mesh& a, const Mesh& b) { return a.name < b.name; });

    std::printf("| mesh | edition | before | after | saved | what applied |\n|---|---|---:|---:|---:|---|\n");
    double savedSum[2] = { 0, 0 };
    int editionCount[2] = { 0, 0 };
    long long bytesSaved = 0;
    std::vector<Mesh> skyrim;
    for (const auto& m : all) {
        Bytes out;
        const auto r = optimizeBytes(m.data, out);
        std::string edition = "other";
        // Index into savedSum and editionCount: 0 original, 1 special. It stays -1 when parse
        // throws, which keeps the mesh out of the averages but not out of bytesSaved.
        int e = -1;
        try {
            const auto nif = NifFile::parse(m.data);
            e = nif.originalEdition() ? 0 : 1;
            edition = e == 0 ? "original" : "special";
            // Reached only if parse did not throw. The first measurement below parses these meshes
            // with no catch around it.
            skyrim.push_back(m);
        } catch (const qrvl::ParseError&) {
            if (r.status == ToolStatus::Unreadable)
                edition = "damaged";
        }
        // The sizes are unsigned, so they are converted before subtracting; a mesh that grew then
        // gives a negative saving. 1000 bytes down to 750 is 25 %.
        const double saved = 100.0 * (double(r.sizeBefore) - double(r.sizeAfter)) / double(r.sizeBefore);
        bytesSaved += static_cast<long long>(r.sizeBefore) - static_cast<long long>(r.sizeAfter);
        if (e >= 0) {
            savedSum[e] += saved;
            ++editionCount[e];
        }
        std::string what;
        for (const auto& n : r.notes) {
            if (!what.empty())
                what += "; ";
            what += n;
        }
        if (what.empty())
            what = r.message;
        std::printf("| %s | %s | %zu | %zu | %.2f %% | %s |\n", m.name.c_str(), edition.c_str(), r.sizeBefore,
            r.sizeAfter, saved, what.c_str());
    }
    // The mean of the per-mesh percentages, not weighted by size: 10 % on a small mesh and 30 % on
    // a large one give 20 %. An edition with no meshes is skipped, which avoids dividing by zero.
    for (int e = 0; e < 2; ++e)
        if (editionCount[e])
            std::printf("average saving, %s edition (%d meshes): %.2f %%\n", e == 0 ? "original" : "special",
                editionCount[e], savedSum[e] / editionCount[e]);
    std::printf("bytes saved over the %zu meshes: %lld\n\n", all.size(), bytesSaved);

    measure("read and write back", seconds, skyrim, [](const Mesh& m) {
        // Compares the sizes only, not the bytes.
        if (NifFile::parse(m.data).write().size() != m.data.size())
            std::abort();
    });
    measure("optimize in memory (with check)", seconds, skyrim, [](const Mesh& m) {
        Bytes out;
        optimizeBytes(m.data, out);
    });

    const fs::path scratch = fs::temp_directory_path() / ("qrvl-nif-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    measure("tool in place on copies", seconds, skyrim, [&](const Mesh& m) {
        const auto path = scratch / m.name;
        // optimizeFile works in place, so each pass writes the input bytes anew; otherwise later
        // passes would start from its earlier result. This write is within the measured time.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(m.data.data(), 1, m.data.size(), f) != m.data.size())
            std::abort();
        // Closing flushes the stdio buffer, so the file is complete before optimizeFile opens it
        // by path.
        std::fclose(f);
        optimizeFile(path);
    });
    fs::remove_all(scratch);
    return 0;
}
