// Mode S message decoder: the fields of one 56- or 112-bit downlink
// message (ICAO Annex 10 Vol. IV; extended squitter per DO-260B).
//
// Bit numbering below is from 0 at the most significant bit of byte 0,
// so DF is bits 0-4 and the ME field of an extended squitter bits 32-87.
//
// Parity: DF11/17/18 carry the 24-bit CRC itself; the decoder accepts them
// only when the syndrome is 0 (DF11 answering interrogator code II/SI n may
// leave n in the low 7 bits). DF0/4/5/16/20/21 carry CRC XOR address, so
// their syndrome IS the address; it cannot be checked alone and the
// aircraft table accepts it only for an address already heard clean.
//
// Pure function; reentrant.
#ifndef VARDO_ADSB_MODES_DECODE_H
#define VARDO_ADSB_MODES_DECODE_H

#include <cstdint>

namespace vardo {
namespace adsb {

enum class DecodeStatus {
    Ok,
    BadLength,    // not 7 bytes for DF0-15 or 14 for DF16-24
    BadCrc,       // DF11/17/18 parity does not check
    Unsupported,  // a downlink format with no surveillance content (DF19, 22, 24 ...)
};

struct Message {
    DecodeStatus status = DecodeStatus::Unsupported;
    int df = 0;     // downlink format 0-24 (24+ all report 24)
    int nbits = 0;  // 56 or 112
    uint8_t bytes[14] = {};
    uint32_t icao = 0;                 // 24-bit address
    bool address_from_parity = false;  // DF0/4/5/16/20/21: icao is the syndrome
    bool non_icao = false;             // DF18 CF 1: an anonymous / self-assigned address
    int tc = 0;                        // extended squitter type code (ME bits 0-4), 0 if none
    int subtype = 0;                   // velocity / status subtype

    bool has_callsign = false;
    char callsign[9] = {};  // 8 characters, trailing blanks kept
    char category[3] = {};  // emitter category "A0".."D7", "" when none

    bool has_alt_baro = false;
    int alt_baro_ft = 0;  // barometric (pressure) altitude, feet
    bool has_alt_geom = false;
    int alt_geom_ft = 0;  // GNSS height, feet (TC 20-22, metres on the air)
    bool has_geom_delta = false;
    int geom_delta_ft = 0;  // GNSS minus barometric altitude (velocity message)

    bool has_squawk = false;
    uint16_t squawk = 0;  // identity as 4 octal digits (07700 = 0xFC0)

    bool has_cpr = false;  // an airborne or surface CPR position
    bool cpr_surface = false;
    bool cpr_odd = false;
    uint32_t cpr_lat = 0;  // 17-bit encoded latitude
    uint32_t cpr_lon = 0;  // 17-bit encoded longitude

    bool has_ground_speed = false;
    double ground_speed_kt = 0;
    bool has_track = false;
    double track_deg = 0;  // track over ground, 0-360 from true north
    bool has_airspeed = false;
    bool airspeed_true = false;  // true airspeed (else indicated)
    double airspeed_kt = 0;
    bool has_heading = false;
    double heading_deg = 0;
    bool has_vrate = false;
    bool vrate_geometric = false;  // GNSS rate (else barometric)
    int vrate_fpm = 0;             // feet per minute, positive up

    int on_ground = -1;      // -1 unknown, 0 airborne, 1 on the ground
    bool alert = false;      // flight status alert (squawk changed)
    bool spi = false;        // special position identification
    bool emergency = false;  // squawk 7500/7600/7700 or an emergency status
};

// Decodes len bytes (7 or 14). status tells whether the fields are usable.
Message decode_message(const uint8_t* bytes, int len);

// Field codes, exposed for the tests of their tables.
// 13-bit altitude code (DF0/4/16/20, C1 A1 C2 A2 C4 A4 M B1 Q B2 D2 B4 D4):
// false when the code says "unknown", is metric or is not a valid code.
bool decode_ac13(uint32_t code, int* feet);
// 12-bit altitude code of an airborne position (the 13-bit code without M).
bool decode_ac12(uint32_t code, int* feet);
// Gillham (Mode C) altitude from its 12 pulses, D1 D2 D4 A1 A2 A4 B1 B2 B4
// C1 C2 C4 as bits 11..0; false for an invalid code.
bool decode_gillham(uint32_t d1_to_c4, int* feet);
// 13-bit identity code (C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4) to 4 octal digits.
uint16_t decode_id13(uint32_t code);

}  // namespace adsb
}  // namespace vardo

#endif
