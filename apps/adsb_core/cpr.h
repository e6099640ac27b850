// Compact Position Reporting (DO-260B A.1.7): decoding the 17-bit latitude
// and longitude of extended squitter position messages.
//
// CPR divides the globe into latitude zones of 360/60 degrees (even frame)
// or 360/59 degrees (odd) for airborne positions, a quarter of that for
// surface positions, and sends the position within a zone with 2^17 steps
// (about 5 m airborne, 1.3 m on the surface). One message is ambiguous by
// whole zones:
// - global decoding combines an even and an odd message: the zone counts
//   differ by one, so the pair fixes the zone anywhere on earth (airborne)
//   or up to a 90 degree quadrant (surface: the reference picks it);
// - local decoding takes one message and a reference position less than
//   half a zone away (180 NM airborne, 45 NM surface) and picks the zone
//   that contains the reference's neighbourhood.
//
// Pure functions.
#ifndef VARDO_ADSB_CPR_H
#define VARDO_ADSB_CPR_H

#include <cstdint>

namespace vardo {
namespace adsb {

// Number of longitude zones at a latitude (NZ = 15).
int cpr_nl(double lat_deg);

// Global decoding of an even (lat0, lon0) and odd (lat1, lon1) message; the
// result is the position of the newer one (newest_odd). False when the two
// lie in different longitude-zone bands (the aircraft crossed a zone
// boundary between them, or they do not belong together).
bool cpr_global_airborne(uint32_t lat0, uint32_t lon0, uint32_t lat1, uint32_t lon1, bool newest_odd,
                         double* lat, double* lon);

// The same for surface messages. ref_lat/ref_lon (the receiver, or a
// recent position of the aircraft) select the quadrant.
bool cpr_global_surface(uint32_t lat0, uint32_t lon0, uint32_t lat1, uint32_t lon1, bool newest_odd,
                        double ref_lat, double ref_lon, double* lat, double* lon);

// Local decoding of one message against a reference position.
void cpr_local(uint32_t yz, uint32_t xz, bool odd, bool surface, double ref_lat, double ref_lon, double* lat,
               double* lon);

// Great-circle distance in metres (spherical earth, radius 6371 km).
double distance_m(double lat1, double lon1, double lat2, double lon2);

}  // namespace adsb
}  // namespace vardo

#endif
