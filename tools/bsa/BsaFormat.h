#pragma once

// The layout constants of the "BSA\0" archives (versions 103, 104, 105) and the game's
// name hash, shared by the reader and the writer.

#include <cstdint>
#include <string>
#include <string_view>

namespace qrvl::bsa {

inline constexpr std::uint32_t kVersionOblivion = 103;
inline constexpr std::uint32_t kVersionSkyrim = 104;
inline constexpr std::uint32_t kVersionSkyrimSE = 105;
inline constexpr std::size_t kHeaderSize = 36;

// Archive flags (header).
enum ArchiveFlag : std::uint32_t {
    kDirectoryNames = 0x1,
    kFileNames = 0x2,
    kCompressedByDefault = 0x4,
    kRetainDirectoryNames = 0x8,
    kRetainFileNames = 0x10,
    kRetainFileNameOffsets = 0x20,
    kXbox = 0x40,
    kRetainStringsDuringStartup = 0x80,
    kEmbeddedFileNames = 0x100, // 104 and 105 only; 103 uses the bit for something else
    kXMemCodec = 0x200,
};

// Content kinds (header file flags).
enum FileFlag : std::uint16_t {
    kMeshes = 0x1,
    kTextures = 0x2,
    kMenus = 0x4,
    kSounds = 0x8,
    kVoices = 0x10,
    kShaders = 0x20,
    kTrees = 0x40,
    kFonts = 0x80,
    kMisc = 0x100,
};

// File record size field: the low 30 bits are the stored size; bit 30 inverts the
// archive's default compression for that one file.
inline constexpr std::uint32_t kSizeMask = 0x3FFFFFFFu;
inline constexpr std::uint32_t kCompressionToggle = 0x40000000u;

// The game cannot use archives past 2 GiB: offsets are read as signed 32-bit values.
inline constexpr std::uint64_t kMaxArchiveSize = std::uint64_t{1} << 31;

inline bool hasEmbeddedNames(std::uint32_t version, std::uint32_t flags)
{
    return version != kVersionOblivion && (flags & kEmbeddedFileNames) != 0;
}

// A name as the archive stores and hashes it: ASCII letters in lower case, "/" turned
// into "\", no separator at either end.
std::string normalizeName(std::string_view name);

// The game's 64-bit name hashes. Both normalize their argument first.
std::uint64_t hashFolderName(std::string_view folder);
std::uint64_t hashFileName(std::string_view fileName);

} // namespace qrvl::bsa
