/*
 * Runs one constant-velocity Kalman filter per aircraft address, with ECEF position and velocity
 * as its six states. update() starts a track for a new address; otherwise it predicts to the fix's
 * time, gates the fix against the prediction, and then blends it in or rejects it. Enough
 * rejections in a row restart the track from the latest fix. Pointers from find() and sorted()
 * refer into tracks_, so they must not be kept across a call that may erase tracks.
 */
#include "tracker.h"

#include <algorithm>
#include <cmath>

#include "geodesy.h"

namespace vardo {
namespace mlat {

namespace {

using Mat6 = Eigen::Matrix<double, 6, 6>;
using Mat36 = Eigen::Matrix<double, 3, 6>;
using Mat63 = Eigen::Matrix<double, 6, 3>;

}  // namespace

// Signed seconds from a to b by the shorter way round midnight: a = 86399 and b = 1 give -86398 +
// 86400 = 2.
double tod_diff(double a, double b)
{
    double d = b - a;
    if (d < -43200)
        d += 86400;
    else if (d > 43200)
        d -= 86400;
    return d;
}

double Track::sigma_horizontal() const
{
    const Geodetic g = to_geodetic(position());
    const Eigen::Matrix3d r = enu_rotation(g.lat_deg, g.lon_deg);
    const Eigen::Matrix3d enu = r * p.topLeftCorner<3, 3>() * r.transpose();
    // Sums the east and north variances; the clamp keeps a slightly negative rounding result out
    // of the square root.
    return std::sqrt(std::max(enu(0, 0) + enu(1, 1), 0.0));
}

Tracker::Tracker(Config c) : cfg_(c) { }

// Also used to restart an existing track, whose icao and total of rejected fixes are left alone.
// One fix says nothing about velocity, so that starts at zero with a wide variance.
void Tracker::start(Track& tr, double t, const Fix& fix)
{
    tr.x.setZero();
    tr.x.head<3>() = fix.position;
    tr.p.setZero();
    tr.p.topLeftCorner<3, 3>() = fix.covariance;
    tr.p.bottomRightCorner<3, 3>() = Eigen::Matrix3d::Identity() * (300.0 * 300.0);  // up to 600 kt
    tr.t = tr.first_t = t;
    tr.fixes = 1;
    tr.reject_run = 0;
    tr.receivers = fix.receivers;
    tr.fix_sigma_h = fix.sigma_horizontal_m;
    tr.gdop = fix.gdop;
}

Tracker::Outcome Tracker::update(uint32_t icao, double t, const Fix& fix)
{
    auto it = tracks_.find(icao);
    if (it == tracks_.end()) {
        if (tracks_.size() >= cfg_.max_tracks) {
            auto stalest = std::min_element(tracks_.begin(), tracks_.end(), [](const auto& a, const auto& b) {
                return a.second.t < b.second.t;
            });
            tracks_.erase(stalest);
            ++counts_.evicted;
        }
        Track& tr = tracks_[icao];
        tr.icao = icao;
        start(tr, t, fix);
        ++counts_.updates;
        return Outcome::Started;
    }
    Track& tr = it->second;
    // A fix older than the track is treated as simultaneous, so the prediction never runs
    // backwards.
    const double dt = std::max(tod_diff(tr.t, t), 0.0);
    // Predict.
    Mat6 f = Mat6::Identity();
    f.topRightCorner<3, 3>() = Eigen::Matrix3d::Identity() * dt;
    // Process noise of a random acceleration integrated over dt. For q = 1 and dt = 2 each axis
    // gets 8/3 for position, 2 for the cross term and 2 for velocity.
    const double q = cfg_.accel_noise * cfg_.accel_noise;
    Mat6 qm = Mat6::Zero();
    qm.topLeftCorner<3, 3>() = Eigen::Matrix3d::Identity() * (q * dt * dt * dt / 3);
    qm.topRightCorner<3, 3>() = Eigen::Matrix3d::Identity() * (q * dt * dt / 2);
    qm.bottomLeftCorner<3, 3>() = qm.topRightCorner<3, 3>();
    qm.bottomRightCorner<3, 3>() = Eigen::Matrix3d::Identity() * (q * dt);
    // The prediction stays in locals: a rejected fix leaves the state and its time untouched, and
    // the next fix predicts from the last accepted one.
    const Eigen::Matrix<double, 6, 1> x = f * tr.x;
    const Mat6 p = f * tr.p * f.transpose() + qm;
    // Gate.
    const Eigen::Vector3d innov = fix.position - x.head<3>();
    const Eigen::Matrix3d s = p.topLeftCorner<3, 3>() + fix.covariance;
    const Eigen::LDLT<Eigen::Matrix3d> sl(s);
    // Squared distance in units of the combined uncertainty. On one axis, variances of 300 and 100
    // m^2 add to 400, so a 60 m miss scores 3600 / 400 = 9.
    const double d2 = innov.dot(sl.solve(innov));
    // Written as a negation so that a NaN distance is rejected too.
    if (!(d2 <= cfg_.gate)) {
        ++tr.rejected;
        ++counts_.rejected;
        if (++tr.reject_run >= cfg_.restart_after) {
            ++counts_.restarts;
            start(tr, t, fix);
            return Outcome::Started;
        }
        return Outcome::Rejected;
    }
    // Update.
    const Mat63 k = sl.solve(p.topRows<3>()).transpose();  // P H^T S^-1, H = [I 0]
    Mat36 h = Mat36::Zero();
    h.leftCols<3>() = Eigen::Matrix3d::Identity();
    // In the same example the gain is 300 / 400 = 0.75, moving the position 45 m towards the fix.
    // Velocity is corrected as well, through its covariance with position.
    tr.x = x + k * innov;
    tr.p = (Mat6::Identity() - k * h) * p;
    // Averaging with the transpose removes the asymmetry that rounding brings in, which would
    // otherwise build up over many updates.
    tr.p = 0.5 * (tr.p + tr.p.transpose());
    tr.t = t;
    ++tr.fixes;
    tr.reject_run = 0;
    tr.receivers = fix.receivers;
    tr.fix_sigma_h = fix.sigma_horizontal_m;
    tr.gdop = fix.gdop;
    ++counts_.updates;
    return Outcome::Updated;
}

size_t Tracker::expire(double now)
{
    size_t n = 0;
    for (auto it = tracks_.begin(); it != tracks_.end();) {
        // erase() returns the following iterator, so only the other branch advances. A track
        // exactly max_age old is kept.
        if (tod_diff(it->second.t, now) > cfg_.max_age) {
            it = tracks_.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

const Track* Tracker::find(uint32_t icao) const
{
    auto it = tracks_.find(icao);
    return it == tracks_.end() ? nullptr : &it->second;
}

std::vector<const Track*> Tracker::sorted() const
{
    std::vector<const Track*> v;
    v.reserve(tracks_.size());
    for (const auto& kv : tracks_)
        v.push_back(&kv.second);
    // Ordering by address makes the result independent of the container's own order.
    std::sort(v.begin(), v.end(), [](const Track* a, const Track* b) { return a->icao < b->icao; });
    return v;
}

}  // namespace mlat
}  // namespace vardo
