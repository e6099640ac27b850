// aircraft.json for web maps: the aircraft table as one JSON document,
// written about once a second.
//
//   {"now": UTC seconds, "messages": total Mode S messages,
//    "receiver": {"lat", "lon"} (when known),
//    "aircraft": [{"hex": "4840d6" ("~" first for a non-ICAO address),
//      "type" (where the data comes from: adsb_icao, adsb_icao_nt,
//      adsb_other, mode_s, mlat),
//      "flight", "category", "squawk" (4 octal digits as text),
//      "alt_baro" (feet, or "ground"), "alt_geom", "gs", "track", "tas" or
//      "ias", "heading", "baro_rate" or "geom_rate" (ft/min), "lat", "lon",
//      "seen_pos", "seen" (seconds ago), "messages", "rssi" (dBFS),
//      "emergency"}]}
//
// A field the aircraft has not reported is left out. The file is replaced
// atomically: written as a temporary in the same directory and renamed over
// the old one, so a reader never sees half a document.
#ifndef VARDO_ADSB_JSON_OUT_H
#define VARDO_ADSB_JSON_OUT_H

#include <cstdint>
#include <string>

#include "aircraft_table.h"

namespace vardo {
namespace adsb {

std::string aircraft_json(const AircraftTable& table, double now_utc, uint64_t messages);

// Writes `content` to dir/name via dir/name.tmp + rename. False with a
// sentence in *error.
bool write_file_atomic(const std::string& dir, const std::string& name, const std::string& content,
                       std::string* error);

// True when dir exists and a file can be created in it; else a sentence.
bool check_writable_dir(const std::string& dir, std::string* error);

}  // namespace adsb
}  // namespace vardo

#endif
