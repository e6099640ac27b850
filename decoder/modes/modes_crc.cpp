#include "modes_crc.h"

#include <algorithm>
#include <array>
#include <vector>

namespace vardo {
namespace modes {
namespace {

// Byte-at-a-time table of the generator: entry b is the remainder of
// b * x^24 modulo G(x), the 24 low bits of the 25-bit generator doing the
// feedback.
struct ByteTable {
    std::array<uint32_t, 256> t{};
    ByteTable()
    {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t r = b << 16;
            for (int i = 0; i < 8; ++i) {
                r <<= 1;
                if (r & 0x1000000u)
                    r ^= kCrcGenerator;
            }
            t[b] = r & 0xFFFFFFu;
        }
    }
};

const ByteTable& byte_table()
{
    static const ByteTable table;
    return table;
}

// Sorted syndrome tables for the two message lengths. An entry packs the
// syndrome (24 bits) with the error pattern; ambiguous syndromes (two
// patterns, the second of two bits) are marked and never repaired.
struct Entry {
    uint32_t syndrome;
    int16_t bit0, bit1;  // bit1 < 0: single error
    bool ambiguous;
    bool operator<(const Entry& o) const { return syndrome < o.syndrome; }
};

struct ErrorTables {
    std::array<uint32_t, 112> bit56{};   // single-bit syndromes, 56-bit message
    std::array<uint32_t, 112> bit112{};  // and 112-bit message
    std::vector<Entry> two112;           // 1- and 2-bit patterns, bits 5..111
    ErrorTables()
    {
        for (int nbits : {56, 112}) {
            auto& v = nbits == 56 ? bit56 : bit112;
            uint8_t msg[14];
            for (int b = 0; b < nbits; ++b) {
                std::fill(msg, msg + 14, 0);
                msg[b >> 3] = static_cast<uint8_t>(0x80u >> (b & 7));
                v[b] = crc_syndrome(msg, nbits);
            }
        }
        for (int a = 5; a < 112; ++a) {
            two112.push_back({bit112[a], static_cast<int16_t>(a), -1, false});
            for (int b = a + 1; b < 112; ++b)
                two112.push_back(
                    {bit112[a] ^ bit112[b], static_cast<int16_t>(a), static_cast<int16_t>(b), false});
        }
        std::sort(two112.begin(), two112.end());
        for (size_t i = 0; i + 1 < two112.size(); ++i)
            if (two112[i].syndrome == two112[i + 1].syndrome)
                two112[i].ambiguous = two112[i + 1].ambiguous = true;
    }
};

// Built when the library that holds it loads, not on first use: a
// function-local static would be registered for destruction after the
// users of the library were constructed, so at process exit it would go
// before them while a decoder thread they still run looks errors up. A
// load-time object goes after everything loaded later, and with the library
// when it is unloaded (no leak per dlopen/dlclose cycle).
const ErrorTables g_error_tables;

const ErrorTables& error_tables()
{
    return g_error_tables;
}

}  // namespace

uint32_t crc_parity(const uint8_t* msg, int nbits)
{
    const auto& t = byte_table().t;
    const int nbytes = nbits / 8 - 3;
    uint32_t r = 0;
    for (int i = 0; i < nbytes; ++i)
        r = ((r << 8) ^ t[((r >> 16) ^ msg[i]) & 0xFF]) & 0xFFFFFFu;
    return r;
}

uint32_t crc_syndrome(const uint8_t* msg, int nbits)
{
    const int n = nbits / 8;
    const uint32_t sent = (uint32_t(msg[n - 3]) << 16) | (uint32_t(msg[n - 2]) << 8) | msg[n - 1];
    return crc_parity(msg, nbits) ^ sent;
}

void crc_set_parity(uint8_t* msg, int nbits, uint32_t overlay)
{
    const int n = nbits / 8;
    const uint32_t p = crc_parity(msg, nbits) ^ (overlay & 0xFFFFFFu);
    msg[n - 3] = static_cast<uint8_t>(p >> 16);
    msg[n - 2] = static_cast<uint8_t>(p >> 8);
    msg[n - 1] = static_cast<uint8_t>(p);
}

uint32_t crc_bit_syndrome(int nbits, int bit)
{
    const auto& t = error_tables();
    if (bit < 0 || bit >= nbits)
        return 0;
    return nbits == 56 ? t.bit56[bit] : t.bit112[bit];
}

ErrorPattern crc_find_error(uint32_t syndrome, int nbits, int max_errors, int first_bit)
{
    ErrorPattern e;
    if (syndrome == 0 || max_errors < 1 || (nbits != 56 && nbits != 112))
        return e;
    const auto& t = error_tables();
    if (nbits == 56 || max_errors == 1) {
        // Single errors: 56 or 112 distinct syndromes, one linear scan. The code
        // has distance >= 3 at both lengths, so a match is unique.
        const auto& v = nbits == 56 ? t.bit56 : t.bit112;
        for (int b = std::max(first_bit, 0); b < nbits; ++b)
            if (v[b] == syndrome) {
                e.nbits = 1;
                e.bit[0] = b;
                return e;
            }
        return e;
    }
    Entry key{syndrome, 0, 0, false};
    auto it = std::lower_bound(t.two112.begin(), t.two112.end(), key);
    if (it == t.two112.end() || it->syndrome != syndrome || it->ambiguous)
        return e;
    if (it->bit0 < first_bit)
        return e;
    e.nbits = it->bit1 < 0 ? 1 : 2;
    e.bit[0] = it->bit0;
    e.bit[1] = it->bit1 < 0 ? 0 : it->bit1;
    return e;
}

}  // namespace modes
}  // namespace vardo
