// A C++ host of vardo.so: the ADS-B records of the load-time service.
//
// Loading vardo.so starts the ADS-B service (board URI from the "board_uri"
// key of vardoconfig.json beside this program). adsb_read() takes the
// record text produced since the previous call: escape-framed packets as
// upper-case hex, Mode S records blank-separated ("1A 33 ..."), GPS position
// records compact ("1A480118..."), back to back without separators. The host
// turns the text back into bytes and cuts the packets with the library's own
// de-framer.
//
// Usage: cpp_host [SECONDS]   (default 5)
// Prints one line per record and a summary line
// "records modes=N gps=M other=K".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "Bit.h"
#include "DataOutputFormats.h"
#include "adsb_service.h"
#include "error_callback.h"
#include "vardo_version.h"

namespace {

struct Counts {
    unsigned long modes = 0, gps = 0, other = 0;
};

// Library reports go to standard error, so standard output holds the records.
// The callback stays installed until the library unloads after main.
void on_report(const char* file, const char* function, const char* message)
{
    std::fprintf(stderr, "%s %s: %s", extract_filename_in_cbk(file), function, message);
}

int32_t be32(const std::string& p, size_t at)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(p[at])) << 24 |
                                static_cast<uint32_t>(static_cast<uint8_t>(p[at + 1])) << 16 |
                                static_cast<uint32_t>(static_cast<uint8_t>(p[at + 2])) << 8 |
                                static_cast<uint32_t>(static_cast<uint8_t>(p[at + 3])));
}

// One unescaped packet, starting with 0x1A.
void print_packet(const std::string& p, Counts& n)
{
    const uint8_t type = p.size() > 1 ? static_cast<uint8_t>(p[1]) : 0;
    if (type >= '1' && type <= '3' && p.size() >= 9) {
        // 6-byte time of day (18 bits seconds, 30 bits nanoseconds), level,
        // then 2, 7 or 14 message bytes.
        MLAT_timestamp when(p.substr(2, 6));
        std::string msg(2 * (p.size() - 9), '\0');
        xq::mem2hex_Ex2(&msg[0], p.data() + 9, p.size() - 9, true, nullptr, 0);
        std::printf("modes type %c %02u:%02u:%02u.%09u level %3u %s\n", type, static_cast<unsigned>(when.hh),
                    static_cast<unsigned>(when.mm), static_cast<unsigned>(when.ss), when.nanoseconds,
                    static_cast<unsigned>(static_cast<uint8_t>(p[8])), msg.c_str());
        n.modes++;
    } else if (type == 0x48 && p.size() >= 26) {
        // Latitude and longitude: degrees / 360 * 2^32; altitude in metres.
        const double lat = be32(p, 16) * (360.0 / 4294967296.0);
        const double lon = be32(p, 20) * (360.0 / 4294967296.0);
        const int alt = static_cast<int16_t>(static_cast<uint8_t>(p[24]) << 8 | static_cast<uint8_t>(p[25]));
        std::printf("gps lat %.6f lon %.6f alt %d m\n", lat, lon, alt);
        n.gps++;
    } else {
        n.other++;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    set_error_cbk(on_report);
    std::printf("vardo %s, reading ADS-B records for %d s\n", VARDO_VERSION_STRING, seconds);

    Counts n;
    std::string pending;  // the unfinished packet between reads
    const auto on_packet = [&n](std::string& packet) { print_packet(packet, n); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string text = adsb_read();
        std::string hex;
        hex.reserve(text.size());
        for (char c : text)
            if (c != ' ')
                hex += c;
        std::string bytes(hex.size() / 2, '\0');
        try {
            xq::hex2mem_Ex(&bytes[0], hex.data(), hex.size());
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "cpp_host: bad record text: %s\n", e.what());
            return 1;
        }
        Binary_Format_handle_buffer(pending, bytes, on_packet);
    }
    // The last packet is complete once another start byte follows.
    Binary_Format_handle_buffer(pending, std::string("\x1A\x00", 2), on_packet);
    std::printf("records modes=%lu gps=%lu other=%lu\n", n.modes, n.gps, n.other);
    return 0;
}
