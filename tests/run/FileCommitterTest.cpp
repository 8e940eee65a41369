// The committer puts written files in place off the writing thread: a file is told done
// only once it is in place, a failure or a refused check is told with its reason and
// leaves nothing behind, and files still queued when it is destroyed are put in place first.

#include "work/FileCommitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/Waits.h"

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using test::Countdown;

fs::path makeTempFolder()
{
    std::string pattern = (fs::temp_directory_path() / "qrvl-commit-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
}

std::unique_ptr<TempFileBeside> written(const fs::path& target, const std::string& content)
{
    auto file = std::make_unique<TempFileBeside>(target);
    EXPECT_TRUE(file->valid());
    EXPECT_TRUE(file->write(std::span<const char>(content.data(), content.size())));
    return file;
}

std::string contentOf(const fs::path& path)
{
    std::string out;
    readWholeFile(path, out);
    return out;
}

std::size_t entriesIn(const fs::path& folder)
{
    return std::size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(FileCommitter, TellsEachFileOnceItIsInPlaceAndPutsQueuedOnesInPlaceBeforeItGoes)
{
    // One flush thread, and several (the files' flushes side by side): the same outcome,
    // and each writer's files told in the order it submitted them.
    for (const int flushThreads : { 1, 4 }) {
        SCOPED_TRACE(std::to_string(flushThreads) + " flush threads");
        const fs::path root = makeTempFolder();
        fs::create_directories(root / "a");
        fs::create_directories(root / "b");
        constexpr int kPerThread = 40;
        std::atomic<int> told { 0 }, inPlaceWhenTold { 0 };
        std::vector<int> order[2];
        {
            // A short queue, so that the writers also wait for room.
            FileCommitter committer(flushThreads == 1 ? 3 : 8, flushThreads);
            auto writer = [&](const char* folder) {
                for (int i = 0; i < kPerThread; ++i) {
                    const fs::path target = root / folder / (std::to_string(i) + ".dds");
                    std::ofstream(target) << "old";
                    const std::string content = std::string(folder) + " new " + std::to_string(i);
                    committer.submit(written(target, content), [&, target, content, folder, i](const WriteResult& result) {
                        EXPECT_TRUE(result.ok) << result.error;
                        if (contentOf(target) == content)
                            inPlaceWhenTold.fetch_add(1);
                        order[folder[0] - 'a'].push_back(i); // told on the committer's one thread
                        told.fetch_add(1);
                    });
                }
            };
            std::thread other(writer, "b");
            writer("a");
            other.join();
        } // destroyed with files still queued
        EXPECT_EQ(told.load(), 2 * kPerThread);
        EXPECT_EQ(inPlaceWhenTold.load(), 2 * kPerThread);
        for (const auto& told : order) {
            ASSERT_EQ(told.size(), std::size_t(kPerThread));
            for (int i = 0; i < kPerThread; ++i)
                EXPECT_EQ(told[std::size_t(i)], i);
        }
        EXPECT_EQ(entriesIn(root / "a"), std::size_t(kPerThread)) << "no temporary file may stay behind";
        EXPECT_EQ(entriesIn(root / "b"), std::size_t(kPerThread));
        fs::remove_all(root);
    }
}

TEST(FileCommitter, HurriedFilesGoWithoutGatheringForMore)
{
    // A gather no test outlasts: only hurry can send the file before the committer goes.
    const fs::path root = makeTempFolder();
    const fs::path target = root / "a.dds";
    Countdown told;
    {
        FileCommitter committer(32, 2, std::chrono::hours(1));
        committer.submit(written(target, "new"), [&](const WriteResult& result) {
            EXPECT_TRUE(result.ok) << result.error;
            told.countDown();
        });
        committer.hurry();
        EXPECT_TRUE(told.wait("the hurried file told"));
        EXPECT_EQ(contentOf(target), "new");
    }
    fs::remove_all(root);
}

TEST(FileCommitter, FailureIsToldWithItsReasonAndLeavesTheTargetAndNoTemporary)
{
    // A non-empty folder in the target's place makes the rename fail for every user.
    const fs::path root = makeTempFolder();
    const fs::path target = root / "a.dds";
    fs::create_directory(target);
    std::ofstream(target / "inside") << "keep me";
    WriteResult told;
    bool called = false;
    {
        FileCommitter committer;
        committer.submit(written(target, "lost"), [&](const WriteResult& result) {
            told = result;
            called = true;
        });
        committer.drain();
        EXPECT_TRUE(called) << "drain returns once every queued file is told";
    }
    EXPECT_FALSE(told.ok);
    EXPECT_NE(told.error.find(target.string()), std::string::npos) << told.error;
    EXPECT_EQ(contentOf(target / "inside"), "keep me");
    EXPECT_EQ(entriesIn(root), 1u);
    fs::remove_all(root);
}

TEST(FileCommitter, RefusedCheckLeavesTheTargetAndNoTemporary)
{
    // The check runs just before the rename: a file changed meanwhile is left as it is.
    const fs::path root = makeTempFolder();
    const fs::path target = root / "a.dds";
    std::ofstream(target) << "changed by someone else";
    WriteResult told;
    {
        FileCommitter committer;
        committer.submit(
            written(target, "ours"), [&](const WriteResult& result) { told = result; },
            [] { return std::string("changed while it was being optimized"); });
    }
    EXPECT_FALSE(told.ok);
    EXPECT_EQ(told.error, "changed while it was being optimized");
    EXPECT_EQ(contentOf(target), "changed by someone else");
    EXPECT_EQ(entriesIn(root), 1u);
    fs::remove_all(root);
}

} // namespace
} // namespace qrvl
