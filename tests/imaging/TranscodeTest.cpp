// Opaque DXT3/DXT5 textures that need no resize become DXT1 block by block.

#include "TestImages.h"

#include "imaging/Dds.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qrvl::dds {
namespace {

using namespace test;

const EncoderContext& ctx()
{
    static const auto c = initEncoder();
    return *c;
}

std::span<const std::uint8_t> bytesOf(const std::string& s)
{
    return { reinterpret_cast<const std::uint8_t*>(s.data()), s.size() };
}

std::vector<std::uint8_t> blockDdsHeader(std::uint32_t width, std::uint32_t height, std::uint32_t mips, const char* fourCC)
{
    Header h;
    h.width = width;
    h.height = height;
    h.mips = mips;
    h.flags = 0x1007 | 0x80000 | (mips > 1 ? 0x20000u : 0u);
    h.pfFlags = 0x4;
    std::memcpy(&h.fourCC, fourCC, 4);
    h.bits = h.r = h.g = h.b = h.a = 0;
    h.caps = 0x1000 | (mips > 1 ? 0x400008u : 0u);
    return headerBytes(h);
}

// Every level's pixels as the library decodes them, R, G, B, A.
std::vector<std::vector<std::uint8_t>> decodedLevels(std::span<const std::uint8_t> dds)
{
    auto loaded = load(dds);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
    std::vector<std::vector<std::uint8_t>> levels;
    if (!loaded)
        return levels;
    for (const Image& image : loaded.value().images) {
        auto converted = convertImage(image, PixelFormat::A8R8G8B8);
        EXPECT_TRUE(converted);
        if (converted)
            levels.push_back(std::move(converted.value().pixels));
    }
    return levels;
}

std::string asString(const std::vector<std::uint8_t>& v)
{
    return { reinterpret_cast<const char*>(v.data()), v.size() };
}

TEST(DdsTranscode, EveryKindOfColourBlockKeepsItsColours)
{
    struct Row {
        const char* what;
        std::uint16_t c0, c1;
        std::uint32_t indices;
    };
    // 0xE4 is indices 0, 1, 2, 3 along a row, so each row of a block below uses every index.
    const Row rows[] = {
        { "c0 > c1", 0xF800, 0x001F, 0xE4E4E4E4 },
        { "c0 > c1 by one", 0x8411, 0x8410, 0x1BE41BE4 },
        { "c0 < c1", 0x001F, 0xF800, 0xE4E4E4E4 },
        { "c0 < c1 by one", 0x8410, 0x8411, 0x4EB14EB1 },
        { "c0 < c1, extremes", 0x0000, 0xFFFF, 0x1B1B1B1B },
        { "c0 < c1, only index 3", 0x1234, 0xABCD, 0xFFFFFFFF },
        { "c0 = c1", 0x7BEF, 0x7BEF, 0xE4E4E4E4 },
        { "c0 = c1, only index 3", 0x07E0, 0x07E0, 0xFFFFFFFF },
        { "c0 = c1 = 0", 0x0000, 0x0000, 0xE4E4E4E4 },
    };
    for (const char* fourCC : { "DXT5", "DXT3" }) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(fourCC) + ", " + row.what);
            // A 4x4 texture with its three levels, each one block.
            auto source = blockDdsHeader(4, 4, 3, fourCC);
            for (int level = 0; level < 3; ++level) {
                if (fourCC[3] == '5')
                    source.insert(source.end(), { 255, 255, 0, 0, 0, 0, 0, 0 });
                else
                    source.insert(source.end(), 8, 0xFF);
                for (int i = 0; i < 2; ++i)
                    source.push_back(std::uint8_t(row.c0 >> (8 * i)));
                for (int i = 0; i < 2; ++i)
                    source.push_back(std::uint8_t(row.c1 >> (8 * i)));
                // Each level turns the pattern, so a level mixed up with another shows.
                const std::uint32_t indices = (row.indices << (8 * level)) | (row.indices >> (32 - 8 * level) % 32);
                for (int i = 0; i < 4; ++i)
                    source.push_back(std::uint8_t(indices >> (8 * i)));
            }
            auto out = reencode(ctx(), source, 4, 4, Target::DXT1);
            ASSERT_TRUE(out) << out.error().message;
            ASSERT_EQ(out.value().size(), 128u + 3 * 8);
            EXPECT_EQ(out.value().substr(84, 4), "DXT1");
            EXPECT_EQ(decodedLevels(bytesOf(out.value())), decodedLevels(source));
        }
    }
}

// A DXT5 texture whose every level is its own picture, as an artist's hand-made mips
// are: only a block-by-block copy can give each level back exactly.
std::vector<std::uint8_t> dxt5WithOwnLevels(std::uint32_t width, std::uint32_t height, std::uint32_t mips)
{
    auto out = blockDdsHeader(width, height, mips, "DXT5");
    for (std::uint32_t l = 0; l < mips; ++l) {
        RgbaImage level;
        level.width = std::max(1u, width >> l);
        level.height = std::max(1u, height >> l);
        level.rgba = noisePicture(level.width, level.height, 7 + l);
        const auto encoded = encodeLevel(ctx(), level, Target::DXT5);
        out.insert(out.end(), encoded.begin(), encoded.end());
    }
    return out;
}

TEST(DdsTranscode, FullChainGivesEveryLevelBack)
{
    const auto source = dxt5WithOwnLevels(64, 32, fullMipCount(64, 32));
    auto out = reencode(ctx(), source, 64, 32, Target::DXT1);
    ASSERT_TRUE(out) << out.error().message;
    const auto want = decodedLevels(source);
    ASSERT_EQ(want.size(), 7u);
    EXPECT_EQ(decodedLevels(bytesOf(out.value())), want);

    // The file variant takes the same way.
    const auto path = std::filesystem::temp_directory_path()
        / ("qrvl-transcode-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".dds");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(source.data(), 1, source.size(), f);
        std::fclose(f);
    }
    ASSERT_TRUE(reencodeFile(ctx(), path, 64, 32, Target::DXT1));
    EXPECT_EQ(asString(readBytes(path)), out.value());
    std::filesystem::remove(path);
}

TEST(DdsTranscode, OtherCasesAreEncodedAsBefore)
{
    struct Row {
        const char* what;
        std::uint32_t width, height, mipsWritten, mipsDeclared, askWidth, askHeight;
        Target target;
    };
    const Row rows[] = {
        { "last level missing", 64, 64, 6, 7, 64, 64, Target::DXT1 },
        { "top level only", 64, 64, 1, 1, 64, 64, Target::DXT1 },
        { "resized", 64, 64, 7, 7, 32, 64, Target::DXT1 },
        { "side not a power of two", 24, 24, 5, 5, 24, 24, Target::DXT1 },
        { "snapped from a side not a power of two", 24, 24, 5, 5, 16, 16, Target::DXT1 },
        { "DXT5 wanted", 64, 64, 7, 7, 64, 64, Target::DXT5 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto source = dxt5WithOwnLevels(row.width, row.height, row.mipsWritten);
        // A header that claims more levels than were written.
        source[28] = std::uint8_t(row.mipsDeclared);
        auto out = reencode(ctx(), source, row.askWidth, row.askHeight, row.target);
        ASSERT_TRUE(out) << out.error().message;
        // Today's way: the top level decoded and encoded again with a fresh chain, which an
        // uncompressed source of the same pixels takes too.
        auto top = decodeTopLevel(source);
        ASSERT_TRUE(top);
        const auto plain = makeArgbDds(row.width, row.height, top.value().rgba);
        auto want = reencode(ctx(), plain, row.askWidth, row.askHeight, row.target);
        ASSERT_TRUE(want);
        EXPECT_EQ(out.value(), want.value());
    }
}

} // namespace
} // namespace qrvl::dds
