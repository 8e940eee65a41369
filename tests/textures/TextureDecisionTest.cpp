/*
 * Checks the rules that choose a texture's target format from its format name, opacity, path and
 * options, without touching any file. Two parameterized tables, one for runs that may not write
 * BC7 and one for runs that may, feed rows to DecideTextureTarget and compare both the target and
 * the exact trace lines, which arrive through a callback. Two plain tests cover the helpers behind
 * such decisions: the path masks that force a format, and the scan of pixels for alpha below 255.
 */
#include "textures/TextureDecision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qrvl {
namespace {

// One row of the table without BC7. The trace holds the expected lines in order, and an empty one
// means that nothing may be reported. A line can be expected even where the target is None,
// because a mask may match although the file is left alone.
struct DecisionCase {
    const char* format;
    bool opaque;
    const char* path;
    bool msnOption;
    TextureTarget expected;
    std::vector<std::string> trace;
};

// GoogleTest finds this overload through the namespace of the type and prints the row with it when
// a check fails, for example "R8G8B8 alpha /m/Data/textures/a.dds". The expected values are left
// out because the failed check shows them.
std::ostream& operator<<(std::ostream& os, const DecisionCase& c)
{
    return os << c.format << (c.opaque ? " opaque " : " alpha ") << c.path << (c.msnOption ? " msn-on" : "");
}

class DecisionTable : public testing::TestWithParam<DecisionCase> { };

// Each row is decided twice and must give the same answer: first through the short call without
// BC7 arguments, then with BC7 ruled out and mips reported missing. The second call thus also
// shows that missing mips change nothing while BC7 may not be written.
TEST_P(DecisionTable, TargetAndTraceLines)
{
    const DecisionCase& c = GetParam();
    std::vector<std::string> lines;
    // The callback receives a string_view, so each line is copied into a string that is still
    // valid after the call.
    const TextureTarget got = DecideTextureTarget(
        c.format, c.opaque, c.path, c.msnOption, [&](std::string_view line) { lines.emplace_back(line); });
    // The enum is compared as int so that a failure prints readable numbers.
    EXPECT_EQ(int(got), int(c.expected));
    EXPECT_EQ(lines, c.trace);
    // A run that may not write BC7 (the original edition, or UseBC7 off) has this table too.
    lines.clear();
    EXPECT_EQ(int(DecideTextureTarget(c.format, c.opaque, c.path, c.msnOption, false, true,
                  [&](std::string_view line) { lines.emplace_back(line); })),
        int(c.expected));
    EXPECT_EQ(lines, c.trace);
}

using T = TextureTarget;
// The trace lines must match these texts character for character. Where both are expected, the
// R5G6B5 line comes first.
const std::string kFR = "Forced R5G6B5";
const std::string kFD = "Forced DXT5";

// The numbers in the rows' comments name the rules, and the paths probe the edges of the masks.
// Under effects a name ending in "_g.dds" escapes the forced DXT5, but effects/sky/fire_g.dds does
// not, since the sky folder matches as well. A folder called effectsx does not count as effects,
// while backslashes and other letter case do match. DXT1 below sky yields neither a target nor a
// line, whereas opaque DXT5 there yields None and still reports the forced format.
INSTANTIATE_TEST_SUITE_P(Rows, DecisionTable,
    testing::Values(
        // 1: normal maps are left alone while the option is off, whatever their format.
        DecisionCase { "R8G8B8", false, "/m/Data/textures/face_msn.dds", false, T::None, {} },
        DecisionCase { "A8R8G8B8", true, "/m/Data/textures/face_MSN.DDS", false, T::None, {} },
        DecisionCase { "DXT5", true, "/m/Data/textures/sky/x_msn.dds", false, T::None, {} },
        // 2, 3: opaque 32-bit.
        DecisionCase { "A8R8G8B8", true, "/m/Data/textures/face_msn.dds", true, T::R5G6B5, {} },
        DecisionCase { "X8R8G8B8", true, "/m/Data/textures/a.dds", false, T::DXT1, {} },
        DecisionCase { "A8R8G8B8", true, "/m/Data/textures/effects/glow.dds", false, T::DXT1, {} },
        DecisionCase { "A8R8G8B8", true, "/m/Data/textures/sky/cloud.dds", false, T::DXT1, {} },
        // 4, 5: 32-bit with alpha.
        DecisionCase { "A8R8G8B8", false, "/m/Data/textures/face_msn.dds", true, T::None, { kFR } },
        DecisionCase { "A8R8G8B8", false, "/m/Data/textures/a.dds", false, T::DXT5, {} },
        // 6 to 8: 24-bit.
        DecisionCase { "R8G8B8", false, "/m/Data/textures/face_msn.dds", true, T::R5G6B5, { kFR } },
        DecisionCase { "R8G8B8", false, "/m/Data/textures/sky/cloud.dds", false, T::DXT5, { kFD } },
        DecisionCase { "R8G8B8", false, "/m/Data/Textures/Effects/fire.dds", false, T::DXT5, { kFD } },
        DecisionCase { "R8G8B8", false, "/m/Data/textures/effects/fire_g.dds", false, T::DXT1, {} },
        DecisionCase { "R8G8B8", false, "/m/Data/textures/effects/sky/fire_g.dds", false, T::DXT5, { kFD } },
        DecisionCase { "R8G8B8", false, "/m/Data/textures/effectsx/fire.dds", false, T::DXT1, {} },
        DecisionCase { "R8G8B8", false, "C:\\m\\Data\\textures\\effects\\fire.dds", false, T::DXT5, { kFD } },
        DecisionCase { "R8G8B8", false, "/m/Data/textures/a.dds", false, T::DXT1, {} },
        // 9, 10: 16-bit.
        DecisionCase { "R5G6B5", false, "/m/Data/textures/face_msn.dds", true, T::None, { kFR } },
        DecisionCase { "X1R5G5B5", false, "/m/Data/textures/face_msn.dds", true, T::None, { kFR } },
        DecisionCase { "R5G6B5", false, "/m/Data/textures/a.dds", false, T::DXT5, {} },
        DecisionCase { "X1R5G5B5", false, "/m/Data/textures/sky/a.dds", false, T::DXT5, {} },
        // 11 to 13: DXT3 and DXT5.
        DecisionCase { "DXT5", false, "/m/Data/textures/a.dds", false, T::None, {} },
        DecisionCase { "DXT3", false, "/m/Data/textures/face_msn.dds", true, T::None, {} },
        DecisionCase { "DXT5", true, "/m/Data/textures/sky/a.dds", false, T::None, { kFD } },
        DecisionCase { "DXT3", true, "/m/Data/textures/effects/a_msn.dds", true, T::None, { kFR, kFD } },
        DecisionCase { "DXT5", true, "/m/Data/textures/a.dds", false, T::DXT1, {} },
        DecisionCase { "DXT3", true, "/m/Data/textures/effects/a_g.dds", false, T::DXT1, {} },
        DecisionCase { "DXT5", true, "/m/Data/textures/a_msn.dds", true, T::DXT1, { kFR } },
        // 14, 15: never touched.
        DecisionCase { "DXT1", false, "/m/Data/textures/sky/a.dds", false, T::None, {} },
        DecisionCase { "A1R5G5B5", false, "/m/Data/textures/a.dds", false, T::None, {} },
        DecisionCase { "A4R4G4B4", true, "/m/Data/textures/a.dds", false, T::None, {} },
        DecisionCase { "Gray8", true, "/m/Data/textures/sky/a.dds", false, T::None, {} },
        DecisionCase { "", false, "/m/Data/textures/a.dds", false, T::None, {} },
        // Names are compared exactly: the library's spelling only.
        DecisionCase { "a8r8g8b8", true, "/m/Data/textures/a.dds", false, T::None, {} }));

// The Special Edition's table: DXT5 rows give BC7, uncompressed "*_n.dds" maps BC7 instead
// of DXT1, BC7 short of mips BC7 again; every other row as in the original edition's.
struct SpecialCase {
    const char* format;
    bool opaque;
    const char* path;
    bool msnOption;
    // Makes a difference for plain BC7 in this table: with it the target is BC7 again, without it
    // None. The DXT1 row sets it and still expects None.
    bool missingMips;
    TextureTarget expected;
    std::vector<std::string> trace;
};

// Same form as the printer above, with the missing mips added, since two BC7 rows differ in
// nothing else: "BC7 alpha /m/Data/textures/a.dds missing mips".
std::ostream& operator<<(std::ostream& os, const SpecialCase& c)
{
    return os << c.format << (c.opaque ? " opaque " : " alpha ") << c.path << (c.msnOption ? " msn-on" : "")
              << (c.missingMips ? " missing mips" : "");
}

class SpecialEditionTable : public testing::TestWithParam<SpecialCase> { };

// Runs each row once, with BC7 allowed by the fifth argument and the row's own value for missing
// mips after it.
TEST_P(SpecialEditionTable, TargetAndTraceLines)
{
    const SpecialCase& c = GetParam();
    std::vector<std::string> lines;
    const TextureTarget got = DecideTextureTarget(c.format, c.opaque, c.path, c.msnOption, true, c.missingMips,
        [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(int(got), int(c.expected));
    EXPECT_EQ(lines, c.trace);
}

// The order of the rules shows in rows where two could apply. A BC7 file named "_msn.dds" is left
// alone while the option is off, even when it is short of mips, because rule 1 comes first. The
// name iron_n.dds.bak gives DXT1, since "_n.dds" has to end the path. R8G8B8 below sky becomes BC7
// although its trace line still says "Forced DXT5": the text does not follow the target.
INSTANTIATE_TEST_SUITE_P(Rows, SpecialEditionTable,
    testing::Values(
        // 1 stays: normal maps of model space alone while the option is off, BC7 ones too.
        SpecialCase { "A8R8G8B8", false, "/m/Data/textures/face_msn.dds", false, false, T::None, {} },
        SpecialCase { "BC7", true, "/m/Data/textures/face_msn.dds", false, true, T::None, {} },
        // 2 stays; 3 gives BC7 for tangent-space normal maps only.
        SpecialCase { "A8R8G8B8", true, "/m/Data/textures/face_msn.dds", true, false, T::R5G6B5, {} },
        SpecialCase { "X8R8G8B8", true, "/m/Data/textures/a.dds", false, false, T::DXT1, {} },
        SpecialCase { "A8R8G8B8", true, "/m/Data/textures/armor/iron_n.dds", false, false, T::BC7, {} },
        SpecialCase { "X8R8G8B8", true, "/m/Data/textures/Armor/Iron_N.DDS", false, false, T::BC7, {} },
        SpecialCase { "A8R8G8B8", true, "/m/Data/textures/iron_n.dds.bak", false, false, T::DXT1, {} },
        // 4 stays; 5 gives BC7.
        SpecialCase { "A8R8G8B8", false, "/m/Data/textures/face_msn.dds", true, false, T::None, { kFR } },
        SpecialCase { "A8R8G8B8", false, "/m/Data/textures/a.dds", false, false, T::BC7, {} },
        SpecialCase { "A8R8G8B8", false, "/m/Data/textures/a_n.dds", false, false, T::BC7, {} },
        // 6 stays; 7 gives BC7; 8 BC7 for "*_n.dds", else DXT1.
        SpecialCase { "R8G8B8", false, "/m/Data/textures/face_msn.dds", true, false, T::R5G6B5, { kFR } },
        SpecialCase { "R8G8B8", false, "/m/Data/textures/sky/cloud.dds", false, false, T::BC7, { kFD } },
        SpecialCase { "R8G8B8", false, "/m/Data/textures/effects/fire_g.dds", false, false, T::DXT1, {} },
        SpecialCase { "R8G8B8", false, "/m/Data/textures/a.dds", false, false, T::DXT1, {} },
        SpecialCase { "R8G8B8", false, "/m/Data/textures/a_n.dds", false, false, T::BC7, {} },
        // 9 stays; 10 gives BC7.
        SpecialCase { "R5G6B5", false, "/m/Data/textures/face_msn.dds", true, false, T::None, { kFR } },
        SpecialCase { "X1R5G5B5", false, "/m/Data/textures/a.dds", false, false, T::BC7, {} },
        SpecialCase { "R5G6B5", false, "/m/Data/textures/a_n.dds", false, false, T::BC7, {} },
        // 11 to 15 stay: an opaque DXT5 normal map still goes to DXT1.
        SpecialCase { "DXT5", false, "/m/Data/textures/a.dds", false, false, T::None, {} },
        SpecialCase { "DXT5", true, "/m/Data/textures/sky/a.dds", false, false, T::None, { kFD } },
        SpecialCase { "DXT5", true, "/m/Data/textures/a_n.dds", false, false, T::DXT1, {} },
        SpecialCase { "DXT3", true, "/m/Data/textures/a_msn.dds", true, false, T::DXT1, { kFR } },
        SpecialCase { "DXT1", false, "/m/Data/textures/a_n.dds", false, true, T::None, {} },
        SpecialCase { "A4R4G4B4", true, "/m/Data/textures/a.dds", false, false, T::None, {} },
        SpecialCase { "", false, "/m/Data/textures/a.dds", false, false, T::None, {} },
        // BC7: its chain completed when short of mips, else left alone; sRGB BC7 alone.
        SpecialCase { "BC7", false, "/m/Data/textures/a.dds", false, true, T::BC7, {} },
        SpecialCase { "BC7", true, "/m/Data/textures/a_msn.dds", true, true, T::BC7, {} },
        SpecialCase { "BC7", false, "/m/Data/textures/a.dds", false, false, T::None, {} },
        SpecialCase { "BC7_SRGB", false, "/m/Data/textures/a.dds", false, true, T::None, {} }));

// Calls the two mask helpers directly. Each must report one line when it matches and none when it
// does not, so the count has to equal the number of matches: /x/sky/a_msn.dds matches both and
// gives 2.
TEST(NameClasses, MasksMatchTheWholePathIgnoringCase)
{
    struct Case {
        const char* path;
        bool msn;
        bool dxt5;
    };
    // Near misses stand next to the matches. The "_g.dds" exception must end the path, so a_G.DDS
    // escapes the forced DXT5 while a_g.dds2 does not. The sky folder must be a whole name, which
    // leaves out skyrim, but nothing needs to follow it, so "/x/sky/" matches.
    const Case cases[] = {
        { "/x/face_msn.dds", true, false },
        { "face_msn.dds", true, false },
        { "/x/face_msn.dds.bak", false, false },
        { "/x/face_msn_2.dds", false, false },
        { "/x/EFFECTS/a.dds", false, true },
        { "/x/effects/a_G.DDS", false, false },
        { "/x/effects/a_g.dds2", false, true },
        { "effects/a.dds", false, false }, // the mask wants a separator in front
        { "/x/sky/", false, true },
        { "/x/skyrim/a.dds", false, false },
        { "/x/sky/a_msn.dds", true, true },
    };
    for (const Case& c : cases) {
        // Starts at zero for each path and is shared by both calls below.
        int lines = 0;
        const auto count = [&](std::string_view) { ++lines; };
        EXPECT_EQ(IsForcedR5G6B5(c.path, count), c.msn) << c.path;
        EXPECT_EQ(IsForcedDXT5(c.path, count), c.dxt5) << c.path;
        EXPECT_EQ(lines, int(c.msn) + int(c.dxt5)) << c.path;
    }
}

// The second argument counts pixels, not bytes: each pixel takes four bytes and its alpha is the
// last of them.
TEST(FullyOpaque, StopsAtTheFirstAlphaBelow255)
{
    // Sixteen pixels make 64 bytes, with the alphas at 3, 7 and so on up to 63.
    std::vector<std::uint8_t> pixels(4 * 16, 0);
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        pixels[i] = 255;
    EXPECT_TRUE(IsFullyOpaque(pixels.data(), 16));
    // With no pixels there is no alpha below 255, so the answer is true and the null pointer is
    // acceptable.
    EXPECT_TRUE(IsFullyOpaque(nullptr, 0));
    // Byte 63 is the alpha of the last pixel. One step below 255 is enough for false, and with a
    // count of 15 that pixel lies outside the range, so the answer is true again.
    pixels[15 * 4 + 3] = 254;
    EXPECT_FALSE(IsFullyOpaque(pixels.data(), 16));
    EXPECT_TRUE(IsFullyOpaque(pixels.data(), 15));
    // Colour bytes do not count.
    pixels[15 * 4 + 3] = 255;
    pixels[0] = pixels[1] = pixels[2] = 0;
    EXPECT_TRUE(IsFullyOpaque(pixels.data(), 16));
}

} // namespace
} // namespace qrvl
