#pragma once

// The texture worker: one call per DDS file of a run. It skips excluded and unchanged
// files, loads and classifies the texture, re-encodes it when the decision table names a
// target, and records the digest of the file as it then stands.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "imaging/Dds.h"
#include "run/Workers.h"
#include "textures/TextureDevice.h"
#include "textures/TextureDecision.h"

namespace qrvl {

// The A8R8G8B8 fully-opaque test over an image's pixels (B, G, R, A per pixel). Images in
// any other format are not opaque by this test.
bool IsFullyOpaque(const dds::Image& image);

// The worker proper, as the dispatcher calls it. Errors (an unreadable file, a damaged
// texture) leave it as exceptions; the dispatcher absorbs them, and the file then gets
// neither a row nor a digest.
void OptimizeTexture(const WorkerJob& job);

// Rewrites fileName in target's format with power-of-two sides and a full mip chain,
// adds its size before and after to the run totals, and appends a row when the size
// changed. A file that cannot be rewritten (read-only, unreadable, no room) keeps its
// content exactly and so gets no row. width and height are the top level's as loaded;
// sourceFormat the library's name of its format before. When the run keeps originals,
// the original goes to them (under hashKey, with digestBefore) just before the replace;
// if it cannot be kept the file is left alone, named as failed, and false comes back.
// A preview writes nothing: the row and the totals carry the size encoded in memory.
bool ReencodeTexture(const RunContext& run, TextureTarget target, const std::string& fileName, std::int64_t width,
    std::int64_t height, std::string_view sourceFormat, GridId grid, const std::string& hashKey = {},
    const std::string& digestBefore = {});

// The name of a file in its texture row, by the run's folder mode and kind.
std::string TextureDisplayName(const RunContext& run, std::string_view fileName);

// The WorkerFn the dispatcher's Workers::OptimizeTexture takes.
inline WorkerFn TextureWorker() { return [](const WorkerJob& job) { OptimizeTexture(job); }; }

} // namespace qrvl
