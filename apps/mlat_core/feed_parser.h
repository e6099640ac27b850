// One receiver's binary feed (vardo-adsb's --beast-port) back into
// records: the escape-framed packets of the service, 0x1A doubled inside a
// packet (DataOutputFormats.h).
//
//   1A '1'|'2'|'3' <6-byte time: 18 bits seconds of day, 30 bits ns>
//                  <level> <2 | 7 | 14 message bytes>
//   1A 48 01 18 <12 zero bytes> <lat s32> <lon s32> <alt m s16> 00 00
//
// Only what can be multilaterated passes: 7 and 14 byte messages with a
// real time of day (seconds below 86400, nanoseconds below 10^9). Packets
// of an unknown type or length, bytes outside a packet, times out of range
// and results of a multilateration (the marker time FF 00 'MLAT') are
// counted and dropped: a result fed back as if it had been heard would
// corrupt every fix it joins.
//
// Memory: one unfinished packet (at most 64 bytes) between chunks.
// Not thread-safe; one parser per feed.
#ifndef VARDO_MLAT_FEED_PARSER_H
#define VARDO_MLAT_FEED_PARSER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "packet_framer.h"

namespace vardo {
namespace mlat {

struct FeedMessage {
    int64_t time_ns = 0;  // nanoseconds since midnight UTC on the receiver's clock
    uint8_t level = 0;
    uint8_t bytes[14] = {};
    int len = 0;  // 7 or 14
};

struct FeedPosition {
    double lat = 0, lon = 0;  // degrees
    double alt_m = 0;         // height, m
};

class FeedParser {
public:
    struct Counts {
        uint64_t messages = 0;      // Mode S messages delivered
        uint64_t positions = 0;     // GPS packets delivered
        uint64_t short_msgs = 0;    // 2-byte (Mode A/C) packets, no use here
        uint64_t bad_packets = 0;   // unknown type, wrong length, stray bytes
        uint64_t bad_times = 0;     // a time of day out of range
        uint64_t mlat_results = 0;  // packets with the MLAT marker time
    };

    using MessageHandler = std::function<void(const FeedMessage&)>;
    using PositionHandler = std::function<void(const FeedPosition&)>;

    FeedParser(MessageHandler on_message, PositionHandler on_position);

    void feed(const char* data, size_t n);
    const Counts& counts() const { return counts_; }

private:
    void on_packet(const std::string& p);

    MessageHandler on_message_;
    PositionHandler on_position_;
    adsb::PacketFramer framer_;
    std::string chunk_;
    Counts counts_;
};

// True for the 6 time bytes FF 00 'M' 'L' 'A' 'T' that mark a result.
bool is_mlat_marker(const uint8_t* time6);

}  // namespace mlat
}  // namespace vardo

#endif
