// BC7 block decoding.

#include "imaging/Bc7Tables.h"
#include "imaging/Internal.h"

#include <utility>

namespace qrvl::dds::detail {

namespace {

using namespace bc7;

// Turns one 16-byte block into a 4 by 4 square of RGBA pixels, four bytes each, with rows stride
// bytes apart. decodeBc7 finds the mode, whose table entry gives the width of each later field,
// then pulls the fields through a Bits reader. The reader's position is the only cursor, so the
// takes must stay in the order the format stores the fields. Endpoints are widened to 8 bits
// before the indices blend each pair into pixels.
class Bits {
public:
    explicit Bits(const std::uint8_t* block)
    {
        for (int i = 0; i < 8; ++i) {
            m_lo |= std::uint64_t(block[i]) << (8 * i);
            m_hi |= std::uint64_t(block[8 + i]) << (8 * i);
        }
    }
    // Goes bit by bit, lowest first, so a field may straddle the two words. A width of 0 returns 0
    // and moves nothing, which lets fields a mode lacks be read unconditionally.
    std::uint32_t take(unsigned n)
    {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i, ++m_pos) {
            const std::uint64_t word = m_pos < 64 ? m_lo : m_hi;
            v |= std::uint32_t((word >> (m_pos & 63)) & 1u) << i;
        }
        return v;
    }

private:
    std::uint64_t m_lo = 0, m_hi = 0;
    unsigned m_pos = 0;
};

const std::uint8_t* weightsFor(unsigned bits)
{
    return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4;
}

} // namespace

void decodeBc7(const std::uint8_t* block, std::uint8_t* out, std::size_t stride)
{
    unsigned modeIndex = 0;
    // The mode is the number of zero bits below the lowest set one: a first byte of 0x40 gives
    // mode 6.
    while (modeIndex < 8 && !(block[0] & (1u << modeIndex)))
        ++modeIndex;
    if (modeIndex == 8) {
        // Reserved mode: the format defines the result as transparent black.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 16; ++x)
                out[y * stride + x] = 0;
        return;
    }
    const Mode& m = kModes[modeIndex];
    Bits bits(block);
    bits.take(modeIndex + 1);
    const unsigned partition = bits.take(m.partitionBits);
    const unsigned rotation = bits.take(m.rotationBits);
    const unsigned selector = bits.take(m.selectorBits);

    // Subset s owns endpoints 2s and 2s + 1, so three subsets fill all six rows.
    const unsigned endpoints = m.subsets * 2u;
    std::uint32_t ep[6][4] = {};
    // The channel is the outer loop because the block stores every endpoint's red, then green,
    // then blue.
    for (unsigned c = 0; c < 3; ++c)
        for (unsigned e = 0; e < endpoints; ++e)
            ep[e][c] = bits.take(m.colorBits);
    for (unsigned e = 0; e < endpoints; ++e)
        ep[e][3] = m.alphaBits ? bits.take(m.alphaBits) : 255u;

    unsigned colorBits = m.colorBits, alphaBits = m.alphaBits;
    if (m.endpointPBits || m.sharedPBits) {
        std::uint32_t p[6];
        if (m.endpointPBits) {
            for (unsigned e = 0; e < endpoints; ++e)
                p[e] = bits.take(1);
        } else {
            for (unsigned s = 0; s < m.subsets; ++s)
                p[2 * s] = p[2 * s + 1] = bits.take(1);
        }
        // The p-bit becomes the new lowest bit, so the widths must grow by one before the widening
        // below.
        for (unsigned e = 0; e < endpoints; ++e) {
            for (unsigned c = 0; c < 3; ++c)
                ep[e][c] = ep[e][c] << 1 | p[e];
            if (m.alphaBits)
                ep[e][3] = ep[e][3] << 1 | p[e];
        }
        ++colorBits;
        if (m.alphaBits)
            ++alphaBits;
    }
    // Widen to 8 bits by repeating the top bits into the bottom ones.
    for (unsigned e = 0; e < endpoints; ++e) {
        // For 5 bits, 22 becomes 22 << 3 | 22 >> 2 = 176 + 5 = 181.
        for (unsigned c = 0; c < 3; ++c)
            ep[e][c] = (ep[e][c] << (8 - colorBits)) | (ep[e][c] >> (2 * colorBits - 8));
        if (m.alphaBits)
            ep[e][3] = (ep[e][3] << (8 - alphaBits)) | (ep[e][3] >> (2 * alphaBits - 8));
    }

    auto subsetOf = [&](unsigned i) -> unsigned {
        if (m.subsets == 2)
            return (kPartition2[partition] >> i) & 1u;
        if (m.subsets == 3)
            return (kPartition3[partition] >> (2 * i)) & 3u;
        return 0;
    };
    // An anchor's index is stored without its top bit, which is zero by definition; reading it at
    // full width would shift all later indices.
    auto isAnchor = [&](unsigned i) {
        if (i == 0)
            return true;
        if (m.subsets == 2)
            return i == kAnchor2[partition];
        if (m.subsets == 3)
            return i == kAnchor3a[partition] || i == kAnchor3b[partition];
        return false;
    };

    unsigned index1[16], index2[16] = {};
    for (unsigned i = 0; i < 16; ++i)
        index1[i] = bits.take(m.indexBits - (isAnchor(i) ? 1 : 0));
    if (m.index2Bits)
        for (unsigned i = 0; i < 16; ++i)
            index2[i] = bits.take(m.index2Bits - (i == 0 ? 1 : 0));

    for (unsigned i = 0; i < 16; ++i) {
        const unsigned s = subsetOf(i);
        const std::uint32_t* e0 = ep[2 * s];
        const std::uint32_t* e1 = ep[2 * s + 1];
        unsigned ci = index1[i], ai = index1[i];
        unsigned cb = m.indexBits, ab = m.indexBits;
        if (m.index2Bits) {
            // With two index sets, selector 0 gives the second to alpha, 1 to colour.
            if (selector) {
                ci = index2[i];
                cb = m.index2Bits;
            } else {
                ai = index2[i];
                ab = m.index2Bits;
            }
        }
        const unsigned wc = weightsFor(cb)[ci], wa = weightsFor(ab)[ai];
        std::uint32_t px[4];
        // Weights are 64ths and 32 rounds to nearest: from 0 to 255 at weight 21, (5355 + 32) >> 6
        // = 84.
        for (unsigned c = 0; c < 3; ++c)
            px[c] = ((64 - wc) * e0[c] + wc * e1[c] + 32) >> 6;
        px[3] = ((64 - wa) * e0[3] + wa * e1[3] + 32) >> 6;
        // Must follow the blending, as the channel swapped with alpha was coded with alpha's
        // indices.
        if (rotation)
            std::swap(px[3], px[rotation - 1]);
        std::uint8_t* o = out + (i / 4) * stride + (i % 4) * 4;
        for (unsigned c = 0; c < 4; ++c)
            o[c] = std::uint8_t(px[c]);
    }
}

} // namespace qrvl::dds::detail
