// BC7 encoder.
//
// Every candidate is scored by the squared error of the pixels our decoder makes of it:
// the endpoints are quantized and widened, the palette interpolated and the indices
// chosen exactly as the decoder reads them, all in integers. Only the first guess of an
// endpoint pair (the principal axis of the pixels) and the cheap estimate that ranks the
// partitions use doubles, in plain IEEE steps (no fused or reordered arithmetic), so
// every build of the library writes the same bytes.
//
// For each mode the level allows: the partitions are ranked by how far their subsets'
// pixels lie off a line, the best few are fitted, and each fit alternates index choice
// with a least-squares solve of the endpoints; p-bits are tried per endpoint or per
// subset, rotations and the index selector of modes 4 and 5 where the level says so.

#include "imaging/Bc7Kernels.h"
#include "imaging/Bc7Tables.h"
#include "imaging/Internal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace qrvl::dds::detail {

namespace {

using namespace bc7;

// What each effort level searches.
struct Effort {
    std::uint8_t opaqueModes; // bit m: mode m is tried on blocks whose alpha is all 255
    std::uint8_t alphaModes; // ... and on the others
    std::uint8_t partitions2, partitions3; // fitted partitions of the best-ranked
    std::uint8_t rounds; // least-squares rounds per fit
    bool allPBits; // every p-bit pair, not only the nearest per endpoint
    bool allRotations; // modes 4 and 5: every channel in the alpha slot, not only the likeliest
    bool allSelectors; // mode 4: both index widths for colour
    bool climb; // a last walk over the stored endpoints, one step at a time, for every fit
    std::uint8_t finalClimb; // passes of it over the winner's endpoints only
    std::int64_t enoughForOneSubset = -1; // no partitions once one subset has this error or less
    bool bothNeighbours = true; // see Shape
    // Opaque blocks: modes 4 and 5 only once the best so far has more error than this
    // (a block one line holds this well gains nothing from a channel apart).
    std::int64_t separateAbove = -1;
    // Partitions fitted only when the best-ranked one's spread off its subsets' lines,
    // times this percentage, falls below the best error so far (0: always).
    int partitionMargin = 0;
    // Opaque blocks: no partitions once a channel apart (modes 4 and 5) holds the block
    // within a quarter of its spread off one line: what it took away is what partitions
    // would.
    bool apartEndsPartitions = false;
    // Modes 5 and 4 before 6 where a channel apart is likely to win (blocks with alpha, and
    // opaque blocks whose colour lies off one line by more than separateAbove), and 6 then
    // only when the block lies nearer one line than the best error so far.
    bool apartFirst = false;
    // A block whose error after this search lies in (secondLookAbove, secondLookUpTo] is
    // searched again with secondLook, the better kept.
    std::int64_t secondLookAbove = -1, secondLookUpTo = -1;
    const Effort* secondLook = nullptr;
};

// Measured on the BC7 benchmark's photographs and normal maps (bench/imaging/Bc7Bench.cpp):
// modes 4 and 5 with a rotation carry normal maps (about half their blocks), 6 and 1 the
// photographs; 0, 2, 3 and 7 win few blocks and little, so only the second searches and
// the top level try them.
//
// The second searches: every p-bit pair, mode 3, more partitions, two climbing passes
// (the closer one fits partitions also for blocks one subset holds within 24 to 48; the
// thorough one more partitions and rounds, every mode but 7 on opaque blocks, every
// rotation and selector). On the
// photographs they pay on blocks held to within about one to two and a half levels per
// channel, where the endpoints' precision is much of the error; a block with more error
// gains nothing from them, and one with less loses colour for exact alpha (every p-bit
// pair prefers an opaque 255), which the colour's PSNR does not see.
// clang-format off
constexpr Effort kSecondLook
    = { 0b01111010, 0b01110000,  4, 0, 2, true,  false, false, false, 2, 48, true, 200, 150, true, true };
constexpr Effort kCloserLook
    = { 0b01111010, 0b01110000,  4, 0, 2, true,  false, false, false, 2, 24, true, 200, 150, true, true };
constexpr Effort kThoroughLook
    = { 0b01111111, 0b11110000,  8, 4, 3, true,  true,  true,  false, 2, 16, true };
constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::max();
// Level 0 is the fastest; 1 (the product's) fits two partitions, not one, whatever their
// estimate (on busy pictures that keeps 0.03 dB), with two least-squares rounds, and adds
// the second search; 2 the closer second search over a wider band; 3 the thorough one on
// every block with more error than 24; 4 every mode, p-bit pair, rotation and selector
// with the climb after every fit, for reference.
constexpr Effort kEfforts[kBc7Levels] = {
    { 0b01110010, 0b01110000,  1, 0, 1, false, false, false, false, 1, 48, false, 200, 150, true, true },
    { 0b01110010, 0b01110000,  2, 0, 2, false, false, false, false, 1, 48, false, 200,   0, true, true, 40, 100, &kSecondLook },
    { 0b01110010, 0b01110000,  2, 0, 2, false, false, false, false, 1, 48, false, 200,   0, true, true, 30, 200, &kCloserLook },
    { 0b01110010, 0b01110000,  2, 0, 2, false, false, false, false, 1, 48, false, 200,   0, true, true, 24, kNoBound, &kThoroughLook },
    { 0b11111111, 0b11111111, 16, 8, 4, true,  true,  true,  true,  0, -1, true  },
};
// clang-format on

using Pixels = int[16][4];

inline int widen(int v, int bits)
{
    return (v << (8 - bits)) | (v >> (2 * bits - 8));
}

// The stored value whose widened value is nearest to each 8-bit value, for every
// endpoint width and p-bit: [bits - 4][p + 1], p = -1 meaning no p-bit.
struct Quant {
    std::uint8_t stored, value;
};
struct QuantTables {
    Quant t[5][3][256];
    QuantTables()
    {
        for (int bits = 4; bits <= 8; ++bits)
            // No mode has a p-bit beside 8-bit endpoints.
            for (int p = -1; p <= (bits < 8 ? 1 : -1); ++p)
                for (int v = 0; v < 256; ++v) {
                    Quant best { 0, 0 };
                    int bestErr = 1 << 20;
                    for (int q = 0; q < (1 << bits); ++q) {
                        const int d = p < 0 ? widen(q, bits) : widen(q << 1 | p, bits + 1);
                        const int e = d > v ? d - v : v - d;
                        if (e < bestErr) {
                            bestErr = e;
                            best = { std::uint8_t(q), std::uint8_t(d) };
                        }
                    }
                    t[bits - 4][p + 1][v] = best;
                }
    }
};
const QuantTables& quantTables()
{
    static const QuantTables tables;
    return tables;
}

// A fit's first endpoints depend on its pixels alone: kept for the block's other modes
// that fit the same pixels (modes 4 and 5, the partitioned modes among themselves).
class StartCache {
public:
    bool find(std::uint32_t key, int (&target)[2][4]) const
    {
        for (int i = 0; i < m_count; ++i)
            if (m_keys[i] == key) {
                std::memcpy(target, m_targets[i], sizeof target);
                return true;
            }
        return false;
    }
    void add(std::uint32_t key, const int (&target)[2][4])
    {
        if (m_count == kSize)
            return;
        m_keys[m_count] = key;
        std::memcpy(m_targets[m_count++], target, sizeof target);
    }

private:
    static constexpr int kSize = 24;
    std::uint32_t m_keys[kSize];
    int m_targets[kSize][2][4];
    int m_count = 0;
};

// One subset's fit over the channels [c0, c1) of its pixels.
struct Shape {
    int c0, c1; // 0-3 (colour), 0-4 (colour and alpha) or 3-4 (the separate channel)
    int bits[4]; // stored endpoint width per channel
    int pbits; // 0 none, 1 one per endpoint, 2 one per subset
    int indexBits;
    bool bothNeighbours; // index choice checks both palette neighbours of the projection's
    const Kernels* kernels;
    StartCache* starts; // may be null
    int rotation; // of the pixels given: the channel in the alpha slot
};

struct Fit {
    int stored[2][4] {}; // as written
    int p[2] {}; // p-bits (both alike for a shared one)
    int value[2][4] {}; // widened, as the decoder sees them
    std::uint8_t index[16] {}; // per member
    std::int64_t err = std::numeric_limits<std::int64_t>::max();
};

template <int C0, int C1> class SubsetFitter {
public:
    SubsetFitter(const Pixels& px, const std::uint8_t* members, int count, const Shape& shape)
        : m_shape(shape)
        , m_score(shape.kernels->score[kChannels][shape.indexBits - 2][shape.bothNeighbours])
        , m_scoreBest(shape.kernels->scoreBest[kChannels][shape.indexBits - 2][shape.bothNeighbours])
    {
        m_px.count = count;
        for (int k = 0; k < count; ++k) {
            m_members |= 1u << members[k];
            for (int c = C0; c < C1; ++c)
                m_px.c[c][k] = px[members[k]][c];
        }
    }

    // The climb alone, from a finished fit, for passes over the endpoints.
    void refine(Fit& fit, int passes)
    {
        m_passes = passes;
        if (fit.err > 0)
            walk(fit);
    }

    // The whole search for this subset.
    Fit run(int rounds, bool allPBits, bool climb) const
    {
        int target[2][4] {};
        startingPair(target);
        Fit best = quantizeAndScore(target, allPBits);
        for (int r = 0; r < rounds && best.err > 0; ++r) {
            if (!leastSquares(best, target))
                break;
            Fit next = quantizeAndScore(target, allPBits, best.err);
            if (next.err >= best.err)
                break;
            best = next;
        }
        if (climb && best.err > 0)
            walk(best);
        return best;
    }

private:
    static constexpr Channels kChannels = C0 == 3 ? kAlphaAlone : C1 == 4 ? kColourAlpha : kColour;

    // The extremes of the pixels along their principal axis.
    void startingPair(int (&target)[2][4]) const
    {
        StartCache* cache = m_shape.starts;
        const std::uint32_t key = m_members | std::uint32_t(kChannels) << 16 | std::uint32_t(m_shape.rotation) << 18;
        if (cache && cache->find(key, target))
            return;
        m_shape.kernels->start[kChannels](m_px, target);
        if (cache)
            cache->add(key, target);
    }

    void quantize(const int target[2][4], int e, int p, Fit& fit) const
    {
        for (int c = C0; c < C1; ++c) {
            const Quant& r = m_quant.t[m_shape.bits[c] - 4][p + 1][target[e][c]];
            fit.stored[e][c] = r.stored;
            fit.value[e][c] = r.value;
        }
        fit.p[e] = p < 0 ? 0 : p;
    }

    int quantError(const Fit& fit, const int target[2][4], int e) const
    {
        int err = 0;
        for (int c = C0; c < C1; ++c) {
            const int d = fit.value[e][c] - target[e][c];
            err += d * d;
        }
        return err;
    }

    // A fit whose error reaches bound may stop scoring early: it cannot be kept.
    Fit quantizeAndScore(const int target[2][4], bool allPBits,
        std::int64_t bound = std::numeric_limits<std::int64_t>::max()) const
    {
        Fit fit;
        if (m_shape.pbits == 0) {
            quantize(target, 0, -1, fit);
            quantize(target, 1, -1, fit);
            score(fit, bound);
            return fit;
        }
        if (m_shape.pbits == 2 || allPBits) {
            // Each endpoint quantized once per p-bit, every pair scored at once; the first
            // of the least error kept.
            const bool shared = m_shape.pbits == 2;
            const int pairs = shared ? 2 : 4;
            Fit withP[2]; // both endpoints with p-bit 0, with 1
            for (int p = 0; p < 2; ++p) {
                quantize(target, 0, p, withP[p]);
                quantize(target, 1, p, withP[p]);
            }
            int values[4][2][4];
            for (int pp = 0; pp < pairs; ++pp) {
                const int p0 = pp & 1, p1 = shared ? p0 : pp >> 1;
                std::memcpy(values[pp][0], withP[p0].value[0], sizeof values[pp][0]);
                std::memcpy(values[pp][1], withP[p1].value[1], sizeof values[pp][1]);
            }
            const int pp = m_scoreBest(m_px, values, pairs, bound, fit.err, fit.index);
            const int p0 = pp & 1, p1 = shared ? p0 : pp >> 1;
            std::memcpy(fit.stored[0], withP[p0].stored[0], sizeof fit.stored[0]);
            std::memcpy(fit.stored[1], withP[p1].stored[1], sizeof fit.stored[1]);
            std::memcpy(fit.value, values[pp], sizeof fit.value);
            fit.p[0] = p0;
            fit.p[1] = p1;
            return fit;
        }
        // One p-bit per endpoint: the nearer widening for each.
        for (int e = 0; e < 2; ++e) {
            Fit other;
            quantize(target, e, 0, fit);
            quantize(target, e, 1, other);
            if (quantError(other, target, e) < quantError(fit, target, e))
                quantize(target, e, 1, fit);
        }
        score(fit, bound);
        return fit;
    }

    // Chooses every member's index and sums the exact error; stops once the sum reaches
    // bound (the fit then loses to the one that set it, and its indices are partial).
    void score(Fit& fit, std::int64_t bound = std::numeric_limits<std::int64_t>::max()) const
    {
        fit.err = m_score(m_px, fit.value, bound, fit.index);
    }

    // Endpoints that minimise the error for the fit's indices; false when the indices
    // leave them undetermined (all members on one index).
    bool leastSquares(const Fit& fit, int target[2][4]) const
    {
        LeastSquaresSums sums;
        m_shape.kernels->leastSquares[kChannels](m_px, fit.index, m_shape.indexBits, sums);
        const std::int64_t a = sums.vv, b = sums.vw, cc = sums.ww;
        const std::int64_t* x = sums.vp;
        const std::int64_t* y = sums.wp;
        const std::int64_t det = a * cc - b * b;
        if (det == 0)
            return false;
        auto solve = [det](std::int64_t num) {
            num *= 64;
            // Rounded to nearest, also for negative values (clamped below).
            const std::int64_t q = num >= 0 ? (num + det / 2) / det : -((-num + det / 2) / det);
            return int(std::clamp<std::int64_t>(q, 0, 255));
        };
        for (int c = C0; c < C1; ++c) {
            target[0][c] = solve(cc * x[c] - b * y[c]);
            target[1][c] = solve(a * y[c] - b * x[c]);
        }
        return true;
    }

    // Steps each stored endpoint value up and down while that lowers the error.
    void walk(Fit& best) const
    {
        bool improved = true;
        for (int pass = 0; pass < m_passes && improved && best.err > 0; ++pass) {
            improved = false;
            for (int e = 0; e < 2; ++e)
                for (int c = C0; c < C1; ++c)
                    for (int step : { -1, 1 }) {
                        const int bits = m_shape.bits[c];
                        const int s = best.stored[e][c] + step;
                        if (s < 0 || s >= (1 << bits))
                            continue;
                        // Only the trial's values and indices are new; best takes them if it wins.
                        int value[2][4];
                        std::memcpy(value, best.value, sizeof value);
                        value[e][c] = m_shape.pbits ? widen(s << 1 | best.p[e], bits + 1) : widen(s, bits);
                        std::uint8_t index[16];
                        const std::int64_t err = m_score(m_px, value, best.err, index);
                        if (err < best.err) {
                            best.stored[e][c] = s;
                            std::memcpy(best.value, value, sizeof value);
                            std::memcpy(best.index, index, sizeof index);
                            best.err = err;
                            improved = true;
                        }
                    }
        }
    }

    SubsetPixels m_px {}; // the members' pixels, gathered once
    std::uint32_t m_members = 0; // their bits
    Shape m_shape;
    ScoreFn m_score;
    ScoreBestFn m_scoreBest;
    const QuantTables& m_quant = quantTables();
    int m_passes = 2;
};

void refineSubset(const Pixels& px, const std::uint8_t* members, int count, const Shape& shape, Fit& fit, int passes)
{
    if (shape.c0 == 3)
        SubsetFitter<3, 4>(px, members, count, shape).refine(fit, passes);
    else if (shape.c1 == 4)
        SubsetFitter<0, 4>(px, members, count, shape).refine(fit, passes);
    else
        SubsetFitter<0, 3>(px, members, count, shape).refine(fit, passes);
}

Fit fitSubset(const Pixels& px, const std::uint8_t* members, int count, const Shape& shape, int rounds,
    bool allPBits, bool climb)
{
    if (shape.c0 == 3)
        return SubsetFitter<3, 4>(px, members, count, shape).run(rounds, allPBits, climb);
    if (shape.c1 == 4)
        return SubsetFitter<0, 4>(px, members, count, shape).run(rounds, allPBits, climb);
    return SubsetFitter<0, 3>(px, members, count, shape).run(rounds, allPBits, climb);
}

// For one colour: the pair of 7-bit endpoints whose palette entry 1 of 4 comes nearest
// to each 8-bit value (mode 5 holds alpha exactly in its 8-bit endpoints).
struct SingleColour {
    struct Pair {
        std::uint8_t q0, q1, value;
    };
    Pair t[256];
    SingleColour()
    {
        for (int v = 0; v < 256; ++v) {
            int bestErr = 1 << 20;
            for (int q0 = 0; q0 < 128; ++q0)
                for (int q1 = 0; q1 < 128; ++q1) {
                    const int d = ((64 - kWeights2[1]) * widen(q0, 7) + kWeights2[1] * widen(q1, 7) + 32) >> 6;
                    // Close pairs first: they keep the value on decoders that round otherwise.
                    const int e = std::abs(d - v) * 256 + std::abs(q0 - q1);
                    if (e < bestErr) {
                        bestErr = e;
                        t[v] = { std::uint8_t(q0), std::uint8_t(q1), std::uint8_t(d) };
                    }
                }
        }
    }
};
const SingleColour& singleColour()
{
    static const SingleColour table;
    return table;
}

// Writes a block's fields from bit 0 up.
class BitWriter {
public:
    void put(std::uint32_t value, int bits)
    {
        const std::uint64_t v = value & ((1ull << bits) - 1);
        if (m_pos < 64) {
            m_word[0] |= v << m_pos;
            if (m_pos + bits > 64)
                m_word[1] |= v >> (64 - m_pos);
        } else {
            m_word[1] |= v << (m_pos - 64);
        }
        m_pos += bits;
    }
    void bytes(std::uint8_t out[16]) const
    {
        for (int i = 0; i < 8; ++i) {
            out[i] = std::uint8_t(m_word[0] >> (8 * i));
            out[8 + i] = std::uint8_t(m_word[1] >> (8 * i));
        }
    }

private:
    std::uint64_t m_word[2] {};
    int m_pos = 0;
};

int subsetOf(const Mode& m, int partition, int i)
{
    if (m.subsets == 2)
        return (kPartition2[partition] >> i) & 1;
    if (m.subsets == 3)
        return int(kPartition3[partition] >> (2 * i)) & 3;
    return 0;
}

// The pixels of subsets 1 and 2 of every partition, as bit masks.
struct PartitionMasks {
    std::uint16_t two[64][2], three[64][2];
    PartitionMasks()
    {
        for (int p = 0; p < 64; ++p) {
            two[p][0] = kPartition2[p];
            two[p][1] = 0;
            three[p][0] = three[p][1] = 0;
            for (int i = 0; i < 16; ++i) {
                const unsigned s = kPartition3[p] >> (2 * i) & 3u;
                if (s)
                    three[p][s - 1] |= std::uint16_t(1u << i);
            }
        }
    }
};
const PartitionMasks& partitionMasks()
{
    static const PartitionMasks masks;
    return masks;
}

// Partitions the fine estimate ranks at least.
constexpr int kFineRanked = 8;

// 1 / n for the pixel counts of a subset.
constexpr double kInverse[17] = { 0, 1.0 / 1, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6, 1.0 / 7, 1.0 / 8, 1.0 / 9,
    1.0 / 10, 1.0 / 11, 1.0 / 12, 1.0 / 13, 1.0 / 14, 1.0 / 15, 1.0 / 16 };

int anchorOf(const Mode& m, int partition, int subset)
{
    if (subset == 0)
        return 0;
    if (m.subsets == 2)
        return kAnchor2[partition];
    return subset == 1 ? kAnchor3a[partition] : kAnchor3b[partition];
}

// The best block so far, written out only once the search is over.
struct Candidate {
    int mode = 6, partition = 0, rotation = 0, selector = 0;
    Fit fits[3];
    Fit alpha;
    bool separateAlpha = false;
    std::int64_t err = std::numeric_limits<std::int64_t>::max();
};

// The fits of one mode's subsets written as a block; swaps endpoints where an anchor's
// index would need its top bit.
void pack(Candidate& c, std::uint8_t out[16])
{
    const int modeIndex = c.mode, partition = c.partition, rotation = c.rotation, selector = c.selector;
    Fit* fits = c.fits;
    Fit* alphaFit = c.separateAlpha ? &c.alpha : nullptr;
    const Mode& m = kModes[modeIndex];
    // Members' indices back in pixel order.
    std::uint8_t index[16] {}, index2[16] {};
    int members[3] = {};
    for (int i = 0; i < 16; ++i) {
        const int s = subsetOf(m, partition, i);
        index[i] = fits[s].index[members[s]++];
    }
    const int colorIndexBits = m.index2Bits && selector ? m.index2Bits : m.indexBits;
    const int colorTop = 1 << (colorIndexBits - 1);
    for (int s = 0; s < m.subsets; ++s) {
        if (index[anchorOf(m, partition, s)] < colorTop)
            continue;
        Fit& f = fits[s];
        const int last = alphaFit ? 3 : 4;
        for (int c = 0; c < last; ++c) {
            std::swap(f.stored[0][c], f.stored[1][c]);
            std::swap(f.value[0][c], f.value[1][c]);
        }
        std::swap(f.p[0], f.p[1]);
        for (int i = 0; i < 16; ++i)
            if (subsetOf(m, partition, i) == s)
                index[i] = std::uint8_t((2 * colorTop - 1) - index[i]);
    }
    if (alphaFit) {
        for (int i = 0; i < 16; ++i)
            index2[i] = alphaFit->index[i];
        const int alphaBits = selector ? m.indexBits : m.index2Bits;
        const int top = 1 << (alphaBits - 1);
        if (index2[0] >= top) {
            std::swap(alphaFit->stored[0][3], alphaFit->stored[1][3]);
            for (int i = 0; i < 16; ++i)
                index2[i] = std::uint8_t((2 * top - 1) - index2[i]);
        }
        // The selector puts the colour indices in the second set.
        if (selector)
            std::swap(index, index2);
    }

    BitWriter w;
    w.put(1u << modeIndex, modeIndex + 1);
    w.put(std::uint32_t(partition), m.partitionBits);
    w.put(std::uint32_t(rotation), m.rotationBits);
    w.put(std::uint32_t(selector), m.selectorBits);
    for (int c = 0; c < 3; ++c)
        for (int s = 0; s < m.subsets; ++s)
            for (int e = 0; e < 2; ++e)
                w.put(std::uint32_t(fits[s].stored[e][c]), m.colorBits);
    if (m.alphaBits)
        for (int s = 0; s < m.subsets; ++s)
            for (int e = 0; e < 2; ++e)
                w.put(std::uint32_t(alphaFit ? alphaFit->stored[e][3] : fits[s].stored[e][3]), m.alphaBits);
    if (m.endpointPBits)
        for (int s = 0; s < m.subsets; ++s)
            for (int e = 0; e < 2; ++e)
                w.put(std::uint32_t(fits[s].p[e]), 1);
    if (m.sharedPBits)
        for (int s = 0; s < m.subsets; ++s)
            w.put(std::uint32_t(fits[s].p[0]), 1);
    auto isAnchor = [&](int i) {
        for (int s = 0; s < m.subsets; ++s)
            if (anchorOf(m, partition, s) == i)
                return true;
        return false;
    };
    for (int i = 0; i < 16; ++i)
        w.put(index[i], m.indexBits - (isAnchor(i) ? 1 : 0));
    if (m.index2Bits)
        for (int i = 0; i < 16; ++i)
            w.put(index2[i], m.index2Bits - (i == 0 ? 1 : 0));
    w.bytes(out);
}

class BlockEncoder {
public:
    BlockEncoder(const std::uint8_t rgba[64], const Effort& effort, const Kernels& kernels)
        : m_effort(effort)
        , m_kernels(kernels)
    {
        m_opaque = true;
        for (int i = 0; i < 16; ++i) {
            for (int c = 0; c < 4; ++c)
                m_px[i][c] = rgba[i * 4 + c];
            m_alphaLoss += (255 - m_px[i][3]) * (255 - m_px[i][3]);
            m_opaque = m_opaque && m_px[i][3] == 255;
        }
    }

    Candidate run()
    {
        if (oneColour() && m_best.err == 0)
            return m_best;
        const unsigned modes = m_opaque ? m_effort.opaqueModes : m_effort.alphaModes;
        // One subset first: a block it fits exactly needs no partition search.
        static constexpr int kOrder[8] = { 6, 5, 4, 1, 3, 0, 2, 7 };
        static constexpr int kApartFirst[8] = { 5, 4, 6, 1, 3, 0, 2, 7 };
        const bool apartFirst
            = m_effort.apartFirst && (!m_opaque || lineSpread() > double(m_effort.separateAbove));
        for (int mode : apartFirst ? kApartFirst : kOrder) {
            if (!(modes >> mode & 1u))
                continue;
            if (apartFirst && mode == 6 && (m_opaque ? lineSpread() : rgbaSpread()) >= double(m_best.err))
                continue;
            // A block one subset holds within a level or so per channel gains too little
            // from partitions to pay for their search.
            if (kModes[mode].subsets > 1 && m_best.err <= m_effort.enoughForOneSubset)
                continue;
            if (kModes[mode].subsets > 1 && m_effort.apartEndsPartitions && m_opaque && m_best.separateAlpha
                && double(m_best.err) * 4 < lineSpread())
                continue;
            // A block held within a level per pixel but not as opaque is still worth
            // their exact alpha.
            if ((mode == 4 || mode == 5) && m_opaque && m_best.err <= m_effort.separateAbove
                && (keepsOpaque(m_best) || m_best.err > 16))
                continue;
            if (mode == 4 || mode == 5)
                trySeparateAlpha(mode);
            else
                tryPartitioned(mode);
            if (m_best.err == 0)
                break;
        }
        if (m_effort.finalClimb && !m_effort.climb && m_best.err > 0)
            climbWinner();
        return m_best;
    }

private:
    // Whether a candidate decodes an opaque block as opaque: mode 6's endpoints with a
    // p-bit of 0 cannot reach 255, which modes 4 and 5 hold exactly.
    static bool keepsOpaque(const Candidate& c)
    {
        return c.mode != 6 || (c.fits[0].value[0][3] == 255 && c.fits[0].value[1][3] == 255);
    }

    Shape shapeOf(const Mode& m, int indexBits) const
    {
        Shape s {};
        s.c0 = 0;
        s.c1 = m.alphaBits ? 4 : 3;
        for (int c = 0; c < 3; ++c)
            s.bits[c] = m.colorBits;
        s.bits[3] = m.alphaBits ? m.alphaBits : 8;
        s.pbits = m.endpointPBits ? 1 : m.sharedPBits ? 2 : 0;
        s.indexBits = indexBits;
        s.bothNeighbours = m_effort.bothNeighbours;
        s.kernels = &m_kernels;
        s.starts = &m_starts;
        s.rotation = 0;
        return s;
    }

    void tryPartitioned(int mode)
    {
        const Mode& m = kModes[mode];
        const Shape shape = shapeOf(m, m.indexBits);
        const std::int64_t extra = m.alphaBits ? 0 : m_alphaLoss;
        int order[64];
        int count = 1;
        order[0] = 0;
        if (m.subsets > 1) {
            const int partitions = 1 << m.partitionBits;
            count = std::min<int>(partitions, m.subsets == 2 ? m_effort.partitions2 : m_effort.partitions3);
            rankPartitions(m, shape.c1, partitions, order, count);
            // The spread off the subsets' lines is about what the fit must lose at least.
            if (m_effort.partitionMargin > 0
                && m_rankings[m.subsets - 2][shape.c1 - 3][partitions == 16].estimate[0] * m_effort.partitionMargin
                    >= double(m_best.err) * 100)
                return;
        }
        for (int r = 0; r < count; ++r) {
            const int partition = order[r];
            std::uint8_t members[3][16];
            int counts[3] = {};
            for (int i = 0; i < 16; ++i) {
                const int s = subsetOf(m, partition, i);
                members[s][counts[s]++] = std::uint8_t(i);
            }
            Fit fits[3];
            std::int64_t err = extra;
            for (int s = 0; s < m.subsets && err < m_best.err; ++s) {
                fits[s] = fitSubset(
                    m_px, members[s], counts[s], shape, m_effort.rounds, m_effort.allPBits, m_effort.climb);
                err += fits[s].err;
            }
            if (err < m_best.err) {
                m_best.mode = mode;
                m_best.partition = partition;
                m_best.rotation = m_best.selector = 0;
                m_best.separateAlpha = false;
                std::copy(fits, fits + m.subsets, m_best.fits);
                m_best.err = err;
            }
        }
    }

    // The partitions of a subset count in order of the estimated error, ranked once per
    // block for each channel count and shared by the modes that have those partitions
    // (mode 0 has the first sixteen of mode 2's). Two steps: every partition by how far
    // its subsets' pixels lie off lines parallel to the block's principal axis (a few sums
    // per pixel), then the best of those by how far they lie off their own principal
    // axes (sums of products too).
    struct Ranking {
        int count = 0;
        std::uint8_t order[64];
        double estimate[64]; // the fine estimate of each, best first
    };
    void rankPartitions(const Mode& m, int channels, int partitions, int* order, int count)
    {
        Ranking& r = m_rankings[m.subsets - 2][channels - 3][partitions == 16];
        if (r.count < count) {
            const PartitionMasks& masks = partitionMasks();
            const std::uint16_t(*mask)[2] = m.subsets == 2 ? masks.two : masks.three;
            std::int64_t coarse[64];
            if (channels == 3)
                coarseRanking<3>(m, mask, partitions, coarse);
            else
                coarseRanking<4>(m, mask, partitions, coarse);
            const int fine = std::min(partitions, std::max(count * 2, kFineRanked));
            std::uint8_t listed[64];
            double estimates[64];
            m_kernels.smallest(coarse, partitions, fine, listed);
            m_kernels.fine[channels - 3](m_px, mask, m.subsets, listed, fine, estimates);
            std::pair<double, int> ranked[64];
            for (int k = 0; k < fine; ++k)
                ranked[k] = { estimates[k], listed[k] };
            r.count = std::min(count, fine);
            std::partial_sort(ranked, ranked + r.count, ranked + fine);
            for (int i = 0; i < r.count; ++i) {
                r.order[i] = std::uint8_t(ranked[i].second);
                r.estimate[i] = ranked[i].first;
            }
        }
        for (int i = 0; i < count; ++i)
            order[i] = r.order[i];
    }

    // Every partition's estimate as a key that sorts by it: how far its subsets' pixels
    // lie off lines parallel to the block's principal axis, from sums of the channels, of
    // the projections on the axis and of the squares off it (the axis in 1/256ths).
    template <int CH>
    void coarseRanking(const Mode& m, const std::uint16_t (*mask)[2], int partitions, std::int64_t* keys) const
    {
        double unit[4] {};
        blockAxis(CH, unit);
        int axis[CH];
        for (int c = 0; c < CH; ++c)
            axis[c] = int(unit[c] * 16.0 + (unit[c] < 0 ? -0.5 : 0.5));
        // Sixteen pixels' sums stay within 32 bits: projections below 2^14, squares off
        // the axis below 2^26.
        alignas(64) std::int32_t terms[CH + 2][16];
        for (int i = 0; i < 16; ++i) {
            int t = 0, sq = 0;
            for (int c = 0; c < CH; ++c) {
                terms[c][i] = m_px[i][c];
                t += m_px[i][c] * axis[c];
                sq += m_px[i][c] * m_px[i][c];
            }
            terms[CH][i] = t;
            terms[CH + 1][i] = std::max(0, sq * 256 - t * t);
        }
        m_kernels.coarse[CH - 3](terms, mask, m.subsets, partitions, keys);
    }

    // The block's principal axis over its first channels, of unit length (zero for a flat block).
    void blockAxis(int channels, double* axis) const
    {
        int sum[4] = {}, prod[10] = {};
        for (int i = 0; i < 16; ++i) {
            int t = 0;
            for (int a = 0; a < channels; ++a) {
                sum[a] += m_px[i][a];
                for (int b = a; b < channels; ++b)
                    prod[t++] += m_px[i][a] * m_px[i][b];
            }
        }
        double cov[4][4];
        int t = 0;
        for (int a = 0; a < channels; ++a)
            for (int b = a; b < channels; ++b) {
                cov[a][b] = cov[b][a] = double(prod[t++]) - double(sum[a]) * double(sum[b]) / 16;
            }
        int widest = 0;
        for (int a = 0; a < channels; ++a)
            if (cov[a][a] > cov[widest][widest])
                widest = a;
        for (int a = 0; a < channels; ++a)
            axis[a] = cov[widest][a];
        for (int it = 0; it < 3; ++it) {
            double next[4] = {}, peak = 0;
            for (int a = 0; a < channels; ++a) {
                for (int b = 0; b < channels; ++b)
                    next[a] += cov[a][b] * axis[b];
                peak = std::max(peak, std::abs(next[a]));
            }
            if (peak == 0)
                break;
            for (int a = 0; a < channels; ++a)
                axis[a] = next[a] / peak;
        }
        double len2 = 0;
        for (int a = 0; a < channels; ++a)
            len2 += axis[a] * axis[a];
        const double inv = len2 > 0 ? 1 / std::sqrt(len2) : 0;
        for (int a = 0; a < channels; ++a)
            axis[a] *= inv;
    }

    // The spread of a subset's pixels that its principal axis does not explain.
    static double offLine(int n, const int* sum, const int* prod, int channels)
    {
        if (n < 2)
            return 0;
        double cov[4][4];
        int k = 0;
        for (int a = 0; a < channels; ++a)
            for (int b = a; b < channels; ++b) {
                cov[a][b] = cov[b][a] = double(prod[k++]) - double(sum[a]) * double(sum[b]) * kInverse[n];
            }
        double trace = 0;
        int widest = 0;
        for (int a = 0; a < channels; ++a) {
            trace += cov[a][a];
            if (cov[a][a] > cov[widest][widest])
                widest = a;
        }
        // One step of the power method from the widest channel.
        double v[4], cv[4], vv = 0, vcv = 0;
        for (int a = 0; a < channels; ++a)
            v[a] = cov[widest][a];
        for (int a = 0; a < channels; ++a) {
            cv[a] = 0;
            for (int b = 0; b < channels; ++b)
                cv[a] += cov[a][b] * v[b];
            vv += v[a] * v[a];
            vcv += v[a] * cv[a];
        }
        return vv > 0 ? trace - vcv / vv : trace;
    }

    // The climb over the winner's endpoints only: most of what climbing every fit gives,
    // at the cost of one.
    void climbWinner()
    {
        Candidate& c = m_best;
        const Mode& m = kModes[c.mode];
        if (c.separateAlpha) {
            Pixels px;
            std::memcpy(px, m_px, sizeof px);
            if (c.rotation)
                for (auto& p : px)
                    std::swap(p[3], p[c.rotation - 1]);
            static constexpr std::uint8_t kAll[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
            Shape color = shapeOf(m, c.selector ? m.index2Bits : m.indexBits);
            color.c1 = 3;
            Shape alpha = shapeOf(m, c.selector ? m.indexBits : m.index2Bits);
            alpha.c0 = 3;
            refineSubset(px, kAll, 16, color, c.fits[0], m_effort.finalClimb);
            refineSubset(px, kAll, 16, alpha, c.alpha, m_effort.finalClimb);
            c.err = c.fits[0].err + c.alpha.err;
            return;
        }
        const Shape shape = shapeOf(m, m.indexBits);
        std::uint8_t members[3][16];
        int counts[3] = {};
        for (int i = 0; i < 16; ++i) {
            const int s = subsetOf(m, c.partition, i);
            members[s][counts[s]++] = std::uint8_t(i);
        }
        c.err = m.alphaBits ? 0 : m_alphaLoss;
        for (int s = 0; s < m.subsets; ++s) {
            refineSubset(m_px, members[s], counts[s], shape, c.fits[s], m_effort.finalClimb);
            c.err += c.fits[s].err;
        }
    }

    // A block of one colour as mode 5 from the table; false for any other block.
    bool oneColour()
    {
        for (int i = 1; i < 16; ++i)
            if (std::memcmp(m_px[i], m_px[0], sizeof m_px[0]) != 0)
                return false;
        const SingleColour& table = singleColour();
        Candidate& c = m_best;
        c = Candidate {};
        c.mode = 5;
        c.separateAlpha = true;
        c.err = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const auto& e = table.t[m_px[0][ch]];
            c.fits[0].stored[0][ch] = e.q0;
            c.fits[0].stored[1][ch] = e.q1;
            c.err += 16 * (e.value - m_px[0][ch]) * (e.value - m_px[0][ch]);
        }
        std::fill(c.fits[0].index, c.fits[0].index + 16, std::uint8_t(1));
        c.alpha.stored[0][3] = c.alpha.stored[1][3] = m_px[0][3];
        return true;
    }

    // How far the block's colour lies off one line (sum of squares).
    double lineSpread()
    {
        bestRotation();
        return m_lineSpread;
    }

    // ... and its colour and alpha together.
    double rgbaSpread()
    {
        bestRotation();
        return m_rgbaSpread;
    }

    // The rotation (0: alpha, 1-3: red, green, blue in the separate slot) whose other
    // channels' spread off their principal axis is least; ranked once per block.
    int bestRotation()
    {
        if (m_rotation >= 0)
            return m_rotation;
        int sum[4] = {}, prod[4][4] = {};
        for (int i = 0; i < 16; ++i)
            for (int a = 0; a < 4; ++a) {
                sum[a] += m_px[i][a];
                for (int b = a; b < 4; ++b)
                    prod[a][b] += m_px[i][a] * m_px[i][b];
            }
        int p4[10], t4 = 0;
        for (int a = 0; a < 4; ++a)
            for (int b = a; b < 4; ++b)
                p4[t4++] = prod[a][b];
        m_rgbaSpread = offLine(16, sum, p4, 4);
        double least = 0;
        for (int rotation = 0; rotation < 4; ++rotation) {
            const int apart = rotation == 0 ? 3 : rotation - 1;
            int ch[3], k = 0;
            for (int c = 0; c < 4; ++c)
                if (c != apart)
                    ch[k++] = c;
            int s3[3], p3[6], t = 0;
            for (int a = 0; a < 3; ++a) {
                s3[a] = sum[ch[a]];
                for (int b = a; b < 3; ++b)
                    p3[t++] = prod[ch[a]][ch[b]];
            }
            const double e = offLine(16, s3, p3, 3);
            if (rotation == 0)
                m_lineSpread = e;
            if (rotation == 0 || e < least) {
                least = e;
                m_rotation = rotation;
            }
        }
        return m_rotation;
    }

    // Mode 4's index selector that gives the wider indices to the wider of colour and the
    // channel apart: each loses about the square of its range over its index steps.
    static int likelierSelector(const Pixels& px)
    {
        int lo[4] = { 255, 255, 255, 255 }, hi[4] = {};
        for (const auto& p : px)
            for (int c = 0; c < 4; ++c) {
                lo[c] = std::min(lo[c], p[c]);
                hi[c] = std::max(hi[c], p[c]);
            }
        int colour = 0;
        for (int c = 0; c < 3; ++c)
            colour += (hi[c] - lo[c]) * (hi[c] - lo[c]);
        return colour > (hi[3] - lo[3]) * (hi[3] - lo[3]) ? 1 : 0;
    }

    void trySeparateAlpha(int mode)
    {
        const Mode& m = kModes[mode];
        const int selectors = m.selectorBits && m_effort.allSelectors ? 2 : 1;
        static constexpr std::uint8_t kAll[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
        int rotations[4] = { 0, 1, 2, 3 }, count = 4;
        if (!m_effort.allRotations) {
            // The rotation whose other three channels lie nearest a line, and alpha on its
            // own where the block has any.
            count = 0;
            const int best = bestRotation();
            if (!m_opaque || best == 0)
                rotations[count++] = 0;
            if (best != 0)
                rotations[count++] = best;
        }
        for (int r = 0; r < count; ++r) {
            const int rotation = rotations[r];
            Pixels px;
            std::memcpy(px, m_px, sizeof px);
            if (rotation)
                for (auto& p : px)
                    std::swap(p[3], p[rotation - 1]);
            const int firstSelector = selectors == 1 && m.selectorBits ? likelierSelector(px) : 0;
            for (int selector = firstSelector; selector < firstSelector + selectors; ++selector) {
                Shape color = shapeOf(m, selector ? m.index2Bits : m.indexBits);
                color.c1 = 3;
                Shape alpha = shapeOf(m, selector ? m.indexBits : m.index2Bits);
                alpha.c0 = 3;
                color.rotation = alpha.rotation = rotation;
                Fit fits[3];
                fits[0] = fitSubset(px, kAll, 16, color, m_effort.rounds, false, m_effort.climb);
                if (fits[0].err >= m_best.err)
                    continue;
                Fit alphaFit = fitSubset(px, kAll, 16, alpha, m_effort.rounds, false, m_effort.climb);
                const std::int64_t err = fits[0].err + alphaFit.err;
                if (err < m_best.err) {
                    m_best.mode = mode;
                    m_best.partition = 0;
                    m_best.rotation = rotation;
                    m_best.selector = selector;
                    m_best.separateAlpha = true;
                    m_best.fits[0] = fits[0];
                    m_best.alpha = alphaFit;
                    m_best.err = err;
                }
            }
        }
    }

    const Effort& m_effort;
    const Kernels& m_kernels;
    mutable StartCache m_starts; // filled as fits are made
    Ranking m_rankings[2][2][2]; // [subsets - 2][channels - 3][first sixteen only]
    Pixels m_px {};
    std::int64_t m_alphaLoss = 0;
    bool m_opaque = true;
    int m_rotation = -1;
    double m_lineSpread = 0; // the colour's spread off its principal axis
    double m_rgbaSpread = 0; // ... and of colour and alpha
    Candidate m_best;
};

void gather(const RgbaImage& img, std::uint32_t bx, std::uint32_t by, std::uint8_t block[64])
{
    // Edge pixels repeat into the part of a block past the image.
    for (std::uint32_t y = 0; y < 4; ++y) {
        const std::uint32_t sy = std::min(by * 4 + y, img.height - 1);
        const std::uint8_t* row = img.rgba.data() + std::size_t(sy) * img.width * 4;
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint32_t sx = std::min(bx * 4 + x, img.width - 1);
            std::memcpy(block + (y * 4 + x) * 4, row + sx * 4, 4);
        }
    }
}

std::uint64_t encodeBlock(const std::uint8_t rgba[64], int level, std::uint8_t out[16], const Kernels& kernels)
{
    const Effort& effort = kEfforts[std::clamp(level, 0, kBc7Levels - 1)];
    Candidate best = BlockEncoder(rgba, effort, kernels).run();
    if (best.err > effort.secondLookAbove && best.err <= effort.secondLookUpTo) {
        Candidate second = BlockEncoder(rgba, *effort.secondLook, kernels).run();
        if (second.err < best.err)
            best = second;
    }
    pack(best, out);
    return std::uint64_t(best.err);
}

void encodeRows(const RgbaImage& level, int effort, std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out,
    const Kernels& kernels)
{
    const std::uint32_t bw = (level.width + 3) / 4;
    std::uint8_t block[64];
    for (std::uint32_t by = firstRow; by < endRow; ++by)
        for (std::uint32_t bx = 0; bx < bw; ++bx) {
            gather(level, bx, by, block);
            encodeBlock(block, effort, out, kernels);
            out += 16;
        }
}

} // namespace

std::uint64_t encodeBc7Block(const std::uint8_t rgba[64], int level, std::uint8_t out[16], EncoderPath path)
{
    return encodeBlock(rgba, level, out, bc7::kernelsFor(path));
}

std::uint64_t encodeBc7Block(const std::uint8_t rgba[64], int level, std::uint8_t out[16])
{
    return encodeBlock(rgba, level, out, bc7::fastestKernels());
}

void encodeBc7Rows(const RgbaImage& level, int effort, std::uint32_t firstRow, std::uint32_t endRow,
    std::uint8_t* out, EncoderPath path)
{
    encodeRows(level, effort, firstRow, endRow, out, bc7::kernelsFor(path));
}

void encodeBc7Rows(
    const RgbaImage& level, int effort, std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out)
{
    encodeRows(level, effort, firstRow, endRow, out, bc7::fastestKernels());
}

} // namespace qrvl::dds::detail
