// vardo-modes-replay: decodes a recording of complex int16 samples (I then
// Q, little-endian, the narrowband payload format) with the decoder library
// and prints one line per message: time (ns after the first sample), signal
// level, downlink format, repaired bits, hex. A summary per downlink format
// goes to standard error.
//
//   vardo-modes-replay FILE [SAMPLE_RATE]      (default 12000000)
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "SpecDecd.h"
#include "iq_payload.h"

namespace {

struct Counts {
    unsigned df[32] = {};
    unsigned total = 0;
};

void on_record(void* user, int, MSpecDecdSigType type, char* rec, int)
{
    if (type != SPECDECD_SIG_MODES)
        return;
    Counts* c = static_cast<Counts*>(user);
    float level;
    uint64_t t;
    std::memcpy(&level, rec + SPECDECD_OFF_LEVEL, 4);
    std::memcpy(&t, rec + SPECDECD_OFF_TIME, 8);
    const int df = static_cast<unsigned char>(rec[4]);
    ++c->df[df & 31];
    ++c->total;
    std::printf("%12" PRIu64 " %6.1f DF%-2d %d %.32s\n", t, static_cast<double>(level), df,
                static_cast<int>(rec[6]), rec + SPECDECD_OFF_HEX);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: %s FILE [SAMPLE_RATE]\n", argv[0]);
        return 2;
    }
    const int rate = argc > 2 ? std::atoi(argv[2]) : 12000000;
    std::FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    Counts counts;
    void* h = nullptr;
    const int r = SpecDecdInit(&h, 0, SPECDECD_SIG_MODES, 13, rate, on_record, 1.0f, &counts);
    if (r != 0) {
        std::fprintf(stderr, "SpecDecdInit failed: %d\n", r);
        std::fclose(f);
        return 1;
    }
    unsigned char buf[VARDO_PAYLOAD_BYTES];
    uint64_t n = 0;
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (got < sizeof buf)
            std::memset(buf + got, 0, sizeof buf - got);
        const uint64_t t = n * 1000000000ull / static_cast<uint64_t>(rate);
        // A file can be read faster than real time: wait for room instead of
        // losing payloads.
        while (SpecDecdInput(h, buf, VARDO_PAYLOAD_BYTES, t) == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n += VARDO_PAYLOAD_SAMPLES;
    }
    std::fclose(f);
    SpecDecdFree(&h);
    std::fprintf(stderr, "%u messages:", counts.total);
    for (int i = 0; i < 32; ++i)
        if (counts.df[i])
            std::fprintf(stderr, " DF%d %u", i, counts.df[i]);
    std::fprintf(stderr, "\n");
    return 0;
}
