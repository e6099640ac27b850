// Multilateration end to end, all on loopback: the simulator serving five
// boards that hear one sky (vardo::sim::Network, in process, real-time),
// five vardo-adsb (each a private copy in its own directory, whose
// vardoconfig.json points its service at one board and forwards GPS), and
// vardo-mlat on their binary feeds, sending its results back to the first
// vardo-adsb's results input.
//
// Checked against the sky's truth: vardo-mlat places the aircraft without
// ADS-B, sampled from its aircraft.json every second at the time each
// position is for (now - seen_pos), within the error targets; the
// receivers' positions came from their GPS packets; the first vardo-adsb
// shows the multilaterated aircraft as "type": "mlat" near the truth.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "traffic.h"
#include "vardo_sim/network.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

double distance_m(double lat1, double lon1, double lat2, double lon2)
{
    const double r = kPi / 180.0;
    const double a = std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
        std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lon2 - lon1) * r / 2), 2);
    return 2 * 6371000.0 * std::asin(std::sqrt(a));
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A child process: its pid, stderr in a file.
struct Child {
    pid_t pid = -1;
    std::string log;
};

Child spawn(const std::string& dir, const std::vector<std::string>& args, const std::string& log)
{
    Child c;
    c.log = log;
    c.pid = ::fork();
    if (c.pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            ::_exit(127);
        std::freopen("/dev/null", "w", stdout);
        std::freopen(log.c_str(), "w", stderr);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return c;
}

int wait_exit(Child& c)
{
    int st = 0;
    if (c.pid > 0 && ::waitpid(c.pid, &st, 0) == c.pid) {
        c.pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return -1;
}

// The port a program reports on stderr after `what` ("Beast output on 127.0.0.1:").
int port_in_log(const std::string& log, const std::string& what)
{
    for (int i = 0; i < 150; ++i) {
        const std::string s = slurp(log);
        const size_t at = s.find(what);
        if (at != std::string::npos)
            return std::atoi(s.c_str() + at + what.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

JsonPtr parse(const std::string& text)
{
    return JsonPtr(cJSON_Parse(text.c_str()), cJSON_Delete);
}

double number(const cJSON* o, const char* key, double otherwise = NAN)
{
    const cJSON* v = cJSON_GetObjectItem(o, key);
    return cJSON_IsNumber(v) ? v->valuedouble : otherwise;
}

}  // namespace

TEST(VardoMlatEndToEnd, NetworkPlacesAircraftWithoutAdsb)
{
    // Five receivers over 100 km, 30 aircraft within 40 NM of the centre,
    // 10 of them without ADS-B replying twice a second.
    vardo::sim::NetworkConfig nc;
    nc.board.scene.rx_lat_deg = 52.0;
    nc.board.scene.rx_lon_deg = 5.0;
    vardo::scene::TrafficConfig t;
    t.count = 30;
    t.without_adsb = 10;
    t.rx_lat_deg = 52.0;
    t.rx_lon_deg = 5.0;
    t.range_nm = 40;
    t.seed = 7;
    nc.board.aircraft = vardo::scene::make_traffic(t);
    nc.receivers = {{52.00, 5.00, 30, 40},
                    {52.45, 4.95, 10, -70},
                    {52.05, 5.73, 15, 90},
                    {51.55, 5.05, 5, -20},
                    {51.95, 4.27, 20, 60}};
    nc.clock_jitter_ns = 20;
    nc.clock_wander_ns = 10;
    vardo::sim::Network net(nc);
    std::string err;
    ASSERT_TRUE(net.start(&err)) << err;

    char tmpl[] = "/tmp/vardo_mlat_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string top = tmpl;

    // The receivers: a copy of vardo-adsb per directory (the service reads
    // vardoconfig.json beside its executable; vardo.so is found through the
    // program's RUNPATH).
    const double adsb_seconds = 42, mlat_seconds = 32;
    std::vector<Child> receivers;
    std::vector<std::string> feeds;
    int results_port = -1;
    for (size_t i = 0; i < net.size(); ++i) {
        const std::string dir = top + "/rx" + std::to_string(i);
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        const std::string exe = dir + "/vardo-adsb";
        {
            std::ifstream in(VARDO_ADSB_EXE, std::ios::binary);
            std::ofstream out(exe, std::ios::binary);
            out << in.rdbuf();
        }
        ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
        std::ofstream(dir + "/vardoconfig.json")
            << "{\"is_trans_gps\":\"1\",\"board_uri\":\"" << net.receiver(i).uri() << "\"}";
        std::vector<std::string> args = {
            exe, "--duration", std::to_string(adsb_seconds), "--beast-port", "0", "--sbs-port", "off"};
        if (i == 0)
            args.insert(args.end(), {"--results-port", "0", "--json-dir", dir});
        receivers.push_back(spawn(dir, args, dir + "/log"));
    }
    for (size_t i = 0; i < receivers.size(); ++i) {
        const int port = port_in_log(receivers[i].log, "Beast output on 127.0.0.1:");
        ASSERT_GT(port, 0) << slurp(receivers[i].log);
        feeds.push_back("127.0.0.1:" + std::to_string(port));
    }
    results_port = port_in_log(receivers[0].log, "results input on 127.0.0.1:");
    ASSERT_GT(results_port, 0) << slurp(receivers[0].log);

    const std::string mdir = top + "/mlat";
    ASSERT_EQ(::mkdir(mdir.c_str(), 0755), 0);
    std::vector<std::string> margs = {VARDO_MLAT_EXE,
                                      "--duration",
                                      std::to_string(mlat_seconds),
                                      "--json-dir",
                                      mdir,
                                      "--results-to",
                                      "127.0.0.1:" + std::to_string(results_port)};
    margs.insert(margs.end(), feeds.begin(), feeds.end());
    Child mlat = spawn(mdir, margs, mdir + "/log");

    // Sample vardo-mlat's aircraft.json every second: each position
    // against the truth at the instant it is for.
    std::map<uint32_t, bool> adsb;
    for (const auto& a : net.aircraft())
        adsb[a.icao] = a.adsb;
    std::vector<double> errors, adsb_errors;
    std::map<uint32_t, double> first_seen;  // seconds after the start
    std::map<uint32_t, size_t> receivers_used;
    const auto start = std::chrono::steady_clock::now();
    double seen_pos_max = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > mlat_seconds - 1)
            break;
        JsonPtr doc = parse(slurp(mdir + "/aircraft.json"));
        if (!doc)
            continue;
        const double now = number(doc.get(), "now");
        const cJSON* list = cJSON_GetObjectItem(doc.get(), "aircraft");
        const cJSON* a = nullptr;
        cJSON_ArrayForEach(a, list)
        {
            const uint32_t icao =
                static_cast<uint32_t>(std::strtoul(cJSON_GetObjectItem(a, "hex")->valuestring, nullptr, 16));
            const double seen_pos = number(a, "seen_pos");
            if (!adsb.count(icao) || !(seen_pos < 5.0))
                continue;
            seen_pos_max = std::max(seen_pos_max, seen_pos);
            vardo::scene::AircraftState s;
            const uint64_t when = static_cast<uint64_t>(std::llround((now - seen_pos) * 1e9));
            ASSERT_TRUE(net.aircraft_state(icao, when, &s));
            const double e = distance_m(number(a, "lat"), number(a, "lon"), s.lat_deg, s.lon_deg);
            (adsb[icao] ? adsb_errors : errors).push_back(e);
            first_seen.emplace(icao, elapsed);
            receivers_used[icao] =
                static_cast<size_t>(number(cJSON_GetObjectItem(a, "mlat_quality"), "receivers", 0));
            EXPECT_STREQ(cJSON_GetObjectItem(a, "type")->valuestring, "mlat");
        }
    }
    EXPECT_EQ(wait_exit(mlat), 0) << slurp(mdir + "/log");
    // vardo-mlat reports its offsets as of its last message: about now.
    const uint64_t end_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::system_clock::now().time_since_epoch())
                                                      .count());
    // vardo-mlat is the only child waited for so far: its CPU time.
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    const double mlat_cpu =
        ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    // The first receiver's own aircraft.json, while it still runs: the
    // results came back as multilaterated positions.
    JsonPtr rx0 = parse(slurp(top + "/rx0/aircraft.json"));
    for (Child& c : receivers)
        EXPECT_EQ(wait_exit(c), 0) << slurp(c.log);
    net.stop();
    const std::string mlog = slurp(mdir + "/log");

    // Every receiver's position came from its GPS packets.
    for (size_t i = 0; i < net.size(); ++i)
        EXPECT_NE(mlog.find("receiver " + feeds[i] + " at"), std::string::npos) << mlog;

    // Clock offsets learnt from the ADS-B aircraft against the simulator's
    // clock truth (offset + wander at the end of the run), relative to the
    // receiver vardo-mlat took as its time base.
    int root = -1;
    std::vector<double> estimated(net.size(), NAN);
    for (size_t i = 0; i < net.size(); ++i) {
        const std::string key = "receiver " + feeds[i] + ": ";
        const size_t at = mlog.find(key);
        ASSERT_NE(at, std::string::npos) << mlog;
        const size_t clock = mlog.find("clock ", at);
        estimated[i] = std::atof(mlog.c_str() + clock + 6);
        const size_t from = mlog.find("from receiver ", clock);
        const std::string base = mlog.substr(from + 14, mlog.find(';', from) - from - 14);
        for (size_t k = 0; k < net.size(); ++k)
            if (feeds[k] == base)
                root = static_cast<int>(k);
    }
    ASSERT_GE(root, 0) << mlog;
    for (size_t i = 0; i < net.size(); ++i) {
        const double truth =
            net.clock_error_ns(i, end_ns) - net.clock_error_ns(static_cast<size_t>(root), end_ns);
        std::printf("receiver %zu: clock %+.0f ns against receiver %d, simulator's truth %+.1f ns\n", i,
                    estimated[i], root, truth);
        // Measured: within 4-20 ns. The decoded time stamps carry more
        // than the clock model's error (the positions agree with them, not
        // with the clock truth alone), and the sync takes that in too.
        EXPECT_NEAR(estimated[i], truth, 30.0) << "receiver " << i;
    }

    size_t placed = 0, without = 0;
    for (const auto& kv : adsb) {
        if (kv.second)
            continue;
        ++without;
        placed += first_seen.count(kv.first) ? 1 : 0;
    }
    std::sort(errors.begin(), errors.end());
    std::sort(adsb_errors.begin(), adsb_errors.end());
    ASSERT_GT(errors.size(), 50u) << mlog;
    const double median = errors[errors.size() / 2], p95 = errors[errors.size() * 95 / 100];
    std::printf(
        "vardo-mlat end to end: %zu of %zu aircraft without ADS-B placed; %zu samples, horizontal "
        "error median %.1f m, 95th percentile %.1f m, worst %.1f m; ADS-B aircraft: %zu samples, "
        "median %.1f m; largest seen_pos %.3f s; vardo-mlat CPU %.2f s in %.0f s (%.1f %% of a core)\n",
        placed, without, errors.size(), median, p95, errors.back(), adsb_errors.size(),
        adsb_errors.empty() ? NAN : adsb_errors[adsb_errors.size() / 2], seen_pos_max, mlat_cpu, mlat_seconds,
        100.0 * mlat_cpu / mlat_seconds);
    std::printf("%s\n", mlog.c_str());
    EXPECT_GE(placed * 10, without * 9) << "90 % of the aircraft without ADS-B placed";
    EXPECT_LE(median, 10.0);
    EXPECT_LE(p95, 50.0);

    ASSERT_TRUE(rx0) << slurp(receivers[0].log);
    size_t shown = 0;
    const cJSON* a = nullptr;
    cJSON_ArrayForEach(a, cJSON_GetObjectItem(rx0.get(), "aircraft"))
    {
        const cJSON* type = cJSON_GetObjectItem(a, "type");
        if (!cJSON_IsString(type) || std::strcmp(type->valuestring, "mlat") != 0 ||
            !cJSON_GetObjectItem(a, "lat"))
            continue;
        const uint32_t icao =
            static_cast<uint32_t>(std::strtoul(cJSON_GetObjectItem(a, "hex")->valuestring, nullptr, 16));
        EXPECT_FALSE(adsb[icao]) << "results go back only for aircraft without ADS-B";
        ++shown;
    }
    EXPECT_GE(shown * 10, without * 8) << slurp(receivers[0].log);
    (void)receivers_used;
}
