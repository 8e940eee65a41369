// Pixel decoders for every layout the reader accepts, and the conversions to
// A8R8G8B8 / R8G8B8 built on them.

#include "imaging/Internal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qrvl::dds {

namespace detail {

namespace {

// Bytes are joined one by one, low byte first, so the result depends on neither the host's byte
// order nor the alignment of p.
inline std::uint32_t load16(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
}
// Each byte is made unsigned 32-bit before its shift; p[3] << 24 on a plain int could run into the
// sign bit.
inline std::uint32_t load32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
        | std::uint32_t(p[3]) << 24;
}

// n-bit unsigned value to 8 bits, rounded.
inline std::uint8_t widen(std::uint32_t v, unsigned bits)
{
    // bits must be at least 1, since zero makes max 0 and the next line divides by it.
    const std::uint32_t max = (1u << bits) - 1;
    // Adding half of max turns the truncating division into rounding: the 5-bit value 16 gives
    // (4080 + 15) / 31 = 132.
    return std::uint8_t((v * 255 + max / 2) / max);
}

// One channel of a masked layout: where it sits, worked out once per image, and
// its widening to 8 bits as a table when it is narrow enough (no per-pixel bit
// counting or division).
class MaskChannel {
public:
    // The shift and the bit count describe a channel correctly when the set bits of its mask are
    // adjacent: 0x07E0 gives shift 5 and 6 bits. An empty mask gets shift 0 because countr_zero
    // would return 32, an invalid shift for a 32-bit value.
    explicit MaskChannel(std::uint32_t mask)
        : mask_(mask)
        , shift_(mask ? unsigned(std::countr_zero(mask)) : 0)
        , bits_(unsigned(std::popcount(mask)))
    {
        // Eight-bit channels need no widening and empty ones have nothing to widen, so both leave
        // the table at zero and operator() returns before reading it.
        if (bits_ && bits_ != 8 && bits_ <= kTableBits)
            for (std::uint32_t v = 0; v < (1u << bits_); ++v)
                table_[v] = widen(v, bits_);
    }

    std::uint8_t operator()(std::uint32_t px) const
    {
        const std::uint32_t v = (px & mask_) >> shift_;
        // This test must stay ahead of widen: an empty mask has bits_ 0, which would divide by
        // zero there. Such a channel reads as 0.
        if (bits_ == 8 || !mask_)
            return std::uint8_t(v);
        return bits_ <= kTableBits ? table_[v] : widen(v, bits_);
    }

private:
    // Ten bits keep the table at 1024 bytes per channel. Wider channels are widened per pixel
    // instead.
    static constexpr unsigned kTableBits = 10;
    std::uint32_t mask_;
    unsigned shift_;
    unsigned bits_;
    std::uint8_t table_[1u << kTableBits] {};
};

inline std::uint8_t unitFloat(float f)
{
    // Written as a negated comparison because every comparison with NaN is false; f <= 0 would let
    // NaN through to the cast.
    if (!(f > 0.0f)) // NaN and negatives
        return 0;
    // Large values and infinity must stop here, as converting a float outside the range of the
    // integer type is undefined.
    if (f >= 1.0f)
        return 255;
    return std::uint8_t(f * 255.0f + 0.5f);
}

// The value is built from the sign, 5-bit exponent and 10-bit mantissa. Exponent 0 has no implied
// leading bit and counts in steps of 2^-24. Otherwise 0x400 restores that bit, and the -25 removes
// the exponent bias of 15 and the 10 mantissa places: 0x3C00 has exponent 15, so 1024 * 2^-10 =
// 1.0.
float halfToFloat(std::uint32_t h)
{
    const std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    float v;
    if (exp == 0)
        v = std::ldexp(float(mant), -24);
    else if (exp == 31)
        v = mant ? NAN : INFINITY;
    else
        v = std::ldexp(float(mant | 0x400), int(exp) - 25);
    return sign ? -v : v;
}

inline std::uint8_t snorm8(std::uint8_t b)
{
    // Both -128 and -127 stand for -1.0, so the lowest code is folded into its neighbour; without
    // that the sum below would go negative.
    const int v = std::max(-127, int(std::int8_t(b)));
    // The division rounds down: -127 gives 0, 0 gives 127 and 127 gives 255.
    return std::uint8_t((v + 127) * 255 / 254);
}


// Eight palette values of a BC3 alpha / BC4 block.
void alphaPalette(std::uint32_t a0, std::uint32_t a1, std::uint8_t out[8])
{
    out[0] = std::uint8_t(a0);
    out[1] = std::uint8_t(a1);
    // The order of the endpoints selects the mode. A larger first endpoint gives six steps between
    // the two; otherwise, equal values included, there are four steps plus exact 0 and 255. With
    // 255 and 0, entry 2 is (6 * 255 + 3) / 7 = 219; with 0 and 255 it is (255 + 2) / 5 = 51.
    if (a0 > a1) {
        for (unsigned i = 1; i < 7; ++i)
            out[i + 1] = std::uint8_t(((7 - i) * a0 + i * a1 + 3) / 7);
    } else {
        for (unsigned i = 1; i < 5; ++i)
            out[i + 1] = std::uint8_t(((5 - i) * a0 + i * a1 + 2) / 5);
        out[6] = 0;
        out[7] = 255;
    }
}

// BC4 signed: values -127..127, mapped onto 0..255 afterwards.
void decodeBc4Signed(const std::uint8_t* block, std::uint8_t* out, std::size_t stride, int channel)
{
    // The clamp comes before the comparison that picks the mode, so the bytes -127 and -128 count
    // as equal and select the mode with fixed extremes.
    const int a0 = std::max(-127, int(std::int8_t(block[0])));
    const int a1 = std::max(-127, int(std::int8_t(block[1])));
    int pal[8] = { a0, a1 };
    if (a0 > a1) {
        for (int i = 1; i < 7; ++i)
            pal[i + 1] = ((7 - i) * a0 + i * a1) / 7;
    } else {
        for (int i = 1; i < 5; ++i)
            pal[i + 1] = ((5 - i) * a0 + i * a1) / 5;
        pal[6] = -127;
        pal[7] = 127;
    }
    // Sixteen 3-bit indices fill 48 bits, hence the 64-bit accumulator. Index i starts at bit 3 *
    // i and may straddle two bytes.
    std::uint64_t idx = 0;
    for (int i = 0; i < 6; ++i)
        idx |= std::uint64_t(block[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i) {
        const int v = pal[(idx >> (3 * i)) & 7];
        // Adding 127, half the divisor, rounds to nearest, so a signed zero becomes 32512 / 254 =
        // 128, the value decodeBlocks also stores as blue for BC5S.
        out[(i / 4) * stride + (i % 4) * 4 + channel] = std::uint8_t(((v + 127) * 255 + 127) / 254);
    }
}

} // namespace

// Expands two 5:6:5 colours into four RGBA entries, using the rounding that model selects. The
// caller decides between four colours and three plus transparent black; the order of c0 and c1 is
// not examined here. EncoderContext builds its endpoint tables from the Nvidia and Amd branches,
// so changing their arithmetic also changes which endpoints the encoder picks for flat blocks.
void bc1Palette(std::uint32_t c0, std::uint32_t c1, bool fourColours, Bc1Palette model, std::uint8_t pal[4][4])
{
    const int a[3] = { int(c0 >> 11 & 31), int(c0 >> 5 & 63), int(c0 & 31) };
    const int b[3] = { int(c1 >> 11 & 31), int(c1 >> 5 & 63), int(c1 & 31) };
    pal[0][3] = pal[1][3] = pal[2][3] = pal[3][3] = 255;
    if (model == Bc1Palette::Exact) {
        // Interpolate the 5/6-bit values exactly and round once at the end, so the result
        // is the nearest 8-bit value to the ideal colour.
        constexpr int kMax[3] = { 31, 63, 31 };
        // sum holds parts weighted endpoint values, so the full scale is parts * max. With red 31
        // and 0, entry 2 is (62 * 255 + 46) / 93 = 170.
        auto mix = [](int sum, int parts, int max) {
            const int den = parts * max;
            return std::uint8_t((sum * 255 + den / 2) / den);
        };
        for (int c = 0; c < 3; ++c) {
            pal[0][c] = mix(a[c], 1, kMax[c]);
            pal[1][c] = mix(b[c], 1, kMax[c]);
            pal[2][c] = fourColours ? mix(2 * a[c] + b[c], 3, kMax[c]) : mix(a[c] + b[c], 2, kMax[c]);
            pal[3][c] = fourColours ? mix(a[c] + 2 * b[c], 3, kMax[c]) : 0;
        }
    } else {
        // The other models widen by repeating the top bits (NVIDIA's red and blue excepted)
        // and interpolate in integers, each by its own rule.
        const auto widen = [](int v, int c) { return c == 1 ? (v << 2 | v >> 4) : (v << 3 | v >> 2); };
        int e0[3], e1[3];
        for (int c = 0; c < 3; ++c) {
            const bool nvRedBlue = model == Bc1Palette::Nvidia && c != 1;
            // In the Nvidia model an endpoint uses the same 22/8 factor as the blends, applied to
            // three times its value: 31 gives 2046 / 8 = 255. The halfway colour sums two parts
            // instead of three, so its factor is 33/8.
            e0[c] = nvRedBlue ? (3 * a[c] * 22) / 8 : widen(a[c], c);
            e1[c] = nvRedBlue ? (3 * b[c] * 22) / 8 : widen(b[c], c);
            pal[0][c] = std::uint8_t(e0[c]);
            pal[1][c] = std::uint8_t(e1[c]);
            int p2 = 0, p3 = 0;
            switch (model) {
            case Bc1Palette::Nvidia:
                if (c != 1) {
                    p2 = fourColours ? ((2 * a[c] + b[c]) * 22) / 8 : ((a[c] + b[c]) * 33) / 8;
                    p3 = fourColours ? ((2 * b[c] + a[c]) * 22) / 8 : 0;
                } else {
                    // Green blends the widened endpoints with a weight of about 80/256 plus a
                    // small d / 4 term. For 255 and 0, d is -255 and d / 4 is -63, so entry 2 is
                    // (65280 - 63 + 128 - 20400) / 256 = 175. Floating point or a right shift of d
                    // would round negative differences differently.
                    const int d = e1[c] - e0[c]; // division truncates toward zero, as in C
                    p2 = fourColours ? (256 * e0[c] + d / 4 + 128 + d * 80) / 256
                                     : (256 * e0[c] + d / 4 + 128 + d * 128) / 256;
                    p3 = fourColours ? (256 * e1[c] - d / 4 + 128 - d * 80) / 256 : 0;
                }
                break;
            case Bc1Palette::Amd:
                // The weights 43 and 21 add up to 64, so equal endpoints come back unchanged. For
                // 255 and 0, entry 2 is (10965 + 32) >> 6 = 171.
                p2 = fourColours ? (e0[c] * 43 + e1[c] * 21 + 32) >> 6 : (e0[c] + e1[c] + 1) >> 1;
                p3 = fourColours ? (e0[c] * 21 + e1[c] * 43 + 32) >> 6 : 0;
                break;
            default: // D3D10 8-bit: thirds and halves of the widened values, rounded down
                p2 = fourColours ? (2 * e0[c] + e1[c]) / 3 : (e0[c] + e1[c]) / 2;
                p3 = fourColours ? (e0[c] + 2 * e1[c]) / 3 : 0;
                break;
            }
            pal[2][c] = std::uint8_t(p2);
            pal[3][c] = std::uint8_t(p3);
        }
    }
    // Index 3 is already black in this mode; clearing its alpha makes it the transparent entry.
    if (!fourColours)
        pal[3][3] = 0;
}

// Writes all sixteen pixels, alpha included, with stride counted in bytes between output rows. The
// output must therefore have room for a full 4x4 tile, even at an image edge.
void decodeBc1(const std::uint8_t* block, std::uint8_t* out, std::size_t stride, bool allowTransparent, Bc1Palette model)
{
    const std::uint32_t c0 = load16(block), c1 = load16(block + 2);
    std::uint8_t pal[4][4];
    // Without allowTransparent the four-colour palette is used whatever the endpoint order, as the
    // colour half of the DXT2 to DXT5 blocks requires. With it, equal endpoints also select the
    // three-colour mode.
    bc1Palette(c0, c1, c0 > c1 || !allowTransparent, model, pal);
    const std::uint32_t idx = load32(block + 4);
    for (int i = 0; i < 16; ++i)
        std::memcpy(out + (i / 4) * stride + (i % 4) * 4, pal[(idx >> (2 * i)) & 3], 4);
}

// Writes one byte per pixel at the given channel and leaves the other three alone. That lets it
// overlay alpha on decoded colour, or fill red and green separately for BC5.
void decodeBc3Alpha(const std::uint8_t* block, std::uint8_t* out, std::size_t stride, int channel)
{
    std::uint8_t pal[8];
    alphaPalette(block[0], block[1], pal);
    std::uint64_t idx = 0;
    for (int i = 0; i < 6; ++i)
        idx |= std::uint64_t(block[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i)
        out[(i / 4) * stride + (i % 4) * 4 + channel] = pal[(idx >> (3 * i)) & 7];
}

namespace {

// The block formats: each 4x4 block into a scratch tile, then the part inside the image.
void decodeBlocks(PixelFormat format, const FormatInfo& fi, const std::uint8_t* src, std::uint32_t width,
    std::uint32_t height, std::uint8_t* out, Bc1Palette model)
{
    // Partial blocks at the right and bottom edges are stored whole, so the counts round up: a
    // width of 5 takes 2 blocks.
    const std::uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
    std::uint8_t tile[64];
    for (std::uint32_t by = 0; by < bh; ++by) {
        for (std::uint32_t bx = 0; bx < bw; ++bx) {
            const std::uint8_t* b = src + (std::size_t(by) * bw + bx) * fi.blockBytes;
            switch (format) {
            case PixelFormat::DXT1:
            case PixelFormat::BC1_SRGB:
                decodeBc1(b, tile, 16, true, model);
                break;
            case PixelFormat::DXT2:
            case PixelFormat::DXT3:
            case PixelFormat::BC2_SRGB:
                // The colour half follows eight bytes of alpha. It has to be decoded first,
                // because decodeBc1 sets every alpha byte to 255 and would overwrite the values
                // stored below.
                decodeBc1(b + 8, tile, 16, false, model);
                for (int i = 0; i < 16; ++i) {
                    // Two pixels share a byte, the even one in the low four bits. Multiplying by
                    // 17 spreads 0..15 evenly over 0..255, as 15 * 17 = 255.
                    const std::uint32_t a = (b[i / 2] >> (4 * (i & 1))) & 0xF;
                    tile[i * 4 + 3] = std::uint8_t(a * 17);
                }
                break;
            case PixelFormat::DXT4:
            case PixelFormat::DXT5:
            case PixelFormat::BC3_SRGB:
                // Same order as above: colour first, then the alpha block replaces the opaque
                // alpha it left.
                decodeBc1(b + 8, tile, 16, false, model);
                decodeBc3Alpha(b, tile, 16, 3);
                break;
            case PixelFormat::BC4U:
            case PixelFormat::BC4S:
                if (format == PixelFormat::BC4U)
                    decodeBc3Alpha(b, tile, 16, 0);
                else
                    decodeBc4Signed(b, tile, 16, 0);
                for (int i = 0; i < 16; ++i) {
                    tile[i * 4 + 1] = tile[i * 4 + 2] = tile[i * 4];
                    tile[i * 4 + 3] = 255;
                }
                break;
            case PixelFormat::BC5U:
            case PixelFormat::BC5S:
                if (format == PixelFormat::BC5U) {
                    decodeBc3Alpha(b, tile, 16, 0);
                    decodeBc3Alpha(b + 8, tile, 16, 1);
                } else {
                    decodeBc4Signed(b, tile, 16, 0);
                    decodeBc4Signed(b + 8, tile, 16, 1);
                }
                // Blue is the zero of the channel's range: 0 unsigned, mid-grey signed.
                for (int i = 0; i < 16; ++i) {
                    tile[i * 4 + 2] = format == PixelFormat::BC5S ? 128 : 0;
                    tile[i * 4 + 3] = 255;
                }
                break;
            case PixelFormat::BC7:
            case PixelFormat::BC7_SRGB:
                decodeBc7(b, tile, 16);
                break;
            default:
                std::memset(tile, 0, sizeof tile);
                break;
            }
            // Clips the tile to the image: at width 5 the second block starts at x = 4 and
            // contributes one column. Output rows are packed at width * 4 bytes, so copying a full
            // tile row would spill into the next image row.
            const std::uint32_t w = std::min(4u, width - bx * 4), h = std::min(4u, height - by * 4);
            for (std::uint32_t y = 0; y < h; ++y)
                std::memcpy(out + ((std::size_t(by) * 4 + y) * width + bx * 4) * 4, tile + y * 16, w * 4);
        }
    }
}

// The masked layouts: each channel shifted and widened by its mask.
void decodeMasked(const MaskLayout& m, const FormatInfo& fi, const std::uint8_t* src, std::size_t count,
    std::uint8_t* out)
{
    const unsigned bytes = fi.bitsPerPixel / 8;
    auto byteWide = [](std::uint32_t mask) { return mask == 0 || std::popcount(mask) == 8; };
    // Luminance layouts are kept out because this path would not copy red into green and blue.
    if (bytes == 4 && !m.luminance && byteWide(m.r) && byteWide(m.g) && byteWide(m.b) && byteWide(m.a)) {
        // The common 32-bit layouts: every channel a whole byte, no widening.
        auto shift = [](std::uint32_t mask) { return mask ? unsigned(std::countr_zero(mask)) : 0u; };
        const unsigned sr = shift(m.r), sg = shift(m.g), sb = shift(m.b), sa = shift(m.a);
        // With no alpha mask the extracted alpha is 0, and OR-ing in 255 makes the pixel opaque
        // without a branch in the loop.
        const std::uint32_t noAlpha = m.a ? 0 : 255;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t px = load32(src + i * 4);
            std::uint8_t* o = out + i * 4;
            o[0] = std::uint8_t((px & m.r) >> sr);
            o[1] = std::uint8_t((px & m.g) >> sg);
            o[2] = std::uint8_t((px & m.b) >> sb);
            o[3] = std::uint8_t(((px & m.a) >> sa) | noAlpha);
        }
        return;
    }
    // Built once, outside the loop, since each constructor may fill a table of up to 1024 entries.
    const MaskChannel r(m.r), g(m.g), b(m.b), a(m.a);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = src + i * bytes;
        // Gathers a pixel of one to four bytes, low byte first, reading no further than the
        // pixel's own bytes; load32 would run past the end on the last pixel of a narrower layout.
        std::uint32_t px = p[0];
        for (unsigned k = 1; k < bytes; ++k)
            px |= std::uint32_t(p[k]) << (8 * k);
        std::uint8_t* o = out + i * 4;
        o[0] = r(px);
        o[1] = m.luminance ? o[0] : g(px);
        o[2] = m.luminance ? o[0] : b(px);
        // An empty mask would read as 0, which means transparent, so layouts without alpha are set
        // opaque here.
        o[3] = m.a ? a(px) : 255;
    }
}

// The rest, pixel by pixel: palette, 16-bit, signed and float layouts.
void decodePixels(PixelFormat format, const std::uint8_t* src, std::size_t count, const std::uint8_t* palette,
    std::uint8_t* out)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* o = out + i * 4;
        switch (format) {
        case PixelFormat::P8:
            // Entries are copied unchanged, so the palette has to be in R, G, B, A byte order. An
            // index may reach 255, which needs 1024 bytes of palette; nothing is checked here.
            std::memcpy(o, palette + 4 * src[i], 4);
            break;
        case PixelFormat::A16B16G16R16:
            for (int c = 0; c < 4; ++c)
                o[c] = std::uint8_t((load16(src + i * 8 + 2 * c) * 255 + 32767) / 65535);
            break;
        case PixelFormat::R16G16B16A16_SNORM:
            for (int c = 0; c < 4; ++c) {
                // The cast to int16_t recovers the sign that load16 dropped, and the clamp folds
                // -32768 into -32767 so that the sum below starts at 0.
                const int v = std::max(-32767, int(std::int16_t(load16(src + i * 8 + 2 * c))));
                o[c] = std::uint8_t((v + 32767) * 255 / 65534);
            }
            break;
        case PixelFormat::R8G8B8A8_SNORM:
            for (int c = 0; c < 4; ++c)
                o[c] = snorm8(src[i * 4 + c]);
            break;
        case PixelFormat::R16F:
            // Float channels are clamped to 0..1 by unitFloat, so brighter values are cut to 255
            // and not tone-mapped.
            o[0] = unitFloat(halfToFloat(load16(src + i * 2)));
            o[1] = o[2] = 0;
            o[3] = 255;
            break;
        case PixelFormat::G16R16F:
            o[0] = unitFloat(halfToFloat(load16(src + i * 4)));
            o[1] = unitFloat(halfToFloat(load16(src + i * 4 + 2)));
            o[2] = 0;
            o[3] = 255;
            break;
        case PixelFormat::A16B16G16R16F:
            for (int c = 0; c < 4; ++c)
                o[c] = unitFloat(halfToFloat(load16(src + i * 8 + 2 * c)));
            break;
        case PixelFormat::R32F:
            o[0] = unitFloat(std::bit_cast<float>(load32(src + i * 4)));
            o[1] = o[2] = 0;
            o[3] = 255;
            break;
        case PixelFormat::G32R32F:
            o[0] = unitFloat(std::bit_cast<float>(load32(src + i * 8)));
            o[1] = unitFloat(std::bit_cast<float>(load32(src + i * 8 + 4)));
            o[2] = 0;
            o[3] = 255;
            break;
        case PixelFormat::A32B32G32R32F:
            for (int c = 0; c < 4; ++c)
                o[c] = unitFloat(std::bit_cast<float>(load32(src + i * 16 + 4 * c)));
            break;
        default:
            std::memset(o, 0, 4);
            break;
        }
    }
}

} // namespace

// Block formats are tried first, then mask layouts, and what remains goes to decodePixels. Writes
// width * height * 4 bytes in R, G, B, A order and checks no sizes: convertImage and decodeLevel
// compare the source with levelBytes beforehand. The palette may be null for formats other than
// P8, and model affects just the BC1-style colour blocks.
void decodeToRgba(PixelFormat format, const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
    const std::uint8_t* palette, std::uint8_t* out, Bc1Palette model)
{
    const FormatInfo& fi = info(format);
    if (fi.blockBytes)
        return decodeBlocks(format, fi, src, width, height, out, model);
    const std::size_t count = std::size_t(width) * height;
    if (const MaskLayout* layout = maskLayoutOf(format))
        return decodeMasked(*layout, fi, src, count, out);
    decodePixels(format, src, count, palette, out);
}

} // namespace detail

Result<Image> convertImage(const Image& image, PixelFormat target)
{
    if (target != PixelFormat::A8R8G8B8 && target != PixelFormat::R8G8B8)
        return Error { ErrorCode::BadArgument, "conversion target must be A8R8G8B8 or R8G8B8" };
    if (!canConvert(image.format))
        return Error { ErrorCode::Unsupported,
            "cannot convert pixel format " + std::string(formatName(image.format)) };
    // These size checks must precede decodeToRgba, which reads through bare pointers.
    const std::uint64_t need = detail::levelBytes(image.format, image.width, image.height);
    if (image.pixels.size() < need)
        return Error { ErrorCode::Truncated, "image data shorter than its size" };
    if (image.format == PixelFormat::P8 && image.palette.size() < 1024)
        return Error { ErrorCode::Truncated, "palette missing" };

    Image out;
    out.width = image.width;
    out.height = image.height;
    out.level = image.level;
    out.face = image.face;
    out.format = target;
    const std::size_t count = std::size_t(image.width) * image.height;
    // Pixels already in the target format are copied as they are, after passing the same checks.
    // This covers any bytes beyond the needed size too.
    if (image.format == target) {
        out.pixels = image.pixels;
        return out;
    }
    std::vector<std::uint8_t> rgba(count * 4);
    detail::decodeToRgba(
        image.format, image.pixels.data(), image.width, image.height, image.palette.data(), rgba.data());
    if (target == PixelFormat::A8R8G8B8) {
        // The decoder writes R, G, B, A, while A8R8G8B8 has blue in its lowest byte; swapping
        // bytes 0 and 2 in place avoids a second buffer.
        for (std::size_t i = 0; i < count; ++i)
            std::swap(rgba[i * 4], rgba[i * 4 + 2]);
        out.pixels = std::move(rgba);
    } else {
        // R8G8B8 is also stored blue first, at three bytes per pixel; alpha is dropped.
        out.pixels.resize(count * 3);
        for (std::size_t i = 0; i < count; ++i) {
            out.pixels[i * 3] = rgba[i * 4 + 2];
            out.pixels[i * 3 + 1] = rgba[i * 4 + 1];
            out.pixels[i * 3 + 2] = rgba[i * 4];
        }
    }
    return out;
}

// All or nothing: the first image that fails returns its error and leaves the texture as it was.
Status convertAll(Texture& texture, PixelFormat target)
{
    std::vector<Image> converted;
    converted.reserve(texture.images.size());
    for (const Image& img : texture.images) {
        auto r = convertImage(img, target);
        if (!r)
            return r.error();
        converted.push_back(std::move(r.value()));
    }
    // Replaced once every image has converted, so a texture does not end up with mixed formats.
    // Until then the old and new pixels are both in memory.
    texture.images = std::move(converted);
    return Ok {};
}

} // namespace qrvl::dds
