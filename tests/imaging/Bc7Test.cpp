/*
 * Encodes blocks and whole pictures to BC7 and checks the result by decoding it again. The block
 * tests compare the error that the encoder reports with the one measured on the decoded pixels,
 * and gather the block modes it used. Further tests pin the exact bytes with a digest, compare the
 * decoder with Pillow on files written to a temporary folder, and fill up mip chains that were cut
 * short. The table of stress blocks is shared by the tests on bounds, modes and Pillow, so a
 * change to an entry reaches all three.
 */
#include "TestImages.h"

#include "imaging/Dds.h"
#include "imaging/Internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

namespace qrvl::dds {
namespace {

using namespace test;

// The mode of a BC7 block is the number of zero bits below the lowest set bit of its first byte,
// so 0x40 is mode 6. A first byte of 0 gives 8, which is no valid mode; the check of m comes first
// to end the loop there.
int modeOf(const std::uint8_t* block)
{
    int m = 0;
    while (m < 8 && !(block[0] >> m & 1))
        ++m;
    return m;
}

std::uint64_t squaredError(const std::uint8_t* a, const std::uint8_t* b, std::size_t n)
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The bytes are widened to int before subtracting, so a negative difference survives until
        // it is squared.
        const int d = int(a[i]) - int(b[i]);
        sum += std::uint64_t(d * d);
    }
    return sum;
}

// The encoder context is made on the first call and kept in a static, so later calls share it and
// the reference stays valid throughout the tests.
const EncoderContext& ctx()
{
    static const auto c = initEncoder();
    return *c;
}

// Blocks that push each mode: one colour, two colours, gradients, alpha edges and
// alpha-only detail, three-colour layouts, noise. The bound is on the root mean
// square error per channel at the default level.
struct StressBlock {
    const char* name;
    std::function<void(int i, std::uint8_t* px)> pixel; // pixel i = y * 4 + x
    double maxRms;
};

// The bounds are in byte steps from 0 to 255; a bound of 0.0 asks for an exact block at the
// default level and above.
const std::vector<StressBlock>& stressBlocks()
{
    static const std::vector<StressBlock> blocks = {
        { "flat grey", [](int, std::uint8_t* p) { p[0] = p[1] = p[2] = 128, p[3] = 255; }, 0.0 },
        { "flat odd colour", [](int, std::uint8_t* p) { p[0] = 37, p[1] = 201, p[2] = 94, p[3] = 255; }, 0.8 },
        { "flat translucent", [](int, std::uint8_t* p) { p[0] = 250, p[1] = 3, p[2] = 77, p[3] = 131; }, 0.8 },
        { "black and white halves",
            [](int i, std::uint8_t* p) { p[0] = p[1] = p[2] = (i % 4) < 2 ? 0 : 255, p[3] = 255; }, 0.0 },
        { "two colours diagonal",
            [](int i, std::uint8_t* p) {
                // The pixels with x greater than y, six of the sixteen, take the first colour.
                const bool a = (i % 4) > (i / 4);
                p[0] = a ? 200 : 20, p[1] = a ? 30 : 180, p[2] = a ? 90 : 250, p[3] = 255;
            },
            1.5 },
        { "horizontal gradient",
            [](int i, std::uint8_t* p) { p[0] = std::uint8_t(16 + 60 * (i % 4)), p[1] = 90, p[2] = 200, p[3] = 255; },
            1.0 },
        { "two-axis gradient",
            [](int i, std::uint8_t* p) {
                // Red and blue change along both axes and green along x alone, so the colours
                // spread over a plane and don't fit on one line. The largest value is 50 + 13 * 15
                // = 245, so nothing wraps.
                p[0] = std::uint8_t(10 * (i % 4) + 40 * (i / 4)), p[1] = std::uint8_t(200 - 30 * (i % 4));
                p[2] = std::uint8_t(50 + 13 * i), p[3] = 255;
            },
            5.5 },
        { "three colour bands",
            [](int i, std::uint8_t* p) {
                static const std::uint8_t c[3][3] = { { 250, 10, 10 }, { 10, 250, 10 }, { 10, 10, 250 } };
                // Columns 0 and 1 give band 0, column 2 gives 6 / 4 = 1, and column 3 gives 9 / 4
                // + 1 = 3, which is cut to 2. The bands are therefore 2, 1 and 1 columns wide.
                const int band = std::min(2, (i % 4) * 3 / 4 + ((i % 4) == 3 ? 1 : 0));
                std::memcpy(p, c[std::min(band, 2)], 3);
                p[3] = 255;
            },
            6.0 },
        { "alpha cut-out edge",
            [](int i, std::uint8_t* p) { p[0] = 60, p[1] = 140, p[2] = 30, p[3] = (i % 4) + (i / 4) < 3 ? 0 : 255; },
            1.0 },
        { "alpha only changes",
            [](int i, std::uint8_t* p) { p[0] = 120, p[1] = 121, p[2] = 122, p[3] = std::uint8_t(i * 17); }, 1.0 },
        { "colour and alpha apart",
            [](int i, std::uint8_t* p) {
                p[0] = std::uint8_t(i * 16), p[1] = std::uint8_t(255 - i * 16), p[2] = 70;
                // Since 7 is odd, i * 7 % 16 takes each value from 0 to 15 once, so alpha runs 0,
                // 119, 238, 85 and on while the colour changes steadily. Alpha thus can't follow
                // the colour's line.
                p[3] = std::uint8_t((i * 7 % 16) * 17);
            },
            12.0 },
        { "noise",
            [](int i, std::uint8_t* p) {
                // The seed depends on the pixel number alone and unsigned arithmetic wraps, so the
                // noise is the same in each run.
                std::uint32_t s = std::uint32_t(i) * 2654435761u + 12345u;
                for (int c = 0; c < 4; ++c) {
                    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
                    p[c] = std::uint8_t(s);
                }
            },
            46.0 },
    };
    return blocks;
}

// Each stress block, at every level, decodes to within its bound, and the error the
// encoder reports is the error our decoder's pixels have.
TEST(Bc7, StressBlocksStayWithinTheirBounds)
{
    for (const StressBlock& b : stressBlocks()) {
        std::uint8_t rgba[64];
        for (int i = 0; i < 16; ++i)
            b.pixel(i, rgba + 4 * i);
        for (int level = 0; level < detail::kBc7Levels; ++level) {
            SCOPED_TRACE(std::string(b.name) + ", level " + std::to_string(level));
            std::uint8_t block[16], decoded[64];
            const std::uint64_t reported = detail::encodeBc7Block(rgba, level, block);
            // The last argument is the distance between rows in bytes: four pixels of four bytes.
            detail::decodeBc7(block, decoded, 16);
            const std::uint64_t err = squaredError(rgba, decoded, 64);
            EXPECT_EQ(reported, err);
            // Sixteen pixels of four channels make 64 values. A bound of 0.8 therefore allows a
            // total squared error of at most 0.64 * 64, or 40 in whole numbers.
            const double rms = std::sqrt(double(err) / 64);
            // The fastest level may miss the bound of the default one by a little.
            const double bound = level >= detail::kBc7DefaultLevel ? b.maxRms : b.maxRms * 1.5 + 0.5;
            // Levels below the default get one and a half times the bound plus 0.5: 0.0 becomes
            // 0.5 and 46 becomes 69.5. The 0.5 is needed because scaling alone would leave a bound
            // of zero at zero.
            EXPECT_LE(rms, bound) << "mode " << modeOf(block);
        }
    }
}

// Every mode the encoder writes (the top level tries all eight) reads back through our
// decoder as the encoder scored it, block for block, and the top level uses all eight.
TEST(Bc7, EveryModeIsWrittenAndScoredAsDecoded)
{
    std::vector<RgbaImage> images;
    images.push_back({ 64, 64, smoothPicture(64, 64, true) });
    images.push_back({ 64, 64, smoothPicture(64, 64, false) });
    images.push_back({ 32, 32, noisePicture(32, 32, 3) });
    std::set<int> modes;
    for (const RgbaImage& img : images) {
        for (int level : { 0, detail::kBc7Levels - 1 }) {
            for (std::uint32_t by = 0; by < img.height / 4; ++by)
                for (std::uint32_t bx = 0; bx < img.width / 4; ++bx) {
                    std::uint8_t rgba[64], block[16], decoded[64];
                    // Copies four pixels, 16 bytes, from each of the block's four rows. In a
                    // picture 64 wide, row 3 of block (2, 1) starts at (7 * 64 + 8) * 4 = 1824.
                    for (int y = 0; y < 4; ++y)
                        std::memcpy(rgba + 16 * y, &img.rgba[((by * 4 + y) * img.width + bx * 4) * 4], 16);
                    const std::uint64_t reported = detail::encodeBc7Block(rgba, level, block);
                    detail::decodeBc7(block, decoded, 16);
                    ASSERT_EQ(reported, squaredError(rgba, decoded, 64)) << "level " << level;
                    modes.insert(modeOf(block));
                }
        }
    }
    // Blocks that only some modes can hold well.
    for (const StressBlock& b : stressBlocks()) {
        std::uint8_t rgba[64], block[16];
        for (int i = 0; i < 16; ++i)
            b.pixel(i, rgba + 4 * i);
        detail::encodeBc7Block(rgba, detail::kBc7Levels - 1, block);
        modes.insert(modeOf(block));
    }
    // The set must match exactly, so besides a missing mode this also catches an 8 from modeOf.
    EXPECT_EQ(modes, (std::set<int> { 0, 1, 2, 3, 4, 5, 6, 7 }));
}

// The encoder's bytes do not depend on the build: this digest is the same from the
// 64-bit, 32-bit and sanitizer builds. (It changes when the encoder deliberately does.)
TEST(Bc7, SameBytesFromEveryBuild)
{
    const RgbaImage img { 40, 24, smoothPicture(40, 24, true) };
    // The digest runs on through all levels without a restart. Each byte is mixed in by xor and a
    // multiplication that wraps at 64 bits, so the order of the bytes counts as well as their
    // values.
    std::uint64_t digest = 1469598103934665603ull;
    for (int level = 0; level < detail::kBc7Levels; ++level) {
        std::vector<std::uint8_t> out(detail::encodedSize(img.width, img.height, Target::BC7));
        detail::encodeBc7Rows(img, level, 0, img.height / 4, out.data());
        for (std::uint8_t b : out)
            digest = (digest ^ b) * 1099511628211ull;
    }
    EXPECT_EQ(digest, 17398630469438433215ull);
}

// A BC7 file decodes to the same pixels through Pillow, an independent decoder, as through
// ours; the DX10 header names BC7_UNORM and the chain is complete.
TEST(Bc7, PillowReadsTheSamePixels)
{
    // The shell command fails if either Python or its PIL module can't be loaded, and the test is
    // then skipped rather than failed.
    if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
        GTEST_SKIP() << "Pillow is not installed";
    const auto dir = std::filesystem::temp_directory_path()
        / ("qrvl-bc7-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    const auto src = makeArgbDds(100, 60, smoothPicture(100, 60, true));
    auto out = reencode(ctx(), src, 64, 32, Target::BC7);
    ASSERT_TRUE(out.ok());
    const std::string& file = out.value();
    std::uint32_t fourCC = 0, dxgi = 0, dimension = 0, mips = 0;
    // Offsets count from the start of the file, magic included: the mip count is at 28, the FourCC
    // at 84, and the DX10 part begins at 128 with the format and the dimension.
    std::memcpy(&fourCC, file.data() + 84, 4);
    std::memcpy(&mips, file.data() + 28, 4);
    std::memcpy(&dxgi, file.data() + 128, 4);
    std::memcpy(&dimension, file.data() + 132, 4);
    EXPECT_EQ(fourCC, 0x30315844u); // "DX10"
    EXPECT_EQ(dxgi, 98u);
    EXPECT_EQ(dimension, 3u);
    EXPECT_EQ(mips, 7u);
    // The pixel data starts after 4 bytes of magic, 124 of header and 20 of DX10 header.
    std::size_t expected = 148;
    // The levels take 128, 32, 8, 2, 1, 1 and 1 blocks, so the file has 148 + 173 * 16 = 2916
    // bytes. The max is needed at the last level, where 32 >> 6 would give a height of 0.
    for (std::uint32_t l = 0; l < 7; ++l)
        expected += detail::encodedSize(std::max(1u, 64u >> l), std::max(1u, 32u >> l), Target::BC7);
    EXPECT_EQ(file.size(), expected);

    const auto ddsPath = dir / "t.dds", rawPath = dir / "t.rgba";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(ddsPath, std::ios::binary).write(file.data(), std::streamsize(file.size()));
    const std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                            "open(sys.argv[2], 'wb').write(im.convert('RGBA').tobytes())\" '"
        + ddsPath.string() + "' '" + rawPath.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto pillow = readBytes(rawPath);
    // The span holds the whole chain, but the size given limits the decoding to the first level,
    // which is also the one that Pillow opens.
    const auto ours = decodeLevel(
        { reinterpret_cast<const std::uint8_t*>(file.data()) + 148, file.size() - 148 }, 64, 32, Target::BC7);
    ASSERT_EQ(pillow.size(), ours.rgba.size());
    EXPECT_TRUE(pillow == ours.rgba) << "Pillow's pixels differ from ours";

    // Every mode: smooth colour with and without alpha, noise and the stress blocks at the
    // top level, in a file of one level.
    RgbaImage img { 64, 64, smoothPicture(64, 64, true) };
    const auto opaque = smoothPicture(64, 16, false), noise = noisePicture(64, 8, 5);
    // The first 32 rows keep the picture made above, rows 32 to 47 become opaque, rows 48 to 55
    // noise, and the stress blocks start at row 56.
    std::copy(opaque.begin(), opaque.end(), img.rgba.begin() + 32 * 64 * 4);
    std::copy(noise.begin(), noise.end(), img.rgba.begin() + 48 * 64 * 4);
    for (std::size_t b = 0; b < stressBlocks().size(); ++b)
        for (int i = 0; i < 16; ++i) {
            // Each stress block lands on a 4 x 4 boundary, so it is encoded as one block with no
            // neighbour's pixels in it. Pixel 6 of entry 10 goes to x = 42, y = 57. Rows 56 to 63
            // have room for 32 entries.
            const std::size_t x = (b % 16) * 4 + std::size_t(i % 4), y = 56 + std::size_t(i / 4) + 4 * (b / 16);
            stressBlocks()[b].pixel(i, &img.rgba[(y * 64 + x) * 4]);
        }
    std::vector<std::uint8_t> blocks(detail::encodedSize(64, 64, Target::BC7));
    detail::encodeBc7Rows(img, detail::kBc7Levels - 1, 0, 16, blocks.data());
    std::set<int> modes;
    for (std::size_t i = 0; i < blocks.size(); i += 16)
        modes.insert(modeOf(&blocks[i]));
    EXPECT_EQ(modes, (std::set<int> { 0, 1, 2, 3, 4, 5, 6, 7 }));
    // This file is encoded just for its header; its first 148 bytes are put before the blocks made
    // at the top level.
    auto header = reencode(ctx(), makeArgbDds(64, 64, img.rgba), 64, 64, Target::BC7);
    ASSERT_TRUE(header.ok());
    std::string single = header.value().substr(0, 148);
    // The header counts the full chain of seven levels, but a single one follows, so the
    // little-endian count at bytes 28 to 31 is set to 1.
    single[28] = 1, single[29] = single[30] = single[31] = 0;
    single.append(reinterpret_cast<const char*>(blocks.data()), blocks.size());
    std::ofstream(ddsPath, std::ios::binary | std::ios::trunc).write(single.data(), std::streamsize(single.size()));
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(readBytes(rawPath) == decodeLevel(blocks, 64, 64, Target::BC7).rgba)
        << "Pillow's pixels differ from ours";
    std::filesystem::remove_all(dir);
}

// A BC7 texture short of levels keeps those it has byte for byte and gets the rest; one
// with its chain, or another format, is refused.
TEST(Bc7, MissingLevelsAreAddedAndTheOthersKept)
{
    const auto src = makeArgbDds(64, 32, smoothPicture(64, 32, true));
    auto full = reencode(ctx(), src, 64, 32, Target::BC7);
    ASSERT_TRUE(full.ok());
    // The first three levels, 64 x 32, 32 x 16 and 16 x 8, take 168 blocks, so the cut is at 148 +
    // 2688 = 2836 bytes.
    const std::size_t kept = 148 + 16 * (16 * 8 + 8 * 4 + 4 * 2);
    for (std::uint32_t have : { 1u, 3u }) {
        SCOPED_TRACE(std::to_string(have) + " levels there");
        std::string partial = full.value().substr(0, have == 1 ? 148 + 16 * 16 * 8 : kept);
        // The count in the header must match the shortened data. Setting the low byte is enough,
        // as the full count of 7 leaves the other three at zero.
        partial[28] = char(have);
        auto done = completeBc7Chain(ctx(), { reinterpret_cast<const std::uint8_t*>(partial.data()), partial.size() });
        ASSERT_TRUE(done.ok()) << done.error().message;
        // Only the size is compared with the full file; the bytes of the added levels may differ
        // from it.
        EXPECT_EQ(done.value().size(), full.value().size());
        // All data after the header that was there before must come back unchanged, not encoded a
        // second time.
        EXPECT_EQ(done.value().substr(148, partial.size() - 148), partial.substr(148));
        EXPECT_EQ(done.value().substr(0, 28), full.value().substr(0, 28));
        EXPECT_EQ(std::uint8_t(done.value()[28]), 7);
        auto loaded = load({ reinterpret_cast<const std::uint8_t*>(done.value().data()), done.value().size() });
        ASSERT_TRUE(loaded.ok());
        EXPECT_TRUE(loaded.value().tolerated.empty());
    }
    // A complete chain and a format other than BC7 are told apart by their error codes.
    EXPECT_EQ(completeBc7Chain(ctx(), { reinterpret_cast<const std::uint8_t*>(full.value().data()), full.value().size() })
                  .error()
                  .code,
        ErrorCode::BadArgument);
    EXPECT_EQ(completeBc7Chain(ctx(), src).error().code, ErrorCode::Unsupported);
}

} // namespace
} // namespace qrvl::dds
