// DF11 all-call replies through the demodulator itself (samples in, messages
// out), each rule of their II/SI code with its case. A DF11's last 7 bits
// are its parity XOR the interrogator's code, so a wrong bit there reads as
// another code and parity cannot tell: the code is taken only where no
// other transmission can have flipped those bits, and never may a reply
// come out with a code it did not carry.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "demod.h"
#include "demod_scene.h"
#include "modes_encode.h"
#include "scene.h"

namespace {

using vardo::decoder::Demodulator;
using vardo::decoder::Message;
using vardo::scene::Scene;
using vardo::scene::Transmission;
using vardo::scene::Truth;

using vardo::test::kNoiseDbfs;

constexpr uint32_t kCodes[4] = {0x00, 0x02, 0x09, 0x3A};  // code 0, II 2, II 9, SI 42

// Uniform in [0, 1) from the generator's own output (the same on every
// standard library).
double unit(std::mt19937& rng)
{
    return static_cast<double>(rng()) / 4294967296.0;
}

Transmission df11(uint32_t icao, uint32_t code, double t_s, double snr_db, std::mt19937& rng)
{
    Transmission x;
    vardo::scene::build_df11_coded(icao, code, x.bytes);
    if (code == 0)
        vardo::scene::build_df11(icao, x.bytes);
    x.nbytes = 7;
    x.time_s = t_s;
    x.level_dbfs = kNoiseDbfs + snr_db;
    x.carrier_offset_hz = (2.0 * unit(rng) - 1.0) * 50e3;
    x.phase_rad = 6.283185307179586 * unit(rng);
    return x;
}

Transmission df17(uint32_t icao, double t_s, double snr_db, std::mt19937& rng)
{
    Transmission x;
    uint8_t me[7];
    for (uint8_t& b : me)
        b = static_cast<uint8_t>(rng());
    me[0] = static_cast<uint8_t>((11 << 3) | (me[0] & 7));  // airborne position
    vardo::scene::build_extended_squitter(icao, false, me, x.bytes);
    x.nbytes = 14;
    x.time_s = t_s;
    x.level_dbfs = kNoiseDbfs + snr_db;
    x.carrier_offset_hz = (2.0 * unit(rng) - 1.0) * 50e3;
    x.phase_rad = 6.283185307179586 * unit(rng);
    return x;
}

// A DF11 at 12 dB and another aircraft's squitter starting `gap` after the
// DF11's end (negative: inside its last bits), dp dB stronger. Each DF11's
// aircraft was heard in a squitter 0.2 ms before (its address is known);
// the four codes take turns, and four clear coded replies come first (a
// code-0 reading needs a quiet tail once coded replies are about).
struct TailCase {
    const char* name;
    double gap_min_us, gap_max_us;
    double dp_db;
    double min_df11;   // fraction of the DF11 decoded, at least
    double min_after;  // fraction of the squitters after them, at least
};

// At 900 replies per second about one DF11 in 140 has another reply begin
// within 8 us of its end: taken for a transmission that started during its
// last bits, that lost 0.5 to 1.5 % of the clear DF11 in traffic from 12 to
// 20 dB (here, before: 8 of 60). A squitter starting in those bits may
// flip them: whatever is decoded then must be what was sent.
const TailCase kTail[] = {
    {"squitter right after the reply", 0.5, 7.5, 0.0, 0.9, 0.95},
    {"squitter 6 dB stronger right after the reply", 0.0, 7.5, 6.0, 0.9, 0.95},
    {"squitter 3 dB stronger in its last bits", -3.5, -0.5, 3.0, 0.0, 0.9},
    {"squitter of the same level in its last bits", -3.5, -0.5, 0.0, 0.0, 0.0},
};

void PrintTo(const TailCase& c, std::ostream* os)
{
    *os << c.name;
}

class Df11Tail : public ::testing::TestWithParam<TailCase> { };

TEST_P(Df11Tail, ReplyAfterTheEndKeepsTheCode)
{
    const TailCase& tc = GetParam();
    constexpr int kPairs = 60;
    constexpr double kSnr = 12.0;
    std::mt19937 rng(17);
    Scene scene = vardo::test::noise_scene(5);
    double t = 1e-3;
    for (uint32_t code : kCodes) {
        const uint32_t icao = 0x100000u + (rng() & 0xFFFFFu);
        scene.add(df17(icao, t, kSnr + 4.0, rng));
        scene.add(df11(icao, code, t + 2e-4, kSnr + 4.0, rng));
        t += 5e-4;
    }
    for (int i = 0; i < kPairs; ++i) {
        const uint32_t icao = 0x100000u + (rng() & 0xFFFFFu);
        const uint32_t other = 0x100000u + (rng() & 0xFFFFFu);
        const double gap_us = tc.gap_min_us + (tc.gap_max_us - tc.gap_min_us) * unit(rng);
        scene.add(df17(icao, t, kSnr, rng));
        scene.add(df11(icao, kCodes[i % 4], t + 2e-4, kSnr, rng));
        scene.add(df17(other, t + 2e-4 + (64.0 + gap_us) * 1e-6, kSnr + tc.dp_db, rng));
        t += 5e-4;
    }
    Demodulator d(6);
    std::vector<Truth> truth;
    const std::vector<Message> msgs = vardo::test::decode_scene(scene, t + 1e-3, &truth, d);
    std::vector<bool> got(truth.size(), false);
    int wrong = 0;
    for (int i : vardo::test::sent_index(msgs, truth)) {
        wrong += i < 0;
        if (i >= 0)
            got[static_cast<size_t>(i)] = true;
    }
    ASSERT_EQ(truth.size(), 8u + 3u * kPairs);
    int got11 = 0, got_after = 0;
    for (size_t i = 8; i < truth.size(); i += 3) {
        got11 += got[i + 1];
        got_after += got[i + 2];
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(got11, tc.min_df11 * kPairs) << got11 << " of " << kPairs;
    EXPECT_GE(got_after, tc.min_after * kPairs) << got_after << " of " << kPairs;
}

INSTANTIATE_TEST_SUITE_P(Rules, Df11Tail, ::testing::ValuesIn(kTail),
                         [](const ::testing::TestParamInfo<TailCase>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

}  // namespace
