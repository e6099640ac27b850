#include "sim_resources.h"

#include "vardo_sim/frame_format.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

namespace vardo_sim {

namespace {

bool load_file(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

SimResources::SimResources(const Config& cfg)
{
    std::mt19937_64 rng(cfg.seed);
    std::normal_distribution<double> g(0.0, kNoiseSigma);
    noise.resize(2 * (kNoiseSamples + VARDO_PAYLOAD_SAMPLES));
    for (size_t i = 0; i < 2 * kNoiseSamples; i++)
        noise[i] = static_cast<int16_t>(std::lround(std::max(-32767.0, std::min(32767.0, g(rng)))));
    for (size_t i = 0; i < 2 * VARDO_PAYLOAD_SAMPLES; i++)
        noise[2 * kNoiseSamples + i] = noise[i];

    // Noise floor around -60 dB in 0.01 dB steps with 1 dB of scatter.
    std::normal_distribution<double> p(-6000.0 + 32768.0, 100.0);
    spectrum.resize(kNoiseSamples + kFftBinsPerFrame);
    for (size_t i = 0; i < kNoiseSamples; i++)
        spectrum[i] = static_cast<uint16_t>(std::lround(p(rng)));
    for (size_t i = 0; i < kFftBinsPerFrame; i++)
        spectrum[kNoiseSamples + i] = spectrum[i];

    for (int i = 0; i < 2; i++)
        tx_save_path[i] = cfg.tx_save_path[i];

    if (!cfg.replay.iq_path.empty()) {
        if (!load_file(cfg.replay.iq_path, replay_iq))
            error = "cannot read " + cfg.replay.iq_path;
        replay_iq.resize(replay_iq.size() / VARDO_PAYLOAD_BYTES * VARDO_PAYLOAD_BYTES);
        if (error.empty() && replay_iq.empty())
            error = cfg.replay.iq_path + " holds less than one payload";
    }
    if (!cfg.replay.frames_path.empty()) {
        if (!load_file(cfg.replay.frames_path, replay_frames))
            error = "cannot read " + cfg.replay.frames_path;
        replay_frames.resize(replay_frames.size() / VARDO_FRAME_BYTES * VARDO_FRAME_BYTES);
        if (error.empty() && replay_frames.empty())
            error = cfg.replay.frames_path + " holds no whole frame";
    }
}

} // namespace vardo_sim
