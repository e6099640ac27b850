// Mode S demodulator and message decoder: complex int16 samples in, checked
// messages out. Pure computation (no threads, no clocks, no I/O); the
// decoder library runs it on its own thread, tests and benchmarks call it
// directly.
//
// Signal path, at c samples per 0.5 us chip (c = 6 at 12 MS/s):
// 1. Chip matched filter: at every sample position the complex sum of c
//    consecutive samples, i.e. the correlation with one flat 0.5 us pulse.
//    Summing coherently keeps the whole pulse energy against the noise (at
//    50 kHz carrier offset the phase turns by 0.16 rad over a chip, a
//    0.01 dB loss; at 1 MHz by pi, 3.9 dB). |sum| is the chip statistic.
// 2. Preamble: pulses in chips 0, 2, 7 and 9 of the 8 us preamble, quiet
//    chips 1, 3, 4, 5, 6 and 8. A position is a candidate when the pulse
//    mean stands above the running noise mean and above the quiet chips;
//    the best sample phase nearby and its fraction are taken from the
//    preamble score. A candidate followed within 9 chips by an alignment
//    scoring 1.75 x higher gives way to it (a preamble's own pulses pass
//    the test 2, 7 and 9 chips before it).
// 3. Bits, first pass: pulse position, one chip per half bit, decided by
//    the larger chip magnitude (carrier phase unknown). The difference is
//    the bit's confidence.
// 4. Second pass when parity fails: the decisions of the first pass give
//    the on chips; from them the carrier frequency (chip-to-chip phase
//    step), the phase and the pulse edges (50 % crossings of |sample|) are
//    measured, and the bits are decided again coherently (the on chip's
//    projection on the carrier phase), which gains about 3 dB over the
//    magnitude comparison, at the re-measured timing; once more with those
//    decisions as the reference when parity still fails.
// 5. Parity and repair (modes_crc.h): DF11/17/18 by parity, 1-bit repair
//    (2-bit for DF17/18) only among the least confident bits,
//    address/parity formats only for addresses of recent clean messages.
//    A weak squitter whose coherent decision still fails parity gets the
//    soft repair: combinations of up to 4 of its 16 least confident bits,
//    cheapest first by their log-likelihood ratios, at most 512 of them,
//    taken when exactly one gives parity (a weak squitter read as DF16 or
//    DF21 by magnitude is decided coherently first). A DF11's last 7 bits
//    are parity XOR the interrogator's code, so a wrong bit there reads as
//    another code: the most probable reading is taken, from the bits'
//    margins and how common each code is in the replies heard lately.
// 6. Overlaps: a reported message is subtracted from the samples (its bits,
//    pulse edges, level, carrier phase and frequency are known then), and
//    the stretch of signal it covered is searched again: what another
//    transmission left there, stronger or weaker, earlier or later,
//    decodes from what remains, under the same parity rules. Only where
//    another transmission shows in the message's empty chips (about one
//    message in eight in busy traffic). A strong candidate whose parity
//    fails is taken out on trial to uncover the one that spoils it; one
//    whose first pass gives up (the other reply's pulses in its first
//    bits) is decided in full and coherently.
// 7. Time: the leading edge of the first preamble pulse, from the mean
//    offset of all rising and falling pulse edges of the decoded message
//    against the 0.5 us chip grid (the two kinds of edge cancel each
//    other's threshold bias).
// The per-sample loops (conversion, chip sums, the search for quiet
// stretches) run in AVX2 where the processor has it, the chip sums and the
// search in AVX-512 where it has that, else SSE2, with the same results
// (Isa).
#ifndef VARDO_DECODER_DEMOD_H
#define VARDO_DECODER_DEMOD_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vardo {
namespace decoder {

struct Message {
    uint8_t bytes[14] = {};
    int nbits = 0;  // 56 or 112
    int df = 0;
    uint32_t address = 0;    // 24-bit aircraft address (AP formats: from the parity)
    int corrected = 0;       // bits repaired
    uint32_t ic = 0;         // DF11 interrogator code (syndrome, low 7 bits)
    bool confirmed = false;  // address seen in an earlier clean DF11/17/18
    bool late = false;       // held back, released when its address appeared
    bool coherent = false;   // decided by the second (phase-referenced) pass
    uint64_t time_ns = 0;    // leading edge of the first preamble pulse
    uint64_t sample = 0;     // stream sample index of that edge (integer part)
    double sample_frac = 0;  // and its fraction
    float level = 0;         // 255 * sqrt(mean pulse power) / 32767, 0..255
    float snr_db = 0;        // mean pulse power over mean off-chip power, dB
    float carrier_hz = 0;    // carrier offset measured by the second pass (0 else)
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void on_message(const Message& m) = 0;
};

struct DemodStats {
    uint64_t samples = 0;     // samples fed
    uint64_t candidates = 0;  // preamble positions demodulated
    uint64_t retries = 0;     // of which given the second pass
    uint64_t messages = 0;    // messages reported (including released ones)
    uint64_t repaired = 0;    // of which with repaired bits
    uint64_t coherent = 0;    // of which decided by the second pass
    uint64_t duplicates = 0;  // detections of an already reported message
    uint64_t held = 0;        // address/parity messages held back
    uint64_t released = 0;    // of which reported later
    uint64_t expired = 0;     // of which dropped unconfirmed
    uint64_t explained = 0;   // address/parity readings dropped as another reply's bits
    uint64_t restarts = 0;    // stream restarts on a time gap
    uint64_t subtracted = 0;  // messages subtracted from the samples
    uint64_t looks = 0;       // failed candidates looked under (tentative())
    uint64_t soft_tries = 0;  // 112-bit decisions given the soft repair
    uint64_t trials = 0;      // bit combinations it tried against the parity
};

// Instruction paths of the per-sample loops: SSE2 (every x86-64), AVX2 and
// AVX-512 (AVX512F; the loops of the candidates stay AVX2 there). All give
// the same messages, bit for bit and to the nanosecond. Ordered: a wider
// path compares greater.
enum class Isa {
    kSse2,
    kAvx2,
    kAvx512
};

// The widest path this processor runs (checked once per call).
Isa best_isa();

class Demodulator {
public:
    // samples_per_chip >= 2 (sample rate / 2 MHz); threshold scales the
    // detection thresholds (1.0 default, clamped to 0.5..4); isa the
    // instruction path (the widest the processor has at most: AVX-512 asked
    // for where only AVX2 exists runs AVX2).
    // Allocates all buffers here; feed() never allocates.
    explicit Demodulator(int samples_per_chip, float threshold = 1.0f, Isa isa = best_isa());

    // Appends n complex samples (I, Q interleaved) whose first sample is at
    // time_ns (ns since 1970). A block whose time is more than 1 us off the
    // time the previous samples predict ends the stream first (end_stream).
    // Reports to sink, on the calling thread.
    void feed(const int16_t* iq, size_t n, uint64_t time_ns, MessageSink& sink);

    // Decodes what the stream still holds (as if silence followed) and
    // starts afresh with the next block; samples are never spliced across.
    // The address memory and the held-back messages survive.
    void end_stream(MessageSink& sink);

    const DemodStats& stats() const { return stats_; }
    Isa isa() const { return avx512_ ? Isa::kAvx512 : avx2_ ? Isa::kAvx2 : Isa::kSse2; }
    double sample_rate() const { return 2e6 * spc_; }

private:
    struct Known {
        uint32_t addr;
        uint64_t t_ns;
    };
    struct Held {
        Message m;
        bool used;
    };
    struct Anchor {
        uint64_t index;
        uint64_t time_ns;
    };
    struct Recent {
        uint8_t bytes[14];
        int nbits;
        uint64_t sample;
        float level;   // pulse level, |chip sum|
        bool cut;      // subtracted from the samples
        bool checked;  // its own parity vouches for it (not reported unsure)
    };
    // An address/parity message, reported or held for its address, given to
    // the sink (or left held) only once the search has passed it far enough
    // that every reply over it is decided: its reading may prove to be
    // another reply's bits from a whole number of bits away (explained()).
    struct Unsure {
        Message m;
        uint64_t due;  // stream position of the first candidate that cannot reach back over it
        int held;      // its slot among the held messages, or -1: reported
    };
    struct IcSeen {
        uint32_t addr;
        uint32_t ic;
        uint64_t t_ns;
    };
    struct Bits;  // one demodulation attempt (demod_internal.h)

    void advance(size_t n, bool update_noise, MessageSink& sink);
    void append_silence(size_t n, MessageSink& sink);
    void compute(size_t from, size_t to);
    void fold_noise(size_t from, size_t to);
    void compute_and_fold(size_t from, size_t to);
    void publish_noise(float mean);
    enum Outcome {
        kFailed = 0,
        kReported,
        kHeld,
        kDuplicate,
        kAlone  // reported, and nothing else shows under it
    };
    // How a candidate's bits are decided: as usual; all of them even where
    // the first ones read as no message; only by the coherent pass.
    enum Pass {
        kPlain,
        kAllBits,
        kCoherentOnly
    };
    void search(size_t limit, MessageSink& sink);
    size_t scan(size_t k, size_t limit, bool outer, MessageSink& sink);
    float threshold_at(size_t k, size_t limit, bool outer, float t_noise, size_t* seg_end) const;
    bool next_hit(size_t* k, size_t seg_end, float t, float rel) const;
    size_t take_hit(size_t k, size_t limit, bool outer, float t, float rel, MessageSink& sink);
    float score(size_t k) const;
    void preamble_scores(size_t k, int n, float* s) const;
    bool stronger_ahead(size_t n, float s, float t, float rel) const;
    Outcome attempt(size_t n, size_t limit, MessageSink& sink);
    Outcome attempt(size_t n, size_t limit, MessageSink& sink, float sm, float s0, float sp);
    Outcome try_candidate(size_t n, double frac, size_t* end, float* pulse_level, MessageSink& sink,
                          Bits* failed, double* failed_x, Pass pass);
    struct Reading;  // a candidate's decisions (demod_candidate.cpp)
    bool read_candidate(size_t n, Pass pass, Reading& r, Bits* failed, double* failed_x);
    void read_clean_carrier(Pass pass, Reading& r, Bits* failed, double* failed_x);
    void keep_for_look(const Reading& r, Bits* failed, double* failed_x) const;
    bool refused(size_t n, Pass pass, Reading& r, Bits* failed, double* failed_x);
    bool refused_address(size_t n, Reading& r, bool residue, bool second_look, Bits* failed,
                         double* failed_x);
    Outcome deliver(size_t n, Reading& r, size_t* end, float* pulse_level, MessageSink& sink);
    bool contested(size_t n, float level) const;
    void keep_repaired(const Bits& win, double x, bool forced, Bits* failed, double* failed_x) const;
    bool collided_repair(double x, const Bits& bits) const;
    bool above_before(size_t n, float level) const;
    void decide_all(double x, Bits& bits) const;
    bool shared(double x, const Bits& b) const;
    int interfered(double x, const Bits& b, float of_pulse, float over_noise) const;
    void interfered(double x, const Bits& b, const float* of_pulse, const float* over_noise, int n,
                    int* count) const;
    float covered(double x, const Bits& b) const;
    void subtract(double x0, const Bits& b, float* save, long* s0, size_t* len);
    void apply(long s0, size_t len, const float* d, float sign);
    bool touches_cut(uint64_t a, uint64_t b) const;
    bool overlaps_recent(uint64_t a, uint64_t b) const;
    void tentative(size_t n, double x, const Bits& b, size_t limit, MessageSink& sink);
    double carrier_step(const float* zr, const float* zm, const bool* on, int nchips) const;
    void chips(double x, int j0, int j1, float* re, float* im) const;
    void decide(double x, Bits& b) const;
    bool worth_retry(const Bits& b) const;
    // The chips of one window start x, as many as a decision needed so far
    // (kept between the coherent decisions of one window).
    struct WindowChips;
    void decide_coherent(double x, const Bits& prev, Bits& b, WindowChips& z) const;
    bool decide_clean_carrier(double x, const Bits& prev, Bits& b) const;
    static bool reclean(const Bits* win, const Message& m, const Bits& b1, const Bits& b2, const Bits& b3);
    double measure_edges(double x, const Bits& b) const;
    const float* powers(long from, size_t n) const;
    bool check(Bits& b, Message& m) const;
    int soft_repair(Bits& b, uint64_t* trials) const;
    bool steady(const Bits& b) const;
    // DF11 II/SI codes: readings of the last 7 bits (label 0..4 and code).
    static constexpr uint32_t kIcCodes = 0x50;
    struct IcChoice {
        uint32_t code;  // the most probable reading
        double odds;    // of all the others together against it
    };
    IcChoice best_ic(const Bits& b, uint32_t syn, uint32_t addr, uint64_t t_ns, double* post) const;
    void code_weights(uint32_t addr, uint64_t t_ns, double* wgt) const;  // kIcCodes of them
    int coded_error(uint32_t syn, uint32_t addr, uint32_t* code) const;
    void learn_ic(const double* post, uint64_t t_ns);
    bool codes_in_use(uint64_t t_ns) const;
    IcChoice coherent_ic(double x, const Bits& b, const Message& m) const;
    bool settle_ic(double x, Bits* b, Message& m);
    bool faint_ic(double x, const Bits& b) const;
    bool trusted_ic(double x, const Bits& b, uint32_t addr, uint32_t ic, uint64_t t_ns);
    bool trusted_ic_zero(double x, const Bits& b, uint64_t t_ns) const;
    bool quiet_tail(double x, const Bits& b) const;
    bool preamble_after(double from, double loud, float limit) const;
    bool preamble_inside(size_t n, const Bits& bits) const;
    bool reply_inside(double x, const Bits& bits) const;
    bool clean_reply_at(double x) const;
    template <class Accept>
    bool second_pass(double x, const Bits& b1, Bits& b2, Bits& b3, double* x2, Accept&& accept) const;
    float on_level(double x, const Bits& bits) const;
    bool quiet_past(double x, int nr, int s, int nh, float level) const;
    // Spill of pulses into the empty chips next to them (quiet_tail).
    struct Spill {
        float ar = 0, ai = 0, br = 0, bi = 0;  // complex factors of the pulse before and after
        float rest(const float* re, const float* im, const bool* on, int j) const;
    };
    static Spill fit_spill(const float* re, const float* im, const bool* on, int j0, int j1);
    double finish(double x, const Bits& b, Message& m) const;
    bool mid_chip_powers(double x0, const bool* on, int nchips, double* pon, double* poff, int* non,
                         int* noff) const;
    void compact(MessageSink& sink);
    void search_all(MessageSink& sink);
    void push_anchor(const Anchor& a);
    void report(Message& m, MessageSink& sink, bool unsure = false);
    void defer(const Message& m, int held, MessageSink& sink);
    void settle(uint64_t upto, MessageSink& sink);
    void settle_first(MessageSink& sink);
    bool explained(const Message& m) const;
    void note_recent(const Message& m);
    void inside_recent(size_t k, float* t, size_t* seg_end) const;
    bool duplicate(const Message& m) const;
    bool known(uint32_t addr, uint64_t t_ns) const;
    void remember(uint32_t addr, uint64_t t_ns);
    int hold(const Message& m);
    void release(uint32_t addr, uint64_t t_ns, MessageSink& sink);
    uint64_t time_of(double stream_pos) const;

    int spc_;                     // samples per chip
    float thr_;                   // threshold scale
    bool avx2_;                   // AVX2 loops (also on the AVX-512 path)
    bool avx512_;                 // AVX-512 per-sample loops
    size_t cap_;                  // buffer capacity, samples
    size_t lookahead_;            // positions a candidate needs after it
    std::vector<float> zi_, zq_;  // samples, float planes (exact int16)
    std::vector<float> ci_, cq_;  // complex chip sums
    std::vector<float> mg_;       // |chip sum|
    std::vector<float> model_;    // subtraction scratch: pulse shape, carrier
    std::vector<float> rot_;

    // Scratch of the per-message loops: |sample|^2 of a message (measure_edges).
    mutable std::vector<float> pw_;
    mutable std::vector<int32_t> ipw_;  // and as exact integers (finish)

    float width_ = 0;           // edge width of the subtraction model, samples
    std::vector<float> delta_;  // a subtracted message (complex)
    std::vector<float> tent_;   // a message taken out for a look under it
    int depth_ = 0;             // nesting of searches after a subtraction
    bool in_tentative_ = false;
    bool look_repaired_ = false;  // the look is under a squitter's refused repair
    // (Here, and the withheld anchor last, where they move no other member:
    // the decoder's speed depends on where its members fall by a few %.)
    bool searched_all_ = true;                // the search is at done_ less two message lengths
    bool withheld_ = false;                   // next_anchor_ waits (feed())
    uint64_t resid_from_ = 0, resid_to_ = 0;  // stream positions of the last subtraction
    float resid_level_ = 0;                   // and its pulse level (|chip sum|)
    struct Cut {
        uint64_t from, to;  // stream positions a subtraction changed
    };
    static constexpr int kCuts = 8;
    Cut cuts_[kCuts] = {};
    int cut_n_ = 0, cut_next_ = 0;
    size_t fill_ = 0;       // samples in the buffer
    size_t done_ = 0;       // positions with chip sums
    size_t next_ = 0;       // next position to search
    size_t busy_end_ = 0;   // end of the last reported message
    float busy_level_ = 0;  // its pulse level (|chip sum|)
    uint64_t base_ = 0;     // stream index of buffer position 0
    bool streaming_ = false;
    static constexpr int kAnchors = 16;
    Anchor anchors_[kAnchors] = {};  // recent block times, newest last
    int nanchors_ = 0;
    // Noise mean of |chip sum|: means of blocks of 512 positions (every
    // fourth one), the second smallest of the last 8 blocks.
    float block_mean_[8] = {};
    int nblocks_ = 0;
    float lane_[4] = {};  // partial sums of the block being filled
    struct Pending {
        size_t end;  // buffer position just after its last noise sample
        float mean;
    };
    std::vector<Pending> pending_;  // completed blocks not yet in the mean
    size_t npending_ = 0;
    size_t acc_n_ = 0;
    uint64_t acc_pos_ = 0;  // stream position of the next noise sample
    float noise_ = 0;
    std::vector<Known> known_;  // 4-way sets of recent clean addresses
    std::vector<Held> held_;
    std::vector<Unsure> unsure_;  // in the order they came, the oldest first
    size_t nunsure_ = 0;
    Recent recent_[16] = {};  // last reported messages, for duplicates
    int nrecent_ = 0;
    int last_recent_ = 0;
    uint64_t notes_ = 0;       // messages ever noted among the recent ones
    IcSeen ic_seen_[64] = {};  // accepted DF11 II/SI codes per address
    unsigned ic_next_ = 0;
    float code_mass_[kIcCodes] = {};  // DF11 readings per II/SI code, decaying over a minute
    uint64_t code_used_ns_ = 0;       // last report of a reply with a code other than 0
    uint64_t code_mass_ns_ = 0;       // time of the last decay
    uint64_t last_time_ns_ = 0;       // newest message time (expiry clock)
    DemodStats stats_;
    Anchor next_anchor_ = {};  // the newest block's, while the last block's search waits
};

}  // namespace decoder
}  // namespace vardo

#endif  // VARDO_DECODER_DEMOD_H
