// The multilateration pipeline: receivers' messages in, tracked positions
// out.
//
//   on_message (per receiver, its clock)  ->  Matcher groups copies
//   advance(now)  ->  for every group older than the hold:
//     decode once (adsb::AircraftTable: addresses, altitudes, ADS-B
//       positions); an address/parity reply of an address never heard
//       clean is dropped, as a corrupted reply's syndrome is some address;
//     an ADS-B position with altitude: reference for ClockSync, one
//       observation per receiver pair;
//     every group heard by enough synchronised receivers: solve() on the
//       root receiver's time base, with the altitude of the reply or the
//       aircraft's altitude of the last 30 s as constraint; a fix whose times
//       do not fit is re-solved without each receiver in turn (outvoting a
//       receiver whose clock jumped or whose position is wrong, counted per
//       receiver); then the Tracker. A fix with two solutions (no spare
//       measurement) keeps the one nearer the track, or for a new aircraft
//       the one the copies' signal levels fit better.
//
// Receivers closer than 1 km to one another add no geometry; the second
// one is not used in fixes (its clock still synchronises).
//
// Memory: bounded by the matcher's, the tracker's and the table's bounds
// and max_receivers.
// Not thread-safe.
#ifndef VARDO_MLAT_ENGINE_H
#define VARDO_MLAT_ENGINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aircraft_table.h"
#include "clock_sync.h"
#include "feed_parser.h"
#include "geodesy.h"
#include "matcher.h"
#include "solver.h"
#include "tracker.h"

namespace vardo {
namespace mlat {

constexpr int kMaxReceivers = 64;

struct ReceiverInfo {
    std::string name;
    bool has_position = false;
    Geodetic where;
    Eigen::Vector3d ecef = Eigen::Vector3d::Zero();
    bool duplicate_site = false;  // within 1 km of another receiver
    uint64_t messages = 0;
    uint64_t used = 0;      // copies used in fixes
    uint64_t outvoted = 0;  // left out of a fix whose times it spoiled
    uint64_t position_changes = 0;
};

// A fix that reached the tracker and was accepted.
struct Result {
    uint32_t icao = 0;
    double tod = 0;  // s of day, transmit time on the root receiver's clock
    Geodetic where;  // tracked position
    const Track* track = nullptr;
    Fix fix;                                   // the solver's own fix before tracking
    const adsb::Aircraft* aircraft = nullptr;  // what the messages told of it
    std::vector<int> receivers;                // those that took part
};

class Engine {
public:
    struct Config {
        double hold_s = 1.0;      // wait for the slowest feed (a loaded receiver lags)
        double jitter_s = 20e-9;  // time stamp error assumed per receiver
        double sync_interval_s = 1.0;
        bool solve_adsb = true;  // also place ADS-B aircraft (a check of the network)
    };

    struct Counts {
        uint64_t groups = 0;
        uint64_t undecodable = 0;     // bad parity, unknown address, no surveillance content
        uint64_t references = 0;      // ADS-B positions used for clock sync
        uint64_t too_few = 0;         // heard by too few synchronised receivers
        uint64_t unsynchronised = 0;  // copies from receivers outside the time base
        uint64_t solved = 0;
        uint64_t refused[6] = {};      // by SolveStatus
        uint64_t outvoted = 0;         // fixes saved by leaving one receiver out
        uint64_t picked_by_level = 0;  // of two solutions, the one the signal levels favour
        uint64_t track_rejected = 0;   // fixes the tracker gated out
        uint64_t published = 0;        // results handed out
    };

    using ResultHandler = std::function<void(const Result&)>;

    explicit Engine(Config c, ResultHandler on_result = nullptr);
    explicit Engine(ResultHandler on_result = nullptr) : Engine(Config(), std::move(on_result)) { }

    // A receiver; its number (or -1 beyond kMaxReceivers).
    int add_receiver(const std::string& name);
    // Its position (from its GPS packets or the command line). A change of
    // more than 100 m restarts its clock pairs.
    void set_position(int r, const Geodetic& g);
    // It went away: its pairs are forgotten; its messages already in groups stay.
    void receiver_lost(int r);

    void on_message(int r, const FeedMessage& m);
    // Processes every group older than now_ns - hold; now_ns on the feeds'
    // time of day (the newest time seen is a good value).
    void advance(int64_t now_ns);
    // Expires tracks and table entries older than max_age at time of day now (s).
    void expire(double now_tod, double max_age = 60.0);

    const ReceiverInfo& receiver(int r) const { return receivers_[static_cast<size_t>(r)]; }
    int receiver_count() const { return static_cast<int>(receivers_.size()); }
    const ClockSync& sync() const { return sync_; }
    const Tracker& tracker() const { return tracker_; }
    const adsb::AircraftTable& table() const { return table_; }
    const Matcher& matcher() const { return matcher_; }
    const Counts& counts() const { return counts_; }

private:
    void process(const Group& g);
    void reference(const Group& g, const adsb::Aircraft& a);
    bool solve_group(const Group& g, const adsb::Aircraft& a, const adsb::Message& m, double tod);
    double level_misfit(const Group& g, const Eigen::Vector3d& p) const;
    Fix outvote(const std::vector<Arrival>& arr, const AltitudeConstraint& alt, int* left_out);
    void update_window();

    Config cfg_;
    ResultHandler on_result_;
    std::vector<ReceiverInfo> receivers_;
    Matcher matcher_;
    ClockSync sync_;
    Tracker tracker_;
    adsb::AircraftTable table_;
    std::function<void(const Group&)> process_fn_;
    struct AltitudeSeen {
        int feet = 0;
        double tod = 0;
    };
    std::unordered_map<uint32_t, AltitudeSeen> altitudes_;  // the last barometric altitude heard
    double last_sync_ = -1e9;
    std::vector<Arrival> arrivals_;  // scratch, reused
    std::vector<Arrival> subset_;
    Result result_;
    Counts counts_;
};

}  // namespace mlat
}  // namespace vardo

#endif
