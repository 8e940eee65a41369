#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qrvl::dds::test {

// An RGBA image read from a PNG (any colour type), or empty on failure.
struct Png {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};
Png readPng(const std::filesystem::path& path);

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);

inline std::filesystem::path ddsDir()
{
    return std::filesystem::path(QRVL_TESTDATA_DIR) / "dds";
}

// A legacy DDS header (128 bytes with the magic) that tests edit field by field.
struct Header {
    std::uint32_t flags = 0x1007, height = 4, width = 4, pitch = 0, depth = 0, mips = 0;
    std::uint32_t pfFlags = 0x41, fourCC = 0, bits = 32, r = 0xFF0000, g = 0xFF00, b = 0xFF, a = 0xFF000000;
    std::uint32_t caps = 0x1000, caps2 = 0;
    std::uint32_t size = 124, pfSize = 32;
};
std::vector<std::uint8_t> headerBytes(const Header& h);

// An A8R8G8B8 DDS of one level from R, G, B, A pixels.
std::vector<std::uint8_t> makeArgbDds(
    std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba);

// Test pictures, R, G, B, A: a smooth colour field with soft detail, and noise.
std::vector<std::uint8_t> smoothPicture(std::uint32_t width, std::uint32_t height, bool alpha);
std::vector<std::uint8_t> noisePicture(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, bool alphaOnly);

} // namespace qrvl::dds::test
