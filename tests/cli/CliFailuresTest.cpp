// Failures through qrvl-cli with the real texture worker: each cause leaves the file as it
// was, records no digest, is named on stderr and in the processing log, gives its own exit
// code, and a second run after the cause is gone optimizes the file.

#include "cli/Cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/ThreadsafeInifile.h"
#include "hashes/HashStore.h"
#include "support/TempFolder.h"
#include "textures/DdsFixtures.h"
#include "textures/TextureWorker.h"

using namespace qrvl;
using qrvl::test::readText;
using qrvl::test::TempFolder;
using qrvl::test::writeText;
namespace fs = std::filesystem;
namespace dds_fixtures = qrvl::testing_dds;

namespace {

struct Result {
    int code;
    std::string out;
    std::string err;
};

Workers textureWorkers()
{
    // Only the texture worker is set; the others keep their default values, so a run that gets as
    // far as meshes would need more than this.
    Workers workers;
    workers.OptimizeTexture = qrvl::TextureWorker();
    return workers;
}

// A 16 x 16 opaque A8R8G8B8 texture: the decision re-encodes it to DXT1.
std::string goodTexture(std::uint8_t shade = 0)
{
    std::string data = dds_fixtures::makeDds({dds_fixtures::Layout::A8R8G8B8, 16, 16});
    // Byte 200 lies behind the 128-byte header, in the pixels, so a different shade gives an
    // equally valid texture of the same size with other content.
    data[200] = static_cast<char>(shade);
    return data;
}

// A header of the given size with a few bytes of pixels.
std::string headerOnly(std::uint32_t width, std::uint32_t height)
{
    // The file really holds one 4 x 4 block of 8 bytes; only the width and height in the header
    // are changed.
    return dds_fixtures::withDeclaredSize(dds_fixtures::makeDds({dds_fixtures::Layout::DXT1, 4, 4}), width, height);
}

WriteResult failedWrite(const std::string& why)
{
    // Has the form of a refused write, so a hook can return it in place of touching the disk.
    return WriteResult{false, "Cannot write: " + why};
}

struct World {
    TempFolder game, data;
    // Members are initialized in the order they are declared, so game has to stay above textures,
    // and textures above file.
    fs::path textures = game / "Data/textures";
    fs::path file = textures / "a.dds";
    // Passed to the run by address. It keeps its value between runs, so a test that sets it must
    // clear it before the next one.
    std::atomic<bool> stop{false};

    World() { writeText(data / "settings.ini", "[Main]\nBackupWarn=1\n"); }

    // Each call is a complete run with its own output streams, but the data folder stays the same,
    // so a second run sees the digests that the first one stored. An empty folder argument means
    // the game folder.
    Result run(std::vector<std::string> extra = {}, fs::path folder = {})
    {
        // One thread makes the files go through one after another, which the counts in the stop
        // test depend on.
        std::vector<std::string> args = {"--data-folder", data.path().string(), "--threads", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((folder.empty() ? game.path() : folder).string());
        std::ostringstream out, err;
        const int code = cli::runCli(args, cli::CliIo{out, err, false, &stop}, textureWorkers());
        return {code, out.str(), err.str()};
    }
    std::vector<std::string> digests()
    {
        // The store is opened anew on each call, so the keys come from what the last run left on
        // disk.
        TThreadsafeInifile store((data / "hashes.ini").string(), itInifile);
        std::vector<std::string> keys;
        store.ReadSection(kHashSection, keys);
        return keys;
    }
    // Gives an empty string when there is no log file, which the tests take as the sign that a run
    // never started.
    std::string log() { return fs::exists(data / "processinglog.htm") ? readText(data / "processinglog.htm") : ""; }
};

struct Case {
    const char* name;
    // A cause may also point World::file at another name, so the content is compared with whatever
    // file names after the call.
    std::function<std::string(World&)> cause; // sets it up; returns the content the file must keep
    std::function<void(World&)> cure;
    int code;
    std::string says; // on stderr, and in the log when the run started
};

void noHooks(World&)
{
    // The hooks belong to the whole process and not to a World, so one left set would reach into
    // later runs.
    setTextureRewriteHooks({});
}

std::string plainFile(World& w, const std::string& content)
{
    writeText(w.file, content);
    return content;
}

const std::vector<Case>& cases()
{
    // Several cases sit on a limit. TruncatedDds keeps 300 bytes: the 128-byte header and 172 of
    // the 1024 bytes of pixels. HugeDeclaredSize declares 16384, the largest side allowed, so it
    // fails for its lacking data, while OversizedTexture declares 32768 and fails for its size.
    // FarLongerThanItsHeader adds 3145728 zero bytes to a good texture.
    static const std::vector<Case> all = {
        {"FullDisk",
         [](World& w) {
             // The second hook takes the place of the write and reports failure, so a full disk is
             // not needed.
             setTextureRewriteHooks({{}, [](const fs::path&, const std::string&) {
                                         return failedWrite("No space left on device");
                                     }});
             return plainFile(w, goodTexture());
         },
         noHooks, cli::kExitFailedFiles, "No space left on device"},
        {"ReadOnlyFolder",
         [](World& w) {
             // The file has to be written before the folder loses its write permission.
             const std::string content = plainFile(w, goodTexture());
             fs::permissions(w.textures, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                             fs::perm_options::remove);
             // Root writes into any folder: the refusal the kernel gives others comes from the seam.
             if (::geteuid() == 0)
                 setTextureRewriteHooks({{}, [](const fs::path&, const std::string&) {
                                             return failedWrite("Permission denied");
                                         }});
             return content;
         },
         [](World& w) {
             // Write permission has to come back before the second run, which puts a new file into
             // this folder.
             fs::permissions(w.textures, fs::perms::owner_write, fs::perm_options::add);
             setTextureRewriteHooks({});
         },
         cli::kExitFailedFiles, "Permission denied"},
        {"ReadOnlyFile",
         [](World& w) {
             const std::string content = plainFile(w, goodTexture());
             // The folder stays writable, so a new file could still be renamed over this one; the
             // refusal has to come from looking at the file's own permissions.
             fs::permissions(w.file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             return content;
         },
         [](World& w) { fs::permissions(w.file, fs::perms::owner_write, fs::perm_options::add); },
         cli::kExitFailedFiles, "read-only"},
        {"TruncatedDds", [](World& w) { return plainFile(w, goodTexture().substr(0, 300)); },
         [](World& w) { writeText(w.file, goodTexture()); }, cli::kExitFailedFiles, "truncated"},
        {"HugeDeclaredSize", [](World& w) { return plainFile(w, headerOnly(16384, 16384)); },
         [](World& w) { writeText(w.file, goodTexture()); }, cli::kExitFailedFiles, "truncated"},
        {"FarLongerThanItsHeader",
         [](World& w) { return plainFile(w, goodTexture() + std::string(3 << 20, '\0')); },
         [](World& w) { writeText(w.file, goodTexture()); }, cli::kExitFailedFiles, "its header declares"},
        {"OversizedTexture", [](World& w) { return plainFile(w, headerOnly(32768, 16)); },
         [](World& w) { writeText(w.file, goodTexture()); }, cli::kExitFailedFiles, "larger than 16384"},
        {"SwappedBeforeTheRewrite",
         [](World& w) {
             // Another program puts other bytes in place while the first ones are encoded.
             setTextureRewriteHooks({[](const std::string& name) { writeText(name, goodTexture(7)); }, {}});
             // The return value is dropped on purpose: the run starts with this texture, but the
             // one the hook puts in place is what has to survive.
             plainFile(w, goodTexture());
             return goodTexture(7);
         },
         noHooks, cli::kExitFailedFiles, "changed while it was being optimized"},
        {"NameThatCannotBeAKey",
         [](World& w) {
             // An equals sign ends the key in an ini line, so this name could not be read back.
             // The path is changed before plainFile, which writes to whatever file names.
             w.file = w.textures / "a=b.dds";
             return plainFile(w, goodTexture());
         },
         [](World& w) {
             // The rename needs the old path, so file is updated only after it.
             fs::rename(w.file, w.textures / "a.dds");
             w.file = w.textures / "a.dds";
         },
         cli::kExitFailedFiles, "its name cannot be a key of hashes.ini"},
        {"BadTextureMask",
         [](World& w) {
             writeText(w.data / "exclusions.txt", "*\\keep\\*\r\n[abc\r\n");
             return plainFile(w, goodTexture());
         },
         [](World& w) { writeText(w.data / "exclusions.txt", "*\\keep\\*\r\n"); }, cli::kExitNotStarted,
         "exclusions.txt, line 2:\n[abc"},
        {"MissingFolder",
         [](World& w) {
             fs::remove_all(w.game.path());
             // With the folder gone there is no file to compare, and the empty string makes the
             // test leave that check out.
             return std::string();
         },
         [](World& w) { writeText(w.file, goodTexture()); }, cli::kExitNotStarted, "Folder not found: "},
    };
    return all;
}

class CliFailures : public testing::TestWithParam<Case> { };

TEST_P(CliFailures, NamedKeptUndigestedAndOptimizedOnceCured)
{
    const Case& c = GetParam();
    World w;
    // The cause runs after World is built and before the first run, since it changes files,
    // permissions or hooks that the run will meet.
    const std::string kept = c.cause(w);
    Result r = w.run();
    // Cleared right after the run, so the cured run writes for real and no hook stays behind for
    // other tests.
    setTextureRewriteHooks({});

    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (!kept.empty())
        EXPECT_EQ(readText(w.file), kept);
    // A stored digest would make the next run skip the file, and it would stay unoptimized after
    // the cure.
    EXPECT_TRUE(w.digests().empty());
    // A failed file lets the run go on to its summary and its log. A run that never started must
    // leave both empty and speak only on stderr.
    if (c.code == cli::kExitFailedFiles) {
        EXPECT_NE(r.err.find("could not optimize " + w.file.string() + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("Files that could not be optimized: 1"), std::string::npos) << r.out;
        // A run with a failure must not also claim that there was nothing to do.
        EXPECT_EQ(r.out.find("already optimal"), std::string::npos) << r.out;
        EXPECT_NE(w.log().find(w.file.string()), std::string::npos);
        EXPECT_NE(w.log().find(c.says), std::string::npos);
    } else {
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(w.log().empty());
    }

    c.cure(w);
    r = w.run();
    EXPECT_EQ(r.code, cli::kExitDone) << r.err;
    EXPECT_NE(r.out.find("a.dds\t[A8R8G8B8]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Textures optimized: 1"), std::string::npos) << r.out;
    // The key is the path below Data with backslashes, so game/Data/textures/a.dds becomes
    // textures\a.dds.
    EXPECT_EQ(w.digests(), std::vector<std::string>{"textures\\a.dds"});
}

// The case names become part of the test names, so they have to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Causes, CliFailures, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(CliFailures, BadMeshMaskStopsANifRunButNotATextureRun)
{
    World w;
    // The bracket is never closed, so the mask cannot be parsed.
    writeText(w.data / "exclusions2.txt", "[z-\r\n");
    writeText(w.file, goodTexture());
    // One letter is no valid mesh, which does not matter because the run has to stop at the mask
    // list before it opens a mesh.
    writeText(w.game / "Data/meshes/a.nif", "x");
    Result r = w.run({"--kind", "nif"});
    EXPECT_EQ(r.code, cli::kExitNotStarted);
    EXPECT_NE(r.err.find((w.data / "exclusions2.txt").string() + ", line 1:\n[z-"), std::string::npos) << r.err;
    // The texture run does not use the mesh list.
    r = w.run();
    EXPECT_EQ(r.code, cli::kExitDone) << r.err;
}

// A key that would read as a section line of hashes.ini ("[Mod]\a.dds") is kept in quotes
// and found again, so the second run skips the file.
TEST(CliFailures, AKeyThatLooksLikeASectionIsKeptAndFoundAgain)
{
    World w;
    writeText(w.game / "[Mod] Armor" / "a.dds", goodTexture());
    Result r = w.run({"--standalone"});
    EXPECT_EQ(r.code, cli::kExitDone) << r.err;
    EXPECT_NE(r.out.find("Textures optimized: 1"), std::string::npos) << r.out;
    // The search starts with a newline, so the quote has to be the first character of the line,
    // where a bare bracket would read as a section.
    EXPECT_NE(readText(w.data / "hashes.ini").find("\n\"[Mod] Armor\\a.dds\"="), std::string::npos)
        << readText(w.data / "hashes.ini");
    // Kept before the second run, to show that a skipped file is not rewritten.
    const std::string optimized = readText(w.game / "[Mod] Armor" / "a.dds");
    r = w.run({"--standalone"});
    EXPECT_EQ(r.code, cli::kExitDone) << r.err;
    EXPECT_NE(r.out.find("All textures are already optimal"), std::string::npos) << r.out;
    EXPECT_EQ(readText(w.game / "[Mod] Armor" / "a.dds"), optimized);
    // A key that was not found again would have been added a second time or lost.
    EXPECT_EQ(w.digests().size(), 1u);
}

TEST(CliFailures, FileInTheFoldersPlaceIsNamed)
{
    World w;
    writeText(w.game / "plain.txt", "x");
    const Result r = w.run({"--standalone"}, w.game / "plain.txt");
    EXPECT_EQ(r.code, cli::kExitNotStarted);
    // The whole of stderr is compared, so nothing else may be printed there.
    EXPECT_EQ(r.err, "Not a folder: " + (w.game / "plain.txt").string() + "\n");
}

// Ctrl+C half-way: the files never looked at keep their content and get no digest, the run
// says it was stopped and how far it got, and the next run does the rest.
TEST(CliFailures, StopHalfWaySaysSoAndTheNextRunDoesTheRest)
{
    World w;
    for (const char* name : {"a.dds", "b.dds", "c.dds", "d.dds"})
        writeText(w.textures / name, goodTexture());
    // The hook raises the stop flag while the first file is being worked on, then waits 400
    // milliseconds so that the run can notice it before it takes another file. The file under way
    // is still finished, hence 1 of 4.
    setTextureRewriteHooks({[&w](const std::string&) {
                                w.stop.store(true);
                                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                            },
                            {}});
    Result r = w.run();
    // The hook refers to w and would stop the next run as well, so it has to go before that run
    // and before w is destroyed.
    setTextureRewriteHooks({});
    EXPECT_EQ(r.code, cli::kExitStopped) << r.err;
    EXPECT_NE(r.out.find("Stopped: 1 of 4 files in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Texture optimization stopped!\n\nFiles done: 1 of 4\nTextures optimized: 1\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(w.digests().size(), 1u);
    EXPECT_NE(w.log().find("The run was stopped. Files done: 1 of 4"), std::string::npos);
    // Counts unchanged files and names none, so the test does not depend on which file the run
    // took first.
    int untouched = 0;
    for (const char* name : {"a.dds", "b.dds", "c.dds", "d.dds"})
        untouched += readText(w.textures / name) == goodTexture();
    EXPECT_EQ(untouched, 3);

    // The flag is still set from the first run and would stop this one too.
    w.stop.store(false);
    r = w.run();
    EXPECT_EQ(r.code, cli::kExitDone) << r.err;
    // Three and not four: the file finished before the stop has a digest and is skipped.
    EXPECT_NE(r.out.find("Textures optimized: 3"), std::string::npos) << r.out;
    EXPECT_EQ(w.digests().size(), 4u);
}

} // namespace
