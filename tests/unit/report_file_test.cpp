// The file name a host sees in each report (the error callback's first
// argument) is fixed per reporting unit, whatever the source file is called
// or where it lies: one report from each unit that reports, and the name
// it must carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Json.h"
#include "device_uhd.h"
#include "device_uhd_c.h"
#include "error_callback.h"
#include "iq_payload.h"
#include "service_context.h"

namespace {

struct Seen {
    std::string file;
    std::string function;
};
std::vector<Seen> g_seen;

void collect(const char* file, const char* function, const char*)
{
    g_seen.push_back({file, function});
}

void collect_json(const char* function, const std::string&, const char* file, int)
{
    g_seen.push_back({file, function});
}

// Two narrowband frames of receive channel 0 with index 9 after 7: one
// frame lost, which the dispatcher reports.
void lose_a_frame()
{
    lastframindex_ch0_zdddc = 0;
    print_t1 = 0;
    for (uint8_t index : {7, 9}) {
        std::vector<uint8_t> f(VARDO_FRAME_BYTES, 0);
        f[0] = 0xF6, f[1] = 0xF6, f[2] = 0x28, f[3] = 0xF6;
        f[12] = 1;  // narrowband data
        f[18] = index;
        _rx_data_cbk_t(0, f.data(), static_cast<int>(f.size()));
    }
}

TEST(ReportFile, EveryUnitReportsUnderItsInterfaceName)
{
    struct Case {
        const char* unit;
        std::function<void()> report;
        const char* file;
        const char* function;
    } cases[] = {
        {"C interface", [] { setDevClockSource(nullptr, "gpsdo"); }, "device_uhd_c.cpp", "setDevClockSource"},
        {"Device_UHD", [] { Device_UHD().setDevParam("RX0", CenterFreq, 1e9); }, "device_uhd_cpp.cpp",
         "setDevParam"},
        {"service dispatcher", lose_a_frame, "device_uhd_c.cpp", "_rx_data_cbk_t"},
        {"Json", [] { (void)Json::object({}).get("missing"); }, "Json.cpp", "get"},
        {"Json parser", [] { (void)parse_json("?"); }, "JsonParser.cpp", "parse_json_EX"},
    };
    const auto saved_json_handler = Json::handle_error;
    set_error_cbk(collect);
    Json::handle_error = collect_json;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        g_seen.clear();
        c.report();
        ASSERT_FALSE(g_seen.empty());
        EXPECT_EQ(g_seen[0].file, c.file);
        EXPECT_EQ(g_seen[0].function, c.function);
    }
    set_error_cbk(nullptr);
    Json::handle_error = saved_json_handler;
}

}  // namespace
