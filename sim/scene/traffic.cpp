/*
 * Builds a repeatable list of simulated aircraft around a receiver position. make_traffic() draws
 * one aircraft after another from a single generator: flight class, operator, address, callsign,
 * position, motion, then level and carrier offset. Some choices consume more draws than others, so
 * adding, dropping or reordering a draw changes the rest of that aircraft and the ones after it
 * for the same seed. distance_nm() turns the drawn position into the range from which the received
 * level follows.
 */
#include "traffic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

namespace vardo {
namespace scene {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthRadiusNm = 3440.065;

// SplitMix64: a fixed, platform-independent sequence (the standard
// distributions are implementation-defined, so they are not used).
struct Rng {
    // Whole generator state; zero is a valid start because next() adds an odd constant before
    // mixing.
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales by 2^-53, giving a double in [0, 1) that never reaches 1.
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
    // Scales to 0..n-1, e.g. 0.99 with n = 26 gives 25.74, hence 25. n must not be 0.
    unsigned below(unsigned n) { return static_cast<unsigned>(unit() * n) % n; }
};

// Operators and the address block of their state of registry (ICAO Annex
// 10 Vol. III, allocation of 24-bit addresses to states).
struct Operator {
    const char* designator;
    uint32_t block;  // first address of the state's block
    uint32_t size;   // block size
};
// Rows are equally likely to be picked. Several share a block (KLM and TRA), so addresses have to
// be compared across the whole list, not per operator.
const Operator kAirlines[] = {
    {"KLM", 0x480000, 0x8000},   {"TRA", 0x480000, 0x8000},  {"DLH", 0x3C0000, 0x40000},
    {"EWG", 0x3C0000, 0x40000},  {"BAW", 0x400000, 0x40000}, {"EZY", 0x400000, 0x40000},
    {"AFR", 0x380000, 0x40000},  {"RYR", 0x4CA000, 0x1000},  {"SWR", 0x4B0000, 0x8000},
    {"SAS", 0x4A8000, 0x8000},   {"IBE", 0x340000, 0x40000}, {"THY", 0x4B8000, 0x8000},
    {"WZZ", 0x470000, 0x8000},   {"LOT", 0x488000, 0x8000},  {"AUA", 0x440000, 0x8000},
    {"BEL", 0x448000, 0x8000},   {"FIN", 0x460000, 0x8000},  {"NAX", 0x478000, 0x8000},
    {"UAE", 0x896000, 0x1000},   {"QTR", 0x06A000, 0x400},   {"DAL", 0xA00000, 0x100000},
    {"UAL", 0xA00000, 0x100000}, {"CCA", 0x780000, 0x40000},
};
// General aviation: registration prefix (nationality mark) and block.
const Operator kRegistrations[] = {
    {"PH", 0x480000, 0x8000}, {"D", 0x3C0000, 0x40000}, {"G", 0x400000, 0x40000},
    {"OO", 0x448000, 0x8000}, {"F", 0x380000, 0x40000},
};

char letter(Rng& r)
{
    return static_cast<char>('A' + r.below(26));
}

// Discrete squawk codes, avoiding the emergency codes 7500, 7600, 7700.
uint16_t discrete_squawk(Rng& r)
{
    for (;;) {
        // Braced initialisers are evaluated left to right, so the digit order is the same with
        // every compiler.
        uint16_t d[4] = {static_cast<uint16_t>(r.below(8)), static_cast<uint16_t>(r.below(8)),
                         static_cast<uint16_t>(r.below(8)), static_cast<uint16_t>(r.below(8))};
        // Three bits per octal digit: 1, 2, 3, 4 packs to 01234.
        uint16_t sq = static_cast<uint16_t>(d[0] << 9 | d[1] << 6 | d[2] << 3 | d[3]);
        // Also rejects 0 and 07000, the code general aviation gets below.
        if (sq != 07500 && sq != 07600 && sq != 07700 && sq != 07000 && sq != 0)
            return sq;
    }
}

}  // namespace

double distance_nm(double lat1, double lon1, double lat2, double lon2)
{
    const double p1 = lat1 * kPi / 180.0, p2 = lat2 * kPi / 180.0;
    const double dp = p2 - p1, dl = (lon2 - lon1) * kPi / 180.0;
    // Haversine form, which stays accurate for short distances.
    const double a = std::sin(dp / 2) * std::sin(dp / 2) +
        std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    // The min() stops rounding near antipodal points from pushing the argument above 1, where asin
    // gives NaN.
    return 2.0 * kEarthRadiusNm * std::asin(std::min(1.0, std::sqrt(a)));
}

std::vector<Aircraft> make_traffic(const TrafficConfig& cfg)
{
    Rng r{cfg.seed * 0x2545F4914F6CDD1Dull + 0x7AFF1C};
    Rng heights{cfg.seed * 0x9E3779B97F4A7C15ull + 0x6E0};  // its own draws: the rest stays as it was
    std::vector<Aircraft> out;
    out.reserve(cfg.count);
    // Keeps the outer radius at least 1 nm beyond the inner one: range 2 with minimum 3 becomes 4.
    const double rmax = std::max(cfg.range_nm, cfg.min_range_nm + 1.0);
    for (unsigned i = 0; i < cfg.count; ++i) {
        Aircraft a;
        // One draw selects the class: below 0.6 cruise, 0.6 to 0.85 climbing or descending, from
        // 0.85 general aviation.
        const double phase = r.unit();
        const bool ga = phase >= 0.85;
        const Operator& op = ga ? kRegistrations[r.below(std::size(kRegistrations))]
                                : kAirlines[r.below(std::size(kAirlines))];
        // Ends only while the chosen block has a free address; the smallest block holds 0x400 =
        // 1024.
        for (;;) {  // distinct, non-zero addresses inside the state's block
            a.icao = op.block + r.below(op.size);
            bool dup = a.icao == 0;
            for (const Aircraft& o : out)
                dup = dup || o.icao == a.icao;
            if (!dup)
                break;
        }
        if (ga) {
            std::string reg = op.designator;
            while (reg.size() < 5)
                reg += letter(r);
            a.callsign = reg;
        } else {
            char cs[9];
            // One to four digits without a leading zero, so designator and number take at most 7
            // characters and fit cs.
            const unsigned digits = 1 + r.below(4);
            unsigned number = 1 + r.below(9);
            for (unsigned d = 1; d < digits; ++d)
                number = number * 10 + r.below(10);
            std::snprintf(cs, sizeof cs, "%s%u", op.designator, number);
            a.callsign = cs;
            // Low-cost carriers and some others file alphanumeric flight numbers.
            if (a.callsign.size() <= 6 && r.unit() < 0.25) {
                // The limit of 6 characters above leaves room for two letters within the 8 of a
                // callsign.
                a.callsign += letter(r);
                if (r.unit() < 0.5)
                    a.callsign += letter(r);
            }
        }

        // Position: uniform over the annulus [min_range, range] (general
        // aviation within 40 nm), bearing uniform.
        const double r_hi = ga ? std::min(rmax, 40.0) : rmax;
        // If the minimum range exceeds the 40 nm limit, general aviation falls in a ring from 39
        // to 40 nm.
        const double r_lo = std::min(cfg.min_range_nm, r_hi - 1.0);
        // Drawing the squared radius makes the density uniform per area: between 3 and 150 nm a
        // draw of 0.5 gives about 106 nm, not 76.5.
        const double d = std::sqrt(r.uniform(r_lo * r_lo, r_hi * r_hi));
        const double brg = r.uniform(0.0, 2.0 * kPi);
        a.lat_deg = cfg.rx_lat_deg + d * std::cos(brg) / 60.0;
        // A degree of longitude shrinks with the cosine of latitude, to about 37 nm at 52 degrees.
        a.lon_deg = cfg.rx_lon_deg + d * std::sin(brg) / (60.0 * std::cos(cfg.rx_lat_deg * kPi / 180.0));
        a.track_deg = std::floor(r.uniform(0.0, 360.0));

        if (ga) {
            a.altitude_ft = 100.0 * std::floor(r.uniform(15.0, 50.0));
            a.ground_speed_kt = std::floor(r.uniform(90.0, 160.0));
            a.vertical_rate_fpm = r.unit() < 0.7 ? 0.0 : 64.0 * std::floor(r.uniform(-12.0, 12.0));
            // Starting altitudes are 1500 to 4900 ft, so a climb always has its target above and a
            // descent never has it above.
            a.target_altitude_ft = a.vertical_rate_fpm > 0 ? 5500.0 : 1500.0;
            a.squawk = 07000;  // VFR conspicuity code (Europe)
        } else if (phase < 0.6) {
            a.altitude_ft = 1000.0 * std::floor(r.uniform(30.0, 42.0));
            a.ground_speed_kt = std::floor(r.uniform(420.0, 490.0));
            a.vertical_rate_fpm = 0.0;
            a.squawk = discrete_squawk(r);
        } else {
            const bool climb = r.unit() < 0.5;
            a.altitude_ft = 100.0 * std::floor(r.uniform(50.0, 290.0));
            a.ground_speed_kt = std::floor(r.uniform(250.0, 400.0));
            // Gives 1024 to 2944 ft/min in steps of 64. Starts lie between 5000 and 28900 ft, so
            // climb targets from 31000 ft and the 3000 ft descent target always agree with the
            // sign.
            a.vertical_rate_fpm = (climb ? 1.0 : -1.0) * 64.0 * std::floor(r.uniform(16.0, 47.0));
            a.target_altitude_ft = climb ? 1000.0 * std::floor(r.uniform(31.0, 40.0)) : 3000.0;
            a.squawk = discrete_squawk(r);
        }

        const double range = std::max(distance_nm(cfg.rx_lat_deg, cfg.rx_lon_deg, a.lat_deg, a.lon_deg), 1.0);
        // With the default -15 dBFS at 10 nm, an airliner at 100 nm gets -35 dBFS before scatter.
        a.level_dbfs = cfg.level_at_10nm_dbfs - 20.0 * std::log10(range / 10.0) +
            r.uniform(-cfg.level_scatter_db, cfg.level_scatter_db) - (ga ? 5.0 : 0.0);
        a.level_dbfs = std::min(a.level_dbfs, -3.0);
        // Takes the magnitude and caps it at 1 MHz, the bound stated for
        // Aircraft::carrier_offset_hz.
        const double fmax = std::min(std::fabs(cfg.carrier_max_hz), 1e6);
        a.carrier_offset_hz =
            std::floor(r.unit() < 6.0 / 7.0 ? r.uniform(-std::min(fmax, 100e3), std::min(fmax, 100e3))
                                            : r.uniform(-fmax, fmax));
        if (cfg.geometric_offset_sd_ft > 0.0) {
            // Box-Muller: two uniform draws make one Gaussian value, and the 1e-12 keeps log()
            // away from zero.
            const double u1 = heights.unit() + 1e-12, u2 = heights.unit();
            a.geometric_offset_ft = std::round(cfg.geometric_offset_sd_ft * std::sqrt(-2.0 * std::log(u1)) *
                                               std::cos(2.0 * kPi * u2));
        }
        // Selects the tail of the list: with count 20 and without_adsb 5, indices 15 to 19. The
        // min() lets an excessive number mean all aircraft.
        if (i + std::min(cfg.without_adsb, cfg.count) >= cfg.count) {
            a.adsb = false;
            a.replies = true;
            // Clamped at 0 because a negative rate would select the schedule's common reply rate
            // instead.
            a.reply_rate_hz = std::max(cfg.without_adsb_reply_hz, 0.0);
        }
        out.push_back(a);
    }
    return out;
}

}  // namespace scene
}  // namespace vardo
