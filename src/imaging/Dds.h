#pragma once

// The image library: reads DDS textures of every common layout, converts their images
// to 32-bit or 24-bit pixels, and re-encodes a texture to DXT1, DXT5, R5G6B5 or BC7 with
// a full mip chain, written back as a legacy DDS file (BC7 with the DX10 header).
//
// Every function here is safe on untrusted input (damaged data is an Error, never a
// crash or an out-of-bounds read) and safe to call from several threads at once: no
// function keeps hidden mutable state, and an EncoderContext is read-only once made.
// No function throws, except std::bad_alloc when memory runs out.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qrvl {
class WorkSplitter; // common/WorkSplit.h
}

namespace qrvl::dds {

// ---------------------------------------------------------------------------------
// Errors

enum class ErrorCode {
    NotDds, // the data does not start with the "DDS " magic
    BadHeader, // a header field is impossible (size fields, flags, masks)
    Truncated, // the data ends before the images the header claims
    LimitExceeded, // a side, count or size beyond what the library accepts
    Unsupported, // a valid layout this library cannot decode or convert
    BadArgument, // the caller asked for something impossible (a zero size, ...)
    IoError, // a file could not be read or written
};

struct Error {
    ErrorCode code = ErrorCode::BadHeader;
    std::string message; // fit for the user, e.g. "truncated data: level 3 needs 4096 bytes at 10420"
};

// Either a value or an Error.
template <class T> class Result {
public:
    Result(T value)
        : m_v(std::move(value))
    {
    }
    Result(Error error)
        : m_v(std::move(error))
    {
    }
    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    const Error& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

struct Ok { };
using Status = Result<Ok>;

// ---------------------------------------------------------------------------------
// Pixel formats

enum class PixelFormat : std::uint8_t {
    Unknown,
    // Legacy layouts, named after their D3D9 formats (memory order is the reverse:
    // A8R8G8B8 stores B, G, R, A bytes).
    A8R8G8B8,
    X8R8G8B8,
    A8B8G8R8,
    X8B8G8R8,
    R8G8B8,
    R5G6B5,
    X1R5G5B5,
    A1R5G5B5,
    A4R4G4B4,
    X4R4G4B4,
    R3G3B2,
    A8R3G3B2,
    A2R10G10B10,
    A2B10G10R10,
    G16R16,
    A16B16G16R16,
    L8,
    A8L8,
    A4L4,
    L16,
    A8,
    P8,
    R16F,
    G16R16F,
    A16B16G16R16F,
    R32F,
    G32R32F,
    A32B32G32R32F,
    DXT1,
    DXT2,
    DXT3,
    DXT4,
    DXT5,
    BC4U, // ATI1 / BC4_UNORM
    BC4S,
    BC5U, // ATI2 / BC5_UNORM
    BC5S,
    // Layouts only the DX10 extension header can express.
    R8G8B8A8_SRGB,
    B8G8R8A8_SRGB,
    B8G8R8X8_SRGB,
    R8,
    R8G8,
    R16,
    R16G16B16A16_SNORM,
    R8G8B8A8_SNORM,
    BC1_SRGB,
    BC2_SRGB,
    BC3_SRGB,
    BC6H_UF16,
    BC6H_SF16,
    BC7,
    BC7_SRGB,
};

// The format's name. The layouts that are the program's eight decision formats get
// exactly "A8R8G8B8", "X8R8G8B8", "R8G8B8", "X1R5G5B5", "R5G6B5", "DXT1", "DXT3",
// "DXT5" (a DX10 file in B8G8R8A8_UNORM is "A8R8G8B8", in BC1_UNORM "DXT1", and so
// on); every other layout has another, stable name ("A1R5G5B5", "BC7", "BC5U", ...).
std::string_view formatName(PixelFormat format);

// True for the eight decision formats above. A texture in any other format leads to
// no re-encoding, so a caller may skip converting it.
bool isDecisionFormat(PixelFormat format);

// True when convertImage() can decode this format (every format above except the
// BC6H ones and Unknown).
bool canConvert(PixelFormat format);

// True when the format carries an alpha channel (converting a format without alpha
// gives alpha 255 everywhere).
bool hasAlpha(PixelFormat format);

// ---------------------------------------------------------------------------------
// Reading

// The default extension of the format recognised by content: "dds" for a DDS stream,
// "png", "jpg", "bmp" or "gif" for those, "" for anything else.
std::string_view detectFormat(std::span<const std::uint8_t> data);

// One image of a texture: one mip level of one face (or of one volume slice).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Unknown;
    std::uint32_t level = 0; // mip level, 0 = top
    std::uint32_t face = 0; // cube face 0..5, or volume slice, else 0
    // The pixels as stored: rows of width pixels without padding for uncompressed
    // formats (bytesPerPixel each), 4x4 blocks in rows for block-compressed ones.
    // After conversion to A8R8G8B8: B, G, R, A bytes per pixel; to R8G8B8: B, G, R.
    std::vector<std::uint8_t> pixels;
    // P8 only: 256 entries of R, G, B, A.
    std::vector<std::uint8_t> palette;
};

// The tolerances of known writers' mistakes. Each is on by default because mod files
// carry them; a load that needed one names it in Texture::tolerated.
struct ReadOptions {
    // Pitch or linear size missing or wrong (D3DX and many tools write 0): the field
    // is ignored and the size computed from the format.
    bool ignorePitch = true;
    // DDSD_MIPMAPCOUNT flag missing although a mip count > 1 is given (older NVIDIA
    // tools): the count is used.
    bool mipCountWithoutFlag = true;
    // A mip count that runs past the 1x1 level (DXT exporters that count 4x4 blocks
    // rather than pixels): the count is clamped to the full chain.
    bool clampMipCount = true;
    // Plain 2D files short of the mip levels they claim (a writer that stopped before
    // the last level, or wrote only the top one): the complete levels present are
    // loaded. The top level must be complete; cube maps and volumes get no such leeway.
    bool acceptMissingMips = true;
};

struct Texture {
    // Images in file order: for a 2D texture level 0 first, then every mip level;
    // for a cube map the levels of face 0, then of face 1, ...; for a volume the
    // slices of level 0, then the slices of level 1, ...
    std::vector<Image> images;
    bool isCube = false;
    bool isVolume = false;
    std::uint32_t width = 0, height = 0, depth = 1;
    std::uint32_t mipCount = 1; // levels per face as loaded
    std::uint32_t faceCount = 1; // 6 for a cube map; times the array size of a DX10 array
    PixelFormat format = PixelFormat::Unknown;
    std::vector<std::string> tolerated; // names of the ReadOptions tolerances used
};

// Header facts without reading the pixels: sizes, counts, flags and format. Fails like
// load() on a damaged header or on data shorter than the images it claims.
Result<Texture> readInfo(std::span<const std::uint8_t> data, const ReadOptions& options = {});

// The headers and palette of a DDS file take at most this many bytes.
inline constexpr std::size_t kMaxHeaderBytes = 148 + 1024;

// The size a whole file should have by its headers alone (head: its first bytes, up to
// kMaxHeaderBytes), so a caller can size up a file before reading it. Fails like load()
// on a damaged header or one beyond the limits.
Result<std::uint64_t> declaredFileSize(std::span<const std::uint8_t> head, const ReadOptions& options = {});

// Loads every image of a DDS stream, as stored (no conversion). Limits: sides up to
// 16384, depth up to 2048, memory no larger than the data checked against the header.
Result<Texture> load(std::span<const std::uint8_t> data, const ReadOptions& options = {});

// ---------------------------------------------------------------------------------
// Conversion

// Converts one image to A8R8G8B8 or R8G8B8 (the only targets). A source without
// alpha gives alpha 255; R8G8B8 drops alpha. Unsupported when !canConvert(format).
Result<Image> convertImage(const Image& image, PixelFormat target);

// Converts every image of the texture in place; on failure the texture is unchanged.
Status convertAll(Texture& texture, PixelFormat target);

// ---------------------------------------------------------------------------------
// Writing

enum class Target { DXT1, DXT5, R5G6B5, BC7 };

std::string_view targetName(Target target); // "DXT1", "DXT5", "R5G6B5", "BC7"

// The encoder context shared by every worker thread: lookup tables built once. Make
// it with initEncoder() at start-up; it is immutable afterwards, so any number of
// threads may use it at once without a lock of their own.
class EncoderContext;
std::shared_ptr<const EncoderContext> initEncoder();

// 8-bit RGBA pixels, R, G, B, A per pixel, rows without padding.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// How the colours between a BC1 (DXT1, and the colour half of DXT3/DXT5) block's
// endpoints are made. Exact: the 5/6-bit values interpolated exactly and rounded once
// (the nearest 8-bit value to the ideal colour). The others are models of decoders in
// use, from their public descriptions: NVIDIA's and AMD's GPUs (each with its own
// integer widening and interpolation), and D3D10's 8-bit reading (widened by repeating
// the top bits, thirds rounded down).
enum class Bc1Palette { Exact, Nvidia, Amd, D3D10 };

// How a source's DXT1/DXT3/DXT5 colour blocks are decoded before a resize or a re-encode:
// as AMD's GPU does, the model the encoder scores against. Measured, that decode is nearer
// than the exact one to what NVIDIA's and AMD's GPUs show of the source, and so is its
// re-encode (docs/performance.md); it is at most 2 from the exact decode in any channel.
constexpr Bc1Palette kSourcePalette = Bc1Palette::Amd;

// The top level of the first face as RGBA.
Result<RgbaImage> decodeTopLevel(std::span<const std::uint8_t> ddsData, const ReadOptions& options = {},
    Bc1Palette palette = kSourcePalette);

// True when every pixel of the top level of the first face has alpha 255 as decoded (a
// format without alpha: always), answered at the first pixel that has not. The pixels
// are decoded a strip of rows at a time, so nothing the size of the image is made. Fails
// like load() on damaged data; Unsupported where convertImage() is.
Result<bool> topLevelOpaque(std::span<const std::uint8_t> ddsData, const ReadOptions& options = {},
    WorkSplitter* split = nullptr);

// Resizes with a triangle (tent) filter scaled to the ratio; returns a copy when the
// size is unchanged.
RgbaImage resizeTriangle(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

// The next mip level: a 2x2 box filter (a side of 1 stays 1).
RgbaImage nextMipLevel(const RgbaImage& level);

// Number of levels of a full chain down to 1x1.
std::uint32_t fullMipCount(std::uint32_t width, std::uint32_t height);

// Encodes one level; DXT1 is always opaque (never the three-colour transparent index),
// R5G6B5 uses a 4x4 ordered dither. Any size from 1x1 works.
std::vector<std::uint8_t> encodeLevel(const EncoderContext& ctx, const RgbaImage& level, Target target);

// Decodes one encoded level back to RGBA (for checks and benchmarks).
RgbaImage decodeLevel(std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height, Target target,
    Bc1Palette palette = Bc1Palette::Exact);

// The whole re-encoding in memory: decode the top level of the DDS in ddsData,
// resize it to width x height, build the full mip chain and encode every level,
// returning a DDS file with the legacy header (FourCC DXT1/DXT5 or the R5G6B5 masks,
// linear size or pitch filled, mip count and caps set); BC7 adds the DX10 header with
// DXGI_FORMAT_BC7_UNORM (98). With a splitter, large levels are cut into bands of block
// rows that its helpers share; the bytes are the same. sourceDone, when given, is called
// once, when ddsData is no longer needed as it is, so the caller may free it: after the
// top level is decoded, or before, when its format converts where it lies (four bytes a
// pixel, no resize). It gives back a buffer whose memory, not its bytes, is then reused
// (the top level converted in it, or the result made in it), or an empty one; called
// before the decode, the buffer is ddsData's own with its bytes as they were, or empty
// (ddsData then stays as it is until the call returns).
// outputReady, when given, is told the part of the result that is final so far, from the
// start, as bands and levels are done (the last time the whole result, before the call
// returns): on any thread, several at once, and not always in order (a shorter part may
// come after a longer one); the bytes told stay where they are until the call returns.
using OutputReady = std::function<void(std::string_view finalPart)>;
Result<std::string> reencode(const EncoderContext& ctx, std::span<const std::uint8_t> ddsData,
    std::uint32_t width, std::uint32_t height, Target target, const ReadOptions& options = {},
    WorkSplitter* split = nullptr, const std::function<std::string()>& sourceDone = {},
    const OutputReady& outputReady = {});

// A BC7 (UNORM) texture short of its mip levels with the chain completed down to 1x1:
// the levels it has are kept byte for byte, the missing ones made from the last of them
// with the 2x2 box filter and encoded; the DX10 header as reencode() writes it. An Error
// for anything else (another format, a cube map, volume or array, a complete chain).
Result<std::string> completeBc7Chain(const EncoderContext& ctx, std::span<const std::uint8_t> ddsData,
    const ReadOptions& options = {}, WorkSplitter* split = nullptr);

// reencode() from a file over the same file: reads it, writes the result beside it and
// renames over it. On any failure the file keeps its old content and the Error says
// why (unreadable, damaged, cannot write).
Status reencodeFile(const EncoderContext& ctx, const std::filesystem::path& path, std::uint32_t width,
    std::uint32_t height, Target target, const ReadOptions& options = {});

} // namespace qrvl::dds
