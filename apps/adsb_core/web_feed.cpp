/*
 * Collects statistics, trails and spectrum from the receiver and publishes them as ready-made
 * documents on an HTTP server. on_update() and on_spectrum() only gather data; tick() renders it
 * and replaces the published documents, so a page sees the state of the last tick. start() comes
 * first, since it registers the directories and puts up an initial version of each document.
 */
#include "web_feed.h"

#include <sys/stat.h>

#include <cstdio>

#include "json_out.h"

namespace vardo {
namespace adsb {

WebFeed::WebFeed(Options o)
    : o_(std::move(o)), server_(o_.limits), spectrum_(o_.low_band_centre_hz, o_.low_band_rate_hz)
{
}

bool WebFeed::start(std::string* error)
{
    // An empty path leaves that directory out, while a failed add_directory() ends the start
    // before the server is opened.
    if (!o_.web_dir.empty() && !server_.add_directory("/", o_.web_dir, error))
        return false;
    if (!o_.leaflet_dir.empty() && !server_.add_directory("/leaflet/", o_.leaflet_dir, error))
        return false;
    if (!server_.start(o_.address, o_.port, error))
        return false;
    // Every document exists from the start: the page never sees a 404.
    server_.publish("/data/receiver.json", receiver_json(o_.version, o_.refresh_ms, 0, false, 0, 0));
    server_.publish("/data/aircraft.json", "{\"now\":0,\"messages\":0,\"aircraft\":[]}\n");
    server_.publish("/data/stats.json", stats_.stats_json(0, false, std::string()));
    server_.publish("/data/plots.json", stats_.plots_json());
    server_.publish("/data/trails.json", trails_.json(0));
    server_.publish("/data/spectrum.json", spectrum_.json(0));
    return true;
}

// The signal level is counted for each message, whatever the table made of it; the rest needs a
// new position and an aircraft.
void WebFeed::on_update(const AircraftTable& table, const AircraftTable::Result& r, uint8_t level, double t)
{
    stats_.level(level);
    if (!r.new_position || !r.aircraft)
        return;
    trails_.add(*r.aircraft, t);
    double lat, lon;
    // Distance and bearing need the receiver's own position. Until the table has one, the trail
    // grows but stats_.position() gets nothing.
    if (table.receiver(&lat, &lon)) {
        double d, b;
        distance_bearing(lat, lon, r.aircraft->lat, r.aircraft->lon, &d, &b);
        stats_.position(d, b);
    }
}

// Gathers the totals from the receiver and passes them to the other tick(), which also serves
// callers that have a table but no Receiver.
void WebFeed::tick(const Receiver& rx, double now, const Status& status)
{
    ReceiverStats::Totals totals;
    totals.messages = rx.messages();
    totals.accepted = rx.table().counts().accepted;
    totals.refused = rx.not_used();
    totals.positions = rx.table().counts().positions;
    tick(rx.table(), totals, now, status);
}

void WebFeed::tick(const AircraftTable& table, const ReceiverStats::Totals& totals, double now,
                   const Status& status)
{
    // Statistics and trails are brought up to now before anything is rendered, so the documents
    // below show this tick and not the one before.
    stats_.tick(now, totals);
    trails_.expire(now);

    double lat = 0, lon = 0;
    const bool has_rx = table.receiver(&lat, &lon);
    const HttpServer::Stats hs = server_.stats();
    // A fragment with a leading comma and no outer braces, not a document of its own; start()
    // passes an empty string in its place.
    char http[256];
    std::snprintf(http, sizeof http,
                  ",\"aircraft\":%zu,\"http\":{\"connections\":%zu,\"accepted\":%llu,\"refused\":%llu,"
                  "\"requests\":%llu,\"not_found\":%llu,\"bad\":%llu}",
                  table.size(), hs.connections, static_cast<unsigned long long>(hs.accepted),
                  static_cast<unsigned long long>(hs.refused), static_cast<unsigned long long>(hs.requests),
                  static_cast<unsigned long long>(hs.not_found), static_cast<unsigned long long>(hs.bad));
    server_.publish("/data/aircraft.json", aircraft_json(table, now, totals.messages));
    server_.publish(
        "/data/receiver.json",
        receiver_json(o_.version, o_.refresh_ms, static_cast<int>(Trails::kPoints), has_rx, lat, lon));
    server_.publish(
        "/data/stats.json",
        stats_.stats_json(status.board_rate_bytes_s, status.has_board_rate, status.library_report, http));
    server_.publish("/data/plots.json", stats_.plots_json());
    server_.publish("/data/trails.json", trails_.json(now));
    // The board's FFT frames come in bursts (a receive buffer at a time):
    // a second without a spectrum keeps the last one.
    if (spectrum_.fresh())
        server_.publish("/data/spectrum.json", spectrum_.json(now));
}

// For /opt/x/bin this tries /opt/x/bin/../share/vardo/web and accepts it only if index.html there
// is a regular file. An empty result suits Options::web_dir, where it means no page directory.
std::string find_web_dir(const std::string& exe_dir)
{
    const std::string d = exe_dir + "/../share/vardo/web";
    struct stat st;
    if (::stat((d + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return d;
    return std::string();
}

}  // namespace adsb
}  // namespace vardo
