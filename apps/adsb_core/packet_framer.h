// Cuts an escaped byte stream (the service's packets, as the binary output
// carries them and as the record text spells them in hex) into whole
// packets. The library's de-framer (Binary_Format_handle_buffer) hands out a
// packet when the next one starts; a live feed sends whole packets, so a
// packet is also handed out as soon as it has its type's length, instead of
// waiting for the next packet. Memory: one unfinished packet, bounded.
#ifndef VARDO_ADSB_PACKET_FRAMER_H
#define VARDO_ADSB_PACKET_FRAMER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vardo {
namespace adsb {

// Expected unescaped length of a packet from its type byte; 0 when unknown.
size_t packet_length(uint8_t type);

// One GPS position packet: the receiver's own position.
struct GpsRecord {
    double lat = 0;  // degrees, north positive
    double lon = 0;  // degrees, east positive
    int alt_m = 0;   // metres
};

// The position of a GPS position packet (1A 48 01 18 ..., 28 bytes:
// latitude and longitude as degrees / 360 * 2^32 at bytes 16 and 20, height
// in metres at 24). False when the packet is not one.
bool decode_gps_packet(const std::string& p, GpsRecord& out);

class PacketFramer {
public:
    // Each packet unescaped, from its 0x1A marker on; its length is not
    // checked here (the handler refuses what does not fit its type).
    using Handler = std::function<void(std::string& packet)>;

    // The longest packet is 28 bytes; 64 leaves room for its escapes.
    explicit PacketFramer(size_t max_pending = 64);

    // Feeds escaped bytes; a chunk may end anywhere. Returns false when an
    // unfinished packet grew past the bound and was dropped (garbage
    // without markers, or a packet of unknown type that never ends).
    bool feed(const std::string& bytes, const Handler& on_packet);

    // End of stream: hands out a packet still held back.
    void finish(const Handler& on_packet);

private:
    void deliver_if_complete(const Handler& on_packet);

    size_t max_pending_;
    std::string pending_;
};

}  // namespace adsb
}  // namespace vardo

#endif
