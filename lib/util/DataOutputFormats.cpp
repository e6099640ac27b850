// Mode S output formats: the 48-bit MLAT time stamp and the escape framing
// of the packets the ADS-B service emits.
//
// No object of this unit needs a dynamic initialiser: the service writes
// its first packets from a load-time initialiser of another unit.
#include "DataOutputFormats.h"

#include "Bit.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace {

// Frame marker: alone it starts a packet; doubled it is one data byte 0x1A.
constexpr char kMarker = 0x1A;

// 18 bits of seconds of day (86399 < 2^18) and 30 bits of nanoseconds
// (999999999 < 2^30) make the 48-bit, 6-byte stamp.
constexpr int kSecondsBits = 18;
constexpr int kNanosBits = 30;
constexpr size_t kStampBytes = (kSecondsBits + kNanosBits) / 8;

std::string memory_form(const MLAT_timestamp& ts)
{
    const std::string bits = ts.to_bin_string();
    std::string mem(kStampBytes, '\0');
    xq::bin2mem(&mem[0], bits.data(), bits.size());
    return mem;
}

// Value of a bit text read most significant bit first.
uint64_t bits_value(const std::string& bits)
{
    uint64_t v = 0;
    for (char c : bits)
        v = (v << 1) | (c == '1' ? 1u : 0u);
    return v;
}

size_t trailing_markers(const std::string& s)
{
    size_t r = 0;
    while (r < s.size() && s[s.size() - 1 - r] == kMarker)
        ++r;
    return r;
}

// Between calls the trailing run of 0x1A bytes of `pending` is kept escaped
// (doubled), plus one more 0x1A when the chunk ended in a lone marker whose
// meaning the next chunk decides. The run's parity tells the two apart.
void store_pending(std::string& pending, bool open_marker)
{
    pending.append(trailing_markers(pending) + (open_marker ? 1 : 0), kMarker);
}

// Undo store_pending: the packet bytes stay in `pending`; the result says
// whether a lone marker is still open.
bool load_pending(std::string& pending)
{
    const size_t run = trailing_markers(pending);
    pending.resize(pending.size() - (run - run / 2));
    return run % 2 != 0;
}

}  // namespace

// ---- MLAT_timestamp ---------------------------------------------------------

MLAT_timestamp::MLAT_timestamp(unsigned int day_seconds_, unsigned int nanoseconds_)
    : day_seconds(day_seconds_), nanoseconds(nanoseconds_)
{
    memory = memory_form(*this);
    parse_hhmmss();
}

MLAT_timestamp::MLAT_timestamp()
{
    const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    day_seconds = static_cast<unsigned int>((t / 1000000000) % 86400);
    nanoseconds = static_cast<unsigned int>(t % 1000000000);
    memory = memory_form(*this);
    parse_hhmmss();
}

MLAT_timestamp::MLAT_timestamp(const std::string& m) : memory(m)
{
    // Only the first 6 bytes carry the numbers; later bytes stay in memory.
    const std::string head = m.substr(0, kStampBytes);
    std::string hex(2 * head.size(), '\0');
    xq::mem2hex_Ex2(&hex[0], head.data(), head.size(), true, nullptr, static_cast<unsigned long>(-1));
    std::string bits(4 * hex.size(), '\0');
    xq::hex2bin_Ex(&bits[0], hex.data(), hex.size(), true);
    // Fewer than 3 bytes hold no complete seconds field: std::out_of_range.
    const std::string rest = bits.substr(kSecondsBits);
    day_seconds = static_cast<unsigned int>(bits_value(bits.substr(0, kSecondsBits)));
    nanoseconds = static_cast<unsigned int>(bits_value(rest.substr(0, kNanosBits)));
    parse_hhmmss();
}

std::string MLAT_timestamp::to_bin_string() const
{
    std::string bits;
    bits.reserve(kSecondsBits + kNanosBits);
    for (int b = kSecondsBits - 1; b >= 0; --b)
        bits.push_back(((day_seconds >> b) & 1u) ? '1' : '0');
    for (int b = kNanosBits - 1; b >= 0; --b)
        bits.push_back(((nanoseconds >> b) & 1u) ? '1' : '0');
    return bits;
}

std::string MLAT_timestamp::to_memory() const
{
    return memory;
}

void MLAT_timestamp::parse_hhmmss()
{
    hh = (day_seconds / 3600) % 24;
    mm = (day_seconds / 60) % 60;
    ss = day_seconds % 60;
}

// ---- Escape framing ---------------------------------------------------------

std::string packet_to_escape_format(std::string packet)
{
    std::string out(1, kMarker);
    if (packet.size() < 2)
        return out;
    out.reserve(packet.size() + 8);
    for (size_t i = 1; i < packet.size(); ++i) {
        out.push_back(packet[i]);
        if (packet[i] == kMarker)
            out.push_back(kMarker);
    }
    return out;
}

void Binary_Format_handle_buffer(std::string& pending, const std::string& data,
                                 const std::function<void(std::string&)>& on_packet)
{
    bool open = load_pending(pending);
    const size_t n = data.size();
    size_t i = 0;

    // Hand over the packet in `pending`; on failure leave it stored for the
    // next call. open_on_failure: the marker that made it due is still open.
    auto deliver = [&](bool open_on_failure) {
        if (pending.empty())
            return;
        try {
            if (!on_packet)
                throw std::bad_function_call();
            on_packet(pending);
        } catch (...) {
            store_pending(pending, open_on_failure);
            throw;
        }
        pending.clear();
    };

    if (open) {
        if (n == 0) {
            store_pending(pending, true);
            return;
        }
        if (data[0] == kMarker) {
            // The open marker and this byte are one escaped data byte.
            pending.push_back(kMarker);
            i = 1;
        } else {
            // The open marker started a packet.
            deliver(true);
            pending.assign(1, kMarker);
        }
        open = false;
    }

    while (i < n) {
        const char c = data[i];
        if (c != kMarker) {
            pending.push_back(c);
            ++i;
        } else if (i + 1 == n) {
            // Start or first half of 0x1A 0x1A: the next chunk tells.
            store_pending(pending, true);
            return;
        } else if (data[i + 1] == kMarker) {
            pending.push_back(kMarker);
            i += 2;
        } else {
            deliver(false);
            pending.assign(1, kMarker);
            ++i;
        }
    }
    store_pending(pending, false);
}

std::string mode_s_msg_packet_to_server_packet(unsigned int number, std::string packet)
{
    const std::string be = xq::platform_2_big_endian(&number, static_cast<int>(sizeof number));
    packet.insert(1, be);  // std::out_of_range for an empty packet
    return packet;
}
