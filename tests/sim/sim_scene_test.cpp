// The radio scene in the narrowband stream: the ground truth points at the
// samples that carry each message, a message demodulates from the payload
// with a plain threshold, and a channel tuned away hears only noise.
// Replay inputs replace the scene.
#include "sim_client.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

using namespace simtest;

namespace {

int64_t utc_now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The DF17 identification message the receiver's bridge tests use.
const uint8_t kDf17[14] = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3,
                           0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};

// Control word for a narrowband centre `offset` Hz above the wideband centre at 24 MS/s.
int32_t control_word(double offset)
{
    return static_cast<int32_t>(offset / 24e6 * 4294967296.0);
}

struct Samples {
    std::vector<float> mag;  // |I + jQ| per stream sample, from stream sample 0
};

// Concatenates the payloads of narrowband channel `number`, which must start
// at stream sample 0 and be contiguous.
Samples magnitudes(const std::vector<std::vector<uint8_t>>& frames, int number)
{
    Samples s;
    for (const auto& f : frames) {
        if (f[vardo::sim::kOffType] != vardo::sim::kZdDdc || f[vardo::sim::kOffNarrowband] != number)
            continue;
        EXPECT_EQ(first_sample(f), s.mag.size());
        for (size_t i = 0; i < 512; i++) {
            int16_t iq[2];
            std::memcpy(iq, &f[64 + 4 * i], 4);
            s.mag.push_back(std::hypot(static_cast<float>(iq[0]), static_cast<float>(iq[1])));
        }
    }
    return s;
}

}  // namespace

TEST(SimScene, TruthPointsAtTheSamplesOfEachMessage)
{
    vardo::sim::Config cfg;
    cfg.pacing = vardo::sim::Pacing::Fast;
    cfg.gps_period_s = 0;
    cfg.aircraft.clear();
    // Sample 0 of every stream at the epoch, one day ahead: the stream
    // numbering is the scene's.
    const int64_t epoch = (utc_now() / 1000000000 + 86400) * 1000000000LL;
    cfg.scene.epoch_ns = static_cast<uint64_t>(epoch);
    vardo::scene::Transmission t;
    t.time_s = 0.001;  // scene sample 12000
    std::memcpy(t.bytes, kDf17, 14);
    t.nbytes = 14;
    t.level_dbfs = -10.0;  // 40 dB above the default -50 dBFS noise
    t.carrier_offset_hz = 20e3;
    t.phase_rad = 1.0;
    cfg.transmissions = {t};
    auto sim = start_sim(cfg);
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);

    // Channel 0 on 1090 MHz (LO 1089 MHz + 1 MHz), channel 1 at 1095 MHz.
    ASSERT_EQ(iio_channel_attr_write_longlong(phy_channel(ctx.get(), "altvoltage0", true), "RX1_LO_frequency",
                                              1089000000LL),
              0);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    r.narrowband_on(0, 1, control_word(1e6));
    r.narrowband_on(1, 1, control_word(6e6));
    FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc");
    auto frames = rd.collect(2 * 40, vardo::sim::kZdDdc);  // 20480 samples of each channel

    auto truth = sim->truth();
    ASSERT_EQ(truth.size(), 1u) << "the mistuned channel has no record";
    const vardo::sim::TruthRecord& tr = truth[0];
    EXPECT_EQ(tr.narrowband, 0);
    EXPECT_EQ(tr.rx_channel, 0);
    EXPECT_NEAR(tr.stream_sample, 12000.0, 0.01);
    EXPECT_EQ(tr.utc_ns, static_cast<uint64_t>(epoch + 1000000));
    EXPECT_EQ(tr.nbytes, 14);
    EXPECT_EQ(std::memcmp(tr.bytes, kDf17, 14), 0);
    EXPECT_EQ(tr.df, 17);
    EXPECT_NEAR(tr.snr_db, 40.0, 1e-9);
    EXPECT_NEAR(tr.baseband_hz, 20e3, 1.0);

    // Demodulate at the truth position: 12 samples per 1 us bit, the data
    // after the 8 us preamble; a bit is 1 when its first half is high.
    Samples s = magnitudes(frames, 0);
    ASSERT_GE(s.mag.size(), 14000u);
    const size_t p = static_cast<size_t>(std::lround(tr.stream_sample));
    float peak = 0;
    for (size_t i = p; i < p + 120 * 12; i++)
        peak = std::max(peak, s.mag[i]);
    const float thr = peak / 2;
    // Preamble pulses at 0, 1, 3.5 and 4.5 us; quiet at 2 us.
    EXPECT_GT(s.mag[p + 3], thr);
    EXPECT_GT(s.mag[p + 15], thr);
    EXPECT_LT(s.mag[p + 27], thr);
    EXPECT_GT(s.mag[p + 45], thr);
    uint8_t bytes[14] = {};
    for (int bit = 0; bit < 112; bit++) {
        size_t b = p + 96 + 12 * static_cast<size_t>(bit);
        float first = s.mag[b + 2] + s.mag[b + 3];
        float second = s.mag[b + 8] + s.mag[b + 9];
        if (first > 2 * thr && first > second)
            bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    EXPECT_EQ(std::memcmp(bytes, kDf17, 14), 0);
    // Outside the message the channel carries noise only, far below the pulses.
    float quiet = 0;
    for (size_t i = 0; i < 10000; i++)
        quiet = std::max(quiet, s.mag[i]);
    EXPECT_LT(quiet, peak / 5);
    // The pulses carry the level, A = 32767 * 10^(-10 / 20) = 10362, read
    // at the middle of the four preamble pulses (sample 3 of 6). The 3 MHz
    // channel filter rings on 0.5 us pulses (Gibbs overshoot, up to 9 %).
    float tops = 0;
    for (size_t at : {3, 15, 45, 57})
        tops += s.mag[p + at] / 4;
    EXPECT_GT(tops / 10362.0f, 0.97f);
    EXPECT_LT(tops / 10362.0f, 1.12f);

    // The channel 5 MHz away hears noise where the message is.
    Samples off = magnitudes(frames, 1);
    ASSERT_GE(off.mag.size(), 14000u);
    float off_peak = 0;
    for (size_t i = p; i < p + 1440; i++)
        off_peak = std::max(off_peak, off.mag[i]);
    EXPECT_LT(off_peak, peak / 5);
}

TEST(SimScene, DefaultTrafficIsLoggedWithTimesAndPositions)
{
    vardo::sim::Config cfg;
    cfg.pacing = vardo::sim::Pacing::Fast;
    cfg.gps_period_s = 0;
    const char* dir = std::getenv("TMPDIR");
    cfg.truth_path = std::string(dir ? dir : "/tmp") + "/vardo_sim_truth_" + std::to_string(::getpid());
    auto sim = start_sim(cfg);
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(iio_channel_attr_write_longlong(phy_channel(ctx.get(), "altvoltage0", true), "RX1_LO_frequency",
                                              1089000000LL),
              0);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    r.narrowband_on(0, 1, control_word(1e6));
    FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc", 1 << 18);
    // 1.5 s of stream: each of the four aircraft sends position, velocity
    // (2/s each) and DF11 (1/s).
    auto frames = rd.collect(35156, vardo::sim::kZdDdc);
    ASSERT_EQ(frames.size(), 35156u);
    auto truth = sim->truth();
    EXPECT_GE(truth.size(), 4u * 5);
    std::set<uint32_t> icaos;
    for (size_t i = 0; i < truth.size(); i++) {
        icaos.insert(truth[i].icao);
        if (i > 0) {
            EXPECT_GE(truth[i].utc_ns, truth[i - 1].utc_ns);
        }
        // Time and position agree: utc = stream start + sample / 12 MS/s.
        int64_t t0 = vardo::sim::decode_frame_time_ns(frames[0].data());
        EXPECT_NEAR(static_cast<double>(truth[i].utc_ns - static_cast<uint64_t>(t0)),
                    truth[i].stream_sample / 12e6 * 1e9, 2.0);
    }
    EXPECT_EQ(icaos.size(), 4u);
    std::ifstream in(cfg.truth_path);
    size_t lines = 0;
    std::string line;
    while (std::getline(in, line))
        lines++;
    std::remove(cfg.truth_path.c_str());
    EXPECT_EQ(lines, truth.size());
}

TEST(SimScene, ReplayInputsReplaceTheScene)
{
    const std::string iq = std::string(VARDO_TEST_DATA_DIR) + "/modes1_12msps.sc16";
    ASSERT_TRUE(std::ifstream(iq, std::ios::binary)) << "cannot read the recording " << iq;
    {
        vardo::sim::Config cfg;
        cfg.pacing = vardo::sim::Pacing::Fast;
        cfg.gps_period_s = 0;
        cfg.replay.iq_path = iq;
        auto sim = start_sim(cfg);
        ContextPtr ctx = connect(*sim);
        ASSERT_TRUE(ctx);
        Regs r{phy_channel(ctx.get(), "voltage0", false)};
        r.narrowband_on(0, 1, 0);
        FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc");
        auto frames = rd.collect(3);
        ASSERT_EQ(frames.size(), 3u);
        std::ifstream in(iq, std::ios::binary);
        std::vector<char> want(3 * 2048);
        in.read(want.data(), static_cast<std::streamsize>(want.size()));
        for (size_t i = 0; i < 3; i++)
            EXPECT_EQ(std::memcmp(&frames[i][64], want.data() + 2048 * i, 2048), 0) << i;
    }
    // Whole recorded frames go out as they are, looped.
    const char* dir = std::getenv("TMPDIR");
    std::string rec = std::string(dir ? dir : "/tmp") + "/vardo_sim_frames_" + std::to_string(::getpid());
    std::vector<uint8_t> file(2 * 2112, 0);
    for (int k = 0; k < 2; k++) {
        uint32_t sync = VARDO_FRAME_SYNC;
        std::memcpy(&file[2112 * k], &sync, 4);
        file[2112 * k + 12] = 1;
        file[2112 * k + 18] = static_cast<uint8_t>(40 + k);
        for (int i = 64; i < 2112; i++)
            file[2112 * k + i] = static_cast<uint8_t>(i + k);
    }
    std::ofstream(rec, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), 2 * 2112);
    vardo::sim::Config cfg;
    cfg.pacing = vardo::sim::Pacing::Fast;
    cfg.gps_period_s = 0;
    cfg.replay.frames_path = rec;
    auto sim = start_sim(cfg);
    std::remove(rec.c_str());
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    r.narrowband_on(0, 1, 0);
    FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc");
    auto frames = rd.collect(5);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(std::memcmp(frames[i].data(), &file[2112 * (i % 2)], 2112), 0) << i;

    // A replay file that cannot be read keeps the simulator from starting.
    vardo::sim::Config bad;
    bad.replay.iq_path = "/nonexistent/vardo.sc16";
    vardo::sim::Simulator s(bad);
    std::string err;
    EXPECT_FALSE(s.start(&err));
    EXPECT_NE(err.find("/nonexistent/vardo.sc16"), std::string::npos);
}

namespace {

// A fresh simulator with one strong message at 1 ms, one narrowband
// channel set up by `tune`, and the frames of its first 20480 samples.
struct Heard {
    std::vector<vardo::sim::TruthRecord> truth;
    float peak = 0;  // largest |I + jQ| of the channel
};

struct Tuning {
    const char* why;
    long long lo_hz;   // RX1_LO_frequency
    uint32_t wide;     // wideband sample rate register 0x4244
    uint32_t k;        // narrowband decimation exponent
    double nco_hz;     // narrowband offset the control word asks for...
    double nco_rate;   // ...computed against this wideband rate
    uint32_t if_path;  // register 0x4208
    bool heard;
};

Heard listen(const Tuning& t)
{
    vardo::sim::Config cfg;
    cfg.pacing = vardo::sim::Pacing::Fast;
    cfg.gps_period_s = 0;
    cfg.aircraft.clear();
    cfg.scene.epoch_ns = static_cast<uint64_t>((utc_now() / 1000000000 + 86400) * 1000000000LL);
    vardo::scene::Transmission tx;
    tx.time_s = 0.001;
    std::memcpy(tx.bytes, kDf17, 14);
    tx.level_dbfs = -10.0;
    tx.carrier_offset_hz = 20e3;
    cfg.transmissions = {tx};
    Heard h;
    auto sim = start_sim(cfg);
    ContextPtr ctx = connect(*sim);
    if (!ctx)
        return h;
    EXPECT_EQ(iio_channel_attr_write_longlong(phy_channel(ctx.get(), "altvoltage0", true), "RX1_LO_frequency",
                                              t.lo_hz),
              0);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    r.w(0x4208, t.if_path);
    r.narrowband_on(0, t.k, static_cast<int32_t>(t.nco_hz / t.nco_rate * 4294967296.0), t.wide);
    FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc");
    for (const auto& f : rd.collect(40, vardo::sim::kZdDdc))
        for (size_t i = 0; i < 512; i++) {
            int16_t iq[2];
            std::memcpy(iq, &f[64 + 4 * i], 4);
            h.peak = std::max(h.peak, std::hypot(static_cast<float>(iq[0]), static_cast<float>(iq[1])));
        }
    h.truth = sim->truth();
    return h;
}

}  // namespace

TEST(SimScene, HeardOnlyWhereLoControlWordAndRatesPutTheChannel)
{
    const Tuning cases[] = {
        {"LO 1089 MHz + 1 MHz: on 1090 MHz", 1089000000LL, 24000000, 1, 1e6, 24e6, 3, true},
        {"1 MHz off centre, inside the 3 MHz channel", 1089000000LL, 24000000, 1, 0, 24e6, 3, true},
        {"power-on LO of 2.4 GHz", 2400000000LL, 24000000, 1, 1e6, 24e6, 3, false},
        {"NCO 6 MHz above 1089", 1089000000LL, 24000000, 1, 6e6, 24e6, 3, false},
        {"48 MS/s wideband, k = 2, +10 MHz", 1080000000LL, 48000000, 2, 10e6, 48e6, 3, true},
        {"the same control word read at 24 MS/s: +5 MHz", 1080000000LL, 24000000, 1, 10e6, 48e6, 3, false},
        {"below-30 MHz input selected", 1089000000LL, 24000000, 1, 1e6, 24e6, 2, false},
        {"6 MS/s channel (the scene is rendered at 12 MS/s)", 1089000000LL, 24000000, 2, 1e6, 24e6, 3, false},
    };
    for (const Tuning& t : cases) {
        SCOPED_TRACE(t.why);
        Heard h = listen(t);
        // The message at -10 dBFS has flat tops of 10362; the -50 dBFS
        // noise stays below about 600 over 20480 samples.
        if (t.heard) {
            EXPECT_EQ(h.truth.size(), 1u);
            EXPECT_GT(h.peak, 5000.0f);
        } else {
            EXPECT_TRUE(h.truth.empty());
            EXPECT_LT(h.peak, 1000.0f);
        }
    }
}

TEST(SimScene, NoiseLevelInTheChannelFollowsTheSetting)
{
    // Mean power of the channel in dBFS. The noise is specified in 2.4 MHz
    // (noise_dbfs = 10 log10(N0 * 2.4 MHz / 32767^2)); the 3 MHz channel
    // passes about 3 / 2.4 of it, +1 dB.
    auto power_dbfs = [](double noise_dbfs) {
        vardo::sim::Config cfg;
        cfg.pacing = vardo::sim::Pacing::Fast;
        cfg.gps_period_s = 0;
        cfg.aircraft.clear();
        cfg.scene.noise_dbfs = noise_dbfs;
        auto sim = start_sim(cfg);
        ContextPtr ctx = connect(*sim);
        if (!ctx)
            return 0.0;
        Regs r{phy_channel(ctx.get(), "voltage0", false)};
        r.narrowband_on(0, 1, 0);
        FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc", 65536);
        double sum = 0;
        size_t n = 0;
        for (const auto& f : rd.collect(400, vardo::sim::kZdDdc))
            for (size_t i = 0; i < 512; i++, n++) {
                int16_t iq[2];
                std::memcpy(iq, &f[64 + 4 * i], 4);
                sum += static_cast<double>(iq[0]) * iq[0] + static_cast<double>(iq[1]) * iq[1];
            }
        return 10 * std::log10(sum / static_cast<double>(n) / (32767.0 * 32767.0));
    };
    const double p50 = power_dbfs(-50), p40 = power_dbfs(-40), p70 = power_dbfs(-70);
    EXPECT_NEAR(p40 - p50, 10.0, 0.3);
    EXPECT_NEAR(p50 - p70, 20.0, 0.5);
    EXPECT_GT(p50, -50.0);
    EXPECT_LT(p50, -48.5);
}

TEST(SimScene, TruthKeepsTheLatestRecordsAndCountsAll)
{
    vardo::sim::Config cfg;
    cfg.pacing = vardo::sim::Pacing::Fast;
    cfg.gps_period_s = 0;
    cfg.truth_capacity = 16;
    auto sim = start_sim(cfg);
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(iio_channel_attr_write_longlong(phy_channel(ctx.get(), "altvoltage0", true), "RX1_LO_frequency",
                                              1089000000LL),
              0);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    r.narrowband_on(0, 1, control_word(1e6));
    FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc", 1 << 18);
    auto frames = rd.collect(23438, vardo::sim::kZdDdc);  // 1 s of stream
    ASSERT_EQ(frames.size(), 23438u);
    // Four aircraft, 5.2 messages a second each.
    const uint64_t total = sim->truth_count();
    EXPECT_GT(total, 16u);
    auto truth = sim->truth();
    ASSERT_EQ(truth.size(), 16u);
    for (size_t i = 1; i < truth.size(); i++)
        EXPECT_GT(truth[i].utc_ns, truth[i - 1].utc_ns);
    // The latest: 16 records of about 21 a second lie within the last
    // second or so of the stream.
    const int64_t end = vardo::sim::decode_frame_time_ns(frames.back().data());
    EXPECT_GT(static_cast<int64_t>(truth.front().utc_ns), end - 1500000000);
    sim->clear_truth();
    EXPECT_EQ(sim->truth_count(), 0u);
    EXPECT_TRUE(sim->truth().empty());
}
