// What a network of simulated receivers gives a multilateration server: one
// sky of generated traffic (some aircraft without ADS-B) heard by several
// receiver views of the radio scene, every view's samples through the real
// Mode S decoder, stamped as the board stamps them. Prints per receiver the
// messages sent and decoded and the decoder's time error against that
// receiver's truth (true arrival + its clock error), then how many
// transmissions of the aircraft without ADS-B were decoded by at least 2, 3,
// 4 and 5 receivers: the ceiling of what can be multilaterated.
//
//   sim_network_decode [SECONDS] [AIRCRAFT] [WITHOUT_ADSB] [JITTER_NS]
//   (defaults 10 50 20 20; five receivers about 100 km apart at 52 N 5 E)
#include "SpecDecd.h"
#include "decoder_collector.h"
#include "scene.h"
#include "traffic.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using vardo::test::Decoded;
using Collector = vardo::test::DecoderCollector;

std::string hex_of(const uint8_t* b, int n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

double arg(int argc, char** argv, int i, double dflt)
{
    return argc > i ? std::strtod(argv[i], nullptr) : dflt;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = arg(argc, argv, 1, 10.0);
    vardo::scene::TrafficConfig tc;
    tc.count = static_cast<unsigned>(arg(argc, argv, 2, 50));
    tc.without_adsb = static_cast<unsigned>(arg(argc, argv, 3, 20));
    tc.range_nm = 120;
    const double jitter = arg(argc, argv, 4, 20.0);
    const auto traffic = vardo::scene::make_traffic(tc);
    std::set<uint32_t> without;
    for (const auto& a : traffic)
        if (!a.adsb)
            without.insert(a.icao);
    const double sites[5][3] = {
        {52.45, 5.00, 10}, {51.55, 5.00, 20}, {52.00, 5.73, 5}, {52.00, 4.27, 0}, {52.00, 5.00, 30}};
    const uint64_t epoch = 1800000000000000000ull;

    // (address, transmit instant in ns) -> receivers that decoded it
    std::map<std::pair<uint32_t, int64_t>, int> decoded_by;
    std::set<std::pair<uint32_t, int64_t>> sent_without;
    double se_all = 0;
    size_t n_all = 0;
    for (unsigned r = 0; r < 5; r++) {
        vardo::scene::Config cfg;
        cfg.epoch_ns = epoch;
        cfg.receiver.enabled = true;
        cfg.receiver.id = r;
        cfg.receiver.lat_deg = sites[r][0];
        cfg.receiver.lon_deg = sites[r][1];
        cfg.receiver.height_m = sites[r][2];
        cfg.receiver.clock.offset_ns = 30.0 * r - 60.0;
        cfg.receiver.clock.jitter_ns = jitter;
        cfg.receiver.clock.wander_ns = 10.0;
        cfg.receiver.clock.seed = 77 + r;
        vardo::scene::Scene scene(cfg, traffic);
        Collector col;
        void* h = nullptr;
        if (SpecDecdInit(&h, 0, SPECDECD_SIG_MODES, 13, 12000000, Collector::cb, 1.0f, &col) != 0)
            return 1;
        std::vector<vardo::scene::Truth> truth;
        std::vector<int16_t> iq(2 * 512);
        for (uint64_t s = 0; s < static_cast<uint64_t>(seconds * 12e6); s += 512) {
            scene.render(s, 0.0, iq.data(), 512, &truth);
            const uint64_t t =
                epoch + static_cast<uint64_t>(std::llround(static_cast<double>(s) / 12e6 * 1e9));
            while (SpecDecdInput(h, iq.data(), 2048, t) == 1) { }
        }
        SpecDecdFree(&h);
        // Decoded messages to truth: same bytes, within 1 us of the stamp.
        std::map<std::string, std::vector<const vardo::scene::Truth*>> by_hex;
        for (const auto& t : truth) {
            by_hex[hex_of(t.bytes, t.nbytes)].push_back(&t);
            if (without.count(t.icao))
                sent_without.insert({t.icao, std::llround(t.tx_s * 1e9)});
        }
        double se = 0;
        size_t n = 0;
        for (const Decoded& d : col.got) {
            for (const auto* t : by_hex[d.hex]) {
                const double e = static_cast<double>(static_cast<int64_t>(d.time_ns - t->time_ns));
                if (std::fabs(e) < 1000.0) {
                    se += e * e;
                    n++;
                    decoded_by[{t->icao, std::llround(t->tx_s * 1e9)}]++;
                    break;
                }
            }
        }
        se_all += se;
        n_all += n;
        std::printf("receiver %u: %zu sent in range, %zu decoded (%.1f %%), time error %.2f ns rms\n", r,
                    truth.size(), n, 100.0 * static_cast<double>(n) / static_cast<double>(truth.size()),
                    std::sqrt(se / static_cast<double>(n)));
    }
    std::printf("all receivers: time error %.2f ns rms over %zu messages\n",
                std::sqrt(se_all / static_cast<double>(n_all)), n_all);
    size_t at_least[6] = {};
    for (const auto& key : sent_without) {
        auto it = decoded_by.find(key);
        const int k = it == decoded_by.end() ? 0 : it->second;
        for (int m = 0; m <= 5; m++)
            at_least[m] += k >= m ? 1 : 0;
    }
    std::printf("%zu transmissions of the %zu aircraft without ADS-B in %.0f s; decoded by at least\n",
                sent_without.size(), without.size(), seconds);
    for (int m = 2; m <= 5; m++)
        std::printf("  %d receivers: %zu (%.1f %%)\n", m, at_least[m],
                    100.0 * static_cast<double>(at_least[m]) / static_cast<double>(sent_without.size()));
    return 0;
}
