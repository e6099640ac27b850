/*
 * Formats the aircraft table and a header structure into one block of fixed-width text. The sorted
 * list is fetched once and walked twice, first to count positions for the header and then to print
 * the rows, so both describe the same aircraft. Formatted lines go through one local buffer and
 * are appended to the result; nothing is kept between calls.
 */
#include "live_view.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace vardo {
namespace adsb {

std::string render_view(const AircraftTable& table, const ViewHeader& h, size_t max_rows)
{
    std::string out;
    char buf[256];
    const time_t t = static_cast<time_t>(std::floor(h.now_utc));
    struct tm tm;
    gmtime_r(&t, &tm);
    const auto list = table.sorted();
    size_t with_pos = 0;
    for (const Aircraft* a : list)
        with_pos += a->has_position ? 1 : 0;

    std::snprintf(buf, sizeof buf,
                  "vardo-adsb  %02d:%02d:%02d UTC  source %s  %.1f msg/s  %llu messages"
                  "  %zu aircraft (%zu with position)\n",
                  tm.tm_hour, tm.tm_min, tm.tm_sec, h.source.c_str(), h.messages_per_s,
                  static_cast<unsigned long long>(h.messages), list.size(), with_pos);
    out += buf;
    double rlat, rlon;
    std::string rx = "receiver position unknown";
    if (table.receiver(&rlat, &rlon)) {
        // The sign becomes a letter: -33.8688 prints as 33.8688S, and exactly 0 counts as N or E.
        std::snprintf(buf, sizeof buf, "receiver %.4f%c %.4f%c", std::fabs(rlat), rlat < 0 ? 'S' : 'N',
                      std::fabs(rlon), rlon < 0 ? 'W' : 'E');
        rx = buf;
    }
    std::string rate;
    if (h.has_rate) {
        std::snprintf(buf, sizeof buf, "  board rx0 %.2f MB/s", h.rate_bytes_s / 1e6);
        rate = buf;
    }
    std::snprintf(buf, sizeof buf, "%s%s  %llu messages not used\n", rx.c_str(), rate.c_str(),
                  static_cast<unsigned long long>(h.rejected));
    out += buf;
    // Appended directly, so the size of buf does not limit the note's length.
    if (!h.note.empty())
        out += h.note + "\n";
    out += "\n";
    out +=
        " ICAO    Flight    Sqwk   Alt ft   GS kt  Trk   V/S fpm   Lat       Lon        Msgs   Seen  dBFS\n";
    out +=
        " ------  --------  ----  -------  -----  ----  -------  --------  ----------  ------  ----  -----\n";
    size_t rows = 0;
    for (const Aircraft* a : list) {
        // Tested before a row is formatted: with 50 aircraft and max_rows 20, the 21st pass prints
        // "... 30 more" and stops. With exactly 20 aircraft the loop ends first and no such line
        // appears.
        if (max_rows && rows == max_rows) {
            std::snprintf(buf, sizeof buf, " ... %zu more\n", list.size() - rows);
            out += buf;
            break;
        }
        ++rows;
        // Fields start empty, so a value that was not reported prints as blanks of its column's
        // width and the columns after it stay aligned.
        char icao[16], sq[16] = "", alt[16] = "", gs[32] = "", trk[32] = "", vs[16] = "", lat[32] = "",
                       lon[32] = "";
        std::snprintf(icao, sizeof icao, "%s%06X", a->non_icao ? "~" : "", static_cast<unsigned>(a->icao));
        if (a->has_squawk)
            std::snprintf(sq, sizeof sq, "%04o", a->squawk);
        if (a->on_ground == 1)
            std::snprintf(alt, sizeof alt, "ground");
        else if (a->has_alt_baro)
            std::snprintf(alt, sizeof alt, "%d", a->alt_baro_ft);
        if (a->has_ground_speed)
            std::snprintf(gs, sizeof gs, "%.0f", a->ground_speed_kt);
        if (a->has_track)
            std::snprintf(trk, sizeof trk, "%.0f", a->track_deg);
        if (a->has_vrate)
            std::snprintf(vs, sizeof vs, "%d", a->vrate_fpm);
        if (a->has_position) {
            std::snprintf(lat, sizeof lat, "%.4f", a->lat);
            std::snprintf(lon, sizeof lon, "%.4f", a->lon);
        }
        const double seen = h.now_utc - a->last_seen;
        // The widths must match the two title lines above; the first column is 7 wide to hold "~"
        // and six digits. The string from flight() is a temporary that lives until this call ends.
        // A last_seen later than the header's clock shows as 0 seconds.
        std::snprintf(buf, sizeof buf,
                      " %-7s %-8s  %4s  %7s  %5s  %4s  %7s  %8s  %10s  %6llu  %4.0f  %5.1f\n", icao,
                      a->flight().c_str(), sq, alt, gs, trk, vs, lat, lon,
                      static_cast<unsigned long long>(a->messages), seen < 0 ? 0.0 : seen, a->signal_dbfs());
        out += buf;
    }
    return out;
}

}  // namespace adsb
}  // namespace vardo
