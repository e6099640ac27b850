// Receive streaming against the board simulator through the real libiio
// network client: both channels at once, every frame once and in order,
// stop and restart, the start toggle, the rate figure, the GPS report, and
// connections that drop under a streaming channel.
//
// SIGPIPE keeps its default disposition in this program: a write to a dead
// socket that the library let through would end the test with status 141.
#include "stream_fixture.h"

#include "device_uhd_c.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

using namespace streamtest;
using vardo::sim::Pacing;

namespace {

// ADS-B service rates: receive channel 0 narrowband 0 at 24 MS/s / 2 = 12
// MS/s (23437.5 frames/s, 49.5 MB/s); receive channel 1 narrowband 8 at
// 61.44 MS/s / 16 = 3.84 MS/s (7500 frames/s, 15.8 MB/s).
constexpr double kRate0 = 12e6 * 4 * 2112 / 2048;
constexpr double kRate1 = 3.84e6 * 4 * 2112 / 2048;

void service_streams(Board& b)
{
    b.rx_on();
    b.narrowband_on(0, 24000000, 1);
    b.narrowband_on(8, 61440000, 4);
}

TEST(StreamRecv, BothChannelsStreamAtOnceIntoOneCallbackWithoutLoss)
{
    vardo::sim::Config cfg = sim_config(Pacing::RealTime);
    cfg.gps_period_s = 0.5;
    Board b(cfg);
    service_streams(b);
    Collector col;
    b.dev->setRecvCallback(col.callback());
    EXPECT_EQ(b.dev->getDevRecvSpeed(0), 0.0) << "no figure before a whole second";
    b.dev->startDevRecv(0);
    b.dev->startDevRecv(1);
    EXPECT_TRUE(b.dev->isDevRecving(0));
    EXPECT_TRUE(b.dev->isDevRecving(1));
    // About 2.5 s of the service's streams.
    ASSERT_TRUE(wait_for([&] { return col[0].frames >= 58000 && col[1].frames >= 18000; }, 20s));
    const double speed0 = b.dev->getDevRecvSpeed(0);
    const double speed1 = b.dev->getDevRecvSpeed(1);
    b.dev->stopDevRecv(0);
    b.dev->stopDevRecv(1);
    EXPECT_FALSE(b.dev->isDevRecving(0));
    EXPECT_FALSE(b.dev->isDevRecving(1));

    for (int ch = 0; ch < 2; ch++) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(col[ch].bad, 0u);
        EXPECT_EQ(col[ch].gaps, 0u);
        EXPECT_EQ(col[ch].restarts, 0u);
        EXPECT_GE(col[ch].gps, 2u);
        // Every frame the library cut was handed over, none was invented.
        EXPECT_EQ(b.dev->recvFrames[ch].load(), col[ch].frames.load());
        EXPECT_EQ(b.dev->recvSkippedBytes[ch].load(), 0u);
        EXPECT_EQ(b.sim->rx_stats(ch).dropped, 0u) << "the simulated DMA overflowed";
    }
    // The measured rates: the stream itself plus two GPS frames a second.
    EXPECT_NEAR(speed0, kRate0, 0.15 * kRate0);
    EXPECT_NEAR(speed1, kRate1, 0.15 * kRate1);
    EXPECT_EQ(b.dev->getGPSInfo(), cfg.gps_report);
}

TEST(StreamRecv, FastStreamDeliversEveryFrameOnceInOrder)
{
    vardo::sim::Config cfg = sim_config(Pacing::Fast);
    Board b(cfg);
    b.rx_on();
    b.narrowband_on(0, 24000000, 0);
    Collector col;
    b.dev->setRecvCallback(col.callback());
    b.dev->startDevRecv(0);
    // 100000 frames = 211 MB, cut by ~49 refills at ever-changing offsets.
    ASSERT_TRUE(wait_for([&] { return col[0].frames >= 100000; }, 60s));
    b.dev->stopDevRecv(0);
    EXPECT_EQ(col[0].bad, 0u);
    EXPECT_EQ(col[0].gaps, 0u);
    EXPECT_EQ(col[0].restarts, 0u);
    EXPECT_EQ(b.dev->recvFrames[0].load(), col[0].frames.load());
    EXPECT_EQ(b.dev->recvSkippedBytes[0].load(), 0u);
    EXPECT_EQ(b.dev->recvRefillErrors[0].load(), 0u);
    EXPECT_EQ(b.dev->recvBuf[0], nullptr);
}

TEST(StreamRecv, StopThenRestartBeginsAFreshStream)
{
    Board b(sim_config(Pacing::Fast));
    b.rx_on();
    b.narrowband_on(0, 24000000, 1);
    Collector col;
    b.dev->setRecvCallback(col.callback());
    b.dev->startDevRecv(0);
    ASSERT_TRUE(wait_for([&] { return col[0].frames >= 5000; }));
    b.dev->stopDevRecv(0);
    EXPECT_FALSE(b.dev->isDevRecving(0));
    EXPECT_EQ(b.dev->recvThread[0], nullptr);
    EXPECT_EQ(b.dev->recvBuf[0], nullptr);
    EXPECT_EQ(b.dev->rxStream[0].rxBuf, nullptr);
    const uint64_t after_stop = col[0].frames;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(col[0].frames.load(), after_stop) << "frames after the stop returned";

    b.dev->startDevRecv(0);
    EXPECT_TRUE(b.dev->isDevRecving(0));
    ASSERT_TRUE(wait_for([&] { return col[0].frames >= after_stop + 5000; }));
    b.dev->stopDevRecv(0);
    // The new buffer connection numbers its frames from 0 again.
    EXPECT_EQ(col[0].restarts, 1u);
    EXPECT_EQ(col[0].gaps, 0u);
    EXPECT_EQ(col[0].bad, 0u);
    EXPECT_EQ(b.sim->rx_stats(0).opens, 2u);
}

TEST(StreamRecv, SecondStartStopsTheChannel)
{
    Board b(sim_config(Pacing::Fast));
    b.rx_on();
    b.narrowband_on(0, 24000000, 1);
    Collector col;
    b.dev->setRecvCallback(col.callback());
    b.dev->startDevRecv(0);
    ASSERT_TRUE(wait_for([&] { return col[0].frames >= 1000; }));
    b.dev->startDevRecv(0);
    EXPECT_FALSE(b.dev->isDevRecving(0));
    EXPECT_EQ(b.dev->recvThread[0], nullptr);
    EXPECT_EQ(b.dev->recvBuf[0], nullptr);
    // And a third start streams again.
    const uint64_t n = col[0].frames;
    b.dev->startDevRecv(0);
    EXPECT_TRUE(b.dev->isDevRecving(0));
    EXPECT_TRUE(wait_for([&] { return col[0].frames >= n + 1000; }));
    b.dev->stopDevRecv(0);
}

// Frames for the simulator's replay input: whole frames sent as they are.
std::vector<uint8_t> frame(uint8_t type, uint16_t index, const std::string& payload)
{
    std::vector<uint8_t> f(VARDO_FRAME_BYTES, 0);
    const uint32_t sync = VARDO_FRAME_SYNC;
    std::memcpy(f.data(), &sync, 4);
    f[vardo::sim::kOffType] = type;
    f[vardo::sim::kOffIndex] = static_cast<uint8_t>(index);
    f[vardo::sim::kOffIndex + 1] = static_cast<uint8_t>(index >> 8);
    std::memcpy(f.data() + VARDO_FRAME_HEADER_BYTES, payload.data(), payload.size());
    return f;
}

std::string temp_path(const char* name)
{
    return std::string(::testing::TempDir()) + name + std::to_string(::getpid());
}

TEST(StreamRecv, GpsReportFromTheStream)
{
    struct Case {
        const char* name;
        std::string payload;   // payload bytes of the GPS_Info frame
        std::string expected;  // getGPSInfo afterwards
    } cases[] = {
        {"five characters, last first, zero-ended", std::string("EDCBA") + '\0', "ABCDE"},
        {"28 characters fill the field", std::string("0987654321ZYXWVUTSRQPONMLKJI"),
         "IJKLMNOPQRSTUVWXYZ1234567890"},
        {"no zero within 40 bytes: the first 28 taken", std::string(12, 'x') + "0987654321ZYXWVUTSRQPONMLKJI",
         "UVWXYZ1234567890xxxxxxxxxxxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& payload = c.payload;
        const std::string path = temp_path("vardo_gps_replay");
        {
            std::ofstream out(path, std::ios::binary);
            for (uint16_t i = 0; i < 4; i++) {
                auto f = frame(vardo::sim::kZdDdc, i, "");
                out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
            }
            auto g = frame(vardo::sim::kGpsInfo, 0, payload);
            out.write(reinterpret_cast<const char*>(g.data()), static_cast<std::streamsize>(g.size()));
        }
        vardo::sim::Config cfg = sim_config(Pacing::Fast);
        cfg.replay.frames_path = path;
        Board b(cfg);
        b.rx_on();
        b.narrowband_on(0, 24000000, 1);

        // No callback: frames are consumed and dropped, the report untouched.
        b.dev->setRecvCallback(nullptr);
        b.dev->startDevRecv(0);
        ASSERT_TRUE(wait_for([&] { return b.dev->recvFrames[0] >= 5000; }));
        EXPECT_EQ(b.dev->getGPSInfo(), "");
        // With a callback the report is taken after it returns.
        Collector col;
        b.dev->setRecvCallback(col.callback());
        ASSERT_TRUE(wait_for([&] { return col[0].gps >= 10; }));
        b.dev->stopDevRecv(0);
        EXPECT_EQ(b.dev->getGPSInfo(), c.expected);
        std::remove(path.c_str());
    }
}

TEST(StreamRecv, DroppedConnectionIsReopenedWithoutAPartialFrame)
{
    // 100 garbage bytes after every 1000th frame shift the frames against
    // the 4325376-byte refills (exactly 2048 frames otherwise), so a frame
    // straddles the last refill before the drop. libiio gives a refill the
    // link dropped in an error, not its bytes: that frame's head must not be
    // completed with the first bytes of the new connection, which would
    // hide the new stream's frame 0 behind a false frame.
    struct Case {
        const char* name;
        vardo::sim::Faults faults;
    };
    vardo::sim::Faults disconnect;
    disconnect.disconnect_after_bytes = 20000000;
    vardo::sim::Faults cut;
    cut.cut_frame_after = 5000;  // 5000 whole frames, then half of the next
    Case cases[] = {{"link closes after 20 MB", disconnect}, {"link closes inside a frame", cut}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.faults.garbage_every = 1000;
        c.faults.garbage_bytes = 100;
        vardo::sim::Config cfg = sim_config(Pacing::Fast);
        cfg.faults = c.faults;
        Board b(cfg);
        b.rx_on();
        b.narrowband_on(0, 24000000, 1);
        Collector col;
        col.record(true);
        b.dev->setRecvCallback(col.callback());
        b.dev->startDevRecv(0);
        ASSERT_TRUE(wait_for([&] { return b.dev->recvReopens[0] >= 1 && col[0].frames >= 12000; }));
        EXPECT_TRUE(b.dev->isDevRecving(0));
        b.dev->stopDevRecv(0);
        EXPECT_EQ(col[0].bad, 0u);
        // The old stream ends, the new one starts at its frame 0: no gap.
        EXPECT_EQ(col[0].gaps, 0u);
        EXPECT_EQ(col[0].restarts, 1u);
        EXPECT_GE(b.dev->recvRefillErrors[0].load(), 1u);
        EXPECT_EQ(b.dev->recvReopens[0].load(), 1u);
        EXPECT_EQ(b.sim->rx_stats(0).opens, 2u);
    }
}

TEST(StreamRecv, BoardGoneUnderAStreamingChannel)
{
    Board b(sim_config(Pacing::RealTime));
    service_streams(b);
    Collector col;
    b.dev->setRecvCallback(col.callback());
    b.dev->startDevRecv(0);
    b.dev->startDevRecv(1);
    ASSERT_TRUE(wait_for([&] { return col[0].frames >= 2000 && col[1].frames >= 500; }));
    // Every connection closes; new ones are refused.
    b.sim->stop();
    ASSERT_TRUE(wait_for([&] { return b.dev->recvRefillErrors[0] >= 1 && b.dev->recvRefillErrors[1] >= 1; }));
    std::this_thread::sleep_for(1s);
    // Backed off, not spinning: at most 20 failed refills before the buffer
    // is given up, then one connection attempt every 200 ms.
    EXPECT_LE(b.dev->recvRefillErrors[0].load(), 40u);
    EXPECT_LE(b.dev->recvRefillErrors[1].load(), 40u);
    EXPECT_TRUE(b.dev->isDevRecving(0)) << "the channel keeps trying until it is stopped";
    b.dev->stopDevRecv(0);
    b.dev->stopDevRecv(1);
    EXPECT_FALSE(b.dev->isDevRecving(0));
    EXPECT_FALSE(b.dev->isDevRecving(1));
    EXPECT_EQ(col[0].bad + col[1].bad, 0u);
    // Destroying the context writes EXIT on the dead control socket; the C
    // function keeps that SIGPIPE from the host.
    EXPECT_EQ(closeDevice(b.dev.get()), 0);
}

TEST(StreamRecv, MissingBoardPartsLeaveTheChannelIdle)
{
    // No context at all: a device that was never opened.
    {
        Device_UHD dev;
        dev.startDevRecv(0);
        EXPECT_TRUE(wait_for([&] { return !dev.isDevRecving(0); }));
        dev.stopDevRecv(0);
        EXPECT_EQ(dev.recvThread[0], nullptr);
    }
    // A context without "adrv9002-phy".
    vardo::sim::Config cfg = sim_config(Pacing::Fast);
    cfg.faults.missing_phy = true;
    Board b(cfg);
    ASSERT_TRUE(b.dev->isDevOpened());
    b.dev->startDevRecv(1);
    EXPECT_TRUE(wait_for([&] { return !b.dev->isDevRecving(1); }));
    EXPECT_EQ(b.dev->rxStream[1].rxBuf, nullptr);
    // The next start collects the ended thread and tries again.
    b.dev->startDevRecv(1);
    EXPECT_NE(b.dev->recvThread[1], nullptr);
    EXPECT_TRUE(wait_for([&] { return !b.dev->isDevRecving(1); }));
    EXPECT_EQ(b.sim->rx_stats(1).opens, 0u);
}

}  // namespace
