// libFuzzer target over vardo-adsb's message path: the service's record
// text as adsb_read hands it out (in chunks that end anywhere), the record
// reader, the Mode S message decoder, the aircraft table and the SBS and
// aircraft.json renderers.
//
// The first input byte sets the chunk size; the rest is the text. Half of
// the time the text is taken as raw bytes, half of the time each input byte
// is rendered as its two hex digits with blanks between bytes (the Mode S
// record form), so the fuzzer reaches well-formed packets with arbitrary
// message bytes.
//
// Invariants: no crash; the reader's counts only grow and never exceed the
// input's length; a decoded message reports 56 or 112 bits when its status
// is Ok; the table's sorted view holds every aircraft once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "aircraft_table.h"
#include "json_out.h"
#include "modes_decode.h"
#include "record_reader.h"
#include "sbs.h"

namespace {

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "adsb records invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::string text;
    if (data[0] & 0x80) {
        static const char kHex[] = "0123456789ABCDEF";
        for (size_t i = 1; i < size; ++i) {
            if (i > 1)
                text += ' ';
            text += kHex[data[i] >> 4];
            text += kHex[data[i] & 15];
        }
    } else {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    const size_t chunk = 1 + (data[0] & 0x3F);

    using namespace vardo::adsb;
    AircraftTable table;
    double t = 1000.0;
    uint64_t messages = 0;
    RecordReader reader(
        [&](const ModeSRecord& r, const std::string&) {
            require(r.len == 2 || r.len == 7 || r.len == 14, "Mode S record length");
            if (r.len < 7)
                return;
            const Message m = decode_message(r.msg, r.len);
            if (m.status == DecodeStatus::Ok)
                require(m.nbits == 56 || m.nbits == 112, "decoded length");
            t += 0.01 + r.time_of_day() * 1e-9;
            ++messages;
            const AircraftTable::Result res = table.apply(m, t, r.level);
            if (res.aircraft != nullptr)
                (void)sbs_line(m, *res.aircraft, res.new_position, t, t);
        },
        [&](const GpsRecord& g, const std::string&) { table.set_receiver(g.lat, g.lon); });
    uint64_t last_total = 0;
    for (size_t i = 0; i < text.size(); i += chunk) {
        reader.feed(text.data() + i, std::min(chunk, text.size() - i));
        const RecordReader::Counts& c = reader.counts();
        const uint64_t total = c.mode_s + c.gps + c.bad_chars + c.bad_packets;
        require(total >= last_total, "reader counts went down");
        last_total = total;
    }
    reader.finish();
    const RecordReader::Counts& c = reader.counts();
    require(c.mode_s + c.gps <= text.size(), "more packets than characters");
    require(table.sorted().size() == table.size(), "sorted view");
    (void)aircraft_json(table, t, messages);
    table.expire(t + 1e6, 60.0);
    require(table.size() == 0, "expire drops every silent aircraft");
    return 0;
}
