// The receiver's time line: UTC seconds since 1970, taken from the
// messages' MLAT time of day.
//
// A record carries only the time of day (18 bits of seconds since midnight
// UTC plus nanoseconds), so the date comes from the host clock at the first
// record, and midnight is crossed when the time of day falls back by more
// than 12 hours. Between records the clock runs on with the host's
// monotonic clock from the newest record time, so aircraft age while the
// air is quiet and a recording replayed at full speed ages as it did live.
//
// A record more than 300 s away from the clock is an outlier (a corrupted
// time field): it is stamped with the clock's own time and counted. Two
// outliers that agree with each other (a real step of the board's clock)
// move the clock to them.
#ifndef VARDO_ADSB_STREAM_CLOCK_H
#define VARDO_ADSB_STREAM_CLOCK_H

#include <cstdint>

namespace vardo {
namespace adsb {

class StreamClock {
public:
    // Time of a record with time of day tod (s); mono: host monotonic clock
    // (s), wall: host UTC clock (s since 1970).
    double observe(double tod, double mono, double wall);
    // The clock now; before the first record the host UTC clock.
    double now(double mono, double wall) const;
    bool started() const { return started_; }
    uint64_t outliers() const { return outliers_; }

private:
    bool started_ = false;
    double day_base_ = 0;     // UTC midnight of the current day
    double anchor_ = 0;       // newest record time
    double anchor_mono_ = 0;  // host monotonic time it arrived
    bool candidate_ = false;  // a first outlier, waiting for a second
    double cand_time_ = 0, cand_mono_ = 0;
    uint64_t outliers_ = 0;
};

}  // namespace adsb
}  // namespace vardo

#endif
