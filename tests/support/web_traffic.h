// A table of known aircraft for the web server's tests and benchmark: n
// aircraft on a spiral around the receiver, each heard with its
// identification, an even/odd position pair and a velocity, encoded as
// real extended squitters and decoded by the receiver's own decoder.
#ifndef VARDO_TESTS_WEB_TRAFFIC_H
#define VARDO_TESTS_WEB_TRAFFIC_H

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "aircraft_table.h"
#include "modes_decode.h"
#include "modes_encode.h"

namespace vardo {
namespace webtest {

struct Known {
    uint32_t icao;
    std::string callsign;
    double lat, lon, alt_ft, track, speed;
};

inline std::vector<Known> known_aircraft(size_t n, double rx_lat, double rx_lon)
{
    std::vector<Known> v;
    for (size_t i = 0; i < n; ++i) {
        Known k;
        k.icao = 0x400000u + static_cast<uint32_t>(i) * 0x101u;
        char cs[32];
        std::snprintf(cs, sizeof cs, "TST%04u", static_cast<unsigned>(i % 10000));
        k.callsign = cs;
        const double a = i * 2.39996;  // golden angle: spread in every direction
        const double r = 0.2 + 1.6 * std::sqrt((i + 1.0) / (n + 1.0));  // degrees
        k.lat = rx_lat + r * std::cos(a);
        k.lon = rx_lon + r * std::sin(a) / std::cos(rx_lat * 3.14159265358979 / 180.0);
        k.alt_ft = 1000.0 + 375.0 * (i % 100);
        k.track = std::fmod(i * 37.0, 360.0);
        k.speed = 250.0 + (i % 7) * 20.0;
        v.push_back(k);
    }
    return v;
}

// Applies each aircraft's messages at time t (two position messages 1 s
// apart); the receiver's update sink, when given, sees every result.
template <class Sink>
void hear(vardo::adsb::AircraftTable& table, const std::vector<Known>& all, double t, Sink&& sink)
{
    using namespace vardo::scene;
    for (const Known& k : all) {
        uint8_t me[7], msg[14];
        auto apply = [&](double at) {
            const vardo::adsb::Message m = vardo::adsb::decode_message(msg, 14);
            sink(table.apply(m, at, 100), at);
        };
        me_identification(k.callsign, me);
        build_extended_squitter(k.icao, false, me, msg);
        apply(t);
        me_airborne_velocity(k.track, k.speed, 0, me);
        build_extended_squitter(k.icao, false, me, msg);
        apply(t);
        me_airborne_position(k.lat, k.lon, k.alt_ft, false, me);
        build_extended_squitter(k.icao, false, me, msg);
        apply(t);
        me_airborne_position(k.lat, k.lon, k.alt_ft, true, me);
        build_extended_squitter(k.icao, false, me, msg);
        apply(t + 1);
    }
}

inline void hear(vardo::adsb::AircraftTable& table, const std::vector<Known>& all, double t)
{
    hear(table, all, t, [](const vardo::adsb::AircraftTable::Result&, double) {});
}

}  // namespace webtest
}  // namespace vardo

#endif
