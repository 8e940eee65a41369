// DXT1, DXT5 and R5G6B5 encoders.
//
// The colour encoder finds the block's principal axis, starts from the extreme colours
// along it, and then alternates a least-squares fit of the two endpoints with a fresh
// choice of indices, measuring every candidate with the 565 rounding applied. A short
// hill climb over the quantized endpoints picks up what rounding lost. Blocks of one
// colour use tables of the best endpoint pairs, built once in the EncoderContext.

#include "imaging/Internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QRVL_X86_KERNELS 1
#endif

// The alpha encoder is built twice on x86-64, for AVX2 and for the baseline, and the
// loader picks one. Sanitizer builds keep one version.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)                               \
    && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer)
#define QRVL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#else
#define QRVL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef QRVL_VECTOR_CLONES
#define QRVL_VECTOR_CLONES
#endif

namespace qrvl::dds {

// Best endpoint pair for a block of one value, per channel width: the pair whose
// one-third point (index 2) comes closest to the value.
// Also the colour encoder's build for this processor.
class EncoderContext {
public:
    explicit EncoderContext(detail::EncoderPath path)
        : m_path(path)
    {
        build(m_single5, 31);
        build(m_single6, 63);
    }
    struct Pair {
        std::uint8_t q0, q1;
    };
    const Pair& single5(unsigned v) const { return m_single5[v]; }
    const Pair& single6(unsigned v) const { return m_single6[v]; }
    detail::EncoderPath path() const { return m_path; }

private:
    static void build(std::array<Pair, 256>& table, unsigned max)
    {
        for (unsigned v = 0; v < 256; ++v) {
            unsigned best = ~0u;
            for (unsigned a = 0; a <= max; ++a) {
                for (unsigned b = 0; b <= max; ++b) {
                    const unsigned den = 3 * max;
                    const unsigned p = ((2 * a + b) * 255 + den / 2) / den;
                    const unsigned e = p > v ? p - v : v - p;
                    // Prefer pairs close together: they are the most robust to other
                    // decoders' rounding.
                    const unsigned score = e * 1024 + (a > b ? a - b : b - a);
                    if (score < best) {
                        best = score;
                        table[v] = { std::uint8_t(a), std::uint8_t(b) };
                    }
                }
            }
        }
    }
    detail::EncoderPath m_path;
    std::array<Pair, 256> m_single5 {}, m_single6 {};
};

namespace detail {

std::vector<EncoderPath> encoderPaths()
{
    std::vector<EncoderPath> paths { EncoderPath::Plain };
#ifdef QRVL_X86_KERNELS
    paths.push_back(EncoderPath::Sse2);
    if (__builtin_cpu_supports("avx2"))
        paths.push_back(EncoderPath::Avx2);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
        paths.push_back(EncoderPath::Avx512);
#endif
    return paths;
}

std::shared_ptr<const EncoderContext> initEncoder(EncoderPath path)
{
    return std::make_shared<const EncoderContext>(path);
}

} // namespace detail

std::shared_ptr<const EncoderContext> initEncoder()
{
    return detail::initEncoder(detail::encoderPaths().back());
}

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

// The values a decoder makes of 5- and 6-bit endpoint channels and of their thirds and
// halves, looked up rather than divided: the error measure runs thousands of times per
// texture row.
struct ChannelTables {
    std::uint8_t end[64];
    std::uint8_t third[64][64]; // (2a + b) / 3
    std::uint8_t half[64][64];
};

template <int Max> constexpr ChannelTables makeChannelTables()
{
    ChannelTables t {};
    for (int a = 0; a <= Max; ++a) {
        t.end[a] = std::uint8_t((a * 255 + Max / 2) / Max);
        for (int b = 0; b <= Max; ++b) {
            t.third[a][b] = std::uint8_t(((2 * a + b) * 255 + 3 * Max / 2) / (3 * Max));
            t.half[a][b] = std::uint8_t(((a + b) * 255 + Max) / (2 * Max));
        }
    }
    return t;
}

inline constexpr ChannelTables kChannel5 = makeChannelTables<31>();
inline constexpr ChannelTables kChannel6 = makeChannelTables<63>();

// The vector builds compute the four-colour entries instead of looking them up: entry
// (w * a + (3 - w) * b) * 255 / (3 * Max), rounded, is (n * magic) >> 22 with
// n = (w * a + (3 - w) * b) * 255 + add, which fits 16 unsigned bits.
struct ThirdsMagic {
    int add, magic;
};
inline constexpr ThirdsMagic kThirds5 { 46, 45101 }, kThirds6 { 94, 22193 };

template <int Max> constexpr bool thirdsMagicMatchesTables(const ThirdsMagic& m, const ChannelTables& t)
{
    for (int a = 0; a <= Max; ++a) {
        for (int b = 0; b <= Max; ++b) {
            const int want[4] = { t.end[a], t.third[a][b], t.third[b][a], t.end[b] };
            for (int w = 3; w >= 0; --w) {
                const unsigned n = unsigned((w * a + (3 - w) * b) * 255 + m.add);
                if (n > 0xFFFF || int((n * unsigned(m.magic)) >> 22) != want[3 - w])
                    return false;
            }
        }
    }
    return true;
}
static_assert(thirdsMagicMatchesTables<31>(kThirds5, kChannel5));
static_assert(thirdsMagicMatchesTables<63>(kThirds6, kChannel6));

// The same for the midpoints of three-colour mode: ((a + b) * 255 + Max) / (2 * Max) is
// ((n * magic) >> 16) >> shift with n = (a + b) * 255 + add.
struct HalvesMagic {
    int add, magic, shift;
};
inline constexpr HalvesMagic kHalves5 { 31, 33826, 5 }, kHalves6 { 63, 33289, 6 };

template <int Max> constexpr bool halvesMagicMatchesTables(const HalvesMagic& m, const ChannelTables& t)
{
    for (int a = 0; a <= Max; ++a) {
        for (int b = 0; b <= Max; ++b) {
            const unsigned n = unsigned((a + b) * 255 + m.add);
            if (n > 0xFFFF || int(((n * unsigned(m.magic)) >> 16) >> m.shift) != t.half[a][b])
                return false;
        }
    }
    return true;
}
static_assert(halvesMagicMatchesTables<31>(kHalves5, kChannel5));
static_assert(halvesMagicMatchesTables<63>(kHalves6, kChannel6));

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

void putColorBlock(std::uint16_t c0, std::uint16_t c1, std::uint32_t bits, std::uint8_t* out)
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
void emitFour(const Fit& f, std::uint8_t* out)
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
void emitThree(const Fit& f, std::uint8_t* out)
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

// Writes a block of one colour from the context's tables. Built for the baseline only
// (see cleanUpperHalves).
[[gnu::noinline]] void emitFlat(const EncoderContext& ctx, const Block& px, std::uint8_t* out)
{
    const auto& r = ctx.single5(px.r(0));
    const auto& g = ctx.single6(px.g(0));
    const auto& b = ctx.single5(px.b(0));
    Fit f { { r.q0, g.q0, b.q0 }, { r.q1, g.q1, b.q1 }, {}, 0 };
    std::fill(f.idx, f.idx + 16, 1); // the one-third point the tables aim at
    emitFour(f, out);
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

// The block's principal axis, by power iteration on the covariance, scaled to integers
// for the projection (largest component 4096). One build for every kernel, so that the
// floating-point steps round alike.
// 2^(shift - e) for a positive normal x of 2^e <= x < 2^(e + 1): x times it lies in
// [2^shift, 2^(shift + 1)).
inline float powerOfTwoBelow(float x, int shift)
{
    const int e = int(std::bit_cast<std::uint32_t>(x) >> 23) - 127;
    return std::bit_cast<float>(std::uint32_t(127 + shift - e) << 23);
}

[[gnu::noinline]] void principalAxis(const int sum[3], const Moments m, int axis[3])
{
    // 16 times the covariance, exact: below 2^24, so exact in float too.
    const int pairs[6][2] = { { 0, 0 }, { 0, 1 }, { 0, 2 }, { 1, 1 }, { 1, 2 }, { 2, 2 } };
    float c[6]; // xx, xy, xz, yy, yz, zz
    for (int k = 0; k < 6; ++k)
        c[k] = float(16 * m[k] - sum[pairs[k][0]] * sum[pairs[k][1]]);
    auto square = [](float* v) {
        const float sq[6] = { v[0] * v[0] + v[1] * v[1] + v[2] * v[2], v[0] * v[1] + v[1] * v[3] + v[2] * v[4],
            v[0] * v[2] + v[1] * v[4] + v[2] * v[5], v[1] * v[1] + v[3] * v[3] + v[4] * v[4],
            v[1] * v[2] + v[3] * v[4] + v[4] * v[5], v[2] * v[2] + v[4] * v[4] + v[5] * v[5] };
        std::copy(sq, sq + 6, v);
    };
    // The matrix squared twice, and two steps of the power iteration with that: about
    // converged (four plain steps left 0.003 dB on the benchmark's images, squaring once
    // more bought 0.0005 dB). Scaling by powers of two (exact, and no division on this
    // chain of dependent steps) keeps the entries far inside float's range: below 2^24 at
    // first, below 2^51 squared, then below 2 and at most 46,656 at the end.
    square(c);
    const float top = std::max({ c[0], c[3], c[5] }); // the diagonal bounds the rest
    if (top <= 0.0f) {
        axis[0] = axis[1] = axis[2] = 0;
        return;
    }
    const float inv = powerOfTwoBelow(top, 0);
    for (float& v : c)
        v *= inv;
    square(c);
    float a[3] = { c[0] + c[1] + c[2], c[1] + c[3] + c[4], c[2] + c[4] + c[5] };
    for (int it = 0; it < 2; ++it) {
        const float n[3] = { c[0] * a[0] + c[1] * a[1] + c[2] * a[2], c[1] * a[0] + c[3] * a[1] + c[4] * a[2],
            c[2] * a[0] + c[4] * a[1] + c[5] * a[2] };
        std::copy(n, n + 3, a);
    }
    const float len = std::max({ std::fabs(a[0]), std::fabs(a[1]), std::fabs(a[2]) });
    // The largest component to between 4096 and 8192 (16-bit lanes downstream).
    const float scale = len >= 1e-30f ? powerOfTwoBelow(len, 12) : 0.0f;
    for (int k = 0; k < 3; ++k) // to the nearest integer, halves up
        axis[k] = int(a[k] * scale + 16384.5f) - 16384;
}

Start startFrom(const Block& px, int lo, int hi)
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

// The colour encoder's builds.
namespace plain {
#define QRVL_KERNEL 0
#include "imaging/ColorKernel.inc"
#undef QRVL_KERNEL
} // namespace plain

#ifdef QRVL_X86_KERNELS
namespace sse2 {
using V = __m128i;
constexpr int kLanes = 4; // pixels per vector
inline V vset1(int v) { return _mm_set1_epi32(v); }
inline V vzero() { return _mm_setzero_si128(); }
inline V vload(const std::int16_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
inline void vstore(int* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
inline V vloadIdx(const int* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline V vshl16(V a) { return _mm_slli_epi32(a, 16); }
inline V vshl8(V a) { return _mm_slli_epi32(a, 8); }
inline V vshr16(V a) { return _mm_srli_epi32(a, 16); }
inline V vand(V a, V b) { return _mm_and_si128(a, b); }
inline V vor(V a, V b) { return _mm_or_si128(a, b); }
inline V vcmpeq(V a, V b) { return _mm_cmpeq_epi32(a, b); }
inline V vloadBytes(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline void vstore16(std::int16_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
inline unsigned vmask(V v) { return unsigned(_mm_movemask_ps(_mm_castsi128_ps(v))); }
inline V vadd32(V a, V b) { return _mm_add_epi32(a, b); }
inline V vsub32(V a, V b) { return _mm_sub_epi32(a, b); }
inline V vsub16(V a, V b) { return _mm_sub_epi16(a, b); }
inline V vmadd(V a, V b) { return _mm_madd_epi16(a, b); }
inline V vgt(V a, V b) { return _mm_cmpgt_epi32(a, b); }
inline V vblend(V mask, V a, V b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
inline V vmulhu16(V a, V b) { return _mm_mulhi_epu16(a, b); }
inline V vmullo16(V a, V b) { return _mm_mullo_epi16(a, b); }
inline V vshr6(V a) { return _mm_srli_epi32(a, 6); }
inline V vshr(V a, int n) { return _mm_srl_epi32(a, _mm_cvtsi32_si128(n)); }
inline V vmin(V a, V b) { return vblend(vgt(a, b), b, a); }
inline V vmax(V a, V b) { return vblend(vgt(a, b), a, b); }
// The lowest (highest) lane in every lane.
inline V vhmin(V v)
{
    v = vmin(v, _mm_shuffle_epi32(v, 0x4E));
    return vmin(v, _mm_shuffle_epi32(v, 0xB1));
}
inline V vhmax(V v)
{
    v = vmax(v, _mm_shuffle_epi32(v, 0x4E));
    return vmax(v, _mm_shuffle_epi32(v, 0xB1));
}
// The four palette entries, selected by position with masks.
struct Palette4 {
    V rg[4], b[4];
};
// From the entries as pairs, entry j in lane j.
inline Palette4 vpalette(__m128i rg, __m128i b)
{
    return { { _mm_shuffle_epi32(rg, 0x00), _mm_shuffle_epi32(rg, 0x55), _mm_shuffle_epi32(rg, 0xAA),
                 _mm_shuffle_epi32(rg, 0xFF) },
        { _mm_shuffle_epi32(b, 0x00), _mm_shuffle_epi32(b, 0x55), _mm_shuffle_epi32(b, 0xAA),
            _mm_shuffle_epi32(b, 0xFF) } };
}
// A value in every lane of a 128-bit vector, in every lane of V.
inline V vwiden(__m128i v) { return v; }
inline void vselect(const Palette4& p, V j, V& rg, V& b)
{
    const V is0 = _mm_cmpeq_epi32(j, vzero()), is1 = _mm_cmpeq_epi32(j, vset1(1));
    const V is2 = _mm_cmpeq_epi32(j, vset1(2));
    rg = vblend(is0, p.rg[0], vblend(is1, p.rg[1], vblend(is2, p.rg[2], p.rg[3])));
    b = vblend(is0, p.b[0], vblend(is1, p.b[1], vblend(is2, p.b[2], p.b[3])));
}
inline int vhsum(V v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}
// Four vectors' lane sums, in the lanes of one.
inline V vsum4(V a, V b, V c, V d)
{
    const V ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const V cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}
#define QRVL_KERNEL 1
#include "imaging/ColorKernel.inc"
#undef QRVL_KERNEL
} // namespace sse2

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
using V = __m256i;
constexpr int kLanes = 8;
inline V vset1(int v) { return _mm256_set1_epi32(v); }
inline V vzero() { return _mm256_setzero_si256(); }
inline V vload(const std::int16_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
inline void vstore(int* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
inline V vloadIdx(const int* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline V vshl16(V a) { return _mm256_slli_epi32(a, 16); }
inline V vshl8(V a) { return _mm256_slli_epi32(a, 8); }
inline V vshr16(V a) { return _mm256_srli_epi32(a, 16); }
inline V vand(V a, V b) { return _mm256_and_si256(a, b); }
inline V vor(V a, V b) { return _mm256_or_si256(a, b); }
inline V vcmpeq(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
inline V vloadBytes(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline void vstore16(std::int16_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
inline unsigned vmask(V v) { return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(v))); }
inline V vmin(V a, V b) { return _mm256_min_epi32(a, b); }
inline V vmax(V a, V b) { return _mm256_max_epi32(a, b); }
// The lowest (highest) lane in every lane.
inline V vhmin(V v)
{
    v = vmin(v, _mm256_permute2x128_si256(v, v, 1));
    v = vmin(v, _mm256_shuffle_epi32(v, 0x4E));
    return vmin(v, _mm256_shuffle_epi32(v, 0xB1));
}
inline V vhmax(V v)
{
    v = vmax(v, _mm256_permute2x128_si256(v, v, 1));
    v = vmax(v, _mm256_shuffle_epi32(v, 0x4E));
    return vmax(v, _mm256_shuffle_epi32(v, 0xB1));
}
inline V vadd32(V a, V b) { return _mm256_add_epi32(a, b); }
inline V vsub32(V a, V b) { return _mm256_sub_epi32(a, b); }
inline V vsub16(V a, V b) { return _mm256_sub_epi16(a, b); }
inline V vmadd(V a, V b) { return _mm256_madd_epi16(a, b); }
inline V vgt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
inline V vblend(V mask, V a, V b) { return _mm256_blendv_epi8(b, a, mask); }
inline V vmulhu16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
inline V vmullo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
inline V vshr6(V a) { return _mm256_srli_epi32(a, 6); }
inline V vshr(V a, int n) { return _mm256_srl_epi32(a, _mm_cvtsi32_si128(n)); }
// The four palette entries twice over, looked up by position (a lane permute).
struct Palette4 {
    V rg, b;
};
inline Palette4 vpalette(__m128i rg, __m128i b)
{
    return { _mm256_broadcastsi128_si256(rg), _mm256_broadcastsi128_si256(b) };
}
inline V vwiden(__m128i v) { return _mm256_broadcastsi128_si256(v); }
inline void vselect(const Palette4& p, V j, V& rg, V& b)
{
    rg = _mm256_permutevar8x32_epi32(p.rg, j);
    b = _mm256_permutevar8x32_epi32(p.b, j);
}
inline int vhsum(V v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}
inline __m128i vsum4(V a, V b, V c, V d)
{
    auto half = [](V v) { return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); };
    return sse2::vsum4(half(a), half(b), half(c), half(d));
}
#define QRVL_KERNEL 2
#include "imaging/ColorKernel.inc"
#undef QRVL_KERNEL
} // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512vl,avx512dq")
// GCC 12's AVX-512 headers start vectors from an undefined value, which its flow
// analysis reports as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace avx512 {
// A whole block's pixels in one vector. Equality masks are kept as vectors of all-ones
// lanes, as in the other builds; order compares give mask registers, which vblend takes.
using V = __m512i;
constexpr int kLanes = 16;
inline V vset1(int v) { return _mm512_set1_epi32(v); }
inline V vzero() { return _mm512_setzero_si512(); }
inline V vload(const std::int16_t* p) { return _mm512_load_si512(p); }
inline void vstore(int* p, V v) { _mm512_storeu_si512(p, v); }
inline V vloadIdx(const int* p) { return _mm512_loadu_si512(p); }
inline V vloadBytes(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
inline void vstore16(std::int16_t* p, V v) { _mm512_store_si512(p, v); }
inline V vshl16(V a) { return _mm512_slli_epi32(a, 16); }
inline V vshl8(V a) { return _mm512_slli_epi32(a, 8); }
inline V vshr16(V a) { return _mm512_srli_epi32(a, 16); }
inline V vand(V a, V b) { return _mm512_and_si512(a, b); }
inline V vor(V a, V b) { return _mm512_or_si512(a, b); }
inline V vcmpeq(V a, V b) { return _mm512_movm_epi32(_mm512_cmpeq_epi32_mask(a, b)); }
inline unsigned vmask(V v) { return unsigned(_mm512_movepi32_mask(v)); }
inline V vadd32(V a, V b) { return _mm512_add_epi32(a, b); }
inline V vsub32(V a, V b) { return _mm512_sub_epi32(a, b); }
inline V vsub16(V a, V b) { return _mm512_sub_epi16(a, b); }
inline V vmadd(V a, V b) { return _mm512_madd_epi16(a, b); }
inline __mmask16 vgt(V a, V b) { return _mm512_cmpgt_epi32_mask(a, b); }
inline V vblend(__mmask16 mask, V a, V b) { return _mm512_mask_blend_epi32(mask, b, a); }
inline V vmulhu16(V a, V b) { return _mm512_mulhi_epu16(a, b); }
inline V vmullo16(V a, V b) { return _mm512_mullo_epi16(a, b); }
inline V vshr6(V a) { return _mm512_srli_epi32(a, 6); }
inline V vshr(V a, int n) { return _mm512_srl_epi32(a, _mm_cvtsi32_si128(n)); }
inline V vmin(V a, V b) { return _mm512_min_epi32(a, b); }
inline V vmax(V a, V b) { return _mm512_max_epi32(a, b); }
inline V vhmin(V v)
{
    v = vmin(v, _mm512_shuffle_i64x2(v, v, 0x4E));
    v = vmin(v, _mm512_shuffle_i64x2(v, v, 0xB1));
    v = vmin(v, _mm512_shuffle_epi32(v, _MM_PERM_BADC));
    return vmin(v, _mm512_shuffle_epi32(v, _MM_PERM_CDAB));
}
inline V vhmax(V v)
{
    v = vmax(v, _mm512_shuffle_i64x2(v, v, 0x4E));
    v = vmax(v, _mm512_shuffle_i64x2(v, v, 0xB1));
    v = vmax(v, _mm512_shuffle_epi32(v, _MM_PERM_BADC));
    return vmax(v, _mm512_shuffle_epi32(v, _MM_PERM_CDAB));
}
inline __m256i addHalves(V v) { return _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1)); }
inline __m128i vsum4(V a, V b, V c, V d)
{
    return avx2::vsum4(addHalves(a), addHalves(b), addHalves(c), addHalves(d));
}
#define QRVL_KERNEL 3
#include "imaging/ColorKernel.inc"
#undef QRVL_KERNEL
} // namespace avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

struct ColorKernel {
    void (*prepare)(const std::uint8_t* rgba, Prepared& p);
    void (*finish)(const EncoderContext& ctx, const Prepared& p, std::uint8_t* out, bool threeColour);
};

ColorKernel colorKernel(detail::EncoderPath path)
{
    switch (path) {
#ifdef QRVL_X86_KERNELS
    case detail::EncoderPath::Avx512:
        return { avx512::prepareBlock, avx512::finishBlock };
    case detail::EncoderPath::Avx2:
        return { avx2::prepareBlock, avx2::finishBlock };
    case detail::EncoderPath::Sse2:
        return { sse2::prepareBlock, sse2::finishBlock };
#endif
    default:
        return { plain::prepareBlock, plain::finishBlock };
    }
}

// ---- DXT5 alpha

inline void alphaValues(int a0, int a1, int pal[8])
{
    pal[0] = a0;
    pal[1] = a1;
    if (a0 > a1) {
        for (int i = 1; i < 7; ++i)
            pal[i + 1] = ((7 - i) * a0 + i * a1 + 3) / 7;
    } else {
        for (int i = 1; i < 5; ++i)
            pal[i + 1] = ((5 - i) * a0 + i * a1 + 2) / 5;
        pal[6] = 0;
        pal[7] = 255;
    }
}

[[gnu::always_inline]] inline int alphaError(const int a[16], int a0, int a1, std::uint8_t idx[16])
{
    int pal[8];
    alphaValues(a0, a1, pal);
    int total = 0;
    for (int i = 0; i < 16; ++i) {
        int best = 1 << 30, bi = 0;
        for (int k = 0; k < 8; ++k) {
            const int d = (a[i] - pal[k]) * (a[i] - pal[k]);
            if (d < best) {
                best = d;
                bi = k;
            }
        }
        idx[i] = std::uint8_t(bi);
        total += best;
    }
    return total;
}

QRVL_VECTOR_CLONES void encodeAlphaBlock(const std::uint8_t* rgba, std::uint8_t* out)
{
    int a[16];
    int lo = 255, hi = 0, lo6 = 255, hi6 = 0;
    for (int i = 0; i < 16; ++i) {
        a[i] = rgba[i * 4 + 3];
        lo = std::min(lo, a[i]);
        hi = std::max(hi, a[i]);
        if (a[i] != 0 && a[i] != 255) {
            lo6 = std::min(lo6, a[i]);
            hi6 = std::max(hi6, a[i]);
        }
    }
    std::uint8_t idx[16], bestIdx[16];
    int best0 = hi, best1 = lo;
    int bestErr;
    if (lo == hi) {
        best0 = best1 = hi;
        std::fill(bestIdx, bestIdx + 16, std::uint8_t(0));
        bestErr = 0;
    } else {
        bestErr = alphaError(a, hi, lo, bestIdx);
        // Six-value mode with exact 0 and 255, for blocks that mix cut-out and soft alpha.
        if (lo6 <= hi6 && (lo == 0 || hi == 255)) {
            const int err = alphaError(a, lo6, hi6 == lo6 ? std::min(255, hi6 + 1) : hi6, idx);
            if (err < bestErr) {
                bestErr = err;
                best0 = lo6;
                best1 = hi6 == lo6 ? std::min(255, hi6 + 1) : hi6;
                std::memcpy(bestIdx, idx, 16);
            }
        }
        // Small steps on the endpoints, keeping each mode's order.
        for (int pass = 0; pass < 2 && bestErr > 0; ++pass) {
            bool improved = false;
            for (int e = 0; e < 2; ++e) {
                for (int step : { -2, -1, 1, 2 }) {
                    int c0 = best0, c1 = best1;
                    (e ? c1 : c0) += step;
                    if (c0 < 0 || c0 > 255 || c1 < 0 || c1 > 255 || (c0 > c1) != (best0 > best1))
                        continue;
                    const int err = alphaError(a, c0, c1, idx);
                    if (err < bestErr) {
                        bestErr = err;
                        best0 = c0;
                        best1 = c1;
                        std::memcpy(bestIdx, idx, 16);
                        improved = true;
                    }
                }
            }
            if (!improved)
                break;
        }
    }
    out[0] = std::uint8_t(best0);
    out[1] = std::uint8_t(best1);
    std::uint64_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= std::uint64_t(bestIdx[i]) << (3 * i);
    for (int i = 0; i < 6; ++i)
        out[2 + i] = std::uint8_t(bits >> (8 * i));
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

// 4x4 ordered (Bayer) dither thresholds, in sixteenths.
constexpr int kBayer[4][4] = { { 0, 8, 2, 10 }, { 12, 4, 14, 6 }, { 3, 11, 1, 9 }, { 15, 7, 13, 5 } };

inline unsigned dither(unsigned v, unsigned max, int threshold)
{
    // floor(v * max / 255 + (threshold + 0.5) / 16), in integers.
    const unsigned q = (v * max * 32 + (2 * unsigned(threshold) + 1) * 255) / (255 * 32);
    return std::min(q, max);
}

} // namespace

namespace detail {

std::size_t encodedSize(std::uint32_t width, std::uint32_t height, Target target)
{
    if (target == Target::R5G6B5)
        return std::size_t(width) * height * 2;
    const std::size_t blocks = std::size_t((width + 3) / 4) * ((height + 3) / 4);
    return blocks * (target == Target::DXT1 ? 8 : 16);
}

void encodeLevelInto(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out)
{
    if (target == Target::R5G6B5) {
        for (std::uint32_t y = 0; y < level.height; ++y) {
            for (std::uint32_t x = 0; x < level.width; ++x) {
                const std::uint8_t* p = level.rgba.data() + (std::size_t(y) * level.width + x) * 4;
                const int t = kBayer[y & 3][x & 3];
                const unsigned v = dither(p[0], 31, t) << 11 | dither(p[1], 63, t) << 5 | dither(p[2], 31, t);
                out[0] = std::uint8_t(v);
                out[1] = std::uint8_t(v >> 8);
                out += 2;
            }
        }
        return;
    }
    // Block k + 1 is prepared before block k is finished (see prepareBlock).
    const ColorKernel kernel = colorKernel(ctx.path());
    const std::uint32_t bw = (level.width + 3) / 4;
    const std::size_t blocks = std::size_t(bw) * ((level.height + 3) / 4);
    if (blocks == 0)
        return;
    alignas(64) std::uint8_t rgba[2][64];
    Prepared prepared[2];
    gatherBlock(level, 0, 0, rgba[0]);
    kernel.prepare(rgba[0], prepared[0]);
    std::uint32_t nextX = 1, nextY = 0; // block k + 1
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t cur = k & 1, next = cur ^ 1;
        if (nextX == bw) {
            nextX = 0;
            ++nextY;
        }
        if (k + 1 < blocks) {
            gatherBlock(level, nextX++, nextY, rgba[next]);
            kernel.prepare(rgba[next], prepared[next]);
        }
        if (target == Target::DXT5) {
            encodeAlphaBlock(rgba[cur], out);
            out += 8;
        }
        kernel.finish(ctx, prepared[cur], out, target == Target::DXT1);
        out += 8;
    }
}

} // namespace detail

std::vector<std::uint8_t> encodeLevel(const EncoderContext& ctx, const RgbaImage& level, Target target)
{
    std::vector<std::uint8_t> out(detail::encodedSize(level.width, level.height, target));
    if (level.width && level.height && level.rgba.size() >= std::size_t(level.width) * level.height * 4)
        detail::encodeLevelInto(ctx, level, target, out.data());
    return out;
}

RgbaImage decodeLevel(
    std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height, Target target)
{
    RgbaImage img;
    const PixelFormat f = target == Target::DXT1 ? PixelFormat::DXT1
        : target == Target::DXT5                 ? PixelFormat::DXT5
                                                 : PixelFormat::R5G6B5;
    if (width == 0 || height == 0 || data.size() < detail::levelBytes(f, width, height))
        return img;
    img.width = width;
    img.height = height;
    img.rgba.resize(std::size_t(width) * height * 4);
    detail::decodeToRgba(f, data.data(), width, height, nullptr, img.rgba.data());
    return img;
}

} // namespace qrvl::dds
