#include "demod.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modes_crc.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VARDO_DEMOD_AVX2 1
#define VARDO_DEMOD_AVX512 1
#else
#define VARDO_DEMOD_AVX2 0
#define VARDO_DEMOD_AVX512 0
#endif

namespace vardo {
namespace decoder {
namespace {
constexpr size_t kBatch = 16384;               // samples appended between compactions
constexpr size_t kHistory = 32;                // samples kept before the search position
constexpr uint64_t kGapNs = 1000;              // a block more than 1 us off ends the stream
constexpr uint64_t kKnownNs = 60000000000ull;  // address memory: 60 s
constexpr uint64_t kHoldNs = 10000000000ull;   // held-back messages: 10 s
constexpr size_t kHeldCap = 256;
constexpr size_t kKnownSets = 1024;  // x4 ways
constexpr int kMaxChips = 16 + 224;  // preamble + 112 bits
constexpr double kPi = 3.14159265358979323846;

// Detection, for threshold scale 1.0. On noise alone |chip sum| is Rayleigh
// distributed; the mean of the four pulse chips exceeds kPulseOverNoise
// times its mean at about one position in 3000, which keeps the candidate
// rate far below what the demodulator can afford, while a preamble at 6 dB
// (chip magnitude about 2.5 x the noise mean) still passes. The quiet chips
// must stay below the pulses by kPulseOverQuiet.
constexpr float kPulseOverNoise = 1.8f;
constexpr float kPulseOverQuiet = 1.6f;
// Inside a reported message only a preamble this much stronger (amplitude,
// 6 dB) than the message's own pulses is tried: a stronger transmission
// that starts on top of a weaker one.
constexpr float kRetrigger = 2.0f;
// Searches of what a subtraction left may nest this deep (a third message
// under two others is rare, and each level costs a search of 120 us).
constexpr int kMaxDepth = 2;
// A failed candidate is looked under (tentative()) when its decision is
// this clear (a message at 10 dB alone reaches 0.7, noise 0.3, a message
// another one 3 dB weaker overlaps about 0.55) and its pulses stand this
// far over the noise mean of |chip sum| (5.6 x: about 15 dB). Under a
// weaker one the other reply, 3 dB weaker still, would sit at the edge of
// what decodes at all, and a look costs about 70 us.
constexpr float kTentativeQuality = 0.45f;
constexpr float kTentativeOverNoise = 5.6f;
constexpr float kResidueRepairQuality = 0.5f;
// A DF11 bit the reply under it leaves alone (decide_clean_carrier): its off
// chip under kCleanOff of the median on-chip level, its on chip within
// kCleanLevel of it; at least kCleanBits of them for a carrier.
constexpr float kCleanOff = 0.3f;
constexpr float kCleanLevel = 0.2f;
constexpr int kCleanBits = 12;
// Its carrier step searched in steps of kCleanCoarse, then kCleanFine rad.
constexpr double kCleanCoarse = 0.01;
constexpr double kCleanFine = 0.001;
// What a subtraction leaves of a message (edges the model does not follow,
// phase wander) stays below this fraction of its pulse level (-14 dB); a
// transmission under it that is weaker still is not searched for.
constexpr float kResidue = 0.2f;
constexpr float kShared = 0.2f;
constexpr float kSharedOverNoise = 3.2f;
constexpr float kSpill = 0.02f;
// A candidate gives way to an alignment up to 9 chips later whose preamble
// score is this much higher (4.9 dB): see search().
constexpr float kStronger = 1.75f;
// Positions whose preamble scores one vector pass gives scan() (the c + 2
// sample phases of a hit and a neighbour either side; more at rates above
// 120 MS/s are scored one at a time).
constexpr size_t kScoreSpan = 64;
// A candidate whose preamble pulses stand this far above the noise mean of
// |chip sum| (a reply of about 9 dB SNR; |chip sum| of noise is Rayleigh,
// its mean 0.886 sqrt(c) sigma against c A for a pulse) is a reply: when
// its first pass sees no message there, another one's pulses spoiled it.
constexpr float kContestedOverNoise = 8.0f;
// Not where an alignment up to 9 chips later scores 1.5 x higher: the
// candidates a message's own pulses make 2, 7 and 9 chips before its
// preamble (two of the four pulses line up) score about half of it.
constexpr float kAheadMargin = 1.5f;
// Nor where the preamble's quiet chips hold on average more than half its
// pulse level: inside a message of its own level, half of them carry that
// message's pulses, a reply 3 dB weaker under a preamble fills them to
// about a third. (Each contested candidate costs a full coherent pass; in
// the dense 200-aircraft scene this keeps most of the message-made ones
// out.)
constexpr float kQuietOfLevel = 0.5f;
// Mean power of a message's empty chips over that of its pulses above which
// another transmission covers it (a reply 3 dB weaker puts about 0.25 there,
// band limiting about 0.01; one lone pulse of another a few thousandths).
constexpr float kCovered = 0.05f;

// Repair is allowed only among the least confident bits: an error sits
// where the two chips of a bit were nearly equal, and restricting the
// search there cuts the chance that noise passes a repaired parity check
// by the ratio of patterns (C(112,2) = 6216 against C(12,2) = 66).
constexpr int kWeak112 = 12;
constexpr int kWeak56 = 8;
// Under interference, a 1-bit repair only among this many least confident bits.
constexpr int kWeakInterfered = 4;
// Soft repair of a 112-bit coherent decision whose parity fails
// (soft_repair). Near 6 dB a squitter's decision has 3 or 4 wrong bits
// about as often as 1 or 2, nearly always among its 16 least confident
// ones: up to kSoftFlips of its kSoftBits least confident bits are flipped,
// in the combinations whose cost (the sum of the flipped bits'
// log-likelihood ratios 2 A d / s^2, A the message's median margin, s^2 the
// variance of a margin on noise) stays within a limit, and a combination
// that gives parity is taken only when it is the only one. The parity
// passes a wrong combination once in 2^24, so the combinations tried are
// what a false message costs: the limit is lowered until at most
// kSoftTrials remain (a false message at most once in 33 000 repairs that
// find nothing; about 300 are tried per repair in traffic at 5 to 20 dB).
// Only where A stands between kSoftMinMargin and kSoftMaxMargin times s
// (about 5 to 11 dB): below, noise shaped like a message would get cheap
// combinations (pure noise never gets there); above, a squitter decides
// with at most one or two wrong bits, and a decision that fails is
// another transmission's doing.
constexpr int kSoftBits = 16;
constexpr int kSoftFlips = 4;
constexpr float kSoftCost = 8.0f;
constexpr float kSoftMinMargin = 1.4f;
constexpr float kSoftMaxMargin = 2.8f;
constexpr int kSoftTrials = 512;

// Bit clarity, mean |chip1 - chip2| / (chip1 + chip2): about 0.3 on noise,
// 0.7 for a message at 10 dB. The second pass runs only above kRetryQuality
// (it costs a few microseconds), an address/parity message whose address is
// not known yet is held back only above kHoldQuality.
constexpr float kRetryQuality = 0.38f;
constexpr float kAbortQuality = 0.32f;
constexpr float kHoldQuality = 0.6f;
// Any address/parity message (and DF11 with II/SI code) needs at least this
// clarity, known address or not: noise decodes sit at 0.29 +- 0.04, a
// message at 7 dB at about 0.48.
constexpr float kApQuality = 0.4f;
// Half width, in bits, of the window of on chips that gives the carrier
// phase reference of a bit in the second pass (25 chips: the reference is
// 14 dB above a single chip, and a transmitter's phase wander over 25 us
// stays small).
constexpr int kPhaseWindow = 12;
// DF11 II/SI codes (best_ic, code_weights): the odds of all other readings
// of the last 7 bits against the one taken, at most; how common a code this
// aircraft answered with is against code 0; what a code not seen in the
// last kIcMemoryS seconds weighs (code 0 starts at 1); the least weight a
// code has when a reading is counted (learn_ic); how far the margins of
// phase-referenced decisions are trusted (measured on the scene model from
// 5 to 9 dB: their bits are wrong about as often as 0.6 x the margin's log
// odds says, those of magnitude decisions as the full log odds: errors of
// the phase reference come in runs, noise's do not).
constexpr double kIcOdds = 2e-3;
constexpr double kIcInUse = 0.3;
constexpr double kIcUnseen = 1e-3;
constexpr double kIcLearnFloor = 0.05;
constexpr double kIcMemoryS = 60.0;
constexpr double kIcCoherentTrust = 0.6;
// A code at least this common against code 0 is tried with one wrong bit
// elsewhere (coded_error).
constexpr double kIcRepairWeight = 0.1;
// The quiet the empty chips of those bits and the 8 us after keep
// (quiet_tail).
constexpr float kIcQuietOverNoise = 3.5f;
constexpr float kIcOffOverNoise = 1.6f;

bool ap_format(int df)
{
    return df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21;
}
bool wanted_format(int df)
{
    return df == 11 || df == 17 || df == 18 || ap_format(df);
}

inline int get_bit(const uint8_t* b, int i)
{
    return (b[i >> 3] >> (7 - (i & 7))) & 1;
}
inline void flip_bit(uint8_t* b, int i)
{
    b[i >> 3] ^= static_cast<uint8_t>(0x80u >> (i & 7));
}

// The 4-bit numbers with their bits in reverse order (a packed compare's
// lanes 0..3 to bits first-highest).
constexpr uint8_t kReversed4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// The 14 message bytes of decisions gathered in two 64-bit words, first
// bit highest (bytes 0..7 the first word's, 8..13 the second's first six).
inline void store_bits(const uint64_t* w, uint8_t* b)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t hi = __builtin_bswap64(w[0]), lo = __builtin_bswap64(w[1]);
    std::memcpy(b, &hi, 8);
    std::memcpy(b + 8, &lo, 6);
#else
    for (int k = 0; k < 14; ++k)
        b[k] = static_cast<uint8_t>(w[k >> 3] >> (56 - 8 * (k & 7)));
#endif
}

// Whether a 112-bit message with an address/parity format reads as a DF17
// or DF18 whose parity passes with at most three wrong bits, counting those
// of the format field.
bool misread_squitter(const uint8_t* b)
{
    for (const int df : {17, 18}) {
        uint8_t s[14];
        std::memcpy(s, b, sizeof s);
        s[0] = static_cast<uint8_t>((s[0] & 0x07) | (df << 3));
        const int flips = __builtin_popcount(static_cast<unsigned>((b[0] >> 3) ^ df));
        if (flips > 2)
            continue;
        const uint32_t syn = modes::crc_syndrome(s, 112);
        if (syn == 0 || modes::crc_find_error(syn, 112, 3 - flips).nbits > 0)
            return true;
    }
    return false;
}

// std::lround for the non-negative buffer positions, without the library
// call: v - trunc(v) is exact, so halves round up exactly as there.
inline long round_pos(double v)
{
    const long r = static_cast<long>(v);
    return r + (v - static_cast<double>(r) >= 0.5);
}

// Chip index of the pulse of bit i: the first half for a 1, the second for a 0.
inline int on_chip(const uint8_t* b, int i)
{
    return 16 + 2 * i + (get_bit(b, i) ? 0 : 1);
}

// The chips of the bits of each byte value, two per bit: the first one the
// pulse for a 1, the second for a 0.
struct ChipPatterns {
    uint8_t v[256][16];
    constexpr ChipPatterns() : v()
    {
        for (int b = 0; b < 256; ++b)
            for (int k = 0; k < 8; ++k) {
                const int bit = (b >> (7 - k)) & 1;
                v[b][2 * k] = static_cast<uint8_t>(bit);
                v[b][2 * k + 1] = static_cast<uint8_t>(1 - bit);
            }
    }
};
constexpr ChipPatterns kChipPatterns{};

// on[j] for the n chips of a message whose bits are b (n at least its 16 +
// 2 nbits): true at its pulses (the preamble's chips 0, 2, 7 and 9 and the
// on_chip of each bit), false at every other chip; a byte of bits at a time.
inline void pulse_chips(const uint8_t* b, int nbits, bool* on, size_t n)
{
    static constexpr uint8_t kPreamble[16] = {1, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(on, kPreamble, sizeof kPreamble);
    nbits = std::min(nbits, 112);
    const int bytes = nbits / 8;
    for (int k = 0; k < bytes; ++k)
        std::memcpy(on + 16 + 16 * k, kChipPatterns.v[b[k]], 16);
    size_t j = 16 + 16 * static_cast<size_t>(bytes);
    for (int i = 8 * bytes; i < nbits; ++i, j += 2) {
        const bool bit = get_bit(b, i) != 0;
        on[j] = bit;
        on[j + 1] = !bit;
    }
    std::memset(on + j, 0, n - j);
}

// Sums of v over the on chips and over the off chips of a message whose
// bits are b (the preamble's and one chip of each bit), each in chip order:
// what a loop over all chips adding v or nothing to each gives, in two
// chains of dependent additions half as long.
template <class T> void on_off_sums(const T* v, const uint8_t* b, int nbits, T* on_sum, T* off_sum)
{
    T on = 0, off = 0;
    for (int j : {0, 2, 7, 9})
        on += v[j];
    for (int j : {1, 3, 4, 5, 6, 8, 10, 11, 12, 13, 14, 15})
        off += v[j];
    for (int i = 0; i < nbits; ++i) {
        const int a = 16 + 2 * i, bit = get_bit(b, i);
        on += v[a + 1 - bit];
        off += v[a + bit];
    }
    *on_sum = on;
    *off_sum = off;
}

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
// pass to the unmasked forms.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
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

// Chip sums of 6 samples and their magnitudes, positions [k, to), as
// chip_sums6_avx2 (reading up to 16 samples past the last sum's).
__attribute__((target("avx512f"))) size_t chip_sums6_avx512(const float* zi, const float* zq, float* ci,
                                                            float* cq, float* mg, size_t k, size_t to)
{
    if (k + 16 > to)
        return k;
    __m512 ti = pair_sums_avx512(zi + k), tq = pair_sums_avx512(zq + k);
    for (; k + 16 <= to; k += 16) {
        const __m512 ni = pair_sums_avx512(zi + k + 16), nq = pair_sums_avx512(zq + k + 16);
        const __m512 si = six_sums_avx512(ti, ni);
        const __m512 sq = six_sums_avx512(tq, nq);
        ti = ni;
        tq = nq;
        _mm512_storeu_ps(ci + k, si);
        _mm512_storeu_ps(cq + k, sq);
        _mm512_storeu_ps(mg + k, _mm512_sqrt_ps(_mm512_add_ps(_mm512_mul_ps(si, si), _mm512_mul_ps(sq, sq))));
    }
    return k;
}

// skip_quiet_avx2 sixteen positions at a time: the same quick test, the
// same exact test where it passes. Where both pass, it also finds the
// position the narrower steps after it would: those (eight, then four at a
// time, from the same k) stop at the first four with a lane passing the
// quick test and one passing the exact test, and the test one at a time
// then takes the first exact pass among those four (the exact test is its
// test, lane by lane). That position is returned, with *found set, so that
// none of them runs again; sixteen without such a four are passed over, as
// the narrower steps would pass over them too.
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
        // Bit 4 g: some lane of the four from 4 g passes.
        auto fours = [](unsigned x) { return (x | x >> 1 | x >> 2 | x >> 3) & 0x1111u; };
        const unsigned both = fours(quick) & fours(exact);
        if (both != 0) {
            const int g = __builtin_ctz(both);
            *found = true;
            return k + static_cast<size_t>(g + __builtin_ctz((exact >> g) & 0xfu));
        }
    }
    return k;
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

#if defined(__SSE2__)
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
    auto pairs = [](const float* v, size_t p0, size_t p1) {
        const __m128 lo = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + p0)));
        return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(v + p1));
    };
    for (int j = j0; j + 4 <= j1; j += 4) {
        const size_t p0 = i0 + c * static_cast<size_t>(j), p1 = p0 + c, p2 = p1 + c, p3 = p2 + c;
        const __m128 ra = pairs(ci, p0, p1), rb = pairs(ci, p2, p3);
        const __m128 qa = pairs(cq, p0, p1), qb = pairs(cq, p2, p3);
        const __m128 a = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 a1 = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 b = _mm_shuffle_ps(qa, qb, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 b1 = _mm_shuffle_ps(qa, qb, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 re = _mm_add_ps(_mm_mul_ps(gv, a), _mm_mul_ps(fv, a1));
        const __m128 im = _mm_add_ps(_mm_mul_ps(gv, b), _mm_mul_ps(fv, b1));
        _mm_storeu_ps(mag + j, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
    }
}
#endif

// |sample|^2 of n samples as exact integers, when every sample is an
// integer of magnitude 32767 or less (as the receiver's int16 samples are
// until a subtraction changes them; the power then stays below 2^31): false
// when one is not. Sums of such powers stay exact in a double up to 2^53,
// so they come out the same in any order.
bool integer_powers(const float* zi, const float* zq, size_t n, int32_t* p)
{
    size_t i = 0;
    bool ok = true;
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

// The combinations of the soft repair: from each start (a format flip
// already paid, or none), up to `flips` more of the kSoftBits weak bits,
// whose log-likelihood ratios llr ascend, their syndromes h; a combination
// whose syndromes add up to the start's gives parity. The cost limit is the
// highest of kSoftCost, kSoftCost - 1, ... that admits at most kSoftTrials
// combinations in all (counted first, not tried); the cheapest bits come
// first, so each loop stops at the first bit over the limit.
struct SoftSearch {
    struct Start {
        int bit;  // format bit flipped first, -1 none
        float cost;
        uint32_t syn;
        int flips;
    };
    Start starts[4] = {};
    int nstarts = 0;
    float llr[kSoftBits] = {};
    uint32_t h[kSoftBits] = {};
    float limit = kSoftCost;
    uint64_t tried = 0;
    int found = 0, best_start = -1, best_n = 0;
    int pick[kSoftFlips] = {}, best[kSoftFlips] = {};

    void add_start(int bit, float cost, uint32_t syn, int flips)
    {
        starts[nstarts++] = {bit, cost, syn, flips};
    }

    void walk(const Start& st, int from, int depth, float cost, uint32_t acc)
    {
        if (depth >= kSoftFlips)
            return;
        for (int k = from; k < kSoftBits && found < 2 && tried < kSoftTrials; ++k) {
            const float c = cost + llr[k];
            if (c > limit)
                break;
            pick[depth] = k;
            ++tried;
            const uint32_t x = acc ^ h[k];
            if (x == st.syn) {
                ++found;
                best_start = st.bit;
                best_n = depth + 1;
                std::copy(pick, pick + best_n, best);
            }
            if (depth + 1 < st.flips)
                walk(st, k + 1, depth + 1, c, x);
        }
    }
    // The cost limit, counted in one pass instead of once per limit: every
    // combination within the limit is counted under the whole cost it falls
    // under (hist[L]: costs in (L - 1, L]); where more than kSoftTrials fall
    // within, the limit comes down by one and the combinations above it
    // leave the count. Those left out on the way all cost more than the
    // final limit (costs only grow along a combination, and the bits are
    // cheapest first), so the final limit is the highest that admits at
    // most kSoftTrials, or 1.
    int hist[9] = {};
    int within = 0;
    void tally(int from, int depth, float cost, int flips)
    {
        for (int k = from; k < kSoftBits; ++k) {
            const float c = cost + llr[k];
            if (c > limit)
                break;
            int whole = 1;  // the least whole cost >= c (c <= 8)
            for (int l = 1; l < 8; ++l)
                whole += c > static_cast<float>(l);
            ++hist[whole];
            ++within;
            while (within > kSoftTrials && limit > 1.0f) {
                within -= hist[static_cast<int>(limit)];
                limit -= 1.0f;
            }
            if (depth + 1 < flips)
                tally(k + 1, depth + 1, c, flips);
        }
    }
    void run()
    {
        for (int i = 0; i < nstarts; ++i)
            if (starts[i].cost <= limit)
                tally(0, 0, starts[i].cost, starts[i].flips);
        for (int i = 0; i < nstarts; ++i) {
            const Start& st = starts[i];
            if (st.cost > limit)
                continue;
            if (st.bit >= 0 && st.syn == 0) {  // the format flip alone
                ++tried;
                ++found;
                best_start = st.bit;
                best_n = 0;
            }
            walk(st, 0, 0, st.cost, 0u);
        }
    }
};

}  // namespace

// One demodulation attempt.
// The margins are written as the bits are decided and read only for those
// (bits [0, nbits)); left unset at construction, since a record is made for
// every candidate and most end after a few bits.
struct Demodulator::Bits {
    uint8_t b[14] = {};
    float conf[112];  // decision margin per bit (bits [0, nbits) set)
    int nbits = 0;    // bits decided: 112 for DF >= 16, else 56
    int df = 0;
    float quality = 0;  // mean margin over mean chip sum
    bool coherent = false;
    float carrier_hz = 0;
    int repair_rank = -1;   // confidence rank of the least weak repaired bit (check())
    bool forced = false;    // decided only because the candidate is contested (decide_all())
    bool covered = false;   // a coded DF11 another transmission covers, kept for a look under it
    bool repaired = false;  // a squitter's repaired decision, kept for a look under it (keep_repaired())
    int soft = 0;           // bits flipped by soft_repair()

    // A fresh record, as constructed (the margins are not cleared).
    void reset()
    {
        std::memset(b, 0, sizeof b);
        nbits = 0;
        df = 0;
        quality = 0;
        coherent = false;
        carrier_hz = 0;
        repair_rank = -1;
        forced = false;
        covered = false;
        repaired = false;
        soft = 0;
    }
};

Isa best_isa()
{
    // (The compiler's processor check includes whether the system saves the
    // wider registers.)
#if VARDO_DEMOD_AVX512
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2"))
        return Isa::kAvx512;
#endif
#if VARDO_DEMOD_AVX2
    if (__builtin_cpu_supports("avx2"))
        return Isa::kAvx2;
#endif
    return Isa::kSse2;
}

Demodulator::Demodulator(int samples_per_chip, float threshold, Isa isa)
    : spc_(std::max(samples_per_chip, 2)), thr_(std::clamp(threshold, 0.5f, 4.0f)),
      avx2_(std::min(isa, best_isa()) >= Isa::kAvx2), avx512_(std::min(isa, best_isa()) == Isa::kAvx512)
{
    // A candidate at n reads chip sums up to the end of a 112-bit message
    // (16 + 224 chips) plus the edge search and interpolation margin.
    lookahead_ = static_cast<size_t>(spc_) * (kMaxChips + 2) + 8;
    cap_ = kBatch + 4 * lookahead_ + kHistory + 64;
    // (The packed chip sums read up to 16 samples past the last position.)
    for (auto* v : {&zi_, &zq_, &ci_, &cq_, &mg_})
        v->assign(cap_ + 16, 0.0f);
    model_.assign(static_cast<size_t>(spc_) * (kMaxChips + 4), 0.0f);
    rot_.assign(2 * model_.size(), 0.0f);
    pw_.assign(static_cast<size_t>(spc_) * (kMaxChips + 1) + 16, 0.0f);
    ipw_.assign(pw_.size(), 0);
    delta_.assign(2 * model_.size(), 0.0f);
    tent_.assign(2 * model_.size(), 0.0f);
    known_.assign(kKnownSets * 4, Known{0, 0});
    held_.assign(kHeldCap, Held{Message{}, false});
    pending_.assign(cap_ / 512 + 2, Pending{0, 0.0f});
    next_ = kHistory;
    fill_ = kHistory;  // a zero history before the first sample
    done_ = 0;
    base_ = 0;
    acc_pos_ = kHistory;
}

// ---------------------------------------------------------------------------
// Input and buffer

void Demodulator::feed(const int16_t* iq, size_t n, uint64_t time_ns, MessageSink& sink)
{
    if (streaming_) {
        // Integer nanoseconds: a double holds times since 1970 only to 256 ns.
        const Anchor& a = anchors_[nanchors_ - 1];
        const double ahead = static_cast<double>(base_ + fill_ - a.index) * 1e9 / sample_rate();
        const uint64_t expect = a.time_ns + static_cast<uint64_t>(std::llround(ahead));
        const uint64_t diff = time_ns > expect ? time_ns - expect : expect - time_ns;
        if (diff > kGapNs) {
            end_stream(sink);
            ++stats_.restarts;
        }
    }
    streaming_ = true;
    if (nanchors_ == static_cast<int>(sizeof anchors_ / sizeof anchors_[0])) {
        std::memmove(anchors_, anchors_ + 1, sizeof(Anchor) * (nanchors_ - 1));
        --nanchors_;
    }
    anchors_[nanchors_++] = Anchor{base_ + fill_, time_ns};
    stats_.samples += n;
    // De-interleave and convert straight into the sample planes (int16 held
    // exactly as float). The caller's samples are read once and are seldom
    // in cache: each step asks for the line 4 KB ahead (a prefetch never
    // faults, past the end included), since waiting for memory was a fifth
    // of the time per sample on noise.
    while (n > 0) {
        if (fill_ == cap_)
            compact();
        const size_t take = std::min(n, cap_ - fill_);
        float* di = &zi_[fill_];
        float* dq = &zq_[fill_];
        size_t j = 0;
#if VARDO_DEMOD_AVX2
        if (avx2_)
            j = convert_avx2(iq, di, dq, take);
#endif
#if defined(__SSE2__)
        for (; j + 4 <= take; j += 4) {
            _mm_prefetch(reinterpret_cast<const char*>(iq + 2 * j) + 4096, _MM_HINT_T0);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iq + 2 * j));
            const __m128i vi = _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);  // low halves: I
            const __m128i vq = _mm_srai_epi32(v, 16);                      // high halves: Q
            _mm_storeu_ps(di + j, _mm_cvtepi32_ps(vi));
            _mm_storeu_ps(dq + j, _mm_cvtepi32_ps(vq));
        }
#endif
        for (; j < take; ++j) {
            di[j] = static_cast<float>(iq[2 * j]);
            dq[j] = static_cast<float>(iq[2 * j + 1]);
        }
        iq += 2 * take;
        n -= take;
        advance(take, true, sink);
    }
}

// The samples [fill_, fill_ + n) are in place: chip sums, noise, search.
void Demodulator::advance(size_t n, bool update_noise, MessageSink& sink)
{
    fill_ += n;
    const size_t to = fill_ - static_cast<size_t>(spc_) + 1;
    // A candidate reads a message length ahead; a look under a failed one
    // searches another message length on. The noise mean a position is
    // searched with takes in the noise blocks that end within those two
    // message lengths after it, and no more: each block is summed while its
    // chip sums are fresh (before a subtraction may change them) and enters
    // the mean after the positions before that are searched. So the
    // thresholds, hence the messages, do not depend on how the stream
    // arrives in blocks.
    if (to > done_) {
        compute(done_, to);
        if (update_noise)
            fold_noise(done_, to);
        done_ = to;
    }
    for (size_t i = 0; i < npending_; ++i) {
        if (pending_[i].end > 2 * lookahead_)
            search(pending_[i].end - 2 * lookahead_, sink);
        publish_noise(pending_[i].mean);
    }
    npending_ = 0;
    if (done_ > 2 * lookahead_)
        search(done_ - 2 * lookahead_, sink);
}

// Appends n samples of silence (the end of a stream).
void Demodulator::append_silence(size_t n, MessageSink& sink)
{
    while (n > 0) {
        if (fill_ == cap_)
            compact();
        const size_t take = std::min(n, cap_ - fill_);
        std::fill(&zi_[fill_], &zi_[fill_] + take, 0.0f);
        std::fill(&zq_[fill_], &zq_[fill_] + take, 0.0f);
        n -= take;
        advance(take, false, sink);
    }
}

void Demodulator::end_stream(MessageSink& sink)
{
    if (streaming_) {
        // Silence after the last sample lets the tail be searched like the
        // rest; it does not enter the noise estimate.
        append_silence(2 * lookahead_ + static_cast<size_t>(spc_), sink);
    }
    // New stream: indices move on (never reused), the buffer starts with a
    // zero history again.
    base_ += fill_ + 64;
    std::fill(zi_.begin(), zi_.begin() + kHistory, 0.0f);
    std::fill(zq_.begin(), zq_.begin() + kHistory, 0.0f);
    fill_ = kHistory;
    done_ = 0;
    next_ = kHistory;
    busy_end_ = 0;
    nanchors_ = 0;
    std::fill(lane_, lane_ + 4, 0.0f);
    acc_n_ = 0;
    npending_ = 0;
    acc_pos_ = base_ + kHistory;
    streaming_ = false;
}

void Demodulator::compact()
{
    // Keep a short history before the next search position (edge search and
    // interpolation look a few samples back); everything after it is needed.
    // A subtraction searches again up to a message length back.
    const size_t back = kHistory + lookahead_;
    const size_t keep_from = std::min(next_ > back ? next_ - back : 0, done_);
    if (keep_from == 0)
        return;
    const size_t keep = fill_ - keep_from;
    for (auto* v : {&zi_, &zq_})
        std::memmove(v->data(), v->data() + keep_from, keep * sizeof(float));
    const size_t keep_pos = done_ - keep_from;
    for (auto* v : {&ci_, &cq_, &mg_})
        std::memmove(v->data(), v->data() + keep_from, keep_pos * sizeof(float));
    base_ += keep_from;
    fill_ = keep;
    done_ = keep_pos;
    next_ -= keep_from;
    busy_end_ = busy_end_ > keep_from ? busy_end_ - keep_from : 0;
}

// Chip sums and magnitudes for buffer positions [from, to): position k sums
// samples k .. k + c - 1. The sums of int16 values are exact in float.
void Demodulator::compute(size_t from, size_t to)
{
    if (from >= to)
        return;
    const size_t c = static_cast<size_t>(spc_);
    const float* __restrict zi = zi_.data();
    const float* __restrict zq = zq_.data();
    float* __restrict ci = ci_.data();
    float* __restrict cq = cq_.data();
    float* __restrict mg = mg_.data();
    size_t k = from;
#if VARDO_DEMOD_AVX512
    if (c == 6 && avx512_)
        k = chip_sums6_avx512(zi, zq, ci, cq, mg, k, to);
#endif
#if VARDO_DEMOD_AVX2
    if (c == 6 && avx2_)
        k = chip_sums6_avx2(zi, zq, ci, cq, mg, k, to);
#endif
#if defined(__SSE2__)
    if (c == 6 && k + 4 <= to) {
        // Pair sums z[k] + z[k + 1], each used by three chip sums grouped
        // ((z0 + z1) + (z2 + z3)) + (z4 + z5) as in the AVX2 path.
        auto pairs = [](const float* z) { return _mm_add_ps(_mm_loadu_ps(z), _mm_loadu_ps(z + 1)); };
        auto six = [](__m128 t, __m128 tn) {
            return _mm_add_ps(_mm_add_ps(t, _mm_shuffle_ps(t, tn, _MM_SHUFFLE(1, 0, 3, 2))), tn);
        };
        __m128 ti = pairs(zi + k), tq = pairs(zq + k);
        for (; k + 4 <= to; k += 4) {
            const __m128 ni = pairs(zi + k + 4), nq = pairs(zq + k + 4);
            const __m128 si = six(ti, ni);
            const __m128 sq = six(tq, nq);
            ti = ni;
            tq = nq;
            _mm_storeu_ps(ci + k, si);
            _mm_storeu_ps(cq + k, sq);
            _mm_storeu_ps(mg + k, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(si, si), _mm_mul_ps(sq, sq))));
        }
    }
#endif
    for (; k < to; ++k) {
        float si = 0.0f, sq = 0.0f;
        for (size_t j = 0; j < c; ++j) {
            si += zi[k + j];
            sq += zq[k + j];
        }
        ci[k] = si;
        cq[k] = sq;
        mg[k] = std::sqrt(si * si + sq * sq);
    }
}

// Noise mean of |chip sum|, robust to traffic: every fourth position goes
// into blocks of 128 (512 positions, 43 us at 12 MS/s); the estimate is the
// second smallest of the last 8 block means, since pulses may fill a few
// blocks of 341 us but rarely seven. On noise alone that order statistic
// sits about 5 % under the mean, which the factor restores. Four partial
// sums (one chain of dependent adds is latency bound), kept across calls
// by the sample's place in its block, so that the sum does not depend on
// where the calls cut the block.
void Demodulator::fold_noise(size_t from, size_t to)
{
    const float* mg = mg_.data();
    const uint64_t first = base_ + from, last = base_ + to;
    if (acc_pos_ < first)
        acc_pos_ = first + ((4 - (first - acc_pos_) % 4) % 4);
    while (acc_pos_ < last) {
        const size_t room = 128 - acc_n_;
        const size_t avail = static_cast<size_t>((last - acc_pos_ + 3) / 4);
        const size_t cnt = std::min(room, avail);
        const float* m = mg + (acc_pos_ - base_);
        size_t j = 0;
        for (; j < cnt && (acc_n_ + j) % 4 != 0; ++j)
            lane_[(acc_n_ + j) % 4] += m[4 * j];
        float a0 = lane_[0], a1 = lane_[1], a2 = lane_[2], a3 = lane_[3];
        for (; j + 4 <= cnt; j += 4) {
            a0 += m[4 * j];
            a1 += m[4 * j + 4];
            a2 += m[4 * j + 8];
            a3 += m[4 * j + 12];
        }
        lane_[0] = a0;
        lane_[1] = a1;
        lane_[2] = a2;
        lane_[3] = a3;
        for (; j < cnt; ++j)
            lane_[(acc_n_ + j) % 4] += m[4 * j];
        acc_n_ += cnt;
        acc_pos_ += 4 * cnt;
        if (acc_n_ == 128) {
            const float sum = (lane_[0] + lane_[1]) + (lane_[2] + lane_[3]);
            // (A block ends every 512 positions: the list holds as many as
            // the buffer.)
            pending_[npending_++] = Pending{static_cast<size_t>(acc_pos_ - 3 - base_), sum * (1.0f / 128.0f)};
            std::fill(lane_, lane_ + 4, 0.0f);
            acc_n_ = 0;
        }
    }
}

// A completed noise block enters the mean (after the positions before it
// are searched).
void Demodulator::publish_noise(float mean)
{
    block_mean_[nblocks_ % 8] = mean;
    ++nblocks_;
    const int nb = std::min(nblocks_, 8);
    // Smallest and second smallest, without branches (the block means come
    // in no order a predictor could learn).
    float lo1 = block_mean_[0], lo2 = block_mean_[0];
    if (nb > 1) {
        lo1 = std::min(block_mean_[0], block_mean_[1]);
        lo2 = std::max(block_mean_[0], block_mean_[1]);
    }
    for (int i = 2; i < nb; ++i) {
        const float v = block_mean_[i];
        lo2 = std::min(lo2, std::max(lo1, v));
        lo1 = std::min(lo1, v);
    }
    noise_ = 1.05f * (nb > 1 ? lo2 : lo1);
}

// ---------------------------------------------------------------------------
// Preamble search

inline float Demodulator::score(size_t k) const
{
    const size_t c = static_cast<size_t>(spc_);
    const float* m = mg_.data() + k;
    const float p = m[0] + m[2 * c] + m[7 * c] + m[9 * c];
    const float q = m[c] + m[3 * c] + m[4 * c] + m[5 * c] + m[6 * c] + m[8 * c];
    return p - q * (4.0f / 6.0f);
}

// score() of positions k .. k + n - 1 into s (room for n + 8 of them).
void Demodulator::preamble_scores(size_t k, int n, float* s) const
{
    const size_t c = static_cast<size_t>(spc_);
#if VARDO_DEMOD_AVX2
    if (avx2_) {
        scores_avx2(mg_.data(), c, k, n, s);
        return;
    }
#endif
    scores_sse2(mg_.data(), c, k, n, s);
}

void Demodulator::search(size_t limit, MessageSink& sink)
{
    next_ = std::max(next_, scan(std::max(next_, kHistory), limit, true, sink));
}

// Searches positions [k, limit) for preambles and demodulates the
// candidates; returns where it stopped. The outer search (outer) keeps the
// busy window of a message detected again; a search of what a subtraction
// left (not outer) has none.
size_t Demodulator::scan(size_t k, size_t limit, bool outer, MessageSink& sink)
{
    const size_t c = static_cast<size_t>(spc_);
    const float* m = mg_.data();
    // Silence floor: a pulse mean of 2 counts per sample is no signal.
    const float floor_abs = 8.0f * static_cast<float>(c);
    const float t_noise = std::max(noise_ * kPulseOverNoise * thr_ * 4.0f, floor_abs);
    const float rel = kPulseOverQuiet * thr_ * (4.0f / 6.0f);
    while (k < limit) {
        const bool inside = outer && k < busy_end_;
        float t = inside ? std::max(t_noise, 4.0f * kRetrigger * busy_level_) : t_noise;
        size_t seg_end = inside ? std::min(limit, busy_end_) : limit;
        // A preamble starting in the message's last 4.5 us has pulses past
        // its end, which it cannot explain: the usual threshold there.
        if (inside && busy_end_ > 9 * c && k < busy_end_ - 9 * c)
            seg_end = std::min(seg_end, busy_end_ - 9 * c);
        else if (inside)
            t = t_noise;
        // Where the last message was subtracted, what its imperfect model
        // left is no preamble: only pulses above kResidue of its level are.
        const size_t rf = resid_from_ > base_ ? static_cast<size_t>(resid_from_ - base_) : 0;
        const size_t rt = resid_to_ > base_ ? static_cast<size_t>(resid_to_ - base_) : 0;
        if (k >= rf && k < rt) {
            t = std::max(t, 4.0f * kResidue * resid_level_);
            seg_end = std::min(seg_end, rt);
        } else if (k < rf) {
            seg_end = std::min(seg_end, rf);
        }
        if (!outer)
            inside_recent(k, &t, &seg_end);
#if defined(__SSE2__)
        // Most of the stream is noise below the threshold: test four
        // positions per step (eight with AVX2, sixteen with AVX-512),
        // the quick test first, the exact one where it passes; the test
        // one at a time below then finds the position (see
        // skip_quiet_avx2).
        // (Where the sixteen or eight at a time found the position, the
        // narrower steps have nothing left to do: the test one at a time
        // passes there.)
        size_t steps_end = seg_end;
#if VARDO_DEMOD_AVX512
        if (avx512_) {
            bool found = false;
            k = skip_quiet_avx512(m, c, t, rel, k, seg_end, &found);
            steps_end = found ? k : seg_end;
        }
#endif
#if VARDO_DEMOD_AVX2
        if (avx2_) {
            bool found = false;
            k = skip_quiet_avx2(m, c, t, rel, k, steps_end, &found);
            steps_end = found ? k : steps_end;
        }
#endif
        const __m128 tv = _mm_set1_ps(t), rv = _mm_set1_ps(rel);
        while (k + 4 <= steps_end) {
            const float* mk = m + k;
            const __m128 pv = _mm_add_ps(_mm_add_ps(_mm_loadu_ps(mk), _mm_loadu_ps(mk + 2 * c)),
                                         _mm_add_ps(_mm_loadu_ps(mk + 7 * c), _mm_loadu_ps(mk + 9 * c)));
            if (_mm_movemask_ps(_mm_cmpgt_ps(pv, tv))) {
                auto at = [&](size_t i) { return _mm_loadu_ps(mk + i * c); };
                const __m128 p = _mm_add_ps(_mm_add_ps(_mm_add_ps(at(0), at(2)), at(7)), at(9));
                const __m128 q = _mm_add_ps(
                    _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(at(1), at(3)), at(4)), at(5)), at(6)), at(8));
                if (_mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(p, tv), _mm_cmpgt_ps(p, _mm_mul_ps(rv, q)))))
                    break;
            }
            k += 4;
        }
#endif
        const size_t stop = std::min(k + 4, seg_end);
        bool hit = false;
        for (; k < stop; ++k) {
            const float* mk = m + k;
            const float p = mk[0] + mk[2 * c] + mk[7 * c] + mk[9 * c];
            if (p <= t)
                continue;
            const float q = mk[c] + mk[3 * c] + mk[4 * c] + mk[5 * c] + mk[6 * c] + mk[8 * c];
            if (p <= rel * q)
                continue;
            hit = true;
            break;
        }
        if (!hit)
            continue;
        // Best sample phase within a chip: the test first passes on the rising
        // side of the matched-filter peak. (A preamble found where only some of
        // its pulses line up fails and the search moves on a chip; looking
        // further ahead for a better score instead can pick an alignment inside
        // the message whose decode is near enough to be "repaired".)
        // The scores of positions k - 1 .. k + c + 2 in one vector pass:
        // those of the phases and of the best one's two neighbours
        // (attempt()).
        float sc[kScoreSpan + 8];
        const bool vec = c + 4 <= kScoreSpan;
        if (vec)
            preamble_scores(k - 1, static_cast<int>(c) + 4, sc);
        auto score_at = [&](size_t j) { return vec ? sc[j + 1 - k] : score(j); };
        size_t best = k;
        float bs = score_at(k);
        for (size_t j = k + 1; j <= k + c + 1; ++j) {
            const float s = score_at(j);
            if (s > bs) {
                bs = s;
                best = j;
            }
        }
        // A preamble's own pulses pass the test 2, 7 and 9 chips before it
        // (two of its four pulses line up, the quiet chips stay quiet): in
        // traffic most failed candidates are those, each costing a full
        // decode. When a clearly stronger alignment that passes the test
        // follows within 9 chips, this one is left to it; a weaker message
        // whose first 4.5 us a preamble 5 dB stronger covers cannot be
        // decoded anyway.
        // (The outer search's limit is where the samples in so far end; what
        // a candidate searches again is bounded by the candidate alone.)
        if (!stronger_ahead(best, bs * kStronger, t, rel))
            attempt(best, outer ? best + c : limit, sink, score_at(best - 1), bs, score_at(best + 1));
        k = best + c;
    }
    return k;
}

// Whether some position in (n + c + 1, n + 9c + 2] scores above s and
// passes the candidate test at threshold t (pulse sum over t and over rel
// times the quiet sum). Four positions per step.
bool Demodulator::stronger_ahead(size_t n, float s, float t, float rel) const
{
    const size_t c = static_cast<size_t>(spc_);
    const float* m = mg_.data();
    size_t j = n + c + 2;
    const size_t end = n + 9 * c + 3;
#if VARDO_DEMOD_AVX2
    if (avx2_ && stronger_avx2(m, c, s, t, rel, &j, end))
        return true;
#endif
#if defined(__SSE2__)
    const __m128 sv = _mm_set1_ps(s), tv = _mm_set1_ps(t), rv = _mm_set1_ps(rel);
    const __m128 k46 = _mm_set1_ps(4.0f / 6.0f);
    const __m128 pv = _mm_set1_ps(std::max(s, t));
    for (; j + 4 <= end; j += 4) {
        const float* mk = m + j;
        const __m128 p = _mm_add_ps(_mm_add_ps(_mm_loadu_ps(mk), _mm_loadu_ps(mk + 2 * c)),
                                    _mm_add_ps(_mm_loadu_ps(mk + 7 * c), _mm_loadu_ps(mk + 9 * c)));
        if (!_mm_movemask_ps(_mm_cmpgt_ps(p, pv)))
            continue;  // (see stronger_avx2)
        const __m128 q =
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(mk + c), _mm_loadu_ps(mk + 3 * c)),
                                  _mm_add_ps(_mm_loadu_ps(mk + 4 * c), _mm_loadu_ps(mk + 5 * c))),
                       _mm_add_ps(_mm_loadu_ps(mk + 6 * c), _mm_loadu_ps(mk + 8 * c)));
        const __m128 score = _mm_sub_ps(p, _mm_mul_ps(q, k46));
        const __m128 ok = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(score, sv), _mm_cmpgt_ps(p, tv)),
                                     _mm_cmpgt_ps(p, _mm_mul_ps(rv, q)));
        if (_mm_movemask_ps(ok))
            return true;
    }
#endif
    for (; j < end; ++j) {
        const float* mk = m + j;
        const float p = mk[0] + mk[2 * c] + mk[7 * c] + mk[9 * c];
        const float q = mk[c] + mk[3 * c] + mk[4 * c] + mk[5 * c] + mk[6 * c] + mk[8 * c];
        if (p - q * (4.0f / 6.0f) > s && p > t && p > rel * q)
            return true;
    }
    return false;
}

// Whether a candidate of preamble pulse level `level` (mean |chip sum|) is
// strong enough that a first pass giving up on it (a format field of
// another kind, unclear first bits, a reading the rules refuse) more likely
// met another transmission's pulses than noise: 3 dB under a stronger
// reply, 1 bit in 10 is wrong by magnitude, and the format field is among
// them in a third of the pairs; the coherent pass, with the phase of this
// reply's own pulses, reads most of them right.
bool Demodulator::contested(size_t n, float level) const
{
    const size_t c = static_cast<size_t>(spc_);
    const float* m = mg_.data() + n;
    const float quiet = (m[c] + m[3 * c] + m[4 * c] + m[5 * c] + m[6 * c] + m[8 * c]) * (1.0f / 6.0f);
    return level >= kContestedOverNoise * noise_ && quiet <= kQuietOfLevel * level &&
        !stronger_ahead(n, kAheadMargin * score(n), 0.0f, 0.0f);
}

// Whether a candidate stands above what was on the air before it. A
// contested candidate's all-bit decision is looked under (tentative()) only
// then: inside a message of its own level a candidate is most often that
// message's pulses lining up like a preamble, and taking out its decision
// would give the message around it, read or refused already, another
// trial; a reply 3 dB above the one it starts in stands 1.4 x above it.
bool Demodulator::above_before(size_t n, float level) const
{
    // The pulse level of what was on the air in the 16 us before: the mean
    // of the 8 largest of the 32 chips there.
    const size_t c = static_cast<size_t>(spc_);
    float before[32];
    for (size_t j = 0; j < 32; ++j)
        before[j] = n >= (j + 1) * c ? mg_[n - (j + 1) * c] : 0.0f;
    std::nth_element(before, before + 8, before + 32, std::greater<float>());
    float sum = 0;
    for (int j = 0; j < 8; ++j)
        sum += before[j];
    return level > 0.125f * sum;
}

// Demodulates at integer alignment n (fraction from the score peak) and
// sets the busy window after a reported message.
Demodulator::Outcome Demodulator::attempt(size_t n, size_t limit, MessageSink& sink)
{
    return attempt(n, limit, sink, score(n - 1), score(n), score(n + 1));
}

// The same with the scores of n - 1, n and n + 1 known (sm, s0, sp).
Demodulator::Outcome Demodulator::attempt(size_t n, size_t limit, MessageSink& sink, float sm, float s0,
                                          float sp)
{
    const size_t c = static_cast<size_t>(spc_);
    const float* m = mg_.data();
    // Fraction of a sample: the matched-filter output of a flat pulse is a
    // triangle, sampled either side of its apex.
    const float lo = std::min(sm, sp);
    double frac = s0 > lo ? 0.5 * (sp - sm) / (s0 - lo) : 0.0;
    frac = std::clamp(frac, -0.5, 0.5);
    const float* mb = m + n;
    const float level = 0.25f * (mb[0] + mb[2 * c] + mb[7 * c] + mb[9 * c]);
    ++stats_.candidates;
    size_t end = 0;
    float msg_level = 0.0f;
    Bits failed;
    double failed_x = 0;
    const bool hard = contested(n, level);
    Outcome r = try_candidate(n, frac, &end, &msg_level, sink, &failed, &failed_x, hard ? kAllBits : kPlain);
    // A strong candidate whose first pass read an address/parity format the
    // rules refuse (any 56 or 112 bits are one) is read again coherently
    // (the readings of parity-checked formats the rules refused stand).
    if (r == kFailed && hard && failed.nbits == 0 && ap_format(failed.df))
        r = try_candidate(n, frac, &end, &msg_level, sink, &failed, &failed_x, kCoherentOnly);
    if (r == kFailed && !in_tentative_ && failed.nbits > 0 && failed.quality >= kTentativeQuality &&
        level >= kTentativeOverNoise * noise_ && (!failed.forced || above_before(n, level))) {
        tentative(n, failed_x, failed, limit, sink);
        return r;
    }
    if (r == kReported) {
        if (depth_ >= kMaxDepth)
            return r;
        // The message is gone from the samples: search again where another
        // transmission overlapping it could start, from a message length
        // before it to just after its preamble (the search goes on from
        // there). A weaker one under it, or an earlier one it covered,
        // decodes from what is left.
        const size_t back = c * static_cast<size_t>(kMaxChips + 2);
        resid_from_ = base_ + n + c;
        resid_to_ = base_ + end;
        resid_level_ = std::max(level, msg_level);
        ++depth_;
        scan(n > back + kHistory ? n - back : kHistory, std::min(limit, n + c), false, sink);
        --depth_;
        return r;
    }
    if ((r == kDuplicate || r == kAlone) && depth_ == 0) {
        // Inside the message only a much stronger preamble is tried. (Not
        // after a held message: an address/parity decode may be a preamble's
        // own pulses read as one, and would hide the real message behind it.)
        busy_end_ = std::max(busy_end_, end);
        busy_level_ = std::max(level, msg_level);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Bit decisions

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
    // The two neighbouring positions of a chip in one 8-byte load: lanes
    // (p, p + 1) of two chips, then even and odd lanes apart.
    auto pairs = [](const float* v, size_t p0, size_t p1) {
        const __m128 lo = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + p0)));
        return _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(v + p1));
    };
    for (; j + 4 <= j1; j += 4) {
        const size_t p0 = i0 + c * static_cast<size_t>(j), p1 = p0 + c, p2 = p1 + c, p3 = p2 + c;
        const __m128 ra = pairs(ci, p0, p1), rb = pairs(ci, p2, p3);
        const __m128 qa = pairs(cq, p0, p1), qb = pairs(cq, p2, p3);
        const __m128 a = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 a1 = _mm_shuffle_ps(ra, rb, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 b = _mm_shuffle_ps(qa, qb, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 b1 = _mm_shuffle_ps(qa, qb, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(re + j, _mm_add_ps(_mm_mul_ps(gv, a), _mm_mul_ps(fv, a1)));
        _mm_storeu_ps(im + j, _mm_add_ps(_mm_mul_ps(gv, b), _mm_mul_ps(fv, b1)));
    }
#endif
    for (; j < j1; ++j) {
        const size_t p = i0 + c * static_cast<size_t>(j);
        re[j] = g * ci[p] + f * ci[p + 1];
        im[j] = g * cq[p] + f * cq[p + 1];
    }
}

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
    // Margins, decisions and chip pairs of bits [from, to): four per packed
    // step from the first multiple of 4 on, one at a time before and after.
    auto run = [&](int from, int to) {
        int i = from;
        for (; i < to && (i & 3) != 0; ++i) {
            const float m1 = mag[16 + 2 * i], m2 = mag[17 + 2 * i];
            w[i >> 6] |= static_cast<uint64_t>(m1 > m2) << (63 - (i & 63));
            bits.conf[i] = std::fabs(m1 - m2);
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
            _mm_storeu_ps(bits.conf + i, _mm_andnot_ps(sign, _mm_sub_ps(m1, m2)));
            _mm_storeu_ps(pair + i, _mm_add_ps(m1, m2));
        }
#endif
        for (; i < to; ++i) {
            const float m1 = mag[16 + 2 * i], m2 = mag[17 + 2 * i];
            w[i >> 6] |= static_cast<uint64_t>(m1 > m2) << (63 - (i & 63));
            bits.conf[i] = std::fabs(m1 - m2);
            pair[i] = m1 + m2;
        }
        // The sums in bit order, as one bit at a time adds them.
        for (int k = from; k < to; ++k) {
            sum_conf += bits.conf[k];
            sum_mag += pair[k];
        }
    };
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
        float mean = 0;
        for (int i = 0; i < 5; ++i)
            mean += bits.conf[i];
        mean *= 0.2f;
        bool unclear = false;
        for (int i = 0; i < 5; ++i)
            unclear = unclear || bits.conf[i] < 0.5f * mean;
        if (!unclear) {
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
// decisions need them. The phasor exp(-i w j) steps on by one complex
// product per chip in double; each value depends on every step before it,
// and that chain of dependent products (about 2 ns per chip) sets the
// pace. The chips turn in packed steps behind it, a block at a time, and
// the decisions whose chips are ready run beside the next block's steps.
struct Derotation {
    const float* zr;
    const float* zm;
    double cr = 1.0, ci = 0.0;  // the phasor at chip next
    double sr, si;              // one step, exp(-i w)
    int next = 0;
    float wr[kMaxChips], wi[kMaxChips], mag[kMaxChips];

    Derotation(const float* r, const float* m, double w) : zr(r), zm(m), sr(std::cos(w)), si(-std::sin(w)) { }

    // One step of the phasor (r, m) on by (sr, si).
    static void step(double& r, double& m, double sr, double si)
    {
        const double nr = r * sr - m * si;
        m = r * si + m * sr;
        r = nr;
    }
    // Chips [next, end): four at a time from registers (the phasor's values
    // go to the products without a trip through memory, and each block of
    // chips is stored whole, as the decisions read it), the rest one by one.
    // The phasor stays in locals (the vector stores may alias members).
    void to(int end)
    {
        end = std::min(end, kMaxChips);
        double r = cr, m = ci;
        const double a = sr, b = si;
        int j = next;
#if defined(__SSE2__)
        for (; j + 4 <= end; j += 4) {
            __m128d c[2], s[2];
            for (int h = 0; h < 2; ++h) {
                const double c0 = r, s0 = m;
                step(r, m, a, b);
                c[h] = _mm_set_pd(r, c0);
                s[h] = _mm_set_pd(m, s0);
                step(r, m, a, b);
            }
            const __m128 r4 = _mm_loadu_ps(zr + j), m4 = _mm_loadu_ps(zm + j);
            const __m128d ra[2] = {_mm_cvtps_pd(r4), _mm_cvtps_pd(_mm_movehl_ps(r4, r4))};
            const __m128d ma[2] = {_mm_cvtps_pd(m4), _mm_cvtps_pd(_mm_movehl_ps(m4, m4))};
            __m128 re[2], im[2];
            for (int h = 0; h < 2; ++h) {
                re[h] = _mm_cvtpd_ps(_mm_sub_pd(_mm_mul_pd(ra[h], c[h]), _mm_mul_pd(ma[h], s[h])));
                im[h] = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(ra[h], s[h]), _mm_mul_pd(ma[h], c[h])));
            }
            const __m128 wr4 = _mm_movelh_ps(re[0], re[1]), wi4 = _mm_movelh_ps(im[0], im[1]);
            _mm_storeu_ps(wr + j, wr4);
            _mm_storeu_ps(wi + j, wi4);
            // (|w_j| of the preamble's chips is not used.)
            _mm_storeu_ps(mag + j, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(wr4, wr4), _mm_mul_ps(wi4, wi4))));
        }
#endif
        for (; j < end; ++j) {
            wr[j] = static_cast<float>(zr[j] * r - zm[j] * m);
            wi[j] = static_cast<float>(zr[j] * m + zm[j] * r);
            mag[j] = std::sqrt(wr[j] * wr[j] + wi[j] * wi[j]);
            step(r, m, a, b);
        }
        cr = r;
        ci = m;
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
struct Demodulator::WindowChips {
    float re[kMaxChips], im[kMaxChips];
    int n = 0;  // chips [0, n) are in re and im

    // Chips up to end (each chip's value does not depend on which call
    // computes it).
    void to(const Demodulator& d, double x, int end)
    {
        if (n < end) {
            d.chips(x, n, end, re, im);
            n = end;
        }
    }
};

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
    int on[kBits];
    float level[kBits];
    for (int i = 0; i < kBits; ++i) {
        on[i] = 17 + 2 * i - ((prev.b[i >> 3] >> (7 - (i & 7))) & 1);
        level[i] = mag[on[i]];
    }
    std::nth_element(level, level + kBits / 2, level + kBits);
    const float med = level[kBits / 2];
    int clean[kBits], nclean = 0;
    for (int i = 0; i < kBits; ++i) {
        const int other = (on[i] & 1) ? on[i] - 1 : on[i] + 1;  // the bit's other chip
        if (mag[other] < kCleanOff * med && std::fabs(mag[on[i]] - med) < kCleanLevel * med)
            clean[nclean++] = on[i];
    }
    if (nclean < kCleanBits)
        return false;
    // The step per chip that lines the clean chips up best: searched within
    // +-0.1 rad (+-32 kHz) of the step all the on chips give, coarse then
    // fine. Each trial turns the clean chips back in order, the phasor
    // stepped on by the gap's power of one step.
    int maxgap = 1;
    for (int k = 1; k < nclean; ++k)
        maxgap = std::max(maxgap, clean[k] - clean[k - 1]);
    auto fit = [&](double w, double* phase) {
        double gr[kChips], gi[kChips];  // exp(-i w g), g = 0..maxgap
        gr[0] = 1.0;
        gi[0] = 0.0;
        const double sr1 = std::cos(w), si1 = -std::sin(w);
        for (int g = 1; g <= maxgap; ++g) {
            gr[g] = gr[g - 1] * sr1 - gi[g - 1] * si1;
            gi[g] = gr[g - 1] * si1 + gi[g - 1] * sr1;
        }
        double cr = 1.0, ci = 0.0, sr = 0, si = 0;  // the phasor at the clean chip, exp(-i w (j - clean[0]))
        for (int k = 0; k < nclean; ++k) {
            if (k > 0) {
                const int g = clean[k] - clean[k - 1];
                const double nr = cr * gr[g] - ci * gi[g];
                ci = cr * gi[g] + ci * gr[g];
                cr = nr;
            }
            const int j = clean[k];
            sr += re[j] * cr - im[j] * ci;
            si += re[j] * ci + im[j] * cr;
        }
        if (phase)  // the phase at chip 0
            *phase = std::atan2(si, sr) - w * clean[0];
        return sr * sr + si * si;
    };
    bool on_chip[kChips] = {};
    for (int i = 0; i < kBits; ++i)
        on_chip[on[i]] = true;
    const double w0 = carrier_step(re, im, on_chip, kChips);
    double best_w = w0, best = -1;
    for (const double step : {kCleanCoarse, kCleanFine}) {
        const double from = best_w;
        for (int k = -10; k <= 10; ++k) {
            const double w = from + step * k;
            const double e = fit(w, nullptr);
            if (e > best) {
                best = e;
                best_w = w;
            }
        }
    }
    double phase = 0;
    fit(best_w, &phase);
    bits.reset();
    bits.coherent = true;
    bits.carrier_hz = static_cast<float>(best_w / (2.0 * kPi * 0.5e-6));
    // Each chip's projection on the carrier, exp(-i (phase + w j)) stepped
    // on chip by chip from chip 16.
    double cr = std::cos(phase + best_w * 16), ci = -std::sin(phase + best_w * 16);
    const double sr1 = std::cos(best_w), si1 = -std::sin(best_w);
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
    for (int j = 0; j < nchips; ++j) {
        const long s = static_cast<long>(at[j] + 0.5 * c + 0.5) - lo;
        level[j] = 0.5 * (pw[s] + pw[s - 1]);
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

// ---------------------------------------------------------------------------
// Parity

// Parity check and repair of an attempt into m. False when the format is
// not one decoded here or parity rules it out.
bool Demodulator::check(Bits& bits, Message& m) const
{
    const int df = bits.df, nbits = bits.nbits;
    if (nbits == 0 || !wanted_format(df))
        return false;  // abandoned early, or another format
    m = Message{};
    m.corrected = bits.soft;
    uint8_t* b = bits.b;
    const uint32_t syn = modes::crc_syndrome(b, nbits);
    if (df == 17 || df == 18 || df == 11) {
        if (df == 11 && syn != 0 && (syn & ~0x7Fu) == 0) {
            m.ic = syn;  // reply to an interrogator with a non-zero II/SI code
        } else if (syn != 0) {
            modes::ErrorPattern e = modes::crc_find_error(syn, nbits, df == 11 ? 1 : 2);
            if (e.nbits == 0 && df == 11) {
                e.bit[0] = coded_error(syn, uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3], &m.ic);
                e.nbits = e.bit[0] >= 0;
            }
            if (e.nbits == 0)
                return false;
            // The K least confident bits (outside the format field, which fixed
            // the length) are where a repair may flip bits.
            const int kweak = nbits == 112 ? kWeak112 : kWeak56;
            for (int j = 0; j < e.nbits; ++j) {
                int below = 0;  // bits less confident than this one
                const float cj = bits.conf[e.bit[j]];
                for (int i = 5; i < nbits; ++i)
                    below += bits.conf[i] < cj;
                if (below >= kweak)
                    return false;
                bits.repair_rank = std::max(bits.repair_rank, below);
            }
            for (int j = 0; j < e.nbits; ++j)
                flip_bit(b, e.bit[j]);
            m.corrected = e.nbits;
            if ((b[0] >> 3) != df)
                return false;
        }
        m.address = uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    } else {
        m.address = syn;  // address/parity: parity = CRC xor address
    }
    std::memcpy(m.bytes, b, static_cast<size_t>(nbits / 8));
    m.nbits = nbits;
    m.df = df;
    m.coherent = bits.coherent;
    m.carrier_hz = bits.carrier_hz;
    return true;
}

namespace {

// Whether the median m of 112 margins (the 57th smallest, as nth_element
// gives it) has lo <= m * m <= hi, without ordering them: m * m is
// monotonic in the margin (all >= 0), so m * m < lo holds for the 57
// smallest margins at least exactly when it holds for m, and m * m > hi
// for the 56 largest exactly when it does for m.
bool median_within(const float* conf, float lo, float hi)
{
    int below = 0, above = 0;
    for (int i = 0; i < 112; ++i) {
        below += conf[i] * conf[i] < lo;
        above += conf[i] * conf[i] > hi;
    }
    return below < 57 && above < 56;
}

// The kSoftBits least confident of bits 5..111 (outside the format field)
// into idx[0..kSoftBits), by ascending margin, as std::partial_sort orders
// them: kept in order as they come (most bits are not among them). Where
// two of them have the same margin, or the last one's margin is another
// bit's too, the order partial_sort gives ties is its own: it decides.
void weakest_bits(const float* conf, int* idx)
{
    float v[kSoftBits];
    int n = 0;
    for (int i = 5; i < 112; ++i) {
        const float c = conf[i];
        if (n == kSoftBits && !(c < v[kSoftBits - 1]))
            continue;
        int k = n < kSoftBits ? n++ : kSoftBits - 1;
        for (; k > 0 && c < v[k - 1]; --k) {
            v[k] = v[k - 1];
            idx[k] = idx[k - 1];
        }
        v[k] = c;
        idx[k] = i;
    }
    int ties = 0;
    for (int k = 1; k < kSoftBits; ++k)
        ties += v[k] == v[k - 1];
    for (int i = 5; i < 112; ++i)
        ties += conf[i] == v[kSoftBits - 1];
    if (ties == 1)  // only the last one itself
        return;
    for (int i = 5; i < 112; ++i)
        idx[i - 5] = i;
    std::partial_sort(idx, idx + kSoftBits, idx + 107, [&](int p, int r) { return conf[p] < conf[r]; });
}

}  // namespace

// Soft repair of a 112-bit decision whose parity fails (see kSoftBits):
// flips the one combination of weak bits that gives a squitter's parity, if
// there is exactly one within the cost limit, and returns how many bits it
// flipped (0: none). A decision that reads as another 112-bit format starts
// from each squitter format one flip of its format field away (DF16 and
// DF19 from both, DF21 and DF25 from DF17, DF22 and DF26 from DF18), that
// flip's cost paid first. trials counts the combinations tried.
int Demodulator::soft_repair(Bits& bits, uint64_t* trials) const
{
    if (bits.nbits != 112)
        return 0;
    // The message's margin A: the median margin (most bits are right).
    const float s2 = 1.2732f * noise_ * noise_;  // variance of a margin on noise
    if (s2 <= 0 ||
        !median_within(bits.conf, kSoftMinMargin * kSoftMinMargin * s2, kSoftMaxMargin * kSoftMaxMargin * s2))
        return 0;
    float sorted[112];
    std::memcpy(sorted, bits.conf, sizeof sorted);
    std::nth_element(sorted, sorted + 56, sorted + 112);
    const float a = sorted[56];
    const float scale = 2.0f * a / s2;  // margin to log-likelihood ratio
    const uint32_t syn = modes::crc_syndrome(bits.b, 112);
    SoftSearch q;
    if (bits.df == 17 || bits.df == 18) {
        if (syn == 0)
            return 0;
        q.add_start(-1, 0.0f, syn, kSoftFlips);
    } else {
        for (int f = 1; f < 5; ++f) {
            const int df = bits.df ^ (0x10 >> f);
            if (df == 17 || df == 18)
                q.add_start(f, scale * bits.conf[f], syn ^ modes::crc_bit_syndrome(112, f), kSoftFlips - 1);
        }
        if (q.nstarts == 0)
            return 0;
    }
    // The weakest bits outside the format field, by ascending margin.
    int idx[112];
    weakest_bits(bits.conf, idx);
    for (int k = 0; k < kSoftBits; ++k) {
        q.llr[k] = scale * bits.conf[idx[k]];
        q.h[k] = modes::crc_bit_syndrome(112, idx[k]);
    }
    q.run();
    if (trials)
        *trials += q.tried;
    if (q.found != 1)
        return 0;
    if (q.best_start >= 0)
        flip_bit(bits.b, q.best_start);
    for (int j = 0; j < q.best_n; ++j)
        flip_bit(bits.b, idx[q.best[j]]);
    bits.df = bits.b[0] >> 3;
    bits.repair_rank = q.best_n > 0 ? q.best[q.best_n - 1] : 0;
    bits.soft = q.best_n + (q.best_start >= 0);
    return bits.soft;
}

// A DF11 cannot tell an II/SI code in its parity from bit errors in its
// last 7 bits: the syndrome of a wrong bit there is a code, and a wrong bit
// turns one code into another or back into 0. Which reading is meant is
// decided by the odds: each reading h of those bits (code 0 or one of the
// 79 codes of labels 0..4) needs the bits where h differs from what was
// decided to be wrong, and a bit decided with margin d against noise of
// standard deviation s on the margin is wrong with odds exp(-2 A d / s^2)
// (A the true margin, taken as the message's median margin; s^2 = 2 sigma^2
// of a chip sum's component = 1.27 x the noise mean of |chip sum| squared).
// Each reading is weighted by how common its code is (code_weights); the
// most probable one is taken when the others together stay below kIcOdds
// of it, so that a weak bit which made a code in use read as another code,
// or code 0 read as a code, gives the code that was sent.
Demodulator::IcChoice Demodulator::best_ic(const Bits& bits, uint32_t syn, uint32_t addr, uint64_t t_ns,
                                           double* post) const
{
    float m[112];
    std::copy(bits.conf, bits.conf + bits.nbits, m);
    std::nth_element(m, m + bits.nbits / 2, m + bits.nbits);
    const double a = m[bits.nbits / 2];
    const double s2 = 1.2732 * static_cast<double>(noise_) * noise_;
    const double trust = bits.coherent ? kIcCoherentTrust : 1.0;
    double w[7];  // log odds of each of the last 7 decisions, code bit k
    for (int k = 0; k < 7; ++k)
        w[k] = s2 > 0 ? trust * 2.0 * a * bits.conf[bits.nbits - 1 - k] / s2 : 1e9;  // no noise: no errors
    // Log odds of each reading against the decided one (syn, no flip), and
    // with the weight of its code (lp); for learning (lq) no code counts
    // below kIcLearnFloor of code 0, so that replies of a code not yet
    // known count for it.
    double lp[kIcCodes], lq[kIcCodes], cws[kIcCodes];
    code_weights(addr, t_ns, cws);
    IcChoice best{0, 0.0};
    double top = -1e300, qtop = -1e300;
    const double zero = cws[0];
    // (Most codes weigh kIcUnseen or less than the floor: their logarithms
    // are the same two numbers.)
    const double learn_floor = kIcLearnFloor * zero, log_floor = std::log(learn_floor),
                 log_unseen = std::log(kIcUnseen);
    for (uint32_t h = 0; h < kIcCodes; ++h) {
        double flips = 0;
        for (int k = 0; k < 7; ++k)
            flips += ((h ^ syn) >> k & 1u) ? w[k] : 0.0;
        const double cw = cws[h];
        const double log_cw = cw == kIcUnseen ? log_unseen : std::log(cw);
        lp[h] = log_cw - flips;
        lq[h] = (cw < learn_floor ? log_floor : log_cw) - flips;
        if (lp[h] > top) {
            top = lp[h];
            best.code = h;
        }
        qtop = std::max(qtop, lq[h]);
    }
    double sum = 0, qsum = 0;
    for (uint32_t h = 0; h < kIcCodes; ++h) {
        sum += std::exp(lp[h] - top);
        if (post)
            qsum += (post[h] = std::exp(lq[h] - qtop));
    }
    if (post)
        for (uint32_t h = 0; h < kIcCodes; ++h)
            post[h] /= qsum;
    best.odds = sum - 1.0;
    return best;
}

// A DF11 with a code in use and one wrong bit before its last 7 (those
// are the code's, best_ic reads them): the syndrome is that code's XOR the
// bit's. Tried only for codes at least kIcRepairWeight as common as code 0
// (a handful), and taken only when exactly one of them names a bit: that
// bit is returned (-1: none), its code in *code. The reply is judged like the address/parity
// formats after it (its address must be one heard in a clean message), so
// a wrong repair needs a known address too: far rarer than the 1-bit
// repair of code 0, which no address vouches for.
int Demodulator::coded_error(uint32_t syn, uint32_t addr, uint32_t* code) const
{
    double wgt[kIcCodes];
    code_weights(addr, last_time_ns_, wgt);
    int found = -1;
    for (uint32_t h = 1; h < kIcCodes; ++h) {
        if (wgt[h] < kIcRepairWeight * wgt[0])
            continue;
        const modes::ErrorPattern e = modes::crc_find_error(syn ^ h, 56, 1);
        if (e.nbits != 1 || e.bit[0] >= 56 - 7)
            continue;
        if (found >= 0)
            return -1;  // two readings: neither
        found = e.bit[0];
        *code = h;
    }
    return found;
}

// How common each code is among the DF11 the receiver hears (wgt[h] for
// the kIcCodes codes): the replies of the last minute or so that showed it
// (code_mass_, each reply counted by the odds of its readings, see
// learn_ic) plus a little for codes not seen yet (kIcUnseen); code 0, the
// acquisition squitter every aircraft sends, starts with 1. A code this
// aircraft has answered with in the last 60 s counts as at least kIcInUse
// of code 0: it flies within that interrogator's reach.
void Demodulator::code_weights(uint32_t addr, uint64_t t_ns, double* wgt) const
{
    // (Readings counted before any message gave the stream a time count as
    // fresh.)
    const double decay = t_ns > code_mass_ns_ && code_mass_ns_ != 0
        ? std::exp(-1e-9 * static_cast<double>(t_ns - code_mass_ns_) / kIcMemoryS)
        : 1.0;
    const double zero = 1.0 + decay * code_mass_[0];
    wgt[0] = zero;
    for (uint32_t h = 1; h < kIcCodes; ++h)
        wgt[h] = decay * code_mass_[h] + kIcUnseen;
    for (const IcSeen& e : ic_seen_)
        if (e.addr == addr && e.ic != 0 && e.ic < kIcCodes && e.t_ns != 0 && e.t_ns + kKnownNs >= t_ns)
            wgt[e.ic] = std::max(wgt[e.ic], kIcInUse * zero);
}

// Counts a clear DF11 reading, its tail free of other transmissions,
// towards how common each code is: by the odds of each reading of its last
// 7 bits (post, from best_ic), so that a clear reply counts for its code
// and an unclear one spreads over the codes it could carry. Replies with
// bit errors spread a little over the codes one or two bits away; a code
// interrogators use collects far more.
void Demodulator::learn_ic(const double* post, uint64_t t_ns)
{
    if (t_ns > code_mass_ns_) {
        const double decay = code_mass_ns_ != 0
            ? std::exp(-1e-9 * static_cast<double>(t_ns - code_mass_ns_) / kIcMemoryS)
            : 1.0;
        for (float& v : code_mass_)
            v = static_cast<float>(v * decay);
        code_mass_ns_ = t_ns;
    }
    for (uint32_t h = 0; h < kIcCodes; ++h)
        code_mass_[h] += static_cast<float>(post[h]);
}

// Whether a reply with a code other than 0 has been reported in the last
// 60 s (one that passed every rule of trusted_ic: the odds of a reading
// alone may come from a decode inside another reply).
bool Demodulator::codes_in_use(uint64_t t_ns) const
{
    return code_used_ns_ != 0 && code_used_ns_ + kKnownNs >= t_ns;
}

// Whether a DF11's last 7 bits and the 8 us after it are free of another
// transmission (see trusted_ic). The channel filter spreads each pulse
// into its neighbours: at 20 dB an empty chip next to a pulse holds a
// third of it, more than the limits below allow. That spill follows the
// pulse it comes from in amplitude and phase, so it is fitted (one complex
// factor for a pulse before the empty chip, one for a pulse after it, by
// least squares over the empty chips of the other bits) and taken out;
// what the tests see is the rest.
bool Demodulator::quiet_tail(double x, const Bits& bits) const
{
    const int head = bits.nbits - 7;
    const int end = 16 + 2 * bits.nbits;
    const int nchips = end + 16;
    float re[kMaxChips + 1], im[kMaxChips + 1];
    chips(x, 0, nchips, re, im);
    re[nchips] = im[nchips] = 0;
    bool on[kMaxChips + 1];
    pulse_chips(bits.b, bits.nbits, on, sizeof on);
    const Spill sp = fit_spill(re, im, on, 16, 16 + 2 * head);
    auto rest = [&](int j) { return sp.rest(re, im, on, j); };
    float pulse = 0, off = 0;
    for (int i = 0; i < bits.nbits; ++i)
        pulse += std::sqrt(re[on_chip(bits.b, i)] * re[on_chip(bits.b, i)] +
                           im[on_chip(bits.b, i)] * im[on_chip(bits.b, i)]);
    for (int i = 0; i < head; ++i)
        off += rest(on_chip(bits.b, i) ^ 1);
    pulse /= static_cast<float>(bits.nbits);
    off /= static_cast<float>(head);
    // The empty chips of the other bits: noise (about 1.0 x the noise mean
    // of |chip sum| once the spill is out), not another transmission's
    // pulses.
    if (off > std::max(kIcOffOverNoise * noise_, 0.35f * pulse))
        return false;
    const float limit = std::max({0.3f * pulse, 2.0f * off, kIcQuietOverNoise * noise_});
    for (int i = head; i < bits.nbits; ++i)
        if (rest(on_chip(bits.b, i) ^ 1) > limit)
            return false;  // the bit's empty chip
    // A transmission that starts during those bits goes on after the
    // message: its pulses show in the 8 us that follow. One that starts
    // only after the message ends (at 900 replies per second, about one
    // DF11 in 140 has a reply begin in those 8 us) cannot have touched its
    // bits: its preamble shows whole, from its first pulse on. One that
    // starts during them shows there at least three pulses of its
    // preamble and data, each near its level: a lone chip above the limit,
    // less than half again above it, with at most one other above 0.6 of
    // the limit, is noise (a Rayleigh chip passes 3.5 x its mean once in
    // 15 000: one DF11 in 600 at 12 dB, with no other reply near).
    int first = -1, loud = 0, raised = 0;
    float top = 0;
    for (int j = end; j < nchips; ++j) {
        const float r = rest(j);
        raised += r > 0.6f * limit;
        if (r > limit) {
            first = first < 0 ? j : first;
            ++loud;
            top = std::max(top, r);
        }
    }
    if (loud == 0 || (loud == 1 && top < 1.5f * limit && raised <= 2))
        return true;
    return preamble_after(x + end * spc_, x + first * spc_, limit);
}

// Whether pulses first seen in the chip starting at `loud` (buffer
// position, fractional) are the preamble of a reply that starts at or after
// `from`: its four pulses (chips 0, 2, 7 and 9) each at least half their
// mean and the mean above `limit`, its quiet chips 3 to 6 (four in a row,
// which no reply's data and no other part of its preamble has) under half
// of it in the middle and 0.6 next to the pulses (where the channel filter
// spills a third of a pulse). A reply that started earlier shows there its
// data, or the rest of its preamble with a pulse missing. The alignment is
// searched at every sample from a sample before `from` to a chip after the
// loud one (a first pulse that straddles two chips may leave both under
// the limit, the loud one is then its second).
bool Demodulator::preamble_after(double from, double loud, float limit) const
{
    const size_t c = static_cast<size_t>(spc_);
    const long lo = std::max(static_cast<long>(std::ceil(from - 1.0)), 0L);
    const long hi = static_cast<long>(std::floor(loud)) + spc_;
    for (long k = lo; k <= hi; ++k) {
        const float* m = mg_.data() + k;
        const float p[4] = {m[0], m[2 * c], m[7 * c], m[9 * c]};
        const float mean = 0.25f * (p[0] + p[1] + p[2] + p[3]);
        if (mean <= limit || *std::min_element(p, p + 4) < 0.5f * mean)
            continue;
        if (std::max(m[4 * c], m[5 * c]) < 0.5f * mean && std::max(m[3 * c], m[6 * c]) < 0.6f * mean)
            return true;
    }
    return false;
}

// Spill of the pulses into the empty chips next to them (see quiet_tail):
// an empty chip j holds a times chip j-1 when that one is a pulse, plus b
// times chip j+1 when that one is; a and b complex.
Demodulator::Spill Demodulator::fit_spill(const float* re, const float* im, const bool* on, int j0, int j1)
{
    // Normal equations of the least-squares fit over the empty chips of
    // [j0, j1): [uu uv; vu vv] [a; b] = [uz; vz], u and v the chips before
    // and after where they are pulses (0 where not).
    double uu = 0, vv = 0, uvr = 0, uvi = 0, uzr = 0, uzi = 0, vzr = 0, vzi = 0;
    for (int j = j0; j < j1; ++j) {
        if (on[j])
            continue;
        const double ur = on[j - 1] ? re[j - 1] : 0.0, ui = on[j - 1] ? im[j - 1] : 0.0;
        const double vr = on[j + 1] ? re[j + 1] : 0.0, vi = on[j + 1] ? im[j + 1] : 0.0;
        uu += ur * ur + ui * ui;
        vv += vr * vr + vi * vi;
        uvr += ur * vr + ui * vi;  // conj(u) v
        uvi += ur * vi - ui * vr;
        uzr += ur * re[j] + ui * im[j];  // conj(u) z
        uzi += ur * im[j] - ui * re[j];
        vzr += vr * re[j] + vi * im[j];  // conj(v) z
        vzi += vr * im[j] - vi * re[j];
    }
    Spill s;
    const double det = uu * vv - (uvr * uvr + uvi * uvi);
    if (!(det > 1e-6 * (uu * vv)) || uu <= 0 || vv <= 0)
        return s;  // too few pulses on either side to tell the two apart: no fit
    // Cramer: a = (uz vv - uv vz) / det, b = (uu vz - vu uz) / det, vu = conj(uv).
    s.ar = static_cast<float>((uzr * vv - (uvr * vzr - uvi * vzi)) / det);
    s.ai = static_cast<float>((uzi * vv - (uvr * vzi + uvi * vzr)) / det);
    s.br = static_cast<float>((uu * vzr - (uvr * uzr + uvi * uzi)) / det);
    s.bi = static_cast<float>((uu * vzi - (uvr * uzi - uvi * uzr)) / det);
    return s;
}

float Demodulator::Spill::rest(const float* re, const float* im, const bool* on, int j) const
{
    float r = re[j], i = im[j];
    if (on[j - 1]) {
        r -= ar * re[j - 1] - ai * im[j - 1];
        i -= ar * im[j - 1] + ai * re[j - 1];
    }
    if (on[j + 1]) {
        r -= br * re[j + 1] - bi * im[j + 1];
        i -= br * im[j + 1] + bi * re[j + 1];
    }
    return std::sqrt(r * r + i * i);
}

// The code of a DF11 (m.ic, the syndrome when it is below 0x80; 0 after a
// repair) settled by best_ic: false when no reading is clear enough; else
// the last 7 bits of m and of *bits read the most probable code (m.corrected
// counts what that changed), and the reading has counted towards how common
// the codes are when it is clear and its tail quiet.
bool Demodulator::settle_ic(double x, Bits* bits, Message& m)
{
    double post[kIcCodes];
    IcChoice c = best_ic(*bits, m.ic, m.address, last_time_ns_, post);
    if (bits->quality >= kApQuality && quiet_tail(x, *bits))
        learn_ic(post, last_time_ns_);
    if (c.odds >= kIcOdds && !bits->coherent)
        c = coherent_ic(x, *bits, m);
    if (c.odds >= kIcOdds)
        return false;
    const uint32_t flip = c.code ^ m.ic;
    m.bytes[6] = static_cast<uint8_t>(m.bytes[6] ^ flip);
    bits->b[6] = static_cast<uint8_t>(bits->b[6] ^ flip);
    m.corrected += __builtin_popcount(flip);
    m.ic = c.code;
    return true;
}

// The code of a DF11 whose magnitude decision leaves it unclear, read from
// the coherent decision of the same reply (the on chips' projection on the
// carrier phase of its pulses: about 3 dB more margin than the magnitude
// comparison, where one of the last 7 bits was nearly a tie). Only where
// that decision reads the same first 49 bits, so that its last 7 still
// give a code in the parity; odds of 1 (unclear) otherwise.
Demodulator::IcChoice Demodulator::coherent_ic(double x, const Bits& bits, const Message& m) const
{
    Bits b;
    WindowChips z;
    const double x2 = x + std::clamp(measure_edges(x, bits), -1.5, 1.5);
    decide_coherent(x2, bits, b, z);
    if (b.nbits != 56 || std::memcmp(b.b, bits.b, 6) != 0 || ((b.b[6] ^ bits.b[6]) & 0x80) != 0)
        return IcChoice{0, 1.0};
    const uint32_t syn = m.ic ^ ((b.b[6] ^ bits.b[6]) & 0x7Fu);
    return best_ic(b, syn, m.address, last_time_ns_, nullptr);
}

// Whether a DF11 read with a code, of an address not heard yet and less
// clear than kHoldQuality, is held all the same: where its pulses stand
// under kTentativeOverNoise x the noise mean (about 15 dB), noise explains
// its clarity (about 0.63 at 12 dB, where a third of the replies fall under
// 0.6), and its parity left only the code, 7 of 24 bits, to chance; its
// address must still show in a clean message. Above that level a reply
// decides at 0.7 and more, and a reading this unclear is more often two
// replies over one another, which the look under a failed candidate
// (tentative) separates.
bool Demodulator::faint_ic(double x, const Bits& bits) const
{
    const int nchips = 16 + 2 * bits.nbits;
    float re[kMaxChips], im[kMaxChips], mag[kMaxChips];
    chips(x, 0, nchips, re, im);
    chip_magnitudes(re, im, nchips, mag);
    float on = 0, off = 0;
    on_off_sums(mag, bits.b, bits.nbits, &on, &off);
    return on < kTentativeOverNoise * noise_ * static_cast<float>(4 + bits.nbits);
}

// A DF11 read as code 0 as it was decided: where codes are in use, no other
// transmission in its tail that could have turned one into 0.
bool Demodulator::trusted_ic_zero(double x, const Bits& bits, uint64_t t_ns) const
{
    return !codes_in_use(t_ns) || quiet_tail(x, bits);
}

// A DF11 with a non-zero code, or whose code best_ic changed: no other
// transmission in the empty chips of its last 7 bits or in the 8 us after it
// (one that starts there flips those bits first; a wrong bit under
// interference is not noise's): none above 0.3 of the mean pulse (a
// transmission more than 10 dB weaker cannot flip a bit), twice the mean
// empty chip of the other bits and 3.5 times the noise mean of |chip sum|
// (noise alone exceeds that on one chip in 15 000), the spill of its own
// pulses taken out; the empty chips of the other bits themselves not above
// 1.6 x the noise mean or 0.35 of the pulses (the message lies under
// another one). The aircraft's code is then remembered.
bool Demodulator::trusted_ic(double x, const Bits& bits, uint32_t addr, uint32_t ic, uint64_t t_ns)
{
    if (!quiet_tail(x, bits))
        return false;
    IcSeen* seen = nullptr;
    for (IcSeen& e : ic_seen_)
        if (e.addr == addr && e.ic == ic)
            seen = &e;
    if (seen == nullptr)
        seen = &ic_seen_[ic_next_++ % (sizeof ic_seen_ / sizeof ic_seen_[0])];
    *seen = IcSeen{addr, ic, std::max<uint64_t>(t_ns, 1)};
    if (ic != 0)
        code_used_ns_ = std::max<uint64_t>(t_ns, 1);
    return true;
}

// Formats whose parity only names an address have no error detection of
// their own: any 24-bit result is some address, and one in 2^24 / (number
// of known aircraft) random decodes names a known one. Most random decodes
// are not random bits but a preamble found in the middle of another
// message, or a message overrun into noise; their margins collapse in part
// of the message. A steady message keeps the mean margin of each quarter
// above 0.4 of the whole message's (at 9 dB a quarter of 14 bits stays
// within about 0.1 of it; two noise chips give about 0.2).
bool Demodulator::steady(const Bits& bits) const
{
    const int q = bits.nbits / 4;
    float all = 0, part[4] = {};
    for (int i = 0; i < bits.nbits; ++i) {
        all += bits.conf[i];
        part[std::min(i / q, 3)] += bits.conf[i];
    }
    all /= static_cast<float>(bits.nbits);
    for (int k = 0; k < 4; ++k)
        if (part[k] / static_cast<float>(q) < 0.4f * all)
            return false;
    return true;
}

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
        !integer_powers(zi_.data() + from, zq_.data() + from, span, p))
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
    // Pulse runs: [start, end) in samples relative to s0.
    float run_a[kMaxChips], run_b[kMaxChips];
    int nruns = 0;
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
    float* p = model_.data();
    // Where p is not zero: the runs with their ramps, merged where they
    // touch, in ascending order (the sums over p below skip the rest: adding
    // a zero product to a sum that is not -0 changes nothing).
    struct Span {
        long lo, hi;
    };
    Span spans[kMaxChips];
    int nspans = 0;
    // The pulses with linear edges of the given width: 1 inside a run,
    // ramps over width samples centred on its 50 % points.
    auto build = [&](float width) {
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
    };
    // The samples turned back by the coarse carrier: u = z exp(-j w0 i).
    float* ur = rot_.data();
    float* ui = ur + model_.size();
    {
        const double cw = std::cos(w0), sw = -std::sin(w0);
        double cr = 1.0, ci = 0.0;
        const float* zi = zi_.data() + s0;
        const float* zq = zq_.data() + s0;
        for (size_t i = 0; i < len; ++i) {
            ur[i] = static_cast<float>(zi[i] * cr - zq[i] * ci);
            ui[i] = static_cast<float>(zi[i] * ci + zq[i] * cr);
            const double nr = cr * cw - ci * sw;
            ci = cr * sw + ci * cw;
            cr = nr;
        }
    }
    // Sums over samples [i0, i1) of u p (complex) and of p^2, each in sample
    // order, over the spans where p is not zero; three chains of additions
    // side by side.
    auto dot = [&](size_t i0, size_t i1, float* re, float* im, auto* e2) {
        float a = 0, b = 0;
        auto e = *e2;
        for (int k = 0; k < nspans; ++k) {
            const size_t lo = std::max(i0, static_cast<size_t>(spans[k].lo));
            const size_t hi = std::min(i1, static_cast<size_t>(spans[k].hi));
            for (size_t i = lo; i < hi; ++i) {
                a += ur[i] * p[i];
                b += ui[i] * p[i];
                e += static_cast<decltype(e)>(p[i]) * p[i];
            }
        }
        *re = a;
        *im = b;
        *e2 = e;
    };
    // Edge width: the best fit among 1..4 samples, chosen again on every
    // 16th message (it is the channel filter's and the transmitters' rise,
    // much the same for all).
    if (stats_.subtracted % 16 == 1 || width_ == 0) {
        float best = -1;
        for (float width : {1.0f, 2.0f, 3.0f, 4.0f}) {
            build(width);
            float re, im, e = 0;
            dot(0, len, &re, &im, &e);
            const float fit = e > 0 ? (re * re + im * im) / e : 0.0f;
            if (fit > best) {
                best = fit;
                width_ = width;
            }
        }
    }
    build(width_);
    // Fine carrier from the phase steps between eighths, the amplitude from
    // the eighths turned back by it (their own phase spread is a few
    // hundredths of a radian).
    const size_t seg = len / 8;
    float sr[8], si[8];
    double dr = 0, di = 0, e = 0;
    for (int k = 0; k < 8; ++k) {
        dot(seg * k, seg * (k + 1), &sr[k], &si[k], &e);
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
    // The message: a p exp(j (w0 + dw) i).
    float* d = save ? save : delta_.data();
    const double w = w0 + dw, cw = std::cos(w), sw = std::sin(w);
    double er = 1.0, ei = 0.0;
    for (size_t i = 0; i < len; ++i) {
        d[2 * i] = static_cast<float>(p[i] * (ar * er - ai * ei));
        d[2 * i + 1] = static_cast<float>(p[i] * (ar * ei + ai * er));
        const double nr = er * cw - ei * sw;
        ei = er * sw + ei * cw;
        er = nr;
    }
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

// Whether stream positions [a, b) overlap a recently reported message.
bool Demodulator::overlaps_recent(uint64_t a, uint64_t b) const
{
    const uint64_t c = static_cast<uint64_t>(spc_);
    for (int i = 0; i < nrecent_; ++i) {
        const Recent& r = recent_[i];
        if (r.sample < b && a < r.sample + c * static_cast<uint64_t>(16 + 2 * r.nbits))
            return true;
    }
    return false;
}

// Whether stream positions [a, b) touch a stretch a subtraction changed.
bool Demodulator::touches_cut(uint64_t a, uint64_t b) const
{
    for (int i = 0; i < cut_n_; ++i)
        if (cuts_[i].from < b && a < cuts_[i].to)
            return true;
    return false;
}

// A candidate whose bits are clear and strong but whose parity fails is
// most often a message another transmission overlaps: at 3 dB difference
// the weaker one's pulses in the empty chips flip a few bits of the
// stronger one, and the stronger one's hide the weaker one's preamble.
// Taking the failed decision out for a moment uncovers the other one (its
// bits wrong only where the failed decision was); if that one decodes it
// is taken out for good, the failed decision is put back and the candidate
// is tried again on what is left.
void Demodulator::tentative(size_t n, double x, const Bits& b, size_t limit, MessageSink& sink)
{
    const size_t c = static_cast<size_t>(spc_);
    const double x0 = x + std::clamp(measure_edges(x, b), -1.5, 1.5) - 0.5;
    long s0 = 0;
    size_t len = 0;
    ++stats_.looks;
    subtract(x0, b, tent_.data(), &s0, &len);
    const uint64_t before = stats_.messages;
    const size_t back = c * static_cast<size_t>(kMaxChips + 2);
    in_tentative_ = true;
    look_repaired_ = b.repaired;
    ++depth_;
    scan(n > back + kHistory ? n - back : kHistory, std::min(limit + lookahead_, n + back), false, sink);
    --depth_;
    apply(s0, len, tent_.data(), 1.0f);
    if (stats_.messages != before)
        attempt(n, limit, sink);
    in_tentative_ = false;
    look_repaired_ = false;
}

// ---------------------------------------------------------------------------
// Candidate

Demodulator::Outcome Demodulator::try_candidate(size_t n, double frac, size_t* end, float* pulse_level,
                                                MessageSink& sink, Bits* failed, double* failed_x, Pass pass)
{
    const double x = static_cast<double>(n) + frac;
    Bits b1, b2, b3, b4;
    Message m;
    decide(x, b1);
    const bool forced = b1.nbits == 0 && pass != kPlain;
    if (forced)
        decide_all(x, b1);
    const Bits* win = nullptr;
    double xw = x, x2 = x;
    // A 112-bit address/parity format whose address is not known yet is, at
    // low SNR, more often a squitter with a wrong format bit (DF16 and DF21
    // are one bit from DF17): the passes after it decide it again, and the
    // last such reading is taken only when none of them gives another
    // message.
    Bits* unknown_ap = nullptr;
    double x_ap = x;
    auto accept = [&](Bits& b, double at) {
        if (!check(b, m))
            return false;
        if (ap_format(b.df) && b.nbits == 112 && !known(m.address, last_time_ns_)) {
            unknown_ap = &b;  // the last (coherent) reading is the better
            x_ap = at;
            return false;
        }
        win = &b;
        xw = at;
        return true;
    };
    // A second look (kCoherentOnly) starts from the coherent decision.
    const bool first = pass != kCoherentOnly && accept(b1, x);
    if (!first && (worth_retry(b1) || (pass != kPlain && b1.nbits > 0))) {
        ++stats_.retries;
        x2 = x + std::clamp(measure_edges(x, b1), -1.5, 1.5);
        WindowChips z;  // the same window start x2 for both
        decide_coherent(x2, b1, b2, z);
        // Once more with the coherent decisions as the reference: fewer
        // wrong on chips in the phase and carrier estimates.
        if (!accept(b2, x2) && b2.nbits > 0) {
            decide_coherent(x2, b2, b3, z);
            accept(b3, x2);
        }
        // Still no squitter: the weak bits of the last coherent decision of
        // 112 bits, tried in combinations against its parity, where no other
        // transmission is near.
        const Bits& last = b3.nbits == 112 ? b3 : b2;
        if (win == nullptr && last.nbits == 112 && !in_tentative_ &&
            !touches_cut(base_ + n, base_ + n + static_cast<size_t>(spc_) * (16 + 2 * 112))) {
            b4 = last;
            const uint64_t trials = stats_.trials;
            const int flips = soft_repair(b4, &stats_.trials);
            stats_.soft_tries += stats_.trials != trials;
            if (flips > 0 && interfered(x2, b4, 0.3f, 3.5f) == 0)
                accept(b4, x2);
        }
    }
    // A DF11 whose decisions fail its parity, or read as a code or with a
    // repaired bit, has most often another reply's pulses (or what a
    // subtraction left of them) on some of its chips: decided once more
    // against the carrier of the bits they leave alone, and taken when that
    // reads with code 0 and no repair (parity alone then vouches for it, as
    // for any clean DF11).
    Bits b5;
    if (unknown_ap == nullptr && reclean(win, m, b1, b2, b3)) {
        const Bits& prev = win != nullptr ? *win : b3.nbits == 56 ? b3 : b2.nbits == 56 ? b2 : b1;
        const double xc = prev.coherent ? x2 : x + std::clamp(measure_edges(x, prev), -1.5, 1.5);
        Message m5;
        if (decide_clean_carrier(xc, prev, b5) && check(b5, m5) && m5.df == 11 && m5.corrected == 0 &&
            m5.ic == 0) {
            // Should the rules below refuse it, what is looked under is what
            // it replaced.
            if (win == nullptr) {
                const bool second = b2.nbits > 0 && b2.quality > b1.quality;
                const Bits& chosen = second ? b2 : b1;
                if (chosen.nbits > 0)
                    *failed = chosen;
                else
                    failed->nbits = 0;
                *failed_x = second ? x2 : x;
                failed->forced = forced;
            } else if (pass != kPlain && m.ic != 0 && covered(xw, *win) >= kCovered) {
                *failed = *win;
                *failed_x = xw;
                failed->covered = true;
            }
            m = m5;
            win = &b5;
            xw = xc;
        }
    }
    if (win == nullptr && unknown_ap != nullptr) {
        check(*unknown_ap, m);  // m again (an address/parity check flips nothing)
        win = unknown_ap;
        xw = x_ap;
    }
    if (win == nullptr) {
        // The clearer of the two decisions, for a look under it.
        const bool second = b2.nbits > 0 && b2.quality > b1.quality;
        const Bits& chosen = second ? b2 : b1;
        // (A decision of no bits is looked under by nobody: not copied.)
        if (chosen.nbits > 0)
            *failed = chosen;
        else
            failed->nbits = 0;
        *failed_x = second ? x2 : x;
        failed->forced = forced;
        return kFailed;
    }
    failed->df = m.df;  // the format of a reading the rules below refuse
    // A DF11 of a contested candidate that reads with a code, under another
    // transmission whose pulses fill its empty chips: its last bits are as
    // likely the other one's. If the rules refuse it, its decision is kept
    // for a look under it (the other one decoded and taken out, it may read
    // clean).
    if (pass != kPlain && m.df == 11 && m.ic != 0 && covered(xw, *win) >= kCovered) {
        *failed = *win;
        *failed_x = xw;
        failed->covered = true;
    }
    // A decision only a contested candidate is given (a second look where
    // the first pass saw no message) is a further trial against the
    // parity: a repair there only of one of the 4 least confident bits.
    const bool second_look = forced || pass == kCoherentOnly || (win != &b1 && !worth_retry(b1));
    if (second_look && (m.corrected > 1 || (m.corrected == 1 && win->repair_rank >= kWeakInterfered)))
        return kFailed;
    // Most address/parity readings are noise that fails the plain rules at
    // the end (one from a decision only a contested candidate is given,
    // under a look, or less clear than kApQuality): those first, before the
    // look for other pulses in the empty chips. Every rule from here to
    // finish() only tests and ends the candidate alike, so which one ends
    // it first changes nothing.
    if (ap_format(m.df) && (in_tentative_ || second_look || win->quality < kApQuality))
        return kFailed;
    // Where a message was subtracted or taken out on trial, the signal is
    // searched again and again, and what remains of the other message has
    // ghost pulses: a 2-bit repair (one random decode in 2^24 / 78 passes)
    // is taken there only from a clear decision.
    const size_t span = static_cast<size_t>(spc_) * static_cast<size_t>(16 + 2 * m.nbits);
    const bool residue = in_tentative_ || touches_cut(base_ + n, base_ + n + span);
    if (m.corrected > 0 && residue && win->quality < kResidueRepairQuality)
        return kFailed;
    // Under the pulses of another transmission (a subtracted or trial-removed
    // message's leftovers, or one not yet decoded) errors are not noise's:
    // they come in runs, where the other reply's pulses sit, and a run of
    // wrong bits that parity passes after one flip is found among the 12
    // least confident bits 12 times as often as at the least confident
    // one. A 1-bit repair there is taken only among the 4 least confident
    // bits (where 9 in 10 of the real single errors under interference
    // sit).
    if (m.corrected == 1 && residue && win->repair_rank >= kWeakInterfered &&
        interfered(xw, *win, 0.5f, 4.0f) > 2)
        return kFailed;
    // A Comm-B or surveillance reply of 112 bits that is an extended
    // squitter with a wrong bit in its format field (DF16/21 are one bit
    // from DF17/18, DF20 two) and at most three wrong bits in all: the
    // squitter is by far the likelier, and its parity then names an address
    // of the recent traffic (the squitter's own) far more often than noise.
    if (ap_format(m.df) && m.nbits == 112 && misread_squitter(win->b))
        return kFailed;
    // Two bit errors are noise only when the message is steady throughout;
    // a message that another one overlaps loses its margins where the
    // other one is, and there three or more bits may be wrong.
    if (m.corrected >= 2 && !steady(*win))
        return kFailed;
    // A DF11's code: the most probable reading of its last 7 bits (as likely
    // a code in use with a wrong bit as what was decided gives none). One
    // read as a code, or whose code that changed, is judged like the
    // address/parity formats.
    Bits settled;
    const int corrected = m.corrected;
    if (m.df == 11) {
        settled = *win;
        win = &settled;
        if (!settle_ic(xw, &settled, m))
            return kFailed;
    }
    const bool ic_nonzero = m.df == 11 && (m.ic != 0 || m.corrected != corrected);
    if (m.df == 11 && !ic_nonzero && !trusted_ic_zero(xw, *win, last_time_ns_))
        return kFailed;  // as likely a reply with a code in use and a wrong bit
    const bool needs_address = ap_format(m.df) || ic_nonzero;
    // Where another transmission shows in the empty chips, a 2-bit repair
    // and an address/parity format are not trusted: their errors need not
    // be noise's, and a decode that starts inside another message reads
    // its bits shifted (it decodes cleanly once that one is subtracted).
    const bool near = residue || overlaps_recent(base_ + n, base_ + n + span);
    // (The repaired bits' own empty chips may hold what made them wrong.)
    if (m.corrected >= 2 && interfered(xw, *win, 0.3f, 3.5f) > 2) {
        keep_repaired(*win, xw, forced, failed, failed_x);
        return kFailed;
    }
    if (needs_address && residue && win->quality < kHoldQuality)
        return kFailed;
    // Nor is one held there for an address not heard yet: what a
    // subtraction leaves decodes as random bits now and then, and over
    // 84 000 overlapping pairs one such DF20 named an address heard later.
    if (needs_address && residue && !known(m.address, last_time_ns_))
        return kFailed;
    // Under a message taken out on trial, and from decisions only a
    // contested candidate is given, only parity-checked formats count.
    if (needs_address && (in_tentative_ || second_look))
        return kFailed;
    if (needs_address && (win->quality < kApQuality || !steady(*win)))
        return kFailed;
    if (needs_address && win->quality < kHoldQuality && !known(m.address, last_time_ns_) &&
        !(m.df == 11 && faint_ic(xw, *win)))
        return kFailed;  // noise shaped like an address/parity format
    // (The look at the empty chips last: most address/parity readings are
    // noise, which the tests above turn away for less.)
    if (needs_address) {
        static constexpr float kOfPulse[2] = {0.3f, 0.5f}, kOverNoise[2] = {3.5f, 4.0f};
        int pulses[2];
        interfered(xw, *win, kOfPulse, kOverNoise, 2, pulses);
        if (near && pulses[0] > 0)
            return kFailed;
        if (pulses[1] > 0)
            return kFailed;  // a pulse half as strong as its own: read inside another message
    }
    const double edge0 = finish(xw, *win, m);
    // The II/SI code rule looks for other pulses in the message's empty
    // chips; where a message was subtracted it cannot see them.
    if (ic_nonzero && touches_cut(base_ + n, base_ + n + static_cast<size_t>(spc_) * (16 + 2 * 56)))
        return kFailed;
    if (ic_nonzero && !trusted_ic(xw, *win, m.address, m.ic, m.time_ns))
        return kFailed;
    *end = n + static_cast<size_t>(spc_) * static_cast<size_t>(16 + 2 * m.nbits);
    *pulse_level = static_cast<float>(spc_) * m.level * (32767.0f / 255.0f);
    if (duplicate(m)) {
        ++stats_.duplicates;
        return kDuplicate;
    }
    if (needs_address) {
        if (!known(m.address, m.time_ns)) {
            hold(m);
            return kHeld;
        }
        m.confirmed = true;
    } else {
        m.confirmed = known(m.address, m.time_ns);
    }
    report(m, sink);
    // Under a look beneath a squitter's refused repair, what decodes is
    // taken out for good whatever shows beside it (the squitter is out of
    // the samples for the moment): the squitter is tried again without it.
    if (!look_repaired_ && !shared(xw, *win))
        return kAlone;
    ++stats_.subtracted;
    recent_[last_recent_].cut = true;
    subtract(edge0, *win, nullptr, nullptr, nullptr);
    return kReported;
}

// Whether a candidate's decisions leave a DF11 to decide again by the
// carrier of its clean bits (decide_clean_carrier): none gave a message and
// the last one of 56 bits reads DF11, or the one taken is a DF11 read with
// a code or a repair.
bool Demodulator::reclean(const Bits* win, const Message& m, const Bits& b1, const Bits& b2, const Bits& b3)
{
    if (win != nullptr)
        return m.df == 11 && (m.ic != 0 || m.corrected > 0);
    const Bits& last = b3.nbits == 56 ? b3 : b2.nbits == 56 ? b2 : b1;
    return last.nbits == 56 && last.df == 11;
}

// A squitter whose 2-bit repair is refused because another transmission
// shows in its empty chips is most often the stronger of two replies, its
// two wrong bits where the other one's pulses sit (3 dB apart, the weaker
// one's data over the stronger one's first bits): its repaired decision,
// not the unrepaired one, is what a look under it (tentative) takes out,
// so that the weaker reply decodes from what is left and the squitter
// then reads clean without it.
void Demodulator::keep_repaired(const Bits& win, double x, bool forced, Bits* failed, double* failed_x) const
{
    if (win.nbits != 112)
        return;
    *failed = win;
    *failed_x = x;
    failed->forced = forced;
    failed->repaired = true;
}

// Mean power of a decoded message's empty chips over that of its pulses.
float Demodulator::covered(double x, const Bits& bits) const
{
    const int nchips = 16 + 2 * bits.nbits;
    bool on[kMaxChips];
    pulse_chips(bits.b, bits.nbits, on, sizeof on);
    float re[kMaxChips], im[kMaxChips];
    chips(x, 0, nchips, re, im);
    float pow_on = 0, pow_off = 0;
    int non = 0;
    for (int j = 0; j < nchips; ++j) {
        const float a = re[j] * re[j] + im[j] * im[j];
        pow_on += on[j] ? a : 0.0f;
        pow_off += on[j] ? 0.0f : a;
        non += on[j];
    }
    return pow_on > 0 ? (pow_off / static_cast<float>(nchips - non)) / (pow_on / static_cast<float>(non))
                      : 0.0f;
}

// How many of a decoded message's empty chips hold a pulse of another
// transmission: above of_pulse of the message's mean pulse (0.3:
// what a reply 10 dB weaker puts there), 3 times the mean empty chip (what
// band limiting spills into empty chips) and over_noise times the noise
// mean of |chip sum| (3.5: noise alone exceeds that on about 1 chip in
// 10^4, so in one message in 100). The test of the II/SI rule, over the
// whole message and with a higher noise floor: a weaker interferer flips
// few bits.
int Demodulator::interfered(double x, const Bits& bits, float of_pulse, float over_noise) const
{
    int count = 0;
    interfered(x, bits, &of_pulse, &over_noise, 1, &count);
    return count;
}

// The counts of interfered() for n pairs of limits, from one pass over the
// message's chips (a reading judged against two limits costs one).
void Demodulator::interfered(double x, const Bits& bits, const float* of_pulse, const float* over_noise,
                             int n, int* count) const
{
    const int nchips = 16 + 2 * bits.nbits;
    bool on[kMaxChips];
    pulse_chips(bits.b, bits.nbits, on, sizeof on);
    float re[kMaxChips], im[kMaxChips], mag[kMaxChips];
    chips(x, 0, nchips, re, im);
    chip_magnitudes(re, im, nchips, mag);
    float sum_on = 0, sum_off = 0;
    on_off_sums(mag, bits.b, bits.nbits, &sum_on, &sum_off);
    const int non = 4 + bits.nbits;
    const float on_mean = sum_on / static_cast<float>(non);
    const float off_mean = sum_off / static_cast<float>(nchips - non);
    for (int k = 0; k < n; ++k) {
        const float limit = std::max({of_pulse[k] * on_mean, 3.0f * off_mean, over_noise[k] * noise_});
        int c = 0;
        for (int j = 0; j < nchips; ++j)
            c += !on[j] && mag[j] > limit;
        count[k] = c;
    }
}

// Whether another transmission shows in a decoded message's empty chips
// (preamble and bits). Two signs: one empty chip above kShared of the
// message's mean pulse (-14 dB; a channel-filtered edge spills about a
// tenth into the chip after it) and kSharedOverNoise times the noise mean
// of |chip sum|; or the mean power of the empty chips above 1.5 times that
// of noise alone and above kSpill of the pulses' (a reply 10 dB over the
// noise under a quarter of them adds 3 times the noise power there; noise
// alone reaches 1.5 times its mean over 100 chips about once in 10^5).
// A clean message taken for shared costs a subtraction, nothing else.
bool Demodulator::shared(double x, const Bits& bits) const
{
    const int nchips = 16 + 2 * bits.nbits;
    bool on[kMaxChips];
    pulse_chips(bits.b, bits.nbits, on, sizeof on);
    float re[kMaxChips], im[kMaxChips];
    chips(x, 0, nchips, re, im);
    // Chip powers and magnitudes in packed steps, then the sums over the on
    // and the off chips, each in chip order (what a loop over all chips
    // adding 0 where a chip is not counted gives: no sum here is -0) and the
    // largest off-chip power (which the order does not change).
    float pw[kMaxChips], mag[kMaxChips];
    float max_off = 0;
    int j = 0;
#if defined(__SSE2__)
    __m128 mx = _mm_setzero_ps();
    for (; j + 4 <= nchips; j += 4) {
        const __m128 a = _mm_loadu_ps(re + j), b = _mm_loadu_ps(im + j);
        const __m128 pj = _mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b));
        _mm_storeu_ps(pw + j, pj);
        _mm_storeu_ps(mag + j, _mm_sqrt_ps(pj));
        int w;
        std::memcpy(&w, on + j, sizeof w);  // four chips' flags, 0 or 1
        const __m128i zero = _mm_setzero_si128();
        const __m128i f = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(w), zero), zero);
        mx = _mm_max_ps(mx, _mm_and_ps(pj, _mm_castsi128_ps(_mm_cmpeq_epi32(f, zero))));
    }
    float m4[4];
    _mm_storeu_ps(m4, mx);
    max_off = std::max(std::max(m4[0], m4[1]), std::max(m4[2], m4[3]));
#endif
    for (; j < nchips; ++j) {
        pw[j] = re[j] * re[j] + im[j] * im[j];
        mag[j] = std::sqrt(pw[j]);
        max_off = on[j] ? max_off : std::max(max_off, pw[j]);
    }
    float sum_on = 0, pow_on = 0, pow_off = 0;
    for (const int k : {0, 2, 7, 9}) {
        sum_on += mag[k];
        pow_on += pw[k];
    }
    for (const int k : {1, 3, 4, 5, 6, 8, 10, 11, 12, 13, 14, 15})
        pow_off += pw[k];
    for (int i = 0; i < bits.nbits; ++i) {
        const int a = 16 + 2 * i, bit = get_bit(bits.b, i);
        sum_on += mag[a + 1 - bit];
        pow_on += pw[a + 1 - bit];
        pow_off += pw[a + bit];
    }
    const int non = 4 + bits.nbits;
    const int noff = nchips - non;
    // |chip sum| of noise is Rayleigh: its mean power is (4 / pi) mean^2.
    const float noise_pow = 1.2732f * noise_ * noise_;
    const float limit = std::max(kShared * sum_on / static_cast<float>(non), kSharedOverNoise * noise_);
    const float mean_off = pow_off / static_cast<float>(noff), mean_on = pow_on / static_cast<float>(non);
    return max_off > limit * limit || mean_off > std::max(1.5f * noise_pow, kSpill * mean_on);
}

// ---------------------------------------------------------------------------
// Reporting, address memory, held-back messages

uint64_t Demodulator::time_of(double pos) const
{
    // The newest block that starts at or before pos; before all of them, the
    // oldest one extrapolated back.
    if (nanchors_ == 0)
        return 0;
    int i = nanchors_ - 1;
    while (i > 0 && static_cast<double>(anchors_[i].index) > pos)
        --i;
    const double off = (pos - static_cast<double>(anchors_[i].index)) * 1e9 / sample_rate();
    const int64_t t = static_cast<int64_t>(anchors_[i].time_ns) + std::llround(off);
    return t > 0 ? static_cast<uint64_t>(t) : 0;
}

bool Demodulator::duplicate(const Message& m) const
{
    // The same bytes detected again within 4 chips (another sample phase,
    // or a re-trigger inside the message).
    const uint64_t tol = 4 * static_cast<uint64_t>(spc_);
    for (int i = 0; i < nrecent_; ++i) {
        const Recent& r = recent_[i];
        if (r.nbits == m.nbits && std::memcmp(r.bytes, m.bytes, static_cast<size_t>(m.nbits / 8)) == 0 &&
            r.sample + tol >= m.sample && m.sample + tol >= r.sample)
            return true;
    }
    return false;
}

// Keeps the message among the last 16 reported ones (duplicate check).
void Demodulator::note_recent(const Message& m)
{
    const int slot = nrecent_ < 16 ? nrecent_++ : static_cast<int>(stats_.messages % 16);
    std::memcpy(recent_[slot].bytes, m.bytes, 14);
    recent_[slot].nbits = m.nbits;
    recent_[slot].sample = m.sample;
    recent_[slot].level = static_cast<float>(spc_) * m.level * (32767.0f / 255.0f);
    recent_[slot].cut = false;
    last_recent_ = slot;
}

// For a search after a subtraction (which has no busy window): inside a
// recently reported message that is still in the samples only a preamble
// kRetrigger stronger than it is tried (its own pulses pass the candidate
// test again and again), inside a subtracted one only one above kResidue
// of it. Raises *t and ends the segment *seg_end where that changes.
void Demodulator::inside_recent(size_t k, float* t, size_t* seg_end) const
{
    const uint64_t ks = base_ + k;
    const uint64_t c = static_cast<uint64_t>(spc_);
    for (int i = 0; i < nrecent_; ++i) {
        const Recent& r = recent_[i];
        const uint64_t from = r.sample + 1 + c,
                       to = r.sample + 1 + c * static_cast<uint64_t>(16 + 2 * r.nbits);
        if (to <= ks || from < base_)
            continue;
        if (ks >= from) {
            *t = std::max(*t, 4.0f * (r.cut ? kResidue : kRetrigger) * r.level);
            *seg_end = std::min(*seg_end, static_cast<size_t>(to - base_));
        } else {
            *seg_end = std::min(*seg_end, static_cast<size_t>(from - base_));
        }
    }
}

void Demodulator::report(Message& m, MessageSink& sink)
{
    last_time_ns_ = std::max(last_time_ns_, m.time_ns);
    ++stats_.messages;
    if (m.corrected)
        ++stats_.repaired;
    if (m.coherent)
        ++stats_.coherent;
    note_recent(m);
    sink.on_message(m);
    // Only clean parity vouches for an address: a repaired or II/SI message
    // may be a rare wrong repair, and must not open the door to others.
    if ((m.df == 11 || m.df == 17 || m.df == 18) && m.corrected == 0 && m.ic == 0) {
        remember(m.address, m.time_ns);
        release(m.address, m.time_ns, sink);
    }
}

bool Demodulator::known(uint32_t addr, uint64_t t_ns) const
{
    const size_t set = ((addr * 2654435761u) >> 20) & (kKnownSets - 1);
    for (int w = 0; w < 4; ++w) {
        const Known& k = known_[set * 4 + w];
        if (k.addr == addr && k.t_ns != 0 && t_ns <= k.t_ns + kKnownNs && k.t_ns <= t_ns + kKnownNs)
            return true;
    }
    return false;
}

void Demodulator::remember(uint32_t addr, uint64_t t_ns)
{
    const size_t set = ((addr * 2654435761u) >> 20) & (kKnownSets - 1);
    Known* ways = &known_[set * 4];
    int victim = 0;
    for (int w = 0; w < 4; ++w) {
        if (ways[w].addr == addr || ways[w].t_ns == 0) {
            victim = w;
            break;
        }
        if (ways[w].t_ns < ways[victim].t_ns)
            victim = w;
    }
    ways[victim] = Known{addr, std::max<uint64_t>(t_ns, 1)};
}

void Demodulator::hold(const Message& m)
{
    size_t slot = kHeldCap, oldest = 0;
    for (size_t i = 0; i < kHeldCap; ++i) {
        Held& h = held_[i];
        if (h.used && h.m.time_ns + kHoldNs < m.time_ns) {
            h.used = false;  // expired unconfirmed: never reported
            ++stats_.expired;
        }
        if (!h.used) {
            if (slot == kHeldCap)
                slot = i;
            continue;
        }
        // The same message seen again at a neighbouring sample phase.
        if (h.m.nbits == m.nbits && std::memcmp(h.m.bytes, m.bytes, static_cast<size_t>(m.nbits / 8)) == 0 &&
            h.m.time_ns + 2000 > m.time_ns && m.time_ns + 2000 > h.m.time_ns)
            return;
        if (h.m.time_ns < held_[oldest].m.time_ns || !held_[oldest].used)
            oldest = i;
    }
    ++stats_.held;
    if (slot == kHeldCap) {  // full: the oldest gives way
        slot = oldest;
        ++stats_.expired;
    }
    held_[slot].m = m;
    held_[slot].used = true;
}

void Demodulator::release(uint32_t addr, uint64_t t_ns, MessageSink& sink)
{
    for (size_t i = 0; i < kHeldCap; ++i) {
        Held& h = held_[i];
        if (!h.used)
            continue;
        if (h.m.time_ns + kHoldNs < t_ns) {
            h.used = false;
            ++stats_.expired;
            continue;
        }
        if (h.m.address != addr)
            continue;
        h.used = false;
        h.m.confirmed = true;
        h.m.late = true;
        ++stats_.released;
        ++stats_.messages;
        // A search after a subtraction may find it again (in time order it
        // lies within the last message length).
        note_recent(h.m);
        sink.on_message(h.m);
    }
}

}  // namespace decoder
}  // namespace vardo
