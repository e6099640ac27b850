// Receive and transmit DMA of the simulator through the real libiio client:
// frames follow the switches and rates in the registers, indices, time
// stamps, GPS frames, the early end of idle refills, attribute traffic during
// a stream, and the transmit sink.
#include "sim_client.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace simtest;
using vardo::sim::kOffChannel;
using vardo::sim::kOffNarrowband;
using vardo::sim::kOffType;

namespace {

vardo::sim::Config fast_config()
{
    vardo::sim::Config cfg;
    cfg.pacing = vardo::sim::Pacing::Fast;
    cfg.gps_period_s = 0;       // no GPS frames unless a test asks for them
    cfg.scene_enabled = false;  // white noise: these tests look at the framing
    cfg.idle_wait_ms = 50;
    return cfg;
}

int64_t utc_now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Frame k of a stream at `rate` starts at floor(k * 512 * 1e9 / rate) ns.
int64_t frame_offset_ns(uint64_t first, double rate)
{
    return static_cast<int64_t>(std::floor(static_cast<double>(first) * 1e9 / rate));
}

}  // namespace

TEST(SimStream, NarrowbandFramesFollowSwitchAndDecimation)
{
    auto sim = start_sim(fast_config());
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    struct Case {
        const char* dev;  // DMA device
        int rx;           // receive channel (frame byte 14)
        uint32_t number;  // narrowband channel number (frame byte 13)
        uint32_t wide;    // wideband sample rate register
        uint32_t k;       // decimation exponent
    } cases[] = {
        {"axi-adrv9002-rx-lpc", 0, 0, 24000000, 1},   // the ADS-B channel, 12 MS/s
        {"axi-adrv9002-rx-lpc", 0, 3, 24000000, 3},   // 3 MS/s
        {"axi-adrv9002-rx2-lpc", 1, 8, 61440000, 4},  // 3.84 MS/s on the second channel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        r.narrowband_on(c.number, c.k, 0, c.wide);
        const double rate = static_cast<double>(c.wide) / (1u << c.k);
        FrameReader rd(ctx.get(), c.dev);
        ASSERT_TRUE(rd.ok());
        auto frames = rd.collect(100);
        ASSERT_EQ(frames.size(), 100u);
        const int64_t t0 = vardo::sim::decode_frame_time_ns(frames[0].data());
        EXPECT_LT(std::llabs(t0 - utc_now()), 5000000000LL) << "stamps start at the open";
        for (size_t i = 0; i < frames.size(); i++) {
            const auto& f = frames[i];
            uint32_t sync;
            std::memcpy(&sync, f.data(), 4);
            ASSERT_EQ(sync, VARDO_FRAME_SYNC);
            EXPECT_EQ(f[kOffType], vardo::sim::kZdDdc);
            EXPECT_EQ(f[kOffChannel], c.rx);
            EXPECT_EQ(f[kOffNarrowband], c.number);
            EXPECT_EQ(vardo::sim::frame_index(f.data()), i);
            EXPECT_EQ(first_sample(f) - first_sample(frames[0]), 512 * i);
            // Time stamps follow the sample clock of the decimated rate.
            int64_t want =
                t0 + frame_offset_ns(first_sample(f), rate) - frame_offset_ns(first_sample(frames[0]), rate);
            EXPECT_NEAR(static_cast<double>(vardo::sim::decode_frame_time_ns(f.data())),
                        static_cast<double>(want), 1.0);
        }
        // Switched off, the stream drains what was staged and then stays idle:
        // refills end early with nothing.
        r.narrowband_off(c.number);
        std::vector<std::vector<uint8_t>> rest;
        ssize_t n = 1;
        for (int i = 0; i < 100 && n > 0; i++)
            n = rd.refill(rest);
        EXPECT_EQ(n, 0);
        rest.clear();
        EXPECT_EQ(rd.refill(rest), 0);
        EXPECT_TRUE(rest.empty());
    }
    EXPECT_GT(sim->rx_stats(0).early_ends, 0u);
    EXPECT_EQ(sim->rx_stats(0).zd_frames + sim->rx_stats(1).zd_frames,
              sim->rx_stats(0).frames + sim->rx_stats(1).frames);
}

TEST(SimStream, ParametersMustBeLoadedAndReceiveSwitchOn)
{
    auto sim = start_sim(fast_config());
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    // Switch on without parameters: the channel has no sample rate, no data.
    r.w(0x4280, 2);
    r.w(0x4284, 1);
    FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc");
    ASSERT_TRUE(rd.ok());
    std::vector<std::vector<uint8_t>> frames;
    EXPECT_EQ(rd.refill(frames), 0);
    // Loaded, but the receive switch is held at 0 during a reconfiguration.
    r.w(0x4210, 0);
    r.narrowband_on(2, 1, 0);
    EXPECT_EQ(rd.refill(frames), 0);
    r.w(0x4210, 3);
    auto got = rd.collect(10, vardo::sim::kZdDdc);
    EXPECT_EQ(got.size(), 10u);
}

TEST(SimStream, WidebandAndSpectrumFramesFollowTheirSwitches)
{
    auto sim = start_sim(fast_config());
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    r.w(0x4244, 24000000);
    r.w(0x4240, 1);  // wideband data of channel 0
    {
        FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc");
        auto f = rd.collect(50, vardo::sim::kKdDdc);
        ASSERT_EQ(f.size(), 50u);
        for (size_t i = 1; i < f.size(); i++) {
            EXPECT_EQ(vardo::sim::frame_index(f[i].data()), i);
            EXPECT_EQ(first_sample(f[i]), 512 * i);
        }
        // 512 samples at 24 MS/s: 21333 ns apart.
        EXPECT_NEAR(static_cast<double>(vardo::sim::decode_frame_time_ns(f[3].data()) -
                                        vardo::sim::decode_frame_time_ns(f[0].data())),
                    3 * 512 / 24e6 * 1e9, 1.0);
    }
    r.w(0x4240, 0);
    // Spectra of 4096 bins every 10 ms with a Hanning window: four frames each.
    r.w(0x4228, 1);
    r.w(0x4224, 4096);
    r.w(0x422C, 10);
    r.w(0x4220, 1);
    FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc");
    auto f = rd.collect(12, vardo::sim::kKdFft);
    ASSERT_EQ(f.size(), 12u);
    for (size_t i = 0; i < f.size(); i++) {
        uint32_t bin, spectrum;
        std::memcpy(&bin, &f[i][4], 4);
        std::memcpy(&spectrum, &f[i][8], 4);
        EXPECT_EQ(bin, 1024 * (i % 4));
        EXPECT_EQ(spectrum, i / 4);
        EXPECT_EQ(f[i][kOffNarrowband], 1) << "window code";
        int64_t dt =
            vardo::sim::decode_frame_time_ns(f[i].data()) - vardo::sim::decode_frame_time_ns(f[0].data());
        EXPECT_EQ(dt, static_cast<int64_t>(i / 4) * 10000000);
    }
    // The second channel's FFT bit is clear: nothing there.
    FrameReader rd2(ctx.get(), "axi-adrv9002-rx2-lpc");
    std::vector<std::vector<uint8_t>> none;
    EXPECT_EQ(rd2.refill(none), 0);
}

TEST(SimStream, GpsFramesCarryTheReportLastCharacterFirst)
{
    vardo::sim::Config cfg = fast_config();
    cfg.gps_period_s = 0.1;
    cfg.gps_report = "50.0M1E116240000N39540000";
    auto sim = start_sim(cfg);
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    auto report_of = [](const std::vector<uint8_t>& f) {
        std::string s(reinterpret_cast<const char*>(&f[64]));
        return std::string(s.rbegin(), s.rend());
    };
    {
        FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc");
        auto g = rd.collect(2, vardo::sim::kGpsInfo);
        ASSERT_EQ(g.size(), 2u);
        EXPECT_EQ(report_of(g[0]), "50.0M1E116240000N39540000");
        EXPECT_EQ(g[0][64], '0') << "stored last character first";
        EXPECT_EQ(g[0][64 + 25], 0) << "ended by a zero byte";
        EXPECT_EQ(vardo::sim::frame_index(g[1].data()), 1);
        EXPECT_EQ(vardo::sim::decode_frame_time_ns(g[1].data()) -
                      vardo::sim::decode_frame_time_ns(g[0].data()),
                  100000000);
    }
    // No fix: the character after 'M' becomes '0'. A long report is cut to 28.
    sim->set_gps_fix(false);
    sim->set_gps_report("123.4M1W073305000S33512500XYZ");
    FrameReader rd(ctx.get(), "axi-adrv9002-rx2-lpc");
    auto g = rd.collect(1, vardo::sim::kGpsInfo);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0][kOffChannel], 1);
    EXPECT_EQ(report_of(g[0]), "123.4M0W073305000S33512500XY");
    // A new report reaches a stream that is already running.
    sim->set_gps_report("7.5M1E005000000N52000000");
    g = rd.collect(3, vardo::sim::kGpsInfo);
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(report_of(g.back()), "7.5M0E005000000N52000000");

    // Interleaved with a 12 MS/s channel in fast mode, a GPS frame comes every
    // 0.1 s of stream time: every 2343.75 narrowband frames.
    sim->set_gps_fix(true);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    r.narrowband_on(0, 1, 0);
    FrameReader rd0(ctx.get(), "axi-adrv9002-rx-lpc", 65536);
    std::vector<std::vector<uint8_t>> frames;
    while (frames.size() < 6000 && rd0.refill(frames) > 0) { }
    size_t gps = 0;
    for (auto& f : frames)
        gps += f[kOffType] == vardo::sim::kGpsInfo;
    EXPECT_GE(gps, 2u);
    EXPECT_LE(gps, 4u);
}

TEST(SimStream, TimeStampFormatsDecodeToTheSameInstant)
{
    // A scene epoch in the future pins the stream start: every buffer's
    // first frame is stamped exactly at the epoch.
    vardo::sim::Config cfg = fast_config();
    cfg.scene_enabled = true;
    cfg.aircraft.clear();
    const int64_t epoch = (utc_now() / 1000000000 + 86400) * 1000000000LL + 950000000;
    cfg.scene.epoch_ns = static_cast<uint64_t>(epoch);
    auto sim = start_sim(cfg);
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    r.narrowband_on(0, 1, 0);
    for (int fmt = 1; fmt <= 4; fmt++) {
        SCOPED_TRACE(fmt);
        sim->set_time_format(fmt);
        FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc", 65536);
        auto f = rd.collect(3000, vardo::sim::kZdDdc);  // 0.128 s of stream: crosses a second
        ASSERT_EQ(f.size(), 3000u);
        for (size_t i = 0; i < f.size(); i += 97) {
            const uint8_t* h = f[i].data();
            EXPECT_EQ(h[21], fmt);
            EXPECT_EQ(vardo::sim::decode_frame_time_ns(h), epoch + frame_offset_ns(first_sample(f[i]), 12e6));
            if (fmt == 1) {
                for (int b = 22; b < 28; b++) {
                    EXPECT_LE(h[b] & 15, 9);
                    EXPECT_LE(h[b] >> 4, 9);
                }
            } else if (fmt == 2) {
                EXPECT_GE(h[23], 1);
                EXPECT_LE(h[23], 12);
            } else if (fmt == 3) {
                EXPECT_EQ(h[26] | h[27], 0);
            }
        }
    }
}

TEST(SimStream, AttributeTrafficContinuesWhileStreamingInRealTime)
{
    vardo::sim::Config cfg;
    cfg.gps_period_s = 0;
    cfg.scene_enabled = false;
    auto sim = start_sim(cfg);
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    iio_channel* ch = phy_channel(ctx.get(), "voltage0", false);
    Regs r{ch};
    r.narrowband_on(0, 1, 0);
    FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc", 65536);
    ASSERT_TRUE(rd.ok());
    std::atomic<bool> stop{false};
    std::vector<std::vector<uint8_t>> frames;
    std::thread reader([&] {
        while (!stop.load() && rd.refill(frames) > 0) { }
    });
    int ok = 0;
    std::string text;
    for (uint32_t i = 0; i < 200; i++)
        ok += reg_write(ch, 0x421C, i) > 0 && reg_read(ch, 0x421C, text) && text == std::to_string(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
    reader.join();
    EXPECT_EQ(ok, 200);
    ASSERT_GT(frames.size(), 100u);
    // Real time: the stamps follow the wall clock.
    int64_t last = vardo::sim::decode_frame_time_ns(frames.back().data());
    EXPECT_LT(std::llabs(utc_now() - last), 1000000000LL);
    for (size_t i = 1; i < frames.size(); i++)
        ASSERT_EQ(vardo::sim::frame_index(frames[i].data()), static_cast<uint16_t>(i));
}

TEST(SimStream, TransmitPushesAreCountedAndSaved)
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/vardo_sim_tx_" + std::to_string(::getpid());
    std::remove(path.c_str());
    vardo::sim::Config cfg = fast_config();
    cfg.tx_save_path[1] = path;
    auto sim = start_sim(cfg);
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    iio_device* tx = iio_context_find_device(ctx.get(), "axi-adrv9002-tx2-lpc");
    ASSERT_TRUE(tx);
    for (const char* id : {"voltage0", "voltage1"})
        iio_channel_enable(iio_device_find_channel(tx, id, true));
    BufferPtr buf(iio_device_create_buffer(tx, 4096, false));
    ASSERT_TRUE(buf);
    std::vector<uint8_t> sent;
    for (int p = 0; p < 3; p++) {
        uint8_t* d = static_cast<uint8_t*>(iio_buffer_start(buf.get()));
        for (size_t i = 0; i < 4096 * 4; i++)
            d[i] = static_cast<uint8_t>(i * 7 + p);
        sent.insert(sent.end(), d, d + 4096 * 4);
        EXPECT_EQ(iio_buffer_push(buf.get()), 4096 * 4);
    }
    buf.reset();
    EXPECT_EQ(sim->tx_stats(1).pushes, 3u);
    EXPECT_EQ(sim->tx_stats(1).bytes, 3u * 16384);
    EXPECT_EQ(sim->tx_stats(0).pushes, 0u);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    EXPECT_EQ(saved, sent);
}

TEST(SimStream, ADmaDeviceTakesOneBufferAtATime)
{
    auto sim = start_sim(fast_config());
    ContextPtr a = connect(*sim), b = connect(*sim);
    ASSERT_TRUE(a && b);
    Regs r{phy_channel(a.get(), "voltage0", false)};
    r.narrowband_on(0, 1, 0);
    auto reader_a = std::make_unique<FrameReader>(a.get(), "axi-adrv9002-rx-lpc");
    ASSERT_TRUE(reader_a->ok());
    // A second context on the same device is refused with EBUSY, as the
    // kernel refuses a second DMA buffer; the other device is free.
    {
        FrameReader busy(b.get(), "axi-adrv9002-rx-lpc");
        EXPECT_FALSE(busy.ok());
        EXPECT_EQ(errno, EBUSY);
        FrameReader other(b.get(), "axi-adrv9002-rx2-lpc");
        EXPECT_TRUE(other.ok());
    }
    // Once the first buffer is gone the device opens again.
    reader_a.reset();
    FrameReader again(b.get(), "axi-adrv9002-rx-lpc");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.collect(5).size(), 5u);
    // A client that leaves without closing its buffer frees the device too.
    {
        ContextPtr c = connect(*sim);
        ASSERT_TRUE(c);
        iio_device* tx = iio_context_find_device(c.get(), "axi-adrv9002-tx-lpc");
        for (const char* id : {"voltage0", "voltage1"})
            iio_channel_enable(iio_device_find_channel(tx, id, true));
        iio_buffer* leaked = iio_device_create_buffer(tx, 1024, false);
        ASSERT_TRUE(leaked);
        iio_buffer_cancel(leaked);  // closes the buffer socket, no CLOSE sent
        iio_buffer_destroy(leaked);
    }
    iio_device* tx = iio_context_find_device(b.get(), "axi-adrv9002-tx-lpc");
    for (const char* id : {"voltage0", "voltage1"})
        iio_channel_enable(iio_device_find_channel(tx, id, true));
    BufferPtr buf(iio_device_create_buffer(tx, 1024, false));
    EXPECT_TRUE(buf);
}

TEST(SimStream, ASlowStreamEndsLongRefillsEarlyWithoutLosingFrames)
{
    // 24 MS/s / 2^10 = 23437.5 S/s: a frame every 21.8 ms, never idle for
    // the 100 ms idle wait, and 2.8 s to fill a 65536-sample buffer. Each
    // refill returns after max_refill_ms with what has arrived.
    vardo::sim::Config cfg;
    cfg.gps_period_s = 0;
    cfg.scene_enabled = false;
    cfg.max_refill_ms = 200;
    auto sim = start_sim(cfg);
    ContextPtr ctx = connect(*sim);
    ASSERT_TRUE(ctx);
    Regs r{phy_channel(ctx.get(), "voltage0", false)};
    r.narrowband_on(0, 10, 0);
    FrameReader rd(ctx.get(), "axi-adrv9002-rx-lpc", 65536);
    ASSERT_TRUE(rd.ok());
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 3; i++) {
        ssize_t n = rd.refill(frames);
        EXPECT_GT(n, 0);
        EXPECT_LT(n, 65536 * 4);
    }
    EXPECT_GE(sim->rx_stats(0).early_ends, 3u);
    ASSERT_GE(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(vardo::sim::frame_index(frames[i].data()), i);
}
