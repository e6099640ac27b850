// libFuzzer target over the output-stream de-framer and the hex parsers.
//
// The input is used twice:
//   - as an escaped byte stream for Binary_Format_handle_buffer, fed whole
//     and in chunks whose sizes come from the input's first bytes: both must
//     deliver the same packets and leave the same pending state, and
//     re-escaping every delivered packet and feeding that again must give
//     the same packets back;
//   - as hex text for xq::hex2mem_Ex (and the other text converters): only
//     std::invalid_argument may come out, nothing may be read or written
//     out of bounds, and a successful conversion must render back to the
//     input.
// The MLAT stamp is also built from the input as a memory form.
#include "Bit.h"
#include "DataOutputFormats.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "escape_hex_fuzz: %s\n", what);
        std::abort();
    }
}

struct Fed {
    std::vector<std::string> packets;
    std::string pending;
};

Fed feed_chunks(const std::string& stream, uint32_t seed, bool whole)
{
    Fed f;
    auto sink = [&f](std::string& p) { f.packets.push_back(std::move(p)); };
    if (whole) {
        Binary_Format_handle_buffer(f.pending, stream, sink);
        return f;
    }
    std::mt19937 rng(seed);
    size_t pos = 0;
    while (pos < stream.size()) {
        const size_t n = rng() % 9;  // 0..8 bytes, empty chunks included
        Binary_Format_handle_buffer(f.pending, stream.substr(pos, n), sink);
        pos += n;
    }
    return f;
}

void check_deframer(const std::string& stream)
{
    uint32_t seed = 0;
    for (size_t i = 0; i < stream.size() && i < 4; ++i)
        seed = seed << 8 | static_cast<unsigned char>(stream[i]);

    const Fed whole = feed_chunks(stream, seed, true);
    const Fed chunked = feed_chunks(stream, seed, false);
    require(whole.packets == chunked.packets, "chunked feeding delivered other packets");
    require(whole.pending == chunked.pending, "chunked feeding left another pending state");

    // Every packet that began at a start marker is 1A, a non-1A byte, ...;
    // only bytes before the first start may form another shape.
    std::vector<std::string> framed;
    for (size_t k = 0; k < whole.packets.size(); ++k) {
        const std::string& p = whole.packets[k];
        const bool shaped = p.size() >= 2 && p[0] == '\x1A' && p[1] != '\x1A';
        require(shaped || k == 0, "a packet after the first lacks its start");
        if (shaped)
            framed.push_back(p);
    }

    std::string again;
    for (const std::string& p : framed)
        again += packet_to_escape_format(p);
    again += std::string("\x1A\x00", 2);  // hands over the last packet
    const Fed back = feed_chunks(again, seed ^ 0x5A5A5A5Au, false);
    require(back.packets == framed, "re-escaped packets did not come back");
}

void check_hex(const char* text, size_t n)
{
    std::vector<unsigned char> mem(n / 2 + 1, 0);
    bool ok = true;
    try {
        xq::hex2mem_Ex(mem.data(), text, n);
    } catch (const std::invalid_argument&) {
        ok = false;
    }
    if (ok) {
        std::string back(2 * (n / 2), '\0');
        xq::mem2hex_Ex2(&back[0], mem.data(), n / 2, false, nullptr, static_cast<unsigned long>(-1));
        for (size_t i = 0; i < back.size(); ++i)
            require(back[i] == std::tolower(static_cast<unsigned char>(text[i])), "hex did not render back");
    }

    // The unchecked converters must stay within their sizes on any input.
    std::vector<char> bits(4 * n + 1), hex((n + 3) / 4 + 1), x(n + 1);
    xq::hex2bin_Ex(bits.data(), text, n, n % 2 == 0);
    xq::bin2hex_Ex(hex.data(), text, n, n % 3 == 0, n % 5 == 0);
    xq::xor_hex_Ex(x.data(), text, n / 2, text + n / 2, n - n / 2, n % 2 == 0, n % 3 == 0);
    xq::xor_bin_Ex(x.data(), text, n / 3, text + n / 3, n - n / 3, n % 2 != 0);
    try {
        (void)xq::bin2mem(std::string(text, n));
    } catch (const std::invalid_argument&) {
    }
}

void check_stamp(const std::string& m)
{
    if (m.size() < 3)
        return;
    const MLAT_timestamp ts(m);
    require(ts.to_memory() == m, "memory form not kept");
    if (m.size() >= 6)
        require(MLAT_timestamp(ts.day_seconds, ts.nanoseconds).memory == m.substr(0, 6),
                "stamp did not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char empty = 0;
    const char* text = size ? reinterpret_cast<const char*>(data) : &empty;
    const std::string s(text, size);
    check_deframer(s);
    check_hex(text, size);
    check_stamp(s);
    return 0;
}
