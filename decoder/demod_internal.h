// What the demodulator's files share: its thresholds and limits, the bit
// and chip helpers, the per-sample kernels of each instruction path and
// the records of one demodulation attempt. Not installed: only the
// demodulator's own files include it.
#pragma once

#include "demod.h"
#include "modes_crc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
namespace detail {

inline constexpr size_t kBatch = 16384;               // samples appended between compactions
inline constexpr size_t kHistory = 32;                // samples kept before the search position
inline constexpr uint64_t kGapNs = 1000;              // a block more than 1 us off ends the stream
inline constexpr uint64_t kKnownNs = 60000000000ull;  // address memory: 60 s
inline constexpr uint64_t kHoldNs = 10000000000ull;   // held-back messages: 10 s
inline constexpr size_t kHeldCap = 256;
// Address/parity messages waiting for the search to pass them (Unsure):
// one 112-bit message and three message lengths of search (about 1 ms)
// hold a handful at most even in dense traffic.
inline constexpr size_t kUnsureCap = 32;
inline constexpr int kExplainBits = 16;
inline constexpr size_t kKnownSets = 1024;  // x4 ways
inline constexpr int kMaxChips = 16 + 224;  // preamble + 112 bits
inline constexpr double kPi = 3.14159265358979323846;

// Detection, for threshold scale 1.0. On noise alone |chip sum| is Rayleigh
// distributed; the mean of the four pulse chips exceeds kPulseOverNoise
// times its mean at about one position in 3000, which keeps the candidate
// rate far below what the demodulator can afford, while a preamble at 6 dB
// (chip magnitude about 2.5 x the noise mean) still passes. The quiet chips
// must stay below the pulses by kPulseOverQuiet.
inline constexpr float kPulseOverNoise = 1.8f;
inline constexpr float kPulseOverQuiet = 1.6f;
// Inside a reported message only a preamble this much stronger (amplitude,
// 6 dB) than the message's own pulses is tried: a stronger transmission
// that starts on top of a weaker one.
inline constexpr float kRetrigger = 2.0f;
// Searches of what a subtraction left may nest this deep (a third message
// under two others is rare, and each level costs a search of 120 us).
inline constexpr int kMaxDepth = 2;
// A failed candidate is looked under (tentative()) when its decision is
// this clear (a message at 10 dB alone reaches 0.7, noise 0.3, a message
// another one 3 dB weaker overlaps about 0.55) and its pulses stand this
// far over the noise mean of |chip sum| (5.6 x: about 15 dB). Under a
// weaker one the other reply, 3 dB weaker still, would sit at the edge of
// what decodes at all, and a look costs about 70 us.
inline constexpr float kTentativeQuality = 0.45f;
inline constexpr float kTentativeOverNoise = 5.6f;
inline constexpr float kResidueRepairQuality = 0.5f;
// A DF11 bit the reply under it leaves alone (decide_clean_carrier): its off
// chip under kCleanOff of the median on-chip level, its on chip within
// kCleanLevel of it; at least kCleanBits of them for a carrier.
inline constexpr float kCleanOff = 0.3f;
inline constexpr float kCleanLevel = 0.2f;
inline constexpr int kCleanBits = 12;
// Its carrier step searched in steps of kCleanCoarse, then kCleanFine rad.
inline constexpr double kCleanCoarse = 0.01;
inline constexpr double kCleanFine = 0.001;
// What a subtraction leaves of a message (edges the model does not follow,
// phase wander) stays below this fraction of its pulse level (-14 dB); a
// transmission under it that is weaker still is not searched for.
inline constexpr float kResidue = 0.2f;
inline constexpr float kShared = 0.2f;
inline constexpr float kSharedOverNoise = 3.2f;
inline constexpr float kSpill = 0.02f;
// A candidate gives way to an alignment up to 9 chips later whose preamble
// score is this much higher (4.9 dB): see search().
inline constexpr float kStronger = 1.75f;
// Positions whose preamble scores one vector pass gives scan() (the c + 2
// sample phases of a hit and a neighbour either side; more at rates above
// 120 MS/s are scored one at a time).
inline constexpr size_t kScoreSpan = 64;
// A candidate whose preamble pulses stand this far above the noise mean of
// |chip sum| (a reply of about 9 dB SNR; |chip sum| of noise is Rayleigh,
// its mean 0.886 sqrt(c) sigma against c A for a pulse) is a reply: when
// its first pass sees no message there, another one's pulses spoiled it.
inline constexpr float kContestedOverNoise = 8.0f;
// Not where an alignment up to 9 chips later scores 1.5 x higher: the
// candidates a message's own pulses make 2, 7 and 9 chips before its
// preamble (two of the four pulses line up) score about half of it.
inline constexpr float kAheadMargin = 1.5f;
// Nor where the preamble's quiet chips hold on average more than half its
// pulse level: inside a message of its own level, half of them carry that
// message's pulses, a reply 3 dB weaker under a preamble fills them to
// about a third. (Each contested candidate costs a full coherent pass; in
// the dense 200-aircraft scene this keeps most of the message-made ones
// out.)
inline constexpr float kQuietOfLevel = 0.5f;
// Mean power of a message's empty chips over that of its pulses above which
// another transmission covers it (a reply 3 dB weaker puts about 0.25 there,
// band limiting about 0.01; one lone pulse of another a few thousandths).
inline constexpr float kCovered = 0.05f;
// Pulse level (over the noise mean of |chip sum|) from which a reply's
// preamble inside an address/parity reading is looked for: 15 dB.
inline constexpr float kInsideOverNoise = 6.0f;

// Repair is allowed only among the least confident bits: an error sits
// where the two chips of a bit were nearly equal, and restricting the
// search there cuts the chance that noise passes a repaired parity check
// by the ratio of patterns (C(112,2) = 6216 against C(12,2) = 66).
inline constexpr int kWeak112 = 12;
inline constexpr int kWeak56 = 8;
// Under interference, a 1-bit repair only among this many least confident bits.
inline constexpr int kWeakInterfered = 4;
// A 2-bit repair of a decision whose pulses stand kCollidedOverNoise over the
// noise mean of |chip sum| (about 9 dB) is refused where kCollidedBits of its
// bits have margins under half the median and kCollidedRank of those lie
// below both repaired bits (collided_repair()).
inline constexpr float kCollidedOverNoise = 3.2f;
inline constexpr int kCollidedBits = 23;
inline constexpr int kCollidedRank = 5;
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
inline constexpr int kSoftBits = 16;
inline constexpr int kSoftFlips = 4;
inline constexpr float kSoftCost = 8.0f;
inline constexpr float kSoftMinMargin = 1.4f;
inline constexpr float kSoftMaxMargin = 2.8f;
inline constexpr int kSoftTrials = 512;

// Bit clarity, mean |chip1 - chip2| / (chip1 + chip2): about 0.3 on noise,
// 0.7 for a message at 10 dB. The second pass runs only above kRetryQuality
// (it costs a few microseconds), an address/parity message whose address is
// not known yet is held back only above kHoldQuality.
inline constexpr float kRetryQuality = 0.38f;
inline constexpr float kAbortQuality = 0.32f;
inline constexpr float kHoldQuality = 0.6f;
// Any address/parity message (and DF11 with II/SI code) needs at least this
// clarity, known address or not: noise decodes sit at 0.29 +- 0.04, a
// message at 7 dB at about 0.48.
inline constexpr float kApQuality = 0.4f;
// Half width, in bits, of the window of on chips that gives the carrier
// phase reference of a bit in the second pass (25 chips: the reference is
// 14 dB above a single chip, and a transmitter's phase wander over 25 us
// stays small).
inline constexpr int kPhaseWindow = 12;
// DF11 II/SI codes (best_ic, code_weights): the odds of all other readings
// of the last 7 bits against the one taken, at most; how common a code this
// aircraft answered with is against code 0; what a code not seen in the
// last kIcMemoryS seconds weighs (code 0 starts at 1); the least weight a
// code has when a reading is counted (learn_ic); how far the margins of
// phase-referenced decisions are trusted (measured on the scene model from
// 5 to 9 dB: their bits are wrong about as often as 0.6 x the margin's log
// odds says, those of magnitude decisions as the full log odds: errors of
// the phase reference come in runs, noise's do not).
inline constexpr double kIcOdds = 2e-3;
inline constexpr double kIcInUse = 0.3;
inline constexpr double kIcUnseen = 1e-3;
inline constexpr double kIcLearnFloor = 0.05;
inline constexpr double kIcMemoryS = 60.0;
inline constexpr double kIcCoherentTrust = 0.6;
// A code at least this common against code 0 is tried with one wrong bit
// elsewhere (coded_error).
inline constexpr double kIcRepairWeight = 0.1;
// The quiet the empty chips of those bits and the 8 us after keep
// (quiet_tail).
inline constexpr float kIcQuietOverNoise = 3.5f;
inline constexpr float kIcOffOverNoise = 1.6f;

inline bool ap_format(int df)
{
    return df == 0 || df == 4 || df == 5 || df == 16 || df == 20 || df == 21;
}
inline bool wanted_format(int df)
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

// The median of a decision's n <= 112 bit margins (element n / 2 in
// ascending order): the message's margin, since most of its bits are right.
inline float median_margin(const float* conf, int n)
{
    float v[112];
    std::copy(conf, conf + n, v);
    std::nth_element(v, v + n / 2, v + n);
    return v[n / 2];
}

// The 4-bit numbers with their bits in reverse order (a packed compare's
// lanes 0..3 to bits first-highest).
inline constexpr uint8_t kReversed4[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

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
inline bool misread_squitter(const uint8_t* b)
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
inline constexpr ChipPatterns kChipPatterns{};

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
template <class T> inline void on_off_sums(const T* v, const uint8_t* b, int nbits, T* on_sum, T* off_sum)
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

// The phasors exp(j w i), i = 0, 1, 2, ..., in double (a subtraction's
// samples, a coherent pass's chips): four chains of complex products side
// by side, i + 4 from i by one step of exp(j 4w) (the first four, and that
// step, by steps of exp(j w)). One chain through all of a message's 1 450
// samples was a dependent product per sample (about 2 ns each); four take a
// quarter of that, and are as accurate. Phasors4(cos w, sin w).
struct Phasors4 {
    double r[4], m[4];  // of samples i .. i + 3
    double r4, m4;      // exp(j 4w)

    Phasors4(double cw, double sw)
    {
        double a = 1.0, b = 0.0;
        for (int k = 0; k < 4; ++k) {
            r[k] = a;
            m[k] = b;
            const double na = a * cw - b * sw;
            b = a * sw + b * cw;
            a = na;
        }
        r4 = a;
        m4 = b;
    }
    // On to samples i + 4 .. i + 7.
    void advance()
    {
        for (int k = 0; k < 4; ++k) {
            const double nr = r[k] * r4 - m[k] * m4;
            m[k] = r[k] * m4 + m[k] * r4;
            r[k] = nr;
        }
    }
};

#if defined(__SSE2__)
// The four chains of a Phasors4 in two pairs of lanes, (r01, m01) and
// (r23, m23): on by one step.
inline void advance2(__m128d& r, __m128d& m, __m128d r4, __m128d m4)
{
    const __m128d nr = _mm_sub_pd(_mm_mul_pd(r, r4), _mm_mul_pd(m, m4));
    m = _mm_add_pd(_mm_mul_pd(r, m4), _mm_mul_pd(m, r4));
    r = nr;
}
#endif

// The per-sample kernels (demod_kernels.cpp). The AVX2 and AVX-512 ones
// run only where best_isa() found the processor has them; each returns
// how far it got and leaves the rest to the SSE2 loop of its caller.
#if VARDO_DEMOD_AVX2
__attribute__((target("avx2"))) size_t convert_avx2(const int16_t* iq, float* di, float* dq, size_t n);
__attribute__((target("avx2"))) size_t chip_sums6_avx2(const float* zi, const float* zq, float* ci, float* cq,
                                                       float* mg, size_t k, size_t to);
__attribute__((target("avx2"))) size_t skip_quiet_avx2(const float* m, size_t c, float t, float rel, size_t k,
                                                       size_t end, bool* found);
__attribute__((target("avx2"))) size_t powers_avx2(const float* zi, const float* zq, float* p, size_t n);
__attribute__((target("avx2"))) bool stronger_avx2(const float* m, size_t c, float s, float t, float rel,
                                                   size_t* j, size_t end);
__attribute__((target("avx2"))) void scores_avx2(const float* m, size_t c, size_t k, int n, float* s);
#endif
#if VARDO_DEMOD_AVX512
__attribute__((target("avx512f"))) size_t chip_sums6_avx512(const float* zi, const float* zq, float* ci,
                                                            float* cq, float* mg, size_t k, size_t to);
__attribute__((target("avx512f"))) __m128 chip_sums6_fold_avx512(const float* zi, const float* zq, float* ci,
                                                                 float* cq, float* mg, size_t k, size_t to,
                                                                 unsigned o, __m128 sums);
__attribute__((target("avx512f"))) __m128 chip_sums6_block_avx512(const float* zi, const float* zq, float* ci,
                                                                  float* cq, float* mg, size_t k, size_t to,
                                                                  unsigned o, __m128 sums, unsigned last,
                                                                  __m128* next);
__attribute__((target("avx512f"))) size_t skip_quiet_avx512(const float* m, size_t c, float t, float rel,
                                                            size_t k, size_t end, bool* found);
#endif
void scores_sse2(const float* m, size_t c, size_t k, int n, float* s);
void chip_magnitudes(const float* re, const float* im, int n, float* mag);

}  // namespace detail

using namespace detail;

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
    int repair_low = 112;   // confidence rank of the weakest repaired bit (check())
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
        repair_low = 112;
        forced = false;
        covered = false;
        repaired = false;
        soft = 0;
    }
};

// The complex chip sums of one window start, computed once for the
// decisions that share it.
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

}  // namespace decoder
}  // namespace vardo
