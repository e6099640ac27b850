// The demodulator's construction and its input: samples converted into the
// buffer, chip sums, the noise estimate, and the search started as samples
// arrive.

#include "demod_internal.h"

namespace vardo {
namespace decoder {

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
    unsure_.assign(kUnsureCap, Unsure{Message{}, 0, -1});
    pending_.assign(cap_ / 512 + 2, Pending{0, 0.0f});
    next_ = kHistory;
    fill_ = kHistory;  // a zero history before the first sample
    done_ = 0;
    base_ = 0;
    acc_pos_ = kHistory;
}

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
    // A message is timed from the newest block start (anchor) at or before
    // it, of the last kAnchors. The positions the last block left to this
    // one's search (advance()) lie before this block's start, so its anchor
    // is not theirs, but pushing it drops the oldest one. Their search is
    // left to advance() only where neither matters: this block shorter than
    // a message's reach (advance() then searches none of its positions), and
    // the oldest anchor kept a search's whole reach (a look under a
    // candidate and two searches after subtractions, each a message length
    // back) before where they end. The anchor is then pushed after that
    // search; otherwise they are searched now, before it.
    const Anchor now{base_ + fill_, time_ns};
    withheld_ = !searched_all_ && n > 0 && n + kHistory <= lookahead_ && nanchors_ == kAnchors &&
        anchors_[1].index + 3 * lookahead_ + kHistory <= base_ + done_ - 2 * lookahead_;
    if (withheld_) {
        next_anchor_ = now;
    } else {
        search_all(sink);
        push_anchor(now);
    }
    stats_.samples += n;
    // De-interleave and convert straight into the sample planes (int16 held
    // exactly as float). The caller's samples are read once and are seldom
    // in cache: each step asks for the line 4 KB ahead (a prefetch never
    // faults, past the end included), since waiting for memory was a fifth
    // of the time per sample on noise.
    while (n > 0) {
        if (fill_ == cap_)
            compact(sink);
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
        if (update_noise) {
            compute_and_fold(done_, to);
        } else {
            compute(done_, to);
        }
        done_ = to;
    }
    for (size_t i = 0; i < npending_; ++i) {
        if (pending_[i].end > 2 * lookahead_)
            search(pending_[i].end - 2 * lookahead_, sink);
        publish_noise(pending_[i].mean);
    }
    // Where a block ended, the positions after it wait for the next block's
    // end (their noise mean is that of now, as nothing enters it before
    // then): one search per block instead of two, each about as costly to
    // start and finish as to run 100 positions on noise. At a stream's end,
    // and before the buffer drops its front (what it keeps depends on how
    // far the search got), they are searched at once; in a call that ends
    // no block, with its own positions.
    const bool block_ended = npending_ > 0;
    npending_ = 0;
    searched_all_ = done_ <= 2 * lookahead_;
    if (!update_noise || !block_ended)
        search_all(sink);
    if (withheld_)
        push_anchor(next_anchor_);
    withheld_ = false;
}

// The newest block's anchor, the oldest of kAnchors giving way.
void Demodulator::push_anchor(const Anchor& a)
{
    if (nanchors_ == kAnchors) {
        std::memmove(anchors_, anchors_ + 1, sizeof(Anchor) * (kAnchors - 1));
        --nanchors_;
    }
    anchors_[nanchors_++] = a;
}

// Searches the positions advance() left for the next block.
void Demodulator::search_all(MessageSink& sink)
{
    if (!searched_all_)
        search(done_ - 2 * lookahead_, sink);
    searched_all_ = true;
}

// Appends n samples of silence (the end of a stream).
void Demodulator::append_silence(size_t n, MessageSink& sink)
{
    while (n > 0) {
        if (fill_ == cap_)
            compact(sink);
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
    settle(UINT64_MAX, sink);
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

void Demodulator::compact(MessageSink& sink)
{
    search_all(sink);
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

// compute() and fold_noise() of new positions [from, to). With AVX-512 the
// chip sums' loop adds the noise positions itself, sixteen positions a
// step, and ends each block in its step (fold_noise() gets only the last
// fewer than sixteen positions): fold_noise's four chains of dependent
// additions, 32 long per block, then wait on nothing but the chip sums,
// and a block's end costs no calls of compute() and fold_noise() of its
// own (they were about 2 % of the decoder). The same additions in the same order. (The samples of new
// positions are the converted integers, whose chip sums are exact however
// the positions are split between loops.)
void Demodulator::compute_and_fold(size_t from, size_t to)
{
#if VARDO_DEMOD_AVX512
    size_t k = from;
    // (Only where the next noise position is one of the first four, as it is
    // after the positions before were folded.)
    while (spc_ == 6 && avx512_ && acc_pos_ >= base_ + k && acc_pos_ <= base_ + k + 3) {
        const uint64_t first = base_ + k;
        const unsigned o = static_cast<unsigned>(acc_pos_ - first);
        const __m128 sums = _mm_setr_ps(lane_[acc_n_ % 4], lane_[(acc_n_ + 1) % 4], lane_[(acc_n_ + 2) % 4],
                                        lane_[(acc_n_ + 3) % 4]);
        float out[4];
        // Steps of sixteen up to the one that holds the block's last position.
        const uint64_t block_last = acc_pos_ + 4 * (127 - acc_n_);
        const size_t to_end = static_cast<size_t>((block_last - first) / 16) + 1;
        if (to - k < 16 * to_end) {
            const size_t steps = (to - k) / 16;
            if (steps > 0) {
                _mm_storeu_ps(out,
                              chip_sums6_fold_avx512(zi_.data(), zq_.data(), ci_.data(), cq_.data(),
                                                     mg_.data(), k, k + 16 * steps, o, sums));
                for (size_t i = 0; i < 4; ++i)
                    lane_[(acc_n_ + i) % 4] = out[i];
                acc_n_ += 4 * steps;
                acc_pos_ += 16 * steps;
                k += 16 * steps;
            }
            break;
        }
        // The block ends in the last step: its sums as fold_noise() ends it,
        // the next block begun with the noise lanes after its last.
        const unsigned last = static_cast<unsigned>(block_last - (first + 16 * (to_end - 1)));
        __m128 next;
        _mm_storeu_ps(out,
                      chip_sums6_block_avx512(zi_.data(), zq_.data(), ci_.data(), cq_.data(), mg_.data(), k,
                                              k + 16 * to_end, o, sums, last, &next));
        for (size_t i = 0; i < 4; ++i)
            lane_[(acc_n_ + i) % 4] = out[i];
        const float sum = (lane_[0] + lane_[1]) + (lane_[2] + lane_[3]);
        pending_[npending_++] = Pending{static_cast<size_t>(block_last + 1 - base_), sum * (1.0f / 128.0f)};
        float after[4];
        _mm_storeu_ps(after, next);
        const unsigned in_block = (last - o) / 4 + 1;  // noise lanes of the step up to the last
        std::fill(lane_, lane_ + 4, 0.0f);
        for (unsigned i = in_block; i < 4; ++i)
            lane_[i - in_block] = 0.0f + after[i];
        acc_n_ = 4 - in_block;
        acc_pos_ = first + 16 * to_end + o;
        k += 16 * to_end;
    }
    from = k;
#endif
    compute(from, to);
    fold_noise(from, to);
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

}  // namespace decoder
}  // namespace vardo
