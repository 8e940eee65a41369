#pragma once

// The BC7 encoder's inner loops, built once per instruction set: Bc7Plain.cpp,
// Bc7Sse2.cpp, Bc7Avx2.cpp and Bc7Avx512.cpp include Bc7Kernel.inc, each compiled with its
// own flags. Every build computes the same integers (and the same double steps, in the same
// order), so the encoder writes the same bytes whichever runs. Only plain types and
// function pointers cross files (see ColorBlock.h for why). Not part of the library's
// interface.

#include "imaging/Internal.h"

#include <cstdint>

namespace qrvl::dds::detail::bc7 {

// One subset's pixels, channel by channel; lanes from count on are zero.
struct SubsetPixels {
    alignas(64) std::int32_t c[4][16];
    int count;
};

// Chooses each pixel's index against the palette the decoder makes of the widened endpoints
// value[0] and value[1] (the index nearest the pixel's projection on the endpoints' line,
// or a palette neighbour where that one is nearer) and returns the summed squared error.
// Once the sum reaches bound it may stop: it then returns some value >= bound, and the
// indices are unspecified.
using ScoreFn = std::int64_t (*)(
    const SubsetPixels& px, const int (&value)[2][4], std::int64_t bound, std::uint8_t index[16]);

// The first of n (at most 4) fits of the same pixels with the least error, as ScoreFn
// would score each with bound: its error in err, its indices in index.
using ScoreBestFn = int (*)(const SubsetPixels& px, const int (*value)[2][4], int n, std::int64_t bound,
    std::int64_t& err, std::uint8_t index[16]);

// Every partition's coarse estimate (see Bc7Encode.cpp's coarseRanking) as a key that sorts
// by it: the estimate in the high bits, the partition in the low six. terms[k][i] is term k
// of pixel i: its channels, its projection on the block's axis, its squares off the axis.
// mask[p] holds the pixels of subsets 1 and 2 of partition p.
using CoarseFn = void (*)(const std::int32_t (*terms)[16], const std::uint16_t (*mask)[2], int subsets,
    int partitions, std::int64_t* keys);

// A fit's first endpoints: the extremes of the pixels along their principal axis (a few
// steps of the power method on their covariance, in doubles), rounded to 8 bits.
using StartFn = void (*)(const SubsetPixels& px, int (&target)[2][4]);

// The sums of the least-squares solve for the endpoints, w being each pixel's weight:
// (64 - w)^2, (64 - w) w, w^2, and per channel (64 - w) p and w p.
struct LeastSquaresSums {
    std::int64_t vv, vw, ww, vp[4], wp[4];
};
using LeastSquaresFn = void (*)(
    const SubsetPixels& px, const std::uint8_t index[16], int indexBits, LeastSquaresSums& sums);

// The partitions of the count smallest of n keys (as CoarseFn makes them: each different),
// in increasing order.
using SmallestFn = void (*)(const std::int64_t* keys, int n, int count, std::uint8_t* partitions);

// The fine estimate of the listed partitions: for each, summed over its subsets, the spread
// of the subset's pixels that its principal axis (one power step from the widest channel)
// does not explain. px holds the block's pixels, R, G, B, A.
using FineFn = void (*)(const int (*px)[4], const std::uint16_t (*mask)[2], int subsets,
    const std::uint8_t* partitions, int count, double* estimates);

// The channels a fit covers.
enum Channels { kColour, kColourAlpha, kAlphaAlone };

struct Kernels {
    ScoreFn score[3][3][2]; // [Channels][index bits - 2][checks both palette neighbours]
    ScoreBestFn scoreBest[3][3][2]; // the same
    CoarseFn coarse[2]; // [channels - 3]
    SmallestFn smallest;
    FineFn fine[2]; // [channels - 3]
    StartFn start[3]; // [Channels]
    LeastSquaresFn leastSquares[3]; // [Channels]
};

const Kernels& plainKernels();
#if defined(__x86_64__) && defined(__GNUC__)
const Kernels& sse2Kernels();
const Kernels& avx2Kernels();
const Kernels& avx512Kernels();
#endif

// The kernels of a build this processor runs (see encoderPaths()).
const Kernels& kernelsFor(EncoderPath path);
// Those of the fastest build it runs.
const Kernels& fastestKernels();

} // namespace qrvl::dds::detail::bc7
