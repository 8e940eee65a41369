// Textures deployed as hard links (the staging copy and the game's copy are one file),
// and a run killed at random moments: after each kill and the next start every file is
// old or completely new, both names of a file show the same bytes, and no temporary file
// of ours is left.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "DdsFixtures.h"
#include "app/Folders.h"
#include "imaging/Dds.h"
#include "results/RunResults.h"
#include "run/FileDispatcher.h"
#include "textures/TextureWorker.h"

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using namespace qrvl::testing_dds;

constexpr int kTextures = 6;
constexpr int kKills = 20;
// Large enough to have a long mip chain, while makeDds writes the top level alone. That difference
// is what tells a new file from an old one.
constexpr std::uint32_t kSide = 256;

// Runs the texture worker over the listed files with two threads and returns when no job is
// active. Without rows the results go to a local object that is dropped at the end.
void runOver(const fs::path& root, const std::vector<std::string>& files, RunResults* rows = nullptr)
{
    // Declared before the dispatcher so that it outlives it, since the context holds a plain
    // pointer to the results.
    RunResults own;
    RunResults& results = rows ? *rows : own;
    auto context = std::make_shared<RunContext>();
    context->folderText = root.string() + "/";
    context->results = &results;
    Workers workers;
    workers.OptimizeTexture = TextureWorker();
    TThreadFileLog dispatcher(2, context, workers);
    for (const auto& f : files)
        dispatcher.AddJob(f, "");
    while (dispatcher.Queue().ThreadsActive.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The game's copies, as the run lists them (which also settles what a kill left).
std::vector<std::string> listDeployed(const fs::path& root)
{
    // Looks below Data/textures alone, so the staging copies are reached through their deployed
    // names and not listed a second time. Callers also use it for its clean-up and ignore the
    // list.
    std::vector<std::string> list;
    FindFiles((root / "Data" / "textures").string(), "*.dds", true, list);
    return list;
}

struct Leftovers {
    int tmp = 0;
    int put = 0;
};

// Walks the whole root, staging included, because a temporary file may lie beside either name of a
// texture. The iterator does not descend into linked folders, so nothing is counted twice through
// a link.
Leftovers countOurs(const fs::path& root)
{
    Leftovers n;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        n.tmp += name.find(".qrvl-tmp-") != std::string::npos;
        n.put += name.find(".qrvl-put-") != std::string::npos;
    }
    return n;
}

// Three things must hold: the file loads, has its full mip chain and is DXT1. An original from
// makeDds fails this with its one level and A8R8G8B8 pixels, so the check can't mistake old for
// new.
bool isCompleteNewTexture(const std::string& bytes)
{
    auto loaded = dds::load({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return loaded.ok() && loaded.value().mipCount == dds::fullMipCount(kSide, kSide) &&
           dds::formatName(loaded.value().images.front().format) == std::string_view("DXT1");
}

TEST(LinkedMods, FolderLinksAndHardLinksAreOptimizedWhereTheyLive)
{
    const fs::path root = fs::temp_directory_path() / ("qrvl-linkedmods-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Alpha 255 makes the texture fully opaque, for which the tests expect DXT1.
    const std::string original = makeDds({Layout::A8R8G8B8, kSide, kSide, 255});
    // A mod deployed as a link to its staging folder, one as hard links to its files.
    writeFile(root / "staging" / "FolderMod" / "armor" / "a.dds", original);
    writeFile(root / "staging" / "HardMod" / "b.dds", original);
    fs::create_directories(root / "Data" / "textures" / "hard");
    fs::create_directory_symlink(root / "staging" / "FolderMod", root / "Data" / "textures" / "foldermod");
    fs::create_hard_link(root / "staging" / "HardMod" / "b.dds", root / "Data" / "textures" / "hard" / "b.dds");
    ::chown((root / "staging" / "HardMod" / "b.dds").c_str(), 4321, 4321);
    ::chmod((root / "staging" / "HardMod" / "b.dds").c_str(), 0604);

    const std::vector<std::string> files = listDeployed(root);
    // One file seen through the folder link and one through its hard link.
    ASSERT_EQ(files.size(), 2u);
    RunResults results;
    runOver(root, files, &results);

    // Read through the staging path, to show that the result reached the real file and not just
    // the deployed name.
    EXPECT_TRUE(isCompleteNewTexture(readFile(root / "staging" / "FolderMod" / "armor" / "a.dds")));
    EXPECT_TRUE(isCompleteNewTexture(readFile(root / "staging" / "HardMod" / "b.dds")));
    // The link must still be a link, not a real folder put in its place.
    EXPECT_TRUE(fs::is_symlink(root / "Data" / "textures" / "foldermod"));
    // Replacing one name by a rename would break the pair and leave a count of 1 here.
    EXPECT_EQ(fs::hard_link_count(root / "Data" / "textures" / "hard" / "b.dds"), 2u);
    struct stat st {};
    ASSERT_EQ(::stat((root / "Data" / "textures" / "hard" / "b.dds").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. 0604 is unusual enough that a
    // file created with default rights would not match by chance.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // Changing the owner to a foreign id needs root, so for other users the chown above has no
    // effect and there is nothing to compare.
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    // The row of the linked file says where it really lives; the hard link needs no note.
    std::vector<std::string> names;
    // Result rows start at 1, so row 0 is skipped.
    for (int row = 1; row < results.rowCount(GridId::Dds); ++row)
        names.push_back(results.row(GridId::Dds, row).name);
    ASSERT_EQ(names.size(), 2u);
    const std::string real = fs::canonical(root / "staging" / "FolderMod" / "armor" / "a.dds").string();
    // One name must contain the deployed folder and end with the resolved staging path. The next
    // check finds the arrow once in all names, so the hard link has none.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const std::string& n) {
        return n.find("foldermod") != std::string::npos && n.ends_with(" -> " + real);
    }), 1);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find(" -> ") != std::string::npos; }), 1);
    fs::remove_all(root);
}

TEST(HardLinkKill, EveryLinkAgreesAndNothingIsLeftAfterKillsAtRandomMoments)
{
    const fs::path root = fs::temp_directory_path() / ("qrvl-hardkill-" + std::to_string(::getpid()));
    std::vector<std::string> originals;
    for (int i = 0; i < kTextures; ++i)
        originals.push_back(makeDds({Layout::A8R8G8B8, kSide, kSide, 255}));
    // Puts back the starting state: everything under root is deleted, the originals are written to
    // staging, and each is linked into the game folder. Without it a later round would begin with
    // files that are already optimized.
    auto deploy = [&] {
        fs::remove_all(root);
        for (int i = 0; i < kTextures; ++i) {
            const fs::path staging = root / "staging" / "Mod" / ("t" + std::to_string(i) + ".dds");
            writeFile(staging, originals[std::size_t(i)]);
            const fs::path deployed = root / "Data" / "textures" / "mod" / ("t" + std::to_string(i) + ".dds");
            fs::create_directories(deployed.parent_path());
            fs::create_hard_link(staging, deployed);
        }
    };

    // One whole run first: how long the window for a kill is.
    deploy();
    // The time covers the listing as well as the run, while the child below does the run alone.
    // Some kills can therefore land after the child has finished, which is a valid outcome too.
    const auto started = std::chrono::steady_clock::now();
    runOver(root, listDeployed(root));
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    for (int i = 0; i < kTextures; ++i)
        ASSERT_TRUE(isCompleteNewTexture(readFile(root / "staging" / "Mod" / ("t" + std::to_string(i) + ".dds"))));

    std::mt19937 random(std::random_device{}());
    // Spreads the kills from the very start, where files are likely still old, to the end, where
    // they may all be new.
    std::uniform_int_distribution<long> moment(0, static_cast<long>(whole.count()));
    int oldFiles = 0, newFiles = 0, killsWithTmp = 0, killsWithPut = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        deploy();
        // Listed by the parent before the fork, so the child spends its time on the run itself.
        const std::vector<std::string> files = listDeployed(root);
        ASSERT_EQ(files.size(), std::size_t(kTextures));
        // Fork copies the calling thread alone. The child starts pool threads of its own inside
        // runOver.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child ends through _exit, so it neither goes on with the test loop nor runs the
            // exit handlers and stream flushes that belong to the parent.
            runOver(root, files);
            ::_exit(0);
        }
        // If the child is already done by then, it has not been waited for yet, so its process id
        // is still taken and the signal can't hit another process.
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(child, SIGKILL);
        // The wait also makes sure the child is gone before the files are counted and compared.
        int status = 0;
        ::waitpid(child, &status, 0);

        // Recorded for the report and not checked, since what a kill leaves depends on its moment.
        const Leftovers left = countOurs(root);
        killsWithTmp += left.tmp > 0;
        killsWithPut += left.put > 0;

        // The next start: the run's listing settles what the kill left.
        listDeployed(root);
        const Leftovers after = countOurs(root);
        EXPECT_EQ(after.tmp + after.put, 0) << "kill " << kill;
        for (int i = 0; i < kTextures; ++i) {
            const std::string name = "t" + std::to_string(i) + ".dds";
            const fs::path staging = root / "staging" / "Mod" / name;
            const fs::path deployed = root / "Data" / "textures" / "mod" / name;
            // Checked for old and new files alike: neither the rewrite nor the clean-up may split
            // the two names.
            EXPECT_EQ(fs::hard_link_count(deployed), 2u) << name;
            const std::string bytes = readFile(deployed);
            EXPECT_EQ(readFile(staging), bytes) << "kill " << kill << " " << name;
            // Old means identical to the original in every byte. Anything else must pass as a
            // complete new texture, so a half-written mixture fails here. With 20 kills and 6
            // files, the two counters add up to 120 when nothing fails.
            if (bytes == originals[std::size_t(i)])
                ++oldFiles;
            else if (isCompleteNewTexture(bytes))
                ++newFiles;
            else
                ADD_FAILURE() << "kill " << kill << ": " << name << " is neither old nor new";
        }
    }
    // And the run, started again after the last kill, finishes every file for both names.
    runOver(root, listDeployed(root));
    for (int i = 0; i < kTextures; ++i) {
        const std::string name = "t" + std::to_string(i) + ".dds";
        EXPECT_TRUE(isCompleteNewTexture(readFile(root / "staging" / "Mod" / name))) << name;
        EXPECT_EQ(fs::hard_link_count(root / "staging" / "Mod" / name), 2u) << name;
    }
    EXPECT_EQ(countOurs(root).tmp + countOurs(root).put, 0);
    // These numbers go into the test report and show whether the random kills really hit different
    // stages of the run.
    RecordProperty("whole_run_us", static_cast<int>(whole.count()));
    RecordProperty("old_files", oldFiles);
    RecordProperty("new_files", newFiles);
    RecordProperty("kills_leaving_tmp", killsWithTmp);
    RecordProperty("kills_leaving_put", killsWithPut);
    std::printf("hard-link kill test: whole run %ld us; after %d kills %d files old, %d new; "
                "%d kills left a partial copy, %d an unfinished in-place rewrite\n",
        static_cast<long>(whole.count()), kKills, oldFiles, newFiles, killsWithTmp, killsWithPut);
    fs::remove_all(root);
}

} // namespace
} // namespace qrvl
