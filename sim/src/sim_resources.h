// Inputs shared by every stream of one simulator: the precomputed noise and
// spectrum tables, replay files, and where transmit pushes are saved.
#ifndef VARDO_SIM_SIM_RESOURCES_H
#define VARDO_SIM_SIM_RESOURCES_H

#include "vardo_sim/simulator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vardo_sim {

struct SimResources {
    explicit SimResources(const Config& cfg);

    // Complex Gaussian noise, int16 I/Q interleaved, kNoiseSamples + 512
    // samples so any offset below kNoiseSamples yields a whole payload.
    // Frames copy a payload from a random offset: white noise at no per-frame
    // cost beyond the copy.
    static constexpr size_t kNoiseSamples = 1 << 16;
    std::vector<int16_t> noise;
    // FFT power bins of a flat noise floor, kNoiseSamples + 1024 entries.
    std::vector<uint16_t> spectrum;

    std::vector<uint8_t> replay_iq;      // whole 2048-byte payloads
    std::vector<uint8_t> replay_frames;  // whole 2112-byte frames
    std::string tx_save_path[2];
    std::string error;                   // why a replay file could not be used
};

// Noise level of the generated payloads: standard deviation per rail in LSB.
// 1/100 of full scale (-40 dBFS) leaves room for strong signals.
inline constexpr double kNoiseSigma = 327.0;

} // namespace vardo_sim

#endif
