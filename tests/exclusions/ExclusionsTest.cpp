/*
 * Pins down how ExclusionRules reaches a verdict from three sources: the user's list, the built-in
 * masks and the base list. The user's list is tried first and in full, then the built-in masks,
 * and a built-in match saves reading the base list. The base list is read key by key through a
 * replaceable reader, compiled once, and compiled again when its source changes. Most tests build
 * their own rules over an in-memory reader; others go through a real ini file or the program-wide
 * rules, whose state is shared with the rest of the process.
 */
#include "exclusions/Exclusions.h"

#include "app/DebugTrace.h"
#include "app/ThreadsafeInifile.h"
#include "common/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <unistd.h>
#include <string>
#include <vector>

namespace qrvl {
namespace {

using BaseMap = std::map<std::pair<std::string, std::string>, std::string>;

// Builds a base list reader over a map and, if asked, counts lookups, misses included. The map
// moves into the reader, but the counter stays the caller's and must outlive it.
BaseListReader readerOver(BaseMap map, int* reads = nullptr)
{
    return [map = std::move(map), reads](std::string_view section, std::string_view key, std::string_view def) {
        if (reads)
            ++*reads;
        // Section and key are compared exactly, letter case included, unlike in the ini store. A
        // key such as exclude01 is therefore not found when exclude1 is asked for.
        auto it = map.find({std::string(section), std::string(key)});
        // A missing key gives back the caller's own default, which is how the end of the list can
        // be recognised.
        return it == map.end() ? std::string(def) : it->second;
    };
}

const std::string kGame = "/home/u/.steam/steam/steamapps/common/Skyrim/Data/";
// Here Data follows BSA, not Skyrim, so a mask with Skyrim\Data in it matches under kGame but not
// here.
const std::string kUnpacked = "/home/u/.local/share/Quarvellhome/BSA/Data/";

struct RuleCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> user;
    BaseMap base;
    // Picks both the user list that is filled and the question that is asked, so a case never
    // crosses the two kinds.
    bool mesh;
    std::string path;
    bool expected;
};

class ExclusionRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(ExclusionRuleTest, Decides)
{
    const RuleCase& c = GetParam();
    // New rules for every case, so no compiled base list carries over from the one before.
    ExclusionRules rules;
    (c.mesh ? rules.userMeshes() : rules.userTextures()).replace(c.user);
    rules.setBaseList(readerOver(c.base));
    EXPECT_EQ(c.mesh ? rules.isMeshExcluded(c.path) : rules.isTextureExcluded(c.path), c.expected);
}

// BaseListStopsAtGap traced: exclude1 and exclude2 are read, exclude3 is missing and ends the
// list, so the mask *\d\* under exclude4 is not applied and textures/d/x.dds is not excluded. A
// value of NULL ends the list in the same way. In UserLineNotTrimmed the leading space is part of
// the mask, and no path here starts with a space.
INSTANTIATE_TEST_SUITE_P(Cases, ExclusionRuleTest,
    testing::Values(
        RuleCase {"BuiltInWater", {"*\\nothing\\*"}, {}, false, kGame + "textures/water/ocean.dds", true},
        RuleCase {"PlainTexture", {}, {}, false, kGame + "textures/armor/iron.dds", false},
        RuleCase {"FaceGenAnyCase", {}, {}, false, kGame + "textures/actors/character/FACEGENDATA/x.dds", true},
        RuleCase {"FaceGenInName", {}, {}, false, kGame + "textures/myfacegendatafile.dds", true},
        RuleCase {"MeshWaterInName", {}, {}, true, kGame + "meshes/effects/troughwater.nif", true},
        RuleCase {"MeshUnderWaterfall", {}, {}, true, kGame + "meshes/waterfall/rocks/a.nif", true},
        RuleCase {"MeshPlain", {}, {}, true, kGame + "meshes/armor/iron/cuirass.nif", false},
        RuleCase {"MeshLastBuiltIn", {}, {}, true, kGame + "meshes/ReaperMeshes/x/body_1.nif", true},
        RuleCase {"TextureMaskNotForMeshes", {}, {}, true, kGame + "meshes/MGE/a.nif", false},
        RuleCase {"UserMask", {"*\\armor\\*"}, {}, false, kGame + "textures/armor/iron.dds", true},
        RuleCase {"UserLineNotTrimmed", {" *\\armor\\*"}, {}, false, kGame + "textures/armor/iron.dds", false},
        RuleCase {"EmptyUserLine", {"", ""}, {}, false, kGame + "textures/armor/iron.dds", false},
        RuleCase {"UserListOfOtherKind", {"*"}, {}, true, kGame + "meshes/armor/a.nif", true},
        RuleCase {"BaseList", {}, {{{"DDS", "exclude1"}, "*\\armor\\*"}}, false, kGame + "textures/armor/a.dds",
            true},
        RuleCase {"BaseListOtherSection", {}, {{{"NIF", "exclude1"}, "*\\armor\\*"}}, false,
            kGame + "textures/armor/a.dds", false},
        RuleCase {"BaseListStopsAtGap", {},
            {{{"DDS", "exclude1"}, "*\\a\\*"}, {{"DDS", "exclude2"}, "*\\b\\*"}, {{"DDS", "exclude4"}, "*\\d\\*"}},
            false, kGame + "textures/d/x.dds", false},
        RuleCase {"BaseListBeforeGap", {},
            {{{"DDS", "exclude1"}, "*\\a\\*"}, {{"DDS", "exclude2"}, "*\\b\\*"}, {{"DDS", "exclude4"}, "*\\d\\*"}},
            false, kGame + "textures/b/x.dds", true},
        RuleCase {"BaseListStopsAtNull", {},
            {{{"NIF", "exclude1"}, "*\\a\\*"}, {{"NIF", "exclude2"}, "NULL"}, {{"NIF", "exclude3"}, "*\\c\\*"}},
            true, kGame + "meshes/c/x.nif", false},
        RuleCase {"BaseListKeyWithLeadingZero", {}, {{{"DDS", "exclude01"}, "*"}}, false,
            kGame + "textures/x.dds", false},
        RuleCase {"UnpackedCopyBuiltIn", {}, {}, false, kUnpacked + "textures/water/x.dds", true},
        RuleCase {"UnpackedCopyNotGameMask", {"*Skyrim\\Data\\textures\\x.dds"}, {}, false,
            kUnpacked + "textures/x.dds", false},
        RuleCase {"GameMaskOnGameFile", {"*Skyrim\\Data\\textures\\x.dds"}, {}, false, kGame + "textures/x.dds",
            true}),
    [](const testing::TestParamInfo<RuleCase>& p) { return p.param.name; });

TEST(ExclusionRules, MalformedMaskFailsEveryTestOfItsKind)
{
    ExclusionRules rules;
    // replace() takes the malformed mask without throwing; the error is kept and raised when a
    // file is tested.
    rules.userTextures().replace({"*\\water\\*", "[abc"});
    // Even a file a built-in mask excludes: the user list is tried first, all of it.
    EXPECT_THROW(rules.isTextureExcluded(kGame + "textures/water/a.dds"), MaskError);
    // No mask matches this path, and the answer is still an error rather than a plain "not
    // excluded".
    EXPECT_THROW(rules.isTextureExcluded(kGame + "textures/a.dds"), MaskError);
    EXPECT_FALSE(rules.isMeshExcluded(kGame + "meshes/a.nif"));

    // With the user list emptied, an error can come only from the base list set next.
    rules.userTextures().replace({});
    rules.setBaseList(readerOver({{{"NIF", "exclude1"}, "[]"}}));
    EXPECT_THROW(rules.isMeshExcluded(kGame + "meshes/a.nif"), MaskError);
    // A built-in match skips the base list, so its bad mask is never reached.
    EXPECT_TRUE(rules.isMeshExcluded(kGame + "meshes/grass/a.nif"));
}

TEST(ExclusionRules, BaseListCompiledOnceAndOnlyWithoutBuiltInMatch)
{
    ExclusionRules rules;
    int reads = 0;
    std::string version = "1";
    // The second function reports the source's version. The compiled list is kept while that stays
    // the same, and both lambdas refer to locals that must outlive their use.
    rules.setBaseList(readerOver({{{"DDS", "exclude1"}, "*\\x\\*"}, {{"DDS", "exclude2"}, "*\\y\\*"}}, &reads),
        [&version] { return version; });
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/sky/skyrimcloud01.dds"));
    // A built-in mask settled the first file, so the base list has not been read at all.
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(rules.isTextureExcluded(kGame + "textures/z/a.dds"));
    EXPECT_EQ(reads, 3); // exclude1, exclude2, then the missing exclude3
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/y/a.dds"));
    EXPECT_FALSE(rules.isTextureExcluded(kGame + "textures/z/b.dds"));
    EXPECT_EQ(reads, 3);
    // A changed source is read again.
    version = "2";
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/x/a.dds"));
    // Three more lookups, 3 + 3, for the one recompilation: two keys found and the missing third.
    EXPECT_EQ(reads, 6);
}

TEST(ExclusionRules, MalformedBaseMaskCountsOnlyWhenReached)
{
    ExclusionRules rules;
    rules.setBaseList(readerOver({{{"DDS", "exclude1"}, "*\\x\\*"}, {{"DDS", "exclude2"}, "[bad"},
        {{"DDS", "exclude3"}, "*\\y\\*"}}));
    // A match before the bad mask ends the list there; a mask behind it is never reached.
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/x/a.dds"));
    // The path misses exclude1 and then meets the bad mask, so exclude3, which would match, is not
    // reached.
    EXPECT_THROW(rules.isTextureExcluded(kGame + "textures/y/a.dds"), MaskError);
    // A user match does not skip the base list.
    rules.userTextures().replace({"*"});
    // The user's star already matches, yet the base list is still walked and fails at exclude2.
    // The next path matches exclude1 and stops short of it.
    EXPECT_THROW(rules.isTextureExcluded(kGame + "textures/z/a.dds"), MaskError);
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/x/a.dds"));
}

TEST(ExclusionRules, TraceOneLinePerExcludedFile)
{
    ExclusionRules rules;
    std::vector<std::string> lines;
    rules.setTrace([&lines](std::string_view line) { lines.emplace_back(line); });
    rules.userTextures().replace({"*\\water\\*", "*ocean*"}); // two user matches and a built-in
    rules.setBaseList(readerOver({{{"DDS", "exclude1"}, "*"}}));
    // Several masks match this file, but the line is written per file, not per mask. The mesh
    // tested next is not excluded and adds nothing.
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/water/ocean.dds"));
    EXPECT_FALSE(rules.isMeshExcluded(kGame + "meshes/a.nif"));
    EXPECT_EQ(lines, std::vector<std::string> {"File is excluded"});
    // An empty function turns tracing off; the verdict stays the same and the count stays at one.
    rules.setTrace({});
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/water/ocean.dds"));
    EXPECT_EQ(lines.size(), 1u);
}

TEST(ExclusionRules, BaseListFromTheIniStore)
{
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("qrvl-baselist-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "exclusions_base.txt";
    // The revision line stands before any section; key names ignore case as ini keys do.
    ASSERT_TRUE(writeFileAtomically(file,
        std::string_view("12\r\n[DDS]\r\nexclude1=*\\one\\*\r\nEXCLUDE2=*\\two\\*\r\nexclude4=*\\four\\*\r\n"
                         "[NIF]\r\nexclude1=NULL\r\nexclude2=*\r\n[Other]\r\nexclude1=*\r\n"))
                    .ok);
    ExclusionRules rules;
    rules.useBaseListStore(std::make_shared<TThreadsafeInifile>(file.string(), itInifile));
    EXPECT_TRUE(rules.isTextureExcluded("/g/Data/textures/one/a.dds"));
    EXPECT_TRUE(rules.isTextureExcluded("/g/Data/textures/TWO/a.dds"));
    EXPECT_FALSE(rules.isTextureExcluded("/g/Data/textures/four/a.dds"));
    // NULL under exclude1 ends the NIF list. Were it skipped instead, the star under exclude2
    // would exclude every mesh.
    EXPECT_FALSE(rules.isMeshExcluded("/g/Data/meshes/a.nif"));

    // The file replaced (as a download does) is compiled again.
    ASSERT_TRUE(writeFileAtomically(file, std::string_view("13\r\n[DDS]\r\nexclude1=*\\four\\*\r\n")).ok);
    // Nothing told the rules about the new file; the same store has to notice it. The old mask
    // must be gone as well as the new one present.
    EXPECT_FALSE(rules.isTextureExcluded("/g/Data/textures/one/a.dds"));
    EXPECT_TRUE(rules.isTextureExcluded("/g/Data/textures/four/a.dds"));

    // A store over a missing file is an empty base list.
    rules.useBaseListStore(std::make_shared<TThreadsafeInifile>((dir / "missing.txt").string(), itInifile));
    EXPECT_FALSE(rules.isTextureExcluded("/g/Data/textures/one/a.dds"));
    fs::remove_all(dir);
}

TEST(ExclusionRules, ProgramRulesTraceOnlyInDebugMode)
{
    std::vector<std::string> lines;
    const int id = debugTrace().subscribe([&lines](const std::string& line) { lines.push_back(line); });
    // These rules belong to the whole process, so lists left by other tests are cleared first and
    // the built-in masks alone decide.
    ProgramExclusions().userTextures().replace({});
    ProgramExclusions().setBaseList({});
    // Debug mode may already be on, in which case the silent half cannot be checked and is
    // skipped. Nothing here turns it off again, so later tests in this process run with it on.
    const bool wasOn = debugMode();
    if (!wasOn) {
        EXPECT_TRUE(IsTextureExcluded("/g/Data/textures/water/a.dds"));
        EXPECT_TRUE(lines.empty());
        switchDebugModeOn();
    }
    EXPECT_TRUE(IsTextureExcluded("/g/Data/textures/water/a.dds"));
    EXPECT_FALSE(IsMeshExcluded("/g/Data/meshes/a.nif"));
    EXPECT_TRUE(IsMeshExcluded("/g/Data/meshes/grass/a.nif"));
    // The subscriber writes to a local vector, so it has to go before the test returns.
    debugTrace().unsubscribe(id);
    // Three files were tested since the mode was on and two were excluded, hence two lines.
    EXPECT_EQ(lines, (std::vector<std::string> {"File is excluded", "File is excluded"}));
}

TEST(UserMaskList, SnapshotOutlivesReplacement)
{
    UserMaskList list;
    list.replace({"a", "", "[x"});
    // A snapshot is a finished state of the list: replace() puts another in its place and leaves
    // this one untouched for whoever still holds it.
    const auto before = list.snapshot();
    list.replace({"b"});
    EXPECT_EQ(before->lines, (std::vector<std::string> {"a", "", "[x"}));
    ASSERT_EQ(before->masks.size(), 2u); // the empty line is not a mask
    // Errors are numbered like masks, not like lines: "[x" is the third line but, with the empty
    // one left out, mask 1.
    EXPECT_FALSE(before->errors[1].empty());
    EXPECT_EQ(list.lines(), std::vector<std::string> {"b"});
}

} // namespace
} // namespace qrvl
