// Preamble search: the candidate test over the chip sums, the best sample
// phase, and each candidate's attempts.

#include "demod_internal.h"

namespace vardo {
namespace decoder {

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
    settle(base_ + next_, sink);
}

// Searches positions [k, limit) for preambles and demodulates the
// candidates; returns where it stopped. The outer search (outer) keeps the
// busy window of a message detected again; a search of what a subtraction
// left (not outer) has none.
size_t Demodulator::scan(size_t k, size_t limit, bool outer, MessageSink& sink)
{
    // Silence floor: a pulse mean of 2 counts per sample is no signal.
    const float floor_abs = 8.0f * static_cast<float>(spc_);
    const float t_noise = std::max(noise_ * kPulseOverNoise * thr_ * 4.0f, floor_abs);
    const float rel = kPulseOverQuiet * thr_ * (4.0f / 6.0f);
    while (k < limit) {
        size_t seg_end = limit;
        const float t = threshold_at(k, limit, outer, t_noise, &seg_end);
        if (next_hit(&k, seg_end, t, rel))
            k = take_hit(k, limit, outer, t, rel, sink);
    }
    return k;
}

// The candidate test's threshold on the pulse sum at position k, and the
// end of the positions it holds for (*seg_end, at most limit).
float Demodulator::threshold_at(size_t k, size_t limit, bool outer, float t_noise, size_t* seg_end_out) const
{
    const size_t c = static_cast<size_t>(spc_);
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
    *seg_end_out = seg_end;
    return t;
}

// Moves *k to the first position before seg_end that passes the candidate
// test (pulse sum over t and over rel times the quiet sum): true there,
// false with *k at or past seg_end when none does.
bool Demodulator::next_hit(size_t* k_io, size_t seg_end, float t, float rel) const
{
    const size_t c = static_cast<size_t>(spc_);
    const float* m = mg_.data();
    size_t k = *k_io;
#if defined(__SSE2__)
    // Most of the stream is noise below the threshold: test four
    // positions per step (eight with AVX2, sixteen with AVX-512),
    // the quick test first, the exact one where it passes; the test
    // one at a time below then finds the position (see
    // skip_quiet_avx2).
    // (Where the sixteen or eight at a time found the position, the
    // narrower steps have nothing left to do: the test one at a time
    // passes there.)
    // (The sixteen at a time test the last positions too.)
#if VARDO_DEMOD_AVX512
    if (avx512_) {
        bool found = false;
        *k_io = skip_quiet_avx512(m, c, t, rel, k, seg_end, &found);
        return found;
    }
#endif
    size_t steps_end = seg_end;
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
    *k_io = k;
    return hit;
}

// A candidate test passed at k: the best sample phase of the preamble
// there, demodulated unless a stronger alignment follows; returns where
// the search goes on.
size_t Demodulator::take_hit(size_t k, size_t limit, bool outer, float t, float rel, MessageSink& sink)
{
    const size_t c = static_cast<size_t>(spc_);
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
    return best + c;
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

}  // namespace decoder
}  // namespace vardo
