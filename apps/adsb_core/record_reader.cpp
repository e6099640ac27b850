/*
 * Decodes hex text into bytes, has the framer cut them into packets, and hands each valid packet
 * to the Mode S or GPS handler. feed() pairs digits and passes the chunk's bytes on through
 * flush_bytes(); the framer calls back into on_packet(), which checks, counts and decodes. The
 * pending digit and the framer live across calls, so chunks of one stream must arrive in order,
 * with finish() last.
 */
#include "record_reader.h"

#include "DataOutputFormats.h"

namespace vardo {
namespace adsb {

namespace {

constexpr char kMarker = 0x1A;

inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

inline bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

RecordReader::RecordReader(ModeSHandler on_mode_s, GpsHandler on_gps)
    : on_mode_s_(std::move(on_mode_s)), on_gps_(std::move(on_gps))
{
    bytes_.reserve(4096);
}

void RecordReader::feed(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (blank(c))
            continue;
        const int d = hex_digit(c);
        if (d < 0) {
            // A stray character also breaks the digit pairing: drop the
            // half byte so the next pair starts on the next digit.
            ++counts_.bad_chars;
            nibble_ = -1;
            continue;
        }
        if (nibble_ < 0) {
            nibble_ = d;
        } else {
            // The first digit is the high half: '1' then 'A' gives 1 << 4 | 10 = 0x1A.
            bytes_.push_back(static_cast<char>(nibble_ << 4 | d));
            nibble_ = -1;
        }
    }
    flush_bytes();
}

void RecordReader::flush_bytes()
{
    if (bytes_.empty())
        return;
    // A false result adds one bad packet for the whole chunk, however many stray bytes it held.
    if (!framer_.feed(bytes_, [this](std::string& p) { on_packet(p); }))
        ++counts_.bad_packets;
    bytes_.clear();
}

void RecordReader::finish()
{
    // A lone digit cannot form a byte, so it is counted and dropped before the framer is told to
    // release its last packet.
    if (nibble_ >= 0) {
        ++counts_.bad_chars;
        nibble_ = -1;
    }
    framer_.finish([this](std::string& p) { on_packet(p); });
}

void RecordReader::on_packet(const std::string& p)
{
    const size_t want = p.size() >= 2 ? packet_length(static_cast<uint8_t>(p[1])) : 0;
    // The exact length check guards all the fixed offsets below, and it keeps the message within
    // the 14 bytes of msg.
    if (p[0] != kMarker || want == 0 || p.size() != want) {
        ++counts_.bad_packets;
        return;
    }
    const uint8_t type = static_cast<uint8_t>(p[1]);
    if (type == 0x48) {
        GpsRecord g;
        if (!decode_gps_packet(p, g)) {
            ++counts_.bad_packets;
            return;
        }
        ++counts_.gps;
        if (on_gps_)
            on_gps_(g, p);
        return;
    }
    ModeSRecord r;
    r.type = static_cast<char>(type);
    // The six time bytes are big-endian. 00 00 40 00 00 05 gives 0x40000005, which splits into 1
    // second and 5 nanoseconds.
    uint64_t stamp = 0;
    for (size_t i = 2; i < 8; ++i)
        stamp = stamp << 8 | static_cast<uint8_t>(p[i]);
    // 48 bits: seconds of day in the top 18, nanoseconds in the low 30.
    r.day_seconds = static_cast<uint32_t>(stamp >> 30);
    r.nanoseconds = static_cast<uint32_t>(stamp & ((1u << 30) - 1));
    r.level = static_cast<uint8_t>(p[8]);
    // Nine bytes precede the message: marker, type, six of time and the level. A 23-byte packet
    // therefore leaves 14.
    r.len = static_cast<int>(p.size() - 9);
    for (int i = 0; i < r.len; ++i)
        r.msg[i] = static_cast<uint8_t>(p[9 + static_cast<size_t>(i)]);
    ++counts_.mode_s;
    if (on_mode_s_)
        on_mode_s_(r, p);
}

}  // namespace adsb
}  // namespace vardo
