// What the web page plots and stats.json reports: message counts over the
// last minute, 5 and 15 minutes and in total, the message rate over the
// last hour, the distribution of signal levels and the coverage (the
// farthest position heard in each bearing sector from the receiver).
//
// tick() takes the receiver's running totals once a second; the counts of
// each second go into a ring of an hour, so every period is a difference
// of two ring entries. Signal levels and positions come per message and
// per position fix and cost one increment / one comparison each.
//
// Not thread-safe: driven by the receiver's thread; the documents it
// renders are published to the web server.
#ifndef VARDO_ADSB_RECEIVER_STATS_H
#define VARDO_ADSB_RECEIVER_STATS_H

#include <array>
#include <cstdint>
#include <string>

namespace vardo {
namespace adsb {

class ReceiverStats {
public:
    static constexpr size_t kHistory = 3600;  // seconds of per-second totals
    static constexpr size_t kSectors = 72;    // 5 degrees each
    static constexpr int kSignalMinDb = -50;  // histogram bins of 1 dB, below: the first

    struct Totals {
        uint64_t messages = 0;  // Mode S messages received
        uint64_t accepted = 0;  // messages that updated an aircraft
        uint64_t refused = 0;   // bad parity/length, unknown address, no content
        uint64_t positions = 0;
    };

    // Running totals at UTC time now (s), called about once a second.
    void tick(double now, const Totals& totals);
    // Signal level of one message (0-255, 255 = full scale amplitude).
    void level(uint8_t level) { ++levels_[level]; }
    // A position fix at distance_m and bearing_deg from the receiver.
    void position(double distance_m, double bearing_deg);

    // Messages per second over the last `seconds` (0 when not yet known).
    double rate(double seconds) const;

    // stats.json: {"now", "start", "last1min"/"last5min"/"last15min"/"total":
    // {"start", "end", "messages", "accepted", "refused", "positions",
    // "messages_per_s"}, "board": {"rx_bytes_per_s"} (when known),
    // "library_report"}. `extra` is spliced in verbatim as further members
    // (",\"http\":{...}") when not empty.
    std::string stats_json(double board_rate_bytes_s, bool has_board_rate, const std::string& library_report,
                           const std::string& extra = std::string()) const;

    // plots.json: {"now", "rate": {"step": 10, "values": [msg/s per 10 s,
    // oldest first, up to an hour]}, "signal": {"min_dbfs", "step",
    // "counts"}, "coverage": {"sector_deg", "range_m": [farthest per
    // sector, 0 for none]}}
    std::string plots_json() const;

private:
    struct Sample {
        double t = 0;
        Totals totals;
    };
    // The sample `seconds` before the newest (the oldest one when the ring
    // is not that long yet).
    const Sample& back(size_t seconds) const;
    std::string period(const char* name, size_t seconds) const;

    std::array<Sample, kHistory + 1> ring_{};
    size_t head_ = 0, count_ = 0;  // head_: index of the newest
    Sample first_;
    std::array<uint64_t, 256> levels_{};
    std::array<double, kSectors> range_{};
};

// Distance (m) and initial bearing (degrees true) from point 1 to point 2.
void distance_bearing(double lat1, double lon1, double lat2, double lon2, double* distance_m,
                      double* bearing_deg);

// receiver.json: {"version", "refresh" (ms), "history" (trail points kept
// per aircraft), "lat", "lon" (when known)}.
std::string receiver_json(const std::string& version, int refresh_ms, int history, bool has_position,
                          double lat, double lon);

}  // namespace adsb
}  // namespace vardo

#endif
