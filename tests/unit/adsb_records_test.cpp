// Output records of the ADS-B service: Mode S text from decoded-message
// records, GPS reports to position records and lines.
#include "adsb_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vardo;

namespace {

// Builds a raw record by writing each field at its byte offset. The buffer starts zeroed, so bytes
// outside the three fields read as 0, and strncpy fills the rest of a short digit field with NULs.
// A field filled to its full width has no terminator.
std::vector<char> record(const char* digits, uint64_t t_ns, float level)
{
    std::vector<char> r(kRecordBytes, 0);
    std::memcpy(r.data() + kRecordLevelOffset, &level, sizeof level);
    std::strncpy(r.data() + kRecordDigitsOffset, digits, kRecordDigitsBytes);
    std::memcpy(r.data() + kRecordTimeOffset, &t_ns, sizeof t_ns);
    return r;
}

std::string text_of(const std::vector<char>& r)
{
    // No room is kept for a terminating NUL: the longest record fills the buffer exactly, so the
    // string must be built from the returned length.
    char out[kModeSTextMax];
    size_t n = mode_s_record_text(r.data(), out);
    return std::string(out, n);
}

// 2025-02-01 00:00:00 UTC, a midnight.
constexpr uint64_t kMidnight = 1738368000ULL * 1000000000ULL;

TEST(ModeSRecord, Table)
{
    struct Case {
        const char* name;
        // The number of digits picks the type byte: 28 give 33, 14 give 32, and the other lengths
        // here give 31 with two message bytes.
        const char* digits;  // record digit field
        // Packed into six bytes as second of day << 30 | nanoseconds. For 3661 s and 5 ns that is
        // 03 93 40 00 00 05.
        uint64_t t;          // record time, ns since 1970
        // Rounded to an integer and cut to one byte: 25.6 becomes 26 (1A, then doubled), and 300
        // is 0x12C, which leaves 2C.
        float level;         // record signal level
        const char* text;    // expected record text
    } cases[] = {
        {"long message, level 26 escaped", "8D4840D6202CC371C32CE0576098", kMidnight + 3661000000005ULL,
         25.6f, "1A 33 03 93 40 00 00 05 1A 1A 8D 48 40 D6 20 2C C3 71 C3 2C E0 57 60 98"},
        {"short message", "5D484FDEA248F5", kMidnight, 1.2f,
         "1A 32 00 00 00 00 00 00 01 5D 48 4F DE A2 48 F5"},
        {"ten digits: type 1, first four digits", "20001718029", kMidnight, 0.0f,
         "1A 31 00 00 00 00 00 00 00 20 00"},
        {"digit pair 1a doubled", "1a2b", kMidnight, 0.0f, "1A 31 00 00 00 00 00 00 00 1A 1A 2B"},
        {"lower case digits come out upper case", "8d4840d6202cc371c32ce0576098", kMidnight, 0.0f,
         "1A 33 00 00 00 00 00 00 00 8D 48 40 D6 20 2C C3 71 C3 2C E0 57 60 98"},
        {"fewer than four digits count as zeros", "A", kMidnight, 0.0f, "1A 31 00 00 00 00 00 00 00 A0 00"},
        {"time of day wraps at midnight", "5D484FDEA248F5", kMidnight + 86400000000000ULL + 7, 0.0f,
         "1A 32 00 00 00 00 00 07 00 5D 48 4F DE A2 48 F5"},
        {"huge level keeps low 8 bits", "5D484FDEA248F5", kMidnight, 300.0f,
         "1A 32 00 00 00 00 00 00 2C 5D 48 4F DE A2 48 F5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(record(c.digits, c.t, c.level)), c.text) << c.name;
}

// The leading marker and type byte stay single, while 6 time, 1 level and 14 message bytes double
// to 42. That makes 44 bytes, so 88 digits and 43 blanks.
TEST(ModeSRecord, WorstCaseEveryByteEscapedIs131Characters)
{
    // Time bytes 1A 1A 1A 1A 1A 1A: 26728 s of day and 437918234 ns.
    const uint64_t t = kMidnight + 26728ULL * 1000000000ULL + 437918234ULL;
    std::string digits;
    for (int i = 0; i < 14; ++i)
        digits += "1A";
    std::string s = text_of(record(digits.c_str(), t, 26.0f));
    EXPECT_EQ(s.size(), kModeSTextMax);
    EXPECT_EQ(s.substr(0, 14), "1A 33 1A 1A 1A");
}

// Angles are degrees, two digits of minutes and four decimals of a minute: W073305000 is -(73 +
// 30.5 / 60) = -73.508333. In the record, latitude comes before longitude, each as a signed 32-bit
// fraction of 180 degrees, then the altitude in whole metres (123.4 gives 007B).
TEST(GpsReport, ParseAndRender)
{
    struct Case {
        const char* report;
        double lon, lat, alt;
        const char* text;
        const char* log;
    } cases[] = {
        {"50.0M1E116240000N39540000", 116.4, 39.9, 50,
         "1A4801180000000000000000000000001C5F92C552C5F92C00320000",
         "经度:[116.4°]\t纬度:[39.9°]\t\t海拔:[50m]\n"},
        {"123.4M1W073305000S33512500", -73.508333333, -33.854166667, 123.4,
         "1A480118000000000000000000000000E7ED097CCBBA3760007B0000",
         "经度:[-73.5083°]\t纬度:[-33.8542°]\t\t海拔:[123.4m]\n"},
    };
    for (const auto& c : cases) {
        GpsFix fix;
        // A failed parse ends the test here, because the checks below need a filled fix.
        ASSERT_TRUE(parse_gps_report(c.report, fix)) << c.report;
        EXPECT_NEAR(fix.lon, c.lon, 1e-6) << c.report;
        EXPECT_NEAR(fix.lat, c.lat, 1e-6) << c.report;
        EXPECT_NEAR(fix.alt, c.alt, 1e-9) << c.report;
        EXPECT_EQ(gps_record_text(fix), c.text) << c.report;
        EXPECT_EQ(gps_log_line(fix), c.log) << c.report;
    }
}

TEST(GpsReport, FileLine)
{
    GpsFix fix;
    ASSERT_TRUE(parse_gps_report("50.0M1E116240000N39540000", fix));
    // The file line takes the already rendered record text as an argument and puts it after
    // bin_str.
    EXPECT_EQ(gps_file_line(fix, gps_record_text(fix)),
              "经度:116.4°\t纬度: 39.9°\t海拔: "
              "50m\tbin_str:1A4801180000000000000000000000001C5F92C552C5F92C00320000\n");
}

// The digit after M is the fix flag, and 0 there rejects a report that is otherwise well formed.
TEST(GpsReport, Rejected)
{
    const char* bad[] = {
        "",                           // empty
        "50.0M0E116240000N39540000",  // no valid fix
        "50.0M1E11624000",            // too short
        "50.0M1E1x6240000N39540000",  // a field that is not a number
        "M1E116240000N39540000",      // no altitude before M
        "xyz",                        // nothing usable
    };
    for (const char* r : bad) {
        GpsFix fix;
        EXPECT_FALSE(parse_gps_report(r, fix)) << r;
    }
}

TEST(GpsReport, EscapesMarkerBytesAndHandles180)
{
    GpsFix fix;
    fix.lon = 180.0;  // does not fit: the most negative value stands for it
    fix.lat = 0.0;
    fix.alt = 0x1A;  // altitude byte equal to the frame marker is doubled
    std::string t = gps_record_text(fix);
    // Longitude sits at characters 40 to 47. 180 degrees scales to 2^31, one more than a signed
    // 32-bit value can hold.
    EXPECT_EQ(t.substr(40, 8), "80000000") << t;
    EXPECT_EQ(t.substr(48, 6), "001A1A") << t;
    // An unescaped record has 56 characters; the one doubled byte adds two.
    EXPECT_EQ(t.size(), 58u);
}

}  // namespace
