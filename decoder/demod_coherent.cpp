// The second pass: edge timing and phase-referenced (coherent)
// decisions.

#include "demod_internal.h"

namespace vardo {
namespace decoder {

namespace {

// Of the crossings of th between consecutive powers p[0..5] of samples
// first .. first + 5 (rising or falling as asked), the offset from e of the
// one nearest to it, interpolated linearly between the two samples; 1e9
// when there is none. Ties go to the earliest. p[6] must be readable (a
// window without a crossing reads it and discards what it gives). Nearly
// every edge has exactly one crossing in its window: that one is taken
// without a branch on the data (the count of crossings is a coin toss to
// the branch predictor where noise sits on the threshold), the rare window
// with two or more compares them one by one.
inline double nearest_crossing(const float* p, float th, bool rising, long first, double e)
{
    // Bit i: p[i] under the threshold.
    unsigned under = 0;
#if defined(__SSE2__)
    const __m128 tv = _mm_set1_ps(th);
    under = static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(p), tv))) |
        static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(p + 2), tv))) << 2;
#else
    for (int i = 0; i < 6; ++i)
        under |= static_cast<unsigned>(p[i] < th) << i;
#endif
    const unsigned next = under >> 1;
    unsigned cross = (rising ? under & ~next : ~under & next) & 0x1fu;
    if (__builtin_expect((cross & (cross - 1)) != 0, 0)) {
        double best = 1e9;
        while (cross != 0) {
            const int i = __builtin_ctz(cross);
            cross &= cross - 1;
            const float a0 = p[i], a1 = p[i + 1];
            const double d = static_cast<double>(first + i) + (th - a0) / (a1 - a0) - e;
            best = std::fabs(d) < std::fabs(best) ? d : best;
        }
        return best;
    }
    // One crossing (or none: the interval past the window, whose result is
    // dropped; its divisor set to 1 so that nothing divides by zero).
    const int i = __builtin_ctz(cross | 0x20u);
    const float a0 = p[i], a1 = p[i + 1];
    const float den = cross != 0 ? a1 - a0 : 1.0f;
    const double d = static_cast<double>(first + i) + (th - a0) / den - e;
    return cross != 0 ? d : 1e9;
}

#if VARDO_DEMOD_AVX2
// The edge loop of measure_edges for 4 edges at a time, each lane doing
// what nearest_crossing does for its edge: the window's 6 powers compared
// with th, the crossing in the edge's direction (rise: all ones for a rising
// edge), interpolated with the same float quotient and the same two double
// operations. A window with 2 or more crossings goes to nearest_crossing.
// The 4 offsets enter *sum one by one in edge order (0.0 for an edge
// without a crossing within 2.5 samples, as in the loop); returns how many
// edges were done.
__attribute__((target("avx2"))) int edge_sums_avx2(const float* pw, long lo, const double* at,
                                                   const int* edge, const int* rise, int ne, float th,
                                                   double* sum, int* n)
{
    const __m256 tv8 = _mm256_set1_ps(th);
    const __m128 tv = _mm256_castps256_ps128(tv8);
    const __m128i two = _mm_set1_epi32(2);
    const __m256d lim = _mm256_set1_pd(2.5),
                  abs = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffll));
    double s = *sum;
    int cnt = *n;
    int k = 0;
    for (; k + 4 <= ne; k += 4) {
        // Each edge's window pw[s0 - 2 - lo ..] as a row of 8, the rows
        // turned into columns: p[i] holds sample i of the 4 windows. (The
        // last two of a row are read and not used: the scratch holds 16
        // powers more than the longest message.)
        double el[4];
        int sl[4];
        __m256 row[4];
        for (int l = 0; l < 4; ++l) {
            el[l] = at[edge[k + l]];
            sl[l] = static_cast<int>(el[l]);  // e > 0: truncation is floor
            row[l] = _mm256_loadu_ps(pw + (sl[l] - 2 - lo));
        }
        const __m256d e = _mm256_loadu_pd(el);
        const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sl));
        const __m256 t0 = _mm256_unpacklo_ps(row[0], row[1]), t1 = _mm256_unpackhi_ps(row[0], row[1]);
        const __m256 t2 = _mm256_unpacklo_ps(row[2], row[3]), t3 = _mm256_unpackhi_ps(row[2], row[3]);
        const __m256 v0 = _mm256_shuffle_ps(t0, t2, 0x44), v1 = _mm256_shuffle_ps(t0, t2, 0xee);
        const __m256 v2 = _mm256_shuffle_ps(t1, t3, 0x44), v3 = _mm256_shuffle_ps(t1, t3, 0xee);
        const __m256 w0 = _mm256_cmp_ps(v0, tv8, _CMP_LT_OQ), w1 = _mm256_cmp_ps(v1, tv8, _CMP_LT_OQ);
        const __m256 w2 = _mm256_cmp_ps(v2, tv8, _CMP_LT_OQ), w3 = _mm256_cmp_ps(v3, tv8, _CMP_LT_OQ);
        const __m128 p[6] = {_mm256_castps256_ps128(v0),   _mm256_castps256_ps128(v1),
                             _mm256_castps256_ps128(v2),   _mm256_castps256_ps128(v3),
                             _mm256_extractf128_ps(v0, 1), _mm256_extractf128_ps(v1, 1)};
        const __m128 u[6] = {_mm256_castps256_ps128(w0),   _mm256_castps256_ps128(w1),
                             _mm256_castps256_ps128(w2),   _mm256_castps256_ps128(w3),
                             _mm256_extractf128_ps(w0, 1), _mm256_extractf128_ps(w1, 1)};
        const __m128 r = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rise + k)));
        // Crossing i: under at i and not at i + 1 rising, the reverse falling.
        __m128 c[5];
        for (int i = 0; i < 5; ++i)
            c[i] = _mm_andnot_ps(_mm_xor_ps(u[i], r), _mm_xor_ps(u[i], u[i + 1]));
        __m128 any = c[0], multi = _mm_setzero_ps();
        for (int i = 1; i < 5; ++i) {
            multi = _mm_or_ps(multi, _mm_and_ps(any, c[i]));
            any = _mm_or_ps(any, c[i]);
        }
        // The lowest crossing (the only one outside the multi lanes).
        __m128 a0 = p[0], a1 = p[1];
        __m128i at_i = _mm_setzero_si128();
        for (int i = 4; i >= 1; --i) {
            a0 = _mm_blendv_ps(a0, p[i], c[i]);
            a1 = _mm_blendv_ps(a1, p[i + 1], c[i]);
            at_i = _mm_castps_si128(
                _mm_blendv_ps(_mm_castsi128_ps(at_i), _mm_castsi128_ps(_mm_set1_epi32(i)), c[i]));
        }
        const __m128 den = _mm_blendv_ps(_mm_set1_ps(1.0f), _mm_sub_ps(a1, a0), any);
        const __m128 q = _mm_div_ps(_mm_sub_ps(tv, a0), den);
        const __m256d first = _mm256_cvtepi32_pd(_mm_add_epi32(_mm_sub_epi32(s0, two), at_i));
        const __m256d d = _mm256_sub_pd(_mm256_add_pd(first, _mm256_cvtps_pd(q)), e);
        const __m256d has = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(any)));
        const __m256d ok = _mm256_and_pd(has, _mm256_cmp_pd(_mm256_and_pd(d, abs), lim, _CMP_LT_OQ));
        alignas(32) double dl[4];
        _mm256_store_pd(dl, _mm256_and_pd(d, ok));
        unsigned okb = static_cast<unsigned>(_mm256_movemask_pd(ok));
        for (unsigned m = static_cast<unsigned>(_mm_movemask_ps(multi)); m != 0; m &= m - 1) {
            const int l = __builtin_ctz(m);
            const int jl = edge[k + l];
            const long sl = static_cast<long>(at[jl]);
            const double best = nearest_crossing(pw + (sl - 2 - lo), th, rise[k + l] != 0, sl - 2, at[jl]);
            const bool good = std::fabs(best) < 2.5;
            dl[l] = good ? best : 0.0;
            okb = good ? okb | 1u << l : okb & ~(1u << l);
        }
        s += dl[0];
        s += dl[1];
        s += dl[2];
        s += dl[3];
        cnt += __builtin_popcount(okb);
    }
    *sum = s;
    *n = cnt;
    return k;
}
#endif

}  // namespace

namespace {

// The carrier phase step per chip (radians) from the chip pairs (j, j + 2)
// listed in pair, summed in chip order (see carrier_step).
double carrier_of_pairs(const float* zr, const float* zm, const int* pair, int n)
{
    double dr = 0, di = 0;
    for (int k = 0; k < n; ++k) {
        const int j = pair[k];
        dr += static_cast<double>(zr[j + 2]) * zr[j] + static_cast<double>(zm[j + 2]) * zm[j];
        di += static_cast<double>(zm[j + 2]) * zr[j] - static_cast<double>(zr[j + 2]) * zm[j];
    }
    return 0.5 * std::atan2(di, dr);
}

// The bits of a message in two words, first bit highest (bits 64..111 in
// the top of the second).
struct BitWords {
    uint64_t w[2] = {0, 0};

    explicit BitWords(const uint8_t* b)
    {
        for (int k = 0; k < 14; ++k)
            w[k >> 3] |= static_cast<uint64_t>(b[k]) << (56 - 8 * (k & 7));
    }
    int bit(int i) const { return static_cast<int>(w[i >> 6] >> (63 - (i & 63)) & 1u); }
};

// The pairs of on chips two chips apart of a message whose bits are b, in
// chip order: the preamble's (0, 2) and (7, 9), then one for each two
// equal neighbouring bits i, i + 1 (their pulses sit in the same half of
// the two bits: chip 16 + 2i + 1 - bit and 2 further). The preamble's last
// pulse and the first bit's are 7 chips apart or more.
int bit_pairs(const BitWords& bw, int nbits, int* pair)
{
    pair[0] = 0;
    pair[1] = 7;
    int n = 2;
    for (int k = 0; 64 * k + 1 < nbits; ++k) {
        const uint64_t w = bw.w[k], next = k == 0 ? bw.w[1] >> 63 : 0;
        // Bit 63 - i of same: bits i and i + 1 of this word equal, for the
        // bits i with i + 1 < nbits.
        const int pairs = std::min(64, nbits - 1 - 64 * k);
        uint64_t same = ~(w ^ (w << 1 | next)) & (~0ull << (64 - pairs));
        // Lowest set bit first (the last pair first): one dependent step
        // per pair.
        const int count = __builtin_popcountll(same);
        for (int at = n + count - 1; same != 0; --at) {
            const int t = __builtin_ctzll(same);  // bit i = 63 - t
            same &= same - 1;
            pair[at] = 17 + 2 * (64 * k + 63 - t) - static_cast<int>(w >> t & 1u);
        }
        n += count;
    }
    return n;
}

}  // namespace

// Carrier phase step per chip (radians) from pairs of on chips two chips
// apart among chips [0, nchips): z[j+2] conj(z[j]) turns by twice the step,
// unambiguous for offsets up to +-500 kHz. The pairs are listed first (the
// on chips follow the bits, a coin toss to a branch), then summed in chip
// order.
double Demodulator::carrier_step(const float* zr, const float* zm, const bool* on, int nchips) const
{
    int pair[kMaxChips];
    int n = 0;
    for (int j = 0; j + 2 < nchips; ++j) {
        pair[n] = j;
        n += on[j] & on[j + 2];
    }
    return carrier_of_pairs(zr, zm, pair, n);
}

namespace {

// The chips of a coherent decision de-rotated by the carrier, w_j = z_j
// exp(-i w j), and |w_j| from chip 16 on, made in chip order as far as the
// decisions need them, four chips at a time. The phasor exp(-i w j) comes
// from four chains of complex products in double, chip j + 4 from chip j by
// one step of exp(-i 4w) (the first four, and that step, by steps of
// exp(-i w)): one chain of dependent products per chip (about 2 ns a step)
// set the pace before; four side by side take a quarter of it, and are as
// accurate (a quarter of the steps each). The decisions whose chips are
// ready run beside the next block's steps.
struct Derotation {
    const float* zr;
    const float* zm;
    Phasors4 ph;   // exp(-i w j) of chips next .. next + 3
    int next = 0;  // a multiple of 4
    float wr[kMaxChips], wi[kMaxChips], mag[kMaxChips];

    Derotation(const float* r, const float* m, double w) : zr(r), zm(m), ph(std::cos(w), -std::sin(w)) { }

    // Chips [next, end) (end rounded up to a multiple of 4): each block of
    // four stored whole, as the decisions read it. The phasors stay in
    // registers (the vector stores may alias members).
    void to(int end)
    {
        end = std::min((end + 3) & ~3, kMaxChips);
        int j = next;
#if defined(__SSE2__)
        __m128d c[2] = {_mm_loadu_pd(ph.r), _mm_loadu_pd(ph.r + 2)};
        __m128d sn[2] = {_mm_loadu_pd(ph.m), _mm_loadu_pd(ph.m + 2)};
        const __m128d a = _mm_set1_pd(ph.r4), b = _mm_set1_pd(ph.m4);
        for (; j < end; j += 4) {
            const __m128 r4 = _mm_loadu_ps(zr + j), m4 = _mm_loadu_ps(zm + j);
            const __m128d ra[2] = {_mm_cvtps_pd(r4), _mm_cvtps_pd(_mm_movehl_ps(r4, r4))};
            const __m128d ma[2] = {_mm_cvtps_pd(m4), _mm_cvtps_pd(_mm_movehl_ps(m4, m4))};
            __m128 re[2], im[2];
            for (int h = 0; h < 2; ++h) {
                re[h] = _mm_cvtpd_ps(_mm_sub_pd(_mm_mul_pd(ra[h], c[h]), _mm_mul_pd(ma[h], sn[h])));
                im[h] = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(ra[h], sn[h]), _mm_mul_pd(ma[h], c[h])));
                advance2(c[h], sn[h], a, b);
            }
            const __m128 wr4 = _mm_movelh_ps(re[0], re[1]), wi4 = _mm_movelh_ps(im[0], im[1]);
            _mm_storeu_ps(wr + j, wr4);
            _mm_storeu_ps(wi + j, wi4);
            // (|w_j| of the preamble's chips is not used.)
            _mm_storeu_ps(mag + j, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(wr4, wr4), _mm_mul_ps(wi4, wi4))));
        }
        _mm_storeu_pd(ph.r, c[0]);
        _mm_storeu_pd(ph.r + 2, c[1]);
        _mm_storeu_pd(ph.m, sn[0]);
        _mm_storeu_pd(ph.m + 2, sn[1]);
#else
        for (; j < end; j += 4) {
            for (int k = 0; k < 4; ++k) {
                const double r = ph.r[k], m = ph.m[k];
                wr[j + k] = static_cast<float>(zr[j + k] * r - zm[j + k] * m);
                wi[j + k] = static_cast<float>(zr[j + k] * m + zm[j + k] * r);
                mag[j + k] = std::sqrt(wr[j + k] * wr[j + k] + wi[j + k] * wi[j + k]);
            }
            ph.advance();
        }
#endif
        next = std::max(next, end);
    }
};

#if defined(__SSE2__)
// Lane masks of four bits, bit i + k of a nibble's bits (first bit highest)
// in lane k, and the nibble of four lanes' signs (lane k in bit k) in bit
// order.
alignas(16) constexpr int32_t kNibbleLanes[16][4] = {
    {0, 0, 0, 0},   {0, 0, 0, -1},   {0, 0, -1, 0},   {0, 0, -1, -1},  {0, -1, 0, 0},  {0, -1, 0, -1},
    {0, -1, -1, 0}, {0, -1, -1, -1}, {-1, 0, 0, 0},   {-1, 0, 0, -1},  {-1, 0, -1, 0}, {-1, 0, -1, -1},
    {-1, -1, 0, 0}, {-1, -1, 0, -1}, {-1, -1, -1, 0}, {-1, -1, -1, -1}};
constexpr uint8_t kLaneNibble[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
#endif

// The phase reference of the coherent decisions: prefix sums of the
// de-rotated on chip of each bit of the earlier decision (own: that chip),
// and the preamble's pulses, which count for the first bits.
struct Reference {
    int nest;       // bits of the earlier decision
    int known = 0;  // prefix sums made so far
    float pr[113], pi[113];
    float own_r[112], own_i[112];
    float pre_r = 0, pre_i = 0;

    explicit Reference(int nbits) : nest(nbits) { pr[0] = pi[0] = 0; }

#if defined(__SSE2__)
    // p[1..4] = p[0] + o0, + o1, ... in that order, stored as one block.
    static void prefix4(__m128 o, float* p)
    {
        const float p1 = p[0] + _mm_cvtss_f32(o);
        const float p2 = p1 + _mm_cvtss_f32(_mm_shuffle_ps(o, o, 1));
        const float p3 = p2 + _mm_cvtss_f32(_mm_shuffle_ps(o, o, 2));
        const float p4 = p3 + _mm_cvtss_f32(_mm_shuffle_ps(o, o, 3));
        _mm_storeu_ps(p + 1, _mm_setr_ps(p1, p2, p3, p4));
    }
#endif

    // Prefix sums of bits [known, upto).
    void extend(int upto, const BitWords& b, const float* wr, const float* wi)
    {
        int i = known;
#if defined(__SSE2__)
        // Four bits at a time: the first chip of each where its bit is 1,
        // else the second (even and odd chips apart), then the sums in bit
        // order.
        for (; (i & 3) == 0 && i + 4 <= upto; i += 4) {
            const int a = 16 + 2 * i;
            const __m128 sel = _mm_castsi128_ps(_mm_load_si128(
                reinterpret_cast<const __m128i*>(kNibbleLanes[b.w[i >> 6] >> (60 - (i & 63)) & 15u])));
            auto pick = [&](const float* v, float* own) {
                const __m128 v0 = _mm_loadu_ps(v + a), v1 = _mm_loadu_ps(v + a + 4);
                const __m128 one = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 zero = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
                const __m128 o = _mm_or_ps(_mm_and_ps(sel, one), _mm_andnot_ps(sel, zero));
                _mm_storeu_ps(own + i, o);
                return o;
            };
            const __m128 orr = pick(wr, own_r), oi = pick(wi, own_i);
            prefix4(orr, pr + i);
            prefix4(oi, pi + i);
        }
#endif
        for (; i < upto; ++i) {
            const int j = 17 + 2 * i - b.bit(i);
            own_r[i] = wr[j];
            own_i[i] = wi[j];
            pr[i + 1] = pr[i] + wr[j];
            pi[i + 1] = pi[i] + wi[j];
        }
        known = std::max(known, upto);
    }
    // The reference of bit i: the on chips of the bits in a window of
    // 2 kPhaseWindow + 1 around it (shifted to stay within the earlier
    // decision), without the bit's own, with the preamble's where the
    // window starts at bit 0. Needs the prefix sums up to bit
    // min(i + kPhaseWindow + 1, nest).
    void at(int i, float* rr, float* ri) const
    {
        int lo = i - kPhaseWindow, hi = i + kPhaseWindow + 1;
        if (hi > nest) {
            lo = std::max(0, lo - (hi - nest));
            hi = nest;
        }
        lo = std::max(lo, 0);
        float r = pr[hi] - pr[lo], m = pi[hi] - pi[lo];
        if (i < nest) {  // leave the bit's own earlier decision out
            r -= own_r[i];
            m -= own_i[i];
        }
        if (lo == 0) {
            r += pre_r;
            m += pre_i;
        }
        *rr = r;
        *ri = m;
    }
    // The references of bits [i, i + 4), all with their whole window
    // inside the earlier decision and past bit 0.
    bool inside(int i) const
    {
        return i > kPhaseWindow && i + 4 + kPhaseWindow <= nest;
    }
};

// The decisions and their sums (see decide_coherent).
struct Coherent {
    uint64_t word[2] = {0, 0};  // first bit highest (see decide)
    float sum_conf = 0, sum_mag = 0;
};

// Coherent decisions of bits [from, to) (multiples of 4): the difference of
// each bit's two chips projected on its reference, d = Re((w_a - w_b)
// conj(r)) / |r| (the magnitude difference where the reference is 0), four
// bits at a time; conf[i] = |d|, the bit (d > 0) and the sums, in bit order.
void project_bits(const Reference& ref, const float* wr, const float* wi, const float* mag, int from, int to,
                  float* conf, Coherent& out)
{
    for (int i = from; i < to; i += 4) {
#if defined(__SSE2__)
        __m128 r, m;
        if (ref.inside(i)) {
            const int lo = i - kPhaseWindow, hi = i + kPhaseWindow + 1;
            r = _mm_sub_ps(_mm_sub_ps(_mm_loadu_ps(ref.pr + hi), _mm_loadu_ps(ref.pr + lo)),
                           _mm_loadu_ps(ref.own_r + i));
            m = _mm_sub_ps(_mm_sub_ps(_mm_loadu_ps(ref.pi + hi), _mm_loadu_ps(ref.pi + lo)),
                           _mm_loadu_ps(ref.own_i + i));
        } else {
            float rr[4], ri[4];
            for (int k = 0; k < 4; ++k)
                ref.at(i + k, rr + k, ri + k);
            r = _mm_loadu_ps(rr);
            m = _mm_loadu_ps(ri);
        }
        const int a = 16 + 2 * i;
        const __m128 rn = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(m, m)));
        // Chips a and b = a + 1 of the four bits: even and odd lanes.
        const __m128 r0 = _mm_loadu_ps(wr + a), r1 = _mm_loadu_ps(wr + a + 4);
        const __m128 m0 = _mm_loadu_ps(wi + a), m1 = _mm_loadu_ps(wi + a + 4);
        const __m128 g0 = _mm_loadu_ps(mag + a), g1 = _mm_loadu_ps(mag + a + 4);
        const __m128 ga = _mm_shuffle_ps(g0, g1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 gb = _mm_shuffle_ps(g0, g1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 dr = _mm_sub_ps(_mm_shuffle_ps(r0, r1, _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128 dm = _mm_sub_ps(_mm_shuffle_ps(m0, m1, _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm_shuffle_ps(m0, m1, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128 proj = _mm_div_ps(_mm_add_ps(_mm_mul_ps(dr, r), _mm_mul_ps(dm, m)), rn);
        const __m128 has = _mm_cmpgt_ps(rn, _mm_setzero_ps());
        const __m128 dv = _mm_or_ps(_mm_and_ps(has, proj), _mm_andnot_ps(has, _mm_sub_ps(ga, gb)));
        const __m128 cv = _mm_andnot_ps(_mm_set1_ps(-0.0f), dv), gv = _mm_add_ps(ga, gb);
        _mm_storeu_ps(conf + i, cv);
        const int up = _mm_movemask_ps(_mm_cmpgt_ps(dv, _mm_setzero_ps()));
        out.word[i >> 6] |= static_cast<uint64_t>(kLaneNibble[up]) << (60 - (i & 63));
        // The sums in bit order, from the registers.
        out.sum_conf += _mm_cvtss_f32(cv);
        out.sum_mag += _mm_cvtss_f32(gv);
        out.sum_conf += _mm_cvtss_f32(_mm_shuffle_ps(cv, cv, 1));
        out.sum_mag += _mm_cvtss_f32(_mm_shuffle_ps(gv, gv, 1));
        out.sum_conf += _mm_cvtss_f32(_mm_shuffle_ps(cv, cv, 2));
        out.sum_mag += _mm_cvtss_f32(_mm_shuffle_ps(gv, gv, 2));
        out.sum_conf += _mm_cvtss_f32(_mm_shuffle_ps(cv, cv, 3));
        out.sum_mag += _mm_cvtss_f32(_mm_shuffle_ps(gv, gv, 3));
#else
        float d[4], gm[4];
        for (int k = 0; k < 4; ++k) {
            const int a = 16 + 2 * (i + k), b = a + 1;
            float rr, ri;
            ref.at(i + k, &rr, &ri);
            const float rn = std::sqrt(rr * rr + ri * ri);
            d[k] = rn > 0 ? ((wr[a] - wr[b]) * rr + (wi[a] - wi[b]) * ri) / rn : mag[a] - mag[b];
            gm[k] = mag[a] + mag[b];
        }
        for (int k = 0; k < 4; ++k) {
            const int n = i + k;
            out.word[n >> 6] |= static_cast<uint64_t>(d[k] > 0) << (63 - (n & 63));
            conf[n] = std::fabs(d[k]);
            out.sum_conf += conf[n];
            out.sum_mag += gm[k];
        }
#endif
    }
}

// Coherent decisions of bits [from, to) (multiples of 4), four at a time,
// each group as soon as the chips of its bits and of their references are
// de-rotated.
void decide_groups(Derotation& dr, Reference& ref, const BitWords& pb, int from, int to, float* conf,
                   Coherent& out)
{
    for (int i = from; i < to; i += 4) {
        const int hi = std::min(i + 4 + kPhaseWindow, ref.nest);  // prefix sums the references need
        dr.to(std::max(16 + 2 * (i + 4), 16 + 2 * hi));
        if (i == 0) {  // the preamble's pulses
            ref.pre_r = dr.wr[0] + dr.wr[2] + dr.wr[7] + dr.wr[9];
            ref.pre_i = dr.wi[0] + dr.wi[2] + dr.wi[7] + dr.wi[9];
        }
        ref.extend(hi, pb, dr.wr, dr.wi);
        project_bits(ref, dr.wr, dr.wi, dr.mag, i, i + 4, conf, out);
    }
}

}  // namespace

// Phase-referenced decisions at window start x, with the on chips of an
// earlier attempt as the reference. The carrier offset turns the phase by
// a fixed step per chip, measured from pairs of on chips two chips apart
// (unambiguous for offsets up to +-500 kHz); the phase itself comes from
// the on chips of the neighbouring bits. A bit is then the sign of the
// difference of its two chips projected on that phase: a coherent decision,
// whose error rate at a given SNR is that of the magnitude comparison at
// about 3 dB more.

void Demodulator::decide_coherent(double x, const Bits& prev, Bits& bits, WindowChips& z) const
{
    const float* zr = z.re;
    const float* zm = z.im;
    const int nest = prev.nbits;  // bits with an earlier decision
    // Chips of a 56-bit message first (more where the earlier decision has
    // 112 bits), the rest only when this decision's format has 112.
    const int first = std::max(16 + 2 * nest, 16 + 2 * 56);
    z.to(*this, x, first);
    const BitWords pb(prev.b);
    int pair[kMaxChips];
    const int npairs = bit_pairs(pb, nest, pair);
    const double w = carrier_of_pairs(zr, zm, pair, npairs);  // radians per chip
    Derotation dr(zr, zm, w);
    Reference ref(nest);
    bits.reset();
    bits.coherent = true;
    bits.carrier_hz = static_cast<float>(w / (2.0 * kPi * 0.5e-6));
    Coherent out;
    decide_groups(dr, ref, pb, 0, 56, bits.conf, out);
    bits.df = static_cast<int>(out.word[0] >> 59);
    bits.nbits = bits.df >= 16 ? 112 : 56;
    if (bits.nbits == 112) {
        z.to(*this, x, kMaxChips);
        decide_groups(dr, ref, pb, 56, 112, bits.conf, out);
    }
    for (int k = 0; k < 14; ++k)
        bits.b[k] = static_cast<uint8_t>(out.word[k >> 3] >> (56 - 8 * (k & 7)));
    bits.quality = out.sum_mag > 0 ? out.sum_conf / out.sum_mag : 0.0f;
}

namespace {

// The on chips of a DF11's 56 bits b (on), and those of its clean
// bits (clean, in chip order): an on chip within kCleanLevel of the median
// on-chip level whose bit's other chip stays under kCleanOff of it, which
// another reply's pulses leave alone. Returns how many are clean.
int clean_chips(const uint8_t* b, const float* mag, int* on, int* clean)
{
    constexpr int kBits = 56;
    float level[kBits];
    for (int i = 0; i < kBits; ++i) {
        on[i] = 17 + 2 * i - get_bit(b, i);
        level[i] = mag[on[i]];
    }
    std::nth_element(level, level + kBits / 2, level + kBits);
    const float med = level[kBits / 2];
    int nclean = 0;
    for (int i = 0; i < kBits; ++i) {
        const int other = (on[i] & 1) ? on[i] - 1 : on[i] + 1;  // the bit's other chip
        if (mag[other] < kCleanOff * med && std::fabs(mag[on[i]] - med) < kCleanLevel * med)
            clean[nclean++] = on[i];
    }
    return nclean;
}

// The carrier step trials of clean_carrier: 21 steps either side of the
// one it starts from, in a row, the last lane of the 11 pairs a repeat.
inline constexpr int kCleanTrials = 21;
inline constexpr int kCleanLanes = 22;

// exp(-i w g) of each trial's step w[t] for the gaps g = 0..maxgap, by
// recurrence (as one trial alone computes it), two trials per packed step.
void gap_phasors(const double* w, int maxgap, double (*gr)[kCleanLanes], double (*gi)[kCleanLanes])
{
    double c1[kCleanLanes], s1[kCleanLanes];
    for (int t = 0; t < kCleanLanes; ++t) {
        gr[0][t] = 1.0;
        gi[0][t] = 0.0;
        c1[t] = std::cos(w[t]);
        s1[t] = -std::sin(w[t]);
    }
    for (int g = 1; g <= maxgap; ++g) {
#if defined(__SSE2__)
        for (int t = 0; t < kCleanLanes; t += 2) {
            const __m128d pr = _mm_loadu_pd(gr[g - 1] + t), pi = _mm_loadu_pd(gi[g - 1] + t);
            const __m128d sr1 = _mm_loadu_pd(c1 + t), si1 = _mm_loadu_pd(s1 + t);
            _mm_storeu_pd(gr[g] + t, _mm_sub_pd(_mm_mul_pd(pr, sr1), _mm_mul_pd(pi, si1)));
            _mm_storeu_pd(gi[g] + t, _mm_add_pd(_mm_mul_pd(pr, si1), _mm_mul_pd(pi, sr1)));
        }
#else
        for (int t = 0; t < kCleanLanes; ++t) {
            gr[g][t] = gr[g - 1][t] * c1[t] - gi[g - 1][t] * s1[t];
            gi[g][t] = gr[g - 1][t] * s1[t] + gi[g - 1][t] * c1[t];
        }
#endif
    }
}

// How well each trial's step lines the clean chips up: the power of their
// sum turned back by it, into power[t]. Each trial turns the clean chips
// back in order, the phasor stepped on by the gap's power of one step: a
// chain of dependent multiplications per trial, which here run side by
// side, two per packed step, each product and sum the one the trial alone
// gives (IEEE double arithmetic, packed or not, without fused
// multiply-adds).
#if defined(__SSE2__)
void fit_powers(const float* re, const float* im, const int* clean, int nclean,
                const double (*gr)[kCleanLanes], const double (*gi)[kCleanLanes], double* power)
{
    constexpr int kPairs = kCleanLanes / 2;
    __m128d cr[kPairs], ci[kPairs], sr[kPairs], si[kPairs];
    for (int p = 0; p < kPairs; ++p) {
        cr[p] = _mm_set1_pd(1.0);
        ci[p] = _mm_setzero_pd();
        sr[p] = _mm_setzero_pd();
        si[p] = _mm_setzero_pd();
    }
    for (int k = 0; k < nclean; ++k) {
        if (k > 0) {
            const int g = clean[k] - clean[k - 1];
            for (int p = 0; p < kPairs; ++p) {
                const __m128d a = _mm_loadu_pd(gr[g] + 2 * p), b = _mm_loadu_pd(gi[g] + 2 * p);
                const __m128d nr = _mm_sub_pd(_mm_mul_pd(cr[p], a), _mm_mul_pd(ci[p], b));
                ci[p] = _mm_add_pd(_mm_mul_pd(cr[p], b), _mm_mul_pd(ci[p], a));
                cr[p] = nr;
            }
        }
        const __m128d a = _mm_set1_pd(re[clean[k]]), b = _mm_set1_pd(im[clean[k]]);
        for (int p = 0; p < kPairs; ++p) {
            sr[p] = _mm_add_pd(sr[p], _mm_sub_pd(_mm_mul_pd(a, cr[p]), _mm_mul_pd(b, ci[p])));
            si[p] = _mm_add_pd(si[p], _mm_add_pd(_mm_mul_pd(a, ci[p]), _mm_mul_pd(b, cr[p])));
        }
    }
    for (int p = 0; p < kPairs; ++p)
        _mm_storeu_pd(power + 2 * p, _mm_add_pd(_mm_mul_pd(sr[p], sr[p]), _mm_mul_pd(si[p], si[p])));
}
#endif

// The sum (*sr, *si) of the clean chips turned back by trial t's step, the
// phasor at each clean chip j exp(-i w (j - clean[0])).
void clean_sum(const float* re, const float* im, const int* clean, int nclean,
               const double (*gr)[kCleanLanes], const double (*gi)[kCleanLanes], int t, double* sr_out,
               double* si_out)
{
    double cr = 1.0, ci = 0.0, sr = 0, si = 0;
    for (int k = 0; k < nclean; ++k) {
        if (k > 0) {
            const int g = clean[k] - clean[k - 1];
            const double nr = cr * gr[g][t] - ci * gi[g][t];
            ci = cr * gi[g][t] + ci * gr[g][t];
            cr = nr;
        }
        const double a = re[clean[k]], b = im[clean[k]];
        sr += a * cr - b * ci;
        si += a * ci + b * cr;
    }
    *sr_out = sr;
    *si_out = si;
}

#if !defined(__SSE2__)
// (The same one trial at a time.)
void fit_powers(const float* re, const float* im, const int* clean, int nclean,
                const double (*gr)[kCleanLanes], const double (*gi)[kCleanLanes], double* power)
{
    for (int t = 0; t < kCleanLanes; ++t) {
        double sr, si;
        clean_sum(re, im, clean, nclean, gr, gi, t, &sr, &si);
        power[t] = sr * sr + si * si;
    }
}
#endif

// The phase at chip 0 of the clean chips turned back by trial t's step w.
double clean_phase(const float* re, const float* im, const int* clean, int nclean,
                   const double (*gr)[kCleanLanes], const double (*gi)[kCleanLanes], int t, double w)
{
    double sr, si;
    clean_sum(re, im, clean, nclean, gr, gi, t, &sr, &si);
    return std::atan2(si, sr) - w * clean[0];
}

// The carrier of the clean chips: its step per chip (returned) and its
// phase at chip 0 (*phase_out).
double clean_carrier(const float* re, const float* im, const int* clean, int nclean, double w0,
                     double* phase_out)
{
    constexpr int kChips = 16 + 2 * 56;
    // The step that lines the clean chips up best: searched within +-0.1
    // rad (+-32 kHz) of w0, the step all the on chips give, coarse then
    // fine.
    int maxgap = 1;
    for (int k = 1; k < nclean; ++k)
        maxgap = std::max(maxgap, clean[k] - clean[k - 1]);
    double gr[kChips][kCleanLanes], gi[kChips][kCleanLanes];
    double best_w = w0, best = -1;
    int best_t = 0;
    for (const double step : {kCleanCoarse, kCleanFine}) {
        const double from = best_w;
        double w[kCleanLanes], power[kCleanLanes];
        for (int t = 0; t < kCleanTrials; ++t)
            w[t] = from + step * (t - kCleanTrials / 2);
        w[kCleanLanes - 1] = w[kCleanTrials - 1];
        gap_phasors(w, maxgap, gr, gi);
        fit_powers(re, im, clean, nclean, gr, gi, power);
        best_t = -1;
        for (int t = 0; t < kCleanTrials; ++t) {
            if (power[t] > best) {
                best = power[t];
                best_w = w[t];
                best_t = t;
            }
        }
    }
    if (best_t < 0) {  // the fine search found nothing better: the coarse best
        double w[kCleanLanes];
        std::fill(w, w + kCleanLanes, best_w);
        gap_phasors(w, maxgap, gr, gi);
        best_t = 0;
    }
    *phase_out = clean_phase(re, im, clean, nclean, gr, gi, best_t, best_w);
    return best_w;
}

}  // namespace

// A DF11 that starts inside another reply 3 dB weaker (or under what the
// subtraction of a stronger one left): the other reply's pulses fall on
// about half of the DF11's chips, at a carrier of their own.
// The coherent decision takes its phase from the on chips of the
// neighbouring bits, and where the other reply's pulses sit on them the
// reference turns with them; near the end of the reply, where the window
// cannot reach past the last bit, and with the carrier step measured over
// all the on chips, the last bits go wrong most often. A reference from the
// bits the other reply leaves alone settles them: an on chip of the
// median level whose off chip is quiet belongs to the DF11 alone, and a
// carrier fitted to those (the phase step per chip searched within 0.1
// rad, 32 kHz, of the step all its on chips give, and then the phase)
// holds for the whole reply. With that reference the other reply's
// pulse adds to both chips of a bit in the same phase, so the difference
// of their projections keeps the DF11's sign wherever the DF11 is the
// stronger: 1.41 - 1 at 3 dB. Returns false when fewer than kCleanBits of
// its bits are clean.
bool Demodulator::decide_clean_carrier(double x, const Bits& prev, Bits& bits) const
{
    constexpr int kBits = 56, kChips = 16 + 2 * kBits;
    if (prev.nbits != kBits)
        return false;
    float re[kChips], im[kChips], mag[kChips];
    chips(x, 0, kChips, re, im);
    for (int j = 0; j < kChips; ++j)
        mag[j] = std::sqrt(re[j] * re[j] + im[j] * im[j]);
    int on[kBits], clean[kBits];
    const int nclean = clean_chips(prev.b, mag, on, clean);
    if (nclean < kCleanBits)
        return false;
    bool on_chip[kChips] = {};
    for (int i = 0; i < kBits; ++i)
        on_chip[on[i]] = true;
    double phase = 0;
    const double w = clean_carrier(re, im, clean, nclean, carrier_step(re, im, on_chip, kChips), &phase);
    bits.reset();
    bits.coherent = true;
    bits.carrier_hz = static_cast<float>(w / (2.0 * kPi * 0.5e-6));
    // Each chip's projection on the carrier, exp(-i (phase + w j)) stepped
    // on chip by chip from chip 16.
    double cr = std::cos(phase + w * 16), ci = -std::sin(phase + w * 16);
    const double sr1 = std::cos(w), si1 = -std::sin(w);
    float proj[kChips];
    for (int j = 16; j < kChips; ++j) {
        proj[j] = static_cast<float>(re[j] * cr - im[j] * ci);
        const double nr = cr * sr1 - ci * si1;
        ci = cr * si1 + ci * sr1;
        cr = nr;
    }
    float sum_conf = 0, sum_mag = 0;
    for (int i = 0; i < kBits; ++i) {
        const int a = 16 + 2 * i, b = a + 1;
        const float d = proj[a] - proj[b];
        bits.b[i >> 3] = static_cast<uint8_t>(bits.b[i >> 3] | ((d > 0) << (7 - (i & 7))));
        bits.conf[i] = std::fabs(d);
        sum_conf += bits.conf[i];
        sum_mag += mag[a] + mag[b];
    }
    bits.df = bits.b[0] >> 3;
    bits.nbits = bits.df >= 16 ? 0 : kBits;  // a 112-bit format: not this reply's reading
    bits.quality = sum_mag > 0 ? sum_conf / sum_mag : 0.0f;
    return bits.nbits > 0;
}

// Timing from the pulse edges of a decision: every change between an off
// and an on chip is an edge at a known place of the 0.5 us grid. Each edge's
// 50 % crossing of |sample| (threshold half-way between the on and off
// levels, interpolated between samples) is compared with the place
// the window start x predicts; returns the mean offset in samples. Rising
// and falling edges are equally many, so a threshold bias (noise lifts
// |sample| near the edge) moves them in opposite directions and cancels.
double Demodulator::measure_edges(double x, const Bits& bits) const
{
    const double c = spc_;
    const double x0 = x - 0.5;  // leading edge of chip 0
    const int nchips = 16 + 2 * bits.nbits;
    bool on[kMaxChips + 1];
    pulse_chips(bits.b, bits.nbits, on, sizeof on);
    // Squared magnitudes throughout (no square roots): the crossing of
    // |z|^2 = th^2 is the crossing of |z| = th, and the interpolation error
    // of the steeper curve moves rising and falling edges in opposite
    // directions, so it cancels like the threshold bias. Computed once for
    // the message's samples, 2 before its first edge to 4 after its last
    // (pw[s] is |sample lo + s|^2; the last one only read, see
    // nearest_crossing).
    const long lo = static_cast<long>(x0) - 2;
    const float* pw = powers(lo, static_cast<size_t>(static_cast<long>(x0 + nchips * c) + 5 - lo));
    // Chip boundaries on the grid of x (boundary j starts chip j), levels
    // at the chip centres and their sums over the on and the off chips.
    double at[kMaxChips + 1], level[kMaxChips];
    for (int j = 0; j <= nchips; ++j)
        at[j] = x0 + j * c;
    // (Chip j's centre sample is that of chip 0 moved by j c, unless the
    // centre of chip 0 lies within the rounding error of the sums, below
    // 2^-32 for buffer positions under 2^20, of a whole sample: then each
    // chip's is taken as the sum gives it.)
    const double mid0 = at[0] + 0.5 * c + 0.5;
    const double frac0 = mid0 - std::floor(mid0);
    if (frac0 > 1e-6 && frac0 < 1.0 - 1e-6 && mid0 < 1048576.0) {
        const float* p = pw + (static_cast<long>(mid0) - lo);
        for (int j = 0; j < nchips; ++j, p += spc_)
            level[j] = 0.5 * (p[0] + p[-1]);
    } else {
        for (int j = 0; j < nchips; ++j) {
            const long s = static_cast<long>(at[j] + 0.5 * c + 0.5) - lo;
            level[j] = 0.5 * (pw[s] + pw[s - 1]);
        }
    }
    double pon = 0, poff = 0;
    on_off_sums(level, bits.b, bits.nbits, &pon, &poff);
    const int non = 4 + bits.nbits;  // the preamble's 4 and one per bit
    const int noff = nchips - non;
    const double th_amp = 0.5 * (std::sqrt(pon / non) + (noff ? std::sqrt(poff / noff) : 0.0));
    const float th = static_cast<float>(th_amp * th_amp);
    // Each chip boundary where on and off change is an edge, rising or
    // falling (chip 0 is a pulse: boundary 0 rises); near it the crossing
    // of the threshold in its direction closest to where the window start
    // x puts the edge. The edges are listed first, so that the loop over
    // them takes no branch on the bits.
    int edge[kMaxChips + 1], rise[kMaxChips + 1];
    int ne = 1;
    edge[0] = 0;
    rise[0] = on[0] ? -1 : 0;
    for (int j = 1; j <= nchips; ++j) {
        edge[ne] = j;
        rise[ne] = on[j] ? -1 : 0;
        ne += on[j - 1] != on[j];
    }
    double sum = 0;
    int n = 0;
    int k = 0;
#if VARDO_DEMOD_AVX2
    if (avx2_)
        k = edge_sums_avx2(pw, lo, at, edge, rise, ne, th, &sum, &n);
#endif
    for (; k < ne; ++k) {
        const int j = edge[k];
        const double e = at[j];
        const long s0 = static_cast<long>(e);  // e > 0: truncation is floor
        const double best = nearest_crossing(pw + (s0 - 2 - lo), th, on[j], s0 - 2, e);
        const bool ok = std::fabs(best) < 2.5;
        sum += ok ? best : 0.0;
        n += ok;
    }
    return n ? sum / n : 0.0;
}

// The squared magnitudes |sample|^2 of buffer samples [from, from + n), in
// a scratch buffer (valid until the next call).
const float* Demodulator::powers(long from, size_t n) const
{
    n = std::min(n, pw_.size());
    const float* zi = zi_.data() + from;
    const float* zq = zq_.data() + from;
    float* p = pw_.data();
    size_t i = 0;
#if VARDO_DEMOD_AVX2
    if (avx2_)
        i = powers_avx2(zi, zq, p, n);
#endif
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        const __m128 a = _mm_loadu_ps(zi + i), b = _mm_loadu_ps(zq + i);
        _mm_storeu_ps(p + i, _mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)));
    }
#endif
    for (; i < n; ++i)
        p[i] = zi[i] * zi[i] + zq[i] * zq[i];
    return p;
}

}  // namespace decoder
}  // namespace vardo
