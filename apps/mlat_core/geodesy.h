// WGS84 geodesy for multilateration: receivers and aircraft in one
// Earth-centred, Earth-fixed (ECEF) frame, metres.
//
// Radio waves in the lower atmosphere travel at c / n with n about 1.0003
// at sea level: over 100 km the difference to vacuum is 30 m of range, far
// more than the timing error of a GPS-disciplined receiver, so every range
// to time conversion here uses kPropagationSpeed.
//
// Pure functions.
#ifndef VARDO_MLAT_GEODESY_H
#define VARDO_MLAT_GEODESY_H

#include <Eigen/Dense>

namespace vardo {
namespace mlat {

constexpr double kSpeedOfLight = 299792458.0;                 // m/s, vacuum
constexpr double kPropagationSpeed = kSpeedOfLight / 1.0003;  // m/s, in air
constexpr double kFeetToMetres = 0.3048;

struct Geodetic {
    double lat_deg = 0, lon_deg = 0;
    double height_m = 0;  // above the WGS84 ellipsoid
};

Eigen::Vector3d to_ecef(const Geodetic& g);
Geodetic to_geodetic(const Eigen::Vector3d& ecef);

// Unit vectors east, north and up at a geodetic position, as the rows of a
// rotation from ECEF to the local horizontal frame.
Eigen::Matrix3d enu_rotation(double lat_deg, double lon_deg);

// Horizontal distance (m) between two ECEF points, measured in the local
// horizontal plane of the first.
double horizontal_distance(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

}  // namespace mlat
}  // namespace vardo

#endif
