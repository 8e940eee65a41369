// The decoder models of GPUs in use, and the encoder's quality as they read its blocks.

#include "TestImages.h"

#include "imaging/Dds.h"
#include "imaging/Internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>


namespace qrvl::dds {
namespace {

using namespace test;

TEST(GpuDecode, PalettesFollowEachDecodersRules)
{
    struct Row {
        const char* what;
        Bc1Palette model;
        std::uint16_t c0, c1;
        bool four;
        std::uint8_t want[4][3]; // R, G, B of each entry
    };
    // Worked by hand from each decoder's description. 0xF81F, 0x07E0: magenta and green at
    // full strength; 0x8410, 0x0841: codes (16, 32, 16) and (1, 2, 1).
    const Row rows[] = {
        { "exact, thirds", Bc1Palette::Exact, 0xF81F, 0x07E0, true,
            { { 255, 0, 255 }, { 0, 255, 0 }, { 170, 85, 170 }, { 85, 170, 85 } } },
        { "NVIDIA, thirds: green off the ideal", Bc1Palette::Nvidia, 0xF81F, 0x07E0, true,
            { { 255, 0, 255 }, { 0, 255, 0 }, { 170, 80, 170 }, { 85, 175, 85 } } },
        { "AMD, thirds of widened values", Bc1Palette::Amd, 0xF81F, 0x07E0, true,
            { { 255, 0, 255 }, { 0, 255, 0 }, { 171, 84, 171 }, { 84, 171, 84 } } },
        { "D3D10 8-bit, thirds rounded down", Bc1Palette::D3D10, 0xF81F, 0x07E0, true,
            { { 255, 0, 255 }, { 0, 255, 0 }, { 170, 85, 170 }, { 85, 170, 85 } } },
        { "exact, grey to near black", Bc1Palette::Exact, 0x8410, 0x0841, true,
            { { 132, 130, 132 }, { 8, 8, 8 }, { 90, 89, 90 }, { 49, 49, 49 } } },
        { "NVIDIA, grey to near black", Bc1Palette::Nvidia, 0x8410, 0x0841, true,
            { { 132, 130, 132 }, { 8, 8, 8 }, { 90, 92, 90 }, { 49, 46, 49 } } },
        { "AMD, grey to near black", Bc1Palette::Amd, 0x8410, 0x0841, true,
            { { 132, 130, 132 }, { 8, 8, 8 }, { 91, 90, 91 }, { 49, 48, 49 } } },
        { "D3D10 8-bit, grey to near black", Bc1Palette::D3D10, 0x8410, 0x0841, true,
            { { 132, 130, 132 }, { 8, 8, 8 }, { 90, 89, 90 }, { 49, 48, 49 } } },
        { "NVIDIA, halves", Bc1Palette::Nvidia, 0x07E0, 0xF81F, false,
            { { 0, 255, 0 }, { 255, 0, 255 }, { 127, 127, 127 }, { 0, 0, 0 } } },
        { "AMD, halves rounded up", Bc1Palette::Amd, 0x07E0, 0xF81F, false,
            { { 0, 255, 0 }, { 255, 0, 255 }, { 128, 128, 128 }, { 0, 0, 0 } } },
        { "D3D10 8-bit, halves rounded down", Bc1Palette::D3D10, 0x07E0, 0xF81F, false,
            { { 0, 255, 0 }, { 255, 0, 255 }, { 127, 127, 127 }, { 0, 0, 0 } } },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::uint8_t pal[4][4];
        detail::bc1Palette(row.c0, row.c1, row.four, row.model, pal);
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(int(pal[k][c]), int(row.want[k][c])) << "entry " << k << " channel " << c;
        EXPECT_EQ(int(pal[3][3]), row.four ? 255 : 0);
    }
}

// A source's colour blocks are decoded as AMD's GPU does, whichever block format holds them.
TEST(GpuDecode, SourcesAreDecodedWithTheAmdModel)
{
    // One 4x4 block: magenta and green, pixel i takes index i % 4; alpha all 255. The
    // colours are the AMD row worked by hand above.
    const std::uint8_t want[4][3] = { { 255, 0, 255 }, { 0, 255, 0 }, { 171, 84, 171 }, { 84, 171, 84 } };
    const std::uint8_t colour[8] = { 0x1F, 0xF8, 0xE0, 0x07, 0xE4, 0xE4, 0xE4, 0xE4 };
    for (const char* fourCC : { "DXT1", "DXT3", "DXT5" }) {
        SCOPED_TRACE(fourCC);
        Header h;
        h.flags = 0x81007;
        h.pfFlags = 0x4;
        std::memcpy(&h.fourCC, fourCC, 4);
        h.bits = h.r = h.g = h.b = h.a = 0;
        auto file = headerBytes(h);
        if (fourCC[3] == '3')
            file.insert(file.end(), 8, 0xFF);
        if (fourCC[3] == '5')
            file.insert(file.end(), { 255, 255, 0, 0, 0, 0, 0, 0 });
        file.insert(file.end(), colour, colour + 8);
        auto top = decodeTopLevel(file);
        ASSERT_TRUE(top) << top.error().message;
        for (int i = 0; i < 16; ++i) {
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(int(top.value().rgba[i * 4 + c]), int(want[i % 4][c])) << "pixel " << i << " channel " << c;
            EXPECT_EQ(int(top.value().rgba[i * 4 + 3]), 255);
        }
    }
    // Against another project's decode (exact fractions): AMD's widened endpoints and
    // thirds by 43/21 of 64 are at most 2 away in any channel, never more.
    for (const char* name : { "irs_dx9_dxt1_129x66", "irs_dx9_dxt3_129x66", "irs_dx9_dxt5_129x66" }) {
        SCOPED_TRACE(name);
        auto top = decodeTopLevel(readBytes(ddsDir() / (std::string(name) + ".dds")));
        ASSERT_TRUE(top) << top.error().message;
        const auto ref = readPng(ddsDir() / "ref" / (std::string(name) + ".png"));
        ASSERT_EQ(ref.rgba.size(), top.value().rgba.size());
        int worst = 0;
        for (std::size_t i = 0; i < ref.rgba.size(); ++i)
            worst = std::max(worst, std::abs(int(ref.rgba[i]) - int(top.value().rgba[i])));
        EXPECT_LE(worst, 2);
    }
}

// The encoder's output as NVIDIA's and AMD's GPUs read it, on the sample textures: a
// floor a little under what it reaches today, so a change that loses quality shows.
TEST(GpuDecode, EncoderQualityOnTheSamplesHolds)
{
    struct Row {
        const char* file;
        Target target;
        double nvidia, amd; // dB, RGB
    };
    const Row rows[] = {
        // Today: 38.50 / 38.53, 38.45 / 38.48, 26.68 / 26.66, 26.53 / 26.51, 31.10 / 31.11.
        { "bsars_dx9_a8r8g8b8_256.dds", Target::DXT1, 38.45, 38.47 },
        { "bsars_dx9_a8r8g8b8_256.dds", Target::DXT5, 38.39, 38.42 },
        { "irs_dx9_a8r8g8b8_129x66.dds", Target::DXT1, 26.63, 26.60 },
        { "irs_dx9_a8r8g8b8_129x66.dds", Target::DXT5, 26.48, 26.45 },
        { "pillow_bgr15_x1r5g5b5_128.dds", Target::DXT1, 31.05, 31.06 },
    };
    const auto ctx = initEncoder();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + " " + std::string(targetName(row.target)));
        const auto file = readBytes(ddsDir() / row.file);
        auto top = decodeTopLevel(file);
        ASSERT_TRUE(top) << top.error().message;
        const auto encoded = encodeLevel(*ctx, top.value(), row.target);
        const auto& src = top.value();
        const double nv
            = psnr(src.rgba, decodeLevel(encoded, src.width, src.height, row.target, Bc1Palette::Nvidia).rgba, false);
        const double amd
            = psnr(src.rgba, decodeLevel(encoded, src.width, src.height, row.target, Bc1Palette::Amd).rgba, false);
        EXPECT_GE(nv, row.nvidia);
        EXPECT_GE(amd, row.amd);
    }
}

} // namespace
} // namespace qrvl::dds
