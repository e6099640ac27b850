#include "solver.h"

#include <cmath>
#include <utility>

#include "geodesy.h"

namespace vardo {
namespace mlat {

namespace {

using Vec4 = Eigen::Matrix<double, 4, 1>;
using Mat4 = Eigen::Matrix<double, 4, 4>;

struct Normal {
    Mat4 jtj = Mat4::Zero();
    Vec4 jtr = Vec4::Zero();
    double cost = 0;
};

// Residuals and normal equations at state x = (p, b).
// Times are taken relative to the first arrival's so that the
// ranges keep their millimetres in double precision.
Normal linearise(const std::vector<Arrival>& arr, const AltitudeConstraint& alt, const Vec4& x)
{
    Normal n;
    const Eigen::Vector3d p = x.head<3>();
    for (const Arrival& a : arr) {
        const Eigen::Vector3d d = p - a.receiver;
        const double range = d.norm();
        const double w = 1.0 / (kPropagationSpeed * a.sigma);
        const double r = (range + x[3] - kPropagationSpeed * (a.time - arr[0].time)) * w;
        Vec4 j;
        j.head<3>() = d / std::max(range, 1.0) * w;
        j[3] = w;
        n.jtj += j * j.transpose();
        n.jtr += j * r;
        n.cost += r * r;
    }
    if (alt.valid) {
        const Geodetic g = to_geodetic(p);
        const double r = (g.height_m - alt.height_m) / alt.sigma_m;
        Vec4 j = Vec4::Zero();
        j.head<3>() = enu_rotation(g.lat_deg, g.lon_deg).row(2).transpose() / alt.sigma_m;
        n.jtj += j * j.transpose();
        n.jtr += j * r;
        n.cost += r * r;
    }
    return n;
}

// Second singular value of the receivers' spread against the first: about
// 0 when they lie on one line, which leaves the rotation about that line
// unmeasured.
bool on_a_line(const std::vector<Arrival>& arr)
{
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (const Arrival& a : arr)
        c += a.receiver;
    c /= static_cast<double>(arr.size());
    Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
    for (const Arrival& a : arr)
        s += (a.receiver - c) * (a.receiver - c).transpose();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(s);
    const Eigen::Vector3d ev = es.eigenvalues();  // ascending
    return ev[2] <= 0 || std::sqrt(std::max(ev[1], 0.0) / ev[2]) < 1e-3;
}

Vec4 start_point(const std::vector<Arrival>& arr, const AltitudeConstraint& alt, const SolveOptions& o)
{
    Eigen::Vector3d p = o.start;
    if (p.isZero()) {
        Eigen::Vector3d c = Eigen::Vector3d::Zero();
        for (const Arrival& a : arr)
            c += a.receiver;
        Geodetic g = to_geodetic(c / static_cast<double>(arr.size()));
        g.height_m = alt.valid ? alt.height_m : 9000.0;
        p = to_ecef(g);
    }
    double b = 0;
    for (const Arrival& a : arr)
        b += kPropagationSpeed * (a.time - arr[0].time) - (p - a.receiver).norm();
    Vec4 x;
    x << p, b / static_cast<double>(arr.size());
    return x;
}

void fill_quality(Fix& f, const std::vector<Arrival>& arr, const Mat4& jtj)
{
    const Mat4 cov = jtj.inverse();
    f.covariance = cov.topLeftCorner<3, 3>();
    const Geodetic g = to_geodetic(f.position);
    const Eigen::Matrix3d r = enu_rotation(g.lat_deg, g.lon_deg);
    const Eigen::Matrix3d enu = r * f.covariance * r.transpose();
    f.sigma_horizontal_m = std::sqrt(std::max(enu(0, 0) + enu(1, 1), 0.0));
    double sigma = 0;
    for (const Arrival& a : arr)
        sigma += a.sigma;
    sigma = kPropagationSpeed * sigma / static_cast<double>(arr.size());
    f.gdop = std::sqrt(std::max(f.covariance.trace(), 0.0)) / sigma;
}

}  // namespace

const char* solve_status_text(SolveStatus s)
{
    switch (s) {
    case SolveStatus::Ok:
        return "ok";
    case SolveStatus::TooFewReceivers:
        return "too few receivers (4, or 3 with an altitude)";
    case SolveStatus::ReceiversOnALine:
        return "the receivers lie on one line";
    case SolveStatus::NoConvergence:
        return "the least squares did not converge";
    case SolveStatus::PoorGeometry:
        return "the geometry leaves the position undetermined (covariance above the limit)";
    case SolveStatus::Inconsistent:
        return "the arrival times do not fit one position";
    }
    return "?";
}

namespace {

// Levenberg-Marquardt from x; false when it does not converge or ends
// where no aircraft flies (below -2 km or above 30 km: with four receivers
// the equations also have a mirror solution, often underground).
bool iterate(const std::vector<Arrival>& arr, const AltitudeConstraint& alt, Vec4& x, Normal& n,
             int& iterations)
{
    n = linearise(arr, alt, x);
    double lambda = 1e-3;
    bool converged = false;
    for (iterations = 1; iterations <= 50 && !converged; ++iterations) {
        Mat4 a = n.jtj;
        a.diagonal() *= 1.0 + lambda;
        const Vec4 step = a.ldlt().solve(-n.jtr);
        if (!step.allFinite())
            return false;
        const Vec4 next = x + step;
        const Normal nn = linearise(arr, alt, next);
        if (nn.cost <= n.cost) {
            x = next;
            n = nn;
            lambda = std::max(lambda * 0.1, 1e-9);
            converged = step.head<3>().norm() < 1e-3;
        } else {
            lambda *= 10.0;
            if (lambda > 1e9)
                return false;
        }
    }
    if (!converged || !x.allFinite())
        return false;
    const double h = to_geodetic(x.head<3>()).height_m;
    return h > -2000.0 && h < 30000.0;
}

// Starting points after the first: around the receivers, 150 km out.
Eigen::Vector3d around(const std::vector<Arrival>& arr, const AltitudeConstraint& alt, int k)
{
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (const Arrival& a : arr)
        c += a.receiver;
    Geodetic g = to_geodetic(c / static_cast<double>(arr.size()));
    const double bearing = k * M_PI / 3.0;
    g.lat_deg += 1.35 * std::cos(bearing);
    g.lon_deg += 1.35 * std::sin(bearing) / std::max(std::cos(g.lat_deg * M_PI / 180.0), 0.1);
    g.height_m = alt.valid ? alt.height_m : 9000.0;
    return to_ecef(g);
}

// With no spare measurement (three receivers and the altitude, or four
// receivers) the equations have two solutions in general: the hyperboloids
// meet in two points. Both are searched; the one nearer the hint (the
// aircraft's track) is kept, or without a hint the one nearer the
// receivers, where the network hears most of its traffic.
void pick_of_two(const std::vector<Arrival>& arr, const AltitudeConstraint& alt, const SolveOptions& o,
                 Vec4& x, Normal& n, Fix& f)
{
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (const Arrival& a : arr)
        c += a.receiver;
    c /= static_cast<double>(arr.size());
    const Eigen::Vector3d ref = o.start.isZero() ? c : o.start;
    for (int k = 0; k < 6; ++k) {
        SolveOptions again = o;
        again.start = around(arr, alt, k);
        Vec4 y = start_point(arr, alt, again);
        Normal m;
        int it = 0;
        if (!iterate(arr, alt, y, m, it) || (y.head<3>() - x.head<3>()).norm() < 500.0)
            continue;
        f.ambiguous = true;
        if ((y.head<3>() - ref).norm() < (x.head<3>() - ref).norm()) {
            std::swap(x, y);
            n = m;
        }
        f.alternative = y.head<3>();
        return;
    }
}

}  // namespace

Fix solve(const std::vector<Arrival>& arr, const AltitudeConstraint& alt, const SolveOptions& o)
{
    Fix f;
    f.receivers = static_cast<int>(arr.size());
    f.dof = f.receivers + (alt.valid ? 1 : 0) - 4;
    if (arr.size() < 3 || f.dof < 0)
        return f;
    if (on_a_line(arr)) {
        f.status = SolveStatus::ReceiversOnALine;
        return f;
    }
    Vec4 x = start_point(arr, alt, o);
    Normal n;
    bool ok = iterate(arr, alt, x, n, f.iterations);
    for (int k = 0; k < 6 && !ok; ++k) {
        SolveOptions again = o;
        again.start = around(arr, alt, k);
        x = start_point(arr, alt, again);
        ok = iterate(arr, alt, x, n, f.iterations);
    }
    if (!ok) {
        f.status = SolveStatus::NoConvergence;
        return f;
    }
    if (f.dof == 0)
        pick_of_two(arr, alt, o, x, n, f);
    f.position = x.head<3>();
    f.transmit_time = arr[0].time + x[3] / kPropagationSpeed;
    f.chi2 = n.cost;
    fill_quality(f, arr, n.jtj);
    if (!(f.covariance.trace() <= o.max_covariance_trace)) {
        f.status = SolveStatus::PoorGeometry;
        return f;
    }
    if (f.dof > 0 && f.chi2 > o.max_chi2_per_dof * f.dof) {
        f.status = SolveStatus::Inconsistent;
        return f;
    }
    f.status = SolveStatus::Ok;
    return f;
}

}  // namespace mlat
}  // namespace vardo
