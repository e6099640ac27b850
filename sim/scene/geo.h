// Geometry of a receiver network: WGS-84 Earth-centred, Earth-fixed
// coordinates and the speed of a 1090 MHz wave in air.
//
// Distances between aircraft and receivers are straight lines in ECEF
// metres. Heights are above the ellipsoid (the scene has no geoid); an
// aircraft's is its barometric altitude plus its geometric offset
// (scene.h), so the truth of a position is (lat, lon, height_m).
#ifndef VARDO_SIM_GEO_H
#define VARDO_SIM_GEO_H

#include <cmath>

namespace vardo {
namespace scene {

// Radio waves in air near the ground travel at c / n with n about 1.0003;
// with vacuum c a multilateration solver over 100 km baselines is off by
// several metres.
inline constexpr double kSpeedOfLight = 299792458.0;
inline constexpr double kAirRefractiveIndex = 1.0003;
inline constexpr double kAirWaveSpeed = kSpeedOfLight / kAirRefractiveIndex;  // m/s
inline constexpr double kFeet = 0.3048;                                       // m per ft

struct Ecef {
    double x = 0.0, y = 0.0, z = 0.0;  // metres
};

// WGS-84: a = 6378137 m, f = 1 / 298.257223563.
inline Ecef to_ecef(double lat_deg, double lon_deg, double height_m)
{
    constexpr double kA = 6378137.0;
    constexpr double kF = 1.0 / 298.257223563;
    constexpr double kE2 = kF * (2.0 - kF);
    constexpr double kRad = 3.14159265358979323846 / 180.0;
    const double sl = std::sin(lat_deg * kRad), cl = std::cos(lat_deg * kRad);
    const double n = kA / std::sqrt(1.0 - kE2 * sl * sl);
    return {(n + height_m) * cl * std::cos(lon_deg * kRad), (n + height_m) * cl * std::sin(lon_deg * kRad),
            (n * (1.0 - kE2) + height_m) * sl};
}

inline double distance_m(const Ecef& a, const Ecef& b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Radio horizon over a 4/3 Earth: 4.12 km x (sqrt(h1) + sqrt(h2)), heights
// in metres (negative heights count as 0).
inline double radio_horizon_m(double h1_m, double h2_m)
{
    return 4120.0 * (std::sqrt(std::fmax(h1_m, 0.0)) + std::sqrt(std::fmax(h2_m, 0.0)));
}

}  // namespace scene
}  // namespace vardo

#endif  // VARDO_SIM_GEO_H
