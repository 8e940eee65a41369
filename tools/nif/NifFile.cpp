/*
 * Reads a NIF mesh into header tables, typed blocks and footer roots, and turns that structure
 * back into bytes. parse fills the tables, sizes the block list, then hands parseBlock the exact
 * byte range of one block after another, and parseBlock picks a reader by type name. Block readers
 * are paired with writers that must emit the same fields in the same order, because flags and
 * counts read early decide what follows. Blocks without a reader travel as raw bytes. Damage ends
 * in a ByteReader failure, while a well-formed file of another version or game throws
 * UnsupportedFile.
 */
#include "NifFile.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qrvl::nif {

namespace {

constexpr std::string_view kHeaderPrefix = "Gamebryo File Format, Version ";
// Limits the search for the newline, so a large file of another kind is turned down after 128
// bytes instead of being scanned to its end.
constexpr std::size_t kMaxHeaderLine = 128;

// Reading context of one block: the cursor over its bytes plus what the fields depend on.
struct In {
    // Covers this block's bytes alone, so its offsets count from the block's start and remaining()
    // stops at the block's end.
    ByteReader& r;
    std::size_t blockCount;
    // The BS version from the header; it decides whether the Special Edition fields are present in
    // shapes and skin partitions.
    std::uint32_t bs;
    std::size_t base; // file offset of the block, for messages

    // Adds the block's own position, so the message gives an offset in the file and not in the
    // block.
    [[noreturn]] void fail(const std::string& what) const { ByteReader::fail(what, base + r.offset()); }

    // Reads a link to another block by index. -1 means no link; with 10 blocks, 0 to 9 pass and 10
    // or -2 fail. Links may point forward, since the limit is the full block count and not the
    // number parsed so far.
    std::int32_t ref()
    {
        // Taken before the read so that the message points at the reference itself and not at the
        // field after it.
        const auto at = r.offset();
        const std::int32_t v = r.i32();
        if (v < -1 || (v >= 0 && static_cast<std::size_t>(v) >= blockCount))
            ByteReader::fail("block reference " + std::to_string(v) + " out of range", base + at);
        return v;
    }
    // Reads a 32-bit element count and checks it before the caller allocates. elementSize is the
    // fewest bytes one element can take, so the test is a lower bound for elements of varying
    // size; 0 skips it.
    std::uint32_t count(std::size_t elementSize)
    {
        const std::uint32_t n = r.u32();
        // Divides the remaining bytes instead of multiplying the count, so a huge count cannot
        // wrap around. With 100 bytes left and 12-byte elements the limit is 8, and a count of 9
        // fails.
        if (elementSize != 0 && n > r.remaining() / elementSize)
            fail("count " + std::to_string(n) + " larger than the block");
        return n;
    }
    std::uint16_t count16(std::size_t elementSize)
    {
        const std::uint16_t n = r.u16();
        if (elementSize != 0 && n > r.remaining() / elementSize)
            fail("count " + std::to_string(n) + " larger than the block");
        return n;
    }
    // The same test for a count that was read earlier or calculated. It takes 64 bits so that
    // products of two 16-bit fields arrive whole. Call it before the matching resize.
    void need(std::uint64_t n, std::size_t elementSize)
    {
        if (elementSize != 0 && n > r.remaining() / elementSize)
            fail("array larger than the block");
    }
    // The braces matter: they guarantee the three reads run left to right, which the arguments of
    // an ordinary function call would not.
    Vec3 vec3() { return { r.f32(), r.f32(), r.f32() }; }
    Bound bound()
    {
        Bound b;
        b.center = vec3();
        b.radius = r.f32();
        return b;
    }
    std::vector<std::int32_t> refList()
    {
        const auto n = count(4);
        std::vector<std::int32_t> v(n);
        for (auto& x : v)
            x = ref();
        return v;
    }
    // Takes everything up to the block's end. A reader that finishes with this always satisfies
    // parseBlock's end check, so that check says nothing about the tail's content.
    Bytes rest()
    {
        auto s = r.take(r.remaining());
        return Bytes(reinterpret_cast<const char*>(s.data()), s.size());
    }
    Bytes bytes(std::size_t n)
    {
        auto s = r.take(n);
        return Bytes(reinterpret_cast<const char*>(s.data()), s.size());
    }
    template <std::size_t N> std::vector<std::array<std::uint16_t, N>> u16Tuples(std::size_t n)
    {
        // Bounds the allocation on the next line; a triangle, for example, is N = 3 and takes 6
        // bytes.
        need(n, 2 * N);
        std::vector<std::array<std::uint16_t, N>> v(n);
        for (auto& t : v)
            for (auto& x : t)
                x = r.u16();
        return v;
    }
};

void putVec3(Bytes& o, const Vec3& v)
{
    putF32(o, v.x);
    putF32(o, v.y);
    putF32(o, v.z);
}
void putBound(Bytes& o, const Bound& b)
{
    putVec3(o, b.center);
    putF32(o, b.radius);
}
void putI32(Bytes& o, std::int32_t v)
{
    // The cast keeps the bit pattern: -1 goes out as 0xFFFFFFFF and ref() reads it back as -1.
    putU32(o, static_cast<std::uint32_t>(v));
}
void putRefList(Bytes& o, const std::vector<std::int32_t>& v)
{
    // The count comes from the vector, so a list can grow or shrink without a separate field to
    // update.
    putU32(o, static_cast<std::uint32_t>(v.size()));
    for (auto x : v)
        putI32(o, x);
}
template <std::size_t N> void putU16Tuples(Bytes& o, const std::vector<std::array<std::uint16_t, N>>& v)
{
    for (const auto& t : v)
        for (auto x : t)
            putU16(o, x);
}

void readNet(In& in, ObjectNet& n)
{
    n.name = in.r.u32();
    n.extraData = in.refList();
    n.controller = in.ref();
}
void writeNet(Bytes& o, const ObjectNet& n)
{
    putU32(o, n.name);
    putRefList(o, n.extraData);
    putI32(o, n.controller);
}

void readAv(In& in, AvObject& a)
{
    readNet(in, a);
    a.flags = in.r.u32();
    a.translation = in.vec3();
    for (auto& f : a.rotation)
        f = in.r.f32();
    a.scale = in.r.f32();
    a.collision = in.ref();
}
void writeAv(Bytes& o, const AvObject& a)
{
    writeNet(o, a);
    putU32(o, a.flags);
    putVec3(o, a.translation);
    for (auto f : a.rotation)
        putF32(o, f);
    putF32(o, a.scale);
    putI32(o, a.collision);
}

// Serves all the types isNodeType lists. They share this beginning, and whatever a particular type
// adds after its effects stays uninterpreted in tail. Code that renumbers blocks will not find
// references held there.
NodeBlock readNode(In& in)
{
    NodeBlock n;
    readAv(in, n.av);
    n.children = in.refList();
    n.effects = in.refList();
    n.tail = in.rest();
    return n;
}
void writeNode(Bytes& o, const NodeBlock& n)
{
    writeAv(o, n.av);
    putRefList(o, n.children);
    putRefList(o, n.effects);
    o += n.tail;
}

GeometryBlock readGeometry(In& in)
{
    GeometryBlock g;
    readAv(in, g.av);
    g.data = in.ref();
    g.skin = in.ref();
    // Each material takes 8 bytes in total, but in two separate runs: for 3 materials, three names
    // come first and then three extra values. Hence two loops here and in writeGeometry.
    const auto materials = in.count(8);
    g.materialNames.resize(materials);
    for (auto& m : g.materialNames)
        m = in.r.u32();
    g.materialExtra.resize(materials);
    for (auto& m : g.materialExtra)
        m = in.r.u32();
    g.activeMaterial = in.r.i32();
    g.materialDirty = in.r.u8();
    g.shaderProperty = in.ref();
    g.alphaProperty = in.ref();
    return g;
}
void writeGeometry(Bytes& o, const GeometryBlock& g)
{
    writeAv(o, g.av);
    putI32(o, g.data);
    putI32(o, g.skin);
    // One count serves both arrays, so materialNames and materialExtra must keep the same length.
    putU32(o, static_cast<std::uint32_t>(g.materialNames.size()));
    for (auto m : g.materialNames)
        putU32(o, m);
    for (auto m : g.materialExtra)
        putU32(o, m);
    putI32(o, g.activeMaterial);
    putU8(o, g.materialDirty);
    putI32(o, g.shaderProperty);
    putI32(o, g.alphaProperty);
    // Set by parseBlock for BSLODTriShape alone; for the other geometry types nothing follows the
    // alpha property.
    if (g.lodSizes)
        for (auto l : *g.lodSizes)
            putU32(o, l);
}

std::vector<Vec3> readVec3s(In& in, std::size_t n)
{
    in.need(n, 12);
    std::vector<Vec3> v(n);
    for (auto& x : v)
        x = in.vec3();
    return v;
}

// Reads the part shared by triangle and strip data. Arrays are present only when their flag says
// so, and each has vertexCount elements. The has-bytes are stored as read, so an unusual nonzero
// value survives a rewrite.
void readGeomData(In& in, GeometryData& g)
{
    g.groupId = in.r.i32();
    g.vertexCount = in.r.u16();
    const std::size_t n = g.vertexCount;
    g.keepFlags = in.r.u8();
    g.compressFlags = in.r.u8();
    g.hasVertices = in.r.u8();
    if (g.hasVertices)
        g.vertices = readVec3s(in, n);
    g.bsDataFlags = in.r.u16();
    g.materialCrc = in.r.u32();
    g.hasNormals = in.r.u8();
    if (g.hasNormals) {
        g.normals = readVec3s(in, n);
        // Tangents and bitangents are looked for only inside the normals branch: without normals
        // the flag alone brings no data. writeGeomData nests the same way.
        if (g.bsDataFlags & GeometryData::kHasTangents) {
            g.tangents = readVec3s(in, n);
            g.bitangents = readVec3s(in, n);
        }
    }
    g.bound = in.bound();
    g.hasColors = in.r.u8();
    if (g.hasColors) {
        // Four floats per color make 16 bytes; checked before resize so that a wrong vertexCount
        // cannot cause the allocation.
        in.need(n, 16);
        g.colors.resize(n);
        for (auto& c : g.colors)
            for (auto& f : c)
                f = in.r.f32();
    }
    if (g.bsDataFlags & GeometryData::kHasUv) {
        in.need(n, 8);
        g.uvs.resize(n);
        for (auto& uv : g.uvs)
            for (auto& f : uv)
                f = in.r.f32();
    }
    g.consistency = in.r.u16();
    g.additionalData = in.ref();
}
// Flags decide what is written, not the state of the arrays. Whoever adds, drops or resizes an
// array must update its flag and vertexCount too, or the next reader will lose its place in the
// block.
void writeGeomData(Bytes& o, const GeometryData& g)
{
    putI32(o, g.groupId);
    putU16(o, g.vertexCount);
    putU8(o, g.keepFlags);
    putU8(o, g.compressFlags);
    putU8(o, g.hasVertices);
    if (g.hasVertices)
        for (const auto& v : g.vertices)
            putVec3(o, v);
    putU16(o, g.bsDataFlags);
    putU32(o, g.materialCrc);
    putU8(o, g.hasNormals);
    if (g.hasNormals) {
        for (const auto& v : g.normals)
            putVec3(o, v);
        if (g.bsDataFlags & GeometryData::kHasTangents) {
            for (const auto& v : g.tangents)
                putVec3(o, v);
            for (const auto& v : g.bitangents)
                putVec3(o, v);
        }
    }
    putBound(o, g.bound);
    putU8(o, g.hasColors);
    if (g.hasColors)
        for (const auto& c : g.colors)
            for (auto f : c)
                putF32(o, f);
    if (g.bsDataFlags & GeometryData::kHasUv)
        for (const auto& uv : g.uvs)
            for (auto f : uv)
                putF32(o, f);
    putU16(o, g.consistency);
    putI32(o, g.additionalData);
}

TriShapeData readTriShapeData(In& in)
{
    TriShapeData d;
    readGeomData(in, d.geom);
    // Kept even when hasTriangles is 0, since the file may give a count without the triangles.
    d.triangleCount = in.r.u16();
    d.trianglePoints = in.r.u32();
    d.hasTriangles = in.r.u8();
    if (d.hasTriangles)
        d.triangles = in.u16Tuples<3>(d.triangleCount);
    // A group needs at least the 2 bytes of its own length, which is what limits the outer count;
    // the inner count is then checked against its 2-byte entries.
    const auto groups = in.count16(2);
    d.matchGroups.resize(groups);
    for (auto& g : d.matchGroups) {
        const auto n = in.count16(2);
        g.resize(n);
        for (auto& x : g)
            x = in.r.u16();
    }
    return d;
}
void writeTriShapeData(Bytes& o, const TriShapeData& d)
{
    writeGeomData(o, d.geom);
    // Written from the field, not from triangles.size(), so an edit of the triangle list must set
    // triangleCount as well.
    putU16(o, d.triangleCount);
    putU32(o, d.trianglePoints);
    putU8(o, d.hasTriangles);
    if (d.hasTriangles)
        putU16Tuples(o, d.triangles);
    putU16(o, static_cast<std::uint16_t>(d.matchGroups.size()));
    for (const auto& g : d.matchGroups) {
        putU16(o, static_cast<std::uint16_t>(g.size()));
        for (auto x : g)
            putU16(o, x);
    }
}

TriStripsData readTriStripsData(In& in)
{
    TriStripsData d;
    readGeomData(in, d.geom);
    d.triangleCount = in.r.u16();
    const auto stripCount = in.count16(2);
    // The lengths come before the byte that says whether points follow, so they have to be held
    // until that is known.
    std::vector<std::uint16_t> lengths(stripCount);
    for (auto& l : lengths)
        l = in.r.u16();
    d.hasPoints = in.r.u8();
    if (d.hasPoints) {
        d.strips.resize(stripCount);
        for (std::size_t i = 0; i < stripCount; ++i) {
            // Checked strip by strip, because the lengths are independent and only the bytes still
            // left can bound the next one.
            in.need(lengths[i], 2);
            d.strips[i].resize(lengths[i]);
            for (auto& x : d.strips[i])
                x = in.r.u16();
        }
    } else {
        d.lengthsOnly = std::move(lengths); // nothing to size by them: they stay numbers
    }
    return d;
}
void writeTriStripsData(Bytes& o, const TriStripsData& d)
{
    writeGeomData(o, d.geom);
    putU16(o, d.triangleCount);
    // With points, the strip count and lengths are derived from the strips themselves. Without
    // them, the stored lengths are repeated so the block comes back unchanged. triangleCount is a
    // field of its own and must be set by whoever edits the strips.
    if (d.hasPoints) {
        putU16(o, static_cast<std::uint16_t>(d.strips.size()));
        for (const auto& s : d.strips)
            putU16(o, static_cast<std::uint16_t>(s.size()));
    } else {
        putU16(o, static_cast<std::uint16_t>(d.lengthsOnly.size()));
        for (auto l : d.lengthsOnly)
            putU16(o, l);
    }
    putU8(o, d.hasPoints);
    if (d.hasPoints)
        for (const auto& s : d.strips)
            for (auto x : s)
                putU16(o, x);
}

// Reads a shape that carries its own packed vertices. desc gives the size of one vertex and so the
// length of vertexData, which is kept packed here. A dynamic shape has a further array of
// four-float vertices at the end.
BsTriShapeBlock readBsTriShape(In& in, bool dynamic)
{
    BsTriShapeBlock s;
    s.dynamic = dynamic;
    readAv(in, s.av);
    s.bound = in.bound();
    s.skin = in.ref();
    s.shaderProperty = in.ref();
    s.alphaProperty = in.ref();
    s.desc.value = in.r.u64();
    s.triangleCount = in.r.u16();
    s.vertexCount = in.r.u16();
    s.dataSize = in.r.u32();
    // Zero means that no vertex or triangle bytes follow, even if the two counts are nonzero; both
    // are kept as read.
    if (s.dataSize != 0) {
        // Widened to 64 bits before multiplying. With 100 vertices of 16 bytes and 50 triangles
        // the parts are 1600 and 300: dataSize must be 1900, or for a dynamic shape it may also be
        // 300.
        const std::uint64_t vertexBytes = std::uint64_t(s.vertexCount) * s.desc.vertexSize();
        const std::uint64_t triangleBytes = std::uint64_t(s.triangleCount) * 6;
        // The game writes a dynamic shape's size without its vertices (they are there all
        // the same); the field is kept as it was read.
        if (s.dataSize != vertexBytes + triangleBytes && !(dynamic && s.dataSize == triangleBytes))
            in.fail("shape data size " + std::to_string(s.dataSize)
                + " disagrees with its vertex and triangle counts");
        s.vertexData = in.bytes(static_cast<std::size_t>(vertexBytes));
        s.triangles = in.u16Tuples<3>(s.triangleCount);
    }
    if (in.bs == kBsSpecial) {
        s.particleDataSize = in.r.u32();
        if (s.particleDataSize != 0) {
            // Particle positions and normals (half floats) and the particle triangles.
            const std::uint64_t n = std::uint64_t(s.vertexCount) * 12 + std::uint64_t(s.triangleCount) * 6;
            // Only zero or nonzero matters in particleDataSize; the length is worked out from the
            // counts. 4 vertices and 2 triangles give 48 + 12 = 60 bytes.
            in.need(n, 1);
            s.particleData = in.bytes(static_cast<std::size_t>(n));
        }
    }
    if (dynamic) {
        const auto size = in.r.u32();
        // The size is in bytes and a vertex is four floats. A remainder would be lost in the
        // division below and leave the cursor inside a vertex.
        if (size % 16 != 0)
            in.fail("dynamic vertex data size is not a multiple of 16");
        in.need(size / 16, 16);
        s.dynamicVertices.resize(size / 16);
        for (auto& v : s.dynamicVertices)
            for (auto& f : v)
                f = in.r.f32();
    }
    return s;
}
void writeBsTriShape(Bytes& o, const BsTriShapeBlock& s, std::uint32_t bs)
{
    writeAv(o, s.av);
    putBound(o, s.bound);
    putI32(o, s.skin);
    putI32(o, s.shaderProperty);
    putI32(o, s.alphaProperty);
    putU64(o, s.desc.value);
    putU16(o, s.triangleCount);
    putU16(o, s.vertexCount);
    // Written as stored, not recalculated, because a dynamic shape may leave its vertices out of
    // the figure. Zero also suppresses vertexData and triangles below, so an edit of either must
    // set this field.
    putU32(o, s.dataSize);
    if (s.dataSize != 0) {
        o += s.vertexData;
        putU16Tuples(o, s.triangles);
    }
    if (bs == kBsSpecial) {
        putU32(o, s.particleDataSize);
        o += s.particleData;
    }
    if (s.dynamic) {
        // Converted back from vertices to bytes: 10 vertices are written as 160.
        putU32(o, static_cast<std::uint32_t>(s.dynamicVertices.size() * 16));
        for (const auto& v : s.dynamicVertices)
            for (auto f : v)
                putF32(o, f);
    }
}

ShaderBlock readShader(In& in, bool lighting)
{
    ShaderBlock s;
    s.lighting = lighting;
    // The lighting shader puts its type before the name, ahead of the fields both shaders share,
    // so this has to be read first.
    if (lighting)
        s.shaderType = in.r.u32();
    readNet(in, s.net);
    s.flags1 = in.r.u32();
    s.flags2 = in.r.u32();
    // The rest depends on the shader and is carried over unread; only the flags before it can be
    // changed through named fields.
    s.tail = in.rest();
    return s;
}
void writeShader(Bytes& o, const ShaderBlock& s)
{
    if (s.lighting)
        putU32(o, s.shaderType);
    writeNet(o, s.net);
    putU32(o, s.flags1);
    putU32(o, s.flags2);
    o += s.tail;
}

AlphaBlock readAlpha(In& in)
{
    AlphaBlock a;
    readNet(in, a.net);
    a.flags = in.r.u16();
    a.threshold = in.r.u8();
    return a;
}
void writeAlpha(Bytes& o, const AlphaBlock& a)
{
    writeNet(o, a.net);
    putU16(o, a.flags);
    putU8(o, a.threshold);
}

SkinInstanceBlock readSkinInstance(In& in, bool dismember)
{
    SkinInstanceBlock s;
    s.dismember = dismember;
    s.data = in.ref();
    s.partition = in.ref();
    s.skeletonRoot = in.ref();
    s.bones = in.refList();
    // A body part entry is two 16-bit values, hence the 4 bytes in the count check.
    if (dismember)
        s.bodyParts = in.u16Tuples<2>(in.count(4));
    return s;
}
void writeSkinInstance(Bytes& o, const SkinInstanceBlock& s)
{
    putI32(o, s.data);
    putI32(o, s.partition);
    putI32(o, s.skeletonRoot);
    putRefList(o, s.bones);
    if (s.dismember) {
        putU32(o, static_cast<std::uint32_t>(s.bodyParts.size()));
        putU16Tuples(o, s.bodyParts);
    }
}

SkinTransform readSkinTransform(In& in)
{
    SkinTransform t;
    for (auto& f : t.rotation)
        f = in.r.f32();
    t.translation = in.vec3();
    t.scale = in.r.f32();
    return t;
}
void writeSkinTransform(Bytes& o, const SkinTransform& t)
{
    for (auto f : t.rotation)
        putF32(o, f);
    putVec3(o, t.translation);
    putF32(o, t.scale);
}

SkinDataBlock readSkinData(In& in)
{
    SkinDataBlock s;
    s.transform = readSkinTransform(in);
    // The smallest bone takes 70 bytes: 52 for the transform, 16 for the bound and 2 for the
    // weight count. Weights come on top, so this is a lower limit, and they are checked per bone
    // below.
    const auto bones = in.count(68 + 2);
    s.hasWeights = in.r.u8();
    s.bones.resize(bones);
    for (auto& b : s.bones) {
        b.transform = readSkinTransform(in);
        b.bound = in.bound();
        // Kept separately from the weights, because it can be nonzero when hasWeights is 0 and
        // must be written back in that case too.
        b.weightCount = in.r.u16();
        if (s.hasWeights) {
            // A weight is a 16-bit value and a float, packed into 6 bytes without padding.
            in.need(b.weightCount, 6);
            b.weights.resize(b.weightCount);
            for (auto& w : b.weights) {
                w.first = in.r.u16();
                w.second = in.r.f32();
            }
        }
    }
    return s;
}
void writeSkinData(Bytes& o, const SkinDataBlock& s)
{
    writeSkinTransform(o, s.transform);
    putU32(o, static_cast<std::uint32_t>(s.bones.size()));
    putU8(o, s.hasWeights);
    for (const auto& b : s.bones) {
        writeSkinTransform(o, b.transform);
        putBound(o, b.bound);
        // The stored count goes out even when weights follow, so weightCount and weights must be
        // changed together.
        putU16(o, b.weightCount);
        if (s.hasWeights)
            for (const auto& w : b.weights) {
                putU16(o, w.first);
                putF32(o, w.second);
            }
    }
}

// Reads the partitions of a skin. For the Special Edition the block also has one vertex buffer
// ahead of them and, in each partition, a vertex description and a second triangle list.
SkinPartitionBlock readSkinPartition(In& in)
{
    SkinPartitionBlock s;
    // Every partition begins with five 16-bit fields, so 10 bytes is the least it can take.
    const auto count = in.count(10);
    if (in.bs == kBsSpecial) {
        const auto dataSize = in.r.u32();
        s.vertexSize = in.r.u32();
        s.desc.value = in.r.u64();
        // The test for zero comes first because the remainder would otherwise divide by zero. A
        // size of 60 with 24-byte vertices fails, 72 passes as three vertices.
        if (dataSize != 0 && (s.vertexSize == 0 || dataSize % s.vertexSize != 0))
            in.fail("skin partition vertex data size is not a multiple of the vertex size");
        in.need(dataSize, 1);
        s.vertexData = in.bytes(dataSize);
    }
    s.partitions.resize(count);
    for (auto& p : s.partitions) {
        p.vertexCount = in.r.u16();
        p.triangleCount = in.r.u16();
        const auto boneCount = in.r.u16();
        const auto stripCount = in.r.u16();
        p.weightsPerVertex = in.r.u16();
        in.need(boneCount, 2);
        p.bones.resize(boneCount);
        for (auto& b : p.bones)
            b = in.r.u16();
        p.hasVertexMap = in.r.u8();
        if (p.hasVertexMap) {
            in.need(p.vertexCount, 2);
            p.vertexMap.resize(p.vertexCount);
            for (auto& v : p.vertexMap)
                v = in.r.u16();
        }
        // One operand is widened first: two 16-bit values would multiply as int, and 65535 * 65535
        // does not fit a 32-bit one. The product sizes both the weights and the bone indices.
        const std::uint64_t perVertex = std::uint64_t(p.vertexCount) * p.weightsPerVertex;
        p.hasWeights = in.r.u8();
        if (p.hasWeights) {
            in.need(perVertex, 4);
            p.weights.resize(static_cast<std::size_t>(perVertex));
            for (auto& w : p.weights)
                w = in.r.f32();
        }
        in.need(stripCount, 2);
        // As in the strips data, lengths precede the flag for the faces. They size the strips if
        // faces follow and are kept as plain numbers if not.
        std::vector<std::uint16_t> lengths(stripCount);
        for (auto& l : lengths)
            l = in.r.u16();
        p.hasFaces = in.r.u8();
        if (p.hasFaces) {
            // No strips means the faces are a plain triangle list. writeSkinPartition makes the
            // same choice from strips.empty(), so a partition converted to triangles must have its
            // strips cleared.
            if (stripCount != 0) {
                p.strips.resize(stripCount);
                for (std::size_t i = 0; i < stripCount; ++i) {
                    in.need(lengths[i], 2);
                    p.strips[i].resize(lengths[i]);
                    for (auto& x : p.strips[i])
                        x = in.r.u16();
                }
            } else {
                p.triangles = in.u16Tuples<3>(p.triangleCount);
            }
        } else {
            p.lengthsOnly = std::move(lengths);
        }
        p.hasBoneIndices = in.r.u8();
        if (p.hasBoneIndices) {
            in.need(perVertex, 1);
            p.boneIndices.resize(static_cast<std::size_t>(perVertex));
            for (auto& b : p.boneIndices)
                b = in.r.u8();
        }
        p.lodAndGlobal = in.r.u16();
        if (in.bs == kBsSpecial) {
            p.desc.value = in.r.u64();
            // Read whether or not hasFaces is set, and sized by the same triangleCount as the
            // first list, so a change in triangles must reach both lists and the count.
            p.trianglesCopy = in.u16Tuples<3>(p.triangleCount);
        }
    }
    return s;
}
void writeSkinPartition(Bytes& o, const SkinPartitionBlock& s, std::uint32_t bs)
{
    putU32(o, static_cast<std::uint32_t>(s.partitions.size()));
    if (bs == kBsSpecial) {
        putU32(o, static_cast<std::uint32_t>(s.vertexData.size()));
        putU32(o, s.vertexSize);
        putU64(o, s.desc.value);
        o += s.vertexData;
    }
    for (const auto& p : s.partitions) {
        putU16(o, p.vertexCount);
        putU16(o, p.triangleCount);
        putU16(o, static_cast<std::uint16_t>(p.bones.size()));
        const auto& lengthsOnly = p.lengthsOnly;
        // Strips that are really there set the count. With faces but no strips this gives 0, which
        // tells the reader to expect triangles.
        putU16(o, static_cast<std::uint16_t>(p.hasFaces ? p.strips.size() : lengthsOnly.size()));
        putU16(o, p.weightsPerVertex);
        for (auto b : p.bones)
            putU16(o, b);
        // The vertex map, weights and bone indices are written whenever their vectors hold
        // something, without a look at the flag. Clearing a flag therefore means emptying its
        // vector too.
        putU8(o, p.hasVertexMap);
        for (auto v : p.vertexMap)
            putU16(o, v);
        putU8(o, p.hasWeights);
        for (auto w : p.weights)
            putF32(o, w);
        if (p.hasFaces) {
            for (const auto& st : p.strips)
                putU16(o, static_cast<std::uint16_t>(st.size()));
        } else {
            for (auto l : lengthsOnly)
                putU16(o, l);
        }
        putU8(o, p.hasFaces);
        if (p.hasFaces) {
            if (!p.strips.empty()) {
                for (const auto& st : p.strips)
                    for (auto x : st)
                        putU16(o, x);
            } else {
                putU16Tuples(o, p.triangles);
            }
        }
        putU8(o, p.hasBoneIndices);
        for (auto b : p.boneIndices)
            putU8(o, b);
        putU16(o, p.lodAndGlobal);
        if (bs == kBsSpecial) {
            putU64(o, p.desc.value);
            putU16Tuples(o, p.trianglesCopy);
        }
    }
}

bool isNodeType(std::string_view t)
{
    // Types that begin with the node fields readNode expects. A type that is not listed is kept
    // raw, and its children are then not available as references.
    static constexpr std::string_view kNodes[] = { "NiNode", "BSFadeNode", "BSLeafAnimNode",
        "NiBillboardNode", "BSOrderedNode", "BSValueNode", "BSMultiBoundNode", "NiSwitchNode", "NiLODNode",
        "BSTreeNode", "BSRangeNode", "BSDamageStage", "BSBlastNode", "BSDebrisNode" };
    return std::find(std::begin(kNodes), std::end(kNodes), t) != std::end(kNodes);
}

} // namespace

// Stores the block's bytes and, for a known type, also its decoded body. The block list must
// already have its full size, because it sets the limit for references, and the BS version must
// have been read.
void NifFile::parseBlock(std::size_t index, std::span<const std::uint8_t> bytes, std::size_t fileOffset)
{
    Block& b = m_blocks[index];
    // A type without a reader returns further down with only this copy, which writeBody repeats.
    // Shape types tied to the Special Edition take that way too under the other BS version.
    b.raw.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string& type = typeName(index);
    ByteReader r(bytes);
    In in { r, m_blocks.size(), m_bsVersion, fileOffset };

    if (isNodeType(type))
        b.body = readNode(in);
    else if (type == "NiTriShape" || type == "NiTriStrips")
        b.body = readGeometry(in);
    else if (type == "BSLODTriShape") {
        auto g = readGeometry(in);
        // Creating the array is what tells writeGeometry to append these values after the common
        // fields.
        g.lodSizes.emplace();
        for (auto& l : *g.lodSizes)
            l = in.r.u32();
        b.body = std::move(g);
    } else if (type == "NiTriShapeData")
        b.body = readTriShapeData(in);
    else if (type == "NiTriStripsData")
        b.body = readTriStripsData(in);
    else if (type == "BSTriShape" && m_bsVersion == kBsSpecial)
        b.body = readBsTriShape(in, false);
    else if (type == "BSDynamicTriShape" && m_bsVersion == kBsSpecial)
        b.body = readBsTriShape(in, true);
    else if (type == "BSLightingShaderProperty")
        b.body = readShader(in, true);
    else if (type == "BSEffectShaderProperty")
        b.body = readShader(in, false);
    else if (type == "NiAlphaProperty")
        b.body = readAlpha(in);
    else if (type == "NiSkinInstance")
        b.body = readSkinInstance(in, false);
    else if (type == "BSDismemberSkinInstance")
        b.body = readSkinInstance(in, true);
    else if (type == "NiSkinData")
        b.body = readSkinData(in);
    else if (type == "NiSkinPartition")
        b.body = readSkinPartition(in);
    else
        return;

    // A reader that stops early has misunderstood the layout, and its writer would drop the
    // leftover bytes. Failing here keeps such a block from being rewritten shorter.
    if (!r.atEnd())
        ByteReader::fail("block " + std::to_string(index) + " (" + type + ") ends "
                + std::to_string(r.remaining()) + " bytes before the size its table gives",
            fileOffset + r.offset());
}

namespace {

// Four numbers with dots between them, as every NIF header line ends.
bool isVersionText(std::string_view text)
{
    int dots = 0;
    bool digit = false;
    for (const char c : text) {
        if (c == '.') {
            if (!digit)
                return false;
            ++dots;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    return dots == 3 && digit;
}

// The user and BS versions that other games of the same NIF version write (the Fallout
// games and later ones); any other pair beside Skyrim's header line is damage.
bool isOtherGamesVersion(std::uint32_t userVersion, std::uint32_t bsVersion)
{
    // User version 11 with BS version 34 counts as another game, as does 12 with 130; 11 with 35
    // fits neither range and is reported as damage.
    return (userVersion == 11 && bsVersion <= 34) || (userVersion == 12 && bsVersion >= 120 && bsVersion <= 200);
}

} // namespace

// Reads the whole file in order: header line, version fields, tables, blocks, footer. Checks go
// from the general to the particular, so that another game's file is told apart from a damaged one
// before its tables are read.
NifFile NifFile::parse(std::span<const std::uint8_t> data)
{
    NifFile f;
    ByteReader r(data);

    const auto line = data.subspan(0, std::min(data.size(), kMaxHeaderLine));
    const void* nl = std::memchr(line.data(), '\n', line.size());
    if (!nl)
        r.fail("not a NIF file: no header line");
    const auto lineLen = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - line.data());
    f.m_headerLine = std::string(r.chars(lineLen));
    r.skip(1);
    // A different prefix is still a recognizable older format if a proper version number follows
    // it; anything else is not a NIF file at all.
    if (!f.m_headerLine.starts_with(kHeaderPrefix)) {
        for (const std::string_view prefix : { "NetImmerse File Format, Version ", "Gamebryo File Format, Version " })
            if (f.m_headerLine.starts_with(prefix) && isVersionText(std::string_view(f.m_headerLine).substr(prefix.size())))
                throw UnsupportedFile("unsupported NIF version: " + f.m_headerLine, 0);
        r.fail("not a NIF file", 0);
    }
    const std::string_view versionText = std::string_view(f.m_headerLine).substr(kHeaderPrefix.size());
    if (!isVersionText(versionText))
        r.fail("damaged header line", 0);
    if (versionText != "20.2.0.7")
        throw UnsupportedFile("unsupported NIF version: " + std::string(versionText), 0);

    // From here on the header line says Skyrim's version: a field that disagrees with it is
    // damage, not another game.
    f.m_version = r.u32();
    if (f.m_version != kNifVersion)
        r.fail("header line and version field disagree", r.offset() - 4);
    f.m_endian = r.u8();
    // Two different outcomes: a value above 1 is damage, while 0 is a valid mark for big-endian
    // data, which this reader does not support.
    if (f.m_endian > 1)
        r.fail("damaged byte order field", r.offset() - 1);
    if (f.m_endian != 1)
        throw UnsupportedFile("big-endian NIF files are not supported", r.offset() - 1);
    f.m_userVersion = r.u32();
    // Stands between the two version fields, so it is read here but used only after both versions
    // have been accepted.
    const std::uint32_t blockCount = r.u32();
    f.m_bsVersion = r.u32();
    if (f.m_userVersion != kUserVersion || (f.m_bsVersion != kBsOriginal && f.m_bsVersion != kBsSpecial)) {
        const std::string versions = "(user version " + std::to_string(f.m_userVersion) + ", BS version "
            + std::to_string(f.m_bsVersion) + ")";
        if (!isOtherGamesVersion(f.m_userVersion, f.m_bsVersion))
            r.fail("damaged version fields " + versions, r.offset() - 4);
        throw UnsupportedFile("not a Skyrim mesh " + versions, r.offset() - 4);
    }
    for (auto& s : f.m_exportStrings) {
        const auto n = r.u8();
        s = std::string(r.chars(n));
    }

    const std::uint16_t typeCount = r.u16();
    r.requireElements(typeCount, 4);
    f.m_blockTypes.resize(typeCount);
    for (auto& t : f.m_blockTypes) {
        const auto n = r.u32();
        t = std::string(r.chars(n));
    }
    // Each block has a 2-byte type index and a 4-byte size in the two tables that follow, 6 bytes
    // together.
    r.requireElements(blockCount, 6);
    // Sized before the first block is parsed, since references are checked against this length and
    // may point to later blocks.
    f.m_blocks.resize(blockCount);
    for (auto& b : f.m_blocks) {
        b.typeIndex = r.u16();
        // The top bit is not part of the index. It is masked for the comparison but stays in
        // typeIndex and so returns to the file.
        if ((b.typeIndex & 0x7FFF) >= typeCount)
            r.fail("block type index out of range", r.offset() - 2);
    }
    // Needed only while parsing; write works the sizes out again from the bodies.
    std::vector<std::uint32_t> sizes(blockCount);
    for (auto& s : sizes)
        s = r.u32();

    const std::uint32_t stringCount = r.u32();
    // Carried over as read and not recalculated from the strings.
    f.m_maxStringLength = r.u32();
    r.requireElements(stringCount, 4);
    f.m_strings.resize(stringCount);
    for (auto& s : f.m_strings) {
        const auto n = r.u32();
        s = std::string(r.chars(n));
    }
    const std::uint32_t groupCount = r.u32();
    r.requireElements(groupCount, 4);
    f.m_groups.resize(groupCount);
    for (auto& g : f.m_groups)
        g = r.u32();

    for (std::size_t i = 0; i < blockCount; ++i) {
        const std::size_t at = r.offset();
        // Checked here so that the message can name the block and its type.
        if (sizes[i] > r.remaining())
            r.fail("block " + std::to_string(i) + " (" + f.typeName(i) + ") runs past the end of the file");
        // The slice confines the reader to its own block: a wrong count inside cannot reach into
        // the next one.
        f.parseBlock(i, r.take(sizes[i]), at);
    }

    const std::uint32_t rootCount = r.u32();
    r.requireElements(rootCount, 4);
    f.m_roots.resize(rootCount);
    for (auto& root : f.m_roots) {
        root = r.i32();
        // -1 is accepted as an empty root, just as for references inside blocks.
        if (root < -1 || (root >= 0 && static_cast<std::uint32_t>(root) >= blockCount))
            r.fail("root reference out of range", r.offset() - 4);
    }
    if (!r.atEnd())
        r.fail("unexpected bytes after the footer");
    return f;
}

// Turns one block into bytes. A decoded body is always written from its fields, so changes to raw
// have an effect only on blocks that have no decoded body.
Bytes NifFile::writeBody(const Block& b) const
{
    Bytes o;
    std::visit(
        [&](const auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                o = b.raw;
            else if constexpr (std::is_same_v<T, NodeBlock>)
                writeNode(o, body);
            else if constexpr (std::is_same_v<T, GeometryBlock>)
                writeGeometry(o, body);
            else if constexpr (std::is_same_v<T, TriShapeData>)
                writeTriShapeData(o, body);
            else if constexpr (std::is_same_v<T, TriStripsData>)
                writeTriStripsData(o, body);
            else if constexpr (std::is_same_v<T, BsTriShapeBlock>)
                writeBsTriShape(o, body, m_bsVersion);
            else if constexpr (std::is_same_v<T, ShaderBlock>)
                writeShader(o, body);
            else if constexpr (std::is_same_v<T, AlphaBlock>)
                writeAlpha(o, body);
            else if constexpr (std::is_same_v<T, SkinInstanceBlock>)
                writeSkinInstance(o, body);
            else if constexpr (std::is_same_v<T, SkinDataBlock>)
                writeSkinData(o, body);
            else if constexpr (std::is_same_v<T, SkinPartitionBlock>)
                writeSkinPartition(o, body, m_bsVersion);
        },
        b.body);
    return o;
}

Bytes NifFile::write() const
{
    // The bodies are built first because the size table stands before them in the file, and an
    // edited block no longer has the size it was read with.
    std::vector<Bytes> bodies;
    bodies.reserve(m_blocks.size());
    std::size_t total = 0;
    for (const auto& b : m_blocks) {
        bodies.push_back(writeBody(b));
        total += bodies.back().size();
    }

    Bytes o;
    // The extra 1024 is only an estimate for the header and footer; the buffer grows if they need
    // more.
    o.reserve(total + 1024);
    o += m_headerLine;
    o += '\n';
    putU32(o, m_version);
    putU8(o, m_endian);
    putU32(o, m_userVersion);
    putU32(o, static_cast<std::uint32_t>(m_blocks.size()));
    putU32(o, m_bsVersion);
    for (const auto& s : m_exportStrings) {
        putU8(o, static_cast<std::uint8_t>(s.size()));
        o += s;
    }
    putU16(o, static_cast<std::uint16_t>(m_blockTypes.size()));
    for (const auto& t : m_blockTypes) {
        putU32(o, static_cast<std::uint32_t>(t.size()));
        o += t;
    }
    for (const auto& b : m_blocks)
        putU16(o, b.typeIndex);
    // Sizes and bodies must follow the order of m_blocks, since the reader finds each block by
    // adding up the sizes before it.
    for (const auto& body : bodies)
        putU32(o, static_cast<std::uint32_t>(body.size()));
    putU32(o, static_cast<std::uint32_t>(m_strings.size()));
    putU32(o, m_maxStringLength);
    for (const auto& s : m_strings) {
        putU32(o, static_cast<std::uint32_t>(s.size()));
        o += s;
    }
    putU32(o, static_cast<std::uint32_t>(m_groups.size()));
    for (auto g : m_groups)
        putU32(o, g);
    for (const auto& body : bodies)
        o += body;
    putU32(o, static_cast<std::uint32_t>(m_roots.size()));
    for (auto root : m_roots)
        putU32(o, static_cast<std::uint32_t>(root));
    return o;
}

// Changes only the block's type name. The caller must put in a matching body, because writeBody
// goes by the body and parse by the name. An index outside the list throws from at().
void NifFile::retype(std::size_t index, const std::string& name)
{
    auto& b = m_blocks.at(index);
    const auto oldType = static_cast<std::uint16_t>(b.typeIndex & 0x7FFF);
    auto it = std::find(m_blockTypes.begin(), m_blockTypes.end(), name);
    if (it == m_blockTypes.end()) {
        m_blockTypes.push_back(name);
        // push_back may have moved the storage, so the old iterator cannot be used and is set
        // again to the new last entry.
        it = m_blockTypes.end() - 1;
    }
    // Replaces the index and keeps the block's top bit.
    b.typeIndex = static_cast<std::uint16_t>((b.typeIndex & 0x8000) | (it - m_blockTypes.begin()));

    // A type name no block uses any more goes, so the list stays what a fresh writer would make.
    const bool stillUsed = std::any_of(m_blocks.begin(), m_blocks.end(),
        [&](const Block& other) { return (other.typeIndex & 0x7FFF) == oldType; });
    if (!stillUsed) {
        m_blockTypes.erase(m_blockTypes.begin() + oldType);
        // Indexes behind the removed name move down by one. With NiNode, NiTriStrips and a single
        // strips block, retyping it to NiTriShape appends index 2, erases 1 and brings the block
        // to 1. The top bit is unaffected, as the low part is at least 1 before the decrement.
        for (auto& other : m_blocks)
            if ((other.typeIndex & 0x7FFF) > oldType)
                --other.typeIndex;
    }
}

} // namespace qrvl::nif
