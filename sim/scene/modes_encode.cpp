/*
 * Builds Mode S replies and ADS-B squitters bit by bit from an aircraft's position, velocity,
 * altitude and codes. The altitude, identity and CPR helpers turn physical values into field
 * codes, the me_ functions pack such codes into 7-byte message fields, and the build_ functions
 * put a header in front of a payload. Each builder clears its output first and sets the parity
 * last, because the parity covers all the bits before it. The functions share no state, and
 * callers supply buffers of the full size.
 */
#include "modes_encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modes_crc.h"

namespace vardo {
namespace scene {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Writes the low n bits of v at bit position pos (0 = MSB of buf[0]).
void put_bits(uint8_t* buf, int pos, int n, uint32_t v)
{
    for (int i = 0; i < n; ++i) {
        const int b = pos + i;
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (b & 7));
        // Zero bits are cleared as well as one bits set, so a field can be overwritten; bits of v
        // above the low n are ignored.
        if ((v >> (n - 1 - i)) & 1u)
            buf[b >> 3] |= mask;
        else
            buf[b >> 3] &= static_cast<uint8_t>(~mask);
    }
}

// Number of longitude zones at a latitude, for NZ = 15 (DO-260 A.1.7.2).
int cpr_nl(double lat)
{
    lat = std::fabs(lat);
    // At the equator the formula below comes out at 60 where the table has 59, and beyond 87
    // degrees its arccosine argument drops under -1, so these latitudes are answered directly.
    if (lat < 1e-9)
        return 59;
    if (lat > 87.0)
        return 1;
    if (lat == 87.0)
        return 2;
    const double nz = 15.0;
    const double a = 1.0 - std::cos(kPi / (2.0 * nz));
    const double c = std::cos(kPi / 180.0 * lat);
    const double x = 1.0 - a / (c * c);
    return static_cast<int>(std::floor(2.0 * kPi / std::acos(x)));
}

double pmod(double a, double b)
{
    // fmod keeps the sign of a, so a negative remainder is moved up by one period: pmod(-1, 6) is
    // 5.
    double r = std::fmod(a, b);
    return r < 0 ? r + b : r;
}

uint32_t altitude_n(double ft)
{
    // Steps of 25 ft counted from -1000 ft, rounded to nearest. Clamping to 11 bits limits the
    // result to -1000 to 50175 ft and keeps a negative value from reaching the unsigned cast.
    double n = std::floor((ft + 1000.0) / 25.0 + 0.5);
    return static_cast<uint32_t>(std::clamp(n, 0.0, 2047.0));
}

}  // namespace

uint32_t altitude_ac12(double altitude_ft)
{
    const uint32_t n = altitude_n(altitude_ft);
    // The Q bit (0x10) marks 25 ft coding and sits inside the number, so n is split around it. For
    // 38000 ft n is 1560 (0x618): 0x61 goes above the Q bit and 8 below it, giving 0xC38.
    return ((n >> 4) & 0x7Fu) << 5 | 0x10u | (n & 0xFu);
}

uint32_t altitude_ac13(double altitude_ft)
{
    const uint32_t n = altitude_n(altitude_ft);
    // C1 A1 C2 A2 C4 A4 | M | B1 | Q | B2 D2 B4 D4 with M = 0 (feet), Q = 1.
    return ((n >> 5) & 0x3Fu) << 7 | ((n >> 4) & 1u) << 5 | 0x10u | (n & 0xFu);
}

uint32_t identity_id13(uint16_t sq)
{
    // The squawk is taken as four octal digits packed three bits each, so 1200 must be passed as
    // octal 01200, not decimal. That sets only A1 and B2, and the result is 0x808.
    const uint32_t a = (sq >> 9) & 7, b = (sq >> 6) & 7, c = (sq >> 3) & 7, d = sq & 7;
    auto bit = [](uint32_t digit, int weight) { return (digit >> weight) & 1u; };
    // C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4 (weights 1, 2, 4 = bits 0, 1, 2).
    return bit(c, 0) << 12 | bit(a, 0) << 11 | bit(c, 1) << 10 | bit(a, 1) << 9 | bit(c, 2) << 8 |
        bit(a, 2) << 7 | bit(b, 0) << 5 | bit(d, 0) << 4 | bit(b, 1) << 3 | bit(d, 1) << 2 | bit(b, 2) << 1 |
        bit(d, 2);
}

void cpr_encode_airborne(double lat, double lon, bool odd, uint32_t* yz, uint32_t* xz)
{
    const double i = odd ? 1.0 : 0.0;
    const double scale = 131072.0;  // 2^17
    const double dlat = 360.0 / (60.0 - i);
    // Position within the latitude zone as a 17-bit fraction. Latitude 39.9 in the even format
    // lies 3.9 degrees into a 6 degree zone, which gives 85197. Rounding can reach 2^17, which the
    // mask at the end wraps to 0.
    const double y = std::floor(scale * pmod(lat, dlat) / dlat + 0.5);
    const double rlat = dlat * (y / scale + std::floor(lat / dlat));
    // The zone count is taken from the rounded latitude, the one a decoder recovers, not from the
    // input. Near a zone boundary the two could differ, and the longitude would then be decoded
    // with the wrong zone width.
    const int nl = cpr_nl(rlat);
    // The odd format uses one zone fewer; the floor of 1 avoids dividing by zero near the poles,
    // where nl is 1.
    const double dlon = 360.0 / std::max(nl - (odd ? 1 : 0), 1);
    const double x = std::floor(scale * pmod(lon, dlon) / dlon + 0.5);
    *yz = static_cast<uint32_t>(y) & 0x1FFFFu;
    *xz = static_cast<uint32_t>(x) & 0x1FFFFu;
}

void me_identification(const std::string& callsign, uint8_t me[7])
{
    std::memset(me, 0, 7);
    put_bits(me, 0, 5, 4);  // TC 4, aircraft category set A
    put_bits(me, 5, 3, 0);
    for (int i = 0; i < 8; ++i) {
        // Always eight characters: short callsigns are padded with spaces and long ones cut. Lower
        // case is folded to upper, and anything but letters and digits stays a space.
        const char ch = i < static_cast<int>(callsign.size()) ? callsign[i] : ' ';
        uint32_t code = 32;  // space
        if (ch >= 'A' && ch <= 'Z')
            code = static_cast<uint32_t>(ch - 'A' + 1);
        if (ch >= 'a' && ch <= 'z')
            code = static_cast<uint32_t>(ch - 'a' + 1);
        // Digits keep their ASCII values, 48 to 57, which already fit in six bits.
        if (ch >= '0' && ch <= '9')
            code = static_cast<uint32_t>(ch);
        put_bits(me, 8 + 6 * i, 6, code);
    }
}

void me_airborne_position(double lat, double lon, double alt_ft, bool odd, uint8_t me[7])
{
    std::memset(me, 0, 7);
    uint32_t yz, xz;
    cpr_encode_airborne(lat, lon, odd, &yz, &xz);
    put_bits(me, 0, 5, 11);  // TC 11: barometric altitude, NUCp 7
    put_bits(me, 5, 2, 0);   // surveillance status
    put_bits(me, 7, 1, 0);   // single antenna flag
    put_bits(me, 8, 12, altitude_ac12(alt_ft));
    put_bits(me, 20, 1, 0);            // time not UTC-synchronised
    put_bits(me, 21, 1, odd ? 1 : 0);  // CPR format
    put_bits(me, 22, 17, yz);
    put_bits(me, 39, 17, xz);
}

void me_airborne_velocity(double track_deg, double speed_kt, double vrate_fpm, uint8_t me[7])
{
    std::memset(me, 0, 7);
    const double tr = track_deg * kPi / 180.0;
    // Track runs clockwise from north, so the east component takes the sine and the north
    // component the cosine.
    const double ve = speed_kt * std::sin(tr), vn = speed_kt * std::cos(tr);
    const auto enc_v = [](double v) {
        // Codes are offset by one because 0 means no information, and they saturate at the field's
        // maximum. At 450 kt on track 90 the east field is 451 and the north field 1, which stands
        // for zero speed.
        return static_cast<uint32_t>(std::min(std::floor(std::fabs(v) + 0.5) + 1.0, 1023.0));
    };
    // Same offset coding in units of 64 ft/min: -832 gives 14, with the sign sent in its own bit.
    const uint32_t vr =
        static_cast<uint32_t>(std::min(std::floor(std::fabs(vrate_fpm) / 64.0 + 0.5) + 1.0, 511.0));
    put_bits(me, 0, 5, 19);  // TC 19
    put_bits(me, 5, 3, 1);   // subtype 1: ground speed, subsonic
    put_bits(me, 10, 3, 1);  // NUCv
    put_bits(me, 13, 1, ve < 0 ? 1 : 0);
    put_bits(me, 14, 10, enc_v(ve));
    put_bits(me, 24, 1, vn < 0 ? 1 : 0);
    put_bits(me, 25, 10, enc_v(vn));
    put_bits(me, 35, 1, 1);  // vertical rate source: barometric
    put_bits(me, 36, 1, vrate_fpm < 0 ? 1 : 0);
    put_bits(me, 37, 9, vr);
}

void build_extended_squitter(uint32_t icao, bool df18, const uint8_t me[7], uint8_t out[14])
{
    std::memset(out, 0, 14);
    // DF17 with capability 5 (level 2+, airborne); DF18 with CF 0 (ADS-B
    // from a non-transponder device with an ICAO address).
    out[0] = df18 ? static_cast<uint8_t>(18 << 3) : static_cast<uint8_t>(17 << 3 | 5);
    put_bits(out, 8, 24, icao);
    std::memcpy(out + 4, me, 7);
    // Nothing is overlaid on the parity here, since the address is already sent in the clear in
    // bytes 1 to 3.
    modes::crc_set_parity(out, 112, 0);
}

void build_df11(uint32_t icao, uint8_t out[7])
{
    std::memset(out, 0, 7);
    out[0] = static_cast<uint8_t>(11 << 3 | 5);
    put_bits(out, 8, 24, icao);
    modes::crc_set_parity(out, 56, 0);
}

void build_df11_coded(uint32_t icao, uint32_t code, uint8_t out[7])
{
    std::memset(out, 0, 7);
    out[0] = static_cast<uint8_t>(11 << 3 | 5);
    put_bits(out, 8, 24, icao);
    // The low seven bits of code are overlaid on the parity, as in an all-call reply to an
    // interrogator; code 0 gives the same frame as build_df11.
    modes::crc_set_parity(out, 56, code & 0x7Fu);
}

void build_df4(uint32_t icao, double altitude_ft, uint8_t out[7])
{
    std::memset(out, 0, 7);
    put_bits(out, 0, 5, 4);  // FS 0 (airborne), DR 0, UM 0
    put_bits(out, 19, 13, altitude_ac13(altitude_ft));
    // The reply has no address field of its own: the address is overlaid on the parity, and a
    // receiver gets it back by computing the parity of the rest.
    modes::crc_set_parity(out, 56, icao);
}

void build_df5(uint32_t icao, uint16_t squawk, uint8_t out[7])
{
    std::memset(out, 0, 7);
    put_bits(out, 0, 5, 5);
    put_bits(out, 19, 13, identity_id13(squawk));
    modes::crc_set_parity(out, 56, icao);
}

void build_df20(uint32_t icao, double altitude_ft, const uint8_t mb[7], uint8_t out[14])
{
    std::memset(out, 0, 14);
    put_bits(out, 0, 5, 20);
    put_bits(out, 19, 13, altitude_ac13(altitude_ft));
    // The 7-byte mb is copied unchanged between the altitude field and the parity, so the caller
    // must have encoded it already.
    std::memcpy(out + 4, mb, 7);
    modes::crc_set_parity(out, 112, icao);
}

void build_df21(uint32_t icao, uint16_t squawk, const uint8_t mb[7], uint8_t out[14])
{
    std::memset(out, 0, 14);
    put_bits(out, 0, 5, 21);
    put_bits(out, 19, 13, identity_id13(squawk));
    std::memcpy(out + 4, mb, 7);
    // As in the short replies, the address travels only in the parity, here over the long 112-bit
    // frame.
    modes::crc_set_parity(out, 112, icao);
}

}  // namespace scene
}  // namespace vardo
