// An undo killed at random moments: every file must be the run's output or its original,
// never a mix, and a later undo must finish the job.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/ThreadsafeInifile.h"
#include "backups/KeptOriginals.h"
#include "common/AtomicFile.h"
#include "hashes/HashStore.h"
#include "support/TempFolder.h"

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempFolder;

TEST(UndoKill, EveryFileIsOldOrRestored)
{
    TempFolder tmp;
    const std::string data = tmp.slashed() + "data/";
    fs::create_directories(tmp / "Data/textures");
    std::vector<std::string> files, originals, outputs;
    KeptOriginals kept(data);
    for (int i = 0; i < 120; ++i) {
        files.push_back((tmp / "Data/textures" / ("t" + std::to_string(i) + ".dds")).string());
        originals.push_back(std::string(48 * 1024 + i, char('a' + i % 26)));
        outputs.push_back(std::string(16 * 1024 + i, char('A' + i % 26)));
        ASSERT_TRUE(writeFileAtomically(files[i], std::string_view(originals[i])).ok);
        // Half linked, half copied: both ways back are killed.
        const auto result = kept.keep("textures\\t" + std::to_string(i) + ".dds", files[i],
            StreamMD5Hex(originals[i]), StreamMD5Hex(outputs[i]), false, i % 2 == 0);
        ASSERT_TRUE(result.ok);
        ASSERT_EQ(replaceKept(result, files[i], outputs[i]), "");
    }

    const unsigned seed = std::random_device {}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 6; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TThreadsafeInifile store(data + "hashes.ini", itInifile);
            undoKeptRun(data, kept.runId(), &store);
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string now = readText(files[i]);
            ASSERT_TRUE(now == originals[i] || now == outputs[i]) << files[i] << " after round " << round;
        }
    }

    TThreadsafeInifile store(data + "hashes.ini", itInifile);
    const UndoReport report = undoKeptRun(data, kept.runId(), &store);
    EXPECT_EQ(report.restored.size(), files.size());
    EXPECT_TRUE(report.notRestored.empty());
    for (std::size_t i = 0; i < files.size(); ++i)
        ASSERT_EQ(readText(files[i]), originals[i]) << files[i];
    // No stray link names of an interrupted restore are left beside the files that matter.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(tmp / "Data/textures"))
        entries += e.path().filename().string().starts_with("t");
    EXPECT_EQ(entries, int(files.size()));
}

} // namespace
} // namespace qrvl
