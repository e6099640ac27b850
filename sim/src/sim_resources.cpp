/*
 * Builds the tables and buffers that the streams share and keeps the ring of truth records they
 * publish. The constructor does the setup in one pass: random tables first, then transmit save
 * files, scene settings, the truth file and replay data. A file that cannot be used does not
 * throw; it leaves a message in error, where a later failure replaces an earlier one. After
 * construction, publish_truth appends records under truth_mu_, and truth, truth_count and
 * clear_truth take the same lock, so they see whole batches.
 */
#include "sim_resources.h"

#include "board.h"
#include "vardo_sim/frame_format.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

namespace vardo::sim {

namespace {

// Returns false only when the file cannot be opened, leaving out as it was. An empty file still
// succeeds with an empty vector, so callers check the size themselves.
bool load_file(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

SimResources::SimResources(const Config& cfg)
{
    // Receiver noise of density N0, set by noise_dbfs = 10 log10(N0 *
    // 2.4 MHz / 32767^2). Wideband payloads: white at 24 MS/s, N0 * 12 MHz
    // per rail.
    const double noise_dbfs = cfg.scene.noise_dbfs;
    // The factor 5 is 12 MHz / 2.4 MHz. At -60 dBFS sigma is 32767 * sqrt(1e-6 * 5), about 73
    // counts. At -200 or below it is 0 and the table stays silent.
    const double sigma =
        noise_dbfs > -200 ? 32767.0 * std::sqrt(std::pow(10.0, noise_dbfs / 10.0) * 5.0) : 0.0;
    std::mt19937_64 rng(cfg.seed);
    // normal_distribution requires a positive deviation, so 1.0 stands in when sigma is 0; the
    // loop below then draws nothing from it.
    std::normal_distribution<double> g(0.0, sigma > 0 ? sigma : 1.0);
    noise.assign(2 * (kNoiseSamples + VARDO_PAYLOAD_SAMPLES), 0);
    for (size_t i = 0; i < 2 * kNoiseSamples && sigma > 0; i++)
        noise[i] = static_cast<int16_t>(std::lround(std::max(-32767.0, std::min(32767.0, g(rng)))));
    // The tail repeats the start, so a payload copied from offset 65535 runs on into samples 0 to
    // 510 without a bounds check or wrap.
    for (size_t i = 0; i < 2 * VARDO_PAYLOAD_SAMPLES; i++)
        noise[2 * kNoiseSamples + i] = noise[i];

    // Noise floor around -60 dB in 0.01 dB steps with 1 dB of scatter.
    std::normal_distribution<double> p(-6000.0 + 32768.0, 100.0);
    // Bins are stored offset by 32768 to fit unsigned 16 bits: -60.00 dB becomes 26768.
    spectrum.resize(kNoiseSamples + kFftBinsPerFrame);
    for (size_t i = 0; i < kNoiseSamples; i++)
        spectrum[i] = static_cast<uint16_t>(std::lround(p(rng)));
    for (size_t i = 0; i < kFftBinsPerFrame; i++)
        spectrum[kNoiseSamples + i] = spectrum[i];

    // Transmit saves hold this run's pushes: emptied here, appended to by
    // every buffer of the port.
    for (int i = 0; i < 2; i++) {
        tx_save_path[i] = cfg.tx_save_path[i];
        if (tx_save_path[i].empty())
            continue;
        FILE* f = std::fopen(tx_save_path[i].c_str(), "wb");
        if (f)
            std::fclose(f);
        else
            error = "cannot write " + tx_save_path[i];
    }

    // Narrowband payloads: the same noise through the 3 MHz channel filter
    // at 12 MS/s, whether or not the channel hears the scene, so every
    // narrowband channel has one noise floor.
    scene_cfg = cfg.scene;
    scene_noise_dbfs = noise_dbfs;
    scene_noise.assign(2 * (kNoiseSamples + kSceneBlock), 0);
    if (noise_dbfs > -200) {
        // Copied while scene_cfg still holds the configured noise level; it is lowered to -300
        // further down, and a copy taken after that would render no usable noise.
        vardo::scene::Config ncfg = scene_cfg;
        ncfg.random_aircraft = 0;
        ncfg.epoch_ns = 0;
        ncfg.seed = cfg.seed ^ 0x5EED0F4015Eull;
        vardo::scene::Scene noise_only(ncfg, {});
        noise_only.render(0, 0.0, scene_noise.data(), kNoiseSamples + kSceneBlock, nullptr);
    }
    scene_enabled = cfg.scene_enabled;
    if (scene_enabled) {
        // An epoch of 0 means start now, cut to a whole microsecond: 1234567 ns becomes 1234000.
        // Fixing it here gives the streams one common time origin.
        if (scene_cfg.epoch_ns == 0)
            scene_cfg.epoch_ns = static_cast<uint64_t>(utc_now_ns() / 1000) * 1000;
        aircraft = cfg.aircraft;
        transmissions = cfg.transmissions;
    }
    scene_cfg.noise_dbfs = -300;  // the streams add scene_noise themselves
    // At least 1, because the ring index is taken modulo this value.
    truth_cap_ = std::max<size_t>(cfg.truth_capacity, 1);
    truth_sink = cfg.truth_sink;
    if (!cfg.truth_path.empty()) {
        truth_file_ = std::fopen(cfg.truth_path.c_str(), "w");
        if (!truth_file_)
            error = "cannot write " + cfg.truth_path;
    }

    if (!cfg.replay.iq_path.empty()) {
        if (!load_file(cfg.replay.iq_path, replay_iq))
            error = "cannot read " + cfg.replay.iq_path;
        // Drops a trailing partial payload: 5000 bytes become 4096, two payloads of 2048.
        replay_iq.resize(replay_iq.size() / VARDO_PAYLOAD_BYTES * VARDO_PAYLOAD_BYTES);
        // Checked only while error is empty, so that a failed read, which also leaves the buffer
        // empty, keeps its own message.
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

}  // namespace vardo::sim

namespace vardo::sim {

// Writes one line in up to three pieces, so calls on the same file must not overlap; publish_truth
// holds truth_mu_ around it. The position group is left out when the latitude is NaN, which JSON
// cannot represent.
void write_network_truth(FILE* f, const TruthRecord& r)
{
    // Room for 14 bytes as two digits each plus the terminator. Each snprintf overwrites the
    // terminator left by the one before.
    char hex[29] = {0};
    for (int b = 0; b < r.nbytes && b < 14; b++)
        std::snprintf(hex + 2 * b, 3, "%02X", r.bytes[b]);
    std::fprintf(f,
                 "{\"rx\":%d,\"utc_ns\":%llu,\"tx_ns\":%llu,\"arrival_ns\":%llu,\"tx_s\":%.12f,"
                 "\"delay_ns\":%.3f,\"clock_error_ns\":%.3f,\"range_m\":%.3f,\"icao\":\"%06X\",\"df\":%d,"
                 "\"hex\":\"%s\",",
                 r.receiver, static_cast<unsigned long long>(r.utc_ns),
                 static_cast<unsigned long long>(r.tx_utc_ns),
                 static_cast<unsigned long long>(r.arrival_utc_ns), r.tx_s, r.delay_ns, r.clock_error_ns,
                 r.range_m, r.icao, r.df, hex);
    if (!std::isnan(r.lat_deg))
        std::fprintf(f, "\"lat\":%.8f,\"lon\":%.8f,\"alt_ft\":%.2f,\"height_m\":%.3f,", r.lat_deg, r.lon_deg,
                     r.altitude_ft, r.height_m);
    std::fprintf(f,
                 "\"rx_channel\":%d,\"narrowband\":%d,\"stream_sample\":%.3f,\"level_dbfs\":%.2f,"
                 "\"snr_db\":%.2f,\"baseband_hz\":%.1f,\"overlapped\":%s}\n",
                 r.rx_channel, r.narrowband, r.stream_sample, r.level_dbfs, r.snr_db, r.baseband_hz,
                 r.overlapped ? "true" : "false");
}

SimResources::~SimResources()
{
    if (truth_file_)
        std::fclose(truth_file_);
}

void SimResources::publish_truth(const TruthRecord* r, size_t n)
{
    // Called before the lock is taken, so a sink may call truth() without deadlock, but it will
    // not find this batch there yet. Threads publishing at once can be inside the sink together.
    if (truth_sink)
        truth_sink(r, n);
    std::lock_guard<std::mutex> lk(truth_mu_);
    for (size_t i = 0; i < n; i++) {
        // Grows to the capacity once, then overwrites the oldest record.
        if (truth_.size() < truth_cap_)
            truth_.push_back(r[i]);
        else
            truth_[truth_total_ % truth_cap_] = r[i];
        // Advanced after the store, since the slot comes from the record's own number: with
        // capacity 3, record 3 (the fourth) replaces slot 0.
        truth_total_++;
        if (!truth_file_)
            continue;
        char hex[29] = {0};
        for (int b = 0; b < r[i].nbytes && b < 14; b++)
            std::snprintf(hex + 2 * b, 3, "%02X", r[i].bytes[b]);
        if (scene_cfg.receiver.enabled) {
            write_network_truth(truth_file_, r[i]);
            continue;
        }
        std::fprintf(truth_file_,
                     "{\"utc_ns\":%llu,\"rx_channel\":%d,\"narrowband\":%d,\"stream_sample\":%.3f,"
                     "\"icao\":\"%06X\",\"df\":%d,\"hex\":\"%s\",\"level_dbfs\":%.2f,"
                     "\"snr_db\":%.2f,\"baseband_hz\":%.1f,\"overlapped\":%s}\n",
                     static_cast<unsigned long long>(r[i].utc_ns), r[i].rx_channel, r[i].narrowband,
                     r[i].stream_sample, r[i].icao, r[i].df, hex, r[i].level_dbfs, r[i].snr_db,
                     r[i].baseband_hz, r[i].overlapped ? "true" : "false");
    }
    // Flushed once per batch rather than per record, still under the lock.
    if (truth_file_)
        std::fflush(truth_file_);
}

std::vector<TruthRecord> SimResources::truth() const
{
    std::lock_guard<std::mutex> lk(truth_mu_);
    // Up to and including a exactly full ring, the vector is already in order of arrival.
    if (truth_total_ <= truth_cap_)
        return truth_;
    std::vector<TruthRecord> out;
    out.reserve(truth_cap_);
    // The oldest record sits where the next one would go. With capacity 3 and 5 published, the
    // slots hold records 3, 4, 2; start is 2 and the result is 2, 3, 4.
    const size_t start = static_cast<size_t>(truth_total_ % truth_cap_);
    out.insert(out.end(), truth_.begin() + static_cast<long>(start), truth_.end());
    out.insert(out.end(), truth_.begin(), truth_.begin() + static_cast<long>(start));
    return out;
}

// Counts records since the last clear, including overwritten ones, so it can exceed the size of
// truth().
uint64_t SimResources::truth_count() const
{
    std::lock_guard<std::mutex> lk(truth_mu_);
    return truth_total_;
}

// Both must be reset together: an empty vector with an old total above the capacity would make
// truth() index past its end. Lines already in the truth file stay.
void SimResources::clear_truth()
{
    std::lock_guard<std::mutex> lk(truth_mu_);
    truth_.clear();
    truth_total_ = 0;
}

}  // namespace vardo::sim
