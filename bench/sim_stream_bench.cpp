// Board simulator throughput and cost, through the real libiio client.
//
// FastStream: an in-process simulator in fast pacing serves channel 0's
// ADS-B narrowband stream (12 MS/s, 2112-byte frames) into a libiio buffer
// of the library's size (1081344 samples = 4325376 bytes per refill); each
// iteration is one refill. Scenes: noise only (the baseline: a table copy
// per payload), the default four aircraft, 20 and 200 generated aircraft.
//
// RealTimeCpu: vardo-sim as a child process in real-time pacing streams the
// same channel for a few seconds to a libiio client in this process; the
// child's user + system CPU (wait4 rusage) over its wall time is the share
// of one core the simulator needs. The stream itself runs at 12e6 * 4 *
// 2112 / 2048 = 49.5 MB/s.
//
// NetworkRealTimeCpu: vardo-sim serving a network of receivers hearing one
// sky (--receiver per board, 50 aircraft of which 20 without ADS-B and
// replying at 2/s, 20 ns clock jitter), each board's ADS-B channel streamed
// in real time to its own libiio client thread; the same share of one core,
// against the baseline of the same receivers with --no-scene (noise only)
// measured in the same run.
#include "traffic.h"
#include "vardo_sim/simulator.h"

#include <benchmark/benchmark.h>
#include <iio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr size_t kSamples = 1081344;  // channel 0's IIO buffer, 4 bytes per sample
constexpr double kFrameBytes = 2112.0;
constexpr double kStreamBytesPerSecond = 12e6 * 4 * 2112.0 / 2048.0;

struct CtxDel {
    void operator()(iio_context* c) const { iio_context_destroy(c); }
};
struct BufDel {
    void operator()(iio_buffer* b) const { iio_buffer_destroy(b); }
};

std::unique_ptr<iio_context, CtxDel> connect(std::string uri)
{
    std::vector<char> w(uri.begin(), uri.end());
    w.push_back('\0');  // libiio 0.24 writes into the URI it is given
    return std::unique_ptr<iio_context, CtxDel>(iio_create_context_from_uri(w.data()));
}

// The register writes of the ADS-B service's start for receive channel 0:
// LO 1089 MHz, wideband 24 MS/s, narrowband channel 0 at +1 MHz (1090 MHz),
// 3 MHz wide, k = 1 (12 MS/s), switched on.
bool tune_adsb(iio_context* ctx)
{
    iio_device* phy = iio_context_find_device(ctx, "adrv9002-phy");
    if (!phy)
        return false;
    iio_channel* reg = iio_device_find_channel(phy, "voltage0", false);
    iio_channel* lo = iio_device_find_channel(phy, "altvoltage0", true);
    if (!reg || !lo || iio_channel_attr_write_longlong(lo, "RX1_LO_frequency", 1089000000LL) != 0)
        return false;
    const uint32_t writes[][2] = {{0x4210, 0}, {0x4208, 1},       {0x4244, 24000000},  {0x4280, 0},
                                  {0x4288, 1}, {0x428C, 3000000}, {0x4290, 178956970}, {0x4298, 12000000},
                                  {0x4280, 0}, {0x4284, 1},       {0x4210, 3}};
    for (const auto& w : writes) {
        char buf[20] = {0};
        std::snprintf(buf, sizeof buf, "%08x%08x", w[0], w[1]);
        if (iio_channel_attr_write(reg, "trov_reg", buf) <= 0)
            return false;
    }
    return true;
}

std::unique_ptr<iio_buffer, BufDel> rx_buffer(iio_context* ctx)
{
    iio_device* dev = iio_context_find_device(ctx, "axi-adrv9002-rx-lpc");
    if (!dev)
        return nullptr;
    for (const char* id : {"voltage0_i", "voltage0_q"})
        if (iio_channel* c = iio_device_find_channel(dev, id, false))
            iio_channel_enable(c);
    return std::unique_ptr<iio_buffer, BufDel>(iio_device_create_buffer(dev, kSamples, false));
}

// Scene argument: 0 noise only, else the number of aircraft (4 = the
// default four, others generated traffic).
vardo::sim::Config scene_config(int64_t aircraft)
{
    vardo::sim::Config cfg;
    cfg.gps_period_s = 1.0;
    if (aircraft == 0) {
        cfg.scene_enabled = false;
    } else if (aircraft != 4) {
        vardo::scene::TrafficConfig t;
        t.count = static_cast<unsigned>(aircraft);
        cfg.aircraft = vardo::scene::make_traffic(t);
    }
    return cfg;
}

void FastStream(benchmark::State& state)
{
    signal(SIGPIPE, SIG_IGN);
    vardo::sim::Config cfg = scene_config(state.range(0));
    cfg.pacing = vardo::sim::Pacing::Fast;
    vardo::sim::Simulator sim(cfg);
    std::string err;
    if (!sim.start(&err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    auto ctx = connect(sim.uri());
    if (!ctx || !tune_adsb(ctx.get())) {
        state.SkipWithError("cannot set up the client");
        return;
    }
    auto buf = rx_buffer(ctx.get());
    if (!buf) {
        state.SkipWithError("cannot create the buffer");
        return;
    }
    int64_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ssize_t n = iio_buffer_refill(buf.get());
        if (n <= 0) {
            state.SkipWithError("refill failed");
            break;
        }
        bytes += n;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetBytesProcessed(bytes);
    state.counters["MB/s"] = static_cast<double>(bytes) / secs / 1e6;
    state.counters["frames/s"] = static_cast<double>(bytes) / kFrameBytes / secs;
    // Speed against the board's own 12 MS/s stream (49.5 MB/s).
    state.counters["x_realtime"] = static_cast<double>(bytes) / secs / kStreamBytesPerSecond;
    state.counters["messages"] = static_cast<double>(sim.truth_count());
    buf.reset();
    ctx.reset();
}
BENCHMARK(FastStream)
    ->ArgName("aircraft")
    ->Arg(0)
    ->Arg(4)
    ->Arg(20)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// vardo-sim child on an ephemeral port; reads the port from its first line.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string uri;                // the board, or receiver 0 of a network
    std::vector<std::string> uris;  // every receiver of a network
    explicit Child(std::vector<std::string> args, size_t receivers = 0)
    {
        args.insert(args.begin(), VARDO_SIM_EXE);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int p[2];
        if (pipe(p) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        if (posix_spawn(&pid, VARDO_SIM_EXE, &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        out = p[0];
        for (size_t i = 0; i < std::max<size_t>(receivers, 1); i++) {
            std::string line;
            char c;
            while (pid > 0 && line.find('\n') == std::string::npos) {
                struct pollfd pf = {out, POLLIN, 0};
                if (poll(&pf, 1, 5000) <= 0 || read(out, &c, 1) != 1)
                    break;
                line += c;
            }
            const std::string prefix = receivers == 0
                ? "vardo-sim: listening on "
                : "vardo-sim: receiver " + std::to_string(i) + " listening on ";
            if (line.rfind(prefix, 0) != 0)
                break;
            const size_t end = line.find_first_of(" \n", prefix.size());
            uris.push_back(line.substr(prefix.size(), end - prefix.size()));
        }
        if (!uris.empty())
            uri = uris[0];
    }
    // SIGTERM, then the child's resource use; false if it did not exit cleanly.
    bool finish(struct rusage& ru)
    {
        if (pid <= 0)
            return false;
        kill(pid, SIGTERM);
        int st = 0;
        pid_t r = wait4(pid, &st, 0, &ru);
        pid = -1;
        return r > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
};

double seconds(const struct timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

void RealTimeCpu(benchmark::State& state)
{
    signal(SIGPIPE, SIG_IGN);
    const int64_t aircraft = state.range(0);
    const double stream_s = 8.0;
    for (auto _ : state) {
        std::vector<std::string> args = {"--port", "0", "--duration", "120"};
        if (aircraft == 0)
            args.push_back("--no-scene");
        else if (aircraft != 4)
            args.insert(args.end(), {"--aircraft", std::to_string(aircraft)});
        const auto t0 = std::chrono::steady_clock::now();
        Child child(args);
        if (child.uri.empty()) {
            state.SkipWithError("vardo-sim did not start");
            return;
        }
        int64_t bytes = 0;
        {
            auto ctx = connect(child.uri);
            if (!ctx || !tune_adsb(ctx.get())) {
                state.SkipWithError("cannot set up the client");
                return;
            }
            auto buf = rx_buffer(ctx.get());
            if (!buf) {
                state.SkipWithError("cannot create the buffer");
                return;
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(stream_s);
            while (std::chrono::steady_clock::now() < end) {
                ssize_t n = iio_buffer_refill(buf.get());
                if (n < 0) {
                    state.SkipWithError("refill failed");
                    return;
                }
                bytes += n;
            }
        }
        struct rusage ru;
        std::memset(&ru, 0, sizeof ru);
        if (!child.finish(ru)) {
            state.SkipWithError("vardo-sim did not exit cleanly");
            return;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
        state.SetIterationTime(wall);
        state.counters["cpu_cores"] = cpu / wall;
        state.counters["user_s"] = seconds(ru.ru_utime);
        state.counters["sys_s"] = seconds(ru.ru_stime);
        state.counters["MB/s"] = static_cast<double>(bytes) / stream_s / 1e6;
    }
}
BENCHMARK(RealTimeCpu)
    ->ArgName("aircraft")
    ->Arg(0)
    ->Arg(4)
    ->Arg(20)
    ->Arg(200)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Five receivers about 100 km apart around 52 N 5 E.
const char* const kSites[] = {"52.45,5.00,10", "51.55,5.00,20", "52.00,5.73,5", "52.00,4.27,0",
                              "52.00,5.00,30"};

// Streams one board's ADS-B channel in real time until `end`; bytes or -1.
int64_t stream_until(const std::string& uri, std::chrono::steady_clock::time_point end)
{
    auto ctx = connect(uri);
    if (!ctx || !tune_adsb(ctx.get()))
        return -1;
    auto buf = rx_buffer(ctx.get());
    if (!buf)
        return -1;
    int64_t bytes = 0;
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t n = iio_buffer_refill(buf.get());
        if (n < 0)
            return -1;
        bytes += n;
    }
    return bytes;
}

void NetworkRealTimeCpu(benchmark::State& state)
{
    signal(SIGPIPE, SIG_IGN);
    const size_t receivers = static_cast<size_t>(state.range(0));
    const bool scene = state.range(1) != 0;
    const double stream_s = 8.0;
    for (auto _ : state) {
        std::vector<std::string> args = {"--port", "0", "--duration", "120"};
        if (scene)
            args.insert(args.end(), {"--aircraft", "50", "--no-adsb", "20", "--range", "120"});
        else
            args.push_back("--no-scene");
        for (size_t i = 0; i < receivers; i++)
            args.insert(args.end(), {"--receiver", kSites[i % std::size(kSites)]});
        const auto t0 = std::chrono::steady_clock::now();
        Child child(args, receivers);
        if (child.uris.size() != receivers) {
            state.SkipWithError("vardo-sim did not start its receivers");
            return;
        }
        const auto end = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(stream_s));
        std::vector<int64_t> bytes(receivers, 0);
        {
            std::vector<std::thread> clients;
            for (size_t i = 0; i < receivers; i++)
                clients.emplace_back([&, i] { bytes[i] = stream_until(child.uris[i], end); });
            for (auto& t : clients)
                t.join();
        }
        int64_t total = 0;
        for (int64_t b : bytes) {
            if (b < 0) {
                state.SkipWithError("a receiver's stream failed");
                return;
            }
            total += b;
        }
        struct rusage ru;
        std::memset(&ru, 0, sizeof ru);
        if (!child.finish(ru)) {
            state.SkipWithError("vardo-sim did not exit cleanly");
            return;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
        state.SetIterationTime(wall);
        state.counters["cpu_cores"] = cpu / wall;
        state.counters["per_receiver"] = cpu / wall / static_cast<double>(receivers);
        state.counters["user_s"] = seconds(ru.ru_utime);
        state.counters["sys_s"] = seconds(ru.ru_stime);
        // Every board's stream keeps up: 49.5 MB/s each.
        state.counters["MB/s/rx"] =
            static_cast<double>(total) / stream_s / 1e6 / static_cast<double>(receivers);
    }
}
BENCHMARK(NetworkRealTimeCpu)
    ->ArgNames({"receivers", "scene"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
