// Two simulated receivers hearing one sky, each read by its own vardo-adsb
// (the program and the service of vardo.so it loads), as a multilateration
// network runs them: the 6-byte MLAT time stamps of their Beast packets are
// the true arrival times at that receiver plus its clock error, to the
// decoder's few ns, and each program learns its own receiver's position
// from the GPS records.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataOutputFormats.h"
#include "record_reader.h"
#include "traffic.h"
#include "vardo_sim/network.h"
#include "loopback_socket.h"
#include "program_copy.h"

using vardo::test::connect_to;
using vardo::test::read_for;

namespace {

// A private copy of vardo-adsb in its own directory, whose vardoconfig.json
// points the service at one receiver; its output collected by a thread.
class Program {
public:
    Program(const std::string& uri, double duration)
    {
        char tmpl[] = "/tmp/vardo_adsb_net_XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        dir = tmpl;
        const std::string exe = vardo::test::copy_program(VARDO_ADSB_EXE, dir, uri, true);
        if (exe.empty())
            return;
        const std::string cmd = "cd " + dir + " && timeout 90 " + exe + " --duration " +
            std::to_string(duration) + " --json-dir " + dir +
            " --beast-port 0 --sbs-port off --http-port off 2>&1";
        pipe_ = ::popen(cmd.c_str(), "r");
        if (pipe_)
            collector_ = std::thread([this] {
                char buf[4096];
                size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, pipe_)) > 0) {
                    std::lock_guard<std::mutex> lock(mu_);
                    output_.append(buf, n);
                }
            });
    }
    ~Program() { finish(); }
    bool started() const { return pipe_ != nullptr; }
    int beast_port()
    {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                const std::string what = "Beast output on 127.0.0.1:";
                const size_t at = output_.find(what);
                if (at != std::string::npos)
                    return std::atoi(output_.c_str() + at + what.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
    // Waits for the end of the run; the exit status.
    int finish()
    {
        if (!pipe_)
            return -1;
        collector_.join();
        const int st = ::pclose(pipe_);
        pipe_ = nullptr;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string output()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return output_;
    }

    std::string dir;

private:
    FILE* pipe_ = nullptr;
    std::thread collector_;
    std::mutex mu_;
    std::string output_;
};

// Mode S packets of a Beast stream: (message hex, ns of the UTC day).
std::vector<std::pair<std::string, int64_t>> stamped_messages(const std::string& bytes)
{
    std::vector<std::pair<std::string, int64_t>> out;
    std::string pending;
    Binary_Format_handle_buffer(pending, bytes, [&](std::string& pkt) {
        const uint8_t type = pkt.size() > 1 ? static_cast<uint8_t>(pkt[1]) : 0;
        if ((type != '2' && type != '3') || pkt.size() != vardo::adsb::packet_length(type))
            return;
        uint64_t stamp = 0;  // 18 bits of seconds of the day, 30 of nanoseconds
        for (int i = 2; i < 8; i++)
            stamp = stamp << 8 | static_cast<uint8_t>(pkt[static_cast<size_t>(i)]);
        const int64_t ns =
            static_cast<int64_t>(stamp >> 30) * 1000000000LL + static_cast<int64_t>(stamp & ((1u << 30) - 1));
        static const char* d = "0123456789ABCDEF";
        std::string hex;
        for (size_t i = 9; i < pkt.size(); i++) {
            hex += d[static_cast<uint8_t>(pkt[i]) >> 4];
            hex += d[static_cast<uint8_t>(pkt[i]) & 15];
        }
        out.emplace_back(hex, ns);
    });
    return out;
}

std::string hex_of(const uint8_t* b, int n)
{
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

constexpr int64_t kDayNs = 86400LL * 1000000000LL;

}  // namespace

TEST(VardoAdsbNetwork, MlatTimeStampsAreArrivalPlusClockError)
{
    vardo::sim::NetworkConfig nc;
    vardo::scene::TrafficConfig traffic;
    traffic.count = 12;
    traffic.without_adsb = 4;
    traffic.range_nm = 60;
    nc.board.aircraft = vardo::scene::make_traffic(traffic);
    nc.receivers = {{52.3, 4.8, 10.0, 70.0}, {51.8, 5.3, 20.0, -90.0}};
    nc.clock_jitter_ns = 20.0;
    vardo::sim::Network net(nc);
    std::string err;
    ASSERT_TRUE(net.start(&err)) << err;

    std::vector<std::unique_ptr<Program>> programs;
    for (size_t i = 0; i < net.size(); i++) {
        programs.push_back(std::make_unique<Program>(net.receiver(i).uri(), 9.0));
        ASSERT_TRUE(programs.back()->started());
    }
    std::vector<int> fds;
    for (auto& p : programs) {
        const int port = p->beast_port();
        ASSERT_GT(port, 0) << p->output();
        fds.push_back(-1);
        // Connect once the stream runs and the decoder has confirmed addresses.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fds.back() = connect_to(static_cast<uint16_t>(port));
        ASSERT_GE(fds.back(), 0);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<std::string> beast(fds.size());
    {
        std::vector<std::thread> readers;
        for (size_t i = 0; i < fds.size(); i++)
            readers.emplace_back([&, i] { beast[i] = read_for(fds[i], 4.0); });
        for (auto& t : readers)
            t.join();
    }
    for (int fd : fds)
        ::close(fd);
    for (auto& p : programs)
        EXPECT_EQ(p->finish(), 0) << p->output();
    net.stop();

    for (size_t i = 0; i < net.size(); i++) {
        SCOPED_TRACE(i);
        // This receiver's truth by message bytes.
        std::map<std::string, std::vector<vardo::sim::TruthRecord>> truth;
        for (const auto& t : net.receiver(i).truth())
            truth[hex_of(t.bytes, t.nbytes)].push_back(t);
        const auto got = stamped_messages(beast[i]);
        EXPECT_GT(got.size(), 200u);
        double se = 0, worst = 0;
        size_t n = 0, without_adsb = 0;
        for (const auto& [hex, day_ns] : got) {
            auto it = truth.find(hex);
            ASSERT_NE(it, truth.end()) << "not sent: " << hex;
            const vardo::sim::TruthRecord* best = nullptr;
            double best_e = 1e18;
            for (const auto& t : it->second) {
                const double e = static_cast<double>(
                    day_ns - static_cast<int64_t>(t.utc_ns % static_cast<uint64_t>(kDayNs)));
                if (std::fabs(e) < std::fabs(best_e)) {
                    best_e = e;
                    best = &t;
                }
            }
            ASSERT_LT(std::fabs(best_e), 1000.0) << hex << ": no transmission at its time";
            se += best_e * best_e;
            worst = std::max(worst, std::fabs(best_e));
            n++;
            // The stamp is the true arrival plus this receiver's clock error.
            EXPECT_NEAR(static_cast<double>(static_cast<int64_t>(best->utc_ns - best->arrival_utc_ns)),
                        best->clock_error_ns, 1.0);
            const int df = best->df;
            without_adsb += df == 4 || df == 5 || df == 20 || df == 21 ? 1 : 0;
        }
        const double rms = std::sqrt(se / static_cast<double>(n));
        std::printf("receiver %zu: %zu Beast messages, MLAT stamp - (arrival + clock error): %.2f ns rms, "
                    "%.1f ns worst; %zu replies DF4/5/20/21\n",
                    i, n, rms, worst, without_adsb);
        EXPECT_LT(rms, 10.0);
        EXPECT_GT(without_adsb, 0u) << "replies of the aircraft without ADS-B";

        // The receiver position vardo-adsb learnt from the GPS records.
        std::ifstream jf(programs[i]->dir + "/aircraft.json");
        std::stringstream ss;
        ss << jf.rdbuf();
        std::unique_ptr<cJSON, void (*)(cJSON*)> doc(cJSON_Parse(ss.str().c_str()), cJSON_Delete);
        ASSERT_TRUE(doc) << ss.str();
        const cJSON* rx = cJSON_GetObjectItem(doc.get(), "receiver");
        ASSERT_NE(rx, nullptr);
        EXPECT_NEAR(cJSON_GetObjectItem(rx, "lat")->valuedouble, net.site(i).lat_deg, 1e-4);
        EXPECT_NEAR(cJSON_GetObjectItem(rx, "lon")->valuedouble, net.site(i).lon_deg, 1e-4);
    }
}
