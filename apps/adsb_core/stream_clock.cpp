#include "stream_clock.h"

#include <cmath>

namespace vardo {
namespace adsb {

namespace {
constexpr double kDay = 86400.0;
constexpr double kOutlier = 300.0;
}  // namespace

double StreamClock::now(double mono, double wall) const
{
    if (!started_)
        return wall;
    return anchor_ + (mono - anchor_mono_);
}

double StreamClock::observe(double tod, double mono, double wall)
{
    if (!started_) {
        // The day of the host clock, moved by one when the record's time of
        // day is more than 12 h from the host's (a record just before or
        // after midnight with a host a little off).
        day_base_ = std::floor(wall / kDay) * kDay;
        const double wall_tod = wall - day_base_;
        if (tod - wall_tod > kDay / 2)
            day_base_ -= kDay;
        else if (wall_tod - tod > kDay / 2)
            day_base_ += kDay;
        started_ = true;
        anchor_ = day_base_ + tod;
        anchor_mono_ = mono;
        return anchor_;
    }
    const double expected = now(mono, wall);
    double t = day_base_ + tod;
    if (t < expected - kDay / 2)
        t += kDay;  // past midnight
    else if (t > expected + kDay / 2)
        t -= kDay;  // a late record from before midnight
    if (std::fabs(t - expected) > kOutlier) {
        ++outliers_;
        const bool agrees = candidate_ && std::fabs((t - cand_time_) - (mono - cand_mono_)) < 10.0;
        if (!agrees) {
            candidate_ = true;
            cand_time_ = t;
            cand_mono_ = mono;
            return expected;
        }
        candidate_ = false;
        anchor_ = t;
        anchor_mono_ = mono;
    } else {
        candidate_ = false;
        if (t >= anchor_) {
            anchor_ = t;
            anchor_mono_ = mono;
        }
    }
    day_base_ = std::floor(t / kDay) * kDay;
    return t;
}

}  // namespace adsb
}  // namespace vardo
