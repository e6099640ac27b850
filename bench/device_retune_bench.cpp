// One setDevParam retune of receive channel 0 through libiio against an
// in-process board simulator on loopback, in register writes per second.
//
// A bandwidth change is the full cost of a retune: 0x4210 hold, snapshot
// size, RF path, channel number, 128 filter coefficients, the LO attribute,
// five channel registers and the release: 139 register writes and one
// attribute write, each one request/answer exchange with iiod. A centre
// retune skips the coefficients (11 writes + LO). The baseline is the bare
// libiio attribute write of the same 16-character text on the same context,
// so the ratio is the cost of the register layer itself (look-ups by name,
// the per-context lock, the text codec).
#include "device_uhd.h"
#include "error_callback.h"
#include "vardo_sim/simulator.h"

#include <benchmark/benchmark.h>
#include <iio.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// Log lines go to a host callback that only counts them, as a host would
// record them, instead of the console.
std::atomic<uint64_t> g_reports{0};
void count_report(const char*, const char*, const char*)
{
    g_reports++;
}

struct Board {
    std::unique_ptr<vardo::sim::Simulator> sim;
    Device_UHD dev;
    bool ok = false;

    Board()
    {
        signal(SIGPIPE, SIG_IGN);
        set_error_cbk(count_report);
        vardo::sim::Config cfg;
        cfg.pacing = vardo::sim::Pacing::Fast;
        cfg.scene_enabled = false;
        cfg.gps_period_s = 0;
        sim = std::make_unique<vardo::sim::Simulator>(cfg);
        std::string err;
        if (!sim->start(&err) || vardo_set_board_uri(sim->uri().c_str()) != 0) {
            std::fprintf(stderr, "simulator: %s\n", err.c_str());
            return;
        }
        dev.findDevices();
        if (!dev.openDevice(dev.findDevices()[0])) {
            std::fprintf(stderr, "open of %s failed\n", sim->uri().c_str());
            return;
        }
        ok = dev.setDevParam("RX0", CenterFreq, 1089000000) && dev.setDevParam("RX0", BandWidth, 6000000) &&
            dev.setDevParam("RX0", SampleFreq, 24000000);
    }
    // The journal keeps every write; empty it now and then, untimed.
    void trim(benchmark::State& state, int64_t iteration)
    {
        if (iteration % 64 == 0) {
            state.PauseTiming();
            sim->clear_journal();
            state.ResumeTiming();
        }
    }
};

Board& board()
{
    static Board b;
    return b;
}

void BM_RetuneBandwidth(benchmark::State& state)
{
    Board& b = board();
    if (!b.ok) {
        state.SkipWithError("simulator or open failed");
        return;
    }
    int64_t i = 0;
    for (auto _ : state) {
        // Alternate 6 and 8 MHz: every call changes the bandwidth and reloads.
        benchmark::DoNotOptimize(b.dev.setDevParam("RX0", BandWidth, (i & 1) ? 6000000 : 8000000));
        b.trim(state, ++i);
    }
    state.counters["writes/s"] =
        benchmark::Counter(139.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["retunes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RetuneBandwidth)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RetuneCentreOnly(benchmark::State& state)
{
    Board& b = board();
    if (!b.ok) {
        state.SkipWithError("simulator or open failed");
        return;
    }
    // Bandwidth and rate equal to their values before their last change, so
    // a centre move keeps the filter.
    b.dev.setDevParam("RX0", BandWidth, 6000000);
    b.dev.setDevParam("RX0", BandWidth, 6000000);
    int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.dev.setDevParam("RX0", CenterFreq, (i & 1) ? 1089000000 : 1090000000));
        b.trim(state, ++i);
    }
    state.counters["writes/s"] =
        benchmark::Counter(11.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["retunes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RetuneCentreOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RegisterWrite(benchmark::State& state)
{
    Board& b = board();
    if (!b.ok) {
        state.SkipWithError("simulator or open failed");
        return;
    }
    int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(set_trov_rx_addr_val(b.dev.ctx.get(), 0x4270, i));
        b.trim(state, ++i);
    }
    state.counters["writes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RegisterWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the libiio attribute write alone, channel looked up once.
void BM_BareAttributeWrite(benchmark::State& state)
{
    Board& b = board();
    iio_device* phy = b.ok ? iio_context_find_device(b.dev.ctx.get(), "adrv9002-phy") : nullptr;
    iio_channel* ch = phy ? iio_device_find_channel(phy, "voltage0", false) : nullptr;
    if (!ch) {
        state.SkipWithError("no register channel");
        return;
    }
    int64_t i = 0;
    char text[20];
    for (auto _ : state) {
        std::snprintf(text, sizeof text, "%08x%08x", 0x4270u, static_cast<unsigned>(i));
        benchmark::DoNotOptimize(iio_channel_attr_write(ch, "trov_reg", text));
        b.trim(state, ++i);
    }
    state.counters["writes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareAttributeWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
