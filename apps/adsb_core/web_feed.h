// The web page's side of the receiver: the HTTP server and the documents
// it serves, kept up to date from the receiver's thread.
//
//   /data/aircraft.json  the aircraft table (json_out.h)
//   /data/receiver.json  version, refresh interval, receiver position
//   /data/stats.json     message counts and rates per period, board rate,
//                        the library's latest report, the server's counts
//   /data/plots.json     message rate over the hour, signal levels, coverage
//   /data/trails.json    recent positions of every aircraft
//   /data/spectrum.json  the low band's spectrum over the last second that
//                        brought one
//
// on_update() is the receiver's update sink (one call per message: an
// increment, and per position fix a comparison and a trail point);
// tick() renders and publishes every document, once a second.
#ifndef VARDO_ADSB_WEB_FEED_H
#define VARDO_ADSB_WEB_FEED_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http_server.h"
#include "low_band.h"
#include "receiver.h"
#include "receiver_stats.h"
#include "trails.h"

namespace vardo {
namespace adsb {

class WebFeed {
public:
    struct Options {
        std::string address = "127.0.0.1";
        uint16_t port = 8080;     // 0: a free one
        std::string web_dir;      // the page's files
        std::string leaflet_dir;  // the map library, served at /leaflet/
        std::string version;
        int refresh_ms = 1000;
        // The low band's FFT: centre and sample rate of receive channel 1.
        double low_band_centre_hz = 15e6, low_band_rate_hz = 61.44e6;
        HttpServer::Limits limits;
    };

    struct Status {
        bool has_board_rate = false;
        double board_rate_bytes_s = 0;
        std::string library_report;
    };

    explicit WebFeed(Options o);

    // Opens the server. False with a sentence in *error.
    bool start(std::string* error);
    uint16_t port() const { return server_.port(); }
    void stop() { server_.stop(); }

    void on_update(const AircraftTable& table, const AircraftTable::Result& r, uint8_t level, double t);
    void on_spectrum(const std::vector<float>& db) { spectrum_.add(db); }
    void tick(const AircraftTable& table, const ReceiverStats::Totals& totals, double now,
              const Status& status);
    void tick(const Receiver& rx, double now, const Status& status);

    const HttpServer& server() const { return server_; }
    const Trails& trails() const { return trails_; }

private:
    Options o_;
    HttpServer server_;
    ReceiverStats stats_;
    Trails trails_;
    LowBandView spectrum_;
};

// The page's directory for a program in exe_dir: "share/vardo/web" beside
// the program's "bin" directory (both the build and the install tree are
// laid out so), else "".
std::string find_web_dir(const std::string& exe_dir);

}  // namespace adsb
}  // namespace vardo

#endif
