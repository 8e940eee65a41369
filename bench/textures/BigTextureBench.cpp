// One large texture through the real dispatcher and worker: wall time with one running
// slot and with one per processor (the worker lends its levels' bands to the idle slots),
// and each run's peak memory against the texture's RGBA size.
//
//   big_texture_bench [side=8192] [turns=2]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "Processors.h"
#include "ChildUsage.h"
#include "DdsFixtures.h"
#include "results/RunResults.h"
#include "run/FileDispatcher.h"
#include "textures/TextureWorker.h"
#include "work/Workers.h"

namespace fs = std::filesystem;
using namespace qrvl;
using namespace qrvl::testing_dds;

namespace {

// One DDS run over the one file with `slots` running slots; returns seconds.
double runOnce(const fs::path& root, const fs::path& file, int slots)
{
    RunResults results;
    auto context = std::make_shared<RunContext>();
    context->kind = RunKind::Dds;
    context->folderText = root.string() + "/";
    context->results = &results;
    results.resetForRun(GridId::Dds);
    const auto start = std::chrono::steady_clock::now();
    {
        Workers workers;
        workers.OptimizeTexture = TextureWorker();
        TThreadFileLog dispatcher(slots, context, workers, slots);
        dispatcher.AddJob(file.string(), "");
        while (dispatcher.Queue().pending() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        dispatcher.Queue().Finalize();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const std::uint32_t side = argc > 1 ? std::uint32_t(std::atoi(argv[1])) : 8192;
    const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const int processors = int(qrvl::bench::processors());
    const fs::path root = fs::temp_directory_path() / ("qrvl-bigtex-" + std::to_string(::getpid()));
    const fs::path source = root / "source.dds";
    // Made in a child, so that its memory does not count in the runs'.
    bench::inChild([&] {
        fs::create_directories(root / "Data" / "textures");
        // Detail everywhere, as a photograph has (the fixture's gradient is nearly flat
        // blocks, which the encoder finishes at once); one translucent pixel.
        std::string dds = makeDds({ Layout::A8R8G8B8, side, side, 255 });
        std::uint32_t seed = 1;
        for (std::size_t i = 128; i < dds.size(); i += 4) {
            seed = seed * 1664525u + 1013904223u;
            const std::size_t px = (i - 128) / 4, x = px % side, y = px / side;
            dds[i] = char((x / 3 + (seed >> 28)) & 0xFF);
            dds[i + 1] = char((y / 5 + (seed >> 27 & 31)) & 0xFF);
            dds[i + 2] = char(((x + y) / 7 + (seed >> 26 & 15)) & 0xFF);
        }
        dds[128 + 3] = char(128);
        writeFile(source, dds);
    });
    const double rgbaMB = double(side) * side * 4 / (1 << 20);
    std::printf("one %u x %u A8R8G8B8 texture with translucent pixels (to DXT5), RGBA %.0f MB, %d processors\n",
        side, side, rgbaMB, processors);
    double best[2] = { 1e30, 1e30 }, peak[2] = { 0, 0 };
    for (int turn = 0; turn < turns; ++turn) {
        for (int k = 0; k < 2; ++k) {
            const int slots = k == 0 ? 1 : processors;
            const fs::path file = root / "Data" / "textures" / "big.dds";
            fs::copy_file(source, file, fs::copy_options::overwrite_existing);
            double seconds = 0;
            int pipe[2];
            if (::pipe(pipe) != 0)
                return 1;
            const bench::ChildUsage usage = bench::inChild([&] {
                const double s = runOnce(root, file, slots);
                (void)!::write(pipe[1], &s, sizeof s);
            });
            (void)!::read(pipe[0], &seconds, sizeof seconds);
            ::close(pipe[0]);
            ::close(pipe[1]);
            best[k] = std::min(best[k], seconds);
            peak[k] = std::max(peak[k], usage.peakRssMB);
            std::printf("%2d slot(s): %.2f s, peak RSS %.0f MB (%.2f x RGBA), CPU %.2f s\n", slots, seconds,
                usage.peakRssMB, usage.peakRssMB / rgbaMB, usage.cpuSeconds);
        }
    }
    std::printf("| slots | seconds (best of %d) | peak RSS / RGBA |\n|---|---|---|\n", turns);
    std::printf("| 1 | %.2f | %.2f |\n| %d | %.2f | %.2f |\n", best[0], peak[0] / rgbaMB, processors, best[1],
        peak[1] / rgbaMB);
    std::printf("%d slots are %.2f x as fast as 1 (%.2f x the processor count; %d processors)\n", processors,
        best[0] / best[1], best[0] / best[1] / processors, processors);
    fs::remove_all(root);
    return 0;
}
