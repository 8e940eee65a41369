#pragma once

// What the NifSkope program does with one mesh: read it, optimize it, check the result
// against the original, and replace the file only when everything agreed and something
// was gained. The original is never touched on any error.

#include "NifFile.h"
#include "common/AtomicFile.h"
#include "common/GameEdition.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qrvl::nif {

enum class ToolStatus {
    Written, // optimized and replaced
    Unchanged, // nothing to gain; left byte for byte
    NotSkyrim, // a well-formed mesh of another game or version; left byte for byte
    Unreadable, // cannot be read (missing, not a regular file, no access)
    Damaged, // read, but damaged; left byte for byte
    CheckFailed, // not reproducible, or the optimized file did not draw the same; left byte for byte
    WriteFailed, // read-only, or the replace failed; the original is intact
    Stopped, // a stop was requested before the replace
    InternalError, // out of memory or a fault of ours; left byte for byte
};

struct ToolOutcome {
    ToolStatus status = ToolStatus::Unchanged;
    std::string message; // for the user, without the path
    std::size_t sizeBefore = 0;
    std::size_t sizeAfter = 0; // equals sizeBefore unless written
    std::vector<std::string> notes; // the optimizations applied
};

// The program's exit code for an outcome (common/MeshToolExit.h): each outcome its own,
// 0 only when the mesh was optimized and replaced.
int exitCode(ToolStatus status);

// Optimizes a file held in memory for the game it will be loaded by. out receives the new
// file when status is Written. For the Special Edition nothing it cannot draw is written:
// no strips, whatever the mesh's own format.
ToolOutcome optimizeBytes(const Bytes& in, Bytes& out, GameEdition game = GameEdition::OriginalEdition);

// What optimizeFile left in the file, for a caller that records it: set once the file
// was read. The content is the new file when it was written, else the one read; the read's
// status describes the file only when nothing was written.
struct FileLeft {
    bool known = false;
    Bytes content;
    bool written = false;
    ReadStatus read;
};

// Optimizes the file at path in place (temporary file beside it, then rename).
// stopRequested is polled between steps; the replace itself is never cut short.
ToolOutcome optimizeFile(const std::filesystem::path& path, const std::function<bool()>& stopRequested = {},
    GameEdition game = GameEdition::OriginalEdition, FileLeft* left = nullptr);

// SIGTERM and SIGINT only record a stop request once these are installed, and stay
// blocked while a file is being replaced so no temporary file is left behind.
void installStopHandlers();
bool stopRequested();

} // namespace qrvl::nif
