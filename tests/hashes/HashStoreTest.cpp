/*
 * Checks the MD5 helpers against known digests, then how a run and a file path become a store key
 * and how a key maps back to a kind. The clearing tests fill an ini store in a temporary folder,
 * call ClearHashes with a UI that logs its calls, and compare both the keys left and the log. Each
 * of their cases gets its own folder, so no keys carry over. The last test does the clearing in a
 * forked process, to check that a store already open here notices it.
 */
#include "hashes/HashStore.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "app/ThreadsafeInifile.h"
#include "work/Workers.h"
#include "support/TempFolder.h"

using namespace qrvl;
using qrvl::test::TempFolder;

namespace {

// The callbacks all append to one list, so a test can check the order of the calls as well as
// their texts. A label from setWaitLabel is stored bare, while the show and message lines carry a
// prefix.
struct RecordingUi : ClearHashesUi {
    std::vector<std::string> events;
    void showWait(const std::string& caption, const std::string& label) override
    {
        events.push_back("show " + caption + " / " + label);
    }
    void setWaitLabel(const std::string& label) override { events.push_back(label); }
    void hideWait() override { events.push_back("hide"); }
    void showMessage(const std::string& text) override { events.push_back("message " + text); }
};

RunContext runOf(RunKind kind, bool standalone, std::string folder)
{
    RunContext run;
    run.kind = kind;
    run.standalone = standalone;
    run.folderText = std::move(folder);
    return run;
}

// The case that uses this has "/data/" inside the data folder's own path, so its key must be cut
// after BSA/Data below that folder and not at the first match in the path.
RunContext bsaRunWithDataFolder(std::string dataFolder)
{
    RunContext run = runOf(RunKind::Bsa, false, "/games/Skyrim/");
    run.dataFolder = std::move(dataFolder);
    return run;
}

// Returns the key names without their values, in the order ReadSection gives them; the clearing
// test compares that order too.
std::vector<std::string> keysOf(TThreadsafeInifile& store)
{
    std::vector<std::string> keys;
    store.ReadSection(kHashSection, keys);
    return keys;
}

} // namespace

TEST(HashStore, DigestsAreUpperCaseMd5)
{
    EXPECT_EQ(StreamMD5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(StreamMD5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");

    // The file form reads in pieces; a file over one piece gives the same digest.
    TempFolder dir;
    // The extra 17 bytes make the size odd, so a reader working in power-of-two pieces has to
    // handle a short last one.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 + 7);
    qrvl::test::writeText(dir / "big.bin", big);
    EXPECT_EQ(FileMD5Hex(dir / "big.bin"), StreamMD5Hex(big));
    // So does the stream, in uneven pieces (an empty one among them).
    MD5Stream stream;
    // The position moves by the old piece before the next size is worked out, so the sizes run 0,
    // 1, 4, 13, 40 from offsets 0, 0, 1, 5, 18. The last piece may ask for more than is left;
    // substr then stops at the end of the text.
    for (std::size_t at = 0, piece = 0; at < big.size(); at += piece, piece = piece * 3 + 1)
        stream.add(std::string_view(big).substr(at, piece));
    EXPECT_EQ(stream.hex(), StreamMD5Hex(big));
    EXPECT_THROW(FileMD5Hex(dir / "missing.bin"), std::runtime_error);
}

TEST(HashStore, KeysFollowRunKindAndFolderMode)
{
    // Paths come with forward slashes and keys have backslashes, while the letter case of the path
    // is kept. An archive name, where there is one, becomes the first part of the key.
    struct Case {
        RunContext run;
        std::string file;
        std::string archive;
        std::string key;
    };
    const std::vector<Case> cases = {
        {runOf(RunKind::Dds, false, "/games/Skyrim/"), "/games/Skyrim/Data/textures/armor/iron/cuirass.dds", "",
         "textures\\armor\\iron\\cuirass.dds"},
        // a data folder spelt in another case on disk
        {runOf(RunKind::Nif, false, "/games/Skyrim/"), "/games/Skyrim/data/Meshes/a.nif", "", "Meshes\\a.nif"},
        // standalone over <root>/Data/ gives the game-root key
        {runOf(RunKind::Dds, true, "/games/Skyrim/Data/"), "/games/Skyrim/Data/textures/a.dds", "", "textures\\a.dds"},
        {runOf(RunKind::Dds, true, "/mods/Pack/"), "/mods/Pack/sub/a.dds", "", "sub\\a.dds"},
        // a game folder below a folder named "data" in any case: the game's own Data folder counts
        {runOf(RunKind::Dds, false, "/d/Data/Games/Skyrim/"), "/d/Data/Games/Skyrim/Data/textures/a.dds", "",
         "textures\\a.dds"},
        {runOf(RunKind::Nif, false, "/mnt/data/Skyrim/"), "/mnt/data/Skyrim/DATA/meshes/a.nif", "", "meshes\\a.nif"},
        // a file outside the game's Data folder: the first "/Data/" as before
        {runOf(RunKind::Dds, false, "/mnt/data/Skyrim/"), "/mnt/data/x/Data/textures/a.dds", "",
         "x\\Data\\textures\\a.dds"},
        {runOf(RunKind::Bsa, false, "/games/Skyrim/"), "/home/u/.local/share/Quarvellhome/BSA/Data/textures/sky/clouds.dds",
         "MyMod.bsa", "MyMod.bsa\\textures\\sky\\clouds.dds"},
        {runOf(RunKind::Bsa, true, "/mods/"), "/q/BSA/Data/meshes/x.nif", "Other.bsa", "Other.bsa\\meshes\\x.nif"},
        // a data folder whose own path holds "/data/"
        {bsaRunWithDataFolder("/srv/data/home/.local/share/Quarvellhome/"),
         "/srv/data/home/.local/share/Quarvellhome/BSA/Data/textures/a.dds", "M.bsa", "M.bsa\\textures\\a.dds"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HashKeyFor(c.run, c.file, c.archive), c.key) << c.file;

    // Game-root, standalone and archive keys; stored keys of every earlier form keep their kind.
    const std::vector<std::pair<std::string, HashKind>> kinds = {
        {"Textures\\A.dds", HashKind::Dds},
        {"MESHES\\a.nif", HashKind::Nif},
        {"MyMod.bsa\\textures\\a.dds", HashKind::Bsa},
        {"Other.BSA\\meshes\\x.NIF", HashKind::Bsa},
        {"MyMod.bsa", HashKind::Bsa},
        {"MyMod.bsa_0", HashKind::Bsa},
        {"Games\\Skyrim\\Data\\textures\\a.dds", HashKind::Dds},
        {"armor\\iron\\cuirass.DDS", HashKind::Dds},
        {"a.nif", HashKind::Nif},
        {"textures\\readme", HashKind::Dds},
        {"notes.txt", HashKind::Bsa},
    };
    // An archive name at the front outweighs the extension, so MyMod.bsa\textures\a.dds is Bsa and
    // not Dds. With no extension the folder decides, as for textures\readme, and notes.txt, which
    // fits neither, falls to Bsa.
    for (const auto& [key, kind] : kinds)
        EXPECT_EQ(hashKindOf(key), kind) << key;
}

TEST(HashStore, ClearingAKindRemovesItsKeysWhateverTheirCase)
{
    // Keys of both folder modes (standalone keys are relative to the chosen folder).
    const std::vector<std::string> all = {"Textures\\A.dds", "textures\\b.dds", "meshes\\m.nif",
                                          "MyMod.bsa\\textures\\a.dds", "armor\\x.dds", "armor\\y.nif",
                                          "MyMod.bsa_0"};
    struct Case {
        HashKind kind;
        // The survivors stand in the order in which they were written to the store.
        std::vector<std::string> left;
        std::string message;
    };
    const std::vector<Case> cases = {
        {HashKind::Dds, {"meshes\\m.nif", "MyMod.bsa\\textures\\a.dds", "armor\\y.nif", "MyMod.bsa_0"},
         "DDS hashes were cleared"},
        {HashKind::Nif, {"Textures\\A.dds", "textures\\b.dds", "MyMod.bsa\\textures\\a.dds", "armor\\x.dds", "MyMod.bsa_0"},
         "NIF hashes were cleared"},
        {HashKind::Bsa, {"Textures\\A.dds", "textures\\b.dds", "meshes\\m.nif", "armor\\x.dds", "armor\\y.nif"},
         "BSA hashes were cleared"},
        {HashKind::All, {}, "All hashes were cleared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        TempFolder dir;
        TThreadsafeInifile store((dir / "hashes.ini").string(), itInifile);
        for (const auto& key : all)
            store.WriteString(kHashSection, key, "00");
        RecordingUi ui;
        ClearHashes(c.kind, store, ui);
        EXPECT_EQ(keysOf(store), c.left);
        // Calling back() on an empty vector is undefined, so an empty log has to end the test
        // here.
        ASSERT_FALSE(ui.events.empty());
        // The message comes after the window is hidden. Seven keys stay under the first hundred,
        // so clearing one kind logs four calls: show, one label, hide and message.
        EXPECT_EQ(ui.events.back(), "message " + c.message);
        // Clearing everything shows no wait window.
        EXPECT_EQ(ui.events.size(), c.kind == HashKind::All ? 1u : 4u);
    }
}

// Labels come at keys 0, 100, 200 and so on, with the percentage rounded to the nearest whole
// number. Of 201 keys, key 100 gives 49.75, shown as 50%, and key 200 gives 99.5, shown as 100%.
// An empty store still shows and hides the window but sets no label.
TEST(HashStore, WaitWindowCountsEveryHundredKeys)
{
    struct Case {
        int keys;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {0, {}},
        {1, {"Completed: 0%"}},
        {250, {"Completed: 0%", "Completed: 40%", "Completed: 80%"}},
        {201, {"Completed: 0%", "Completed: 50%", "Completed: 100%"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        TempFolder dir;
        // The file is written as raw text, so this section name has to be the one in kHashSection,
        // or ClearHashes would find no keys to count.
        std::string text = "[MD5]\r\n";
        for (int i = 0; i < c.keys; ++i)
            text += "meshes\\" + std::to_string(i) + ".nif=00\r\n";
        qrvl::test::writeText(dir / "hashes.ini", text);
        TThreadsafeInifile store((dir / "hashes.ini").string(), itInifile);
        RecordingUi ui;
        ClearHashes(HashKind::Nif, store, ui);
        // The opening call carries a 0% label of its own, so with one key or more 0% is logged
        // twice.
        std::vector<std::string> expected = {"show Removing hashes... / Completed: 0%"};
        expected.insert(expected.end(), c.labels.begin(), c.labels.end());
        expected.push_back("hide");
        expected.push_back("message NIF hashes were cleared");
        EXPECT_EQ(ui.events, expected);
        EXPECT_TRUE(keysOf(store).empty());
    }
}

// Another process clears the store (the window stays open while qrvl-cli --clear-hashes
// runs): this process's next look-up sees it, and its next write keeps the clearing.
TEST(HashStore, ClearingInAnotherProcessIsSeenByTheNextLookUp)
{
    TempFolder dir;
    const std::string path = (dir / "hashes.ini").string();
    TThreadsafeInifile store(path, itInifile);
    store.WriteString(kHashSection, "textures\\a.dds", std::string(32, 'A'));
    store.WriteString(kHashSection, "meshes\\b.nif", std::string(32, 'B'));
    // Reads the old value once before the file changes, so that a copy kept by this store would
    // show up in the look-ups below.
    ASSERT_EQ(store.ReadString(kHashSection, "textures\\a.dds", kNoHash), std::string(32, 'A'));

    // The child opens its own store on the same path rather than using the inherited one. It
    // catches exceptions so that none unwinds into its copy of the test runner, and leaves through
    // _exit so that the parent's exit handlers and destructors don't run in it as well. Its code
    // is 0 only once ClearHashes has returned.
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 1;
        try {
            TThreadsafeInifile other(path, itInifile);
            RecordingUi ui;
            ClearHashes(HashKind::Dds, other, ui);
            code = 0;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    // Waiting puts the clearing before the reads below; otherwise they would race with the child.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // kNoHash is passed as the default, so getting it back means that the key is gone.
    EXPECT_EQ(store.ReadString(kHashSection, "textures\\a.dds", kNoHash), kNoHash);
    EXPECT_EQ(store.ReadString(kHashSection, "meshes\\b.nif", kNoHash), std::string(32, 'B'));
    store.WriteString(kHashSection, "textures\\c.dds", std::string(32, 'C'));
    // A new store has to take its values from the file, so this shows what the write above left
    // there, not what the older object remembers.
    TThreadsafeInifile fresh(path, itInifile);
    EXPECT_EQ(fresh.ReadString(kHashSection, "textures\\a.dds", kNoHash), kNoHash);
}
