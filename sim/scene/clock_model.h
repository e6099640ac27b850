// Time-stamp error of a GPS-disciplined receiver clock.
//
// The board stamps each sample with a counter steered to the GPS
// pulse-per-second. What is left, relative to true (GPS) time:
//   - a constant offset per receiver: antenna cable, receiver group delay
//     and the PPS edge, tens of ns and up to about +-100 ns;
//   - slow wander of the disciplining loop (oscillator temperature, the
//     GPS solution itself): ns to tens of ns over minutes;
//   - jitter: independent for every time stamp, about 20 ns rms (PPS
//     quantisation and noise on the leading edge).
// error(t) = offset + wander(t) + jitter (+ a step, a fault), t the true time of the instant
// being stamped. wander is a sum of three sinusoids of periods P, P / 2.3
// and P / 5.1 with phases from the seed, scaled to the given rms, so it is
// a pure function of t (any time range can be rendered alone, as the scene
// requires). jitter is a Gaussian drawn from a hash of the seed and a key
// naming the time stamp, clipped at 6 sigma.
#ifndef VARDO_SIM_CLOCK_MODEL_H
#define VARDO_SIM_CLOCK_MODEL_H

#include <cstdint>

namespace vardo {
namespace scene {

struct ClockModel {
    double offset_ns = 0.0;          // constant part
    double jitter_ns = 0.0;          // rms of the per-stamp part; 0: none
    double wander_ns = 0.0;          // rms of the slow part; 0: none
    double wander_period_s = 300.0;  // longest period of the slow part
    uint64_t seed = 0;               // phases of the wander, the jitter draws
    // A fault: from step_at_s on (true time, seconds after sample 0) the
    // clock is off by step_ns more, as when a receiver's GPS loses lock and
    // its counter is reset. 0: none.
    double step_ns = 0.0;
    double step_at_s = 0.0;

    // offset + wander(t_s): the error without jitter at true time t_s
    // (seconds after the scene's sample 0).
    double slow_error_ns(double t_s) const;
    // The jitter of the stamp named by key (the same key, the same draw).
    double jitter_draw_ns(uint64_t key) const;
    // slow_error_ns(t_s) + jitter_draw_ns(key).
    double error_ns(double t_s, uint64_t key) const { return slow_error_ns(t_s) + jitter_draw_ns(key); }
    // Largest |error| any stamp can have.
    double bound_ns() const;
};

}  // namespace scene
}  // namespace vardo

#endif  // VARDO_SIM_CLOCK_MODEL_H
