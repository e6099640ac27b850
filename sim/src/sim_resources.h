// Inputs shared by every stream of one simulator: the precomputed noise and
// spectrum tables, replay files, and where transmit pushes are saved.
#ifndef VARDO_SIM_SIM_RESOURCES_H
#define VARDO_SIM_SIM_RESOURCES_H

#include "vardo_sim/simulator.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vardo::sim {

struct SimResources {
    explicit SimResources(const Config& cfg);

    // Complex Gaussian noise at the configured receiver noise (white at
    // 24 MS/s, for wideband payloads), int16 I/Q interleaved, kNoiseSamples
    // + 512 samples so any offset below kNoiseSamples yields a whole
    // payload. Frames copy a payload from a random offset: noise at no
    // per-frame cost beyond the copy.
    static constexpr size_t kNoiseSamples = 1 << 16;
    std::vector<int16_t> noise;
    // FFT power bins of a flat noise floor, kNoiseSamples + 1024 entries.
    std::vector<uint16_t> spectrum;

    // Radio scene: configuration for the per-stream Scene objects. Streams
    // render the signals with the scene's noise switched off and add
    // scene_noise, receiver noise rendered once at start through the same
    // 3 MHz channel filter: statistically the scene's noise, at a fraction
    // of the cost of a Gaussian draw per sample. Narrowband channels that
    // do not hear the scene carry scene_noise alone.
    bool scene_enabled = false;
    vardo::scene::Config scene_cfg;  // noise_dbfs <= -200, epoch_ns set
    double scene_noise_dbfs = -300;  // the level scene_noise was made with
    std::vector<vardo::scene::Aircraft> aircraft;
    std::vector<vardo::scene::Transmission> transmissions;
    std::vector<int16_t> scene_noise;  // kNoiseSamples + 4096 samples, I/Q

    // Ground truth of every transmission the narrowband streams carried;
    // every batch also goes to truth_sink when set.
    std::function<void(const TruthRecord*, size_t)> truth_sink;
    void publish_truth(const TruthRecord* r, size_t n);
    std::vector<TruthRecord> truth() const;
    uint64_t truth_count() const;
    void clear_truth();
    ~SimResources();
    SimResources(const SimResources&) = delete;
    SimResources& operator=(const SimResources&) = delete;

    std::vector<uint8_t> replay_iq;      // whole 2048-byte payloads
    std::vector<uint8_t> replay_frames;  // whole 2112-byte frames
    std::string tx_save_path[2];
    std::string error;  // why a replay file could not be used

private:
    // The latest truth_cap_ records in a ring: truth_[i % cap] holds
    // record i; truth_total_ counts every record since the last clear.
    mutable std::mutex truth_mu_;
    std::vector<TruthRecord> truth_;
    size_t truth_cap_ = 1;
    uint64_t truth_total_ = 0;
    FILE* truth_file_ = nullptr;
};

// One JSON line of a network receiver's truth (network.h describes the fields).
void write_network_truth(FILE* f, const TruthRecord& r);

// Samples a narrowband stream renders from the scene per call: eight
// payloads, so the scene's per-call set-up is paid once per 4096 samples.
inline constexpr size_t kSceneBlock = 8 * 512;

}  // namespace vardo::sim

#endif
