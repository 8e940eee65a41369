#pragma once

// Which format a texture is re-encoded to, from its pixel format, whether its alpha
// carries anything, and the name of its path. Pure functions: the worker gathers the
// facts and hands the trace lines on to the debug trace.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace qrvl {

// The codes are the ones the re-encoder and the result rows use.
enum class TextureTarget : int { None = 0, DXT1 = 1, DXT5 = 5, BC7 = 7, R5G6B5 = 565 };

// Receives the decision's trace lines, in order. May be empty (no tracing).
using TextureTrace = std::function<void(std::string_view line)>;

// "*_msn.dds": model-space normal maps. Writes "Forced R5G6B5" when it holds.
bool IsForcedR5G6B5(std::string_view path, const TextureTrace& trace = {});

// "*\effects\*" but not "*\effects\*_g.dds", or "*\sky\*". Writes "Forced DXT5" when it holds.
bool IsForcedDXT5(std::string_view path, const TextureTrace& trace = {});

// True when every pixel's fourth byte (alpha of A8R8G8B8) is 255, or there are none.
// Stops at the first pixel that is not.
bool IsFullyOpaque(const std::uint8_t* pixels, std::size_t pixelCount);

// The decision table. format is the library's name of the top level's pixel format as
// loaded ("" when the load gave no image); opaque is the fully-opaque test of the
// A8R8G8B8 conversion (false when the texture was converted to R8G8B8); msnOption is the
// "convert model space normals" choice. Trace lines come from the name tests consulted.
TextureTarget DecideTextureTarget(std::string_view format, bool opaque, std::string_view path, bool msnOption,
    const TextureTrace& trace = {});

// The Special Edition's table, when it may write BC7 (bc7: the run is for that edition and
// the UseBC7 setting is on; off, this is the table above). The rows that give DXT5 give
// BC7, at the same size and with far less loss; uncompressed tangent-space normal maps
// ("*_n.dds") go to BC7 instead of DXT1, which ruins normals; a BC7 texture short of mip
// levels (missingMips) gets BC7 again, its chain completed. Every other row stays.
TextureTarget DecideTextureTarget(std::string_view format, bool opaque, std::string_view path, bool msnOption,
    bool bc7, bool missingMips, const TextureTrace& trace = {});

} // namespace qrvl
