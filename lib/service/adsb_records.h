// The ADS-B service's output records, built from a decoded message or a GPS
// report: the escape-framed packets of the output stream in their hex text
// forms, and the GPS log and file lines.
//
// Pure functions: no locks, no I/O. The Mode S form is built into a caller's
// fixed buffer so the decoder's callback allocates nothing per message.
#ifndef VARDO_ADSB_RECORDS_H
#define VARDO_ADSB_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vardo {

// Decoded-message record as the decoder library hands it over.
constexpr size_t kRecordLevelOffset = 298;   // float, signal level
constexpr size_t kRecordDigitsOffset = 302;  // 32 bytes of hex digits, NUL-padded
constexpr size_t kRecordDigitsBytes = 32;
constexpr size_t kRecordTimeOffset = 334;  // uint64, ns since 1970 UTC
constexpr size_t kRecordBytes = 342;

// Longest Mode S text: "1A 33", 6 time bytes, the level and 14 message bytes,
// each " XX" and each possibly preceded by " 1A".
constexpr size_t kModeSTextMax = 5 + 21 * 6;

// Hex text of the Mode S packet for one decoded-message record: "1A 3x",
// the 48-bit time of day (seconds of day << 30 | ns), the level byte and the
// message bytes, blank-separated upper-case hex with every 0x1A doubled.
// 28+ digits give type '3' (14 bytes), 14-27 type '2' (7 bytes), fewer type
// '1' (2 bytes; digits missing from a short field count as '0').
// Writes no NUL; returns the text length.
size_t mode_s_record_text(const char* record, char (&out)[kModeSTextMax]);

// A position decoded from the board's GPS report.
struct GpsFix {
    double lon = 0;  // degrees, east positive
    double lat = 0;  // degrees, north positive
    double alt = 0;  // metres
};

// Parses the GPS report: altitude before the first 'M', then '1' for a valid
// fix, 'W'/'E', longitude DDDMMmmmm, 'S'/'N', latitude DDMMmmmm (minutes and
// ten-thousandths of a minute). False for an empty report, no valid fix, or
// a report that does not fit that layout.
bool parse_gps_report(const char* report, GpsFix& fix);

// Compact hex text of the 28-byte GPS position packet (escaped, no blanks).
std::string gps_record_text(const GpsFix& fix);

// "经度:[lon°]\t纬度:[lat°]\t\t海拔:[altm]\n", numbers in %g form.
std::string gps_log_line(const GpsFix& fix);

// "经度:lon°\t纬度: lat°\t海拔: altm\tbin_str:" + text + "\n".
std::string gps_file_line(const GpsFix& fix, const std::string& text);

}  // namespace vardo

#endif
