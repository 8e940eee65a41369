#pragma once

// The packer's script: a list of lines that start an archive, set its options, add a
// folder and save the result, and the packing it asks for.
//
//   New Archive
//   Archive Version: 105                (optional; without it, the version of the archive
//                                        it replaces, 104 for a new one)
//   Compression Level: 9
//   Check: Compress Archive
//   Set File Group Root: Data\   (the folder archive paths are taken relative to)
//   Check: Retain File Names            (and the other Check lines)
//   Add Directory: Data
//   Save Archive: /path/to/Some.bsa

#include "BsaFormat.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace qrvl::bsa {

struct ScriptArchive {
    int compressionLevel = 9;
    std::uint32_t archiveFlags = kDirectoryNames | kFileNames;
    std::uint16_t fileFlags = 0;
    std::uint32_t version = 0; // 104 or 105; 0: as the archive it replaces
    std::string groupRoot;                  // as written, "Data\" for example
    std::vector<std::string> directories;   // Add Directory lines, as written
    std::string savePath;
};

struct ParsedScript {
    std::vector<ScriptArchive> archives; // one per Save Archive line
    std::vector<std::string> errors;     // "line N: ..." for every line not understood
};

ParsedScript parseScript(std::string_view text);

// True for files the game plays as sound: never compressed.
bool isSoundPath(std::string_view normalizedPath);

// Builds and saves one archive, paths taken relative to workFolder. Safe replace: a
// temporary file beside the target, the first original kept as "<target>.bak", then a
// rename. Returns false with messages on err when the archive was not written; a
// warning alone goes to err and still returns true.
// maxSize is the game's limit; tests pass a smaller one.
bool packArchive(const ScriptArchive& archive, const std::filesystem::path& workFolder, std::ostream& err,
                 unsigned threads = 0, std::uint64_t maxSize = kMaxArchiveSize);

} // namespace qrvl::bsa
