// The demodulator at sample rates other than the service's 12 MS/s: the
// preamble search, its best sample phase and the chip windows all scale
// with the samples per 0.5 us chip (c). Squitters 12 and 20 dB over the
// noise, one at a time, must all decode at the right time at c = 2 (the
// 4 MS/s a narrow receiver gives), an odd c, a wide one, and c = 65 (130
// MS/s, past the span whose preamble scores one vector pass gives: they are
// scored one at a time there), with the same messages on both instruction
// paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "demod.h"
#include "demod_scene.h"
#include "modes_encode.h"
#include "scene.h"

namespace {

using vardo::decoder::best_isa;
using vardo::decoder::Demodulator;
using vardo::decoder::Isa;
using vardo::decoder::Message;
using vardo::scene::Scene;
using vardo::scene::Transmission;
using vardo::scene::Truth;
using vardo::test::kEpoch;
using vardo::test::kNoiseDbfs;

constexpr int kSquitters = 30;
constexpr double kSpacingS = 300e-6;

// kSquitters extended squitters kSpacingS apart, alternately 12 and 20 dB,
// carrier offsets within +-50 kHz, rendered at c samples per chip and fed
// in 512-sample blocks.
std::vector<Message> decode_at(int c, Isa isa, std::vector<Truth>* truth)
{
    const double rate = 2e6 * c;
    vardo::scene::Config cfg;
    cfg.noise_dbfs = kNoiseDbfs;
    cfg.seed = 5;
    cfg.sample_rate_hz = rate;
    cfg.epoch_ns = kEpoch;
    Scene scene(cfg);
    std::mt19937_64 rng(3);
    for (int i = 0; i < kSquitters; ++i) {
        Transmission t;
        t.time_s = 1e-3 + kSpacingS * i;
        uint8_t me[7];
        for (auto& b : me)
            b = static_cast<uint8_t>(rng());
        me[0] = static_cast<uint8_t>((11 << 3) | (me[0] & 7));
        vardo::scene::build_extended_squitter(0x400000u + static_cast<uint32_t>(rng() % 20), false, me,
                                              t.bytes);
        t.level_dbfs = Scene::level_for_snr(i % 2 ? 12.0 : 20.0, kNoiseDbfs);
        t.carrier_offset_hz = -50e3 + 100e3 * static_cast<double>(rng() % 1000) / 1000.0;
        t.phase_rad = 0.7 * i;
        scene.add(t);
    }
    Demodulator d(c, 1.0f, isa);
    vardo::test::MessageList sink;
    const size_t block = 512;
    const size_t n = static_cast<size_t>((2e-3 + kSpacingS * kSquitters) * rate);
    std::vector<int16_t> iq(2 * block);
    for (size_t s = 0; s < n; s += block) {
        scene.render(s, 0.0, iq.data(), block, truth);
        d.feed(iq.data(), block,
               kEpoch + static_cast<uint64_t>(std::llround(static_cast<double>(s) * 1e9 / rate)), sink);
    }
    d.end_stream(sink);
    return sink.msgs;
}

class SampleRates : public ::testing::TestWithParam<int> { };

TEST_P(SampleRates, EverySquitterAtItsTimeOnEveryPath)
{
    const int c = GetParam();
    std::vector<Truth> truth;
    const std::vector<Message> msgs = decode_at(c, Isa::kSse2, &truth);
    ASSERT_EQ(truth.size(), static_cast<size_t>(kSquitters));
    const std::vector<int> sent = vardo::test::sent_index(msgs, truth);
    int got = 0;
    for (size_t k = 0; k < msgs.size(); ++k) {
        EXPECT_GE(sent[k], 0) << "c " << c << ": a message nobody sent, DF" << msgs[k].df;
        got += sent[k] >= 0;
    }
    EXPECT_EQ(got, kSquitters) << "c " << c;
    // Every wider path the processor has gives the same messages.
    for (const Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
        if (best_isa() < isa)
            continue;
        const std::vector<Message> wide = decode_at(c, isa, nullptr);
        SCOPED_TRACE("c " + std::to_string(c) + ", path " + std::to_string(static_cast<int>(isa)));
        vardo::test::expect_same_messages(msgs, wide);
    }
}

INSTANTIATE_TEST_SUITE_P(ChipSamples, SampleRates, ::testing::Values(2, 5, 12, 65));

}  // namespace
