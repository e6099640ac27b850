// libFuzzer target over vardo-mlat's input path: a receiver's binary feed
// (escape-framed packets, chunks that end anywhere) through the feed
// parser into the multilateration engine with three receivers, the same
// bytes arriving from each with small time shifts, then the outputs.
//
// The first input byte sets the chunk size; the rest is the feed.
// Invariants: no crash; the parser never delivers more messages than the
// feed has bytes, every message has 7 or 14 bytes and a time within the
// day; the engine's published results have finite positions.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine.h"
#include "feed_parser.h"
#include "outputs.h"

namespace {

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "mlat feed invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    using namespace vardo::mlat;
    const size_t chunk = 1 + (data[0] & 0x3F);
    Engine engine([](const Result& r) {
        require(r.track != nullptr && std::isfinite(r.where.lat_deg) && std::isfinite(r.where.lon_deg),
                "finite result");
        (void)result_packets(r);
    });
    for (int i = 0; i < 3; ++i)
        engine.add_receiver("rx");
    int64_t newest = 0;
    uint64_t delivered = 0;
    int next_position = 0;
    FeedParser parser(
        [&](const FeedMessage& m) {
            require(m.len == 7 || m.len == 14, "message length");
            require(m.time_ns >= 0 && m.time_ns < 86400LL * 1000000000LL, "time of day");
            ++delivered;
            for (int r = 0; r < 3; ++r) {
                FeedMessage c = m;
                c.time_ns += r * 100000;
                engine.on_message(r, c);
            }
            newest = std::max(newest, m.time_ns);
            engine.advance(newest);
        },
        [&](const FeedPosition& g) {
            Geodetic where;
            where.lat_deg = g.lat;
            where.lon_deg = g.lon;
            where.height_m = g.alt_m;
            engine.set_position(next_position++ % 3, where);
        });
    for (size_t i = 1; i < size; i += chunk)
        parser.feed(reinterpret_cast<const char*>(data) + i, std::min(chunk, size - i));
    require(delivered <= size, "more messages than bytes");
    engine.advance(newest + 10000000000LL);
    engine.expire(newest * 1e-9 + 1000.0);
    (void)mlat_aircraft_json(engine, 1e9, 1e9);
    return 0;
}
