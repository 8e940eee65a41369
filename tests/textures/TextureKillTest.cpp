// A DDS run killed in the middle: every texture must be either as it was or completely
// re-encoded, and the hash store must stay readable with digests that match the files.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "DdsFixtures.h"
#include "app/ThreadsafeInifile.h"
#include "hashes/HashStore.h"
#include "imaging/Dds.h"
#include "results/RunResults.h"
#include "run/FileDispatcher.h"
#include "textures/TextureSizes.h"
#include "textures/TextureWorker.h"
#include "work/Workers.h"

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using namespace qrvl::testing_dds;

// Takes every '=' as one entry without parsing, so the parent can poll the file while the child is
// still writing it.
int countEntries(const fs::path& ini)
{
    const std::string text = readFile(ini);
    int n = 0;
    for (char c : text)
        n += c == '=';
    return n;
}

// Runs only in the forked child. The inner block destroys the dispatcher while the store and
// results it points to still exist, and _exit then ends the process without returning into the
// parent's checks or running the exit handlers copied by the fork.
[[noreturn]] void runAndExit(const fs::path& root, const fs::path& hashes, const std::vector<std::string>& files)
{
    TThreadsafeInifile store(hashes.string(), itInifile);
    RunResults results;
    auto context = std::make_shared<RunContext>();
    context->folderText = root.string() + "/";
    context->hashStore = &store;
    context->results = &results;
    Workers workers;
    workers.OptimizeTexture = TextureWorker();
    {
        TThreadFileLog dispatcher(2, context, workers);
        for (const auto& f : files)
            dispatcher.AddJob(f, "");
        while (dispatcher.Queue().pending() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::_exit(0);
}

TEST(TextureKill, EveryTextureIsOldOrComplete)
{
    const fs::path root = fs::temp_directory_path() / ("qrvl-texkill-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path hashes = root / "hashes.ini";
    std::vector<std::string> files;
    std::vector<std::string> originals;
    for (int i = 0; i < 48; ++i) {
        // The layout repeats every 3 files and the last field every 2, so all six combinations
        // occur, 8 times each in 48 files. File 1 is A8R8G8B8 with 255, file 4 the same layout
        // with 7.
        const Layout layout = i % 3 == 0 ? Layout::R8G8B8 : i % 3 == 1 ? Layout::A8R8G8B8 : Layout::R5G6B5;
        originals.push_back(makeDds({ layout, 512, 256, std::uint8_t(i % 2 ? 255 : 7) }));
        files.push_back((root / "Data" / "textures" / ("t" + std::to_string(i) + ".dds")).string());
        writeFile(files.back(), originals.back());
    }

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        runAndExit(root, hashes, files);

    // Kill it once a few files are done, while others are being written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline only keeps a stalled child from hanging the test: the kill still follows, and
    // the check for six recorded digests then fails.
    while (countEntries(hashes) < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(child, SIGKILL);
    // Once the child is reaped nothing writes to these files any more, so the reads below see
    // their final state.
    int status = 0;
    ::waitpid(child, &status, 0);

    int reencoded = 0;
    int untouched = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string now = readFile(files[i]);
        if (now == originals[i]) {
            ++untouched;
            continue;
        }
        ++reencoded;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(now.data());
        auto loaded = dds::load({ bytes, now.size() });
        ASSERT_TRUE(loaded.ok()) << files[i] << ": " << loaded.error().message;
        EXPECT_EQ(loaded.value().mipCount, dds::fullMipCount(512, 256)) << files[i];
    }
    EXPECT_GT(reencoded, 0);
    // Recorded rather than checked, because a fast child may have finished every texture before
    // the signal arrived.
    RecordProperty("untouched", untouched);

    TThreadsafeInifile store(hashes.string(), itInifile);
    RunContext context;
    // The same folder text as in the child, so that both sides hand HashKeyFor the same input.
    context.folderText = root.string() + "/";
    int recorded = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A texture without a digest is allowed, but a digest that is present must match the file
        // as it is now. One stored ahead of its file would fail here.
        const std::string digest = store.ReadString("MD5", HashKeyFor(context, files[i], ""), "NOHASH");
        if (digest == "NOHASH")
            continue;
        ++recorded;
        EXPECT_EQ(digest, StreamMD5Hex(readFile(files[i]))) << files[i];
    }
    EXPECT_GE(recorded, 6);
    fs::remove_all(root);
}

} // namespace
} // namespace qrvl
