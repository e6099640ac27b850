// The decoder library's records gathered for a test or a bench: the hex
// digits and the time of every message, from SpecDecdRetClbkFun's record
// (layout in SpecDecd.h). The decoder calls back on its own thread.
#pragma once

#include "SpecDecd.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vardo::test {

// One decoded message: its hex digits and the decoder's time.
struct Decoded {
    std::string hex;
    uint64_t time_ns;
};

struct DecoderCollector {
    std::mutex mu;
    std::vector<Decoded> got;
    // The callback to give SpecDecdInit, with the collector as user value.
    static void cb(void* user, int, MSpecDecdSigType, char* r, int)
    {
        auto* c = static_cast<DecoderCollector*>(user);
        Decoded d;
        d.hex.assign(r + SPECDECD_OFF_HEX, strnlen(r + SPECDECD_OFF_HEX, 32));
        std::memcpy(&d.time_ns, r + SPECDECD_OFF_TIME, 8);
        std::lock_guard<std::mutex> lk(c->mu);
        c->got.push_back(d);
    }
};

}  // namespace vardo::test
