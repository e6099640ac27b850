// The per-sample kernels of the instruction paths above SSE2, and those
// every path shares.

#include "demod_internal.h"

namespace vardo {
namespace decoder {
namespace detail {

// The per-sample loops in AVX2 (eight lanes), chosen at run time where the
// processor has it. Each does exactly the arithmetic of the SSE2 loop it
// stands in front of, lane by lane and in the same order, and hands over
// where fewer than eight positions remain, so both paths give the same
// floats, the same candidates and the same messages. Each returns how far
// it got.
#if VARDO_DEMOD_AVX2
// int16 I/Q pairs to float planes (prefetching as feed() explains).
__attribute__((target("avx2"))) size_t convert_avx2(const int16_t* iq, float* di, float* dq, size_t n)
{
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        _mm_prefetch(reinterpret_cast<const char*>(iq + 2 * j) + 4096, _MM_HINT_T0);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(iq + 2 * j));
        _mm256_storeu_ps(di + j, _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16)));
        _mm256_storeu_ps(dq + j, _mm256_cvtepi32_ps(_mm256_srai_epi32(v, 16)));
    }
    return j;
}

// Pair sums z[k + i] + z[k + i + 1] of lanes i = 0..7.
__attribute__((target("avx2"))) inline __m256 pair_sums_avx2(const float* z)
{
    return _mm256_add_ps(_mm256_loadu_ps(z), _mm256_loadu_ps(z + 1));
}

// (p0 + p2) + p4 for the pair sums p of lanes 0..7 (t) and 8..15 (tn):
// the sum of 6 samples, grouped ((z0 + z1) + (z2 + z3)) + (z4 + z5).
__attribute__((target("avx2"))) inline __m256 six_sums_avx2(__m256 t, __m256 tn)
{
    const __m256 t4 = _mm256_permute2f128_ps(t, tn, 0x21);  // lanes 4..11
    const __m256 t2 =
        _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(t4), _mm256_castps_si256(t), 8));  // 2..9
    return _mm256_add_ps(_mm256_add_ps(t, t2), t4);
}

// Chip sums of 6 samples and their magnitudes, positions [k, to). Each
// pair sum serves three chip sums, taken from the registers (two loads per
// eight sums instead of six; reading up to 8 samples past the last sum's,
// into lanes no result uses).
__attribute__((target("avx2"))) size_t chip_sums6_avx2(const float* zi, const float* zq, float* ci, float* cq,
                                                       float* mg, size_t k, size_t to)
{
    if (k + 8 > to)
        return k;
    __m256 ti = pair_sums_avx2(zi + k), tq = pair_sums_avx2(zq + k);
    for (; k + 8 <= to; k += 8) {
        const __m256 ni = pair_sums_avx2(zi + k + 8), nq = pair_sums_avx2(zq + k + 8);
        const __m256 si = six_sums_avx2(ti, ni);
        const __m256 sq = six_sums_avx2(tq, nq);
        ti = ni;
        tq = nq;
        _mm256_storeu_ps(ci + k, si);
        _mm256_storeu_ps(cq + k, sq);
        _mm256_storeu_ps(mg + k, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(si, si), _mm256_mul_ps(sq, sq))));
    }
    return k;
}

// Skips positions in [k, end) that fail the candidate test (pulse sum over
// t and over rel times the quiet sum), eight at a time; stops at the first
// eight where one passes. The pulse sum over t alone is the quick test
// (most of the stream is noise below it); where it passes, the exact test
// in the order of the one-at-a-time test (the same floats) decides, so
// that the quiet sum is not worth a stop (about 1 in 300 positions on
// noise pass the quick test, 1 in 900 the exact one).
// Where both pass, it also finds the position the steps of four and the
// test one at a time after it would (see skip_quiet_avx512), and sets *found.
__attribute__((target("avx2"))) size_t skip_quiet_avx2(const float* m, size_t c, float t, float rel, size_t k,
                                                       size_t end, bool* found)
{
    const __m256 tv = _mm256_set1_ps(t), rv = _mm256_set1_ps(rel);
    for (; k + 8 <= end; k += 8) {
        const float* mk = m + k;
        const __m256 pv =
            _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(mk), _mm256_loadu_ps(mk + 2 * c)),
                          _mm256_add_ps(_mm256_loadu_ps(mk + 7 * c), _mm256_loadu_ps(mk + 9 * c)));
        const unsigned quick = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(pv, tv, _CMP_GT_OQ)));
        if (!quick)
            continue;
        // (No lambda here: it would not inherit the AVX2 target.)
        const __m256 p =
            _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(mk), _mm256_loadu_ps(mk + 2 * c)),
                                        _mm256_loadu_ps(mk + 7 * c)),
                          _mm256_loadu_ps(mk + 9 * c));
        __m256 q = _mm256_add_ps(_mm256_loadu_ps(mk + c), _mm256_loadu_ps(mk + 3 * c));
        q = _mm256_add_ps(q, _mm256_loadu_ps(mk + 4 * c));
        q = _mm256_add_ps(q, _mm256_loadu_ps(mk + 5 * c));
        q = _mm256_add_ps(q, _mm256_loadu_ps(mk + 6 * c));
        q = _mm256_add_ps(q, _mm256_loadu_ps(mk + 8 * c));
        const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(p, tv, _CMP_GT_OQ),
                                        _mm256_cmp_ps(p, _mm256_mul_ps(rv, q), _CMP_GT_OQ));
        const unsigned exact = static_cast<unsigned>(_mm256_movemask_ps(ok));
        // Bit 0 or 4: some lane of the first or the second four passes.
        const unsigned both = (quick | quick >> 1 | quick >> 2 | quick >> 3) &
            (exact | exact >> 1 | exact >> 2 | exact >> 3) & 0x11u;
        if (both != 0) {
            const int g = __builtin_ctz(both);
            *found = true;
            return k + static_cast<size_t>(g + __builtin_ctz((exact >> g) & 0xfu));
        }
    }
    return k;
}

// |z|^2 = zi^2 + zq^2 of n samples, eight at a time (the same products and
// sums as the SSE2 loop of powers()); returns how far it got.
__attribute__((target("avx2"))) size_t powers_avx2(const float* zi, const float* zq, float* p, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_loadu_ps(zi + i), b = _mm256_loadu_ps(zq + i);
        _mm256_storeu_ps(p + i, _mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b)));
    }
    return i;
}

// Whether a position in [*j, end) scores above s and passes the candidate
// test (pulse sum over t and over rel times the quiet sum), eight at a
// time; *j is left where fewer than eight remain.
__attribute__((target("avx2"))) bool stronger_avx2(const float* m, size_t c, float s, float t, float rel,
                                                   size_t* j, size_t end)
{
    const __m256 sv = _mm256_set1_ps(s), tv = _mm256_set1_ps(t), rv = _mm256_set1_ps(rel);
    const __m256 k46 = _mm256_set1_ps(4.0f / 6.0f);
    const __m256 pv = _mm256_set1_ps(std::max(s, t));
    for (; *j + 8 <= end; *j += 8) {
        const float* mk = m + *j;
        const __m256 p =
            _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(mk), _mm256_loadu_ps(mk + 2 * c)),
                          _mm256_add_ps(_mm256_loadu_ps(mk + 7 * c), _mm256_loadu_ps(mk + 9 * c)));
        // The score is p less a part that is not negative: none of the
        // eight passes where no pulse sum is above both s and t.
        if (!_mm256_movemask_ps(_mm256_cmp_ps(p, pv, _CMP_GT_OQ)))
            continue;
        const __m256 q = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(mk + c), _mm256_loadu_ps(mk + 3 * c)),
                          _mm256_add_ps(_mm256_loadu_ps(mk + 4 * c), _mm256_loadu_ps(mk + 5 * c))),
            _mm256_add_ps(_mm256_loadu_ps(mk + 6 * c), _mm256_loadu_ps(mk + 8 * c)));
        const __m256 score = _mm256_sub_ps(p, _mm256_mul_ps(q, k46));
        const __m256 ok = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(score, sv, _CMP_GT_OQ), _mm256_cmp_ps(p, tv, _CMP_GT_OQ)),
            _mm256_cmp_ps(p, _mm256_mul_ps(rv, q), _CMP_GT_OQ));
        if (_mm256_movemask_ps(ok))
            return true;
    }
    return false;
}

// Preamble scores (Demodulator::score) of positions k, k + 1, ... into s,
// eight per step, rounded up to a multiple of eight: the additions of the
// one-at-a-time score lane by lane, in its order, so the same floats.
__attribute__((target("avx2"))) void scores_avx2(const float* m, size_t c, size_t k, int n, float* s)
{
    const __m256 k46 = _mm256_set1_ps(4.0f / 6.0f);
    for (int i = 0; i < n; i += 8) {
        const float* mk = m + k + static_cast<size_t>(i);
        const __m256 p =
            _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(mk), _mm256_loadu_ps(mk + 2 * c)),
                                        _mm256_loadu_ps(mk + 7 * c)),
                          _mm256_loadu_ps(mk + 9 * c));
        __m256 q = _mm256_add_ps(_mm256_loadu_ps(mk + c), _mm256_loadu_ps(mk + 3 * c));
        q = _mm256_add_ps(q, _mm256_loadu_ps(mk + 4 * c));
        q = _mm256_add_ps(q, _mm256_loadu_ps(mk + 5 * c));
        q = _mm256_add_ps(q, _mm256_loadu_ps(mk + 6 * c));
        q = _mm256_add_ps(q, _mm256_loadu_ps(mk + 8 * c));
        _mm256_storeu_ps(s + i, _mm256_sub_ps(p, _mm256_mul_ps(q, k46)));
    }
}
#endif

// The chip sums and the quiet skip in AVX-512 (sixteen lanes, AVX512F
// only), in front of the AVX2 ones as those stand in front of SSE2: the
// same arithmetic lane by lane and in the same order (the build forbids
// fusing a multiply and an add, which AVX-512 could), handing over where
// fewer than sixteen positions remain. The square roots of the magnitudes
// bound the chip sums (one vsqrtps per 8 or 16 lanes at the same rate),
// which is what the width buys. The conversion stays AVX2 on this path: it
// waits on the caller's samples coming from memory, and 64-byte loads of
// them measured slower (the whole decode 4 % slower than with AVX2's).
#if VARDO_DEMOD_AVX512
// (GCC 12 warns about the unset source register its own AVX-512 intrinsics
// pass to the unmasked forms, to the broadcasts and to the casts.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// Pair sums z[k + i] + z[k + i + 1] of lanes i = 0..15.
__attribute__((target("avx512f"))) inline __m512 pair_sums_avx512(const float* z)
{
    return _mm512_add_ps(_mm512_loadu_ps(z), _mm512_loadu_ps(z + 1));
}

// (p0 + p2) + p4 for the pair sums p of lanes 0..15 (t) and 16..31 (tn):
// the sum of 6 samples, grouped ((z0 + z1) + (z2 + z3)) + (z4 + z5).
__attribute__((target("avx512f"))) inline __m512 six_sums_avx512(__m512 t, __m512 tn)
{
    const __m512i a = _mm512_castps_si512(t), b = _mm512_castps_si512(tn);
    const __m512 t2 = _mm512_castsi512_ps(_mm512_alignr_epi32(b, a, 2));  // lanes 2..17
    const __m512 t4 = _mm512_castsi512_ps(_mm512_alignr_epi32(b, a, 4));  // lanes 4..19
    return _mm512_add_ps(_mm512_add_ps(t, t2), t4);
}

// One step of the chip sums below: the sums and magnitudes of positions
// k .. k + 15 stored, the magnitudes returned; (ti, tq) holds the pair sums
// from k on the way in, from k + 16 on the way out.
__attribute__((target("avx512f"))) inline __m512 chip_step_avx512(const float* zi, const float* zq, float* ci,
                                                                  float* cq, float* mg, size_t k, __m512& ti,
                                                                  __m512& tq)
{
    const __m512 ni = pair_sums_avx512(zi + k + 16), nq = pair_sums_avx512(zq + k + 16);
    const __m512 si = six_sums_avx512(ti, ni);
    const __m512 sq = six_sums_avx512(tq, nq);
    ti = ni;
    tq = nq;
    _mm512_storeu_ps(ci + k, si);
    _mm512_storeu_ps(cq + k, sq);
    const __m512 mv = _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(si, si), _mm512_mul_ps(sq, sq)));
    _mm512_storeu_ps(mg + k, mv);
    return mv;
}

// Chip sums of 6 samples and their magnitudes, positions [k, to), as
// chip_sums6_avx2 (reading up to 16 samples past the last sum's).
__attribute__((target("avx512f"))) size_t chip_sums6_avx512(const float* zi, const float* zq, float* ci,
                                                            float* cq, float* mg, size_t k, size_t to)
{
    if (k + 16 > to)
        return k;
    __m512 ti = pair_sums_avx512(zi + k), tq = pair_sums_avx512(zq + k);
    for (; k + 16 <= to; k += 16)
        chip_step_avx512(zi, zq, ci, cq, mg, k, ti, tq);
    return k;
}

// Bit 4 g: some lane of the four from 4 g is set in x (16 lanes).
inline unsigned fours16(unsigned x)
{
    return (x | x >> 1 | x >> 2 | x >> 3) & 0x1111u;
}

// chip_sums6_avx512 that also adds the magnitudes of every fourth position
// to the four noise sums (Demodulator::fold_noise): sums lane i, that of
// lanes o + 4 i of each step, each position after the one 16 before it as
// the loop one at a time adds them; returns the four. Positions [k, to),
// a multiple of sixteen of them.
__attribute__((target("avx512f"))) __m128 chip_sums6_fold_avx512(const float* zi, const float* zq, float* ci,
                                                                 float* cq, float* mg, size_t k, size_t to,
                                                                 unsigned o, __m128 sums)
{
    const __mmask16 noise = static_cast<__mmask16>(0x1111u << o);
    const __m512i lane_of = _mm512_srli_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), 2);  // lane o + 4 i: i
    __m512 acc = _mm512_maskz_permutexvar_ps(noise, lane_of, _mm512_broadcast_f32x4(sums));
    __m512 ti = pair_sums_avx512(zi + k), tq = pair_sums_avx512(zq + k);
    for (; k + 16 <= to; k += 16)
        acc = _mm512_mask_add_ps(acc, noise, acc, chip_step_avx512(zi, zq, ci, cq, mg, k, ti, tq));
    return _mm512_castps512_ps128(_mm512_maskz_compress_ps(noise, acc));
}

// chip_sums6_fold_avx512 whose last step holds the last position of a noise
// block, in its lane `last`: that step adds only the noise lanes up to it,
// and returns the block's four sums; the noise lanes after it, the first
// positions of the next block, go to *next (their magnitudes, as 0 plus
// each), the other lanes 0. [k, to) is a multiple of sixteen positions.
__attribute__((target("avx512f"))) __m128 chip_sums6_block_avx512(const float* zi, const float* zq, float* ci,
                                                                  float* cq, float* mg, size_t k, size_t to,
                                                                  unsigned o, __m128 sums, unsigned last,
                                                                  __m128* next)
{
    const __mmask16 noise = static_cast<__mmask16>(0x1111u << o);
    const __m512i lane_of = _mm512_srli_epi32(
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), 2);  // lane o + 4 i: i
    __m512 acc = _mm512_maskz_permutexvar_ps(noise, lane_of, _mm512_broadcast_f32x4(sums));
    __m512 ti = pair_sums_avx512(zi + k), tq = pair_sums_avx512(zq + k);
    for (; k + 32 <= to; k += 16)
        acc = _mm512_mask_add_ps(acc, noise, acc, chip_step_avx512(zi, zq, ci, cq, mg, k, ti, tq));
    const __m512 mv = chip_step_avx512(zi, zq, ci, cq, mg, k, ti, tq);
    const __mmask16 in_block = static_cast<__mmask16>(noise & ((2u << last) - 1));
    acc = _mm512_mask_add_ps(acc, in_block, acc, mv);
    *next =
        _mm512_castps512_ps128(_mm512_maskz_compress_ps(noise, _mm512_maskz_mov_ps(noise & ~in_block, mv)));
    return _mm512_castps512_ps128(_mm512_maskz_compress_ps(noise, acc));
}

// skip_quiet_avx2 sixteen positions at a time: the same quick test, the
// same exact test where it passes. Where both pass, it also finds the
// position the narrower steps after it would: those (eight, then four at a
// time, from the same k) stop at the first four with a lane passing the
// quick test and one passing the exact test, and the test one at a time
// then takes the first exact pass among those four (the exact test is its
// test, lane by lane). That position is returned, with *found set, so that
// none of them runs again; sixteen without such a four are passed over, as
// the narrower steps would pass over them too. The last fewer than sixteen
// positions are tested in one masked step as the narrower steps would test
// them: their whole fours as above, then the last 1 to 3 by the exact test
// alone (the test one at a time); so it always returns either the position
// that passes, with *found set, or end.
__attribute__((target("avx512f"))) size_t skip_quiet_avx512(const float* m, size_t c, float t, float rel,
                                                            size_t k, size_t end, bool* found)
{
    const __m512 tv = _mm512_set1_ps(t), rv = _mm512_set1_ps(rel);
    for (; k + 16 <= end; k += 16) {
        const float* mk = m + k;
        const __m512 pv =
            _mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(mk), _mm512_loadu_ps(mk + 2 * c)),
                          _mm512_add_ps(_mm512_loadu_ps(mk + 7 * c), _mm512_loadu_ps(mk + 9 * c)));
        const unsigned quick = _mm512_cmp_ps_mask(pv, tv, _CMP_GT_OQ);
        if (!quick)
            continue;
        const __m512 p =
            _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_loadu_ps(mk), _mm512_loadu_ps(mk + 2 * c)),
                                        _mm512_loadu_ps(mk + 7 * c)),
                          _mm512_loadu_ps(mk + 9 * c));
        __m512 q = _mm512_add_ps(_mm512_loadu_ps(mk + c), _mm512_loadu_ps(mk + 3 * c));
        q = _mm512_add_ps(q, _mm512_loadu_ps(mk + 4 * c));
        q = _mm512_add_ps(q, _mm512_loadu_ps(mk + 5 * c));
        q = _mm512_add_ps(q, _mm512_loadu_ps(mk + 6 * c));
        q = _mm512_add_ps(q, _mm512_loadu_ps(mk + 8 * c));
        const unsigned exact =
            _mm512_cmp_ps_mask(p, tv, _CMP_GT_OQ) & _mm512_cmp_ps_mask(p, _mm512_mul_ps(rv, q), _CMP_GT_OQ);
        const unsigned both = fours16(quick) & fours16(exact);
        if (both != 0) {
            const int g = __builtin_ctz(both);
            *found = true;
            return k + static_cast<size_t>(g + __builtin_ctz((exact >> g) & 0xfu));
        }
    }
    if (k >= end)
        return k;
    // The last r < 16 positions, in lanes 0 .. r - 1 (masked loads read
    // nothing past them): whole fours in the lanes of `whole`, the last 1 to 3
    // one at a time.
    const unsigned r = static_cast<unsigned>(end - k), live = (1u << r) - 1, whole = (1u << (r & ~3u)) - 1;
    const __mmask16 lm = static_cast<__mmask16>(live);
    const float* mk = m + k;
    const __m512 a0 = _mm512_maskz_loadu_ps(lm, mk), a2 = _mm512_maskz_loadu_ps(lm, mk + 2 * c),
                 a7 = _mm512_maskz_loadu_ps(lm, mk + 7 * c), a9 = _mm512_maskz_loadu_ps(lm, mk + 9 * c);
    const unsigned quick =
        _mm512_cmp_ps_mask(_mm512_add_ps(_mm512_add_ps(a0, a2), _mm512_add_ps(a7, a9)), tv, _CMP_GT_OQ) &
        whole;
    if (quick == 0 && whole == live)
        return end;
    const __m512 p = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a2), a7), a9);
    __m512 q = _mm512_add_ps(_mm512_maskz_loadu_ps(lm, mk + c), _mm512_maskz_loadu_ps(lm, mk + 3 * c));
    q = _mm512_add_ps(q, _mm512_maskz_loadu_ps(lm, mk + 4 * c));
    q = _mm512_add_ps(q, _mm512_maskz_loadu_ps(lm, mk + 5 * c));
    q = _mm512_add_ps(q, _mm512_maskz_loadu_ps(lm, mk + 6 * c));
    q = _mm512_add_ps(q, _mm512_maskz_loadu_ps(lm, mk + 8 * c));
    const unsigned exact = _mm512_cmp_ps_mask(p, tv, _CMP_GT_OQ) &
        _mm512_cmp_ps_mask(p, _mm512_mul_ps(rv, q), _CMP_GT_OQ) & live;
    const unsigned both = fours16(quick) & fours16(exact & whole);
    unsigned lane = 0;
    if (both != 0) {
        const unsigned g = static_cast<unsigned>(__builtin_ctz(both));
        lane = g + static_cast<unsigned>(__builtin_ctz((exact >> g) & 0xfu));
    } else if ((exact & ~whole) != 0) {
        lane = static_cast<unsigned>(__builtin_ctz(exact & ~whole));
    } else {
        return end;
    }
    *found = true;
    return k + lane;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The same with SSE2, four per step (rounded up to a multiple of four).
void scores_sse2(const float* m, size_t c, size_t k, int n, float* s)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128 k46 = _mm_set1_ps(4.0f / 6.0f);
    for (; i < n; i += 4) {
        const float* mk = m + k + static_cast<size_t>(i);
        auto at = [&](size_t j) { return _mm_loadu_ps(mk + j * c); };
        const __m128 p = _mm_add_ps(_mm_add_ps(_mm_add_ps(at(0), at(2)), at(7)), at(9));
        const __m128 q = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(at(1), at(3)), at(4)), at(5)), at(6)), at(8));
        _mm_storeu_ps(s + i, _mm_sub_ps(p, _mm_mul_ps(q, k46)));
    }
#endif
    for (; i < n; ++i) {
        const float* mk = m + k + static_cast<size_t>(i);
        const float p = mk[0] + mk[2 * c] + mk[7 * c] + mk[9 * c];
        const float q = mk[c] + mk[3 * c] + mk[4 * c] + mk[5 * c] + mk[6 * c] + mk[8 * c];
        s[i] = p - q * (4.0f / 6.0f);
    }
}

// |re + i im| of n chips, four at a time (the same square roots as one at a
// time).
void chip_magnitudes(const float* re, const float* im, int n, float* mag)
{
    int j = 0;
#if defined(__SSE2__)
    for (; j + 4 <= n; j += 4) {
        const __m128 a = _mm_loadu_ps(re + j), b = _mm_loadu_ps(im + j);
        _mm_storeu_ps(mag + j, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b))));
    }
#endif
    for (; j < n; ++j)
        mag[j] = std::sqrt(re[j] * re[j] + im[j] * im[j]);
}

}  // namespace detail
}  // namespace decoder
}  // namespace vardo
