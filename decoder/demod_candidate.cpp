// The rules a candidate's decision must pass to be reported, and the
// look under a failed one.

#include "demod_internal.h"

namespace vardo {
namespace decoder {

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

// A candidate's decisions: the first pass's, the second pass's two
// coherent ones, the soft repair's and the clean-carrier one of a DF11,
// and the one taken (win, decided at window start xw) with its message.
struct Demodulator::Reading {
    Bits b1, b2, b3, b4, b5, settled;
    Message m;
    const Bits* win = nullptr;
    double x = 0, xw = 0, x2 = 0;
    bool forced = false;      // all bits decided although the first ones read as no message
    bool ic_nonzero = false;  // a DF11 read with an II/SI code (or its code repaired)
};

Demodulator::Outcome Demodulator::try_candidate(size_t n, double frac, size_t* end, float* pulse_level,
                                                MessageSink& sink, Bits* failed, double* failed_x, Pass pass)
{
    // The outer search has come this far: no candidate from here on reaches
    // back over the address/parity messages due here.
    if (depth_ == 0 && !in_tentative_)
        settle(base_ + n, sink);
    Reading r;
    r.x = static_cast<double>(n) + frac;
    if (!read_candidate(n, pass, r, failed, failed_x)) {
        keep_for_look(r, failed, failed_x);
        return kFailed;
    }
    failed->df = r.m.df;  // the format of a reading the rules below refuse
    if (refused(n, pass, r, failed, failed_x))
        return kFailed;
    return deliver(n, r, end, pulse_level, sink);
}

// Of a candidate no decision of which passed the parity, the clearer of its
// first two decisions, for a look under it.
void Demodulator::keep_for_look(const Reading& r, Bits* failed, double* failed_x) const
{
    const bool second = r.b2.nbits > 0 && r.b2.quality > r.b1.quality;
    const Bits& chosen = second ? r.b2 : r.b1;
    // (A decision of no bits is looked under by nobody: not copied.)
    if (chosen.nbits > 0)
        *failed = chosen;
    else
        failed->nbits = 0;
    *failed_x = second ? r.x2 : r.x;
    failed->forced = r.forced;
}

// The second pass of a first-pass decision b1 at window start x: the window
// start its edges give (*x2), the coherent decisions with b1's on chips as
// the reference (b2) and, where accept() refuses those and they have bits,
// once more with b2's as the reference (b3): fewer wrong on chips in the
// phase and carrier estimates. True when accept() took b2 or b3.
template <class Accept>
bool Demodulator::second_pass(double x, const Bits& b1, Bits& b2, Bits& b3, double* x2, Accept&& accept) const
{
    *x2 = x + std::clamp(measure_edges(x, b1), -1.5, 1.5);
    WindowChips z;  // the same window start x2 for both
    decide_coherent(*x2, b1, b2, z);
    if (accept(b2))
        return true;
    if (b2.nbits == 0)
        return false;
    decide_coherent(*x2, b2, b3, z);
    return accept(b3);
}

// Decides a candidate's bits until a decision passes the parity (r.win):
// the first pass, then where it deserves one the second pass, the soft
// repair and, for a DF11, the clean bits' carrier. False when none does.
bool Demodulator::read_candidate(size_t n, Pass pass, Reading& r, Bits* failed, double* failed_x)
{
    const double x = r.x;
    decide(x, r.b1);
    r.forced = r.b1.nbits == 0 && pass != kPlain;
    if (r.forced)
        decide_all(x, r.b1);
    r.xw = x;
    r.x2 = x;
    // A 112-bit address/parity format whose address is not known yet is, at
    // low SNR, more often a squitter with a wrong format bit (DF16 and DF21
    // are one bit from DF17): the passes after it decide it again, and the
    // last such reading is taken only when none of them gives another
    // message.
    Bits* unknown_ap = nullptr;
    double x_ap = x;
    auto accept = [&](Bits& b, double at) {
        if (!check(b, r.m))
            return false;
        if (ap_format(b.df) && b.nbits == 112 && !known(r.m.address, last_time_ns_)) {
            unknown_ap = &b;  // the last (coherent) reading is the better
            x_ap = at;
            return false;
        }
        r.win = &b;
        r.xw = at;
        return true;
    };
    // A second look (kCoherentOnly) starts from the coherent decision.
    const bool first = pass != kCoherentOnly && accept(r.b1, x);
    if (!first && (worth_retry(r.b1) || (pass != kPlain && r.b1.nbits > 0))) {
        ++stats_.retries;
        second_pass(x, r.b1, r.b2, r.b3, &r.x2, [&](Bits& b) { return accept(b, r.x2); });
        // Still no squitter: the weak bits of the last coherent decision of
        // 112 bits, tried in combinations against its parity, where no other
        // transmission is near.
        const Bits& last = r.b3.nbits == 112 ? r.b3 : r.b2;
        if (r.win == nullptr && last.nbits == 112 && !in_tentative_ &&
            !touches_cut(base_ + n, base_ + n + static_cast<size_t>(spc_) * (16 + 2 * 112))) {
            r.b4 = last;
            const uint64_t trials = stats_.trials;
            const int flips = soft_repair(r.b4, &stats_.trials);
            stats_.soft_tries += stats_.trials != trials;
            if (flips > 0 && interfered(r.x2, r.b4, 0.3f, 3.5f) == 0)
                accept(r.b4, r.x2);
        }
    }
    if (unknown_ap == nullptr && reclean(r.win, r.m, r.b1, r.b2, r.b3))
        read_clean_carrier(pass, r, failed, failed_x);
    if (r.win == nullptr && unknown_ap != nullptr) {
        check(*unknown_ap, r.m);  // m again (an address/parity check flips nothing)
        r.win = unknown_ap;
        r.xw = x_ap;
    }
    return r.win != nullptr;
}

// A DF11 whose decisions fail its parity, or read as a code or with a
// repaired bit, has most often another reply's pulses (or what a
// subtraction left of them) on some of its chips: decided once more
// against the carrier of the bits they leave alone, and taken when that
// reads with code 0 and no repair (parity alone then vouches for it, as
// for any clean DF11).
void Demodulator::read_clean_carrier(Pass pass, Reading& r, Bits* failed, double* failed_x)
{
    const Bits& prev = r.win != nullptr ? *r.win : r.b3.nbits == 56 ? r.b3 : r.b2.nbits == 56 ? r.b2 : r.b1;
    const double xc = prev.coherent ? r.x2 : r.x + std::clamp(measure_edges(r.x, prev), -1.5, 1.5);
    Message m5;
    if (!decide_clean_carrier(xc, prev, r.b5) || !check(r.b5, m5) || m5.df != 11 || m5.corrected != 0 ||
        m5.ic != 0)
        return;
    // Should the rules refuse it, what is looked under is what it replaced.
    if (r.win == nullptr) {
        keep_for_look(r, failed, failed_x);
    } else if (pass != kPlain && r.m.ic != 0 && covered(r.xw, *r.win) >= kCovered) {
        *failed = *r.win;
        *failed_x = r.xw;
        failed->covered = true;
    }
    r.m = m5;
    r.win = &r.b5;
    r.xw = xc;
}

// The rules of a decision that passed the parity, before its format's
// own: where the reading may be another transmission's doing or noise
// that a repair made pass. True when it is refused (a decision kept for a
// look under it in *failed).
bool Demodulator::refused(size_t n, Pass pass, Reading& r, Bits* failed, double* failed_x)
{
    Message& m = r.m;
    const Bits* win = r.win;
    const double xw = r.xw;
    const bool forced = r.forced;
    const Bits& b1 = r.b1;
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
        return true;
    // Most address/parity readings are noise that fails the plain rules at
    // the end (one from a decision only a contested candidate is given,
    // under a look, or less clear than kApQuality): those first, before the
    // look for other pulses in the empty chips. Every rule from here to
    // finish() only tests and ends the candidate alike, so which one ends
    // it first changes nothing.
    if (ap_format(m.df) && (in_tentative_ || second_look || win->quality < kApQuality))
        return true;
    // Where a message was subtracted or taken out on trial, the signal is
    // searched again and again, and what remains of the other message has
    // ghost pulses: a 2-bit repair (one random decode in 2^24 / 78 passes)
    // is taken there only from a clear decision.
    const size_t span = static_cast<size_t>(spc_) * static_cast<size_t>(16 + 2 * m.nbits);
    const bool residue = in_tentative_ || touches_cut(base_ + n, base_ + n + span);
    if (m.corrected > 0 && residue && win->quality < kResidueRepairQuality)
        return true;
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
        return true;
    // A Comm-B or surveillance reply of 112 bits that is an extended
    // squitter with a wrong bit in its format field (DF16/21 are one bit
    // from DF17/18, DF20 two) and at most three wrong bits in all: the
    // squitter is by far the likelier, and its parity then names an address
    // of the recent traffic (the squitter's own) far more often than noise.
    if (ap_format(m.df) && m.nbits == 112 && misread_squitter(win->b))
        return true;
    // Two bit errors are noise only when the message is steady throughout;
    // a message that another one overlaps loses its margins where the
    // other one is, and there three or more bits may be wrong.
    if (m.corrected >= 2 && !steady(*win))
        return true;
    if (m.corrected == 2 && win->soft == 0 && collided_repair(xw, *win)) {
        keep_repaired(*win, xw, forced, failed, failed_x);
        return true;
    }
    return refused_address(n, r, residue, second_look, failed, failed_x);
}

// The rules of the formats that name their address through the parity
// (and of DF11 with an II/SI code): the code settled, then the address
// and the empty chips judged. True when refused.
bool Demodulator::refused_address(size_t n, Reading& r, bool residue, bool second_look, Bits* failed,
                                  double* failed_x)
{
    Message& m = r.m;
    const Bits*& win = r.win;
    const double xw = r.xw;
    const bool forced = r.forced;
    const size_t span = static_cast<size_t>(spc_) * static_cast<size_t>(16 + 2 * m.nbits);
    // A DF11's code: the most probable reading of its last 7 bits (as likely
    // a code in use with a wrong bit as what was decided gives none). One
    // read as a code, or whose code that changed, is judged like the
    // address/parity formats.
    const int corrected = m.corrected;
    if (m.df == 11) {
        r.settled = *win;
        win = &r.settled;
        if (!settle_ic(xw, &r.settled, m))
            return true;
    }
    r.ic_nonzero = m.df == 11 && (m.ic != 0 || m.corrected != corrected);
    if (m.df == 11 && !r.ic_nonzero && !trusted_ic_zero(xw, *win, last_time_ns_))
        return true;  // as likely a reply with a code in use and a wrong bit
    const bool needs_address = ap_format(m.df) || r.ic_nonzero;
    // Where another transmission shows in the empty chips, a 2-bit repair
    // and an address/parity format are not trusted: their errors need not
    // be noise's, and a decode that starts inside another message reads
    // its bits shifted (it decodes cleanly once that one is subtracted).
    const bool near = residue || overlaps_recent(base_ + n, base_ + n + span);
    // (The repaired bits' own empty chips may hold what made them wrong.)
    if (m.corrected >= 2 && interfered(xw, *win, 0.3f, 3.5f) > 2) {
        keep_repaired(*win, xw, forced, failed, failed_x);
        return true;
    }
    if (needs_address && residue && win->quality < kHoldQuality)
        return true;
    // Nor is one held there for an address not heard yet: what a
    // subtraction leaves decodes as random bits now and then, and over
    // 168 000 overlapping pairs one such DF20 named an address heard later.
    if (needs_address && residue && !known(m.address, last_time_ns_))
        return true;
    // Under a message taken out on trial, and from decisions only a
    // contested candidate is given, only parity-checked formats count.
    if (needs_address && (in_tentative_ || second_look))
        return true;
    if (needs_address && (win->quality < kApQuality || !steady(*win)))
        return true;
    if (needs_address && win->quality < kHoldQuality && !known(m.address, last_time_ns_) &&
        !(m.df == 11 && faint_ic(xw, *win)))
        return true;  // noise shaped like an address/parity format
    // (The look at the empty chips last: most address/parity readings are
    // noise, which the tests above turn away for less.)
    if (needs_address) {
        static constexpr float kOfPulse[2] = {0.3f, 0.5f}, kOverNoise[2] = {3.5f, 4.0f};
        int pulses[2];
        interfered(xw, *win, kOfPulse, kOverNoise, 2, pulses);
        if (near && pulses[0] > 0)
            return true;
        if (pulses[1] > 0)
            return true;  // a pulse half as strong as its own: read inside another message
        if (preamble_inside(n, *win) || reply_inside(xw, *win))
            return true;
    }
    return false;
}

// Ends a candidate that passed every rule of its decision: its level and
// times, the II/SI code's own rule, then reported, held for its address
// or dropped as a duplicate, and taken out of the samples where another
// transmission may lie under it.
Demodulator::Outcome Demodulator::deliver(size_t n, Reading& r, size_t* end, float* pulse_level,
                                          MessageSink& sink)
{
    Message& m = r.m;
    const Bits* win = r.win;
    const double xw = r.xw;
    const bool ic_nonzero = r.ic_nonzero;
    const bool needs_address = ap_format(m.df) || ic_nonzero;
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
            const int slot = hold(m);
            if (slot >= 0)
                defer(m, slot, sink);
            return kHeld;
        }
        m.confirmed = true;
    } else {
        m.confirmed = known(m.address, m.time_ns);
    }
    report(m, sink, needs_address);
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

// Whether a reply's preamble, its pulses as strong as the reading's own,
// starts inside an address/parity reading at n, on its bit grid. A reading
// that starts whole bits before a reply (its preamble on the other reply's
// data, or on noise) has that reply's bits for its own from there on: its
// empty chips are clean, and its parity names a random address, one the
// memory holds once in 4000 readings when it is full (4096 addresses). The
// reply's preamble shows it: its chips 3 to 6, four in a row, under half its
// pulses and under half the reading's level, where a reading actually on
// the air has at least one of its own pulses.
bool Demodulator::preamble_inside(size_t n, const Bits& bits) const
{
    const size_t c = static_cast<size_t>(spc_);
    const float* m = mg_.data() + n;
    float sum = 0;
    for (int i = 0; i < bits.nbits; ++i)
        sum += m[static_cast<size_t>(17 + 2 * i - get_bit(bits.b, i)) * c];
    const float level = sum / static_cast<float>(bits.nbits);
    // Below about 15 dB noise alone takes a pulse of a reading under half its
    // level now and then, and a reply's own pulses can pass for a preamble.
    if (level < kInsideOverNoise * noise_)
        return false;
    // On the reading's bit grid (a sample either side), from its second bit
    // time on; the preamble's last pulse inside the reading.
    const size_t bit = 2 * c, end = static_cast<size_t>(16 + 2 * bits.nbits - 9) * c;
    for (size_t k = bit - 1; k + 1 < end; ++k) {
        if ((k + 1) % bit > 2)
            continue;
        const float* mk = m + k;
        const float p[4] = {mk[0], mk[2 * c], mk[7 * c], mk[9 * c]};
        if (*std::min_element(p, p + 4) < 0.7f * level)
            continue;
        const float mean = 0.25f * (p[0] + p[1] + p[2] + p[3]);
        const float quiet = std::min(0.5f * mean, 0.5f * level);
        if (std::max({mk[3 * c], mk[4 * c], mk[5 * c], mk[6 * c]}) < quiet)
            return true;
    }
    return false;
}

// Whether a reply that its own parity vouches for (a DF11 with code 0, a
// DF17/18, no bit repaired) decodes a whole number of bits into an
// address/parity reading at x: the reading started before that reply and
// reads its preamble and bits as its own (the other reply's pulses may fill
// the quiet chips of its preamble, so preamble_inside() misses it). Taken,
// the reading would hide the reply (inside a message of its own level no
// preamble is tried, and its subtraction takes the reply's pulses with it);
// refused, the reply's own candidate decodes it. Tried where the reading's
// bits there are a DF11/17/18 format field and, as far as they go, read the
// reply's preamble (pulses in chips 0, 2, 7 and 9: bits 1, 1, -, 0, 0).
bool Demodulator::reply_inside(double x, const Bits& bits) const
{
    const uint8_t* b = bits.b;
    const float level = on_level(x, bits);
    for (int s = 1; s + 5 <= bits.nbits; ++s) {
        int df = 0;
        for (int i = 0; i < 5; ++i)
            df = 2 * df + get_bit(b, s + i);
        if (df != 11 && df != 17 && df != 18)
            continue;
        const bool preamble = (s < 8 || get_bit(b, s - 8)) && (s < 7 || get_bit(b, s - 7)) &&
            (s < 5 || !get_bit(b, s - 5)) && (s < 4 || !get_bit(b, s - 4));
        if (preamble && !quiet_past(x, bits.nbits, s, df >= 16 ? 112 : 56, level) &&
            clean_reply_at(x + static_cast<double>(2 * spc_ * s)))
            return true;
    }
    return false;
}

// The mean |chip sum| of the on chips of a reading at x (preamble and bits).
float Demodulator::on_level(double x, const Bits& bits) const
{
    const double c = spc_;
    const float* m = mg_.data();
    float sum = 0;
    for (const int j : {0, 2, 7, 9})
        sum += m[static_cast<size_t>(x + j * c + 0.5)];
    for (int i = 0; i < bits.nbits; ++i)
        sum += m[static_cast<size_t>(x + (17 + 2 * i - get_bit(bits.b, i)) * c + 0.5)];
    return sum / static_cast<float>(4 + bits.nbits);
}

// Whether a reply of nh bits whose preamble starts s bits into a reading
// of nr bits at x (pulse level `level`) would have its bits past the
// reading's end, 8 or more of them, on the quiet: a bit holds a pulse in
// one of its chips, so where the louder chip of each stays under half the
// reading's level on average nothing of that reply's length is on the air
// (noise alone gives about a quarter of it at 12 dB), and its trial decode
// is spared.
bool Demodulator::quiet_past(double x, int nr, int s, int nh, float level) const
{
    const double c = spc_;
    const float* m = mg_.data();
    const int first = std::max(0, nr - s);  // the reply's first bit past the reading's end
    if (nh - first < 8)
        return false;
    float sum = 0;
    for (int i = first; i < nh; ++i) {
        const double at = x + (2 * s + 16 + 2 * i) * c + 0.5;
        sum += std::max(m[static_cast<size_t>(at)], m[static_cast<size_t>(at + c)]);
    }
    return sum < 0.5f * level * static_cast<float>(nh - first);
}

// Whether the first pass or the coherent decisions after it (as a candidate
// gets them) read a reply at x that parity alone vouches for.
bool Demodulator::clean_reply_at(double x) const
{
    auto clean = [this](Bits& b) {
        Message m;
        return check(b, m) && m.corrected == 0 && m.ic == 0 && (m.df == 11 || m.df == 17 || m.df == 18);
    };
    Bits b1, b2, b3;
    decide(x, b1);
    if (clean(b1))
        return true;
    double x2;
    return worth_retry(b1) && second_pass(x, b1, b2, b3, &x2, clean);
}

// Whether a 2-bit repair (check()) is as likely a random codeword: over
// about 9 dB a margin under half the median is most often a bit another
// reply's pulses collide with (noise alone leaves kCollidedBits of them only
// at 6-7 dB), and such a bit is about as often wrong as right. Where that
// many lie outside the format field and kCollidedRank of them are weaker
// than both bits the parity names, those weaker bits hold more errors than
// the two the repair claims: the decision has many wrong bits (4 to 8 in
// the overlapping pairs' traces), and a 2-bit repair among the 12 weakest
// then gives some squitter's parity once in about 250 000 such decisions,
// with a wrong address or the other reply's data.
bool Demodulator::collided_repair(double x, const Bits& bits) const
{
    if (bits.repair_low < kCollidedRank || on_level(x, bits) < kCollidedOverNoise * noise_)
        return false;
    const float half = 0.5f * median_margin(bits.conf, bits.nbits);
    int weak = 0;
    for (int i = 5; i < bits.nbits; ++i)
        weak += bits.conf[i] < half;
    return weak >= kCollidedBits;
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

}  // namespace decoder
}  // namespace vardo
