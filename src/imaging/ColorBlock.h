#pragma once

// The colour block encoder's shared pieces, for Encode.cpp and the files that build the
// encoder once per instruction set (ColorPlain.cpp, ColorSse2.cpp, ColorAvx2.cpp and
// ColorAvx512.cpp, each compiled with its own flags). Everything defined here has
// internal linkage: an inline function with external linkage would be emitted by each of
// those files, and the linker could keep the copy built for instructions the processor
// lacks. What crosses files takes plain types only. Not part of the library's interface.

#include "imaging/Internal.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QRVL_X86_KERNELS 1
#endif

namespace qrvl::dds {

namespace detail {

// The builds' level encoders: the colour blocks of a DXT1 or DXT5 level, and its alpha
// blocks through encodeAlphaBlock. out holds encodedSize() bytes.
void encodeColorPlain(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out);
#ifdef QRVL_X86_KERNELS
void encodeColorSse2(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out);
void encodeColorAvx2(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out);
void encodeColorAvx512(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out);
#endif

// Built once, for the baseline (Encode.cpp), and called by every build (see
// cleanUpperHalves in ColorKernel.inc).

// Writes a block of one colour from the context's tables.
void emitFlat(const EncoderContext& ctx, int r, int g, int b, std::uint8_t* out);
// The DXT5 alpha block of 16 RGBA pixels.
void encodeAlphaBlock(const std::uint8_t* rgba, std::uint8_t* out);

} // namespace detail

namespace {
struct Rgb16 {
    int r, g, b; // quantized 5/6/5
    std::uint16_t packed() const { return std::uint16_t(r << 11 | g << 5 | b); }
    bool operator==(const Rgb16&) const = default;
};

// The colours a decoder makes of two endpoints, in their order along the line from the
// first endpoint: four in four-colour mode; in three-colour mode the first endpoint,
// the midpoint and the second endpoint (the transparent fourth entry is never chosen by
// this encoder; the last entry repeats the second endpoint).
struct Palette {
    int c[4][3];
};

// The colours candidates are scored against are those of AMD's decoder: endpoints widened
// by repeating their top bits, inner entries (43 * e0 + 21 * e1 + 32) / 64 and the
// midpoint (e0 + e1 + 1) / 2 of the widened values. Of the exact fractions, NVIDIA's and
// AMD's rules, scoring against AMD's gave the best mean of the NVIDIA and AMD decoders on
// the benchmark's images (0.09 dB over the exact fractions, NVIDIA's own figure higher too),
// which are the GPUs players have.
template <int Max> constexpr int widened(int v)
{
    return Max == 63 ? (v << 2 | v >> 4) : (v << 3 | v >> 2);
}
constexpr int innerEntry(int near, int far) { return (near * 43 + far * 21 + 32) >> 6; }
constexpr int midEntry(int a, int b) { return (a + b + 1) >> 1; }

// Those values for 5- and 6-bit endpoint channels, looked up: the error measure runs
// thousands of times per texture row. The vector builds compute them (16-bit lanes hold
// every intermediate: 64 * 255 + 32 at most).
struct ChannelTables {
    std::uint8_t end[64];
    std::uint8_t third[64][64]; // the entry next to a of the pair (a, b)
    std::uint8_t half[64][64];
};

template <int Max> constexpr ChannelTables makeChannelTables()
{
    ChannelTables t {};
    for (int a = 0; a <= Max; ++a) {
        t.end[a] = std::uint8_t(widened<Max>(a));
        for (int b = 0; b <= Max; ++b) {
            t.third[a][b] = std::uint8_t(innerEntry(widened<Max>(a), widened<Max>(b)));
            t.half[a][b] = std::uint8_t(midEntry(widened<Max>(a), widened<Max>(b)));
        }
    }
    return t;
}

inline constexpr ChannelTables kChannel5 = makeChannelTables<31>();
inline constexpr ChannelTables kChannel6 = makeChannelTables<63>();

template <bool Three> inline Palette paletteOf(const Rgb16& e0, const Rgb16& e1)
{
    Palette p;
    const int a[3] = { e0.r, e0.g, e0.b }, b[3] = { e1.r, e1.g, e1.b };
    for (int ch = 0; ch < 3; ++ch) {
        const ChannelTables& t = ch == 1 ? kChannel6 : kChannel5;
        p.c[0][ch] = t.end[a[ch]];
        if (Three) {
            p.c[1][ch] = t.half[a[ch]][b[ch]];
            p.c[2][ch] = t.end[b[ch]];
            p.c[3][ch] = p.c[2][ch];
        } else {
            p.c[1][ch] = t.third[a[ch]][b[ch]];
            p.c[2][ch] = t.third[b[ch]][a[ch]];
            p.c[3][ch] = t.end[b[ch]];
        }
    }
    return p;
}

struct Block {
    // Pixel i as the pair (r, g) at rg[2i] and (b, 0) at b0[2i]: the vector builds read
    // 16-bit pairs.
    alignas(64) std::int16_t rg[32];
    alignas(64) std::int16_t b0[32];
    alignas(16) int sum[4]; // per channel, then 0
    int r(int i) const { return rg[2 * i]; }
    int g(int i) const { return rg[2 * i + 1]; }
    int b(int i) const { return b0[2 * i]; }
};

// Palette positions along the line (see Palette), one per pixel.
using Indices = int[16];

// The sums of a least-squares endpoint fit: of the positions w, of w^2, and of w times
// each channel.
struct FitSums {
    int w, ww, r, g, b;
};

// Grid steps per 8-bit value: 31 / 255, 63 / 255, 31 / 255.
inline constexpr float kGridScale[3] = { 31.0f / 255.0f, 63.0f / 255.0f, 31.0f / 255.0f };

// Rounds down; x is clamped far beyond the grid first and shifted positive, where the
// conversion truncates downwards.
inline int floorClamped(float x)
{
    return int(std::clamp(x, -1024.0f, 1024.0f) + 2048.0f) - 2048;
}

// The endpoint fit's error for grid values A and B of one channel, from the sums: aa, ab,
// bb, ax and bx are D^2 times their least-squares weights; the constant sum of x^2 is
// left out. Exact in 32-bit integers: each part stays within 2^24 in magnitude, the
// sum within 2^25.
inline int pairErrorPart(int A, int aa, int ax) { return A * (A * aa - 2 * ax); }
inline int pairError(int partA, int A, int B, int ab, int bb, int bx)
{
    return partA + B * (2 * A * ab + B * bb - 2 * bx);
}

// Best grid pair for one channel among the four grid points around the least-squares
// solution, given on the channel's grid (x0, x1). A solution off the grid is searched at
// the grid's edge. The wider 3 x 3 search won on no benchmark image.
template <int Max>
[[gnu::always_inline]] inline void fitChannel(
    float x0, float x1, int aa, int ab, int bb, int ax, int bx, int& out0, int& out1)
{
    const ChannelTables& t = Max == 63 ? kChannel6 : kChannel5;
    const int c0 = std::clamp(floorClamped(x0), 0, Max - 1);
    const int c1 = std::clamp(floorClamped(x1), 0, Max - 1);
    int best = INT_MAX;
    out0 = c0;
    out1 = c1;
    for (int v0 = c0; v0 <= c0 + 1; ++v0) {
        const int A = t.end[v0];
        const int partA = pairErrorPart(A, aa, ax);
        for (int v1 = c1; v1 <= c1 + 1; ++v1) {
            const int e = pairError(partA, A, t.end[v1], ab, bb, bx);
            if (e < best) {
                best = e;
                out0 = v0;
                out1 = v1;
            }
        }
    }
}

// The nearest grid values of a colour given at twice its value (so that half steps are
// exact), clamped to 0..255 first.
inline Rgb16 quantizeTwice(const int twice[3])
{
    auto q = [](int v, int max) { return (std::clamp(v, 0, 510) * max + 255) / 510; };
    return { q(twice[0], 31), q(twice[1], 63), q(twice[2], 31) };
}

// Below this block error (squared, summed over 16 pixels: 8 per pixel) the extra
// starting points are not tried: the error left is too small to matter next to the
// rest of the image. 64 kept 0.02 dB for about a tenth more time.
constexpr int kRetryError = 128;
// Three-colour mode wins only on blocks of large error (edges between two colours): on
// the benchmark's images trying it from 512 on kept nothing measurable over 2048 (4096
// lost 0.0003 dB), and from 128 on nothing either, for a fifth more time.
constexpr int kThreeColourError = 2048;

struct Fit {
    Rgb16 e0, e1;
    alignas(32) Indices idx;
    int err;
};

inline void putColorBlock(std::uint16_t c0, std::uint16_t c1, std::uint32_t bits, std::uint8_t* out)
{
    out[0] = std::uint8_t(c0);
    out[1] = std::uint8_t(c0 >> 8);
    out[2] = std::uint8_t(c1);
    out[3] = std::uint8_t(c1 >> 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = std::uint8_t(bits >> (8 * i));
}

// The positions as 2-bit fields, pixel 0 lowest.
inline std::uint32_t packPositions(const Indices idx)
{
    std::uint32_t p = 0;
    for (int i = 0; i < 16; ++i)
        p |= std::uint32_t(idx[i]) << (2 * i);
    return p;
}

constexpr std::uint32_t kLowBits = 0x55555555u;

// Whether a pixel sits on an inner palette entry: positions 1 and 2 are the ones whose
// two bits differ.
inline bool hasInnerPosition(const Indices idx)
{
    const std::uint32_t p = packPositions(idx);
    return ((p ^ (p >> 1)) & kLowBits) != 0;
}

// Writes a four-colour block: c0 > c1, so no decoder sees three-colour mode and its
// transparent index; equal endpoints use index 0 only, which is c0 in either mode.
inline void emitFour(const Fit& f, std::uint8_t* out)
{
    std::uint16_t c0 = f.e0.packed(), c1 = f.e1.packed();
    std::uint32_t bits = 0;
    if (c0 != c1) {
        std::uint32_t p = packPositions(f.idx);
        if (c0 < c1) { // swapped endpoints count positions from the other end
            std::swap(c0, c1);
            p = ~p;
        }
        // Positions 0, 1, 2, 3 to the codes a decoder reads, 0, 2, 3, 1: the low bit of
        // a code is the position's high bit, its high bit the two bits' exclusive or.
        const std::uint32_t hi = (p >> 1) & kLowBits, lo = p & kLowBits;
        bits = hi | (hi ^ lo) << 1;
    }
    putColorBlock(c0, c1, bits, out);
}

// Writes a three-colour block (c0 <= c1) that uses indices 0 to 2 only: opaque.
inline void emitThree(const Fit& f, std::uint8_t* out)
{
    std::uint16_t c0 = f.e0.packed(), c1 = f.e1.packed();
    if (c0 == c1) {
        putColorBlock(c0, c1, 0, out);
        return;
    }
    std::uint32_t p = packPositions(f.idx);
    if (c0 > c1) {
        std::swap(c0, c1);
        p = 0xAAAAAAAAu - p; // 2 - position in every field, which never borrows
    }
    // Positions 0, 1, 2 to the codes 0, 2, 1: the two bits swapped.
    putColorBlock(c0, c1, ((p >> 1) & kLowBits) | (p & kLowBits) << 1, out);
}

// The extreme colours along the block's principal axis, as they are and quantized.
struct Start {
    int f0[3], f1[3];
    Rgb16 q0, q1;
};

// A block read and started, waiting for the rest of its encoding (see prepareBlock).
struct Prepared {
    Block px;
    Start s;
    bool flat;
};

// Sums of the products of channels over a block: rr, rg, rb, gg, gb, bb.
using Moments = int[6];

inline Start startFrom(const Block& px, int lo, int hi)
{
    Start s { { px.r(hi), px.g(hi), px.b(hi) }, { px.r(lo), px.g(lo), px.b(lo) }, {}, {} };
    const int twice0[3] = { 2 * s.f0[0], 2 * s.f0[1], 2 * s.f0[2] };
    const int twice1[3] = { 2 * s.f1[0], 2 * s.f1[1], 2 * s.f1[2] };
    s.q0 = quantizeTwice(twice0);
    s.q1 = quantizeTwice(twice1);
    return s;
}

// The point half again as far from `from` as `to` is, quantized.
inline Rgb16 extrapolateHalf(const int* from, const int* to)
{
    const int twice[3] = { 3 * to[0] - from[0], 3 * to[1] - from[1], 3 * to[2] - from[2] };
    return quantizeTwice(twice);
}

// The block's principal axis from its channel sums and moments (rr, rg, rb, gg, gb, bb),
// about: two steps of the power iteration on 16 times the covariance, in integers, from
// the channel of the largest spread. That was as good on the benchmark's images as the
// float iteration of the matrix squared twice, at a ninth less of the encoder's time (one
// step lost 0.01 dB). The largest component ends between 4096 and 8191, for the 16-bit
// lanes of the projection.
inline void principalAxis(const int sum[3], const Moments m, int axis[3])
{
    constexpr int kPairs[6][2] = { { 0, 0 }, { 0, 1 }, { 0, 2 }, { 1, 1 }, { 1, 2 }, { 2, 2 } };
    std::int64_t c[6]; // xx, xy, xz, yy, yz, zz: below 2^25 in magnitude
    for (int k = 0; k < 6; ++k)
        c[k] = 16 * std::int64_t(m[k]) - std::int64_t(sum[kPairs[k][0]]) * sum[kPairs[k][1]];
    const std::int64_t cov[3][3] = { { c[0], c[1], c[2] }, { c[1], c[3], c[4] }, { c[2], c[4], c[5] } };
    // Picked without branches (they mispredict).
    const bool green = c[3] > c[0];
    const std::int64_t spread = green ? c[3] : c[0];
    const int k = c[5] > spread ? 2 : int(green);
    auto magnitude = [](const std::int64_t* v) {
        return std::max({ v[0] < 0 ? -v[0] : v[0], v[1] < 0 ? -v[1] : v[1], v[2] < 0 ? -v[2] : v[2] });
    };
    // To at most 2^20 before the second step, whose products then stay below 2^47.
    const int first = std::max(0, int(std::bit_width(std::uint64_t(magnitude(cov[k])))) - 20);
    const std::int64_t b[3] = { cov[k][0] >> first, cov[k][1] >> first, cov[k][2] >> first };
    std::int64_t a[3];
    for (int i = 0; i < 3; ++i)
        a[i] = cov[i][0] * b[0] + cov[i][1] * b[1] + cov[i][2] * b[2];
    const std::int64_t top = magnitude(a);
    const int shift = std::max(0, int(std::bit_width(std::uint64_t(top))) - 13);
    for (int i = 0; i < 3; ++i)
        axis[i] = int(a[i] >> shift);
}

inline void emitFlat(const EncoderContext& ctx, const Block& px, std::uint8_t* out)
{
    detail::emitFlat(ctx, px.r(0), px.g(0), px.b(0), out);
}

// Gathers a 4x4 block, repeating the edge pixels of levels smaller than a block: a
// repeated pixel keeps the fit on the pixels that exist.
inline void gatherBlock(const RgbaImage& img, std::uint32_t bx, std::uint32_t by, std::uint8_t block[64])
{
    if (bx * 4 + 4 <= img.width && by * 4 + 4 <= img.height) {
        for (std::uint32_t y = 0; y < 4; ++y)
            std::memcpy(block + y * 16, img.rgba.data() + (std::size_t(by * 4 + y) * img.width + bx * 4) * 4, 16);
        return;
    }
    for (std::uint32_t y = 0; y < 4; ++y) {
        const std::uint32_t sy = std::min(by * 4 + y, img.height - 1);
        const std::uint8_t* row = img.rgba.data() + std::size_t(sy) * img.width * 4;
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint32_t sx = std::min(bx * 4 + x, img.width - 1);
            std::memcpy(block + (y * 4 + x) * 4, row + sx * 4, 4);
        }
    }
}

// Encodes a level with one build's block functions (the plain build). Block
// k + 1 is prepared before block k is finished (see prepareBlock).
template <void (*Prepare)(const std::uint8_t*, Prepared&),
    void (*Finish)(const EncoderContext&, const Prepared&, std::uint8_t*, bool)>
inline void encodeBlocks(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out)
{
    const std::uint32_t bw = (level.width + 3) / 4;
    const std::size_t blocks = std::size_t(bw) * ((level.height + 3) / 4);
    if (blocks == 0)
        return;
    alignas(64) std::uint8_t rgba[2][64];
    Prepared prepared[2];
    gatherBlock(level, 0, 0, rgba[0]);
    Prepare(rgba[0], prepared[0]);
    std::uint32_t nextX = 1, nextY = 0; // block k + 1
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t cur = k & 1, next = cur ^ 1;
        if (nextX == bw) {
            nextX = 0;
            ++nextY;
        }
        if (k + 1 < blocks) {
            gatherBlock(level, nextX++, nextY, rgba[next]);
            Prepare(rgba[next], prepared[next]);
        }
        if (target == Target::DXT5) {
            detail::encodeAlphaBlock(rgba[cur], out);
            out += 8;
        }
        Finish(ctx, prepared[cur], out, target == Target::DXT1);
        out += 8;
    }
}

} // namespace
} // namespace qrvl::dds
