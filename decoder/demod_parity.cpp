// Parity check and repair of a decision, the soft repair of its weakest
// bits.

#include "demod_internal.h"

namespace vardo {
namespace decoder {

namespace {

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
                bits.repair_low = std::min(bits.repair_low, below);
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
    const float a = median_margin(bits.conf, 112);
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

}  // namespace decoder
}  // namespace vardo
