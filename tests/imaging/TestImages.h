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

inline std::filesystem::path ddsDir() { return std::filesystem::path(QRVL_TESTDATA_DIR) / "dds"; }

} // namespace qrvl::dds::test
