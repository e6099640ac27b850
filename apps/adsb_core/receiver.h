// The receiver's core: record text in; aircraft table, Beast bytes, SBS
// lines and raw message lines out.
//
// feed() parses the text (record_reader.h), decodes every Mode S message
// (modes_decode.h), applies it to the table, and collects the outputs of
// the whole chunk: the re-framed packets for the Beast output and the SBS
// lines are handed over once per chunk, so a batch read from the library
// costs one write per client, not one per message.
//
// Beast output: every packet the reader accepted, escape-framed again with
// packet_to_escape_format, so a client gets exactly the library's packets
// (Mode S and GPS) and never a fragment of a malformed one.
//
// Not thread-safe: one thread drives it.
#ifndef VARDO_ADSB_RECEIVER_H
#define VARDO_ADSB_RECEIVER_H

#include <cstdint>
#include <functional>
#include <string>

#include "aircraft_table.h"
#include "record_reader.h"
#include "stream_clock.h"

namespace vardo {
namespace adsb {

class Receiver {
public:
    using Sink = std::function<void(const std::string&)>;
    // Every Mode S message applied to the table: the result (no aircraft
    // when the message was not used), its signal level and its time.
    using UpdateSink = std::function<void(const AircraftTable::Result&, uint8_t level, double t)>;

    struct Sinks {
        Sink beast;         // escaped packets, binary
        Sink sbs;           // SBS lines
        Sink raw;           // one text line per message (--raw)
        UpdateSink update;  // statistics and trails of the web page
    };

    explicit Receiver(Sinks sinks);

    // Record text of one read; mono / wall: host monotonic and UTC clocks
    // (s) at the time of the read.
    void feed(const char* text, size_t n, double mono, double wall);
    void feed(const std::string& text, double mono, double wall)
    {
        feed(text.data(), text.size(), mono, wall);
    }
    // End of the stream: the packet still held back.
    void finish(double mono, double wall);

    // A multilateration result (results_input.h): 14 message bytes of a
    // synthetic DF18 position, applied at the stream's time now.
    void apply_result(const uint8_t* msg, int len, double mono, double wall);

    // Drops aircraft unheard for max_age seconds; returns how many.
    size_t expire(double mono, double wall, double max_age = 60.0);

    double now(double mono, double wall) const { return clock_.now(mono, wall); }

    const AircraftTable& table() const { return table_; }
    const RecordReader::Counts& record_counts() const { return reader_.counts(); }
    const StreamClock& clock() const { return clock_; }
    uint64_t messages() const { return reader_.counts().mode_s; }
    // Messages that did not update the table: bad parity or length, formats
    // without surveillance data, address/parity of an unheard address.
    uint64_t not_used() const;

private:
    void on_mode_s(const ModeSRecord& r, const std::string& packet);
    void on_gps(const GpsRecord& g, const std::string& packet);
    void flush();

    Sinks sinks_;
    AircraftTable table_;
    StreamClock clock_;
    RecordReader reader_;
    double mono_ = 0, wall_ = 0;  // clocks of the chunk being fed
    std::string beast_, sbs_, raw_;
    uint64_t short_records_ = 0;  // type '1' packets: 2 bytes are no Mode S message
};

// One line of the raw output for a message received at utc with level:
// "HH:MM:SS.mmmmmm  dBFS  DFnn ICAO  HEX  fields...".
std::string raw_line(const Message& m, const ModeSRecord& r, double utc);

}  // namespace adsb
}  // namespace vardo

#endif
