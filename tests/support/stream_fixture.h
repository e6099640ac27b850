// Helpers of the streaming tests: an in-process board simulator on an
// ephemeral loopback port, a Device_UHD opened on it, register set-ups of
// the simulated FPGA streams, and a thread-safe frame collector.
#ifndef VARDO_TESTS_SUPPORT_STREAM_FIXTURE_H
#define VARDO_TESTS_SUPPORT_STREAM_FIXTURE_H

#include "device_uhd.h"
#include "vardo_sim/frame_format.h"
#include "vardo_sim/simulator.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace streamtest {

using namespace std::chrono_literals;

// Simulator defaults for these tests: no radio scene (noise payloads are
// cheaper to make), no GPS frames unless a test asks for them.
inline vardo::sim::Config sim_config(vardo::sim::Pacing pacing)
{
    vardo::sim::Config c;
    c.pacing = pacing;
    c.scene_enabled = false;
    c.gps_period_s = 0;
    c.idle_wait_ms = 50;
    return c;
}

// A simulator plus a Device_UHD opened on it through the board URI.
struct Board {
    std::unique_ptr<vardo::sim::Simulator> sim;
    std::unique_ptr<Device_UHD> dev;

    explicit Board(const vardo::sim::Config& cfg)
    {
        sim = std::make_unique<vardo::sim::Simulator>(cfg);
        std::string err;
        EXPECT_TRUE(sim->start(&err)) << err;
        EXPECT_EQ(vardo_set_board_uri(sim->uri().c_str()), 0);
        dev = std::make_unique<Device_UHD>();
        dev->findDevices();
        EXPECT_TRUE(dev->openDevice(uhd::device_addr_t(sim->uri())));
    }
    ~Board()
    {
        if (dev)
            dev->closeDevice();
        dev.reset();
        sim.reset();
    }

    // Receive switch on for both channels (the simulated FPGA pauses a
    // channel's streams while its bit is clear).
    void rx_on() { sim->poke_reg(0x4210, 3); }

    // Narrowband channel `number` (0-7 on receive channel 0, 8-15 on 1) at
    // wide / 2^k samples/s, switched on. 12 MS/s = 49.5 MB/s of frames.
    void narrowband_on(uint32_t number, uint32_t wide, uint32_t k)
    {
        sim->poke_reg(number < 8 ? 0x4244 : 0x4254, wide);
        sim->poke_reg(0x4280, number);
        sim->poke_reg(0x4288, k);
        sim->poke_reg(0x428C, 3000000);
        sim->poke_reg(0x4290, 0);
        sim->poke_reg(0x4298, wide >> k);
        sim->poke_reg(0x4280, number);
        sim->poke_reg(0x4284, 1);
    }
    void narrowband_off(uint32_t number)
    {
        sim->poke_reg(0x4280, number);
        sim->poke_reg(0x4284, 0);
    }
};

// Per receive channel: frames seen, and for every frame type whether the
// 16-bit frame index ran on without a gap. Each channel's slot is touched
// only by that channel's receive thread; totals are atomics for polling.
class Collector {
public:
    struct Channel {
        std::atomic<uint64_t> frames{0};
        std::atomic<uint64_t> gaps{0};      // index jumps other than +1
        std::atomic<uint64_t> bad{0};       // wrong length, sync, channel byte
        std::atomic<uint64_t> restarts{0};  // index back to 0 (a new buffer)
        std::atomic<uint64_t> gps{0};
        int last_index[17];
        std::vector<uint16_t> zd_indices;  // kept when record is set
    };

    Collector()
    {
        for (auto& c : ch_)
            std::fill(std::begin(c.last_index), std::end(c.last_index), -1);
    }

    void record(bool on) { record_ = on; }

    void on_frame(int ch, void* data, int len)
    {
        if (ch < 0 || ch > 1) {
            ch_[0].bad++;
            return;
        }
        Channel& c = ch_[ch];
        const uint8_t* f = static_cast<const uint8_t*>(data);
        uint32_t sync;
        std::memcpy(&sync, f, 4);
        const uint8_t type = f[vardo::sim::kOffType];
        if (len != VARDO_FRAME_BYTES || sync != VARDO_FRAME_SYNC || f[vardo::sim::kOffChannel] != ch ||
            type > 16) {
            c.bad++;
            return;
        }
        const int idx = vardo::sim::frame_index(f);
        int& last = c.last_index[type];
        if (last >= 0 && idx != ((last + 1) & 0xFFFF)) {
            if (idx == 0)
                c.restarts++;
            else
                c.gaps++;
        }
        last = idx;
        if (type == vardo::sim::kGpsInfo)
            c.gps++;
        if (record_ && type == vardo::sim::kZdDdc)
            c.zd_indices.push_back(static_cast<uint16_t>(idx));
        c.frames++;
    }

    RecvCallback callback()
    {
        return [this](int ch, void* data, int len) { on_frame(ch, data, len); };
    }

    Channel& operator[](int ch) { return ch_[ch]; }

private:
    Channel ch_[2];
    bool record_ = false;
};

// Polls cond every 10 ms for at most `limit`.
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

}  // namespace streamtest

#endif
