/*
 * Renders positions as text and bytes: a JSON snapshot of the engine's published tracks, and for a
 * single result either an SBS line or two escape-framed packets. Speed and track come from the
 * tracker's filtered velocity through ground_velocity(), in the snapshot and the SBS line alike.
 * The position differs: the snapshot uses the track's, while the SBS line and the packets use the
 * one stored in the result. No state is kept between calls.
 */
#include "outputs.h"

#include <cmath>
#include <cstdio>

#include "DataOutputFormats.h"
#include "modes_encode.h"
#include "sbs.h"

namespace vardo {
namespace mlat {

namespace {

constexpr double kMsToKt = 1.0 / 0.514444;

// Ground speed (kt) and track (degrees true) of an ECEF velocity at p.
void ground_velocity(const Eigen::Vector3d& p, const Eigen::Vector3d& v, double* gs_kt, double* track_deg)
{
    const Geodetic g = to_geodetic(p);
    const Eigen::Vector3d enu = enu_rotation(g.lat_deg, g.lon_deg) * v;
    *gs_kt = std::hypot(enu.x(), enu.y()) * kMsToKt;
    // East comes first, so the angle runs clockwise from north instead of anticlockwise from east.
    // Due west gives atan2(-1, 0) = -90, which the next step turns into 270.
    double t = std::atan2(enu.x(), enu.y()) * 180.0 / M_PI;
    t = t < 0 ? t + 360.0 : t;
    *track_deg = t >= 359.95 ? 0.0 : t;  // shown to 0.1 degree: due north is 0.0, not 360.0
}

// Appends a member with its leading comma, so the object must already hold one. The key is not
// escaped, and fmt must take exactly one double.
void add(std::string& s, const char* key, const char* fmt, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    s += ",\"";
    s += key;
    s += "\":";
    s += buf;
}

}  // namespace

double utc_of_tod(double tod, double wall)
{
    const double midnight = std::floor(wall / 86400.0) * 86400.0;
    double t = midnight + tod;
    // A difference of more than half a day means the two times lie on different sides of midnight.
    // With wall 10 s after midnight and tod 86395, t starts 86385 s ahead; taking off a day leaves
    // it 15 s before wall.
    if (t - wall > 43200)
        t -= 86400;
    else if (wall - t > 43200)
        t += 86400;
    return t;
}

std::string mlat_aircraft_json(const Engine& e, double now, double wall)
{
    std::string s;
    const std::vector<const Track*> tracks = e.tracker().sorted();
    s.reserve(256 + tracks.size() * 360);
    char buf[96];
    std::snprintf(buf, sizeof buf, "{\"now\":%.3f,\"messages\":%llu,\"aircraft\":[", now,
                  static_cast<unsigned long long>(e.matcher().counts().copies));
    s += buf;
    bool first = true;
    for (const Track* t : tracks) {
        if (!t->published())
            continue;
        if (!first)
            s += ',';
        first = false;
        std::snprintf(buf, sizeof buf,
                      "{\"hex\":\"%06x\",\"type\":\"mlat\",\"mlat\":[\"lat\",\"lon\",\"gs\",\"track\"]",
                      static_cast<unsigned>(t->icao));
        s += buf;
        const adsb::Aircraft* a = e.table().find(t->icao);
        if (a && a->has_squawk) {
            // Printed in octal because each squawk digit takes three bits: a stored 640 comes out
            // as 1200.
            std::snprintf(buf, sizeof buf, ",\"squawk\":\"%04o\"", a->squawk);
            s += buf;
        }
        if (a && a->has_callsign)
            s += ",\"flight\":\"" + a->flight() + "\"";
        if (a && a->has_alt_baro)
            add(s, "alt_baro", "%.0f", a->alt_baro_ft);
        const Geodetic g = to_geodetic(t->position());
        add(s, "lat", "%.6f", g.lat_deg);
        add(s, "lon", "%.6f", g.lon_deg);
        double gs = 0, track = 0;
        ground_velocity(t->position(), t->velocity(), &gs, &track);
        add(s, "gs", "%.1f", gs);
        add(s, "track", "%.1f", track);
        // Track times are seconds of the day, so they are lifted to UTC before the subtraction.
        // wall only chooses the day; the age is measured against now.
        add(s, "seen_pos", "%.3f", now - utc_of_tod(t->t, wall));
        if (a)
            add(s, "seen", "%.1f", now - utc_of_tod(a->last_seen, wall));
        // Without a table entry the number of fixes stands in for the message count. A double
        // holds either count exactly up to 2^53.
        add(s, "messages", "%.0f", static_cast<double>(a ? a->messages : t->fixes));
        std::snprintf(buf, sizeof buf,
                      ",\"mlat_quality\":{\"receivers\":%d,\"sigma_h\":%.1f,\"fix_sigma_h\":%.1f,",
                      t->receivers, t->sigma_horizontal(), t->fix_sigma_h);
        s += buf;
        // The first closing brace ends mlat_quality, the second the aircraft object opened with
        // "hex".
        std::snprintf(buf, sizeof buf, "\"gdop\":%.2f,\"fixes\":%llu}}", t->gdop,
                      static_cast<unsigned long long>(t->fixes));
        s += buf;
    }
    s += "]}\n";
    return s;
}

std::string mlat_sbs_line(const Result& r, double generated, double logged)
{
    double gs = 0, track = 0;
    // r.track must not be null here, whereas r.aircraft is tested before use.
    ground_velocity(r.track->position(), r.track->velocity(), &gs, &track);
    char alt[16] = "";
    if (r.aircraft && r.aircraft->has_alt_baro)
        std::snprintf(alt, sizeof alt, "%d", r.aircraft->alt_baro_ft);
    char buf[256];
    std::snprintf(buf, sizeof buf, "MSG,3,1,1,%06X,1,%s,%s,,%s,%.1f,%.1f,%.5f,%.5f,,,0,0,0,0\r\n",
                  static_cast<unsigned>(r.icao), adsb::sbs_date_time(generated).c_str(),
                  adsb::sbs_date_time(logged).c_str(), alt, gs, track, r.where.lat_deg, r.where.lon_deg);
    return buf;
}

std::string result_packets(const Result& r)
{
    // Falls back to the solved height, converted from metres to feet, when no barometric altitude
    // is known.
    const double alt_ft =
        r.aircraft && r.aircraft->has_alt_baro ? r.aircraft->alt_baro_ft : r.where.height_m / kFeetToMetres;
    std::string out;
    for (bool odd : {false, true}) {
        uint8_t me[7], msg[14];
        scene::me_airborne_position(r.where.lat_deg, r.where.lon_deg, alt_ft, odd, me);
        scene::build_extended_squitter(r.icao, true, me, msg);
        // The explicit length 9 is needed because the literal contains a zero byte, at which a
        // plain C string would end. With the 14 message bytes each packet is 23 bytes before
        // framing.
        std::string p("\x1A\x33\xFF\x00MLAT\xFF", 9);
        p.append(reinterpret_cast<const char*>(msg), 14);
        out += packet_to_escape_format(p);
    }
    return out;
}

}  // namespace mlat
}  // namespace vardo
