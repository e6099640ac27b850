// The receiver's outputs: the TCP server behind the Beast and SBS ports
// (real sockets on loopback), aircraft.json, and the SBS line format.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aircraft_table.h"
#include "json_out.h"
#include "modes_decode.h"
#include "sbs.h"
#include "tcp_server.h"
#include "loopback_socket.h"

using namespace vardo::adsb;

using vardo::test::connect_to;
using vardo::test::read_for;

namespace {

inline char pattern(uint64_t i)
{
    return static_cast<char>((i * 7 + 3) & 0xFF);
}

std::vector<uint8_t> hex(const std::string& h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

Message decode(const std::string& h)
{
    const auto b = hex(h);
    return decode_message(b.data(), static_cast<int>(b.size()));
}

}  // namespace

// Two clients of the Beast port, one of which never reads: the reader gets
// every byte in order, the stuck one is dropped once its backlog reaches
// the bound, and the queued memory never exceeds the bound per client.
TEST(AdsbOutputs, StuckClientIsDroppedReaderKeepsReceiving)
{
    const size_t kBound = 256 * 1024;
    TcpServer server("Beast", kBound);
    std::string err;
    ASSERT_TRUE(server.listen("127.0.0.1", 0, &err)) << err;

    const int reader = connect_to(server.port());
    const int stuck = connect_to(server.port(), 4096);
    ASSERT_GE(reader, 0);
    ASSERT_GE(stuck, 0);
    for (int i = 0; i < 200 && server.stats().clients < 2; ++i) {
        server.service();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server.stats().clients, 2u);

    std::atomic<uint64_t> received{0};
    std::atomic<bool> in_order{true}, done{false};
    std::thread t([&] {
        char buf[65536];
        uint64_t at = 0;
        while (!done || received < 64ull << 20) {
            pollfd p{reader, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (done)
                    break;
                continue;
            }
            const ssize_t n = ::recv(reader, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != pattern(at + static_cast<uint64_t>(i)))
                    in_order = false;
            at += static_cast<uint64_t>(n);
            received = at;
        }
    });

    // 64 MiB in 4 KiB records, about 64 MB/s: far beyond what a feed needs
    // and far below what loopback carries, so only the stuck client lags.
    const size_t kChunk = 4096;
    const uint64_t kTotal = 64ull << 20;
    std::string chunk(kChunk, '\0');
    size_t peak = 0;
    for (uint64_t off = 0; off < kTotal; off += kChunk) {
        for (size_t i = 0; i < kChunk; ++i)
            chunk[i] = pattern(off + i);
        server.broadcast(chunk);
        server.service();
        peak = std::max(peak, server.stats().backlog_bytes);
        if ((off / kChunk) % 16 == 15)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Let the reader catch up.
    for (int i = 0; i < 500 && received < kTotal; ++i) {
        server.service();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    t.join();

    const auto st = server.stats();
    EXPECT_EQ(received.load(), kTotal);
    EXPECT_TRUE(in_order.load());
    EXPECT_EQ(st.dropped_slow, 1u);
    EXPECT_EQ(st.clients, 1u);
    EXPECT_LE(peak, 2 * kBound);
    EXPECT_LE(st.backlog_peak, 2 * kBound);

    // The stuck client finds its connection closed once it reads.
    char buf[65536];
    ssize_t n;
    for (;;) {
        pollfd p{stuck, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        n = ::recv(stuck, buf, sizeof buf, 0);
        if (n <= 0)
            break;
    }
    EXPECT_LE(n, 0);
    ::close(stuck);

    // A client that goes away is noticed.
    ::close(reader);
    for (int i = 0; i < 200 && server.stats().clients > 0; ++i) {
        server.service();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server.stats().clients, 0u);
    EXPECT_EQ(server.stats().closed, 1u);
}

// A flood of 1,500 connections, 50 of them sending garbage: one service()
// takes every pending connection, the ones beyond the bound are closed at
// once, and a client that was connected before the flood keeps its stream
// while one that comes after a refused client leaves is served.
TEST(AdsbOutputs, ConnectionFloodIsTakenAtOnceAndBounded)
{
    const size_t kBound = 64;
    TcpServer server("Beast", 1 << 20, kBound);
    std::string err;
    ASSERT_TRUE(server.listen("127.0.0.1", 0, &err)) << err;
    const int reader = connect_to(server.port());
    ASSERT_GE(reader, 0);
    server.service();
    ASSERT_EQ(server.stats().clients, 1u);

    // 1,500 descriptors on the client side: raise the soft limit (1024 on
    // many systems) as far as the hard one allows.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 1700 && rl.rlim_max > rl.rlim_cur) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1700);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    const int n = static_cast<int>(std::min<rlim_t>(1500, rl.rlim_cur - 200));
    std::vector<int> flood;
    for (int i = 0; i < n; ++i) {
        const int fd = connect_to(server.port());
        ASSERT_GE(fd, 0) << "connection " << i << " (the listen queue is too short)";
        if (i < 50)
            (void)!::send(fd, "\x1a\x33garbage\xff\x00", 11, MSG_NOSIGNAL);
        flood.push_back(fd);
    }
    server.service();
    const auto st = server.stats();
    EXPECT_EQ(st.accepted + st.refused, n + 1u) << "every pending connection in one call";
    EXPECT_EQ(st.clients, kBound);
    EXPECT_EQ(st.refused, n + 1u - kBound);

    // The refused ones see the connection closed.
    int closed = 0;
    for (size_t i = kBound - 1; i < flood.size(); ++i) {
        pollfd p{flood[i], POLLIN, 0};
        char c;
        if (::poll(&p, 1, 1000) > 0 && ::recv(flood[i], &c, 1, MSG_DONTWAIT) == 0)
            ++closed;
    }
    EXPECT_EQ(closed, static_cast<int>(flood.size() - (kBound - 1)));

    server.broadcast("\x1a\x32"
                     "abcdefghijklmn");
    char buf[64];
    pollfd p{reader, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 2000), 0);
    EXPECT_EQ(::recv(reader, buf, sizeof buf, 0), 16);
    for (int fd : flood)
        ::close(fd);
    ::close(reader);
    for (int i = 0; i < 200 && server.stats().clients > 0; ++i) {
        server.service();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server.stats().clients, 0u);
    const int late = connect_to(server.port());
    ASSERT_GE(late, 0);
    server.service();
    EXPECT_EQ(server.stats().clients, 1u);
    ::close(late);
}

TEST(AdsbOutputs, ListenFailuresAreSentences)
{
    TcpServer first("Beast");
    std::string err;
    ASSERT_TRUE(first.listen("127.0.0.1", 0, &err)) << err;
    struct Case {
        const char* address;
        uint16_t port;
        const char* says;
    } cases[] = {
        {"127.0.0.1", first.port(), "already in use"},
        {"300.1.2.3", 0, "not an IPv4 address"},
    };
    for (const Case& c : cases) {
        TcpServer s("SBS");
        std::string e;
        EXPECT_FALSE(s.listen(c.address, c.port, &e));
        EXPECT_NE(e.find("SBS output"), std::string::npos) << e;
        EXPECT_NE(e.find(c.says), std::string::npos) << e;
    }
}

// SBS lines of the published messages: the fields each type carries.
TEST(AdsbOutputs, SbsLines)
{
    AircraftTable table;
    const double t = 1700000000.25;  // 2023-11-14 22:13:20.250 UTC
    struct Case {
        const char* msg;
        const char* line;  // without the two date/time pairs
    } cases[] = {
        {"8D4840D6202CC371C32CE0576098", "MSG,1,1,1,4840D6,1,KLM1023 ,,,,,,,,,,,"},
        {"8D485020994409940838175B284F", "MSG,4,1,1,485020,1,,,159,182.9,,,-832,,,,,"},
        {"8D40621D58C386435CC412692AD6", "MSG,3,1,1,40621D,1,,38000,,,,,,,0,0,0,0"},
    };
    for (const Case& c : cases) {
        const Message m = decode(c.msg);
        const auto r = table.apply(m, t, 100);
        ASSERT_NE(r.aircraft, nullptr) << c.msg;
        std::string line = sbs_line(m, *r.aircraft, r.new_position, t, t);
        ASSERT_GE(line.size(), 2u);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        const std::string stamp = "2023/11/14,22:13:20.250,2023/11/14,22:13:20.250,";
        const size_t at = line.find(stamp);
        ASSERT_NE(at, std::string::npos) << line;
        line.erase(at, stamp.size());
        EXPECT_EQ(line.substr(0, line.size() - 2), c.line) << c.msg;
    }
    // The even half of the pair gives a position: it appears in MSG,3.
    const Message even = decode("8D40621D58C382D690C8AC2863A7");
    const auto r = table.apply(even, t + 2, 100);
    ASSERT_TRUE(r.new_position);
    EXPECT_NE(sbs_line(even, *r.aircraft, true, t + 2, t + 2).find(",38000,,,52.25720,3.91937,"),
              std::string::npos);
}

// aircraft.json: a valid document with the table's fields, replaced
// atomically; an unusable directory is a sentence.
TEST(AdsbOutputs, AircraftJson)
{
    AircraftTable table;
    table.set_receiver(52.0, 4.0);
    const double t = 1000.0;
    for (const char* m : {"8D4840D6202CC371C32CE0576098", "8D40621D58C386435CC412692AD6"})
        table.apply(decode(m), t, 128);
    table.apply(decode("8D40621D58C382D690C8AC2863A7"), t + 2, 128);

    char tmpl[] = "/tmp/vardo_json_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::string err;
    ASSERT_TRUE(write_file_atomic(dir, "aircraft.json", aircraft_json(table, t + 3, 3), &err)) << err;
    std::ifstream f(dir + "/aircraft.json");
    std::stringstream ss;
    ss << f.rdbuf();
    cJSON* doc = cJSON_Parse(ss.str().c_str());
    ASSERT_NE(doc, nullptr) << ss.str();
    EXPECT_EQ(cJSON_GetObjectItem(doc, "messages")->valuedouble, 3);
    EXPECT_NEAR(cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "receiver"), "lat")->valuedouble, 52.0, 1e-9);
    const cJSON* list = cJSON_GetObjectItem(doc, "aircraft");
    ASSERT_EQ(cJSON_GetArraySize(list), 2);
    const cJSON* pos = cJSON_GetArrayItem(list, 0);  // ordered by address: 40621d first
    EXPECT_STREQ(cJSON_GetObjectItem(pos, "hex")->valuestring, "40621d");
    EXPECT_NEAR(cJSON_GetObjectItem(pos, "lat")->valuedouble, 52.2572, 1e-4);
    EXPECT_NEAR(cJSON_GetObjectItem(pos, "lon")->valuedouble, 3.91937, 1e-4);
    EXPECT_EQ(cJSON_GetObjectItem(pos, "alt_baro")->valuedouble, 38000);
    EXPECT_NEAR(cJSON_GetObjectItem(pos, "seen_pos")->valuedouble, 1.0, 1e-9);
    EXPECT_EQ(cJSON_GetObjectItem(pos, "messages")->valuedouble, 2);
    EXPECT_NEAR(cJSON_GetObjectItem(pos, "rssi")->valuedouble, -6.0, 0.1);  // level 128 of 255
    const cJSON* id = cJSON_GetArrayItem(list, 1);
    EXPECT_STREQ(cJSON_GetObjectItem(id, "flight")->valuestring, "KLM1023");
    EXPECT_STREQ(cJSON_GetObjectItem(id, "category")->valuestring, "A0");
    EXPECT_EQ(cJSON_GetObjectItem(id, "lat"), nullptr);
    cJSON_Delete(doc);
    struct stat st;
    EXPECT_NE(::stat((dir + "/aircraft.json.tmp").c_str(), &st), 0);  // renamed away
    ::unlink((dir + "/aircraft.json").c_str());
    ::rmdir(dir.c_str());

    EXPECT_FALSE(check_writable_dir(dir, &err));  // removed above
    EXPECT_NE(err.find("does not exist"), std::string::npos) << err;
    EXPECT_FALSE(write_file_atomic(dir, "aircraft.json", "{}", &err));
    EXPECT_NE(err.find("cannot write " + dir + "/aircraft.json"), std::string::npos) << err;
}
