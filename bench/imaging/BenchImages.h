#pragma once

#include "imaging/Dds.h"

#include <string>
#include <vector>

namespace qrvl::bench {

struct BenchImage {
    std::string name;
    dds::RgbaImage image;
    bool alpha; // carries alpha worth measuring
};

// The benchmark's inputs, generated: photographic-like noise fields, a normal map,
// foliage cut-outs, an alpha gradient, sharp edges with text.
std::vector<BenchImage> makeBenchImages(bool quick);

dds::RgbaImage photoLike(std::uint32_t size, std::uint32_t seed);

} // namespace qrvl::bench
