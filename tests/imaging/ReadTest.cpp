/*
 * Reads DDS files and checks what comes back: the format, sizes and image order of sample files,
 * their pixels against reference PNGs, and the error codes of damaged ones. Most tests build their
 * input in memory: a Header is filled in, headerBytes turns it into bytes, and level data is
 * appended by withData or by hand, sized with dxt1Chain where a DXT1 mip chain is needed. The
 * bytes then go to load, readInfo, decodeTopLevel or topLevelOpaque, and loaded images go on to
 * convertImage or convertAll. The last tests compare the table of channel masks with the format
 * table, and the opacity test on stored bytes with one on converted pixels. The tests share no
 * mutable state, so their order does not matter.
 */
#include "TestImages.h"

#include "imaging/Dds.h"
#include "imaging/Internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

namespace qrvl::dds {
namespace {

using test::ddsDir;
using test::readBytes;

// What load must report for one file. The number of images expected is mips * faces, so the
// 128x128 cube with 8 levels must give 48.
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
    { "bsars_dx9_a8r8g8b8_256.dds", "A8R8G8B8", 256, 256, 1, 1, false, 0 },
    { "irs_a8r8g8b8_5x9.dds", "A8R8G8B8", 5, 9, 1, 1, false, 0 },
    { "irs_both_dx10_and_pixelformat.dds", "B8G8R8X8_SRGB", 129, 66, 8, 1, false, 0 },
    { "irs_cube_dxt1_128.dds", "DXT1", 128, 128, 8, 6, true, 0 },
    { "irs_dx10_b8g8r8a8_129x66.dds", "A8R8G8B8", 129, 66, 8, 1, false, 0 },
    { "irs_dx10_bc1_129x66.dds", "DXT1", 129, 66, 8, 1, false, 0 },
    { "irs_dx10_bc3_129x66.dds", "DXT5", 129, 66, 8, 1, false, 0 },
    { "irs_dx10_bc4_129x66.dds", "BC4U", 129, 66, 8, 1, false, 0 },
    { "irs_dx10_bc5_129x66.dds", "BC5U", 129, 66, 8, 1, false, 0 },
    { "irs_dx10_bc5snorm_129x66.dds", "BC5S", 129, 66, 8, 1, false, 1 },
    { "irs_dx10_bc6h_uf16_129x66.dds", "BC6H_UF16", 129, 66, 8, 1, false, 0 },
    { "irs_dx10_bc7_129x66.dds", "BC7", 129, 66, 8, 1, false, 0 },
    { "irs_dx10_bc7srgb_129x66.dds", "BC7_SRGB", 129, 66, 8, 1, false, 0 },
    { "irs_dx10_r8g8b8a8_129x66.dds", "A8B8G8R8", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_a1r5g5b5_129x66.dds", "A1R5G5B5", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_a4r4g4b4_129x66.dds", "A4R4G4B4", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_a8_129x66.dds", "A8", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_a8b8g8r8_129x66.dds", "A8B8G8R8", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_a8l8_129x66.dds", "A8L8", 129, 66, 8, 1, false, 0, true },
    { "irs_dx9_a8r8g8b8_129x66.dds", "A8R8G8B8", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_ati1_129x66.dds", "BC4U", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_ati2_129x66.dds", "BC5U", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_dxt1_129x66.dds", "DXT1", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_dxt3_129x66.dds", "DXT3", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_dxt5_129x66.dds", "DXT5", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_l8_129x66.dds", "L8", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_r5g6b5_129x66.dds", "R5G6B5", 129, 66, 8, 1, false, 0 },
    { "irs_dx9_x8r8g8b8_129x66.dds", "X8R8G8B8", 129, 66, 8, 1, false, 0 },
    { "irs_r8g8b8_1x3.dds", "R8G8B8", 1, 3, 1, 1, false, 0 },
    { "irs_restricted_header_a1r5g5b5.dds", "A1R5G5B5", 129, 66, 1, 1, false, 0 },
    { "pillow_bgr15_x1r5g5b5_128.dds", "X1R5G5B5", 128, 128, 1, 1, false, 0 },
    { "pillow_dxt5_4x4_colorblock.dds", "DXT5", 4, 4, 1, 1, false, 0 },
    { "pillow_hopper_r8g8b8_128.dds", "R8G8B8", 128, 128, 8, 1, false, 0 },
    { "pillow_palette_p8.dds", "P8", 200, 150, 1, 1, false, 0 },
    { "pynifly_se_bronze_e_cube_dxt1_32.dds", "DXT1", 32, 32, 6, 6, true, 0 },
    { "pynifly_se_gray_dxt1_32.dds", "DXT1", 32, 32, 5, 1, false, 0 },
    { "tacent_cube_dxt1_nomips.dds", "DXT1", 512, 512, 1, 6, true, 0 },
    { "tacent_dxt1_317x177.dds", "DXT1", 317, 177, 1, 1, false, 0 },
};

// For each sample the metadata is checked first, then the first image is converted to A8R8G8B8 and
// compared with the PNG. Formats that cannot be converted, and samples whose PNG has another size,
// leave the loop before the pixel comparison.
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
        // Fatal on a mismatch, because the loop below derives each expected level and face from
        // this count.
        ASSERT_EQ(t.images.size(), std::size_t(s.mips) * s.faces);
        for (std::size_t i = 0; i < t.images.size(); ++i) {
            // Images run face by face, each face with its whole mip chain. With 8 levels, image 11
            // is level 11 % 8 = 3 of face 11 / 8 = 1.
            EXPECT_EQ(t.images[i].level, i % s.mips);
            EXPECT_EQ(t.images[i].face, i / s.mips);
            // Widths halve and round down, so 129 gives 129, 64, 32, 16, 8, 4, 2, 1.
            EXPECT_EQ(t.images[i].width, std::max(1u, s.width >> t.images[i].level));
        }

        // The reference has the sample's name with the four characters of ".dds" cut off and
        // ".png" put in their place.
        const auto ref
            = test::readPng(ddsDir() / "ref" / (std::string(s.file, std::strlen(s.file) - 4) + ".png"));
        // canConvert and convertImage must agree: where the first says no, the second has to
        // return an error and not pixels.
        if (!canConvert(t.format)) {
            EXPECT_FALSE(convertImage(t.images[0], PixelFormat::A8R8G8B8).ok());
            continue;
        }
        auto conv = convertImage(t.images[0], PixelFormat::A8R8G8B8);
        ASSERT_TRUE(conv.ok()) << conv.error().message;
        if (ref.width != s.width || ref.height != s.height)
            continue;
        // Counted only once a comparison is certain to follow, so the check after the loop sees
        // real comparisons and not skipped samples.
        ++compared;
        const auto& px = conv.value().pixels;
        ASSERT_EQ(px.size(), ref.rgba.size());
        auto expected = ref.rgba;
        // Such a reference holds luminance in red and alpha in green. The exchange moves green to
        // alpha while red overwrites green, then red is copied to blue: red 90 and green 200
        // become 90, 90, 90, 200. Green has to be saved before it is overwritten.
        if (s.refIsRedGreen)
            for (std::size_t i = 0; i < expected.size(); i += 4)
                expected[i + 3] = std::exchange(expected[i + 1], expected[i]), expected[i + 2] = expected[i];
        int worst = 0;
        std::size_t worstAt = 0;
        for (std::size_t i = 0; i < px.size(); i += 4) {
            // Ours is B, G, R, A; the reference R, G, B, A.
            const int d = std::max({ std::abs(px[i] - expected[i + 2]), std::abs(px[i + 1] - expected[i + 1]),
                std::abs(px[i + 2] - expected[i]), std::abs(px[i + 3] - expected[i + 3]) });
            // Strictly greater, so worstAt keeps the first of several equally bad pixels. It is a
            // pixel index, hence the division by 4 here and the multiplication in the message.
            if (d > worst) {
                worst = d;
                worstAt = i / 4;
            }
        }
        EXPECT_LE(worst, s.tolerance)
            << "at pixel " << worstAt << ": ours " << int(px[worstAt * 4 + 2]) << ","
            << int(px[worstAt * 4 + 1]) << "," << int(px[worstAt * 4]) << "," << int(px[worstAt * 4 + 3])
            << " reference " << int(expected[worstAt * 4]) << "," << int(expected[worstAt * 4 + 1]) << ","
            << int(expected[worstAt * 4 + 2]) << "," << int(expected[worstAt * 4 + 3]);
    }
    // Without this floor, missing or wrongly sized PNGs would only make the loop skip samples, and
    // the test would pass having compared little or nothing.
    EXPECT_GE(compared, 25);
}

} // namespace
} // namespace qrvl::dds

namespace qrvl::dds {
namespace {

using test::Header;
using test::headerBytes;

// Appends exactly dataBytes bytes to the header, whatever size the header calls for, so a caller
// can make a file too short or too long on purpose. The filler is i * 7 modulo 256: byte 36 is
// 252, byte 37 is 3.
std::vector<std::uint8_t> withData(Header h, std::size_t dataBytes)
{
    auto out = headerBytes(h);
    for (std::size_t i = 0; i < dataBytes; ++i)
        out.push_back(std::uint8_t(i * 7));
    return out;
}

// Packs four characters with the first in the lowest byte, so "DXT1" gives 0x31545844, which is
// stored little-endian as the same four letters. The array reference accepts only literals of four
// characters plus the terminator. Going through uint8_t keeps a negative char from spreading its
// sign into the higher bytes.
constexpr std::uint32_t cc(const char (&s)[5])
{
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8
        | std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

// A consistent DXT1 header, which the tests then spoil one field at a time. The mip count is
// always written, but its flag 0x20000 is set only for more than one level, so a test that wants a
// count read from a one-level header must add the flag itself.
Header dxt1(std::uint32_t w, std::uint32_t h, std::uint32_t mips)
{
    Header d;
    d.width = w;
    d.height = h;
    d.flags = 0x1007 | 0x80000 | (mips > 1 ? 0x20000 : 0);
    d.mips = mips;
    d.pfFlags = 0x4;
    d.fourCC = cc("DXT1");
    // The format is given by the FourCC alone, so the bit count and masks that Header starts with
    // are cleared.
    d.bits = d.r = d.g = d.b = d.a = 0;
    // The size of the top level only, in 8-byte blocks of 4x4 pixels with partial blocks rounded
    // up: 8x8 gives 2 * 2 * 8 = 32.
    d.pitch = ((w + 3) / 4) * ((h + 3) / 4) * 8;
    return d;
}

// Bytes of one face's mip chain. Sides stop at 1 and a level never takes less than one block, so
// 8x8 with 4 levels needs 32 + 8 + 8 + 8 = 56. Levels asked for past 1x1 still add 8 bytes each.
std::size_t dxt1Chain(std::uint32_t w, std::uint32_t h, std::uint32_t mips)
{
    std::size_t n = 0;
    for (std::uint32_t l = 0; l < mips; ++l)
        n += ((std::max(1u, w >> l) + 3) / 4) * ((std::max(1u, h >> l) + 3) / 4) * 8;
    return n;
}

// Damaged input: each case fails with its own error, never a crash.
TEST(DdsRead, DamagedInputIsRejectedWithItsReason)
{
    // The message must contain words as well as carry the code, since several cases share a code
    // and would otherwise pass for the wrong reason.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ErrorCode code;
        const char* words;
    };
    Header zeroWidth = dxt1(8, 8, 1);
    zeroWidth.width = 0;
    Header huge = dxt1(65536, 65536, 20);
    // The neighbour of the largest side accepted: LargestSidesAreAccepted reads 16384.
    Header tooTall = dxt1(16, 16385, 1);
    Header unknownCC = dxt1(4, 4, 1);
    unknownCC.fourCC = cc("ABCD");
    // Starts from the default masked header, not from dxt1, so that the changed red mask is what
    // stops the layout from being recognised.
    Header badMasks;
    badMasks.r = 0x123;
    Header badSize = dxt1(4, 4, 1);
    badSize.size = 100;
    Header volumeDeep = dxt1(4, 4, 1);
    volumeDeep.caps2 = 0x200000;
    volumeDeep.flags |= 0x800000;
    volumeDeep.depth = 5000;
    // 8x4 is 2 blocks or 16 bytes a face, and the case supplies all six faces, so the shape is the
    // only thing left to reject.
    Header cubeNotSquare = dxt1(8, 4, 1);
    cubeNotSquare.caps2 = 0xFE00;
    Header mipsOverflow = dxt1(4, 4, 1);
    // dxt1 leaves this flag clear for one level. The default options cut a count of 6 down to 4 in
    // ToleratedWriterMistakes, but a count this large must be an error even so.
    mipsOverflow.flags |= 0x20000;
    mipsOverflow.mips = 0xFFFFFFFF;
    // Six faces of 32 bytes need 192 and the case gives 160. The default tolerance for missing mip
    // levels must not stretch to a missing face.
    Header cubeShort = dxt1(8, 8, 1);
    cubeShort.caps2 = 0xFE00;

    // In "header cut" the bytes from headerBytes are all there, and it is the 32 bytes of level
    // data that are absent.
    const Case cases[] = {
        { "empty", {}, ErrorCode::NotDds, "magic" },
        { "text", { 'h', 'e', 'l', 'l', 'o' }, ErrorCode::NotDds, "magic" },
        { "header cut", withData(dxt1(8, 8, 1), 0), ErrorCode::Truncated, "truncated" },
        { "zero width", withData(zeroWidth, 32), ErrorCode::BadHeader, "0 x 8" },
        { "huge", withData(huge, 64), ErrorCode::LimitExceeded, "65536" },
        { "one past the side limit", withData(tooTall, 64), ErrorCode::LimitExceeded, "16385" },
        { "unknown FourCC", withData(unknownCC, 8), ErrorCode::Unsupported, "ABCD" },
        { "unknown masks", withData(badMasks, 64), ErrorCode::Unsupported, "masks" },
        { "header size", withData(badSize, 8), ErrorCode::BadHeader, "header size" },
        { "volume too deep", withData(volumeDeep, 8), ErrorCode::LimitExceeded, "depth" },
        { "cube not square", withData(cubeNotSquare, 6 * 16), ErrorCode::BadHeader, "square" },
        { "mip count overflow", withData(mipsOverflow, 8), ErrorCode::BadHeader, "mip count" },
        { "cube face missing", withData(cubeShort, 5 * 32), ErrorCode::Truncated, "truncated" },
        { "DX10 header cut",
            [] {
                Header h = dxt1(4, 4, 1);
                // This FourCC announces a further header of 20 bytes, of which only 10 follow.
                h.fourCC = cc("DX10");
                return withData(h, 10);
            }(),
            ErrorCode::Truncated, "DX10" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = load(c.bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code, c.code) << r.error().message;
        EXPECT_NE(r.error().message.find(c.words), std::string::npos) << r.error().message;
        // The other two entry points must refuse the same bytes, so a check made only on the way
        // through load is not enough.
        EXPECT_FALSE(readInfo(c.bytes).ok());
        EXPECT_FALSE(decodeTopLevel(c.bytes).ok());
    }
}

// Every prefix of a valid file fails cleanly, each in its own allocation so that the
// address sanitizer sees any read past the end; the whole file loads.
TEST(DdsRead, EveryTruncationFailsCleanly)
{
    // Three different shapes: a block format behind a DX10 header, a cube with mip chains, and a
    // tiny uncompressed image. Missing levels are not accepted here, because otherwise a prefix
    // that holds the top level could load as a shorter chain.
    for (const char* file :
        { "irs_dx10_bc7_129x66.dds", "pynifly_se_bronze_e_cube_dxt1_32.dds", "irs_r8g8b8_1x3.dds" }) {
        SCOPED_TRACE(file);
        const auto whole = readBytes(ddsDir() / file);
        ASSERT_TRUE(load(whole, ReadOptions { .acceptMissingMips = false }).ok());
        // Tries each length below 200, which covers the headers, and then each 97th to save time.
        // As 97 is 6 * 16 + 1, the cut moves one byte further into a 16-byte block at each step.
        // The full length is never reached.
        for (std::size_t n = 0; n < whole.size(); n += (n < 200 ? 1 : 97)) {
            std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + std::ptrdiff_t(n));
            prefix.shrink_to_fit();
            EXPECT_FALSE(load(prefix, ReadOptions { .acceptMissingMips = false }).ok()) << n;
        }
    }
}

// Known writers' mistakes are accepted where the intent is clear, and named; with the
// tolerance off the same file is an error.
TEST(DdsRead, ToleratedWriterMistakes)
{
    // strict switches off just the one tolerance under test and leaves the others at their
    // defaults, so a failure is due to that option. mips is the count expected from the lenient
    // read.
    struct Case {
        const char* tolerance;
        std::vector<std::uint8_t> bytes;
        ReadOptions strict;
        std::uint32_t mips;
    };
    Header wrongLinear = dxt1(8, 8, 1);
    wrongLinear.pitch = 12345;
    Header noMipFlag = dxt1(8, 8, 4);
    // Given 4 levels, dxt1 has set the flag, so it is taken out again while the count stays.
    noMipFlag.flags &= ~0x20000u;
    Header pastOne = dxt1(8, 8, 6); // a full chain of 8x8 has 4 levels
    // 16x16 has 5 levels, 184 bytes in all. The case supplies 4 levels, 176 bytes, so only the
    // last block is missing.
    Header oneShort = dxt1(16, 16, 5);
    const Case cases[] = {
        { "wrong pitch or linear size", withData(wrongLinear, 32), { .ignorePitch = false }, 1 },
        { "mip count without its flag", withData(noMipFlag, dxt1Chain(8, 8, 4)),
            { .mipCountWithoutFlag = false }, 4 },
        { "mip count past 1x1", withData(pastOne, dxt1Chain(8, 8, 6)), { .clampMipCount = false }, 4 },
        { "missing mip levels", withData(oneShort, dxt1Chain(16, 16, 4)), { .acceptMissingMips = false }, 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tolerance);
        auto lenient = load(c.bytes);
        ASSERT_TRUE(lenient.ok()) << lenient.error().message;
        EXPECT_EQ(lenient.value().mipCount, c.mips);
        EXPECT_EQ(lenient.value().images.size(), c.mips);
        // Compares the whole list, so a second tolerance reported by mistake fails too.
        EXPECT_EQ(lenient.value().tolerated, std::vector<std::string> { c.tolerance });
        auto strict = load(c.bytes, c.strict);
        // The one case that strict reading accepts: without the flag the count of 4 is ignored,
        // the top level uses 32 of the 56 bytes, and the 24 left over are no error.
        if (std::string(c.tolerance) == "mip count without its flag") {
            // Strictly read, the file is one level with trailing bytes.
            ASSERT_TRUE(strict.ok());
            EXPECT_EQ(strict.value().mipCount, 1u);
        } else {
            EXPECT_FALSE(strict.ok());
        }
    }
    // A clean file needs no tolerance.
    auto clean = load(withData(dxt1(8, 8, 4), dxt1Chain(8, 8, 4)));
    ASSERT_TRUE(clean.ok());
    EXPECT_TRUE(clean.value().tolerated.empty());
}

TEST(DdsRead, VolumeSlicesAndCubeFacesComeInFileOrder)
{
    // A 4x4x4 volume with 3 levels: 4 + 2 + 1 slices, each slice filled with its number.
    Header v;
    v.width = v.height = 4;
    v.depth = 4;
    v.mips = 3;
    v.flags = 0x1007 | 0x800000 | 0x20000;
    v.caps = 0x401008;
    v.caps2 = 0x200000;
    auto bytes = headerBytes(v);
    // Keeps counting across levels, so the slices are numbered 0 to 6 in file order. A slice has
    // 16, 4 and 1 pixels at the three levels, and the number goes in the first byte of each pixel.
    int slice = 0;
    for (std::uint32_t l = 0; l < 3; ++l)
        for (std::uint32_t s = 0; s < (4u >> l); ++s, ++slice)
            for (std::uint32_t p = 0; p < (16u >> (2 * l)); ++p)
                bytes.insert(bytes.end(), { std::uint8_t(slice), 0, 0, 255 });
    auto t = load(bytes);
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_TRUE(t.value().isVolume);
    EXPECT_FALSE(t.value().isCube);
    ASSERT_EQ(t.value().images.size(), 7u);
    // In a volume, face holds the slice number and starts again at 0 on each level. All slices of
    // a level come together, unlike a cube, where all levels of a face do.
    const std::uint32_t levels[] = { 0, 0, 0, 0, 1, 1, 2 }, faces[] = { 0, 1, 2, 3, 0, 1, 0 };
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(t.value().images[i].level, levels[i]);
        EXPECT_EQ(t.value().images[i].face, faces[i]);
        EXPECT_EQ(t.value().images[i].pixels[0], i);
    }
    // The cube sample: six faces, each a full chain.
    auto cube = load(readBytes(ddsDir() / "pynifly_se_bronze_e_cube_dxt1_32.dds"));
    ASSERT_TRUE(cube.ok());
    // This cube has 6 levels a face, so index 6 is the top level of the second face.
    EXPECT_EQ(cube.value().images[6].face, 1u);
    EXPECT_EQ(cube.value().images[6].level, 0u);
}

TEST(DdsRead, ConversionKeepsAlphaOrFillsIt)
{
    // One pixel each: a source with alpha keeps it in A8R8G8B8 and drops it in R8G8B8;
    // a source without alpha gets 255.
    Header argb;
    argb.width = argb.height = 1;
    auto withAlpha = headerBytes(argb);
    withAlpha.insert(withAlpha.end(), { 10, 20, 30, 40 }); // B, G, R, A
    Header xrgb = argb;
    // With no alpha mask the fourth byte means nothing: the 40 stored there must come out as 255.
    xrgb.a = 0;
    xrgb.pfFlags = 0x40;
    auto noAlpha = headerBytes(xrgb);
    noAlpha.insert(noAlpha.end(), { 10, 20, 30, 40 });
    struct Case {
        std::vector<std::uint8_t> file;
        const char* name;
        PixelFormat target;
        std::vector<std::uint8_t> pixels;
    };
    const Case cases[] = {
        { withAlpha, "A8R8G8B8", PixelFormat::A8R8G8B8, { 10, 20, 30, 40 } },
        { withAlpha, "A8R8G8B8", PixelFormat::R8G8B8, { 10, 20, 30 } },
        { noAlpha, "X8R8G8B8", PixelFormat::A8R8G8B8, { 10, 20, 30, 255 } },
    };
    for (const Case& c : cases) {
        auto t = load(c.file);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(formatName(t.value().format), c.name);
        // Converts the texture in place, which is why each case loads its file afresh.
        ASSERT_TRUE(convertAll(t.value(), c.target).ok());
        EXPECT_EQ(t.value().images[0].format, c.target);
        EXPECT_EQ(t.value().images[0].pixels, c.pixels);
    }
    auto t = load(withAlpha);
    EXPECT_EQ(convertAll(t.value(), PixelFormat::DXT1).error().code, ErrorCode::BadArgument);
    EXPECT_EQ(t.value().images[0].format, PixelFormat::A8R8G8B8) << "unchanged on failure";
}

// Eight formats counted, and each of the eight different names found among them, together prove
// that the set is exactly this list. Both loops end at BC7_SRGB, so it must stay the last
// enumerator.
TEST(DdsRead, DecisionNamesAndDetection)
{
    int decision = 0;
    for (int f = 0; f <= int(PixelFormat::BC7_SRGB); ++f)
        decision += isDecisionFormat(PixelFormat(f));
    EXPECT_EQ(decision, 8);
    for (const char* n : { "A8R8G8B8", "X8R8G8B8", "R8G8B8", "X1R5G5B5", "R5G6B5", "DXT1", "DXT3", "DXT5" }) {
        bool found = false;
        for (int f = 0; f <= int(PixelFormat::BC7_SRGB); ++f)
            found = found || (formatName(PixelFormat(f)) == n && isDecisionFormat(PixelFormat(f)));
        EXPECT_TRUE(found) << n;
    }
    const std::uint8_t png[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    EXPECT_EQ(detectFormat(png), "png");
    // The magic is four bytes, "DDS" and a space. Three of them must not be enough, nor cause a
    // read past the array.
    const std::uint8_t text[] = { 'D', 'D', 'S' };
    EXPECT_EQ(detectFormat(text), "");
}

// The largest texture the program meets: 16384 x 10000, read from its header alone.
TEST(DdsRead, LargestSidesAreAccepted)
{
    Header big = dxt1(16384, 10000, 1);
    const std::size_t level = dxt1Chain(16384, 10000, 1);
    auto bytes = headerBytes(big);
    // readInfo checks that the data is long enough but this test needs no pixels, so zeros will
    // do: 4096 * 2500 blocks of 8 bytes, 81,920,000 in all.
    bytes.resize(bytes.size() + level);
    auto info = readInfo(bytes);
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info.value().width, 16384u);
    EXPECT_EQ(info.value().height, 10000u);
    // One byte less cuts into the only level, which no tolerance for missing mips can excuse.
    bytes.pop_back();
    EXPECT_EQ(readInfo(bytes).error().code, ErrorCode::Truncated);
}

} // namespace
} // namespace qrvl::dds

namespace qrvl::dds {
namespace {

// The masked layouts' table is read both ways (masks to format when reading a header,
// format to masks when decoding): each format once, its bit count the format's, and its
// masks inside the pixel and apart from each other.
TEST(DdsRead, MaskLayoutsAgreeWithTheFormatTable)
{
    for (const detail::MaskLayout& m : detail::maskLayouts()) {
        SCOPED_TRACE(std::string(detail::info(m.format).name));
        // Compares addresses: if a format were listed twice, the lookup could return only one of
        // the two entries and the other would fail here.
        EXPECT_EQ(detail::maskLayoutOf(m.format), &m);
        EXPECT_EQ(m.bits, detail::info(m.format).bitsPerPixel);
        // The bits that a pixel of this size has: 16 bits give 0xFFFF, so a mask that uses bit 16
        // is caught below.
        const std::uint64_t all = m.bits == 32 ? 0xFFFFFFFFull : (1ull << m.bits) - 1;
        // Collects the masks already visited, so an overlap shows at the second channel to claim a
        // bit. An absent channel's zero mask passes both checks.
        std::uint32_t seen = 0;
        for (std::uint32_t mask : { m.r, m.g, m.b, m.a }) {
            EXPECT_EQ(mask & ~all, 0u);
            EXPECT_EQ(seen & mask, 0u);
            seen |= mask;
        }
    }
    EXPECT_EQ(detail::maskLayoutOf(PixelFormat::DXT1), nullptr);
}

// The opacity test on the bytes as stored answers as a test of the converted top level
// would, on every sample file and on a pixel turned translucent at the very end.
TEST(DdsRead, TopLevelOpacityMatchesTheConvertedImage)
{
    // The slow, plain answer to compare with: loads the file, converts its first image and looks
    // at each fourth byte, the alpha. An empty result means there is no answer, because loading or
    // converting is not possible, and is kept apart from false.
    const auto convertedOpaque = [](std::span<const std::uint8_t> bytes) -> std::optional<bool> {
        auto loaded = load(bytes);
        if (!loaded || loaded.value().images.empty() || !canConvert(loaded.value().format))
            return std::nullopt;
        auto converted = convertImage(loaded.value().images.front(), PixelFormat::A8R8G8B8);
        if (!converted)
            return std::nullopt;
        for (std::size_t i = 3; i < converted.value().pixels.size(); i += 4)
            if (converted.value().pixels[i] != 255)
                return false;
        return true;
    };
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ddsDir())) {
        if (!entry.is_regular_file())
            continue;
        const auto bytes = readBytes(entry.path());
        const auto want = convertedOpaque(bytes);
        if (!want)
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        const auto got = topLevelOpaque(bytes);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got.value(), *want);
        ++checked;
    }
    // Files without an answer are skipped silently, so this makes sure that enough of them were
    // really compared.
    EXPECT_GT(checked, 20);

    // 37 x 21: the last strip of rows and the last block are partial.
    std::vector<std::uint8_t> rgba(37 * 21 * 4, 255);
    EXPECT_TRUE(topLevelOpaque(test::makeArgbDds(37, 21, rgba)).value());
    // The alpha of the bottom right pixel, one step below opaque, so a scan that stops early or
    // allows any slack answers wrongly.
    rgba.back() = 254;
    const auto translucent = test::makeArgbDds(37, 21, rgba);
    EXPECT_FALSE(topLevelOpaque(translucent).value());
    // Damaged data fails as loading it does.
    const std::vector<std::uint8_t> cut(translucent.begin(), translucent.end() - 1);
    // The byte removed is that same alpha. The result must be an error, not an answer drawn from
    // the pixels that remain.
    EXPECT_FALSE(topLevelOpaque(cut).ok());
    EXPECT_FALSE(load(cut).ok());
}

} // namespace
} // namespace qrvl::dds
