// The radio-scene model through the demodulator itself, as the decoder tests
// drive it: 12 MS/s complex int16 rendered and fed in the service's 512-sample
// blocks, the messages collected, and each matched against what was sent.
#pragma once

#include <gtest/gtest.h>

#include "demod.h"
#include "scene.h"

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vardo::test {

constexpr double kRate = 12e6;                       // samples per second, 6 per 0.5 us chip
constexpr double kNoiseDbfs = -45.0;                 // noise floor of the scenes
constexpr uint64_t kEpoch = 1700000000000000000ull;  // stream time of sample 0, ns
constexpr size_t kBlock = 512;                       // samples per fed block

struct MessageList : decoder::MessageSink {
    std::vector<decoder::Message> msgs;
    void on_message(const decoder::Message& m) override { msgs.push_back(m); }
};

// Two decodes of one signal (another instruction path, another cutting into
// blocks) give the same messages, field for field: the bytes, where and
// when, level, SNR, carrier, repairs, held or not. time_ns_slack: block
// times are whole nanoseconds, and a message's time is counted from its
// block's, so blocks cut elsewhere may move it by 1 ns.
inline void expect_same_messages(const std::vector<decoder::Message>& a,
                                 const std::vector<decoder::Message>& b, uint64_t time_ns_slack = 0)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const decoder::Message &x = a[i], &y = b[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(x.nbits, y.nbits);
        EXPECT_EQ(std::memcmp(x.bytes, y.bytes, sizeof x.bytes), 0);
        EXPECT_LE(x.time_ns > y.time_ns ? x.time_ns - y.time_ns : y.time_ns - x.time_ns, time_ns_slack);
        EXPECT_EQ(x.sample, y.sample);
        EXPECT_EQ(x.sample_frac, y.sample_frac);
        EXPECT_EQ(x.level, y.level);
        EXPECT_EQ(x.snr_db, y.snr_db);
        EXPECT_EQ(x.carrier_hz, y.carrier_hz);
        EXPECT_EQ(x.corrected, y.corrected);
        EXPECT_EQ(x.late, y.late);
    }
}

// A parameterised case's name for the test's name: its `name` field, every
// character other than a letter or digit made '_' (what GoogleTest allows).
// Used as INSTANTIATE_TEST_SUITE_P's name generator.
struct CaseName {
    template <class Info> std::string operator()(const Info& info) const
    {
        std::string n = info.param.name;
        for (char& ch : n)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    }
};

// Stream time of sample s.
inline uint64_t sample_time_ns(size_t s)
{
    return kEpoch + static_cast<uint64_t>(std::llround(static_cast<double>(s) * 1e9 / kRate));
}

// A scene of noise only, to which a test adds its transmissions.
inline scene::Scene noise_scene(uint64_t seed)
{
    scene::Config cfg;
    cfg.noise_dbfs = kNoiseDbfs;
    cfg.seed = seed;
    cfg.epoch_ns = kEpoch;
    return scene::Scene(cfg);
}

// Renders `seconds` of the scene block by block and decodes it with d;
// truth (may be null) receives what was sent.
inline std::vector<decoder::Message> decode_scene(scene::Scene& scene, double seconds,
                                                  std::vector<scene::Truth>* truth, decoder::Demodulator& d)
{
    const size_t n = static_cast<size_t>(seconds * kRate) / kBlock * kBlock + kBlock;
    std::vector<int16_t> iq(2 * kBlock);
    MessageList sink;
    for (size_t s = 0; s < n; s += kBlock) {
        scene.render(s, 0.0, iq.data(), kBlock, truth);
        d.feed(iq.data(), kBlock, sample_time_ns(s), sink);
    }
    d.end_stream(sink);
    return sink.msgs;
}

// For each decoded message, the index of the sent message it is (same bytes,
// time within 1 us; each sent message matched once), or -1: a wrong output.
inline std::vector<int> sent_index(const std::vector<decoder::Message>& msgs,
                                   const std::vector<scene::Truth>& truth)
{
    std::vector<bool> used(truth.size(), false);
    std::vector<int> index;
    index.reserve(msgs.size());
    for (const decoder::Message& m : msgs) {
        int found = -1;
        for (size_t i = 0; i < truth.size() && found < 0; ++i) {
            const scene::Truth& t = truth[i];
            const int64_t e = static_cast<int64_t>(m.time_ns) - static_cast<int64_t>(t.time_ns);
            if (!used[i] && t.nbytes * 8 == m.nbits &&
                std::memcmp(t.bytes, m.bytes, static_cast<size_t>(t.nbytes)) == 0 && std::llabs(e) < 1000) {
                used[i] = true;
                found = static_cast<int>(i);
            }
        }
        index.push_back(found);
    }
    return index;
}

// Which of the sent messages were decoded (sent_index: bytes, time within
// 1 us); the count of decoded messages that match none goes to *wrong.
inline std::vector<bool> matched(const std::vector<decoder::Message>& msgs,
                                 const std::vector<scene::Truth>& truth, int* wrong)
{
    std::vector<bool> got(truth.size(), false);
    *wrong = 0;
    for (int i : sent_index(msgs, truth)) {
        *wrong += i < 0;
        if (i >= 0)
            got[static_cast<size_t>(i)] = true;
    }
    return got;
}

}  // namespace vardo::test
