// The two record producers: the decoded-message bridge on records as the
// decoder hands them over, and the GPS worker thread on a device whose GPS
// report is set, with the recording files and the forwarding switch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_uhd.h"
#include "error_callback.h"
#include "service_context.h"
#include "service_state.h"

namespace {

struct Sink {
    std::mutex m;
    std::vector<std::string> records;
    int empty_calls = 0;
};

void sink(void* user, char* data, int len)
{
    auto* s = static_cast<Sink*>(user);
    std::lock_guard<std::mutex> lock(s->m);
    if (len == 0)
        s->empty_calls++;
    else
        s->records.emplace_back(data, static_cast<size_t>(len));
}

std::vector<char> record(const char* digits, uint64_t time_ns, float level)
{
    std::vector<char> r(342, 0);
    std::memcpy(&r[298], &level, 4);
    std::memcpy(&r[302], digits, strnlen(digits, 32));
    std::memcpy(&r[334], &time_ns, 8);
    return r;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Bridge, ModeSRecordsToSinkAndFile)
{
    Sink s;
    context_t ctx;
    ctx.cbk = sink;
    ctx.pusr = &s;
    const std::string path = "/tmp/vardo_bridge_" + std::to_string(getpid()) + ".txt";
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        ofs_adsb.open(path, std::ios::trunc);
        cfg.is_save_adsb = 1;
    }
    // 3661 s and 5 ns after a midnight UTC; level 25.6 rounds to 26 = 0x1A.
    const uint64_t t = (1766361600ULL + 3661ULL) * 1000000000ULL + 5;
    auto r = record("8D4840D6202CC371C32CE0576098", t, 25.6f);
    SpecDecdRetClbkFun(&ctx, 342, SPECDECD_SIG_MODES, r.data(), 1);
    const std::string expected = "1A 33 03 93 40 00 00 05 1A 1A 8D 48 40 D6 20 2C C3 71 C3 2C E0 57 60 98";
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0], expected);

    // Other signal types give an empty record; nothing is written.
    SpecDecdRetClbkFun(&ctx, 342, SPECDECD_SIG_STATUS, r.data(), 2);
    EXPECT_EQ(s.empty_calls, 1);
    EXPECT_EQ(s.records.size(), 1u);

    // Recording off: the sink still gets it, the file does not.
    cfg.is_save_adsb = 0;
    SpecDecdRetClbkFun(&ctx, 342, SPECDECD_SIG_MODES, r.data(), 3);
    EXPECT_EQ(s.records.size(), 2u);
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        ofs_adsb.close();
    }
    EXPECT_EQ(slurp(path), expected);  // back to back, no line end
    std::remove(path.c_str());
}

class GpsWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_error_cbk(collect);
        ctx.cbk = sink;
        ctx.pusr = &s;
        ctx.pdev = &dev;
        logs().clear();
    }
    void TearDown() override
    {
        set_error_cbk(nullptr);
        cfg.is_trans_gps = 0;
        cfg.is_save_gps = 0;
    }
    // Runs the worker for about n cycles (one every 3 s).
    void run_for(double seconds)
    {
        ctx.b_stop = false;
        std::thread th(gps_worker, &ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
        ctx.b_stop = true;
        th.join();
    }
    static std::vector<std::string>& logs()
    {
        static std::vector<std::string> v;
        return v;
    }
    static void collect(const char*, const char* fn, const char* msg)
    {
        if (std::string(fn) == "operator()")
            logs().push_back(msg);
    }
    Device_UHD dev;
    context_t ctx;
    Sink s;
};

TEST_F(GpsWorker, ValidFixForwardedAndRecorded)
{
    {
        std::lock_guard<std::mutex> lock(dev.gpsInfoMutex);
        dev.gpsInfo = "50.0M1E116240000N39540000";
    }
    const std::string path = "/tmp/vardo_gps_" + std::to_string(getpid()) + ".txt";
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        ofs_gps.open(path, std::ios::trunc);
    }
    cfg.is_trans_gps = 1;
    cfg.is_save_gps = 1;
    run_for(3.8);  // the first cycle comes about 3 s after the start
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        ofs_gps.close();
    }
    const std::string text = "1A4801180000000000000000000000001C5F92C552C5F92C00320000";
    ASSERT_EQ(s.records.size(), 1u);
    EXPECT_EQ(s.records[0], text);
    ASSERT_EQ(logs().size(), 1u);
    EXPECT_EQ(logs()[0], "经度:[116.4°]\t纬度:[39.9°]\t\t海拔:[50m]\n");
    EXPECT_EQ(slurp(path), "经度:116.4°\t纬度: 39.9°\t海拔: 50m\tbin_str:" + text + "\n");
    std::remove(path.c_str());
}

TEST_F(GpsWorker, NothingWithoutFixOrForwarding)
{
    struct Case {
        const char* report;
        uint8_t trans;
        size_t records;
        size_t logs;
    } cases[] = {
        {"50.0M0E116240000N39540000", 1, 0, 0},   // no valid fix
        {"", 1, 0, 0},                            // no report yet
        {"123.4M1W073305000S33512500", 0, 0, 1},  // fix logged but not forwarded
        {"123.4M1W073305000S33512500", 1, 1, 1},
    };
    for (const auto& c : cases) {
        s.records.clear();
        logs().clear();
        {
            std::lock_guard<std::mutex> lock(dev.gpsInfoMutex);
            dev.gpsInfo = c.report;
        }
        cfg.is_trans_gps = c.trans;
        run_for(3.6);
        EXPECT_EQ(s.records.size(), c.records) << c.report;
        EXPECT_EQ(logs().size(), c.logs) << c.report;
        if (c.records == 1) {
            EXPECT_EQ(s.records[0], "1A480118000000000000000000000000E7ED097CCBBA3760007B0000");
        }
    }
}

}  // namespace
