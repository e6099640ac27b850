// Tests of the Mode S output formats: MLAT time stamp, escape framing, the
// hex text records of the output stream and the stream de-framer.
#include "Bit.h"
#include "DataOutputFormats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string bytes(std::initializer_list<unsigned> v)
{
    std::string s;
    for (unsigned b : v)
        s.push_back(static_cast<char>(b));
    return s;
}

std::string hex_text(const std::string& mem, const char* sep)
{
    const size_t s = sep ? std::strlen(sep) : 0;
    std::string out(mem.empty() ? 0 : 2 * mem.size() + s * (mem.size() - 1), '\0');
    xq::mem2hex_Ex2(&out[0], mem.data(), mem.size(), true, sep, static_cast<unsigned long>(-1));
    return out;
}

// ---- MLAT_timestamp -----------------------------------------------------------

TEST(MlatTimestamp, FromNumbers)
{
    const struct {
        unsigned ds, ns;      // constructor arguments
        uint64_t hh, mm, ss;  // derived time of day
        std::string mem;      // 6-byte memory form
    } cases[] = {
        {3661, 5, 1, 1, 1, bytes({0x03, 0x93, 0x40, 0x00, 0x00, 0x05})},
        {86399, 999999999, 23, 59, 59, bytes({0x54, 0x5F, 0xFB, 0x9A, 0xC9, 0xFF})},
        {300000, 0, 11, 20, 0, bytes({0x24, 0xF8, 0x00, 0x00, 0x00, 0x00})},  // 300000 mod 2^18 = 37856
        {0, 0, 0, 0, 0, std::string(6, '\0')},
        // Bits above 18 (seconds) and 30 (nanoseconds) are cut from the
        // memory form; hh/mm/ss still use the whole day_seconds.
        {(1u << 18) + 3661, (1u << 30) + 5, 73 % 24, 4430 % 60, 5,
         bytes({0x03, 0x93, 0x40, 0x00, 0x00, 0x05})},
    };
    for (const auto& c : cases) {
        const MLAT_timestamp ts(c.ds, c.ns);
        EXPECT_EQ(ts.day_seconds, c.ds);
        EXPECT_EQ(ts.nanoseconds, c.ns);
        EXPECT_EQ(ts.hh, c.hh) << c.ds;
        EXPECT_EQ(ts.mm, c.mm) << c.ds;
        EXPECT_EQ(ts.ss, c.ss) << c.ds;
        EXPECT_EQ(ts.to_memory(), c.mem) << c.ds;
        EXPECT_EQ(ts.memory, c.mem);
        // The bit form is the memory form bit by bit, most significant first.
        const std::string bits = ts.to_bin_string();
        ASSERT_EQ(bits.size(), 48u);
        EXPECT_EQ(xq::bin2mem(bits), c.mem);
    }
    EXPECT_EQ(MLAT_timestamp(3661, 5).to_bin_string(), "000000111001001101000000000000000000000000000101");
}

TEST(MlatTimestamp, FromMemory)
{
    const struct {
        std::string mem;  // memory form given
        unsigned ds, ns;  // numbers taken from it
    } cases[] = {
        {bytes({0x03, 0x93, 0x40, 0x00, 0x00, 0x05}), 3661, 5},
        {bytes({0x54, 0x5F, 0xFB, 0x9A, 0xC9, 0xFF}), 86399, 999999999},
        {bytes({0x03, 0x93, 0x40, 0x00, 0x00, 0x05, 0xAA, 0xBB}), 3661, 5},  // later bytes ignored
        {bytes({0x03, 0x93, 0x7F}), 3661, 63},             // 6 bits left: a short number, not shifted
        {bytes({0x03, 0x93, 0x40, 0x00, 0x05}), 3661, 5},  // 22 bits left
        {std::string(6, '\xFF'), (1u << 18) - 1, (1u << 30) - 1},
    };
    for (const auto& c : cases) {
        const MLAT_timestamp ts(c.mem);
        EXPECT_EQ(ts.day_seconds, c.ds);
        EXPECT_EQ(ts.nanoseconds, c.ns);
        EXPECT_EQ(ts.to_memory(), c.mem);  // all of it, extra bytes included
        EXPECT_EQ(ts.hh, (c.ds / 3600) % 24);
        EXPECT_EQ(ts.mm, (c.ds / 60) % 60);
        EXPECT_EQ(ts.ss, c.ds % 60);
    }
    for (const std::string& m : {std::string(), bytes({0x03}), bytes({0x03, 0x93})})
        EXPECT_THROW(MLAT_timestamp{m}, std::out_of_range) << m.size() << " bytes";
}

TEST(MlatTimestamp, MemoryRoundTrip)
{
    std::mt19937 rng(20261222);
    for (int i = 0; i < 1000; ++i) {
        const unsigned ds = rng() % 86400, ns = rng() % 1000000000;
        const MLAT_timestamp back(MLAT_timestamp(ds, ns).to_memory());
        EXPECT_EQ(back.day_seconds, ds);
        EXPECT_EQ(back.nanoseconds, ns);
    }
}

TEST(MlatTimestamp, FromClock)
{
    using namespace std::chrono;
    const int64_t ns_per_day = 86400LL * 1000000000LL;
    auto now_ns_of_day = [&] {
        return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() % ns_per_day;
    };
    const int64_t before = now_ns_of_day();
    const MLAT_timestamp ts;
    const int64_t after = now_ns_of_day();

    EXPECT_LT(ts.day_seconds, 86400u);
    EXPECT_LT(ts.nanoseconds, 1000000000u);
    const int64_t got = ts.day_seconds * 1000000000LL + ts.nanoseconds;
    if (before <= after) {  // no midnight between the readings
        EXPECT_GE(got, before);
        EXPECT_LE(got, after);
    }
    EXPECT_EQ(ts.hh, ts.day_seconds / 3600 % 24);
    EXPECT_EQ(ts.mm, ts.day_seconds / 60 % 60);
    EXPECT_EQ(ts.ss, ts.day_seconds % 60);
    EXPECT_EQ(ts.memory, MLAT_timestamp(ts.day_seconds, ts.nanoseconds).memory);
}

// ---- Packets and escape framing -----------------------------------------------

TEST(EscapeFormat, Table)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", bytes({0x1A})},
        {bytes({0x05}), bytes({0x1A})},
        {bytes({0x1A, 0x33, 0x1A, 0x05}), bytes({0x1A, 0x33, 0x1A, 0x1A, 0x05})},
        {bytes({0x00, 0x1A}), bytes({0x1A, 0x1A, 0x1A})},  // byte 0 replaced, byte 1 doubled
        {bytes({0x99, 0x31, 0x02}), bytes({0x1A, 0x31, 0x02})},
        {bytes({0x1A, 0x31, 0x1A, 0x1A}), bytes({0x1A, 0x31, 0x1A, 0x1A, 0x1A, 0x1A})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(packet_to_escape_format(c.in), c.out);
}

TEST(ServerPacket, InsertsBigEndianNumber)
{
    const struct {
        unsigned number;
        std::string in, out;
    } cases[] = {
        {1, bytes({0x1A, 0x31}), bytes({0x1A, 0x00, 0x00, 0x00, 0x01, 0x31})},
        {0x01020304, bytes({0x1A}), bytes({0x1A, 0x01, 0x02, 0x03, 0x04})},
        {0xFFFFFFFF, bytes({0x1A, 0x33, 0x07}), bytes({0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0x33, 0x07})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mode_s_msg_packet_to_server_packet(c.number, c.in), c.out);
    EXPECT_THROW(mode_s_msg_packet_to_server_packet(1, ""), std::out_of_range);
}

TEST(OutputRecords, ModeSTextForm)
{
    // Type '3' (112-bit message), 3661 s + 5 ns, signal level 0x1A.
    std::string packet = bytes({0x1A, '3'});
    packet += MLAT_timestamp(3661, 5).to_memory();
    packet += '\x1A';
    packet += bytes({0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98});
    ASSERT_EQ(packet.size(), 2u + 6 + 1 + 14);
    const std::string text = hex_text(packet_to_escape_format(packet), " ");
    EXPECT_EQ(text, "1A 33 03 93 40 00 00 05 1A 1A 8D 48 40 D6 20 2C C3 71 C3 2C E0 57 60 98");
    EXPECT_EQ(text.size(), 71u);
}

TEST(OutputRecords, GpsTextForm)
{
    // 39.9 deg N, 116.4 deg E, 50 m: degrees / 360 * 2^32 truncated.
    int32_t lat = static_cast<int32_t>(39.9 / 360.0 * 4294967296.0);
    int32_t lon = static_cast<int32_t>(116.4 / 360.0 * 4294967296.0);
    int16_t alt = 50;
    std::string packet = bytes({0x1A, 0x48, 0x01, 0x18});
    packet += std::string(12, '\0');
    packet += xq::platform_2_big_endian(&lat, 4);
    packet += xq::platform_2_big_endian(&lon, 4);
    packet += xq::platform_2_big_endian(&alt, 2);
    packet += std::string(2, '\0');
    ASSERT_EQ(packet.size(), 28u);
    EXPECT_EQ(hex_text(packet_to_escape_format(packet), nullptr),
              "1A4801180000000000000000000000001C5F92C552C5F92C00320000");
}

// ---- Binary_Format_handle_buffer ------------------------------------------------

struct Fed {
    std::vector<std::string> packets;  // delivered, in order
    std::string pending;               // state after the last chunk
};

// Feeds `stream` cut at the given positions (increasing).
Fed feed(const std::string& stream, const std::vector<size_t>& cuts)
{
    Fed f;
    // The callback moves the packet out: the de-framer must not rely on it.
    auto sink = [&f](std::string& p) { f.packets.push_back(std::move(p)); };
    size_t from = 0;
    for (size_t cut : cuts) {
        Binary_Format_handle_buffer(f.pending, stream.substr(from, cut - from), sink);
        from = cut;
    }
    Binary_Format_handle_buffer(f.pending, stream.substr(from), sink);
    return f;
}

const std::string kSpecStream = bytes({0x1A, 0x32, 0x01, 0x1A, 0x1A, 0x02, 0x1A, 0x31});

TEST(HandleBuffer, WholeStream)
{
    const Fed f = feed(kSpecStream, {});
    ASSERT_EQ(f.packets.size(), 1u);
    EXPECT_EQ(f.packets[0], bytes({0x1A, 0x32, 0x01, 0x1A, 0x02}));
    EXPECT_EQ(f.pending, bytes({0x1A, 0x31}));  // the last packet waits for the next start
}

TEST(HandleBuffer, AnySplitGivesTheSameResult)
{
    // Two and three chunks cut anywhere, the escape pair 1A 1A included.
    const Fed whole = feed(kSpecStream, {});
    for (size_t i = 0; i <= kSpecStream.size(); ++i)
        for (size_t j = i; j <= kSpecStream.size(); ++j) {
            const Fed f = feed(kSpecStream, {i, j});
            EXPECT_EQ(f.packets, whole.packets) << "cuts " << i << "," << j;
            EXPECT_EQ(f.pending, whole.pending) << "cuts " << i << "," << j;
        }
}

TEST(HandleBuffer, RandomStreamAtEverySplitAndByteByByte)
{
    // Packets rich in 0x1A (a quarter of the bytes), escaped back to back.
    std::mt19937 rng(1090);
    std::vector<std::string> sent;
    std::string stream;
    for (int k = 0; k < 40; ++k) {
        std::string p = bytes({0x1A, static_cast<unsigned>('1' + rng() % 3)});
        const size_t body = rng() % 24;
        for (size_t b = 0; b < body; ++b)
            p.push_back(rng() % 4 == 0 ? '\x1A' : static_cast<char>(rng()));
        sent.push_back(p);
        stream += packet_to_escape_format(p);
    }
    const std::vector<std::string> complete(sent.begin(), sent.end() - 1);
    const std::string flush = bytes({0x1A, 0x00});

    auto check = [&](const std::vector<size_t>& cuts, const std::string& what) {
        Fed f = feed(stream, cuts);
        EXPECT_EQ(f.packets, complete) << what;
        // Feeding 1A 00 hands over the last packet.
        Binary_Format_handle_buffer(f.pending, flush, [&f](std::string& p) { f.packets.push_back(p); });
        ASSERT_EQ(f.packets.size(), sent.size()) << what;
        EXPECT_EQ(f.packets.back(), sent.back()) << what;
        EXPECT_EQ(f.pending, flush) << what;
    };
    check({}, "whole");
    for (size_t i = 0; i <= stream.size(); ++i)
        check({i}, "cut at " + std::to_string(i));
    std::vector<size_t> every;
    for (size_t i = 1; i < stream.size(); ++i)
        every.push_back(i);
    check(every, "byte by byte");
}

TEST(HandleBuffer, PendingForm)
{
    // Between calls a trailing run of 0x1A is kept escaped; an odd run ends
    // in a marker the next chunk decides.
    const struct {
        std::string stream;   // fed as one chunk from empty pending
        size_t delivered;     // packets handed over
        std::string pending;  // state afterwards
    } cases[] = {
        {bytes({0x1A, 0x32, 0x1A, 0x1A}), 0, bytes({0x1A, 0x32, 0x1A, 0x1A})},  // data 1A at the end
        {bytes({0x1A, 0x32, 0x1A}), 0, bytes({0x1A, 0x32, 0x1A})},              // open marker
        {bytes({0x1A, 0x32, 0x1A, 0x1A, 0x1A}), 0, bytes({0x1A, 0x32, 0x1A, 0x1A, 0x1A})},
        {bytes({0x1A}), 0, bytes({0x1A})},
        {bytes({0x1A, 0x1A}), 0, bytes({0x1A, 0x1A})},  // one data byte 0x1A
        {bytes({0x1A, 0x31, 0x05}), 0, bytes({0x1A, 0x31, 0x05})},
        {bytes({0x05, 0x06, 0x1A, 0x31, 0x02, 0x1A, 0x32}), 2, bytes({0x1A, 0x32})},  // leading fragment
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        const Fed f = feed(c.stream, {});
        EXPECT_EQ(f.packets.size(), c.delivered);
        EXPECT_EQ(f.pending, c.pending);
        // An empty chunk changes nothing.
        Fed g = f;
        Binary_Format_handle_buffer(g.pending, "", [](std::string&) { FAIL() << "nothing is due"; });
        EXPECT_EQ(g.pending, f.pending);
    }
    const Fed frag = feed(bytes({0x05, 0x06, 0x1A, 0x31, 0x02, 0x1A, 0x32}), {});
    EXPECT_EQ(frag.packets[0], bytes({0x05, 0x06}));
    EXPECT_EQ(frag.packets[1], bytes({0x1A, 0x31, 0x02}));
}

TEST(HandleBuffer, OpenMarkerResolvedByNextChunk)
{
    // 1A at the end of a chunk: a start if the next byte is not 1A ...
    Fed f = feed(bytes({0x1A, 0x31, 0x05, 0x1A}), {});
    EXPECT_TRUE(f.packets.empty());
    Binary_Format_handle_buffer(f.pending, bytes({0x32}), [&f](std::string& p) { f.packets.push_back(p); });
    ASSERT_EQ(f.packets.size(), 1u);
    EXPECT_EQ(f.packets[0], bytes({0x1A, 0x31, 0x05}));
    EXPECT_EQ(f.pending, bytes({0x1A, 0x32}));
    // ... and one data byte if it is.
    Fed g = feed(bytes({0x1A, 0x31, 0x05, 0x1A}), {});
    Binary_Format_handle_buffer(g.pending, bytes({0x1A, 0x07}),
                                [&g](std::string& p) { g.packets.push_back(p); });
    EXPECT_TRUE(g.packets.empty());
    EXPECT_EQ(g.pending, bytes({0x1A, 0x31, 0x05, 0x1A, 0x07}));
}

TEST(HandleBuffer, EmptyCallbackThrowsAndKeepsThePacket)
{
    const std::function<void(std::string&)> none;
    std::vector<std::string> got;
    auto sink = [&got](std::string& p) { got.push_back(p); };

    // Due inside a chunk: the packet stays pending, and the bytes from the
    // start that made it due resume the stream.
    std::string pending;
    EXPECT_THROW(Binary_Format_handle_buffer(pending, bytes({0x1A, 0x31, 0x02, 0x1A, 0x32, 0x03}), none),
                 std::bad_function_call);
    EXPECT_EQ(pending, bytes({0x1A, 0x31, 0x02}));
    Binary_Format_handle_buffer(pending, bytes({0x1A, 0x32, 0x03}), sink);
    EXPECT_EQ(got, std::vector<std::string>{bytes({0x1A, 0x31, 0x02})});
    EXPECT_EQ(pending, bytes({0x1A, 0x32, 0x03}));

    // Due from a marker left open by the previous chunk: the state is kept
    // whole, so the same chunk can be fed again.
    got.clear();
    pending.clear();
    Binary_Format_handle_buffer(pending, bytes({0x1A, 0x31, 0x1A, 0x1A, 0x1A}), sink);
    EXPECT_THROW(Binary_Format_handle_buffer(pending, bytes({0x32}), none), std::bad_function_call);
    Binary_Format_handle_buffer(pending, bytes({0x32}), sink);
    EXPECT_EQ(got, std::vector<std::string>{bytes({0x1A, 0x31, 0x1A})});
    EXPECT_EQ(pending, bytes({0x1A, 0x32}));

    // Nothing due: an empty callback is never touched.
    pending.clear();
    EXPECT_NO_THROW(Binary_Format_handle_buffer(pending, bytes({0x1A, 0x31, 0x1A, 0x1A}), none));
}

}  // namespace
