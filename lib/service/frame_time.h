// Time stamp of a received frame: when its first payload sample was taken,
// in ns since 1970-01-01 00:00:00 UTC (as the board reports it).
//
// Header bytes (little-endian where multi-byte):
//   21      format selector
//   22..27  date and time, by format:
//     1  BCD: 22 year in century, 23..24 day of year (four digits, lower
//        pair in 23), 25 hour, 26 minute, 27 second; local calendar time
//     2  integers: 22 year in century, 23 month, 24 day, 25 hour,
//        26 minute, 27 second; the calendar time is taken as local time
//        and shifted by +8 h (the board's UTC+8 convention)
//     3  seconds since 1970-01-01 00:00:00 UTC, unsigned 48-bit
//     4  seconds since 2000-01-01 00:00:00 UTC (946684800 s after the Unix
//        epoch, the base get_2000_1_1_000_time_t gives), unsigned 48-bit
//   28..31  nanoseconds within the second, unsigned 32-bit
// Formats 1 and 2 go through mktime, which takes the C library's time-zone
// lock; the cache below calls it only when the calendar bytes change, i.e.
// once per second of stream instead of once per frame.
#ifndef VARDO_FRAME_TIME_H
#define VARDO_FRAME_TIME_H

#include <cstdint>

namespace vardo {

constexpr int64_t kEpoch2000Unix = 946684800;  // 2000-01-01 00:00:00 UTC

// One per receive thread; starts invalid.
struct FrameTimeCache {
    uint8_t key[7] = {};  // bytes 21..27 of the last converted frame
    bool valid = false;
    int64_t seconds = 0;  // their conversion
};

// Time of the frame at `frame` (at least 32 header bytes) in ns, or 0 when
// the selector is not 1..4 or the fields give no time.
int64_t frame_time_ns(const uint8_t* frame, FrameTimeCache& cache);

}  // namespace vardo

#endif
