// What the demodulator measures of a decoded message besides its bits: the
// pulse level and the SNR from the samples in the middle of each chip (1
// sample clear of either edge at 12 MS/s), read back here from the very
// int16 samples that were fed.
//
// The sums of sample powers are exact in a double as long as the samples
// are whole int16 values, and the demodulator takes them as integers then;
// a sample of -32768 (full scale of a real ADC, which the scene model never
// renders) or a stretch a subtraction has changed takes the other way. Both
// must give the level and SNR of the same samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

using vardo::test::kBlock;
using vardo::test::kNoiseDbfs;
using vardo::test::kRate;

constexpr double kSpacingS = 300e-6;

struct Expected {
    double level, snr_db;
};

// Level and SNR of a message from the samples in the middle of its chips,
// as the message's own position (sample + fraction: the leading edge of chip
// 0) places them.
Expected measured(const std::vector<int16_t>& iq, const Message& m)
{
    const int spc = 6;
    bool on[16 + 224] = {};
    on[0] = on[2] = on[7] = on[9] = true;
    for (int i = 0; i < m.nbits; ++i)
        on[16 + 2 * i + (((m.bytes[i >> 3] >> (7 - (i & 7))) & 1) ? 0 : 1)] = true;
    // The stream's sample index counts from an origin of its own: the
    // message's time gives that of the samples fed.
    const double fed = static_cast<double>(m.time_ns - vardo::test::kEpoch) * kRate / 1e9;
    const double origin = std::round(static_cast<double>(m.sample) + m.sample_frac - fed);
    const double x0 = static_cast<double>(m.sample) - origin + m.sample_frac;
    double pon = 0, poff = 0;
    int non = 0, noff = 0;
    for (int j = 0; j < 16 + 2 * m.nbits; ++j) {
        const long s1 = std::lround(x0 + j * spc + 1.0), s2 = std::lround(x0 + (j + 1) * spc - 1.0);
        for (long s = s1; s <= s2; ++s) {
            const double i = iq[2 * s], q = iq[2 * s + 1];
            (on[j] ? pon : poff) += i * i + q * q;
            ++(on[j] ? non : noff);
        }
    }
    pon /= non;
    poff /= noff;
    return {std::clamp(255.0 * std::sqrt(pon) / 32767.0, 0.0, 255.0),
            10.0 * std::log10(std::max(pon - poff, 1e-9) / poff)};
}

// Squitters 300 us apart at 8 to 40 dB over the noise and a few at full
// scale (4 dB over it: their samples clipped, I and Q at once in part), the
// clipped negative ones set to -32768.
TEST(MessageLevels, FromTheMiddleOfEachChip)
{
    Scene scene = vardo::test::noise_scene(5);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const int n = 120;
    for (int k = 0; k < n; ++k) {
        Transmission t;
        t.time_s = 1e-3 + kSpacingS * k;
        uint8_t me[7];
        for (auto& b : me)
            b = static_cast<uint8_t>(rng());
        me[0] = static_cast<uint8_t>((11 << 3) | (me[0] & 7));
        vardo::scene::build_extended_squitter(0x400000u + static_cast<uint32_t>(k % 20), false, me, t.bytes);
        t.level_dbfs = k % 10 == 9 ? 4.0 : kNoiseDbfs + 8.0 + 32.0 * u(rng);
        t.carrier_offset_hz = -50e3 + 100e3 * u(rng);
        t.phase_rad = 2.0 * M_PI * u(rng);
        scene.add(t);
    }
    const size_t ns = static_cast<size_t>((2e-3 + kSpacingS * n) * kRate) / kBlock * kBlock;
    std::vector<int16_t> iq(2 * ns);
    std::vector<Truth> truth;
    for (size_t s = 0; s < ns; s += kBlock)
        scene.render(s, 0.0, iq.data() + 2 * s, kBlock, &truth);
    int full_scale = 0;
    for (int16_t& v : iq) {
        full_scale += v == -32767;
        v = v == -32767 ? static_cast<int16_t>(-32768) : v;
    }
    ASSERT_GT(full_scale, 200);

    Demodulator d(6);
    vardo::test::MessageList sink;
    for (size_t s = 0; s < ns; s += kBlock)
        d.feed(iq.data() + 2 * s, kBlock, vardo::test::sample_time_ns(s), sink);
    d.end_stream(sink);

    const std::vector<int> sent = vardo::test::sent_index(sink.msgs, truth);
    EXPECT_GE(sink.msgs.size(), static_cast<size_t>(n - 2));
    int loud = 0;
    for (size_t k = 0; k < sink.msgs.size(); ++k) {
        const Message& m = sink.msgs[k];
        SCOPED_TRACE(k);
        EXPECT_GE(sent[k], 0);
        const Expected e = measured(iq, m);
        EXPECT_NEAR(m.level, e.level, 1e-5 * e.level);
        EXPECT_NEAR(m.snr_db, e.snr_db, 1e-4);
        loud += m.level > 200.0f;
    }
    EXPECT_GE(loud, n / 10 - 1);  // the full-scale ones among them
}

}  // namespace
