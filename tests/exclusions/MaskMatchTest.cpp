#include "exclusions/MaskMatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qrvl {
namespace {

struct MatchCase {
    const char* mask;
    const char* path;
    bool expected;
};

class MaskMatchTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MaskMatchTest, MatchesWholePath)
{
    const MatchCase& c = GetParam();
    EXPECT_EQ(MatchesMask(c.path, c.mask), c.expected) << "mask " << c.mask << " path " << c.path;
    // The same among many masks that share text with it but match nothing here.
    std::vector<std::shared_ptr<const FileMask>> masks;
    for (int k = 0; k < 200; ++k)
        masks.push_back(std::make_shared<const FileMask>("*\\decoy" + std::to_string(k) + std::string(c.mask) + "\\*"));
    masks.insert(masks.begin() + 100, std::make_shared<const FileMask>(c.mask));
    EXPECT_EQ(MaskSet(masks).anyMatches(c.path), c.expected) << "mask " << c.mask << " path " << c.path;
}

INSTANTIATE_TEST_SUITE_P(Cases, MaskMatchTest,
    testing::Values(
        // The mask covers the whole path, not a part of it.
        MatchCase {"abc", "abc", true}, MatchCase {"abc", "abcd", false}, MatchCase {"bc", "abc", false},
        MatchCase {"", "", true}, MatchCase {"", "a", false},
        // Stars: any run, empty too, across separators.
        MatchCase {"*", "", true}, MatchCase {"*", "C:\\a\\b.dds", true}, MatchCase {"a*", "a", true},
        MatchCase {"*\\water\\*", "/home/u/Data/textures/water/ocean.dds", true},
        MatchCase {"*\\water\\*", "/home/u/Data/textures/waterfall/ocean.dds", false},
        MatchCase {"*\\*water*.nif", "/g/Data/meshes/effects/troughwater.nif", true},
        MatchCase {"*\\*water*.nif", "/g/Data/meshes/waterfall/x/y.nif", true},
        MatchCase {"*\\*water*.nif", "/g/Data/meshes/waterfall/x/y.nifx", false},
        MatchCase {"*a*b*c", "aXbYbZc", true}, MatchCase {"*a*b*c", "aXbYbZcd", false},
        MatchCase {"**x", "x", true},
        // Question mark: exactly one character, a multi-byte one counts once.
        MatchCase {"?", "", false}, MatchCase {"a?c", "abc", true}, MatchCase {"a?c", "ac", false},
        MatchCase {"a?c", "a\xC3\xA9" "c", true}, MatchCase {"a??c", "a\xC3\xA9" "c", false},
        // Letters of every script ignore case.
        MatchCase {"*FaceGenData*", "/x/textures/actors/facegendata/a.dds", true},
        MatchCase {"*FaceGenData*", "/x/textures/myFACEGENDATAfile.dds", true},
        MatchCase {"\xC3\xA9", "\xC3\x89", true}, MatchCase {"\xC3\xA9", "\xC3\xA9", true},
        MatchCase {"*\xC3\xBCn\xC3\xAF" "code*", "/g/Data/textures/My Mod \xC3\x9Cn\xC3\x8F" "code/a.dds", true},
        MatchCase {"*\xD0\x9C\xD0\xBE\xD0\xB4*", "/g/\xD0\xBC\xD0\x9E\xD0\x94/a.dds", true}, // Cyrillic
        MatchCase {"\xC3\xA9", "e", false}, MatchCase {"[\xC3\xA9]", "\xC3\x89", true},
        // Backslash in a mask is either separator; a slash is only itself.
        MatchCase {"a\\b", "a/b", true}, MatchCase {"a\\b", "a\\b", true}, MatchCase {"a/b", "a\\b", false},
        // Sets, ranges, negation, case.
        MatchCase {"[abc]", "b", true}, MatchCase {"[abc]", "d", false}, MatchCase {"[a-c]x", "Bx", true},
        MatchCase {"[!a-c]", "d", true}, MatchCase {"[!a-c]", "B", false}, MatchCase {"[!a-c]", "", false},
        MatchCase {"[A-Z]", "q", true}, MatchCase {"[0-9][0-9]", "42", true}, MatchCase {"[0-9]", "a", false},
        MatchCase {"[a-]", "-", true}, MatchCase {"[-]", "-", true}, MatchCase {"[*?]", "?", true},
        MatchCase {"[*?]", "x", false}, MatchCase {"[\\]", "/", true}, MatchCase {"[!\\]", "/", false},
        MatchCase {"[c-a]", "b", false},
        // Sets hold characters up to code 255 only: one beyond never matches a set.
        MatchCase {"[\xC3\xA9]", "\xC3\xA9", true}, MatchCase {"[\xE2\x82\xAC]x", "\xE2\x82\xAC" "x", false},
        MatchCase {"[!a]", "\xE2\x82\xAC", true},
        // Bytes that are not UTF-8 are characters of their own.
        MatchCase {"?", "\xFF", true}, MatchCase {"\xFF", "\xFF", true}, MatchCase {"\xFF", "\xFE", false},
        MatchCase {"[\xFF]", "\xFF", false}));

// One automaton over masks whose texts overlap (one inside another, one's end another's
// start) must find each of them as matching them one by one does.
TEST(MaskSet, AgreesWithEachMaskAlone)
{
    const std::vector<std::string> texts = {"*abcd*", "*bc*", "*cde", "abc*", "*\\water\\*", "*ater\\x*",
        "*\\wat?r\\*", "*[xy]z*", "*.DDS", "*\\*water*.nif", "a\\b", "a/b", "*\xC3\xA9t\xC3\xA9*", "?",
        "*ABAB*", "*bab*"};
    const std::vector<std::string> paths = {"", "x", "abcd", "xbcx", "xxcde", "abcx", "/g/textures/water/a.dds",
        "/g/textures/WATER/a.dds", "/g/eater/x", "/g/Wat3r/a", "q yz", "Q.dds", "/m/troughwater.nif", "a/b",
        "a\\b", "/g/\xC3\x89T\xC3\x89/a", "abcde", "xabababx", "xbabx", "/g/waterfall/a.dds"};
    std::vector<std::shared_ptr<const FileMask>> all;
    for (const std::string& t : texts)
        all.push_back(std::make_shared<const FileMask>(t));
    for (std::size_t leave = 0; leave <= texts.size(); ++leave) {
        // Every subset that leaves one mask out, and then all of them.
        std::vector<std::shared_ptr<const FileMask>> masks;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (i != leave)
                masks.push_back(all[i]);
        const MaskSet set(masks);
        for (const std::string& path : paths) {
            bool any = false;
            for (const auto& m : masks)
                any = any || m->matches(path);
            EXPECT_EQ(set.anyMatches(path), any) << "path " << path << " without mask " << leave;
        }
    }
    EXPECT_FALSE(MaskSet().anyMatches("a"));
    EXPECT_FALSE(MaskSet(std::vector<std::shared_ptr<const FileMask>> {}).anyMatches(""));
}

TEST(MaskMatch, MalformedMasksAreErrors)
{
    const std::string thirtyRuns = [] {
        std::string s;
        for (int k = 0; k < 30; ++k)
            s += "*a";
        return s;
    }();
    // Each refusal names its cause and the character at fault, counted in characters.
    struct Bad {
        std::string mask;
        MaskFault fault;
        std::size_t position;
    };
    const Bad cases[] = {
        {"[abc", MaskFault::UnclosedSet, 1},
        {"*\\[a-", MaskFault::UnclosedSet, 3},
        {"\xc3\xa4\xc3\xb6[x", MaskFault::UnclosedSet, 3}, // two letters of two bytes each before it
        {"[]", MaskFault::EmptySet, 1},
        {"a[!]", MaskFault::EmptySet, 2},
        {"[-a]", MaskFault::RangeWithoutStart, 2},
        {"[a-c-e]", MaskFault::RangeWithoutStart, 5},
        {thirtyRuns + "*", MaskFault::TooManyStars, 61},
    };
    for (const Bad& bad : cases) {
        try {
            FileMask mask(bad.mask);
            ADD_FAILURE() << bad.mask << " was accepted";
        } catch (const MaskError& e) {
            EXPECT_EQ(e.fault(), bad.fault) << bad.mask;
            EXPECT_EQ(e.position(), bad.position) << bad.mask;
        }
    }
    // The editor's example: "[" is a set's start, so a bracket in a folder name is "[[]".
    EXPECT_TRUE(FileMask("*\\[[]SOS] Body\\*").matches("/mods/[SOS] Body/textures/a.dds"));
    EXPECT_FALSE(FileMask("*\\[SOS] Body\\*").matches("/mods/[SOS] Body/textures/a.dds"));
    // A run of stars counts once, so thirty runs of any length are still fine.
    EXPECT_NO_THROW(FileMask {thirtyRuns});
    EXPECT_NO_THROW(FileMask {"***a***"});
    std::string manyInOneRun(100, '*');
    EXPECT_TRUE(FileMask(manyInOneRun).matches("anything"));
}

TEST(MaskMatch, LongPathsDoNotBacktrackExponentially)
{
    std::string path(4000, 'a');
    std::string mask;
    for (int k = 0; k < 30; ++k)
        mask += "*a";
    mask += "b";
    EXPECT_FALSE(MatchesMask(path, mask));
    EXPECT_TRUE(MatchesMask(path + "b", mask));
}

} // namespace
} // namespace qrvl
