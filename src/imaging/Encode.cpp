// DXT1, DXT5 and R5G6B5 encoders.
//
// The colour encoder finds the block's principal axis, starts from the extreme colours
// along it, and then alternates a least-squares fit of the two endpoints with a fresh
// choice of indices, measuring every candidate as a GPU decodes it (see ColorBlock.h). A short
// hill climb over the quantized endpoints picks up what rounding lost. Blocks of one
// colour use tables of the best endpoint pairs, built once in the EncoderContext. The
// colour encoder is built once per instruction set (ColorKernel.inc); this file holds
// what every build shares and picks the build.

#include "imaging/ColorBlock.h"

#include <array>
#include <vector>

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
// one-third point (index 2) comes closest to the value as NVIDIA's and AMD's decoders
// make it (the least sum of the two squared errors).
// Also the colour encoder's build for this processor.
class EncoderContext {
public:
    explicit EncoderContext(detail::EncoderPath path)
        : m_path(path)
    {
        build(m_single5, 31, 11);
        build(m_single6, 63, 5);
    }
    struct Pair {
        std::uint8_t q0, q1;
    };
    const Pair& single5(unsigned v) const { return m_single5[v]; }
    const Pair& single6(unsigned v) const { return m_single6[v]; }
    detail::EncoderPath path() const { return m_path; }

private:
    // shift: where a channel of this width sits in a 565 colour (red and blue decode alike).
    static void build(std::array<Pair, 256>& table, unsigned max, int shift)
    {
        const int channel = shift == 5 ? 1 : 0;
        std::vector<std::array<int, 2>> third((max + 1) * (max + 1)); // per pair: NVIDIA's, AMD's
        for (unsigned a = 0; a <= max; ++a) {
            for (unsigned b = 0; b <= max; ++b) {
                std::uint8_t nv[4][4], amd[4][4];
                detail::bc1Palette(a << shift, b << shift, true, Bc1Palette::Nvidia, nv);
                detail::bc1Palette(a << shift, b << shift, true, Bc1Palette::Amd, amd);
                third[a * (max + 1) + b] = { nv[2][channel], amd[2][channel] };
            }
        }
        for (unsigned v = 0; v < 256; ++v) {
            unsigned best = ~0u;
            for (unsigned a = 0; a <= max; ++a) {
                for (unsigned b = 0; b <= max; ++b) {
                    const auto& p = third[a * (max + 1) + b];
                    const int dn = p[0] - int(v), da = p[1] - int(v);
                    // Prefer pairs close together: they are the most robust to other
                    // decoders' rounding.
                    const unsigned score = unsigned(dn * dn + da * da) * 64 + (a > b ? a - b : b - a);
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

// 4x4 ordered (Bayer) dither thresholds, in sixteenths.
constexpr int kBayer[4][4] = { { 0, 8, 2, 10 }, { 12, 4, 14, 6 }, { 3, 11, 1, 9 }, { 15, 7, 13, 5 } };

inline unsigned dither(unsigned v, unsigned max, int threshold)
{
    // floor(v * max / 255 + (threshold + 0.5) / 16), in integers.
    const unsigned q = (v * max * 32 + (2 * unsigned(threshold) + 1) * 255) / (255 * 32);
    return std::min(q, max);
}

} // namespace

[[gnu::noinline]] void detail::emitFlat(const EncoderContext& ctx, int r, int g, int b, std::uint8_t* out)
{
    const auto& pr = ctx.single5(unsigned(r));
    const auto& pg = ctx.single6(unsigned(g));
    const auto& pb = ctx.single5(unsigned(b));
    Fit f { { pr.q0, pg.q0, pb.q0 }, { pr.q1, pg.q1, pb.q1 }, {}, 0 };
    std::fill(f.idx, f.idx + 16, 1); // the one-third point the tables aim at
    emitFour(f, out);
}

QRVL_VECTOR_CLONES void detail::encodeAlphaBlock(const std::uint8_t* rgba, std::uint8_t* out)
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
    if (target == Target::BC7) {
        encodeBc7Rows(level, kBc7DefaultLevel, 0, (level.height + 3) / 4, out);
        return;
    }
    switch (ctx.path()) {
#ifdef QRVL_X86_KERNELS
    case EncoderPath::Avx512:
        return encodeColorAvx512(ctx, level, target, out);
    case EncoderPath::Avx2:
        return encodeColorAvx2(ctx, level, target, out);
    case EncoderPath::Sse2:
        return encodeColorSse2(ctx, level, target, out);
#endif
    default:
        return encodeColorPlain(ctx, level, target, out);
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
    std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height, Target target, Bc1Palette model)
{
    RgbaImage img;
    const PixelFormat f = target == Target::DXT1 ? PixelFormat::DXT1
        : target == Target::DXT5                 ? PixelFormat::DXT5
        : target == Target::BC7                  ? PixelFormat::BC7
                                                 : PixelFormat::R5G6B5;
    if (width == 0 || height == 0 || data.size() < detail::levelBytes(f, width, height))
        return img;
    img.width = width;
    img.height = height;
    img.rgba.resize(std::size_t(width) * height * 4);
    detail::decodeToRgba(f, data.data(), width, height, nullptr, img.rgba.data(), model);
    return img;
}

} // namespace qrvl::dds