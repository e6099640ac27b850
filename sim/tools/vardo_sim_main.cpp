// vardo-sim: the board simulator as a program. Serves the libiio network
// protocol on loopback until SIGINT/SIGTERM or the end of --duration. With
// --receiver it serves a network of boards hearing one sky, receiver i on
// --port + i (docs/SIM_NETWORK.md).
#include "vardo_sim/network.h"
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
#include <utility>
#include <vector>

namespace {

using vardo::cli::add_converted;
using vardo::cli::to_integer;
using vardo::cli::to_number;

// A week: long enough for any soak run, short enough that a forgotten
// instance does not hold the port forever.
constexpr double kMaxDuration = 7 * 24 * 3600.0;

// Collects what the command line says. The parser's callbacks fill it, apply_network_faults() and
// prepare_scene() then complete it, and only after that is a simulator or network built from it.
struct Options {
    vardo::sim::Config cfg;
    // Seconds; 0 means no limit, and the program runs until a signal.
    double duration = 0;
    // Set when the user gives a report, so that prepare_scene() does not replace it with one made
    // from the receiver position.
    bool gps_given = false;
    bool list_aircraft = false;
    bool rx_pos_given = false;
    vardo::scene::TrafficConfig traffic;
    vardo::sim::NetworkConfig net;  // its receivers and clocks; board = cfg
    // Steps are kept as parsed, with the receiver's number, since the list of receivers is not
    // known to be complete until parsing ends.
    struct Step {
        long long receiver;
        double at_s, ns;
    };
    std::vector<Step> clock_steps;                             // --clock-step
    std::vector<std::pair<long long, std::string>> wrong_gps;  // --report-position

    Options()
    {
        cfg.port = vardo::sim::kDefaultPort;
        // A count of 0 means no generated traffic: prepare_scene() then leaves the list of
        // aircraft in the configuration in place.
        traffic.count = 0;
    }
};

// "N:M" with both parts whole numbers of 32 bits.
bool to_pair(const std::string& s, uint32_t& a, uint32_t& b)
{
    // Both halves are parsed into locals first, so a and b stay as they were when either is bad.
    // "100:64" gives 100 and 64; "100" without a colon is refused.
    const size_t colon = s.find(':');
    long long x = 0, y = 0;
    if (colon == std::string::npos || !to_integer(s.substr(0, colon), 0, 0xFFFFFFFFll, x) ||
        !to_integer(s.substr(colon + 1), 0, 0xFFFFFFFFll, y))
        return false;
    a = static_cast<uint32_t>(x);
    b = static_cast<uint32_t>(y);
    return true;
}

// The range has to fit T, because the cast comes after the check and does not test again. A port
// passes 0 to 65535 for that reason. out is left alone on failure.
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
    // The extra %c catches trailing text: "52.0,5.0" converts two items and passes, "52.0,5.0x"
    // converts three and is refused. The comparisons are written as negated <= so that a NaN, for
    // which they are false, is refused as well.
    if (std::sscanf(s.c_str(), "%lf,%lf%c", &lat, &lon, &tail) != 2 || !(std::fabs(lat) <= 85.0) ||
        !(std::fabs(lon) <= 180.0))
        return false;
    scene.rx_lat_deg = lat;
    scene.rx_lon_deg = lon;
    return true;
}

// The callbacks run later, during parsing, and write straight into o, so o has to outlive app.
// Capturing c by reference is fine after this function returns, since c is itself a reference to
// o.cfg.
void add_board_options(CLI::App& app, Options& o)
{
    auto& c = o.cfg;
    // The assignment is part of the test: the text is stored and only an empty one is refused
    // here. Its form as an address is not checked at this point.
    add_converted(
        app, "--bind", [&](const std::string& s) { return !(c.bind_address = s).empty(); },
        "needs an IPv4 address", "IPv4 address to listen on (default 127.0.0.1)")
        ->type_name("ADDR");
    app.add_flag("--allow-non-loopback", c.allow_non_loopback, "permit an ADDR outside 127.0.0.0/8");
    add_converted(
        app, "--port", [&](const std::string& s) { return to_whole(s, 0, 65535, c.port); },
        "needs a port number 0-65535", "TCP port (default 30431; 0 picks a free one)")
        ->type_name("N");
    // The lower bound is just above zero because a stored duration of 0 means no limit; an
    // explicit 0 is refused instead of running forever.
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
    // The flag is set before the length check, which does no harm because a refused value ends the
    // parsing. A report from gps_report_for() has 21 characters besides the altitude, so 12.0
    // gives 25 and 10000.0 gives exactly the 28 allowed.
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
    // This and the path options below store their text as given; no file is opened while parsing.
    app.add_option("--journal", c.journal_path, "write every register/attribute write as JSON lines")
        ->type_name("FILE");
    app.add_option("--truth", c.truth_path, "write the scene's ground truth as JSON lines")
        ->type_name("FILE");
    // The options count transmit ports from 1, the array from 0: --tx-save1 fills index 0.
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
    // The flag tells prepare_scene() that the position was chosen by the user, so it does not put
    // the mean of the receivers in its place.
    add_converted(
        app, "--rx-pos",
        [&](const std::string& s) {
            o.rx_pos_given = true;
            return to_rx_pos(s, c.scene);
        },
        "wants LAT,LON in degrees, |LAT| <= 85",
        "receiver position in degrees (default 52.0,5.0);\nwith --receiver the traffic centre (default: "
        "their mean)")
        ->type_name("LAT,LON")
        ->group(group);
    // Clearing the default aircraft here is what makes --aircraft 0 an empty sky: prepare_scene()
    // generates traffic only for a count above 0 and would otherwise keep the four defaults.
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
    // Writes the same two fields as --aircraft. If both are given, the callback that runs last
    // decides the count.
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

void add_network_options(CLI::App& app, Options& o)
{
    auto& n = o.net;
    const char* group = "Network of receivers hearing one sky (docs/SIM_NETWORK.md)";
    app.add_option_function<std::vector<std::string>>(
           "--receiver",
           [&](const std::vector<std::string>& sites) {
               for (const std::string& text : sites) {
                   vardo::sim::ReceiverSite site;
                   // This callback returns nothing, so a bad value is reported by throwing, with
                   // the offending text added because the option can be repeated.
                   if (!vardo::sim::parse_receiver_site(text, &site))
                       throw CLI::ValidationError("--receiver",
                                                  "wants LAT,LON,HEIGHT_M[,OFFSET_NS] (|LAT| <= 85, "
                                                  "HEIGHT_M -500..10000): " +
                                                      text);
                   n.receivers.push_back(site);
               }
           },
           "a receiver (repeat for each): receiver i on --port + i;\nits clock offset OFFSET_NS (default: "
           "drawn,\n|offset| <= --clock-offset-max-ns)")
        ->type_name("LAT,LON,HEIGHT_M[,OFFSET_NS]")
        ->allow_extra_args(false)
        ->group(group);
    add_converted(
        app, "--clock-jitter-ns",
        [&](const std::string& s) { return to_number(s, 0, 1e5, n.clock_jitter_ns); }, "wants 0..100000 ns",
        "time stamp jitter, rms (default 20)")
        ->type_name("X")
        ->group(group);
    add_converted(
        app, "--clock-wander-ns",
        [&](const std::string& s) { return to_number(s, 0, 1e5, n.clock_wander_ns); }, "wants 0..100000 ns",
        "slow clock wander, rms (default 10)")
        ->type_name("X")
        ->group(group);
    add_converted(
        app, "--clock-wander-period",
        [&](const std::string& s) { return to_number(s, 1, 86400, n.clock_wander_period_s); },
        "wants 1..86400 seconds", "longest period of the wander (default 300)")
        ->type_name("S")
        ->group(group);
    add_converted(
        app, "--clock-offset-max-ns",
        [&](const std::string& s) { return to_number(s, 0, 1e6, n.max_clock_offset_ns); },
        "wants 0..1000000 ns", "range of drawn clock offsets (default 100)")
        ->type_name("X")
        ->group(group);
    // Like the other --aircraft traffic settings below, this has an effect only when traffic is
    // generated, that is with a count above 0. It is not compared with that count here.
    add_converted(
        app, "--no-adsb", [&](const std::string& s) { return to_whole(s, 0, 1000, o.traffic.without_adsb); },
        "wants 0..1000", "N of the --aircraft traffic without ADS-B\n(only DF11 and DF4/5/20/21)")
        ->type_name("N")
        ->group(group);
    add_converted(
        app, "--geometric-offset-ft",
        [&](const std::string& s) { return to_number(s, 0.0, 5000.0, o.traffic.geometric_offset_sd_ft); },
        "wants 0..5000 feet",
        "geometric height minus barometric altitude of the\n--aircraft traffic, Gaussian of this sd (default "
        "0)")
        ->type_name("SD")
        ->group(group);
    add_converted(
        app, "--no-adsb-replies",
        [&](const std::string& s) { return to_number(s, 0.0, 50.0, o.traffic.without_adsb_reply_hz); },
        "wants 0..50 per second", "replies per second of those (default 2)")
        ->type_name("HZ")
        ->group(group);
}

// "I:AT_S:NS"
bool to_clock_step(const std::string& s, Options::Step& out)
{
    // The second colon is searched for only when the first exists; otherwise b is npos too and the
    // text is refused. "1:30:500" means receiver 1, 30 s, 500 ns. The step may be negative. A
    // failure can leave out partly filled, which the caller discards by throwing.
    const size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
    return b != std::string::npos && to_integer(s.substr(0, a), 0, 1000, out.receiver) &&
        to_number(s.substr(a + 1, b - a - 1), 0.0, kMaxDuration, out.at_s) &&
        to_number(s.substr(b + 1), -1e9, 1e9, out.ns);
}

// "I:LAT,LON,HEIGHT_M": receiver I's GPS report of that position.
bool to_wrong_position(const std::string& s, std::pair<long long, std::string>& out)
{
    // Only the first colon splits the text, the rest goes to the site parser. "0:52.0,5.0,12"
    // stores receiver 0 with "12.0M1E005000000N52000000". Whether that receiver exists is checked
    // later, in apply_network_faults().
    const size_t a = s.find(':');
    vardo::sim::ReceiverSite site;
    if (a == std::string::npos || !to_integer(s.substr(0, a), 0, 1000, out.first) ||
        !vardo::sim::parse_receiver_site(s.substr(a + 1), &site))
        return false;
    out.second = vardo::sim::gps_report_for(site.lat_deg, site.lon_deg, site.height_m);
    return true;
}

void add_network_fault_options(CLI::App& app, Options& o)
{
    // The same group name as in add_fault_options(), so the help lists both sets under one
    // heading.
    const char* group = "Faults";
    // The steps are only collected here. Applying them at once would make the result depend on
    // whether the --receiver options had been handled already.
    app.add_option_function<std::vector<std::string>>(
           "--clock-step",
           [&](const std::vector<std::string>& v) {
               for (const std::string& text : v) {
                   Options::Step st{};
                   if (!to_clock_step(text, st))
                       throw CLI::ValidationError("--clock-step", "wants I:AT_S:NS (|NS| <= 1e9): " + text);
                   o.clock_steps.push_back(st);
               }
           },
           "receiver I's clock jumps by NS ns AT_S s after the\nsky's start (repeatable)")
        ->type_name("I:AT_S:NS")
        ->allow_extra_args(false)
        ->group(group);
    app.add_option_function<std::vector<std::string>>(
           "--report-position",
           [&](const std::vector<std::string>& v) {
               for (const std::string& text : v) {
                   std::pair<long long, std::string> w;
                   if (!to_wrong_position(text, w))
                       throw CLI::ValidationError("--report-position", "wants I:LAT,LON,HEIGHT_M: " + text);
                   o.wrong_gps.push_back(w);
               }
           },
           "receiver I's GPS reports this position instead of\nits own (repeatable)")
        ->type_name("I:LAT,LON,HEIGHT_M")
        ->allow_extra_args(false)
        ->group(group);
}

// The network faults name receivers by number: they must exist.
bool apply_network_faults(Options& o)
{
    // Without --receiver n is 0, so a network fault given for a single board is refused and not
    // silently ignored.
    const size_t n = o.net.receivers.size();
    for (const auto& st : o.clock_steps) {
        // The parser limits the number to 0..1000, so the cast cannot turn a negative value into a
        // huge one. Receivers count from 0: with two of them, 2 is already out of range.
        if (static_cast<size_t>(st.receiver) >= n) {
            std::fprintf(stderr,
                         "vardo-sim: --clock-step names receiver %lld of %zu\nTry 'vardo-sim --help'.\n",
                         st.receiver, n);
            return false;
        }
        // A site holds one step. If the same receiver is named again, the later step in the list
        // replaces the earlier one.
        o.net.receivers[static_cast<size_t>(st.receiver)].clock_step_ns = st.ns;
        o.net.receivers[static_cast<size_t>(st.receiver)].clock_step_at_s = st.at_s;
    }
    for (const auto& w : o.wrong_gps) {
        if (static_cast<size_t>(w.first) >= n) {
            std::fprintf(stderr,
                         "vardo-sim: --report-position names receiver %lld of %zu\nTry 'vardo-sim --help'.\n",
                         w.first, n);
            return false;
        }
        // As with the clock steps, the last report given for a receiver wins.
        o.net.receivers[static_cast<size_t>(w.first)].gps_report = w.second;
    }
    return true;
}

void add_fault_options(CLI::App& app, Options& o)
{
    auto& f = o.cfg.faults;
    const char* group = "Faults";
    app.add_flag_callback(
           "--missing-phy", [&] { f.missing_phy = true; }, "leave \"adrv9002-phy\" out of the context")
        ->group(group);
    // Zero values are allowed, so the bare option stores an empty list, which stands for refusing
    // all writes. Names come as one value split at the commas.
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
            // to_pair() has to run first: it stores the byte count that the second test then
            // limits. "10:64" puts 64 bytes after every tenth frame.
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
    // app lives only in this function, while the callbacks registered below write into the
    // caller's o. After the return o holds plain values and nothing refers to the parser any more.
    CLI::App app{"Simulates the ADRV9002 receiver board behind libiio's network backend.\n"
                 "Clients connect with the URI ip:127.0.0.1:PORT.",
                 "vardo-sim"};
    app.get_formatter()->column_width(26);
    add_board_options(app, o);
    add_scene_options(app, o);
    add_network_options(app, o);
    add_fault_options(app, o);
    add_network_fault_options(app, o);
    return vardo::cli::parse(app, argc, argv);
}

// Generated traffic, or the four default aircraft moved with the receiver;
// the GPS report follows the receiver unless one was given.
void prepare_scene(Options& o)
{
    // The receiver position has to be settled first, because the generated traffic, the shift of
    // the default aircraft and the position report are all derived from it. Has to run after
    // parsing and before the configuration is listed or handed to a simulator.
    auto& cfg = o.cfg;
    if (!o.net.receivers.empty() && !o.rx_pos_given) {
        // The traffic centre of a network: the mean of its receivers.
        double lat = 0, lon = 0;
        for (const auto& r : o.net.receivers) {
            lat += r.lat_deg;
            lon += r.lon_deg;
        }
        // A plain mean of the coordinates: receivers at 52.0,5.0 and 53.0,6.0 put the centre at
        // 52.5,5.5. The division is reached only with at least one receiver.
        cfg.scene.rx_lat_deg = lat / static_cast<double>(o.net.receivers.size());
        cfg.scene.rx_lon_deg = lon / static_cast<double>(o.net.receivers.size());
    }
    if (o.traffic.count > 0) {
        o.traffic.rx_lat_deg = cfg.scene.rx_lat_deg;
        o.traffic.rx_lon_deg = cfg.scene.rx_lon_deg;
        // One --seed covers the noise, the scene and the generated traffic, so a repeated run
        // needs a single number.
        o.traffic.seed = cfg.seed;
        cfg.aircraft = vardo::scene::make_traffic(o.traffic);
    } else if (cfg.scene.rx_lat_deg != vardo::scene::Config().rx_lat_deg ||
               cfg.scene.rx_lon_deg != vardo::scene::Config().rx_lon_deg) {
        // The four default aircraft sit around the default receiver: move
        // them with it.
        for (auto& ac : cfg.aircraft) {
            // Adding the difference keeps the aircraft's offset in degrees from the receiver. With
            // the receiver at 48.0,11.0 the aircraft at 52.10,5.10 moves to 48.10,11.10. After
            // --aircraft 0 the list is empty and nothing is moved.
            ac.lat_deg += cfg.scene.rx_lat_deg - vardo::scene::Config().rx_lat_deg;
            ac.lon_deg += cfg.scene.rx_lon_deg - vardo::scene::Config().rx_lon_deg;
        }
    }
    // The board's GPS receiver reports where the board is: the receiver
    // position of the scene, 12 m above sea level.
    if (!o.gps_given)
        cfg.gps_report = vardo::sim::gps_report_for(cfg.scene.rx_lat_deg, cfg.scene.rx_lon_deg, 12.0);
}

// Needs the configuration as prepare_scene() leaves it; before that the generated aircraft and the
// position report are not there yet.
void print_aircraft(const vardo::sim::Config& cfg)
{
    std::printf("# receiver %.4f %.4f, GPS report %s\n", cfg.scene.rx_lat_deg, cfg.scene.rx_lon_deg,
                cfg.gps_report.c_str());
    // The column widths here are matched by hand to the format below, so change both together. The
    // squawk is printed in octal, which gives back the four code digits.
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
    // Both signals must already be blocked in the calling thread; otherwise their default action
    // would end the process before the wait could return them. The monotonic clock keeps a change
    // of the system time from shortening or stretching the run.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Waits in slices of at most 200 ms. Without a duration a slice that runs out just starts
        // the next one.
        struct timespec wait = {0, 200000000};
        if (duration > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond difference may be negative and still adds up: from 10.9 s to 12.1 s
            // it is 2 - 0.8 = 1.2 s.
            const double left =
                duration - ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9);
            if (left <= 0)
                return 0;
            // Shortens the last slice so that the run does not overshoot: with 0.05 s left it
            // waits 50000000 ns. The limit of 0.2 also keeps the value below the one second that
            // tv_nsec must not reach.
            if (left < 0.2)
                wait.tv_nsec = static_cast<long>(left * 1e9);
        }
        // A slice that runs out and an interrupted wait both return -1, and the loop goes round to
        // check the time again.
        const int r = sigtimedwait(&set, nullptr, &wait);
        if (r == SIGINT || r == SIGTERM)
            return r;
    }
}

// Called after stop(), so that the counts cover the whole run. A sig of 0 means the duration ran
// out. The casts match %llu, since the type behind uint64_t differs between platforms.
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

void print_network_summary(const vardo::sim::Network& net, int sig)
{
    std::printf("vardo-sim: stopped%s\n", sig ? " by signal" : " at end of duration");
    // One line for each receiver, with the frames of channel 0 only; rx1 is left out, unlike in
    // the summary of a single board.
    for (size_t i = 0; i < net.size(); i++) {
        const vardo::sim::Simulator& sim = net.receiver(i);
        const vardo::sim::RxStats r0 = sim.rx_stats(0);
        std::printf(
            "vardo-sim: receiver %zu: %llu connections, rx0 %llu frames (%llu dropped), %llu messages "
            "in tuned channels\n",
            i, static_cast<unsigned long long>(sim.connections()), static_cast<unsigned long long>(r0.frames),
            static_cast<unsigned long long>(r0.dropped), static_cast<unsigned long long>(sim.truth_count()));
    }
}

// Several boards on consecutive ports from --port (ephemeral ones for 0),
// one truth file for all of them.
int run_network(Options& o, const sigset_t& set)
{
    // The board configuration is copied into the network's below, so changes to o.cfg have to come
    // before that copy. The truth path moves to the network and is cleared for the boards;
    // otherwise the copied configuration would name the same file for each of them.
    o.net.first_port = o.cfg.port;
    o.net.truth_path = o.cfg.truth_path;
    o.cfg.truth_path.clear();
    // The program reads no truth back (the file has it all): keep each
    // receiver's in-memory ring small, 5 boards x 4096 x 168 bytes.
    o.cfg.truth_capacity = 4096;
    o.net.board = o.cfg;
    vardo::sim::Network net(o.net);
    std::string err;
    // A failed start ends the program with status 1 before a listening line is printed; net is
    // cleaned up by its destructor.
    if (!net.start(&err)) {
        std::fprintf(stderr, "vardo-sim: %s\n", err.c_str());
        return 1;
    }
    // The sites are read back from the network and not from the options, because a clock offset
    // that was not given is drawn, and the port may have been picked by the system.
    for (size_t i = 0; i < net.size(); i++) {
        const vardo::sim::ReceiverSite& s = net.site(i);
        std::printf("vardo-sim: receiver %zu listening on %s (%.5f, %.5f, %.1f m, clock offset %.1f ns)\n", i,
                    net.receiver(i).uri().c_str(), s.lat_deg, s.lon_deg, s.height_m, s.clock_offset_ns);
    }
    // Output to a pipe or file is buffered in blocks. Without the flush a program that starts this
    // one and waits for the listening lines would see nothing until the end.
    std::fflush(stdout);
    const int sig = wait_for_end(set, o.duration);
    // Stopped explicitly before the summary, while the receivers still exist to be asked for their
    // counts.
    net.stop();
    print_network_summary(net, sig);
    return 0;
}

}  // namespace

// Ends with 0 after a normal run or a listing, 1 when the simulator cannot start, 2 for a fault
// that names an unknown receiver, and otherwise with the status the parser gives.
int main(int argc, char** argv)
{
    Options o;
    const int status = parse_options(argc, argv, o);
    // Zero also means finished, so the test is >= 0 and not a test for nonzero; only -1 goes on.
    if (status >= 0)
        return status;
    if (!apply_network_faults(o))
        return 2;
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
    // Has to come before the simulator or network is created. A thread takes over the mask at its
    // creation, so one started earlier could still receive the signal, and its default action
    // would end the process without a summary.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Socket sends already suppress the signal by flag; this covers other writes, such as standard
    // output to a pipe whose reader has gone, which then fail with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // A single --receiver is enough to take the network path; the plain simulator runs only when
    // none was given.
    if (!o.net.receivers.empty())
        return run_network(o, set);
    vardo::sim::Simulator sim(o.cfg);
    std::string err;
    if (!sim.start(&err)) {
        std::fprintf(stderr, "vardo-sim: %s\n", err.c_str());
        return 1;
    }
    std::printf("vardo-sim: listening on %s\n", sim.uri().c_str());
    // Flushed for the same reason as in run_network(): with port 0 this line is how a waiting
    // program learns the port.
    std::fflush(stdout);
    const int sig = wait_for_end(set, o.duration);
    sim.stop();
    print_summary(sim, sig);
    return 0;
}
