// Trails: the recent positions of every aircraft, so a map page that is
// reloaded draws the tracks it had before.
//
// A point is kept when it is at least kSpacing seconds after the previous
// one (positions come about twice a second); each trail is a fixed ring of
// kPoints, enough for kPoints x kSpacing = 16 minutes, and points older
// than the keep time are left out of the document. Trails of aircraft not
// heard for the keep time are dropped, and at most kMaxTrails are kept (the
// stalest go first), so the memory stays bounded whatever the traffic.
//
// Not thread-safe: driven by the receiver's thread.
#ifndef VARDO_ADSB_TRAILS_H
#define VARDO_ADSB_TRAILS_H

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "aircraft_table.h"

namespace vardo {
namespace adsb {

class Trails {
public:
    static constexpr double kSpacing = 4.0;  // s between kept points
    static constexpr size_t kPoints = 240;
    static constexpr size_t kMaxTrails = 4000;

    explicit Trails(double keep_s = 900.0) : keep_s_(keep_s) { }

    // A new position of a (at time t, the table's time line).
    void add(const Aircraft& a, double t);
    // Drops the trails not extended within the keep time.
    void expire(double now);

    // {"now": now, "keep": seconds, "aircraft": {"hex": [[lat, lon, alt_ft
    // or null, age_s], ...oldest first], ...}}
    std::string json(double now) const;

    size_t size() const { return trails_.size(); }
    size_t points(uint32_t key) const;

private:
    struct Point {
        float lat = 0, lon = 0;
        int32_t alt = INT32_MIN;  // INT32_MIN: none; INT32_MAX: on the ground
        double t = 0;
    };
    struct Trail {
        std::array<Point, kPoints> ring;
        size_t head = 0, count = 0;
        double last = -1e300;
        bool non_icao = false;
    };

    double keep_s_;
    std::unordered_map<uint32_t, Trail> trails_;  // key: address, bit 24 = non-ICAO
};

}  // namespace adsb
}  // namespace vardo

#endif
