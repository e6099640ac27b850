// Soak host: loads vardo.so from its own directory (vardoconfig.json there
// points the service at a running vardo-sim) and runs it for a given time,
// printing every 10 s the process's resident memory, the record text
// received, the Mode S messages and the library's loss reports.
//
//   soak_host SECONDS [--no-read]
// --no-read: the host never calls adsb_read, so the service's output buffer
// grows by the record text rate; the line shows how fast.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host_support.h"

namespace {

long rss_kib()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: soak_host SECONDS [--no-read]\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const bool read = !(argc > 2 && std::strcmp(argv[2], "--no-read") == 0);
    rel::Library lib;
    if (!lib.loaded())
        return 1;
    const auto t0 = rel::Clock::now();
    auto next = t0 + std::chrono::seconds(10);
    unsigned long long bytes = 0, modes = 0, unknown = 0, lost_reports = 0, overflows = 0;
    long rss_first = -1, rss_max = 0;
    std::printf("%8s %10s %14s %12s %10s %8s %9s\n", "t_s", "rss_kib", "record_bytes", "mode_s", "mode_s/s",
                "lost_rep", "overflow");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (read) {
            const std::string text = lib.read_all();
            bytes += text.size();
            const rel::Parsed p = rel::parse(text);
            modes += p.modes.size();
            unknown += p.unknown;
        }
        for (const auto& l : rel::Reports::get().take()) {
            lost_reports += l.find("loseframe") != std::string::npos;
            overflows +=
                l.find("\xE6\x95\xB0\xE6\x8D\xAE\xE6\xBA\xA2\xE5\x87\xBA") != std::string::npos;  // 数据溢出
        }
        const auto now = rel::Clock::now();
        const double t = std::chrono::duration<double>(now - t0).count();
        if (now >= next || t >= seconds) {
            const long rss = rss_kib();
            if (rss_first < 0)
                rss_first = rss;
            rss_max = std::max(rss_max, rss);
            std::printf("%8.0f %10ld %14llu %12llu %10.1f %8llu %9llu\n", t, rss, bytes, modes,
                        static_cast<double>(modes) / t, lost_reports, overflows);
            std::fflush(stdout);
            next += std::chrono::seconds(10);
        }
        if (t >= seconds)
            break;
    }
    const double stop_s = lib.close();
    if (!read) {
        // What the service holds for a host that never reads: the growth.
        // From the first sample on (10 s): the library's own load is done.
        std::printf("no-read: resident memory grew %ld KiB from 10 s to %.0f s (%.1f KiB/s)\n",
                    rss_max - rss_first, seconds,
                    static_cast<double>(rss_max - rss_first) / (seconds - 10.0));
    }
    std::printf(
        "summary: %.0f s, rss at 10 s %ld KiB, max %ld KiB, %llu record bytes (%.0f B/s), %llu Mode S "
        "(%.1f/s), %llu unparsable, %llu loss reports, %llu decoder overflow reports, stop %.2f s\n",
        seconds, rss_first, rss_max, bytes, static_cast<double>(bytes) / seconds, modes,
        static_cast<double>(modes) / seconds, unknown, lost_reports, overflows, stop_s);
    return unknown == 0 ? 0 : 1;
}
