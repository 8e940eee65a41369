/*
 * Flattens the geometry of shape blocks into Mesh blobs and compares two parsed files through
 * them. meshOf picks the block kind, checks it and fills vertices, colour position, near-float
 * runs and indices; skinned shapes whose vertices sit in a partition go through
 * skinnedVertexHolder instead. drawSameTriangles turns two meshes into sorted lists of triangle
 * spellings, so neither vertex numbering nor triangle order matters. compareDrawn ties this
 * together: it compares shapes by what they draw, marks the blocks covered that way, and compares
 * the remaining ones by their written bytes. No state is kept between calls.
 */
#include "Geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qrvl::nif {

namespace {

void append(std::vector<std::uint8_t>& out, const void* p, std::size_t n)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

void appendVec3(std::vector<std::uint8_t>& out, const Vec3& v)
{
    // Going through a plain float array puts exactly 12 bytes in the blob, whatever the layout of
    // Vec3 is.
    const float f[3] = { v.x, v.y, v.z };
    append(out, f, sizeof f);
}

bool indicesValid(const std::vector<std::uint32_t>& indices, std::size_t vertexCount)
{
    // An empty index list passes. Every index must be below the count, so with 4 vertices index 3
    // is accepted and 4 is refused.
    return std::all_of(indices.begin(), indices.end(), [&](std::uint32_t i) { return i < vertexCount; });
}

// Blob layout of a NiGeometryData vertex: position, normal, tangent, bitangent, colour, uv.
std::optional<Mesh> meshOfData(const GeometryData& g)
{
    const std::size_t n = g.vertexCount;
    // The loop below reads g.vertices by index up to vertexCount, so the stated count and the
    // array must agree first.
    if (!g.hasVertices || g.vertices.size() != n)
        return std::nullopt;
    Mesh m;
    // Tangents count only together with normals; the flag alone adds nothing to the blob.
    const bool tangents = g.hasNormals && (g.bsDataFlags & GeometryData::kHasTangents);
    // The stride must add up the same parts the loop below appends, or vertex(i) would point into
    // the wrong vertex. With normals, tangents, colours and uvs it is 12 + 12 + 24 + 16 + 8 = 72
    // bytes.
    m.stride = 12 + (g.hasNormals ? 12 : 0) + (tangents ? 24 : 0) + (g.hasColors ? 16 : 0)
        + (g.uvs.empty() ? 0 : 8);
    // The colour follows position, normal and both tangent vectors: offset 48 when all are
    // present, 12 when there are only positions. Without colours the offset has no meaning and
    // colorSize is 0.
    m.colorOffset = 12 + (g.hasNormals ? 12 : 0) + (tangents ? 24 : 0);
    m.colorSize = g.hasColors ? 16 : 0;
    // Normal, tangent and bitangent lie next to each other, so one run starting at byte 12 covers
    // them: 9 floats up to byte 48, or 3 floats up to byte 24 for a normal alone.
    if (g.hasNormals)
        m.nearFloats.push_back({ 12, tangents ? 9u : 3u });
    m.vertices.reserve(n * m.stride);
    for (std::size_t i = 0; i < n; ++i) {
        appendVec3(m.vertices, g.vertices[i]);
        if (g.hasNormals)
            appendVec3(m.vertices, g.normals[i]);
        if (tangents) {
            appendVec3(m.vertices, g.tangents[i]);
            appendVec3(m.vertices, g.bitangents[i]);
        }
        if (g.hasColors)
            append(m.vertices, g.colors[i].data(), 16);
        if (!g.uvs.empty())
            append(m.vertices, g.uvs[i].data(), 8);
    }
    return m;
}

bool sequentialLayout(const VertexDesc& d, std::size_t& colorOffset)
{
    constexpr std::uint16_t kUnderstood = VertexDesc::kVertex | VertexDesc::kUv | VertexDesc::kNormal
        | VertexDesc::kTangent | VertexDesc::kColor | VertexDesc::kSkinned | VertexDesc::kEyeData
        | VertexDesc::kFullPrecision;
    // An attribute outside this set would take up bytes whose place is not known here, so the
    // whole layout is refused rather than read wrongly.
    if ((d.attributes() & ~kUnderstood) != 0 || !d.has(VertexDesc::kVertex))
        return false;
    if (d.has(VertexDesc::kTangent) && !d.has(VertexDesc::kNormal))
        return false;
    // Running end of the attributes accepted so far. The position slot takes the first 16 bytes:
    // three floats and a fourth one.
    std::uint32_t off = 16;
    // Accepts an absent attribute without moving on; a present one must start exactly where the
    // previous one ended. colorOffset is written only when there is a colour, so callers set it
    // beforehand.
    auto slot = [&](VertexDesc::Attribute a, int s, std::uint32_t size) {
        if (!d.has(a))
            return true;
        if (d.slotOffset(s) != off)
            return false;
        if (a == VertexDesc::kColor)
            colorOffset = off;
        off += size;
        return true;
    };
    // The calls must stay in this order, because each one moves the offset the next is checked
    // against. With uv, normal, tangent and colour the slots must say 16, 20, 24 and 28, and the
    // vertex size must be 32.
    if (!slot(VertexDesc::kUv, 2, 4) || !slot(VertexDesc::kNormal, 4, 4) || !slot(VertexDesc::kTangent, 5, 4)
        || !slot(VertexDesc::kColor, 6, 4) || !slot(VertexDesc::kSkinned, 7, 12)
        || !slot(VertexDesc::kEyeData, 9, 4))
        return false;
    // Rules out trailing bytes that no attribute accounts for. It also means that an accepted
    // layout has a vertex size of at least 16, never 0.
    return off == d.vertexSize();
}

std::vector<std::uint32_t> stripsToTriangles(const std::vector<std::vector<std::uint16_t>>& strips)
{
    std::vector<std::uint32_t> out;
    for (const auto& s : strips) {
        // Written as i + 2 < size because size - 2 would wrap around for strips of fewer than two
        // indices; such strips give no triangle.
        for (std::size_t i = 0; i + 2 < s.size(); ++i) {
            std::uint32_t a = s[i], b = s[i + 1], c = s[i + 2];
            // Every second triangle of a strip runs the other way round, so two corners are
            // swapped to keep one winding. The strip 5, 6, 7, 8 gives (5, 6, 7) and then (6, 8,
            // 7).
            if (i % 2)
                std::swap(b, c);
            // Triangles that repeat an index have no area. Skipping one does not disturb the
            // winding of those after it, since the swap depends on the position in the strip and
            // not on the number of triangles written.
            if (a == b || b == c || a == c)
                continue;
            out.insert(out.end(), { a, b, c });
        }
    }
    return out;
}

bool contains(const Bound& b, const Mesh& m)
{
    for (std::size_t i = 0; i < m.vertexCount(); ++i) {
        const Vec3 p = m.position(i);
        const double dx = double(p.x) - b.center.x, dy = double(p.y) - b.center.y,
                     dz = double(p.z) - b.center.z;
        const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        // The slack absorbs float rounding in a stored centre and radius: a radius of 100 lets a
        // vertex lie up to about 100.0011 away.
        if (d > double(b.radius) * (1 + 1e-5) + 1e-4)
            return false;
    }
    return true;
}

} // namespace

bool packedLayout(const VertexDesc& desc, std::size_t& colorOffset)
{
    return sequentialLayout(desc, colorOffset);
}

const SkinPartitionBlock* skinnedVertexHolder(const NifFile& nif, std::size_t shapeBlock)
{
    // Only a non-dynamic shape that has a skin and no vertex data of its own qualifies. meshOf
    // refuses a dataSize of 0, so a shape is never handled by both routes.
    const auto* s = std::get_if<BsTriShapeBlock>(&nif.block(shapeBlock).body);
    if (!s || s->dynamic || s->dataSize != 0 || s->skin < 0)
        return nullptr;
    const auto* skin = nif.as<SkinInstanceBlock>(s->skin);
    const auto* part = skin ? nif.as<SkinPartitionBlock>(skin->partition) : nullptr;
    std::size_t colorOffset = 0;
    // The order matters: packedLayout and the size comparison come before the remainder, which
    // guarantees that vertexSize is not 0 when it is divided by.
    if (!part || part->desc != s->desc || !packedLayout(s->desc, colorOffset)
        || part->vertexSize != s->desc.vertexSize() || part->vertexData.size() % part->vertexSize != 0)
        return nullptr;
    // Writers leave the shape's own vertex count at 0 here; if one is given it must agree.
    if (s->vertexCount != 0 && part->vertexData.size() != std::size_t(part->vertexSize) * s->vertexCount)
        return nullptr;
    // Each partition carries its own copy of the descriptor. One that differs would describe the
    // shared vertex buffer in another way, so the shape is refused.
    for (const auto& p : part->partitions)
        if (p.desc != s->desc)
            return nullptr;
    return part;
}

SkinPartitionBlock* skinnedVertexHolder(NifFile& nif, std::size_t shapeBlock)
{
    // Casting const away is sound here because the caller passed a non-const NifFile, and the
    // block found belongs to it. Both overloads thus follow the same rules.
    return const_cast<SkinPartitionBlock*>(skinnedVertexHolder(static_cast<const NifFile&>(nif), shapeBlock));
}

Vec3 Mesh::position(std::size_t i) const
{
    float f[3];
    // Copied rather than read through a float pointer, because a byte buffer with an arbitrary
    // stride promises no alignment for floats.
    std::memcpy(f, vertex(i), sizeof f);
    return { f[0], f[1], f[2] };
}

bool isShape(const NifFile& nif, std::size_t block)
{
    const auto& b = nif.block(block);
    return std::holds_alternative<GeometryBlock>(b.body) || std::holds_alternative<BsTriShapeBlock>(b.body);
}

std::optional<Mesh> meshOf(const NifFile& nif, std::size_t shapeBlock)
{
    const auto& b = nif.block(shapeBlock);
    if (const auto* g = std::get_if<GeometryBlock>(&b.body)) {
        std::optional<Mesh> m;
        if (const auto* d = nif.as<TriShapeData>(g->data)) {
            // A triangle list that disagrees with its own count is treated as unreadable, not cut
            // to fit.
            if (!d->hasTriangles || d->triangles.size() != d->triangleCount)
                return std::nullopt;
            m = meshOfData(d->geom);
            if (!m)
                return std::nullopt;
            for (const auto& t : d->triangles)
                m->indices.insert(m->indices.end(), { t[0], t[1], t[2] });
        } else if (const auto* s = nif.as<TriStripsData>(g->data)) {
            if (!s->hasPoints)
                return std::nullopt;
            m = meshOfData(s->geom);
            if (!m)
                return std::nullopt;
            // Strips become a plain list here, so a shape can change between list and strips and
            // still be compared triangle by triangle.
            m->indices = stripsToTriangles(s->strips);
        } else {
            return std::nullopt;
        }
        // Checked once for both kinds of data. Later code such as drawnTriangles uses the indices
        // on the vertices without a test of its own.
        if (!indicesValid(m->indices, m->vertexCount()))
            return std::nullopt;
        return m;
    }
    if (const auto* s = std::get_if<BsTriShapeBlock>(&b.body)) {
        std::size_t colorOffset = 0;
        // A dataSize of 0 means that the shape has no vertices here; skinnedVertexHolder is the
        // way to those in a partition.
        if (s->dynamic || s->dataSize == 0 || !sequentialLayout(s->desc, colorOffset))
            return std::nullopt;
        Mesh m;
        m.stride = s->desc.vertexSize();
        // The packed vertices are taken over byte for byte, so blobs from this branch have a
        // different make-up from those of meshOfData: the colour is 4 bytes here and 16 there.
        m.vertices.assign(s->vertexData.begin(), s->vertexData.end());
        m.colorOffset = colorOffset;
        m.colorSize = s->desc.has(VertexDesc::kColor) ? 4 : 0;
        // The position slot's fourth float is the bitangent's x; the normal and tangent
        // bytes are coarser than the tolerance, so they weld only when equal.
        if (s->desc.has(VertexDesc::kTangent))
            m.nearFloats.push_back({ 12, 1 });
        for (const auto& t : s->triangles)
            m.indices.insert(m.indices.end(), { t[0], t[1], t[2] });
        if (!indicesValid(m.indices, m.vertexCount()))
            return std::nullopt;
        return m;
    }
    return std::nullopt;
}

const ShaderBlock* shaderOf(const NifFile& nif, std::size_t shapeBlock)
{
    // Both kinds of shape name their shader by block reference. Anything that is not a shape gives
    // null, which shaderReadsColors answers with yes.
    const auto& b = nif.block(shapeBlock);
    if (const auto* g = std::get_if<GeometryBlock>(&b.body))
        return nif.as<ShaderBlock>(g->shaderProperty);
    if (const auto* s = std::get_if<BsTriShapeBlock>(&b.body))
        return nif.as<ShaderBlock>(s->shaderProperty);
    return nullptr;
}

const AlphaBlock* alphaOf(const NifFile& nif, std::size_t shapeBlock)
{
    const auto& b = nif.block(shapeBlock);
    if (const auto* g = std::get_if<GeometryBlock>(&b.body))
        return nif.as<AlphaBlock>(g->alphaProperty);
    if (const auto* s = std::get_if<BsTriShapeBlock>(&b.body))
        return nif.as<AlphaBlock>(s->alphaProperty);
    return nullptr;
}

bool shaderReadsColors(const ShaderBlock* shader)
{
    if (!shader)
        return true;
    // Besides the colour and alpha flags, every mode that may take data from the colours:
    // tree sway weights, vertex lighting, terrain and its distant versions.
    constexpr std::uint32_t kFlags1 = ShaderBlock::kF1VertexAlpha | ShaderBlock::kF1Landscape;
    constexpr std::uint32_t kFlags2 = ShaderBlock::kF2VertexColors | ShaderBlock::kF2TreeAnim
        | ShaderBlock::kF2VertexLighting | ShaderBlock::kF2LodLandscape | ShaderBlock::kF2LodObjects;
    // One set bit in either word is enough. A needless yes only makes the comparison stricter,
    // while a wrong no would let a visible colour change pass.
    return (shader->flags1 & kFlags1) != 0 || (shader->flags2 & kFlags2) != 0;
}

namespace {

bool nearFloatsClose(const std::uint8_t* a, const std::uint8_t* b, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        float x, y;
        std::memcpy(&x, a + 4 * k, 4);
        std::memcpy(&y, b + 4 * k, 4);
        // The negated test also catches NaN, for which every comparison is false. Such floats, and
        // equal infinities, whose difference is NaN, still match when their bytes are identical.
        if (!(std::fabs(x - y) <= kNearTolerance) && std::memcmp(a + 4 * k, b + 4 * k, 4) != 0)
            return false;
    }
    return true;
}

// The corner's bytes with the near floats zeroed and, unless read, the colour left out;
// and the near floats themselves.
struct Corner {
    std::string exact;
    std::string near;
};

Corner cornerOf(const Mesh& m, std::uint32_t v, bool withColors)
{
    const auto* p = reinterpret_cast<const char*>(m.vertex(v));
    // Starts from the whole blob, so the offsets of the runs and of the colour apply unchanged.
    Corner c { std::string(p, m.stride), {} };
    for (const auto& run : m.nearFloats) {
        c.near.append(p + run.offset, 4 * run.count);
        // Zeroing keeps the length and leaves the tolerance to the near part; otherwise two
        // normals a hair apart would sort as different corners.
        std::fill_n(c.exact.begin() + static_cast<std::ptrdiff_t>(run.offset), 4 * run.count, '\0');
    }
    // Done after the runs are handled, since erasing shifts the bytes behind the colour. A 72-byte
    // blob with a 16-byte colour leaves 56 bytes.
    if (!withColors && m.colorSize != 0)
        c.exact.erase(m.colorOffset, m.colorSize);
    return c;
}

struct DrawnTriangle {
    std::string exact;
    std::string near;
    // Ordering by the exact part alone leaves triangles that differ only in near floats in no
    // particular order; drawSameTriangles therefore searches for partners within such a group.
    bool operator<(const DrawnTriangle& o) const { return exact < o.exact; }
};

std::vector<DrawnTriangle> drawnTriangles(const Mesh& m, bool withColors)
{
    // Built once per vertex, so triangles that share a vertex share its strings. The pointers
    // taken below stay valid because the vector no longer grows.
    std::vector<Corner> corners;
    corners.reserve(m.vertexCount());
    for (std::size_t v = 0; v < m.vertexCount(); ++v)
        corners.push_back(cornerOf(m, static_cast<std::uint32_t>(v), withColors));
    std::vector<DrawnTriangle> out;
    out.reserve(m.indices.size() / 3);
    for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) {
        const std::uint32_t v[3] = { m.indices[i], m.indices[i + 1], m.indices[i + 2] };
        auto samePlace = [&](std::uint32_t a, std::uint32_t b) { return std::memcmp(m.vertex(a), m.vertex(b), 12) == 0; };
        if (samePlace(v[0], v[1]) || samePlace(v[1], v[2]) || samePlace(v[0], v[2]))
            continue;
        const Corner* c[3] = { &corners[v[0]], &corners[v[1]], &corners[v[2]] };
        // Corners differ in position, so the smallest exact part is one corner: rotating
        // it first (winding kept) gives one spelling per triangle.
        std::size_t first = 0;
        // Corners spelled C, A, B start at index 1 and come out as A, B, C. The mirrored A, C, B
        // stays as it is, so a flipped triangle does not match.
        if (c[1]->exact < c[first]->exact)
            first = 1;
        if (c[2]->exact < c[first]->exact)
            first = 2;
        DrawnTriangle t;
        t.exact.reserve(3 * c[0]->exact.size());
        t.near.reserve(3 * c[0]->near.size());
        // Both parts are rotated by the same amount, which keeps each corner's near floats lined
        // up with its exact bytes.
        for (std::size_t k = 0; k < 3; ++k) {
            t.exact += c[(first + k) % 3]->exact;
            t.near += c[(first + k) % 3]->near;
        }
        out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

bool Mesh::drawSame(std::size_t i, std::size_t j) const
{
    const auto* a = vertex(i);
    const auto* b = vertex(j);
    // End of the part already compared. The walk alternates between exact bytes and near runs, so
    // the runs must be in rising order and must not overlap, or run.offset - at would wrap around.
    // With a run of 9 floats at 12 and a stride of 72 it compares bytes 0 to 12 exactly, 12 to 48
    // with tolerance and 48 to 72 exactly.
    std::size_t at = 0;
    for (const auto& run : nearFloats) {
        if (std::memcmp(a + at, b + at, run.offset - at) != 0 || !nearFloatsClose(a + run.offset, b + run.offset, run.count))
            return false;
        at = run.offset + 4 * run.count;
    }
    return std::memcmp(a + at, b + at, stride - at) == 0;
}

bool drawSameTriangles(const Mesh& a, const Mesh& b, bool withColors)
{
    const auto ta = drawnTriangles(a, withColors);
    const auto tb = drawnTriangles(b, withColors);
    // Repeated triangles count, so a mesh that draws one triangle twice does not equal one that
    // draws it once. Equal sizes also let the loops below index both lists with the same k.
    if (ta.size() != tb.size())
        return false;
    // Triangles equal in their exact parts form runs; within a run each one of a needs a
    // partner of b with its near floats within the tolerance.
    for (std::size_t i = 0; i < ta.size();) {
        std::size_t end = i + 1;
        while (end < ta.size() && ta[end].exact == ta[i].exact)
            ++end;
        std::vector<bool> taken(end - i, false);
        // Both lists are sorted by the exact part, and everything before i has been matched, so an
        // equal run must occupy the same places in b.
        for (std::size_t k = i; k < end; ++k) {
            if (tb[k].exact != ta[i].exact)
                return false;
        }
        // If b's run goes on past the end of a's, the two hold different numbers of this triangle.
        if (end < tb.size() && tb[end].exact == ta[i].exact)
            return false;
        for (std::size_t k = i; k < end; ++k) {
            bool found = false;
            // A partner is marked as taken, so one triangle of b cannot stand for two of a.
            for (std::size_t j = i; j < end && !found; ++j) {
                if (taken[j - i] || ta[k].near.size() != tb[j].near.size())
                    continue;
                if (nearFloatsClose(reinterpret_cast<const std::uint8_t*>(ta[k].near.data()),
                        reinterpret_cast<const std::uint8_t*>(tb[j].near.data()), ta[k].near.size() / 4)) {
                    taken[j - i] = true;
                    found = true;
                }
            }
            if (!found)
                return false;
        }
        i = end;
    }
    return true;
}

Bound boundOf(const Mesh& mesh)
{
    Bound b;
    const std::size_t n = mesh.vertexCount();
    // Without vertices there is no position to start the box from, so the default Bound is
    // returned.
    if (n == 0)
        return b;
    Vec3 lo = mesh.position(0), hi = lo;
    for (std::size_t i = 1; i < n; ++i) {
        const Vec3 p = mesh.position(i);
        lo = { std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z) };
        hi = { std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z) };
    }
    // The sums are formed in double, so adding two large floats neither overflows nor loses digits
    // before halving. For x from -1 to 3 the centre's x is 1.
    b.center = { static_cast<float>((double(lo.x) + hi.x) / 2), static_cast<float>((double(lo.y) + hi.y) / 2),
        static_cast<float>((double(lo.z) + hi.z) / 2) };
    // A second pass is needed because the radius is measured from the centre as stored, already
    // rounded to float. Squares are compared and the root is taken once at the end.
    double r2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 p = mesh.position(i);
        const double dx = double(p.x) - b.center.x, dy = double(p.y) - b.center.y,
                     dz = double(p.z) - b.center.z;
        r2 = std::max(r2, dx * dx + dy * dy + dz * dz);
    }
    // Round up so the float radius never falls short of the double one.
    b.radius = std::nextafter(static_cast<float>(std::sqrt(r2)), std::numeric_limits<float>::infinity());
    return b;
}

namespace {

// The fields of a geometry data block that are not vertices or triangles.
bool sameDataFields(const GeometryData& a, const GeometryData& b)
{
    // Whether there are colours is not compared here: an array the shader does not read may be
    // dropped, and drawSameTriangles notices the loss of one that is read. Missing uvs show up
    // there as shorter blobs.
    return a.groupId == b.groupId && a.keepFlags == b.keepFlags && a.compressFlags == b.compressFlags
        && a.materialCrc == b.materialCrc && a.consistency == b.consistency
        && a.additionalData == b.additionalData && a.hasNormals == b.hasNormals
        && (a.bsDataFlags == b.bsDataFlags);
}

const GeometryData* dataOf(const NifFile& nif, std::int32_t ref)
{
    // Gives the part that list and strip data have in common, so the caller need not know which of
    // the two each file uses.
    if (const auto* d = nif.as<TriShapeData>(ref))
        return &d->geom;
    if (const auto* s = nif.as<TriStripsData>(ref))
        return &s->geom;
    return nullptr;
}

bool sameShapeFields(const NifFile& before, const NifFile& after, std::size_t i)
{
    const auto& a = before.block(i).body;
    const auto& b = after.block(i).body;
    if (const auto* ga = std::get_if<GeometryBlock>(&a)) {
        const auto* gb = std::get_if<GeometryBlock>(&b);
        if (!gb)
            return false;
        // Every field is kept; the type name may change between list and strips.
        Block ba, bb;
        ba.body = *ga;
        bb.body = *gb;
        // Comparing the written bytes covers the fields the writer puts out without listing them
        // here. Each file writes its own block.
        return before.writeBody(ba) == after.writeBody(bb);
    }
    const auto* sa = std::get_if<BsTriShapeBlock>(&a);
    const auto* sb = std::get_if<BsTriShapeBlock>(&b);
    if (!sa || !sb)
        return false;
    // Works on copies, because the blocks in both files must stay untouched.
    BsTriShapeBlock ka = *sa, kb = *sb;
    // Geometry and bounds are compared on their own; the rest must be as it was.
    for (auto* k : { &ka, &kb }) {
        k->bound = {};
        // The descriptor and sizes change when a colour is removed, so they are blanked on both
        // sides; otherwise that permitted change would be reported as a changed field.
        k->desc = {};
        k->vertexCount = k->triangleCount = 0;
        k->dataSize = 0;
        k->vertexData.clear();
        k->triangles.clear();
    }
    Block ba, bb;
    ba.body = ka;
    bb.body = kb;
    return before.writeBody(ba) == after.writeBody(bb);
}

// Each vertex of a skin partition's buffer, colour left out unless read.
std::vector<std::string> vertexBlobs(const SkinPartitionBlock& p, bool withColors)
{
    std::size_t colorOffset = 0;
    // Called only for the colour's offset. The result can be ignored because skinnedVertexHolder
    // has already accepted this descriptor for the partitions passed in.
    packedLayout(p.desc, colorOffset);
    const bool dropColor = !withColors && p.desc.has(VertexDesc::kColor);
    std::vector<std::string> out;
    for (std::size_t at = 0; at + p.vertexSize <= p.vertexData.size(); at += p.vertexSize) {
        std::string v = p.vertexData.substr(at, p.vertexSize);
        if (dropColor)
            v.erase(colorOffset, 4);
        out.push_back(std::move(v));
    }
    return out;
}

} // namespace

std::string compareDrawn(const NifFile& before, const NifFile& after)
{
    // Checked first, because everything below uses one index for the same block in both files.
    if (before.blockCount() != after.blockCount())
        return "block count changed";
    if (before.roots() != after.roots())
        return "roots changed";
    if (before.strings() != after.strings())
        return "string table changed";
    const std::size_t n = before.blockCount();

    // Blocks that hold geometry compared through their meshes; everything else by bytes.
    std::vector<bool> viaMesh(n, false);
    // A shape that neither route can read is left unmarked, so the last loop demands that it be
    // byte for byte the same.
    for (std::size_t i = 0; i < n; ++i) {
        if (!isShape(before, i))
            continue;
        if (const auto* pa = skinnedVertexHolder(before, i)) {
            // Vertices in the skin partition: every vertex stays where it was, so they are
            // compared in order, and the partition's other fields byte for byte.
            const std::string where = "block " + std::to_string(i) + " (" + before.typeName(i) + "): ";
            const auto* pb = skinnedVertexHolder(after, i);
            // The new file must pass the same layout checks, or its vertices could not be cut into
            // comparable pieces.
            if (!pb)
                return where + "skinned vertices no longer readable";
            if (!sameShapeFields(before, after, i))
                return where + "shape fields changed";
            const bool colors = shaderReadsColors(shaderOf(before, i));
            // Compared as ordered lists without any tolerance: a moved, missing or extra vertex
            // makes them differ.
            if (vertexBlobs(*pa, colors) != vertexBlobs(*pb, colors))
                return where + "skinned vertices differ";
            SkinPartitionBlock ka = *pa, kb = *pb;
            // Dropping a colour alters the buffer, the vertex size and every copy of the
            // descriptor. These are blanked so that the byte comparison sees only the other
            // fields.
            for (auto* k : { &ka, &kb }) {
                k->vertexData.clear();
                k->vertexSize = 0;
                k->desc = {};
                for (auto& p : k->partitions)
                    p.desc = {};
            }
            Block ba, bb;
            ba.body = ka;
            bb.body = kb;
            if (before.writeBody(ba) != after.writeBody(bb))
                return where + "skin partition changed";
            viaMesh[i] = true;
            // The partition has been compared above, so it is marked as well; the last loop would
            // otherwise report a dropped colour as a change.
            viaMesh[static_cast<std::size_t>(
                before.as<SkinInstanceBlock>(std::get<BsTriShapeBlock>(before.block(i).body).skin)
                    ->partition)]
                = true;
            continue;
        }
        const auto ma = meshOf(before, i);
        if (!ma)
            continue;
        const std::string where = "block " + std::to_string(i) + " (" + before.typeName(i) + "): ";
        const auto mb = meshOf(after, i);
        if (!mb)
            return where + "geometry no longer readable";
        if (!sameShapeFields(before, after, i))
            return where + "shape fields changed";
        // Colours the shader never reads are not part of what is drawn.
        const bool colors = shaderReadsColors(shaderOf(before, i));
        if (!drawSameTriangles(*ma, *mb, colors))
            return where + "drawn triangles differ";
        viaMesh[i] = true;

        // The bounds need not equal the old ones. It is enough that the new ones enclose each
        // vertex of the new mesh.
        Bound boundAfter;
        if (const auto* g = std::get_if<GeometryBlock>(&after.block(i).body)) {
            const auto* da = dataOf(before, std::get<GeometryBlock>(before.block(i).body).data);
            const auto* db = dataOf(after, g->data);
            if (!da || !db || !sameDataFields(*da, *db))
                return where + "geometry data fields changed";
            boundAfter = db->bound;
            // The data block is covered by the mesh and field comparisons, so its bytes may
            // differ, for instance after a change from list to strips.
            viaMesh[static_cast<std::size_t>(g->data)] = true;
        } else {
            boundAfter = std::get<BsTriShapeBlock>(after.block(i).body).bound;
        }
        if (!contains(boundAfter, *mb))
            return where + "bounds do not contain every vertex";
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (viaMesh[i])
            continue;
        // Unmarked blocks, among them shaders, must keep both type and content. That is why
        // reading the shader from the old file alone was enough above.
        if (before.typeName(i) != after.typeName(i)
            || before.writeBody(before.block(i)) != after.writeBody(after.block(i)))
            return "block " + std::to_string(i) + " (" + before.typeName(i) + ") changed";
    }
    return {};
}

} // namespace qrvl::nif
