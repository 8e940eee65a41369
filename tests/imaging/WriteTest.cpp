#include "TestImages.h"

#include "imaging/Dds.h"
#include "imaging/Internal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace qrvl::dds {
namespace {

using namespace test;

// The span only points into the string, so the string has to outlive it.
std::span<const std::uint8_t> bytesOf(const std::string& s)
{
    return { reinterpret_cast<const std::uint8_t*>(s.data()), s.size() };
}

// The copy allows any offset, aligned or not, and takes the host's byte order, so the expected
// values hold on a little-endian machine. The caller must leave four bytes after the offset.
std::uint32_t u32At(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// Built on first use and kept until the program ends. The language guarantees that a local static
// is initialised once, even when several threads arrive together.
const EncoderContext& ctx()
{
    static const auto c = initEncoder();
    return *c;
}

// May only be called from inside a running test, because the folder name uses the current test's
// name. Whatever an aborted run left there is removed first, since one test counts the files in
// its folder.
std::filesystem::path scratchDir()
{
    auto dir = std::filesystem::temp_directory_path()
        / ("qrvl-imaging-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-"
            + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(DdsWrite, ChainRunsDownToOneByOne)
{
    struct Case {
        std::uint32_t srcW, srcH, w, h, levels;
    };
    // The longer side sets the number of levels: 512 halves nine times to reach 1, which makes 10
    // levels, and 2x4 goes 2x4, 1x2, 1x1. The source sizes 1000x600 and 3x5 also pass through a
    // resize.
    const Case cases[] = { { 1000, 600, 512, 512, 10 }, { 2048, 1024, 2048, 1024, 12 }, { 3, 5, 2, 4, 3 },
        { 1, 1, 1, 1, 1 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.srcW) + "x" + std::to_string(c.srcH));
        // Flat content: this is about sizes and counts, so it may as well be quick.
        std::vector<std::uint8_t> flat(std::size_t(c.srcW) * c.srcH * 4, 200);
        const auto src = makeArgbDds(c.srcW, c.srcH, flat);
        auto out = reencode(ctx(), src, c.w, c.h, Target::DXT1);
        ASSERT_TRUE(out.ok()) << out.error().message;
        // With all four tolerances off, a mistake in our own output fails here instead of being
        // quietly repaired by the reader.
        auto t = load(bytesOf(out.value()),
            ReadOptions { .ignorePitch = false,
                .mipCountWithoutFlag = false,
                .clampMipCount = false,
                .acceptMissingMips = false });
        ASSERT_TRUE(t.ok()) << t.error().message;
        EXPECT_EQ(t.value().width, c.w);
        EXPECT_EQ(t.value().height, c.h);
        EXPECT_EQ(t.value().mipCount, c.levels);
        EXPECT_TRUE(t.value().tolerated.empty());
        EXPECT_EQ(t.value().images.back().width, 1u);
        EXPECT_EQ(t.value().images.back().height, 1u);
        // The 128 bytes are the magic and the legacy header; a DX10 extension or trailing padding
        // would break the sum.
        EXPECT_EQ(
            out.value().size(),
            128 +
                [&] {
                    std::size_t n = 0;
                    for (const Image& img : t.value().images)
                        n += img.pixels.size();
                    return n;
                }())
            << "no bytes beyond the levels";
    }
}

TEST(DdsWrite, HeaderIsLegacyAndComplete)
{
    const auto src = makeArgbDds(64, 32, smoothPicture(64, 32, true));
    struct Case {
        Target target;
        std::uint32_t pfFlags, fourCC, bits, pitchOrLinear;
    };
    // For block formats the last column is the size of the top level: 16 x 8 blocks of 8 or 16
    // bytes. For R5G6B5 it is the length of one row, 64 pixels of 2 bytes.
    const Case cases[] = {
        { Target::DXT1, 0x4, 0x31545844, 0, 16 * 8 * 8 },
        { Target::DXT5, 0x4, 0x35545844, 0, 16 * 8 * 16 },
        { Target::R5G6B5, 0x40, 0, 16, 64 * 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(targetName(c.target)));
        auto out = reencode(ctx(), src, 64, 32, c.target);
        ASSERT_TRUE(out.ok());
        const std::string& s = out.value();
        EXPECT_EQ(s.substr(0, 4), "DDS ");
        // Offsets count from the start of the file, so each is the field's place in the header
        // plus 4 for the magic.
        EXPECT_EQ(u32At(s, 4), 124u);
        // Bits are nonzero only for the uncompressed target, and that selects the flag saying
        // whether the size field is a row pitch or a linear size.
        EXPECT_EQ(u32At(s, 8), 0x1007u | 0x20000u | (c.bits ? 0x8u : 0x80000u));
        EXPECT_EQ(u32At(s, 20), c.pitchOrLinear);
        // A 64-pixel side gives seven levels, 64 down to 1.
        EXPECT_EQ(u32At(s, 28), 7u);
        EXPECT_EQ(u32At(s, 76), 32u);
        EXPECT_EQ(u32At(s, 80), c.pfFlags);
        EXPECT_EQ(u32At(s, 84), c.fourCC);
        EXPECT_EQ(u32At(s, 88), c.bits);
        if (c.bits) {
            EXPECT_EQ(u32At(s, 92), 0xF800u);
            EXPECT_EQ(u32At(s, 96), 0x7E0u);
            EXPECT_EQ(u32At(s, 100), 0x1Fu);
            EXPECT_EQ(u32At(s, 104), 0u);
        }
        // Texture, mipmap and complex bits together, as a file with a mip chain declares them.
        EXPECT_EQ(u32At(s, 108), 0x401008u);
        EXPECT_EQ(u32At(s, 112), 0u);
        auto t = readInfo(bytesOf(s));
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(formatName(t.value().format), targetName(c.target));
    }
}

// Odd, tiny and non-square levels come back at their size and close to the source;
// DXT1 never produces a transparent pixel, even from noise where three-colour blocks win.
TEST(DdsWrite, EncodersRoundTripEverySize)
{
    struct Size {
        std::uint32_t w, h;
    };
    // Covers sides below one block, exactly one block, and sizes such as 7x9 where the last column
    // and row of blocks are only partly filled.
    const Size sizes[] = { { 1, 1 }, { 2, 1 }, { 1, 2 }, { 3, 5 }, { 4, 4 }, { 7, 9 }, { 64, 16 } };
    for (Target target : { Target::DXT1, Target::DXT5, Target::R5G6B5 }) {
        for (const Size& sz : sizes) {
            SCOPED_TRACE(
                std::string(targetName(target)) + " " + std::to_string(sz.w) + "x" + std::to_string(sz.h));
            for (bool noise : { false, true }) {
                // The seed depends on the size, so each size gets its own noise. The smooth
                // picture has varying alpha only for DXT5, as the other two targets must come back
                // opaque.
                RgbaImage img { sz.w, sz.h,
                    noise ? noisePicture(sz.w, sz.h, sz.w * 31 + sz.h)
                          : smoothPicture(sz.w, sz.h, target == Target::DXT5) };
                const auto enc = encodeLevel(ctx(), img, target);
                const auto dec = decodeLevel(enc, sz.w, sz.h, target);
                ASSERT_EQ(dec.rgba.size(), img.rgba.size());
                // Noise is not held to a quality limit, because four colours on a line cannot
                // follow 16 unrelated ones; it is there to provoke unusual blocks.
                if (!noise) {
                    EXPECT_GT(psnr(img.rgba, dec.rgba, false), 26.0);
                }
                // The target is tested in the loop condition, so the loop body never runs for
                // DXT5, whose alpha may vary.
                for (std::size_t i = 3; target != Target::DXT5 && i < dec.rgba.size(); i += 4)
                    ASSERT_EQ(dec.rgba[i], 255) << "pixel " << i / 4;
                if (target == Target::DXT1) {
                    // A three-colour block (c0 <= c1) never uses index 3, its transparent black.
                    for (std::size_t b = 0; b < enc.size(); b += 8) {
                        // A block begins with its two 16-bit endpoint colours, low byte first.
                        // Their order selects the mode: c0 greater than c1 means four colours,
                        // otherwise three plus transparent.
                        const unsigned c0 = enc[b] | enc[b + 1] << 8, c1 = enc[b + 2] | enc[b + 3] << 8;
                        // The top byte is widened before its shift, since 24 places could push a
                        // set bit into the sign of an int.
                        const std::uint32_t bits = enc[b + 4] | enc[b + 5] << 8 | enc[b + 6] << 16
                            | std::uint32_t(enc[b + 7]) << 24;
                        // Pixel i has its two-bit index at bit 2i. In a four-colour block index 3
                        // is an ordinary colour, so those blocks are passed over.
                        for (int i = 0; c0 <= c1 && i < 16; ++i)
                            EXPECT_NE((bits >> (2 * i)) & 3, 3u) << "block " << b / 8;
                    }
                }
            }
        }
    }
}

// The plain, SSE2 and AVX2 builds of the colour encoder (as far as this processor runs
// them) write the same bytes: pictures of every kind of block and the sample textures.
TEST(DdsWrite, EveryEncoderBuildGivesTheSameBytes)
{
    std::vector<RgbaImage> images;
    images.push_back({ 64, 48, smoothPicture(64, 48, true) });
    images.push_back({ 60, 36, noisePicture(60, 36, 7) });
    // Levels of 1, 15 and 17 blocks: the vector builds finish blocks in groups of 16.
    for (const std::uint32_t w : { 4u, 60u, 68u })
        images.push_back({ w, 4, noisePicture(w, 4, w) });
    // Sides that are no multiple of 4: the edge blocks repeat their last pixels, in the
    // groups' tails too (17 blocks of which the last is cut on the right and below).
    for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>> { { 1, 1 }, { 2, 3 }, { 6, 5 }, { 66, 7 }, { 70, 9 } })
        images.push_back({ w, h, noisePicture(w, h, w + h) });
    for (const auto& entry : std::filesystem::directory_iterator(ddsDir())) {
        if (entry.path().extension() != ".dds")
            continue;
        const auto bytes = readBytes(entry.path());
        auto top = decodeTopLevel(bytes);
        if (top.ok() && top.value().width <= 512 && top.value().height <= 512)
            images.push_back(std::move(top.value()));
    }
    ASSERT_GT(images.size(), 4u);
    const auto paths = detail::encoderPaths();
#if defined(__x86_64__)
    ASSERT_GE(paths.size(), 2u) << "SSE2 is always there on x86-64";
#endif
    const auto plain = detail::initEncoder(detail::EncoderPath::Plain);
    for (const auto path : paths) {
        SCOPED_TRACE("build " + std::to_string(int(path)));
        const auto other = detail::initEncoder(path);
        for (Target target : { Target::DXT1, Target::DXT5 })
            for (std::size_t i = 0; i < images.size(); ++i)
                ASSERT_EQ(encodeLevel(*other, images[i], target), encodeLevel(*plain, images[i], target))
                    << targetName(target) << ", image " << i;
    }
}

// The colour encoder's bytes do not depend on the build either: this digest is the same
// from the 64-bit, 32-bit and sanitizer builds, whichever kernel the processor picks. (It
// changes when the encoder deliberately does.)
TEST(DdsWrite, SameBytesOnEveryBuild)
{
    const RgbaImage images[] = { { 64, 48, smoothPicture(64, 48, true) }, { 60, 36, noisePicture(60, 36, 7) } };
    std::uint64_t digest = 1469598103934665603ull;
    for (Target target : { Target::DXT1, Target::DXT5 })
        for (const RgbaImage& img : images)
            for (std::uint8_t b : encodeLevel(ctx(), img, target))
                digest = (digest ^ b) * 1099511628211ull;
    EXPECT_EQ(digest, 6110246364968538814ull);
}

TEST(DdsWrite, FlatColoursAndAlphaAreKept)
{
    // One-colour blocks use the best endpoint pair; cut-out alpha stays exactly 0 and 255.
    for (unsigned v = 0; v < 256; v += 5) {
        // Each block has one colour, but its alpha alternates between 255 and 0 from pixel to
        // pixel. For DXT1 this also checks that pixels with alpha 0 keep their colour and are not
        // turned black.
        RgbaImage img { 4, 4, {} };
        for (int i = 0; i < 16; ++i)
            img.rgba.insert(img.rgba.end(),
                { std::uint8_t(v), std::uint8_t(255 - v), std::uint8_t(v / 2),
                    std::uint8_t(i % 2 ? 0 : 255) });
        for (Target target : { Target::DXT1, Target::DXT5 }) {
            const auto dec = decodeLevel(encodeLevel(ctx(), img, target), 4, 4, target);
            for (int i = 0; i < 16; ++i) {
                for (int c = 0; c < 3; ++c) {
                    // Five-bit steps lie about 8 apart, so rounding to the nearest one can miss by
                    // 4. Staying within 2 requires a pair of endpoints whose mixture lands closer.
                    EXPECT_LE(std::abs(dec.rgba[i * 4 + c] - img.rgba[i * 4 + c]), 2) << v;
                }
                if (target == Target::DXT5) {
                    EXPECT_EQ(dec.rgba[i * 4 + 3], img.rgba[i * 4 + 3]);
                }
            }
        }
    }
}

TEST(DdsWrite, R5G6B5DithersToTheRightAverage)
{
    // 100 is between two 5-bit steps: the 4x4 pattern mixes them so the mean stays 100.
    RgbaImage img { 8, 8, {} };
    for (int i = 0; i < 64; ++i)
        img.rgba.insert(img.rgba.end(), { 100, 100, 100, 255 });
    // The nearest five-bit levels decode to 99 and 107, the nearest six-bit ones to 97 and 101.
    // Both sides of 100 have to occur for the mean to come out right.
    const auto dec = decodeLevel(encodeLevel(ctx(), img, Target::R5G6B5), 8, 8, Target::R5G6B5);
    for (int c = 0; c < 3; ++c) {
        double sum = 0;
        int lo = 255, hi = 0;
        for (int i = 0; i < 64; ++i) {
            sum += dec.rgba[i * 4 + c];
            lo = std::min<int>(lo, dec.rgba[i * 4 + c]);
            hi = std::max<int>(hi, dec.rgba[i * 4 + c]);
        }
        EXPECT_NEAR(sum / 64, 100.0, 1.0) << "channel " << c;
        // The mean alone is not enough: undithered red would be a flat 99, which is still within
        // the allowed 1.0.
        EXPECT_LT(lo, hi) << "channel " << c << " is not dithered";
    }
    // Exact steps stay exact: no dither noise on 0 and 255.
    RgbaImage edge { 4, 4, {} };
    for (int i = 0; i < 16; ++i)
        edge.rgba.insert(edge.rgba.end(), { 255, 0, 255, 255 });
    const auto e = decodeLevel(encodeLevel(ctx(), edge, Target::R5G6B5), 4, 4, Target::R5G6B5);
    EXPECT_EQ(e.rgba, edge.rgba);
}

TEST(DdsWrite, ResizeKeepsFlatAreasAndAverages)
{
    RgbaImage flat { 10, 6, {} };
    for (int i = 0; i < 60; ++i)
        flat.rgba.insert(flat.rgba.end(), { 10, 200, 30, 128 });
    // Covers shrinking, enlarging, reduction to a single pixel, and a change of height alone. A
    // flat picture must come back exactly, which holds only if the filter weights sum to one at
    // the borders too.
    for (auto [w, h] : { std::pair { 4u, 4u }, { 16u, 16u }, { 1u, 1u }, { 10u, 3u } }) {
        const auto r = resizeTriangle(flat, w, h);
        ASSERT_EQ(r.rgba.size(), std::size_t(w) * h * 4);
        for (std::size_t i = 0; i < r.rgba.size(); i += 4)
            EXPECT_EQ((std::vector<std::uint8_t>(r.rgba.begin() + i, r.rgba.begin() + i + 4)),
                (std::vector<std::uint8_t> { 10, 200, 30, 128 }));
    }
    // Stripes one pixel wide average out when halved.
    RgbaImage stripes { 8, 2, {} };
    // Rows are eight pixels long, an even number, so the alternation lines up from row to row and
    // forms vertical stripes.
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t v = (i % 2) ? 200 : 0;
        stripes.rgba.insert(stripes.rgba.end(), { v, v, v, 255 });
    }
    const auto half = resizeTriangle(stripes, 4, 1);
    // Only the inner columns are checked; columns 0 and 3 lie against the picture's edge.
    for (int x = 1; x < 3; ++x)
        EXPECT_NEAR(half.rgba[x * 4], 100, 2);
    // Here the mean is exact and holds for every column: each 2x2 group has two pixels of 0 and
    // two of 200, so 400 / 4 = 100.
    const auto mip = nextMipLevel(stripes);
    EXPECT_EQ(mip.width, 4u);
    EXPECT_EQ(mip.height, 1u);
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(mip.rgba[x * 4], 100);
}

TEST(DdsWrite, FileIsReplacedOnlyOnSuccess)
{
    const auto dir = scratchDir();
    const auto good = dir / "good.dds";
    const auto src = makeArgbDds(32, 32, smoothPicture(32, 32, false));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read again below.
    std::ofstream(good, std::ios::binary)
        .write(reinterpret_cast<const char*>(src.data()), std::streamsize(src.size()));
    auto ok = reencodeFile(ctx(), good, 16, 16, Target::DXT1);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    auto t = readInfo(readBytes(good));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.value().width, 16u);
    EXPECT_EQ(t.value().format, PixelFormat::DXT1);

    // A damaged file keeps its bytes, and nothing is left beside it.
    const auto bad = dir / "bad.dds";
    // The header still promises 32x32 pixels, 4224 bytes with the header, so cutting at 1000
    // leaves a valid start with missing data.
    std::vector<std::uint8_t> damaged(src.begin(), src.begin() + 1000);
    std::ofstream(bad, std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
    auto failed = reencodeFile(ctx(), bad, 16, 16, Target::DXT1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, ErrorCode::Truncated);
    // The message has to name the file, which the error code alone cannot do.
    EXPECT_NE(failed.error().message.find("bad.dds"), std::string::npos);
    EXPECT_EQ(readBytes(bad), damaged);

    auto missing = reencodeFile(ctx(), dir / "none" / "x.dds", 16, 16, Target::DXT1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);

    auto size = reencodeFile(ctx(), good, 0, 16, Target::DXT1);
    EXPECT_EQ(size.error().code, ErrorCode::BadArgument);

    // Just the two files written above may remain. A temporary file left by any of the calls,
    // successful or not, would raise the count.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++files;
    EXPECT_EQ(files, 2u);
    std::filesystem::remove_all(dir);
}

// The largest texture the library takes, 16384 x 16384, is re-encoded whole in every build:
// in the 32-bit one its top level (1 GiB decoded) and its chain fit the address space.
TEST(DdsWrite, LargestTextureIsReencodedInEveryBuild)
{
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
    // A quarter of a gigapixel takes minutes in an unoptimised, instrumented build; the
    // address-space question it answers belongs to the release builds.
    GTEST_SKIP() << "release builds only";
#endif
    const auto dir = scratchDir();
    const auto path = dir / "largest.dds";
    constexpr std::uint32_t side = 16384;
    // The flags and mip count keep their defaults, so the source has a single level and the chain
    // must be made by the encoder.
    Header h;
    h.width = h.height = side;
    h.pfFlags = 0x4; // FourCC
    h.fourCC = 0x31545844; // "DXT1"
    h.bits = h.r = h.g = h.b = h.a = 0;
    const auto header = headerBytes(h);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    // All-zero blocks: a black picture, left sparse on disk.
    std::filesystem::resize_file(path, header.size() + std::uint64_t(side / 4) * (side / 4) * 8);

    // The source now occupies 4096 x 4096 blocks of 8 bytes, or 128 MiB, after its header.
    const auto done = reencodeFile(ctx(), path, side, side, Target::DXT1);
    ASSERT_TRUE(done.ok()) << done.error().message;
    const auto info = readInfo(readBytes(path));
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info.value().width, side);
    EXPECT_EQ(info.value().format, PixelFormat::DXT1);
    // 16384 is 2 to the power 14, which gives 14 halvings and the top level itself.
    EXPECT_EQ(info.value().mipCount, 15u);
    // Recomputes the exact file length. The sides are powers of two, so dividing by 4 needs no
    // rounding up; only sides 2 and 1 need the minimum of one block. The loop ends when 1 / 2
    // becomes 0.
    std::uint64_t chain = 128;
    for (std::uint32_t s = side; s >= 1; s /= 2)
        chain += std::uint64_t(std::max(1u, s / 4)) * std::max(1u, s / 4) * 8;
    EXPECT_EQ(std::filesystem::file_size(path), chain);
    std::filesystem::remove_all(dir);
}

TEST(DdsWrite, ThreadsShareOneContext)
{
    const auto src = makeArgbDds(48, 40, smoothPicture(48, 40, true));
    const auto expected = reencode(ctx(), src, 32, 32, Target::DXT5).value();
    // Sized before the threads start and never resized, so each thread can write to its own
    // element without a lock.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&] { r = reencode(ctx(), src, 32, 32, Target::DXT5).value(); });
    // All threads must be joined before the results are read, and before the vectors they refer to
    // go away.
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, expected);
}

// Other programs' readers accept what we write: ImageMagick and Pillow, when present.
TEST(DdsWrite, OtherReadersOpenOurFiles)
{
    const bool magick = std::filesystem::exists("/usr/bin/identify");
    // The exit status is 0 only when Python itself is there and the import works, so one call
    // answers both questions.
    const bool pillow = std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
    if (!magick && !pillow)
        GTEST_SKIP() << "neither ImageMagick nor Pillow is installed";
    // Created only after the skip above, so a skipped run leaves no folder behind.
    const auto dir = scratchDir();
    const auto src = makeArgbDds(100, 60, smoothPicture(100, 60, true));
    for (Target target : { Target::DXT1, Target::DXT5, Target::R5G6B5 }) {
        SCOPED_TRACE(std::string(targetName(target)));
        const auto path = dir / (std::string(targetName(target)) + ".dds");
        auto out = reencode(ctx(), src, 64, 32, target);
        ASSERT_TRUE(out.ok());
        std::ofstream(path, std::ios::binary).write(out.value().data(), std::streamsize(out.value().size()));
        // Returns everything the command prints. The callers redirect its error output into the
        // same stream, so a tool's complaint appears in the failure text; a command that cannot be
        // started gives an empty string.
        auto run = [](const std::string& cmd) {
            std::string text;
            if (FILE* p = popen(cmd.c_str(), "r")) {
                char buf[256];
                while (std::fgets(buf, sizeof buf, p))
                    text += buf;
                pclose(p);
            }
            return text;
        };
        if (magick) {
            const auto text = run("identify -verbose '" + path.string() + "' 2>&1");
            EXPECT_NE(text.find("Format: DDS"), std::string::npos) << text;
            EXPECT_NE(text.find("Geometry: 64x32+0+0"), std::string::npos) << text;
            // An uncompressed file is reported as "None"; the two block formats go by the same
            // names as the targets.
            const std::string compression
                = target == Target::R5G6B5 ? "None" : std::string(targetName(target));
            EXPECT_NE(text.find("Compression: " + compression), std::string::npos) << text;
        }
        // Pillow 9 reads no 16-bit layout, so R5G6B5 is ImageMagick's alone.
        if (pillow && target != Target::R5G6B5) {
            // Pillow decodes the top level; the mip count is read from the header and
            // checked against the file's length.
            const std::string script
                = "import struct,sys\n"
                  "from PIL import Image\n"
                  "im = Image.open(sys.argv[1]); im.load()\n"
                  "d = open(sys.argv[1], 'rb').read()\n"
                  "mips = struct.unpack_from('<I', d, 28)[0]\n"
                  "bpb = {b'DXT1': 8, b'DXT5': 16}.get(d[84:88])\n"
                  "n = 128\n"
                  "for l in range(mips):\n"
                  "    w, h = max(1, im.size[0] >> l), max(1, im.size[1] >> l)\n"
                  "    n += ((w + 3) // 4) * ((h + 3) // 4) * bpb if bpb else w * h * 2\n"
                  "print(im.format, im.size[0], im.size[1], im.mode, mips, n == len(d))\n";
            const auto scriptPath = dir / "check.py";
            std::ofstream(scriptPath) << script;
            const auto text
                = run("/usr/bin/python3 '" + scriptPath.string() + "' '" + path.string() + "' 2>&1");
            // Seven levels for a 64-pixel side. The final True says that the header and all levels
            // add up to the file's length: for DXT1 that is 128 + 1024 + 256 + 64 + 16 + 8 + 8 + 8
            // = 1512 bytes.
            EXPECT_EQ(text, "DDS 64 32 RGBA 7 True\n");
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace qrvl::dds
