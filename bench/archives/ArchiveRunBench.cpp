// A BSA run over one archive of about 100 MB (generated textures, the sample meshes many
// times over, other files) with 1 and 2 threads, through the run controller, the archive
// workflow, the real tools and workers; next to the same work done by hand with our
// tools: unpack, optimize the loose files with a DDS and a NIF dispatcher, pack.
// Each configuration runs in a child process of its own: wall time, CPU time, peak RSS.
//
//   archive_run_bench [folder-for-the-files]   (default: a folder under /tmp)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildUsage.h"
#include "DdsFixtures.h"
#include "app/Folders.h"
#include "archives/FakeTools.h"
#include "app/ThreadsafeInifile.h"
#include "archives/ArchiveWorkflow.h"
#include "front/FrontStart.h"
#include "archives/PackerScriptWriter.h"
#include "platform/Process.h"
#include "front/ProductWorkers.h"
#include "textures/TextureDevice.h"
#include "textures/TextureSizes.h"
#include "work/Workers.h"

namespace fs = std::filesystem;
using namespace qrvl;
using namespace qrvl::testing_dds;
using Clock = std::chrono::steady_clock;
using qrvl::test::PumpHost; // the event loop the window would be

namespace {

const fs::path kProgram = QRVL_PROGRAM_DIR;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A nonzero exit code is only printed and nothing is returned, so the caller goes on to its next
// step and its timing covers the failed tool too.
void runTool(const fs::path& program, std::vector<std::string> args, const fs::path& workingFolder)
{
    platform::ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    o.workingFolder = workingFolder;
    const auto r = platform::runProcess(o, std::chrono::hours(1));
    if (r.exitCode != 0)
        std::printf("%s failed\n", program.c_str());
}

// About 100 MB below Data/: 120 textures (~70 MB), the sample meshes 40 times over, and
// ~48 MB of other files (incompressible sounds, compressible text).
void writeContent(const fs::path& data)
{
    // Layout, size and alpha run on separate cycles of i, so the set mixes them. Ten textures get
    // side 1024, thirty 512 and eighty 256. Odd i gives a square, even i half the height: i = 0 is
    // 1024x512 with alpha 128, i = 3 is 512x512 with alpha 255.
    const Layout layouts[] = {Layout::A8R8G8B8, Layout::R8G8B8, Layout::DXT5, Layout::X8R8G8B8, Layout::DXT1};
    for (int i = 0; i < 120; ++i) {
        TextureDesc d;
        d.layout = layouts[i % 5];
        const std::uint32_t side = i % 12 == 0 ? 1024 : i % 3 == 0 ? 512 : 256;
        d.width = side;
        d.height = i % 2 ? side : side / 2;
        d.alpha = i % 4 == 0 ? 128 : 255;
        writeFile(data / "textures" / (i % 2 ? "armor" : "clutter") / ("t" + std::to_string(i) + ".dds"), makeDds(d));
    }
    // Each copy gets its own set folder because the file names repeat; in one folder the later
    // copies would overwrite the earlier ones.
    for (int copy = 0; copy < 40; ++copy)
        for (const auto& e : fs::directory_iterator(fs::path(QRVL_TESTDATA_DIR) / "nif"))
            if (e.path().filename().string().starts_with("le_") || e.path().filename().string().starts_with("se_"))
                writeFile(data / "meshes" / ("set" + std::to_string(copy)) / e.path().filename(),
                          readFile(e.path()));
    // The fixed seed gives the same sound bytes on every run, so results of separate runs can be
    // compared.
    std::mt19937 random(7);
    for (int i = 0; i < 40; ++i) {
        std::string bytes(1 << 20, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        writeFile(data / "sound" / "fx" / ("s" + std::to_string(i) + ".wav"), bytes);
    }
    // Each line carries its own offset as its number, so lines differ but still compress well. A
    // book ends with the line that reaches 1 MiB, so it is slightly longer than that.
    for (int i = 0; i < 8; ++i) {
        std::string text;
        while (text.size() < (1u << 20))
            text += "Line " + std::to_string(text.size()) + " of a book the player can read.\n";
        writeFile(data / "strings" / ("book" + std::to_string(i) + ".txt"), text);
    }
}

// Expects the content under work/Data and leaves the script beside it; the tool is started in the
// work folder, which is why the bare name "script" is enough. Removing the .bak file is no error
// when there is none.
void pack(const fs::path& work, const fs::path& archive)
{
    std::vector<std::string> files;
    FindFiles((work / "Data").string(), "*", true, files);
    writePackerScript((work / "script").string(), contentFlagsOf(files, (work / "Data").string()), archive.string());
    runTool(kProgram / "tools/Archive", {"script"}, work);
    fs::remove(archive.string() + ".bak");
}

// Builds the surroundings the program would give a run, starts it and plays the event loop until
// it ends. The hash store is new for each data folder, so no digest from another configuration can
// shorten the work.
void bsaRun(const fs::path& game, const fs::path& dataFolder, int threads)
{
    fs::create_directories(dataFolder / "BSA");
    // The environment below holds plain pointers to this store and to the results, so both are
    // declared before the controller and outlive it.
    TThreadsafeInifile hashes((dataFolder / "hashes.ini").string(), itInifile);
    RunResults results;
    PumpHost host;
    RunEnvironment env;
    env.programFolder = kProgram.string() + "/";
    env.dataFolder = dataFolder.string() + "/";
    env.hashStore = &hashes;
    env.results = &results;
    env.workers = productWorkers();
    RunController controller(host, env);
    installArchiveWorkflow(controller);
    RunChoices choices;
    choices.kind = RunKind::Bsa;
    choices.folderText = game.string() + "/";
    choices.ddsThreads = choices.nifThreads = threads;
    // The clock starts after the set-up, so opening the store and installing the workflow are not
    // in the wall time, though they do count in the child's CPU time.
    const auto start = Clock::now();
    controller.start(choices);
    // start() returns while the work goes on, and the host must be pumped for it to proceed. The
    // sleep keeps this loop from adding CPU time of its own, at the price of up to about 5 ms on
    // the wall time.
    while (controller.running()) {
        host.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double s = secondsSince(start);
    std::printf("  BSA run, %d thread(s): %6.2f s   rows %d, inner %.1f -> %.1f MB, archive %.1f -> %.1f MB\n", threads,
                s, results.resultRowCount(GridId::Bsa), results.total(Total::BytesBefore) / 1048576.0,
                results.total(Total::BytesAfter) / 1048576.0, results.total(Total::ArchiveBytesBefore) / 1048576.0,
                results.total(Total::ArchiveBytesAfter) / 1048576.0);
}

// The same by hand: unpack, a DDS run and a NIF run over the loose files, pack.
void byHand(const fs::path& archive, const fs::path& base, int threads)
{
    const fs::path work = base / "hand";
    fs::create_directories(work);
    TThreadsafeInifile hashes((base / "hand-hashes.ini").string(), itInifile);
    RunResults results;
    const Workers workers = productWorkers();

    auto start = Clock::now();
    runTool(kProgram / "tools/bsaunpak", {archive.string(), (work / "Data").string()}, kProgram / "tools");
    const double unpackS = secondsSince(start);

    start = Clock::now();
    // Textures are finished before meshes begin. Each kind has its own context and dispatcher,
    // while the hash store and the results are shared by both passes.
    for (RunKind kind : {RunKind::Dds, RunKind::Nif}) {
        auto context = std::make_shared<RunContext>();
        context->kind = kind;
        context->standalone = true;
        context->folderText = (work / "Data").string() + "/";
        context->hashStore = &hashes;
        context->results = &results;
        context->programFolder = kProgram.string() + "/";
        std::vector<std::string> files;
        FindFiles((work / "Data" / (kind == RunKind::Dds ? "textures" : "meshes")).string(),
                  kind == RunKind::Dds ? "*.dds" : "*.nif", true, files);
        TThreadFileLog dispatcher(threads, context, workers);
        for (const auto& f : files)
            dispatcher.AddJob(f, "");
        // AddJob only queues, so the loop waits until nothing is pending before the queue is
        // finalized; optimizeS then covers listing, queueing and working for both kinds.
        while (dispatcher.Queue().pending() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        dispatcher.Queue().Finalize();
    }
    const double optimizeS = secondsSince(start);

    start = Clock::now();
    // Packs onto the very archive that was unpacked above, so the caller has to pass a copy it can
    // lose.
    pack(work, archive);
    const double packS = secondsSince(start);
    std::printf("  by hand, %d thread(s):  %6.2f s   unpack %.2f s + optimize %.2f s + pack %.2f s\n", threads,
                unpackS + optimizeS + packS, unpackS, optimizeS, packS);
}

// The body works on the child's copy of memory: only its files and printed lines reach the parent,
// which is why the bodies print their own timings. The empty string padded to 34 columns indents
// the usage under that line.
template <class Body> void inChild(Body body)
{
    const bench::ChildUsage usage = bench::inChild(body);
    std::printf("  %34s CPU %.2f s (the tools included), peak RSS %.1f MB (the largest of the process and its tools)\n", "",
                usage.cpuSeconds, usage.peakRssMB);
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qrvl-archive-bench";
    // The whole base folder is deleted here and again at the end, so a folder given as argument
    // must hold nothing worth keeping.
    fs::remove_all(base);
    const fs::path source = base / "source";
    writeContent(source / "Data");
    const fs::path pristine = base / "pristine.bsa";
    pack(source, pristine);
    fs::remove_all(source);
    std::printf("archive: %.1f MB; mesh worker %s\n", FileSizeOf(pristine) / 1048576.0,
                productWorkers().OptimizeMesh ? "present" : "not built: meshes only count off");
    // Called before the first fork, so each child inherits the state it sets up.
    InitDirect3D();

    // Every configuration gets a fresh copy of the pristine archive and its own folders (game1,
    // data1 and hand1 for one thread), since the runs change what they work on. The copying is
    // done in the parent and stays out of the child's figures.
    for (int threads : {1, 2}) {
        const fs::path game = base / ("game" + std::to_string(threads));
        fs::create_directories(game / "Data");
        fs::copy_file(pristine, game / "Data" / "Bench.bsa");
        inChild([&] { bsaRun(game, base / ("data" + std::to_string(threads)), threads); });

        const fs::path hand = base / ("hand" + std::to_string(threads));
        fs::create_directories(hand);
        fs::copy_file(pristine, hand / "Bench.bsa");
        inChild([&] { byHand(hand / "Bench.bsa", hand, threads); });
    }
    fs::remove_all(base);
    return 0;
}
