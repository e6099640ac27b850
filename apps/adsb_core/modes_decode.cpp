#include "modes_decode.h"

#include <cmath>
#include <cstring>

#include "modes_crc.h"

namespace vardo {
namespace adsb {

namespace {

constexpr double kPi = 3.14159265358979323846;

// n bits (n <= 32) from bit index first, 0 = MSB of m[0].
uint32_t bits(const uint8_t* m, int first, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const int b = first + i;
        v = v << 1 | ((m[b >> 3] >> (7 - (b & 7))) & 1u);
    }
    return v;
}

uint32_t gray_to_binary(uint32_t g)
{
    for (uint32_t s = g >> 1; s != 0; s >>= 1)
        g ^= s;
    return g;
}

// 6-bit character set of the identification message (ICAO Annex 10 Vol IV
// 3.1.2.9.1.2): 1-26 letters, 32 space, 48-57 digits; the rest unused.
char id_char(uint32_t c)
{
    if (c >= 1 && c <= 26)
        return static_cast<char>('A' + c - 1);
    if (c == 32)
        return ' ';
    if (c >= 48 && c <= 57)
        return static_cast<char>('0' + c - 48);
    return '?';
}

bool is_emergency_squawk(uint16_t sq)
{
    return sq == 07500 || sq == 07600 || sq == 07700;
}

// Flight status of DF4/5/20/21: 0 airborne, 1 ground, 2/3 alert (airborne,
// ground), 4 alert + SPI, 5 SPI; 6 and 7 reserved.
void apply_fs(Message& m, uint32_t fs)
{
    if (fs == 0 || fs == 2)
        m.on_ground = 0;
    else if (fs == 1 || fs == 3)
        m.on_ground = 1;
    m.alert = fs >= 2 && fs <= 4;
    m.spi = fs == 4 || fs == 5;
}

// Capability of DF11/17: 4 on ground, 5 airborne, 6/7 either.
void apply_ca(Message& m, uint32_t ca)
{
    if (ca == 4)
        m.on_ground = 1;
    else if (ca == 5)
        m.on_ground = 0;
}

void decode_identification(Message& m, const uint8_t* b)
{
    static const char kSet[] = "?DCBA";  // TC 1..4: category sets D, C, B, A
    const uint32_t cat = bits(b, 37, 3);
    m.category[0] = kSet[m.tc];
    m.category[1] = static_cast<char>('0' + cat);
    m.category[2] = '\0';
    for (int i = 0; i < 8; ++i)
        m.callsign[i] = id_char(bits(b, 40 + 6 * i, 6));
    m.callsign[8] = '\0';
    m.has_callsign = true;
}

// Surface movement (DO-260B 2.2.3.2.4.2): a non-linear ground speed code,
// finer near standstill where taxiing aircraft spend their time.
bool surface_movement(uint32_t q, double* kt)
{
    if (q == 1)
        *kt = 0.0;
    else if (q >= 2 && q <= 8)
        *kt = 0.125 + (q - 2) * 0.125;
    else if (q >= 9 && q <= 12)
        *kt = 1.0 + (q - 9) * 0.25;
    else if (q >= 13 && q <= 38)
        *kt = 2.0 + (q - 13) * 0.5;
    else if (q >= 39 && q <= 93)
        *kt = 15.0 + (q - 39) * 1.0;
    else if (q >= 94 && q <= 108)
        *kt = 70.0 + (q - 94) * 2.0;
    else if (q >= 109 && q <= 123)
        *kt = 100.0 + (q - 109) * 5.0;
    else if (q == 124)
        *kt = 175.0;  // 175 kt or more
    else
        return false;  // 0: no information, 125-127 reserved
    return true;
}

void decode_surface(Message& m, const uint8_t* b)
{
    m.on_ground = 1;
    double kt;
    if (surface_movement(bits(b, 37, 7), &kt)) {
        m.has_ground_speed = true;
        m.ground_speed_kt = kt;
    }
    if (bits(b, 44, 1)) {
        m.has_track = true;
        m.track_deg = bits(b, 45, 7) * 360.0 / 128.0;
    }
    m.has_cpr = true;
    m.cpr_surface = true;
    m.cpr_odd = bits(b, 53, 1) != 0;
    m.cpr_lat = bits(b, 54, 17);
    m.cpr_lon = bits(b, 71, 17);
}

void decode_airborne(Message& m, const uint8_t* b)
{
    m.on_ground = 0;
    const uint32_t ss = bits(b, 37, 2);
    m.emergency = ss == 1;
    m.alert = ss == 2;
    m.spi = ss == 3;
    const uint32_t alt = bits(b, 40, 12);
    if (m.tc <= 18) {
        m.has_alt_baro = decode_ac12(alt, &m.alt_baro_ft);
    } else if (alt != 0) {
        // TC 20-22 carry the GNSS height above the ellipsoid in metres.
        m.has_alt_geom = true;
        m.alt_geom_ft = static_cast<int>(std::lround(alt * 3.28084));
    }
    m.has_cpr = true;
    m.cpr_odd = bits(b, 53, 1) != 0;
    m.cpr_lat = bits(b, 54, 17);
    m.cpr_lon = bits(b, 71, 17);
}

void decode_velocity(Message& m, const uint8_t* b)
{
    m.subtype = static_cast<int>(bits(b, 37, 3));
    if (m.subtype < 1 || m.subtype > 4)
        return;
    // Subtypes 2 and 4 are the supersonic forms: 4 kt per step.
    const double scale = (m.subtype == 2 || m.subtype == 4) ? 4.0 : 1.0;
    if (m.subtype <= 2) {
        const uint32_t vew = bits(b, 46, 10), vns = bits(b, 57, 10);
        if (vew != 0 && vns != 0) {
            const double ve = (bits(b, 45, 1) ? -1.0 : 1.0) * (vew - 1) * scale;
            const double vn = (bits(b, 56, 1) ? -1.0 : 1.0) * (vns - 1) * scale;
            m.has_ground_speed = true;
            m.ground_speed_kt = std::sqrt(ve * ve + vn * vn);
            double tr = std::atan2(ve, vn) * 180.0 / kPi;
            if (tr < 0)
                tr += 360.0;
            m.has_track = true;
            m.track_deg = tr;
        }
    } else {
        if (bits(b, 45, 1)) {
            m.has_heading = true;
            m.heading_deg = bits(b, 46, 10) * 360.0 / 1024.0;
        }
        const uint32_t as = bits(b, 57, 10);
        if (as != 0) {
            m.has_airspeed = true;
            m.airspeed_true = bits(b, 56, 1) != 0;
            m.airspeed_kt = (as - 1) * scale;
        }
    }
    const uint32_t vr = bits(b, 69, 9);
    if (vr != 0) {
        m.has_vrate = true;
        m.vrate_geometric = bits(b, 67, 1) == 0;  // 0 GNSS, 1 barometric
        m.vrate_fpm = (bits(b, 68, 1) ? -1 : 1) * static_cast<int>(vr - 1) * 64;
    }
    const uint32_t dalt = bits(b, 81, 7);
    if (dalt != 0) {
        m.has_geom_delta = true;
        m.geom_delta_ft = (bits(b, 80, 1) ? -1 : 1) * static_cast<int>(dalt - 1) * 25;
    }
}

void decode_status(Message& m, const uint8_t* b)
{
    m.subtype = static_cast<int>(bits(b, 37, 3));
    if (m.subtype != 1)
        return;  // 2 is an ACAS resolution advisory broadcast
    const uint32_t state = bits(b, 40, 3);
    m.emergency = state != 0;
    const uint32_t id = bits(b, 43, 13);
    if (id != 0) {
        m.has_squawk = true;
        m.squawk = decode_id13(id);
        m.emergency = m.emergency || is_emergency_squawk(m.squawk);
    }
}

void decode_es(Message& m, const uint8_t* b)
{
    m.tc = static_cast<int>(bits(b, 32, 5));
    if (m.tc >= 1 && m.tc <= 4)
        decode_identification(m, b);
    else if (m.tc >= 5 && m.tc <= 8)
        decode_surface(m, b);
    else if ((m.tc >= 9 && m.tc <= 18) || (m.tc >= 20 && m.tc <= 22))
        decode_airborne(m, b);
    else if (m.tc == 19)
        decode_velocity(m, b);
    else if (m.tc == 28)
        decode_status(m, b);
}

}  // namespace

bool decode_gillham(uint32_t v, int* feet)
{
    // D1 D2 D4 A1 A2 A4 B1 B2 B4 are a Gray code of 500 ft steps; C1 C2 C4
    // a 5-state reflected code of 100 ft steps within them (1 2 3 4 7 on
    // the way up, mirrored when the 500 ft count is odd).
    const uint32_t n500 = gray_to_binary((v >> 3) & 0x1FF);
    uint32_t c = gray_to_binary(v & 7);
    if (c == 0 || c == 5 || c == 6)
        return false;
    if (c == 7)
        c = 5;
    if (n500 & 1)
        c = 6 - c;
    *feet = static_cast<int>(n500) * 500 + static_cast<int>(c) * 100 - 1300;
    return true;
}

bool decode_ac13(uint32_t code, int* feet)
{
    code &= 0x1FFF;
    if (code == 0)
        return false;  // altitude not available
    if (code & 0x40)
        return false;  // M bit: metric altitude (not used by civil transponders)
    if (code & 0x10) {
        // Q bit: 25 ft steps from -1000 ft, the remaining 11 bits in order.
        const uint32_t n = ((code >> 7) & 0x3F) << 5 | ((code >> 5) & 1) << 4 | (code & 0xF);
        *feet = static_cast<int>(n) * 25 - 1000;
        return true;
    }
    // Gillham (100 ft) code: C1 A1 C2 A2 C4 A4 M B1 D1 B2 D2 B4 D4.
    auto bit = [&](int i) { return (code >> i) & 1u; };
    const uint32_t g = bit(4) << 11 | bit(2) << 10 | bit(0) << 9 |  // D1 D2 D4
        bit(11) << 8 | bit(9) << 7 | bit(7) << 6 |                  // A1 A2 A4
        bit(5) << 5 | bit(3) << 4 | bit(1) << 3 |                   // B1 B2 B4
        bit(12) << 2 | bit(10) << 1 | bit(8);                       // C1 C2 C4
    return decode_gillham(g, feet);
}

bool decode_ac12(uint32_t code, int* feet)
{
    code &= 0xFFF;
    // The 12-bit field is the 13-bit one without the M bit (bit 6).
    return decode_ac13((code & 0xFC0) << 1 | (code & 0x3F), feet);
}

uint16_t decode_id13(uint32_t code)
{
    auto bit = [&](int i) { return static_cast<uint16_t>((code >> i) & 1u); };
    const uint16_t a = static_cast<uint16_t>(bit(11) | bit(9) << 1 | bit(7) << 2);
    const uint16_t b = static_cast<uint16_t>(bit(5) | bit(3) << 1 | bit(1) << 2);
    const uint16_t c = static_cast<uint16_t>(bit(12) | bit(10) << 1 | bit(8) << 2);
    const uint16_t d = static_cast<uint16_t>(bit(4) | bit(2) << 1 | bit(0) << 2);
    return static_cast<uint16_t>(a << 9 | b << 6 | c << 3 | d);
}

Message decode_message(const uint8_t* bytes, int len)
{
    Message m;
    if (len != 7 && len != 14) {
        m.status = DecodeStatus::BadLength;
        return m;
    }
    m.df = static_cast<int>(bytes[0] >> 3);
    if (m.df > 24)
        m.df = 24;  // DF24 is "11" in the first two bits only
    m.nbits = modes::message_bits(m.df);
    if (m.nbits / 8 != len) {
        m.status = DecodeStatus::BadLength;
        return m;
    }
    std::memcpy(m.bytes, bytes, static_cast<size_t>(len));
    const uint8_t* b = m.bytes;
    const uint32_t syndrome = modes::crc_syndrome(b, m.nbits);

    switch (m.df) {
    case 0:
    case 16:
        m.icao = syndrome;
        m.address_from_parity = true;
        m.on_ground = bits(b, 5, 1) ? 1 : 0;  // vertical status
        m.has_alt_baro = decode_ac13(bits(b, 19, 13), &m.alt_baro_ft);
        break;
    case 4:
    case 20:
        m.icao = syndrome;
        m.address_from_parity = true;
        apply_fs(m, bits(b, 5, 3));
        m.has_alt_baro = decode_ac13(bits(b, 19, 13), &m.alt_baro_ft);
        break;
    case 5:
    case 21: {
        m.icao = syndrome;
        m.address_from_parity = true;
        apply_fs(m, bits(b, 5, 3));
        const uint32_t id = bits(b, 19, 13);
        m.has_squawk = true;
        m.squawk = decode_id13(id);
        m.emergency = is_emergency_squawk(m.squawk);
        break;
    }
    case 11:
        // A clean all-call reply leaves at most the interrogator code
        // (II 0-15 or SI 0-63) in the low 7 bits of the syndrome.
        if (syndrome & ~0x7Fu) {
            m.status = DecodeStatus::BadCrc;
            return m;
        }
        m.icao = bits(b, 8, 24);
        apply_ca(m, bits(b, 5, 3));
        break;
    case 17:
    case 18: {
        if (syndrome != 0) {
            m.status = DecodeStatus::BadCrc;
            return m;
        }
        m.icao = bits(b, 8, 24);
        if (m.df == 17) {
            apply_ca(m, bits(b, 5, 3));
        } else {
            // DF18 control field: 0 ADS-B with ICAO address, 1 with another
            // address, 2/5 fine TIS-B (ICAO / other), 6 ADS-R; 3, 4 and 7
            // have other ME layouts.
            const uint32_t cf = bits(b, 5, 3);
            if (cf == 3 || cf == 4 || cf == 7) {
                m.status = DecodeStatus::Unsupported;
                return m;
            }
            m.non_icao = cf == 1 || cf == 5;
        }
        decode_es(m, b);
        break;
    }
    default:
        m.status = DecodeStatus::Unsupported;
        return m;
    }
    m.status = DecodeStatus::Ok;
    return m;
}

}  // namespace adsb
}  // namespace vardo
