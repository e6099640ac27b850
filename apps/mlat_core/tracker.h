// One Kalman filter per aircraft over its multilaterated fixes.
//
// State: ECEF position and velocity (6), constant velocity with white
// acceleration noise (an airliner turns at a few m/s^2). A fix updates the
// state with the solver's own position covariance, so a fix from good
// geometry counts more than one from poor geometry. Before the update the
// fix is gated: a Mahalanobis distance above the 99.9 % point of chi^2 with
// 3 degrees of freedom (16.3) rejects it, counted; a run of rejections
// means the track itself was wrong and it starts again from the next fix.
// A track is published once two fixes have agreed (a single fix can be
// wild), and forgotten after max_age seconds without a fix.
//
// Memory: at most max_tracks tracks (the stalest goes first).
// Not thread-safe.
#ifndef VARDO_MLAT_TRACKER_H
#define VARDO_MLAT_TRACKER_H

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Dense>

#include "solver.h"

namespace vardo {
namespace mlat {

struct Track {
    uint32_t icao = 0;
    Eigen::Matrix<double, 6, 1> x = Eigen::Matrix<double, 6, 1>::Zero();
    Eigen::Matrix<double, 6, 6> p = Eigen::Matrix<double, 6, 6>::Identity();
    double t = 0;  // s of day, transmit time of the last fix used
    double first_t = 0;
    uint64_t fixes = 0;     // fixes used
    uint64_t rejected = 0;  // fixes gated out
    int reject_run = 0;
    int receivers = 0;       // receivers of the last fix used
    double fix_sigma_h = 0;  // the last fix's horizontal standard error, m
    double gdop = 0;
    bool published() const { return fixes >= 2; }
    // Horizontal standard error of the filtered position, m.
    double sigma_horizontal() const;
    Eigen::Vector3d position() const { return x.head<3>(); }
    Eigen::Vector3d velocity() const { return x.tail<3>(); }
};

class Tracker {
public:
    struct Config {
        double accel_noise = 1.0;  // m/s^2
        double gate = 16.3;        // chi^2(3), 99.9 %
        int restart_after = 4;     // rejections in a row
        double max_age = 60.0;     // s
        size_t max_tracks = 4096;
    };
    struct Counts {
        uint64_t updates = 0, rejected = 0, restarts = 0, evicted = 0;
    };
    enum class Outcome {
        Started,
        Updated,
        Rejected
    };

    explicit Tracker(Config c);
    Tracker() : Tracker(Config()) { }

    Outcome update(uint32_t icao, double t, const Fix& fix);
    size_t expire(double now);
    const Track* find(uint32_t icao) const;
    std::vector<const Track*> sorted() const;
    size_t size() const { return tracks_.size(); }
    const Counts& counts() const { return counts_; }

private:
    void start(Track& tr, double t, const Fix& fix);

    Config cfg_;
    std::unordered_map<uint32_t, Track> tracks_;
    Counts counts_;
};

// Seconds from a to b on a time of day, across midnight.
double tod_diff(double a, double b);

}  // namespace mlat
}  // namespace vardo

#endif
