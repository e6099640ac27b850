// DF11 all-call replies through the demodulator itself (samples in, messages
// out), each rule of their II/SI code with its case. A DF11's last 7 bits
// are its parity XOR the interrogator's code, so a wrong bit there reads as
// another code and parity cannot tell: the code is taken only where no
// other transmission can have flipped those bits, and never may a reply
// come out with a code it did not carry.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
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
using vardo::test::matched;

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
// 20 dB (here, before: 25 and 35 of 60). A squitter starting in those bits may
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

INSTANTIATE_TEST_SUITE_P(Rules, Df11Tail, ::testing::ValuesIn(kTail), vardo::test::CaseName());

// ---------------------------------------------------------------------------
// Rendered scenes whose samples a case may change before they are decoded.

std::vector<int16_t> render(Scene& scene, double seconds, std::vector<Truth>* truth)
{
    const size_t n =
        static_cast<size_t>(seconds * vardo::test::kRate) / vardo::test::kBlock * vardo::test::kBlock;
    std::vector<int16_t> iq(2 * n);
    for (size_t s = 0; s < n; s += vardo::test::kBlock)
        scene.render(s, 0.0, iq.data() + 2 * s, vardo::test::kBlock, truth);
    return iq;
}

std::vector<Message> decode(const std::vector<int16_t>& iq)
{
    Demodulator d(6);
    vardo::test::MessageList sink;
    for (size_t s = 0; 2 * s < iq.size(); s += vardo::test::kBlock)
        d.feed(iq.data() + 2 * s, vardo::test::kBlock, vardo::test::sample_time_ns(s), sink);
    d.end_stream(sink);
    return sink.msgs;
}

// Copies a 0.5 us pulse of a reply (its chip `from`, scaled) into chip `to`
// of the same reply's chip grid.
void copy_pulse(std::vector<int16_t>& iq, const Truth& t, int from, int to, double scale)
{
    for (int k = 0; k < 6; ++k) {
        const size_t a = static_cast<size_t>(std::ceil(t.sample)) + static_cast<size_t>(6 * from + k);
        const size_t b = static_cast<size_t>(std::ceil(t.sample)) + static_cast<size_t>(6 * to + k);
        iq[2 * b] = static_cast<int16_t>(iq[2 * b] + scale * iq[2 * a]);
        iq[2 * b + 1] = static_cast<int16_t>(iq[2 * b + 1] + scale * iq[2 * a + 1]);
    }
}

// A lone pulse 3 us after a coded DF11 at 12 dB, 0.85 of its own pulses
// (over the limit of the empty chips there, 3.5 x the noise mean, in about
// three replies of four): a transmission that started during the reply's
// last bits would show three pulses or more there, a lone one is noise or
// a stray pulse. Before, 15 of 40 decoded (now 36).
TEST(Df11Tail, LonePulseAfterTheReplyKeepsTheCode)
{
    std::mt19937 rng(23);
    Scene scene = vardo::test::noise_scene(9);
    double t = 1e-3;
    for (int i = 0; i < 44; ++i) {
        const uint32_t icao = 0x200000u + (rng() & 0xFFFFFu);
        scene.add(df17(icao, t, 16.0, rng));
        scene.add(df11(icao, kCodes[1 + i % 3], t + 2e-4, i < 4 ? 16.0 : 12.0, rng));
        t += 5e-4;
    }
    std::vector<Truth> truth;
    std::vector<int16_t> iq = render(scene, t + 1e-3, &truth);
    ASSERT_EQ(truth.size(), 88u);
    for (size_t i = 9; i < truth.size(); i += 2)
        copy_pulse(iq, truth[i], 0, 16 + 112 + 6, 0.85);  // preamble pulse 0 to 3 us after the end
    int wrong = 0;
    const std::vector<bool> got = matched(decode(iq), truth, &wrong);
    int got11 = 0;
    for (size_t i = 9; i < truth.size(); i += 2)
        got11 += got[i];
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(got11, 34) << got11 << " of 40";
}

// One bit of a coded DF11 outside its last 7 made weak and wrong (its two
// chips 0.35 and 0.65 of a pulse, the wrong one stronger), the reply at
// 12 dB from an aircraft heard in a squitter before. The syndrome is then
// the code's XOR that bit's: repaired where the code is one the replies
// heard carry (four clear replies of II 9 before it), not for a code
// never heard (SI 60), which one wrong bit of some other code could make.
// Before, neither decoded.
struct RepairCase {
    const char* name;
    uint32_t code;
    int weak_bit;
    bool decoded;
};

const RepairCase kRepair[] = {
    {"code in use, a weak address bit", 0x09, 30, true},
    {"code in use, a weak parity bit", 0x09, 44, true},
    {"code never heard, a weak address bit", 0x4C, 30, false},
};

void PrintTo(const RepairCase& c, std::ostream* os)
{
    *os << c.name;
}

class Df11Repair : public ::testing::TestWithParam<RepairCase> { };

TEST_P(Df11Repair, OneWrongBitBeforeACodeInUse)
{
    const RepairCase& rc = GetParam();
    std::mt19937 rng(29);
    Scene scene = vardo::test::noise_scene(13);
    double t = 1e-3;
    for (int i = 0; i < 4; ++i, t += 5e-4)
        scene.add(df11(0x300000u + (rng() & 0xFFFFFu), 0x09, t, 20.0, rng));
    const uint32_t icao = 0x4840D6;
    scene.add(df17(icao, t, 20.0, rng));
    Transmission x = df11(icao, rc.code, t + 2e-4, 12.0, rng);
    const uint8_t sent[7] = {x.bytes[0], x.bytes[1], x.bytes[2], x.bytes[3],
                             x.bytes[4], x.bytes[5], x.bytes[6]};
    x.bytes[rc.weak_bit >> 3] ^= static_cast<uint8_t>(0x80u >> (rc.weak_bit & 7));  // received wrong
    scene.add(x);
    std::vector<Truth> truth;
    std::vector<int16_t> iq = render(scene, t + 1e-3, &truth);
    ASSERT_EQ(truth.size(), 6u);
    // The wrong bit's rendered pulse lowered to 0.65, 0.35 of it in the
    // chip the transmitter left empty: the reply was sent right, noise made
    // the bit a near tie (a margin of about 1.5 noise means at 12 dB), read
    // wrong.
    const Truth& r = truth[5];
    const bool one = (x.bytes[rc.weak_bit >> 3] >> (7 - (rc.weak_bit & 7))) & 1;
    const int on = 16 + 2 * rc.weak_bit + (one ? 0 : 1);
    copy_pulse(iq, r, on, on ^ 1, 0.35);
    copy_pulse(iq, r, on, on, -0.35);
    const std::vector<Message> msgs = decode(iq);
    bool found = false;
    for (const Message& m : msgs) {
        if (m.df != 11 || m.address != icao)
            continue;
        EXPECT_EQ(std::memcmp(m.bytes, sent, 7), 0) << "a reply with another code or bit";
        EXPECT_EQ(m.ic, rc.code);
        EXPECT_EQ(m.corrected, 1);
        found = true;
    }
    EXPECT_EQ(found, rc.decoded);
}

INSTANTIATE_TEST_SUITE_P(Rules, Df11Repair, ::testing::ValuesIn(kRepair), vardo::test::CaseName());

// Coded DF11 of II 2 at 12 dB whose code bit next to code 0 (the 7th from
// the end) is a near tie by magnitude: its pulse lowered to 0.55, 0.45 of
// it in the empty chip in opposite phase (another transmission's pulse
// there). The magnitude decision cannot tell II 2 from code 0 at odds of
// 2e-3; the coherent decision, the chips projected on the reply's carrier
// phase, reads the pulse at +0.55 and the other at -0.45 and can. Before,
// 32 of 40 decoded (now 39).
TEST(Df11Codes, CoherentDecisionSettlesAnUnclearCodeBit)
{
    std::mt19937 rng(37);
    Scene scene = vardo::test::noise_scene(17);
    double t = 1e-3;
    for (int i = 0; i < 4; ++i, t += 5e-4)
        scene.add(df11(0x700000u + (rng() & 0xFFFFFu), i % 2 ? 0x02 : 0x00, t, 16.0, rng));
    for (int i = 0; i < 40; ++i, t += 5e-4) {
        const uint32_t icao = 0x800000u + (rng() & 0xFFFFFu);
        scene.add(df17(icao, t, 16.0, rng));
        scene.add(df11(icao, 0x02, t + 2e-4, 12.0, rng));
    }
    std::vector<Truth> truth;
    std::vector<int16_t> iq = render(scene, t + 1e-3, &truth);
    ASSERT_EQ(truth.size(), 84u);
    const int on = 16 + 2 * 54;  // bit 54 is 1 in II 2: its pulse in the first chip
    for (size_t i = 5; i < truth.size(); i += 2) {
        copy_pulse(iq, truth[i], on, on + 1, -0.45);
        copy_pulse(iq, truth[i], on, on, -0.45);
    }
    int wrong = 0;
    const std::vector<bool> got = matched(decode(iq), truth, &wrong);
    int got11 = 0;
    for (size_t i = 5; i < truth.size(); i += 2)
        got11 += got[i];
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(got11, 37) << got11 << " of 40";
}

// Coded DF11 at 11 dB from aircraft not heard yet, each followed 1 ms
// later by its first squitter: at that level a reply decides with a
// clarity of about 0.6, and under 0.6 a reply of an unknown address was
// refused; now it is held until the squitter shows the address. Before,
// 20 of 40 decoded (now 40).
TEST(Df11Held, FaintCodedReplyOfANewAircraftWaitsForItsAddress)
{
    std::mt19937 rng(31);
    Scene scene = vardo::test::noise_scene(15);
    double t = 1e-3;
    for (int i = 0; i < 3; ++i, t += 5e-4)
        scene.add(df11(0x500000u + (rng() & 0xFFFFFu), kCodes[1 + i], t, 20.0, rng));
    for (int i = 0; i < 40; ++i, t += 1.5e-3) {
        const uint32_t icao = 0x600000u + (rng() & 0xFFFFFu);
        scene.add(df11(icao, kCodes[1 + i % 3], t, 11.0, rng));
        scene.add(df17(icao, t + 1e-3, 20.0, rng));
    }
    std::vector<Truth> truth;
    const std::vector<int16_t> iq = render(scene, t + 1e-3, &truth);
    ASSERT_EQ(truth.size(), 83u);
    int wrong = 0;
    const std::vector<bool> got = matched(decode(iq), truth, &wrong);
    int got11 = 0;
    for (size_t i = 3; i < truth.size(); i += 2)
        got11 += got[i];
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(got11, 34) << got11 << " of 40";
}

}  // namespace
