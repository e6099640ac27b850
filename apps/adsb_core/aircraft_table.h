// Aircraft table: what is known of every aircraft heard, built from
// decoded messages.
//
// Times are seconds on one continuous time line chosen by the caller
// (the receiver uses the messages' MLAT time of day, unwrapped over
// midnight), so a recording replayed at any speed ages exactly as it did
// live.
//
// Addresses: an aircraft enters the table only from a message whose
// parity checks on its own (DF11/17/18). Address/parity replies
// (DF0/4/5/16/20/21) name their address only through the parity, which any
// corrupted message also turns into some address, so they update an
// aircraft already present and are otherwise counted and dropped.
//
// Positions: CPR pairs (even + odd within 10 s airborne, 50 s on the
// surface) give a global fix; later messages are decoded locally against
// the aircraft's last position while it is at most 60 s old. A position
// that would need a speed above 1500 kt (airborne) or 200 kt (surface)
// from the last one is rejected and counted, and the pair is discarded. A
// second global fix from a fresh pair that agrees with the rejected one
// (and not with the stored position) means the stored position was the
// wrong one: it replaces it.
//
// Not thread-safe.
#ifndef VARDO_ADSB_AIRCRAFT_TABLE_H
#define VARDO_ADSB_AIRCRAFT_TABLE_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "modes_decode.h"

namespace vardo {
namespace adsb {

struct CprFrame {
    bool valid = false;
    bool surface = false;
    uint32_t lat = 0, lon = 0;
    double time = 0;
};

// Where an aircraft's data comes from, as aircraft.json's "type" names it.
enum class DataSource : uint8_t {
    ModeS,       // replies only (DF11 all-calls), no extended squitter yet
    AdsbIcao,    // DF17: a transponder's extended squitter
    AdsbIcaoNt,  // DF18 CF 0: a non-transponder device with an ICAO address
    AdsbOther,   // DF18 CF 1: an anonymous or self-assigned address
    Mlat,        // positions from multilateration
};
const char* data_source_name(DataSource s);

struct Aircraft {
    uint32_t icao = 0;
    bool non_icao = false;
    DataSource source = DataSource::ModeS;
    double first_seen = 0, last_seen = 0;
    uint64_t messages = 0;

    bool has_callsign = false;
    char callsign[9] = {};
    char category[3] = {};
    bool has_squawk = false;
    uint16_t squawk = 0;  // 4 octal digits
    bool has_alt_baro = false;
    int alt_baro_ft = 0;
    bool has_alt_geom = false;
    int alt_geom_ft = 0;
    bool has_ground_speed = false;
    double ground_speed_kt = 0;
    bool has_track = false;
    double track_deg = 0;
    bool has_airspeed = false;
    bool airspeed_true = false;
    double airspeed_kt = 0;
    bool has_heading = false;
    double heading_deg = 0;
    bool has_vrate = false;
    bool vrate_geometric = false;
    int vrate_fpm = 0;
    int on_ground = -1;
    bool emergency = false, alert = false, spi = false;

    bool has_position = false;
    double lat = 0, lon = 0;
    double position_time = 0;
    bool position_surface = false;
    uint64_t positions = 0;  // fixes accepted
    int reject_streak = 0;   // a rejected global fix is waiting for a second one
    double rejected_lat = 0, rejected_lon = 0, rejected_time = 0;

    CprFrame even, odd;

    uint8_t levels[8] = {};  // last signal levels, a ring
    unsigned nlevels = 0;

    // Mean power of the last (up to 8) messages in dB relative to full
    // scale: level 255 is an amplitude of full scale.
    double signal_dbfs() const;
    // Callsign without trailing blanks ("" when none).
    std::string flight() const;
};

class AircraftTable {
public:
    struct Counts {
        uint64_t accepted = 0;  // messages that updated an aircraft
        uint64_t bad_crc = 0;   // DF11/17/18 whose parity failed
        uint64_t bad_length = 0;
        uint64_t unsupported = 0;         // formats without surveillance content
        uint64_t unknown_address = 0;     // address/parity replies of an unheard address
        uint64_t positions = 0;           // position fixes accepted
        uint64_t positions_rejected = 0;  // implausible jumps
        uint64_t expired = 0;             // aircraft dropped after silence
        uint64_t results = 0;             // multilaterated positions applied
        uint64_t results_refused = 0;     // not a result, or the aircraft has ADS-B
    };

    struct Result {
        Aircraft* aircraft = nullptr;  // null when the message was not used
        bool new_aircraft = false;
        bool new_position = false;  // this message gave a position fix
    };

    // Applies one decoded message received at time t (s) with signal level
    // `level` (0-255).
    Result apply(const Message& m, double t, uint8_t level);

    // A position found by multilateration: a synthetic DF18 airborne
    // position from the results input, applied at time t. The aircraft's
    // source becomes mlat. Refused and counted for anything but a DF18
    // airborne position, and for an aircraft that broadcasts its own
    // position (its ADS-B is better than any fix).
    Result apply_result(const Message& m, double t);

    // The receiver's own position (from the GPS records): the reference
    // that picks the quadrant of surface positions.
    void set_receiver(double lat, double lon);
    bool receiver(double* lat, double* lon) const;

    // Drops every aircraft last heard more than max_age seconds before now;
    // returns how many.
    size_t expire(double now, double max_age);

    // All aircraft, ordered by address.
    std::vector<const Aircraft*> sorted() const;
    const Aircraft* find(uint32_t icao, bool non_icao = false) const;
    size_t size() const { return aircraft_.size(); }
    const Counts& counts() const { return counts_; }

private:
    Aircraft* find_or_add(const Message& m, double t, Result& r);
    static void note_heard(Aircraft& a, const Message& m, double t, uint8_t level);
    static void take_fields(Aircraft& a, const Message& m);
    void update_position(Aircraft& a, const Message& m, double t, Result& r);
    bool plausible(const Aircraft& a, double lat, double lon, double t, bool surface) const;

    std::unordered_map<uint32_t, Aircraft> aircraft_;  // key: address, bit 24 = non-ICAO
    Counts counts_;
    bool has_receiver_ = false;
    double rx_lat_ = 0, rx_lon_ = 0;
};

}  // namespace adsb
}  // namespace vardo

#endif
