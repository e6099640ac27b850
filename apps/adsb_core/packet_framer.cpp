#include "packet_framer.h"

#include "DataOutputFormats.h"

namespace vardo {
namespace adsb {

namespace {
constexpr char kMarker = 0x1A;
}

size_t packet_length(uint8_t type)
{
    switch (type) {
    case '1':
        return 2 + 6 + 1 + 2;
    case '2':
        return 2 + 6 + 1 + 7;
    case '3':
        return 2 + 6 + 1 + 14;
    case 0x48:
        return 28;
    default:
        return 0;
    }
}

namespace {
int32_t be32s(const std::string& p, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = v << 8 | static_cast<uint8_t>(p[at + i]);
    return static_cast<int32_t>(v);
}
}  // namespace

bool decode_gps_packet(const std::string& p, GpsRecord& out)
{
    if (p.size() != 28 || p[0] != kMarker || static_cast<uint8_t>(p[1]) != 0x48 || p[2] != 0x01 ||
        p[3] != 0x18)
        return false;
    out.lat = be32s(p, 16) / 4294967296.0 * 360.0;
    out.lon = be32s(p, 20) / 4294967296.0 * 360.0;
    out.alt_m = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint8_t>(p[24]) << 8 | static_cast<uint8_t>(p[25])));
    return true;
}

PacketFramer::PacketFramer(size_t max_pending) : max_pending_(max_pending)
{
    pending_.reserve(max_pending + 8);
}

bool PacketFramer::feed(const std::string& bytes, const Handler& on_packet)
{
    if (bytes.empty())
        return true;
    Binary_Format_handle_buffer(pending_, bytes, on_packet);
    deliver_if_complete(on_packet);
    if (pending_.size() <= max_pending_)
        return true;
    pending_.clear();
    return false;
}

void PacketFramer::finish(const Handler& on_packet)
{
    // A marker and a non-marker byte close the last packet.
    static const std::string kClose("\x1A\x00", 2);
    Binary_Format_handle_buffer(pending_, kClose, on_packet);
    pending_.clear();
}

void PacketFramer::deliver_if_complete(const Handler& on_packet)
{
    if (pending_.size() < 2 || pending_[0] != kMarker)
        return;
    const size_t want = packet_length(static_cast<uint8_t>(pending_[1]));
    if (want == 0)
        return;
    // A run of markers at the end is still in escaped form (a pair per
    // data byte); an odd run ends with a marker whose meaning the next
    // chunk decides, so the packet is not complete yet.
    size_t run = 0;
    while (run + 1 < pending_.size() && pending_[pending_.size() - 1 - run] == kMarker)
        ++run;
    if (run % 2 != 0 || pending_.size() - run / 2 != want)
        return;
    std::string p = pending_.substr(0, pending_.size() - run);
    p.append(run / 2, kMarker);
    pending_.clear();
    on_packet(p);
}

}  // namespace adsb
}  // namespace vardo
