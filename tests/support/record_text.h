// The ADS-B service's record text taken apart again, for hosts under test
// that load vardo.so with dlopen and so cannot call its de-framer: hex
// bytes (blanks between them in Mode S records, none in GPS records), a
// packet starting at every 0x1A that is not doubled, a doubled 0x1A inside
// a packet being one data byte.
#ifndef VARDO_TESTS_SUPPORT_RECORD_TEXT_H
#define VARDO_TESTS_SUPPORT_RECORD_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vardo::test {

struct ModeSRecord {
    uint64_t time_of_day_ns = 0;  // from the 48-bit MLAT stamp: seconds << 30 | ns
    int level = 0;
    std::vector<uint8_t> msg;  // 2, 7 or 14 message bytes
};

struct RecordText {
    std::vector<ModeSRecord> modes;
    size_t gps = 0;      // GPS position records
    size_t unknown = 0;  // bytes or packets that are neither
};

inline RecordText parse_record_text(const std::string& text)
{
    std::vector<uint8_t> b;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0)
            hi = v;
        else
            b.push_back(static_cast<uint8_t>(hi << 4 | v)), hi = -1;
    }
    RecordText r;
    size_t i = 0;
    while (i < b.size()) {
        if (b[i] != 0x1A) {
            ++r.unknown, ++i;
            continue;
        }
        const uint8_t type = i + 1 < b.size() ? b[i + 1] : 0;
        std::vector<uint8_t> body;
        size_t j = i + 2;
        while (j < b.size()) {
            if (b[j] == 0x1A) {
                if (j + 1 < b.size() && b[j + 1] == 0x1A) {
                    body.push_back(0x1A), j += 2;
                    continue;
                }
                break;
            }
            body.push_back(b[j++]);
        }
        i = j;
        if (type >= 0x31 && type <= 0x33) {
            const size_t n = type == 0x33 ? 14 : type == 0x32 ? 7 : 2;
            if (body.size() != 7 + n) {
                ++r.unknown;
                continue;
            }
            uint64_t v = 0;
            for (int k = 0; k < 6; ++k)
                v = v << 8 | body[k];
            ModeSRecord m;
            m.time_of_day_ns = (v >> 30) * 1000000000ULL + (v & ((1u << 30) - 1));
            m.level = body[6];
            m.msg.assign(body.begin() + 7, body.end());
            r.modes.push_back(std::move(m));
        } else if (type == 0x48) {
            ++r.gps;
        } else {
            ++r.unknown;
        }
    }
    return r;
}

}  // namespace vardo::test

#endif
