// A reported message's level, SNR and times, and its subtraction from the
// samples.

#include "demod_internal.h"

namespace vardo {
namespace decoder {

namespace {

// |sample|^2 of n samples as exact integers, when every sample is an
// integer of magnitude 32767 or less (as the receiver's int16 samples are
// until a subtraction changes them; the power then stays below 2^31): false
// when one is not. Sums of such powers stay exact in a double up to 2^53,
// so they come out the same in any order.
#if VARDO_DEMOD_AVX2
// The packed steps of integer_powers eight samples at a time: the same
// tests, the same integer powers (an int32 product of two values within
// the int16 range is exact); false when a sample failed them. Returns how
// many samples it did in *done.
__attribute__((target("avx2"))) bool integer_powers_avx2(const float* zi, const float* zq, size_t n,
                                                         int32_t* p, size_t* done)
{
    const __m256 lim = _mm256_set1_ps(32767.0f);
    const __m256 abs = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 good = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 a = _mm256_loadu_ps(zi + i), b = _mm256_loadu_ps(zq + i);
        const __m256i ia = _mm256_cvttps_epi32(a), ib = _mm256_cvttps_epi32(b);
        const __m256 whole = _mm256_and_ps(_mm256_cmp_ps(_mm256_cvtepi32_ps(ia), a, _CMP_EQ_OQ),
                                           _mm256_cmp_ps(_mm256_cvtepi32_ps(ib), b, _CMP_EQ_OQ));
        const __m256 within = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(a, abs), lim, _CMP_LE_OQ),
                                            _mm256_cmp_ps(_mm256_and_ps(b, abs), lim, _CMP_LE_OQ));
        good = _mm256_and_ps(good, _mm256_and_ps(whole, within));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i),
                            _mm256_add_epi32(_mm256_mullo_epi32(ia, ia), _mm256_mullo_epi32(ib, ib)));
    }
    *done = i;
    return _mm256_movemask_ps(good) == 0xff;
}
#endif

bool integer_powers(const float* zi, const float* zq, size_t n, int32_t* p, bool avx2)
{
    size_t i = 0;
    bool ok = true;
#if VARDO_DEMOD_AVX2
    if (avx2 && !integer_powers_avx2(zi, zq, n, p, &i))
        return false;
#else
    (void)avx2;
#endif
#if defined(__SSE2__)
    const __m128 lim = _mm_set1_ps(32767.0f);
    const __m128 abs = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 good = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (; i + 8 <= n; i += 8) {
        const __m128 a0 = _mm_loadu_ps(zi + i), a1 = _mm_loadu_ps(zi + i + 4);
        const __m128 b0 = _mm_loadu_ps(zq + i), b1 = _mm_loadu_ps(zq + i + 4);
        const __m128i ia0 = _mm_cvttps_epi32(a0), ia1 = _mm_cvttps_epi32(a1);
        const __m128i ib0 = _mm_cvttps_epi32(b0), ib1 = _mm_cvttps_epi32(b1);
        // Whole numbers (truncation gives them back) within the int16 range.
        const __m128 whole = _mm_and_ps(
            _mm_and_ps(_mm_cmpeq_ps(_mm_cvtepi32_ps(ia0), a0), _mm_cmpeq_ps(_mm_cvtepi32_ps(ia1), a1)),
            _mm_and_ps(_mm_cmpeq_ps(_mm_cvtepi32_ps(ib0), b0), _mm_cmpeq_ps(_mm_cvtepi32_ps(ib1), b1)));
        const __m128 within = _mm_and_ps(
            _mm_and_ps(_mm_cmple_ps(_mm_and_ps(a0, abs), lim), _mm_cmple_ps(_mm_and_ps(a1, abs), lim)),
            _mm_and_ps(_mm_cmple_ps(_mm_and_ps(b0, abs), lim), _mm_cmple_ps(_mm_and_ps(b1, abs), lim)));
        good = _mm_and_ps(good, _mm_and_ps(whole, within));
        // I and Q side by side as int16, then i^2 + q^2 per sample.
        const __m128i a16 = _mm_packs_epi32(ia0, ia1), b16 = _mm_packs_epi32(ib0, ib1);
        const __m128i lo = _mm_unpacklo_epi16(a16, b16), hi = _mm_unpackhi_epi16(a16, b16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_madd_epi16(lo, lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 4), _mm_madd_epi16(hi, hi));
    }
    ok = _mm_movemask_ps(good) == 0xf;
#endif
    for (; i < n; ++i) {
        const float a = zi[i], b = zq[i];
        const bool whole =
            a == std::trunc(a) && b == std::trunc(b) && std::fabs(a) <= 32767.0f && std::fabs(b) <= 32767.0f;
        ok = ok && whole;
        const int32_t ia = whole ? static_cast<int32_t>(a) : 0, ib = whole ? static_cast<int32_t>(b) : 0;
        p[i] = ia * ia + ib * ib;
    }
    return ok;
}

}  // namespace

// Sums of |sample|^2 over the middle samples of the on and of the off chips
// of a message whose chip 0 starts at x0 (finish: from 1 sample after a
// chip's start to 1 before its end, rounded), and how many samples each,
// from exact integer powers; false (nothing set) where the samples are not
// all whole int16 values (a subtraction changed them), whose sums then
// depend on their order, or where x0 sits on a rounding boundary. Summed
// so, they take no branch on the bits and no chain of dependent
// floating-point additions.
bool Demodulator::mid_chip_powers(double x0, const bool* on, int nchips, double* pon, double* poff, int* non,
                                  int* noff) const
{
    // Chip j's samples are round(x0 + j c + 1) .. round(x0 + (j + 1) c - 1):
    // with c whole, those of chip 0 moved by j c, unless the fraction of x0
    // lies within the rounding error of the sums (below 2^-32 for buffer
    // positions under 2^20) of a half, where they are not taken so.
    const double c = spc_;
    const double frac = x0 - std::floor(x0);
    if (!(std::fabs(frac - 0.5) > 1e-6 && x0 < 1048576.0))
        return false;
    const long from = round_pos(x0 + 0 * c + 1.0), last = round_pos(x0 + c - 1.0);
    const int n = static_cast<int>(last - from + 1);  // samples per chip, c - 1
    const size_t span = static_cast<size_t>(nchips) * static_cast<size_t>(spc_);
    int32_t* p = ipw_.data();
    if (n <= 0 || n > spc_ || span > ipw_.size() ||
        !integer_powers(zi_.data() + from, zq_.data() + from, span, p, avx2_))
        return false;
    int64_t sum_on = 0, sum_all = 0;
    int n_on = 0;
    for (int j = 0; j < nchips; ++j) {
        const int32_t* q = p + static_cast<size_t>(j) * static_cast<size_t>(spc_);
        int64_t chip = 0;
        if (n == 5) {
            chip = static_cast<int64_t>(q[0]) + q[1] + q[2] + q[3] + q[4];
        } else {
            for (int t = 0; t < n; ++t)
                chip += q[t];
        }
        const int64_t pick = -static_cast<int64_t>(on[j]);  // all ones for an on chip
        sum_on += chip & pick;
        sum_all += chip;
        n_on += on[j];
    }
    *pon = static_cast<double>(sum_on);
    *poff = static_cast<double>(sum_all - sum_on);
    *non = n_on * n;
    *noff = (nchips - n_on) * n;
    return true;
}

// Time, level and SNR of a decoded message at window start x; returns the
// leading edge of its chip 0 (buffer position, fractional).
double Demodulator::finish(double x, const Bits& bits, Message& m) const
{
    const double xr = x + measure_edges(x, bits);
    const double x0 = xr - 0.5;
    const double c = spc_;
    const int nchips = 16 + 2 * bits.nbits;
    bool on[kMaxChips];
    pulse_chips(bits.b, bits.nbits, on, sizeof on);
    // Power of the samples in the middle of each chip (clear of the edges).
    double pon = 0, poff = 0;
    int non = 0, noff = 0;
    if (!mid_chip_powers(x0, on, nchips, &pon, &poff, &non, &noff)) {
        const float* zi = zi_.data();
        const float* zq = zq_.data();
        for (int j = 0; j < nchips; ++j) {
            const long s1 = round_pos(x0 + j * c + 1.0), s2 = round_pos(x0 + (j + 1) * c - 1.0);
            for (long s = s1; s <= s2; ++s) {
                const double p = static_cast<double>(zi[s]) * zi[s] + static_cast<double>(zq[s]) * zq[s];
                if (on[j]) {
                    pon += p;
                    ++non;
                } else {
                    poff += p;
                    ++noff;
                }
            }
        }
    }
    pon = non ? pon / non : 0.0;
    poff = noff ? poff / noff : 0.0;
    m.level = static_cast<float>(std::clamp(255.0 * std::sqrt(pon) / 32767.0, 0.0, 255.0));
    m.snr_db = poff > 0 ? static_cast<float>(10.0 * std::log10(std::max(pon - poff, 1e-9) / poff)) : 99.0f;
    const double stream_pos = static_cast<double>(base_) + x0;
    m.sample = static_cast<uint64_t>(std::floor(stream_pos));
    m.sample_frac = stream_pos - std::floor(stream_pos);
    m.time_ns = time_of(stream_pos);
    return x0;
}

namespace {

// Adds to p[lo, hi) a pulse from a to b (samples) with linear edges of the
// given width: up - down, each ramp clamped to 0..1; four samples at a time,
// the same floats as one at a time (i below 2^24 is exact as a float, and
// no ramp value is -0, on which the packed max and std::clamp differ).
void add_pulse(float* p, long lo, long hi, float a, float b, float width)
{
    long i = lo;
#if defined(__SSE2__)
    const __m128 av = _mm_set1_ps(a), bv = _mm_set1_ps(b), wv = _mm_set1_ps(width);
    const __m128 half = _mm_set1_ps(0.5f), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    for (; i + 4 <= hi; i += 4) {
        const __m128 u =
            _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(i)), _mm_set_epi32(3, 2, 1, 0)));
        const __m128 up =
            _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_div_ps(_mm_sub_ps(u, av), wv), half), zero), one);
        const __m128 down =
            _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_div_ps(_mm_sub_ps(u, bv), wv), half), zero), one);
        _mm_storeu_ps(p + i, _mm_add_ps(_mm_loadu_ps(p + i), _mm_sub_ps(up, down)));
    }
#endif
    for (; i < hi; ++i) {
        const float u = static_cast<float>(i);
        const float up = std::clamp((u - a) / width + 0.5f, 0.0f, 1.0f);
        const float down = std::clamp((u - b) / width + 0.5f, 0.0f, 1.0f);
        p[i] += up - down;
    }
}

#if VARDO_DEMOD_AVX2
// The four chains of a Phasors4 in the lanes of (r, m): on by one step.
__attribute__((target("avx2"))) inline void advance4(__m256d& r, __m256d& m, __m256d r4, __m256d m4)
{
    const __m256d nr = _mm256_sub_pd(_mm256_mul_pd(r, r4), _mm256_mul_pd(m, m4));
    m = _mm256_add_pd(_mm256_mul_pd(r, m4), _mm256_mul_pd(m, r4));
    r = nr;
}

// turn_back's whole blocks of four, the chains in the lanes (the same
// products, packed); returns where it stopped, c moved on to there.
__attribute__((target("avx2"))) size_t turn_back_avx2(const float* zi, const float* zq, size_t len,
                                                      Phasors4& c, float* ur, float* ui)
{
    __m256d r = _mm256_loadu_pd(c.r), m = _mm256_loadu_pd(c.m);
    const __m256d r4 = _mm256_set1_pd(c.r4), m4 = _mm256_set1_pd(c.m4);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(zi + i)), b = _mm256_cvtps_pd(_mm_loadu_ps(zq + i));
        _mm_storeu_ps(ur + i, _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_mul_pd(a, r), _mm256_mul_pd(b, m))));
        _mm_storeu_ps(ui + i, _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(a, m), _mm256_mul_pd(b, r))));
        advance4(r, m, r4, m4);
    }
    _mm256_storeu_pd(c.r, r);
    _mm256_storeu_pd(c.m, m);
    return i;
}

// PulseModel::message's whole blocks of four (see there), interleaved
// complex values out; returns where it stopped, e moved on to there.
__attribute__((target("avx2"))) size_t message_avx2(const float* p, size_t len, double ar, double ai,
                                                    Phasors4& e, float* d)
{
    __m256d r = _mm256_loadu_pd(e.r), m = _mm256_loadu_pd(e.m);
    const __m256d r4 = _mm256_set1_pd(e.r4), m4 = _mm256_set1_pd(e.m4);
    const __m256d av = _mm256_set1_pd(ar), bv = _mm256_set1_pd(ai);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const __m256d pv = _mm256_cvtps_pd(_mm_loadu_ps(p + i));
        const __m128 re =
            _mm256_cvtpd_ps(_mm256_mul_pd(pv, _mm256_sub_pd(_mm256_mul_pd(av, r), _mm256_mul_pd(bv, m))));
        const __m128 im =
            _mm256_cvtpd_ps(_mm256_mul_pd(pv, _mm256_add_pd(_mm256_mul_pd(av, m), _mm256_mul_pd(bv, r))));
        _mm_storeu_ps(d + 2 * i, _mm_unpacklo_ps(re, im));
        _mm_storeu_ps(d + 2 * i + 4, _mm_unpackhi_ps(re, im));
        advance4(r, m, r4, m4);
    }
    _mm256_storeu_pd(e.r, r);
    _mm256_storeu_pd(e.m, m);
    return i;
}
#endif

#if defined(__SSE2__)

// turn_back's whole blocks of four with SSE2, two chains per register (the
// same products as the AVX2 lanes and the chains one at a time).
size_t turn_back_sse2(const float* zi, const float* zq, size_t len, Phasors4& c, float* ur, float* ui)
{
    __m128d r[2] = {_mm_loadu_pd(c.r), _mm_loadu_pd(c.r + 2)},
            m[2] = {_mm_loadu_pd(c.m), _mm_loadu_pd(c.m + 2)};
    const __m128d r4 = _mm_set1_pd(c.r4), m4 = _mm_set1_pd(c.m4);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const __m128 a4 = _mm_loadu_ps(zi + i), b4 = _mm_loadu_ps(zq + i);
        const __m128d a[2] = {_mm_cvtps_pd(a4), _mm_cvtps_pd(_mm_movehl_ps(a4, a4))};
        const __m128d b[2] = {_mm_cvtps_pd(b4), _mm_cvtps_pd(_mm_movehl_ps(b4, b4))};
        __m128 u[2], v[2];
        for (int h = 0; h < 2; ++h) {
            u[h] = _mm_cvtpd_ps(_mm_sub_pd(_mm_mul_pd(a[h], r[h]), _mm_mul_pd(b[h], m[h])));
            v[h] = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(a[h], m[h]), _mm_mul_pd(b[h], r[h])));
            advance2(r[h], m[h], r4, m4);
        }
        _mm_storeu_ps(ur + i, _mm_movelh_ps(u[0], u[1]));
        _mm_storeu_ps(ui + i, _mm_movelh_ps(v[0], v[1]));
    }
    _mm_storeu_pd(c.r, r[0]);
    _mm_storeu_pd(c.r + 2, r[1]);
    _mm_storeu_pd(c.m, m[0]);
    _mm_storeu_pd(c.m + 2, m[1]);
    return i;
}

// PulseModel::message's whole blocks of four with SSE2 (as message_avx2).
size_t message_sse2(const float* p, size_t len, double ar, double ai, Phasors4& e, float* d)
{
    __m128d r[2] = {_mm_loadu_pd(e.r), _mm_loadu_pd(e.r + 2)},
            m[2] = {_mm_loadu_pd(e.m), _mm_loadu_pd(e.m + 2)};
    const __m128d r4 = _mm_set1_pd(e.r4), m4 = _mm_set1_pd(e.m4);
    const __m128d av = _mm_set1_pd(ar), bv = _mm_set1_pd(ai);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const __m128 p4 = _mm_loadu_ps(p + i);
        const __m128d pv[2] = {_mm_cvtps_pd(p4), _mm_cvtps_pd(_mm_movehl_ps(p4, p4))};
        __m128 re[2], im[2];
        for (int h = 0; h < 2; ++h) {
            re[h] = _mm_cvtpd_ps(_mm_mul_pd(pv[h], _mm_sub_pd(_mm_mul_pd(av, r[h]), _mm_mul_pd(bv, m[h]))));
            im[h] = _mm_cvtpd_ps(_mm_mul_pd(pv[h], _mm_add_pd(_mm_mul_pd(av, m[h]), _mm_mul_pd(bv, r[h]))));
            advance2(r[h], m[h], r4, m4);
        }
        const __m128 re4 = _mm_movelh_ps(re[0], re[1]), im4 = _mm_movelh_ps(im[0], im[1]);
        _mm_storeu_ps(d + 2 * i, _mm_unpacklo_ps(re4, im4));
        _mm_storeu_ps(d + 2 * i + 4, _mm_unpackhi_ps(re4, im4));
    }
    _mm_storeu_pd(e.r, r[0]);
    _mm_storeu_pd(e.r + 2, r[1]);
    _mm_storeu_pd(e.m, m[0]);
    _mm_storeu_pd(e.m + 2, m[1]);
    return i;
}
#endif

// The samples turned back by the coarse carrier: u = z exp(-j w0 i).
void turn_back(const float* zi, const float* zq, size_t len, double w0, float* ur, float* ui, bool avx2)
{
    Phasors4 c(std::cos(w0), -std::sin(w0));
    size_t i = 0;
#if VARDO_DEMOD_AVX2
    if (avx2)
        i = turn_back_avx2(zi, zq, len, c, ur, ui);
#else
    (void)avx2;
#endif
#if defined(__SSE2__)
    if (i == 0)
        i = turn_back_sse2(zi, zq, len, c, ur, ui);
#endif
    for (; i < len; i += 4) {
        const size_t n = std::min<size_t>(4, len - i);
        for (size_t k = 0; k < n; ++k) {
            ur[i + k] = static_cast<float>(zi[i + k] * c.r[k] - zq[i + k] * c.m[k]);
            ui[i + k] = static_cast<float>(zi[i + k] * c.m[k] + zq[i + k] * c.r[k]);
        }
        c.advance();
    }
}

// A message's pulses as the model p of its samples [s0, s0 + len): the
// runs of on chips, and where p is not zero (the runs with their ramps,
// merged where they touch, in ascending order: the sums over p skip the
// rest, since adding a zero product to a sum that is not -0 changes
// nothing).
struct PulseModel {
    struct Span {
        long lo, hi;
    };
    float run_a[kMaxChips], run_b[kMaxChips];  // [start, end) in samples from s0
    int nruns = 0;
    Span spans[kMaxChips];
    int nspans = 0;
    float* p;
    size_t len;

    PulseModel(const bool* on, int nchips, int c, double x0, long s0, float* model, size_t n)
        : p(model), len(n)
    {
        for (int j = 0; j < nchips; ++j) {
            if (!on[j] || (j > 0 && on[j - 1]))
                continue;
            int e = j;
            while (e < nchips && on[e])
                ++e;
            run_a[nruns] = static_cast<float>(x0 + j * c - static_cast<double>(s0));
            run_b[nruns] = static_cast<float>(x0 + e * c - static_cast<double>(s0));
            ++nruns;
        }
    }

    // The pulses with linear edges of the given width: 1 inside a run,
    // ramps over width samples centred on its 50 % points.
    void build(float width)
    {
        std::fill(p, p + len, 0.0f);
        const float h = 0.5f * width;
        nspans = 0;
        for (int r = 0; r < nruns; ++r) {
            const long lo = std::max(0L, static_cast<long>(run_a[r] - h));
            const long hi = std::min(static_cast<long>(len), static_cast<long>(run_b[r] + h) + 2);
            add_pulse(p, lo, hi, run_a[r], run_b[r], width);
            if (nspans > 0 && lo <= spans[nspans - 1].hi)
                spans[nspans - 1].hi = std::max(spans[nspans - 1].hi, hi);
            else if (lo < hi)
                spans[nspans++] = Span{lo, hi};
        }
    }

    // Sums over samples [i0, i1) of u p (complex) and of p^2 (added to *e2),
    // each in sample order, over the spans where p is not zero; three chains
    // of additions side by side.
    template <class E>
    void dot(const float* ur, const float* ui, size_t i0, size_t i1, float* re, float* im, E* e2) const
    {
        float a = 0, b = 0;
        E e = *e2;
        for (int k = 0; k < nspans; ++k) {
            const size_t lo = std::max(i0, static_cast<size_t>(spans[k].lo));
            const size_t hi = std::min(i1, static_cast<size_t>(spans[k].hi));
            for (size_t i = lo; i < hi; ++i) {
                a += ur[i] * p[i];
                b += ui[i] * p[i];
                e += static_cast<E>(p[i]) * p[i];
            }
        }
        *re = a;
        *im = b;
        *e2 = e;
    }

    // The edge width among 1..4 samples whose model correlates best with u.
    float best_width(const float* ur, const float* ui)
    {
        float best = -1, width_of_best = 1.0f;
        for (float width : {1.0f, 2.0f, 3.0f, 4.0f}) {
            build(width);
            float re, im, e = 0;
            dot(ur, ui, 0, len, &re, &im, &e);
            const float fit = e > 0 ? (re * re + im * im) / e : 0.0f;
            if (fit > best) {
                best = fit;
                width_of_best = width;
            }
        }
        return width_of_best;
    }

    // Fine carrier step dw from the phase steps between eighths, the
    // amplitude a from the eighths turned back by it (their own phase
    // spread is a few hundredths of a radian).
    void fine_carrier(const float* ur, const float* ui, double* dw_out, double* ar_out, double* ai_out) const
    {
        const size_t seg = len / 8;
        float sr[8], si[8];
        double dr = 0, di = 0, e = 0;
        for (int k = 0; k < 8; ++k) {
            dot(ur, ui, seg * k, seg * (k + 1), &sr[k], &si[k], &e);
            if (k > 0) {
                dr += static_cast<double>(sr[k]) * sr[k - 1] + static_cast<double>(si[k]) * si[k - 1];
                di += static_cast<double>(si[k]) * sr[k - 1] - static_cast<double>(sr[k]) * si[k - 1];
            }
        }
        const double dw = seg > 0 ? std::atan2(di, dr) / static_cast<double>(seg) : 0.0;
        double ar = 0, ai = 0;
        for (int k = 0; k < 8; ++k) {
            const double ph = -dw * (static_cast<double>(seg) * (k + 0.5));
            ar += sr[k] * std::cos(ph) - si[k] * std::sin(ph);
            ai += sr[k] * std::sin(ph) + si[k] * std::cos(ph);
        }
        if (e > 0) {
            ar /= e;
            ai /= e;
        }
        *dw_out = dw;
        *ar_out = ar;
        *ai_out = ai;
    }

    // The message a p exp(j w i) as interleaved complex values into d.
    void message(double ar, double ai, double w, float* d, bool avx2) const
    {
        Phasors4 e(std::cos(w), std::sin(w));
        size_t i = 0;
#if VARDO_DEMOD_AVX2
        if (avx2)
            i = message_avx2(p, len, ar, ai, e, d);
#else
        (void)avx2;
#endif
#if defined(__SSE2__)
        if (i == 0)
            i = message_sse2(p, len, ar, ai, e, d);
#endif
        for (; i < len; i += 4) {
            const size_t n = std::min<size_t>(4, len - i);
            for (size_t k = 0; k < n; ++k) {
                d[2 * (i + k)] = static_cast<float>(p[i + k] * (ar * e.r[k] - ai * e.m[k]));
                d[2 * (i + k) + 1] = static_cast<float>(p[i + k] * (ar * e.m[k] + ai * e.r[k]));
            }
            e.advance();
        }
    }
};

}  // namespace

// Removes a decoded message, whose chip 0 starts at buffer position x0
// (fractional), from the samples and recomputes the chip sums it touched.
//
// The model is A exp(j(w s + phi)) p(s): p the message's pulses (preamble
// and one per bit) with linear edges at their places on the 0.5 us grid,
// A, phi and the carrier step w fitted to the samples by least squares.
// The edge width is chosen among 1..4 samples by the fit (the 3 MHz channel
// filter and the transmitter's rise time make edges of about 2.5 samples
// at 12 MS/s); the carrier comes first from chip pairs (coarse, see
// carrier_step), then from the phase drift between eighths of the message
// (fine: a 20 dB message leaves a residue near the noise only when its
// phase stays within about 0.1 rad over 120 us, i.e. the frequency within
// about 150 Hz). Another transmission under the message adds to the fit
// only what correlates with this message's pulses and carrier, little when
// its carrier differs.
void Demodulator::subtract(double x0, const Bits& bits, float* save, long* s0_out, size_t* len_out)
{
    const int c = spc_;
    const int nchips = 16 + 2 * bits.nbits;
    bool on[kMaxChips + 1];
    pulse_chips(bits.b, bits.nbits, on, sizeof on);
    float zr[kMaxChips], zm[kMaxChips];
    chips(x0 + 0.5, 0, nchips, zr, zm);
    const double w0 = carrier_step(zr, zm, on, nchips) / c;  // radians per sample
    // Samples [s0, s0 + len) hold the message with its edges.
    const long s0 = static_cast<long>(std::floor(x0)) - 3;
    const size_t len = std::min(model_.size(), static_cast<size_t>(nchips * c + 8));
    PulseModel pm(on, nchips, c, x0, s0, model_.data(), len);
    float* ur = rot_.data();
    float* ui = ur + model_.size();
    turn_back(zi_.data() + s0, zq_.data() + s0, len, w0, ur, ui, avx2_);
    // Edge width: the best fit among 1..4 samples, chosen again on every
    // 16th message (it is the channel filter's and the transmitters' rise,
    // much the same for all).
    if (stats_.subtracted % 16 == 1 || width_ == 0)
        width_ = pm.best_width(ur, ui);
    pm.build(width_);
    double dw, ar, ai;
    pm.fine_carrier(ur, ui, &dw, &ar, &ai);
    float* d = save ? save : delta_.data();
    pm.message(ar, ai, w0 + dw, d, avx2_);
    apply(s0, len, d, -1.0f);
    if (save == nullptr) {  // for good: remembered for the II/SI rule
        cut_n_ = std::min(cut_n_ + 1, kCuts);
        cuts_[cut_next_] = Cut{base_ + static_cast<uint64_t>(s0), base_ + static_cast<uint64_t>(s0) + len};
        cut_next_ = (cut_next_ + 1) % kCuts;
    }
    if (s0_out) {
        *s0_out = s0;
        *len_out = len;
    }
}

// Adds sign * d (len complex values) to the samples from s0 on and
// recomputes the chip sums they enter.
void Demodulator::apply(long s0, size_t len, const float* d, float sign)
{
    float* wi = zi_.data() + s0;
    float* wq = zq_.data() + s0;
    for (size_t i = 0; i < len; ++i) {
        wi[i] += sign * d[2 * i];
        wq[i] += sign * d[2 * i + 1];
    }
    const size_t from = static_cast<size_t>(std::max(0L, s0 - spc_));
    const size_t to = std::min(done_, static_cast<size_t>(s0) + len);
    compute(from, to);
}

}  // namespace decoder
}  // namespace vardo
