// Receive streaming end to end: the in-process board simulator, the real
// libiio network client, Device_UHD's receive thread and frame cutter, and a
// callback that checks every frame index (what the service's dispatcher
// does first).
//
//   stream_recv_rate fast [SECONDS]      frames/s with the simulator in fast
//       pacing, against a bare libiio refill loop on the same simulator in
//       the same run (the baseline: no cutting, no callback)
//   stream_recv_rate rate [SECONDS]      real-time streams of rising rate,
//       each for SECONDS (default 60): lost frames (index gaps, frames the
//       simulated DMA dropped because the reader fell behind) per rate
//
// A plain program; results and the command lines in bench/RESULTS.md.
#include "device_uhd.h"
#include "vardo_sim/frame_format.h"
#include "vardo_sim/simulator.h"

#include <iio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Per channel and frame type: frames, and index jumps other than +1.
struct Counts {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> gaps{0};
    std::atomic<uint64_t> lost{0};  // frames missing behind the gaps
    int last[17];
    Counts() { std::fill(std::begin(last), std::end(last), -1); }
};

struct Sink {
    Counts ch[2];
    void on_frame(int c, void* data, int)
    {
        const uint8_t* f = static_cast<const uint8_t*>(data);
        const uint8_t type = f[vardo::sim::kOffType];
        if (c < 0 || c > 1 || type > 16)
            return;
        Counts& k = ch[c];
        const int idx = vardo::sim::frame_index(f);
        int& last = k.last[type];
        if (last >= 0 && idx != ((last + 1) & 0xFFFF)) {
            k.gaps.fetch_add(1, std::memory_order_relaxed);
            k.lost.fetch_add(static_cast<uint64_t>((idx - last - 1) & 0xFFFF), std::memory_order_relaxed);
        }
        last = idx;
        k.frames.fetch_add(1, std::memory_order_relaxed);
    }
};

vardo::sim::Config sim_config(vardo::sim::Pacing pacing)
{
    vardo::sim::Config c;
    c.pacing = pacing;
    c.scene_enabled = false;  // noise payloads: the receive path does not look inside
    c.gps_period_s = 1.0;
    return c;
}

void narrowband_on(vardo::sim::Simulator& sim, uint32_t number, uint32_t wide, uint32_t k)
{
    sim.poke_reg(number < 8 ? 0x4244 : 0x4254, wide);
    sim.poke_reg(0x4280, number);
    sim.poke_reg(0x4288, k);
    sim.poke_reg(0x428C, 3000000);
    sim.poke_reg(0x4290, 0);
    sim.poke_reg(0x4298, wide >> k);
    sim.poke_reg(0x4280, number);
    sim.poke_reg(0x4284, 1);
}

bool open(Device_UHD& dev, const vardo::sim::Simulator& sim)
{
    if (vardo_set_board_uri(sim.uri().c_str()) != 0)
        return false;
    dev.findDevices();
    return dev.openDevice(uhd::device_addr_t(sim.uri()));
}

// Frames per second through the library, then through a bare refill loop.
int run_fast(double secs)
{
    vardo::sim::Simulator sim(sim_config(vardo::sim::Pacing::Fast));
    if (!sim.start())
        return 1;
    sim.poke_reg(0x4210, 3);
    narrowband_on(sim, 0, 24000000, 0);

    Device_UHD dev;
    if (!open(dev, sim)) {
        std::fprintf(stderr, "cannot open the simulated board\n");
        return 1;
    }
    Sink sink;
    dev.setRecvCallback([&](int c, void* d, int n) { sink.on_frame(c, d, n); });
    dev.startDevRecv(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
    const uint64_t f0 = sink.ch[0].frames;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    const uint64_t f1 = sink.ch[0].frames;
    const double lib_s = seconds_since(t0);
    dev.stopDevRecv(0);
    const double lib_fps = static_cast<double>(f1 - f0) / lib_s;
    const uint64_t gaps = sink.ch[0].gaps;
    const uint64_t skipped = dev.recvSkippedBytes[0];
    dev.closeDevice();

    // Baseline: the same simulator, the same 1081344-sample buffer, refills
    // only.
    std::string uri = sim.uri();
    std::vector<char> w(uri.begin(), uri.end());
    w.push_back('\0');
    iio_context* ctx = iio_create_context_from_uri(w.data());
    iio_device* rx = ctx ? iio_context_find_device(ctx, "axi-adrv9002-rx-lpc") : nullptr;
    if (!rx)
        return 1;
    for (const char* id : {"voltage0_i", "voltage0_q"})
        if (iio_channel* c = iio_device_find_channel(rx, id, false))
            iio_channel_enable(c);
    iio_buffer* buf = iio_device_create_buffer(rx, 1081344, false);
    if (!buf)
        return 1;
    uint64_t bytes = 0;
    for (int i = 0; i < 5; i++)
        iio_buffer_refill(buf);  // warm-up
    const auto t1 = Clock::now();
    while (seconds_since(t1) < secs) {
        ssize_t n = iio_buffer_refill(buf);
        if (n > 0)
            bytes += static_cast<uint64_t>(n);
    }
    const double bare_s = seconds_since(t1);
    iio_buffer_destroy(buf);
    iio_context_destroy(ctx);
    const double bare_fps = static_cast<double>(bytes) / 2112.0 / bare_s;

    std::printf("| path | frames/s | MB/s | ratio |\n|---|---|---|---|\n");
    std::printf("| bare libiio refill loop (baseline) | %.0f | %.0f | 1.00 |\n", bare_fps,
                bare_fps * 2112 / 1e6);
    std::printf("| Device_UHD receive thread + frame cutter + callback | %.0f | %.0f | %.2f |\n", lib_fps,
                lib_fps * 2112 / 1e6, lib_fps / bare_fps);
    std::printf("index gaps: %llu, skipped bytes: %llu\n", static_cast<unsigned long long>(gaps),
                static_cast<unsigned long long>(skipped));
    return 0;
}

struct Step {
    const char* name;
    int narrowband0;  // narrowband channels at 12 MS/s on receive channel 0
    bool wideband1;   // receive channel 1's 61.44 MS/s wideband stream as well
};

int run_rates(double secs)
{
    const Step steps[] = {
        {"1 x 12 MS/s narrowband (the ADS-B service)", 1, false},
        {"2 x 12 MS/s narrowband", 2, false},
        {"4 x 12 MS/s narrowband", 4, false},
        {"8 x 12 MS/s narrowband", 8, false},
        {"8 x 12 MS/s narrowband + channel 1 wideband 61.44 MS/s", 8, true},
    };
    std::printf("| stream | expected MB/s | measured MB/s (getDevRecvSpeed) | frames | lost | "
                "DMA drops | refills refused |\n|---|---|---|---|---|---|---|\n");
    for (const Step& s : steps) {
        vardo::sim::Simulator sim(sim_config(vardo::sim::Pacing::RealTime));
        if (!sim.start())
            return 1;
        sim.poke_reg(0x4210, 3);
        for (int i = 0; i < s.narrowband0; i++)
            narrowband_on(sim, static_cast<uint32_t>(i), 24000000, 1);
        if (s.wideband1) {
            sim.poke_reg(0x4254, 61440000);
            sim.poke_reg(0x4240, 2);
        }
        Device_UHD dev;
        if (!open(dev, sim))
            return 1;
        Sink sink;
        dev.setRecvCallback([&](int c, void* d, int n) { sink.on_frame(c, d, n); });
        dev.startDevRecv(0);
        if (s.wideband1)
            dev.startDevRecv(1);
        double speed = 0;
        const auto t0 = Clock::now();
        while (seconds_since(t0) < secs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            speed = dev.getDevRecvSpeed(0) + dev.getDevRecvSpeed(1);
        }
        dev.stopDevRecv(0);
        dev.stopDevRecv(1);
        const double expected = (s.narrowband0 * 12e6 + (s.wideband1 ? 61.44e6 : 0)) * 4 * 2112 / 2048 / 1e6;
        const uint64_t frames = sink.ch[0].frames + sink.ch[1].frames;
        const uint64_t lost = sink.ch[0].lost + sink.ch[1].lost;
        const uint64_t drops = sim.rx_stats(0).dropped + sim.rx_stats(1).dropped;
        const uint64_t refused = dev.recvRefillErrors[0] + dev.recvRefillErrors[1];
        std::printf("| %s | %.1f | %.1f | %llu | %llu | %llu | %llu |\n", s.name, expected, speed / 1e6,
                    static_cast<unsigned long long>(frames), static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(drops), static_cast<unsigned long long>(refused));
        std::fflush(stdout);
        dev.closeDevice();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "fast";
    const double secs = argc > 2 ? std::atof(argv[2]) : (mode == "rate" ? 60.0 : 5.0);
    if (mode == "fast")
        return run_fast(secs);
    if (mode == "rate")
        return run_rates(secs);
    std::fprintf(stderr, "usage: %s fast|rate [SECONDS]\n", argv[0]);
    return 2;
}
