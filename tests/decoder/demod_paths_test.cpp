// The demodulator's per-sample loops on every instruction path and at every
// alignment: blocks of any length make the chip sums, the bound search and
// the edge timing run their packed main loops, their four-wide hand-overs
// and their one-at-a-time tails at every offset. The SSE2, AVX2 and AVX-512
// paths must give the same messages, bit for bit and to the nanosecond, on the
// radio-scene model (with overlapping replies, so that subtractions
// recompute chip sums over odd stretches) and on the real recording.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demod.h"
#include "demod_scene.h"
#include "overlap_pairs.h"
#include "scene.h"

namespace {

using vardo::decoder::Demodulator;
using vardo::decoder::Isa;
using vardo::decoder::Message;
using vardo::scene::Config;
using vardo::scene::Scene;

using Sink = vardo::test::MessageList;
using vardo::test::kEpoch;
using vardo::test::kNoiseDbfs;
using vardo::test::kRate;

// 0.3 s of 12 dB traffic (100 aircraft) with 200 overlapping pairs 3 dB apart.
std::vector<int16_t> scene_samples()
{
    Config cfg;
    cfg.noise_dbfs = kNoiseDbfs;
    cfg.seed = 33;
    cfg.epoch_ns = kEpoch;
    cfg.random_aircraft = 100;
    cfg.random_level_min_dbfs = cfg.random_level_max_dbfs = kNoiseDbfs + 12.0;
    cfg.random_carrier_max_hz = 50e3;
    cfg.schedule.reply_rate_hz = 4.0;
    Scene scene(cfg);
    vardo::scene::OverlapSpec spec;
    spec.noise_dbfs = kNoiseDbfs;
    spec.dp_db = 3.0;
    spec.first_s = 0.0107;
    spec.spacing_s = 0.0011;
    for (const auto& p : vardo::scene::make_overlap_pairs(spec, 200)) {
        scene.add(p.earlier);
        scene.add(p.later);
    }
    const size_t block = 512, n = static_cast<size_t>(0.3 * kRate) / block * block;
    std::vector<int16_t> iq(2 * n);
    for (size_t s = 0; s < n; s += block)
        scene.render(s, 0.0, iq.data() + 2 * s, block, nullptr);
    return iq;
}

// The real recording, 12 MS/s complex int16.
std::vector<int16_t> recording_samples()
{
    const std::string path = std::string(VARDO_TEST_DATA_DIR) + "/modes1_12msps.sc16";
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f) << "cannot read the recording " << path;
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> iq(bytes.size() / 4 * 2);
    std::memcpy(iq.data(), bytes.data(), iq.size() * sizeof(int16_t));
    return iq;
}

// Decodes iq on one path, in blocks whose lengths cycle through `blocks`.
struct Decoded {
    std::vector<Message> msgs;
    vardo::decoder::DemodStats stats;
};
Decoded decode(const std::vector<int16_t>& iq, Isa isa, const std::vector<size_t>& blocks)
{
    Demodulator d(6, 1.0f, isa);
    EXPECT_EQ(d.isa(), isa);
    Sink sink;
    const size_t n = iq.size() / 2;
    for (size_t s = 0, i = 0; s < n; ++i) {
        const size_t len = std::min(blocks[i % blocks.size()], n - s);
        d.feed(iq.data() + 2 * s, len, vardo::test::sample_time_ns(s), sink);
        s += len;
    }
    d.end_stream(sink);
    return Decoded{sink.msgs, d.stats()};
}

// (time_ns_slack: see expect_same_messages.)
void expect_same(const Decoded& a, const Decoded& b, uint64_t time_ns_slack = 0)
{
    EXPECT_EQ(a.stats.candidates, b.stats.candidates);
    EXPECT_EQ(a.stats.retries, b.stats.retries);
    EXPECT_EQ(a.stats.subtracted, b.stats.subtracted);
    vardo::test::expect_same_messages(a.msgs, b.msgs, time_ns_slack);
}

struct Input {
    const char* name;
    std::vector<int16_t> (*samples)();
    size_t min_messages;
};

class BlockPaths : public ::testing::TestWithParam<Input> { };

// Block lengths of every residue modulo 8 and 4, single samples (the
// one-at-a-time loops alone), and lengths past a compaction of the buffer.
const std::vector<size_t> kIrregular = {1, 7, 13, 2, 8191, 3, 517, 5, 1, 4099, 6, 255, 9, 12288, 11};

TEST_P(BlockPaths, SameMessagesOnEveryPath)
{
    if (vardo::decoder::best_isa() < Isa::kAvx512)
        std::printf("[   NOTE   ] this processor has no %s: that path is not compared\n",
                    vardo::decoder::best_isa() < Isa::kAvx2 ? "AVX2 nor AVX-512" : "AVX-512");
    const std::vector<int16_t> iq = GetParam().samples();
    ASSERT_FALSE(iq.empty());
    for (const std::vector<size_t>& blocks : {kIrregular, std::vector<size_t>{512}}) {
        SCOPED_TRACE(blocks.size() == 1 ? "blocks of 512" : "irregular blocks");
        const Decoded sse2 = decode(iq, Isa::kSse2, blocks);
        EXPECT_GE(sse2.msgs.size(), GetParam().min_messages);
        // (Where the processor has no AVX2, the SSE2 path is all there is.)
        for (const Isa wider : {Isa::kAvx2, Isa::kAvx512}) {
            SCOPED_TRACE(wider == Isa::kAvx512 ? "AVX-512 against SSE2" : "AVX2 against SSE2");
            if (vardo::decoder::best_isa() >= wider)
                expect_same(sse2, decode(iq, wider, blocks));
        }
    }
}

// How the stream is cut into blocks must not change what is decoded: a
// candidate waits until the samples it reads (a message length, and one
// more for a look under it) are in, and the noise mean a position is
// searched with is the same whether the samples came in blocks of 512 (the
// service's payloads), in ragged pieces or all at once.
TEST_P(BlockPaths, SameMessagesInEveryBlockSize)
{
    const std::vector<int16_t> iq = GetParam().samples();
    ASSERT_FALSE(iq.empty());
    const Isa isa = vardo::decoder::best_isa();
    const Decoded ref = decode(iq, isa, {512});
    EXPECT_GE(ref.msgs.size(), GetParam().min_messages);
    // Ragged pieces (every residue, compactions at odd places) and the
    // whole stream in one call (the noise blocks all complete at once).
    const std::vector<std::vector<size_t>> cuts = {kIrregular, {iq.size()}};
    for (const std::vector<size_t>& blocks : cuts) {
        SCOPED_TRACE("blocks from " + std::to_string(blocks[0]) + ", " + std::to_string(blocks.size()) +
                     " lengths");
        expect_same(ref, decode(iq, isa, blocks), 1);
    }
}

// Messages come out of feed() soon after their samples go in, in the
// service's payloads of 512 samples: a message's search runs two message
// lengths (its own and a look under it) behind the newest sample, the
// positions after a noise block's end wait for the next block's search
// (one payload more), and an address/parity reading waits three message
// lengths more for a reply that could explain it. Only a message held for
// its address (late) may wait longer.
TEST_P(BlockPaths, MessagesComeOutSoonAfterTheirSamples)
{
    struct Timed : vardo::decoder::MessageSink {
        const size_t* fed = nullptr;
        std::vector<std::pair<Message, size_t>> out;  // and the samples fed when it came
        void on_message(const Message& m) override { out.emplace_back(m, *fed); }
    };
    const std::vector<int16_t> iq = GetParam().samples();
    ASSERT_FALSE(iq.empty());
    Demodulator d(6);
    Timed sink;
    size_t fed = 0;
    sink.fed = &fed;
    const size_t n = iq.size() / 2, block = 512;
    for (size_t s = 0; s < n; s += block) {
        const size_t len = std::min(block, n - s);
        fed = s + len;
        d.feed(iq.data() + 2 * s, len, vardo::test::sample_time_ns(s), sink);
    }
    d.end_stream(sink);
    // (Stream positions count from a history of 32 zero samples before the
    // first.)
    const size_t chip = 6, length = chip * (16 + 224) + 8, lag = 2 * length + 2 * block + 32;
    size_t checked = 0;
    for (const auto& [m, at] : sink.out) {
        if (m.late)
            continue;
        SCOPED_TRACE("message at " + std::to_string(m.sample));
        const size_t end = static_cast<size_t>(m.sample) + chip * (16 + 2 * static_cast<size_t>(m.nbits));
        EXPECT_LE(at, end + 3 * length + lag);
        ++checked;
    }
    EXPECT_GE(checked, GetParam().min_messages);
}

INSTANTIATE_TEST_SUITE_P(Inputs, BlockPaths,
                         ::testing::Values(Input{"scene", scene_samples, 400},
                                           Input{"recording", recording_samples, 340}),
                         [](const ::testing::TestParamInfo<Input>& i) { return std::string(i.param.name); });

}  // namespace
