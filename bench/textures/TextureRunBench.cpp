// A DDS run over 200 generated textures of mixed sizes and formats, through the real
// dispatcher, worker and hash store: files/s, MB/s and peak memory with 1 and 2 threads;
// then a second run over the optimized folder (every file skipped by its digest) next to
// reading and digesting the same files alone.
//
// The first runs take turns (1 then 2 threads, then 2 then 1, ...), each on a fresh copy,
// and each thread count keeps its least time: on a shared machine the minimum is the least
// disturbed figure, and turns put a slow spell on both.
//
// Before each turn every processor encodes one texture alone, pinned to it. On a shared
// host the processors need not be equally fast (another guest on a processor's sibling
// hardware thread slows it), and then two threads can gain at most (a + b) / max(a, b)
// over one: that bound is printed next to the ratio.
//
//   texture_run_bench [folder-for-the-files] [turns=3] [--uncompressed] [--se] [--threads N]
//                     [--small COUNT] [--settled]
//   (default folder: under /tmp). --uncompressed: the same mix with every texture in an
//   uncompressed layout; --se: a Special Edition run (BC7 where the original writes DXT5);
//   --threads: the thread count set against one (default 2); --small: COUNT textures of
//   64 px in A8R8G8B8 instead of the mix, so that the committer's flushes dominate (say
//   where the folder is: on disk the wall time against the CPU time shows the flushes);
//   --settled: each fresh copy is written to the disk before its run, as a mod's files are
//   (a copy just made is still in memory, and replacing it frees no blocks on the disk).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ChildUsage.h"
#include "DdsFixtures.h"
#include "app/ThreadsafeInifile.h"
#include "common/AtomicFile.h"
#include "hashes/HashStore.h"
#include "imaging/Dds.h"
#include "results/RunResults.h"
#include "run/FileDispatcher.h"
#include "textures/TextureDevice.h"
#include "textures/TextureSizes.h"
#include "textures/TextureWorker.h"
#include "work/Workers.h"

namespace fs = std::filesystem;
using namespace qrvl;
using namespace qrvl::testing_dds;

namespace {

using Clock = std::chrono::steady_clock;

bool gUncompressed = false;
int gThreads = 2; // --threads
int gSmall = 0; // --small
bool gSettled = false; // --settled
GameEdition gEdition = GameEdition::OriginalEdition;

struct Sample {
    TextureDesc desc;
    const char* folder;
};

// 200 textures: a few large, many middling, some small and some of odd sizes, in the
// formats mod folders carry. Roughly 150 MB.
std::vector<Sample> mix()
{
    if (gSmall > 0) {
        std::vector<Sample> small;
        for (int i = 0; i < gSmall; ++i) {
            TextureDesc s;
            s.layout = Layout::A8R8G8B8;
            s.width = s.height = 64;
            s.alpha = (i % 4 == 0) ? 128 : 255;
            small.push_back({ s, i % 5 == 0 ? "architecture" : i % 5 == 1 ? "armor" : "clutter" });
        }
        return small;
    }
    const Layout layouts[] = { Layout::A8R8G8B8, Layout::R8G8B8, Layout::A8R8G8B8, Layout::DXT5, Layout::R5G6B5,
        Layout::X8R8G8B8, Layout::DXT1, Layout::R8G8B8 };
    std::vector<Sample> out;
    for (int i = 0; i < 200; ++i) {
        TextureDesc s;
        s.layout = layouts[i % 8];
        const int band = i % 10;
        const std::uint32_t side = band == 0 ? 1024 : band < 4 ? 512 : band < 8 ? 256 : 128;
        s.width = side;
        s.height = (i % 3 == 0) ? side / 2 : side;
        if (i % 17 == 0) {
            s.width = 300 + i;
            s.height = 200 + i;
            if (s.layout == Layout::DXT1 || s.layout == Layout::DXT5)
                s.layout = Layout::R8G8B8;
        }
        s.alpha = (i % 4 == 0) ? 128 : 255;
        if (gUncompressed && (s.layout == Layout::DXT1 || s.layout == Layout::DXT5))
            s.layout = s.layout == Layout::DXT1 ? Layout::X8R8G8B8 : Layout::A8R8G8B8;
        out.push_back({ s, i % 5 == 0 ? "architecture" : i % 5 == 1 ? "armor" : "clutter" });
    }
    return out;
}

void writeMix(const fs::path& root)
{
    int i = 0;
    for (const Sample& s : mix())
        writeFile(root / "Data" / "textures" / s.folder / ("t" + std::to_string(i++) + ".dds"), makeDds(s.desc));
}

std::vector<std::string> listTextures(const fs::path& root)
{
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root / "Data" / "textures"))
        if (e.is_regular_file())
            files.push_back(e.path().string());
    return files;
}

std::int64_t bytesOf(const std::vector<std::string>& files)
{
    std::int64_t sum = 0;
    for (const auto& f : files)
        sum += FileSizeOf(f);
    return sum;
}

// One DDS run to its drain; returns seconds.
double runOnce(const fs::path& root, const fs::path& hashes, int threads, RunResults& results)
{
    TThreadsafeInifile store(hashes.string(), itInifile);
    store.groupFlushes(std::chrono::seconds(1)); // as the program opens its hash store
    auto context = std::make_shared<RunContext>();
    context->kind = RunKind::Dds;
    context->edition = gEdition;
    context->folderText = root.string() + "/";
    context->hashStore = &store;
    context->results = &results;
    results.resetForRun(GridId::Dds);
    const auto files = listTextures(root);

    const auto start = Clock::now();
    {
        Workers workers;
        workers.OptimizeTexture = TextureWorker();
        TThreadFileLog dispatcher(threads, context, workers);
        for (const auto& f : files)
            dispatcher.AddJob(f, "");
        // The program looks every 100 ms; 1 ms keeps the end's error small without the
        // poller taking the workers' processors from them.
        while (dispatcher.Queue().pending() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        dispatcher.Queue().Finalize();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double readAndDigest(const std::vector<std::string>& files)
{
    const auto start = Clock::now();
    std::size_t guard = 0;
    for (const auto& f : files) {
        std::string data;
        readWholeFile(f, data);
        guard += StreamMD5Hex(data).size();
    }
    if (guard == 0)
        std::printf("nothing read\n");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Megapixels per second of DXT1 encoding on each processor this process may use, one at a
// time, pinned; empty when the processors cannot be told apart.
std::vector<double> processorSpeeds(const dds::EncoderContext& ctx, const dds::RgbaImage& image)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return {};
    std::vector<double> speeds;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0)
            break;
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            const auto blocks = dds::encodeLevel(ctx, image, dds::Target::DXT1);
            best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
            if (blocks.empty())
                std::printf("nothing encoded\n");
        }
        speeds.push_back(double(image.width) * image.height / best / 1e6);
    }
    pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
    return speeds;
}

// (a + b + ...) / max: what every processor together can do over the fastest alone.
double bestGain(const std::vector<double>& speeds)
{
    double sum = 0, top = 0;
    for (double v : speeds) {
        sum += v;
        top = std::max(top, v);
    }
    return top > 0 ? sum / top : 0;
}

// Runs body in a child process so that each configuration has its own memory peak.
template <class Body>
void inChild(const char* label, Body body)
{
    const bench::ChildUsage usage = bench::inChild(body);
    std::printf("%-34s peak RSS %7.1f MB  CPU %.2f s (kernel %.2f)  %ld page faults  %ld preemptions\n", label,
        usage.peakRssMB, usage.cpuSeconds, usage.systemSeconds, usage.minorFaults, usage.involuntarySwitches);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> positional { argv[0] };
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--uncompressed")
            gUncompressed = true;
        else if (std::string(argv[i]) == "--threads" && i + 1 < argc)
            gThreads = std::max(2, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--small" && i + 1 < argc)
            gSmall = std::max(1, std::atoi(argv[++i]));
        else if (std::string(argv[i]) == "--settled")
            gSettled = true;
        else if (std::string(argv[i]) == "--se")
            gEdition = GameEdition::SpecialEdition;
        else
            positional.push_back(argv[i]);
    }
    argc = int(positional.size());
    argv = positional.data();
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qrvl-texture-bench";
    fs::remove_all(base);
    const fs::path pristine = base / "pristine";
    writeMix(pristine);
    const auto pristineFiles = listTextures(pristine);
    const double inputMB = bytesOf(pristineFiles) / 1048576.0;
    std::printf("input: %zu textures%s, %.1f MB%s; a %s run\n\n", pristineFiles.size(),
        gUncompressed ? " (all uncompressed)" : "", inputMB, gSettled ? ", on the disk before each run" : "",
        editionName(gEdition));
    InitDirect3D();

    const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // The child's time comes back through a shared page.
    auto* seconds = static_cast<double*>(
        ::mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    TextureDesc probeDesc;
    probeDesc.width = probeDesc.height = 512;
    const std::string probeDds = makeDds(probeDesc);
    const auto probeImage = dds::decodeTopLevel(
        std::span(reinterpret_cast<const std::uint8_t*>(probeDds.data()), probeDds.size()));
    const int many = gThreads;
    double best[2] = { 1e9, 1e9 }; // 1 thread, many
    double gainSum = 0;
    int gains = 0;
    for (int turn = 0; turn < turns; ++turn) {
        const auto speeds
            = probeImage ? processorSpeeds(*Direct3DDevice(), probeImage.value()) : std::vector<double> {};
        if (!speeds.empty()) {
            std::printf("processors alone, DXT1 MP/s:");
            for (double v : speeds)
                std::printf(" %.1f", v);
            const double gain = bestGain(speeds);
            std::printf("; all of them together at most %.2f x the fastest\n", gain);
            gainSum += gain;
            ++gains;
        }
        for (int k = 0; k < 2; ++k) {
            const int threads = (turn % 2 == 0) == (k == 0) ? 1 : many;
            const fs::path work = base / ("run" + std::to_string(threads));
            fs::remove_all(work);
            fs::copy(pristine, work, fs::copy_options::recursive);
            if (gSettled)
                ::sync();
            const fs::path hashes = base / ("hashes" + std::to_string(threads) + ".ini");
            fs::remove(hashes);
            const std::string label = "first run, " + std::to_string(threads) + " thread(s)";
            *seconds = 0;
            inChild(label.c_str(), [&] {
                RunResults results;
                const double s = runOnce(work, hashes, threads, results);
                *seconds = s;
                std::printf("%-34s %6.3f s  %7.1f files/s  %6.1f MB/s  rows %d  %.1f MB -> %.1f MB\n", label.c_str(),
                    s, pristineFiles.size() / s, inputMB / s, results.resultRowCount(GridId::Dds),
                    results.total(Total::BytesBefore) / 1048576.0, results.total(Total::BytesAfter) / 1048576.0);
            });
            if (*seconds > 0)
                best[threads == 1 ? 0 : 1] = std::min(best[threads == 1 ? 0 : 1], *seconds);
        }
    }
    std::printf("first run, best of %d: 1 thread %.3f s, %d threads %.3f s, ratio %.2f", turns, best[0], many,
        best[1], best[0] / best[1]);
    if (gains > 0)
        std::printf(" (the processors allowed %.2f on average)", gainSum / gains);
    std::printf("\n\n");

    const fs::path work = base / ("run" + std::to_string(many));
    const auto files = listTextures(work);
    const double optimizedMB = bytesOf(files) / 1048576.0;
    for (int threads : { 1, many }) {
        const std::string label = "second run, " + std::to_string(threads) + " thread(s)";
        inChild(label.c_str(), [&] {
            // Best of five: on a shared machine the minimum is the least disturbed figure.
            RunResults results;
            double s = 1e9;
            for (int i = 0; i < 5; ++i)
                s = std::min(s, runOnce(work, base / "hashes2.ini", threads, results));
            std::printf("%-34s %6.3f s  %7.1f files/s  %6.1f MB/s  rows %d (best of 5)\n", label.c_str(), s,
                files.size() / s, optimizedMB / s, results.resultRowCount(GridId::Dds));
        });
    }
    inChild("read and digest alone", [&] {
        double s = 1e9;
        for (int i = 0; i < 5; ++i)
            s = std::min(s, readAndDigest(files));
        std::printf("%-34s %6.3f s  %7.1f files/s  %6.1f MB/s (best of 5)\n", "read and digest alone", s,
            files.size() / s, optimizedMB / s);
    });
    fs::remove_all(base);
    return 0;
}
