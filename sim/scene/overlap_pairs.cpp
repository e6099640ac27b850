/*
 * Draws pairs of random Mode S replies that overlap in time. Each pair gets its message bytes
 * first, because the earlier reply's length limits the start offset, then levels, carriers and
 * phases, and last its start times. One generator feeds every draw in sequence, so adding or
 * reordering a draw changes the pairs a seed gives.
 */
#include "overlap_pairs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "modes_encode.h"

namespace vardo {
namespace scene {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A df other than 11 or 18 goes out as DF17.
void fill_reply(int df, std::mt19937_64& rng, Transmission& t)
{
    uint32_t icao = 0;
    while (icao == 0)
        icao = static_cast<uint32_t>(rng()) & 0xFFFFFFu;
    if (df == 11) {
        build_df11(icao, t.bytes);
        t.nbytes = 7;
        return;
    }
    uint8_t me[7];
    for (uint8_t& b : me)
        b = static_cast<uint8_t>(rng());
    build_extended_squitter(icao, df == 18, me, t.bytes);
    t.nbytes = 14;
}

}  // namespace

std::vector<OverlapPair> make_overlap_pairs(const OverlapSpec& spec, size_t count)
{
    std::mt19937_64 rng(spec.seed * 0x9E3779B97F4A7C15ull + 12345);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    // The stronger at strong_snr_db, the other |dp| below it.
    const double later_snr = spec.dp_db >= 0 ? spec.strong_snr_db : spec.strong_snr_db + spec.dp_db;
    // With dp_db -6 and strong_snr_db 20, the later reply gets 14 dB and the earlier 20.
    const double earlier_snr = spec.dp_db >= 0 ? spec.strong_snr_db - spec.dp_db : spec.strong_snr_db;
    std::vector<OverlapPair> pairs(count);
    for (size_t i = 0; i < count; ++i) {
        OverlapPair& p = pairs[i];
        fill_reply(spec.df_first, rng, p.earlier);
        fill_reply(spec.df_second, rng, p.later);
        // The later reply starts while the earlier is on the air: before the
        // end of its last bit.
        const double len_us = 8.0 + 8.0 * p.earlier.nbytes;
        // A 14-byte reply lasts 120 us, capping the offset at 119.5; a 7-byte one lasts 64,
        // capping it at 63.5.
        const double hi = std::min(spec.dt_max_us, len_us - 0.5);
        // A minimum above the cap drops to it, so the range cannot invert.
        const double lo = std::min(spec.dt_min_us, hi);
        p.dt_us = lo + (hi - lo) * u01(rng);
        Transmission* both[2] = {&p.earlier, &p.later};
        const double snr[2] = {earlier_snr, later_snr};
        for (int k = 0; k < 2; ++k) {
            Transmission& t = *both[k];
            t.level_dbfs = Scene::level_for_snr(snr[k], spec.noise_dbfs);
            t.carrier_offset_hz = spec.carrier_max_hz * (2.0 * u01(rng) - 1.0);
            t.phase_rad = 2.0 * kPi * u01(rng);
            t.rise_us = spec.rise_us;
        }
        // The earlier reply stays on the fixed grid; dt_us shifts only the later one.
        p.earlier.time_s = spec.first_s + spec.spacing_s * static_cast<double>(i);
        p.later.time_s = p.earlier.time_s + 1e-6 * p.dt_us;
    }
    return pairs;
}

}  // namespace scene
}  // namespace vardo
