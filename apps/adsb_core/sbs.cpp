/*
 * Formats one decoded message as a comma-separated SBS line. sbs_type() picks the transmission
 * type, which decides the fields sbs_line() fills; the rest stay empty but keep their commas, so
 * columns never shift. Values come from the message where it carries them, and from the aircraft's
 * state for callsign, position, ground flag and the altitude of type 6.
 */
#include "sbs.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace vardo {
namespace adsb {

namespace {

const char* flag(bool b)
{
    return b ? "-1" : "0";
}

int sbs_type(const Message& m)
{
    // Extended squitters are sorted by type code: 11 is an airborne position and gives 3. Codes
    // outside these ranges, and velocity subtypes other than 1 to 4, give 0 and thus no line.
    if (m.df == 17 || m.df == 18) {
        if (m.tc >= 1 && m.tc <= 4)
            return 1;
        if (m.tc >= 5 && m.tc <= 8)
            return 2;
        if ((m.tc >= 9 && m.tc <= 18) || (m.tc >= 20 && m.tc <= 22))
            return 3;
        if (m.tc == 19 && m.subtype >= 1 && m.subtype <= 4)
            return 4;
        return 0;
    }
    switch (m.df) {
    case 4:
    case 20:
        return 5;
    case 5:
    case 21:
        return 6;
    case 0:
    case 16:
        return 7;
    case 11:
        return 8;
    default:
        return 0;
    }
}

}  // namespace

std::string sbs_date_time(double utc)
{
    // Rounding down, not toward zero, keeps the milliseconds positive for times before 1970: -0.25
    // becomes second -1 and 750 ms.
    double whole = std::floor(utc);
    int ms = static_cast<int>(std::lround((utc - whole) * 1000.0));
    // Rounding can reach a full second: 12.9996 gives 1000 ms, which must carry to 13.000 or the
    // field would have four digits.
    if (ms >= 1000) {
        ms -= 1000;
        whole += 1;
    }
    const time_t t = static_cast<time_t>(whole);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d,%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::string sbs_line(const Message& m, const Aircraft& a, bool position_now, double generated_utc,
                     double logged_utc)
{
    const int type = sbs_type(m);
    if (type == 0)
        return std::string();
    char hex[8];
    // The mask limits the address to six digits, which with the terminator fit the buffer.
    std::snprintf(hex, sizeof hex, "%06X", static_cast<unsigned>(m.icao & 0xFFFFFF));

    std::string callsign, alt, gs, track, lat, lon, vrate, squawk, alert, emerg, spi, ground;
    char buf[32];
    auto num = [&](const char* fmt, double v) {
        std::snprintf(buf, sizeof buf, fmt, v);
        return std::string(buf);
    };
    const bool on_ground = a.on_ground == 1;
    if (type == 1) {
        callsign = a.callsign;  // 8 characters, blanks kept as the format has them
    }
    if (m.has_alt_baro && (type == 3 || type == 5 || type == 6 || type == 7))
        alt = std::to_string(m.alt_baro_ft);
    // An identity reply carries a squawk instead of an altitude, so the aircraft's stored altitude
    // fills the field and wins over one from the message.
    if (type == 6 && a.has_alt_baro)
        alt = std::to_string(a.alt_baro_ft);
    if ((type == 2 || type == 4) && m.has_ground_speed)
        gs = num("%.0f", m.ground_speed_kt);
    if ((type == 2 || type == 4) && m.has_track)
        track = num("%.1f", m.track_deg);
    // Coordinates appear only when this message produced a fix; otherwise an old position would
    // look like a new one.
    if ((type == 2 || type == 3) && position_now) {
        lat = num("%.5f", a.lat);
        lon = num("%.5f", a.lon);
    }
    if (type == 4 && m.has_vrate)
        vrate = std::to_string(m.vrate_fpm);
    if (type == 6 && m.has_squawk) {
        // The code is held as a number whose octal digits are the squawk: 640 prints as 1200.
        std::snprintf(buf, sizeof buf, "%04o", m.squawk);
        squawk = buf;
    }
    if (type == 3 || type == 5 || type == 6) {
        alert = flag(m.alert);
        spi = flag(m.spi);
    }
    if (type == 3 || type == 6)
        emerg = flag(m.emergency);
    // Any on_ground value other than 1 prints as 0. Types 1 and 4 leave the field empty.
    if (type == 2 || type == 3 || type == 5 || type == 6 || type == 7 || type == 8)
        ground = flag(on_ground);

    std::string s = "MSG,";
    s += std::to_string(type);
    s += ",1,1,";
    s += hex;
    s += ",1,";
    // Each date-time text contains a comma and so fills two columns. Ten columns come before the
    // loop and twelve from it, 22 in all; the list order is the column order.
    s += sbs_date_time(generated_utc);
    s += ',';
    s += sbs_date_time(logged_utc);
    for (const std::string* f :
         {&callsign, &alt, &gs, &track, &lat, &lon, &vrate, &squawk, &alert, &emerg, &spi, &ground}) {
        s += ',';
        s += *f;
    }
    s += "\r\n";
    return s;
}

}  // namespace adsb
}  // namespace vardo
