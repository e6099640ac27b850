// libFuzzer target over the Mode S decoder's input, SpecDecdInput, as the
// closed decoder library's interface defines it: payloads of random IQ,
// random lengths and random times, with Mode S messages laid into them.
//
// Each input is a run of commands of 8 bytes:
//   byte 0     kind: low 2 bits pick the payload length (2048, or one of
//              0, 2047, 4096, which must be refused), bit 2 a null data
//              pointer, bit 3 a time jump instead of the follow-on time
//   byte 1     noise amplitude (as a right shift of full-scale noise)
//   byte 2     where a message starts in the payload (x 8 samples), 255: none
//   byte 3     message amplitude; bit 0 chooses DF17 or DF11
//   bytes 4-7  bits to flip in the message (two 7-bit positions, or none),
//              and the low bits of the aircraft address
// A DF17 is 120 us = 1440 samples at 12 MS/s, so a message laid near the
// end of a 512-sample payload straddles into the next one or two.
//
// Invariants: results are 0 or 1 for a 2048-byte payload on a live handle
// and negative otherwise; every record delivered is well formed: its size
// field 342, 56 or 112 bits for its format, hex text of 14 or 28 upper-case
// digits matching the message bytes, a time inside the span of the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SpecDecd.h"
#include "modes_encode.h"

namespace {

constexpr int kRate = 12000000;
constexpr int kSamplesPerChip = 6;  // 0.5 us at 12 MS/s
constexpr int kPayloadSamples = 512;
constexpr uint64_t kPayloadNs = 512ull * 1000000000ull / kRate;  // 42666 ns

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "decoder input invariant broken: %s\n", what);
        std::abort();
    }
}

uint64_t g_first_ns = 0, g_last_ns = 0;
int g_records = 0;

void on_record(void*, int record_len, MSpecDecdSigType type, char* record, int)
{
    require(record_len == SPECDECD_RECORD_BYTES && type == SPECDECD_SIG_MODES, "record kind");
    uint32_t size;
    std::memcpy(&size, record, 4);
    require(size == SPECDECD_RECORD_BYTES, "record size field");
    const int df = static_cast<uint8_t>(record[4]);
    const int bits = static_cast<uint8_t>(record[5]);
    require(df <= 24, "downlink format");
    require(bits == (df >= 16 ? 112 : 56), "length for the format");
    const char* hex = record + SPECDECD_OFF_HEX;
    const size_t digits = strnlen(hex, 32);
    require(digits == static_cast<size_t>(bits / 4), "hex digits for the length");
    for (size_t i = 0; i < digits; ++i) {
        const char c = hex[i];
        require((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "hex digit");
        const uint8_t b = static_cast<uint8_t>(record[24 + i / 2]);
        const int nib = (i & 1) ? (b & 15) : (b >> 4);
        require(c == "0123456789ABCDEF"[nib], "hex text matches the message bytes");
    }
    uint64_t t;
    std::memcpy(&t, record + SPECDECD_OFF_TIME, 8);
    require(t + 1000000 >= g_first_ns && t <= g_last_ns + 1000000, "message time outside the input's span");
    ++g_records;
}

// Pulse-position modulation of one message into a sample stream at `at`.
void lay_message(std::vector<int16_t>& iq, size_t at, const uint8_t* msg, int nbits, int16_t amp)
{
    auto pulse = [&](int chip) {
        for (int k = 0; k < kSamplesPerChip; ++k) {
            const size_t s = at + static_cast<size_t>(chip * kSamplesPerChip + k);
            if (s < iq.size() / 2)
                iq[2 * s] = static_cast<int16_t>(iq[2 * s] / 4 + amp);  // I; Q keeps the noise
        }
    };
    for (int chip : {0, 2, 7, 9})  // preamble pulses at 0, 1, 3.5 and 4.5 us
        pulse(chip);
    for (int i = 0; i < nbits; ++i) {
        const bool one = (msg[i / 8] >> (7 - i % 8)) & 1;
        pulse(16 + 2 * i + (one ? 0 : 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t n = size / 8;
    if (n == 0)
        return 0;
    // The span the payload times can cover, fixed before the decoder thread
    // starts reading it.
    const uint64_t t0 = 1700000000ull * 1000000000ull;
    g_first_ns = t0;
    g_last_ns = t0 + n * (kPayloadNs + 65535ull * 997ull);
    g_records = 0;
    void* h = nullptr;
    require(SpecDecdInit(&h, 0, 2, 6, kRate, on_record, 1.0f, nullptr) == 0, "init");

    // Stream: every command's payload, messages laid across payloads.
    std::vector<int16_t> iq(2 * kPayloadSamples * (n + 3));
    uint32_t noise = 7;
    for (size_t c = 0; c < n; ++c) {
        const uint8_t* in = data + 8 * c;
        const int shift = 4 + (in[1] & 7);
        for (size_t s = 2 * kPayloadSamples * c; s < 2 * kPayloadSamples * (c + 1); ++s) {
            noise = noise * 1664525u + 1013904223u;
            iq[s] = static_cast<int16_t>(static_cast<int16_t>(noise >> 16) >> shift);
        }
    }
    for (size_t c = 0; c < n; ++c) {
        const uint8_t* in = data + 8 * c;
        if (in[2] == 255)
            continue;
        uint8_t msg[14];
        const uint32_t icao = 0x400000u | static_cast<uint32_t>(in[7]) << 4 | (in[6] & 15u);
        int nbits = 112;
        if (in[3] & 1) {
            const uint8_t me[7] = {0x58, in[4], in[5], in[6], in[7], 0x12, 0x34};  // airborne position
            vardo::scene::build_extended_squitter(icao, false, me, msg);
        } else {
            vardo::scene::build_df11(icao, msg);
            nbits = 56;
        }
        for (uint8_t f : {in[4], in[5]})
            if (f & 0x80)
                msg[(f & 0x7F) % nbits / 8] ^= static_cast<uint8_t>(0x80 >> ((f & 0x7F) % 8));
        lay_message(iq, kPayloadSamples * c + 8u * (in[2] % 64), msg, nbits,
                    static_cast<int16_t>(2000 + 120 * (in[3] >> 1)));
    }

    uint64_t t = t0;
    for (size_t c = 0; c < n; ++c) {
        const uint8_t* in = data + 8 * c;
        static const int kLens[4] = {2048, 0, 2047, 4096};
        const int len = kLens[in[0] & 3];
        const bool null_data = in[0] & 4;
        if (in[0] & 8)
            t += static_cast<uint64_t>(in[4] | in[5] << 8) * 997;  // a gap: the stream restarts
        std::vector<uint8_t> buf(static_cast<size_t>(std::max(len, 2048)));
        std::memcpy(buf.data(), &iq[2 * kPayloadSamples * c], 2048);
        const int r = SpecDecdInput(h, null_data ? nullptr : buf.data(), len, t);
        if (len == 2048 && !null_data)
            require(r == 0 || r == 1, "a good payload is queued or refused as overflow");
        else
            require(r < 0, "a bad payload is refused");
        t += kPayloadNs;
    }
    require(SpecDecdInput(nullptr, iq.data(), 2048, t) < 0, "null handle");
    require(SpecDecdFree(&h) == 0 && h == nullptr, "free");
    require(SpecDecdFree(&h) < 0, "second free");
    require(SpecDecdInput(h, iq.data(), 2048, t) < 0, "freed handle");
    return 0;
}
