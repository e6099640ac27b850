// Calendar helpers and frame time stamps in all four formats.
#include "calendar.h"
#include "frame_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <vector>

namespace {

// Local time is the board's reference for formats 1 and 2: pin the zone.
class FixedZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        // tzset makes the C library take up the new TZ. Nothing restores the old zone, so it stays
        // UTC for later tests in the process.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST(Calendar, BCDToDec)
{
    // Each byte holds two decimal digits and weighs 100 times the one below: 0x0366 gives 3 * 100
    // + 66 = 366.
    struct Case {
        int value, bytes, expected;
    } cases[] = {
        {0x59, 1, 59},                                              // one byte: 10 x high + low
        {0x0366, 2, 366},                                           // two bytes, low pair in the low byte
        {0x0123, 2, 123}, {0x12345678, 4, 12345678}, {0x99, 0, 0},  // no bytes
        {0x99, -3, 0},    {0x0102, 8, 102},  // more bytes than an int holds: the rest are zero
    };
    for (const auto& c : cases)
        EXPECT_EQ(BCDToDec(c.value, c.bytes), c.expected) << std::hex << c.value << " " << c.bytes;
}

TEST(Calendar, LeapYears)
{
    // 2000 and 2400 divide by 400, so they stay leap years; 1900 and 2100 divide by 100 only and
    // do not.
    for (int y : {2000, 2024, 1996, 2400})
        EXPECT_TRUE(is_leap_year(y)) << y;
    for (int y : {1900, 2023, 2100, 2025})
        EXPECT_FALSE(is_leap_year(y)) << y;
}

TEST(Calendar, DayOfYear)
{
    // Day 60 tells the years apart: 31 + 29 reaches 29 February in 2024, while 31 + 28 = 59 makes
    // it 1 March in 2023.
    struct Case {
        int year, yday, month, day;
    } cases[] = {
        {2024, 60, 2, 29},  // leap year
        {2023, 60, 3, 1},    {2023, 1, 1, 1},
        {2023, 365, 12, 31}, {2023, 366, 13, 1},  // past the end: month 13
        {2024, 366, 12, 31}, {2023, 0, 1, 0},     // zero and negative days stay in January
        {2023, -5, 1, -5},
    };
    for (const auto& c : cases) {
        // No case expects -1, so an output left unwritten fails.
        int m = -1, d = -1;
        day_of_year_to_month_day(c.year, c.yday, &m, &d);
        EXPECT_EQ(m, c.month) << c.year << "/" << c.yday;
        EXPECT_EQ(d, c.day) << c.year << "/" << c.yday;
    }
}

TEST_F(FixedZone, EpochHelpers)
{
    EXPECT_EQ(get_2000_1_1_000_time_t(), 946684800L);
    // The division by 1000 drops the fraction toward zero: -1999 gives -1, not -2.
    EXPECT_EQ(mesc_to_time_t(1999), 1);
    EXPECT_EQ(mesc_to_time_t(-1999), -1);
}

// Builds a 64-byte header, zero except for the given values, which go in from byte 21. There is no
// bounds check: at most 43 values fit.
std::vector<uint8_t> header(std::initializer_list<uint8_t> bytes_21_to_31)
{
    std::vector<uint8_t> h(64, 0);
    size_t i = 21;
    for (uint8_t b : bytes_21_to_31)
        h[i++] = b;
    return h;
}

TEST_F(FixedZone, FrameTimeFormats)
{
    // 2025-02-01 12:34:56 UTC
    const int64_t t0 = 1738413296;
    // Byte 21 selects the format, the time fields start at byte 22, and bytes 28 to 31 hold the
    // nanoseconds, low byte first: 15 CD 5B 07 is 0x075BCD15 = 123456789. In format 1 the day of
    // year takes bytes 23 and 24, low pair first.
    struct Case {
        const char* name;
        std::vector<uint8_t> h;
        int64_t expected_ns;
    } cases[] = {
        {"BCD, day of year 32", header({1, 0x25, 0x32, 0x00, 0x12, 0x34, 0x56, 0x15, 0xCD, 0x5B, 0x07}),
         t0 * 1000000000LL + 123456789},
        {"integers, +8 h", header({2, 25, 2, 1, 12, 34, 56, 0x15, 0xCD, 0x5B, 0x07}),
         (t0 + 8 * 3600) * 1000000000LL + 123456789},
        {"BCD day past the year's end rolls into January", header({1, 0x23, 0x66, 0x03, 0, 0, 0, 1, 0, 0, 0}),
         1704067200LL * 1000000000LL + 1},  // 2023 day 366 = 2024-01-01
        {"Unix seconds", header({3, 0xF0, 0x14, 0x9E, 0x67, 0, 0, 5, 0, 0, 0}), t0 * 1000000000LL + 5},
        {"seconds since 2000", header({4, 0x70, 0xD1, 0x30, 0x2F, 0, 0, 0, 0, 0, 0}), t0 * 1000000000LL},
        {"unknown selector", header({5, 0x25, 0x32, 0, 0x12, 0x34, 0x56, 1, 0, 0, 0}), 0},
        {"selector 0", header({0, 0x25, 0x32, 0, 0x12, 0x34, 0x56, 1, 0, 0, 0}), 0},
        {"all zero Unix time", header({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
    };
    for (const auto& c : cases) {
        // A new cache for each case, so no result can come from the case before.
        vardo::FrameTimeCache cache;
        EXPECT_EQ(vardo::frame_time_ns(c.h.data(), cache), c.expected_ns) << c.name;
    }
}

TEST_F(FixedZone, CacheFollowsChangingSeconds)
{
    // One cache serves all three calls. The headers differ only in the seconds byte, so a stale
    // entry would show as a difference of 0 instead of one second; going back to the first header
    // must give its first result again.
    vardo::FrameTimeCache cache;
    auto a = header({1, 0x25, 0x32, 0x00, 0x12, 0x34, 0x56, 0, 0, 0, 0});
    auto b = header({1, 0x25, 0x32, 0x00, 0x12, 0x34, 0x57, 0, 0, 0, 0});
    int64_t ta = vardo::frame_time_ns(a.data(), cache);
    EXPECT_EQ(vardo::frame_time_ns(b.data(), cache) - ta, 1000000000LL);
    EXPECT_EQ(vardo::frame_time_ns(a.data(), cache), ta);
}

}  // namespace
