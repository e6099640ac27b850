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
// receivers' positions came from their GPS packets; the learnt clock
// offsets match the simulator's clocks; the first vardo-adsb shows the
// multilaterated aircraft as "type": "mlat". A second run adds a sixth
// receiver that reports a wrong position and makes one receiver's clock
// jump: outvoted or left out, and no wild position.
#include <gtest/gtest.h>

#include <fcntl.h>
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
#include "program_copy.h"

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
    // Everything the child needs is prepared before fork(): the simulator's
    // threads run on, so between fork and exec only async-signal-safe calls.
    Child c;
    c.log = log;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    c.pid = ::fork();
    if (c.pid == 0) {
        if (::chdir(dir.c_str()) != 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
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

// Five receivers over 100 km around 52 N 5 E.
std::vector<vardo::sim::ReceiverSite> five_sites()
{
    return {{52.00, 5.00, 30, 40},
            {52.45, 4.95, 10, -70},
            {52.05, 5.73, 15, 90},
            {51.55, 5.05, 5, -20},
            {51.95, 4.27, 20, 60}};
}

// One run: the simulated network, a vardo-adsb per receiver, vardo-mlat
// for mlat_seconds, its aircraft.json sampled every second.
class NetworkRun {
public:
    static constexpr double kAdsbSeconds = 42, kMlatSeconds = 32;

    explicit NetworkRun(std::vector<vardo::sim::ReceiverSite> sites) : net_(config(std::move(sites))) { }

    // Starts the simulator and the receivers (fatal failures end the test).
    void start_receivers();
    // Runs vardo-mlat on every receiver's feed, sampling as it goes, then
    // waits for every program.
    void run_mlat();

    vardo::sim::Network net_;
    std::string top_;
    std::vector<Child> receivers_;
    std::vector<std::string> feeds_;
    int results_port_ = -1;
    std::map<uint32_t, bool> adsb_;
    std::vector<double> errors_, adsb_errors_;  // horizontal, m
    std::map<uint32_t, double> first_seen_;     // s after vardo-mlat started
    double seen_pos_max_ = 0, mlat_cpu_ = 0;
    uint64_t end_ns_ = 0;  // when vardo-mlat stopped
    std::string mlog_;
    JsonPtr rx0_{nullptr, cJSON_Delete};

    size_t placed(size_t* without) const
    {
        size_t n = 0;
        *without = 0;
        for (const auto& kv : adsb_) {
            if (!kv.second) {
                ++*without;
                n += first_seen_.count(kv.first) ? 1 : 0;
            }
        }
        return n;
    }
    // The summary line of receiver i.
    std::string summary_of(size_t i) const
    {
        const size_t at = mlog_.find("receiver " + feeds_[i] + ": ");
        return at == std::string::npos ? std::string() : mlog_.substr(at, mlog_.find('\n', at) - at);
    }

private:
    static vardo::sim::NetworkConfig config(std::vector<vardo::sim::ReceiverSite> sites)
    {
        // 30 aircraft within 40 NM of the centre, 10 of them without ADS-B
        // replying twice a second; 20 ns of jitter, 10 ns of wander.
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
        nc.receivers = std::move(sites);
        nc.clock_jitter_ns = 20;
        nc.clock_wander_ns = 10;
        return nc;
    }
    void sample(const std::string& mdir, double elapsed);
};

void NetworkRun::start_receivers()
{
    std::string err;
    ASSERT_TRUE(net_.start(&err)) << err;
    for (const auto& a : net_.aircraft())
        adsb_[a.icao] = a.adsb;
    char tmpl[] = "/tmp/vardo_mlat_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    // A copy of vardo-adsb per directory: the service reads
    // vardoconfig.json beside its executable; vardo.so is found through
    // the program's RUNPATH.
    for (size_t i = 0; i < net_.size(); ++i) {
        const std::string dir = top_ + "/rx" + std::to_string(i);
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        const std::string exe = vardo::test::copy_program(VARDO_ADSB_EXE, dir, net_.receiver(i).uri(), true);
        ASSERT_FALSE(exe.empty()) << dir;
        std::vector<std::string> args = {exe,
                                         "--duration",
                                         std::to_string(kAdsbSeconds),
                                         "--beast-port",
                                         "0",
                                         "--sbs-port",
                                         "off",
                                         "--http-port",
                                         "off"};
        if (i == 0)
            args.insert(args.end(), {"--results-port", "0", "--json-dir", dir});
        receivers_.push_back(spawn(dir, args, dir + "/log"));
    }
    for (size_t i = 0; i < receivers_.size(); ++i) {
        const int port = port_in_log(receivers_[i].log, "Beast output on 127.0.0.1:");
        ASSERT_GT(port, 0) << slurp(receivers_[i].log);
        feeds_.push_back("127.0.0.1:" + std::to_string(port));
    }
    results_port_ = port_in_log(receivers_[0].log, "results input on 127.0.0.1:");
    ASSERT_GT(results_port_, 0) << slurp(receivers_[0].log);
}

// Every position of vardo-mlat's aircraft.json against the truth at the
// instant it is for.
void NetworkRun::sample(const std::string& mdir, double elapsed)
{
    JsonPtr doc = parse(slurp(mdir + "/aircraft.json"));
    if (!doc)
        return;
    const double now = number(doc.get(), "now");
    const cJSON* a = nullptr;
    cJSON_ArrayForEach(a, cJSON_GetObjectItem(doc.get(), "aircraft"))
    {
        const uint32_t icao =
            static_cast<uint32_t>(std::strtoul(cJSON_GetObjectItem(a, "hex")->valuestring, nullptr, 16));
        const double seen_pos = number(a, "seen_pos");
        if (!adsb_.count(icao) || !(seen_pos < 5.0))
            continue;
        seen_pos_max_ = std::max(seen_pos_max_, seen_pos);
        vardo::scene::AircraftState s;
        const uint64_t when = static_cast<uint64_t>(std::llround((now - seen_pos) * 1e9));
        ASSERT_TRUE(net_.aircraft_state(icao, when, &s));
        const double e = distance_m(number(a, "lat"), number(a, "lon"), s.lat_deg, s.lon_deg);
        (adsb_[icao] ? adsb_errors_ : errors_).push_back(e);
        first_seen_.emplace(icao, elapsed);
        EXPECT_STREQ(cJSON_GetObjectItem(a, "type")->valuestring, "mlat");
    }
}

void NetworkRun::run_mlat()
{
    const std::string mdir = top_ + "/mlat";
    ASSERT_EQ(::mkdir(mdir.c_str(), 0755), 0);
    std::vector<std::string> margs = {VARDO_MLAT_EXE,
                                      "--duration",
                                      std::to_string(kMlatSeconds),
                                      "--json-dir",
                                      mdir,
                                      "--results-to",
                                      "127.0.0.1:" + std::to_string(results_port_)};
    margs.insert(margs.end(), feeds_.begin(), feeds_.end());
    Child mlat = spawn(mdir, margs, mdir + "/log");
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > kMlatSeconds - 1)
            break;
        sample(mdir, elapsed);
    }
    EXPECT_EQ(wait_exit(mlat), 0) << slurp(mdir + "/log");
    // vardo-mlat reports its offsets as of its last message: about now.
    end_ns_ = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    // vardo-mlat is the only child waited for so far: its CPU time.
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    mlat_cpu_ = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    // The first receiver's own aircraft.json while it still runs.
    rx0_ = parse(slurp(top_ + "/rx0/aircraft.json"));
    for (Child& c : receivers_)
        EXPECT_EQ(wait_exit(c), 0) << slurp(c.log);
    net_.stop();
    mlog_ = slurp(mdir + "/log");
    std::sort(errors_.begin(), errors_.end());
    std::sort(adsb_errors_.begin(), adsb_errors_.end());
}

}  // namespace

TEST(VardoMlatEndToEnd, NetworkPlacesAircraftWithoutAdsb)
{
    NetworkRun run(five_sites());
    ASSERT_NO_FATAL_FAILURE(run.start_receivers());
    ASSERT_NO_FATAL_FAILURE(run.run_mlat());
    const std::string& mlog = run.mlog_;

    // Every receiver's position came from its GPS packets.
    for (size_t i = 0; i < run.net_.size(); ++i)
        EXPECT_NE(mlog.find("receiver " + run.feeds_[i] + " at"), std::string::npos) << mlog;

    // Clock offsets learnt from the ADS-B aircraft against the simulator's
    // clock truth (offset + wander), relative to the receiver vardo-mlat
    // took as its time base.
    int root = -1;
    std::vector<double> estimated(run.net_.size(), NAN);
    for (size_t i = 0; i < run.net_.size(); ++i) {
        const std::string line = run.summary_of(i);
        const size_t clock = line.find("clock ");
        ASSERT_NE(clock, std::string::npos) << mlog;
        estimated[i] = std::atof(line.c_str() + clock + 6);
        const size_t from = line.find("from receiver ", clock);
        ASSERT_NE(from, std::string::npos) << line;
        const std::string base = line.substr(from + 14, line.find(';', from) - from - 14);
        for (size_t k = 0; k < run.net_.size(); ++k)
            if (run.feeds_[k] == base)
                root = static_cast<int>(k);
    }
    ASSERT_GE(root, 0) << mlog;
    for (size_t i = 0; i < run.net_.size(); ++i) {
        const double truth = run.net_.clock_error_ns(i, run.end_ns_) -
            run.net_.clock_error_ns(static_cast<size_t>(root), run.end_ns_);
        std::printf("receiver %zu: clock %+.0f ns against receiver %d, simulator's truth %+.1f ns\n", i,
                    estimated[i], root, truth);
        // Measured: within 5 ns (20 ns of jitter per stamp, averaged over
        // thousands of references).
        EXPECT_NEAR(estimated[i], truth, 15.0) << "receiver " << i;
    }

    size_t without = 0;
    const size_t placed = run.placed(&without);
    const std::vector<double>& e = run.errors_;
    ASSERT_GT(e.size(), 50u) << mlog;
    const double median = e[e.size() / 2], p95 = e[e.size() * 95 / 100];
    std::printf(
        "vardo-mlat end to end: %zu of %zu aircraft without ADS-B placed; %zu samples, horizontal "
        "error median %.1f m, 95th percentile %.1f m, worst %.1f m; ADS-B aircraft: %zu samples, "
        "median %.1f m; largest seen_pos %.3f s; vardo-mlat CPU %.2f s in %.0f s (%.1f %% of a core)\n",
        placed, without, e.size(), median, p95, e.back(), run.adsb_errors_.size(),
        run.adsb_errors_.empty() ? NAN : run.adsb_errors_[run.adsb_errors_.size() / 2], run.seen_pos_max_,
        run.mlat_cpu_, NetworkRun::kMlatSeconds, 100.0 * run.mlat_cpu_ / NetworkRun::kMlatSeconds);
    std::printf("%s\n", mlog.c_str());
    EXPECT_GE(placed * 10, without * 9) << "90 % of the aircraft without ADS-B placed";
    EXPECT_LE(median, 10.0);
    EXPECT_LE(p95, 50.0);

    // The results came back to the first vardo-adsb as multilaterated
    // positions, and only for aircraft without ADS-B.
    ASSERT_TRUE(run.rx0_) << slurp(run.receivers_[0].log);
    size_t shown = 0;
    const cJSON* a = nullptr;
    cJSON_ArrayForEach(a, cJSON_GetObjectItem(run.rx0_.get(), "aircraft"))
    {
        const cJSON* type = cJSON_GetObjectItem(a, "type");
        if (!cJSON_IsString(type) || std::strcmp(type->valuestring, "mlat") != 0 ||
            !cJSON_GetObjectItem(a, "lat"))
            continue;
        const uint32_t icao =
            static_cast<uint32_t>(std::strtoul(cJSON_GetObjectItem(a, "hex")->valuestring, nullptr, 16));
        EXPECT_FALSE(run.adsb_[icao]) << "results go back only for aircraft without ADS-B";
        ++shown;
    }
    EXPECT_GE(shown * 10, without * 8) << slurp(run.receivers_[0].log);
}

// Six receivers, two of them bad: receiver 5 reports a position 3.3 km
// north of where it is, receiver 2's clock jumps by 1.5 us 15 s into the
// sky. The others outvote them: no wild position, the aircraft still
// placed, both counted in vardo-mlat's summary.
TEST(VardoMlatEndToEnd, BadReceiversAreOutvoted)
{
    std::vector<vardo::sim::ReceiverSite> sites = five_sites();
    sites.push_back({52.30, 5.35, 12, -10});
    sites[5].gps_report = vardo::sim::gps_report_for(52.33, 5.35, 12);
    sites[2].clock_step_ns = 1500;
    sites[2].clock_step_at_s = 15;
    NetworkRun run(sites);
    ASSERT_NO_FATAL_FAILURE(run.start_receivers());
    ASSERT_NO_FATAL_FAILURE(run.run_mlat());
    const std::string& mlog = run.mlog_;
    size_t without = 0;
    const size_t placed = run.placed(&without);
    const std::vector<double>& e = run.errors_;
    ASSERT_GT(e.size(), 50u) << mlog;
    std::printf("vardo-mlat with bad receivers: %zu of %zu aircraft without ADS-B placed; %zu samples, "
                "median %.1f m, 95th percentile %.1f m, worst %.1f m\n%s\n",
                placed, without, e.size(), e[e.size() / 2], e[e.size() * 95 / 100], e.back(), mlog.c_str());
    EXPECT_GE(placed * 10, without * 9);
    EXPECT_LE(e[e.size() / 2], 20.0);
    EXPECT_LE(e.back(), 1000.0) << "no wild position";
    // The receiver with the wrong position never joins the time base.
    EXPECT_NE(run.summary_of(5).find("clock not synchronised"), std::string::npos) << mlog;
    // The jump restarted clock pairs.
    const size_t sync = mlog.find("pair restarts");
    ASSERT_NE(sync, std::string::npos) << mlog;
    EXPECT_GT(std::atoi(mlog.c_str() + mlog.rfind(", ", sync) + 2), 0) << mlog;
}
