#pragma once

// The vector operations the colour encoder's x86-64 builds are written in, one namespace
// per instruction set, each defined where the file including this header is compiled for
// it (see ColorBlock.h for why everything here has internal linkage). Each wider set
// builds its lane sums on the narrower one's.

#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace qrvl::dds {
namespace {

#ifdef __SSE2__
namespace sse2 {
using V = __m128i;
constexpr int kLanes = 4; // pixels per vector
inline V vset1(int v) { return _mm_set1_epi32(v); }
inline V vzero() { return _mm_setzero_si128(); }
inline V vload(const std::int16_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
inline void vstore(int* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
inline V vloadIdx(const int* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline V vshl16(V a) { return _mm_slli_epi32(a, 16); }
inline V vshl8(V a) { return _mm_slli_epi32(a, 8); }
inline V vshr16(V a) { return _mm_srli_epi32(a, 16); }
inline V vand(V a, V b) { return _mm_and_si128(a, b); }
inline V vor(V a, V b) { return _mm_or_si128(a, b); }
inline V vcmpeq(V a, V b) { return _mm_cmpeq_epi32(a, b); }
inline V vloadBytes(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline void vstore16(std::int16_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
inline unsigned vmask(V v) { return unsigned(_mm_movemask_ps(_mm_castsi128_ps(v))); }
inline V vadd32(V a, V b) { return _mm_add_epi32(a, b); }
inline V vsub32(V a, V b) { return _mm_sub_epi32(a, b); }
inline V vsub16(V a, V b) { return _mm_sub_epi16(a, b); }
inline V vmadd(V a, V b) { return _mm_madd_epi16(a, b); }
inline V vgt(V a, V b) { return _mm_cmpgt_epi32(a, b); }
inline V vblend(V mask, V a, V b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
inline V vmulhu16(V a, V b) { return _mm_mulhi_epu16(a, b); }
inline V vmullo16(V a, V b) { return _mm_mullo_epi16(a, b); }
inline V vshr6(V a) { return _mm_srli_epi32(a, 6); }
inline V vshr(V a, int n) { return _mm_srl_epi32(a, _mm_cvtsi32_si128(n)); }
inline V vmin(V a, V b) { return vblend(vgt(a, b), b, a); }
inline V vmax(V a, V b) { return vblend(vgt(a, b), a, b); }
// The lowest (highest) lane in every lane.
inline V vhmin(V v)
{
    v = vmin(v, _mm_shuffle_epi32(v, 0x4E));
    return vmin(v, _mm_shuffle_epi32(v, 0xB1));
}
inline V vhmax(V v)
{
    v = vmax(v, _mm_shuffle_epi32(v, 0x4E));
    return vmax(v, _mm_shuffle_epi32(v, 0xB1));
}
// The four palette entries, selected by position with masks.
struct Palette4 {
    V rg[4], b[4];
};
// From the entries as pairs, entry j in lane j.
inline Palette4 vpalette(__m128i rg, __m128i b)
{
    return { { _mm_shuffle_epi32(rg, 0x00), _mm_shuffle_epi32(rg, 0x55), _mm_shuffle_epi32(rg, 0xAA),
                 _mm_shuffle_epi32(rg, 0xFF) },
        { _mm_shuffle_epi32(b, 0x00), _mm_shuffle_epi32(b, 0x55), _mm_shuffle_epi32(b, 0xAA),
            _mm_shuffle_epi32(b, 0xFF) } };
}
// A value in every lane of a 128-bit vector, in every lane of V.
inline V vwiden(__m128i v) { return v; }
inline void vselect(const Palette4& p, V j, V& rg, V& b)
{
    const V is0 = _mm_cmpeq_epi32(j, vzero()), is1 = _mm_cmpeq_epi32(j, vset1(1));
    const V is2 = _mm_cmpeq_epi32(j, vset1(2));
    rg = vblend(is0, p.rg[0], vblend(is1, p.rg[1], vblend(is2, p.rg[2], p.rg[3])));
    b = vblend(is0, p.b[0], vblend(is1, p.b[1], vblend(is2, p.b[2], p.b[3])));
}
inline int vhsum(V v)
{
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}
// Four vectors' lane sums, in the lanes of one.
inline V vsum4(V a, V b, V c, V d)
{
    const V ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const V cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}
// Eight 32-bit lanes as two vectors, for the steps done for eight candidates at once (one
// per lane): the same operations lane by lane as the AVX2 build's.
namespace lanes8 {
struct I8 {
    __m128i lo, hi;
};
struct F8 {
    __m128 lo, hi;
};
inline __m128i mul32(__m128i a, __m128i b) // the low 32 bits of lane products
{
    const __m128i even = _mm_mul_epu32(a, b), odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
}
inline I8 i8(int x) { return { _mm_set1_epi32(x), _mm_set1_epi32(x) }; }
inline F8 f8(float x) { return { _mm_set1_ps(x), _mm_set1_ps(x) }; }
inline I8 load8(const int* p)
{
    return { _mm_load_si128(reinterpret_cast<const __m128i*>(p)), _mm_load_si128(reinterpret_cast<const __m128i*>(p + 4)) };
}
inline void store8(int* p, I8 a)
{
    _mm_store_si128(reinterpret_cast<__m128i*>(p), a.lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(p + 4), a.hi);
}
inline I8 operator+(I8 a, I8 b) { return { _mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi) }; }
inline I8 operator-(I8 a, I8 b) { return { _mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi) }; }
inline I8 operator*(I8 a, I8 b) { return { mul32(a.lo, b.lo), mul32(a.hi, b.hi) }; }
inline I8 operator&(I8 a, I8 b) { return { _mm_and_si128(a.lo, b.lo), _mm_and_si128(a.hi, b.hi) }; }
inline I8 operator|(I8 a, I8 b) { return { _mm_or_si128(a.lo, b.lo), _mm_or_si128(a.hi, b.hi) }; }
inline I8 operator<<(I8 a, int n) { return { _mm_slli_epi32(a.lo, n), _mm_slli_epi32(a.hi, n) }; }
inline I8 operator>>(I8 a, int n) { return { _mm_srli_epi32(a.lo, n), _mm_srli_epi32(a.hi, n) }; } // logical
inline I8 gt(I8 a, I8 b) { return { _mm_cmpgt_epi32(a.lo, b.lo), _mm_cmpgt_epi32(a.hi, b.hi) }; }
inline I8 eq(I8 a, I8 b) { return { _mm_cmpeq_epi32(a.lo, b.lo), _mm_cmpeq_epi32(a.hi, b.hi) }; }
inline I8 select(I8 m, I8 a, I8 b) // a where the mask lane is all ones, else b
{
    return { _mm_or_si128(_mm_and_si128(m.lo, a.lo), _mm_andnot_si128(m.lo, b.lo)),
        _mm_or_si128(_mm_and_si128(m.hi, a.hi), _mm_andnot_si128(m.hi, b.hi)) };
}
inline I8 min8(I8 a, I8 b) { return select(gt(a, b), b, a); }
inline I8 max8(I8 a, I8 b) { return select(gt(a, b), a, b); }
inline F8 operator+(F8 a, F8 b) { return { _mm_add_ps(a.lo, b.lo), _mm_add_ps(a.hi, b.hi) }; }
inline F8 operator-(F8 a, F8 b) { return { _mm_sub_ps(a.lo, b.lo), _mm_sub_ps(a.hi, b.hi) }; }
inline F8 operator*(F8 a, F8 b) { return { _mm_mul_ps(a.lo, b.lo), _mm_mul_ps(a.hi, b.hi) }; }
inline F8 operator/(F8 a, F8 b) { return { _mm_div_ps(a.lo, b.lo), _mm_div_ps(a.hi, b.hi) }; }
inline F8 fmin8(F8 a, F8 b) { return { _mm_min_ps(a.lo, b.lo), _mm_min_ps(a.hi, b.hi) }; }
inline F8 fmax8(F8 a, F8 b) { return { _mm_max_ps(a.lo, b.lo), _mm_max_ps(a.hi, b.hi) }; }
inline F8 tofloat(I8 a) { return { _mm_cvtepi32_ps(a.lo), _mm_cvtepi32_ps(a.hi) }; }
inline I8 truncate(F8 a) { return { _mm_cvttps_epi32(a.lo), _mm_cvttps_epi32(a.hi) }; }
inline void transpose4(__m128i a0, __m128i a1, __m128i a2, __m128i a3, __m128i (&o)[4])
{
    const __m128i t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpacklo_epi32(a2, a3);
    const __m128i t2 = _mm_unpackhi_epi32(a0, a1), t3 = _mm_unpackhi_epi32(a2, a3);
    o[0] = _mm_unpacklo_epi64(t0, t1);
    o[1] = _mm_unpackhi_epi64(t0, t1);
    o[2] = _mm_unpacklo_epi64(t2, t3);
    o[3] = _mm_unpackhi_epi64(t2, t3);
}
// Eight rows of four values as four vectors: value c of row k in lane k of out[c].
inline void transposeRows(const int (*rows)[4], I8 (&out)[4])
{
    auto row = [rows](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(rows[k])); };
    __m128i lo[4], hi[4];
    transpose4(row(0), row(1), row(2), row(3), lo);
    transpose4(row(4), row(5), row(6), row(7), hi);
    for (int c = 0; c < 4; ++c)
        out[c] = { lo[c], hi[c] };
}
// Where lane k's row lands in storeRows.
inline int rowSlot(int lane) { return lane; }
// The other way: lane k of the four vectors as row rowSlot(k) of to.
inline void storeRows(const I8 (&v)[4], int (*to)[4])
{
    __m128i lo[4], hi[4];
    transpose4(v[0].lo, v[1].lo, v[2].lo, v[3].lo, lo);
    transpose4(v[0].hi, v[1].hi, v[2].hi, v[3].hi, hi);
    for (int k = 0; k < 4; ++k) {
        _mm_store_si128(reinterpret_cast<__m128i*>(to[k]), lo[k]);
        _mm_store_si128(reinterpret_cast<__m128i*>(to[k + 4]), hi[k]);
    }
}
} // namespace lanes8
} // namespace sse2
#endif

#ifdef __AVX2__
namespace avx2 {
using V = __m256i;
constexpr int kLanes = 8;
inline V vset1(int v) { return _mm256_set1_epi32(v); }
inline V vzero() { return _mm256_setzero_si256(); }
inline V vload(const std::int16_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
inline void vstore(int* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
inline V vloadIdx(const int* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
inline V vshl16(V a) { return _mm256_slli_epi32(a, 16); }
inline V vshl8(V a) { return _mm256_slli_epi32(a, 8); }
inline V vshr16(V a) { return _mm256_srli_epi32(a, 16); }
inline V vand(V a, V b) { return _mm256_and_si256(a, b); }
inline V vor(V a, V b) { return _mm256_or_si256(a, b); }
inline V vcmpeq(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
// Of a block just gathered row by row: loads as wide as those stores, which the processor
// forwards (a load across two stores waits for both to be written).
inline V vloadBytes(const std::uint8_t* p)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(p + 16)), 1);
}
inline void vstore16(std::int16_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
inline unsigned vmask(V v) { return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(v))); }
inline V vmin(V a, V b) { return _mm256_min_epi32(a, b); }
inline V vmax(V a, V b) { return _mm256_max_epi32(a, b); }
// The lowest (highest) lane in every lane.
inline V vhmin(V v)
{
    v = vmin(v, _mm256_permute2x128_si256(v, v, 1));
    v = vmin(v, _mm256_shuffle_epi32(v, 0x4E));
    return vmin(v, _mm256_shuffle_epi32(v, 0xB1));
}
inline V vhmax(V v)
{
    v = vmax(v, _mm256_permute2x128_si256(v, v, 1));
    v = vmax(v, _mm256_shuffle_epi32(v, 0x4E));
    return vmax(v, _mm256_shuffle_epi32(v, 0xB1));
}
inline V vadd32(V a, V b) { return _mm256_add_epi32(a, b); }
inline V vsub32(V a, V b) { return _mm256_sub_epi32(a, b); }
inline V vsub16(V a, V b) { return _mm256_sub_epi16(a, b); }
inline V vmadd(V a, V b) { return _mm256_madd_epi16(a, b); }
inline V vgt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
// Lanes of a where the mask lane is all ones, else of b. As a float blend: GCC 12 rebuilds
// the byte blend's mask with a compare of its own.
inline V vblend(V mask, V a, V b)
{
    return _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(b), _mm256_castsi256_ps(a), _mm256_castsi256_ps(mask)));
}
inline V vmulhu16(V a, V b) { return _mm256_mulhi_epu16(a, b); }
inline V vmullo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
inline V vshr6(V a) { return _mm256_srli_epi32(a, 6); }
inline V vshr(V a, int n) { return _mm256_srl_epi32(a, _mm_cvtsi32_si128(n)); }
// The four palette entries twice over, looked up by position (a lane permute).
struct Palette4 {
    V rg, b;
};
inline Palette4 vpalette(__m128i rg, __m128i b)
{
    return { _mm256_broadcastsi128_si256(rg), _mm256_broadcastsi128_si256(b) };
}
inline V vwiden(__m128i v) { return _mm256_broadcastsi128_si256(v); }
inline void vselect(const Palette4& p, V j, V& rg, V& b)
{
    rg = _mm256_permutevar8x32_epi32(p.rg, j);
    b = _mm256_permutevar8x32_epi32(p.b, j);
}
inline int vhsum(V v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}
inline __m128i vsum4(V a, V b, V c, V d)
{
    auto half = [](V v) { return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); };
    return sse2::vsum4(half(a), half(b), half(c), half(d));
}
// Eight 32-bit lanes in one vector (see sse2::lanes8).
namespace lanes8 {
struct I8 {
    __m256i v;
};
struct F8 {
    __m256 v;
};
inline I8 i8(int x) { return { _mm256_set1_epi32(x) }; }
inline F8 f8(float x) { return { _mm256_set1_ps(x) }; }
inline I8 load8(const int* p) { return { _mm256_load_si256(reinterpret_cast<const __m256i*>(p)) }; }
inline void store8(int* p, I8 a) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), a.v); }
inline I8 operator+(I8 a, I8 b) { return { _mm256_add_epi32(a.v, b.v) }; }
inline I8 operator-(I8 a, I8 b) { return { _mm256_sub_epi32(a.v, b.v) }; }
inline I8 operator*(I8 a, I8 b) { return { _mm256_mullo_epi32(a.v, b.v) }; }
inline I8 operator&(I8 a, I8 b) { return { _mm256_and_si256(a.v, b.v) }; }
inline I8 operator|(I8 a, I8 b) { return { _mm256_or_si256(a.v, b.v) }; }
inline I8 operator<<(I8 a, int n) { return { _mm256_slli_epi32(a.v, n) }; }
inline I8 operator>>(I8 a, int n) { return { _mm256_srli_epi32(a.v, n) }; } // logical
inline I8 gt(I8 a, I8 b) { return { _mm256_cmpgt_epi32(a.v, b.v) }; }
inline I8 eq(I8 a, I8 b) { return { _mm256_cmpeq_epi32(a.v, b.v) }; }
inline I8 select(I8 m, I8 a, I8 b) { return { vblend(m.v, a.v, b.v) }; }
inline I8 min8(I8 a, I8 b) { return { _mm256_min_epi32(a.v, b.v) }; }
inline I8 max8(I8 a, I8 b) { return { _mm256_max_epi32(a.v, b.v) }; }
inline F8 operator+(F8 a, F8 b) { return { _mm256_add_ps(a.v, b.v) }; }
inline F8 operator-(F8 a, F8 b) { return { _mm256_sub_ps(a.v, b.v) }; }
inline F8 operator*(F8 a, F8 b) { return { _mm256_mul_ps(a.v, b.v) }; }
inline F8 operator/(F8 a, F8 b) { return { _mm256_div_ps(a.v, b.v) }; }
inline F8 fmin8(F8 a, F8 b) { return { _mm256_min_ps(a.v, b.v) }; }
inline F8 fmax8(F8 a, F8 b) { return { _mm256_max_ps(a.v, b.v) }; }
inline F8 tofloat(I8 a) { return { _mm256_cvtepi32_ps(a.v) }; }
inline I8 truncate(F8 a) { return { _mm256_cvttps_epi32(a.v) }; }
inline void transposeRows(const int (*rows)[4], I8 (&out)[4])
{
    __m256i a[4];
    for (int k = 0; k < 4; ++k)
        a[k] = _mm256_set_m128i(_mm_load_si128(reinterpret_cast<const __m128i*>(rows[k + 4])),
            _mm_load_si128(reinterpret_cast<const __m128i*>(rows[k])));
    const __m256i t0 = _mm256_unpacklo_epi32(a[0], a[1]), t1 = _mm256_unpackhi_epi32(a[0], a[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(a[2], a[3]), t3 = _mm256_unpackhi_epi32(a[2], a[3]);
    out[0] = { _mm256_unpacklo_epi64(t0, t2) };
    out[1] = { _mm256_unpackhi_epi64(t0, t2) };
    out[2] = { _mm256_unpacklo_epi64(t1, t3) };
    out[3] = { _mm256_unpackhi_epi64(t1, t3) };
}
// The transposition within 128-bit halves leaves lanes k and k + 4 side by side.
inline int rowSlot(int lane) { return (lane & 3) * 2 + (lane >> 2); }
inline void storeRows(const I8 (&v)[4], int (*to)[4])
{
    const __m256i t0 = _mm256_unpacklo_epi32(v[0].v, v[1].v), t1 = _mm256_unpacklo_epi32(v[2].v, v[3].v);
    const __m256i t2 = _mm256_unpackhi_epi32(v[0].v, v[1].v), t3 = _mm256_unpackhi_epi32(v[2].v, v[3].v);
    _mm256_store_si256(reinterpret_cast<__m256i*>(to[0]), _mm256_unpacklo_epi64(t0, t1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(to[2]), _mm256_unpackhi_epi64(t0, t1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(to[4]), _mm256_unpacklo_epi64(t2, t3));
    _mm256_store_si256(reinterpret_cast<__m256i*>(to[6]), _mm256_unpackhi_epi64(t2, t3));
}
} // namespace lanes8
} // namespace avx2
#endif

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512DQ__)
namespace avx512 {
// A whole block's pixels in one vector. Equality masks are kept as vectors of all-ones
// lanes, as in the other builds; order compares give mask registers, which vblend takes.
using V = __m512i;
constexpr int kLanes = 16;
inline V vset1(int v) { return _mm512_set1_epi32(v); }
inline V vzero() { return _mm512_setzero_si512(); }
inline V vload(const std::int16_t* p) { return _mm512_load_si512(p); }
inline void vstore(int* p, V v) { _mm512_storeu_si512(p, v); }
inline V vloadIdx(const int* p) { return _mm512_loadu_si512(p); }
inline V vloadBytes(const std::uint8_t* p) // see avx2::vloadBytes
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(avx2::vloadBytes(p)), avx2::vloadBytes(p + 32), 1);
}
inline void vstore16(std::int16_t* p, V v) { _mm512_store_si512(p, v); }
inline V vshl16(V a) { return _mm512_slli_epi32(a, 16); }
inline V vshl8(V a) { return _mm512_slli_epi32(a, 8); }
inline V vshr16(V a) { return _mm512_srli_epi32(a, 16); }
inline V vand(V a, V b) { return _mm512_and_si512(a, b); }
inline V vor(V a, V b) { return _mm512_or_si512(a, b); }
inline V vcmpeq(V a, V b) { return _mm512_movm_epi32(_mm512_cmpeq_epi32_mask(a, b)); }
inline unsigned vmask(V v) { return unsigned(_mm512_movepi32_mask(v)); }
inline V vadd32(V a, V b) { return _mm512_add_epi32(a, b); }
inline V vsub32(V a, V b) { return _mm512_sub_epi32(a, b); }
inline V vsub16(V a, V b) { return _mm512_sub_epi16(a, b); }
inline V vmadd(V a, V b) { return _mm512_madd_epi16(a, b); }
inline __mmask16 vgt(V a, V b) { return _mm512_cmpgt_epi32_mask(a, b); }
inline V vblend(__mmask16 mask, V a, V b) { return _mm512_mask_blend_epi32(mask, b, a); }
inline V vmulhu16(V a, V b) { return _mm512_mulhi_epu16(a, b); }
inline V vmullo16(V a, V b) { return _mm512_mullo_epi16(a, b); }
inline V vshr6(V a) { return _mm512_srli_epi32(a, 6); }
inline V vshr(V a, int n) { return _mm512_srl_epi32(a, _mm_cvtsi32_si128(n)); }
inline V vmin(V a, V b) { return _mm512_min_epi32(a, b); }
inline V vmax(V a, V b) { return _mm512_max_epi32(a, b); }
inline V vhmin(V v)
{
    v = vmin(v, _mm512_shuffle_i64x2(v, v, 0x4E));
    v = vmin(v, _mm512_shuffle_i64x2(v, v, 0xB1));
    v = vmin(v, _mm512_shuffle_epi32(v, _MM_PERM_BADC));
    return vmin(v, _mm512_shuffle_epi32(v, _MM_PERM_CDAB));
}
inline V vhmax(V v)
{
    v = vmax(v, _mm512_shuffle_i64x2(v, v, 0x4E));
    v = vmax(v, _mm512_shuffle_i64x2(v, v, 0xB1));
    v = vmax(v, _mm512_shuffle_epi32(v, _MM_PERM_BADC));
    return vmax(v, _mm512_shuffle_epi32(v, _MM_PERM_CDAB));
}
inline __m256i addHalves(V v) { return _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1)); }
inline __m128i vsum4(V a, V b, V c, V d)
{
    return avx2::vsum4(addHalves(a), addHalves(b), addHalves(c), addHalves(d));
}
namespace lanes8 = avx2::lanes8; // eight candidates at once as in the AVX2 build
} // namespace avx512
#endif

} // namespace
} // namespace qrvl::dds
