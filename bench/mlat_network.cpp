// Multilateration against its targets, on arrival times computed from the
// simulator's sky model (traffic, kinematics, clock model; see
// tests/support/mlat_sky.h) much faster than real time. The end-to-end
// test takes the same path through the real simulator, vardo-adsb and
// vardo-mlat.
//
//   mlat_network [--quick]
//
// Prints four tables:
//  1. 5 receivers over ~100 km, 20 ns jitter, 50 aircraft of which 20
//     without ADS-B: share of those heard by >= 4 receivers placed within
//     10 s, horizontal error median and 95th percentile (no ADS-B; ADS-B
//     aircraft multilaterated the same way, against the truth, which is
//     their broadcast position up to CPR's 5 m).
//  2. The same for jitter 5, 20, 50, 100 ns.
//  3. 3 receivers with the barometric altitude.
//  4. Cost: CPU time of the feed parsers (every receiver's escape-framed
//     binary feed) and the engine (matching, sync, solving, tracking) per
//     second of sky at 2, 5, 10, 20 receivers with 200 aircraft, as a share
//     of one core; the sky's own generation is not counted.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataOutputFormats.h"
#include "feed_parser.h"
#include "mlat_run.h"

using namespace vardo;

namespace {

double cpu_now()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Outcome {
    size_t eligible = 0, placed10 = 0;
    double median = NAN, p95 = NAN, adsb_median = NAN, adsb_p95 = NAN;
    size_t results = 0;
    double worst = 0;
    double cpu_s = 0;
    uint64_t solved = 0, outvoted = 0, inconsistent = 0, groups = 0;
};

// Aircraft without ADS-B heard by at least `need` receivers during the
// first 10 s (checked every second), and how many of them had a result
// within 10 s.
Outcome run(test::SkyConfig sc, double duration, int need)
{
    test::Sky sky(sc);
    test::SkyRun r(sky);
    std::vector<test::Reception> rec;
    // Generation and engine are interleaved; only the engine's time counts.
    double cpu = 0;
    r.run(0.0);
    const double slice = 0.25;
    // Each receiver's messages go through the binary feed as vardo-adsb
    // sends it: escape-framed packets, parsed by a FeedParser per receiver.
    const size_t nrx = sc.receivers.size();
    std::vector<std::string> wire(nrx);
    std::vector<std::unique_ptr<mlat::FeedParser>> parsers;
    int64_t newest = 0;
    for (size_t i = 0; i < nrx; ++i) {
        const int id = static_cast<int>(i);
        parsers.push_back(std::make_unique<mlat::FeedParser>(
            [&r, &newest, id](const mlat::FeedMessage& m) {
                r.engine().on_message(id, m);
                newest = std::max(newest, m.time_ns);
            },
            nullptr));
    }
    for (double t = 0; t < duration - 1e-9; t += slice) {
        sky.receptions(t + slice, rec);
        for (std::string& w : wire)
            w.clear();
        for (const test::Reception& x : rec) {
            std::string p("\x1A", 1);
            p += x.msg.len == 14 ? '3' : '2';
            const uint64_t stamp = static_cast<uint64_t>(x.msg.time_ns / 1000000000) << 30 |
                static_cast<uint64_t>(x.msg.time_ns % 1000000000);
            for (int b = 5; b >= 0; --b)
                p += static_cast<char>(stamp >> (8 * b));
            p += static_cast<char>(x.msg.level);
            p.append(reinterpret_cast<const char*>(x.msg.bytes), static_cast<size_t>(x.msg.len));
            wire[static_cast<size_t>(x.receiver)] += packet_to_escape_format(p);
        }
        const double c0 = cpu_now();
        for (size_t i = 0; i < nrx; ++i)
            parsers[i]->feed(wire[i].data(), wire[i].size());
        r.engine().advance(newest);
        if (std::fmod(t, 10.0) < 1e-9)
            r.engine().expire(newest * 1e-9);
        cpu += cpu_now() - c0;
    }
    Outcome o;
    o.cpu_s = cpu;
    const mlat::Engine::Counts& k = r.engine().counts();
    o.solved = k.solved;
    o.outvoted = k.outvoted;
    o.inconsistent = k.refused[static_cast<int>(mlat::SolveStatus::Inconsistent)];
    o.groups = k.groups;
    const test::Score& s = r.score();
    for (size_t k = 0; k < sky.aircraft().size(); ++k) {
        if (sky.has_adsb(k))
            continue;
        bool heard = false;
        for (double t = 0; t <= 10.0 && !heard; t += 1.0)
            heard = sky.hearing(k, t) >= need;
        if (!heard)
            continue;
        ++o.eligible;
        const auto it = s.first_fix.find(sky.aircraft()[k].icao);
        if (it != s.first_fix.end() && it->second <= 10.0)
            ++o.placed10;
    }
    o.median = test::Score::percentile(s.errors_m, 0.5);
    o.p95 = test::Score::percentile(s.errors_m, 0.95);
    o.adsb_median = test::Score::percentile(s.adsb_errors_m, 0.5);
    o.adsb_p95 = test::Score::percentile(s.adsb_errors_m, 0.95);
    o.results = s.results;
    o.worst = s.worst_m;
    return o;
}

void print_accuracy_row(const char* label, const Outcome& o)
{
    std::printf("| %-10s | %3zu/%-3zu = %5.1f %% | %7.1f | %7.1f | %7.1f | %7.1f | %7zu | %8.0f |\n", label,
                o.placed10, o.eligible, o.eligible ? 100.0 * o.placed10 / o.eligible : 0.0, o.median, o.p95,
                o.adsb_median, o.adsb_p95, o.results, o.worst);
}

}  // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const double duration = quick ? 30 : 120;

    std::printf("## 5 receivers, 50 aircraft (20 without ADS-B), %.0f s of sky\n\n", duration);
    std::printf("| jitter     | placed within 10 s  | median m | p95 m | ADS-B median | ADS-B p95 | results "
                "| worst m |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (double jitter : {5.0, 20.0, 50.0, 100.0}) {
        test::SkyConfig sc;
        sc.receivers = test::five_receivers();
        sc.jitter_ns = jitter;
        char label[32];
        std::snprintf(label, sizeof label, "%.0f ns", jitter);
        print_accuracy_row(label, run(sc, duration, 4));
    }

    std::printf("\n## 3 receivers with the barometric altitude, 20 ns\n\n");
    std::printf("| receivers  | placed within 10 s  | median m | p95 m | ADS-B median | ADS-B p95 | results "
                "| worst m |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    {
        test::SkyConfig sc;
        const auto five = test::five_receivers();
        sc.receivers = {five[1], five[2], five[3]};  // north, east, south: a triangle
        print_accuracy_row("3", run(sc, duration, 3));
    }

    std::printf("\n## Cost, 200 aircraft (80 without ADS-B), 20 ns, %.0f s of sky\n\n", duration / 2);
    std::printf("| receivers | CPU s | per s of sky | share of one core | replies/s | fixes/s | outvoted/s | "
                "refused inconsistent/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (int n : {2, 5, 10, 20}) {
        test::SkyConfig sc;
        sc.aircraft = 200;
        sc.without_adsb = 80;
        sc.range_nm = 100;
        // A ring of receivers around 52 N 5 E, 30 to 60 km out, plus the centre.
        sc.receivers.push_back({52.0, 5.0, 20, 0});
        for (int i = 1; i < n; ++i) {
            const double b = i * 2.39996;  // golden angle
            const double d = (i % 2 ? 0.3 : 0.55);
            sc.receivers.push_back(
                {52.0 + d * std::cos(b), 5.0 + d * 1.6 * std::sin(b), 10, (i % 5) * 20.0 - 40});
        }
        const Outcome o = run(sc, duration / 2, 4);
        const double secs = duration / 2;
        std::printf("| %9d | %5.2f | %10.4f | %16.1f %% | %9.0f | %7.0f | %10.1f | %22.1f |\n", n, o.cpu_s,
                    o.cpu_s / secs, 100.0 * o.cpu_s / secs, o.groups / secs, o.solved / secs,
                    o.outvoted / secs, o.inconsistent / secs);
    }
    return 0;
}
