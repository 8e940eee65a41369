// What kept originals cost on disk and in time. 200 generated textures (about 60 MB), then
// the sample meshes 20 times over (through the real mesh tool), are optimized three times,
// each in a fresh folder on one file system: without keeping, keeping by hard link, and
// keeping by copy (forced: each original has a second link, so it may not be linked).
// Space is counted as the file system does: allocated blocks of every distinct inode below
// the game and data folders.
//
//   kept_originals_bench [folder]   (default: a folder under /tmp)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "DdsFixtures.h"
#include "backups/KeptOriginals.h"
#include "meshes/MeshWorker.h"
#include "results/RunResults.h"
#include "work/Workers.h"
#include "textures/TextureWorker.h"

namespace fs = std::filesystem;
using namespace qrvl;
using namespace qrvl::testing_dds;

namespace {

// Adds up regular files only, and skips roots that do not exist, such as the side folder outside
// copy mode. st_blocks counts units of 512 bytes whatever the block size of the file system.
std::int64_t allocated(const std::vector<fs::path>& roots)
{
    std::set<std::pair<dev_t, ino_t>> seen;
    std::int64_t bytes = 0;
    for (const fs::path& root : roots) {
        if (!fs::exists(root))
            continue;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            struct stat st {};
            // lstat does not follow symbolic links, and insert() reports true only for the first
            // name of an inode. A file of 8 blocks with two hard links thus adds 4096 bytes, not
            // 8192.
            if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && seen.insert({ st.st_dev, st.st_ino }).second)
                bytes += std::int64_t(st.st_blocks) * 512;
        }
    }
    return bytes;
}

double mb(std::int64_t bytes) { return double(bytes) / 1e6; }

// Link and Copy set up the run in the same way; they differ only in the second link that runOnce
// gives each file beforehand.
enum class Mode { None, Link, Copy };

std::vector<std::string> makeTextures(const fs::path& game)
{
    const fs::path textures = game / "Data" / "textures";
    const Layout layouts[] = { Layout::A8R8G8B8, Layout::R8G8B8, Layout::X8R8G8B8, Layout::R5G6B5 };
    std::vector<std::string> files;
    for (int i = 0; i < 200; ++i) {
        // Of every ten textures one is 1024 pixels square, three are 512 and six are 256. Every
        // third one has alpha 100 instead of 255.
        const std::uint32_t edge = i % 10 == 0 ? 1024 : i % 10 < 4 ? 512 : 256;
        files.push_back((textures / ("t" + std::to_string(i) + ".dds")).string());
        writeFile(files.back(), makeDds({ layouts[i % 4], edge, edge, std::uint8_t(i % 3 ? 255 : 100) }));
    }
    return files;
}

std::vector<std::string> makeMeshes(const fs::path& game)
{
    std::vector<std::string> files;
    for (int copy = 0; copy < 20; ++copy)
        for (const auto& e : fs::directory_iterator(fs::path(QRVL_TESTDATA_DIR) / "nif")) {
            const fs::path target = game / "Data" / "meshes" / ("c" + std::to_string(copy)) / e.path().filename();
            fs::create_directories(target.parent_path());
            fs::copy_file(e.path(), target);
            // The copy may take over a read-only mode from the sample, and the mesh tool has to be
            // able to change it.
            fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
            files.push_back(target.string());
        }
    return files;
}

// Builds the files anew, measures the space, optimizes them one after another on this thread, and
// measures again. The base folder is deleted both before and after, so no mode sees the results of
// another.
void runOnce(const fs::path& base, Mode mode, RunKind kind)
{
    const char* name = mode == Mode::None ? "no originals kept" : mode == Mode::Link ? "kept by hard link" : "kept by copy";
    fs::remove_all(base);
    const fs::path side = base / "side";
    const std::string data = (base / "data").string() + "/";
    fs::create_directories(data);
    const std::vector<std::string> files = kind == RunKind::Dds ? makeTextures(base / "game") : makeMeshes(base / "game");
    if (mode == Mode::Copy) {
        fs::create_directories(side);
        // The index in front keeps the names apart, because the mesh copies share their file names
        // across folders. The links add no file blocks, and allocated() counts each inode once, so
        // the starting figure is not raised by them.
        for (std::size_t i = 0; i < files.size(); ++i)
            fs::create_hard_link(files[i], side / (std::to_string(i) + "_" + fs::path(files[i]).filename().string()));
    }
    const std::vector<fs::path> roots = { base / "game", base / "data", side };
    const std::int64_t start = allocated(roots);

    RunResults results;
    RunContext run;
    run.kind = kind;
    run.folderText = (base / "game").string() + "/";
    run.dataFolder = data;
    run.programFolder = std::string(QRVL_PROGRAM_DIR) + "/";
    run.results = &results;
    KeptOriginals kept(data);
    // Without keeping, the pointer stays as the context was created, and that is the only
    // difference in the run itself.
    if (mode != Mode::None)
        run.keptOriginals = &kept;
    std::mutex imageLock;
    const std::string archive;
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& f : files)
        if (kind == RunKind::Dds)
            OptimizeTexture(WorkerJob { run, f, archive, GridId::Dds, imageLock, nullptr });
        else
            OptimizeMesh(WorkerJob { run, f, archive, GridId::Nif, imageLock, nullptr });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const std::int64_t end = allocated(roots);
    // The backups lie below the data folder and are already part of the end figure; this shows
    // their share and must not be added to it. Growth is end minus start, so it is negative when
    // optimizing saved more than keeping cost.
    const std::int64_t backups = allocated({ base / "data" / "backups" });
    std::printf("%-8s %-20s  files %3d  before %7.1f MB  after %7.1f MB  kept originals %7.1f MB  "
                "growth %+7.1f MB  %5.2f s\n",
        kind == RunKind::Dds ? "textures" : "meshes", name, int(files.size()), mb(start), mb(end), mb(backups), mb(end - start), seconds);
    fs::remove_all(base);
}

} // namespace

int main(int argc, char** argv)
{
    // runOnce deletes this folder, so an argument must name one that holds nothing else. The
    // process id keeps default folders of simultaneous runs apart.
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("qrvl-kept-bench-" + std::to_string(::getpid()));
    for (RunKind kind : { RunKind::Dds, RunKind::Nif })
        for (Mode mode : { Mode::None, Mode::Link, Mode::Copy })
            runOnce(base, mode, kind);
    std::printf("A kept original's blocks are the very blocks the replaced file held (hard link), "
                "or a second copy of them (copy).\n");
    return 0;
}
