// DF11 all-call replies: which II/SI code a reply's last bits carry, and
// when a coded reply is trusted.

#include "demod_internal.h"

namespace vardo {
namespace decoder {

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
    const double a = median_margin(bits.conf, bits.nbits);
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

}  // namespace decoder
}  // namespace vardo
