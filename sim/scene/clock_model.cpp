/*
 * Computes the stamp error of a receiver clock purely from the model's fields and the arguments.
 * Phases and jitter come from hashing the seed rather than from a stateful generator, so calls may
 * come in any order and repeat exactly. The slow and jitter parts are computed apart, and bound_ns
 * caps their sum.
 */
#include "clock_model.h"

#include <algorithm>
#include <cmath>

namespace vardo {
namespace scene {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kPeriodRatio[3] = {1.0, 2.3, 5.1};
constexpr double kJitterClip = 6.0;  // sigmas

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double unit(uint64_t h)
{
    // The top 53 bits fill a double's mantissa exactly, giving [0, 1) and never 1.
    return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

}  // namespace

double ClockModel::slow_error_ns(double t_s) const
{
    double e = offset_ns + (step_ns != 0.0 && t_s >= step_at_s ? step_ns : 0.0);
    if (wander_ns > 0.0 && wander_period_s > 0.0) {
        // Three unit sinusoids have an rms of sqrt(3/2): scale to wander_ns.
        const double scale = wander_ns * std::sqrt(2.0 / 3.0);
        for (int k = 0; k < 3; ++k) {
            const double phase = 2.0 * kPi * unit(mix(seed ^ (0xC10C0000ull + static_cast<uint64_t>(k))));
            e += scale * std::sin(2.0 * kPi * t_s * kPeriodRatio[k] / wander_period_s + phase);
        }
    }
    return e;
}

double ClockModel::jitter_draw_ns(uint64_t key) const
{
    if (!(jitter_ns > 0.0))
        return 0.0;
    const uint64_t h = mix(mix(seed ^ 0x1177E5ull) ^ key);
    // Box-Muller on two separate 24-bit fields of the hash. The added half keeps u1 at 2^-25 or
    // more, so the logarithm stays finite.
    const double u1 = (static_cast<double>(h >> 40) + 0.5) * (1.0 / 16777216.0);
    const double u2 = static_cast<double>((h >> 16) & 0xFFFFFF) * (1.0 / 16777216.0);
    const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
    return jitter_ns * std::clamp(g, -kJitterClip, kJitterClip);
}

double ClockModel::bound_ns() const
{
    // Worst case with all three sinusoids at their peaks: wander_ns = 10 gives about 24.5.
    const double w = wander_ns > 0.0 ? 3.0 * wander_ns * std::sqrt(2.0 / 3.0) : 0.0;
    const double j = jitter_ns > 0.0 ? kJitterClip * jitter_ns : 0.0;
    return std::fabs(offset_ns) + std::fabs(step_ns) + w + j;
}

}  // namespace scene
}  // namespace vardo
