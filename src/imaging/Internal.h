#pragma once

// Shared pieces of the image library's sources; not part of its interface.

#include "imaging/Dds.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qrvl::dds::detail {

// The largest width or height the library reads or writes.
inline constexpr std::uint32_t kMaxSide = 16384;

struct FormatInfo {
    PixelFormat format;
    std::string_view name;
    std::uint8_t bitsPerPixel; // 0 for block formats
    std::uint8_t blockBytes; // 8 or 16 for block formats, 0 otherwise
    bool alpha;
};

const FormatInfo& info(PixelFormat format);

inline bool isBlock(PixelFormat f)
{
    return info(f).blockBytes != 0;
}

// How a header without the DX10 extension can name a masked layout.
enum class LegacyMasks : std::uint8_t { None, Rgb, Luminance, RgbOrLuminance };

// A pixel layout as channel masks over the pixel's little-endian bits. One table, read
// both ways: by the header parser (masks to format) and by the decoder (format to masks).
struct MaskLayout {
    PixelFormat format;
    std::uint32_t bits, r, g, b, a;
    bool luminance; // r holds the gray level
    LegacyMasks legacy;
};

std::span<const MaskLayout> maskLayouts();
// The layout of a format; nullptr for formats that are not masked layouts.
const MaskLayout* maskLayoutOf(PixelFormat format);

// Bytes of one level; 64-bit so that absurd header values cannot wrap.
std::uint64_t levelBytes(PixelFormat format, std::uint32_t width, std::uint32_t height);

// Where the header says the images are, checked against the data.
struct Layout {
    Texture texture; // meta facts only, images empty
    std::size_t dataOffset = 0; // first image byte
    std::uint64_t declaredBytes = 0; // headers, palette and every image the header claims
    std::array<std::uint8_t, 1024> palette {};
};

// Parses and checks the header; verifies that the data holds the images kept.
Result<Layout> parseLayout(std::span<const std::uint8_t> data, const ReadOptions& options);

// Decodes one image of any convertible format to R, G, B, A bytes (width*height*4).
// src must hold levelBytes(format, width, height) bytes; palette is used for P8.
void decodeToRgba(PixelFormat format, const std::uint8_t* src, std::uint32_t width, std::uint32_t height,
    const std::uint8_t* palette, std::uint8_t* out, Bc1Palette model = Bc1Palette::Exact);

// Block decoders, 4x4 RGBA output with a row stride in bytes.
void decodeBc1(const std::uint8_t* block, std::uint8_t* out, std::size_t stride, bool allowTransparent,
    Bc1Palette model = Bc1Palette::Exact);
// The four colours (R, G, B, A) of a colour block's endpoints under a decoder model; a
// three-colour block's last entry is transparent black.
void bc1Palette(std::uint32_t c0, std::uint32_t c1, bool fourColours, Bc1Palette model, std::uint8_t pal[4][4]);
void decodeBc3Alpha(const std::uint8_t* block, std::uint8_t* out, std::size_t stride, int channel);
void decodeBc7(const std::uint8_t* block, std::uint8_t* out, std::size_t stride);

// resizeTriangle with its bands of rows shared through split (may be null).
RgbaImage resizeTriangleSplit(const RgbaImage& source, std::uint32_t width, std::uint32_t height, WorkSplitter* split);

// Bytes of one encoded level, and the encoder writing straight into them.
std::size_t encodedSize(std::uint32_t width, std::uint32_t height, Target target);
void encodeLevelInto(const EncoderContext& ctx, const RgbaImage& level, Target target, std::uint8_t* out);

// The builds of the colour encoder and of the BC7 encoder's kernels. Each gives the same
// bytes; initEncoder() and the BC7 functions without a path take the fastest this
// processor runs.
enum class EncoderPath { Plain, Sse2, Avx2, Avx512 };
// The builds this processor can run, slowest first.
std::vector<EncoderPath> encoderPaths();

// BC7 at an effort level from 0 (fastest) to kBc7Levels - 1; every level writes only
// blocks our decoder reads back. One block from 16 R, G, B, A pixels, returning its
// squared error as decoded; or the block rows [firstRow, endRow) of a level.
inline constexpr int kBc7Levels = 5;
inline constexpr int kBc7DefaultLevel = 1;
std::uint64_t encodeBc7Block(const std::uint8_t rgba[64], int level, std::uint8_t out[16]);
std::uint64_t encodeBc7Block(const std::uint8_t rgba[64], int level, std::uint8_t out[16], EncoderPath path);
void encodeBc7Rows(
    const RgbaImage& level, int effort, std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out);
void encodeBc7Rows(const RgbaImage& level, int effort, std::uint32_t firstRow, std::uint32_t endRow,
    std::uint8_t* out, EncoderPath path);
std::shared_ptr<const EncoderContext> initEncoder(EncoderPath path);

} // namespace qrvl::dds::detail
