/*
 * Checks the packer script's exact text, its CRLF line ends included, and the flags it is built
 * from. File paths below an unpack folder go through contentFlagsOf, the flags and the archive
 * path go through packerScriptText, and the result must equal what scriptOf joins from the
 * numbered lines in kLine. The last test writes scripts to disk and reads them back, so it also
 * covers replacing an earlier script and a folder that does not exist.
 */
#include "archives/PackerScriptWriter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempFolder.h"

using namespace qrvl;

namespace {

// The script's lines by their number in the packer's table.
const char* const kLine[] = {
    "",
    "New Archive",
    "Compression Level: 9",
    "Check: Compress Archive",
    "Set File Group Root: Data\\",
    "Check: Retain File Names",
    "Check: Retain Strings During Startup",
    "Check: Sounds",
    "Check: Voices",
    "Check: Menus",
    "Check: Meshes",
    "Check: Shaders",
    "Check: Misc",
    "Check: Textures",
    "Add Directory: Data",
};

// The index into kLine is the line number itself, as entry 0 is an empty filler; numbers must stay
// within 1 to 14. The save line is added here because it carries the archive's path.
std::string scriptOf(const std::vector<int>& lines, const std::string& archive)
{
    std::string text;
    for (int n : lines)
        text += std::string(kLine[n]) + "\r\n";
    return text + "Save Archive: " + archive + "\r\n";
}

} // namespace

TEST(PackerScript, LinesFollowWhatTheArchiveHolds)
{
    const std::string unpack = "/home/u/.local/share/Quarvellhome/BSA/Data/";
    struct Case {
        const char* what;
        std::vector<std::string> files; // below the unpack folder
        std::vector<int> lines;         // 1 to 14; 15 is always last
    };
    const std::vector<Case> cases = {
        {"textures only", {"textures/a.dds", "textures/armor/b.dds"}, {1, 2, 3, 4, 13, 14}},
        {"textures and meshes", {"textures/a.dds", "meshes/a.nif"}, {1, 2, 3, 4, 6, 10, 13, 14}},
        {"textures and scripts", {"textures/a.dds", "scripts/a.pex"}, {1, 2, 3, 4, 5, 12, 13, 14}},
        {"grass is misc", {"grass/g.gid"}, {1, 2, 3, 4, 5, 12, 14}},
        {"sound effects", {"textures/a.dds", "sound/fx/a.wav"}, {1, 4, 5, 7, 13, 14}},
        {"music", {"music/m.xwm"}, {1, 4, 5, 7, 14}},
        {"voices only", {"sound/voice/x.esp/a.fuz"}, {1, 4, 8, 14}},
        {"menus", {"interface/a.swf", "textures/a.dds"}, {1, 4, 9, 13, 14}},
        {"shaders", {"shadersfx/a.fx"}, {1, 4, 11, 14}},
        {"letters in any case", {"TEXTURES/A.DDS", "Sound/Voice/a.fuz", "Meshes/x.nif"}, {1, 4, 6, 8, 10, 13, 14}},
        {"everything", {"sound/fx/a.wav", "music/b.xwm", "interface/c.swf", "meshes/d.nif", "shadersfx/e.fx",
                        "scripts/f.pex", "textures/g.dds", "sound/voice/h.fuz"},
         {1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"only other files", {"readme.txt", "strings/a.strings"}, {1, 2, 3, 4, 14}},
        {"a sound folder below textures is no sound", {"textures/sound/fx/a.dds"}, {1, 2, 3, 4, 13, 14}},
        {"nothing", {}, {1, 2, 3, 4, 14}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> files;
        for (const std::string& f : c.files)
            files.push_back(unpack + f);
        const ContentFlags flags = contentFlagsOf(files, unpack);
        const std::string original = scriptOf(c.lines, "/games/Skyrim/Data/My Mod.bsa");
        EXPECT_EQ(packerScriptText(flags, "/games/Skyrim/Data/My Mod.bsa"), original) << c.what;
        // The Special Edition's script names the version right after the first line.
        EXPECT_EQ(packerScriptText(flags, "/games/Skyrim/Data/My Mod.bsa", GameEdition::SpecialEdition),
                  "New Archive\r\nArchive Version: 105\r\n" + original.substr(std::string("New Archive\r\n").size()))
            << c.what;
    }
}

TEST(PackerScript, FoldersAboveTheUnpackFolderSetNoFlag)
{
    // The user's own folders may be called anything, "music" and "Data" included.
    const std::string unpack = "/data/music/Data/textures/home/BSA/Data/";
    // Only the part after the unpack folder may count: a search of the whole path would find
    // "music" here and set a second flag.
    EXPECT_EQ(contentFlagsOf({unpack + "textures/a.dds"}, unpack), (ContentFlags{.HasTextures = true}));
}

TEST(PackerScript, WrittenAsUtf8WithCrLfAndReplacedEachTime)
{
    test::TempFolder work;
    const std::string script = (work / "script").string();
    writePackerScript(script, ContentFlags{.HasMeshes = true}, "/games/Überspiel/Data/Ä.bsa");
    writePackerScript(script, ContentFlags{.HasTextures = true}, "/games/Überspiel/Data/Ö.bsa");
    EXPECT_EQ(test::readText(work / "script"), scriptOf({1, 2, 3, 4, 13, 14}, "/games/Überspiel/Data/Ö.bsa"));

    // A folder that is not there: the error names the file, nothing is left behind.
    EXPECT_THROW(writePackerScript((work / "missing/script").string(), {}, "/x.bsa"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(work / "missing"));
}
