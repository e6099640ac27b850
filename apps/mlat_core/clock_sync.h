// Clock synchronisation of the receivers from ADS-B reference aircraft.
//
// GPS-disciplined receivers still differ by tens of nanoseconds (offset
// per receiver, slow wander, jitter per stamp); at 0.3 m/ns that is tens of
// metres of range. An ADS-B aircraft broadcasts where it is, so for a
// position message heard by receivers i and j the expected difference of
// arrival is (|P - r_j| - |P - r_i|) / speed; the measured difference minus
// that is the offset of clock j against clock i.
//
// Each pair keeps a Kalman filter of offset and drift (random-walk offset
// and drift for the wander, a measurement variance learnt from the
// innovations). An innovation beyond 5 sigma is an outlier, counted and not
// used; a run of 8 outliers means the pair's relation changed (a receiver's
// clock jumped) and the pair starts again. A pair whose measurement scatter
// exceeds max_pair_sigma (a receiver with a wrong position gives offsets
// that depend on the aircraft's direction) is not used.
//
// The usable pairs form a graph; a minimum spanning tree weighted by the
// pairs' variances, rooted at the best connected receiver, puts every
// reachable receiver on the root's time base: offset(r) = clock r minus
// clock root. Receivers outside the tree are not synchronised and take no
// part in fixes.
//
// Memory: one filter per pair, max_receivers^2 / 2.
// Not thread-safe.
#ifndef VARDO_MLAT_CLOCK_SYNC_H
#define VARDO_MLAT_CLOCK_SYNC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vardo {
namespace mlat {

class ClockSync {
public:
    struct Config {
        double initial_sigma = 30e-9;  // s, measurement scatter before it is learnt
        double offset_walk = 1e-9;     // s / sqrt(s), wander of the offset
        double drift_walk = 1e-10;     // s/s / sqrt(s)
        double outlier_sigmas = 5.0;
        int reset_after = 8;             // outliers in a row
        int min_updates = 6;             // before a pair is used
        double max_pair_sigma = 150e-9;  // s
        double max_age = 30.0;           // s without an update: the pair is stale
    };

    struct Pair {
        bool active = false;
        double t = 0;                      // s of day, time of the state
        double offset = 0, drift = 0;      // clock j - clock i, s and s/s
        double p00 = 0, p01 = 0, p11 = 0;  // covariance
        double r = 0;                      // measurement variance, s^2
        int updates = 0;
        int outlier_run = 0;
        uint64_t outliers = 0, resets = 0;
    };

    struct Counts {
        uint64_t observations = 0;
        uint64_t outliers = 0;
        uint64_t resets = 0;
    };

    explicit ClockSync(int max_receivers, Config config);
    explicit ClockSync(int max_receivers) : ClockSync(max_receivers, Config()) { }

    // One reference measurement at time t (s of day on i's clock): clock j
    // minus clock i was `offset` seconds.
    void observe(int i, int j, double t, double offset);

    // Rebuilds the spanning tree (cheap: a few receivers); call about once
    // a second.
    void update_tree(double now);

    // Clock r minus the root's clock at time t, with its variance. False
    // when r is not in the tree.
    bool offset(int r, double t, double* off, double* var = nullptr) const;
    bool synchronised(int r) const;
    int root() const { return root_; }
    int synchronised_count() const;

    // Forgets every pair of receiver r (it went away or moved).
    void forget(int r);

    const Pair& pair(int i, int j) const;  // i < j
    bool usable(const Pair& p, double now) const;
    const Counts& counts() const { return counts_; }

private:
    Pair& at(int i, int j) { return pairs_[static_cast<size_t>(i * n_ + j)]; }
    const Pair& at(int i, int j) const { return pairs_[static_cast<size_t>(i * n_ + j)]; }
    double pair_variance(const Pair& p) const;

    int n_;
    Config cfg_;
    std::vector<Pair> pairs_;  // upper triangle used, i < j
    struct Node {
        bool in_tree = false;
        int parent = -1;
        int sign = 0;  // +1: parent is i of the pair (offset adds), -1: subtracts
        double var = 0;
    };
    std::vector<Node> nodes_;
    int root_ = -1;
    Counts counts_;
};

}  // namespace mlat
}  // namespace vardo

#endif
