// Position from times of arrival: the same reply reached receivers at
// known positions at different times; least squares finds the point and the
// transmit time that explain them.
//
// Unknowns: the ECEF position (x, y, z) and the transmit time, carried as a
// range b = speed * t0 so all four are metres. Each receiver i gives the
// residual (|p - r_i| + b - speed * t_i) / (speed * sigma_i); a barometric
// altitude adds (height(p) - h) / sigma_h. Levenberg-Marquardt steps on the
// normal equations (Eigen's LDLT). Four receivers fix the four unknowns;
// three do with the altitude.
//
// A solution is refused, with a reason, when the receivers cannot fix a
// point (fewer than needed, all on one line), when the iteration does not
// converge, when the position's covariance is larger than (10 km)^2 (the
// geometry leaves a direction unmeasured) or when the residuals are far
// larger than the timing errors allow (one of the times is wrong).
//
// With no spare measurement the equations have two solutions in general;
// the one nearer options.start (the aircraft's track) is kept, or without
// it the one nearer the receivers, and the fix says it was ambiguous.
//
// Pure function; reentrant.
#ifndef VARDO_MLAT_SOLVER_H
#define VARDO_MLAT_SOLVER_H

#include <vector>

#include <Eigen/Dense>

namespace vardo {
namespace mlat {

struct Arrival {
    Eigen::Vector3d receiver;  // ECEF, m
    double time = 0;           // s, on one time base for all arrivals (any origin)
    double sigma = 20e-9;      // s, the time's standard error
    int id = -1;               // the caller's receiver number, carried through
};

struct AltitudeConstraint {
    bool valid = false;
    double height_m = 0;  // height above the ellipsoid
    double sigma_m = 76;  // 250 ft: pressure altitude against geometric height
};

enum class SolveStatus {
    Ok,
    TooFewReceivers,
    ReceiversOnALine,
    NoConvergence,
    PoorGeometry,
    Inconsistent,
};

const char* solve_status_text(SolveStatus s);

struct Fix {
    SolveStatus status = SolveStatus::TooFewReceivers;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();    // ECEF, m
    double transmit_time = 0;                              // s, on the arrivals' time base
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();  // position, m^2 (ECEF)
    double sigma_horizontal_m = 0;                         // sqrt of the horizontal part of the covariance
    double gdop = 0;    // sqrt(trace) of the position covariance over (speed * sigma)
    double chi2 = 0;    // sum of squared residuals
    int dof = 0;        // residuals minus unknowns
    int receivers = 0;  // arrivals used
    int iterations = 0;
    bool ambiguous = false;  // a second solution fits as well (no spare measurement)
    Eigen::Vector3d alternative = Eigen::Vector3d::Zero();  // that solution, ECEF
};

struct SolveOptions {
    double max_covariance_trace = 1e8;  // m^2, (10 km)^2
    double max_chi2_per_dof = 30.0;     // beyond: the times do not fit one point
    // Starting point; zero: the receivers' centroid raised to the altitude
    // (or 9 km).
    Eigen::Vector3d start = Eigen::Vector3d::Zero();
};

Fix solve(const std::vector<Arrival>& arrivals, const AltitudeConstraint& altitude,
          const SolveOptions& options = SolveOptions());

}  // namespace mlat
}  // namespace vardo

#endif
