/*
 * Turns the bytes of a DDS file into a Texture. parse() does the judging: it reads the header,
 * settles format, faces, depth and mip levels, applies the tolerances and checks the sizes against
 * the data, and its Layout says where the pixels begin. load() then walks the images in file order
 * and copies them out without further bounds checks, relying on the sizes parse() proved.
 * readInfo() stops after the parse, and declaredFileSize() runs it on the headers alone. Two
 * constant tables, one of sizes and alpha by format and one of channel masks, serve the lookups.
 */
#include "imaging/Internal.h"

#include "common/ByteReader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qrvl::dds {

using detail::FormatInfo;
using detail::kMaxSide;
using detail::LegacyMasks;
using detail::MaskLayout;
using detail::maskLayouts;

namespace {

// name, bits per pixel, block bytes, alpha
constexpr FormatInfo kFormats[] = {
    { PixelFormat::Unknown, "Unknown", 0, 0, false },
    { PixelFormat::A8R8G8B8, "A8R8G8B8", 32, 0, true },
    { PixelFormat::X8R8G8B8, "X8R8G8B8", 32, 0, false },
    { PixelFormat::A8B8G8R8, "A8B8G8R8", 32, 0, true },
    { PixelFormat::X8B8G8R8, "X8B8G8R8", 32, 0, false },
    { PixelFormat::R8G8B8, "R8G8B8", 24, 0, false },
    { PixelFormat::R5G6B5, "R5G6B5", 16, 0, false },
    { PixelFormat::X1R5G5B5, "X1R5G5B5", 16, 0, false },
    { PixelFormat::A1R5G5B5, "A1R5G5B5", 16, 0, true },
    { PixelFormat::A4R4G4B4, "A4R4G4B4", 16, 0, true },
    { PixelFormat::X4R4G4B4, "X4R4G4B4", 16, 0, false },
    { PixelFormat::R3G3B2, "R3G3B2", 8, 0, false },
    { PixelFormat::A8R3G3B2, "A8R3G3B2", 16, 0, true },
    { PixelFormat::A2R10G10B10, "A2R10G10B10", 32, 0, true },
    { PixelFormat::A2B10G10R10, "A2B10G10R10", 32, 0, true },
    { PixelFormat::G16R16, "G16R16", 32, 0, false },
    { PixelFormat::A16B16G16R16, "A16B16G16R16", 64, 0, true },
    { PixelFormat::L8, "L8", 8, 0, false },
    { PixelFormat::A8L8, "A8L8", 16, 0, true },
    { PixelFormat::A4L4, "A4L4", 8, 0, true },
    { PixelFormat::L16, "L16", 16, 0, false },
    { PixelFormat::A8, "A8", 8, 0, true },
    { PixelFormat::P8, "P8", 8, 0, true },
    { PixelFormat::R16F, "R16F", 16, 0, false },
    { PixelFormat::G16R16F, "G16R16F", 32, 0, false },
    { PixelFormat::A16B16G16R16F, "A16B16G16R16F", 64, 0, true },
    { PixelFormat::R32F, "R32F", 32, 0, false },
    { PixelFormat::G32R32F, "G32R32F", 64, 0, false },
    { PixelFormat::A32B32G32R32F, "A32B32G32R32F", 128, 0, true },
    { PixelFormat::DXT1, "DXT1", 0, 8, false },
    { PixelFormat::DXT2, "DXT2", 0, 16, true },
    { PixelFormat::DXT3, "DXT3", 0, 16, true },
    { PixelFormat::DXT4, "DXT4", 0, 16, true },
    { PixelFormat::DXT5, "DXT5", 0, 16, true },
    { PixelFormat::BC4U, "BC4U", 0, 8, false },
    { PixelFormat::BC4S, "BC4S", 0, 8, false },
    { PixelFormat::BC5U, "BC5U", 0, 16, false },
    { PixelFormat::BC5S, "BC5S", 0, 16, false },
    { PixelFormat::R8G8B8A8_SRGB, "R8G8B8A8_SRGB", 32, 0, true },
    { PixelFormat::B8G8R8A8_SRGB, "B8G8R8A8_SRGB", 32, 0, true },
    { PixelFormat::B8G8R8X8_SRGB, "B8G8R8X8_SRGB", 32, 0, false },
    { PixelFormat::R8, "R8", 8, 0, false },
    { PixelFormat::R8G8, "R8G8", 16, 0, false },
    { PixelFormat::R16, "R16", 16, 0, false },
    { PixelFormat::R16G16B16A16_SNORM, "R16G16B16A16_SNORM", 64, 0, true },
    { PixelFormat::R8G8B8A8_SNORM, "R8G8B8A8_SNORM", 32, 0, true },
    { PixelFormat::BC1_SRGB, "BC1_SRGB", 0, 8, false },
    { PixelFormat::BC2_SRGB, "BC2_SRGB", 0, 16, true },
    { PixelFormat::BC3_SRGB, "BC3_SRGB", 0, 16, true },
    { PixelFormat::BC6H_UF16, "BC6H_UF16", 0, 16, false },
    { PixelFormat::BC6H_SF16, "BC6H_SF16", 0, 16, false },
    { PixelFormat::BC7, "BC7", 0, 16, true },
    { PixelFormat::BC7_SRGB, "BC7_SRGB", 0, 16, true },
};

constexpr std::uint32_t kMaxDepth = 2048;
// Caps the face count too: a cube array reaches at most 6 * 2048 = 12288 faces.
constexpr std::uint32_t kMaxArray = 2048;

// Header flags, pixel-format flags and caps as the legacy header defines them.
constexpr std::uint32_t kFlagPitch = 0x8, kFlagMipCount = 0x20000, kFlagLinearSize = 0x80000,
                        kFlagDepth = 0x800000;
constexpr std::uint32_t kPfAlphaPixels = 0x1, kPfAlpha = 0x2, kPfFourCC = 0x4, kPfPal8 = 0x20, kPfRgb = 0x40,
                        kPfLuminance = 0x20000, kPfBumpDuDv = 0x80000;
// kCaps2AllFaces covers six neighbouring bits, one per cube face, so counting the set bits under
// it gives 0 to 6.
constexpr std::uint32_t kCaps2Cube = 0x200, kCaps2Volume = 0x200000, kCaps2AllFaces = 0xFC00;

// Packs the first character into the lowest byte, as the little-endian header field holds it:
// "DXT1" becomes 0x31545844. Being constexpr, it can serve as a case label below.
constexpr std::uint32_t fourCC(const char (&s)[5])
{
    // The step through uint8_t keeps a char above 127 from being sign-extended over the other
    // bytes.
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8
        | std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

Error err(ErrorCode code, std::string message)
{
    return Error { code, std::move(message) };
}

std::string fourCCText(std::uint32_t cc)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = char((cc >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// "DX10" has no case here because parse() handles it before calling. Unknown makes parse() refuse
// the file as Unsupported.
PixelFormat fromFourCC(std::uint32_t cc)
{
    switch (cc) {
    case fourCC("DXT1"):
        return PixelFormat::DXT1;
    case fourCC("DXT2"):
        return PixelFormat::DXT2;
    case fourCC("DXT3"):
        return PixelFormat::DXT3;
    case fourCC("DXT4"):
        return PixelFormat::DXT4;
    case fourCC("DXT5"):
        return PixelFormat::DXT5;
    case fourCC("ATI1"):
    case fourCC("BC4U"):
        return PixelFormat::BC4U;
    case fourCC("BC4S"):
        return PixelFormat::BC4S;
    case fourCC("ATI2"):
    case fourCC("BC5U"):
        return PixelFormat::BC5U;
    case fourCC("BC5S"):
        return PixelFormat::BC5S;
    // D3DFORMAT values stored in the FourCC field.
    case 36:
        return PixelFormat::A16B16G16R16;
    case 111:
        return PixelFormat::R16F;
    case 112:
        return PixelFormat::G16R16F;
    case 113:
        return PixelFormat::A16B16G16R16F;
    case 114:
        return PixelFormat::R32F;
    case 115:
        return PixelFormat::G32R32F;
    case 116:
        return PixelFormat::A32B32G32R32F;
    default:
        return PixelFormat::Unknown;
    }
}

// The numbers are DXGI_FORMAT values from the DX10 header. UNORM formats with a legacy twin map to
// the legacy name, so later code sees one format whichever header named it; the sRGB ones keep
// values of their own.
PixelFormat fromDxgi(std::uint32_t dxgi)
{
    switch (dxgi) {
    case 2:
        return PixelFormat::A32B32G32R32F;
    case 10:
        return PixelFormat::A16B16G16R16F;
    case 11:
        return PixelFormat::A16B16G16R16;
    case 13:
        return PixelFormat::R16G16B16A16_SNORM;
    case 16:
        return PixelFormat::G32R32F;
    case 24:
        return PixelFormat::A2B10G10R10;
    case 28:
        // DXGI names channels from the lowest bits up, the legacy names from the highest down, so
        // DXGI's R8G8B8A8 is A8B8G8R8 here.
        return PixelFormat::A8B8G8R8;
    case 29:
        return PixelFormat::R8G8B8A8_SRGB;
    case 31:
        return PixelFormat::R8G8B8A8_SNORM;
    case 34:
        return PixelFormat::G16R16F;
    case 35:
        return PixelFormat::G16R16;
    case 41:
        return PixelFormat::R32F;
    case 49:
        return PixelFormat::R8G8;
    case 54:
        return PixelFormat::R16F;
    case 56:
        return PixelFormat::R16;
    case 61:
        return PixelFormat::R8;
    case 65:
        return PixelFormat::A8;
    case 71:
        return PixelFormat::DXT1;
    case 72:
        return PixelFormat::BC1_SRGB;
    case 74:
        return PixelFormat::DXT3;
    case 75:
        return PixelFormat::BC2_SRGB;
    case 77:
        return PixelFormat::DXT5;
    case 78:
        return PixelFormat::BC3_SRGB;
    case 80:
        return PixelFormat::BC4U;
    case 81:
        return PixelFormat::BC4S;
    case 83:
        return PixelFormat::BC5U;
    case 84:
        return PixelFormat::BC5S;
    case 85:
        return PixelFormat::R5G6B5;
    case 86:
        return PixelFormat::A1R5G5B5;
    case 87:
        return PixelFormat::A8R8G8B8;
    case 88:
        return PixelFormat::X8R8G8B8;
    case 91:
        return PixelFormat::B8G8R8A8_SRGB;
    case 93:
        return PixelFormat::B8G8R8X8_SRGB;
    case 95:
        return PixelFormat::BC6H_UF16;
    case 96:
        return PixelFormat::BC6H_SF16;
    case 98:
        return PixelFormat::BC7;
    case 99:
        return PixelFormat::BC7_SRGB;
    case 115:
        return PixelFormat::A4R4G4B4;
    default:
        return PixelFormat::Unknown;
    }
}

// The bit count and channel masks of a legacy header. Equality compares all five fields, so a
// layout is recognised only by an exact match.
struct Masks {
    std::uint32_t bits, r, g, b, a;
    bool operator==(const Masks&) const = default;
};

// The legacy layouts told by bit count and masks. The flags only decide between
// a colour and a luminance reading of the same masks, and whether alpha counts.
PixelFormat fromMasks(std::uint32_t pfFlags, const Masks& m)
{
    // A header with neither the RGB nor the luminance flag is looked up as RGB, so one with good
    // masks and no flags is still recognised.
    const bool lum = pfFlags & kPfLuminance;
    const bool alphaOnly = (pfFlags & kPfAlpha) && !(pfFlags & (kPfRgb | kPfLuminance));
    // Without an alpha flag the alpha mask is dropped. A 32-bit RGB header with alpha mask
    // FF000000 but no such flag therefore matches X8R8G8B8, not A8R8G8B8.
    const std::uint32_t a = (pfFlags & (kPfAlphaPixels | kPfAlpha)) || alphaOnly ? m.a : 0;
    const Masks k { m.bits, m.r, m.g, m.b, a };
    // A8 has to be settled here, since its table row is marked None and the loop below never
    // matches those. The colour masks have no say in it.
    if (alphaOnly)
        return (m.bits == 8 && m.a == 0xFF) ? PixelFormat::A8 : PixelFormat::Unknown;
    for (const MaskLayout& row : maskLayouts()) {
        // Rows marked None match neither reading. This keeps an 8-bit header with red mask FF an
        // L8, although the R8 row has the same masks.
        const bool named = lum ? row.legacy == LegacyMasks::Luminance || row.legacy == LegacyMasks::RgbOrLuminance
                               : row.legacy == LegacyMasks::Rgb || row.legacy == LegacyMasks::RgbOrLuminance;
        if (named && k == Masks { row.bits, row.r, row.g, row.b, row.a })
            return row.format;
    }
    return PixelFormat::Unknown;
}

std::string maskText(const Masks& m)
{
    // The longest text is 58 characters (a ten-digit bit count and four eight-digit masks), well
    // within the buffer.
    char buf[128];
    std::snprintf(buf, sizeof buf, "%u bits, masks %08X %08X %08X %08X", m.bits, m.r, m.g, m.b, m.a);
    return buf;
}

// headerOnly: data holds the headers (and a palette) only; the images are not checked
// against it, and declaredBytes says how long the whole file should be.
Result<detail::Layout> parse(std::span<const std::uint8_t> data, const ReadOptions& options, bool headerOnly = false)
{
    using detail::Layout;
    if (data.size() < 4 || std::memcmp(data.data(), "DDS ", 4) != 0)
        return err(ErrorCode::NotDds, "not a DDS file (no \"DDS \" magic)");
    // 128 bytes are the 4 of the magic and the 124 of the header, which covers every read at a
    // fixed offset up to the DX10 part.
    if (data.size() < 128)
        return err(
            ErrorCode::Truncated, "truncated DDS header: " + std::to_string(data.size()) + " of 128 bytes");

    ByteReader r(data);
    r.seek(4);
    const std::uint32_t size = r.u32();
    const std::uint32_t flags = r.u32();
    const std::uint32_t height = r.u32();
    const std::uint32_t width = r.u32();
    const std::uint32_t pitch = r.u32();
    const std::uint32_t depthField = r.u32();
    const std::uint32_t mipField = r.u32();
    // The seven fields above end at byte 32. The seek passes over the 44 reserved bytes that
    // follow, to the pixel format block.
    r.seek(76);
    const std::uint32_t pfSize = r.u32();
    const std::uint32_t pfFlags = r.u32();
    const std::uint32_t cc = r.u32();
    Masks masks {};
    masks.bits = r.u32();
    masks.r = r.u32();
    masks.g = r.u32();
    masks.b = r.u32();
    masks.a = r.u32();
    (void)r.u32(); // caps
    // caps itself is not used, but it has to be read to bring the reader to caps2.
    const std::uint32_t caps2 = r.u32();

    // Some writers put 24 (the old DDSURFACEDESC size) or 0 here; the layout is fixed.
    if (size != 124 && size != 24 && size != 0)
        return err(ErrorCode::BadHeader, "bad DDS header size " + std::to_string(size));
    if (pfSize != 32 && pfSize != 0 && pfSize != 24)
        return err(ErrorCode::BadHeader, "bad DDS pixel format size " + std::to_string(pfSize));

    Layout out;
    Texture& t = out.texture;
    t.width = width;
    t.height = height;
    if (width == 0 || height == 0)
        return err(
            ErrorCode::BadHeader, "image size " + std::to_string(width) + " x " + std::to_string(height));
    // Checked before any size is computed: the overflow bound given at chainBytes and the limit of
    // 15 mip levels both rest on it.
    if (width > kMaxSide || height > kMaxSide)
        return err(ErrorCode::LimitExceeded,
            "image size " + std::to_string(width) + " x " + std::to_string(height) + " is larger than "
                + std::to_string(kMaxSide));

    std::size_t offset = 128;
    bool dx10 = (pfFlags & kPfFourCC) && cc == fourCC("DX10");
    std::uint32_t arraySize = 1;
    bool cube = (caps2 & kCaps2Cube) != 0;
    // The volume cap alone is not enough. Without the depth flag or a depth above 1 the file is
    // read as a plain 2D texture.
    bool volume = (caps2 & kCaps2Volume) != 0 && (flags & kFlagDepth || depthField > 1);
    if (dx10) {
        if (data.size() < 148)
            return err(ErrorCode::Truncated,
                "truncated DX10 header: " + std::to_string(data.size()) + " of 148 bytes");
        r.seek(128);
        const std::uint32_t dxgi = r.u32();
        const std::uint32_t dimension = r.u32();
        const std::uint32_t misc = r.u32();
        arraySize = r.u32();
        t.format = fromDxgi(dxgi);
        if (t.format == PixelFormat::Unknown)
            return err(ErrorCode::Unsupported, "unsupported DXGI format " + std::to_string(dxgi));
        if (dimension < 2 || dimension > 4)
            return err(ErrorCode::BadHeader, "bad DX10 resource dimension " + std::to_string(dimension));
        // The DX10 fields replace what the legacy caps said about cubes and volumes. Dimension 2
        // is a 1D texture, 3 a 2D one and 4 a volume; bit 0x4 of the misc flags marks a cube map.
        volume = dimension == 4;
        cube = dimension == 3 && (misc & 0x4);
        if (arraySize == 0)
            arraySize = 1; // some writers leave it 0 for a single texture
        if (arraySize > kMaxArray)
            return err(ErrorCode::LimitExceeded, "array size " + std::to_string(arraySize) + " too large");
        if (volume && arraySize != 1)
            return err(ErrorCode::BadHeader, "a volume texture cannot be an array");
        // The DX10 extension adds 20 bytes after the 128 of the legacy header.
        offset = 148;
    } else if (pfFlags & kPfFourCC) {
        // The order of these branches matters when a header sets several flags: a FourCC wins over
        // the palette flag, that over the bump-map flag, and the masks are consulted last.
        t.format = fromFourCC(cc);
        if (t.format == PixelFormat::Unknown)
            return err(ErrorCode::Unsupported, "unsupported FourCC '" + fourCCText(cc) + "'");
    } else if (pfFlags & kPfPal8) {
        t.format = PixelFormat::P8;
    } else if (pfFlags & kPfBumpDuDv) {
        // Refused before the mask lookup, because a bump-map layout can share its masks with a
        // colour layout: 32 bits with FF, FF00 and FF0000 would pass for X8B8G8R8.
        return err(ErrorCode::Unsupported, "unsupported bump-map layout (" + maskText(masks) + ")");
    } else {
        t.format = fromMasks(pfFlags, masks);
        if (t.format == PixelFormat::Unknown)
            return err(ErrorCode::Unsupported, "unsupported pixel layout (" + maskText(masks) + ")");
    }

    // Faces, slices and levels.
    if (cube && volume)
        return err(ErrorCode::BadHeader, "a texture cannot be both a cube map and a volume");
    std::uint32_t faces = 1;
    if (cube) {
        // Legacy cube maps list their faces; a cube flag with no face bits means all six,
        // as the DX10 header always does.
        const std::uint32_t listed = dx10 ? 6u : std::uint32_t(std::popcount(caps2 & kCaps2AllFaces));
        // arraySize is 1 for a legacy file, so three listed faces give 3, while a DX10 array of 4
        // cubes gives 24.
        faces = (listed == 0 ? 6u : listed) * arraySize;
        if (width != height)
            return err(ErrorCode::BadHeader, "cube map faces are not square");
    } else {
        // Array elements are counted as faces, so the size check and load() need a single count
        // for cubes and arrays.
        faces = arraySize;
    }
    std::uint32_t depth = 1;
    if (volume) {
        // A volume with depth field 0 has one slice. For other textures the field is ignored and
        // depth stays 1.
        depth = std::max<std::uint32_t>(1, depthField);
        if (depth > kMaxDepth)
            return err(ErrorCode::LimitExceeded, "volume depth " + std::to_string(depth) + " too large");
    }
    t.isCube = cube;
    t.isVolume = volume;
    t.depth = depth;
    t.faceCount = faces;

    // The bit width of the largest side is the number of halvings down to 1, counting the top
    // level: 300 x 20 gives 9 levels (300, 150, 75, 37, 18, 9, 4, 2, 1).
    const std::uint32_t fullChain = std::bit_width(std::max({ width, height, depth }));
    std::uint32_t mips = 1;
    // A count of 0 or 1 means the top level alone. With mipCountWithoutFlag off, a larger count
    // lacking its flag is ignored, not refused.
    if (mipField > 1) {
        if (flags & kFlagMipCount)
            mips = mipField;
        else if (options.mipCountWithoutFlag) {
            mips = mipField;
            t.tolerated.push_back("mip count without its flag");
        }
    }
    if (mips > fullChain) {
        // A count above 32 is refused even with the tolerance on; a small overrun is clamped, such
        // as 10 levels claimed for 256 x 256, which has 9.
        if (!options.clampMipCount || mips > 32)
            return err(ErrorCode::BadHeader,
                "mip count " + std::to_string(mips) + " runs past the 1 x 1 level ("
                    + std::to_string(fullChain) + " levels)");
        // From here on mips never exceeds fullChain, which keeps the shifts by level below the
        // width of a 32-bit integer.
        mips = fullChain;
        t.tolerated.push_back("mip count past 1x1");
    }

    const detail::FormatInfo& fi = detail::info(t.format);
    // A pitch or linear size that disagrees with the format is a known writer's mistake.
    if (flags & (kFlagPitch | kFlagLinearSize)) {
        // Block formats are compared with the byte size of the whole top level, others with one
        // unpadded row: 32768 for DXT1 at 256 x 256, 15 for 24-bit pixels 5 wide. The field is
        // only compared; it plays no part in locating the pixels.
        const std::uint64_t expected = fi.blockBytes ? detail::levelBytes(t.format, width, height)
                                                     : (std::uint64_t(width) * fi.bitsPerPixel + 7) / 8;
        if (pitch != expected) {
            if (!options.ignorePitch)
                return err(ErrorCode::BadHeader,
                    "pitch or linear size " + std::to_string(pitch) + " should be "
                        + std::to_string(expected));
            t.tolerated.push_back("wrong pitch or linear size");
        }
    }

    // The palette lies between the headers and the pixels and is needed even in a header-only
    // parse, so a head cut off inside it is Truncated. Only the legacy header leads to P8, which
    // puts the pixels at 128 + 1024 = 1152.
    if (t.format == PixelFormat::P8) {
        if (data.size() < offset + 1024)
            return err(ErrorCode::Truncated, "truncated palette");
        std::memcpy(out.palette.data(), data.data() + offset, 1024);
        offset += 1024;
    }
    out.dataOffset = offset;

    // Bytes of one face's chain for a given level count, with overflow impossible:
    // each level is at most 16384^2 * 16 bytes * 2048 slices < 2^53.
    auto chainBytes = [&](std::uint32_t levels) {
        std::uint64_t total = 0;
        for (std::uint32_t l = 0; l < levels; ++l) {
            // Sides halve rounding down and stop at 1, and only a volume's depth shrinks along
            // with them. load() steps through the levels by the same rule, and the two must stay
            // in agreement.
            const std::uint32_t w = std::max(1u, width >> l), h = std::max(1u, height >> l);
            const std::uint32_t d = volume ? std::max(1u, depth >> l) : 1u;
            // Small block-compressed levels still cost a whole block: DXT1 at 8 x 8 takes 32 + 8 +
            // 8 + 8 = 56 bytes for its four levels.
            total += detail::levelBytes(t.format, w, h) * d;
        }
        return total;
    };
    std::uint64_t need = chainBytes(mips) * faces;
    // This is the size the headers claim, after any clamping of the mip count. It is not lowered
    // when missing levels are tolerated below.
    out.declaredBytes = offset + need;
    // Has to return before the comparison with data.size(), since the caller may have passed only
    // the start of the file.
    if (headerOnly) {
        t.mipCount = mips;
        return out;
    }
    // Cannot wrap below zero: the checks on the header, the DX10 part and the palette have each
    // shown that data reaches offset. Surplus bytes after the images are ignored.
    const std::uint64_t available = data.size() - offset;
    if (need > available) {
        // Keep the levels that every face has complete, if the top level is there.
        std::uint32_t have = mips;
        // Drops levels from the small end until the rest fits. For the 56-byte DXT1 chain of 8 x 8
        // with 45 bytes present, 56 and 48 are too many and 40 fits, so two levels stay. Reaching
        // 0 means even the top level is incomplete.
        while (have > 0 && chainBytes(have) * faces > available)
            --have;
        if (!options.acceptMissingMips || have == 0 || faces > 1 || volume)
            return err(ErrorCode::Truncated,
                "truncated data: the images need " + std::to_string(need) + " bytes, the file has "
                    + std::to_string(available));
        // A cube map or volume written short is not a known writer's habit, so only plain
        // textures get this tolerance.
        t.tolerated.push_back("missing mip levels");
        mips = have;
    }
    t.mipCount = mips;
    return out;
}

} // namespace

namespace detail {

// One table for both directions: fromMasks() finds a format by its masks, maskLayoutOf() the masks
// by format. Rows marked None exist only for the second. Formats of 64 bits and more, signed,
// float, palette and block formats have no row.
std::span<const MaskLayout> maskLayouts()
{
    using enum LegacyMasks;
    // Static storage is required, as the returned span and the pointers from maskLayoutOf() refer
    // to this array after the call.
    static constexpr MaskLayout kLayouts[] = {
        { PixelFormat::A8R8G8B8, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, false, Rgb },
        { PixelFormat::X8R8G8B8, 32, 0xFF0000, 0xFF00, 0xFF, 0, false, Rgb },
        { PixelFormat::A8B8G8R8, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, false, Rgb },
        { PixelFormat::X8B8G8R8, 32, 0xFF, 0xFF00, 0xFF0000, 0, false, Rgb },
        { PixelFormat::R8G8B8, 24, 0xFF0000, 0xFF00, 0xFF, 0, false, Rgb },
        { PixelFormat::R5G6B5, 16, 0xF800, 0x7E0, 0x1F, 0, false, Rgb },
        { PixelFormat::A1R5G5B5, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, false, Rgb },
        { PixelFormat::X1R5G5B5, 16, 0x7C00, 0x3E0, 0x1F, 0, false, Rgb },
        { PixelFormat::A4R4G4B4, 16, 0xF00, 0xF0, 0xF, 0xF000, false, Rgb },
        { PixelFormat::X4R4G4B4, 16, 0xF00, 0xF0, 0xF, 0, false, Rgb },
        { PixelFormat::R3G3B2, 8, 0xE0, 0x1C, 0x3, 0, false, Rgb },
        { PixelFormat::A8R3G3B2, 16, 0xE0, 0x1C, 0x3, 0xFF00, false, Rgb },
        { PixelFormat::A2R10G10B10, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000, false, Rgb },
        { PixelFormat::A2B10G10R10, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000, false, Rgb },
        { PixelFormat::G16R16, 32, 0xFFFF, 0xFFFF0000, 0, 0, false, Rgb },
        // Some writers mark gray layouts as RGB with only a red mask.
        { PixelFormat::L8, 8, 0xFF, 0, 0, 0, true, RgbOrLuminance },
        { PixelFormat::A8L8, 16, 0xFF, 0, 0, 0xFF00, true, RgbOrLuminance },
        { PixelFormat::A4L4, 8, 0xF, 0, 0, 0xF0, true, Luminance },
        { PixelFormat::L16, 16, 0xFFFF, 0, 0, 0, true, RgbOrLuminance },
        // The alpha-only header is told by its flags (see fromMasks).
        { PixelFormat::A8, 8, 0, 0, 0, 0xFF, false, None },
        // Named by the DX10 extension only.
        { PixelFormat::B8G8R8A8_SRGB, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000, false, None },
        { PixelFormat::B8G8R8X8_SRGB, 32, 0xFF0000, 0xFF00, 0xFF, 0, false, None },
        { PixelFormat::R8G8B8A8_SRGB, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000, false, None },
        { PixelFormat::R8, 8, 0xFF, 0, 0, 0, false, None },
        { PixelFormat::R8G8, 16, 0xFF, 0xFF00, 0, 0, false, None },
        { PixelFormat::R16, 16, 0xFFFF, 0, 0, 0, false, None },
    };
    return kLayouts;
}

// Gives nullptr for a format without a row, so callers must test the result.
const MaskLayout* maskLayoutOf(PixelFormat format)
{
    for (const MaskLayout& m : maskLayouts())
        if (m.format == format)
            return &m;
    return nullptr;
}

const FormatInfo& info(PixelFormat format)
{
    const auto i = static_cast<std::size_t>(format);
    // The enum value is the index into kFormats. This checks only the number of rows, so a new
    // format's row must also stand at the same position as its enum value.
    static_assert(static_cast<std::size_t>(PixelFormat::BC7_SRGB) + 1 == std::size(kFormats));
    // A value outside the enum gets the Unknown row, whose sizes are 0.
    return i < std::size(kFormats) ? kFormats[i] : kFormats[0];
}

std::uint64_t levelBytes(PixelFormat format, std::uint32_t width, std::uint32_t height)
{
    const FormatInfo& fi = info(format);
    // Sides are rounded up to whole 4x4 blocks: DXT5 at 5 x 5 is 2 * 2 blocks of 16 bytes, 64 in
    // all.
    if (fi.blockBytes)
        return std::uint64_t((std::max(1u, width) + 3) / 4) * ((std::max(1u, height) + 3) / 4)
            * fi.blockBytes;
    // The row is rounded up to whole bytes before the multiplication by height, because each row
    // starts on a byte of its own.
    return (std::uint64_t(width) * fi.bitsPerPixel + 7) / 8 * height;
}

Result<Layout> parseLayout(std::span<const std::uint8_t> data, const ReadOptions& options)
{
    // Callers expect errors as values, so a ParseError thrown during parsing is turned into a
    // Truncated error here.
    try {
        return parse(data, options);
    } catch (const ParseError& e) {
        return Error { ErrorCode::Truncated, e.what() };
    }
}

} // namespace detail

std::string_view formatName(PixelFormat format)
{
    return detail::info(format).name;
}

// sRGB variants and the premultiplied DXT2 and DXT4 are formats of their own and give false.
bool isDecisionFormat(PixelFormat format)
{
    switch (format) {
    case PixelFormat::A8R8G8B8:
    case PixelFormat::X8R8G8B8:
    case PixelFormat::R8G8B8:
    case PixelFormat::X1R5G5B5:
    case PixelFormat::R5G6B5:
    case PixelFormat::DXT1:
    case PixelFormat::DXT3:
    case PixelFormat::DXT5:
        return true;
    default:
        return false;
    }
}

bool canConvert(PixelFormat format)
{
    // Written as exclusions, so a format added to the enum counts as convertible until it is named
    // here.
    return format != PixelFormat::Unknown && format != PixelFormat::BC6H_UF16
        && format != PixelFormat::BC6H_SF16;
}

bool hasAlpha(PixelFormat format)
{
    // Comes from the table, not the pixels: DXT1 gives false even though its blocks can encode
    // transparent pixels.
    return detail::info(format).alpha;
}

std::string_view detectFormat(std::span<const std::uint8_t> data)
{
    auto starts = [&](std::string_view magic) {
        // The length test comes first so that short input is never read past its end. The magic's
        // length stops at a zero byte, so a magic containing one could not be passed as a plain
        // literal.
        return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
    };
    if (starts("DDS "))
        return "dds";
    if (starts("\x89PNG\r\n\x1a\n"))
        return "png";
    if (starts("\xFF\xD8\xFF"))
        return "jpg";
    if (starts("GIF87a") || starts("GIF89a"))
        return "gif";
    // Two letters are weak evidence, so the data must also have room for the 14-byte file header
    // and the smallest, 12-byte, info header.
    if (starts("BM") && data.size() >= 26)
        return "bmp";
    return "";
}

Result<std::uint64_t> declaredFileSize(std::span<const std::uint8_t> head, const ReadOptions& options)
{
    try {
        // Calls parse() directly because parseLayout() has no header-only mode, hence the separate
        // catch below.
        auto layout = parse(head, options, true);
        if (!layout)
            return layout.error();
        return layout.value().declaredBytes;
    } catch (const ParseError& e) {
        return Error { ErrorCode::Truncated, e.what() };
    }
}

Result<Texture> readInfo(std::span<const std::uint8_t> data, const ReadOptions& options)
{
    auto layout = detail::parseLayout(data, options);
    if (!layout)
        return layout.error();
    // The texture's image list is still empty here, since parse() fills in only the facts about
    // it.
    return std::move(layout.value().texture);
}

Result<Texture> load(std::span<const std::uint8_t> data, const ReadOptions& options)
{
    auto parsed = detail::parseLayout(data, options);
    if (!parsed)
        return parsed.error();
    detail::Layout& layout = parsed.value();
    // Only the texture is moved out; layout's data offset and palette are still used below.
    Texture t = std::move(layout.texture);
    const std::uint32_t faces = t.faceCount;
    // With missing levels there is only one face (parse() refuses the rest), so the
    // levels kept are read back to back.
    std::size_t pos = layout.dataOffset;
    // Copies the next image and advances pos, so the order of the calls must be the order in the
    // file. There is no bounds check: parse() has shown that the levels of all faces or slices fit
    // in data.
    auto take = [&](std::uint32_t level, std::uint32_t face, std::uint32_t w, std::uint32_t h) {
        Image img;
        img.width = w;
        img.height = h;
        img.format = t.format;
        img.level = level;
        img.face = face;
        const auto n = static_cast<std::size_t>(detail::levelBytes(t.format, w, h));
        img.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
            data.begin() + static_cast<std::ptrdiff_t>(pos + n));
        // Each image gets its own copy of the palette, so it can be converted apart from the
        // texture.
        if (t.format == PixelFormat::P8)
            img.palette.assign(layout.palette.begin(), layout.palette.end());
        pos += n;
        t.images.push_back(std::move(img));
    };
    // Volumes store all slices of a level together, and the slice number goes into Image::face.
    // With three levels, a 4 x 4 x 4 volume gives 4 + 2 + 1 = 7 images.
    if (t.isVolume) {
        for (std::uint32_t l = 0; l < t.mipCount; ++l) {
            const std::uint32_t w = std::max(1u, t.width >> l), h = std::max(1u, t.height >> l);
            const std::uint32_t d = std::max(1u, t.depth >> l);
            for (std::uint32_t s = 0; s < d; ++s)
                take(l, s, w, h);
        }
    } else {
        // Each face's whole chain comes before the next face, so level l of face f is images[f *
        // mipCount + l]. The face number runs on through an array: face 2 of the second cube is 8.
        for (std::uint32_t f = 0; f < faces; ++f)
            for (std::uint32_t l = 0; l < t.mipCount; ++l)
                take(l, f, std::max(1u, t.width >> l), std::max(1u, t.height >> l));
    }
    return t;
}

} // namespace qrvl::dds
