// vardo-sim: the board simulator as a program. Serves the libiio network
// protocol on loopback until SIGINT/SIGTERM or the end of --duration.
#include "vardo_sim/simulator.h"

#include "traffic.h"

#include "command_line.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using vardo::cli::add_converted;
using vardo::cli::to_integer;
using vardo::cli::to_number;

// A week: long enough for any soak run, short enough that a forgotten
// instance does not hold the port forever.
constexpr double kMaxDuration = 7 * 24 * 3600.0;

struct Options {
    vardo::sim::Config cfg;
    double duration = 0;
    bool gps_given = false;
    bool list_aircraft = false;
    vardo::scene::TrafficConfig traffic;

    Options()
    {
        cfg.port = vardo::sim::kDefaultPort;
        traffic.count = 0;
    }
};

// "N:M" with both parts whole numbers of 32 bits.
bool to_pair(const std::string& s, uint32_t& a, uint32_t& b)
{
    const size_t colon = s.find(':');
    long long x = 0, y = 0;
    if (colon == std::string::npos || !to_integer(s.substr(0, colon), 0, 0xFFFFFFFFll, x) ||
        !to_integer(s.substr(colon + 1), 0, 0xFFFFFFFFll, y))
        return false;
    a = static_cast<uint32_t>(x);
    b = static_cast<uint32_t>(y);
    return true;
}

template <class T> bool to_whole(const std::string& s, long long lo, long long hi, T& out)
{
    long long v = 0;
    if (!to_integer(s, lo, hi, v))
        return false;
    out = static_cast<T>(v);
    return true;
}

bool to_rx_pos(const std::string& s, vardo::scene::Config& scene)
{
    double lat = 0, lon = 0;
    char tail = 0;
    if (std::sscanf(s.c_str(), "%lf,%lf%c", &lat, &lon, &tail) != 2 || !(std::fabs(lat) <= 85.0) ||
        !(std::fabs(lon) <= 180.0))
        return false;
    scene.rx_lat_deg = lat;
    scene.rx_lon_deg = lon;
    return true;
}

void add_board_options(CLI::App& app, Options& o)
{
    auto& c = o.cfg;
    add_converted(
        app, "--bind", [&](const std::string& s) { return !(c.bind_address = s).empty(); },
        "needs an IPv4 address", "IPv4 address to listen on (default 127.0.0.1)")
        ->type_name("ADDR");
    app.add_flag("--allow-non-loopback", c.allow_non_loopback, "permit an ADDR outside 127.0.0.0/8");
    add_converted(
        app, "--port", [&](const std::string& s) { return to_whole(s, 0, 65535, c.port); },
        "needs a port number 0-65535", "TCP port (default 30431; 0 picks a free one)")
        ->type_name("N");
    add_converted(
        app, "--duration", [&](const std::string& s) { return to_number(s, 1e-9, kMaxDuration, o.duration); },
        "must be a number of seconds in (0, 604800]", "exit after S seconds (default: run until a signal)")
        ->type_name("S");
    app.add_flag_callback(
        "--fast", [&] { c.pacing = vardo::sim::Pacing::Fast; },
        "produce frames as fast as the client reads them");
    add_converted(
        app, "--time-format", [&](const std::string& s) { return to_whole(s, 1, 4, c.time_format); },
        "must be 1, 2, 3 or 4", "frame time stamp format 1-4 (default 1)")
        ->type_name("N");
    add_converted(
        app, "--idle-wait", [&](const std::string& s) { return to_whole(s, 1, 4000, c.idle_wait_ms); },
        "must be 1..4000 ms (below the client's 5 s timeout)",
        "end an idle refill early after MS ms (default 100)")
        ->type_name("MS");
    add_converted(
        app, "--gps",
        [&](const std::string& s) {
            o.gps_given = true;
            return (c.gps_report = s).size() <= 28;
        },
        "report longer than 28 characters",
        "GPS report text (default: the receiver position at\n12 m, e.g. 12.0M1E005000000N52000000)")
        ->type_name("REPORT");
    app.add_flag_callback(
        "--gps-no-fix", [&] { c.gps_fix = false; }, "report no position fix");
    add_converted(
        app, "--gps-period", [&](const std::string& s) { return to_number(s, 0, 3600, c.gps_period_s); },
        "must be 0..3600 seconds", "GPS_Info frame period in seconds, 0 = none (default 1)")
        ->type_name("S");
    app.add_flag_callback(
        "--ignore-rx-switch", [&] { c.honor_rx_switch = false; }, "stream whatever register 0x4210 holds");
    add_converted(
        app, "--seed", [&](const std::string& s) { return to_whole(s, 0, LLONG_MAX, c.seed); },
        "needs a whole number", "seed of noise and scene (default 1)")
        ->type_name("N");
    app.add_option("--journal", c.journal_path, "write every register/attribute write as JSON lines")
        ->type_name("FILE");
    app.add_option("--truth", c.truth_path, "write the scene's ground truth as JSON lines")
        ->type_name("FILE");
    app.add_option("--tx-save1", c.tx_save_path[0], "append bytes pushed to transmit port 1 to FILE")
        ->type_name("FILE");
    app.add_option("--tx-save2", c.tx_save_path[1], "the same for transmit port 2")->type_name("FILE");
    app.add_option("--replay-iq", c.replay.iq_path, "narrowband payloads from int16 I/Q samples (looped)")
        ->type_name("FILE");
    app.add_option("--replay-frames", c.replay.frames_path,
                   "narrowband frames from a raw IQ recording (looped)")
        ->type_name("FILE");
}

void add_scene_options(CLI::App& app, Options& o)
{
    auto& c = o.cfg;
    const char* group = "Radio scene (1090 MHz, heard by a 12 MS/s narrowband channel tuned there)";
    add_converted(
        app, "--rx-pos", [&](const std::string& s) { return to_rx_pos(s, c.scene); },
        "wants LAT,LON in degrees, |LAT| <= 85", "receiver position in degrees (default 52.0,5.0)")
        ->type_name("LAT,LON")
        ->group(group);
    add_converted(
        app, "--aircraft",
        [&](const std::string& s) {
            c.aircraft.clear();
            return to_whole(s, 0, 1000, o.traffic.count);
        },
        "wants 0..1000",
        "N aircraft of generated traffic around the receiver\n(airline callsigns, cruise/climb/descent/GA, "
        "levels\nby range) instead of the four default ones")
        ->type_name("N")
        ->group(group);
    app.add_flag_callback(
           "--dense",
           [&] {
               o.traffic.count = 200;
               c.aircraft.clear();
           },
           "a busy airspace for soak runs: --aircraft 200")
        ->group(group);
    add_converted(
        app, "--range", [&](const std::string& s) { return to_number(s, 5.0, 250.0, o.traffic.range_nm); },
        "wants 5..250 nautical miles", "farthest generated aircraft (default 150)")
        ->type_name("NM")
        ->group(group);
    add_converted(
        app, "--replies",
        [&](const std::string& s) { return to_number(s, 0.0, 50.0, c.scene.schedule.reply_rate_hz); },
        "wants 0..50 per second", "DF4/5/20/21 replies per aircraft per second (default 0)")
        ->type_name("HZ")
        ->group(group);
    add_converted(
        app, "--noise-dbfs",
        [&](const std::string& s) { return to_number(s, -120.0, -10.0, c.scene.noise_dbfs); },
        "wants -120..-10", "receiver noise in 2.4 MHz, dBFS (default -50)")
        ->type_name("X")
        ->group(group);
    app.add_flag_callback(
           "--no-scene", [&] { c.scene_enabled = false; }, "narrowband channels carry noise only")
        ->group(group);
    app.add_flag("--list-aircraft", o.list_aircraft, "print the scene's aircraft and exit")->group(group);
}

void add_fault_options(CLI::App& app, Options& o)
{
    auto& f = o.cfg.faults;
    const char* group = "Faults";
    app.add_flag_callback(
           "--missing-phy", [&] { f.missing_phy = true; }, "leave \"adrv9002-phy\" out of the context")
        ->group(group);
    app.add_option_function<std::vector<std::string>>(
           "--refuse-writes",
           [&](const std::vector<std::string>& names) {
               f.refuse_attr_writes = true;
               f.refuse_attrs = names;
           },
           "refuse attribute writes (all, or the named ones)")
        ->expected(0, 64)
        ->delimiter(',')
        ->type_name("[=A,B]")
        ->group(group);
    add_converted(
        app, "--drop-every", [&](const std::string& s) { return to_whole(s, 0, 0xFFFFFFFFll, f.drop_every); },
        "needs a whole number", "skip every Nth frame (frame index gaps)")
        ->type_name("N")
        ->group(group);
    add_converted(
        app, "--garbage",
        [&](const std::string& s) {
            return to_pair(s, f.garbage_every, f.garbage_bytes) && f.garbage_bytes <= 65536;
        },
        "wants N:BYTES with BYTES up to 65536", "BYTES garbage bytes after every Nth frame")
        ->type_name("N:BYTES")
        ->group(group);
    add_converted(
        app, "--disconnect-after",
        [&](const std::string& s) { return to_whole(s, 0, LLONG_MAX, f.disconnect_after_bytes); },
        "needs a byte count", "drop the first receive buffer connection after B bytes")
        ->type_name("B")
        ->group(group);
    add_converted(
        app, "--cut-frame-after",
        [&](const std::string& s) { return to_whole(s, 0, 0xFFFFFFFFll, f.cut_frame_after); },
        "needs a whole number", "after N frames send half a frame and disconnect")
        ->type_name("N")
        ->group(group);
    add_converted(
        app, "--stall", [&](const std::string& s) { return to_pair(s, f.stall_every, f.stall_ms); },
        "wants N:MS", "after every Nth frame send nothing for MS ms")
        ->type_name("N:MS")
        ->group(group);
}

// Returns -1 when the program goes on, else its exit status.
int parse_options(int argc, char** argv, Options& o)
{
    CLI::App app{"Simulates the ADRV9002 receiver board behind libiio's network backend.\n"
                 "Clients connect with the URI ip:127.0.0.1:PORT.",
                 "vardo-sim"};
    app.get_formatter()->column_width(26);
    add_board_options(app, o);
    add_scene_options(app, o);
    add_fault_options(app, o);
    return vardo::cli::parse(app, argc, argv);
}

// Generated traffic, or the four default aircraft moved with the receiver;
// the GPS report follows the receiver unless one was given.
void prepare_scene(Options& o)
{
    auto& cfg = o.cfg;
    if (o.traffic.count > 0) {
        o.traffic.rx_lat_deg = cfg.scene.rx_lat_deg;
        o.traffic.rx_lon_deg = cfg.scene.rx_lon_deg;
        o.traffic.seed = cfg.seed;
        cfg.aircraft = vardo::scene::make_traffic(o.traffic);
    } else if (cfg.scene.rx_lat_deg != vardo::scene::Config().rx_lat_deg ||
               cfg.scene.rx_lon_deg != vardo::scene::Config().rx_lon_deg) {
        // The four default aircraft sit around the default receiver: move
        // them with it.
        for (auto& ac : cfg.aircraft) {
            ac.lat_deg += cfg.scene.rx_lat_deg - vardo::scene::Config().rx_lat_deg;
            ac.lon_deg += cfg.scene.rx_lon_deg - vardo::scene::Config().rx_lon_deg;
        }
    }
    // The board's GPS receiver reports where the board is: the receiver
    // position of the scene, 12 m above sea level.
    if (!o.gps_given)
        cfg.gps_report = vardo::sim::gps_report_for(cfg.scene.rx_lat_deg, cfg.scene.rx_lon_deg, 12.0);
}

void print_aircraft(const vardo::sim::Config& cfg)
{
    std::printf("# receiver %.4f %.4f, GPS report %s\n", cfg.scene.rx_lat_deg, cfg.scene.rx_lon_deg,
                cfg.gps_report.c_str());
    std::printf("# icao   callsign  lat       lon       alt_ft  track  speed_kt  vrate_fpm  squawk  "
                "range_nm  level_dbfs  carrier_hz\n");
    for (const auto& ac : cfg.aircraft)
        std::printf(
            "%06X  %-8s  %8.4f  %8.4f  %6.0f  %5.0f  %8.0f  %9.0f  %04o    %8.1f  %10.1f  %10.0f\n", ac.icao,
            ac.callsign.c_str(), ac.lat_deg, ac.lon_deg, ac.altitude_ft, ac.track_deg, ac.ground_speed_kt,
            ac.vertical_rate_fpm, ac.squawk,
            vardo::scene::distance_nm(cfg.scene.rx_lat_deg, cfg.scene.rx_lon_deg, ac.lat_deg, ac.lon_deg),
            ac.level_dbfs, ac.carrier_offset_hz);
}

// Waits for SIGINT/SIGTERM (blocked in every thread, taken here
// synchronously) or the end of the duration; returns the signal or 0.
int wait_for_end(const sigset_t& set, double duration)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct timespec wait = {0, 200000000};
        if (duration > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            const double left =
                duration - ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9);
            if (left <= 0)
                return 0;
            if (left < 0.2)
                wait.tv_nsec = static_cast<long>(left * 1e9);
        }
        const int r = sigtimedwait(&set, nullptr, &wait);
        if (r == SIGINT || r == SIGTERM)
            return r;
    }
}

void print_summary(const vardo::sim::Simulator& sim, int sig)
{
    const vardo::sim::RxStats r0 = sim.rx_stats(0), r1 = sim.rx_stats(1);
    // Frames skipped (the drop fault, or a client more than 0.5 s behind
    // the stream, as the DMA core overflows) are counted, not hidden.
    std::printf("vardo-sim: stopped%s; %llu connections, rx0 %llu frames (%llu dropped), "
                "rx1 %llu frames (%llu dropped), %llu messages in tuned channels\n",
                sig ? " by signal" : " at end of duration",
                static_cast<unsigned long long>(sim.connections()),
                static_cast<unsigned long long>(r0.frames), static_cast<unsigned long long>(r0.dropped),
                static_cast<unsigned long long>(r1.frames), static_cast<unsigned long long>(r1.dropped),
                static_cast<unsigned long long>(sim.truth_count()));
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    const int status = parse_options(argc, argv, o);
    if (status >= 0)
        return status;
    prepare_scene(o);
    if (o.list_aircraft) {
        print_aircraft(o.cfg);
        return 0;
    }

    // Signals are taken synchronously by this thread; the server's threads
    // inherit the blocked mask and never see them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    vardo::sim::Simulator sim(o.cfg);
    std::string err;
    if (!sim.start(&err)) {
        std::fprintf(stderr, "vardo-sim: %s\n", err.c_str());
        return 1;
    }
    std::printf("vardo-sim: listening on %s\n", sim.uri().c_str());
    std::fflush(stdout);
    const int sig = wait_for_end(set, o.duration);
    sim.stop();
    print_summary(sim, sig);
    return 0;
}
