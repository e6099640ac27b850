// Reporting: message times, duplicates, the address memory and held-back
// messages.

#include "demod_internal.h"

namespace vardo {
namespace decoder {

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
    // or a re-trigger inside the message). A repaired reading there that
    // differs from the reported one in at most 1 bit in 8 is what its
    // subtraction left of it (a transponder sends one reply at a time, and
    // two aircraft's replies share about half their bits): the same reply.
    const uint64_t tol = 4 * static_cast<uint64_t>(spc_);
    const int nbytes = m.nbits / 8;
    for (int i = 0; i < nrecent_; ++i) {
        const Recent& r = recent_[i];
        if (r.nbits != m.nbits || r.sample + tol < m.sample || m.sample + tol < r.sample)
            continue;
        int differ = 0;
        for (int k = 0; k < nbytes; ++k)
            differ += __builtin_popcount(static_cast<unsigned>(r.bytes[k] ^ m.bytes[k]));
        if (differ == 0 || (m.corrected > 0 && 8 * differ <= m.nbits))
            return true;
    }
    return false;
}

// Keeps the message among the last 16 reported ones (duplicate check).
void Demodulator::note_recent(const Message& m)
{
    ++notes_;
    const int slot = nrecent_ < 16 ? nrecent_++ : static_cast<int>(notes_ % 16);
    std::memcpy(recent_[slot].bytes, m.bytes, 14);
    recent_[slot].nbits = m.nbits;
    recent_[slot].sample = m.sample;
    recent_[slot].level = static_cast<float>(spc_) * m.level * (32767.0f / 255.0f);
    recent_[slot].cut = false;
    recent_[slot].checked = false;  // (report() says)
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

// Reports m; an unsure one (an address/parity message) waits for the search
// to pass it before the sink has it (defer()), counted and noted at once
// all the same.
void Demodulator::report(Message& m, MessageSink& sink, bool unsure)
{
    last_time_ns_ = std::max(last_time_ns_, m.time_ns);
    ++stats_.messages;
    if (m.corrected)
        ++stats_.repaired;
    if (m.coherent)
        ++stats_.coherent;
    note_recent(m);
    // A message that is not unsure passed a parity of its own: it may
    // explain an unsure one.
    recent_[last_recent_].checked = !unsure;
    if (unsure)
        defer(m, -1, sink);
    else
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

// Holds m for its address; returns its slot, or -1 when it is held already.
int Demodulator::hold(const Message& m)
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
            return -1;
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
    return static_cast<int>(slot);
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
        // A transponder sends one reply at a time: a held message that
        // overlaps the one naming its address is that reply read wrongly
        // (a DF11 with a wrong bit in its last 7 reads as a code, held
        // for its address, which its right reading then gives).
        const uint64_t span = 1000 * static_cast<uint64_t>(8 + h.m.nbits);
        if (h.m.time_ns < t_ns + span && t_ns < h.m.time_ns + span) {
            ++stats_.expired;
            continue;
        }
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

// An address/parity reading names its address only through its parity, so
// nothing in it tells a reply from a window of other replies' bits: one that
// starts whole bits before a reply (its preamble on another reply's data or
// on noise) reads that reply's preamble and bits as its own from there on,
// one that starts inside a reply on its bit grid reads a stretch of its
// data, and when the memory holds a few thousand addresses one such reading
// in 4000 names one of them. The reply itself often decodes only later
// (once the other reply over it is subtracted), so the reading waits: it is
// judged when no candidate still to come can reach back over it, that is
// three message lengths of search after its end (a search after a
// subtraction goes back one, and may nest twice), and each candidate and
// each search's end settles those due. The wait is counted in stream
// positions, so the order of the sink's messages does not depend on how the
// samples arrive in blocks.
void Demodulator::defer(const Message& m, int held, MessageSink& sink)
{
    if (nunsure_ == unsure_.size())
        settle_first(sink);  // full: the oldest is judged now
    const uint64_t c = static_cast<uint64_t>(spc_);
    const uint64_t reach = 3 * c * static_cast<uint64_t>(kMaxChips + 2);
    unsure_[nunsure_++] = Unsure{m, m.sample + c * static_cast<uint64_t>(16 + 2 * m.nbits) + reach, held};
}

// Judges the unsure messages due at stream position upto, in the order they
// came.
void Demodulator::settle(uint64_t upto, MessageSink& sink)
{
    while (nunsure_ > 0 && unsure_[0].due <= upto)
        settle_first(sink);
}

// Judges the oldest unsure message: dropped when a message that its own
// parity vouches for explains it, else given to the sink (or left held).
void Demodulator::settle_first(MessageSink& sink)
{
    Unsure& u = unsure_[0];
    if (!explained(u.m)) {
        if (u.held < 0)
            sink.on_message(u.m);
    } else if (u.held < 0) {
        --stats_.messages;
        stats_.repaired -= u.m.corrected != 0;
        stats_.coherent -= u.m.coherent;
        ++stats_.explained;
    } else {
        Held& h = held_[static_cast<size_t>(u.held)];
        if (h.used && h.m.time_ns == u.m.time_ns && std::memcmp(h.m.bytes, u.m.bytes, 14) == 0) {
            h.used = false;
            ++stats_.explained;
        }
    }
    std::move(unsure_.begin() + 1, unsure_.begin() + static_cast<long>(nunsure_), unsure_.begin());
    --nunsure_;
}

// Whether a recent message that its own parity vouches for (a DF11 without
// a code, a DF17/18) explains m: it lies a whole number of bits (within two
// samples) from m, and over their overlap m's bits are its bits, or its
// preamble read as bits (pulses in chips 0, 2, 7 and 9: 1, 1, -, 0, 0), but
// for one in six at most (the other reply's pulses flip a few), over at
// least kExplainBits of them. Two replies on the air at a whole-bit offset
// agree there no more than by chance (16 bits within 2 of each other: 1 in
// 500; 24 within 4: 1 in 1300).
bool Demodulator::explained(const Message& m) const
{
    const int64_t bit = 2 * spc_;
    for (int k = 0; k < nrecent_; ++k) {
        const Recent& r = recent_[k];
        if (!r.checked)
            continue;
        const int64_t ds = static_cast<int64_t>(m.sample) - static_cast<int64_t>(r.sample);
        const int64_t shift = (ds >= 0 ? ds + bit / 2 : ds - bit / 2) / bit;
        if (std::llabs(ds - shift * bit) > 2)
            continue;
        // (Bits j = i + shift of the other, i < m.nbits, count from its
        // preamble's first pulse, j = -8, to its end: none when they do
        // not meet, as for most recent messages.)
        if (shift >= r.nbits || shift + m.nbits <= -8)
            continue;
        int n = 0, wrong = 0;
        for (int i = 0; i < m.nbits; ++i) {
            const int j = i + static_cast<int>(shift);
            const int v = get_bit(m.bytes, i);
            if (j >= 0 && j < r.nbits) {
                ++n;
                wrong += v != get_bit(r.bytes, j);
            } else if (j == -8 || j == -7 || j == -5 || j == -4) {
                ++n;
                wrong += v != (j < -6);
            }
        }
        if (n >= kExplainBits && 6 * wrong <= n)
            return true;
    }
    return false;
}

}  // namespace decoder
}  // namespace vardo
