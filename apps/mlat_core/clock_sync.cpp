/*
 * Estimates clock offsets between receivers and chains them to one common reference. observe()
 * runs a small Kalman filter per pair, with offset and drift as its state. update_tree() then
 * picks a root and builds a spanning tree from the usable pairs, and offset() adds up the pairs on
 * the path from a receiver to the root. The tree changes only in update_tree() and forget(), so
 * new observations bring no receiver in until update_tree() runs again.
 */
#include "clock_sync.h"

#include <cmath>
#include <limits>

namespace vardo {
namespace mlat {

ClockSync::ClockSync(int max_receivers, Config config)
    : n_(max_receivers), cfg_(config), pairs_(static_cast<size_t>(max_receivers * max_receivers)),
      nodes_(static_cast<size_t>(max_receivers))
{
}

const ClockSync::Pair& ClockSync::pair(int i, int j) const
{
    return at(i, j);
}

void ClockSync::observe(int i, int j, double t, double offset)
{
    if (i == j || i < 0 || j < 0 || i >= n_ || j >= n_ || !std::isfinite(offset))
        return;
    // A pair is stored once, lower index first, so swapping the receivers turns the sign:
    // observe(5, 2, t, 3e-6) becomes pair (2, 5) with -3e-6.
    if (i > j) {
        std::swap(i, j);
        offset = -offset;
    }
    ++counts_.observations;
    Pair& p = at(i, j);
    // The filter starts over for a new or stale pair and when time falls back by more than 1 s; a
    // smaller step back is handled below with dt = 0. The outlier and reset counts survive the
    // restart.
    if (!p.active || t - p.t > cfg_.max_age || t < p.t - 1.0) {
        const uint64_t outliers = p.outliers, resets = p.resets;
        p = Pair();
        p.active = true;
        p.outliers = outliers;
        p.resets = resets;
        p.t = t;
        p.offset = offset;
        p.r = cfg_.initial_sigma * cfg_.initial_sigma;
        p.p00 = p.r;
        p.p11 = 1e-14;  // 100 ns/s: a GPS-disciplined clock drifts far less
        p.updates = 1;
        return;
    }
    // Predict to t.
    const double dt = std::max(t - p.t, 0.0);
    p.offset += p.drift * dt;
    // The order matters: p00 needs the old p01 and p11, and p01 the old p11.
    p.p00 += dt * (2 * p.p01 + dt * p.p11) + cfg_.offset_walk * cfg_.offset_walk * dt;
    p.p01 += dt * p.p11;
    p.p11 += cfg_.drift_walk * cfg_.drift_walk * dt;
    p.t = t;
    // Gate and update.
    const double innov = offset - p.offset;
    const double s = p.p00 + p.r;
    // The first min_updates observations pass unchecked while the filter settles. Squares are
    // compared to save a root: with outlier_sigmas 4 and s = 1e-16 (10 ns), the gate lies 40 ns
    // from the prediction.
    if (p.updates >= cfg_.min_updates && innov * innov > cfg_.outlier_sigmas * cfg_.outlier_sigmas * s) {
        ++p.outliers;
        ++counts_.outliers;
        if (++p.outlier_run >= cfg_.reset_after) {
            ++p.resets;
            ++counts_.resets;
            // Clearing active makes the nested call take the restart branch, so it goes one level
            // deep and the new offset becomes the starting state.
            p.active = false;
            observe(i, j, t, offset);
        }
        return;
    }
    p.outlier_run = 0;
    const double k0 = p.p00 / s, k1 = p.p01 / s;
    p.offset += k0 * innov;
    p.drift += k1 * innov;
    // The old values are kept because each line below needs them unchanged, and p00 is used again
    // for the scatter.
    const double p00 = p.p00, p01 = p.p01;
    p.p00 -= k0 * p00;
    p.p01 -= k0 * p01;
    // The weight falls from 1/2 at the first update to 1/20 at the nineteenth and then stays at
    // 0.05.
    p.p11 -= k1 * p01;
    // Measurement scatter: a slow average of the innovations, which also
    // carry the state's own uncertainty (small once the pair has settled).
    const double a = p.updates < 20 ? 1.0 / (p.updates + 1) : 0.05;
    p.r = (1 - a) * p.r + a * std::max(innov * innov - p00, 0.0);
    // The floor keeps s above zero for the divisions of the next update.
    p.r = std::max(p.r, 1e-20);
    ++p.updates;
}

double ClockSync::pair_variance(const Pair& p) const
{
    return p.p00 + 1e-22;
}

bool ClockSync::usable(const Pair& p, double now) const
{
    // One outlier is tolerated; a second in a row takes the pair out of use until an observation
    // passes the gate again.
    return p.active && p.updates >= cfg_.min_updates && p.outlier_run < 2 && now - p.t <= cfg_.max_age &&
        p.r <= cfg_.max_pair_sigma * cfg_.max_pair_sigma;
}

void ClockSync::update_tree(double now)
{
    for (Node& nd : nodes_)
        nd = Node();
    // Root: the receiver with the most usable pairs (the previous root on a tie).
    int best = -1, best_count = 0;
    for (int r = 0; r < n_; ++r) {
        int c = 0;
        for (int o = 0; o < n_; ++o)
            if (o != r && usable(r < o ? at(r, o) : at(o, r), now))
                ++c;
        // On a tie the old root wins even over a lower index, so the common reference does not
        // jump without need. A receiver without usable pairs is never chosen.
        if (c > best_count || (c == best_count && c > 0 && r == root_)) {
            best = r;
            best_count = c;
        }
    }
    root_ = best;
    if (root_ < 0)
        return;
    // Prim's algorithm: the cheapest pair from the tree to a new receiver.
    nodes_[static_cast<size_t>(root_)].in_tree = true;
    for (;;) {
        int add = -1, from = -1;
        double cost = std::numeric_limits<double>::infinity();
        for (int a = 0; a < n_; ++a) {
            if (!nodes_[static_cast<size_t>(a)].in_tree)
                continue;
            for (int b = 0; b < n_; ++b) {
                if (nodes_[static_cast<size_t>(b)].in_tree)
                    continue;
                const Pair& p = a < b ? at(a, b) : at(b, a);
                if (!usable(p, now))
                    continue;
                const double v = pair_variance(p);
                if (v < cost) {
                    cost = v;
                    add = b;
                    from = a;
                }
            }
        }
        // Receivers with no chain of usable pairs to the root stay outside the tree, and offset()
        // returns false for them.
        if (add < 0)
            break;
        Node& nd = nodes_[static_cast<size_t>(add)];
        nd.in_tree = true;
        nd.parent = from;
        // The sign tells whether the stored pair runs from parent to child (+1) or from child to
        // parent (-1).
        nd.sign = from < add ? 1 : -1;
        // Variances add along the path, which treats the errors of the pairs as independent.
        nd.var = nodes_[static_cast<size_t>(from)].var + cost;
    }
}

bool ClockSync::offset(int r, double t, double* off, double* var) const
{
    if (r < 0 || r >= n_ || !nodes_[static_cast<size_t>(r)].in_tree)
        return false;
    // Walks up to the root, carrying each pair from its last update to t by its drift. With root 3
    // as the parent of receiver 1, pair (1, 3) is subtracted. The root itself gives 0, and *var is
    // the value found by the last update_tree().
    double sum = 0;
    for (int c = r; c != root_;) {
        const Node& nd = nodes_[static_cast<size_t>(c)];
        const Pair& p = nd.sign > 0 ? at(nd.parent, c) : at(c, nd.parent);
        sum += nd.sign * (p.offset + p.drift * (t - p.t));
        c = nd.parent;
    }
    *off = sum;
    if (var)
        *var = nodes_[static_cast<size_t>(r)].var;
    return true;
}

bool ClockSync::synchronised(int r) const
{
    return r >= 0 && r < n_ && nodes_[static_cast<size_t>(r)].in_tree;
}

int ClockSync::synchronised_count() const
{
    int c = 0;
    for (const Node& nd : nodes_)
        c += nd.in_tree ? 1 : 0;
    return c;
}

void ClockSync::forget(int r)
{
    if (r < 0 || r >= n_)
        return;
    // An inactive pair is unusable at once and starts afresh with its next observation.
    for (int o = 0; o < n_; ++o)
        if (o != r)
            (r < o ? at(r, o) : at(o, r)).active = false;
    nodes_[static_cast<size_t>(r)].in_tree = false;
}

}  // namespace mlat
}  // namespace vardo
