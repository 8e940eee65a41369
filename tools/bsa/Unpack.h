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
    bool ok() const { return errors.empty(); }
};

// Writes every file of archive below outputFolder (created when missing) with the
// archive's folder layout, on `threads` threads (0: one per processor). A file whose
// name would leave the output folder is refused; a file that cannot be decoded is
// reported and removed again, and the others are still written. Nothing is ever
// written outside outputFolder: the folders are walked without following links.
UnpackReport unpackArchive(const Archive& archive, const std::filesystem::path& outputFolder, unsigned threads = 0);

} // namespace qrvl::bsa
