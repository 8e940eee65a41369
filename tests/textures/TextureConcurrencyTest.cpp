// Several pool threads running the texture worker at once over one run: every file gets
// exactly one row and one digest, and the totals add up. Written files are put in place by
// the dispatcher's committer; a stop still leaves every file whole and its digest true.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <unistd.h>

#include "DdsFixtures.h"
#include "app/ThreadsafeInifile.h"
#include "hashes/HashStore.h"
#include "results/RunResults.h"
#include "run/FileDispatcher.h"
#include "textures/TextureWorker.h"
#include "work/Workers.h"

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using namespace qrvl::testing_dds;

// A DDS run's store, rows and context over root, with the program's texture worker.
struct TextureRun {
    // The context stores the addresses of store and results, which are members of this object, so
    // a TextureRun has to outlive any dispatcher that was given its context. Both tests close the
    // dispatcher's block before run goes out of scope.
    explicit TextureRun(const fs::path& root) : store((root / "hashes.ini").string(), itInifile)
    {
        results.resetForRun(GridId::Dds);
        // The trailing "/" is part of the value: HashKeyFor later gets this context together with
        // the full path of a file.
        context->folderText = root.string() + "/";
        context->hashStore = &store;
        context->results = &results;
        workers.OptimizeTexture = TextureWorker();
    }
    TThreadsafeInifile store;
    RunResults results;
    std::shared_ptr<RunContext> context = std::make_shared<RunContext>();
    Workers workers;
};

TEST(TextureConcurrency, ThreadsShareOneRunWithoutLosingAnything)
{
    const fs::path root = fs::temp_directory_path() / ("qrvl-texconc-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left; a failed ASSERT returns
    // before the clean-up at the end.
    fs::remove_all(root);
    std::vector<std::string> files;
    std::int64_t before = 0;
    for (int i = 0; i < 24; ++i) {
        // Odd i gives R8G8B8, even i A8R8G8B8, and the last value is 9 when i divides by 4. The 24
        // files are therefore 12 of 24 bits, 6 of 32 bits with 9 and 6 of 32 bits with 255.
        const Layout layout = i % 2 ? Layout::R8G8B8 : Layout::A8R8G8B8;
        const std::string data = makeDds({ layout, 32, 16, std::uint8_t(i % 4 ? 255 : 9) });
        files.push_back((root / "Data" / "textures" / (std::to_string(i) + ".dds")).string());
        writeFile(files.back(), data);
        before += std::int64_t(data.size());
    }

    TextureRun run(root);
    auto& [store, results, context, workers] = run;
    // Atomic because the pool threads call the trace at the same time.
    std::atomic<int> lines { 0 };
    context->trace = [&](std::string_view) { lines.fetch_add(1); };
    {
        // The block destroys the dispatcher before the rows, files and digests are read below.
        TThreadFileLog dispatcher(4, context, workers, 4);
        for (const auto& f : files)
            dispatcher.AddJob(f, "");
        while (dispatcher.Queue().pending() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ASSERT_EQ(results.resultRowCount(GridId::Dds), int(files.size()));
    std::set<std::string> names;
    for (const ResultRow& row : results.rows(GridId::Dds))
        names.insert(row.name);
    // Together with the row count this rules out duplicates: 24 rows with one file listed twice
    // would leave 23 names.
    EXPECT_EQ(names.size(), files.size());
    std::int64_t after = 0;
    for (const auto& f : files) {
        const std::string now = readFile(f);
        after += std::int64_t(now.size());
        // The digest must match the bytes on disk now, after the rewrite. A file without an entry
        // reads back as kNoHash, the default passed here.
        EXPECT_EQ(store.ReadString(kHashSection, HashKeyFor(*context, f, ""), kNoHash), StreamMD5Hex(now)) << f;
    }
    EXPECT_EQ(results.total(Total::BytesBefore), before);
    EXPECT_EQ(results.total(Total::BytesAfter), after);
    EXPECT_EQ(lines.load(), 2 * int(files.size())); // "> path" and "Processed" each
    fs::remove_all(root);
}

TEST(TextureConcurrency, StopLeavesEveryFileWholeAndEveryDigestTrue)
{
    const fs::path root = fs::temp_directory_path() / ("qrvl-texstop-" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::vector<std::string> files, originals;
    for (int i = 0; i < 40; ++i) {
        originals.push_back(makeDds({ Layout::A8R8G8B8, 64, 64, 255 }));
        files.push_back((root / "Data" / "textures" / (std::to_string(i) + ".dds")).string());
        writeFile(files.back(), originals.back());
    }
    TextureRun run(root);
    auto& [store, results, context, workers] = run;
    int finished = 0;
    {
        TThreadFileLog dispatcher(2, context, workers, 2);
        for (const auto& f : files)
            dispatcher.AddJob(f, "");
        // Gives some jobs time to begin. How many finish depends on the machine, so the checks
        // below compare against finishedJobs() and hold for any number from 0 to 40.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Jobs in hand finish and their files go into place before this returns.
        dispatcher.Shutdown();
        finished = dispatcher.finishedJobs();
    }
    int digests = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string now = readFile(files[i]);
        const std::string recorded = store.ReadString(kHashSection, HashKeyFor(*context, files[i], ""), kNoHash);
        if (recorded == kNoHash)
            EXPECT_EQ(now, originals[i]) << files[i] << " has no digest, so it must be untouched";
        else {
            EXPECT_EQ(recorded, StreamMD5Hex(now)) << files[i];
            // A digest alone is not enough: the content must have changed too, since each of these
            // textures is one the worker converts.
            EXPECT_NE(now, originals[i]) << files[i];
            ++digests;
        }
    }
    EXPECT_EQ(digests, finished);
    EXPECT_EQ(results.resultRowCount(GridId::Dds), finished);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "Data" / "textures"), fs::directory_iterator()),
        std::ptrdiff_t(files.size()))
        << "no temporary file may stay behind";
    fs::remove_all(root);
}

} // namespace
} // namespace qrvl
