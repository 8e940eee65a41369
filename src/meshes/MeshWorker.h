#pragma once

// The mesh worker: one call per NIF file of a run. We do not rewrite meshes ourselves; the
// mesh tool below the program folder does: one long-lived process per worker thread that
// takes the meshes one by one, each with its own time limit and outcome. The worker skips excluded
// and unchanged meshes, runs the tool on the others, counts their sizes, adds a row when
// the size changed and records the digest of the file as the tool left it.

#include <chrono>
#include <string>
#include <string_view>

#include "work/Workers.h"

namespace qrvl {

// Where the mesh tool lives below the program folder, and the word that makes it optimize
// the one file named after it.
inline constexpr std::string_view kMeshToolPath = "tools/nifskope/NifSkope";
inline constexpr std::string_view kMeshToolCommand = "qrvl_thread";

// The longest one mesh may take; past it the tool is asked to end, and killed when it has
// not ended after the grace.
inline constexpr std::chrono::milliseconds kMeshToolTimeLimit { 600000 };
inline constexpr std::chrono::milliseconds kMeshToolCloseGrace { 15 };

struct MeshToolLimits {
    std::chrono::milliseconds timeLimit = kMeshToolTimeLimit;
    std::chrono::milliseconds closeGrace = kMeshToolCloseGrace;
    // One long-lived tool per worker thread fed paths on its input ("--batch"); false:
    // one tool per mesh with the path on its command line.
    bool batch = true;
};

// The worker proper. It never throws for one file's trouble: a mesh that cannot be read or
// whose digest cannot be recorded is named through RunResults::AddFailedFile, and a tool
// that cannot be started is told once per run through RunResults::AddRunNotice; neither
// records a digest, so the next run tries the mesh again.
void OptimizeMesh(const WorkerJob& job, const MeshToolLimits& limits = {});

// The name of a mesh in its row: below "Data/meshes/" in game-root mode and in archive
// runs, else relative to the chosen folder.
std::string MeshDisplayName(const RunContext& run, std::string_view fileName);

// The text told once per run when the tool would not start; translated.
std::string MeshToolNotStartedNotice(std::string_view toolPath);

// The WorkerFn the dispatcher's Workers::OptimizeMesh takes.
inline WorkerFn MeshWorker(MeshToolLimits limits = {})
{
    return [limits](const WorkerJob& job) { OptimizeMesh(job, limits); };
}

} // namespace qrvl
