// The re-encoding pipeline: top level out of any DDS, triangle resize, box-filtered
// mip chain, per-level encoding and the legacy DDS header.

#include "imaging/Internal.h"

#include "common/AtomicFile.h"
#include "common/ByteReader.h"
#include "common/Prefault.h"
#include "common/WorkSplit.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <vector>

namespace qrvl::dds {

namespace {

// One source pixel's share in an output pixel: the index is already clamped to the image, and the
// weights of one output position add up to 1.
struct Tap {
    std::uint32_t index;
    float weight;
};

// For every output position, the source positions and weights of a tent filter whose
// half-width is the scale factor when shrinking (one pixel when enlarging).
std::vector<std::vector<Tap>> tentTaps(std::uint32_t src, std::uint32_t dst)
{
    std::vector<std::vector<Tap>> taps(dst);
    // Shrinking 4 pixels to 2 gives scale 2 and radius 2. Output 0 is centred at 0.5 and covers
    // sources -1 to 2 with weights 0.25, 0.75, 0.75 and 0.25; source -1 folds into 0, and dividing
    // by the total of 2 leaves 0.5, 0.375 and 0.125.
    const double scale = double(src) / double(dst);
    const double radius = std::max(1.0, scale);
    for (std::uint32_t x = 0; x < dst; ++x) {
        // The half-pixel shifts line up pixel centres instead of left edges; without them the
        // result would sit shifted against the source.
        const double center = (x + 0.5) * scale - 0.5;
        const auto first = static_cast<std::int64_t>(std::ceil(center - radius));
        const auto last = static_cast<std::int64_t>(std::floor(center + radius));
        double total = 0;
        auto& list = taps[x];
        for (std::int64_t i = first; i <= last; ++i) {
            const double w = 1.0 - std::fabs(double(i) - center) / radius;
            if (w <= 0)
                continue;
            // Edge pixels stand in for the ones past the border.
            const auto idx
                = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, std::int64_t(src) - 1));
            // Clamped positions never decrease along the loop, so equal ones are neighbours and
            // comparing with the last tap is enough to merge them.
            if (!list.empty() && list.back().index == idx)
                list.back().weight += float(w);
            else
                list.push_back({ idx, float(w) });
            total += w;
        }
        // When shrinking, the raw weights add up to about the scale factor; dividing by their sum
        // lets a flat colour keep its value.
        for (Tap& t : list)
            t.weight = float(t.weight / total);
    }
    return taps;
}

void putHeader(std::string& out, std::uint32_t width, std::uint32_t height, std::uint32_t mips, Target target)
{
    constexpr std::uint32_t kCaps = 0x1, kHeight = 0x2, kWidth = 0x4, kPitch = 0x8, kPixelFormat = 0x1000,
                            kMipCount = 0x20000, kLinearSize = 0x80000;
    const bool compressed = target != Target::R5G6B5;
    std::uint32_t flags = kCaps | kHeight | kWidth | kPixelFormat | (compressed ? kLinearSize : kPitch);
    if (mips > 1)
        flags |= kMipCount;
    out += "DDS ";
    putU32(out, 124);
    putU32(out, flags);
    putU32(out, height);
    putU32(out, width);
    putU32(out, compressed ? std::uint32_t(detail::encodedSize(width, height, target)) : width * 2);
    putU32(out, 0); // depth
    putU32(out, mips);
    for (int i = 0; i < 11; ++i)
        putU32(out, 0);
    putU32(out, 32);
    if (compressed) {
        putU32(out, 0x4); // FourCC
        out += target == Target::DXT1 ? "DXT1" : target == Target::DXT5 ? "DXT5" : "DX10";
        for (int i = 0; i < 5; ++i)
            putU32(out, 0);
    } else {
        putU32(out, 0x40); // RGB
        putU32(out, 0);
        putU32(out, 16);
        putU32(out, 0xF800);
        putU32(out, 0x7E0);
        putU32(out, 0x1F);
        putU32(out, 0);
    }
    putU32(out, 0x1000 | (mips > 1 ? 0x400008u : 0u)); // texture, mipmap + complex
    for (int i = 0; i < 4; ++i)
        putU32(out, 0);
    if (target == Target::BC7) {
        putU32(out, 98); // DXGI_FORMAT_BC7_UNORM
        putU32(out, 3); // a 2D texture
        putU32(out, 0); // not a cube
        putU32(out, 1); // array size
        putU32(out, 0); // alpha mode unknown: straight alpha
    }
}

std::size_t headerBytes(Target target)
{
    return target == Target::BC7 ? 148 : 128;
}

// Levels this large are cut into bands of block rows that helper threads may share.
constexpr std::size_t kSplitPixels = 256 * 256;
constexpr std::uint32_t kBandRows = 32; // a multiple of the block height and of the dither's

// Where row y (a multiple of 4 for block formats) of a level starts in its stored bytes.
std::uint64_t rowOffset(PixelFormat format, std::uint32_t width, std::uint32_t y)
{
    return detail::isBlock(format) ? detail::levelBytes(format, width, 4) * (y / 4)
                                   : detail::levelBytes(format, width, 1) * y;
}

// The layout of a texture whose pixels the decoder can convert.
Result<detail::Layout> convertibleLayout(std::span<const std::uint8_t> ddsData, const ReadOptions& options)
{
    auto parsed = detail::parseLayout(ddsData, options);
    if (parsed && !canConvert(parsed.value().texture.format))
        return Error { ErrorCode::Unsupported,
            "cannot decode pixel format " + std::string(formatName(parsed.value().texture.format)) };
    return parsed;
}

// The top level decoded in bands of rows that a splitter's helpers may share.
Result<RgbaImage> decodeTop(std::span<const std::uint8_t> ddsData, const ReadOptions& options, WorkSplitter* split,
    Bc1Palette model = kSourcePalette)
{
    auto parsed = convertibleLayout(ddsData, options);
    if (!parsed)
        return parsed.error();
    const detail::Layout& layout = parsed.value();
    const Texture& t = layout.texture;
    RgbaImage img;
    img.width = t.width;
    img.height = t.height;
    const bool bands = split && std::size_t(t.width) * t.height >= kSplitPixels;
    img.rgba.reserve(std::size_t(t.width) * t.height * 4);
    prefaultForWriting(img.rgba.data(), img.rgba.capacity(), bands ? split : nullptr);
    img.rgba.resize(std::size_t(t.width) * t.height * 4);
    // parseLayout has checked that the whole top level lies inside the data.
    const std::uint8_t* src = ddsData.data() + layout.dataOffset;
    const std::uint32_t rows = bands ? kBandRows : t.height;
    splitWork(bands ? split : nullptr, (t.height + rows - 1) / rows, [&](std::size_t i) {
        const auto y0 = std::uint32_t(i * rows);
        detail::decodeToRgba(t.format, src + rowOffset(t.format, t.width, y0), t.width, std::min(rows, t.height - y0),
            layout.palette.data(), img.rgba.data() + std::size_t(y0) * t.width * 4, model);
    });
    return img;
}

// Whether the top level converts to R, G, B, A bytes where it lies, from the buffer's
// start: four bytes a pixel, so that each pixel's result goes no later than its source,
// in bands of whole rows longer than the data's offset.
bool convertsInPlace(const detail::Layout& layout)
{
    const Texture& t = layout.texture;
    const detail::FormatInfo& fi = detail::info(t.format);
    return !detail::isBlock(t.format) && fi.bitsPerPixel == 32 && layout.dataOffset % 4 == 0
        && std::size_t(t.width) * 4 * kBandRows > 2 * layout.dataOffset;
}

// The top level converted where it lies in buffer (the file's bytes, ddsData), in bands of
// rows that a splitter's helpers may share. Every pixel moves down by the data's offset,
// so each band's last source pixels lie where the next band's first results go: they are
// copied aside before any band starts. The pages of next (a new buffer) are faulted in
// beside the bands.
void convertTopInPlace(const detail::Layout& layout, std::string& buffer, std::span<char> next, WorkSplitter* split)
{
    const Texture& t = layout.texture;
    const std::size_t shift = layout.dataOffset;
    const std::size_t stride = std::size_t(t.width) * 4;
    auto* base = reinterpret_cast<std::uint8_t*>(buffer.data());
    const std::size_t bands = (t.height + kBandRows - 1) / kBandRows;
    std::vector<std::uint8_t> tails((bands - 1) * shift);
    for (std::size_t b = 0; b + 1 < bands; ++b)
        std::memcpy(tails.data() + b * shift, base + (b + 1) * kBandRows * stride, shift);
    const std::size_t nextPieces = split ? (next.size() + kPagePieceBytes - 1) / kPagePieceBytes : 0;
    splitWork(split, bands + nextPieces, [&](std::size_t b) {
        if (b >= bands) {
            const std::size_t at = (b - bands) * kPagePieceBytes;
            prefaultHere(next.data() + at, std::min(kPagePieceBytes, next.size() - at));
            return;
        }
        const std::size_t y0 = b * kBandRows;
        const std::size_t bytes = (std::min<std::size_t>(t.height, y0 + kBandRows) - y0) * stride;
        const bool last = b + 1 == bands;
        // Forwards, each result lands below its source: the band's own bytes are read first.
        const std::size_t inPlace = last ? bytes : bytes - shift;
        detail::decodeToRgba(t.format, base + shift + y0 * stride, std::uint32_t(inPlace / 4), 1,
            layout.palette.data(), base + y0 * stride);
        if (!last)
            detail::decodeToRgba(t.format, tails.data() + b * shift, std::uint32_t(shift / 4), 1,
                layout.palette.data(), base + y0 * stride + inPlace);
    });
    const std::size_t top = stride * t.height;
    buffer.resize(top);
    releasePages(buffer.data() + top, buffer.capacity() - top, split);
}

// A level's pixels, rows of R, G, B, A bytes, wherever they lie.
struct Pixels {
    const std::uint8_t* rgba;
    std::uint32_t width;
    std::uint32_t height;
};

Pixels pixelsOf(const RgbaImage& image)
{
    return { image.rgba.data(), image.width, image.height };
}

// The top level to encode: an image of its own, or the pixels converted in the buffer the
// file was read into (converted, from its start).
struct TopLevel {
    RgbaImage image;
    std::string converted;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    static TopLevel of(RgbaImage image)
    {
        TopLevel top;
        top.width = image.width;
        top.height = image.height;
        top.image = std::move(image);
        return top;
    }
    Pixels pixels() const
    {
        return converted.empty() ? pixelsOf(image)
                                 : Pixels { reinterpret_cast<const std::uint8_t*>(converted.data()), width, height };
    }
};

// Rows [y0, y1) of the next mip level (2x2 box filter; a side of 1 or an odd last column
// has no partner, so the same pixel counts twice).
void nextMipRows(const Pixels& level, RgbaImage& out, std::uint32_t y0, std::uint32_t y1)
{
    for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint32_t r0y = std::min(2 * y, level.height - 1), r1y = std::min(2 * y + 1, level.height - 1);
        const std::uint8_t* r0 = level.rgba + std::size_t(r0y) * level.width * 4;
        const std::uint8_t* r1 = level.rgba + std::size_t(r1y) * level.width * 4;
        std::uint8_t* dst = out.rgba.data() + std::size_t(y) * out.width * 4;
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::uint32_t x0 = std::min(2 * x, level.width - 1) * 4,
                                x1 = std::min(2 * x + 1, level.width - 1) * 4;
            for (int c = 0; c < 4; ++c)
                dst[x * 4 + c] = std::uint8_t((r0[x0 + c] + r0[x1 + c] + r1[x0 + c] + r1[x1 + c] + 2) / 4);
        }
    }
}

RgbaImage emptyNextLevel(const Pixels& level, WorkSplitter* split = nullptr)
{
    RgbaImage out;
    out.width = std::max(1u, level.width / 2);
    out.height = std::max(1u, level.height / 2);
    out.rgba.reserve(std::size_t(out.width) * out.height * 4);
    prefaultForWriting(out.rgba.data(), out.rgba.capacity(), split);
    out.rgba.resize(std::size_t(out.width) * out.height * 4);
    return out;
}

// Bands of kBandRows rows: the encoder sees each as a level of its own (blocks and dither
// depend only on their own pixels and rows, so the bytes are the same as in one piece),
// and the next level's rows from the same band count are made beside them.
// bandsDone, when given, is told how many of the level's bytes are final, from its start,
// as its bands are done (on any thread, not always in order). whole: the level as an image
// of its own, when it is one (else it goes in bands even on one thread). The pages of
// spent (the level before, no longer read) go back beside the bands.
void encodeLevelAndNext(const EncoderContext& ctx, const Pixels& level, const RgbaImage* whole, RgbaImage* next,
    Target target, std::uint8_t* out, WorkSplitter* split, const std::function<void(std::size_t)>& bandsDone = {},
    std::span<std::uint8_t> spent = {})
{
    const std::size_t pixels = std::size_t(level.width) * level.height;
    // BC7 takes some twenty times longer a pixel than DXT, so smaller levels pay for bands.
    const std::size_t splitPixels = target == Target::BC7 ? kSplitPixels / 16 : kSplitPixels;
    if (whole && (!split || pixels < splitPixels)) {
        releasePages(spent.data(), spent.size(), split);
        detail::encodeLevelInto(ctx, *whole, target, out);
        if (next)
            nextMipRows(level, *next, 0, next->height);
        return;
    }
    const std::size_t encodeBands = (level.height + kBandRows - 1) / kBandRows;
    const std::size_t mipBands = next ? (next->height + kBandRows - 1) / kBandRows : 0;
    // A small level's pages are not worth giving back: they would be faulted in afresh (and
    // zeroed) for the next texture, with every thread's processor told to forget them.
    const std::size_t spentPieces
        = spent.size() < 2 * kPagePieceBytes ? 0 : (spent.size() + kPagePieceBytes - 1) / kPagePieceBytes;
    const std::size_t rowBytes = detail::encodedSize(level.width, kBandRows, target);
    const std::size_t levelBytes = detail::encodedSize(level.width, level.height, target);
    std::mutex doneLock;
    std::vector<bool> done(encodeBands);
    std::size_t firstNotDone = 0;
    splitWork(split, encodeBands + mipBands + spentPieces, [&](std::size_t i) {
        if (i >= encodeBands + mipBands) {
            const std::size_t at = (i - encodeBands - mipBands) * kPagePieceBytes;
            releasePagesHere(spent.data() + at, std::min(kPagePieceBytes, spent.size() - at));
            return;
        }
        if (i >= encodeBands) {
            const auto y0 = std::uint32_t((i - encodeBands) * kBandRows);
            nextMipRows(level, *next, y0, std::min(next->height, y0 + kBandRows));
            return;
        }
        const auto y0 = std::uint32_t(i * kBandRows);
        thread_local RgbaImage band;
        band.width = level.width;
        band.height = std::min(level.height - y0, kBandRows);
        const std::size_t stride = std::size_t(level.width) * 4;
        band.rgba.assign(level.rgba + std::size_t(y0) * stride, level.rgba + std::size_t(y0 + band.height) * stride);
        detail::encodeLevelInto(ctx, band, target, out + i * rowBytes);
        if (!bandsDone)
            return;
        std::size_t finalBytes = 0;
        {
            std::lock_guard hold(doneLock);
            done[i] = true;
            const std::size_t before = firstNotDone;
            while (firstNotDone < encodeBands && done[firstNotDone])
                ++firstNotDone;
            if (firstNotDone == before)
                return;
            finalBytes = std::min(levelBytes, firstNotDone * rowBytes);
        }
        bandsDone(finalBytes);
    });
}

// The bytes of a texture of these sides with its full chain in target's format.
std::size_t chainBytes(std::uint32_t width, std::uint32_t height, Target target)
{
    std::size_t total = headerBytes(target);
    for (std::uint32_t l = 0; l < fullMipCount(width, height); ++l)
        total += detail::encodedSize(std::max(1u, width >> l), std::max(1u, height >> l), target);
    return total;
}

// spare: a buffer whose memory the result may be made in (its bytes do not matter).
Result<std::string> encodeChain(const EncoderContext& ctx, TopLevel top, Target target, WorkSplitter* split,
    const OutputReady& outputReady = {}, std::string spare = {})
{
    const std::uint32_t mips = fullMipCount(top.width, top.height);
    const std::size_t total = chainBytes(top.width, top.height, target);
    std::string out;
    if (spare.capacity() >= total) {
        // Its pages are in place already: no new ones to fault in, and a shorter size is
        // not filled. Every byte past the header is encoded over; the pages past the end go.
        out = std::move(spare);
        out.resize(total);
        releasePages(out.data() + total, out.capacity() - total, split);
    } else {
        releasePages(spare.data(), spare.size(), split);
        spare = std::string();
        out.reserve(total);
        prefaultForWriting(out.data(), out.capacity(), split);
        out.resize(total);
    }
    std::string header;
    putHeader(header, top.width, top.height, mips, target);
    std::memcpy(out.data(), header.data(), header.size());
    std::size_t pos = header.size();
    const std::string_view whole(out);
    const auto tell = [&](std::size_t end) {
        if (outputReady)
            outputReady(whole.substr(0, end));
    };
    tell(pos);
    // Only the level being encoded and the next one live at a time; the one before goes
    // while this one is encoded.
    RgbaImage level; // below the top
    RgbaImage before;
    for (std::uint32_t l = 0; l < mips; ++l) {
        const Pixels pixels = l == 0 ? top.pixels() : pixelsOf(level);
        const RgbaImage* image = l > 0 ? &level : top.converted.empty() ? &top.image : nullptr;
        RgbaImage next;
        if (l + 1 < mips)
            next = emptyNextLevel(pixels, split);
        const std::size_t start = pos;
        // The top level's memory, spent once level 1 is encoded.
        std::span<std::uint8_t> spent;
        if (l == 1)
            spent = top.converted.empty()
                ? std::span<std::uint8_t>(top.image.rgba.data(), top.image.rgba.size())
                : std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(top.converted.data()), top.converted.size());
        else if (l > 1)
            spent = std::span<std::uint8_t>(before.rgba.data(), before.rgba.size());
        encodeLevelAndNext(ctx, pixels, image, l + 1 < mips ? &next : nullptr, target,
            reinterpret_cast<std::uint8_t*>(out.data() + pos), split,
            outputReady ? std::function<void(std::size_t)>([&](std::size_t finalBytes) { tell(start + finalBytes); })
                        : std::function<void(std::size_t)>(),
            spent);
        pos += detail::encodedSize(pixels.width, pixels.height, target);
        tell(pos);
        if (l == 1)
            top = TopLevel();
        before = std::move(level);
        level = std::move(next);
    }
    return out;
}

// The colour half of a DXT3/DXT5 block is always decoded with four colours; DXT1 does
// that only for c0 > c1. Swapping the endpoints swaps palette entries 0/1 and 2/3 (the
// thirds are symmetric), so each index flips its low bit; equal endpoints give one colour,
// which index 0 names in either mode.
void dxt1FromColourHalf(const std::uint8_t* src, std::uint8_t* dst)
{
    const std::uint32_t c0 = std::uint32_t(src[0]) | std::uint32_t(src[1]) << 8;
    const std::uint32_t c1 = std::uint32_t(src[2]) | std::uint32_t(src[3]) << 8;
    if (c0 > c1) {
        std::memcpy(dst, src, 8);
    } else if (c0 < c1) {
        std::memcpy(dst, src + 2, 2);
        std::memcpy(dst + 2, src, 2);
        for (int i = 4; i < 8; ++i)
            dst[i] = std::uint8_t(src[i] ^ 0x55);
    } else {
        std::memcpy(dst, src, 4);
        std::memset(dst + 4, 0, 4);
    }
}

// A DXT3/DXT5 texture that already has the size asked for and every level down to 1x1
// becomes DXT1 block by block: no decode, no encode, and the colours stay exactly the
// source's on every level. Anything else (another size, missing levels, a cube map, a
// side that is not a power of two) is left to the encoder.
bool canTranscodeToDxt1(const detail::Layout& layout, std::uint32_t width, std::uint32_t height)
{
    const Texture& t = layout.texture;
    return (t.format == PixelFormat::DXT3 || t.format == PixelFormat::DXT5) && !t.isCube && !t.isVolume
        && t.faceCount == 1 && t.depth <= 1 && t.width == width && t.height == height
        && std::has_single_bit(width) && std::has_single_bit(height) && t.mipCount == fullMipCount(width, height);
}

std::string transcodeToDxt1(const detail::Layout& layout, std::span<const std::uint8_t> ddsData)
{
    const Texture& t = layout.texture;
    std::size_t total = 128;
    for (std::uint32_t l = 0; l < t.mipCount; ++l)
        total += detail::encodedSize(std::max(1u, t.width >> l), std::max(1u, t.height >> l), Target::DXT1);
    std::string out;
    out.reserve(total);
    putHeader(out, t.width, t.height, t.mipCount, Target::DXT1);
    std::size_t pos = out.size();
    out.resize(total);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data()) + pos;
    // parseLayout has checked that every level lies inside the data.
    const std::uint8_t* src = ddsData.data() + layout.dataOffset;
    for (std::uint32_t l = 0; l < t.mipCount; ++l) {
        const std::size_t blocks = detail::levelBytes(t.format, std::max(1u, t.width >> l), std::max(1u, t.height >> l)) / 16;
        for (std::size_t b = 0; b < blocks; ++b, src += 16, dst += 8)
            dxt1FromColourHalf(src + 8, dst);
    }
    return out;
}

} // namespace

std::string_view targetName(Target target)
{
    switch (target) {
    case Target::DXT1:
        return "DXT1";
    case Target::DXT5:
        return "DXT5";
    case Target::R5G6B5:
        return "R5G6B5";
    case Target::BC7:
        return "BC7";
    }
    return "";
}

Result<RgbaImage> decodeTopLevel(std::span<const std::uint8_t> ddsData, const ReadOptions& options, Bc1Palette model)
{
    return decodeTop(ddsData, options, nullptr, model);
}

Result<bool> topLevelOpaque(std::span<const std::uint8_t> ddsData, const ReadOptions& options, WorkSplitter* split)
{
    auto parsed = convertibleLayout(ddsData, options);
    if (!parsed)
        return parsed.error();
    const detail::Layout& layout = parsed.value();
    const Texture& t = layout.texture;
    if (!hasAlpha(t.format) && !detail::isBlock(t.format))
        return true; // (a DXT1 block without alpha can still hold transparent pixels)
    // A strip of rows at a time, so nothing the size of the image is made; the strips of a
    // large image may be shared with a splitter's helpers, which skip theirs once one
    // strip has found a pixel that is not opaque.
    constexpr std::uint32_t kStrip = 16;
    const std::uint8_t* src = ddsData.data() + layout.dataOffset;
    std::atomic<bool> opaque { true };
    const bool share = split && std::size_t(t.width) * t.height >= kSplitPixels;
    splitWork(share ? split : nullptr, (t.height + kStrip - 1) / kStrip, [&](std::size_t i) {
        if (!opaque.load(std::memory_order_relaxed))
            return;
        const auto y = std::uint32_t(i * kStrip);
        const std::uint32_t rows = std::min(kStrip, t.height - y);
        thread_local std::vector<std::uint8_t> strip;
        strip.resize(std::size_t(t.width) * rows * 4);
        detail::decodeToRgba(t.format, src + rowOffset(t.format, t.width, y), t.width, rows, layout.palette.data(),
            strip.data());
        for (std::size_t p = 3; p < strip.size(); p += 4)
            if (strip[p] != 255) {
                opaque.store(false, std::memory_order_relaxed);
                return;
            }
    });
    return opaque.load();
}

RgbaImage resizeTriangle(const RgbaImage& source, std::uint32_t width, std::uint32_t height)
{
    return detail::resizeTriangleSplit(source, width, height, nullptr);
}

RgbaImage detail::resizeTriangleSplit(
    const RgbaImage& source, std::uint32_t width, std::uint32_t height, WorkSplitter* split)
{
    if (width == source.width && height == source.height)
        return source;
    RgbaImage out;
    if (width == 0 || height == 0 || source.width == 0 || source.height == 0)
        return out;
    out.width = width;
    out.height = height;
    const bool bands = split && std::size_t(width) * height >= kSplitPixels;
    out.rgba.reserve(std::size_t(width) * height * 4);
    prefaultForWriting(out.rgba.data(), out.rgba.capacity(), bands ? split : nullptr);
    out.rgba.resize(std::size_t(width) * height * 4);
    const auto xTaps = tentTaps(source.width, width);
    const auto yTaps = tentTaps(source.height, height);
    // One output row at a time: the source rows it needs are blended into one float
    // row, which is then filtered across. Memory stays at one row a thread; bands of rows
    // may be shared with a splitter's helpers.
    const std::uint32_t rows = bands ? kBandRows : height;
    splitWork(bands ? split : nullptr, (height + rows - 1) / rows, [&](std::size_t band) {
    std::vector<float> row(std::size_t(source.width) * 4);
    const auto y0 = std::uint32_t(band * rows);
    for (std::uint32_t y = y0; y < std::min(height, y0 + rows); ++y) {
        std::fill(row.begin(), row.end(), 0.0f);
        for (const Tap& ty : yTaps[y]) {
            const std::uint8_t* src = source.rgba.data() + std::size_t(ty.index) * source.width * 4;
            for (std::size_t i = 0; i < row.size(); ++i)
                row[i] += ty.weight * float(src[i]);
        }
        std::uint8_t* dst = out.rgba.data() + std::size_t(y) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            float acc[4] = {};
            for (const Tap& tx : xTaps[x])
                for (int c = 0; c < 4; ++c)
                    acc[c] += tx.weight * row[std::size_t(tx.index) * 4 + c];
            for (int c = 0; c < 4; ++c)
                dst[x * 4 + c] = std::uint8_t(std::clamp(acc[c] + 0.5f, 0.0f, 255.0f));
        }
    }
    });
    return out;
}

RgbaImage nextMipLevel(const RgbaImage& level)
{
    RgbaImage out = emptyNextLevel(pixelsOf(level));
    nextMipRows(pixelsOf(level), out, 0, out.height);
    return out;
}

std::uint32_t fullMipCount(std::uint32_t width, std::uint32_t height)
{
    // Each halving drops one bit, so the bit width of the longer side counts the levels: 256 and
    // 300 both give 9. The 1 makes an empty size count as one level.
    return std::uint32_t(std::bit_width(std::max({ width, height, 1u })));
}

Result<std::string> reencode(const EncoderContext& ctx, std::span<const std::uint8_t> ddsData,
    std::uint32_t width, std::uint32_t height, Target target, const ReadOptions& options, WorkSplitter* split,
    const std::function<std::string()>& sourceDone, const OutputReady& outputReady)
{
    if (width == 0 || height == 0 || width > detail::kMaxSide || height > detail::kMaxSide)
        return Error { ErrorCode::BadArgument,
            "target size " + std::to_string(width) + " x " + std::to_string(height) + " out of range" };
    if (target == Target::DXT1) {
        auto parsed = detail::parseLayout(ddsData, options);
        if (parsed && canTranscodeToDxt1(parsed.value(), width, height)) {
            std::string out = transcodeToDxt1(parsed.value(), ddsData);
            if (sourceDone) {
                std::string spare = sourceDone();
                releasePages(spare.data(), spare.size(), split);
            }
            if (outputReady)
                outputReady(out);
            return out;
        }
    }
    // A large file's bytes, given up by the caller, take the top level converted where it
    // lies: no second buffer of its size to fault in, fill and free.
    bool told = false;
    if (sourceDone) {
        auto parsed = convertibleLayout(ddsData, options);
        if (parsed && convertsInPlace(parsed.value()) && parsed.value().texture.width == width
            && parsed.value().texture.height == height) {
            told = true;
            std::string own = sourceDone();
            if (!own.empty()) {
                if (own.data() != reinterpret_cast<const char*>(ddsData.data()) || own.size() != ddsData.size())
                    return Error { ErrorCode::BadArgument, "the buffer given back is not the texture's own" };
                std::string result;
                result.reserve(chainBytes(width, height, target));
                convertTopInPlace(parsed.value(), own, std::span<char>(result.data(), result.capacity()), split);
                TopLevel top;
                top.width = width;
                top.height = height;
                top.converted = std::move(own);
                return encodeChain(ctx, std::move(top), target, split, outputReady, std::move(result));
            }
        }
    }
    auto top = decodeTop(ddsData, options, split);
    if (!top)
        return top.error();
    std::string spare = sourceDone && !told ? sourceDone() : std::string();
    if (top.value().width != width || top.value().height != height) {
        // Not kept beside both sizes of the image.
        releasePages(spare.data(), spare.size(), split);
        spare = std::string();
        top.value() = detail::resizeTriangleSplit(top.value(), width, height, split);
    }
    return encodeChain(ctx, TopLevel::of(std::move(top.value())), target, split, outputReady, std::move(spare));
}

Result<std::string> completeBc7Chain(
    const EncoderContext& ctx, std::span<const std::uint8_t> ddsData, const ReadOptions& options, WorkSplitter* split)
{
    auto parsed = detail::parseLayout(ddsData, options);
    if (!parsed)
        return parsed.error();
    const detail::Layout& layout = parsed.value();
    const Texture& t = layout.texture;
    if (t.format != PixelFormat::BC7 || t.isCube || t.isVolume || t.faceCount != 1 || t.depth != 1)
        return Error { ErrorCode::Unsupported, "not a plain BC7 texture" };
    const std::uint32_t mips = fullMipCount(t.width, t.height);
    const std::uint32_t have = std::max(1u, t.mipCount);
    if (have >= mips)
        return Error { ErrorCode::BadArgument, "the mip chain is complete" };
    std::size_t kept = 0;
    for (std::uint32_t l = 0; l < have; ++l)
        kept += std::size_t(detail::levelBytes(t.format, std::max(1u, t.width >> l), std::max(1u, t.height >> l)));
    std::size_t total = headerBytes(Target::BC7) + kept;
    for (std::uint32_t l = have; l < mips; ++l)
        total += detail::encodedSize(std::max(1u, t.width >> l), std::max(1u, t.height >> l), Target::BC7);
    std::string out;
    out.reserve(total);
    putHeader(out, t.width, t.height, mips, Target::BC7);
    // parseLayout has checked that the levels it reports lie inside the data.
    const std::uint8_t* levels = ddsData.data() + layout.dataOffset;
    out.append(reinterpret_cast<const char*>(levels), kept);
    // The missing levels are made from the last one there, as decoded.
    RgbaImage level;
    level.width = std::max(1u, t.width >> (have - 1));
    level.height = std::max(1u, t.height >> (have - 1));
    level.rgba.resize(std::size_t(level.width) * level.height * 4);
    const std::size_t lastBytes = std::size_t(detail::levelBytes(t.format, level.width, level.height));
    detail::decodeToRgba(t.format, levels + kept - lastBytes, level.width, level.height, nullptr, level.rgba.data());
    std::size_t pos = out.size();
    out.resize(total);
    for (std::uint32_t l = have; l < mips; ++l) {
        level = nextMipLevel(level);
        encodeLevelAndNext(
            ctx, pixelsOf(level), &level, nullptr, Target::BC7, reinterpret_cast<std::uint8_t*>(out.data() + pos), split);
        pos += detail::encodedSize(level.width, level.height, Target::BC7);
    }
    return out;
}

Status reencodeFile(const EncoderContext& ctx, const std::filesystem::path& path, std::uint32_t width,
    std::uint32_t height, Target target, const ReadOptions& options)
{
    if (width == 0 || height == 0 || width > detail::kMaxSide || height > detail::kMaxSide)
        return Error { ErrorCode::BadArgument,
            "target size " + std::to_string(width) + " x " + std::to_string(height) + " out of range" };
    try {
        Result<RgbaImage> top = Error {};
        Result<std::string> encoded = Error {};
        {
            // The file's bytes are dropped as soon as the top level is out of them.
            std::string bytes, why;
            if (!readWholeFile(path, bytes, &why))
                return Error { ErrorCode::IoError, why };
            const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            if (target == Target::DXT1) {
                auto parsed = detail::parseLayout(data, options);
                if (parsed && canTranscodeToDxt1(parsed.value(), width, height))
                    encoded = transcodeToDxt1(parsed.value(), data);
            }
            if (!encoded)
                top = decodeTopLevel(data, options);
        }
        if (!encoded) {
            if (!top)
                return Error { top.error().code, path.string() + ": " + top.error().message };
            if (top.value().width != width || top.value().height != height)
                top.value() = resizeTriangle(top.value(), width, height);
            encoded = encodeChain(ctx, TopLevel::of(std::move(top.value())), target, nullptr);
            if (!encoded)
                return encoded.error();
        }
        const WriteResult written = writeFileAtomically(path, std::string_view(encoded.value()));
        if (!written.ok)
            return Error { ErrorCode::IoError, written.error };
        return Ok {};
    } catch (const std::bad_alloc&) {
        // Large textures can outgrow a 32-bit address space; nothing has been written yet.
        return Error { ErrorCode::LimitExceeded,
            path.string() + ": not enough memory to re-encode it at " + std::to_string(width) + " x "
                + std::to_string(height) };
    }
}

} // namespace qrvl::dds
