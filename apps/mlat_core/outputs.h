// What vardo-mlat hands out:
//
// - aircraft.json in the form of vardo-adsb's (json_out.h) for every
//   aircraft it has placed: "hex", "type": "mlat", "mlat": ["lat", "lon",
//   "gs", "track"], "alt_baro" and "squawk" when the replies told them,
//   "lat", "lon", "gs", "track" from the track, "seen_pos" (seconds since
//   the reply was SENT: at 480 kt a second of solving delay is 250 m),
//   "seen", "messages", and the fix quality "mlat_quality": {"receivers",
//   "sigma_h" (m, the track's horizontal standard error), "fix_sigma_h" (m,
//   the last fix's), "gdop"}. "now" and "seen_pos" to the millisecond.
// - SBS lines, MSG type 3 (airborne position), for every result.
// - Results in the receivers' binary format: a synthetic DF18 airborne
//   position (TC 11, barometric altitude; CF 0 with the aircraft's
//   address) per result, an even and an odd CPR frame so the
//   receiving decoder can place it at once, each in a Mode S packet whose
//   time stamp is the marker FF 00 'M' 'L' 'A' 'T': a decoder must never
//   take it for a reception.
#ifndef VARDO_MLAT_OUTPUTS_H
#define VARDO_MLAT_OUTPUTS_H

#include <string>

#include "engine.h"

namespace vardo {
namespace mlat {

// UTC seconds of a time of day tod (s), on the day of the host's UTC clock
// `wall` (the nearer midnight when they straddle one).
double utc_of_tod(double tod, double wall);

std::string mlat_aircraft_json(const Engine& e, double now_utc, double wall_for_day);

std::string mlat_sbs_line(const Result& r, double generated_utc, double logged_utc);

// The escape-framed packets (even and odd frame) of one result.
std::string result_packets(const Result& r);

}  // namespace mlat
}  // namespace vardo

#endif
