#include "cpr.h"

#include <algorithm>
#include <cmath>

namespace vardo {
namespace adsb {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kScale = 131072.0;  // 2^17 steps per zone

double pmod(double a, double b)
{
    const double r = std::fmod(a, b);
    return r < 0 ? r + b : r;
}

// Latitudes in the southern hemisphere come out of the zone arithmetic
// as 270..360 degrees.
double fold_lat(double lat)
{
    return lat >= 270.0 ? lat - 360.0 : lat;
}

double fold_lon(double lon)
{
    lon = pmod(lon + 180.0, 360.0) - 180.0;
    return lon;
}

}  // namespace

int cpr_nl(double lat)
{
    lat = std::fabs(lat);
    if (lat < 1e-9)
        return 59;
    if (lat > 87.0)
        return 1;
    if (lat == 87.0)
        return 2;
    const double a = 1.0 - std::cos(kPi / (2.0 * 15.0));
    const double c = std::cos(kPi / 180.0 * lat);
    return static_cast<int>(std::floor(2.0 * kPi / std::acos(1.0 - a / (c * c))));
}

namespace {

// Global decoding over a span of 360 (airborne) or 90 (surface) degrees:
// the even and odd zone latitudes and the newer message's longitude.
bool global(uint32_t lat0, uint32_t lon0, uint32_t lat1, uint32_t lon1, bool newest_odd, double span,
            double* rlat0_out, double* rlat1_out, double* lon_out)
{
    const double dlat0 = span / 60.0, dlat1 = span / 59.0;
    const double y0 = lat0 / kScale, y1 = lat1 / kScale;
    const double x0 = lon0 / kScale, x1 = lon1 / kScale;
    // Latitude zone index: the even and odd zone counts differ by one.
    const double j = std::floor(59.0 * y0 - 60.0 * y1 + 0.5);
    const double rlat0 = dlat0 * (pmod(j, 60.0) + y0);
    const double rlat1 = dlat1 * (pmod(j, 59.0) + y1);
    const int nl0 = cpr_nl(fold_lat(rlat0)), nl1 = cpr_nl(fold_lat(rlat1));
    if (nl0 != nl1)
        return false;
    const int nl = nl0;
    const double m = std::floor(x0 * (nl - 1) - x1 * nl + 0.5);
    double lon;
    if (newest_odd) {
        const int ni = std::max(nl - 1, 1);
        lon = (span / ni) * (pmod(m, ni) + x1);
    } else {
        const int ni = std::max(nl, 1);
        lon = (span / ni) * (pmod(m, ni) + x0);
    }
    *rlat0_out = rlat0;
    *rlat1_out = rlat1;
    *lon_out = lon;
    return true;
}

}  // namespace

bool cpr_global_airborne(uint32_t lat0, uint32_t lon0, uint32_t lat1, uint32_t lon1, bool newest_odd,
                         double* lat, double* lon)
{
    double r0, r1, lo;
    if (!global(lat0, lon0, lat1, lon1, newest_odd, 360.0, &r0, &r1, &lo))
        return false;
    const double la = fold_lat(newest_odd ? r1 : r0);
    if (la < -90.0 || la > 90.0)
        return false;
    *lat = la;
    *lon = fold_lon(lo);
    return true;
}

bool cpr_global_surface(uint32_t lat0, uint32_t lon0, uint32_t lat1, uint32_t lon1, bool newest_odd,
                        double ref_lat, double ref_lon, double* lat, double* lon)
{
    double r0, r1, lo;
    if (!global(lat0, lon0, lat1, lon1, newest_odd, 90.0, &r0, &r1, &lo))
        return false;
    // The surface latitude comes out in 0..90: the northern solution, or
    // the one 90 degrees south of it. The reference picks.
    double la = newest_odd ? r1 : r0;
    if (std::fabs(la - 90.0 - ref_lat) < std::fabs(la - ref_lat))
        la -= 90.0;
    // NL is symmetric about the equator, so the zone check above holds
    // for the southern solution as well.
    // Longitude: four solutions 90 degrees apart; the nearest to ref_lon.
    double best = lo, best_d = 1e9;
    for (int k = -2; k <= 2; ++k) {
        const double c = fold_lon(lo + 90.0 * k);
        const double d = std::fabs(fold_lon(c - ref_lon));
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    *lat = la;
    *lon = best;
    return true;
}

void cpr_local(uint32_t yz, uint32_t xz, bool odd, bool surface, double ref_lat, double ref_lon, double* lat,
               double* lon)
{
    const double span = surface ? 90.0 : 360.0;
    const double i = odd ? 1.0 : 0.0;
    const double y = yz / kScale, x = xz / kScale;
    const double dlat = span / (60.0 - i);
    // The zone holding the reference, moved by one when the encoded
    // fraction sits more than half a zone away from the reference's own.
    const double j = std::floor(ref_lat / dlat) + std::floor(0.5 + pmod(ref_lat, dlat) / dlat - y);
    const double la = dlat * (j + y);
    const int ni = std::max(cpr_nl(la) - (odd ? 1 : 0), 1);
    const double dlon = span / ni;
    const double m = std::floor(ref_lon / dlon) + std::floor(0.5 + pmod(ref_lon, dlon) / dlon - x);
    *lat = la;
    *lon = fold_lon(dlon * (m + x));
}

double distance_m(double lat1, double lon1, double lat2, double lon2)
{
    const double r = kPi / 180.0;
    const double dlat = (lat2 - lat1) * r, dlon = (lon2 - lon1) * r;
    const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
        std::cos(lat1 * r) * std::cos(lat2 * r) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2.0 * 6371000.0 * std::asin(std::min(1.0, std::sqrt(a)));
}

}  // namespace adsb
}  // namespace vardo
