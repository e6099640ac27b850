// vardo::sim::Network: several boards hearing one sky, in one process.
//
// Each receiver is a whole vardo::sim::Simulator (its own loopback port,
// register file, streams and GPS_Info frames), built from one template
// Config. What they share is the sky: the template's aircraft, explicit
// transmissions, scene seed, schedule and epoch, so every receiver's scene
// sends the same transmissions (same bits, same transmit instants in one
// true time base). What each has of its own (scene.h, "One receiver of a
// network"):
//   - its position: the propagation delay range / (c / 1.0003) from the
//     aircraft's position at the transmit instant, over WGS-84 ECEF; its
//     level by the traffic model's range law; nothing beyond its horizon;
//   - its noise (a seed per receiver) and carrier phases;
//   - its clock: offset + slow wander + per-stamp jitter (clock_model.h),
//     so its frames' time stamps and sample timing make a decoder report
//     true arrival time + that clock error;
//   - its GPS report (gps_report_for its position), in the GPS_Info frames.
//
// Truth: each receiver's Simulator::truth() (TruthRecord: receiver,
// tx_utc_ns, arrival_utc_ns, utc_ns = arrival + clock error, delay_ns,
// clock_error_ns, the sender's position), the shared truth_path file with
// the same fields as JSON lines, clock_error_ns() for the clock without
// jitter at any instant, aircraft_state() for where an aircraft is.
//
// Thread rules: those of Simulator; start() and stop() must not race.
#ifndef VARDO_SIM_NETWORK_H
#define VARDO_SIM_NETWORK_H

#include "simulator.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vardo::sim {

struct ReceiverSite {
    ReceiverSite() = default;
    ReceiverSite(double lat, double lon, double height,
                 double offset_ns = std::numeric_limits<double>::quiet_NaN())
        : lat_deg(lat), lon_deg(lon), height_m(height), clock_offset_ns(offset_ns)
    {
    }

    double lat_deg = 0.0;
    double lon_deg = 0.0;
    double height_m = 0.0;  // antenna height above the ellipsoid
    // Constant clock offset; NaN: drawn from the network's seed, uniform in
    // +-NetworkConfig::max_clock_offset_ns.
    double clock_offset_ns = std::numeric_limits<double>::quiet_NaN();
    // Faults, for a multilateration server's bad-input cases:
    double clock_step_ns = 0.0;    // the clock jumps by this much ...
    double clock_step_at_s = 0.0;  //   ... this long after the sky's epoch
    std::string gps_report;        // reported instead of its true position
                                   // (gps_report_for of a wrong one); empty: the truth
};

struct NetworkConfig {
    // Template of every receiver: pacing, time format, GPS period, faults;
    // scene (seed, schedule, noise, epoch; rx_lat/rx_lon is the reference
    // point of the aircraft's level_dbfs and of generated traffic),
    // aircraft, transmissions. Per receiver the network overrides port,
    // seed (noise), scene.receiver, gps_report, truth_path and truth_sink.
    // scene.epoch_ns = 0: the network's construction time, shared by all.
    Config board;
    std::vector<ReceiverSite> receivers;
    double clock_jitter_ns = 20.0;         // rms per time stamp, every receiver
    double clock_wander_ns = 10.0;         // rms of the slow wander
    double clock_wander_period_s = 300.0;  // its longest period
    double max_clock_offset_ns = 100.0;    // range of drawn offsets
    // 0: every receiver on an ephemeral port; else receiver i on
    // first_port + i.
    uint16_t first_port = 0;
    // One JSON-lines file of every receiver's truth: first a line per
    // receiver {"receiver":i,"port":P,"lat","lon","height_m",
    // "clock_offset_ns","clock_jitter_ns","clock_wander_ns",
    // "clock_wander_period_s","clock_step_ns","clock_step_at_s",
    // "gps_report","epoch_ns"}, then a line per heard
    // transmission {"rx":i,"utc_ns","tx_ns","arrival_ns","tx_s","delay_ns",
    // "clock_error_ns","range_m","icao","df","hex","lat","lon","alt_ft",
    // "height_m" (when known),"rx_channel","narrowband","stream_sample","level_dbfs",
    // "snr_db","baseband_hz","overlapped"}. Empty: none.
    std::string truth_path;
};

class Network {
public:
    // Throws std::invalid_argument without receivers.
    explicit Network(NetworkConfig config);
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Starts every receiver; false (and every one stopped) with a reason
    // when one cannot start.
    bool start(std::string* error = nullptr);
    void stop();

    size_t size() const;
    Simulator& receiver(size_t i);
    const Simulator& receiver(size_t i) const;
    const ReceiverSite& site(size_t i) const;        // offset filled in when drawn
    const scene::ClockModel& clock(size_t i) const;  // receiver i's clock
    // Receiver i's clock error without jitter (offset + wander) at the true
    // instant utc_ns.
    double clock_error_ns(size_t i, uint64_t utc_ns) const;
    uint64_t epoch_ns() const;  // the sky's sample 0, ns since 1970 UTC
    // Where an aircraft of the sky is at the true instant utc_ns; false for
    // an unknown address.
    bool aircraft_state(uint32_t icao, uint64_t utc_ns, scene::AircraftState* out) const;
    const std::vector<scene::Aircraft>& aircraft() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// "LAT,LON,HEIGHT_M[,OFFSET_NS]" to a site; false for bad text or a
// latitude beyond +-85 degrees.
bool parse_receiver_site(const std::string& text, ReceiverSite* out);

}  // namespace vardo::sim

#endif
