#include "exclusions/Exclusions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qrvl {
namespace {

using BaseMap = std::map<std::pair<std::string, std::string>, std::string>;

BaseListReader readerOver(BaseMap map, int* reads = nullptr)
{
    return [map = std::move(map), reads](std::string_view section, std::string_view key, std::string_view def) {
        if (reads)
            ++*reads;
        auto it = map.find({std::string(section), std::string(key)});
        return it == map.end() ? std::string(def) : it->second;
    };
}

const std::string kGame = "/home/u/.steam/steam/steamapps/common/Skyrim/Data/";
const std::string kUnpacked = "/home/u/.local/share/Quarvellhome/BSA/Data/";

struct RuleCase {
    const char* name;
    std::vector<std::string> user;
    BaseMap base;
    bool mesh;
    std::string path;
    bool expected;
};

class ExclusionRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(ExclusionRuleTest, Decides)
{
    const RuleCase& c = GetParam();
    ExclusionRules rules;
    (c.mesh ? rules.userMeshes() : rules.userTextures()).replace(c.user);
    rules.setBaseList(readerOver(c.base));
    EXPECT_EQ(c.mesh ? rules.isMeshExcluded(c.path) : rules.isTextureExcluded(c.path), c.expected);
}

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
    rules.userTextures().replace({"*\\water\\*", "[abc"});
    // Even a file a built-in mask excludes: the user list is tried first, all of it.
    EXPECT_THROW(rules.isTextureExcluded(kGame + "textures/water/a.dds"), MaskError);
    EXPECT_THROW(rules.isTextureExcluded(kGame + "textures/a.dds"), MaskError);
    EXPECT_FALSE(rules.isMeshExcluded(kGame + "meshes/a.nif"));

    rules.userTextures().replace({});
    rules.setBaseList(readerOver({{{"NIF", "exclude1"}, "[]"}}));
    EXPECT_THROW(rules.isMeshExcluded(kGame + "meshes/a.nif"), MaskError);
    // A built-in match skips the base list, so its bad mask is never reached.
    EXPECT_TRUE(rules.isMeshExcluded(kGame + "meshes/grass/a.nif"));
}

TEST(ExclusionRules, BaseListReadOnlyWithoutBuiltInMatch)
{
    ExclusionRules rules;
    int reads = 0;
    rules.setBaseList(readerOver({{{"DDS", "exclude1"}, "*\\x\\*"}, {{"DDS", "exclude2"}, "*\\y\\*"}}, &reads));
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/sky/skyrimcloud01.dds"));
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(rules.isTextureExcluded(kGame + "textures/z/a.dds"));
    EXPECT_EQ(reads, 3); // exclude1, exclude2, then the missing exclude3
    // A user match does not skip the base list; its first match ends the reading.
    rules.userTextures().replace({"*"});
    reads = 0;
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/x/a.dds"));
    EXPECT_EQ(reads, 1);
}

TEST(ExclusionRules, TraceOneLinePerExcludedFile)
{
    ExclusionRules rules;
    std::vector<std::string> lines;
    rules.setTrace([&lines](std::string_view line) { lines.emplace_back(line); });
    rules.userTextures().replace({"*\\water\\*", "*ocean*"}); // two user matches and a built-in
    rules.setBaseList(readerOver({{{"DDS", "exclude1"}, "*"}}));
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/water/ocean.dds"));
    EXPECT_FALSE(rules.isMeshExcluded(kGame + "meshes/a.nif"));
    EXPECT_EQ(lines, std::vector<std::string> {"File is excluded"});
    rules.setTrace({});
    EXPECT_TRUE(rules.isTextureExcluded(kGame + "textures/water/ocean.dds"));
    EXPECT_EQ(lines.size(), 1u);
}

TEST(UserMaskList, SnapshotOutlivesReplacement)
{
    UserMaskList list;
    list.replace({"a", "", "[x"});
    const auto before = list.snapshot();
    list.replace({"b"});
    EXPECT_EQ(before->lines, (std::vector<std::string> {"a", "", "[x"}));
    ASSERT_EQ(before->masks.size(), 2u); // the empty line is not a mask
    EXPECT_FALSE(before->errors[1].empty());
    EXPECT_EQ(list.lines(), std::vector<std::string> {"b"});
}

} // namespace
} // namespace qrvl
