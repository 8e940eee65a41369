// The BC7 encoder's vector builds against its plain one: the same indices, errors,
// partition keys and, through the whole encoder, bytes.

#include "TestImages.h"

#include "imaging/Bc7Kernels.h"
#include "imaging/Bc7Tables.h"
#include "imaging/Internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <string>

namespace qrvl::dds {
namespace {

using namespace detail;

// Lists the builds to compare with the plain one. encoderPaths() must put the plain build first,
// because the first entry is dropped without a look at it; in another order a vector build would
// go untested. The check inside is an EXPECT because gtest's fatal assertions work only in
// functions that return void.
std::vector<EncoderPath> vectorPaths()
{
    auto paths = encoderPaths();
    paths.erase(paths.begin()); // plain
#if defined(__x86_64__)
    EXPECT_FALSE(paths.empty()) << "SSE2 is always there on x86-64";
#endif
    return paths;
}

// Pixels of several kinds: anywhere, near a line (as most subsets are), at the extremes,
// all alike.
bc7::SubsetPixels randomPixels(std::mt19937& rng, int count)
{
    // Slots past count stay zero, so the builds see the same data there even if they load whole
    // vectors.
    bc7::SubsetPixels px {};
    px.count = count;
    // Kind 0 keeps the independent random values drawn below; the other three kinds replace them.
    const int kind = int(rng() % 4);
    int a[4], b[4];
    for (int c = 0; c < 4; ++c) {
        a[c] = int(rng() % 256);
        b[c] = int(rng() % 256);
    }
    for (int k = 0; k < count; ++k) {
        // One t for all four channels is what puts the pixels of kind 1 near a line from a to b.
        // With a = 0, b = 128 and t = 32 the point is 64, and the jitter of -4 to 4 makes it 60 to
        // 68. The clamp matters where a or b lies close to 0 or 255.
        const int t = int(rng() % 65);
        for (int c = 0; c < 4; ++c) {
            int v = int(rng() % 256);
            if (kind == 1)
                v = std::clamp((a[c] * (64 - t) + b[c] * t) / 64 + int(rng() % 9) - 4, 0, 255);
            else if (kind == 2)
                v = rng() % 2 ? 255 : 0;
            else if (kind == 3)
                v = a[c];
            px.c[c][k] = v;
        }
    }
    return px;
}

// Runs each score kernel of a vector build on the same input as its plain twin, first without a
// limit, then with several fits at once, then with bounds around the true error. The unlimited
// result of the plain kernel is the yardstick for the bounded runs.
TEST(Bc7Kernels, EveryBuildScoresAsThePlainOne)
{
    const bc7::Kernels& plain = bc7::plainKernels();
    std::mt19937 rng(29);
    for (const EncoderPath path : vectorPaths()) {
        const bc7::Kernels& other = bc7::kernelsFor(path);
        for (int trial = 0; trial < 3000; ++trial) {
            // Counts run through 1 to 16. As 16 and 7 share no factor, 112 trials bring each count
            // together with each of the endpoint choices made from trial % 7 below.
            const int count = 1 + trial % 16;
            const bc7::SubsetPixels px = randomPixels(rng, count);
            int value[2][4];
            for (int c = 0; c < 4; ++c) {
                value[0][c] = int(rng() % 256);
                // Some fits have both endpoints alike (a zero-length line), some far apart.
                value[1][c] = trial % 7 == 0 ? value[0][c] : trial % 7 == 1 ? 255 - value[0][c] : int(rng() % 256);
            }
            // The table has three channel variants, three index widths (2 to 4 bits, stored at 0
            // to 2) and the neighbour flag, so a trial goes through 18 kernels.
            for (int channels = 0; channels < 3; ++channels)
                for (int bits = 2; bits <= 4; ++bits)
                    for (int both = 0; both < 2; ++both) {
                        SCOPED_TRACE("build " + std::to_string(int(path)) + ", trial " + std::to_string(trial)
                            + ", channels " + std::to_string(channels) + ", bits " + std::to_string(bits)
                            + (both ? ", both neighbours" : ""));
                        const auto want = plain.score[channels][bits - 2][both];
                        const auto got = other.score[channels][bits - 2][both];
                        std::uint8_t wantIndex[16] {}, gotIndex[16] {};
                        // With the largest possible bound nothing is cut short, so full is the
                        // complete error of this fit, and the bounds below are derived from it.
                        const std::int64_t full = want(px, value, std::numeric_limits<std::int64_t>::max(), wantIndex);
                        ASSERT_EQ(got(px, value, std::numeric_limits<std::int64_t>::max(), gotIndex), full);
                        // Just the first count indices are compared; the slots after them belong
                        // to no pixel.
                        ASSERT_TRUE(std::equal(wantIndex, wantIndex + count, gotIndex));
                        // A bound the sum reaches stops both above it; one it stays under
                        // changes nothing.
                        // Up to four fits at once (the p-bit pairs): the same first best.
                        int several[4][2][4];
                        // Candidates differ from the base endpoints by at most 2 per channel, so
                        // their errors lie close together and ties can occur. All four are filled
                        // even when n is smaller.
                        for (int f = 0; f < 4; ++f)
                            for (int e = 0; e < 2; ++e)
                                for (int c = 0; c < 4; ++c)
                                    several[f][e][c] = std::clamp(value[e][c] + int(rng() % 5) - 2, 0, 255);
                        const int n = 1 + trial % 4;
                        const auto wantBest = plain.scoreBest[channels][bits - 2][both];
                        const auto gotBest = other.scoreBest[channels][bits - 2][both];
                        // The half bound is taken from the error of the base endpoints, not of the
                        // candidates, so some candidates may get under it and some not.
                        for (const std::int64_t bound : { std::numeric_limits<std::int64_t>::max(), full / 2 }) {
                            std::int64_t wantErr = 0, gotErr = 0;
                            std::uint8_t wantBestIndex[16] {}, gotBestIndex[16] {};
                            const int w = wantBest(px, several, n, bound, wantErr, wantBestIndex);
                            const int g = gotBest(px, several, n, bound, gotErr, gotBestIndex);
                            // A winner is defined only if its error is under the bound. Then the
                            // position, error and indices must agree, and on a tie both builds
                            // have to pick the same candidate. Otherwise the builds may give up at
                            // different partial sums, so all that is asked is that the error
                            // reaches the bound.
                            if (wantErr < bound) {
                                ASSERT_EQ(g, w);
                                ASSERT_EQ(gotErr, wantErr);
                                ASSERT_TRUE(std::equal(wantBestIndex, wantBestIndex + count, gotBestIndex));
                            } else {
                                ASSERT_GE(gotErr, bound);
                            }
                        }
                        // For a full error of 100 the bounds are 50, 100 and 101. The first two
                        // must give back at least the bound, since a sum equal to the bound counts
                        // as stopped; 101 must give exactly 100 and the same indices.
                        for (const std::int64_t bound : { full / 2, full, full + 1 }) {
                            const std::int64_t e = got(px, value, bound, gotIndex);
                            if (full < bound) {
                                ASSERT_EQ(e, full);
                                ASSERT_TRUE(std::equal(wantIndex, wantIndex + count, gotIndex));
                            } else {
                                // After a stopped run gotIndex may be half written, so it isn't
                                // looked at.
                                ASSERT_GE(e, bound);
                            }
                        }
                    }
        }
    }
}

// The first endpoints (doubles) and the least-squares sums of a fit.
TEST(Bc7Kernels, EveryBuildFitsAsThePlainOne)
{
    const bc7::Kernels& plain = bc7::plainKernels();
    std::mt19937 rng(3);
    for (const EncoderPath path : vectorPaths()) {
        const bc7::Kernels& other = bc7::kernelsFor(path);
        for (int trial = 0; trial < 5000; ++trial) {
            const int count = 1 + trial % 16;
            const bc7::SubsetPixels px = randomPixels(rng, count);
            std::uint8_t index[16];
            for (auto& i : index)
                i = std::uint8_t(rng() % 16);
            for (int channels = 0; channels < 3; ++channels) {
                SCOPED_TRACE("build " + std::to_string(int(path)) + ", trial " + std::to_string(trial)
                    + ", channels " + std::to_string(channels));
                int want[2][4] {}, got[2][4] {};
                plain.start[channels](px, want);
                other.start[channels](px, got);
                // The two rows of four lie next to each other, so eight values from the first
                // cover both endpoints. Both arrays start at zero, so a channel that neither
                // kernel writes compares equal.
                ASSERT_TRUE(std::equal(&want[0][0], &want[0][0] + 8, &got[0][0]));
                for (int bits = 2; bits <= 4; ++bits) {
                    // One random set serves all three widths by taking the remainder: 13 becomes 1
                    // at 2 bits, 5 at 3 bits and stays 13 at 4 bits. Without this an index could
                    // exceed what the width allows.
                    std::uint8_t idx[16];
                    for (int k = 0; k < 16; ++k)
                        idx[k] = std::uint8_t(index[k] % (1 << bits));
                    bc7::LeastSquaresSums a {}, b {};
                    plain.leastSquares[channels](px, idx, bits, a);
                    other.leastSquares[channels](px, idx, bits, b);
                    // The sums are compared for exact equality, with no tolerance, so a vector
                    // build can't round differently or add in an order that changes the result.
                    ASSERT_EQ(a.vv, b.vv);
                    ASSERT_EQ(a.vw, b.vw);
                    ASSERT_EQ(a.ww, b.ww);
                    ASSERT_TRUE(std::equal(a.vp, a.vp + 4, b.vp));
                    ASSERT_TRUE(std::equal(a.wp, a.wp + 4, b.wp));
                }
            }
        }
    }
}

TEST(Bc7Kernels, EveryBuildRanksPartitionsAsThePlainOne)
{
    const bc7::Kernels& plain = bc7::plainKernels();
    std::mt19937 rng(7);
    // Subsets 1 and 2 of every partition, as the encoder keeps them.
    std::uint16_t two[64][2], three[64][2];
    for (int p = 0; p < 64; ++p) {
        // A mask has one bit per pixel. Pixels of subset 0 are in no mask, so a two-subset
        // partition needs one mask and its second stays 0.
        two[p][0] = bc7::kPartition2[p];
        // Both three-subset masks must be cleared here because the loop below only sets bits in
        // them.
        two[p][1] = three[p][0] = three[p][1] = 0;
        for (int i = 0; i < 16; ++i)
            if (const unsigned s = bc7::kPartition3[p] >> (2 * i) & 3u)
                three[p][s - 1] |= std::uint16_t(1u << i);
    }
    for (const EncoderPath path : vectorPaths()) {
        const bc7::Kernels& other = bc7::kernelsFor(path);
        for (int trial = 0; trial < 500; ++trial) {
            const bc7::SubsetPixels px = randomPixels(rng, 16);
            for (int ch = 3; ch <= 4; ++ch) {
                // The block's axis in 1/16ths, and each pixel's terms as the encoder makes them.
                int axis[4];
                for (int c = 0; c < 4; ++c)
                    axis[c] = int(rng() % 33) - 16;
                // Rows 0 to ch - 1 hold the channels, row ch the projection on the axis and row ch
                // + 1 the remainder, so with three channels the sixth row isn't filled.
                alignas(64) std::int32_t terms[6][16];
                for (int i = 0; i < 16; ++i) {
                    int t = 0, sq = 0;
                    for (int c = 0; c < ch; ++c) {
                        terms[c][i] = px.c[c][i];
                        t += px.c[c][i] * axis[c];
                        sq += px.c[c][i] * px.c[c][i];
                    }
                    terms[ch][i] = t;
                    // The axis is scaled by 16, so t * t carries a factor of 256 and sq has to be
                    // scaled to match. Pixel (10, 0, 0) on axis (16, 0, 0) gives 25600 - 25600 =
                    // 0. A random axis may be longer than one unit: (10, 10, 10) on (16, 16, 16)
                    // gives 76800 - 230400, which the clamp turns into 0.
                    terms[ch + 1][i] = std::max(0, sq * 256 - t * t);
                }
                for (const int subsets : { 2, 3 })
                    for (const int partitions : { 16, 64 }) {
                        SCOPED_TRACE("build " + std::to_string(int(path)) + ", trial " + std::to_string(trial)
                            + ", channels " + std::to_string(ch) + ", subsets " + std::to_string(subsets) + ", "
                            + std::to_string(partitions) + " partitions");
                        std::int64_t want[64], got[64];
                        const auto* mask = subsets == 2 ? two : three;
                        plain.coarse[ch - 3](terms, mask, subsets, partitions, want);
                        other.coarse[ch - 3](terms, mask, subsets, partitions, got);
                        ASSERT_TRUE(std::equal(want, want + partitions, got));
                        // Both builds pick from the plain keys, so this checks the selection by
                        // itself. The order of the picks has to match as well, including among
                        // equal keys.
                        for (const int count : { 1, 8, 13, partitions }) {
                            std::uint8_t wantBest[64], gotBest[64];
                            plain.smallest(want, partitions, count, wantBest);
                            other.smallest(want, partitions, count, gotBest);
                            ASSERT_TRUE(std::equal(wantBest, wantBest + count, gotBest)) << count << " best";
                        }
                        // The fine estimate of a few of them, in any order.
                        int block[16][4];
                        // The fine kernels take the block pixel by pixel, while px stores it
                        // channel by channel, so it is turned round here.
                        for (int i = 0; i < 16; ++i)
                            for (int c = 0; c < 4; ++c)
                                block[i][c] = px.c[c][i];
                        std::uint8_t listed[64];
                        const int count = 1 + int(rng() % unsigned(partitions));
                        // Numbers are drawn independently, so a partition can be listed twice.
                        // Result k belongs to listed[k], not to partition k.
                        for (int k = 0; k < count; ++k)
                            listed[k] = std::uint8_t(rng() % unsigned(partitions));
                        double wantFine[64], gotFine[64];
                        plain.fine[ch - 3](block, mask, subsets, listed, count, wantFine);
                        other.fine[ch - 3](block, mask, subsets, listed, count, gotFine);
                        // Comparing the bit patterns is stricter than comparing doubles: it tells
                        // 0.0 from -0.0 and accepts a NaN only if its bits are the same.
                        for (int k = 0; k < count; ++k)
                            ASSERT_EQ(std::bit_cast<std::uint64_t>(gotFine[k]), std::bit_cast<std::uint64_t>(wantFine[k]))
                                << "partition " << int(listed[k]);
                    }
            }
        }
    }
}

// The whole encoder, every level, through each build.
TEST(Bc7Kernels, EveryBuildWritesTheSameBytes)
{
    // The sides are multiples of 4, so height / 4 counts the block rows exactly and no partly
    // filled block arises.
    const std::vector<RgbaImage> images {
        { 48, 32, test::smoothPicture(48, 32, true) },
        { 32, 32, test::smoothPicture(32, 32, false) },
        { 24, 24, test::noisePicture(24, 24, 11) },
    };
    for (const EncoderPath path : vectorPaths())
        for (std::size_t i = 0; i < images.size(); ++i)
            for (int level = 0; level < kBc7Levels; ++level) {
                const RgbaImage& img = images[i];
                // BC7 takes 16 bytes per 4 x 4 block, so the 48 x 32 image needs 12 * 8 * 16 =
                // 1536 bytes. got can use want.size() because want is declared before it.
                std::vector<std::uint8_t> want(encodedSize(img.width, img.height, Target::BC7)), got(want.size());
                encodeBc7Rows(img, level, 0, img.height / 4, want.data(), EncoderPath::Plain);
                encodeBc7Rows(img, level, 0, img.height / 4, got.data(), path);
                ASSERT_EQ(got, want) << "build " << int(path) << ", image " << i << ", level " << level;
            }
}

} // namespace
} // namespace qrvl::dds
