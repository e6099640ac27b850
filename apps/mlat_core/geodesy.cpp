/*
 * Converts between geodetic coordinates and ECEF vectors and measures distance in a local
 * horizontal plane. Angles are degrees in every interface and radians inside.
 * horizontal_distance() builds on the other functions: it finds the first point's latitude and
 * longitude, then rotates the difference into that point's frame.
 */
#include "geodesy.h"

#include <cmath>

namespace vardo {
namespace mlat {

namespace {

constexpr double kA = 6378137.0;            // WGS84 semi-major axis, m
constexpr double kF = 1.0 / 298.257223563;  // flattening
constexpr double kE2 = kF * (2.0 - kF);     // first eccentricity squared
constexpr double kB = kA * (1.0 - kF);      // semi-minor axis
constexpr double kDeg = M_PI / 180.0;

}  // namespace

Eigen::Vector3d to_ecef(const Geodetic& g)
{
    const double lat = g.lat_deg * kDeg, lon = g.lon_deg * kDeg;
    const double s = std::sin(lat), c = std::cos(lat);
    // The radius of curvature in the prime vertical; at the equator it equals kA, so 0, 0, 0 maps
    // to (6378137, 0, 0).
    const double n = kA / std::sqrt(1.0 - kE2 * s * s);
    return {(n + g.height_m) * c * std::cos(lon), (n + g.height_m) * c * std::sin(lon),
            (n * (1.0 - kE2) + g.height_m) * s};
}

Geodetic to_geodetic(const Eigen::Vector3d& p)
{
    // Fixed-point iteration on the latitude: converges to well below a
    // millimetre in a few steps at any height an aircraft flies.
    const double r = std::hypot(p.x(), p.y());
    // Exact for a point on the ellipsoid; the loop corrects it for height.
    double lat = std::atan2(p.z(), r * (1.0 - kE2));
    double h = 0;
    for (int i = 0; i < 8; ++i) {
        const double s = std::sin(lat);
        const double n = kA / std::sqrt(1.0 - kE2 * s * s);
        const double c = std::cos(lat);
        // At a pole r / c tends to 0 / 0, so height is taken along the axis instead.
        h = std::fabs(c) > 1e-12 ? r / c - n : std::fabs(p.z()) - kB;
        lat = std::atan2(p.z(), r * (1.0 - kE2 * n / (n + h)));
    }
    Geodetic g;
    g.lat_deg = lat / kDeg;
    g.lon_deg = std::atan2(p.y(), p.x()) / kDeg;
    g.height_m = h;
    return g;
}

Eigen::Matrix3d enu_rotation(double lat_deg, double lon_deg)
{
    const double lat = lat_deg * kDeg, lon = lon_deg * kDeg;
    const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
    Eigen::Matrix3d m;
    // At latitude and longitude 0 the rows are east (0, 1, 0), north (0, 0, 1) and up (1, 0, 0).
    m << -so, co, 0, -sl * co, -sl * so, cl, cl * co, cl * so, sl;
    return m;
}

double horizontal_distance(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    const Geodetic g = to_geodetic(a);
    const Eigen::Vector3d d = enu_rotation(g.lat_deg, g.lon_deg) * (b - a);
    return std::hypot(d.x(), d.y());
}

}  // namespace mlat
}  // namespace vardo
