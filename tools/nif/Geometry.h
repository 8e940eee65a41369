#pragma once

// A shape's geometry in one layout-independent form: each vertex as one blob of its
// attributes in a fixed order, and a triangle list. The optimizer works on it and the
// self-check compares it, so both see the same thing whatever block holds the shape.

#include "NifFile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qrvl::nif {

// How far a normal, tangent or bitangent component may move and the vertex still draw the
// same: below the byte precision of special-edition normals (1/127.5).
inline constexpr float kNearTolerance = 1e-3f;

struct Mesh {
    std::size_t stride = 0;
    std::vector<std::uint8_t> vertices; // vertexCount() * stride bytes
    std::vector<std::uint32_t> indices; // three per triangle, in draw order and winding
    std::size_t colorOffset = 0; // where the vertex colour sits in a blob
    std::size_t colorSize = 0; // 0 when the shape has no colours
    // Float runs in a blob that may differ by kNearTolerance and still draw the same
    // (normals, tangents, bitangents); every other byte must be equal.
    struct FloatRun {
        std::size_t offset = 0;
        std::size_t count = 0;
    };
    std::vector<FloatRun> nearFloats;

    std::size_t vertexCount() const { return stride ? vertices.size() / stride : 0; }
    const std::uint8_t* vertex(std::size_t i) const { return vertices.data() + i * stride; }
    // Position of vertex i (the first 12 bytes of every blob are three floats).
    Vec3 position(std::size_t i) const;
    // Whether vertices i and j draw the same: every byte equal but the near floats, and
    // those within kNearTolerance.
    bool drawSame(std::size_t i, std::size_t j) const;
};

// Whether a special-edition vertex layout is one this library takes apart: the attributes
// in their fixed order, packed, matching the descriptor's offsets. colorOffset receives
// the byte offset of the colour when there is one.
bool packedLayout(const VertexDesc& desc, std::size_t& colorOffset);

// The skin partition that holds a skinned special-edition shape's vertices, when the
// shape, the partition and each of its parts agree on one layout we take apart.
SkinPartitionBlock* skinnedVertexHolder(NifFile& nif, std::size_t shapeBlock);
const SkinPartitionBlock* skinnedVertexHolder(const NifFile& nif, std::size_t shapeBlock);

// The shape blocks: NiTriShape, NiTriStrips, BSTriShape, BSDynamicTriShape.
bool isShape(const NifFile& nif, std::size_t block);

// The shape's geometry, or nothing when the shape is of a kind this library does not
// take apart (skinned special-edition shapes keep their vertices in the partition, for
// example) or its data is inconsistent (an index past the vertex count).
std::optional<Mesh> meshOf(const NifFile& nif, std::size_t shapeBlock);

// The shape's shader property, if it has one of the two kinds the library models.
const ShaderBlock* shaderOf(const NifFile& nif, std::size_t shapeBlock);
const AlphaBlock* alphaOf(const NifFile& nif, std::size_t shapeBlock);

// Whether the shader can read vertex colours: its vertex-colour or vertex-alpha flag, or a
// mode that may take other data from them (tree animation, vertex lighting, landscape and
// its LOD forms). Unknown shader: yes.
bool shaderReadsColors(const ShaderBlock* shader);

// Whether two meshes draw the same triangles, in any order: each triangle's corners
// equal up to the near floats, which may differ by kNearTolerance. Triangles with two
// corners at one position draw nothing and are left out; so are colours when ignored.
bool drawSameTriangles(const Mesh& a, const Mesh& b, bool withColors);

// The smallest-effort sphere around the positions: centre of the box, radius to the
// farthest vertex, rounded up so every vertex is inside in float arithmetic.
Bound boundOf(const Mesh& mesh);

// Compares what the game would draw and simulate in two versions of a file. Returns an
// empty string when they agree, else what differs.
std::string compareDrawn(const NifFile& before, const NifFile& after);

} // namespace qrvl::nif
