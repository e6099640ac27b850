// vardo-sim: the board simulator as a program. Serves the libiio network
// protocol on loopback until SIGINT/SIGTERM or the end of --duration.
#include "vardo_sim/simulator.h"

#include "traffic.h"

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char kUsage[] = "Usage: vardo-sim [options]\n"
                      "Simulates the ADRV9002 receiver board behind libiio's network backend.\n"
                      "Clients connect with the URI ip:127.0.0.1:PORT.\n"
                      "\n"
                      "  --help                 show this text\n"
                      "  --bind ADDR            IPv4 address to listen on (default 127.0.0.1)\n"
                      "  --allow-non-loopback   permit an ADDR outside 127.0.0.0/8\n"
                      "  --port N               TCP port (default 30431; 0 picks a free one)\n"
                      "  --duration S           exit after S seconds (default: run until a signal)\n"
                      "  --fast                 produce frames as fast as the client reads them\n"
                      "  --time-format N        frame time stamp format 1-4 (default 1)\n"
                      "  --idle-wait MS         end an idle refill early after MS ms (default 100)\n"
                      "  --gps REPORT           GPS report text (default: the receiver position at\n"
                      "                         12 m, e.g. 12.0M1E005000000N52000000)\n"
                      "  --gps-no-fix           report no position fix\n"
                      "  --gps-period S         GPS_Info frame period in seconds, 0 = none (default 1)\n"
                      "  --ignore-rx-switch     stream whatever register 0x4210 holds\n"
                      "  --seed N               seed of noise and scene (default 1)\n"
                      "  --journal FILE         write every register/attribute write as JSON lines\n"
                      "  --truth FILE           write the scene's ground truth as JSON lines\n"
                      "  --tx-save1 FILE        append bytes pushed to transmit port 1 to FILE\n"
                      "  --tx-save2 FILE        the same for transmit port 2\n"
                      "  --replay-iq FILE       narrowband payloads from int16 I/Q samples (looped)\n"
                      "  --replay-frames FILE   narrowband frames from a raw IQ recording (looped)\n"
                      "Radio scene (1090 MHz, heard by a 12 MS/s narrowband channel tuned there):\n"
                      "  --rx-pos LAT,LON       receiver position in degrees (default 52.0,5.0)\n"
                      "  --aircraft N           N aircraft of generated traffic around the receiver\n"
                      "                         (airline callsigns, cruise/climb/descent/GA, levels\n"
                      "                         by range) instead of the four default ones\n"
                      "  --dense                a busy airspace for soak runs: --aircraft 200\n"
                      "  --range NM             farthest generated aircraft (default 150)\n"
                      "  --replies HZ           DF4/5/20/21 replies per aircraft per second (default 0)\n"
                      "  --noise-dbfs X         receiver noise in 2.4 MHz, dBFS (default -50)\n"
                      "  --no-scene             narrowband channels carry noise only\n"
                      "  --list-aircraft        print the scene's aircraft and exit\n"
                      "Faults:\n"
                      "  --missing-phy          leave \"adrv9002-phy\" out of the context\n"
                      "  --refuse-writes[=A,B]  refuse attribute writes (all, or the named ones)\n"
                      "  --drop-every N         skip every Nth frame (frame index gaps)\n"
                      "  --garbage N:BYTES      BYTES garbage bytes after every Nth frame\n"
                      "  --disconnect-after B   drop the first receive buffer connection after B bytes\n"
                      "  --cut-frame-after N    after N frames send half a frame and disconnect\n"
                      "  --stall N:MS           after every Nth frame send nothing for MS ms\n";

bool parse_u64(const char* s, uint64_t& out)
{
    if (!s || !*s)
        return false;
    char* e = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &e, 10);
    if (*e || errno || s[0] == '-')
        return false;
    out = v;
    return true;
}

bool parse_pair(const char* s, uint32_t& a, uint32_t& b)
{
    if (!s)
        return false;
    const char* colon = std::strchr(s, ':');
    if (!colon)
        return false;
    uint64_t x = 0, y = 0;
    std::string first(s, colon);
    if (!parse_u64(first.c_str(), x) || !parse_u64(colon + 1, y) || x > 0xFFFFFFFFu || y > 0xFFFFFFFFu)
        return false;
    a = static_cast<uint32_t>(x);
    b = static_cast<uint32_t>(y);
    return true;
}

bool parse_double(const char* s, double lo, double hi, double& out)
{
    if (!s || !*s)
        return false;
    char* e = nullptr;
    double v = std::strtod(s, &e);
    if (*e || !(v >= lo && v <= hi))
        return false;
    out = v;
    return true;
}

int usage_error(const std::string& what)
{
    std::fprintf(stderr, "vardo-sim: %s\nTry vardo-sim --help\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    vardo::sim::Config cfg;
    cfg.port = vardo::sim::kDefaultPort;
    double duration = 0;
    bool gps_given = false, list_aircraft = false;
    vardo::scene::TrafficConfig traffic;
    traffic.count = 0;
    // A week: long enough for any soak run, short enough that a forgotten
    // instance does not hold the port forever.
    const double kMaxDuration = 7 * 24 * 3600.0;

    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto need = [&](const char* name) -> const char* {
            if (!v) {
                usage_error(std::string(name) + " needs a value");
                std::exit(2);
            }
            i++;
            return v;
        };
        uint64_t n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--bind") {
            cfg.bind_address = need("--bind");
        } else if (a == "--allow-non-loopback") {
            cfg.allow_non_loopback = true;
        } else if (a == "--port") {
            if (!parse_u64(need("--port"), n) || n > 65535)
                return usage_error("bad --port");
            cfg.port = static_cast<uint16_t>(n);
        } else if (a == "--duration") {
            char* e = nullptr;
            const char* s = need("--duration");
            duration = std::strtod(s, &e);
            if (*e || !(duration > 0) || duration > kMaxDuration)
                return usage_error("--duration must be a number of seconds in (0, 604800]");
        } else if (a == "--fast") {
            cfg.pacing = vardo::sim::Pacing::Fast;
        } else if (a == "--time-format") {
            if (!parse_u64(need("--time-format"), n) || n < 1 || n > 4)
                return usage_error("--time-format must be 1, 2, 3 or 4");
            cfg.time_format = static_cast<int>(n);
        } else if (a == "--idle-wait") {
            if (!parse_u64(need("--idle-wait"), n) || n < 1 || n > 4000)
                return usage_error("--idle-wait must be 1..4000 ms (below the client's 5 s timeout)");
            cfg.idle_wait_ms = static_cast<uint32_t>(n);
        } else if (a == "--gps") {
            cfg.gps_report = need("--gps");
            gps_given = true;
            if (cfg.gps_report.size() > 28)
                return usage_error("--gps report longer than 28 characters");
        } else if (a == "--gps-no-fix") {
            cfg.gps_fix = false;
        } else if (a == "--gps-period") {
            char* e = nullptr;
            const char* s = need("--gps-period");
            cfg.gps_period_s = std::strtod(s, &e);
            if (*e || cfg.gps_period_s < 0 || cfg.gps_period_s > 3600)
                return usage_error("bad --gps-period");
        } else if (a == "--ignore-rx-switch") {
            cfg.honor_rx_switch = false;
        } else if (a == "--seed") {
            if (!parse_u64(need("--seed"), n))
                return usage_error("bad --seed");
            cfg.seed = n;
        } else if (a == "--journal") {
            cfg.journal_path = need("--journal");
        } else if (a == "--truth") {
            cfg.truth_path = need("--truth");
        } else if (a == "--tx-save1") {
            cfg.tx_save_path[0] = need("--tx-save1");
        } else if (a == "--tx-save2") {
            cfg.tx_save_path[1] = need("--tx-save2");
        } else if (a == "--replay-iq") {
            cfg.replay.iq_path = need("--replay-iq");
        } else if (a == "--replay-frames") {
            cfg.replay.frames_path = need("--replay-frames");
        } else if (a == "--rx-pos") {
            const char* s = need("--rx-pos");
            double lat = 0, lon = 0;
            char tail = 0;
            if (std::sscanf(s, "%lf,%lf%c", &lat, &lon, &tail) != 2 || !(std::fabs(lat) <= 85.0) ||
                !(std::fabs(lon) <= 180.0))
                return usage_error("--rx-pos wants LAT,LON in degrees, |LAT| <= 85");
            cfg.scene.rx_lat_deg = lat;
            cfg.scene.rx_lon_deg = lon;
        } else if (a == "--aircraft") {
            if (!parse_u64(need("--aircraft"), n) || n > 1000)
                return usage_error("--aircraft wants 0..1000");
            traffic.count = static_cast<unsigned>(n);
            cfg.aircraft.clear();
        } else if (a == "--dense") {
            traffic.count = 200;
            cfg.aircraft.clear();
        } else if (a == "--range") {
            if (!parse_double(need("--range"), 5.0, 250.0, traffic.range_nm))
                return usage_error("--range wants 5..250 nautical miles");
        } else if (a == "--replies") {
            if (!parse_double(need("--replies"), 0.0, 50.0, cfg.scene.schedule.reply_rate_hz))
                return usage_error("--replies wants 0..50 per second");
        } else if (a == "--noise-dbfs") {
            if (!parse_double(need("--noise-dbfs"), -120.0, -10.0, cfg.scene.noise_dbfs))
                return usage_error("--noise-dbfs wants -120..-10");
        } else if (a == "--no-scene") {
            cfg.scene_enabled = false;
        } else if (a == "--list-aircraft") {
            list_aircraft = true;
        } else if (a == "--missing-phy") {
            cfg.faults.missing_phy = true;
        } else if (a == "--refuse-writes" || a.rfind("--refuse-writes=", 0) == 0) {
            cfg.faults.refuse_attr_writes = true;
            if (a.size() > 16) {
                std::string list = a.substr(16);
                size_t p = 0;
                while (p <= list.size()) {
                    size_t q = list.find(',', p);
                    if (q == std::string::npos)
                        q = list.size();
                    if (q > p)
                        cfg.faults.refuse_attrs.push_back(list.substr(p, q - p));
                    p = q + 1;
                }
            }
        } else if (a == "--drop-every") {
            if (!parse_u64(need("--drop-every"), n) || n > 0xFFFFFFFFu)
                return usage_error("bad --drop-every");
            cfg.faults.drop_every = static_cast<uint32_t>(n);
        } else if (a == "--garbage") {
            if (!parse_pair(need("--garbage"), cfg.faults.garbage_every, cfg.faults.garbage_bytes) ||
                cfg.faults.garbage_bytes > 65536)
                return usage_error("--garbage wants N:BYTES with BYTES up to 65536");
        } else if (a == "--disconnect-after") {
            if (!parse_u64(need("--disconnect-after"), n))
                return usage_error("bad --disconnect-after");
            cfg.faults.disconnect_after_bytes = n;
        } else if (a == "--cut-frame-after") {
            if (!parse_u64(need("--cut-frame-after"), n) || n > 0xFFFFFFFFu)
                return usage_error("bad --cut-frame-after");
            cfg.faults.cut_frame_after = static_cast<uint32_t>(n);
        } else if (a == "--stall") {
            if (!parse_pair(need("--stall"), cfg.faults.stall_every, cfg.faults.stall_ms))
                return usage_error("--stall wants N:MS");
        } else {
            return usage_error("unknown option " + a);
        }
    }

    if (traffic.count > 0) {
        traffic.rx_lat_deg = cfg.scene.rx_lat_deg;
        traffic.rx_lon_deg = cfg.scene.rx_lon_deg;
        traffic.seed = cfg.seed;
        cfg.aircraft = vardo::scene::make_traffic(traffic);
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
    if (!gps_given)
        cfg.gps_report = vardo::sim::gps_report_for(cfg.scene.rx_lat_deg, cfg.scene.rx_lon_deg, 12.0);
    if (list_aircraft) {
        std::printf("# receiver %.4f %.4f, GPS report %s\n", cfg.scene.rx_lat_deg, cfg.scene.rx_lon_deg,
                    cfg.gps_report.c_str());
        std::printf("# icao   callsign  lat       lon       alt_ft  track  speed_kt  vrate_fpm  squawk  "
                    "range_nm  level_dbfs  carrier_hz\n");
        for (const auto& ac : cfg.aircraft)
            std::printf(
                "%06X  %-8s  %8.4f  %8.4f  %6.0f  %5.0f  %8.0f  %9.0f  %04o    %8.1f  %10.1f  %10.0f\n",
                ac.icao, ac.callsign.c_str(), ac.lat_deg, ac.lon_deg, ac.altitude_ft, ac.track_deg,
                ac.ground_speed_kt, ac.vertical_rate_fpm, ac.squawk,
                vardo::scene::distance_nm(cfg.scene.rx_lat_deg, cfg.scene.rx_lon_deg, ac.lat_deg, ac.lon_deg),
                ac.level_dbfs, ac.carrier_offset_hz);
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

    vardo::sim::Simulator sim(cfg);
    std::string err;
    if (!sim.start(&err)) {
        std::fprintf(stderr, "vardo-sim: %s\n", err.c_str());
        return 1;
    }
    std::printf("vardo-sim: listening on %s\n", sim.uri().c_str());
    std::fflush(stdout);

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int sig = 0;
    for (;;) {
        struct timespec wait = {0, 200000000};
        if (duration > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            double left = duration - ((now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9);
            if (left <= 0)
                break;
            if (left < 0.2)
                wait.tv_nsec = static_cast<long>(left * 1e9);
        }
        int r = sigtimedwait(&set, nullptr, &wait);
        if (r == SIGINT || r == SIGTERM) {
            sig = r;
            break;
        }
    }
    sim.stop();
    vardo::sim::RxStats r0 = sim.rx_stats(0), r1 = sim.rx_stats(1);
    // Frames skipped (the drop fault, or a client more than 0.5 s behind
    // the stream, as the DMA core overflows) are counted, not hidden.
    std::printf("vardo-sim: stopped%s; %llu connections, rx0 %llu frames (%llu dropped), "
                "rx1 %llu frames (%llu dropped), %llu messages in tuned channels\n",
                sig ? " by signal" : " at end of duration",
                static_cast<unsigned long long>(sim.connections()),
                static_cast<unsigned long long>(r0.frames), static_cast<unsigned long long>(r0.dropped),
                static_cast<unsigned long long>(r1.frames), static_cast<unsigned long long>(r1.dropped),
                static_cast<unsigned long long>(sim.truth_count()));
    return 0;
}
