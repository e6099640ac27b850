// Fault injection on the receive streams, seen through the real libiio
// client: index gaps, garbage between frames, a link that drops after N
// bytes or in the middle of a frame, a stalled stream, and a simulator that
// stops under a streaming client.
#include "sim_client.h"

#include <atomic>
#include <thread>

using namespace simtest;

namespace {

vardo::sim::Config fast_config()
{
    vardo::sim::Config cfg;
    cfg.pacing = vardo::sim::Pacing::Fast;
    cfg.gps_period_s = 0;
    cfg.scene_enabled = false;
    cfg.idle_wait_ms = 50;
    return cfg;
}

struct Streaming {
    std::unique_ptr<vardo::sim::Simulator> sim;
    ContextPtr ctx;
    explicit Streaming(vardo::sim::Config cfg = fast_config(), vardo::sim::Faults f = {})
    {
        cfg.faults = f;
        sim = start_sim(cfg);
        ctx = connect(*sim);
        if (!ctx)
            return;
        Regs r{phy_channel(ctx.get(), "voltage0", false)};
        r.narrowband_on(0, 1, 0);
    }
};

}  // namespace

TEST(SimFaults, DroppedFramesLeaveIndexGaps)
{
    vardo::sim::Faults f;
    f.drop_every = 10;
    Streaming s(fast_config(), f);
    ASSERT_TRUE(s.ctx);
    FrameReader rd(s.ctx.get(), "axi-adrv9002-rx-lpc");
    auto frames = rd.collect(90);
    ASSERT_EQ(frames.size(), 90u);
    // Frames 10, 20, ... (1-based) are missing: index 9, 19, ... never arrive.
    size_t gaps = 0;
    for (size_t i = 1; i < frames.size(); i++) {
        uint16_t d = static_cast<uint16_t>(vardo::sim::frame_index(frames[i].data()) -
                                           vardo::sim::frame_index(frames[i - 1].data()));
        EXPECT_TRUE(d == 1 || d == 2) << i;
        gaps += d == 2;
    }
    EXPECT_EQ(gaps, 9u);
    EXPECT_EQ(vardo::sim::frame_index(frames[9].data()), 10);
    EXPECT_GE(s.sim->rx_stats(0).dropped, 9u);
}

TEST(SimFaults, GarbageBetweenFramesIsSkippedByASyncSearch)
{
    vardo::sim::Faults f;
    f.garbage_every = 4;
    f.garbage_bytes = 100;
    Streaming s(fast_config(), f);
    ASSERT_TRUE(s.ctx);
    FrameReader rd(s.ctx.get(), "axi-adrv9002-rx-lpc");
    auto frames = rd.collect(80);
    ASSERT_EQ(frames.size(), 80u);
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(vardo::sim::frame_index(frames[i].data()), i);
    // 100 garbage bytes after every 4th frame: whole runs of 100 skipped,
    // at least the 19 runs between the first 80 frames.
    EXPECT_GE(rd.skipped(), 1900u);
    EXPECT_EQ(rd.skipped() % 100, 0u);
}

TEST(SimFaults, DisconnectAfterBytesThenAFreshBufferWorks)
{
    vardo::sim::Faults f;
    f.disconnect_after_bytes = 50000;
    Streaming s(fast_config(), f);
    ASSERT_TRUE(s.ctx);
    {
        // A refill of exactly 50000 bytes gets them all; the next finds the link down.
        FrameReader rd(s.ctx.get(), "axi-adrv9002-rx-lpc", 12500);
        ASSERT_TRUE(rd.ok());
        std::vector<std::vector<uint8_t>> frames;
        EXPECT_EQ(rd.refill(frames), 50000);
        EXPECT_EQ(frames.size(), 50000u / 2112);
        EXPECT_LT(rd.refill(frames), 0);
    }
    // One shot: the next buffer connection streams normally.
    FrameReader rd(s.ctx.get(), "axi-adrv9002-rx-lpc", 12500);
    auto frames = rd.collect(100);
    EXPECT_EQ(frames.size(), 100u);
}

TEST(SimFaults, AFrameCutByADisconnect)
{
    vardo::sim::Faults f;
    f.cut_frame_after = 5;
    Streaming s(fast_config(), f);
    ASSERT_TRUE(s.ctx);
    // 5 whole frames and half of the sixth: 11616 bytes, then the link drops.
    FrameReader rd(s.ctx.get(), "axi-adrv9002-rx-lpc", (5 * 2112 + 1056) / 4);
    ASSERT_TRUE(rd.ok());
    std::vector<std::vector<uint8_t>> frames;
    ASSERT_EQ(rd.refill(frames), 5 * 2112 + 1056);
    EXPECT_EQ(frames.size(), 5u);
    const uint8_t* p = static_cast<const uint8_t*>(iio_buffer_start(rd.buffer()));
    uint32_t sync;
    std::memcpy(&sync, p + 5 * 2112, 4);
    EXPECT_EQ(sync, VARDO_FRAME_SYNC) << "the cut frame begins like any other";
    EXPECT_LT(rd.refill(frames), 0);
}

TEST(SimFaults, StalledStreamRunsIntoTheClientTimeout)
{
    vardo::sim::Faults f;
    f.stall_every = 3;
    f.stall_ms = 1500;
    Streaming s(fast_config(), f);
    ASSERT_TRUE(s.ctx);
    // Buffers take the context timeout current at their creation.
    ASSERT_EQ(iio_context_set_timeout(s.ctx.get(), 300), 0);
    FrameReader rd(s.ctx.get(), "axi-adrv9002-rx-lpc");
    ASSERT_TRUE(rd.ok());
    std::vector<std::vector<uint8_t>> frames;
    EXPECT_LT(rd.refill(frames), 0);
}

TEST(SimFaults, StoppingTheSimulatorEndsAStreamingClientsRefill)
{
    vardo::sim::Config cfg = fast_config();
    cfg.pacing = vardo::sim::Pacing::RealTime;
    Streaming s(cfg);
    ASSERT_TRUE(s.ctx);
    FrameReader rd(s.ctx.get(), "axi-adrv9002-rx-lpc", 1 << 20);
    ASSERT_TRUE(rd.ok());
    std::atomic<ssize_t> last{1};
    std::thread reader([&] {
        std::vector<std::vector<uint8_t>> frames;
        ssize_t n;
        while ((n = rd.refill(frames)) > 0)
            frames.clear();
        last.store(n);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.sim->stop();
    reader.join();
    EXPECT_LT(last.load(), 0);
    EXPECT_FALSE(s.sim->running());
}
