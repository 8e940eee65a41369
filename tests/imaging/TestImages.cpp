/*
 * Helpers that build and judge image data for the DDS tests. Raw pixels are R, G, B, A bytes
 * throughout, and the swap to the file's B, G, R, A order happens only when a DDS is assembled.
 * Headers are written field by field, so tests can produce invalid files as easily as valid ones.
 * The pictures depend only on their arguments, which makes results repeatable.
 */
#include "TestImages.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <png.h>

namespace qrvl::dds::test {

// An unreadable file gives an empty picture of size 0 x 0, not an error, and callers test for
// that.
Png readPng(const std::filesystem::path& path)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    Png out;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return out;
    // Must be set after the begin call, which fills in the file's own format, and before the
    // buffer size is computed from it.
    image.format = PNG_FORMAT_RGBA;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
        return {};
    return out;
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

static void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}

// Writes 4 bytes of magic, 7 fields, 11 reserved words and 13 more words: 4 + 28 + 44 + 52 = 128.
// Height precedes width in the format.
std::vector<std::uint8_t> headerBytes(const Header& h)
{
    std::vector<std::uint8_t> out = { 'D', 'D', 'S', ' ' };
    for (std::uint32_t v : { h.size, h.flags, h.height, h.width, h.pitch, h.depth, h.mips })
        put32(out, v);
    for (int i = 0; i < 11; ++i)
        put32(out, 0);
    for (std::uint32_t v :
        { h.pfSize, h.pfFlags, h.fourCC, h.bits, h.r, h.g, h.b, h.a, h.caps, h.caps2, 0u, 0u, 0u })
        put32(out, v);
    return out;
}

// The pixel vector must hold width x height x 4 bytes, since its length is not checked.
std::vector<std::uint8_t> makeArgbDds(
    std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba)
{
    Header h;
    h.width = width;
    h.height = height;
    auto out = headerBytes(h);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        out.push_back(rgba[i + 2]);
        out.push_back(rgba[i + 1]);
        out.push_back(rgba[i]);
        out.push_back(rgba[i + 3]);
    }
    return out;
}

std::vector<std::uint8_t> smoothPicture(std::uint32_t width, std::uint32_t height, bool alpha)
{
    std::vector<std::uint8_t> px(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Features about 30 pixels wide whatever the size, like a real texture's.
            const double u = double(x) / 30.0, v = double(y) / 30.0;
            std::uint8_t* p = &px[(std::size_t(y) * width + x) * 4];
            // The waves stay between 0.5 and 254.5, so the conversion to a byte cannot overflow.
            p[0] = std::uint8_t(127.5 + 127 * std::sin(6.0 * u + 2.0 * v));
            p[1] = std::uint8_t(127.5 + 127 * std::sin(4.0 * v - 3.0 * u + 1.0));
            p[2] = std::uint8_t(127.5 + 127 * std::cos(5.0 * (u + v)));
            p[3] = alpha ? std::uint8_t(255.0 * x / width) : 255;
        }
    }
    return px;
}

std::vector<std::uint8_t> noisePicture(std::uint32_t width, std::uint32_t height, std::uint32_t seed)
{
    std::vector<std::uint8_t> px(std::size_t(width) * height * 4);
    // The added 1 keeps seed 0 from giving a zero state, in which the shifts would yield zeros
    // forever.
    std::uint32_t s = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < px.size(); ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        px[i] = (i % 4 == 3) ? 255 : std::uint8_t(s >> 24);
    }
    return px;
}

// Compares either the colour bytes or the alpha bytes, never both. Equal data returns 99, which
// also avoids dividing by zero; a difference of 1 everywhere gives about 48 dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, bool alphaOnly)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if ((i % 4 == 3) != alphaOnly)
            continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    if (sum == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

} // namespace qrvl::dds::test
