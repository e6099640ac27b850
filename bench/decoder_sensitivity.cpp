// decoder_sensitivity: the Mode S demodulator on the radio-scene model, the
// current one beside the previous one (bench/decoder_baseline/, built into
// this program) on the same signal in the same run.
//
// 1. Sensitivity: traffic of ~900 messages/s (about 100 aircraft, DF17
//    squitters, DF11, DF4/5/20/21 replies), every transmission at the same
//    SNR = 10 log10(A^2 / (N0 * 2.4 MHz)) (A: flat-top pulse amplitude of
//    the complex envelope before the 3 MHz channel filter, N0: complex
//    noise density), 0.08 us rise, carrier offsets uniform within
//    +-50 kHz, random phase. Decoded fraction per message class from 5 to
//    20 dB; "clear" counts only transmissions no other one overlaps, "all"
//    every one. A decoded message that was not sent (bytes and time within
//    1 us) counts as wrong.
// 2. Overlaps: pairs of replies from two aircraft, the later starting dt
//    after the earlier (preamble overlap 0-8 us, data overlap 8-120 us),
//    the stronger at 20 dB, the power difference dP (later minus earlier)
//    0, +-3, +-6, +-10 dB, DF17/18 and DF11 as either reply.
// 3. False messages on pure noise, per minute of 12 MS/s signal.
// 4. Speed: samples per CPU second of the demodulator on one core (the
//    rendering is outside the timed part), at 12 dB traffic and on noise,
//    every instruction path of the current demodulator against the
//    previous one, alternating runs.
//
//   decoder_sensitivity [--seconds S] [--pairs N] [--noise-minutes M]
//                       [--threads N] [--reps N]
//                       [--only sens|overlap|noise|speed|profile|profile-noise]
//
// --only profile decodes the speed traffic with the current demodulator
// only, --reps times (for perf record and the like); --only profile-noise
// the speed bench's noise alone.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "demod.h"
#include "demod_baseline.h"
#include "modes_crc.h"
#include "overlap_pairs.h"
#include "scene.h"

namespace {

using vardo::scene::Config;
using vardo::scene::Scene;
using vardo::scene::Truth;

constexpr double kRate = 12e6;
constexpr size_t kBlock = 512;
// Noise level used in every part. The sensitivity part sets the SNR by moving the signal level
// against it, never the noise.
constexpr double kNoiseDbfs = -45.0;

// What the bench needs of a decoded message, from either demodulator.
struct Out {
    // Room for the long format of 112 bits. A 56-bit message uses the first 7 bytes, so nbits / 8
    // gives the number to read.
    uint8_t bytes[14];
    int nbits, df, corrected;
    bool coherent, late;
    uint64_t time_ns;
};
// Counters of one decode run. subtracted and looks stay 0 for the previous demodulator, which does
// not count them.
struct RunStats {
    uint64_t candidates = 0, retries = 0, subtracted = 0, looks = 0;
};

// Turns the messages of either demodulator into Out. The two have separate message and sink types
// with the same field names, so one template serves both and the scoring code needs to know
// neither.
template <class Message, class Sink> struct Collect : Sink {
    std::vector<Out> msgs;
    void on_message(const Message& m) override
    {
        Out o;
        std::memcpy(o.bytes, m.bytes, 14);
        o.nbits = m.nbits;
        o.df = m.df;
        o.corrected = m.corrected;
        o.coherent = m.coherent;
        o.late = m.late;
        o.time_ns = m.time_ns;
        msgs.push_back(o);
    }
};

// Start time of the block at sample s, worked out from the sample number each time so that
// rounding does not add up. Sample 512 is at 42667 ns and sample 1536 at exactly 128000 ns, where
// adding 42667 three times would give 128001.
uint64_t block_time(uint64_t epoch, size_t s)
{
    return epoch + static_cast<uint64_t>(std::llround(static_cast<double>(s) * 1e9 / kRate));
}

// Feeds iq in 512-sample blocks and ends the stream.
template <class D, class C> void feed_all(D& d, C& sink, const int16_t* iq, size_t n, uint64_t epoch)
{
    // Passes kBlock samples even on the last turn, so n must be a multiple of 512 or the read runs
    // past the end of iq.
    for (size_t s = 0; s < n; s += kBlock)
        d.feed(iq + 2 * s, kBlock, block_time(epoch, s), sink);
    // The sink is passed once more because messages can still come out here; results and
    // statistics are complete only after this call.
    d.end_stream(sink);
}

// The overlap counters exist in the current demodulator only.
template <class S> auto fill_extra(const S& s, RunStats* st) -> decltype(s.looks, void())
{
    st->subtracted = s.subtracted;
    st->looks = s.looks;
}
// Taken for the previous demodulator's statistics. The template above needs a looks member to be a
// candidate at all, so neither call has to ask which demodulator it has.
inline void fill_extra(const vardo::decoder_baseline::DemodStats&, RunStats*) { }

// A demodulator under test: a name and a decode function.
struct Decoder {
    // Not owned: it must point to text that outlives the Decoder, as the string literals used here
    // do.
    const char* name;
    // Takes the interleaved I/Q signal, the time of its first sample in nanoseconds and a place
    // for the counters, which may be null.
    std::function<std::vector<Out>(const std::vector<int16_t>&, uint64_t, RunStats*)> decode;
};

// Wraps a demodulator type in a Decoder. Extra arguments are copied into the function and given to
// the constructor on each call, which is how the current demodulator gets its instruction path
// while the previous one takes none.
template <class D, class Message, class Sink, class... Args>
Decoder make_decoder(const char* name, Args... args)
{
    return Decoder{name, [=](const std::vector<int16_t>& iq, uint64_t epoch, RunStats* st) {
                       // A new demodulator for each call: no state passes from one signal to the
                       // next, and several threads can call the same Decoder at once.
                       D d(6, args...);
                       Collect<Message, Sink> sink;
                       // Up to this many messages the vector does not have to grow during the
                       // decode, which the speed part times.
                       sink.msgs.reserve(8192);
                       feed_all(d, sink, iq.data(), iq.size() / 2, epoch);
                       if (st) {
                           st->candidates = d.stats().candidates;
                           st->retries = d.stats().retries;
                           fill_extra(d.stats(), st);
                       }
                       // msgs is a member of a local object, not a local itself, so without
                       // std::move it would be copied on return.
                       return std::move(sink.msgs);
                   }};
}

Decoder baseline_decoder()
{
    namespace b = vardo::decoder_baseline;
    return make_decoder<b::Demodulator, b::Message, b::MessageSink>("previous");
}
// The current demodulator's label per instruction path (indexed by Isa);
// the path's own name is what follows "current ".
constexpr const char* kCurrentLabel[] = {"current SSE2", "current AVX2", "current AVX-512"};
// Skips the prefix inside the label, so \"current AVX2\" gives \"AVX2\". Every entry of
// kCurrentLabel must therefore begin with \"current \", and their order must follow the values of
// Isa.
const char* isa_name(vardo::decoder::Isa isa)
{
    return kCurrentLabel[static_cast<int>(isa)] + std::strlen("current ");
}
// Without an argument this takes the best path of the machine. A path given explicitly is not
// checked here; main() asks for the higher ones only after comparing them with best_isa().
Decoder current_decoder(vardo::decoder::Isa isa = vardo::decoder::best_isa())
{
    namespace c = vardo::decoder;
    return make_decoder<c::Demodulator, c::Message, c::MessageSink>(kCurrentLabel[static_cast<int>(isa)],
                                                                    1.0f, isa);
}

// CPU time of the calling thread alone, so time spent waiting for a core does not count. It would
// also miss work done on another thread, so the decode to be timed has to run on the caller.
double thread_cpu_s()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Traffic in which every transmission has the same SNR. The same arguments give the same settings,
// seed included, and the SNR points differ only in level and seed.
Config traffic_config(double snr_db, uint64_t seed)
{
    Config cfg;
    cfg.noise_dbfs = kNoiseDbfs;
    cfg.seed = seed;
    cfg.epoch_ns = 1700000000000000000ull;
    // With the 9.2 messages per aircraft and second set below, 100 aircraft give about 920
    // messages per second, the ~900 of the headings.
    cfg.random_aircraft = 100;
    // Equal lower and upper limits take the random spread out of the level, so the whole signal
    // belongs to one SNR point.
    cfg.random_level_min_dbfs = cfg.random_level_max_dbfs = Scene::level_for_snr(snr_db, kNoiseDbfs);
    cfg.random_carrier_max_hz = 50e3;
    cfg.rise_min_us = cfg.rise_max_us = 0.08;
    cfg.schedule.reply_rate_hz = 4.0;  // 5.2 squitters + 4 replies per aircraft and second
    // Half of the DF11 answer an interrogator with a non-zero II/SI code.
    cfg.schedule.df11_coded_fraction = 0.5;
    return cfg;
}

// Renders nsamples into iq (whole blocks).
void render(Scene& scene, std::vector<int16_t>& iq, size_t nsamples, std::vector<Truth>* truth)
{
    // Two values per sample. With a length that is not a multiple of kBlock, the last turn of the
    // loop would write past the end.
    iq.resize(2 * nsamples);
    for (size_t s = 0; s < nsamples; s += kBlock)
        scene.render(s, 0.0, iq.data() + 2 * s, kBlock, truth);
}

// Runs job(i) for i in [0, n) on up to `threads` threads.
void parallel(int n, int threads, const std::function<void(int)>& job)
{
    // Each index is handed out once by the atomic increment, whichever thread asks. Jobs run in no
    // fixed order and without a lock, so each must write only to its own results or to atomics;
    // the join makes those results visible to the caller.
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::min(threads, n); ++t)
        pool.emplace_back([&] {
            // The counter runs past n by one for each thread, which is how each of them learns
            // that nothing is left.
            for (int i; (i = next++) < n;)
                job(i);
        });
    for (auto& t : pool)
        t.join();
}

// The length is given explicitly because message bytes can be zero. It is also part of the key, so
// a short message never equals a long one.
std::string key_of(const uint8_t* b, int nbytes)
{
    return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(nbytes));
}

// Matches decoded messages to sent ones (bytes, time within 1 us, each sent
// one at most once); returns the index of the sent message per decoded one,
// -1 for a message that was not sent.
std::vector<long> match(const std::vector<Out>& msgs, const std::vector<Truth>& truth)
{
    // A multimap, because the same bytes can be sent more than once; the time then tells the
    // transmissions apart.
    std::multimap<std::string, size_t> index;
    for (size_t i = 0; i < truth.size(); ++i)
        index.emplace(key_of(truth[i].bytes, truth[i].nbytes), i);
    // Marks transmissions already claimed. If a demodulator delivers one transmission twice, the
    // second copy finds it taken, gets -1 and counts as wrong.
    std::vector<bool> hit(truth.size(), false);
    std::vector<long> out;
    out.reserve(msgs.size());
    for (const Out& m : msgs) {
        const auto range = index.equal_range(key_of(m.bytes, m.nbits / 8));
        long found = -1;
        for (auto it = range.first; it != range.second; ++it) {
            // Both times are unsigned, so they are made signed before the subtraction; a message
            // decoded slightly early would otherwise give a huge difference.
            const int64_t e =
                static_cast<int64_t>(m.time_ns) - static_cast<int64_t>(truth[it->second].time_ns);
            // Strictly less than 1000 ns either way. The first free candidate within that span is
            // taken, not the nearest one.
            if (std::llabs(e) < 1000 && !hit[it->second]) {
                hit[it->second] = true;
                found = static_cast<long>(it->second);
                break;
            }
        }
        out.push_back(found);
    }
    return out;
}

// Percentage of a in b. An empty class gives 0 instead of a division by zero, so 0.0 in a table
// can also mean that nothing was sent.
double pct(long a, long b)
{
    return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0;
}

// ---------------------------------------------------------------------------
// Sensitivity

// 0 DF17/18, 1 DF11 with II/SI code 0, 2 the address/parity replies, 3 DF11
// with a non-zero code.
constexpr int kKlasses = 4;
// Class number used as the index into the arrays of Point.
int klass(const Truth& t)
{
    if (t.df == 17 || t.df == 18)
        return 0;
    // A DF11 has the interrogator code laid over its parity field, so the remainder over its 56
    // bits is zero exactly when the code is 0.
    if (t.df == 11)
        return vardo::modes::crc_syndrome(t.bytes, 56) == 0 ? 1 : 3;
    return 2;
}

// Counts for one demodulator at one SNR. clear is the part of sent that nothing overlapped, and
// got_clear the part of got_all, so each percentage has its own base.
struct Point {
    long sent[kKlasses] = {}, clear[kKlasses] = {}, got_all[kKlasses] = {}, got_clear[kKlasses] = {};
    long wrong = 0;
};

// Counts what was sent from the truth list and what was received through match(). A decoded
// message is put in the class of the transmission it matched, so both sides of a percentage sort
// by the same rule.
Point score_point(const std::vector<Out>& msgs, const std::vector<Truth>& truth, double snr, uint64_t epoch)
{
    Point p;
    for (const Truth& t : truth) {
        const int k = klass(t);
        ++p.sent[k];
        p.clear[k] += !t.overlapped;
    }
    const std::vector<long> idx = match(msgs, truth);
    for (size_t i = 0; i < msgs.size(); ++i) {
        if (idx[i] < 0) {
            ++p.wrong;
            // With this variable set in the environment, each wrong message is printed with its
            // time. The points run on several threads, so their lines can mix and come before the
            // table.
            if (std::getenv("SENS_DEBUG")) {
                const Out& m = msgs[i];
                std::printf("  wrong at %.1f dB: DF%d ", snr, m.df);
                for (int k = 0; k < m.nbits / 8; ++k)
                    std::printf("%02X", m.bytes[k]);
                std::printf(" t=%" PRIu64 " rep %d coh %d late %d\n", m.time_ns - epoch, m.corrected,
                            m.coherent, m.late);
                for (const Truth& t : truth) {
                    const int64_t e = static_cast<int64_t>(m.time_ns) - static_cast<int64_t>(t.time_ns);
                    // Lists what was on the air within 200 us either side, to show which
                    // transmissions a wrong message may have come from.
                    if (std::llabs(e) < 200000) {
                        std::printf("     truth DF%d ", t.df);
                        for (int k = 0; k < t.nbytes; ++k)
                            std::printf("%02X", t.bytes[k]);
                        std::printf(" dt=%" PRId64 " ov %d\n", e, t.overlapped);
                    }
                }
            }
            continue;
        }
        const Truth& t = truth[static_cast<size_t>(idx[i])];
        const int k = klass(t);
        ++p.got_all[k];
        p.got_clear[k] += !t.overlapped;
    }
    return p;
}

// SNR at which DF17/18 (clear) first reaches frac, interpolated.
double threshold_at(const std::vector<Point>& pts, double snr0, double frac)
{
    // Fraction of clear DF17/18 decoded at point i. With none sent it is NaN, which fails the
    // comparisons below, so such a point never marks a crossing.
    auto f = [&](size_t i) { return static_cast<double>(pts[i].got_clear[0]) / pts[i].clear[0]; };
    // The curve is already above frac at the first point, so the answer is only an upper limit:
    // the true threshold is at snr0 or lower.
    if (f(0) >= frac)
        return snr0;
    // Points are 1 dB apart, so index i stands for snr0 + i. With snr0 5, a fraction of 0.4 at i =
    // 2 and 0.6 at i = 3, the 50 % threshold is 5 + 3 - 1 + 0.1 / 0.2 = 7.5 dB.
    for (size_t i = 1; i < pts.size(); ++i)
        if (f(i - 1) < frac && f(i) >= frac)
            return snr0 + static_cast<double>(i) - 1.0 + (frac - f(i - 1)) / (f(i) - f(i - 1));
    // Never reached within the measured range; the summary line then prints nan.
    return NAN;
}

void sensitivity(const std::vector<Decoder>& decs, double seconds, int threads)
{
    const double snr0 = 5.0;
    const int npts = 16;
    const size_t nd = decs.size();
    std::printf("## Sensitivity: decoded fraction, %.0f s of traffic per point (~900 messages/s), ", seconds);
    for (size_t d = 0; d < nd; ++d)
        std::printf("%s%s", d ? " / " : "cells ", decs[d].name);
    std::printf(
        "\n\n| SNR dB | DF17/18 clear | DF11 clear | DF4/5/20/21 clear | DF11 II/SI clear | DF17/18 all | "
        "DF11 all | DF4/5/20/21 all | DF11 II/SI all | sent/s | wrong |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::vector<std::vector<Point>> pts(nd, std::vector<Point>(npts));
    // One job per SNR point, which writes only column i of pts. Printing waits until all are done,
    // so the rows come out in order.
    parallel(npts, threads, [&](int i) {
        const double snr = snr0 + i;
        // The seed depends on the point alone. Traffic differs from row to row, but within a row
        // every demodulator decodes the same samples.
        Scene scene(traffic_config(snr, 100 + static_cast<uint64_t>(i)));
        std::vector<int16_t> iq;
        std::vector<Truth> truth;
        // The integer division rounds down to whole blocks: 1 s is 12000000 samples, or 23437
        // blocks, giving 11999744.
        render(scene, iq, static_cast<size_t>(seconds * kRate) / kBlock * kBlock, &truth);
        for (size_t d = 0; d < nd; ++d)
            pts[d][i] = score_point(decs[d].decode(iq, scene.config().epoch_ns, nullptr), truth, snr,
                                    scene.config().epoch_ns);
    });
    for (int i = 0; i < npts; ++i) {
        std::printf("| %.0f |", snr0 + i);
        // Prints one table column with the value of each demodulator in turn, separated by
        // slashes, in the order given in the heading.
        auto cell = [&](const std::function<double(const Point&)>& f, const char* fmt) {
            for (size_t d = 0; d < nd; ++d) {
                std::printf(d ? " / " : " ");
                std::printf(fmt, f(pts[d][i]));
            }
            std::printf(" |");
        };
        for (int k = 0; k < kKlasses; ++k)
            cell([k](const Point& p) { return pct(p.got_clear[k], p.clear[k]); }, "%.1f");
        for (int k = 0; k < kKlasses; ++k)
            cell([k](const Point& p) { return pct(p.got_all[k], p.sent[k]); }, "%.1f");
        // What was sent does not depend on the demodulator, so the first one's counts serve for
        // all.
        const Point& p0 = pts[0][i];
        std::printf(" %.0f |",
                    static_cast<double>(p0.sent[0] + p0.sent[1] + p0.sent[2] + p0.sent[3]) / seconds);
        cell([](const Point& p) { return static_cast<double>(p.wrong); }, "%.0f");
        std::printf("\n");
    }
    std::printf("\n");
    for (size_t d = 0; d < nd; ++d)
        std::printf("%s: DF17/18 (clear) reaches 50 %% at %.2f dB, 90 %% at %.2f dB, 99 %% at %.2f dB\n",
                    decs[d].name, threshold_at(pts[d], snr0, 0.5), threshold_at(pts[d], snr0, 0.9),
                    threshold_at(pts[d], snr0, 0.99));
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// Overlapping pairs

struct PairCount {
    // Results of the pairs in one cell. wrong counts messages, the others count pairs, so wrong is
    // never shown as a percentage of pairs.
    long pairs = 0, earlier = 0, later = 0, both = 0, stronger = 0, wrong = 0;
    // Adds up cells before a percentage is taken, so that cells are weighted by their number of
    // pairs.
    PairCount& operator+=(const PairCount& o)
    {
        pairs += o.pairs;
        earlier += o.earlier;
        later += o.later;
        both += o.both;
        stronger += o.stronger;
        wrong += o.wrong;
        return *this;
    }
};

// One cell: count pairs of (first, second) formats at dp, dt bin.
PairCount run_pairs(const Decoder& dec, const vardo::scene::OverlapSpec& spec, size_t count)
{
    using vardo::scene::OverlapPair;
    // The pairs follow from spec, seed included. overlaps() calls this once for each demodulator
    // with the same spec, so the signal is rendered again but from the same settings.
    const std::vector<OverlapPair> pairs = vardo::scene::make_overlap_pairs(spec, count);
    Config cfg;
    cfg.noise_dbfs = spec.noise_dbfs;
    cfg.seed = spec.seed + 7;
    cfg.epoch_ns = 1700000000000000000ull;
    Scene scene(cfg);
    for (const OverlapPair& p : pairs) {
        scene.add(p.earlier);
        scene.add(p.later);
    }
    std::vector<int16_t> iq;
    std::vector<Truth> truth;
    // Reaches to the end of the last pair's slot plus 1 ms, so that its later reply is not cut off
    // by the end of the signal.
    const double end_s = spec.first_s + spec.spacing_s * static_cast<double>(count) + 1e-3;
    // Rounds down to whole blocks and adds one, so the signal is never shorter than end_s.
    render(scene, iq, static_cast<size_t>(end_s * kRate) / kBlock * kBlock + kBlock, &truth);
    const std::vector<Out> msgs = dec.decode(iq, cfg.epoch_ns, nullptr);
    const std::vector<long> idx = match(msgs, truth);
    // Truth records come in time order: earlier, later of each pair.
    std::vector<bool> got(truth.size(), false);
    PairCount c;
    for (size_t j = 0; j < idx.size(); ++j) {
        if (idx[j] >= 0) {
            // Only marks the transmission as received; the pairs are counted afterwards, when it
            // is known for both halves whether they came through.
            got[static_cast<size_t>(idx[j])] = true;
            continue;
        }
        ++c.wrong;
        if (std::getenv("SENS_DEBUG")) {
            const Out& m = msgs[j];
            std::printf("  wrong (%s, DF%d/DF%d dP %+.0f): DF%d ", dec.name, spec.df_first, spec.df_second,
                        spec.dp_db, m.df);
            for (int k = 0; k < m.nbits / 8; ++k)
                std::printf("%02X", m.bytes[k]);
            std::printf(" rep %d coh %d\n", m.corrected, m.coherent);
            for (const Truth& t : truth)
                if (std::llabs(static_cast<int64_t>(m.time_ns) - static_cast<int64_t>(t.time_ns)) < 200000) {
                    std::printf("     truth DF%d ", t.df);
                    for (int k = 0; k < t.nbytes; ++k)
                        std::printf("%02X", t.bytes[k]);
                    std::printf(" dt=%" PRId64 "\n",
                                static_cast<int64_t>(m.time_ns) - static_cast<int64_t>(t.time_ns));
                }
        }
    }
    // Steps over the truth records two at a time, relying on their order. The bound leaves out a
    // last record that has no partner.
    for (size_t i = 0; i + 1 < truth.size(); i += 2) {
        const bool e = got[i], l = got[i + 1];
        ++c.pairs;
        c.earlier += e;
        c.later += l;
        c.both += e && l;
        // dP is later minus earlier, so above 0 the later reply is the stronger. At 0 dB neither
        // is, and the earlier one is counted; the summary rows on the stronger reply therefore
        // leave 0 dB out.
        c.stronger += spec.dp_db > 0 ? l : e;
    }
    return c;
}

void overlaps(const std::vector<Decoder>& decs, size_t count, int threads)
{
    struct Formats {
        int first, second;
        const char* name;
    };
    const Formats kinds[] = {{17, 17, "DF17/18 then DF17/18"},
                             {17, 11, "DF17/18 then DF11"},
                             {11, 17, "DF11 then DF17/18"},
                             {11, 11, "DF11 then DF11"}};
    const double dps[] = {-10, -6, -3, 0, 3, 6, 10};
    const double bins[2][2] = {{0.0, 8.0}, {8.0, 120.0}};
    const int nk = 4, np = 7;
    const size_t nd = decs.size();
    // cells[d][kind][dp][bin]
    std::vector<PairCount> cells(nd * nk * np * 2);
    auto at = [&](size_t d, int k, int p, int b) -> PairCount& {
        // Flat index with the time bin running fastest: demodulator 1, format 2, dP 3, bin 1 is
        // ((1 * 4 + 2) * 7 + 3) * 2 + 1 = 91.
        return cells[((d * nk + k) * np + p) * 2 + b];
    };
    parallel(nk * np * 2, threads, [&](int job) {
        // Takes the job number apart in the same order: job 45 is format 45 / 14 = 3, dP (45 / 2)
        // % 7 = 1 and bin 1. Each job thus writes its own cells and needs no lock.
        const int k = job / (np * 2), p = (job / 2) % np, b = job % 2;
        vardo::scene::OverlapSpec spec;
        spec.df_first = kinds[k].first;
        spec.df_second = kinds[k].second;
        spec.dp_db = dps[p];
        spec.noise_dbfs = kNoiseDbfs;
        spec.dt_min_us = bins[b][0];
        spec.dt_max_us = bins[b][1];
        // A seed of its own for each cell, shared by the demodulators.
        spec.seed = 1000 + static_cast<uint64_t>(job);
        // One DF17 in five a DF18: half of the pairs' cells use DF18 as the
        // first reply, on alternate seeds.
        if (spec.df_first == 17 && (job % 5) == 0)
            spec.df_first = 18;
        for (size_t d = 0; d < nd; ++d)
            at(d, k, p, b) = run_pairs(decs[d], spec, count);
    });
    std::printf("## Overlapping pairs: %zu pairs per cell, the stronger at 20 dB, dP = later - earlier; "
                "cells earlier / later / both %%, ",
                count);
    for (size_t d = 0; d < nd; ++d)
        std::printf("%s%s", d ? " then " : "", decs[d].name);
    std::printf(
        "\n\n| formats | dP dB | preamble overlap 0-8 us: earlier | later | both | data overlap 8-120 us: "
        "earlier | later | both | stronger | wrong |\n|---|---|---|---|---|---|---|---|---|---|\n");
    auto cell = [&](const std::function<double(size_t)>& f) {
        for (size_t d = 0; d < nd; ++d)
            std::printf(d ? " / %.1f" : " %.1f", f(d));
        std::printf(" |");
    };
    for (int k = 0; k < nk; ++k)
        for (int p = 0; p < np; ++p) {
            std::printf("| %s | %+.0f |", kinds[k].name, dps[p]);
            for (int b = 0; b < 2; ++b) {
                cell([&](size_t d) { return pct(at(d, k, p, b).earlier, at(d, k, p, b).pairs); });
                cell([&](size_t d) { return pct(at(d, k, p, b).later, at(d, k, p, b).pairs); });
                cell([&](size_t d) { return pct(at(d, k, p, b).both, at(d, k, p, b).pairs); });
            }
            // Both time bins are added before dividing, so this column covers every overlap from 0
            // to 120 us.
            cell([&](size_t d) {
                PairCount s = at(d, k, p, 0);
                s += at(d, k, p, 1);
                return pct(s.stronger, s.pairs);
            });
            for (size_t d = 0; d < nd; ++d)
                std::printf(d ? " / %ld" : " %ld", at(d, k, p, 0).wrong + at(d, k, p, 1).wrong);
            std::printf(" |\n");
        }
    // The targets, over all formats.
    std::printf("\n| summary (all formats) | ");
    for (size_t d = 0; d < nd; ++d)
        std::printf("%s%s", d ? " | " : "", decs[d].name);
    std::printf(" | target |\n|---|");
    for (size_t d = 0; d < nd; ++d)
        std::printf("---|");
    std::printf("---|\n");
    // Adds the cells of all four formats for which sel says yes; sel sees only the dP index and
    // the time bin.
    auto sum = [&](size_t d, const std::function<bool(int, int)>& sel) {
        PairCount s;
        for (int k = 0; k < nk; ++k)
            for (int p = 0; p < np; ++p)
                for (int b = 0; b < 2; ++b)
                    if (sel(p, b))
                        s += at(d, k, p, b);
        return s;
    };
    // One summary line: num picks the count to set against the pairs of the selected cells. target
    // is only printed beside the result; nothing compares the two.
    auto row = [&](const char* what, const std::function<bool(int, int)>& sel,
                   const std::function<long(const PairCount&)>& num, const char* target) {
        std::printf("| %s |", what);
        for (size_t d = 0; d < nd; ++d) {
            const PairCount s = sum(d, sel);
            std::printf(" %.1f %% |", pct(num(s), s.pairs));
        }
        std::printf(" %s |\n", target);
    };
    auto strong = [&](int p, int) { return std::fabs(dps[p]) >= 3; };
    row(
        "stronger decoded, \\|dP\\| >= 3 dB, any dt", strong, [](const PairCount& s) { return s.stronger; },
        ">= 98 %");
    for (int p = 0; p < np; ++p)
        if (std::fabs(dps[p]) >= 3) {
            char what[64];
            std::snprintf(what, sizeof what, "stronger decoded, dP %+.0f dB", dps[p]);
            row(
                what, [p](int q, int) { return q == p; }, [](const PairCount& s) { return s.stronger; },
                ">= 98 %");
        }
    row(
        "both, data overlap, \\|dP\\| >= 3 dB",
        [&](int p, int b) { return b == 1 && std::fabs(dps[p]) >= 3; },
        [](const PairCount& s) { return s.both; }, ">= 80 %");
    row(
        "both, data overlap, dP 0 dB", [&](int p, int b) { return b == 1 && dps[p] == 0; },
        [](const PairCount& s) { return s.both; }, ">= 60 %");
    std::printf("| wrong outputs |");
    for (size_t d = 0; d < nd; ++d)
        std::printf(" %ld |", sum(d, [](int, int) { return true; }).wrong);
    std::printf(" 0 |\n\n");
}

// ---------------------------------------------------------------------------
// Noise

void noise(const std::vector<Decoder>& decs, double minutes, int threads)
{
    // Independent noise per piece (own seed), 10 s pieces, every decoder on
    // the same samples.
    const double piece_s = 10.0;
    // At least one piece: 2 minutes give 12 pieces, while 0.05 minutes would round to 0 and still
    // run one.
    const int pieces = std::max(1, static_cast<int>(std::lround(minutes * 60.0 / piece_s)));
    const size_t nd = decs.size();
    // Atomic because all pieces add to the same totals. Atomics cannot be moved, so the vectors
    // get their full size here and must not grow.
    std::vector<std::atomic<uint64_t>> wrong(nd), cands(nd);
    parallel(pieces, threads, [&](int i) {
        Config cfg;
        cfg.noise_dbfs = kNoiseDbfs;
        cfg.seed = 9000 + static_cast<uint64_t>(i);
        Scene scene(cfg);
        std::vector<int16_t> iq;
        // 10 s are 120000000 samples, exactly 234375 blocks, so no rounding is needed. No truth
        // list is asked for, since nothing is sent.
        render(scene, iq, static_cast<size_t>(piece_s * kRate), nullptr);
        for (size_t d = 0; d < nd; ++d) {
            RunStats st;
            const std::vector<Out> msgs = decs[d].decode(iq, 0, &st);
            // Every message counts as false without any matching, because the signal is noise
            // alone.
            wrong[d] += msgs.size();
            cands[d] += st.candidates;
            for (const Out& m : msgs) {
                std::printf("  false (%s): DF%d ", decs[d].name, m.df);
                for (int k = 0; k < m.nbits / 8; ++k)
                    std::printf("%02X", m.bytes[k]);
                std::printf(" repaired %d\n", m.corrected);
            }
        }
    });
    // The time really run, from the whole pieces, and not the minutes asked for; the rates below
    // are divided by it.
    const double mins = pieces * piece_s / 60.0;
    std::printf("## False messages on noise: %.1f min of 12 MS/s noise (%d x %.0f s, independent seeds)\n\n",
                mins, pieces, piece_s);
    std::printf("| demodulator | false messages | per minute | candidates per second |\n|---|---|---|---|\n");
    for (size_t d = 0; d < nd; ++d)
        std::printf("| %s | %" PRIu64 " | %.2f | %.0f |\n", decs[d].name, wrong[d].load(),
                    wrong[d].load() / mins, cands[d].load() / (mins * 60.0));
    std::printf("\n");
}

// ---------------------------------------------------------------------------
// Speed

void speed(const std::vector<Decoder>& decs, int reps)
{
    std::printf("## Speed: demodulator on one core, fastest of %d alternating runs\n\n", reps);
    std::printf("| input | demodulator | messages | candidates | second passes | subtracted | looks under | "
                "CPU s | M samples per CPU s | "
                "x real time at 12 MS/s | vs %s |\n|---|---|---|---|---|---|---|---|---|---|---|\n",
                decs[0].name);
    struct Case {
        const char* name;
        bool traffic;
    };
    // Both inputs get the same noise level below; the noise case otherwise keeps the scene's
    // default settings.
    for (const Case& c : {Case{"12 dB traffic (~900 msg/s)", true}, Case{"noise only", false}}) {
        Config cfg = c.traffic ? traffic_config(12.0, 77) : Config{};
        cfg.noise_dbfs = kNoiseDbfs;
        Scene scene(cfg);
        std::vector<int16_t> iq;
        render(scene, iq, static_cast<size_t>(2 * kRate), nullptr);
        const size_t nd = decs.size();
        // Starts above any real time, so the first run always replaces it.
        std::vector<double> best(nd, 1e9);
        std::vector<size_t> msgs(nd);
        std::vector<RunStats> st(nd);
        // The demodulators take turns within each repetition, so a slow change in the machine's
        // speed touches all of them and not just the one that ran at that moment.
        for (int rep = 0; rep < reps; ++rep)
            for (size_t d = 0; d < nd; ++d) {
                const double t0 = thread_cpu_s();
                msgs[d] = decs[d].decode(iq, 0, &st[d]).size();
                // The smallest time is kept because disturbances only add to it. It includes
                // building the demodulator and collecting its messages, but not the rendering.
                best[d] = std::min(best[d], thread_cpu_s() - t0);
            }
        // Complex samples, half the number of values. For 24000000 samples, a best time of 0.1 s
        // gives 240 M samples per CPU second and 20 times real time.
        const double n = static_cast<double>(iq.size() / 2);
        for (size_t d = 0; d < nd; ++d)
            std::printf("| %s | %s | %zu | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                        " | %.3f | %.0f | %.1f | %.2f |\n",
                        d ? "" : c.name, decs[d].name, msgs[d], st[d].candidates, st[d].retries,
                        st[d].subtracted, st[d].looks, best[d], n / best[d] / 1e6, n / best[d] / kRate,
                        best[0] / best[d]);
    }
    std::printf("\n");
}

// The current demodulator alone (best instruction path) on the speed
// bench's traffic (or its noise only), decoded reps times: a run to put
// under a profiler, whose samples then fall on the demodulator and the one
// rendering only.
void profile(int reps, bool traffic)
{
    Config cfg = traffic ? traffic_config(12.0, 77) : Config{};
    cfg.noise_dbfs = kNoiseDbfs;
    Scene scene(cfg);
    std::vector<int16_t> iq;
    render(scene, iq, static_cast<size_t>(2 * kRate), nullptr);
    const Decoder d = current_decoder();
    size_t n = 0;
    // Taken after the rendering, so the printed mean covers the decodes alone.
    const double t0 = thread_cpu_s();
    for (int r = 0; r < reps; ++r)
        n = d.decode(iq, 0, nullptr).size();
    std::printf("current %s, %s: %zu messages, %.4f CPU s per decode (mean of %d)\n",
                isa_name(vardo::decoder::best_isa()), traffic ? "12 dB traffic" : "noise only", n,
                (thread_cpu_s() - t0) / reps, reps);
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 2.0, minutes = 2.0;
    size_t pairs = 200;
    // hardware_concurrency() may return 0 when the number is not known, hence the lower limit of
    // 1. The upper limit is 6: a machine with 32 threads uses 6 unless --threads says otherwise.
    int threads = static_cast<int>(std::max(1u, std::min(6u, std::thread::hardware_concurrency())));
    int reps = 9;
    std::string only;
    // An option is accepted only if a value follows it, so a last argument such as --seconds on
    // its own ends in the usage text and status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--pairs" && i + 1 < argc)
            pairs = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
        else if (a == "--noise-minutes" && i + 1 < argc)
            minutes = std::atof(argv[++i]);
        else if (a == "--threads" && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--pairs N] [--noise-minutes M] [--threads N] [--reps N] "
                         "[--only sens|overlap|noise|speed|profile|profile-noise]\n",
                         argv[0]);
            return 2;
        }
    }
    // The order sets the order within the table cells: the current demodulator first, then the
    // previous one.
    const std::vector<Decoder> decs = {current_decoder(), baseline_decoder()};
    if (only.empty() || only == "sens")
        sensitivity(decs, seconds, threads);
    if (only.empty() || only == "overlap")
        overlaps(decs, pairs, threads);
    if (only.empty() || only == "noise")
        noise(decs, minutes, threads);
    // Runs only when named, so a run of everything leaves it out.
    if (only == "profile" || only == "profile-noise")
        profile(reps, only == "profile");
    if (only.empty() || only == "speed") {
        // The previous demodulator must come first here, because speed() takes entry 0 as the
        // reference for its last column.
        std::vector<Decoder> paths = {baseline_decoder(), current_decoder(vardo::decoder::Isa::kSse2)};
        // Relies on the values of Isa rising with the instruction set. A path above best_isa() is
        // left out, as its instructions could not run on this machine.
        if (vardo::decoder::best_isa() >= vardo::decoder::Isa::kAvx2)
            paths.push_back(current_decoder(vardo::decoder::Isa::kAvx2));
        if (vardo::decoder::best_isa() >= vardo::decoder::Isa::kAvx512)
            paths.push_back(current_decoder(vardo::decoder::Isa::kAvx512));
        speed(paths, reps);
    }
    return 0;
}
