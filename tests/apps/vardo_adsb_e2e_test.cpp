// vardo-adsb end to end: the board simulator (in-process, on an ephemeral
// loopback port) with 20 aircraft of generated traffic, the program and the
// service of vardo.so it loads, for 20 s. A private copy of the program
// runs in its own directory, whose vardoconfig.json points the service at
// this simulator and switches GPS forwarding on.
//
// Checked: aircraft.json lists the scene's aircraft with their callsigns
// and positions within 100 m of where the scene had them; the receiver
// position comes from the GPS records; the Beast port carries the
// escape-framed packets and the SBS port MSG lines, to clients that
// connect while it runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

#include "DataOutputFormats.h"
#include "record_reader.h"
#include "traffic.h"
#include "vardo_sim/simulator.h"
#include "loopback_socket.h"
#include "program_copy.h"

using vardo::test::connect_to;
using vardo::test::read_for;

namespace {

constexpr double kPi = 3.14159265358979323846;

double distance_m(double lat1, double lon1, double lat2, double lon2)
{
    const double r = kPi / 180.0;
    const double a = std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
        std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lon2 - lon1) * r / 2), 2);
    return 2 * 6371000.0 * std::asin(std::sqrt(a));
}

}  // namespace

TEST(VardoAdsbEndToEnd, SimulatorTrafficReachesEveryOutput)
{
    vardo::scene::TrafficConfig traffic;
    traffic.count = 20;
    vardo::sim::Config cfg;
    cfg.aircraft = vardo::scene::make_traffic(traffic);
    cfg.gps_report = vardo::sim::gps_report_for(cfg.scene.rx_lat_deg, cfg.scene.rx_lon_deg, 12.0);
    vardo::sim::Simulator sim(cfg);
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;

    char tmpl[] = "/tmp/vardo_adsb_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string exe = vardo::test::copy_program(VARDO_ADSB_EXE, dir, sim.uri(), true);
    ASSERT_FALSE(exe.empty()) << dir;

    // The program, its output collected by a thread; the ports it reports
    // are picked up from there.
    const std::string cmd = "cd " + dir + " && timeout 90 " + exe + " --duration 20 --json-dir " + dir +
        " --beast-port 0 --sbs-port 0 --http-port off 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::mutex m;
    std::string output;
    std::thread collector([&] {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
            std::lock_guard<std::mutex> lock(m);
            output.append(buf, n);
        }
    });
    auto port_of = [&](const char* what) -> int {
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> lock(m);
                const size_t at = output.find(std::string(what) + " output on 127.0.0.1:");
                if (at != std::string::npos) {
                    const size_t colon = output.find(':', at + std::strlen(what) + 11);
                    return std::atoi(output.c_str() + colon + 1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    };
    const int beast_port = port_of("Beast");
    const int sbs_port = port_of("SBS");
    ASSERT_GT(beast_port, 0);
    ASSERT_GT(sbs_port, 0);
    std::this_thread::sleep_for(std::chrono::seconds(8));  // aircraft have been heard by now
    const int beast = connect_to(static_cast<uint16_t>(beast_port));
    const int sbs = connect_to(static_cast<uint16_t>(sbs_port));
    ASSERT_GE(beast, 0);
    ASSERT_GE(sbs, 0);
    const std::string beast_bytes = read_for(beast, 4.0);
    const std::string sbs_text = read_for(sbs, 1.0);
    ::close(beast);
    ::close(sbs);
    collector.join();
    const int st = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << output;
    sim.stop();

    // Beast: escape-framed Mode S packets ('3' for 112-bit, '2' for 56-bit
    // messages) and the GPS packets, nothing malformed.
    std::string pending;
    std::map<int, int> types;
    int bad = 0;
    Binary_Format_handle_buffer(pending, beast_bytes, [&](std::string& pkt) {
        if (pkt.size() < 2 || pkt[0] != 0x1A ||
            pkt.size() != vardo::adsb::packet_length(static_cast<uint8_t>(pkt[1])))
            ++bad;  // the first one may be cut if the client joined mid-packet: not here
        else
            ++types[static_cast<uint8_t>(pkt[1])];
    });
    EXPECT_EQ(bad, 0);
    EXPECT_GT(types['3'], 200) << "4 s of 20 aircraft at 4.2 extended squitters/s";
    EXPECT_GT(types['2'], 50);
    EXPECT_GT(types[0x48], 0) << "GPS records are forwarded";
    // The view's header shows the library's receive rate of channel 0: the
    // 12 MS/s narrowband stream, 12e6 x 4 x 2112 / 2048 = 49.5 MB/s.
    const size_t rate_at = output.rfind("board rx0 ");
    ASSERT_NE(rate_at, std::string::npos) << output;
    EXPECT_GT(std::atof(output.c_str() + rate_at + 10), 10.0) << output.substr(rate_at, 40);
    // SBS: MSG lines of several kinds.
    EXPECT_NE(sbs_text.find("MSG,3,1,1,"), std::string::npos) << sbs_text.substr(0, 400);
    EXPECT_NE(sbs_text.find("MSG,4,1,1,"), std::string::npos);
    EXPECT_NE(sbs_text.find("MSG,8,1,1,"), std::string::npos);

    // aircraft.json of the end of the run.
    std::ifstream jf(dir + "/aircraft.json");
    std::stringstream ss;
    ss << jf.rdbuf();
    std::unique_ptr<cJSON, void (*)(cJSON*)> owner(cJSON_Parse(ss.str().c_str()), cJSON_Delete);
    const cJSON* doc = owner.get();
    ASSERT_NE(doc, nullptr) << ss.str() << output;
    const double now = cJSON_GetObjectItem(doc, "now")->valuedouble;
    const cJSON* rx = cJSON_GetObjectItem(doc, "receiver");
    ASSERT_NE(rx, nullptr) << "receiver position from the GPS records";
    EXPECT_NEAR(cJSON_GetObjectItem(rx, "lat")->valuedouble, cfg.scene.rx_lat_deg, 1e-4);
    EXPECT_NEAR(cJSON_GetObjectItem(rx, "lon")->valuedouble, cfg.scene.rx_lon_deg, 1e-4);
    std::map<uint32_t, const cJSON*> seen;
    const cJSON* list = cJSON_GetObjectItem(doc, "aircraft");
    for (int i = 0; i < cJSON_GetArraySize(list); ++i) {
        const cJSON* a = cJSON_GetArrayItem(list, i);
        seen[static_cast<uint32_t>(std::stoul(cJSON_GetObjectItem(a, "hex")->valuestring, nullptr, 16))] = a;
    }
    const double epoch = sim.scene_epoch_ns() * 1e-9;
    size_t found = 0, named = 0, placed = 0;
    for (const auto& ac : cfg.aircraft) {
        SCOPED_TRACE(ac.callsign);
        auto it = seen.find(ac.icao);
        if (it == seen.end())
            continue;
        ++found;
        const cJSON* a = it->second;
        // The weakest aircraft (about 8 dB SNR) may not get an
        // identification (one every 5 s) through in 20 s.
        if (const cJSON* flight = cJSON_GetObjectItem(a, "flight")) {
            ++named;
            EXPECT_EQ(std::string(flight->valuestring), ac.callsign);
        }
        const cJSON* lat = cJSON_GetObjectItem(a, "lat");
        if (!lat)
            continue;
        ++placed;
        // Where the scene had it when the last position was received.
        const double t = now - cJSON_GetObjectItem(a, "seen_pos")->valuedouble - epoch;
        const double d_nm = ac.ground_speed_kt * t / 3600.0;
        const double tr = ac.track_deg * kPi / 180.0;
        const double tlat = ac.lat_deg + d_nm * std::cos(tr) / 60.0;
        const double tlon = ac.lon_deg + d_nm * std::sin(tr) / (60.0 * std::cos(ac.lat_deg * kPi / 180.0));
        EXPECT_LT(distance_m(lat->valuedouble, cJSON_GetObjectItem(a, "lon")->valuedouble, tlat, tlon),
                  100.0);
    }
    EXPECT_EQ(seen.size(), found) << "no aircraft the scene does not have";
    EXPECT_GE(found, 19u) << output;
    EXPECT_GE(named, 18u) << output;
    EXPECT_GE(placed, 18u) << output;
    std::system(("rm -rf " + dir).c_str());
}
