#include "aircraft_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpr.h"

namespace vardo {
namespace adsb {

namespace {

// An even/odd pair must be close in time: at 600 kt an aircraft covers
// 1.5 NM in 10 s, still well inside one latitude zone. Surface traffic is
// slow and, when stationary, sends positions only every 5 s.
constexpr double kPairWindowAirborne = 10.0;
constexpr double kPairWindowSurface = 50.0;
// Local decoding needs a reference within half a zone (180 NM airborne,
// 45 NM surface); 60 s at 1500 kt is 25 NM.
constexpr double kLocalMaxAge = 60.0;
// Fastest plausible movement between two fixes, plus a fixed allowance for
// the jitter of the time stamps and the CPR resolution (5 m).
constexpr double kMaxSpeedAirborne = 1500.0 * 1852.0 / 3600.0;  // m/s
constexpr double kMaxSpeedSurface = 200.0 * 1852.0 / 3600.0;
constexpr double kSlackAirborne = 500.0;  // m
constexpr double kSlackSurface = 100.0;
// Older positions are not compared: the aircraft may have gone anywhere.
constexpr double kCompareMaxAge = 300.0;

inline uint32_t key(uint32_t icao, bool non_icao)
{
    return icao | (non_icao ? 1u << 24 : 0u);
}

}  // namespace

const char* data_source_name(DataSource s)
{
    switch (s) {
    case DataSource::ModeS:
        return "mode_s";
    case DataSource::AdsbIcao:
        return "adsb_icao";
    case DataSource::AdsbIcaoNt:
        return "adsb_icao_nt";
    case DataSource::AdsbOther:
        return "adsb_other";
    case DataSource::Mlat:
        return "mlat";
    }
    return "other";
}

double Aircraft::signal_dbfs() const
{
    if (nlevels == 0)
        return -99.9;
    double p = 0;
    const unsigned n = std::min(nlevels, 8u);
    for (unsigned i = 0; i < n; ++i) {
        const double a = std::max<double>(levels[i], 0.5) / 255.0;
        p += a * a;
    }
    return 10.0 * std::log10(p / n);
}

std::string Aircraft::flight() const
{
    if (!has_callsign)
        return std::string();
    std::string s(callsign);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

AircraftTable::Result AircraftTable::apply_result(const Message& m, double t)
{
    if (m.status != DecodeStatus::Ok || m.df != 18 || !m.has_cpr || m.cpr_surface) {
        ++counts_.results_refused;
        return Result();
    }
    uint8_t level = 0;
    const auto it = aircraft_.find(key(m.icao, m.non_icao));
    if (it != aircraft_.end()) {
        const Aircraft& a = it->second;
        if (a.has_position && a.source != DataSource::ModeS && a.source != DataSource::Mlat) {
            ++counts_.results_refused;
            return Result();
        }
        // The signal level of a result means nothing: repeat the last heard.
        if (a.nlevels > 0)
            level = a.levels[(a.nlevels - 1) % 8];
    }
    Result r = apply(m, t, level);
    if (r.aircraft != nullptr) {
        r.aircraft->source = DataSource::Mlat;
        ++counts_.results;
    }
    return r;
}

void AircraftTable::set_receiver(double lat, double lon)
{
    has_receiver_ = true;
    rx_lat_ = lat;
    rx_lon_ = lon;
}

bool AircraftTable::receiver(double* lat, double* lon) const
{
    if (!has_receiver_)
        return false;
    *lat = rx_lat_;
    *lon = rx_lon_;
    return true;
}

AircraftTable::Result AircraftTable::apply(const Message& m, double t, uint8_t level)
{
    Result r;
    switch (m.status) {
    case DecodeStatus::Ok:
        break;
    case DecodeStatus::BadCrc:
        ++counts_.bad_crc;
        return r;
    case DecodeStatus::BadLength:
        ++counts_.bad_length;
        return r;
    case DecodeStatus::Unsupported:
        ++counts_.unsupported;
        return r;
    }
    Aircraft* a = find_or_add(m, t, r);
    if (a == nullptr)
        return r;
    ++counts_.accepted;
    r.aircraft = a;
    note_heard(*a, m, t, level);
    take_fields(*a, m);
    if (m.has_cpr)
        update_position(*a, m, t, r);
    return r;
}

// The aircraft a message names, added when it is new; none for an address
// only the parity gives (any bits name some address: only aircraft heard
// from a message with its own address are believed).
Aircraft* AircraftTable::find_or_add(const Message& m, double t, Result& r)
{
    const uint32_t k = key(m.icao, m.non_icao);
    auto it = aircraft_.find(k);
    if (it != aircraft_.end())
        return &it->second;
    if (m.address_from_parity) {
        ++counts_.unknown_address;
        return nullptr;
    }
    Aircraft* a = &aircraft_[k];
    a->icao = m.icao;
    a->non_icao = m.non_icao;
    a->first_seen = t;
    r.new_aircraft = true;
    return a;
}

// What hearing a message at time t with signal level `level` says of the
// aircraft, whatever it carries: its source, when it was heard, its levels.
void AircraftTable::note_heard(Aircraft& a, const Message& m, double t, uint8_t level)
{
    // An extended squitter names the kind of device; replies alone leave
    // the aircraft "mode_s". Multilaterated aircraft keep their source.
    if (a.source != DataSource::Mlat) {
        if (m.df == 17)
            a.source = DataSource::AdsbIcao;
        else if (m.df == 18 && a.source != DataSource::AdsbIcao)
            a.source = m.non_icao ? DataSource::AdsbOther : DataSource::AdsbIcaoNt;
    }
    a.last_seen = std::max(a.last_seen, t);
    ++a.messages;
    a.levels[a.nlevels % 8] = level;
    ++a.nlevels;
    if (a.nlevels >= 16)
        a.nlevels -= 8;  // keep the ring index bounded, the count stays >= 8
}

// The fields a message carries, into the aircraft (what it does not carry
// stays as it was).
void AircraftTable::take_fields(Aircraft& a, const Message& m)
{
    if (m.has_callsign) {
        a.has_callsign = true;
        std::memcpy(a.callsign, m.callsign, sizeof a.callsign);
        std::memcpy(a.category, m.category, sizeof a.category);
    }
    if (m.has_squawk) {
        a.has_squawk = true;
        a.squawk = m.squawk;
    }
    if (m.has_alt_baro) {
        a.has_alt_baro = true;
        a.alt_baro_ft = m.alt_baro_ft;
    }
    if (m.has_alt_geom) {
        a.has_alt_geom = true;
        a.alt_geom_ft = m.alt_geom_ft;
    }
    if (m.has_geom_delta && a.has_alt_baro) {
        a.has_alt_geom = true;
        a.alt_geom_ft = a.alt_baro_ft + m.geom_delta_ft;
    }
    if (m.has_ground_speed) {
        a.has_ground_speed = true;
        a.ground_speed_kt = m.ground_speed_kt;
    }
    if (m.has_track) {
        a.has_track = true;
        a.track_deg = m.track_deg;
    }
    if (m.has_airspeed) {
        a.has_airspeed = true;
        a.airspeed_true = m.airspeed_true;
        a.airspeed_kt = m.airspeed_kt;
    }
    if (m.has_heading) {
        a.has_heading = true;
        a.heading_deg = m.heading_deg;
    }
    if (m.has_vrate) {
        a.has_vrate = true;
        a.vrate_geometric = m.vrate_geometric;
        a.vrate_fpm = m.vrate_fpm;
    }
    if (m.on_ground >= 0)
        a.on_ground = m.on_ground;
    if (m.df == 17 || m.df == 18 || m.df == 5 || m.df == 21) {
        // The emergency and alert states are carried by these; others
        // leave them as they were.
        a.emergency = m.emergency;
    }
    if (m.df == 4 || m.df == 5 || m.df == 20 || m.df == 21) {
        a.alert = m.alert;
        a.spi = m.spi;
    }
}

bool AircraftTable::plausible(const Aircraft& a, double lat, double lon, double t, bool surface) const
{
    if (!(lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0))
        return false;
    if (!a.has_position)
        return true;
    const double dt = std::fabs(t - a.position_time);
    if (dt > kCompareMaxAge)
        return true;
    const double v = surface ? kMaxSpeedSurface : kMaxSpeedAirborne;
    const double slack = surface ? kSlackSurface : kSlackAirborne;
    return distance_m(a.lat, a.lon, lat, lon) <= v * dt + slack;
}

void AircraftTable::update_position(Aircraft& a, const Message& m, double t, Result& r)
{
    CprFrame& mine = m.cpr_odd ? a.odd : a.even;
    const CprFrame& other = m.cpr_odd ? a.even : a.odd;
    mine.valid = true;
    mine.surface = m.cpr_surface;
    mine.lat = m.cpr_lat;
    mine.lon = m.cpr_lon;
    mine.time = t;

    double lat = 0, lon = 0;
    bool have = false, global = false;
    const double window = m.cpr_surface ? kPairWindowSurface : kPairWindowAirborne;
    if (other.valid && other.surface == m.cpr_surface && std::fabs(t - other.time) <= window) {
        const CprFrame& even = m.cpr_odd ? other : mine;
        const CprFrame& odd = m.cpr_odd ? mine : other;
        if (!m.cpr_surface) {
            have = cpr_global_airborne(even.lat, even.lon, odd.lat, odd.lon, m.cpr_odd, &lat, &lon);
        } else {
            // The surface quadrant needs a reference: the aircraft's last
            // position, else the receiver.
            double rlat, rlon;
            bool ref = false;
            if (a.has_position && t - a.position_time <= 600.0) {
                rlat = a.lat;
                rlon = a.lon;
                ref = true;
            } else if (has_receiver_) {
                rlat = rx_lat_;
                rlon = rx_lon_;
                ref = true;
            }
            if (ref)
                have = cpr_global_surface(even.lat, even.lon, odd.lat, odd.lon, m.cpr_odd, rlat, rlon, &lat,
                                          &lon);
        }
        global = have;
    }
    if (!have && a.has_position && a.position_surface == m.cpr_surface &&
        t - a.position_time <= kLocalMaxAge) {
        cpr_local(m.cpr_lat, m.cpr_lon, m.cpr_odd, m.cpr_surface, a.lat, a.lon, &lat, &lon);
        have = true;
    }
    if (!have)
        return;

    if (!plausible(a, lat, lon, t, m.cpr_surface)) {
        ++counts_.positions_rejected;
        if (!global)
            return;
        // Start the next pair afresh: neither frame of this one is trusted.
        a.even.valid = a.odd.valid = false;
        const bool agrees = a.reject_streak > 0 && std::fabs(t - a.rejected_time) <= kCompareMaxAge &&
            distance_m(a.rejected_lat, a.rejected_lon, lat, lon) <=
                (m.cpr_surface ? kMaxSpeedSurface : kMaxSpeedAirborne) * std::fabs(t - a.rejected_time) +
                    (m.cpr_surface ? kSlackSurface : kSlackAirborne);
        if (!agrees) {
            a.reject_streak = 1;
            a.rejected_lat = lat;
            a.rejected_lon = lon;
            a.rejected_time = t;
            return;
        }
        // Two fixes from independent pairs agree with each other and not
        // with the stored position: the stored one is wrong.
    }
    if (global)
        a.reject_streak = 0;
    a.has_position = true;
    a.lat = lat;
    a.lon = lon;
    a.position_time = t;
    a.position_surface = m.cpr_surface;
    ++a.positions;
    ++counts_.positions;
    r.new_position = true;
}

size_t AircraftTable::expire(double now, double max_age)
{
    size_t n = 0;
    for (auto it = aircraft_.begin(); it != aircraft_.end();) {
        if (now - it->second.last_seen > max_age) {
            it = aircraft_.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    counts_.expired += n;
    return n;
}

std::vector<const Aircraft*> AircraftTable::sorted() const
{
    std::vector<const Aircraft*> v;
    v.reserve(aircraft_.size());
    for (const auto& kv : aircraft_)
        v.push_back(&kv.second);
    std::sort(v.begin(), v.end(), [](const Aircraft* x, const Aircraft* y) {
        return key(x->icao, x->non_icao) < key(y->icao, y->non_icao);
    });
    return v;
}

const Aircraft* AircraftTable::find(uint32_t icao, bool non_icao) const
{
    auto it = aircraft_.find(key(icao, non_icao));
    return it == aircraft_.end() ? nullptr : &it->second;
}

}  // namespace adsb
}  // namespace vardo
