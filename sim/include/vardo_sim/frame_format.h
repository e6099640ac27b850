// The 2112-byte frames the simulated FPGA sends through the receive DMA, as
// this simulator lays them out. Multi-byte fields are little-endian.
//
//  offset size  field
//   0      4    sync word 0xF628F6F6 (bytes F6 F6 28 F6)
//   4      8    first sample index of the payload within its stream (zd_ddc,
//               kd_ddc; 64 bits), or for kd_fft the first bin (bytes 4-7) and
//               the spectrum number (bytes 8-11); 0 in GPS_Info frames
//  12      1    type: 1 zd_ddc, 2 kd_ddc, 3 kd_fft, 16 GPS_Info
//  13      1    zd_ddc: the FPGA narrowband channel number (0-15);
//               kd_fft: the FFT window code; else 0
//  14      1    frame channel: the receive channel (0 or 1)
//  15      3    0
//  18      2    frame index: counts the frames of one type on one receive
//               channel, from 0 at buffer open, wrapping after 65535
//  20      1    0
//  21      1    time stamp format (1-4, below)
//  22      6    time stamp seconds part, by format
//  28      4    nanoseconds within the second
//  32     32    0
//  64   2048    payload: zd_ddc / kd_ddc 512 complex int16 samples (iq_payload.h);
//               kd_fft 1024 bins of unsigned 16-bit power in units of 0.01 dB;
//               GPS_Info the report text, last character first, then a 0 byte
//
// The time stamp is the instant of the first payload sample (of the spectrum,
// of the GPS report). Formats 1 and 2 are what the receiver's dispatcher
// converts with the C library's mktime (local time, tm_isdst = 0); formats 3
// and 4 are this simulator's definitions of the two the dispatcher leaves open:
//   1  BCD: byte 22 year within the century; bytes 23-24 day of the year
//      (1-366, four BCD digits, lower pair in byte 23); bytes 25, 26, 27 hour,
//      minute, second. Calendar in local standard time, so mktime gives back
//      the exact instant.
//   2  binary: byte 22 year - 2000, 23 month (1-12), 24 day of month, 25 hour,
//      26 minute, 27 second: the local standard-time calendar of (instant
//      - 8 h). The dispatcher adds those 8 hours back (the board's clock runs
//      on UTC+8), so it too decodes to the exact instant.
//   3  bytes 22-25: unsigned 32-bit seconds since 1970-01-01 00:00:00 UTC;
//      bytes 26-27: 0.
//   4  bytes 22-27: unsigned 48-bit seconds since 2000-01-01 00:00:00 UTC
//      (the GNSS-era epoch, 946684800 s after the Unix epoch).
// In every format t_ns = seconds_since_1970 * 1e9 + nanoseconds.
#ifndef VARDO_SIM_FRAME_FORMAT_H
#define VARDO_SIM_FRAME_FORMAT_H

#include <cstdint>
#include <cstring>
#include <ctime>

#include "iq_payload.h"

namespace vardo::sim {

enum FrameType : uint8_t {
    kZdDdc = 1,
    kKdDdc = 2,
    kKdFft = 3,
    kGpsInfo = 16
};

inline constexpr size_t kOffType = 12, kOffNarrowband = 13, kOffChannel = 14, kOffIndex = 18;
inline constexpr size_t kOffTimeFormat = 21, kOffTime = 22, kOffNanos = 28;
inline constexpr size_t kFftBinsPerFrame = 1024;
inline constexpr int64_t kEpoch2000 = 946684800;  // 2000-01-01 00:00:00 UTC, Unix seconds
inline constexpr int64_t kBoardZoneSeconds = 8 * 3600;

inline uint16_t frame_index(const uint8_t* f)
{
    return static_cast<uint16_t>(f[18] | (f[19] << 8));
}

inline int bcd_to_int(uint8_t b)
{
    return (b >> 4) * 10 + (b & 15);
}

// Time stamp of a frame in ns since 1970 UTC, decoded the way the
// dispatcher does (formats 1 and 2 through mktime); 0 for an unknown format.
inline int64_t decode_frame_time_ns(const uint8_t* f)
{
    const uint8_t* t = f + kOffTime;
    uint32_t ns;
    std::memcpy(&ns, f + kOffNanos, 4);
    int64_t s = 0;
    switch (f[kOffTimeFormat]) {
    case 1:
    case 2: {
        struct tm tm;
        std::memset(&tm, 0, sizeof tm);
        if (f[kOffTimeFormat] == 1) {
            tm.tm_year = 100 + bcd_to_int(t[0]);
            // day of the year, normalised by mktime from January
            tm.tm_mon = 0;
            tm.tm_mday = bcd_to_int(t[1]) + 100 * bcd_to_int(t[2]);
            tm.tm_hour = bcd_to_int(t[3]);
            tm.tm_min = bcd_to_int(t[4]);
            tm.tm_sec = bcd_to_int(t[5]);
        } else {
            tm.tm_year = 100 + t[0];
            tm.tm_mon = t[1] - 1;
            tm.tm_mday = t[2];
            tm.tm_hour = t[3];
            tm.tm_min = t[4];
            tm.tm_sec = t[5];
        }
        tm.tm_isdst = 0;
        s = static_cast<int64_t>(mktime(&tm));
        if (f[kOffTimeFormat] == 2)
            s += kBoardZoneSeconds;
        break;
    }
    case 3:
        s = static_cast<int64_t>(t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<uint32_t>(t[3]) << 24));
        break;
    case 4: {
        uint64_t v = 0;
        for (int i = 5; i >= 0; i--)
            v = (v << 8) | t[i];
        s = static_cast<int64_t>(v) + kEpoch2000;
        break;
    }
    default:
        return 0;
    }
    return s * 1000000000LL + ns;
}

}  // namespace vardo::sim

#endif
