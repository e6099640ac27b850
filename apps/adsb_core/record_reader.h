// Record reader: the ADS-B service's output text back into packets.
//
// The service hands out hex text: each escape-framed packet as upper-case
// hex digit pairs, Mode S packets with blanks between bytes ("1A 33 ..."),
// GPS packets without ("1A480118..."), records back to back with no
// separator. Every record has an even number of digits, so dropping the
// blanks and pairing digits recovers the escaped byte stream whatever the
// mix of forms. Binary_Format_handle_buffer then splits that stream at its
// frame markers.
//
// A packet is normally complete only when the next marker arrives; the
// service hands out whole records, so the reader also delivers a packet as
// soon as it holds the length its type implies (11, 16 or 23 bytes for
// Mode S types '1', '2', '3'; 28 for GPS). A message is then decoded the
// moment it is read, not one message later.
//
// Not thread-safe; one reader per stream.
#ifndef VARDO_ADSB_RECORD_READER_H
#define VARDO_ADSB_RECORD_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "packet_framer.h"

namespace vardo {
namespace adsb {

// One Mode S packet.
struct ModeSRecord {
    char type = '3';           // '1' (2 message bytes), '2' (7), '3' (14)
    uint32_t day_seconds = 0;  // MLAT time: seconds since midnight UTC (18 bits)
    uint32_t nanoseconds = 0;  // and nanoseconds within it (30 bits)
    uint8_t level = 0;         // signal level, 255 = full scale amplitude
    uint8_t msg[14] = {};      // message bytes in received order
    int len = 0;               // 2, 7 or 14

    double time_of_day() const { return day_seconds + nanoseconds * 1e-9; }
};

class RecordReader {
public:
    struct Counts {
        uint64_t mode_s = 0;       // Mode S packets delivered
        uint64_t gps = 0;          // GPS packets delivered
        uint64_t bad_chars = 0;    // characters that are neither hex digits nor blanks
        uint64_t bad_packets = 0;  // unknown type, wrong length, bytes outside a packet
    };

    // packet: the unescaped packet with its leading 0x1A, for re-framing.
    using ModeSHandler = std::function<void(const ModeSRecord&, const std::string& packet)>;
    using GpsHandler = std::function<void(const GpsRecord&, const std::string& packet)>;

    RecordReader(ModeSHandler on_mode_s, GpsHandler on_gps);

    // Feeds n characters of record text. A chunk may end anywhere, even
    // between the two digits of a byte.
    void feed(const char* text, size_t n);
    void feed(const std::string& text) { feed(text.data(), text.size()); }

    // End of stream: delivers a packet still held back.
    void finish();

    const Counts& counts() const { return counts_; }

private:
    void flush_bytes();
    void on_packet(const std::string& p);

    ModeSHandler on_mode_s_;
    GpsHandler on_gps_;
    Counts counts_;
    int nibble_ = -1;    // first digit of a pair still waiting for its second
    std::string bytes_;  // escaped bytes decoded from the current chunk
    PacketFramer framer_;
};

}  // namespace adsb
}  // namespace vardo

#endif
