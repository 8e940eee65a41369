#include "Optimizer.h"

#include "Geometry.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

namespace qrvl::nif {

namespace {

// Blocks that can refer to a shape's vertices by index or position in the array: with
// one of these in the file no vertex is dropped, merged or moved anywhere in it.
bool refersToVertexIndices(std::string_view type)
{
    static constexpr std::string_view kTypes[] = { "NiGeomMorpherController", "NiMorphData",
        "NiPSysMeshEmitter", "NiPSysMeshUpdateModifier", "NiAdditionalGeometryData",
        "BSPackedAdditionalGeometryData", "NiMeshPSysData", "BSPSysMultiTargetEmitterCtlr" };
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

constexpr std::uint32_t kF1Decal = 0x04000000;
constexpr std::uint32_t kF1DynamicDecal = 0x08000000;

// Whether the order of the triangles can show on screen: blending draws them in order,
// decals rely on it for coplanar faces, and effect shaders are usually blended by their
// own state, so only plain opaque lit shapes are reordered.
bool drawOrderMatters(const NifFile& nif, std::size_t shape)
{
    if (const auto* a = alphaOf(nif, shape); a && a->blends())
        return true;
    const auto* s = shaderOf(nif, shape);
    if (!s || !s->lighting)
        return true;
    return (s->flags1 & (kF1Decal | kF1DynamicDecal)) != 0;
}

// Two triangles over the same three positions (a face drawn twice with other uvs or
// normals, a layer of grime): at equal depth the one drawn last shows, so their order
// must stay.
bool hasStackedFaces(const Mesh& m)
{
    std::vector<std::array<std::uint8_t, 36>> faces;
    faces.reserve(m.indices.size() / 3);
    for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) {
        std::array<std::array<std::uint8_t, 12>, 3> corners;
        for (std::size_t k = 0; k < 3; ++k)
            std::memcpy(corners[k].data(), m.vertex(m.indices[i + k]), 12);
        std::sort(corners.begin(), corners.end());
        std::array<std::uint8_t, 36> face;
        for (std::size_t k = 0; k < 3; ++k)
            std::memcpy(face.data() + 12 * k, corners[k].data(), 12);
        faces.push_back(face);
    }
    std::sort(faces.begin(), faces.end());
    return std::adjacent_find(faces.begin(), faces.end()) != faces.end();
}

void dropColor(Mesh& m)
{
    const std::size_t newStride = m.stride - m.colorSize;
    std::vector<std::uint8_t> out(m.vertexCount() * newStride);
    for (std::size_t i = 0; i < m.vertexCount(); ++i) {
        const auto* src = m.vertex(i);
        auto* dst = out.data() + i * newStride;
        std::memcpy(dst, src, m.colorOffset);
        std::memcpy(
            dst + m.colorOffset, src + m.colorOffset + m.colorSize, m.stride - m.colorOffset - m.colorSize);
    }
    m.vertices = std::move(out);
    m.stride = newStride;
    m.colorSize = 0;
}

std::size_t removeDegenerate(std::vector<std::uint32_t>& indices)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
        const auto a = indices[i], b = indices[i + 1], c = indices[i + 2];
        if (a == b || b == c || a == c)
            continue;
        indices[kept++] = a;
        indices[kept++] = b;
        indices[kept++] = c;
    }
    const std::size_t removed = (indices.size() - kept) / 3;
    indices.resize(kept);
    return removed;
}

struct WeldResult {
    std::size_t unused = 0;
    std::size_t merged = 0;
};

// Drops the vertices no triangle uses and merges those that draw the same
// (Mesh::drawSame) into the first of them, whose attributes stay. Kept vertices keep
// their order, and the triangles theirs.
WeldResult weld(Mesh& m)
{
    WeldResult r;
    const std::size_t n = m.vertexCount();
    std::vector<bool> used(n, false);
    for (auto i : m.indices)
        used[i] = true;
    r.unused = static_cast<std::size_t>(std::count(used.begin(), used.end(), false));

    // Candidates are vertices equal outside the near floats: group them by those bytes.
    std::vector<std::uint8_t> masked(m.vertices);
    for (std::size_t v = 0; v < n; ++v)
        for (const auto& run : m.nearFloats)
            std::fill_n(masked.begin() + static_cast<std::ptrdiff_t>(v * m.stride + run.offset), 4 * run.count, 0);
    std::vector<std::uint32_t> order;
    order.reserve(n);
    for (std::size_t v = 0; v < n; ++v)
        if (used[v])
            order.push_back(static_cast<std::uint32_t>(v));
    auto bytesOf = [&](std::uint32_t v) { return masked.data() + std::size_t(v) * m.stride; };
    std::stable_sort(order.begin(), order.end(),
        [&](std::uint32_t a, std::uint32_t b) { return std::memcmp(bytesOf(a), bytesOf(b), m.stride) < 0; });

    // target[v]: the earliest vertex v draws the same as (v itself when none).
    constexpr std::uint32_t kNone = ~0u;
    std::vector<std::uint32_t> target(n, kNone);
    std::vector<std::uint32_t> firsts;
    for (std::size_t g = 0; g < order.size();) {
        std::size_t end = g + 1;
        while (end < order.size() && std::memcmp(bytesOf(order[g]), bytesOf(order[end]), m.stride) == 0)
            ++end;
        // In file order within the group (the stable sort kept it), each vertex joins the
        // first earlier one it is near, else starts its own.
        firsts.clear();
        for (std::size_t k = g; k < end; ++k) {
            const std::uint32_t v = order[k];
            target[v] = v;
            for (const auto f : firsts)
                if (m.drawSame(f, v)) {
                    target[v] = f;
                    break;
                }
            if (target[v] == v)
                firsts.push_back(v);
        }
        g = end;
    }
    std::vector<std::uint32_t> newIndex(n, kNone);
    std::size_t kept = 0;
    for (std::size_t v = 0; v < n; ++v)
        if (used[v] && target[v] == v)
            newIndex[v] = static_cast<std::uint32_t>(kept++);
    if (kept == n)
        return r; // nothing to drop or merge: keep the order the file has
    r.merged = n - r.unused - kept;
    std::vector<std::uint8_t> vertices(kept * m.stride);
    for (std::size_t v = 0; v < n; ++v)
        if (newIndex[v] != kNone)
            std::memcpy(vertices.data() + newIndex[v] * m.stride, m.vertex(v), m.stride);
    for (auto& i : m.indices)
        i = newIndex[target[i]];
    m.vertices = std::move(vertices);
    return r;
}

// Reorders for the post-transform cache when that lowers the average cache miss ratio
// by at least 2 %, so a second run over an optimized mesh leaves it alone.
bool cacheReorder(Mesh& m)
{
    const std::size_t n = m.vertexCount();
    const auto before = meshopt_analyzeVertexCache(m.indices.data(), m.indices.size(), n, 16, 0, 0);
    std::vector<std::uint32_t> reordered(m.indices.size());
    meshopt_optimizeVertexCache(reordered.data(), m.indices.data(), m.indices.size(), n);
    const auto after = meshopt_analyzeVertexCache(reordered.data(), reordered.size(), n, 16, 0, 0);
    if (!(after.acmr < before.acmr * 0.98f))
        return false;
    std::vector<unsigned int> remap(n);
    const std::size_t used
        = meshopt_optimizeVertexFetchRemap(remap.data(), reordered.data(), reordered.size(), n);
    if (used != n)
        return false; // every vertex is used after welding; anything else is a bug, so do nothing
    std::vector<std::uint8_t> vertices(m.vertices.size());
    meshopt_remapVertexBuffer(vertices.data(), m.vertices.data(), n, m.stride, remap.data());
    meshopt_remapIndexBuffer(reordered.data(), reordered.data(), reordered.size(), remap.data());
    m.vertices = std::move(vertices);
    m.indices = std::move(reordered);
    return true;
}

std::vector<std::string> canonicalIndexTriangles(const std::vector<std::uint32_t>& indices)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
        std::uint32_t t[3] = { indices[i], indices[i + 1], indices[i + 2] };
        std::rotate(t, std::min_element(t, t + 3), t + 3);
        out.emplace_back(reinterpret_cast<const char*>(t), sizeof t);
    }
    std::sort(out.begin(), out.end());
    return out;
}

using Strips = std::vector<std::vector<std::uint16_t>>;
using Tri = std::array<std::uint32_t, 3>;

// The vertex that continues strip s with triangle t, if t is the strip's next window
// (windows alternate (p, q, x) and (p, x, q) to keep the winding).
std::optional<std::uint32_t> continues(const std::vector<std::uint16_t>& s, const Tri& t)
{
    const std::uint32_t p = s[s.size() - 2], q = s[s.size() - 1];
    const bool odd = (s.size() - 2) % 2 == 1;
    for (int r = 0; r < 3; ++r) {
        const std::uint32_t u = t[r], v = t[(r + 1) % 3], w = t[(r + 2) % 3];
        if (!odd && u == p && v == q)
            return w;
        if (odd && u == p && w == q)
            return v;
    }
    return std::nullopt;
}

std::vector<std::uint16_t> rotated(const Tri& t, int r)
{
    return { static_cast<std::uint16_t>(t[r]), static_cast<std::uint16_t>(t[(r + 1) % 3]),
        static_cast<std::uint16_t>(t[(r + 2) % 3]) };
}

// meshoptimizer's strip order, cut wherever it would stitch with a degenerate triangle.
Strips chainedStrips(const Mesh& m)
{
    constexpr unsigned int kRestart = ~0u;
    std::vector<unsigned int> out(meshopt_stripifyBound(m.indices.size()));
    out.resize(meshopt_stripify(out.data(), m.indices.data(), m.indices.size(), m.vertexCount(), kRestart));

    std::vector<Tri> order;
    std::size_t run = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (out[k] == kRestart) {
            run = 0;
            continue;
        }
        if (++run < 3)
            continue;
        std::uint32_t a = out[k - 2], b = out[k - 1], c = out[k];
        if (a == b || b == c || a == c)
            continue;
        if ((run - 3) % 2)
            std::swap(b, c);
        order.push_back({ a, b, c });
    }

    Strips strips;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Tri& t = order[i];
        if (!strips.empty() && strips.back().size() < 0xFFFF) {
            if (auto x = continues(strips.back(), t)) {
                strips.back().push_back(static_cast<std::uint16_t>(*x));
                continue;
            }
        }
        // A new strip, turned so the following triangle can continue it.
        std::vector<std::uint16_t> fresh = rotated(t, 0);
        for (int r = 0; r < 3 && i + 1 < order.size(); ++r) {
            if (continues(rotated(t, r), order[i + 1])) {
                fresh = rotated(t, r);
                break;
            }
        }
        strips.push_back(std::move(fresh));
    }
    return strips;
}

// Greedy strips over the triangles' shared edges: from each unused triangle (in cache
// order), the start turn that runs longest, extended while a neighbour continues it.
Strips greedyStrips(const Mesh& m)
{
    const std::size_t count = m.indices.size() / 3;
    std::vector<Tri> tris(count);
    for (std::size_t t = 0; t < count; ++t)
        tris[t] = { m.indices[3 * t], m.indices[3 * t + 1], m.indices[3 * t + 2] };
    // Directed edge -> triangles holding it, sorted for lookup.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> edges;
    edges.reserve(count * 3);
    for (std::size_t t = 0; t < count; ++t)
        for (int k = 0; k < 3; ++k)
            edges.emplace_back(
                (std::uint64_t(tris[t][k]) << 32) | tris[t][(k + 1) % 3], static_cast<std::uint32_t>(t));
    std::sort(edges.begin(), edges.end());
    std::vector<bool> used(count, false);

    auto next = [&](const std::vector<std::uint16_t>& s) -> std::optional<std::uint32_t> {
        const std::uint32_t p = s[s.size() - 2], q = s[s.size() - 1];
        const bool odd = (s.size() - 2) % 2 == 1;
        const std::uint64_t key = odd ? (std::uint64_t(q) << 32 | p) : (std::uint64_t(p) << 32 | q);
        auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(key, std::uint32_t(0)));
        for (; it != edges.end() && it->first == key; ++it)
            if (!used[it->second])
                return it->second;
        return std::nullopt;
    };
    auto extend = [&](std::vector<std::uint16_t>& s, std::vector<std::uint32_t>& taken) {
        while (s.size() < 0xFFFF) {
            const auto t = next(s);
            if (!t)
                break;
            const auto x = continues(s, tris[*t]);
            if (!x)
                break;
            used[*t] = true;
            taken.push_back(*t);
            s.push_back(static_cast<std::uint16_t>(*x));
        }
    };

    // Start where the mesh has the fewest neighbours (borders, corners): strips started
    // in the middle leave short leftovers on both sides.
    std::vector<int> degree(count, 0);
    for (std::size_t t = 0; t < count; ++t)
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t twin = (std::uint64_t(tris[t][(k + 1) % 3]) << 32) | tris[t][k];
            auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(twin, std::uint32_t(0)));
            degree[t] += it != edges.end() && it->first == twin;
        }
    std::vector<std::uint32_t> starts(count);
    for (std::size_t t = 0; t < count; ++t)
        starts[t] = static_cast<std::uint32_t>(t);
    std::stable_sort(starts.begin(), starts.end(), [&](auto a, auto b) { return degree[a] < degree[b]; });

    Strips strips;
    for (const auto t : starts) {
        if (used[t])
            continue;
        used[t] = true;
        std::vector<std::uint16_t> best;
        for (int r = 0; r < 3; ++r) {
            auto s = rotated(tris[t], r);
            std::vector<std::uint32_t> taken;
            extend(s, taken);
            for (auto u : taken)
                used[u] = false;
            if (s.size() > best.size())
                best = std::move(s);
        }
        std::vector<std::uint32_t> taken;
        auto s = rotated(tris[t], 0);
        for (int r = 0; r < 3; ++r)
            if (rotated(tris[t], r)[0] == best[0] && rotated(tris[t], r)[1] == best[1])
                s = rotated(tris[t], r);
        extend(s, taken);
        strips.push_back(std::move(s));
    }
    return strips;
}

// True when the strips draw exactly the list's triangles with the same winding and have
// no degenerate stitching, which some readers draw wrongly.
bool drawsTheSame(const Strips& strips, const Mesh& m)
{
    std::vector<std::uint32_t> decoded;
    for (const auto& s : strips) {
        if (s.size() < 3 || s.size() > 0xFFFF)
            return false;
        for (std::size_t i = 0; i + 2 < s.size(); ++i) {
            std::uint32_t a = s[i], b = s[i + 1], c = s[i + 2];
            if (a == b || b == c || a == c)
                return false;
            if (i % 2)
                std::swap(b, c);
            decoded.insert(decoded.end(), { a, b, c });
        }
    }
    return strips.size() <= 0xFFFF && canonicalIndexTriangles(decoded) == canonicalIndexTriangles(m.indices);
}

std::size_t stripBytes(const Strips& strips)
{
    std::size_t points = 0;
    for (const auto& s : strips)
        points += s.size();
    return 5 + 2 * strips.size() + 2 * points;
}

// The smaller of the two strip sets that draws exactly the list, if any does.
std::optional<Strips> toStrips(const Mesh& m)
{
    std::optional<Strips> best;
    for (auto candidate : { greedyStrips(m), chainedStrips(m) }) {
        if (!drawsTheSame(candidate, m))
            continue;
        if (!best || stripBytes(candidate) < stripBytes(*best))
            best = std::move(candidate);
    }
    return best;
}

void unpackInto(GeometryData& g, const Mesh& m)
{
    const std::size_t n = m.vertexCount();
    const bool tangents = g.hasNormals && (g.bsDataFlags & GeometryData::kHasTangents);
    const bool hasUv = (g.bsDataFlags & GeometryData::kHasUv) != 0;
    g.vertexCount = static_cast<std::uint16_t>(n);
    g.vertices.resize(n);
    g.normals.resize(g.hasNormals ? n : 0);
    g.tangents.resize(tangents ? n : 0);
    g.bitangents.resize(tangents ? n : 0);
    g.hasColors = m.colorSize ? g.hasColors : 0;
    g.colors.resize(g.hasColors ? n : 0);
    g.uvs.resize(hasUv ? n : 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto* p = m.vertex(i);
        auto take = [&p](void* dst, std::size_t size) {
            std::memcpy(dst, p, size);
            p += size;
        };
        take(&g.vertices[i], 12);
        if (g.hasNormals)
            take(&g.normals[i], 12);
        if (tangents) {
            take(&g.tangents[i], 12);
            take(&g.bitangents[i], 12);
        }
        if (g.hasColors)
            take(g.colors[i].data(), 16);
        if (hasUv)
            take(g.uvs[i].data(), 8);
    }
}

// The descriptor once the 4-byte colour slot is gone: smaller vertex, later slots move down.
VertexDesc withoutColor(VertexDesc d)
{
    const std::uint64_t colorUnit = (d.value >> 24) & 0xF;
    std::uint64_t v = d.value;
    v = (v & ~std::uint64_t(0xF)) | (((v & 0xF) - 1) & 0xF);
    for (int slot = 2; slot <= 10; ++slot) {
        const int shift = 4 * slot;
        const std::uint64_t off = (v >> shift) & 0xF;
        if (slot != 6 && off > colorUnit)
            v = (v & ~(std::uint64_t(0xF) << shift)) | ((off - 1) << shift);
    }
    v &= ~(std::uint64_t(0xF) << 24);
    v &= ~(std::uint64_t(VertexDesc::kColor) << 44);
    return { v };
}

// A skinned special-edition shape's colours live in its skin partition's vertex buffer,
// described by the same layout in the shape, the partition block and each part: all of
// them change together, and no vertex moves.
void dropSkinnedColors(NifFile& nif, std::size_t shape, OptimizeReport& report)
{
    auto* part = skinnedVertexHolder(nif, shape);
    const ShaderBlock* shader = shaderOf(nif, shape);
    if (!part || !part->desc.has(VertexDesc::kColor) || !shader || shaderReadsColors(shader))
        return;
    // Another shape sharing the skin or the partition would see its layout change too.
    auto& s = std::get<BsTriShapeBlock>(nif.block(shape).body);
    const auto partitionRef = nif.as<SkinInstanceBlock>(s.skin)->partition;
    for (std::size_t i = 0; i < nif.blockCount(); ++i) {
        if (i == shape)
            continue;
        if (const auto* other = std::get_if<BsTriShapeBlock>(&nif.block(i).body);
            other && other->skin == s.skin)
            return;
        if (const auto* g = std::get_if<GeometryBlock>(&nif.block(i).body); g && g->skin == s.skin)
            return;
        if (const auto* si = std::get_if<SkinInstanceBlock>(&nif.block(i).body);
            si && si->partition == partitionRef && static_cast<std::int32_t>(i) != s.skin)
            return;
    }
    std::size_t colorOffset = 0;
    packedLayout(part->desc, colorOffset);
    const std::size_t size = part->vertexSize;
    Bytes data;
    data.reserve(part->vertexData.size());
    for (std::size_t at = 0; at + size <= part->vertexData.size(); at += size) {
        data.append(part->vertexData, at, colorOffset);
        data.append(part->vertexData, at + colorOffset + 4, size - colorOffset - 4);
    }
    const VertexDesc desc = withoutColor(part->desc);
    part->vertexData = std::move(data);
    part->vertexSize = desc.vertexSize();
    part->desc = desc;
    for (auto& p : part->partitions)
        p.desc = desc;
    s.desc = desc;
    report.notes.push_back("block " + std::to_string(shape) + " (" + nif.typeName(shape)
        + "): dropped vertex colours its shader never reads (in its skin partition)");
    report.changed = true;
}

// The mesh's triangles as a block stores them.
void storeTriangles(std::vector<std::array<std::uint16_t, 3>>& triangles, const std::vector<std::uint32_t>& indices)
{
    triangles.resize(indices.size() / 3);
    for (std::size_t t = 0; t < triangles.size(); ++t)
        for (std::size_t k = 0; k < 3; ++k)
            triangles[t][k] = static_cast<std::uint16_t>(indices[t * 3 + k]);
}

// A shape the optimizer may change, and how far.
struct Candidate {
    TriShapeData* data = nullptr; // of a NiTriShape or BSLODTriShape
    BsTriShapeBlock* packed = nullptr; // or a BSTriShape itself
    // Whether vertices may be dropped, merged or moved, and triangles changed; when
    // not, only the colours may go, which keeps every vertex where it is.
    bool topologyFree = false;
    // A LOD shape draws its first triangles at each level: they keep their count and
    // order, and only vertices are merged or dropped.
    bool lodShape = false;
};

std::optional<Candidate> candidateAt(NifFile& nif, std::size_t i, bool vertexIndexed, const std::vector<int>& dataUsers)
{
    auto& block = nif.block(i);
    Candidate c;
    c.topologyFree = !vertexIndexed;
    const AvObject* av = nullptr;
    if (auto* g = std::get_if<GeometryBlock>(&block.body)) {
        c.lodShape = g->lodSizes.has_value();
        if (nif.typeName(i) != "NiTriShape" && !(c.lodShape && nif.typeName(i) == "BSLODTriShape"))
            return std::nullopt;
        c.data = nif.as<TriShapeData>(g->data);
        if (!c.data || dataUsers[static_cast<std::size_t>(g->data)] != 1 || c.data->geom.additionalData != -1
            || c.data->trianglePoints != 3u * c.data->triangleCount)
            return std::nullopt;
        // Skin data and partitions address the vertices by index.
        c.topologyFree = c.topologyFree && g->skin == -1 && c.data->matchGroups.empty();
        av = &g->av;
    } else if (auto* s = std::get_if<BsTriShapeBlock>(&block.body)) {
        if (s->skin != -1 || s->dynamic || s->dataSize == 0)
            return std::nullopt;
        c.topologyFree = c.topologyFree && s->particleDataSize == 0;
        c.packed = s;
        av = &s->av;
    } else {
        return std::nullopt;
    }
    c.topologyFree = c.topologyFree && av->controller == -1 && av->extraData.empty();
    return c;
}

struct Changes {
    std::vector<std::string> notes;
    bool colorsDropped = false;
    bool vertsDropped = false;
    bool orderFree = false; // triangles and vertices may be reordered
};

// The mesh changed as the options and the shape allow; nothing when the shape would
// draw nothing, which stays as the author left it.
std::optional<Changes> improve(const NifFile& nif, std::size_t i, const Candidate& c, Mesh& mesh,
                               const OptimizeOptions& options)
{
    Changes ch;
    const ShaderBlock* shader = shaderOf(nif, i);
    ch.colorsDropped = options.dropColors && mesh.colorSize != 0 && shader && !shaderReadsColors(shader);
    if (ch.colorsDropped) {
        dropColor(mesh);
        ch.notes.push_back("dropped vertex colours its shader never reads");
    }
    if (options.weld && c.topologyFree) {
        if (!c.lodShape)
            if (auto d = removeDegenerate(mesh.indices))
                ch.notes.push_back("removed " + std::to_string(d) + " degenerate triangles");
        if (mesh.indices.empty())
            return std::nullopt;
        const auto w = weld(mesh);
        if (w.unused)
            ch.notes.push_back("removed " + std::to_string(w.unused) + " unused vertices");
        if (w.merged)
            ch.notes.push_back("merged " + std::to_string(w.merged) + " vertices that draw the same");
        if (!c.lodShape)
            if (auto d = removeDegenerate(mesh.indices))
                ch.notes.push_back("removed " + std::to_string(d) + " triangles degenerate after merging");
        if (mesh.indices.empty())
            return std::nullopt;
        ch.vertsDropped = w.unused != 0;
    }
    ch.orderFree = c.topologyFree && !c.lodShape && !drawOrderMatters(nif, i) && !hasStackedFaces(mesh);
    if (options.vertexCache && ch.orderFree && cacheReorder(mesh))
        ch.notes.push_back("reordered for the vertex cache");
    return ch;
}

// Strips: original edition only (the special edition crashes on them), never for
// skinned shapes, and only when they take less room than the list.
void stripsIfSmaller(NifFile& nif, std::size_t i, const TriShapeData& data, const Mesh& mesh, Changes& ch)
{
    auto strips = toStrips(mesh);
    if (!strips)
        return;
    const std::size_t listBytes = 9 + 6 * data.triangles.size();
    if (stripBytes(*strips) >= listBytes)
        return;
    auto& g = std::get<GeometryBlock>(nif.block(i).body);
    const auto dataIndex = static_cast<std::size_t>(g.data);
    TriStripsData sd;
    sd.geom = data.geom;
    sd.triangleCount = data.triangleCount;
    sd.hasPoints = 1;
    sd.strips = std::move(*strips);
    ch.notes.push_back("turned " + std::to_string(sd.triangleCount) + " triangles into "
                       + std::to_string(sd.strips.size()) + " strips");
    nif.block(dataIndex).body = std::move(sd);
    nif.retype(dataIndex, "NiTriStripsData");
    nif.retype(i, "NiTriStrips");
}

void storeInto(TriShapeData& data, const Mesh& mesh, const Changes& ch)
{
    if (ch.vertsDropped)
        data.geom.bound = boundOf(mesh);
    unpackInto(data.geom, mesh);
    storeTriangles(data.triangles, mesh.indices);
    data.triangleCount = static_cast<std::uint16_t>(data.triangles.size());
    data.trianglePoints = 3u * data.triangleCount;
}

void storeInto(BsTriShapeBlock& packed, const Mesh& mesh, const Changes& ch)
{
    if (ch.vertsDropped)
        packed.bound = boundOf(mesh);
    if (ch.colorsDropped)
        packed.desc = withoutColor(packed.desc);
    packed.vertexData.assign(mesh.vertices.begin(), mesh.vertices.end());
    packed.vertexCount = static_cast<std::uint16_t>(mesh.vertexCount());
    storeTriangles(packed.triangles, mesh.indices);
    packed.triangleCount = static_cast<std::uint16_t>(packed.triangles.size());
    packed.dataSize = static_cast<std::uint32_t>(packed.vertexData.size() + 6 * packed.triangles.size());
}

} // namespace

OptimizeReport optimize(NifFile& nif, const OptimizeOptions& options)
{
    OptimizeReport report;
    const std::size_t n = nif.blockCount();

    bool vertexIndexed = false;
    std::vector<int> dataUsers(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        vertexIndexed = vertexIndexed || refersToVertexIndices(nif.typeName(i));
        if (const auto* g = std::get_if<GeometryBlock>(&nif.block(i).body); g && g->data >= 0)
            ++dataUsers[static_cast<std::size_t>(g->data)];
    }
    if (vertexIndexed)
        report.notes.push_back("no vertex dropped, merged or moved: the file refers to vertices by index");

    for (std::size_t i = 0; i < n; ++i) {
        // Skinned special-edition shapes keep their vertices in the skin partition: only
        // their unread colours can go there.
        if (const auto* s = std::get_if<BsTriShapeBlock>(&nif.block(i).body); s && s->skin != -1 && s->dataSize == 0) {
            if (options.dropColors)
                dropSkinnedColors(nif, i, report);
            continue;
        }
        const auto candidate = candidateAt(nif, i, vertexIndexed, dataUsers);
        if (!candidate)
            continue;
        auto mesh = meshOf(nif, i);
        if (!mesh || mesh->indices.empty())
            continue;
        auto changes = improve(nif, i, *candidate, *mesh, options);
        if (!changes)
            continue;
        const bool strips = options.strips && candidate->data && nif.originalEdition() && changes->orderFree;
        if (changes->notes.empty() && !strips)
            continue;

        // Named as read: strips change the block's type.
        const std::string where = "block " + std::to_string(i) + " (" + nif.typeName(i) + ")";
        if (candidate->data) {
            storeInto(*candidate->data, *mesh, *changes);
            if (strips)
                stripsIfSmaller(nif, i, *candidate->data, *mesh, *changes);
        } else {
            storeInto(*candidate->packed, *mesh, *changes);
        }
        if (changes->notes.empty())
            continue;
        if (changes->vertsDropped)
            changes->notes.push_back("recomputed bounds");
        for (const auto& note : changes->notes)
            report.notes.push_back(where + ": " + note);
        report.changed = true;
    }
    return report;
}

} // namespace qrvl::nif
