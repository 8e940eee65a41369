/*
 * Checks how the game's folder and edition are found from Steam's own text files, and how that
 * text is parsed. Most tests build a small Steam tree in a temporary home folder, with a library
 * list, app manifests and game folders, then hand the home path to SteamGameRegistry and compare
 * what lookUpGameFolder or lookUpGame makes of it. One test swaps in a fake registry to see which
 * keys are asked for. Found folders end with a slash, and a failed search gives an empty string
 * instead of an exception.
 */
#include "app/GameRegistry.h"
#include "common/ByteReader.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace qrvl {
namespace {

using test::writeText;

// Writes the manifest that ties an app id to its folder name below steamapps/common. It does not
// create that folder, so a test can leave a manifest pointing at nothing.
void writeManifest(const std::filesystem::path& library, const std::string& installdir,
                   const std::string& app = "72850")
{
    writeText(library / "steamapps" / ("appmanifest_" + app + ".acf"),
              "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app + "\"\n\t\"name\"\t\t\"The Game\"\n\t\"installdir\"\t\t\"" +
                  installdir + "\"\n}\n");
}

TEST(GameRegistry, FindsTheGameInASteamLibrary)
{
    test::TempFolder home;
    // The list sits in the Steam folder but the game lies in the second library it names, so the
    // search has to follow the path of entry "1" to find the manifest.
    const auto steam = home / ".local" / "share" / "Steam";
    const auto library = home / "games" / "SteamLibrary";
    writeText(steam / "steamapps" / "libraryfolders.vdf",
              "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                  "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                  library.string() + "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"72850\"\t\t\"1\"\n\t\t}\n\t}\n}\n");
    writeManifest(library, "Skyrim");
    std::filesystem::create_directories(library / "steamapps" / "common" / "Skyrim");

    SteamGameRegistry registry(home.path());
    const std::string expected = (library / "steamapps" / "common" / "Skyrim").string();
    EXPECT_EQ(registry.readMachineString(kGameRegistryKeys[0], "Installed Path"), expected);
    // Key and value names match in any letter case, and backslashes around the key do not matter.
    // The path comes back without a final slash here; lookUpGameFolder below adds it.
    EXPECT_EQ(registry.readMachineString("\\software\\bethesda softworks\\skyrim\\", "installed path"), expected);
    EXPECT_EQ(registry.readMachineString("SOFTWARE\\Other", "Installed Path"), "");
    EXPECT_EQ(registry.readMachineString(kGameRegistryKeys[1], "Version"), "");
    EXPECT_EQ(lookUpGameFolder(registry), expected + "/");
}

TEST(GameRegistry, AnswersNothingForMissingOrDamagedRecords)
{
    // An empty libraryfolders text creates the Steam folder but no list file, while nullptr
    // creates no Steam folder at this point. The manifest cases therefore test the Steam folder as
    // a library of its own.
    const struct {
        const char* name;
        const char* libraryfolders; // nullptr: none
        const char* installdir;     // nullptr: no manifest
        bool createGameFolder;
    } cases[] = {
        {"no Steam at all", nullptr, nullptr, false},
        {"manifest but no game folder", "", "Skyrim", false},
        {"installdir leading out", "", "..", true},
        {"installdir with a slash", "", "../../etc", true},
        {"damaged library list", "\"libraryfolders\" { \"1\" { \"path\" \"/nowhere", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder home;
        const auto steam = home / ".steam" / "steam";
        if (c.libraryfolders) {
            std::filesystem::create_directories(steam);
            if (*c.libraryfolders)
                writeText(steam / "steamapps" / "libraryfolders.vdf", c.libraryfolders);
        }
        if (c.installdir) {
            writeManifest(steam, c.installdir);
            // Creating common/x makes common itself exist, so common/.. is a real folder. An
            // installdir of ".." must then be refused for its name, as a check for existence alone
            // would accept it.
            if (c.createGameFolder)
                std::filesystem::create_directories(steam / "steamapps" / "common" / "x");
        }
        SteamGameRegistry registry(home.path());
        EXPECT_EQ(lookUpGameFolder(registry), "");
    }
}

TEST(GameRegistry, TheGameInTheSteamFolderItselfAndOlderLibraryLists)
{
    test::TempFolder home;
    const auto steam = home / ".steam" / "steam";
    const auto old = home / "old";
    // Older clients list libraries as numbered values.
    writeText(steam / "steamapps" / "libraryfolders.vdf",
              "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\"1\"\n\t\"1\"\t\"" + old.string() + "\"\n}\n");
    // The library is found under the numbered key "1", although TimeNextStatsReport also has a
    // plain value in the same block. The blank in the folder name must survive too.
    writeManifest(old, "Skyrim Game");
    std::filesystem::create_directories(old / "steamapps" / "common" / "Skyrim Game");
    EXPECT_EQ(lookUpGameFolder(SteamGameRegistry(home.path())), (old / "steamapps/common/Skyrim Game/").string());

    // With the game now in both places, the Steam folder's own copy wins over the one in the
    // listed library.
    writeManifest(steam, "InSteam");
    std::filesystem::create_directories(steam / "steamapps" / "common" / "InSteam");
    EXPECT_EQ(lookUpGameFolder(SteamGameRegistry(home.path())), (steam / "steamapps/common/InSteam/").string());
}

TEST(GameRegistry, OriginalEditionFirstThenSpecialEditionEachFolderCheckedForItsProgram)
{
    constexpr auto LE = GameEdition::OriginalEdition;
    constexpr auto SE = GameEdition::SpecialEdition;
    // Each app is installed in a folder named after its id, so the expected folder also tells
    // which app was chosen.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> apps; // app id, the program in its folder ("" none)
        const char* expectedFolder;                            // below steamapps/common; nullptr: none found
        std::optional<GameEdition> expected;
    };
    // The program in the folder outranks the app id: 72850 with skyrimse.exe, matched in any
    // letter case, gives the Special Edition. Without a known program the id decides, as for
    // 489830 with an empty folder.
    const Case cases[] = {
        {"72850 only", {{"72850", "TESV.exe"}}, "72850", LE},
        {"489830 only", {{"489830", "SkyrimSE.exe"}}, "489830", SE},
        {"both: the original edition first", {{"72850", "TESV.exe"}, {"489830", "SkyrimSE.exe"}}, "72850", LE},
        {"489830 without its program keeps its app's edition", {{"489830", ""}}, "489830", SE},
        {"72850's folder holding the newer program", {{"72850", "skyrimse.exe"}}, "72850", SE},
        {"an app that is not the game", {{"22330", "TESV.exe"}}, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder home;
        const auto steam = home / ".steam" / "steam";
        for (const auto& [app, program] : c.apps) {
            writeManifest(steam, app, app);
            const auto folder = steam / "steamapps" / "common" / app;
            std::filesystem::create_directories(folder);
            if (!program.empty())
                writeText(folder / program, "MZ");
        }
        const FoundGame found = lookUpGame(SteamGameRegistry(home.path()));
        EXPECT_EQ(found.folder, c.expectedFolder ? (steam / "steamapps/common" / c.expectedFolder).string() + "/" : "");
        EXPECT_EQ(found.edition, c.expected);
    }
}

TEST(GameRegistry, KeysAreConsultedInOrder)
{
    // Records each question, so the test can see when the search stops. The list is mutable
    // because readMachineString is const.
    struct Fake : GameRegistry {
        std::string first, second;
        mutable std::vector<std::string> asked;
        std::string readMachineString(std::string_view key, std::string_view value) const override
        {
            asked.push_back(std::string(key) + "|" + std::string(value));
            return key == kGameRegistryKeys[0] ? first : second;
        }
    };
    Fake both;
    both.first = "/a";
    both.second = "/b/";
    EXPECT_EQ(lookUpGameFolder(both), "/a/");
    // A first answer that is not empty ends the search, so the second key is never asked. "/a"
    // gains its slash while "/b/" below does not get a second one.
    EXPECT_EQ(both.asked.size(), 1u);
    EXPECT_EQ(both.asked[0], "SOFTWARE\\Wow6432Node\\Bethesda Softworks\\Skyrim|Installed Path");
    Fake second;
    second.second = "/b/";
    EXPECT_EQ(lookUpGameFolder(second), "/b/");
    EXPECT_EQ(second.asked.size(), 2u);
    EXPECT_EQ(lookUpGameFolder(Fake{}), "");
}

TEST(GameRegistry, ValveKeyValueText)
{
    // Nested names are joined with "/", so b inside a becomes "a/b". The comment and the [$WIN32]
    // condition are skipped, c needs no quotes, \" becomes a plain quote, and the empty block d
    // yields no pair.
    const auto kv = parseValveKeyValues("// note\n\"a\" { \"b\" \"1\" c \"x\\\"y\" \"d\" { } \"e\" \"2\" [$WIN32] }");
    const std::vector<std::pair<std::string, std::string>> expected{{"a/b", "1"}, {"a/c", "x\"y"}, {"a/e", "2"}};
    EXPECT_EQ(kv, expected);
    for (const char* bad : {"\"a\" {", "}", "\"a\"", "{", "\"a\" \"unterminated"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseValveKeyValues(bad), ParseError);
    }
    // A hundred blocks opened inside each other and never closed must end in ParseError, not in a
    // crash.
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "k {";
    EXPECT_THROW(parseValveKeyValues(deep), ParseError);
}

} // namespace
} // namespace qrvl
