// The library's first unit starts the ADS-B service from a load-time
// initialiser. This test loads a probe library built the same way and checks
// that such an initialiser runs before every other unit's and can already
// use byte-order conversion and error reporting.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "load_order_probe.h"

TEST(LoadOrder, FirstUnitRunsFirstAndCanUseOtherUnits)
{
    testing::internal::CaptureStdout();
    void* h = dlopen(PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(h, nullptr) << dlerror();
    auto get = reinterpret_cast<const ProbeResult* (*)()>(dlsym(h, "probe_result"));
    ASSERT_NE(get, nullptr) << dlerror();
    const ProbeResult* r = get();

    EXPECT_EQ(r->first_unit_order, 1);
    EXPECT_EQ(r->late_seen_by_first, 0) << "another unit's initialiser ran first";
    EXPECT_EQ(r->late_unit_order, 2);

    EXPECT_FALSE(r->is_big_endian);  // x86-64
    ASSERT_EQ(r->be_length, 4);
    EXPECT_EQ(r->be_bytes[0], 0x01);
    EXPECT_EQ(r->be_bytes[1], 0x02);
    EXPECT_EQ(r->be_bytes[2], 0x03);
    EXPECT_EQ(r->be_bytes[3], 0x04);

    EXPECT_NE(out.find("[probe_console]==>\tloaded\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("probe_callback"), std::string::npos) << out;
    EXPECT_EQ(r->callback_reports, 1);
    EXPECT_STREQ(r->callback_function, "probe_callback");
    EXPECT_TRUE(r->stream_usable);
    dlclose(h);
}
