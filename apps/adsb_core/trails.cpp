/*
 * Keeps a thinned track of positions per aircraft and renders all of them as one JSON document.
 * add() fills a ring per aircraft, where head is the oldest point and count the number in use;
 * expire() removes whole trails by their newest point. Old points inside a living trail stay in
 * the ring and are only passed over by json(), so points() may count more than the document shows.
 */
#include "trails.h"

#include <climits>
#include <cstdio>

namespace vardo {
namespace adsb {

void Trails::add(const Aircraft& a, double t)
{
    // Bit 24 keeps equal addresses of the two kinds apart: 0xABCDEF is stored as 0x1ABCDEF when
    // non-ICAO.
    const uint32_t key = a.icao | (a.non_icao ? 1u << 24 : 0u);
    auto it = trails_.find(key);
    if (it == trails_.end()) {
        // The full scan for the stalest trail runs only when a new aircraft meets a full table.
        if (trails_.size() >= kMaxTrails) {
            auto stalest = trails_.begin();
            for (auto j = trails_.begin(); j != trails_.end(); ++j)
                if (j->second.last < stalest->second.last)
                    stalest = j;
            trails_.erase(stalest);
        }
        it = trails_.emplace(key, Trail()).first;
        it->second.non_icao = a.non_icao;
    }
    Trail& tr = it->second;
    // Spacing counts from the last kept point, as skipped ones leave tr.last alone: fixes at 0, 2
    // and 4 s keep 0 and 4.
    if (tr.count > 0 && t - tr.last < kSpacing)
        return;
    // In a full ring this is the oldest slot: head 5 and count 240 give 245 % 240 = 5, after which
    // head moves to 6.
    Point& p = tr.ring[(tr.head + tr.count) % kPoints];
    p.lat = static_cast<float>(a.lat);
    p.lon = static_cast<float>(a.lon);
    // On the ground wins over a reported altitude; both limits of the type serve as marks that
    // json() turns into words.
    p.alt = a.on_ground == 1 ? INT32_MAX : a.has_alt_baro ? a.alt_baro_ft : INT32_MIN;
    p.t = t;
    if (tr.count < kPoints)
        ++tr.count;
    else
        tr.head = (tr.head + 1) % kPoints;
    tr.last = t;
}

void Trails::expire(double now)
{
    for (auto it = trails_.begin(); it != trails_.end();) {
        if (now - it->second.last > keep_s_)
            it = trails_.erase(it);
        else
            ++it;
    }
}

size_t Trails::points(uint32_t key) const
{
    auto it = trails_.find(key);
    return it == trails_.end() ? 0 : it->second.count;
}

std::string Trails::json(double now) const
{
    std::string s;
    s.reserve(64 + trails_.size() * 1024);
    char buf[96];
    std::snprintf(buf, sizeof buf, "{\"now\":%.1f,\"keep\":%.0f,\"aircraft\":{", now, keep_s_);
    s += buf;
    bool first = true;
    for (const auto& kv : trails_) {
        const Trail& tr = kv.second;
        std::snprintf(buf, sizeof buf, "%s\"%s%06x\":[", first ? "" : ",", tr.non_icao ? "~" : "",
                      static_cast<unsigned>(kv.first & 0xFFFFFF));
        s += buf;
        first = false;
        bool first_point = true;
        for (size_t i = 0; i < tr.count; ++i) {
            const Point& p = tr.ring[(tr.head + i) % kPoints];
            if (now - p.t > keep_s_)
                continue;
            char alt[16];
            if (p.alt == INT32_MIN)
                std::snprintf(alt, sizeof alt, "null");
            else if (p.alt == INT32_MAX)
                std::snprintf(alt, sizeof alt, "\"ground\"");
            else
                std::snprintf(alt, sizeof alt, "%d", p.alt);
            std::snprintf(buf, sizeof buf, "%s[%.5f,%.5f,%s,%.0f]", first_point ? "" : ",", p.lat, p.lon, alt,
                          now - p.t);
            s += buf;
            first_point = false;
        }
        s += ']';
    }
    s += "}}\n";
    return s;
}

}  // namespace adsb
}  // namespace vardo
