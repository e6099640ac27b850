// Deterministic air traffic around a receiver: a list of aircraft with the
// properties a real 1090 MHz receiver sees, for scenes larger than a test
// writes by hand (the demo's ~20 aircraft, a dense 200-aircraft soak).
//
// Pure computation: the same configuration always gives the same list.
//
// Model
// - Positions are uniform over the disc of radius range_nm around the
//   receiver (so most aircraft are far away, as on a real display), at
//   least min_range_nm from it.
// - Flight phases: about 60 % cruise (FL300-FL410, 420-490 kt, level),
//   25 % climbing or descending between 5000 and 29000 ft (250-400 kt,
//   1000-3000 ft/min, levelling off at a target altitude), 15 % general
//   aviation below 5000 ft (90-160 kt) within 40 nm.
// - Callsigns: airline ICAO designators with flight numbers (e.g. KLM1023,
//   EZY81QT), or national registrations for general aviation (PHXAB);
//   the 24-bit address lies in the block of the operator's state.
// - Received level falls 20 dB per decade of range (free-space loss):
//   level_at_10nm_dbfs at 10 nm, with a uniform +-level_scatter_db for
//   transmitter power and antenna pattern; general aviation transponders
//   are 5 dB weaker. With the scene's -50 dBFS noise the spread is about
//   8 to 45 dB SNR.
// - Carrier offsets: most transponders within +-100 kHz of 1090 MHz,
//   one in seven anywhere within +-carrier_max_hz (the 1 MHz tolerance).
// - Aircraft without ADS-B (transponders of Mode S elementary surveillance,
//   as many older and military aircraft fly): the last without_adsb of the
//   list (the list is in random order, so any subset is a fair sample) send
//   no extended squitter, only DF11 acquisition squitters and the replies
//   DF4/5/20/21 to the interrogations of radars and collision avoidance,
//   at without_adsb_reply_hz each. They are what multilateration is for.
#ifndef VARDO_SIM_TRAFFIC_H
#define VARDO_SIM_TRAFFIC_H

#include <cstdint>
#include <vector>

#include "scene.h"

namespace vardo {
namespace scene {

struct TrafficConfig {
    unsigned count = 20;
    double rx_lat_deg = 52.0;  // receiver position (scene Config default)
    double rx_lon_deg = 5.0;
    double range_nm = 150.0;    // farthest aircraft
    double min_range_nm = 3.0;  // nearest aircraft
    double level_at_10nm_dbfs = -15.0;
    double level_scatter_db = 3.0;
    double carrier_max_hz = 1e6;
    uint64_t seed = 1;
    unsigned without_adsb = 0;           // of count: no DF17, only DF11 and replies
    double without_adsb_reply_hz = 2.0;  // their replies per second
    // Geometric height minus barometric altitude of each aircraft, Gaussian
    // with this standard deviation (feet; 0: none). A solver that takes the
    // replies' altitude as a height is then off by as much as on a real day.
    double geometric_offset_sd_ft = 0.0;
};

// count aircraft with distinct non-zero addresses. Levels are clamped to
// -3 dBFS at the top (no clipping of the flat top).
std::vector<Aircraft> make_traffic(const TrafficConfig& cfg);

// Great-circle distance in nautical miles (spherical earth, 3440.065 nm).
double distance_nm(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg);

}  // namespace scene
}  // namespace vardo

#endif  // VARDO_SIM_TRAFFIC_H
