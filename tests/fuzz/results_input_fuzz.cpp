// libFuzzer target over vardo-adsb's results input: an escaped byte stream
// as a multilateration server sends it (chunks that end anywhere), the
// results parser and the aircraft table's result path, then aircraft.json.
//
// The first input byte sets the chunk size; the rest is the stream.
// Invariants: no crash; results are 14 bytes; results applied never exceed
// results parsed; the table's sorted view holds every aircraft once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "aircraft_table.h"
#include "json_out.h"
#include "modes_decode.h"
#include "results_input.h"

namespace {

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "results input invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    using namespace vardo::adsb;
    const size_t chunk = 1 + (data[0] & 0x3F);
    AircraftTable table;
    double t = 1000.0;
    ResultsParser parser([&](const uint8_t* msg, int len) {
        require(len == 14, "result length");
        t += 0.1;
        (void)table.apply_result(decode_message(msg, len), t);
    });
    for (size_t i = 1; i < size; i += chunk)
        parser.feed(reinterpret_cast<const char*>(data) + i, std::min(chunk, size - i));
    require(table.counts().results <= parser.counts().results, "applied more results than parsed");
    require(table.sorted().size() == table.size(), "sorted view");
    (void)aircraft_json(table, t, 0);
    return 0;
}
