// Mode S message encoding for the scene model: the field codings of ICAO
// Annex 10 / DO-260 that a transponder puts on the air. Parity comes from
// the decoder's CRC (decoder/modes/modes_crc.h), so transmitter and receiver
// share one implementation of the code.
#ifndef VARDO_SIM_MODES_ENCODE_H
#define VARDO_SIM_MODES_ENCODE_H

#include <cstdint>
#include <string>

namespace vardo {
namespace scene {

// 12-bit altitude code of extended squitter airborne position (Q bit set,
// 25 ft steps from -1000 ft). Altitudes above 50175 ft are clamped.
uint32_t altitude_ac12(double altitude_ft);

// 13-bit altitude code of DF4/DF20 (the 12-bit code with the M bit, 0,
// inserted at bit 7 of the field).
uint32_t altitude_ac13(double altitude_ft);

// 13-bit identity (squawk) code of DF5/DF21 from 4 octal digits ABCD
// (e.g. 07700), in the C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4 order.
uint32_t identity_id13(uint16_t squawk_octal);

// Airborne CPR encoding (17-bit latitude/longitude, NZ = 15) of a position
// in the even (odd = false) or odd frame.
void cpr_encode_airborne(double lat_deg, double lon_deg, bool odd, uint32_t* yz, uint32_t* xz);

// 56-bit ME fields of DF17/18.
// Identification (TC 4, category 0): up to 8 characters of the 6-bit set.
void me_identification(const std::string& callsign, uint8_t me[7]);
// Airborne position with barometric altitude (TC 11).
void me_airborne_position(double lat_deg, double lon_deg, double altitude_ft, bool odd, uint8_t me[7]);
// Airborne velocity over ground (TC 19, subtype 1), track in degrees from
// north, speed in knots, vertical rate in feet per minute (barometric).
void me_airborne_velocity(double track_deg, double speed_kt, double vrate_fpm, uint8_t me[7]);

// Whole messages, parity included (14 or 7 bytes).
void build_extended_squitter(uint32_t icao, bool df18, const uint8_t me[7], uint8_t out[14]);
void build_df11(uint32_t icao, uint8_t out[7]);  // CA 5, IC 0
// All-call reply to an interrogator: code is the 7-bit label and code
// (label 0: II code 1..15; labels 1..4: SI codes) overlaid on the parity.
void build_df11_coded(uint32_t icao, uint32_t code, uint8_t out[7]);
void build_df4(uint32_t icao, double altitude_ft, uint8_t out[7]);
void build_df5(uint32_t icao, uint16_t squawk, uint8_t out[7]);
void build_df20(uint32_t icao, double altitude_ft, const uint8_t mb[7], uint8_t out[14]);
void build_df21(uint32_t icao, uint16_t squawk, const uint8_t mb[7], uint8_t out[14]);

}  // namespace scene
}  // namespace vardo

#endif  // VARDO_SIM_MODES_ENCODE_H
