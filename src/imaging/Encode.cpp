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
#include <cmath>
#include <cstring>

// The block encoders are built twice on x86-64, for AVX2 and for the baseline, and the
// loader picks one: the 16-pixel loops run twice as wide where the processor allows.
// Sanitizer builds keep one version.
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
class EncoderContext {
public:
    EncoderContext()
    {
        build(m_single5, 31);
        build(m_single6, 63);
    }
    struct Pair {
        std::uint8_t q0, q1;
    };
    const Pair& single5(unsigned v) const { return m_single5[v]; }
    const Pair& single6(unsigned v) const { return m_single6[v]; }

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
    std::array<Pair, 256> m_single5 {}, m_single6 {};
};

std::shared_ptr<const EncoderContext> initEncoder()
{
    return std::make_shared<const EncoderContext>();
}

namespace {

inline unsigned quant(float v, unsigned max)
{
    const float q = v * float(max) / 255.0f + 0.5f;
    return q <= 0.0f ? 0u : q >= float(max) ? max : unsigned(q);
}

struct Rgb16 {
    int r, g, b; // quantized 5/6/5
    std::uint16_t packed() const { return std::uint16_t(r << 11 | g << 5 | b); }
    bool operator==(const Rgb16&) const = default;
};

// The colours a decoder makes of two endpoints: four in four-colour mode; in
// three-colour mode the endpoints and their midpoint (index 3, transparent black,
// is never chosen by this encoder).
struct Palette {
    int c[4][3];
};

template <bool Three> inline Palette paletteOf(const Rgb16& e0, const Rgb16& e1)
{
    Palette p;
    const int a[3] = { e0.r, e0.g, e0.b }, b[3] = { e1.r, e1.g, e1.b };
    constexpr int kMax[3] = { 31, 63, 31 };
    for (int ch = 0; ch < 3; ++ch) {
        const int den1 = kMax[ch], den2 = 2 * kMax[ch], den3 = 3 * kMax[ch];
        p.c[0][ch] = (a[ch] * 255 + den1 / 2) / den1;
        p.c[1][ch] = (b[ch] * 255 + den1 / 2) / den1;
        if (Three) {
            p.c[2][ch] = ((a[ch] + b[ch]) * 255 + den2 / 2) / den2;
            p.c[3][ch] = p.c[2][ch];
        } else {
            p.c[2][ch] = ((2 * a[ch] + b[ch]) * 255 + den3 / 2) / den3;
            p.c[3][ch] = ((a[ch] + 2 * b[ch]) * 255 + den3 / 2) / den3;
        }
    }
    return p;
}

struct Block {
    int r[16], g[16], b[16];
};

// Palette indices as the decoder numbers them (0 and 1 the endpoints).
using Indices = int[16];

// Squared error with each pixel on its palette entry; the indices go to idx. The
// palette lies on a line, so the entry is chosen by projecting onto it (exact but for
// the rounding of the inner entries), in integers. Every pixel takes the same steps
// (selects, no table look-ups), so the compiler runs the 16 pixels in vector registers.
template <bool Three>
[[gnu::always_inline]] inline int evaluate(const Block& px, const Rgb16& e0, const Rgb16& e1, Indices idx)
{
    const Palette p = paletteOf<Three>(e0, e1);
    const int r0 = p.c[0][0], g0 = p.c[0][1], b0 = p.c[0][2];
    const int r1 = p.c[1][0], g1 = p.c[1][1], b1 = p.c[1][2];
    const int r2 = p.c[2][0], g2 = p.c[2][1], b2 = p.c[2][2];
    const int r3 = p.c[3][0], g3 = p.c[3][1], b3 = p.c[3][2];
    const int dr = r1 - r0, dg = g1 - g0, db = b1 - b0;
    const int len = dr * dr + dg * dg + db * db;
    int total = 0;
    for (int i = 0; i < 16; ++i) {
        const int t = (px.r[i] - r0) * dr + (px.g[i] - g0) * dg + (px.b[i] - b0) * db;
        int k, r, g, b;
        if (Three) {
            // Thresholds on 4 * projection: 1/4 and 3/4 of len.
            const int t4 = 4 * t;
            const bool lo = t4 < len, mid = t4 < 3 * len;
            k = lo ? 0 : mid ? 2 : 1;
            r = lo ? r0 : mid ? r2 : r1;
            g = lo ? g0 : mid ? g2 : g1;
            b = lo ? b0 : mid ? b2 : b1;
        } else {
            // Thresholds on 6 * projection: 1/6, 1/2 and 5/6 of len.
            const int t6 = 6 * t;
            const bool s0 = t6 < len, s2 = t6 < 3 * len, s3 = t6 < 5 * len;
            k = s0 ? 0 : s2 ? 2 : s3 ? 3 : 1;
            r = s0 ? r0 : s2 ? r2 : s3 ? r3 : r1;
            g = s0 ? g0 : s2 ? g2 : s3 ? g3 : g1;
            b = s0 ? b0 : s2 ? b2 : s3 ? b3 : b1;
        }
        const int er = px.r[i] - r, eg = px.g[i] - g, eb = px.b[i] - b;
        total += er * er + eg * eg + eb * eb;
        idx[i] = k;
    }
    return total;
}

// Value a decoder makes of a quantized endpoint channel.
template <int Max> constexpr int expand(int v)
{
    return (v * 255 + Max / 2) / Max;
}

// Rounds down; x is clamped far beyond the grid first and shifted positive, where the
// conversion truncates downwards.
inline int floorClamped(float x)
{
    return int(std::clamp(x, -1024.0f, 1024.0f) + 2048.0f) - 2048;
}

// Best grid pair for one channel among the four grid points around the least-squares
// solution (e0, e1), scored by the channel's error from the sums (constant sum of x^2
// left out). A solution off the grid is searched at the grid's edge. The wider 3 x 3
// search won on no benchmark image.
template <int Max>
[[gnu::always_inline]] inline void fitChannel(
    float e0, float e1, float aa, float ab, float bb, float ax, float bx, int& out0, int& out1)
{
    constexpr float kScale = float(Max) / 255.0f;
    const int c0 = std::clamp(floorClamped(e0 * kScale), 0, Max - 1);
    const int c1 = std::clamp(floorClamped(e1 * kScale), 0, Max - 1);
    float best = 1e30f;
    out0 = c0;
    out1 = c1;
    for (int v0 = c0; v0 <= c0 + 1; ++v0) {
        const float A = float(expand<Max>(v0));
        for (int v1 = c1; v1 <= c1 + 1; ++v1) {
            const float B = float(expand<Max>(v1));
            const float e = A * A * aa + 2 * A * B * ab + B * B * bb - 2 * A * ax - 2 * B * bx;
            if (e < best) {
                best = e;
                out0 = v0;
                out1 = v1;
            }
        }
    }
}

// Best quantized endpoints for fixed indices. With the indices fixed the error splits
// into one quadratic per channel in the two endpoint values, so each channel's pair is
// searched on the 565 grid around its least-squares solution, scored in O(1) from sums.
// False when the indices leave the endpoints undetermined (all pixels on one index).
template <bool Three>
[[gnu::always_inline]] inline bool fitEndpoints(const Block& px, const Indices idx, Rgb16& q0, Rgb16& q1)
{
    // Each pixel is (1 - w) * end0 + w * end1, with w in units of 1/D: integer sums, no
    // table look-up per pixel.
    constexpr int D = Three ? 2 : 3;
    int aa = 0, ab = 0, bb = 0, ar = 0, ag = 0, ab_ = 0, br = 0, bg = 0, bb_ = 0;
    for (int i = 0; i < 16; ++i) {
        const int k = idx[i];
        // Four colours: index 0, 1, 2, 3 -> w 0, 3, 1, 2 thirds; three: 0, 2, 1 halves.
        const int w = k == 0 ? 0 : k == 1 ? D : Three ? 1 : k - 1;
        const int a = D - w;
        aa += a * a;
        ab += a * w;
        bb += w * w;
        ar += a * px.r[i];
        ag += a * px.g[i];
        ab_ += a * px.b[i];
        br += w * px.r[i];
        bg += w * px.g[i];
        bb_ += w * px.b[i];
    }
    const float fD = float(D), fD2 = float(D * D);
    const float faa = float(aa) / fD2, fab = float(ab) / fD2, fbb = float(bb) / fD2;
    const float det = faa * fbb - fab * fab;
    if (std::fabs(det) < 1e-3f)
        return false;
    const float inv = 1.0f / det;
    const float ax[3] = { float(ar) / fD, float(ag) / fD, float(ab_) / fD };
    const float bx[3] = { float(br) / fD, float(bg) / fD, float(bb_) / fD };
    float e0[3], e1[3];
    for (int c = 0; c < 3; ++c) {
        e0[c] = (fbb * ax[c] - fab * bx[c]) * inv;
        e1[c] = (faa * bx[c] - fab * ax[c]) * inv;
    }
    fitChannel<31>(e0[0], e1[0], faa, fab, fbb, ax[0], bx[0], q0.r, q1.r);
    fitChannel<63>(e0[1], e1[1], faa, fab, fbb, ax[1], bx[1], q0.g, q1.g);
    fitChannel<31>(e0[2], e1[2], faa, fab, fbb, ax[2], bx[2], q0.b, q1.b);
    return true;
}

inline Rgb16 quantize(const float e[3])
{
    return { int(quant(e[0], 31)), int(quant(e[1], 63)), int(quant(e[2], 31)) };
}

// Below this block error (squared, summed over 16 pixels: 8 per pixel) the extra
// starting points are not tried: the error left is too small to matter next to the
// rest of the image. 64 kept 0.02 dB for about a tenth more time.
constexpr int kRetryError = 128;
// Three-colour mode wins only on blocks of larger error (edges between two colours);
// trying it from 128 on kept no measurable quality for a fifth more time.
constexpr int kThreeColourError = 512;

struct Fit {
    Rgb16 e0, e1;
    Indices idx;
    int err;
};

// From two starting endpoints: alternate index choice and endpoint fit while the
// error falls, at most twice (four rounds bought 0.01 dB for a sixteenth more time).
template <bool Three> [[gnu::always_inline]] inline Fit settle(const Block& px, Rgb16 start0, Rgb16 start1)
{
    Fit best;
    best.e0 = start0;
    best.e1 = start1;
    best.err = evaluate<Three>(px, start0, start1, best.idx);
    Indices idx;
    std::memcpy(idx, best.idx, sizeof idx);
    for (int it = 0; it < 2 && best.err > 0; ++it) {
        Rgb16 q0, q1;
        if (!fitEndpoints<Three>(px, idx, q0, q1))
            break;
        const int err = evaluate<Three>(px, q0, q1, idx);
        if (err >= best.err)
            break;
        best.err = err;
        best.e0 = q0;
        best.e1 = q1;
        std::memcpy(best.idx, idx, sizeof idx);
    }
    return best;
}

// Single steps of each endpoint channel: they can change indices in ways the fit
// cannot foresee. Run on the winning candidate only, and one pass: a second pass, or
// climbing every candidate before choosing, each bought about 0.01 dB for a fifth
// more time.
template <bool Three> [[gnu::always_inline]] inline void climb(const Block& px, Fit& best)
{
    Indices idx;
    for (int e = 0; e < 2 && best.err > 0; ++e) {
        for (int ch = 0; ch < 3; ++ch) {
            for (int step = -1; step <= 1; step += 2) {
                Rgb16 c0 = best.e0, c1 = best.e1;
                Rgb16& t = e ? c1 : c0;
                int& v = ch == 0 ? t.r : ch == 1 ? t.g : t.b;
                v += step;
                if (v < 0 || v > (ch == 1 ? 63 : 31))
                    continue;
                const int err = evaluate<Three>(px, c0, c1, idx);
                if (err < best.err) {
                    best.err = err;
                    best.e0 = c0;
                    best.e1 = c1;
                    std::memcpy(best.idx, idx, sizeof idx);
                }
            }
        }
    }
}

void putColorBlock(std::uint16_t c0, std::uint16_t c1, std::uint32_t bits, std::uint8_t* out)
{
    out[0] = std::uint8_t(c0);
    out[1] = std::uint8_t(c0 >> 8);
    out[2] = std::uint8_t(c1);
    out[3] = std::uint8_t(c1 >> 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = std::uint8_t(bits >> (8 * i));
}

// Writes a four-colour block: c0 > c1, so no decoder sees three-colour mode and its
// transparent index; equal endpoints use index 0 only, which is c0 in either mode.
void emitFour(const Fit& f, std::uint8_t* out)
{
    std::uint16_t c0 = f.e0.packed(), c1 = f.e1.packed();
    std::uint32_t bits = 0;
    if (c0 != c1) {
        const bool swap = c0 < c1;
        if (swap)
            std::swap(c0, c1);
        static constexpr std::uint8_t kSwap[4] = { 1, 0, 3, 2 };
        for (int i = 0; i < 16; ++i)
            bits |= std::uint32_t(swap ? kSwap[f.idx[i]] : f.idx[i]) << (2 * i);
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
    const bool swap = c0 > c1;
    if (swap)
        std::swap(c0, c1);
    static constexpr std::uint8_t kSwap[3] = { 1, 0, 2 };
    std::uint32_t bits = 0;
    for (int i = 0; i < 16; ++i)
        bits |= std::uint32_t(swap ? kSwap[f.idx[i]] : f.idx[i]) << (2 * i);
    putColorBlock(c0, c1, bits, out);
}

// threeColour: the block may use three-colour mode (DXT1 only; DXT3/5 decoders always
// read four colours).
QRVL_VECTOR_CLONES void encodeColorBlock(
    const EncoderContext& ctx, const std::uint8_t* rgba, std::uint8_t* out, bool threeColour)
{
    Block px;
    bool flat = true;
    for (int i = 0; i < 16; ++i) {
        px.r[i] = rgba[i * 4];
        px.g[i] = rgba[i * 4 + 1];
        px.b[i] = rgba[i * 4 + 2];
        flat = flat && px.r[i] == px.r[0] && px.g[i] == px.g[0] && px.b[i] == px.b[0];
    }
    if (flat) {
        const auto& r = ctx.single5(px.r[0]);
        const auto& g = ctx.single6(px.g[0]);
        const auto& b = ctx.single5(px.b[0]);
        Fit f { { r.q0, g.q0, b.q0 }, { r.q1, g.q1, b.q1 }, {}, 0 };
        std::fill(f.idx, f.idx + 16, 2);
        emitFour(f, out);
        return;
    }

    // Principal axis of the colours by power iteration on the covariance.
    float mean[3] = {};
    for (int i = 0; i < 16; ++i) {
        mean[0] += float(px.r[i]);
        mean[1] += float(px.g[i]);
        mean[2] += float(px.b[i]);
    }
    for (float& m : mean)
        m /= 16.0f;
    float cov[6] = {};
    for (int i = 0; i < 16; ++i) {
        const float d[3] = { float(px.r[i]) - mean[0], float(px.g[i]) - mean[1], float(px.b[i]) - mean[2] };
        cov[0] += d[0] * d[0];
        cov[1] += d[0] * d[1];
        cov[2] += d[0] * d[2];
        cov[3] += d[1] * d[1];
        cov[4] += d[1] * d[2];
        cov[5] += d[2] * d[2];
    }
    float axis[3] = { cov[0] + cov[1] + cov[2], cov[1] + cov[3] + cov[4], cov[2] + cov[4] + cov[5] };
    for (int it = 0; it < 4; ++it) {
        const float n[3] = { cov[0] * axis[0] + cov[1] * axis[1] + cov[2] * axis[2],
            cov[1] * axis[0] + cov[3] * axis[1] + cov[4] * axis[2],
            cov[2] * axis[0] + cov[4] * axis[1] + cov[5] * axis[2] };
        const float len = std::max({ std::fabs(n[0]), std::fabs(n[1]), std::fabs(n[2]) });
        if (len < 1e-6f)
            break;
        for (int c = 0; c < 3; ++c)
            axis[c] = n[c] / len;
    }
    int lo = 0, hi = 0;
    float tlo = 1e30f, thi = -1e30f;
    for (int i = 0; i < 16; ++i) {
        const float t = float(px.r[i]) * axis[0] + float(px.g[i]) * axis[1] + float(px.b[i]) * axis[2];
        if (t < tlo) {
            tlo = t;
            lo = i;
        }
        if (t > thi) {
            thi = t;
            hi = i;
        }
    }
    const float f0[3] = { float(px.r[hi]), float(px.g[hi]), float(px.b[hi]) };
    const float f1[3] = { float(px.r[lo]), float(px.g[lo]), float(px.b[lo]) };
    const Rgb16 s0 = quantize(f0), s1 = quantize(f1);
    Fit four = settle<false>(px, s0, s1);
    // Blocks of two colour groups (a cut-out edge, a dark crack) often do best with one
    // group on an inner palette entry and the far endpoint extrapolated past the other;
    // the fit alone does not walk there from the extremes.
    // Blocks already within a few levels per pixel have little to gain.
    if (four.err > kRetryError) {
        auto extrapolate = [](const float* from, const float* to, float t) {
            float e[3];
            for (int c = 0; c < 3; ++c)
                e[c] = std::clamp(from[c] + t * (to[c] - from[c]), 0.0f, 255.0f);
            return quantize(e);
        };
        const Rgb16 starts[2][2] = { { s1, extrapolate(f1, f0, 1.5f) }, { s0, extrapolate(f0, f1, 1.5f) } };
        for (const auto& st : starts) {
            const Fit f = settle<false>(px, st[0], st[1]);
            if (f.err < four.err)
                four = f;
        }
    }
    climb<false>(px, four);
    // Three-colour mode against the finished four-colour fit, on blocks far enough off
    // for its midpoint to pay.
    if (threeColour && four.err > kThreeColourError) {
        Fit three = settle<true>(px, s0, s1);
        if (three.err < four.err) {
            climb<true>(px, three);
            if (three.err < four.err) {
                emitThree(three, out);
                return;
            }
        }
    }
    emitFour(four, out);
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
    const std::uint32_t bw = (level.width + 3) / 4, bh = (level.height + 3) / 4;
    std::uint8_t block[64];
    for (std::uint32_t by = 0; by < bh; ++by) {
        for (std::uint32_t bx = 0; bx < bw; ++bx) {
            gatherBlock(level, bx, by, block);
            if (target == Target::DXT5) {
                encodeAlphaBlock(block, out);
                out += 8;
            }
            encodeColorBlock(ctx, block, out, target == Target::DXT1);
            out += 8;
        }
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
