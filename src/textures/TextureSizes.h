#pragma once

// Small pieces of the texture re-encoder that need nothing else: the target table, the
// power-of-two snapping, file sizes, and the names and size texts of result rows.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "textures/TextureDecision.h"

namespace qrvl {

struct TargetInfo {
    TextureTarget target;
    std::string_view name; // shown in the result row
    std::uint32_t d3dFormat; // the Direct3D 9 format code of the target; for BC7 its DXGI format
};

inline constexpr std::array<TargetInfo, 4> kTextureTargets { {
    { TextureTarget::DXT1, "DXT1", 0x31545844u },
    { TextureTarget::DXT5, "DXT5", 0x35545844u },
    { TextureTarget::R5G6B5, "R5G6B5", 23u },
    { TextureTarget::BC7, "BC7", 98u },
} };

// The target's row of the table, or nullptr for TextureTarget::None.
const TargetInfo* FindTargetInfo(TextureTarget target);

inline constexpr std::array<std::int64_t, 13> kPowerOfTwoSizes { 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048,
    4096, 8192 };

// True when value and value - 1 share no bit; 0 and 1 count as powers of two.
bool IsPowerOfTwo(std::int64_t value);

// The greatest entry of kPowerOfTwoSizes not above value; values below 2 come back as they are.
std::int64_t SnapToPowerOfTwo(std::int64_t value);

// The name a texture's result row shows. With belowDataTextures (game-root mode, and every
// archive run) the part of fileName behind the first "/Data/textures/" (the letters in any
// case; the whole path when there is none); otherwise fileName without the folder text in
// front of it.
std::string TextureDisplayName(std::string_view fileName, bool belowDataTextures, std::string_view folderText);

} // namespace qrvl
