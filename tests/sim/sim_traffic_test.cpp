// The radio scene's traffic as a receiver decodes it: generated aircraft
// with realistic properties, and the messages they send decoded back with an
// independent Mode S decoder written here (CRC, identification, CPR global
// position, altitude, velocity): rates, even/odd alternation, positions of
// the moment, level-off. Also the rendering guarantee the streams rely on:
// blocks rendered back to back equal one long render.
#include "modes_crc.h"
#include "scene.h"
#include "traffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <vector>

using vardo::scene::Aircraft;
using vardo::scene::Scene;
using vardo::scene::Truth;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Reads n bits, most significant first, with bit 0 the top bit of m[0], so bits(me, 0, 5) is the
// upper five bits of the first ME byte. n must stay at or below 32, since earlier bits would be
// shifted out of v, and the caller must make sure the message is long enough.
uint32_t bits(const uint8_t* m, int from, int n)
{
    uint32_t v = 0;
    for (int i = from; i < from + n; i++)
        v = v << 1 | ((m[i >> 3] >> (7 - (i & 7))) & 1u);
    return v;
}

// Number of CPR longitude zones (NZ = 15), from the closed form.
int nl(double lat)
{
    lat = std::fabs(lat);
    // At 87 degrees the acos argument below has reached -1; nearer the pole it drops under -1,
    // acos gives NaN and the cast to int would be undefined. Those latitudes are therefore
    // answered here.
    if (lat >= 87.0)
        return lat > 87.0 ? 1 : 2;
    const double a = 1 - std::cos(kPi / 30.0);
    // At 52 degrees the acos is about 0.1702 rad, 2 pi over that is 36.9, and the floor gives 36
    // zones.
    return static_cast<int>(std::floor(2 * kPi / std::acos(1 - a / std::pow(std::cos(kPi / 180 * lat), 2))));
}

// Floored modulo: for a positive b the result is in [0, b) even when a is negative, so mod(-1, 60)
// is 59 where std::fmod gives -1. The zone indices below do go negative, as do the angles in the
// velocity check.
double mod(double a, double b)
{
    return a - b * std::floor(a / b);
}

// Global airborne CPR decode of an even and an odd frame; the position is
// the one of the later frame. False when the two straddle a zone boundary.
bool cpr_global(uint32_t yz0, uint32_t xz0, uint32_t yz1, uint32_t xz1, bool odd_latest, double& lat,
                double& lon)
{
    // 2^17: divides a raw 17-bit CPR coordinate into its fraction of a zone.
    const double s = 131072.0;
    // j is the latitude zone index shared by both frames. For latitude 52 the fractions are 0.6667
    // (even, 6 degree zones) and 0.5222 (odd, 360/59 degree zones); 59 * 0.6667 - 60 * 0.5222 is
    // 8, and 6 * (8 + 0.6667) gives 52 back.
    const double j = std::floor((59.0 * yz0 - 60.0 * yz1) / s + 0.5);
    double r0 = 6.0 * (mod(j, 60) + yz0 / s), r1 = 360.0 / 59 * (mod(j, 59) + yz1 / s);
    // The zones count upwards from 0 to 360 degrees, so southern latitudes appear as 270 to 360
    // and are brought back below zero.
    if (r0 >= 270)
        r0 -= 360;
    if (r1 >= 270)
        r1 -= 360;
    // Each frame's longitude was encoded with the zone count of its own latitude. If the counts
    // differ, the two longitudes do not belong to one grid and cannot be combined.
    if (nl(r0) != nl(r1))
        return false;
    const int n = nl(odd_latest ? r1 : r0);
    // An odd frame has one longitude zone fewer than an even one. The floor of 1 matters near the
    // poles, where n is 1 and the odd count would be 0, a division by zero below.
    const int ni = std::max(n - (odd_latest ? 1 : 0), 1);
    // m does for longitude what j does for latitude, using the n and n - 1 zones of the even and
    // odd grids; it is then wrapped into the grid of the later frame.
    const double m = std::floor((xz0 * (n - 1.0) - xz1 * static_cast<double>(n)) / s + 0.5);
    lon = 360.0 / ni * (mod(m, ni) + (odd_latest ? xz1 : xz0) / s);
    if (lon >= 180)
        lon -= 360;
    lat = odd_latest ? r1 : r0;
    return true;
}

std::string callsign(const uint8_t* me)
{
    // Indexed by the 6-bit character code: 1-26 are letters, 32 is the space, 48-57 are digits. A
    // '#' marks a code without a character, so a bad code shows up in the comparison instead of
    // vanishing.
    static const char* set = "#ABCDEFGHIJKLMNOPQRSTUVWXYZ##### ###############0123456789######";
    std::string s;
    // The characters start after the 5-bit type code and the 3 bits that follow it.
    for (int i = 0; i < 8; i++)
        s += set[bits(me, 8 + 6 * i, 6)];
    // Short callsigns are filled up with spaces to eight characters; these go so that the result
    // compares equal to Aircraft::callsign.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Expected state of an aircraft t seconds after sample 0 (the scene's
// flat-earth kinematics with level-off).
struct State {
    // Degrees, feet and feet per minute.
    double lat, lon, alt, vrate;
};
State state_at(const Aircraft& a, double t)
{
    // d is in nautical miles, and one of those is a minute of latitude, hence the division by 60
    // below. Longitude is stretched by the cosine of the starting latitude, not the current one.
    const double d = a.ground_speed_kt * t / 3600.0, tr = a.track_deg * kPi / 180;
    State s{a.lat_deg + d * std::cos(tr) / 60.0,
            a.lon_deg + d * std::sin(tr) / (60.0 * std::cos(a.lat_deg * kPi / 180)),
            a.altitude_ft + a.vertical_rate_fpm * t / 60.0, a.vertical_rate_fpm};
    // A NaN target means no level-off. A climb ends at or above the target and a descent at or
    // below it; with a zero rate neither case applies and the altitude stays as it is.
    if (!std::isnan(a.target_altitude_ft) &&
        (s.vrate > 0 ? s.alt >= a.target_altitude_ft : s.vrate < 0 && s.alt <= a.target_altitude_ft)) {
        s.alt = a.target_altitude_ft;
        s.vrate = 0;
    }
    return s;
}

// Truth of `seconds` of a noise-free scene, rendered in 10 ms blocks.
std::vector<Truth> transmissions(Scene& scene, double seconds)
{
    const size_t block = 120000;
    std::vector<int16_t> iq(2 * block);
    std::vector<Truth> truth;
    // Steps in whole blocks at 12 MS/s, so a duration that is no multiple of 10 ms is rounded up.
    // The samples pile up in one buffer that is never read; only the truth records are kept.
    for (uint64_t first = 0; first < static_cast<uint64_t>(seconds * 12e6); first += block)
        scene.add_signals(first, 0.0, iq.data(), block, &truth);
    return truth;
}

bool upper(const std::string& s, size_t from, size_t n)
{
    // The length test comes before any indexing. With n = 0 and from within the string the result
    // is true, which airline_callsign needs for a flight number without a suffix.
    if (from + n > s.size())
        return false;
    for (size_t i = from; i < from + n; i++)
        if (s[i] < 'A' || s[i] > 'Z')
            return false;
    return true;
}

// Airline designator, flight number 1-9999, up to two suffix letters.
bool airline_callsign(const std::string& s)
{
    // The order matters: upper() proves three characters exist and the size test a fourth before
    // s[3] is read. A leading zero in the flight number is refused.
    if (!upper(s, 0, 3) || s.size() < 4 || s[3] < '1' || s[3] > '9')
        return false;
    size_t i = 4;
    // Stopping at index 7 limits the number to four digits. A fifth digit is left over as suffix
    // and fails the letter test; "KLM1023" ends with i = 7 and an empty suffix.
    while (i < s.size() && i < 7 && s[i] >= '0' && s[i] <= '9')
        i++;
    return s.size() - i <= 2 && upper(s, i, s.size() - i);
}

// National registration: PH-xxx, OO-xxx, D-xxxx, G-xxxx, F-xxxx.
bool registration(const std::string& s)
{
    // Callsigns carry the registration without its hyphen, so PH-xxx is five characters. rfind
    // with position 0 only tests the prefix.
    if (s.size() == 5 && (s.rfind("PH", 0) == 0 || s.rfind("OO", 0) == 0))
        return upper(s, 2, 3);
    return s.size() == 5 && (s[0] == 'D' || s[0] == 'G' || s[0] == 'F') && upper(s, 1, 4);
}

}  // namespace

TEST(SimTraffic, GeneratedAircraftLookLikeRealTraffic)
{
    vardo::scene::TrafficConfig t;
    t.count = 200;
    const auto a = vardo::scene::make_traffic(t);
    ASSERT_EQ(a.size(), 200u);
    EXPECT_EQ(vardo::scene::make_traffic(t).front().icao, a.front().icao) << "deterministic";
    t.seed = 2;
    EXPECT_NE(vardo::scene::make_traffic(t).front().icao, a.front().icao) << "seeded";

    std::set<uint32_t> icaos;
    // The start values lie outside or at the far end of the level range checked below, so the
    // first aircraft already replaces both.
    double lo = 0, hi = -100, near_sum = 0, far_sum = 0;
    int near = 0, far = 0, wide_carrier = 0;
    for (const Aircraft& x : a) {
        SCOPED_TRACE(x.callsign);
        icaos.insert(x.icao);
        EXPECT_GT(x.icao, 0u);
        EXPECT_LE(x.icao, 0xFFFFFFu);
        EXPECT_LE(x.callsign.size(), 8u);
        EXPECT_TRUE(airline_callsign(x.callsign) || registration(x.callsign));
        // All ranges are measured from 52 N, 5 E; the bounds leave a little slack around 3 and 150
        // nm.
        const double r = vardo::scene::distance_nm(52.0, 5.0, x.lat_deg, x.lon_deg);
        EXPECT_GE(r, 2.9);
        EXPECT_LE(r, 150.5);
        EXPECT_GE(x.altitude_ft, 1500);
        EXPECT_LE(x.altitude_ft, 41000);
        EXPECT_GE(x.ground_speed_kt, 90);
        EXPECT_LE(x.ground_speed_kt, 490);
        // 3008 is 47 steps of 64 ft/min, the velocity message's resolution, and the step nearest
        // to 3000.
        EXPECT_LE(std::fabs(x.vertical_rate_fpm), 3008);
        EXPECT_LE(x.level_dbfs, -3.0);
        EXPECT_GE(x.level_dbfs, -50.0);
        EXPECT_LE(std::fabs(x.carrier_offset_hz), 1e6);
        wide_carrier += std::fabs(x.carrier_offset_hz) > 100e3;
        lo = std::min(lo, x.level_dbfs);
        hi = std::max(hi, x.level_dbfs);
        // Aircraft between 40 and 110 nm count in neither group, which keeps the two averages far
        // enough apart for the 10 dB comparison.
        if (r < 40) {
            near_sum += x.level_dbfs;
            near++;
        } else if (r > 110) {
            far_sum += x.level_dbfs;
            far++;
        }
    }
    EXPECT_EQ(icaos.size(), a.size()) << "distinct addresses";
    EXPECT_GE(hi - lo, 25.0) << "level spread";
    // Both groups must have members, or the averages below would divide by zero.
    ASSERT_GT(near, 0);
    ASSERT_GT(far, 0);
    EXPECT_GT(near_sum / near, far_sum / far + 10.0) << "near aircraft are louder";
    EXPECT_GT(wide_carrier, 5) << "some transponders far off 1090 MHz";
    EXPECT_LT(wide_carrier, 60);
}

TEST(SimTraffic, MessagesDecodeToTheAircraftOfTheMoment)
{
    vardo::scene::TrafficConfig tc;
    tc.count = 20;
    const auto fleet = vardo::scene::make_traffic(tc);
    vardo::scene::Config cfg;
    cfg.noise_dbfs = -300;
    cfg.epoch_ns = 1700000000000000000ull;
    Scene scene(cfg, fleet);
    const double seconds = 11.0;
    const auto truth = transmissions(scene, seconds);

    // Points into fleet, which has to outlive the map and must not be resized.
    std::map<uint32_t, const Aircraft*> by_icao;
    for (const auto& a : fleet)
        by_icao[a.icao] = &a;
    struct Seen {
        int ident = 0, pos = 0, vel = 0, df11 = 0, decoded = 0;
        int last_f = -1, alternations = 0;
        // Not initialised; an entry is valid only once the matching have flag is set.
        uint32_t yz[2], xz[2];
        bool have[2] = {false, false};
    };
    std::map<uint32_t, Seen> seen;
    for (const Truth& t : truth) {
        // Subtracts before converting: around 1.7e18 a double only resolves 256 ns.
        const double at = static_cast<double>(t.time_ns - cfg.epoch_ns) / 1e9;
        ASSERT_EQ(vardo::modes::crc_syndrome(t.bytes, t.nbytes * 8), 0u) << "parity";
        // The address sits right after the first byte in both DF11 and DF17, so it can be read
        // before the format is known.
        const uint32_t icao = bits(t.bytes, 8, 24);
        // Without this check an unknown address would make operator[] insert a null pointer, which
        // the next line dereferences.
        ASSERT_TRUE(by_icao.count(icao));
        const Aircraft& a = *by_icao[icao];
        Seen& s = seen[icao];
        // DF11 replies carry no ME field, so everything below applies to DF17 only.
        if (t.df == 11) {
            s.df11++;
            continue;
        }
        ASSERT_EQ(t.df, 17);
        // The ME field follows the format byte and three address bytes.
        const uint8_t* me = t.bytes + 4;
        const uint32_t tc_ = bits(me, 0, 5);
        const State st = state_at(a, at);
        if (tc_ == 4) {
            s.ident++;
            EXPECT_EQ(callsign(me), a.callsign);
        } else if (tc_ == 11) {
            s.pos++;
            const uint32_t ac = bits(me, 8, 12);
            // Drops bit 0x10, the flag for 25 ft coding, and closes the gap. For 10000 ft the
            // field is 0x378: 0x360 >> 1 is 0x1B0, with the low 8 that is 440, and 440 * 25 - 1000
            // = 10000. The tolerance is half a step.
            const double alt = (((ac & 0xFE0) >> 1) | (ac & 0xF)) * 25.0 - 1000.0;
            EXPECT_NEAR(alt, st.alt, 12.5) << a.callsign;
            const int f = static_cast<int>(bits(me, 21, 1));
            // last_f is -1 before the first position message, which therefore counts as no
            // alternation.
            if (s.last_f >= 0 && f != s.last_f)
                s.alternations++;
            s.last_f = f;
            s.yz[f] = bits(me, 22, 17);
            s.xz[f] = bits(me, 39, 17);
            s.have[f] = true;
            double lat, lon;
            // From the second format on, each frame is paired with the latest one of the other
            // format. The result is the position of the frame just received, which is why it is
            // compared with the state at this message's time.
            if (s.have[0] && s.have[1] && cpr_global(s.yz[0], s.xz[0], s.yz[1], s.xz[1], f == 1, lat, lon)) {
                s.decoded++;
                // One CPR step is 360 / 60 / 2^17 = 4.6e-5 degrees.
                EXPECT_NEAR(lat, st.lat, 1e-4) << a.callsign;
                // Looser than latitude because longitude zones are wider: with 36 zones at 52
                // degrees one step is 7.6e-5 degrees.
                EXPECT_NEAR(lon, st.lon, 2e-4) << a.callsign;
            }
        } else if (tc_ == 19) {
            s.vel++;
            EXPECT_EQ(bits(me, 5, 3), 1u) << "ground speed, subsonic";
            // Velocity fields hold the value plus one, 0 being reserved for "no information"; a
            // set sign bit means west here and south below.
            const double ve = (bits(me, 13, 1) ? -1.0 : 1.0) * (bits(me, 14, 10) - 1.0);
            const double vn = (bits(me, 24, 1) ? -1.0 : 1.0) * (bits(me, 25, 10) - 1.0);
            EXPECT_NEAR(std::hypot(ve, vn), a.ground_speed_kt, 1.0);
            // atan2 takes east first, so the angle runs clockwise from north like a track.
            const double track = mod(std::atan2(ve, vn) * 180 / kPi, 360.0);
            // Shifting by 180 around the modulo takes the short way round the circle: 359.8
            // against 0.1 differs by 0.3, not 359.7.
            EXPECT_NEAR(std::fabs(mod(track - a.track_deg + 180, 360.0) - 180), 0.0, 0.5);
            const double vr = (bits(me, 36, 1) ? -1.0 : 1.0) * (bits(me, 37, 9) - 1.0) * 64;
            EXPECT_NEAR(vr, st.vrate, 32.0) << a.callsign;
        } else {
            ADD_FAILURE() << "unexpected type code " << tc_;
        }
    }
    ASSERT_EQ(seen.size(), fleet.size());
    for (const auto& kv : seen) {
        SCOPED_TRACE(by_icao[kv.first]->callsign);
        const Seen& s = kv.second;
        // Nominal rates with +-20 % jitter per message over 11 s:
        // identification every 5 s, position and velocity 2/s, DF11 1/s.
        EXPECT_GE(s.ident, 1);
        EXPECT_LE(s.ident, 3);
        EXPECT_NEAR(s.pos, 22, 2);
        EXPECT_NEAR(s.vel, 22, 2);
        EXPECT_NEAR(s.df11, 11, 2);
        // n strictly alternating frames change format n - 1 times.
        EXPECT_EQ(s.alternations, s.pos - 1) << "even and odd frames alternate";
        // The first frame has no partner, and two more may be lost to pairs that straddle a zone
        // boundary.
        EXPECT_GE(s.decoded, s.pos - 3) << "every pair decodes";
    }
}

TEST(SimTraffic, ClimbingAircraftLevelOffAtTheTargetAltitude)
{
    Aircraft a;
    a.icao = 0x484175;
    a.callsign = "KLM1023";
    a.lat_deg = 52.1;
    a.lon_deg = 5.1;
    a.altitude_ft = 10000;
    a.vertical_rate_fpm = 3000;  // 50 ft/s: reaches 10200 ft after 4 s
    a.target_altitude_ft = 10200;
    a.ground_speed_kt = 300;
    vardo::scene::Config cfg;
    cfg.noise_dbfs = -300;
    Scene scene(cfg, {a});
    int climbing = 0, level = 0;
    for (const Truth& t : transmissions(scene, 8.0)) {
        const double at = static_cast<double>(t.time_ns) / 1e9;
        const uint8_t* me = t.bytes + 4;
        // The DF test short-circuits, so the type code is not read from a reply without an ME
        // field.
        if (t.df != 17 || bits(me, 0, 5) != 19)
            continue;
        const double vr = (bits(me, 36, 1) ? -1.0 : 1.0) * (bits(me, 37, 9) - 1.0) * 64;
        // Messages within 0.1 s of the level-off at 4 s are not judged.
        if (at < 3.9) {
            EXPECT_NEAR(vr, 3008, 1) << at;  // 47 steps of 64 ft/min
            climbing++;
        } else if (at > 4.1) {
            EXPECT_EQ(vr, 0) << at;
            level++;
        }
    }
    // At about two velocity messages a second each phase has some seven or eight, so this proves
    // that both branches ran.
    EXPECT_GT(climbing, 4);
    EXPECT_GT(level, 4);
}

TEST(SimTraffic, BlocksRenderedBackToBackEqualOneLongRender)
{
    // 200 aircraft with large carrier offsets: signals in most blocks,
    // overlaps, and phases that rotate fast.
    vardo::scene::TrafficConfig tc;
    tc.count = 200;
    tc.carrier_max_hz = 1e6;
    const auto fleet = vardo::scene::make_traffic(tc);
    vardo::scene::Config cfg;
    cfg.noise_dbfs = -300;
    const size_t n = 3000000;  // 250 ms
    std::vector<int16_t> whole(2 * n), parts(2 * n);
    std::vector<Truth> t_whole, t_parts;
    Scene(cfg, fleet).render(0, 0.0, whole.data(), n, &t_whole);
    // A message lasts 768 or 1440 samples, so blocks of 512 split every one of them. 777 leaves a
    // last block of only 3 samples, and 65536 holds many messages at once.
    for (size_t block : {512u, 777u, 65536u}) {
        SCOPED_TRACE(block);
        // Every block size starts a new scene at sample 0, so nothing carries over from the
        // previous pass.
        Scene scene(cfg, fleet);
        t_parts.clear();
        // Blocks of noise-free render and of add_signals on zeros alternate.
        for (size_t first = 0, k = 0; first < n; first += block, k++) {
            const size_t len = std::min(block, n - first);
            if (k % 2) {
                // add_signals adds to what the buffer holds, and from the second block size on
                // that is the previous pass's output.
                std::fill(parts.begin() + static_cast<long>(2 * first),
                          parts.begin() + static_cast<long>(2 * (first + len)), int16_t{0});
                scene.add_signals(first, 0.0, parts.data() + 2 * first, len, &t_parts);
            } else {
                scene.render(first, 0.0, parts.data() + 2 * first, len, &t_parts);
            }
        }
        EXPECT_TRUE(parts == whole);
        // Equal sizes are required before the loop indexes both vectors.
        ASSERT_EQ(t_parts.size(), t_whole.size());
        for (size_t i = 0; i < t_whole.size(); i++) {
            EXPECT_EQ(t_parts[i].time_ns, t_whole[i].time_ns);
            EXPECT_EQ(t_parts[i].overlapped, t_whole[i].overlapped);
        }
    }
    // A busy sky: about 1000 messages a second of 64 or 120 us each, so
    // about one in five overlaps another.
    size_t overlapped = 0;
    for (const Truth& t : t_whole)
        overlapped += t.overlapped;
    // 250 ms at about 1000 messages a second gives some 250.
    EXPECT_GT(t_whole.size(), 180u);
    EXPECT_GT(overlapped, t_whole.size() / 20);
    EXPECT_LT(overlapped, t_whole.size() / 2);
    size_t nonzero = 0;
    for (int16_t v : whole)
        nonzero += v != 0;
    // Guards against two silent renders passing as equal.
    EXPECT_GT(nonzero, whole.size() / 20);
}
