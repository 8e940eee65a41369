// The real mesh tool in batch mode: each answer accounts for what the file holds after it,
// so that the run records the mesh without reading it again.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

#include "app/FingerprintStore.h"
#include "app/ThreadsafeInifile.h"
#include "hashes/HashStore.h"
#include "meshes/MeshWorker.h"
#include "platform/Process.h"
#include "results/RunResults.h"
#include "run/FileDispatcher.h"
#include "support/TempFolder.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using qrvl::test::readText;
using qrvl::test::TempFolder;

const fs::path kTool = fs::path(QRVL_PROGRAM_DIR) / "tools" / "nifskope" / "NifSkope";
const fs::path kMeshes = fs::path(QRVL_TESTDATA_DIR) / "nif";

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        parts.push_back(part);
    return parts;
}

std::int64_t ns(const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

TEST(MeshBatchTool, AnswersGiveTheDigestSizeAndForAnUntouchedMeshItsStatus)
{
    TempFolder root;
    const char* const names[] = { "le_pynifly_Cube.nif", "le_nifly_RootNonZero.nif", "se_nifly_Corrupted.nif" };
    std::string input;
    for (const char* name : names) {
        fs::copy_file(kMeshes / name, root / name);
        fs::permissions(root / name, fs::perms::owner_write, fs::perm_options::add);
        input += (root / name).string() + "\n";
    }
    qrvl::platform::ProcessOptions options;
    options.program = kTool;
    options.args = { "qrvl_thread", "--batch" };
    options.pipes = true;
    // File times may be finer than the coarse clock (multigrain time stamps), so the read's
    // clock is bounded by the clock around the run, not by the file's change time.
    timespec sent {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &sent);
    auto tool = qrvl::platform::Process::start(options);
    ASSERT_EQ(::send(tool.channel(), input.data(), input.size(), MSG_NOSIGNAL), ssize_t(input.size()));
    tool.closeInput();
    std::string output;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(tool.channel(), chunk, sizeof chunk, 0)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0);
        output.append(chunk, std::size_t(n));
    }
    ASSERT_TRUE(tool.waitFor(std::chrono::seconds(10)));
    EXPECT_EQ(tool.exitCode(), 0);
    const auto lines = split(output, '\n');
    ASSERT_EQ(lines.size(), 3u) << output;

    // Optimized: the digest and size of the new file, no status (it is not the one read).
    const auto cube = split(lines[0], '\t');
    const std::string cubeNow = readText(root / names[0]);
    ASSERT_EQ(cube.size(), 4u) << lines[0];
    EXPECT_EQ(cube[0], "0");
    EXPECT_NE(cubeNow, readText(kMeshes / names[0]));
    EXPECT_EQ(cube[2], qrvl::StreamMD5Hex(cubeNow));
    EXPECT_EQ(cube[3], std::to_string(cubeNow.size()));

    // Nothing to gain: the digest of the file as read, and its status then.
    const auto kept = split(lines[1], '\t');
    ASSERT_EQ(kept.size(), 9u) << lines[1];
    EXPECT_EQ(kept[0], "3");
    const std::string keptNow = readText(root / names[1]);
    EXPECT_EQ(keptNow, readText(kMeshes / names[1]));
    EXPECT_EQ(kept[2], qrvl::StreamMD5Hex(keptNow));
    EXPECT_EQ(kept[3], std::to_string(keptNow.size()));
    struct stat st {};
    ASSERT_EQ(::stat((root / names[1]).c_str(), &st), 0);
    EXPECT_EQ(kept[4], std::to_string(ns(st.st_mtim)));
    EXPECT_EQ(kept[5], std::to_string(ns(st.st_ctim)));
    EXPECT_EQ(kept[6], std::to_string(st.st_dev));
    EXPECT_EQ(kept[7], std::to_string(st.st_ino));
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::int64_t clock = std::stoll(kept[8]);
    EXPECT_GE(clock, ns(sent));
    EXPECT_LE(clock, ns(now));

    // A failure accounts for nothing.
    const auto damaged = split(lines[2], '\t');
    ASSERT_EQ(damaged.size(), 2u) << lines[2];
    EXPECT_EQ(damaged[0], "4");
}

// A run of the real tool on two threads: every mesh it optimized or left is recorded with
// the digest of the file as it is now, without the worker reading a single mesh, and every
// job counts off only once recorded; a second run finds them all recorded.
TEST(MeshBatchTool, RunRecordsEveryMeshFromTheToolsAnswers)
{
    TempFolder root;
    const fs::path meshes = root / "Skyrim" / "Data" / "meshes";
    fs::create_directories(meshes);
    std::vector<std::string> files;
    for (int copy = 0; copy < 3; ++copy)
        for (const auto& e : fs::directory_iterator(kMeshes)) {
            const fs::path target = meshes / std::to_string(copy) / e.path().filename();
            fs::create_directories(target.parent_path());
            fs::copy_file(e.path(), target);
            fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
            files.push_back(target.string());
        }
    qrvl::TThreadsafeInifile store((root / "hashes.ini").string(), qrvl::itInifile);
    store.groupFlushes(std::chrono::seconds(1));
    auto fingerprints = std::make_unique<qrvl::FingerprintStore>((root / "fingerprints.txt").string());
    qrvl::RunResults results;
    std::atomic<std::uint64_t> reads { 0 };
    const auto runOnce = [&] {
        auto context = std::make_shared<qrvl::RunContext>();
        context->kind = qrvl::RunKind::Nif;
        context->folderText = (root / "Skyrim").string() + "/";
        context->programFolder = std::string(QRVL_PROGRAM_DIR) + "/";
        context->hashStore = &store;
        context->fingerprints = fingerprints.get();
        context->contentReads = &reads;
        context->results = &results;
        results.resetForRun(qrvl::GridId::Nif);
        qrvl::Workers workers;
        workers.OptimizeMesh = qrvl::MeshWorker();
        qrvl::TThreadFileLog dispatcher(2, context, workers);
        std::mutex lock;
        std::condition_variable drained;
        dispatcher.setOnDrained([&] {
            std::lock_guard hold(lock);
            drained.notify_all();
        });
        for (const auto& f : files)
            dispatcher.AddJob(f, "");
        std::unique_lock hold(lock);
        while (dispatcher.Queue().pending() > 0)
            drained.wait_for(hold, std::chrono::milliseconds(50));
        // Counted off: each mesh is recorded already, before the threads end.
        std::map<std::string, std::string> failed;
        for (const auto& f : results.failedFiles())
            failed[f.path] = f.reason;
        for (const auto& f : files) {
            const std::string key = "meshes\\" + fs::relative(f, meshes).string();
            std::string k = key;
            for (char& c : k)
                if (c == '/')
                    c = '\\';
            SCOPED_TRACE(f);
            if (failed.count(f))
                EXPECT_EQ(store.ReadString(qrvl::kHashSection, k, qrvl::kNoHash), qrvl::kNoHash);
            else
                EXPECT_EQ(store.ReadString(qrvl::kHashSection, k, qrvl::kNoHash), qrvl::StreamMD5Hex(readText(f)));
        }
        return failed.size();
    };
    const std::size_t failedFirst = runOnce();
    EXPECT_EQ(reads.load(), 0u) << "the worker read meshes the tool accounted for";
    EXPECT_EQ(failedFirst, 3u * 4u); // the damaged mesh and those of other games, in each copy
    EXPECT_EQ(results.resultRowCount(qrvl::GridId::Nif), 3 * 4);

    // Again: only the named meshes go to the tool; the others are skipped, by fingerprint or
    // by their digest (what the tool wrote is read once to be digested and fingerprinted).
    reads = 0;
    EXPECT_EQ(runOnce(), failedFirst);
    EXPECT_EQ(results.resultRowCount(qrvl::GridId::Nif), 0);
    EXPECT_LE(reads.load(), files.size() - failedFirst);
}

} // namespace
