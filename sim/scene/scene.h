// Radio scene model of the 1090 MHz band as one narrowband channel of the
// board hears it: Mode S transmissions of simulated aircraft plus receiver
// noise, rendered as complex int16 samples (the payload format of
// include/iq_payload.h) at 12 MS/s.
//
// Pure computation: no IIO, no threads, no clocks. Everything is a function
// of the configuration and the absolute sample index, so a scene is
// reproducible from its seed and rendering is independent of how the caller
// cuts the stream into blocks: rendering 512-sample blocks back to back gives
// exactly the samples (and the truth records) of one long render, including
// messages that straddle block boundaries.
//
// Signal model
// - Sample index n is the instant n / sample_rate_hz seconds after sample 0;
//   `Config::epoch_ns` is the wall time of sample 0 (ns since 1970 UTC).
// - A Mode S transmission is pulse-position modulated at 1 Mbit/s: an 8 us
//   preamble (pulses starting at 0, 1.0, 3.5 and 4.5 us) followed by
//   56 or 112 bits of 1 us, each bit a 0.5 us pulse in its first half (1) or
//   second half (0). Pulses are trapezoids with linear edges of the rise
//   time (0.08..0.1 us); the nominal 0.5 us width is measured between the
//   50 % points, so back-to-back pulses merge into a flat top.
// - The complex envelope is A * pulses(t) * exp(j(2 pi f t + phi)), with A
//   the flat-top amplitude in int16 counts, f the transmitter's carrier
//   offset from 1090 MHz minus the channel's tuning offset, and phi a random
//   phase per transmission.
// - Noise: white complex Gaussian of density N0 added before the channel
//   filter. Levels are in dB relative to full scale (32767):
//     level_dbfs = 20 log10(A / 32767)
//     noise_dbfs = 10 log10(N0 * 2.4 MHz / 32767^2)
//   so the signal-to-noise ratio 10 log10(A^2 / (N0 * 2.4 MHz)) is simply
//   level_dbfs - noise_dbfs. (At 12 MS/s the white noise has a variance of
//   N0 * 12 MHz = 5 * N0 * 2.4 MHz per complex sample.)
// - Channel filter: the 3 MHz narrowband channel (pass band +-1.5 MHz, a
//   linear-phase FIR applied without delay, so pulse edges keep their
//   times). A transmission whose baseband frequency lies 3 MHz or more from
//   the channel centre is outside the channel: it is not rendered and has no
//   truth record, so a mistuned channel hears only noise.
// - Samples are rounded and clipped to +-32767.
//
// Traffic model (per aircraft, `Schedule`)
// - DF17 (or DF18) extended squitter: identification every ~5 s, airborne
//   position 2/s alternating even and odd CPR frames with the position of
//   the moment, airborne velocity 2/s; DF11 acquisition squitter ~1/s;
//   optional replies DF4/5/20/21 (surveillance altitude / identity, Comm-B)
//   with address/parity. Each transmission sits at its nominal slot moved
//   at random by up to +-jitter of its period, so messages of different
//   aircraft overlap at high traffic as on the air.
// - Aircraft fly straight at constant speed from their position at sample
//   0 (flat-earth steps, good for the minutes a test runs), climbing or
//   descending at their vertical rate until they reach their target
//   altitude (flight_state_at()). An aircraft without ADS-B (adsb = false) sends
//   no extended squitter: only DF11 and, when interrogated, the replies.
//
// One receiver of a network (Config::receiver.enabled)
// - Without a receiver view the scene is heard where the aircraft are:
//   sample index n is both the transmit and the receive instant. With one,
//   the scene is one receiver's copy of a sky that several receivers share:
//   the same aircraft and transmissions (same bits, same transmit instants:
//   every choice hashes the seed, never the receiver), each transmission
//   placed in this receiver's stream at
//       transmit instant + distance / (c / 1.0003) + clock error,
//   the distance a straight ECEF line (WGS-84) from the aircraft at the
//   transmit instant to the receiver (clock_model.h for the clock error).
//   Sample index n is then the instant the receiver's clock calls
//   epoch + n / rate, so a decoder that stamps a message with its sample
//   time gets true arrival time + clock error.
// - Level: the traffic model's 20 dB per decade of range, from the
//   aircraft's level_dbfs (its level at the scene's rx_lat/rx_lon at
//   sample 0): level - 20 log10(range now / that range), great-circle
//   ranges, at least 1 nm, clamped at -3 dBFS. Beyond the radio horizon
//   (geo.h) the receiver hears nothing. The carrier phase is drawn per
//   receiver, and so is render()'s noise (the simulator adds its own per
//   board).
#ifndef VARDO_SIM_SCENE_H
#define VARDO_SIM_SCENE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "clock_model.h"

namespace vardo {
namespace scene {

// One simulated aircraft.
struct Aircraft {
    uint32_t icao = 0;     // 24-bit ICAO address
    std::string callsign;  // up to 8 of A-Z, 0-9, space
    double lat_deg = 0.0;  // position at sample 0, WGS-84 degrees
    double lon_deg = 0.0;
    double altitude_ft = 0.0;        // barometric altitude at sample 0, feet
    double track_deg = 0.0;          // ground track, degrees clockwise from north
    double ground_speed_kt = 0.0;    // knots
    double vertical_rate_fpm = 0.0;  // feet per minute, positive up
    double target_altitude_ft = std::numeric_limits<double>::quiet_NaN();
    // levels off here (vertical rate 0 from
    // then on); NaN: climbs or descends for ever
    uint16_t squawk = 0;             // identity code as 4 octal digits, e.g. 07700
    double level_dbfs = -30.0;       // flat-top pulse amplitude, 20 log10(A/32767)
    double carrier_offset_hz = 0.0;  // transmitter carrier - 1090 MHz, |.| <= 1 MHz
    bool df18 = false;               // extended squitter as DF18 (non-transponder)
    bool replies = true;             // sends DF4/5/20/21 at Schedule::reply_rate_hz
    double reply_rate_hz = -1.0;     // >= 0: its own interrogation rate instead
    bool adsb = true;                // false: no DF17/18, only DF11 and the replies
    // Geometric height minus barometric altitude (the day's pressure and
    // temperature: typically a few hundred feet at cruise). Receiver views
    // range the aircraft at its geometric height; its messages carry the
    // barometric altitude.
    double geometric_offset_ft = 0.0;
};

// Where an aircraft is at t_s seconds after sample 0 (the kinematics of
// the top of this file).
struct AircraftState {
    double lat_deg = 0.0, lon_deg = 0.0;
    double altitude_ft = 0.0;        // barometric
    double height_m = 0.0;           // geometric: above the ellipsoid, (altitude + offset) x 0.3048
    double vertical_rate_fpm = 0.0;  // 0 once levelled off
};
AircraftState flight_state_at(const Aircraft& a, double t_s);

// Transmission rates of every aircraft (0 switches a kind off).
struct Schedule {
    double ident_period_s = 5.0;    // DF17 identification
    double position_rate_hz = 2.0;  // DF17 airborne position, even/odd alternating
    double velocity_rate_hz = 2.0;  // DF17 airborne velocity
    double df11_rate_hz = 1.0;      // DF11 acquisition squitter
    // Of those DF11, the fraction that are all-call replies to one of the
    // area's interrogators, each with its own non-zero code (label and code
    // as the reply carries them in the low 7 bits of its parity: label 0 II
    // codes 1..15, labels 1..4 SI codes), chosen at random per reply.
    double df11_coded_fraction = 0.0;
    uint8_t df11_codes[4] = {0x02, 0x09, 0x15, 0x3A};  // II 2, II 9, SI 5, SI 42
    double reply_rate_hz = 0.0;                        // DF4/5/20/21 replies, the four in turn
    double jitter = 0.2;                               // +- fraction of the period, uniform
};

// One receiver of a network: where it is and how its clock errs.
struct ReceiverView {
    bool enabled = false;
    unsigned id = 0;  // receiver number: its own carrier phases, its jitter key
    double lat_deg = 0.0, lon_deg = 0.0;
    double height_m = 0.0;  // antenna height above the ellipsoid
    ClockModel clock;
};

struct Config {
    double sample_rate_hz = 12e6;  // the service's narrowband rate
    double noise_dbfs = -50.0;     // 10 log10(N0 * 2.4 MHz / 32767^2); <= -200: none
    uint64_t seed = 1;             // every random choice derives from it
    uint64_t epoch_ns = 0;         // wall time of sample 0, ns since 1970 UTC
    double rx_lat_deg = 52.0;      // receiver position (centre of random traffic)
    double rx_lon_deg = 5.0;
    unsigned random_aircraft = 0;          // aircraft added at random to the given ones
    double random_level_min_dbfs = -40.0;  // their levels, uniform in dB
    double random_level_max_dbfs = -10.0;
    double random_carrier_max_hz = 50e3;  // their carrier offsets, uniform +-
    double random_range_nm = 150.0;       // their distance from the receiver
    double rise_min_us = 0.08;            // pulse rise/fall time per transmission,
    double rise_max_us = 0.10;            // uniform in [min, max]
    bool channel_filter = true;           // apply the 3 MHz channel filter
    Schedule schedule;
    ReceiverView receiver;  // one receiver of a network (top of this file)
};

// An explicit transmission (tests): exact bytes at an exact time.
struct Transmission {
    double time_s = 0.0;     // leading edge (50 %) of the first preamble
                             // pulse, seconds after sample 0
    uint8_t bytes[14] = {};  // message bytes, parity included
    int nbytes = 14;         // 7 or 14
    double level_dbfs = -20.0;
    double carrier_offset_hz = 0.0;
    double phase_rad = 0.0;
    double rise_us = 0.08;
    // Where it was sent from, for receiver views: heard after the
    // propagation delay from there. NaN latitude: heard at time_s plus the
    // receiver's clock error, as if the receiver sat at the transmitter.
    double lat_deg = std::numeric_limits<double>::quiet_NaN();
    double lon_deg = 0.0;
    double altitude_ft = 0.0;  // height above the ellipsoid, feet
};

// What was transmitted: one record per rendered transmission.
struct Truth {
    uint64_t time_ns = 0;  // epoch_ns + leading edge of the first preamble
                           // pulse (50 % point), rounded to 1 ns, as the
                           // stream's time base has it: with a receiver
                           // view the true arrival time + the clock error
    double sample = 0.0;   // the same instant as a fractional sample index
    uint32_t icao = 0;     // address of the sender (0 for unknown bytes)
    int df = 0;            // downlink format, first 5 bits
    uint8_t bytes[14] = {};
    int nbytes = 0;  // 7 or 14
    double level_dbfs = 0.0;
    double snr_db = 0.0;       // level_dbfs - noise_dbfs
    double baseband_hz = 0.0;  // carrier offset as heard in this channel
    bool overlapped = false;   // another in-channel transmission overlaps it
    // Receiver views (otherwise tx_s = sample / rate, delay and error 0):
    double tx_s = 0.0;            // transmit instant, seconds after sample 0
    double delay_ns = 0.0;        // propagation delay to this receiver
    double clock_error_ns = 0.0;  // this receiver's stamp error for it
    // Sender's position at the transmit instant (NaN latitude when unknown:
    // explicit transmissions without one).
    double lat_deg = std::numeric_limits<double>::quiet_NaN();
    double lon_deg = 0.0;
    double altitude_ft = 0.0;  // barometric
    double height_m = 0.0;     // geometric, above the ellipsoid
    double range_m = 0.0;      // receiver views: the distance the delay is for
};

class Scene {
public:
    // The given aircraft plus cfg.random_aircraft random ones (derived from
    // cfg.seed). Throws std::invalid_argument for a sample rate <= 0.
    explicit Scene(const Config& cfg, std::vector<Aircraft> aircraft = {});
    ~Scene();
    Scene(Scene&&) noexcept;
    Scene& operator=(Scene&&) noexcept;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Adds an explicit transmission (any time, any number).
    void add(const Transmission& t);

    // Fills iq[0 .. 2*nsamples) with nsamples complex samples (I then Q) of
    // absolute sample indices first_sample .. first_sample + nsamples - 1, as
    // heard by a channel tuned tuning_offset_hz away from 1090 MHz. When truth
    // is not null, appends one record for every transmission whose leading
    // edge falls in that range, in time order. Stateless with respect to
    // chunking (see the top of this file). Uses internal scratch space: one
    // thread at a time per Scene; it allocates only when a block is larger
    // than any before.
    void render(uint64_t first_sample, double tuning_offset_hz, int16_t* iq, size_t nsamples,
                std::vector<Truth>* truth);

    // The transmissions alone (never the scene's noise), added with clipping
    // to the samples already in iq: the samples of a noise-free render()
    // plus what iq held. Only the samples near a transmission are computed
    // and touched, so a caller that supplies its own noise pays for the
    // signals only (about 1 % of the samples at 20 aircraft). Same chunking
    // guarantee, truth records and threading rules as render().
    void add_signals(uint64_t first_sample, double tuning_offset_hz, int16_t* iq, size_t nsamples,
                     std::vector<Truth>* truth);

    const Config& config() const;
    const std::vector<Aircraft>& aircraft() const;

    // Flat-top pulse level (dBFS) that gives snr_db at noise level noise_dbfs.
    static double level_for_snr(double snr_db, double noise_dbfs) { return noise_dbfs + snr_db; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace scene
}  // namespace vardo

#endif  // VARDO_SIM_SCENE_H
