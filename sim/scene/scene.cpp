#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "geo.h"
#include "modes_crc.h"
#include "modes_encode.h"
#include "traffic.h"

namespace vardo {
namespace scene {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kChip = 0.5e-6;         // PPM chip, seconds
constexpr double kMaxDuration = 120e-6;  // 8 us preamble + 112 us of data
constexpr double kOutOfChannelHz = 3e6;  // beyond this the channel hears nothing
constexpr int kFilterHalf = 16;          // 33-tap channel filter
constexpr double kFullScale = 32767.0;
constexpr double kCacheWindow = 0.02;  // seconds of schedule collected at once
constexpr double kMaxDelay = 5e-3;     // receiver views: longest propagation delay
constexpr double kMaxRangeM = 1.4e6;   // a little less than kMaxDelay at c / 1.0003

// Counter-based randomness: every random quantity is a hash of the seed and
// the indices that name it, so any sample range can be rendered alone.
uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
uint64_t hash(uint64_t a, uint64_t b, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0)
{
    return mix(mix(mix(mix(mix(a) ^ b) ^ c) ^ d) ^ e);
}
double unit(uint64_t h)
{
    return (h >> 11) * (1.0 / 9007199254740992.0);
}  // [0, 1)

struct Tx {
    double t0;    // leading edge, seconds after sample 0
    double amp;   // flat-top amplitude, counts
    double freq;  // baseband frequency in this channel, Hz
    double phase;
    double rise;  // seconds, 0 -> 100 %
    double level_dbfs;
    uint32_t icao;
    int df;
    int nbytes;
    uint8_t bytes[14];
    bool overlapped;
    // receiver-view truth
    double tx_s;
    double delay_ns;
    double clock_error_ns;
    double lat, lon, alt_ft, height_m, range_m;
    double end() const { return t0 + (8 + nbytes * 8) * 1e-6; }
};

// Envelope of a message at tau seconds after its leading edge: the sum of
// the trapezoid pulses of its "on" chips (preamble chips 0, 2, 7, 9; data
// bit i puts its pulse in chip 16 + 2i when 1, 17 + 2i when 0).
double envelope(const Tx& tx, double tau)
{
    const int nchips = 16 + tx.nbytes * 16;
    const int c = static_cast<int>(std::floor(tau / kChip));
    double env = 0.0;
    for (int k = c - 1; k <= c + 1; ++k) {
        if (k < 0 || k >= nchips)
            continue;
        bool on;
        if (k < 16) {
            on = k == 0 || k == 2 || k == 7 || k == 9;
        } else {
            const int bit = (k - 16) >> 1;
            const bool one = (tx.bytes[bit >> 3] >> (7 - (bit & 7))) & 1;
            on = ((k - 16) & 1) == (one ? 0 : 1);
        }
        if (!on)
            continue;
        // Trapezoid with 50 % points at k*chip and (k+1)*chip.
        const double x = tau - k * kChip;
        const double h = tx.rise * 0.5;
        double v;
        if (x <= -h || x >= kChip + h)
            v = 0.0;
        else if (x < h)
            v = (x + h) / tx.rise;
        else if (x > kChip - h)
            v = (kChip + h - x) / tx.rise;
        else
            v = 1.0;
        env += v;
    }
    return env > 1.0 ? 1.0 : env;
}

}  // namespace

struct Scene::Impl {
    Config cfg;
    std::vector<Aircraft> aircraft;
    std::vector<Transmission> explicit_tx;           // sorted by time
    std::vector<double> taps;                        // channel filter, 2*kFilterHalf+1
    float ftaps[kFilterHalf + 1] = {};               // its centre and right half, float
    double noise_sigma = 0.0;                        // per rail, counts
    std::vector<float> scratch;                      // complex work buffer
    std::vector<Tx> txs;                             // transmissions near the block
    std::vector<std::pair<int64_t, int64_t>> spans;  // their sample ranges
    // Transmissions of a window of kCacheWindow seconds, collected once and
    // cut into txs for each block inside it: the schedule of every aircraft
    // is walked ~50 times a second instead of once per block.
    std::vector<Tx> cache;
    double cache_lo = 1.0, cache_hi = 0.0, cache_tuning = 0.0;

    void collect_block(uint64_t first, size_t n, double tuning_hz);
    void synthesize(const Tx& tx, int64_t lo, int64_t hi, int64_t base, float* buf) const;
    void append_truth(uint64_t first, size_t n, std::vector<Truth>* truth) const;

    // Receiver view: the receiver's position, each aircraft's range from
    // the scene's reference point at sample 0 (its level_dbfs is the level
    // there), and how far before a window a transmission can be sent and
    // still arrive in it.
    Ecef rx_ecef;
    std::vector<double> ref_range_nm;
    double view_margin_s = 0.0;

    // Where and when this receiver hears a transmission sent at tx_s from
    // (lat, lon, alt): fills the receive time, level and truth of tx. False
    // when it is below the receiver's radio horizon.
    struct Sender {
        double lat, lon, alt_ft;
        double height_m;  // geometric
        double level_dbfs;
        double ref_range_nm;  // <= 0: no range law (explicit transmissions)
    };
    bool hear(const Sender& s, double tx_s, uint64_t key, Tx& tx) const;

    void make_random_aircraft();
    void collect(double t_lo, double t_hi, double tuning_hz);
    void periods_of(const Aircraft& a, double* p) const;
    void collect_schedule(size_t ai, int kind, double p, double t_lo, double t_hi, double early,
                          double tuning_hz);
    void collect_explicit(double t_lo, double t_hi, double early, double tuning_hz);
    void add_tx(const uint8_t* bytes, int nbytes, double t0, double level_dbfs, double carrier_hz,
                double phase, double rise, double tuning_hz, const Tx* heard);
};

AircraftState flight_state_at(const Aircraft& a, double t_s)
{
    AircraftState st;
    const double d_nm = a.ground_speed_kt * t_s / 3600.0;
    const double tr = a.track_deg * kPi / 180.0;
    st.lat_deg = a.lat_deg + d_nm * std::cos(tr) / 60.0;
    st.lon_deg = a.lon_deg + d_nm * std::sin(tr) / (60.0 * std::cos(a.lat_deg * kPi / 180.0));
    st.altitude_ft = a.altitude_ft + a.vertical_rate_fpm * t_s / 60.0;
    st.vertical_rate_fpm = a.vertical_rate_fpm;
    if (!std::isnan(a.target_altitude_ft) &&
        (st.vertical_rate_fpm > 0 ? st.altitude_ft >= a.target_altitude_ft
                                  : st.vertical_rate_fpm < 0 && st.altitude_ft <= a.target_altitude_ft)) {
        st.altitude_ft = a.target_altitude_ft;  // levelled off
        st.vertical_rate_fpm = 0.0;
    }
    st.height_m = (st.altitude_ft + a.geometric_offset_ft) * kFeet;
    return st;
}

bool Scene::Impl::hear(const Sender& s, double tx_s, uint64_t key, Tx& tx) const
{
    const ReceiverView& v = cfg.receiver;
    const double h_m = s.height_m;
    const Ecef p = to_ecef(s.lat, s.lon, h_m);
    const double range = distance_m(p, rx_ecef);
    // Beyond the horizon, or farther than the 5 ms the schedule looks back
    // for (1500 km: only an explicit transmission from orbit gets there).
    if (range > radio_horizon_m(h_m, v.height_m) || range > kMaxRangeM)
        return false;
    const double delay_s = range / kAirWaveSpeed;
    tx.tx_s = tx_s;
    tx.delay_ns = delay_s * 1e9;
    tx.clock_error_ns = v.clock.error_ns(tx_s + delay_s, key);
    tx.t0 = tx_s + delay_s + tx.clock_error_ns * 1e-9;
    tx.lat = s.lat;
    tx.lon = s.lon;
    tx.alt_ft = s.alt_ft;
    tx.height_m = s.height_m;
    tx.range_m = range;
    tx.level_dbfs = s.level_dbfs;
    if (s.ref_range_nm > 0.0) {
        const double r_nm = std::max(distance_nm(v.lat_deg, v.lon_deg, s.lat, s.lon), 1.0);
        tx.level_dbfs = std::min(s.level_dbfs - 20.0 * std::log10(r_nm / s.ref_range_nm), -3.0);
    }
    return true;
}

void Scene::Impl::make_random_aircraft()
{
    uint64_t n = 0;
    auto rnd = [&]() { return unit(hash(cfg.seed, 0xA1C0, n++)); };
    for (unsigned i = 0; i < cfg.random_aircraft; ++i) {
        Aircraft a;
        for (;;) {  // unique, non-zero addresses
            a.icao = static_cast<uint32_t>(rnd() * 16777215.0) + 1;
            bool dup = false;
            for (const auto& o : aircraft)
                dup = dup || o.icao == a.icao;
            if (!dup)
                break;
        }
        char cs[9];
        std::snprintf(cs, sizeof cs, "VRD%04u", static_cast<unsigned>(rnd() * 9999));
        a.callsign = cs;
        const double bearing = rnd() * 2 * kPi, dist = cfg.random_range_nm * std::sqrt(rnd());
        a.lat_deg = cfg.rx_lat_deg + dist * std::cos(bearing) / 60.0;
        a.lon_deg =
            cfg.rx_lon_deg + dist * std::sin(bearing) / (60.0 * std::cos(cfg.rx_lat_deg * kPi / 180.0));
        a.altitude_ft = std::floor(1000.0 + rnd() * 39000.0);
        a.track_deg = rnd() * 360.0;
        a.ground_speed_kt = 150.0 + rnd() * 350.0;
        a.vertical_rate_fpm = rnd() < 0.6 ? 0.0 : std::floor((rnd() - 0.5) * 4000.0);
        a.squawk = static_cast<uint16_t>(rnd() * 4096.0);
        a.squawk = static_cast<uint16_t>(((a.squawk >> 9) & 7) * 01000 + ((a.squawk >> 6) & 7) * 0100 +
                                         ((a.squawk >> 3) & 7) * 010 + (a.squawk & 7));
        a.level_dbfs =
            cfg.random_level_min_dbfs + rnd() * (cfg.random_level_max_dbfs - cfg.random_level_min_dbfs);
        const double fmax = std::min(std::fabs(cfg.random_carrier_max_hz), 1e6);
        a.carrier_offset_hz = (rnd() * 2.0 - 1.0) * fmax;
        aircraft.push_back(a);
    }
}

void Scene::Impl::add_tx(const uint8_t* bytes, int nbytes, double t0, double level_dbfs, double carrier_hz,
                         double phase, double rise, double tuning_hz, const Tx* heard)
{
    Tx tx = *heard;
    tx.freq = carrier_hz - tuning_hz;
    if (std::fabs(tx.freq) >= kOutOfChannelHz)
        return;
    tx.t0 = t0;
    tx.amp = kFullScale * std::pow(10.0, level_dbfs / 20.0);
    tx.phase = phase;
    tx.rise = std::max(rise, 1e-9);
    tx.level_dbfs = level_dbfs;
    tx.nbytes = nbytes == 7 ? 7 : 14;
    std::memcpy(tx.bytes, bytes, tx.nbytes);
    tx.df = bytes[0] >> 3;
    if (tx.df == 11 || tx.df == 17 || tx.df == 18)
        tx.icao = uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    else
        tx.icao = modes::crc_syndrome(bytes, tx.nbytes * 8);
    tx.overlapped = false;
    txs.push_back(tx);
}

namespace {

// The message aircraft a sends in slot j of schedule kind (0 identification,
// 1 position, 2 velocity, 3 DF11, 4 a reply), in its state st at that moment;
// h is the slot's hash. Returns its length in bytes.
int scheduled_message(const Aircraft& a, const AircraftState& st, const Schedule& s, int kind, int64_t j,
                      uint64_t h, uint8_t* msg)
{
    const double alt = st.altitude_ft, vrate = st.vertical_rate_fpm;
    uint8_t me[7];
    switch (kind) {
    case 0:
        me_identification(a.callsign, me);
        build_extended_squitter(a.icao, a.df18, me, msg);
        return 14;
    case 1:
        me_airborne_position(st.lat_deg, st.lon_deg, alt, (j & 1) != 0, me);
        build_extended_squitter(a.icao, a.df18, me, msg);
        return 14;
    case 2:
        me_airborne_velocity(a.track_deg, a.ground_speed_kt, vrate, me);
        build_extended_squitter(a.icao, a.df18, me, msg);
        return 14;
    case 3: {
        const uint64_t hc = hash(h, 0xC0DE);
        if (unit(hc) < s.df11_coded_fraction)
            build_df11_coded(a.icao, s.df11_codes[(hc >> 8) % 4], msg);
        else
            build_df11(a.icao, msg);
        return 7;
    }
    default:
        break;
    }
    // Replies in turn: DF4, DF5, DF20 and DF21, the Comm-B ones carrying the
    // identification register (BDS 2,0).
    me_identification(a.callsign, me);
    me[0] = 0x20;
    switch ((static_cast<uint64_t>(j) + a.icao) & 3) {
    case 0:
        build_df4(a.icao, alt, msg);
        return 7;
    case 1:
        build_df5(a.icao, a.squawk, msg);
        return 7;
    case 2:
        build_df20(a.icao, alt, me, msg);
        return 14;
    default:
        build_df21(a.icao, a.squawk, me, msg);
        return 14;
    }
}

// A transmission's truth before the receiver view fills in its path.
Tx sent_at(double t_s, double lat, double lon, double alt_ft, double height_m, double level_dbfs)
{
    Tx info;
    info.tx_s = info.t0 = t_s;
    info.delay_ns = info.clock_error_ns = info.range_m = 0.0;
    info.lat = lat;
    info.lon = lon;
    info.alt_ft = alt_ft;
    info.height_m = height_m;
    info.level_dbfs = level_dbfs;
    return info;
}

}  // namespace

// The period of each schedule kind of aircraft a (0: not sent).
void Scene::Impl::periods_of(const Aircraft& a, double* p) const
{
    const Schedule& s = cfg.schedule;
    p[0] = s.ident_period_s;
    p[1] = s.position_rate_hz > 0 ? 1.0 / s.position_rate_hz : 0.0;
    p[2] = s.velocity_rate_hz > 0 ? 1.0 / s.velocity_rate_hz : 0.0;
    p[3] = s.df11_rate_hz > 0 ? 1.0 / s.df11_rate_hz : 0.0;
    p[4] = s.reply_rate_hz > 0 ? 1.0 / s.reply_rate_hz : 0.0;
    if (a.reply_rate_hz >= 0.0)
        p[4] = a.reply_rate_hz > 0.0 ? 1.0 / a.reply_rate_hz : 0.0;
    if (!a.replies)
        p[4] = 0.0;
    if (!a.adsb)
        p[0] = p[1] = p[2] = 0.0;
}

// The transmissions of aircraft ai's schedule kind (period p) whose air
// time meets [t_lo, t_hi] where this receiver hears them (early: how much
// earlier one may be sent and still arrive in the window).
void Scene::Impl::collect_schedule(size_t ai, int kind, double p, double t_lo, double t_hi, double early,
                                   double tuning_hz)
{
    const Aircraft& a = aircraft[ai];
    const double jit = std::clamp(cfg.schedule.jitter, 0.0, 0.5);
    const bool view = cfg.receiver.enabled;
    // Phase of the schedule; tagged so it is not the hash of slot 0, whose
    // jitter would otherwise move with it.
    const double offset = p * unit(hash(cfg.seed, a.icao, kind, 0, 0x0FF5E7));
    const int64_t j_lo = std::max<int64_t>(
        0, static_cast<int64_t>(std::floor((t_lo - kMaxDuration - early - offset) / p - jit)) - 1);
    const int64_t j_hi = static_cast<int64_t>(std::floor((t_hi - offset) / p + jit)) + 1;
    for (int64_t j = j_lo; j <= j_hi; ++j) {
        const uint64_t h = hash(cfg.seed, a.icao, kind, static_cast<uint64_t>(j));
        const double t_tx = offset + p * (static_cast<double>(j) + jit * (2.0 * unit(h) - 1.0));
        if (t_tx < 0.0 || t_tx > t_hi || t_tx + kMaxDuration + early < t_lo)
            continue;
        // Kinematics at the moment of transmission.
        const AircraftState st = flight_state_at(a, t_tx);
        Tx info = sent_at(t_tx, st.lat_deg, st.lon_deg, st.altitude_ft, st.height_m, a.level_dbfs);
        if (view &&
            !hear({st.lat_deg, st.lon_deg, st.altitude_ft, st.height_m, a.level_dbfs, ref_range_nm[ai]}, t_tx,
                  h, info))
            continue;
        if (info.t0 > t_hi || info.t0 + kMaxDuration < t_lo)
            continue;
        uint8_t msg[14];
        const int nbytes = scheduled_message(a, st, cfg.schedule, kind, j, h, msg);
        const uint64_t h2 = hash(h, 0x5EED);
        // Each receiver sees its own carrier phase (path lengths differ by
        // many wavelengths); the pulse shape is the transmitter's.
        const double phase = 2.0 * kPi * unit(view ? hash(h2, 0x9A5E, cfg.receiver.id) : h2);
        const double rise =
            (cfg.rise_min_us + (cfg.rise_max_us - cfg.rise_min_us) * unit(hash(h2, 1))) * 1e-6;
        add_tx(msg, nbytes, info.t0, info.level_dbfs, a.carrier_offset_hz, phase, rise, tuning_hz, &info);
    }
}

// The scene's explicit transmissions whose air time meets [t_lo, t_hi].
void Scene::Impl::collect_explicit(double t_lo, double t_hi, double early, double tuning_hz)
{
    const bool view = cfg.receiver.enabled;
    auto it = std::lower_bound(explicit_tx.begin(), explicit_tx.end(), t_lo - kMaxDuration - early,
                               [](const Transmission& x, double t) { return x.time_s < t; });
    for (; it != explicit_tx.end() && it->time_s <= t_hi; ++it) {
        Tx info = sent_at(it->time_s, it->lat_deg, it->lon_deg, it->altitude_ft, it->altitude_ft * kFeet,
                          it->level_dbfs);
        if (view) {
            const uint64_t key = hash(cfg.seed, 0xE4B1C17, static_cast<uint64_t>(it - explicit_tx.begin()));
            if (std::isnan(it->lat_deg)) {
                info.clock_error_ns = cfg.receiver.clock.error_ns(it->time_s, key);
                info.t0 = it->time_s + info.clock_error_ns * 1e-9;
            } else if (!hear({it->lat_deg, it->lon_deg, it->altitude_ft, it->altitude_ft * kFeet,
                              it->level_dbfs, 0.0},
                             it->time_s, key, info)) {
                continue;
            }
        }
        if (info.t0 > t_hi || info.t0 + kMaxDuration < t_lo)
            continue;
        add_tx(it->bytes, it->nbytes, info.t0, info.level_dbfs, it->carrier_offset_hz, it->phase_rad,
               it->rise_us * 1e-6, tuning_hz, &info);
    }
}

// All transmissions whose air time [t0, end] meets [t_lo, t_hi], sorted by
// leading edge.
void Scene::Impl::collect(double t_lo, double t_hi, double tuning_hz)
{
    txs.clear();
    // A receiver view hears a transmission after its propagation delay and
    // the clock error: look that much earlier for what was sent.
    const double early = cfg.receiver.enabled ? view_margin_s : 0.0;
    for (size_t ai = 0; ai < aircraft.size(); ++ai) {
        if (std::fabs(aircraft[ai].carrier_offset_hz - tuning_hz) >= kOutOfChannelHz)
            continue;
        double periods[5];
        periods_of(aircraft[ai], periods);
        for (int kind = 0; kind < 5; ++kind)
            if (periods[kind] > 0.0)
                collect_schedule(ai, kind, periods[kind], t_lo, t_hi, early, tuning_hz);
    }
    collect_explicit(t_lo, t_hi, early, tuning_hz);
    std::sort(txs.begin(), txs.end(), [](const Tx& x, const Tx& y) { return x.t0 < y.t0; });
}

Scene::Scene(const Config& cfg, std::vector<Aircraft> aircraft) : impl_(new Impl)
{
    if (!(cfg.sample_rate_hz > 0.0))
        throw std::invalid_argument("scene: sample rate must be > 0");
    impl_->cfg = cfg;
    impl_->aircraft = std::move(aircraft);
    impl_->make_random_aircraft();
    if (cfg.receiver.enabled) {
        const ReceiverView& v = cfg.receiver;
        impl_->rx_ecef = to_ecef(v.lat_deg, v.lon_deg, v.height_m);
        for (const Aircraft& a : impl_->aircraft)
            impl_->ref_range_nm.push_back(
                std::max(distance_nm(cfg.rx_lat_deg, cfg.rx_lon_deg, a.lat_deg, a.lon_deg), 1.0));
        // 5 ms of flight time is 1500 km, beyond the radio horizon of any
        // aircraft below 60000 ft; plus the largest clock error.
        impl_->view_margin_s = kMaxDelay + v.clock.bound_ns() * 1e-9;
    }
    // Channel filter: Hamming-windowed sinc, cut-off 1.5 MHz (a 3 MHz wide
    // channel), unity gain at DC so the flat top keeps its amplitude A.
    const double fc = 1.5e6 / cfg.sample_rate_hz;
    double sum = 0.0;
    for (int k = -kFilterHalf; k <= kFilterHalf; ++k) {
        const double x = 2.0 * fc * k;
        const double sinc = k == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        const double w = 0.54 + 0.46 * std::cos(kPi * k / (kFilterHalf + 1));
        impl_->taps.push_back(2.0 * fc * sinc * w);
        sum += impl_->taps.back();
    }
    for (double& t : impl_->taps)
        t /= sum;
    for (int k = 0; k <= kFilterHalf; ++k)
        impl_->ftaps[k] = static_cast<float>(impl_->taps[kFilterHalf + k]);
    // White noise variance per complex sample = N0 * fs; N0 from the level in
    // 2.4 MHz. Half of it on each rail.
    if (cfg.noise_dbfs > -200.0) {
        const double n0 = std::pow(10.0, cfg.noise_dbfs / 10.0) * kFullScale * kFullScale / 2.4e6;
        impl_->noise_sigma = std::sqrt(n0 * cfg.sample_rate_hz / 2.0);
    }
}

Scene::~Scene() = default;
Scene::Scene(Scene&&) noexcept = default;
Scene& Scene::operator=(Scene&&) noexcept = default;

void Scene::add(const Transmission& t)
{
    impl_->cache_lo = 1.0;  // the cached schedule lacks it
    impl_->cache_hi = 0.0;
    auto& v = impl_->explicit_tx;
    auto it = std::upper_bound(v.begin(), v.end(), t.time_s,
                               [](double x, const Transmission& y) { return x < y.time_s; });
    v.insert(it, t);
}

const Config& Scene::config() const
{
    return impl_->cfg;
}
const std::vector<Aircraft>& Scene::aircraft() const
{
    return impl_->aircraft;
}

// Transmissions that can touch samples [first, first + n), and wide enough
// around them to mark overlaps for the truth records.
void Scene::Impl::collect_block(uint64_t first, size_t n, double tuning_hz)
{
    const double fs = cfg.sample_rate_hz;
    const int half = cfg.channel_filter ? kFilterHalf : 0;
    const double t_first = static_cast<double>(first) / fs;
    const double t_last = static_cast<double>(first + n) / fs;
    const double t_lo = (static_cast<double>(first) - half) / fs;
    const double t_hi = t_lo + static_cast<double>(n + 2 * static_cast<size_t>(half)) / fs;
    const double lo = std::min(t_lo, t_first - kMaxDuration);
    const double hi = std::max(t_hi, t_last + kMaxDuration);
    if (!(lo >= cache_lo && hi <= cache_hi && tuning_hz == cache_tuning)) {
        collect(lo, std::max(hi, lo + kCacheWindow), tuning_hz);
        cache.swap(txs);
        cache_lo = lo;
        cache_hi = std::max(hi, lo + kCacheWindow);
        cache_tuning = tuning_hz;
    }
    // collect(lo, hi) would give the transmissions with a leading edge in
    // [lo - kMaxDuration, hi]; the cache holds a superset, sorted.
    auto b = std::lower_bound(cache.begin(), cache.end(), lo - kMaxDuration,
                              [](const Tx& x, double t) { return x.t0 < t; });
    auto e = std::upper_bound(b, cache.end(), hi, [](double t, const Tx& x) { return t < x.t0; });
    txs.assign(b, e);
}

// Adds the complex envelope of tx at absolute samples [lo, hi] into buf,
// whose element 0 is sample base. The carrier phase advances by a rotation
// per sample, re-anchored with an exact sin/cos at every multiple of 32 of
// the absolute sample index, so the values do not depend on where a block
// starts.
void Scene::Impl::synthesize(const Tx& tx, int64_t lo, int64_t hi, int64_t base, float* buf) const
{
    const double fs = cfg.sample_rate_hz;
    const double w = 2.0 * kPi * tx.freq / fs;
    const double cw = std::cos(w), sw = std::sin(w);
    double c = 0.0, sn = 0.0;
    for (int64_t s = lo; s <= hi; ++s) {
        if (s == lo || (s & 31) == 0) {
            const int64_t anchor = s & ~int64_t{31};
            const double th = 2.0 * kPi * tx.freq * (static_cast<double>(anchor) / fs - tx.t0) + tx.phase;
            c = std::cos(th);
            sn = std::sin(th);
            for (int64_t k = anchor; k < s; ++k) {
                const double c2 = c * cw - sn * sw;
                sn = sn * cw + c * sw;
                c = c2;
            }
        }
        const double e = envelope(tx, static_cast<double>(s) / fs - tx.t0);
        if (e != 0.0) {
            const size_t i = static_cast<size_t>(s - base);
            buf[2 * i] += static_cast<float>(tx.amp * e * c);
            buf[2 * i + 1] += static_cast<float>(tx.amp * e * sn);
        }
        const double c2 = c * cw - sn * sw;
        sn = sn * cw + c * sw;
        c = c2;
    }
}

void Scene::Impl::append_truth(uint64_t first, size_t n, std::vector<Truth>* truth) const
{
    if (truth == nullptr)
        return;
    const double fs = cfg.sample_rate_hz;
    for (size_t i = 0; i < txs.size(); ++i) {
        const Tx& tx = txs[i];
        const double pos = tx.t0 * fs;
        if (pos < static_cast<double>(first) || pos >= static_cast<double>(first + n))
            continue;
        Truth tr;
        for (size_t j = 0; j < txs.size(); ++j)
            if (j != i && txs[j].t0 < tx.end() && tx.t0 < txs[j].end())
                tr.overlapped = true;
        tr.time_ns = cfg.epoch_ns + static_cast<uint64_t>(std::llround(tx.t0 * 1e9));
        tr.sample = pos;
        tr.icao = tx.icao;
        tr.df = tx.df;
        std::memcpy(tr.bytes, tx.bytes, tx.nbytes);
        tr.nbytes = tx.nbytes;
        tr.level_dbfs = tx.level_dbfs;
        tr.snr_db = tx.level_dbfs - cfg.noise_dbfs;
        tr.baseband_hz = tx.freq;
        tr.tx_s = tx.tx_s;
        tr.delay_ns = tx.delay_ns;
        tr.clock_error_ns = tx.clock_error_ns;
        tr.lat_deg = tx.lat;
        tr.lon_deg = tx.lon;
        tr.altitude_ft = tx.alt_ft;
        tr.height_m = tx.height_m;
        tr.range_m = tx.range_m;
        truth->push_back(tr);
    }
}

namespace {
int16_t to16(float v)
{
    v = std::nearbyint(v);
    return static_cast<int16_t>(std::clamp(v, -32767.0f, 32767.0f));
}
}  // namespace

void Scene::render(uint64_t first, double tuning_hz, int16_t* iq, size_t n, std::vector<Truth>* truth)
{
    if (n == 0 || iq == nullptr)
        return;
    Impl& m = *impl_;
    if (m.noise_sigma <= 0.0) {
        // Without noise the samples away from every transmission are 0.
        std::memset(iq, 0, 2 * n * sizeof(int16_t));
        add_signals(first, tuning_hz, iq, n, truth);
        return;
    }
    const double fs = m.cfg.sample_rate_hz;
    const int half = m.cfg.channel_filter ? kFilterHalf : 0;
    const int64_t ext0 = static_cast<int64_t>(first) - half;  // first work-buffer sample
    const size_t next = n + 2 * static_cast<size_t>(half);
    if (m.scratch.size() < 2 * next)
        m.scratch.resize(2 * next);
    float* buf = m.scratch.data();

    // Receiver noise, white before the channel filter.
    const float sigma = static_cast<float>(m.noise_sigma);
    // Each receiver of a network has its own noise.
    const uint64_t key = m.cfg.receiver.enabled ? hash(m.cfg.seed, 0x401CE, m.cfg.receiver.id + 1ull)
                                                : hash(m.cfg.seed, 0x401CE);
    for (size_t i = 0; i < next; ++i) {
        const uint64_t h = mix(key ^ static_cast<uint64_t>(ext0 + static_cast<int64_t>(i)));
        const float u1 = (static_cast<float>(h >> 40) + 0.5f) * (1.0f / 16777216.0f);
        const float u2 = static_cast<float>((h >> 16) & 0xFFFFFF) * (1.0f / 16777216.0f);
        const float r = sigma * std::sqrt(-2.0f * std::log(u1));
        const float th = 2.0f * static_cast<float>(kPi) * u2;
        buf[2 * i] = r * std::cos(th);
        buf[2 * i + 1] = r * std::sin(th);
    }

    m.collect_block(first, n, tuning_hz);
    const double t_lo = static_cast<double>(ext0) / fs, t_hi = t_lo + next / fs;
    for (const Tx& tx : m.txs) {
        const double a = tx.t0 - tx.rise, b = tx.end() + tx.rise;
        if (b < t_lo || a > t_hi)
            continue;
        int64_t s0 = static_cast<int64_t>(std::ceil(a * fs)), s1 = static_cast<int64_t>(std::floor(b * fs));
        s0 = std::max<int64_t>(s0, ext0);
        s1 = std::min<int64_t>(s1, ext0 + static_cast<int64_t>(next) - 1);
        if (s0 <= s1)
            m.synthesize(tx, s0, s1, ext0, buf);
    }

    // Channel filter (zero delay) and conversion to int16 with clipping.
    for (size_t i = 0; i < n; ++i) {
        float re, im;
        if (half == 0) {
            re = buf[2 * i];
            im = buf[2 * i + 1];
        } else {
            const float* c = buf + 2 * (i + half);
            re = m.ftaps[0] * c[0];
            im = m.ftaps[0] * c[1];
            for (int k = 1; k <= kFilterHalf; ++k) {
                re += m.ftaps[k] * (c[2 * k] + c[-2 * k]);
                im += m.ftaps[k] * (c[2 * k + 1] + c[-2 * k + 1]);
            }
        }
        iq[2 * i] = to16(re);
        iq[2 * i + 1] = to16(im);
    }
    m.append_truth(first, n, truth);
}

void Scene::add_signals(uint64_t first, double tuning_hz, int16_t* iq, size_t n, std::vector<Truth>* truth)
{
    if (n == 0 || iq == nullptr)
        return;
    Impl& m = *impl_;
    const double fs = m.cfg.sample_rate_hz;
    const int64_t half = m.cfg.channel_filter ? kFilterHalf : 0;
    const int64_t out_lo = static_cast<int64_t>(first), out_hi = out_lo + static_cast<int64_t>(n) - 1;
    m.collect_block(first, n, tuning_hz);

    // Sample range of each transmission that reaches the output through the
    // filter; ranges closer than one filter length merge into one span, so
    // every output sample sees the whole input of its span and nothing else.
    m.spans.clear();
    for (const Tx& tx : m.txs) {
        int64_t s0 = static_cast<int64_t>(std::ceil((tx.t0 - tx.rise) * fs));
        int64_t s1 = static_cast<int64_t>(std::floor((tx.end() + tx.rise) * fs));
        s0 = std::max(s0, out_lo - half);
        s1 = std::min(s1, out_hi + half);
        if (s0 > s1)
            continue;
        if (!m.spans.empty() && s0 <= m.spans.back().second + 2 * half + 1) {
            // Leading edges in time order; rise times differ, so s0 may be a
            // sample before the span's start.
            m.spans.back().first = std::min(m.spans.back().first, s0);
            m.spans.back().second = std::max(m.spans.back().second, s1);
        } else
            m.spans.emplace_back(s0, s1);
    }
    for (const auto& span : m.spans) {
        const int64_t o0 = std::max(span.first - half, out_lo), o1 = std::min(span.second + half, out_hi);
        if (o0 > o1)
            continue;
        const int64_t base = o0 - half;  // work buffer holds inputs [o0 - half, o1 + half]
        const size_t len = static_cast<size_t>(o1 - o0 + 1 + 2 * half);
        if (m.scratch.size() < 2 * len)
            m.scratch.resize(2 * len);
        float* buf = m.scratch.data();
        std::fill(buf, buf + 2 * len, 0.0f);
        for (const Tx& tx : m.txs) {
            int64_t s0 = static_cast<int64_t>(std::ceil((tx.t0 - tx.rise) * fs));
            int64_t s1 = static_cast<int64_t>(std::floor((tx.end() + tx.rise) * fs));
            s0 = std::max({s0, span.first, base});
            s1 = std::min({s1, span.second, base + static_cast<int64_t>(len) - 1});
            if (s0 <= s1)
                m.synthesize(tx, s0, s1, base, buf);
        }
        for (int64_t o = o0; o <= o1; ++o) {
            const float* c = buf + 2 * (o - base);
            float re = c[0], im = c[1];
            if (half > 0) {
                re = m.ftaps[0] * c[0];
                im = m.ftaps[0] * c[1];
                for (int k = 1; k <= kFilterHalf; ++k) {
                    re += m.ftaps[k] * (c[2 * k] + c[-2 * k]);
                    im += m.ftaps[k] * (c[2 * k + 1] + c[-2 * k + 1]);
                }
            }
            int16_t* out = iq + 2 * (o - out_lo);
            out[0] = to16(static_cast<float>(out[0]) + std::nearbyint(re));
            out[1] = to16(static_cast<float>(out[1]) + std::nearbyint(im));
        }
    }
    m.append_truth(first, n, truth);
}

}  // namespace scene
}  // namespace vardo
