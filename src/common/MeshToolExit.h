#pragma once

// How the mesh tool ended for its one mesh, as its exit code says. The tool sets it and
// the mesh worker reads it, so both take the numbers from here.

namespace qrvl {

enum class MeshToolExit : int {
    Optimized = 0,     // the mesh was optimized and replaced
    Error = 1,         // anything unforeseen; the mesh is as it was
    Usage = 2,         // the command line was not understood
    NothingToGain = 3, // left byte for byte: already as small as the tool makes it
    Damaged = 4,       // the mesh is damaged, or cannot be reproduced exactly
    CannotWrite = 5,   // read-only, no write access to it or its folder, or no room
    CannotRead = 6,    // missing, not a regular file, or no read access
    OtherGame = 7,     // a well-formed mesh of another game or version
    CheckFailed = 8,   // the optimized mesh did not draw the same, so it was not written
    Stopped = 143,     // asked to end (SIGTERM or SIGINT) before the mesh was replaced
};

} // namespace qrvl
