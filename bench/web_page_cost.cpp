// The web page's cost to the receiver: 200 aircraft in the table.
//
//  1. Rendering aircraft.json (done once a second by the receiver's
//     thread) and one request for it over loopback with keep-alive, the
//     time a page client waits: median and 99th percentile of 2,000.
//  2. Ten page clients, each doing what the page does in a browser every
//     second (aircraft.json, stats.json, spectrum.json; plots.json every
//     5 s; the static files once), against the feed publishing every
//     second, for --seconds S (default 20). The clients run in a child
//     process, so this process's CPU time (getrusage) is the receiver's
//     feed plus the server; the same run without clients is the baseline.
//     Printed: CPU per second of each, and the difference in % of one core.
//
//   build/bench/web_page_cost [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json_out.h"
#include "web_feed.h"
#include "web_traffic.h"

using namespace vardo::adsb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRxLat = 52.3, kRxLon = 4.76;

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

int connect_to(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One keep-alive GET; returns the body's length, or -1.
long get(int fd, const std::string& path, std::string& buf)
{
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return -1;
    buf.clear();
    size_t end;
    char tmp[65536];
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return -1;
        buf.append(tmp, static_cast<size_t>(n));
    }
    const size_t cl = buf.find("Content-Length: ");
    const size_t len = cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
    while (buf.size() < end + 4 + len) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0)
            return -1;
        buf.append(tmp, static_cast<size_t>(n));
    }
    return static_cast<long>(len);
}

struct Fixture {
    AircraftTable table;
    std::string web_dir;
    Fixture()
    {
        table.set_receiver(kRxLat, kRxLon);
        vardo::webtest::hear(table, vardo::webtest::known_aircraft(200, kRxLat, kRxLon), 1.7e9);
        char tmpl[] = "/tmp/vardo_web_bench_XXXXXX";
        web_dir = ::mkdtemp(tmpl);
        // Page-sized static files: what a browser loads once.
        for (const char* f : {"index.html", "app.js", "map.js", "table.js", "plots.js", "style.css"})
            std::ofstream(web_dir + "/" + f) << std::string(8000, 'x');
        std::ofstream(web_dir + "/basemap.geojson") << std::string(135000, 'x');
    }
    ~Fixture() { std::system(("rm -rf " + web_dir).c_str()); }
};

void request_latency(Fixture& fx)
{
    const int kRender = 2000;
    auto t0 = Clock::now();
    size_t bytes = 0;
    for (int i = 0; i < kRender; ++i)
        bytes += aircraft_json(fx.table, 1.7e9 + 2, 1000).size();
    const double render_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kRender;

    WebFeed::Options o;
    o.port = 0;
    o.web_dir = fx.web_dir;
    WebFeed feed(o);
    std::string err;
    if (!feed.start(&err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::exit(1);
    }
    ReceiverStats::Totals totals;
    totals.messages = 800;
    feed.tick(fx.table, totals, 1.7e9 + 2, WebFeed::Status());
    // The server closes a keep-alive connection after 100 requests, as a
    // browser's is closed now and then: a new one is part of the cost.
    int fd = connect_to(feed.port());
    std::string buf;
    std::vector<double> us;
    long len = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto a = Clock::now();
        while ((len = get(fd, "/data/aircraft.json", buf)) < 0) {
            ::close(fd);
            fd = connect_to(feed.port());
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    ::close(fd);
    std::sort(us.begin(), us.end());
    std::printf("aircraft.json at 200 aircraft: %zu bytes\n", bytes / kRender);
    std::printf("  rendering (receiver thread, once a second): %.1f us\n", render_us);
    std::printf("  one request over loopback, keep-alive (%ld bytes): median %.1f us, p99 %.1f us (target <= "
                "1000 us)\n",
                len, us[us.size() / 2], us[us.size() * 99 / 100]);
}

// The page's requests of one second, by n clients, for `seconds`.
void page_clients(uint16_t port, int n, int seconds)
{
    std::vector<std::thread> clients;
    for (int c = 0; c < n; ++c) {
        clients.emplace_back([=] {
            int fd = connect_to(port);
            std::string buf;
            auto fetch = [&](const char* path) {
                while (get(fd, path, buf) < 0) {
                    ::close(fd);
                    fd = connect_to(port);
                }
            };
            for (const char* f : {"/", "/app.js", "/map.js", "/table.js", "/plots.js", "/style.css",
                                  "/basemap.geojson", "/data/receiver.json", "/data/trails.json"})
                fetch(f);
            const auto start = Clock::now();
            for (int s = 0; s < seconds; ++s) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 * s + 37 * c));
                fetch("/data/aircraft.json");
                fetch("/data/stats.json");
                fetch("/data/spectrum.json");
                if (s % 5 == 0)
                    fetch("/data/plots.json");
            }
            ::close(fd);
        });
    }
    for (auto& t : clients)
        t.join();
}

// CPU seconds per second of this process: the feed publishing once a
// second for `seconds`, with `clients` page clients in a child process.
double feed_cpu(Fixture& fx, int clients, int seconds)
{
    // The clients' process is forked before the server's threads exist and
    // waits for the port on a pipe.
    int fds[2];
    if (::pipe(fds) != 0)
        std::exit(1);
    pid_t child = -1;
    if (clients > 0) {
        child = ::fork();
        if (child == 0) {
            ::close(fds[1]);
            uint16_t port = 0;
            if (::read(fds[0], &port, sizeof port) == sizeof port)
                page_clients(port, clients, seconds);
            ::_exit(0);
        }
    }
    ::close(fds[0]);
    WebFeed::Options o;
    o.port = 0;
    o.web_dir = fx.web_dir;
    WebFeed feed(o);
    std::string err;
    if (!feed.start(&err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::exit(1);
    }
    const uint16_t port = feed.port();
    ReceiverStats::Totals totals;
    const double c0 = cpu_seconds();
    const auto w0 = Clock::now();
    (void)!::write(fds[1], &port, sizeof port);
    ::close(fds[1]);
    std::vector<float> spectrum(1024, -60.0f);
    for (int s = 0; s < seconds; ++s) {
        std::this_thread::sleep_until(w0 + std::chrono::seconds(s));
        for (int k = 0; k < 10; ++k)
            feed.on_spectrum(spectrum);
        totals.messages += 800;
        feed.tick(fx.table, totals, 1.7e9 + s, WebFeed::Status());
    }
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    std::this_thread::sleep_until(w0 + std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const double cpu = cpu_seconds() - c0;
    return cpu / wall;
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 20;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::max(2, std::atoi(argv[i + 1]));
    Fixture fx;
    request_latency(fx);
    const double base = feed_cpu(fx, 0, seconds);
    const double with = feed_cpu(fx, 10, seconds);
    std::printf(
        "feed publishing once a second, %d s: %.3f%% of one core without clients, %.3f%% with 10 page "
        "clients\n",
        seconds, base * 100, with * 100);
    std::printf("  the 10 page clients add %.3f%% of one core (target <= 2%%)\n", (with - base) * 100);
    return 0;
}
