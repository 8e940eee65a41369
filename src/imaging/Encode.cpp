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
                        table[v] = {std::uint8_t(a), std::uint8_t(b)};
                    }
                }
            }
        }
    }
    std::array<Pair, 256> m_single5{}, m_single6{};
};

std::shared_ptr<const EncoderContext> initEncoder() { return std::make_shared<const EncoderContext>(); }

namespace {

inline std::uint8_t widen5(unsigned v) { return std::uint8_t((v * 255 + 15) / 31); }
inline std::uint8_t widen6(unsigned v) { return std::uint8_t((v * 255 + 31) / 63); }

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

// The four colours a decoder makes of two endpoints in four-colour mode.
struct Palette {
    int c[4][3];
};

inline Palette paletteOf(const Rgb16& e0, const Rgb16& e1)
{
    Palette p;
    const int a[3] = {e0.r, e0.g, e0.b}, b[3] = {e1.r, e1.g, e1.b};
    constexpr int kMax[3] = {31, 63, 31};
    for (int ch = 0; ch < 3; ++ch) {
        const int den1 = kMax[ch], den3 = 3 * kMax[ch];
        p.c[0][ch] = (a[ch] * 255 + den1 / 2) / den1;
        p.c[1][ch] = (b[ch] * 255 + den1 / 2) / den1;
        p.c[2][ch] = ((2 * a[ch] + b[ch]) * 255 + den3 / 2) / den3;
        p.c[3][ch] = ((a[ch] + 2 * b[ch]) * 255 + den3 / 2) / den3;
    }
    return p;
}

struct Block {
    int r[16], g[16], b[16];
};

// Squared error of the best index per pixel; the indices go to idx. Written as plain
// loops over the 16 pixels so that the compiler can run them in vector registers.
inline int evaluate(const Block& px, const Rgb16& e0, const Rgb16& e1, std::uint8_t idx[16])
{
    const Palette p = paletteOf(e0, e1);
    int best[16], bi[16];
    for (int i = 0; i < 16; ++i) {
        const int dr = px.r[i] - p.c[0][0], dg = px.g[i] - p.c[0][1], db = px.b[i] - p.c[0][2];
        best[i] = dr * dr + dg * dg + db * db;
        bi[i] = 0;
    }
    for (int k = 1; k < 4; ++k) {
        const int pr = p.c[k][0], pg = p.c[k][1], pb = p.c[k][2];
        for (int i = 0; i < 16; ++i) {
            const int dr = px.r[i] - pr, dg = px.g[i] - pg, db = px.b[i] - pb;
            const int d = dr * dr + dg * dg + db * db;
            const bool closer = d < best[i];
            best[i] = closer ? d : best[i];
            bi[i] = closer ? k : bi[i];
        }
    }
    int total = 0;
    for (int i = 0; i < 16; ++i) {
        total += best[i];
        idx[i] = std::uint8_t(bi[i]);
    }
    return total;
}

// Least-squares endpoints for fixed indices; false when the indices pin nothing down.
bool fitEndpoints(const Block& px, const std::uint8_t idx[16], float e0[3], float e1[3])
{
    static constexpr float kW[4] = {0.0f, 1.0f, 1.0f / 3.0f, 2.0f / 3.0f};
    float aa = 0, ab = 0, bb = 0, ax[3] = {}, bx[3] = {};
    for (int i = 0; i < 16; ++i) {
        const float w = kW[idx[i]], a = 1.0f - w;
        aa += a * a;
        ab += a * w;
        bb += w * w;
        const float x[3] = {float(px.r[i]), float(px.g[i]), float(px.b[i])};
        for (int c = 0; c < 3; ++c) {
            ax[c] += a * x[c];
            bx[c] += w * x[c];
        }
    }
    const float det = aa * bb - ab * ab;
    if (std::fabs(det) < 1e-3f)
        return false;
    const float inv = 1.0f / det;
    for (int c = 0; c < 3; ++c) {
        e0[c] = (bb * ax[c] - ab * bx[c]) * inv;
        e1[c] = (aa * bx[c] - ab * ax[c]) * inv;
    }
    return true;
}

inline Rgb16 quantize(const float e[3]) { return {int(quant(e[0], 31)), int(quant(e[1], 63)), int(quant(e[2], 31))}; }

// Writes the 8-byte colour block: endpoints in four-colour order (c0 > c1), so that
// no decoder sees three-colour mode and its transparent index.
void emitColor(Rgb16 e0, Rgb16 e1, std::uint8_t idx[16], std::uint8_t* out)
{
    std::uint16_t c0 = e0.packed(), c1 = e1.packed();
    std::uint32_t bits = 0;
    if (c0 == c1) {
        // Index 0 is c0 in either mode.
        bits = 0;
    } else {
        bool swap = c0 < c1;
        if (swap)
            std::swap(c0, c1);
        static constexpr std::uint8_t kSwap[4] = {1, 0, 3, 2};
        for (int i = 0; i < 16; ++i)
            bits |= std::uint32_t(swap ? kSwap[idx[i]] : idx[i]) << (2 * i);
    }
    out[0] = std::uint8_t(c0);
    out[1] = std::uint8_t(c0 >> 8);
    out[2] = std::uint8_t(c1);
    out[3] = std::uint8_t(c1 >> 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = std::uint8_t(bits >> (8 * i));
}

void encodeColorBlock(const EncoderContext& ctx, const std::uint8_t* rgba, std::uint8_t* out)
{
    Block px;
    bool flat = true;
    for (int i = 0; i < 16; ++i) {
        px.r[i] = rgba[i * 4];
        px.g[i] = rgba[i * 4 + 1];
        px.b[i] = rgba[i * 4 + 2];
        flat = flat && px.r[i] == px.r[0] && px.g[i] == px.g[0] && px.b[i] == px.b[0];
    }
    std::uint8_t idx[16];
    if (flat) {
        const auto& r = ctx.single5(px.r[0]);
        const auto& g = ctx.single6(px.g[0]);
        const auto& b = ctx.single5(px.b[0]);
        const Rgb16 e0{r.q0, g.q0, b.q0}, e1{r.q1, g.q1, b.q1};
        std::fill(idx, idx + 16, std::uint8_t(2));
        emitColor(e0, e1, idx, out);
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
        const float d[3] = {float(px.r[i]) - mean[0], float(px.g[i]) - mean[1], float(px.b[i]) - mean[2]};
        cov[0] += d[0] * d[0];
        cov[1] += d[0] * d[1];
        cov[2] += d[0] * d[2];
        cov[3] += d[1] * d[1];
        cov[4] += d[1] * d[2];
        cov[5] += d[2] * d[2];
    }
    float axis[3] = {cov[0] + cov[1] + cov[2], cov[1] + cov[3] + cov[4], cov[2] + cov[4] + cov[5]};
    for (int it = 0; it < 4; ++it) {
        const float n[3] = {cov[0] * axis[0] + cov[1] * axis[1] + cov[2] * axis[2],
                            cov[1] * axis[0] + cov[3] * axis[1] + cov[4] * axis[2],
                            cov[2] * axis[0] + cov[4] * axis[1] + cov[5] * axis[2]};
        const float len = std::max({std::fabs(n[0]), std::fabs(n[1]), std::fabs(n[2])});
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
    float f0[3] = {float(px.r[hi]), float(px.g[hi]), float(px.b[hi])};
    float f1[3] = {float(px.r[lo]), float(px.g[lo]), float(px.b[lo])};
    Rgb16 best0 = quantize(f0), best1 = quantize(f1);
    std::uint8_t bestIdx[16];
    int bestErr = evaluate(px, best0, best1, bestIdx);

    // Alternate index choice and least-squares endpoints while it helps.
    std::memcpy(idx, bestIdx, 16);
    for (int it = 0; it < 3; ++it) {
        if (!fitEndpoints(px, idx, f0, f1))
            break;
        const Rgb16 q0 = quantize(f0), q1 = quantize(f1);
        const int err = evaluate(px, q0, q1, idx);
        if (err >= bestErr)
            break;
        bestErr = err;
        best0 = q0;
        best1 = q1;
        std::memcpy(bestIdx, idx, 16);
    }

    // Hill climb on the quantized endpoints: each channel of each endpoint one step.
    for (int pass = 0; pass < 2 && bestErr > 0; ++pass) {
        bool improved = false;
        for (int e = 0; e < 2; ++e) {
            for (int ch = 0; ch < 3; ++ch) {
                for (int step = -1; step <= 1; step += 2) {
                    Rgb16 c0 = best0, c1 = best1;
                    Rgb16& t = e ? c1 : c0;
                    int& v = ch == 0 ? t.r : ch == 1 ? t.g : t.b;
                    const int max = ch == 1 ? 63 : 31;
                    v += step;
                    if (v < 0 || v > max)
                        continue;
                    const int err = evaluate(px, c0, c1, idx);
                    if (err < bestErr) {
                        bestErr = err;
                        best0 = c0;
                        best1 = c1;
                        std::memcpy(bestIdx, idx, 16);
                        improved = true;
                    }
                }
            }
        }
        if (!improved)
            break;
    }
    emitColor(best0, best1, bestIdx, out);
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

inline int alphaError(const int a[16], int a0, int a1, std::uint8_t idx[16])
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

void encodeAlphaBlock(const std::uint8_t* rgba, std::uint8_t* out)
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
                for (int step : {-2, -1, 1, 2}) {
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
constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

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
            encodeColorBlock(ctx, block, out);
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

RgbaImage decodeLevel(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height, Target target)
{
    RgbaImage img;
    const PixelFormat f = target == Target::DXT1   ? PixelFormat::DXT1
                          : target == Target::DXT5 ? PixelFormat::DXT5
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
