/*
 * Turns the aircraft table into one JSON text, and puts text on disk through a temporary file and
 * a rename. The document grows by appending to a single string; the helpers write their own
 * leading comma, so an object has to open with a member written directly before they are used. The
 * file functions know nothing of the JSON: they report failure as false with a sentence, and leave
 * the caller's error string untouched on success.
 */
#include "json_out.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vardo {
namespace adsb {

namespace {

// fmt must hold exactly one floating-point conversion, since v is a double; integer fields are
// converted on the way in and print whole with "%.0f".
void add(std::string& s, const char* key, const char* fmt, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    s += ",\"";
    s += key;
    s += "\":";
    s += buf;
}

void add_str(std::string& s, const char* key, const std::string& v)
{
    // Values come from fixed character sets (hex digits, the 6-bit
    // callsign alphabet, octal digits): nothing needs escaping.
    s += ",\"";
    s += key;
    s += "\":\"";
    s += v;
    s += '"';
}

}  // namespace

std::string aircraft_json(const AircraftTable& table, double now, uint64_t messages)
{
    std::string s;
    s.reserve(256 + table.size() * 320);
    char buf[64];
    std::snprintf(buf, sizeof buf, "{\"now\":%.1f", now);
    s += buf;
    std::snprintf(buf, sizeof buf, ",\"messages\":%llu", static_cast<unsigned long long>(messages));
    s += buf;
    double rlat, rlon;
    if (table.receiver(&rlat, &rlon)) {
        std::snprintf(buf, sizeof buf, ",\"receiver\":{\"lat\":%.6f,\"lon\":%.6f}", rlat, rlon);
        s += buf;
    }
    s += ",\"aircraft\":[";
    bool first = true;
    for (const Aircraft* a : table.sorted()) {
        if (!first)
            s += ',';
        first = false;
        // Padding to six digits keeps leading zeros: address 0xa1b2 gives "00a1b2".
        std::snprintf(buf, sizeof buf, "{\"hex\":\"%s%06x\"", a->non_icao ? "~" : "",
                      static_cast<unsigned>(a->icao));
        s += buf;
        add_str(s, "type", data_source_name(a->source));
        if (a->has_callsign) {
            add_str(s, "flight", a->flight());
            // The category goes out only along with a callsign, and an empty one is dropped.
            if (a->category[0])
                add_str(s, "category", a->category);
        }
        if (a->has_squawk) {
            // The code is the number's octal digits: 668 prints as "1234".
            std::snprintf(buf, sizeof buf, "%04o", a->squawk);
            add_str(s, "squawk", buf);
        }
        // Ground wins over a stored altitude, so alt_baro is a string here and a number otherwise;
        // an on_ground other than 1 falls through to the altitude.
        if (a->on_ground == 1)
            add_str(s, "alt_baro", "ground");
        else if (a->has_alt_baro)
            add(s, "alt_baro", "%.0f", a->alt_baro_ft);
        if (a->has_alt_geom)
            add(s, "alt_geom", "%.0f", a->alt_geom_ft);
        if (a->has_ground_speed)
            add(s, "gs", "%.1f", a->ground_speed_kt);
        if (a->has_track)
            add(s, "track", "%.1f", a->track_deg);
        if (a->has_airspeed)
            add(s, a->airspeed_true ? "tas" : "ias", "%.0f", a->airspeed_kt);
        if (a->has_heading)
            add(s, "heading", "%.1f", a->heading_deg);
        if (a->has_vrate)
            add(s, a->vrate_geometric ? "geom_rate" : "baro_rate", "%.0f", a->vrate_fpm);
        if (a->has_position) {
            add(s, "lat", "%.6f", a->lat);
            add(s, "lon", "%.6f", a->lon);
            // Ages are plain differences, so now must be on the same clock as the table's times; a
            // negative result is not clamped.
            add(s, "seen_pos", "%.1f", now - a->position_time);
        }
        add(s, "seen", "%.1f", now - a->last_seen);
        add(s, "messages", "%.0f", static_cast<double>(a->messages));
        add(s, "rssi", "%.1f", a->signal_dbfs());
        if (a->emergency)
            s += ",\"emergency\":true";
        s += '}';
    }
    s += "]}\n";
    return s;
}

// Empty content skips the write loop and still replaces the file, with an empty one. The
// temporary's name depends only on dir and name, so two writers of the same file must not run at
// once.
bool write_file_atomic(const std::string& dir, const std::string& name, const std::string& content,
                       std::string* error)
{
    const std::string path = dir + "/" + name;
    const std::string tmp = path + ".tmp";
    // Reads errno when called, which is why the paths below save it across close() and unlink():
    // either may change it.
    auto fail = [&](const char* what) {
        if (error)
            *error = "cannot write " + path + ": " + what + " (" + std::strerror(errno) + ")";
        return false;
    };
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("the directory does not take new files");
    size_t off = 0;
    // write() may take fewer bytes than asked: after 4096 of 10000 the next call starts at offset
    // 4096. An interrupted call wrote nothing and is repeated.
    while (off < content.size()) {
        const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return fail("write failed");
        }
        off += static_cast<size_t>(n);
    }
    // close() can be the first to report a failed write, so the old file is replaced only once it
    // has succeeded.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return fail("write failed");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return fail("rename failed");
    }
    return true;
}

bool check_writable_dir(const std::string& dir, std::string* error)
{
    struct stat st;
    // stat() follows symbolic links, so a link to a directory is accepted.
    if (::stat(dir.c_str(), &st) != 0) {
        if (error)
            *error = "the JSON directory " + dir + " does not exist (" + std::strerror(errno) + ")";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error)
            *error = "the JSON directory " + dir + " is not a directory";
        return false;
    }
    // Creating an entry needs both write and search permission. The answer holds for this moment
    // only; a later write can still fail.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        if (error)
            *error = "the JSON directory " + dir + " is not writable (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

}  // namespace adsb
}  // namespace vardo
