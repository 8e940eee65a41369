#pragma once

// A Skyrim NIF file (Gamebryo 20.2.0.7, user version 12, BS version 83 or 100) held in
// memory. The blocks the mesh optimizations touch are parsed into fields; every other
// block is kept as its exact bytes, which the block size table makes possible. Writing
// an unchanged file gives back the same bytes.
//
// Reading is strict: every count is checked against what is left, every modelled block
// must end exactly where the size table says, and anything else than the two Skyrim
// editions is refused with UnsupportedFile.

#include "common/ByteReader.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qrvl::nif {

inline constexpr std::uint32_t kNifVersion = 0x14020007; // 20.2.0.7
inline constexpr std::uint32_t kUserVersion = 12;
inline constexpr std::uint32_t kBsOriginal = 83;
inline constexpr std::uint32_t kBsSpecial = 100;

// A well-formed file of a game or version this library does not handle (not damage).
class UnsupportedFile : public ParseError {
public:
    using ParseError::ParseError;
};

using Bytes = std::string; // raw file bytes; std::string so the put* helpers append to it

struct Vec3 {
    float x = 0, y = 0, z = 0;
    bool operator==(const Vec3&) const = default;
};

struct Bound {
    Vec3 center;
    float radius = 0;
    bool operator==(const Bound&) const = default;
};

// NiObjectNET: name, extra data list, controller.
struct ObjectNet {
    std::uint32_t name = 0xFFFFFFFF;
    std::vector<std::int32_t> extraData;
    std::int32_t controller = -1;
};

// NiAVObject as Skyrim writes it (no property list; shader and alpha live on the shape).
struct AvObject : ObjectNet {
    std::uint32_t flags = 0;
    Vec3 translation;
    std::array<float, 9> rotation {};
    float scale = 1;
    std::int32_t collision = -1;
};

// NiNode and the node types that only add fields after it (kept as bytes in tail).
struct NodeBlock {
    AvObject av;
    std::vector<std::int32_t> children;
    std::vector<std::int32_t> effects;
    Bytes tail;
};

// NiTriShape and NiTriStrips: identical layouts, the data block decides the primitive.
struct GeometryBlock {
    AvObject av;
    std::int32_t data = -1;
    std::int32_t skin = -1;
    std::vector<std::uint32_t> materialNames;
    std::vector<std::uint32_t> materialExtra;
    std::int32_t activeMaterial = -1;
    std::uint8_t materialDirty = 0;
    std::int32_t shaderProperty = -1;
    std::int32_t alphaProperty = -1;
    // BSLODTriShape: how many of the first triangles each of the three levels draws.
    std::optional<std::array<std::uint32_t, 3>> lodSizes;
};

// NiGeometryData as Skyrim writes it.
struct GeometryData {
    std::int32_t groupId = 0;
    std::uint8_t keepFlags = 0;
    std::uint8_t compressFlags = 0;
    std::uint16_t bsDataFlags = 0; // bit 0: one UV set; bit 12: tangents present
    std::uint32_t materialCrc = 0;
    std::uint8_t hasVertices = 1, hasNormals = 0, hasColors = 0; // bools as stored
    std::vector<Vec3> vertices;
    std::vector<Vec3> normals, tangents, bitangents;
    Bound bound;
    std::vector<std::array<float, 4>> colors;
    std::vector<std::array<float, 2>> uvs;
    std::uint16_t consistency = 0;
    std::int32_t additionalData = -1;
    std::uint16_t vertexCount = 0; // as stored; the arrays above hold this many when present

    static constexpr std::uint16_t kHasUv = 0x0001;
    static constexpr std::uint16_t kHasTangents = 0x1000;
};

struct TriShapeData {
    GeometryData geom;
    std::uint32_t trianglePoints = 0; // stored separately from the triangle count
    std::uint8_t hasTriangles = 0;
    std::vector<std::array<std::uint16_t, 3>> triangles;
    std::vector<std::vector<std::uint16_t>> matchGroups;
    std::uint16_t triangleCount = 0; // as stored
};

struct TriStripsData {
    GeometryData geom;
    std::uint16_t triangleCount = 0;
    std::uint8_t hasPoints = 0;
    std::vector<std::vector<std::uint16_t>> strips; // when hasPoints
    std::vector<std::uint16_t> lengthsOnly; // the stored lengths when !hasPoints
};

// BSVertexDesc of the special edition: offsets in 4-byte units and attribute flags.
struct VertexDesc {
    std::uint64_t value = 0;

    enum Attribute : std::uint16_t {
        kVertex = 0x001,
        kUv = 0x002,
        kUv2 = 0x004,
        kNormal = 0x008,
        kTangent = 0x010,
        kColor = 0x020,
        kSkinned = 0x040,
        kLandData = 0x080,
        kEyeData = 0x100,
        kInstance = 0x200,
        kFullPrecision = 0x400,
    };
    std::uint32_t vertexSize() const { return static_cast<std::uint32_t>(value & 0xF) * 4; }
    std::uint16_t attributes() const { return static_cast<std::uint16_t>((value >> 44) & 0xFFF); }
    bool has(Attribute a) const { return (attributes() & a) != 0; }
    // Byte offset of the slot n (0 vertex size, 1 dynamic, 2 uv, 3 uv2, 4 normal,
    // 5 tangent, 6 colour, 7 skin, 8 land, 9 eye).
    std::uint32_t slotOffset(int slot) const
    {
        return static_cast<std::uint32_t>((value >> (4 * slot)) & 0xF) * 4;
    }
    bool operator==(const VertexDesc&) const = default;
};

// BSTriShape and BSDynamicTriShape (special edition); vertices stay packed.
struct BsTriShapeBlock {
    AvObject av;
    Bound bound;
    std::int32_t skin = -1;
    std::int32_t shaderProperty = -1;
    std::int32_t alphaProperty = -1;
    VertexDesc desc;
    std::uint16_t triangleCount = 0;
    std::uint16_t vertexCount = 0;
    std::uint32_t dataSize = 0;
    Bytes vertexData; // vertexCount * desc.vertexSize() bytes when dataSize != 0
    std::vector<std::array<std::uint16_t, 3>> triangles;
    Bytes particleData; // the particle arrays, kept whole
    std::uint32_t particleDataSize = 0;
    bool dynamic = false;
    std::vector<std::array<float, 4>> dynamicVertices; // BSDynamicTriShape only
};

// BSLightingShaderProperty and BSEffectShaderProperty: the flags, the rest as bytes.
struct ShaderBlock {
    bool lighting = false; // BSLightingShaderProperty
    std::uint32_t shaderType = 0; // lighting only
    ObjectNet net;
    std::uint32_t flags1 = 0;
    std::uint32_t flags2 = 0;
    Bytes tail;

    static constexpr std::uint32_t kF1VertexAlpha = 0x00000008;
    static constexpr std::uint32_t kF1Landscape = 0x00004000;
    static constexpr std::uint32_t kF2LodLandscape = 0x00000002;
    static constexpr std::uint32_t kF2LodObjects = 0x00000004;
    static constexpr std::uint32_t kF2VertexColors = 0x00000020;
    static constexpr std::uint32_t kF2VertexLighting = 0x00000400;
    static constexpr std::uint32_t kF2TreeAnim = 0x20000000;
};

struct AlphaBlock {
    ObjectNet net;
    std::uint16_t flags = 0;
    std::uint8_t threshold = 0;
    bool blends() const { return (flags & 0x0001) != 0; }
};

struct SkinInstanceBlock {
    bool dismember = false;
    std::int32_t data = -1;
    std::int32_t partition = -1;
    std::int32_t skeletonRoot = -1;
    std::vector<std::int32_t> bones;
    std::vector<std::array<std::uint16_t, 2>> bodyParts; // flags, body part
};

struct SkinTransform {
    std::array<float, 9> rotation {};
    Vec3 translation;
    float scale = 1;
};

struct SkinDataBlock {
    SkinTransform transform;
    std::uint8_t hasWeights = 0;
    struct Bone {
        SkinTransform transform;
        Bound bound;
        std::vector<std::pair<std::uint16_t, float>> weights;
        std::uint16_t weightCount = 0;
    };
    std::vector<Bone> bones;
};

struct SkinPartition {
    std::uint16_t vertexCount = 0, triangleCount = 0, weightsPerVertex = 0;
    std::vector<std::uint16_t> bones;
    std::uint8_t hasVertexMap = 0, hasWeights = 0, hasFaces = 0, hasBoneIndices = 0;
    std::vector<std::uint16_t> vertexMap;
    std::vector<float> weights;
    std::vector<std::vector<std::uint16_t>> strips; // when hasFaces
    std::vector<std::uint16_t> lengthsOnly; // the stored strip lengths when !hasFaces
    std::vector<std::array<std::uint16_t, 3>> triangles;
    std::vector<std::uint8_t> boneIndices;
    std::uint16_t lodAndGlobal = 0;
    VertexDesc desc; // special edition
    std::vector<std::array<std::uint16_t, 3>> trianglesCopy; // special edition
};

struct SkinPartitionBlock {
    std::vector<SkinPartition> partitions;
    // Special edition: the shape's vertices live here.
    std::uint32_t vertexSize = 0;
    VertexDesc desc;
    Bytes vertexData;
};

using BlockBody = std::variant<std::monostate, NodeBlock, GeometryBlock, TriShapeData, TriStripsData,
    BsTriShapeBlock, ShaderBlock, AlphaBlock, SkinInstanceBlock, SkinDataBlock, SkinPartitionBlock>;

struct Block {
    std::uint16_t typeIndex = 0; // index into NifFile::blockTypes, as stored
    Bytes raw; // the exact bytes; what is written for unmodelled blocks
    BlockBody body; // parsed fields when modelled
    bool modelled() const { return !std::holds_alternative<std::monostate>(body); }
};

class NifFile {
public:
    // Parses a whole file. Throws UnsupportedFile for another game or version, ParseError
    // for damage; never reads past data.
    static NifFile parse(std::span<const std::uint8_t> data);
    static NifFile parse(const Bytes& data)
    {
        return parse(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    }

    // Serializes the file; modelled blocks are written from their fields and the block
    // size table follows what was written.
    Bytes write() const;

    std::uint32_t bsVersion() const { return m_bsVersion; }
    bool originalEdition() const { return m_bsVersion == kBsOriginal; }

    std::size_t blockCount() const { return m_blocks.size(); }
    const std::string& typeName(std::size_t block) const
    {
        return m_blockTypes.at(m_blocks.at(block).typeIndex & 0x7FFF);
    }
    Block& block(std::size_t i) { return m_blocks.at(i); }
    const Block& block(std::size_t i) const { return m_blocks.at(i); }
    const std::vector<std::string>& strings() const { return m_strings; }
    const std::vector<std::int32_t>& roots() const { return m_roots; }

    // Gives block i another type name (adding the name to the type list if needed).
    void retype(std::size_t block, const std::string& typeName);

    template <class T> T* as(std::int32_t ref)
    {
        if (ref < 0 || static_cast<std::size_t>(ref) >= m_blocks.size())
            return nullptr;
        return std::get_if<T>(&m_blocks[static_cast<std::size_t>(ref)].body);
    }
    template <class T> const T* as(std::int32_t ref) const
    {
        if (ref < 0 || static_cast<std::size_t>(ref) >= m_blocks.size())
            return nullptr;
        return std::get_if<T>(&m_blocks[static_cast<std::size_t>(ref)].body);
    }

    // Writes one modelled block's fields (exposed for tests and the size estimates).
    Bytes writeBody(const Block& block) const;

private:
    void parseBlock(std::size_t index, std::span<const std::uint8_t> bytes, std::size_t fileOffset);

    std::string m_headerLine; // without its line feed
    std::uint32_t m_version = 0;
    std::uint8_t m_endian = 1;
    std::uint32_t m_userVersion = 0;
    std::uint32_t m_bsVersion = 0;
    std::array<Bytes, 3> m_exportStrings; // each as stored after its length byte
    std::vector<std::string> m_blockTypes;
    std::vector<std::string> m_strings;
    std::uint32_t m_maxStringLength = 0;
    std::vector<std::uint32_t> m_groups;
    std::vector<Block> m_blocks;
    std::vector<std::int32_t> m_roots;
};

} // namespace qrvl::nif
