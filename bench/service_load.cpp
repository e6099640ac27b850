// Cost of the whole ADS-B service as a host sees it: this program loads
// vardo.so (the service starts at load) against vardo-sim running as a
// separate process, reads adsb_read every 5 ms for a while and prints
//  - CPU time of this process per second of operation (library, decoder
//    and the reading loop; the simulator's CPU is its own process's),
//  - peak resident set size,
//  - latency from a message's transmission in the simulator (its ground
//    truth time) to the moment its record is read from adsb_read,
//  - the fraction of transmitted DF17 messages that were read.
//
//   service_load [--seconds N] [--aircraft N | --dense]
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "record_text.h"

namespace {

int64_t wall_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double cpu_s()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

uint16_t free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

bool can_connect(uint16_t port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string exe_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

// Message bytes (as hex) and time of day of each Mode S record in the text.
struct Heard {
    int64_t read_ns;
    uint64_t tod_ns;  // time of day of the MLAT stamp
};

void parse_records(const std::string& text, int64_t read_ns, std::multimap<std::string, Heard>& out)
{
    for (const auto& m : vardo::test::parse_record_text(text).modes) {
        if (m.msg.size() != 14)
            continue;
        char hex[29];
        for (int k = 0; k < 14; ++k)
            std::snprintf(hex + 2 * k, 3, "%02X", m.msg[k]);
        out.emplace(hex, Heard{read_ns, m.time_of_day_ns});
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 30;
    std::string aircraft;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--aircraft") && i + 1 < argc)
            aircraft = argv[++i];
        else if (!std::strcmp(argv[i], "--dense"))
            aircraft = "200";
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--aircraft N | --dense]\n", argv[0]);
            return 2;
        }
    }

    const uint16_t port = free_port();
    const std::string truth_path = exe_dir() + "/service_load_truth.jsonl";
    const std::string port_s = std::to_string(port);
    std::vector<std::string> args = {VARDO_SIM_EXE, "--port", port_s, "--truth", truth_path};
    if (!aircraft.empty())
        args.insert(args.end(), {"--aircraft", aircraft});
    const pid_t sim = fork();
    if (sim == 0) {
        std::vector<char*> av;
        for (auto& a : args)
            av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    for (int i = 0; i < 100 && !can_connect(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    {
        std::ofstream cfgf(exe_dir() + "/vardoconfig.json", std::ios::trunc);
        cfgf << "{\"gain\":\"30.0\",\"clock_ref\":\"external\",\"is_save_adsb\":\"0\",\"new_file_zhouqi_s\":"
                "\"60\","
                "\"max_save_file_count\":\"20\",\"is_save_yuanshi_iq\":\"0\",\"save_yuanshi_size_MByte\":"
                "\"0\","
                "\"is_trans_gps\":\"1\",\"is_save_gps\":\"0\",\"board_uri\":\"ip:127.0.0.1:"
             << port << "\"}";
    }

    // The library's reports go to standard output; keep the figures readable.
    std::fflush(stdout);
    const int saved = dup(1);
    FILE* devnull = std::fopen("/dev/null", "w");
    dup2(fileno(devnull), 1);

    const int64_t start_ns = wall_ns();
    void* lib = dlopen(VARDO_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        dup2(saved, 1);
        std::fprintf(stderr, "%s\n", dlerror());
        kill(sim, SIGTERM);
        return 1;
    }
    auto rd = reinterpret_cast<void (*)(char*, unsigned short*)>(dlsym(lib, "adsb_read"));
    // Warm-up: the start tunes the board and starts the decoder.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<char> buf(65535);
    unsigned short n = 0;
    rd(buf.data(), &n);
    const double cpu0 = cpu_s();
    const int64_t t0 = wall_ns();
    std::multimap<std::string, Heard> heard;
    size_t bytes = 0;
    while (wall_ns() - t0 < static_cast<int64_t>(seconds) * 1000000000LL) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        do {
            rd(buf.data(), &n);
            bytes += n;
            if (n)
                parse_records(std::string(buf.data(), n), wall_ns(), heard);
        } while (n == 65535);
    }
    const double cpu = cpu_s() - cpu0;
    const int64_t t1 = wall_ns();
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    dlclose(lib);
    std::fflush(stdout);
    dup2(saved, 1);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);

    // Ground truth: every DF17 sent while this program was reading.
    std::vector<double> latency_ms;
    size_t sent = 0, found = 0;
    std::ifstream tf(truth_path);
    std::string line;
    while (std::getline(tf, line)) {
        unsigned long long utc = 0;
        int df = -1, ch = -1;
        char hex[32] = {};
        if (std::sscanf(line.c_str(), "{\"utc_ns\":%llu,\"rx_channel\":%d", &utc, &ch) != 2)
            continue;
        const char* h = std::strstr(line.c_str(), "\"df\":");
        const char* x = std::strstr(line.c_str(), "\"hex\":\"");
        if (!h || !x || std::sscanf(h, "\"df\":%d", &df) != 1 ||
            std::sscanf(x, "\"hex\":\"%28[0-9A-F]", hex) != 1)
            continue;
        if (df != 17 || ch != 0 || static_cast<int64_t>(utc) < t0 ||
            static_cast<int64_t>(utc) > t1 - 500000000LL)
            continue;
        ++sent;
        // The same bytes recur (identification every 5 s): the record that
        // belongs to this transmission carries its time of day.
        const uint64_t tod = utc % 86400000000000ULL;
        auto range = heard.equal_range(hex);
        for (auto it = range.first; it != range.second; ++it) {
            const int64_t d = static_cast<int64_t>(it->second.tod_ns) - static_cast<int64_t>(tod);
            if (d > -2000 && d < 2000) {
                ++found;
                latency_ms.push_back(static_cast<double>(it->second.read_ns - static_cast<int64_t>(utc)) /
                                     1e6);
                heard.erase(it);
                break;
            }
        }
    }
    std::sort(latency_ms.begin(), latency_ms.end());
    auto pct = [&](double p) {
        return latency_ms.empty() ? 0.0 : latency_ms[static_cast<size_t>(p * (latency_ms.size() - 1))];
    };
    const double wall = static_cast<double>(t1 - t0) / 1e9;
    std::printf("service_load: %d s, scene %s\n", seconds,
                aircraft.empty() ? "default (4 aircraft)" : aircraft.c_str());
    std::printf("  CPU per second of operation : %.1f %% of one core\n", 100.0 * cpu / wall);
    std::printf("  peak RSS                    : %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    std::printf("  record text read            : %.1f kB/s\n", static_cast<double>(bytes) / wall / 1e3);
    std::printf("  DF17 read / sent            : %zu / %zu (%.1f %%)\n", found, sent,
                sent ? 100.0 * static_cast<double>(found) / static_cast<double>(sent) : 0.0);
    std::printf("  latency transmit -> read    : median %.1f ms, 90 %% %.1f ms, max %.1f ms\n", pct(0.5),
                pct(0.9), pct(1.0));
    std::remove(truth_path.c_str());
    (void)start_ns;
    return 0;
}
