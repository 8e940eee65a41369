#pragma once

// Extracting every file of an archive below an output folder.

#include "BsaReader.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qrvl::bsa {

struct UnpackReport {
    std::size_t written = 0;
    std::vector<std::string> errors; // one line per file not written: "<path>: <reason>"
    bool refused = false; // the whole archive was refused and nothing was written
    bool ok() const { return errors.empty(); }
};

// Room kept free besides the files themselves: a block per file and a fixed margin.
inline constexpr std::uint64_t kBlockAllowance = 4096;
inline constexpr std::uint64_t kFreeSpaceMargin = 256ull * 1024 * 1024;

// Empty when the files would fit below outputFolder; else why the archive is refused: a
// record whose data lie outside the archive, or stated sizes that, with a margin, exceed
// the free space of outputFolder's file system.
std::string checkArchiveFits(const Archive& archive, const std::vector<const FileEntry*>& files,
    const std::filesystem::path& outputFolder);

// Writes every file of archive below outputFolder (created when missing) with the
// archive's folder layout, on `threads` threads (0: one per processor). A file whose
// name would leave the output folder is refused; a file that cannot be decoded is
// reported and removed again, and the others are still written. Nothing is ever
// written outside outputFolder: the folders are walked without following links and every
// file is created anew (a name already there is removed first, never written through).
// An archive that fails checkArchiveFits is refused before anything is written. With
// allOrNothing, a failure of any file removes everything this call wrote (files, and the
// folders it created when they are empty again).
UnpackReport unpackArchive(const Archive& archive, const std::filesystem::path& outputFolder, unsigned threads = 0,
    bool allOrNothing = false);

} // namespace qrvl::bsa
