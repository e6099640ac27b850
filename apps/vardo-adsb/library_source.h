// Record text from vardo.so: the ADS-B service that started when the
// library was loaded (before main) delivers its records through adsb_read.
#ifndef VARDO_ADSB_LIBRARY_SOURCE_H
#define VARDO_ADSB_LIBRARY_SOURCE_H

#include <string>

#include "low_band.h"
#include "source.h"

namespace vardo {
namespace adsb {

class LibrarySource : public Source {
public:
    // Takes everything pending with the string form of adsb_read: whole
    // records, never a fragment (each append and each take is one critical
    // section of the service).
    Status read(std::string& out) override;
    std::string name() const override { return "library"; }
};

// Takes over the library's reports (log lines and errors, otherwise
// printed on standard output, where they would break the live view and the
// --raw stream): each is kept as the latest report and, with to_stderr,
// also written to standard error.
// The callback stays installed until the library is unloaded (after main).
void capture_library_reports(bool to_stderr);
// From now on every report also goes to standard error (the shutdown's
// reports, once the view is gone).
void library_reports_to_stderr();
// The latest report if it came within max_age_s seconds, else "".
std::string last_library_report(double max_age_s);

// The board URI the library uses ("ip:A.B.C.D[:PORT]").
std::string library_board_uri();

// Whether the service of vardo.so has the board open; else false with a
// sentence in *error (why, from a connection attempt to the board's iiod
// port when the service could not open it).
bool library_board_open(std::string* error);

// The narrowband stream rate of receive channel 0 (the ADS-B channel) as
// the library measures it, bytes per second; false when the service has no
// device.
bool library_recv_rate(double* bytes_per_s);

// The low band's live spectrum: switches on the wideband FFT of receive
// channel 1 through the service (Blackman window, fft_len bins, one
// spectrum every period_ms) and taps the channel's frames with the
// service's IQ callback into the returned spectrum assembler. The
// assembler lives until the process ends: the receive thread may still be
// in the callback while the tap is being switched off. Null when the
// service has no context.
LowBandSpectrum* library_low_band_start(int fft_len, int period_ms);
// Switches the tap off (the FFT keeps running on the board).
void library_low_band_stop();

// True when a TCP connection to the board's iiod (the URI's address, its
// port or libiio's default 30431) opens within timeout_ms; else false with
// a sentence in *error.
bool probe_board(const std::string& uri, int timeout_ms, std::string* error);

}  // namespace adsb
}  // namespace vardo

#endif
