// Weak squitters through the demodulator itself (samples in, messages out):
// extended squitters near the noise, rendered by the radio-scene model one at
// a time (no overlaps), each with its own carrier phase and offset.
//
// Near 6 to 8 dB a squitter's coherent decision has 2 or 3 wrong bits about
// as often as 1; they sit among its least confident bits, where the soft
// repair tries them against the parity. A squitter whose format bit the
// magnitude decision gets wrong reads as a DF16 and is decided again
// coherently. Signal that no repair within the limits can turn into a
// codeword (a squitter with several wrong bits) must give nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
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

using Sink = vardo::test::MessageList;
using vardo::test::decode_scene;
using vardo::test::kBlock;
using vardo::test::kNoiseDbfs;
using vardo::test::kRate;
using vardo::test::noise_scene;

constexpr double kSpacingS = 300e-6;

// A squitter of one of 20 aircraft (airborne position, random bits of its own).
void squitter(std::mt19937_64& rng, uint8_t out[14])
{
    uint8_t me[7];
    for (auto& b : me)
        b = static_cast<uint8_t>(rng());
    me[0] = static_cast<uint8_t>((11 << 3) | (me[0] & 7));
    vardo::scene::build_extended_squitter(0x400000u + static_cast<uint32_t>(rng() % 20), false, me, out);
}

// n transmissions kSpacingS apart at snr_db, random phase and carrier within
// +-50 kHz; `edit` may change each one's bytes before it is sent.
template <class Edit> Scene scene_of(int n, double snr_db, uint64_t seed, Edit edit)
{
    Scene scene = noise_scene(seed);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < n; ++i) {
        Transmission t;
        t.time_s = 1e-3 + kSpacingS * i;
        squitter(rng, t.bytes);
        edit(rng, t.bytes);
        t.level_dbfs = Scene::level_for_snr(snr_db, kNoiseDbfs);
        t.carrier_offset_hz = -50e3 + 100e3 * u(rng);
        t.phase_rad = 2.0 * M_PI * u(rng);
        scene.add(t);
    }
    return scene;
}

// Decoded messages that were sent (bytes, time within 1 us), and the others.
struct Score {
    int got = 0, wrong = 0, deep = 0;  // deep: 3 or more bits repaired
};
Score score(const std::vector<Message>& msgs, const std::vector<Truth>& truth)
{
    Score s;
    const std::vector<int> sent = vardo::test::sent_index(msgs, truth);
    for (size_t k = 0; k < msgs.size(); ++k) {
        s.got += sent[k] >= 0;
        s.wrong += sent[k] < 0;
        s.deep += sent[k] >= 0 && msgs[k].corrected >= 3;
    }
    return s;
}

struct WeakCase {
    double snr_db;
    double min_got;  // fraction of the squitters decoded, at least
};

void PrintTo(const WeakCase& c, std::ostream* os)
{
    *os << c.snr_db << " dB";
}

// 400 squitters per case. Without the soft repair and the second decision
// of DF16 reads this fixture gave 179 (6.5 dB) and 330 (7.5 dB), with them
// 290 and 384.
const WeakCase kWeak[] = {
    {6.5, 0.65},
    {7.5, 0.90},
};

class WeakSquitters : public ::testing::TestWithParam<WeakCase> { };

TEST_P(WeakSquitters, DecodedNothingWrong)
{
    const WeakCase& c = GetParam();
    const int n = 400;
    Scene scene = scene_of(n, c.snr_db, 77, [](std::mt19937_64&, uint8_t*) {});
    std::vector<Truth> truth;
    Demodulator d(6);
    const Score s = score(decode_scene(scene, 1e-3 + kSpacingS * n + 1e-3, &truth, d), truth);
    ASSERT_EQ(truth.size(), static_cast<size_t>(n));
    EXPECT_EQ(s.wrong, 0);
    EXPECT_GE(s.got, c.min_got * n) << s.got << " of " << n;
    EXPECT_GT(s.deep, 0) << "no squitter needed 3 or more repaired bits";
    EXPECT_GT(d.stats().soft_tries, 0u);
    // The parity passes one combination in 2^24: what was tried stays far
    // below that (the expected false messages of this run).
    EXPECT_LT(static_cast<double>(d.stats().trials) / 16777216.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Snr, WeakSquitters, ::testing::ValuesIn(kWeak));

// Squitters with 5 to 8 wrong bits outside the format field, at the levels
// where the soft repair works: no combination it may try is a codeword
// nearby, and nothing may come out.
TEST(WeakSquitters, ManyWrongBitsGiveNothing)
{
    for (const double snr : {6.0, 7.0, 8.0, 9.0}) {
        const int n = 150;
        Scene scene = scene_of(n, snr, 91, [](std::mt19937_64& rng, uint8_t* b) {
            const int k = 5 + static_cast<int>(rng() % 4);
            bool flipped[112] = {};
            for (int j = 0; j < k;) {
                const int i = 5 + static_cast<int>(rng() % 107);
                if (flipped[i])
                    continue;
                flipped[i] = true;
                b[i >> 3] = static_cast<uint8_t>(b[i >> 3] ^ (0x80u >> (i & 7)));
                ++j;
            }
        });
        std::vector<Truth> truth;
        Demodulator d(6);
        const std::vector<Message> msgs = decode_scene(scene, 1e-3 + kSpacingS * n + 1e-3, &truth, d);
        EXPECT_TRUE(msgs.empty()) << msgs.size() << " messages at " << snr << " dB";
        EXPECT_GT(d.stats().soft_tries, 0u) << "at " << snr << " dB";
    }
}

// A squitter whose magnitude decision reads another format: a pulse of 1.5
// times its own level in the empty chip of one format bit, in quadrature
// with its carrier (what a carrier-wave interferer 90 degrees off puts
// there). By magnitude that bit flips and the squitter reads as DF16, an
// address/parity format whose address nobody sent; projected on the
// squitter's own carrier phase the pulse counts for nothing, and the
// coherent decision reads the squitter. Before that decision was made for
// such reads, nothing came out.
struct FormatCase {
    const char* name;
    bool df18;
    int bit;  // format bit whose empty chip gets the pulse
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

const FormatCase kFormat[] = {
    {"df17 read as df16", false, 4},
    {"df18 read as df16", true, 3},
};

class MisreadFormat : public ::testing::TestWithParam<FormatCase> { };

TEST_P(MisreadFormat, CoherentDecisionReadsTheSquitter)
{
    const FormatCase& c = GetParam();
    Scene scene = noise_scene(5);
    Transmission t;
    t.time_s = 500e-6;
    std::mt19937_64 rng(3);
    uint8_t me[7];
    for (auto& b : me)
        b = static_cast<uint8_t>(rng());
    vardo::scene::build_extended_squitter(0x4840D6, c.df18, me, t.bytes);
    t.level_dbfs = Scene::level_for_snr(20.0, kNoiseDbfs);
    t.phase_rad = 1.0;
    scene.add(t);
    const size_t n = 16 * kBlock;
    std::vector<int16_t> iq(2 * n);
    for (size_t s0 = 0; s0 < n; s0 += kBlock)
        scene.render(s0, 0.0, iq.data() + 2 * s0, kBlock, nullptr);
    // The carrier phasor from the middle of the bit's own pulse (chip 16 +
    // 2 bit: the bit is 1 in both formats), the pulse in the chip after it.
    const long c0 = std::lround(t.time_s * kRate) + 6 * (16 + 2 * c.bit);
    double pi = 0, pq = 0;
    for (long k = c0 + 2; k < c0 + 4; ++k) {
        pi += iq[2 * k];
        pq += iq[2 * k + 1];
    }
    pi *= 0.5;
    pq *= 0.5;
    for (long k = c0 + 6; k < c0 + 12; ++k) {
        iq[2 * k] = static_cast<int16_t>(iq[2 * k] - 1.5 * pq);
        iq[2 * k + 1] = static_cast<int16_t>(iq[2 * k + 1] + 1.5 * pi);
    }
    Demodulator d(6);
    Sink sink;
    for (size_t s0 = 0; s0 < n; s0 += kBlock)
        d.feed(iq.data() + 2 * s0, kBlock, vardo::test::sample_time_ns(s0), sink);
    d.end_stream(sink);
    ASSERT_EQ(sink.msgs.size(), 1u);
    EXPECT_EQ(std::memcmp(sink.msgs[0].bytes, t.bytes, 14), 0);
    EXPECT_TRUE(sink.msgs[0].coherent);
}

INSTANTIATE_TEST_SUITE_P(Formats, MisreadFormat, ::testing::ValuesIn(kFormat));

}  // namespace
