/*
 * Turns chunks of a byte stream into messages and positions. feed() gives the bytes to the framer,
 * which calls on_packet() for each packet, and on_packet() either delivers it or counts why it was
 * dropped. Handlers run inside feed(); a null handler is skipped, but its packet still counts as
 * delivered.
 */
#include "feed_parser.h"

#include <cstring>

#include "DataOutputFormats.h"
#include "record_reader.h"

namespace vardo {
namespace mlat {

namespace {

constexpr char kMarker = 0x1A;

}  // namespace

bool is_mlat_marker(const uint8_t* t)
{
    return t[0] == 0xFF && t[1] == 0x00 && std::memcmp(t + 2, "MLAT", 4) == 0;
}

FeedParser::FeedParser(MessageHandler on_message, PositionHandler on_position)
    : on_message_(std::move(on_message)), on_position_(std::move(on_position))
{
}

void FeedParser::feed(const char* data, size_t n)
{
    if (n == 0)
        return;
    chunk_.assign(data, n);
    if (!framer_.feed(chunk_, [this](std::string& p) { on_packet(p); }))
        ++counts_.bad_packets;
}

void FeedParser::on_packet(const std::string& p)
{
    // The exact length is settled first because everything below reads at fixed places in the
    // packet.
    const size_t want = p.size() >= 2 ? adsb::packet_length(static_cast<uint8_t>(p[1])) : 0;
    if (p.empty() || p[0] != kMarker || want == 0 || p.size() != want) {
        ++counts_.bad_packets;
        return;
    }
    const uint8_t type = static_cast<uint8_t>(p[1]);
    if (type == 0x48) {
        adsb::GpsRecord r;
        if (!adsb::decode_gps_packet(p, r)) {
            ++counts_.bad_packets;
            return;
        }
        FeedPosition g;
        g.lat = r.lat;
        g.lon = r.lon;
        g.alt_m = r.alt_m;
        ++counts_.positions;
        if (on_position_)
            on_position_(g);
        return;
    }
    const uint8_t* t = reinterpret_cast<const uint8_t*>(p.data()) + 2;
    // Tested before the time check, which would read the marker as second 261121 and count it
    // under bad_times.
    if (is_mlat_marker(t)) {
        ++counts_.mlat_results;
        return;
    }
    if (type == '1') {
        ++counts_.short_msgs;
        return;
    }
    uint64_t stamp = 0;
    for (int i = 0; i < 6; ++i)
        stamp = stamp << 8 | t[i];
    // Bytes 00 00 40 00 00 05 give second 1 and 5 ns. Thirty bits reach 1073741823, hence the
    // separate limit on ns.
    const uint64_t seconds = stamp >> 30, ns = stamp & ((1u << 30) - 1);
    if (seconds >= 86400 || ns >= 1000000000) {
        ++counts_.bad_times;
        return;
    }
    FeedMessage m;
    m.time_ns = static_cast<int64_t>(seconds * 1000000000ull + ns);
    m.level = static_cast<uint8_t>(p[8]);
    // Nine bytes precede the message: marker, type, six of time and the level.
    m.len = static_cast<int>(p.size() - 9);
    std::memcpy(m.bytes, p.data() + 9, static_cast<size_t>(m.len));
    ++counts_.messages;
    if (on_message_)
        on_message_(m);
}

}  // namespace mlat
}  // namespace vardo
