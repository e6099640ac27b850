// The first pass: magnitude decisions of a candidate's bits.

#include "demod_internal.h"

namespace vardo {
namespace decoder {

namespace {

#if defined(__SSE2__)
// The complex chip sums of chips j .. j + 3 of a window at buffer position
// i0 + f, chip j at i0 + c j interpolated towards the next position
// (g = 1 - f): the two neighbouring positions of a chip in one 8-byte load,
// lanes (p, p + 1) of two chips, then even and odd lanes apart.
inline void chips4_sse2(const float* ci, const float* cq, size_t i0, size_t c, int j, __m128 fv, __m128 gv,
                        __m128* re, __m128* im)
{
    auto pairs = [](const float* v, size_t p0, size_t p1) {
        const __m128 lo = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + p0)));
        return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(v + p1));
    };
    const size_t p0 = i0 + c * static_cast<size_t>(j), p1 = p0 + c, p2 = p1 + c, p3 = p2 + c;
    const __m128 ra = pairs(ci, p0, p1), rb = pairs(ci, p2, p3);
    const __m128 qa = pairs(cq, p0, p1), qb = pairs(cq, p2, p3);
    const __m128 a = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 a1 = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 b = _mm_shuffle_ps(qa, qb, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 b1 = _mm_shuffle_ps(qa, qb, _MM_SHUFFLE(3, 1, 3, 1));
    *re = _mm_add_ps(_mm_mul_ps(gv, a), _mm_mul_ps(fv, a1));
    *im = _mm_add_ps(_mm_mul_ps(gv, b), _mm_mul_ps(fv, b1));
}

// |chip sum| of chips [j0, j1) (a multiple of 4 of them) of a window at
// buffer position i0 + f, chip j at i0 + c j interpolated towards the next
// position: the arithmetic of Demodulator::chips and of the magnitudes
// after it, four chips per step, without the complex sums in memory (their
// stores and loads were a fifth of the first pass's time).
void chip_mags_sse2(const float* ci, const float* cq, size_t i0, size_t c, float f, int j0, int j1,
                    float* mag)
{
    const float g = 1.0f - f;
    const __m128 fv = _mm_set1_ps(f), gv = _mm_set1_ps(g);
    for (int j = j0; j + 4 <= j1; j += 4) {
        __m128 re, im;
        chips4_sse2(ci, cq, i0, c, j, fv, gv, &re, &im);
        _mm_storeu_ps(mag + j, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
    }
}
#endif

}  // namespace

// Complex chip sums of chips [j0, j1) of the window starting at x (buffer
// position, fractional: interpolated between the two neighbouring sample
// positions). Four chips per step: the chips are c samples apart, so the
// loads are single floats, the arithmetic is packed.
void Demodulator::chips(double x, int j0, int j1, float* re, float* im) const
{
    const size_t c = static_cast<size_t>(spc_);
    const size_t i0 = static_cast<size_t>(std::floor(x));
    const float f = static_cast<float>(x - std::floor(x)), g = 1.0f - f;
    const float* ci = ci_.data();
    const float* cq = cq_.data();
    int j = j0;
#if defined(__SSE2__)
    const __m128 fv = _mm_set1_ps(f), gv = _mm_set1_ps(g);
    for (; j + 4 <= j1; j += 4) {
        __m128 vr, vi;
        chips4_sse2(ci, cq, i0, c, j, fv, gv, &vr, &vi);
        _mm_storeu_ps(re + j, vr);
        _mm_storeu_ps(im + j, vi);
    }
#endif
    for (; j < j1; ++j) {
        const size_t p = i0 + c * static_cast<size_t>(j);
        re[j] = g * ci[p] + f * ci[p + 1];
        im[j] = g * cq[p] + f * cq[p + 1];
    }
}

namespace {

// Margins (conf), decisions (into w, first bit highest) and chip pairs of
// bits [from, to) from the chip magnitudes mag, their sums added in bit
// order to *sum_conf and *sum_mag: four bits per packed step from the first
// multiple of 4 on, one at a time before and after.
inline void decide_run(const float* mag, int from, int to, uint64_t* w, float* conf, float* pair,
                       float* sum_conf, float* sum_mag)
{
    int i = from;
    for (; i < to && (i & 3) != 0; ++i) {
        const float m1 = mag[16 + 2 * i], m2 = mag[17 + 2 * i];
        w[i >> 6] |= static_cast<uint64_t>(m1 > m2) << (63 - (i & 63));
        conf[i] = std::fabs(m1 - m2);
        pair[i] = m1 + m2;
    }
#if defined(__SSE2__)
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (; i + 4 <= to; i += 4) {
        const __m128 a = _mm_loadu_ps(mag + 16 + 2 * i), b = _mm_loadu_ps(mag + 20 + 2 * i);
        const __m128 m1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 m2 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        const unsigned gt = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(m1, m2)));
        w[i >> 6] |= static_cast<uint64_t>(kReversed4[gt]) << (60 - (i & 63));
        _mm_storeu_ps(conf + i, _mm_andnot_ps(sign, _mm_sub_ps(m1, m2)));
        _mm_storeu_ps(pair + i, _mm_add_ps(m1, m2));
    }
#endif
    for (; i < to; ++i) {
        const float m1 = mag[16 + 2 * i], m2 = mag[17 + 2 * i];
        w[i >> 6] |= static_cast<uint64_t>(m1 > m2) << (63 - (i & 63));
        conf[i] = std::fabs(m1 - m2);
        pair[i] = m1 + m2;
    }
    // The sums in bit order, as one bit at a time adds them.
    for (int k = from; k < to; ++k) {
        *sum_conf += conf[k];
        *sum_mag += pair[k];
    }
}

// Whether the 5 bits of a format field all read clearly (none with a
// margin under half their mean).
inline bool clear_format(const float* conf)
{
    float mean = 0;
    for (int i = 0; i < 5; ++i)
        mean += conf[i];
    mean *= 0.2f;
    bool unclear = false;
    for (int i = 0; i < 5; ++i)
        unclear = unclear || conf[i] < 0.5f * mean;
    return !unclear;
}

}  // namespace

// Magnitude decisions with the chip windows starting at x. The chip
// magnitudes are computed in packed steps ahead of the decisions; the
// decisions themselves take no branch on the data (a bit is a coin toss to
// the branch predictor).
void Demodulator::decide(double x, Bits& bits) const
{
    float mag[kMaxChips];
    // Magnitudes of chips [j0, j1), both multiples of 4.
#if defined(__SSE2__)
    const size_t i0 = static_cast<size_t>(std::floor(x));
    const float f = static_cast<float>(x - std::floor(x));
    auto mags = [&](int j0, int j1) {
        chip_mags_sse2(ci_.data(), cq_.data(), i0, static_cast<size_t>(spc_), f, j0, j1, mag);
    };
#else
    float re[kMaxChips], im[kMaxChips];
    auto mags = [&](int j0, int j1) {
        chips(x, j0, j1, re, im);
        for (int j = j0; j < j1; ++j)
            mag[j] = std::sqrt(re[j] * re[j] + im[j] * im[j]);
    };
#endif
    bits.reset();
    float sum_conf = 0, sum_mag = 0;
    // The decisions gather in two 64-bit words, first bit highest (stores of
    // single bits into the message bytes would each wait for the last).
    uint64_t w[2] = {0, 0};
    float pair[112];  // m1 + m2 per bit
    auto run = [&](int from, int to) { decide_run(mag, from, to, w, bits.conf, pair, &sum_conf, &sum_mag); };
    auto store = [&]() { store_bits(w, bits.b); };
    // Chips 16..27 hold bits 0..5, 28..79 bits 6..31, then up to 128 or 240.
    mags(16, 28);
    run(0, 5);
    bits.df = static_cast<int>(w[0] >> 59);
    bits.nbits = bits.df >= 16 ? 112 : 56;
    if (!wanted_format(bits.df)) {
        // Five clear bits of another format are another kind of transmission,
        // or a preamble found inside a message (in traffic the most common
        // candidate): stop here. An unclear bit may be a weak message whose
        // format noise has turned; the second pass needs all its bits.
        if (clear_format(bits.conf)) {
            store();
            bits.nbits = 0;
            return;
        }
    }
    // Noise that happened to give a wanted format shows in the clarity of
    // its first 32 bits (0.29 +- 0.05 against 0.42 for a message at 6 dB):
    // the rest is not worth deciding.
    mags(28, 80);
    run(5, 32);
    if (sum_conf < kAbortQuality * sum_mag) {
        store();
        bits.quality = sum_conf / sum_mag;
        bits.nbits = 0;
        return;
    }
    mags(80, 16 + 2 * bits.nbits);
    run(32, bits.nbits);
    store();
    bits.quality = sum_mag > 0 ? sum_conf / sum_mag : 0.0f;
}

// Whether a failed first pass deserves the second (a few microseconds):
// all bits decided (a format decoded here, or an unclear format field) and
// clear enough to be a message at all.
bool Demodulator::worth_retry(const Bits& b) const
{
    return b.nbits > 0 && b.quality >= kRetryQuality;
}

// Magnitude decisions of all the bits whatever the first ones read, for a
// candidate another transmission may have spoiled them in (contested()):
// 112 bits unless they read as a wanted short format.
void Demodulator::decide_all(double x, Bits& bits) const
{
    float re[kMaxChips], im[kMaxChips];
    chips(x, 16, kMaxChips, re, im);
    bits.reset();  // every margin is written below
    float sum_conf = 0, sum_mag = 0;
    for (int i = 0; i < 112; ++i) {
        const int a = 16 + 2 * i;
        const float m1 = std::sqrt(re[a] * re[a] + im[a] * im[a]);
        const float m2 = std::sqrt(re[a + 1] * re[a + 1] + im[a + 1] * im[a + 1]);
        bits.b[i >> 3] = static_cast<uint8_t>(bits.b[i >> 3] | ((m1 > m2) << (7 - (i & 7))));
        bits.conf[i] = std::fabs(m1 - m2);
        sum_conf += bits.conf[i];
        sum_mag += m1 + m2;
    }
    bits.df = bits.b[0] >> 3;
    bits.nbits = wanted_format(bits.df) && bits.df < 16 ? 56 : 112;
    bits.quality = sum_mag > 0 ? sum_conf / sum_mag : 0.0f;
}

}  // namespace decoder
}  // namespace vardo
