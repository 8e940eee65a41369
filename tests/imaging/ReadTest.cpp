#include "TestImages.h"

#include "imaging/Dds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace qrvl::dds {
namespace {

using test::ddsDir;
using test::readBytes;

struct Sample {
    const char* file;
    const char* format;
    std::uint32_t width, height, mips, faces;
    bool cube;
    int tolerance; // largest channel difference allowed against the reference PNG
    bool refIsRedGreen = false; // the reference decoder read A8L8 as red and green
};

// Every sample file; a reference PNG is compared when one of the same size exists.
const Sample kSamples[] = {
    {"bsars_dx9_a8r8g8b8_256.dds", "A8R8G8B8", 256, 256, 1, 1, false, 0},
    {"irs_a8r8g8b8_5x9.dds", "A8R8G8B8", 5, 9, 1, 1, false, 0},
    {"irs_both_dx10_and_pixelformat.dds", "B8G8R8X8_SRGB", 129, 66, 8, 1, false, 0},
    {"irs_cube_dxt1_128.dds", "DXT1", 128, 128, 8, 6, true, 0},
    {"irs_dx10_b8g8r8a8_129x66.dds", "A8R8G8B8", 129, 66, 8, 1, false, 0},
    {"irs_dx10_bc1_129x66.dds", "DXT1", 129, 66, 8, 1, false, 0},
    {"irs_dx10_bc3_129x66.dds", "DXT5", 129, 66, 8, 1, false, 0},
    {"irs_dx10_bc4_129x66.dds", "BC4U", 129, 66, 8, 1, false, 0},
    {"irs_dx10_bc5_129x66.dds", "BC5U", 129, 66, 8, 1, false, 0},
    {"irs_dx10_bc5snorm_129x66.dds", "BC5S", 129, 66, 8, 1, false, 1},
    {"irs_dx10_bc6h_uf16_129x66.dds", "BC6H_UF16", 129, 66, 8, 1, false, 0},
    {"irs_dx10_bc7_129x66.dds", "BC7", 129, 66, 8, 1, false, 0},
    {"irs_dx10_bc7srgb_129x66.dds", "BC7_SRGB", 129, 66, 8, 1, false, 0},
    {"irs_dx10_r8g8b8a8_129x66.dds", "A8B8G8R8", 129, 66, 8, 1, false, 0},
    {"irs_dx9_a1r5g5b5_129x66.dds", "A1R5G5B5", 129, 66, 8, 1, false, 0},
    {"irs_dx9_a4r4g4b4_129x66.dds", "A4R4G4B4", 129, 66, 8, 1, false, 0},
    {"irs_dx9_a8_129x66.dds", "A8", 129, 66, 8, 1, false, 0},
    {"irs_dx9_a8b8g8r8_129x66.dds", "A8B8G8R8", 129, 66, 8, 1, false, 0},
    {"irs_dx9_a8l8_129x66.dds", "A8L8", 129, 66, 8, 1, false, 0, true},
    {"irs_dx9_a8r8g8b8_129x66.dds", "A8R8G8B8", 129, 66, 8, 1, false, 0},
    {"irs_dx9_ati1_129x66.dds", "BC4U", 129, 66, 8, 1, false, 0},
    {"irs_dx9_ati2_129x66.dds", "BC5U", 129, 66, 8, 1, false, 0},
    {"irs_dx9_dxt1_129x66.dds", "DXT1", 129, 66, 8, 1, false, 0},
    {"irs_dx9_dxt3_129x66.dds", "DXT3", 129, 66, 8, 1, false, 0},
    {"irs_dx9_dxt5_129x66.dds", "DXT5", 129, 66, 8, 1, false, 0},
    {"irs_dx9_l8_129x66.dds", "L8", 129, 66, 8, 1, false, 0},
    {"irs_dx9_r5g6b5_129x66.dds", "R5G6B5", 129, 66, 8, 1, false, 0},
    {"irs_dx9_x8r8g8b8_129x66.dds", "X8R8G8B8", 129, 66, 8, 1, false, 0},
    {"irs_r8g8b8_1x3.dds", "R8G8B8", 1, 3, 1, 1, false, 0},
    {"irs_restricted_header_a1r5g5b5.dds", "A1R5G5B5", 129, 66, 1, 1, false, 0},
    {"pillow_bgr15_x1r5g5b5_128.dds", "X1R5G5B5", 128, 128, 1, 1, false, 0},
    {"pillow_dxt5_4x4_colorblock.dds", "DXT5", 4, 4, 1, 1, false, 0},
    {"pillow_hopper_r8g8b8_128.dds", "R8G8B8", 128, 128, 8, 1, false, 0},
    {"pillow_palette_p8.dds", "P8", 200, 150, 1, 1, false, 0},
    {"pynifly_se_bronze_e_cube_dxt1_32.dds", "DXT1", 32, 32, 6, 6, true, 0},
    {"pynifly_se_gray_dxt1_32.dds", "DXT1", 32, 32, 5, 1, false, 0},
    {"tacent_cube_dxt1_nomips.dds", "DXT1", 512, 512, 1, 6, true, 0},
    {"tacent_dxt1_317x177.dds", "DXT1", 317, 177, 1, 1, false, 0},
};

TEST(DdsRead, SampleFilesLoadAndMatchTheirReferences)
{
    int compared = 0;
    for (const Sample& s : kSamples) {
        SCOPED_TRACE(s.file);
        const auto bytes = readBytes(ddsDir() / s.file);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(detectFormat(bytes), "dds");
        auto loaded = load(bytes);
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        const Texture& t = loaded.value();
        EXPECT_EQ(formatName(t.format), s.format);
        EXPECT_EQ(t.width, s.width);
        EXPECT_EQ(t.height, s.height);
        EXPECT_EQ(t.mipCount, s.mips);
        EXPECT_EQ(t.faceCount, s.faces);
        EXPECT_EQ(t.isCube, s.cube);
        EXPECT_FALSE(t.isVolume);
        ASSERT_EQ(t.images.size(), std::size_t(s.mips) * s.faces);
        for (std::size_t i = 0; i < t.images.size(); ++i) {
            EXPECT_EQ(t.images[i].level, i % s.mips);
            EXPECT_EQ(t.images[i].face, i / s.mips);
            EXPECT_EQ(t.images[i].width, std::max(1u, s.width >> t.images[i].level));
        }

        const auto ref = test::readPng(ddsDir() / "ref" / (std::string(s.file, std::strlen(s.file) - 4) + ".png"));
        if (!canConvert(t.format)) {
            EXPECT_FALSE(convertImage(t.images[0], PixelFormat::A8R8G8B8).ok());
            continue;
        }
        auto conv = convertImage(t.images[0], PixelFormat::A8R8G8B8);
        ASSERT_TRUE(conv.ok()) << conv.error().message;
        if (ref.width != s.width || ref.height != s.height)
            continue;
        ++compared;
        const auto& px = conv.value().pixels;
        ASSERT_EQ(px.size(), ref.rgba.size());
        auto expected = ref.rgba;
        if (s.refIsRedGreen)
            for (std::size_t i = 0; i < expected.size(); i += 4)
                expected[i + 3] = std::exchange(expected[i + 1], expected[i]), expected[i + 2] = expected[i];
        int worst = 0;
        std::size_t worstAt = 0;
        for (std::size_t i = 0; i < px.size(); i += 4) {
            // Ours is B, G, R, A; the reference R, G, B, A.
            const int d = std::max({std::abs(px[i] - expected[i + 2]), std::abs(px[i + 1] - expected[i + 1]),
                                    std::abs(px[i + 2] - expected[i]), std::abs(px[i + 3] - expected[i + 3])});
            if (d > worst) {
                worst = d;
                worstAt = i / 4;
            }
        }
        EXPECT_LE(worst, s.tolerance) << "at pixel " << worstAt << ": ours " << int(px[worstAt * 4 + 2]) << ","
                                      << int(px[worstAt * 4 + 1]) << "," << int(px[worstAt * 4]) << ","
                                      << int(px[worstAt * 4 + 3]) << " reference " << int(expected[worstAt * 4])
                                      << "," << int(expected[worstAt * 4 + 1]) << ","
                                      << int(expected[worstAt * 4 + 2]) << "," << int(expected[worstAt * 4 + 3]);
    }
    EXPECT_GE(compared, 25);
}

} // namespace
} // namespace qrvl::dds
