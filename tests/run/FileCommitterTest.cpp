// The committer puts written files in place off the writing thread: a file is told done
// only once it is in place and a flush of its folder begun after its rename has ended, a
// failure or a refused check is told with its reason and leaves nothing behind, renames go
// on while a folder flush waits, and files still queued when it is destroyed are put in
// place first.

#include "work/FileCommitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/OpenFiles.h"
#include "support/Waits.h"

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using test::Countdown;
using test::removedFilesHeldOpenUnder;
using test::waitUntil;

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


TEST(FileCommitter, TellsAFileOnlyAfterAFolderFlushBegunOnceItWasInPlace)
{
    // The folder flush is watched: what it finds in place when it begins is durable once it
    // ends, and only that may be told. Two writers over two folders, with room for few.
    for (const int flushThreads : { 1, 4 }) {
        SCOPED_TRACE(std::to_string(flushThreads) + " flush threads");
        const fs::path root = makeTempFolder();
        constexpr int kPerFolder = 30;
        const auto targetOf = [&](char folder, int i) { return root / std::string(1, folder) / (std::to_string(i) + ".dds"); };
        const auto contentFor = [](char folder, int i) { return std::string(1, folder) + " new " + std::to_string(i); };
        for (const char folder : { 'a', 'b' }) {
            fs::create_directories(root / std::string(1, folder));
            for (int i = 0; i < kPerFolder; ++i)
                std::ofstream(targetOf(folder, i)) << "old";
        }
        std::mutex lock;
        std::set<fs::path> durable; // in place when a flush of its folder began, which has ended
        std::atomic<int> toldDurable { 0 }, told { 0 };
        const auto watchedFlush = [&](const fs::path& folder) {
            std::vector<fs::path> inPlace;
            const char name = folder.filename().string()[0];
            for (int i = 0; i < kPerFolder; ++i)
                if (contentOf(targetOf(name, i)) == contentFor(name, i))
                    inPlace.push_back(targetOf(name, i));
            syncFolder(folder);
            std::lock_guard guard(lock);
            durable.insert(inPlace.begin(), inPlace.end());
        };
        {
            FileCommitter committer(6, flushThreads, std::chrono::milliseconds(10), watchedFlush);
            const auto writer = [&](char folder) {
                for (int i = 0; i < kPerFolder; ++i) {
                    const fs::path target = targetOf(folder, i);
                    committer.submit(written(target, contentFor(folder, i)), [&, target](const WriteResult& result) {
                        EXPECT_TRUE(result.ok) << result.error;
                        std::lock_guard guard(lock);
                        if (durable.count(target))
                            toldDurable.fetch_add(1);
                        told.fetch_add(1);
                    });
                }
            };
            std::thread other(writer, 'b');
            writer('a');
            other.join();
        }
        EXPECT_EQ(told.load(), 2 * kPerFolder);
        EXPECT_EQ(toldDurable.load(), 2 * kPerFolder);
        EXPECT_EQ(removedFilesHeldOpenUnder(root), 0) << "every replaced file is let go";
        fs::remove_all(root);
    }
}

TEST(FileCommitter, RenamesGoOnWhileAFolderFlushWaits)
{
    // The first folder flush waits until the test lets it end; the next file is put in
    // place meanwhile but told, after the first, only once its own folder is flushed.
    const fs::path root = makeTempFolder();
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    const fs::path first = root / "a" / "x.dds", second = root / "b" / "y.dds";
    std::ofstream(first) << "old";
    std::ofstream(second) << "old";
    Countdown flushBegun, flushMayEnd, bothTold(2);
    std::mutex lock;
    std::vector<std::string> events;
    const auto note = [&](std::string event) {
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
    };
    const auto heldFlush = [&](const fs::path& folder) {
        const bool isFirst = !flushBegun.isOpen();
        flushBegun.countDown();
        if (isFirst)
            flushMayEnd.wait("the test lets the first flush end");
        syncFolder(folder);
        note("flushed " + folder.filename().string());
    };
    {
        FileCommitter committer(32, 2, std::chrono::hours(1), heldFlush);
        const auto tell = [&](const char* name) {
            return [&, name](const WriteResult& result) {
                EXPECT_TRUE(result.ok) << result.error;
                note(std::string("told ") + name);
                bothTold.countDown();
            };
        };
        committer.submit(written(first, "new x"), tell("x"));
        committer.hurry();
        ASSERT_TRUE(flushBegun.wait("the first folder flush"));
        committer.submit(written(second, "new y"), tell("y"));
        committer.hurry();
        EXPECT_TRUE(waitUntil([&] { return contentOf(second) == "new y"; }, "the second file in place"));
        {
            std::lock_guard guard(lock);
            EXPECT_TRUE(events.empty()) << "nothing is told while the first flush waits";
        }
        flushMayEnd.countDown();
        ASSERT_TRUE(bothTold.wait("both files told"));
    }
    EXPECT_EQ(events, (std::vector<std::string> { "flushed a", "told x", "flushed b", "told y" }));
    fs::remove_all(root);
}

TEST(FileCommitter, ASlowFolderFlushHoldsBackTheRenamesInsteadOfTheirDescriptorsPilingUp)
{
    // While the first folder flush waits, renamed files stay untold and each keeps its
    // descriptors; past a bound the renamer waits too, and then the submitter, so a slow
    // disk cannot run a long run out of descriptors.
    const fs::path root = makeTempFolder();
    constexpr int kFiles = 1000; // two descriptors each would pass the usual limit of 1024
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(root / (std::to_string(i) + ".dds")) << "old";
    Countdown flushBegun, flushMayEnd, allTold(kFiles);
    const auto heldFlush = [&](const fs::path& folder) {
        flushBegun.countDown();
        flushMayEnd.wait("the test lets the flushes end");
        syncFolder(folder);
    };
    std::atomic<int> submitted { 0 };
    {
        FileCommitter committer(32, 2, std::chrono::milliseconds(0), heldFlush);
        std::thread submitter([&] {
            for (int i = 0; i < kFiles; ++i) {
                committer.submit(written(root / (std::to_string(i) + ".dds"), "new"),
                    [&](const WriteResult& result) {
                        EXPECT_TRUE(result.ok) << result.error;
                        allTold.countDown();
                    });
                submitted.fetch_add(1);
            }
        });
        EXPECT_TRUE(flushBegun.wait("the first folder flush"));
        // Without the bound every file would be renamed and submitted while the flush waits;
        // this wait can only hide the fault on a very slow machine, never fail a sound one.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_LT(submitted.load(), 400);
        EXPECT_LT(removedFilesHeldOpenUnder(root), 400);
        flushMayEnd.countDown();
        submitter.join();
        ASSERT_TRUE(allTold.wait("every file told"));
    }
    for (int i = 0; i < kFiles; i += 97)
        EXPECT_EQ(contentOf(root / (std::to_string(i) + ".dds")), "new");
    fs::remove_all(root);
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
