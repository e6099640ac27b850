// Controlled overlaps for measuring a Mode S receiver on busy skies: pairs
// of replies from two different aircraft, the second starting dt after the
// first while the first is still on the air, each with its own carrier
// phase and offset, at a set power difference.
//
// In real traffic about one DF17 in eight overlaps another reply; which of
// the two is stronger, by how much and how far apart they start decides
// what a receiver can recover. The generator lays such pairs out one after
// another in clean noise so that each pair is judged on its own.
//
// Pure computation: the same spec and seed give the same pairs.
#ifndef VARDO_SIM_OVERLAP_PAIRS_H
#define VARDO_SIM_OVERLAP_PAIRS_H

#include <cstdint>
#include <vector>

#include "scene.h"

namespace vardo {
namespace scene {

struct OverlapSpec {
    int df_first = 17;             // 17, 18 or 11: format of the earlier reply
    int df_second = 17;            // and of the later one
    double dp_db = 0.0;            // power of the later reply over the earlier, dB
    double strong_snr_db = 20.0;   // SNR of the stronger of the two (both when dp 0)
    double noise_dbfs = -45.0;     // the scene's noise level (Config::noise_dbfs)
    double dt_min_us = 0.0;        // start of the later reply after the earlier,
    double dt_max_us = 120.0;      // uniform in [min, max), capped below the end of
                                   // the earlier reply (8 + 56 or 112 us)
    double carrier_max_hz = 50e3;  // each reply's carrier offset, uniform +-
    double rise_us = 0.08;
    double first_s = 1e-3;    // leading edge of the first pair, s after sample 0
    double spacing_s = 4e-4;  // from one pair to the next (> 240 us: no pair
                              // touches the next)
    uint64_t seed = 1;
};

struct OverlapPair {
    Transmission earlier, later;
    double dt_us = 0.0;
};

// count pairs of distinct random addresses; DF17/18 carry random ME bytes,
// DF11 is an all-call reply with interrogator code 0. Parity set.
std::vector<OverlapPair> make_overlap_pairs(const OverlapSpec& spec, size_t count);

}  // namespace scene
}  // namespace vardo

#endif  // VARDO_SIM_OVERLAP_PAIRS_H
