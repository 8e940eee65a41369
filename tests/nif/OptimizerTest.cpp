/*
 * Loads small sample NIF files, edits them in memory so that they hold something to optimize or
 * something that forbids it, and checks what optimize and compareDrawn make of them. In most tests
 * the edited file goes through reread to become the reference, a copy of it is optimized and
 * reread as well, and the two are compared; compareDrawn answers with an empty string when they
 * draw the same. Blocks are addressed by fixed index, so the tests depend on the block order of
 * the sample files. Counts and sizes stored beside the data are edited together with it, because
 * the written file carries both.
 */
#include "Optimizer.h"
#include "Geometry.h"
#include "NifFile.h"
#include "common/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace qrvl::nif;

namespace {

// A failed read is reported but doesn't end the test, since EXPECT_TRUE carries on; parse then
// gets whatever data holds.
NifFile loadNif(const std::string& name)
{
    Bytes data;
    EXPECT_TRUE(qrvl::readWholeFile(fs::path(QRVL_TESTDATA_DIR) / "nif" / name, data)) << name;
    return NifFile::parse(data);
}

// Write and read back, so the tests see what a reader of the file would see.
NifFile reread(const NifFile& nif)
{
    return NifFile::parse(nif.write());
}

// Welding isn't named, so it keeps its default, which is on. With the other steps off, a change in
// vertex or triangle counts comes from welding and its clean-up alone.
constexpr OptimizeOptions kWeldOnly { .dropColors = false, .vertexCache = false, .strips = false };

// The cube: NiNode, NiTriShape (1), NiTriShapeData (2), BSLightingShaderProperty (3).
struct Cube {
    // The accessors look their block up on each call, so a test may assign a whole new file to nif
    // and go on using them. A reference taken before such an assignment must not be used after it.
    NifFile nif = loadNif("le_pynifly_Cube.nif");
    GeometryData& geom() { return nif.as<TriShapeData>(2)->geom; }
    TriShapeData& data() { return *nif.as<TriShapeData>(2); }
    ShaderBlock& shader() { return *nif.as<ShaderBlock>(3); }
};

// Keeps the list and its two stored counts in step: a list that grows to 13 triangles gets
// triangleCount 13 and trianglePoints 39.
void addTriangle(TriShapeData& d, std::uint16_t a, std::uint16_t b, std::uint16_t c)
{
    d.triangles.push_back({ a, b, c });
    d.triangleCount = static_cast<std::uint16_t>(d.triangles.size());
    d.trianglePoints = 3u * d.triangleCount;
}

// Appends a copy of vertex i (all attributes) and returns its index.
std::uint16_t duplicateVertex(GeometryData& g, std::size_t i, Vec3 moveBy = {})
{
    // The moved position is built as a temporary before push_back runs, so it doesn't matter if
    // the vector reallocates. The copy goes at the end, which leaves existing indices valid.
    g.vertices.push_back(
        { g.vertices[i].x + moveBy.x, g.vertices[i].y + moveBy.y, g.vertices[i].z + moveBy.z });
    if (g.hasNormals)
        g.normals.push_back(g.normals[i]);
    // Optional arrays grow just when the shape has them, so each stays either empty or exactly one
    // entry per vertex.
    if (!g.tangents.empty()) {
        g.tangents.push_back(g.tangents[i]);
        g.bitangents.push_back(g.bitangents[i]);
    }
    if (g.hasColors)
        g.colors.push_back(g.colors[i]);
    if (!g.uvs.empty())
        g.uvs.push_back(g.uvs[i]);
    // The old count is the index of the vertex just appended: with 24 vertices this returns 24 and
    // leaves vertexCount at 25.
    return g.vertexCount++;
}

void addColors(GeometryData& g)
{
    // The flag and the array go together. The array is sized from the present vertexCount, while
    // vertices added later by duplicateVertex bring their own colour along.
    g.hasColors = 1;
    g.colors.assign(g.vertexCount, { 1.0f, 0.5f, 0.25f, 1.0f });
}

} // namespace

TEST(Optimizer, WeldsDuplicatesDropsUnusedAndDegenerateInAListShape)
{
    Cube cube;
    const std::size_t verts = cube.geom().vertexCount;
    const std::size_t tris = cube.data().triangleCount;
    // Point one corner of the first triangle at an exact copy of its vertex, add a
    // far-away vertex nothing uses, and two degenerate triangles.
    cube.data().triangles[0][0] = duplicateVertex(cube.geom(), cube.data().triangles[0][0]);
    // No triangle gets this index, so the vertex should vanish without a trace in what is drawn.
    duplicateVertex(cube.geom(), 0, { 1000, 0, 0 });
    // The stored bound has to enclose the vertex 1000 units away. The large value also makes it
    // visible later whether the radius was computed anew.
    cube.geom().bound.radius = 2000;
    // Two forms of degenerate triangle: the repeated corner is next to its twin in 0, 0, 1 and
    // apart from it in 2, 3, 2.
    addTriangle(cube.data(), 0, 0, 1);
    addTriangle(cube.data(), 2, 3, 2);
    const NifFile before = reread(cube.nif);

    NifFile after = before;
    const auto report = optimize(after, kWeldOnly);
    ASSERT_TRUE(report.changed);
    const NifFile result = reread(after);
    const auto& data = *result.as<TriShapeData>(2);
    // Two vertices were added, one welded away and one dropped as unused, so the count is back to
    // where it began. The two degenerate triangles go likewise.
    EXPECT_EQ(data.geom.vertexCount, verts);
    EXPECT_EQ(data.triangleCount, tris);
    EXPECT_EQ(data.trianglePoints, 3 * tris);
    EXPECT_LT(data.geom.bound.radius, 1000); // recomputed without the unused vertex
    EXPECT_EQ(compareDrawn(before, result), "");
}

TEST(Optimizer, WeldsVerticesThatDrawTheSame)
{
    // A copy of the first triangle's first corner, changed as the case says, takes that
    // corner's place; welded, the shape is back to its own vertex count.
    struct Case {
        const char* what;
        // Receives the index of the copy, not of the original corner, so that the original keeps
        // its values for the comparison at the end.
        void (*change)(GeometryData&, std::size_t copy);
        // Null when the case needs nothing more. Otherwise it marks the shape or the file as one
        // whose vertices must not be renumbered, although the copy is an exact one.
        void (*spoil)(Cube&);
        bool welded;
    };
    // Normals, tangents and bitangents may differ slightly: 4e-4 and 9e-4 still weld, 2e-3 and
    // 0.01 don't. Positions and texture coordinates have no such leeway here, as even 1e-6 and
    // 1e-4 keep the vertices apart.
    const Case cases[] = {
        { "equal", [](GeometryData&, std::size_t) {}, nullptr, true },
        { "normal within the tolerance", [](GeometryData& g, std::size_t v) { g.normals[v].x += 4e-4f; }, nullptr,
            true },
        { "normal past the tolerance", [](GeometryData& g, std::size_t v) { g.normals[v].y += 2e-3f; }, nullptr,
            false },
        { "tangent and bitangent within", [](GeometryData& g, std::size_t v) {
              g.tangents[v].z -= 9e-4f;
              g.bitangents[v].x += 9e-4f;
          },
            nullptr, true },
        { "tangent past", [](GeometryData& g, std::size_t v) { g.tangents[v].x += 0.01f; }, nullptr, false },
        { "different uv", [](GeometryData& g, std::size_t v) { g.uvs[v][1] += 1e-4f; }, nullptr, false },
        { "position off by a hair", [](GeometryData& g, std::size_t v) { g.vertices[v].z += 1e-6f; }, nullptr,
            false },
        { "skinned shape", [](GeometryData&, std::size_t) {},
            [](Cube& c) { std::get<GeometryBlock>(c.nif.block(1).body).skin = 4; }, false },
        { "vertices indexed by another block", [](GeometryData&, std::size_t) {},
            [](Cube& c) { c.nif.retype(4, "NiMorphData"); }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Cube cube;
        auto& g = cube.geom();
        // The change functions index these arrays directly, so a sample without them must stop the
        // test before one of them runs.
        ASSERT_TRUE(g.hasNormals && !g.tangents.empty());
        const std::size_t verts = g.vertexCount;
        const std::size_t corner = cube.data().triangles[0][0];
        const auto copy = duplicateVertex(g, corner);
        c.change(g, copy);
        // From here the first triangle uses the copy. The original must still be used by another
        // triangle for the unwelded count of verts + 1 to hold, because a vertex that nothing uses
        // is dropped.
        cube.data().triangles[0][0] = copy;
        if (c.spoil)
            c.spoil(cube);
        // The reference already contains the altered copy. In the cases that weld within the
        // tolerance, the comparison below therefore also has to accept the small change of normal
        // or tangent.
        const NifFile before = reread(cube.nif);
        NifFile after = before;
        optimize(after, kWeldOnly);
        const NifFile result = reread(after);
        const auto& out = result.as<TriShapeData>(2)->geom;
        EXPECT_EQ(out.vertexCount, c.welded ? verts : verts + 1);
        EXPECT_EQ(compareDrawn(before, result), "");
        if (c.welded) // the first vertex's attributes stay
            for (std::size_t v = 0; v < verts; ++v) {
                // Exact equality, index by index: welding must take over the earlier vertex as it
                // is, with no averaging of the two, and must leave the original vertices in their
                // old order.
                EXPECT_EQ(out.normals[v], before.as<TriShapeData>(2)->geom.normals[v]);
                EXPECT_EQ(out.tangents[v], before.as<TriShapeData>(2)->geom.tangents[v]);
            }
    }
}

TEST(Optimizer, LodShapeWeldsButKeepsItsTypeAndTriangleOrder)
{
    Cube cube;
    const std::size_t verts = cube.geom().vertexCount;
    // This reference is read again after retype and at the end of the test, so the test relies on
    // retype changing the type name and leaving the block's body in place.
    auto& shape = std::get<GeometryBlock>(cube.nif.block(1).body);
    shape.lodSizes = std::array<std::uint32_t, 3> { 12, 6, 2 };
    cube.nif.retype(1, "BSLODTriShape");
    // A corner in the middle of the list, so that a triangle moved by the weld would show in the
    // comparison by position.
    const std::size_t corner = cube.data().triangles[5][1];
    const auto copy = duplicateVertex(cube.geom(), corner);
    // Not an exact copy, yet inside the tolerance for normals.
    cube.geom().normals[copy].z += 5e-4f;
    cube.data().triangles[5][1] = copy;
    const NifFile before = reread(cube.nif);
    ASSERT_EQ(before.typeName(1), "BSLODTriShape");

    NifFile after = before;
    // Runs with the default options, where strips and reordering for the vertex cache are on as
    // well. That the type and the order survive is thus due to the type of the shape and not to
    // the options.
    ASSERT_TRUE(optimize(after).changed);
    const NifFile result = reread(after);
    EXPECT_EQ(result.typeName(1), "BSLODTriShape");
    EXPECT_EQ(result.typeName(2), "NiTriShapeData");
    EXPECT_EQ(std::get<GeometryBlock>(result.block(1).body).lodSizes, shape.lodSizes);
    const auto& data = *result.as<TriShapeData>(2);
    EXPECT_EQ(data.geom.vertexCount, verts);
    // Same triangles in the same order: each one's corners at the positions they had.
    const auto& was = *before.as<TriShapeData>(2);
    // Must hold before the loop, which indexes both lists by the same t. The loop compares
    // positions because welding changes the index stored in the altered corner.
    ASSERT_EQ(data.triangles.size(), was.triangles.size());
    for (std::size_t t = 0; t < was.triangles.size(); ++t)
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_EQ(data.geom.vertices[data.triangles[t][k]], was.geom.vertices[was.triangles[t][k]]);
    EXPECT_EQ(compareDrawn(before, result), "");
}

TEST(Optimizer, WeldsAndDropsInAPackedSpecialEditionShape)
{
    NifFile nif = loadNif("se_nifly_Static_SE.nif");
    auto& s = *nif.as<BsTriShapeBlock>(1);
    // Bytes per vertex. A packed shape keeps all attributes of a vertex together in one byte
    // string, so copying a vertex means copying one slice of this length.
    const auto stride = s.desc.vertexSize();
    const auto verts = s.vertexCount;
    // The first triangle's first corner moved to a copy of its vertex, and one unused vertex.
    const std::size_t corner = s.triangles[0][0];
    // The substr call makes its own copy before the append, so growing the string can't disturb
    // the source. This first appended vertex gets the index verts.
    s.vertexData += s.vertexData.substr(corner * stride, stride);
    // A copy of vertex 7 that no triangle refers to.
    s.vertexData += s.vertexData.substr(7 * stride, stride);
    s.triangles[0][0] = verts;
    // A degenerate triangle, which is the single one expected to disappear.
    s.triangles.push_back({ 4, 4, 4 });
    s.vertexCount = static_cast<std::uint16_t>(verts + 2);
    s.triangleCount = static_cast<std::uint16_t>(s.triangles.size());
    // The stored size covers the vertices and the triangles, at 6 bytes a triangle for three
    // 16-bit indices. It has to follow both of the edits above.
    s.dataSize = static_cast<std::uint32_t>(s.vertexData.size() + 6 * s.triangles.size());
    const NifFile before = reread(nif);

    NifFile after = before;
    ASSERT_TRUE(optimize(after, kWeldOnly).changed);
    const NifFile result = reread(after);
    EXPECT_EQ(result.as<BsTriShapeBlock>(1)->vertexCount, verts);
    // s still describes the edited input, with the degenerate triangle counted, so one less is the
    // count before the edit.
    EXPECT_EQ(result.as<BsTriShapeBlock>(1)->triangleCount, s.triangleCount - 1);
    EXPECT_EQ(compareDrawn(before, result), "");
    // The other shape in the file was clean and stays byte for byte.
    EXPECT_EQ(result.writeBody(result.block(4)), before.writeBody(before.block(4)));
}

TEST(Optimizer, DropsVertexColoursOnlyWhenTheShaderCannotReadThem)
{
    struct Case {
        const char* what;
        // The two flag words are written into the shader as they stand.
        std::uint32_t flags1, flags2;
        bool dropped;
    };
    // The first row is the base, and the others add one bit to it: 0x20 in flags2 for vertex
    // colours, 0x8 in flags1 for vertex alpha, and so on. Each bit alone must be enough to keep
    // the colours.
    const Case cases[] = {
        { "no colour flags", 0x82400301, 0x00008001, true },
        { "vertex colours on", 0x82400301, 0x00008021, false },
        { "vertex alpha on", 0x82400309, 0x00008001, false },
        { "tree animation on", 0x82400301, 0x20008001, false },
        { "vertex lighting on", 0x82400301, 0x00008401, false },
        { "landscape", 0x82404301, 0x00008001, false },
        { "LOD objects", 0x82400301, 0x00008005, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Cube cube;
        addColors(cube.geom());
        cube.shader().flags1 = c.flags1;
        cube.shader().flags2 = c.flags2;
        const NifFile before = reread(cube.nif);
        NifFile after = before;
        // With the other steps off, the colour array is the one thing that can go, which the exact
        // size check below depends on.
        optimize(after, { .weld = false, .vertexCache = false, .strips = false });
        const NifFile result = reread(after);
        const auto& g = result.as<TriShapeData>(2)->geom;
        EXPECT_EQ(g.hasColors == 0, c.dropped);
        EXPECT_EQ(g.colors.empty(), c.dropped);
        // A colour in this kind of block is four floats, so 16 bytes a vertex: 24 vertices would
        // make the file 384 bytes shorter. The equality also shows that nothing else grew or
        // shrank.
        EXPECT_EQ(result.write().size() + (c.dropped ? 16 * g.vertexCount : 0), before.write().size());
        EXPECT_EQ(compareDrawn(before, result), "");
    }
}

TEST(Optimizer, DropsPackedColoursAndShiftsTheVertexLayout)
{
    // An effect shape whose shader reads colours; turn its colour flags off.
    NifFile nif = loadNif("se_nifly_OrderedNode_SE.nif");
    auto& shader = *nif.as<ShaderBlock>(5);
    // Both flags have to go, since either of them alone keeps the colours.
    shader.flags1 &= ~ShaderBlock::kF1VertexAlpha;
    shader.flags2 &= ~ShaderBlock::kF2VertexColors;
    const NifFile before = reread(nif);
    const auto& s0 = *before.as<BsTriShapeBlock>(4);
    // Guards the sample: without colours in the input, the checks that follow would say nothing
    // about dropping them.
    ASSERT_TRUE(s0.desc.has(VertexDesc::kColor));

    NifFile after = before;
    optimize(after, { .weld = false, .vertexCache = false, .strips = false });
    const NifFile result = reread(after);
    const auto& s1 = *result.as<BsTriShapeBlock>(4);
    EXPECT_FALSE(s1.desc.has(VertexDesc::kColor));
    // A packed colour takes 4 bytes, not the 16 of the float arrays, and the vertex data shrinks
    // by that much for each vertex.
    EXPECT_EQ(s1.desc.vertexSize() + 4, s0.desc.vertexSize());
    EXPECT_EQ(s1.desc.slotOffset(4), s0.desc.slotOffset(4)); // normals sit before the colour
    EXPECT_EQ(s1.vertexData.size() + 4u * s1.vertexCount, s0.vertexData.size());
    EXPECT_EQ(compareDrawn(before, result), "");
    // The shape next to it keeps its colours: its shader still reads them.
    EXPECT_TRUE(result.as<BsTriShapeBlock>(10)->desc.has(VertexDesc::kColor));
}

TEST(Optimizer, DroppedColourSlotMovesTheLaterSlotsDown)
{
    // Give a packed shape colours and eye data after them: position 0, uv 4, normal 5,
    // tangent 6, colour 7, eye 8 (in 4-byte units), 9 units a vertex.
    NifFile nif = loadNif("se_nifly_Static_SE.nif");
    auto& s = *nif.as<BsTriShapeBlock>(1);
    // The slices of 28 bytes below and the offsets given in the comment above count on this size.
    // Adding 4 bytes of colour and 4 of eye data makes 36, the 9 units written into the
    // descriptor.
    ASSERT_EQ(s.desc.vertexSize(), 28u);
    Bytes data;
    for (std::size_t v = 0; v < s.vertexCount; ++v) {
        data += s.vertexData.substr(v * 28, 28);
        data += std::string("\x11\x22\x33\x44", 4); // colour
        // Takes the first four bytes of the counter as they lie in memory, so on a little-endian
        // machine vertex 1 gets 01 00 00 00.
        data += std::string(reinterpret_cast<const char*>(&v), 4); // eye data, distinct per vertex
    }
    s.vertexData = data;
    // Read before the descriptor is overwritten, as the attribute bits the shape already had would
    // be lost otherwise.
    const std::uint64_t attributes = s.desc.attributes() | VertexDesc::kColor | VertexDesc::kEyeData;
    // The descriptor is built from 4-bit fields: the lowest is the vertex size, and the field for
    // slot n starts at bit 4n, so colour, slot 6, is at bit 24 and eye data, slot 9, at bit 36.
    // The attribute bits begin at bit 44. Sizes and offsets are in units of 4 bytes.
    s.desc.value = 9 | (std::uint64_t(4) << 8) | (std::uint64_t(5) << 16) | (std::uint64_t(6) << 20)
        | (std::uint64_t(7) << 24) | (std::uint64_t(8) << 36) | (attributes << 44);
    s.dataSize = static_cast<std::uint32_t>(s.vertexData.size() + 6 * s.triangles.size());
    const NifFile before = reread(nif);
    // Makes sure the layout built by hand can be decoded into a mesh before optimize is judged on
    // it.
    ASSERT_TRUE(meshOf(before, 1).has_value());

    NifFile after = before;
    ASSERT_TRUE(optimize(after, { .weld = false, .vertexCache = false, .strips = false }).changed);
    const NifFile result = reread(after);
    const auto& d = result.as<BsTriShapeBlock>(1)->desc;
    // Nine units less the colour's one are eight, or 32 bytes. Eye data goes from unit 8 to unit
    // 7, which is byte 28.
    EXPECT_EQ(d.vertexSize(), 32u);
    EXPECT_FALSE(d.has(VertexDesc::kColor));
    EXPECT_TRUE(d.has(VertexDesc::kEyeData));
    EXPECT_EQ(d.slotOffset(6), 0u); // colour slot cleared
    EXPECT_EQ(d.slotOffset(9), 28u); // eye data moved down by the colour's 4 bytes
    EXPECT_EQ(d.slotOffset(5), 24u); // tangent before it stays
    EXPECT_EQ(compareDrawn(before, result), "");
}

TEST(Optimizer, DropsUnreadColoursOfSkinnedShapesButKeepsEveryVertex)
{
    NifFile nif = loadNif("le_nifly_Optimize_LE_to_SE.nif");
    auto& data = *nif.as<TriShapeData>(4);
    // The shape must really have a skin, where -1 would mean none; otherwise the triangle added
    // below would be removed.
    ASSERT_NE(std::get<GeometryBlock>(nif.block(3).body).skin, -1);
    addColors(data.geom);
    // Goes in after the colours and adds no vertex, so the colour array still matches vertexCount.
    addTriangle(data, 0, 0, 1); // would go in an unskinned shape
    const NifFile before = reread(nif);

    NifFile after = before;
    ASSERT_TRUE(optimize(after).changed);
    const NifFile result = reread(after);
    const auto& d = *result.as<TriShapeData>(4);
    EXPECT_EQ(d.geom.hasColors, 0);
    EXPECT_EQ(d.geom.vertexCount, data.geom.vertexCount);
    // The whole list is compared, so the degenerate triangle must still be there and the order
    // unchanged. Dropping colours leaves the numbering alone, and so the skin blocks checked below
    // can stay byte for byte.
    EXPECT_EQ(d.triangles, data.triangles);
    EXPECT_EQ(compareDrawn(before, result), "");
    for (std::size_t skinBlock : { 5, 6, 7 })
        EXPECT_EQ(result.writeBody(result.block(skinBlock)), before.writeBody(before.block(skinBlock)));
}

TEST(Optimizer, DropsUnreadColoursOfSkinnedSpecialEditionShapesInTheirPartition)
{
    // Give the skinned shape colours between its tangent and its skin weights.
    const NifFile clean = loadNif("se_nifly_Skinned_SE.nif");
    NifFile nif = clean;
    auto& shape = *nif.as<BsTriShapeBlock>(3);
    auto& part = *nif.as<SkinPartitionBlock>(6);
    // The layout is stored with the shape and again with the partition block that holds the
    // vertices. They must agree at the start, because one new descriptor is derived from the
    // shape's and given to both.
    ASSERT_EQ(part.desc, shape.desc);
    ASSERT_EQ(shape.desc.slotOffset(7), 28u); // skin data right after the tangent
    Bytes data;
    // Splits each old vertex at byte 28 and puts 4 bytes of colour before the 12 bytes of skin
    // data, so 40 bytes become 44. The step is the old vertexSize, which is why that field is
    // updated after the loop.
    for (std::size_t at = 0; at < part.vertexData.size(); at += part.vertexSize)
        data += part.vertexData.substr(at, 28) + std::string("\x10\x20\x30\x40", 4)
            + part.vertexData.substr(at + 28, 12);
    // Clears one 4-bit field and writes units into it. The value must be below 16, or it would
    // spill into the next field. For slot 7 and 8 units, bits 28 to 31 are cleared and then set to
    // 8.
    auto setNibble = [](std::uint64_t value, int slot, std::uint64_t units) {
        return (value & ~(std::uint64_t(0xF) << (4 * slot))) | (units << (4 * slot));
    };
    std::uint64_t v = setNibble(shape.desc.value, 0, 11); // 44 bytes a vertex
    v = setNibble(v, 6, 7); // colour at 28
    v = setNibble(v, 7, 8); // skin data at 32
    // Moving the offsets isn't enough: the colour attribute bit must be set too, or the layout
    // wouldn't claim to have colours.
    const VertexDesc desc { v | (std::uint64_t(VertexDesc::kColor) << 44) };
    // The descriptor lives in three places, the shape, the partition block and each single
    // partition, and all of them have to change together.
    shape.desc = part.desc = desc;
    for (auto& p : part.partitions)
        p.desc = desc;
    part.vertexSize = 44;
    part.vertexData = data;
    const NifFile before = reread(nif);
    // The vertices must be found in the clean file and in the one put together by hand, which
    // shows that the edit left a skinned shape that is still understood.
    ASSERT_NE(skinnedVertexHolder(clean, 3), nullptr);
    ASSERT_NE(skinnedVertexHolder(before, 3), nullptr);

    NifFile after = before;
    ASSERT_TRUE(optimize(after).changed);
    const NifFile result = reread(after);
    EXPECT_EQ(compareDrawn(before, result), "");
    // Back to exactly the layout and bytes the shape had without colours.
    EXPECT_EQ(result.write(), clean.write());

    // With a shader that reads them, they stay.
    nif.as<ShaderBlock>(7)->flags2 |= ShaderBlock::kF2VertexColors;
    // nif still has its colours, as optimize worked on a copy. The flag set just before is thus
    // the one difference from the input whose colours were dropped.
    NifFile kept = reread(nif);
    EXPECT_FALSE(optimize(kept).changed);
}

TEST(Optimizer, TurnsListsIntoStripsOnlyInTheOriginalEdition)
{
    const NifFile le = loadNif("le_pyffi_skyrim_cookiechip.nif");
    NifFile stripped = le;
    ASSERT_TRUE(optimize(stripped).changed);
    const NifFile result = reread(stripped);
    // Strips replace the list within the same blocks, so no block is added or removed and links by
    // index stay valid.
    EXPECT_EQ(result.blockCount(), le.blockCount());
    EXPECT_EQ(result.typeName(7), "NiTriStrips");
    EXPECT_EQ(result.typeName(10), "NiTriStripsData");
    EXPECT_EQ(result.typeName(8), le.typeName(8));
    EXPECT_EQ(compareDrawn(le, result), "");
    // No stitching: every window of every strip is a real triangle.
    for (const auto& s : result.as<TriStripsData>(10)->strips)
        for (std::size_t i = 0; i + 2 < s.size(); ++i)
            EXPECT_TRUE(s[i] != s[i + 1] && s[i + 1] != s[i + 2] && s[i] != s[i + 2]);

    // The same cube in a special-edition file (identical block layouts) keeps its list.
    Bytes bytes;
    ASSERT_TRUE(
        qrvl::readWholeFile(fs::path(QRVL_TESTDATA_DIR) / "nif" / "le_pyffi_skyrim_cookiechip.nif", bytes));
    // Patches one byte of the raw file, counted from the end of the header's text line, to turn
    // the stream version into the special edition's. The version check after parsing proves that
    // the right byte was hit.
    bytes[bytes.find('\n') + 1 + 13] = static_cast<char>(kBsSpecial);
    NifFile se = NifFile::parse(bytes);
    ASSERT_EQ(se.bsVersion(), kBsSpecial);
    // The outcome isn't checked, because the triangles may still be reordered for the cache. What
    // matters is that the type stays a list.
    optimize(se);
    EXPECT_EQ(reread(se).typeName(7), "NiTriShape");
}

TEST(Optimizer, KeepsTriangleOrderWhereDrawOrderShows)
{
    NifFile nif = loadNif("se_pynifly_Suzanne.nif");
    {
        // The control: the untouched shape does get reordered, so the unchanged results below are
        // due to the edits made there.
        NifFile plain = nif;
        EXPECT_TRUE(optimize(plain, { .strips = false }).changed); // reordered for the cache
    }
    {
        NifFile decal = nif;
        // This one shader bit makes the shape a decal, and that alone must stop the reordering.
        decal.as<ShaderBlock>(4)->flags1 |= 0x04000000;
        const NifFile before = reread(decal);
        NifFile after = before;
        EXPECT_FALSE(optimize(after).changed);
        // Compares the bytes too, so a change that the report failed to mention would be caught.
        EXPECT_EQ(after.write(), before.write());
    }
    {
        // One face drawn a second time over the same positions, reversed: which one
        // shows depends on the order, so the order stays.
        NifFile stacked = nif;
        auto& s = *stacked.as<BsTriShapeBlock>(3);
        // A copy and not a reference, since the push_back that follows may move the list.
        const auto t = s.triangles[10];
        // Swapping two corners turns the face round, while the vertices and their positions stay
        // the same.
        s.triangles.push_back({ t[0], t[2], t[1] });
        s.triangleCount++;
        // One more triangle of three 16-bit indices; the vertex data hasn't changed.
        s.dataSize += 6;
        const NifFile before = reread(stacked);
        NifFile after = before;
        EXPECT_FALSE(optimize(after).changed);
    }
}

TEST(Optimizer, LeavesShapesItCannotChangeSafely)
{
    struct Case {
        const char* what;
        void (*spoil)(Cube&);
    };
    // The first four cases mark the shape or its data, and the last one the file as a whole. Each
    // alone has to hold the optimizer back from a triangle it would otherwise remove.
    const Case cases[] = {
        { "skinned", [](Cube& c) { std::get<GeometryBlock>(c.nif.block(1).body).skin = 4; } },
        { "has a controller",
            [](Cube& c) { std::get<GeometryBlock>(c.nif.block(1).body).av.controller = 4; } },
        { "has extra data",
            [](Cube& c) { std::get<GeometryBlock>(c.nif.block(1).body).av.extraData = { 4 }; } },
        { "data has match groups",
            [](Cube& c) {
                c.data().matchGroups = { { 0, 1 } };
            } },
        { "file has a morph controller", [](Cube& c) { c.nif.retype(4, "NiGeomMorpherController"); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Cube cube;
        addTriangle(cube.data(), 0, 0, 1); // something the optimizer would otherwise remove
        c.spoil(cube);
        // The bytes are kept, and the file to optimize is parsed from these same bytes, so the
        // final comparison is exact.
        const Bytes before = cube.nif.write();
        NifFile nif = NifFile::parse(before);
        EXPECT_FALSE(optimize(nif).changed);
        EXPECT_EQ(nif.write(), before);
    }
}

TEST(Optimizer, SecondRunFindsNothingMore)
{
    // Covers three outcomes of a first run: lists turned into strips, a packed shape reordered for
    // the cache, and a plain cube. The result must be a fixed point, or files would be rewritten
    // on every run.
    for (const char* name :
        { "le_pyffi_skyrim_cookiechip.nif", "se_pynifly_Suzanne.nif", "le_pynifly_Cube.nif" }) {
        SCOPED_TRACE(name);
        NifFile once = loadNif(name);
        optimize(once);
        NifFile twice = reread(once);
        EXPECT_FALSE(optimize(twice).changed);
    }
}

// The other tests trust compareDrawn to notice damage, so here it is tested itself: one kind of
// damage at a time, and a non-empty answer expected.
TEST(Geometry, SelfCheckCatchesEveryKindOfDamage)
{
    struct Case {
        const char* what;
        void (*spoil)(Cube&);
    };
    // The sizes of the changes matter: 2e-3 on a normal lies past the tolerance, while 9e-4
    // further down has to pass. Halving the radius leaves vertices outside the bound.
    const Case cases[] = {
        { "flipped winding", [](Cube& c) { std::swap(c.data().triangles[3][1], c.data().triangles[3][2]); } },
        { "moved vertex", [](Cube& c) { c.geom().vertices[2].x += 0.001f; } },
        { "changed uv", [](Cube& c) { c.geom().uvs[5][0] = 0.75f; } },
        { "lost triangle",
            [](Cube& c) {
                c.data().triangles.pop_back();
                c.data().triangleCount--;
            } },
        { "colours dropped although read",
            [](Cube& c) {
                // Flag and array are cleared together, so the file stays readable and the loss of
                // the colours is the only thing to find.
                c.geom().hasColors = 0;
                c.geom().colors.clear();
            } },
        { "bound too small", [](Cube& c) { c.geom().bound.radius *= 0.5f; } },
        { "normal moved past the tolerance", [](Cube& c) { c.geom().normals[1].x += 2e-3f; } },
        { "other block changed", [](Cube& c) { c.shader().flags1 ^= 1; } },
        { "shape moved", [](Cube& c) { std::get<GeometryBlock>(c.nif.block(1).body).av.translation.x = 3; } },
    };
    Cube base;
    addColors(base.geom());
    // The shader must read the colours, or dropping them would count as no difference.
    base.shader().flags2 |= ShaderBlock::kF2VertexColors;
    const NifFile before = reread(base.nif);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Cube cube;
        // Replaces the freshly loaded cube with the coloured reference, so the one difference is
        // what spoil does next.
        cube.nif = before;
        c.spoil(cube);
        EXPECT_NE(compareDrawn(before, reread(cube.nif)), "");
    }
    // A normal within the tolerance draws the same.
    Cube near;
    near.nif = before;
    near.geom().normals[1].x += 9e-4f;
    EXPECT_EQ(compareDrawn(before, reread(near.nif)), "");
    // Rotating a triangle's corners keeps it the same triangle.
    Cube rotated;
    rotated.nif = before;
    auto& t = rotated.data().triangles[0];
    // Corners a, b, c become b, c, a, which keeps the winding. Swapping two of them, as in the
    // first case above, reverses it.
    std::rotate(t.begin(), t.begin() + 1, t.end());
    EXPECT_EQ(compareDrawn(before, reread(rotated.nif)), "");
}
