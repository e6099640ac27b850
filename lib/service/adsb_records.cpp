#include "adsb_records.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Bit.h"
#include "DataOutputFormats.h"

namespace vardo {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Appends " XX", preceded by " 1A" when the byte is the frame marker.
inline size_t put_byte(char* out, size_t n, uint8_t b)
{
    if (b == 0x1A) {
        std::memcpy(out + n, " 1A", 3);
        n += 3;
    }
    out[n++] = ' ';
    out[n++] = kHex[b >> 4];
    out[n++] = kHex[b & 15];
    return n;
}

inline int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Truncates toward zero into int64, saturating: levels and altitudes far
// out of range must not be undefined behaviour.
inline int64_t trunc_sat(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 9.2e18)
        return INT64_MAX;
    if (v <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Integer field of `width` characters at `p`: leading blanks and a sign
// allowed, at least one digit required, and nothing else inside the field.
bool field_int(const char* p, int width, long& out)
{
    char buf[8];
    std::memcpy(buf, p, static_cast<size_t>(width));
    buf[width] = '\0';
    char* end = nullptr;
    out = std::strtol(buf, &end, 10);
    if (end == buf)
        return false;
    bool digit = false;
    for (const char* c = buf; c < end; ++c)
        digit |= std::isdigit(static_cast<unsigned char>(*c)) != 0;
    return digit && *end == '\0';
}

void put_be(std::string& s, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
}

std::string default_float_text(double v)
{
    std::ostringstream os;  // default float form: %g, six significant digits
    os << v;
    return os.str();
}

}  // namespace

size_t mode_s_record_text(const char* record, char (&out)[kModeSTextMax])
{
    float level;
    uint64_t t;
    std::memcpy(&level, record + kRecordLevelOffset, sizeof level);
    std::memcpy(&t, record + kRecordTimeOffset, sizeof t);
    const char* digits = record + kRecordDigitsOffset;

    size_t nd = 0;
    for (size_t i = 0; i < kRecordDigitsBytes; ++i)
        if (digits[i] != '\0')
            nd = i + 1;
    int type;
    size_t nbytes;
    if (nd >= 28) {
        type = '3';
        nbytes = 14;
    } else if (nd >= 14) {
        type = '2';
        nbytes = 7;
    } else {
        type = '1';
        nbytes = 2;
    }

    // Seconds of day in the top 18 bits, ns in the low 30, 48 bits big-endian.
    const uint64_t day_s = (t / 1000000000ULL) % 86400ULL;
    const uint64_t stamp = ((day_s << 30) & ((1ULL << 48) - 1)) + t % 1000000000ULL;

    size_t n = 0;
    std::memcpy(out, "1A 3", 4);
    out[4] = static_cast<char>(type);
    n = 5;
    for (int i = 5; i >= 0; --i)
        n = put_byte(out, n, static_cast<uint8_t>(stamp >> (8 * i)));
    n = put_byte(out, n, static_cast<uint8_t>(trunc_sat(static_cast<double>(level) + 0.5) & 0xFF));
    for (size_t k = 0; k < nbytes; ++k) {
        // A digit missing from a short field (or not a hex digit) counts
        // as 0, so the text never carries a NUL or a stray character.
        int hi = hex_value(digits[2 * k]);
        int lo = hex_value(digits[2 * k + 1]);
        n = put_byte(out, n, static_cast<uint8_t>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo)));
    }
    return n;
}

bool parse_gps_report(const char* report, GpsFix& fix)
{
    if (!report || report[0] == '\0')
        return false;
    const size_t len = std::strlen(report);
    const char* m = std::strchr(report, 'M');
    const long p = m ? static_cast<long>(m - report) : -1;
    // The altitude is the number before 'M' (the whole report when none).
    std::string alt_text = m ? std::string(report, static_cast<size_t>(p)) : std::string(report);
    char* end = nullptr;
    const double alt = std::strtod(alt_text.c_str(), &end);
    if (end == alt_text.c_str())
        return false;
    if (static_cast<long>(len) < p + 21)
        return false;
    const char* f = report + p + 1;  // validity flag
    if (f[0] != '1')
        return false;
    long lon_d, lon_m, lon_f, lat_d, lat_m, lat_f;
    if (!field_int(f + 2, 3, lon_d) || !field_int(f + 5, 2, lon_m) || !field_int(f + 7, 4, lon_f) ||
        !field_int(f + 12, 2, lat_d) || !field_int(f + 14, 2, lat_m) || !field_int(f + 16, 4, lat_f))
        return false;
    double lon = static_cast<double>(lon_d) +
        (static_cast<double>(lon_m) + static_cast<double>(lon_f) / 10000.0) / 60.0;
    double lat = static_cast<double>(lat_d) +
        (static_cast<double>(lat_m) + static_cast<double>(lat_f) / 10000.0) / 60.0;
    if (f[1] == 'W')
        lon = -lon;
    if (f[11] == 'S')
        lat = -lat;
    fix.lon = lon;
    fix.lat = lat;
    fix.alt = alt;
    return true;
}

std::string gps_record_text(const GpsFix& fix)
{
    std::string pkt(28, '\0');
    pkt[0] = 0x1A;
    pkt[1] = 0x48;
    pkt[2] = 0x01;
    pkt[3] = 0x18;  // 24 bytes follow
    // Degrees / 360 x 2^32, truncated; +180 degrees lands on the most
    // negative value, which stands for 180 as well.
    const uint32_t lat = static_cast<uint32_t>(trunc_sat(fix.lat / 360.0 * 4294967296.0));
    const uint32_t lon = static_cast<uint32_t>(trunc_sat(fix.lon / 360.0 * 4294967296.0));
    const uint32_t alt = static_cast<uint32_t>(trunc_sat(fix.alt)) & 0xFFFF;
    put_be(pkt, 16, lat, 4);
    put_be(pkt, 20, lon, 4);
    put_be(pkt, 24, alt, 2);
    std::string esc = packet_to_escape_format(pkt);
    std::string text(esc.size() * 2, '\0');
    xq::mem2hex_Ex2(&text[0], esc.data(), esc.size(), true, "", static_cast<unsigned long>(-1));
    return text;
}

std::string gps_log_line(const GpsFix& fix)
{
    return "经度:[" + default_float_text(fix.lon) + "°]\t纬度:[" + default_float_text(fix.lat) +
        "°]\t\t海拔:[" + default_float_text(fix.alt) + "m]\n";
}

std::string gps_file_line(const GpsFix& fix, const std::string& text)
{
    return "经度:" + default_float_text(fix.lon) + "°" + "\t纬度: " + default_float_text(fix.lat) + "°" +
        "\t海拔: " + default_float_text(fix.alt) + "m" + "\tbin_str:" + text + "\n";
}

}  // namespace vardo
