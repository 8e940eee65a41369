/*
 * Builds DDS files as byte strings: makeDds turns a TextureDesc into a header and generated
 * pixels, and withDeclaredSize can then alter the header of such a string. writeFile and readFile
 * move the bytes to and from disk. The same description gives the same bytes each time, so tests
 * can compare a file with its original byte for byte.
 */
#pragma once

// Small DDS files written by hand for the texture tests: every layout the decision looks
// at, with a chosen alpha, and cube maps and volumes.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qrvl::testing_dds {

enum class Layout { A8R8G8B8, X8R8G8B8, R8G8B8, X1R5G5B5, R5G6B5, A1R5G5B5, DXT1, DXT3, DXT5 };

// Cube writes six faces and Volume four slices. Both repeat the same picture in each image.
enum class Shape { Plain, Cube, Volume };

struct TextureDesc {
    Layout layout = Layout::A8R8G8B8;
    std::uint32_t width = 8;
    std::uint32_t height = 8;
    // The alpha of one pixel (or of the whole first block for DXT3/DXT5); every other
    // pixel is opaque. 255 gives a fully opaque texture.
    std::uint8_t alpha = 255;
    Shape shape = Shape::Plain;
};

// Writes the low byte first, as DDS stores its numbers: 124 becomes 7C 00 00 00.
inline void put32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xFF));
}

// The first character lands in the lowest byte, so put32 writes the four characters in reading
// order.
inline std::uint32_t fourCC(const char* s) { return std::uint32_t(s[0]) | std::uint32_t(s[1]) << 8 | std::uint32_t(s[2]) << 16 | std::uint32_t(s[3]) << 24; }

// The top level only (plus faces or slices); enough for every reader.
inline std::string makeDds(const TextureDesc& desc)
{
    struct Format {
        std::uint32_t flags, fourcc, bits, r, g, b, a;
        std::uint32_t blockBytes; // 0 for uncompressed
    };
    Format f {};
    // In the flags, 0x40 says the colour masks count, 0x1 adds a valid alpha mask, and 0x4 says
    // the four-character code names a compressed format, which is why those rows leave bits and
    // masks at 0.
    switch (desc.layout) {
    case Layout::A8R8G8B8: f = { 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, 0 }; break;
    case Layout::X8R8G8B8: f = { 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, 0 }; break;
    case Layout::R8G8B8: f = { 0x40, 0, 24, 0xFF0000, 0xFF00, 0xFF, 0, 0 }; break;
    case Layout::X1R5G5B5: f = { 0x40, 0, 16, 0x7C00, 0x3E0, 0x1F, 0, 0 }; break;
    case Layout::R5G6B5: f = { 0x40, 0, 16, 0xF800, 0x7E0, 0x1F, 0, 0 }; break;
    case Layout::A1R5G5B5: f = { 0x41, 0, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, 0 }; break;
    case Layout::DXT1: f = { 0x4, fourCC("DXT1"), 0, 0, 0, 0, 0, 8 }; break;
    case Layout::DXT3: f = { 0x4, fourCC("DXT3"), 0, 0, 0, 0, 0, 16 }; break;
    case Layout::DXT5: f = { 0x4, fourCC("DXT5"), 0, 0, 0, 0, 0, 16 }; break;
    }
    const std::uint32_t faces = desc.shape == Shape::Cube ? 6 : 1;
    const std::uint32_t depth = desc.shape == Shape::Volume ? 4 : 1;

    std::string out = "DDS ";
    // Size of the header that follows the four magic bytes, so pixel data starts at byte 128.
    put32(out, 124);
    // Says that caps, height, width and pixel format are filled in. A volume also sets the flag
    // for its depth field.
    put32(out, 0x1 | 0x2 | 0x4 | 0x1000 | (desc.shape == Shape::Volume ? 0x800000 : 0));
    put32(out, desc.height);
    put32(out, desc.width);
    put32(out, 0); // pitch: D3DX leaves it 0 too
    put32(out, depth);
    put32(out, 1); // mip count
    for (int i = 0; i < 11; ++i)
        put32(out, 0);
    // Size of the pixel format block, which runs from this field through the alpha mask.
    put32(out, 32);
    put32(out, f.flags);
    put32(out, f.fourcc);
    put32(out, f.bits);
    put32(out, f.r);
    put32(out, f.g);
    put32(out, f.b);
    put32(out, f.a);
    put32(out, 0x1000 | (desc.shape != Shape::Plain ? 0x8 : 0));
    // 0xFE00 marks a cube map with all six faces present, and 0x200000 marks a volume.
    put32(out, desc.shape == Shape::Cube ? 0xFE00 : desc.shape == Shape::Volume ? 0x200000 : 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);

    for (std::uint32_t image = 0; image < faces * depth; ++image) {
        if (f.blockBytes) {
            // Rounds up to whole 4x4 blocks: 8x8 gives 2 * 2 = 4 blocks, and a width of 6 still
            // needs 2 across.
            const std::uint32_t blocks = ((desc.width + 3) / 4) * ((desc.height + 3) / 4);
            for (std::uint32_t b = 0; b < blocks; ++b) {
                const std::uint8_t a = (b == 0) ? desc.alpha : 255;
                // DXT3 keeps 4 bits of alpha per pixel, so the high half is doubled into both
                // nibbles: 0x80 becomes 0x88 for two pixels, while 9 becomes 0.
                if (desc.layout == Layout::DXT3)
                    out.append(8, char(a == 255 ? 0xFF : (a >> 4) * 0x11));
                else if (desc.layout == Layout::DXT5) {
                    // Both DXT5 alpha endpoints are equal and all indices are 0, so the 16 pixels
                    // of the block share the value a.
                    out.push_back(char(a));
                    out.push_back(char(a));
                    out.append(6, '\0');
                }
                // Colour block: a red and a blue endpoint, c0 > c1 (four-colour mode).
                const std::uint16_t c0 = 0xF800, c1 = std::uint16_t(0x001F + (b % 7) * 0x40);
                out.push_back(char(c0 & 0xFF));
                out.push_back(char(c0 >> 8));
                out.push_back(char(c1 & 0xFF));
                out.push_back(char(c1 >> 8));
                // 0xE4 picks colours 0, 1, 2, 3 across a row. The XOR with the block number makes
                // blocks differ.
                put32(out, 0xE4E4E4E4u ^ b);
            }
        } else {
            const std::uint32_t bytes = f.bits / 8;
            for (std::uint32_t y = 0; y < desc.height; ++y)
                for (std::uint32_t x = 0; x < desc.width; ++x) {
                    // The single pixel that carries desc.alpha: (4, 4) in an 8x8 image, repeated
                    // in each face or slice.
                    const bool marked = x == desc.width / 2 && y == desc.height / 2;
                    std::uint32_t v = 0;
                    const std::uint8_t r = std::uint8_t(x * 255 / desc.width), g = std::uint8_t(y * 255 / desc.height), b = 90;
                    switch (desc.layout) {
                    case Layout::A8R8G8B8: v = std::uint32_t(marked ? desc.alpha : 255) << 24 | r << 16 | g << 8 | b; break;
                    // The spare top byte is filled too, with 0 outside the marked pixel, although
                    // the header's alpha mask of 0 says it means nothing.
                    case Layout::X8R8G8B8: v = std::uint32_t(marked ? desc.alpha : 0) << 24 | r << 16 | g << 8 | b; break;
                    case Layout::R8G8B8: v = std::uint32_t(r) << 16 | g << 8 | b; break;
                    case Layout::X1R5G5B5: v = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3); break;
                    case Layout::R5G6B5: v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3); break;
                    // One bit of alpha: 127 and below clears it in the marked pixel, 128 and above
                    // leaves it set.
                    case Layout::A1R5G5B5: v = (marked && desc.alpha < 128 ? 0 : 0x8000) | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3); break;
                    default: break;
                    }
                    // Low byte first and no padding between rows, so a 24-bit pixel is stored as
                    // blue, green, red.
                    for (std::uint32_t i = 0; i < bytes; ++i)
                        out.push_back(char((v >> (8 * i)) & 0xFF));
                }
        }
    }
    return out;
}

// A DDS whose header claims another size than its pixels have (a damaged or hostile file).
inline std::string withDeclaredSize(std::string dds, std::uint32_t width, std::uint32_t height)
{
    // Height sits at byte 12 (magic, header size and flags take 4 bytes each) and width at 16, so
    // the string must hold at least 20 bytes.
    for (int i = 0; i < 4; ++i) {
        dds[12 + i] = char((height >> (8 * i)) & 0xFF);
        dds[16 + i] = char((width >> (8 * i)) & 0xFF);
    }
    return dds;
}

// Replaces existing contents. The unnamed stream closes at the end of its statement, so the data
// has been handed to the system on return.
inline void writeFile(const std::filesystem::path& path, const std::string& data)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Gives an empty string when the file can't be opened.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace qrvl::testing_dds
