// decoder_sensitivity: the Mode S demodulator on the radio-scene model.
//
// 1. Sensitivity: traffic of ~900 messages/s (about 100 aircraft, DF17
//    squitters, DF11, DF4/5/20/21 replies), every transmission at the same
//    SNR = 10 log10(A^2 / (N0 * 2.4 MHz)) (A: flat-top pulse amplitude of
//    the complex envelope before the 3 MHz channel filter, N0: complex
//    noise density), 0.08 us rise, carrier offsets uniform within
//    +-50 kHz, random phase. Decoded fraction per message class from 6 to
//    20 dB; "clear" counts only transmissions no other one overlaps, "all"
//    every one. A decoded message that was not sent (bytes and time within
//    1 us) counts as wrong.
// 2. False messages on pure noise, per minute of 12 MS/s signal.
// 3. Speed: samples per CPU second of the demodulator on one core (the
//    rendering is outside the timed part), at 12 dB traffic and on noise,
//    against the 240 M samples/CPU-s target (20 x real time at 12 MS/s).
//
//   decoder_sensitivity [--seconds S] [--noise-minutes M] [--threads N]
//                       [--only sens|noise|speed]
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "demod.h"
#include "scene.h"

namespace {

using vardo::decoder::Demodulator;
using vardo::decoder::Message;
using vardo::scene::Config;
using vardo::scene::Scene;
using vardo::scene::Truth;

constexpr double kRate = 12e6;
constexpr size_t kBlock = 512;
constexpr double kNoiseDbfs = -45.0;

struct Collect : vardo::decoder::MessageSink {
    std::vector<Message> msgs;
    void on_message(const Message& m) override { msgs.push_back(m); }
};

double thread_cpu_s()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

Config traffic_config(double snr_db, uint64_t seed)
{
    Config cfg;
    cfg.noise_dbfs = kNoiseDbfs;
    cfg.seed = seed;
    cfg.epoch_ns = 1700000000000000000ull;
    cfg.random_aircraft = 100;
    cfg.random_level_min_dbfs = cfg.random_level_max_dbfs = Scene::level_for_snr(snr_db, kNoiseDbfs);
    cfg.random_carrier_max_hz = 50e3;
    cfg.rise_min_us = cfg.rise_max_us = 0.08;
    cfg.schedule.reply_rate_hz = 4.0;  // 5.2 squitters + 4 replies per aircraft and second
    return cfg;
}

// Renders nsamples into iq (whole blocks).
void render(Scene& scene, std::vector<int16_t>& iq, size_t nsamples, std::vector<Truth>* truth)
{
    iq.resize(2 * nsamples);
    for (size_t s = 0; s < nsamples; s += kBlock)
        scene.render(s, 0.0, iq.data() + 2 * s, kBlock, truth);
}

uint64_t block_time(uint64_t epoch, size_t s)
{
    return epoch + static_cast<uint64_t>(std::llround(static_cast<double>(s) * 1e9 / kRate));
}

void decode(Demodulator& d, const std::vector<int16_t>& iq, uint64_t epoch, Collect& sink)
{
    const size_t n = iq.size() / 2;
    for (size_t s = 0; s < n; s += kBlock)
        d.feed(iq.data() + 2 * s, kBlock, block_time(epoch, s), sink);
    d.end_stream(sink);
}

int klass(int df)
{
    if (df == 17 || df == 18)
        return 0;
    if (df == 11)
        return 1;
    return 2;
}

struct Point {
    int sent[3] = {}, clear[3] = {}, got_all[3] = {}, got_clear[3] = {};
    int wrong = 0;
};

Point run_point(double snr, double seconds, uint64_t seed)
{
    Scene scene(traffic_config(snr, seed));
    std::vector<int16_t> iq;
    std::vector<Truth> truth;
    render(scene, iq, static_cast<size_t>(seconds * kRate) / kBlock * kBlock, &truth);
    Demodulator d(6);
    Collect sink;
    decode(d, iq, scene.config().epoch_ns, sink);
    Point p;
    std::multimap<std::string, size_t> index;
    std::vector<bool> hit(truth.size(), false);
    for (size_t i = 0; i < truth.size(); ++i) {
        const Truth& t = truth[i];
        index.emplace(std::string(reinterpret_cast<const char*>(t.bytes), t.nbytes), i);
        const int k = klass(t.df);
        ++p.sent[k];
        if (!t.overlapped)
            ++p.clear[k];
    }
    for (const Message& m : sink.msgs) {
        const auto range =
            index.equal_range(std::string(reinterpret_cast<const char*>(m.bytes), m.nbits / 8));
        bool found = false;
        for (auto it = range.first; it != range.second; ++it) {
            const Truth& t = truth[it->second];
            const int64_t e = static_cast<int64_t>(m.time_ns) - static_cast<int64_t>(t.time_ns);
            if (std::llabs(e) < 1000 && !hit[it->second]) {
                hit[it->second] = true;
                found = true;
                const int k = klass(t.df);
                ++p.got_all[k];
                if (!t.overlapped)
                    ++p.got_clear[k];
                break;
            }
        }
        if (!found) {
            ++p.wrong;
            if (std::getenv("SENS_DEBUG")) {
                std::printf("  wrong at %.1f dB: DF%d ", snr, m.df);
                for (int k = 0; k < m.nbits / 8; ++k)
                    std::printf("%02X", m.bytes[k]);
                std::printf(" t=%" PRIu64 " rep %d coh %d late %d\n", m.time_ns - scene.config().epoch_ns,
                            m.corrected, m.coherent, m.late);
                for (const Truth& t : truth) {
                    const int64_t e = static_cast<int64_t>(m.time_ns) - static_cast<int64_t>(t.time_ns);
                    if (std::llabs(e) < 200000) {
                        std::printf("     truth DF%d ", t.df);
                        for (int k = 0; k < t.nbytes; ++k)
                            std::printf("%02X", t.bytes[k]);
                        std::printf(" dt=%" PRId64 " ov %d\n", e, t.overlapped);
                    }
                }
            }
        }
    }
    return p;
}

void sensitivity(double seconds, int threads)
{
    std::printf("## Sensitivity: decoded fraction, %.0f s of traffic per point (~900 messages/s)\n\n",
                seconds);
    std::printf("| SNR dB | DF17/18 clear | DF11 clear | DF4/5/20/21 clear | DF17/18 all | DF11 all | "
                "DF4/5/20/21 all | sent/s | wrong |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    const int npts = 15;
    std::vector<Point> pts(npts);
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < npts;)
                pts[i] = run_point(6.0 + i, seconds, 100 + i);
        });
    for (auto& t : pool)
        t.join();
    for (int i = 0; i < npts; ++i) {
        const Point& p = pts[i];
        auto pct = [](int a, int b) { return b ? 100.0 * a / b : 0.0; };
        std::printf("| %d | %.1f %% | %.1f %% | %.1f %% | %.1f %% | %.1f %% | %.1f %% | %.0f | %d |\n", 6 + i,
                    pct(p.got_clear[0], p.clear[0]), pct(p.got_clear[1], p.clear[1]),
                    pct(p.got_clear[2], p.clear[2]), pct(p.got_all[0], p.sent[0]),
                    pct(p.got_all[1], p.sent[1]), pct(p.got_all[2], p.sent[2]),
                    (p.sent[0] + p.sent[1] + p.sent[2]) / seconds, p.wrong);
    }
    // Interpolated thresholds for DF17/18 (clear).
    auto at = [&](double frac) {
        for (int i = 1; i < npts; ++i) {
            const double a = static_cast<double>(pts[i - 1].got_clear[0]) / pts[i - 1].clear[0];
            const double b = static_cast<double>(pts[i].got_clear[0]) / pts[i].clear[0];
            if (a < frac && b >= frac)
                return 5.0 + i + (frac - a) / (b - a);
        }
        return static_cast<double>(pts[0].got_clear[0]) / pts[0].clear[0] >= frac ? 6.0 : NAN;
    };
    std::printf("\nDF17/18 (clear) reaches 50 %% at %.1f dB, 90 %% at %.1f dB, 99 %% at %.1f dB "
                "(targets 8.5, 10.5, 13)\n\n",
                at(0.5), at(0.9), at(0.99));
}

void noise(double minutes, int threads)
{
    // Independent noise per thread (own seed), 10 s pieces.
    const double piece_s = 10.0;
    const int pieces = std::max(1, static_cast<int>(std::lround(minutes * 60.0 / piece_s)));
    std::atomic<int> next{0};
    std::atomic<uint64_t> wrong{0}, cands{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < pieces;) {
                Config cfg;
                cfg.noise_dbfs = kNoiseDbfs;
                cfg.seed = 9000 + static_cast<uint64_t>(i);
                Scene scene(cfg);
                Demodulator d(6);
                Collect sink;
                std::vector<int16_t> iq(2 * 65536);
                const size_t n = static_cast<size_t>(piece_s * kRate);
                for (size_t s = 0; s < n; s += 65536) {
                    for (size_t b = 0; b < 65536; b += kBlock)
                        scene.render(s + b, 0.0, iq.data() + 2 * b, kBlock, nullptr);
                    for (size_t b = 0; b < 65536; b += kBlock)
                        d.feed(iq.data() + 2 * b, kBlock, block_time(0, s + b), sink);
                }
                d.end_stream(sink);
                wrong += sink.msgs.size();
                cands += d.stats().candidates;
                for (const Message& m : sink.msgs) {
                    std::printf("  false: DF%d", m.df);
                    for (int k = 0; k < m.nbits / 8; ++k)
                        std::printf("%02X", m.bytes[k]);
                    std::printf(" repaired %d\n", m.corrected);
                }
            }
        });
    for (auto& t : pool)
        t.join();
    const double mins = pieces * piece_s / 60.0;
    std::printf("## False messages on noise\n\n%.1f min of noise (%d x %.0f s, independent seeds): "
                "%" PRIu64 " false messages = %.2f per minute (target <= 1); %.0f candidates per second\n\n",
                mins, pieces, piece_s, wrong.load(), wrong.load() / mins, cands.load() / (mins * 60.0));
}

void speed()
{
    std::printf("## Speed: demodulator on one core\n\n");
    std::printf("| input | samples | candidates | second passes | CPU s | M samples per CPU s | x real time "
                "at 12 MS/s | vs 240 M target |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    struct Case {
        const char* name;
        bool traffic;
    };
    for (const Case& c : {Case{"12 dB traffic (~900 msg/s)", true}, Case{"noise only", false}}) {
        Config cfg = c.traffic ? traffic_config(12.0, 77) : Config{};
        cfg.noise_dbfs = kNoiseDbfs;
        Scene scene(cfg);
        std::vector<int16_t> iq;
        render(scene, iq, static_cast<size_t>(2 * kRate), nullptr);
        double best = 1e9;
        size_t msgs = 0;
        uint64_t cands = 0, retries = 0;
        for (int rep = 0; rep < 9; ++rep) {  // the fastest of 9: least disturbed by other load
            Demodulator d(6);
            Collect sink;
            sink.msgs.reserve(4096);
            const double t0 = thread_cpu_s();
            decode(d, iq, 0, sink);
            best = std::min(best, thread_cpu_s() - t0);
            msgs = sink.msgs.size();
            cands = d.stats().candidates;
            retries = d.stats().retries;
        }
        const double n = static_cast<double>(iq.size() / 2);
        std::printf("| %s, %zu messages | %.0f M | %" PRIu64 " | %" PRIu64 " | %.3f | %.0f | %.0f | %.2f |\n",
                    c.name, msgs, n / 1e6, cands, retries, best, n / best / 1e6, n / best / kRate,
                    n / best / 240e6);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 2.0, minutes = 2.0;
    int threads = static_cast<int>(std::max(1u, std::min(6u, std::thread::hardware_concurrency())));
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--noise-minutes" && i + 1 < argc)
            minutes = std::atof(argv[++i]);
        else if (a == "--threads" && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(
                stderr,
                "usage: %s [--seconds S] [--noise-minutes M] [--threads N] [--only sens|noise|speed]\n",
                argv[0]);
            return 2;
        }
    }
    if (only.empty() || only == "sens")
        sensitivity(seconds, threads);
    if (only.empty() || only == "noise")
        noise(minutes, threads);
    if (only.empty() || only == "speed")
        speed();
    return 0;
}
