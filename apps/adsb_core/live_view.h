// The live terminal view: a header with the receiver's state and one row
// per aircraft, rendered as plain text (the caller adds the screen control
// codes when the output is a terminal).
#ifndef VARDO_ADSB_LIVE_VIEW_H
#define VARDO_ADSB_LIVE_VIEW_H

#include <cstdint>
#include <string>

#include "aircraft_table.h"

namespace vardo {
namespace adsb {

struct ViewHeader {
    std::string source;         // "library", or the file name
    double now_utc = 0;         // the receiver clock
    double messages_per_s = 0;  // Mode S messages in the last second
    uint64_t messages = 0;      // since the start
    bool has_rate = false;      // the library's receive rate is known
    double rate_bytes_s = 0;    // receive channel 0 stream from the board, bytes/s
    uint64_t rejected = 0;      // messages not used (bad parity, unknown address, ...)
    std::string note;           // a status line ("" for none)
};

// Header, column titles and at most max_rows aircraft rows (0: no limit),
// aircraft ordered by address; each line ends with '\n'.
std::string render_view(const AircraftTable& table, const ViewHeader& h, size_t max_rows);

}  // namespace adsb
}  // namespace vardo

#endif
