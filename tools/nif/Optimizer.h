#pragma once

// Lossless mesh optimizations. Each keeps the block count, the block order and every
// reference, and changes only what cannot change what the game draws or simulates:
//
// - degenerate triangles (a repeated index) go; vertices no triangle uses go; vertices
//   that draw the same are merged into the first of them: equal in position, uv, colour
//   and skin data, normals and tangents within kNearTolerance (LOD shapes keep their
//   triangles' count and order);
// - vertex colours go when the shader cannot read them (see shaderReadsColors); the
//   shape's own "has colours" flag is cleared;
// - triangles and vertices are reordered for the vertex cache when that helps, except
//   where draw order shows (alpha blending, decals, effect shaders, a face drawn twice
//   over the same positions);
// - original-edition triangle lists become strips when that is smaller;
// - bounds are recomputed when vertices were dropped.
//
// Vertices are dropped, merged or moved, and triangles changed, only in unskinned shapes
// without a controller or extra data, in files without a block that refers to vertices
// by index (morphs, mesh emitters, additional geometry data); elsewhere only unread
// colours go, which keeps every vertex where it is (for skinned special-edition shapes in
// the skin partition's vertex buffer). Never touched: head-part (dynamic) shapes, strips,
// and shapes whose data block is shared or carries additional data.

#include "NifFile.h"

#include <string>
#include <vector>

namespace qrvl::nif {

struct OptimizeOptions {
    bool weld = true; // degenerate triangles, unused and identical vertices
    bool dropColors = true; // vertex colours the shader never reads
    bool vertexCache = true; // cache reorder with meshoptimizer
    bool strips = true; // original edition only, and only when smaller
};

struct OptimizeReport {
    std::vector<std::string> notes; // one line per change, naming the block
    bool changed = false;
};

OptimizeReport optimize(NifFile& nif, const OptimizeOptions& options = {});

} // namespace qrvl::nif
