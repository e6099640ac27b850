// The web page in a real browser: headless Chromium against vardo-adsb,
// which reads the in-process board simulator (12 aircraft of generated
// traffic, GPS on) through the service of vardo.so it loads.
//
// The browser runs with the network cut: host names resolve to nothing but
// 127.0.0.1, and every request to another address goes to the proxy, a
// trap listener of this test that answers nothing and records what was
// asked. The page, opened with ?selftest, clicks a
// table row and a marker after a few refreshes and writes what it shows
// into the DOM, which Chromium dumps.
//
// Checked: no console message, no script error; one marker per aircraft
// with a position, each where the scene had that aircraft (projected as
// the map projects, within 2 pixels); the table lists the scene's aircraft;
// a row click selects the marker and a marker click the row, both filling
// the details panel; every plot has data, the low band's spectrum too;
// every resource came from the program and no request left the machine.
// A screenshot of the page is kept as the test's artefact. And, without a
// browser: no file the page is served names an outside address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "traffic.h"
#include "vardo_sim/simulator.h"
#include "program_copy.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

using Json = std::unique_ptr<cJSON, void (*)(cJSON*)>;

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A listener that stands for the outside world: the browser's proxy.
class Trap {
public:
    Trap()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 16);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0) {
                    const int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        // The request line names what was asked for.
                        char buf[512];
                        pollfd q{c, POLLIN, 0};
                        ssize_t n = ::poll(&q, 1, 500) > 0 ? ::recv(c, buf, sizeof buf - 1, 0) : 0;
                        std::string line(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
                        line = line.substr(0, line.find('\r'));
                        {
                            std::lock_guard<std::mutex> lock(m_);
                            requests_.push_back(line);
                        }
                        ++connections_;
                        ::close(c);
                    }
                }
            }
        });
    }
    ~Trap()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    std::string requests()
    {
        std::lock_guard<std::mutex> lock(m_);
        std::string all;
        for (const auto& r : requests_)
            all += r + "\n";
        return all;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex m_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

std::string http_get(uint16_t port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t at = got.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : got.substr(at + 4);
}

// Chromium, headless, with the network cut; returns its exit status.
int chromium(const std::string& dir, uint16_t trap, const std::string& what, const std::string& url,
             const std::string& out, const std::string& err)
{
    std::string cmd = "timeout 120 /usr/bin/chromium --headless --disable-gpu --disable-quic --no-first-run "
                      "--disable-background-networking --disable-component-update --disable-sync "
                      "--disable-default-apps --disable-extensions --hide-scrollbars --window-size=1400,900 "
                      "--disable-client-side-phishing-detection --disable-domain-reliability --no-pings "
                      "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,MediaRouter,Translate,"
                      "AutofillServerCommunication,CertificateTransparencyComponentUpdater,SafeBrowsing "
                      "--user-data-dir=" +
        dir + " --proxy-server=http://127.0.0.1:" + std::to_string(trap) +
        " '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' --enable-logging=stderr --v=0 "
        "--virtual-time-budget=12000 " +
        what + " '" + url + "' > " + out + " 2> " + err;
    if (::geteuid() == 0)
        cmd += " --no-sandbox";
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string html_unescape(std::string s)
{
    const std::pair<const char*, const char*> kEntities[] = {
        {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& e : kEntities) {
        for (size_t at = s.find(e.first); at != std::string::npos; at = s.find(e.first, at + 1))
            s.replace(at, std::strlen(e.first), e.second);
    }
    return s;
}

// Web Mercator as the map draws it: world pixels at a zoom level.
void project(double lat, double lon, int zoom, double* x, double* y)
{
    const double scale = 256.0 * std::pow(2.0, zoom);
    const double s = std::sin(lat * kPi / 180.0);
    *x = scale * (lon + 180.0) / 360.0;
    *y = scale * (0.5 - 0.25 * std::log((1 + s) / (1 - s)) / kPi);
}

const cJSON* item(const cJSON* o, const char* k)
{
    const cJSON* v = cJSON_GetObjectItem(o, k);
    EXPECT_NE(v, nullptr) << k;
    static cJSON none{};
    return v ? v : &none;
}

}  // namespace

TEST(VardoAdsbWeb, PageInHeadlessChromium)
{
    vardo::scene::TrafficConfig traffic;
    traffic.count = 12;
    vardo::sim::Config cfg;
    cfg.aircraft = vardo::scene::make_traffic(traffic);
    cfg.gps_report = vardo::sim::gps_report_for(cfg.scene.rx_lat_deg, cfg.scene.rx_lon_deg, 12.0);
    vardo::sim::Simulator sim(cfg);
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;

    char tmpl[] = "/tmp/vardo_adsb_web_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string exe = vardo::test::copy_program(VARDO_ADSB_EXE, dir, sim.uri(), true);
    ASSERT_FALSE(exe.empty()) << dir;

    // The program in its directory, its output collected by a thread. It
    // is stopped by its process id; --duration bounds it should this test
    // end early.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string cmd = "cd " + dir + " && exec " + exe + " --duration 60 --http-port 0 --web-dir " +
        VARDO_WEB_DIR + " --beast-port off --sbs-port off 2>&1";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::mutex m;
    std::string output;
    std::thread collector([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> lock(m);
            output.append(buf, static_cast<size_t>(n));
        }
        ::close(pipe_fds[0]);
    });
    int port = -1;
    for (int i = 0; i < 100 && port < 0; ++i) {
        {
            std::lock_guard<std::mutex> lock(m);
            const size_t at = output.find("web page on http://127.0.0.1:");
            if (at != std::string::npos)
                port = std::atoi(output.c_str() + at + 29);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int status = -1;
    auto finish = [&] {
        // The program stops at once on SIGTERM, closing the board first.
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
        collector.join();
        sim.stop();
    };
    if (port <= 0) {
        finish();
        FAIL() << output;
    }
    // Wait until the table has the scene's aircraft with positions and the
    // rate plot has a first 10 s step.
    for (int i = 0; i < 300; ++i) {
        Json doc(cJSON_Parse(http_get(static_cast<uint16_t>(port), "/data/aircraft.json").c_str()),
                 cJSON_Delete);
        Json plots(cJSON_Parse(http_get(static_cast<uint16_t>(port), "/data/plots.json").c_str()),
                   cJSON_Delete);
        int placed = 0;
        if (doc) {
            const cJSON* list = cJSON_GetObjectItem(doc.get(), "aircraft");
            for (int k = 0; k < cJSON_GetArraySize(list); ++k)
                placed += cJSON_GetObjectItem(cJSON_GetArrayItem(list, k), "lat") != nullptr;
        }
        const cJSON* rate =
            plots ? cJSON_GetObjectItem(cJSON_GetObjectItem(plots.get(), "rate"), "values") : nullptr;
        if (placed >= 11 && cJSON_GetArraySize(rate) >= 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The low band: the simulator's carriers, through the service's FFT of
    // receive channel 1, its IQ callback and the program's spectrum, each
    // at its frequency (one bin of the document is 60 kHz) and level.
    Json spectrum(cJSON_Parse(http_get(static_cast<uint16_t>(port), "/data/spectrum.json").c_str()),
                  cJSON_Delete);
    ASSERT_TRUE(spectrum);
    {
        const double start = item(spectrum.get(), "start_hz")->valuedouble;
        const double step = item(spectrum.get(), "step_hz")->valuedouble;
        const cJSON* db = item(spectrum.get(), "db");
        ASSERT_GT(cJSON_GetArraySize(db), 400);
        EXPECT_LE(start, 0.0);
        EXPECT_GE(start + step * cJSON_GetArraySize(db), 29.9e6);
        for (const auto& c : cfg.low_band_carriers) {
            SCOPED_TRACE(c.freq_hz);
            const int k = static_cast<int>(std::lround((c.freq_hz - start) / step));
            double peak = -200;
            for (int j = std::max(0, k - 1); j <= std::min(cJSON_GetArraySize(db) - 1, k + 1); ++j)
                peak = std::max(peak, cJSON_GetArrayItem(db, j)->valuedouble);
            EXPECT_NEAR(peak, c.level_db, 1.0);
        }
    }

    Trap trap;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const int dumped = chromium(dir + "/profile1", trap.port(), "--dump-dom", url + "?selftest",
                                dir + "/dom.html", dir + "/console1.txt");
    const int shot =
        chromium(dir + "/profile2", trap.port(), "--screenshot=" VARDO_ARTEFACT_DIR "/vardo_adsb_web.png",
                 url, dir + "/shot.txt", dir + "/console2.txt");
    finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    ASSERT_EQ(dumped, 0) << read_file(dir + "/console1.txt");
    EXPECT_EQ(shot, 0) << read_file(dir + "/console2.txt");

    // The browser's console: nothing the page wrote, no error it raised.
    for (const std::string& log : {read_file(dir + "/console1.txt"), read_file(dir + "/console2.txt")}) {
        std::istringstream lines(log);
        std::string line;
        while (std::getline(lines, line))
            EXPECT_EQ(line.find(":CONSOLE"), std::string::npos) << line;
    }
    // Nothing can leave: every proxied request ends at the trap. What it
    // caught must be the browser's own services (account, component
    // update, time), which it asks whatever page it shows, or a
    // connection opened ahead of need with nothing sent; nothing of the
    // page's.
    {
        std::istringstream caught(trap.requests());
        std::string line;
        auto browser_own = [](const std::string& l) {
            for (const char* how : {"CONNECT ", "GET http://", "POST http://"})
                for (const char* host :
                     {"accounts.google.com", "update.googleapis.com", "clients2.google.com"}) {
                    const std::string p = std::string(how) + host;
                    if (l.compare(0, p.size(), p) == 0 && l.size() > p.size() &&
                        (l[p.size()] == ':' || l[p.size()] == '/'))
                        return true;
                }
            return false;
        };
        while (std::getline(caught, line))
            EXPECT_TRUE(line.empty() || browser_own(line)) << "a request of the page went out: " << line;
    }

    const std::string dom = read_file(dir + "/dom.html");
    const size_t open = dom.find("<pre id=\"selftest\"");
    ASSERT_NE(open, std::string::npos) << dom.substr(0, 2000);
    const size_t body = dom.find('>', open) + 1;
    const std::string text = html_unescape(dom.substr(body, dom.find("</pre>", body) - body));
    Json report(cJSON_Parse(text.c_str()), cJSON_Delete);
    ASSERT_TRUE(report) << "the page did not finish its self-test: " << text << "\n" << output;
    const cJSON* r = report.get();
    EXPECT_EQ(cJSON_GetArraySize(item(r, "problems")), 0) << text;

    // Markers: one per aircraft with a position, each where the scene had
    // that aircraft when its last position was received.
    std::map<uint32_t, const vardo::scene::Aircraft*> scene;
    for (const auto& a : cfg.aircraft)
        scene[a.icao] = &a;
    const double epoch = sim.scene_epoch_ns() * 1e-9;
    const double now = item(r, "now")->valuedouble;
    const int zoom = item(r, "zoom")->valueint;
    const double ox = cJSON_GetArrayItem(item(r, "origin"), 0)->valuedouble;
    const double oy = cJSON_GetArrayItem(item(r, "origin"), 1)->valuedouble;
    const cJSON* markers = item(r, "markers");
    std::set<std::string> marked;
    for (int i = 0; i < cJSON_GetArraySize(markers); ++i) {
        const cJSON* mk = cJSON_GetArrayItem(markers, i);
        const std::string hex = item(mk, "hex")->valuestring;
        SCOPED_TRACE(hex);
        EXPECT_TRUE(marked.insert(hex).second) << "one marker per aircraft";
        auto it = scene.find(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
        ASSERT_NE(it, scene.end()) << "an aircraft the scene does not have";
        const auto& ac = *it->second;
        const double t = now - item(mk, "seen_pos")->valuedouble - epoch;
        const double d_nm = ac.ground_speed_kt * t / 3600.0;
        const double tr = ac.track_deg * kPi / 180.0;
        const double lat = ac.lat_deg + d_nm * std::cos(tr) / 60.0;
        const double lon = ac.lon_deg + d_nm * std::sin(tr) / (60.0 * std::cos(ac.lat_deg * kPi / 180.0));
        double x, y;
        project(lat, lon, zoom, &x, &y);
        EXPECT_NEAR(item(mk, "x")->valuedouble, x - ox, 2.0);
        EXPECT_NEAR(item(mk, "y")->valuedouble, y - oy, 2.0);
    }
    EXPECT_GE(marked.size(), 11u) << text;

    // The table: the scene's aircraft, every one with a marker listed.
    std::set<std::string> rows;
    for (int i = 0; i < cJSON_GetArraySize(item(r, "rows")); ++i)
        rows.insert(cJSON_GetArrayItem(item(r, "rows"), i)->valuestring);
    for (const std::string& h : marked)
        EXPECT_EQ(rows.count(h), 1u) << h;
    for (const std::string& h : rows)
        EXPECT_EQ(scene.count(static_cast<uint32_t>(std::stoul(h, nullptr, 16))), 1u) << h;

    // Clicks: row to marker, marker to row, and the details of each.
    const cJSON* rc = item(r, "row_click");
    const cJSON* mc = item(r, "marker_click");
    const std::string first = item(cJSON_GetArrayItem(markers, 0), "hex")->valuestring;
    const std::string second = item(cJSON_GetArrayItem(markers, 1), "hex")->valuestring;
    EXPECT_EQ(std::string(item(rc, "selected")->valuestring ? item(rc, "selected")->valuestring : ""), first);
    EXPECT_TRUE(cJSON_IsTrue(item(rc, "marker_selected")));
    EXPECT_GE(item(rc, "details")->valueint, 8);
    EXPECT_EQ(std::string(item(mc, "selected")->valuestring ? item(mc, "selected")->valuestring : ""),
              second);
    EXPECT_EQ(std::string(item(mc, "row")->valuestring ? item(mc, "row")->valuestring : ""), second);
    EXPECT_GE(item(mc, "details")->valueint, 8);

    // Plots with data: the rate over time, the signal levels of every
    // message, the coverage of several sectors, the low band.
    const cJSON* plots = item(r, "plots");
    EXPECT_GE(item(plots, "rate")->valueint, 1);
    EXPECT_GT(item(plots, "signal")->valueint, 100);
    EXPECT_GE(item(plots, "coverage")->valueint, 5);
    EXPECT_GT(item(plots, "spectrum")->valueint, 100) << "bins of the 0-30 MHz spectrum";
    EXPECT_GE(item(plots, "waterfall")->valueint, 1);

    // Every resource the page loaded came from the program.
    const cJSON* res = item(r, "resources");
    EXPECT_GT(cJSON_GetArraySize(res), 8);
    for (int i = 0; i < cJSON_GetArraySize(res); ++i)
        EXPECT_EQ(std::string(cJSON_GetArrayItem(res, i)->valuestring).compare(0, url.size(), url), 0)
            << cJSON_GetArrayItem(res, i)->valuestring;

    struct stat st;
    ASSERT_EQ(::stat(VARDO_ARTEFACT_DIR "/vardo_adsb_web.png", &st), 0);
    EXPECT_GT(st.st_size, 20000) << "a screenshot with a map in it";
    std::system(("rm -rf " + dir).c_str());
}

// No file of the page names an outside address: the page's own files name
// none at all; of Leaflet's, the two files the page loads name only the
// SVG namespace (an identifier, never fetched) and the project's site in
// the attribution control, which the page does not show.
TEST(VardoAdsbWeb, NoServedFileNamesAnOutsideAddress)
{
    // Every "scheme://..." in a file: the scheme a letter and then
    // letters, digits, '+', '-', '.'; the rest up to a blank, quote,
    // bracket or parenthesis.
    auto urls = [&](const std::string& path) {
        std::vector<std::string> found;
        const std::string text = read_file(path);
        auto scheme_char = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        };
        for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
            size_t b = at;
            while (b > 0 && scheme_char(text[b - 1]))
                --b;
            while (b < at && !std::isalpha(static_cast<unsigned char>(text[b])))
                ++b;
            if (b == at)
                continue;
            size_t e = at + 3;
            while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e])) &&
                   std::strchr("\"'()<>", text[e]) == nullptr)
                ++e;
            found.push_back(text.substr(b, e - b));
        }
        return found;
    };
    DIR* d = ::opendir(VARDO_WEB_DIR);
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ++files;
        for (const std::string& u : urls(std::string(VARDO_WEB_DIR) + "/" + e->d_name))
            ADD_FAILURE() << e->d_name << " names " << u;
    }
    ::closedir(d);
    EXPECT_GE(files, 7);
    const std::string index = read_file(std::string(VARDO_WEB_DIR) + "/index.html");
    EXPECT_NE(index.find("leaflet/leaflet.min.js"), std::string::npos);
    EXPECT_NE(index.find("leaflet/leaflet.css"), std::string::npos);
    EXPECT_NE(read_file(std::string(VARDO_WEB_DIR) + "/map.js").find("attributionControl: false"),
              std::string::npos);
    const std::set<std::string> allowed = {"http://www.w3.org/2000/svg", "https://leafletjs.com"};
    for (const char* f : {"leaflet.min.js", "leaflet.css"})
        for (const std::string& u : urls(std::string(VARDO_LEAFLET_DIR) + "/" + f))
            EXPECT_EQ(allowed.count(u), 1u) << f << " names " << u;
}
