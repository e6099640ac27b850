// Overlapping replies, and the instruction paths, through the demodulator itself (samples in, messages
// out): the radio-scene model renders pairs of replies of two aircraft over
// one another, each with its own carrier phase and offset, in noise.
//
// Each mechanism has its case: a reply under a stronger one decodes once the
// stronger one is subtracted; a stronger reply whose parity fails because a
// weaker one flips its bits decodes after a look under it; two equal DF11
// over one another both decode. What the two replies cannot tell apart must
// give nothing: never a message made of both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <cstring>
#include <string>
#include <vector>

#include "demod.h"
#include "demod_scene.h"
#include "modes_encode.h"
#include "overlap_pairs.h"
#include "scene.h"

namespace {

using vardo::decoder::Demodulator;
using vardo::decoder::Message;
using vardo::scene::Config;
using vardo::scene::Scene;
using vardo::scene::Transmission;
using vardo::scene::Truth;

using Sink = vardo::test::MessageList;
using vardo::test::kBlock;
using vardo::test::kEpoch;
using vardo::test::kNoiseDbfs;
using vardo::test::kRate;
using vardo::test::matched;
using vardo::test::noise_scene;

// Renders the scene's transmissions in noise for `seconds` and decodes them;
// truth receives what was sent.
std::vector<Message> decode(Scene& scene, double seconds, std::vector<Truth>* truth)
{
    Demodulator d(6);
    return vardo::test::decode_scene(scene, seconds, truth, d);
}

// A cell of overlapping pairs: the formats, dP, the dt range and the seed.
vardo::scene::OverlapSpec cell_spec(int df_first, int df_second, double dp_db, double dt_min_us,
                                    double dt_max_us, uint64_t seed)
{
    vardo::scene::OverlapSpec spec;
    spec.df_first = df_first;
    spec.df_second = df_second;
    spec.dp_db = dp_db;
    spec.noise_dbfs = kNoiseDbfs;
    spec.dt_min_us = dt_min_us;
    spec.dt_max_us = dt_max_us;
    spec.seed = seed;
    return spec;
}

// The pair whose later reply comes from `address`, or null.
const vardo::scene::OverlapPair* later_from(const std::vector<vardo::scene::OverlapPair>& pairs,
                                            uint32_t address)
{
    const vardo::scene::OverlapPair* pair = nullptr;
    for (const auto& p : pairs) {
        const uint32_t a =
            uint32_t(p.later.bytes[1]) << 16 | uint32_t(p.later.bytes[2]) << 8 | p.later.bytes[3];
        if (a == address)
            pair = &p;
    }
    return pair;
}

// Decodes 2.5 ms of the scene with d, from 1 ms before the pair (the
// benchmark's noise is a function of the sample index, so its cell renders
// the same there as in the benchmark's run); truth receives what was sent.
std::vector<Message> decode_around(Scene& scene, const vardo::scene::OverlapPair& pair,
                                   std::vector<Truth>* truth, Demodulator& d)
{
    const size_t first = static_cast<size_t>((pair.earlier.time_s - 1e-3) * kRate) / kBlock * kBlock;
    const size_t n = static_cast<size_t>(2.5e-3 * kRate) / kBlock * kBlock;
    std::vector<int16_t> iq(2 * kBlock);
    Sink sink;
    for (size_t s = 0; s < n; s += kBlock) {
        scene.render(first + s, 0.0, iq.data(), kBlock, truth);
        d.feed(iq.data(), kBlock, vardo::test::sample_time_ns(first + s), sink);
    }
    d.end_stream(sink);
    return sink.msgs;
}

struct PairCase {
    const char* name;
    int df_first, df_second;  // formats of the earlier and the later reply
    double dp_db;             // later minus earlier; the stronger at 20 dB
    double dt_min_us, dt_max_us;
    double min_both;      // fraction of pairs with both replies decoded, at least
    double min_stronger;  // fraction with the stronger one decoded
    size_t count = 40;    // pairs
};

// 40 pairs per case, 16 ms of signal. The previous demodulator (kept in the
// benchmark) decodes both replies in none of these pairs; the weaker one
// under a stronger one needs the subtraction, the stronger one over a 3 dB
// weaker one the look under a failed decision, the equal DF11 pair both.
const PairCase kPairs[] = {
    {"df17 under a weaker df17", 17, 17, -6.0, 8.0, 120.0, 0.95, 1.0},
    {"df17 under a 10 dB weaker df11", 17, 11, -10.0, 8.0, 120.0, 0.9, 1.0},
    {"weaker df17 under a later df17", 17, 17, +6.0, 8.0, 120.0, 0.9, 0.95},
    {"df17 over a 3 dB weaker df17", 17, 17, +3.0, 8.0, 120.0, 0.8, 0.9},
    {"two equal df11 over one another", 11, 11, 0.0, 16.0, 56.0, 0.75, 0.75},
    {"preamble over preamble, 6 dB", 17, 17, +6.0, 0.0, 8.0, 0.85, 0.95},
    // The stronger one starting inside the weaker one's preamble, or the
    // weaker one inside the stronger one's, 3 dB apart: the magnitude pass
    // often reads the stronger one's format field wrong under the other's
    // pulses, the coherent pass reads it right. 250 pairs each (before:
    // the stronger one in 227 to 234 of them, both in 221 to 227).
    {"df17 3 dB over an earlier df17, preambles apart", 17, 17, +3.0, 0.0, 8.0, 0.92, 0.95, 250},
    {"df11 3 dB over a later df11, preambles apart", 11, 11, -3.0, 0.0, 8.0, 0.92, 0.95, 250},
    {"df17 3 dB over an earlier df11, preambles apart", 11, 17, +3.0, 0.0, 8.0, 0.92, 0.95, 250},
    {"df11 3 dB over an earlier df17, preambles apart", 17, 11, +3.0, 0.0, 8.0, 0.92, 0.95, 250},
    // The same with 500 pairs, both counted: the squitter's first pass
    // reads it with the right 2-bit repair, refused where the DF11's pulses
    // fill its empty chips; looked under with that decision, the DF11
    // decodes and is taken out, and the squitter reads clean (before: both
    // and the stronger one in 484 of 500 pairs, now 497).
    {"df17 3 dB over an earlier df11, its repair looked under", 11, 17, +3.0, 0.0, 8.0, 0.985, 0.985, 500},
    // A stronger reply starting in the last 4.5 us of a decoded one that
    // nothing else showed under: its preamble runs past that one's end
    // (before: the stronger one in 287 of 300 pairs, both in 286).
    {"df11 3 dB over the end of a df17", 17, 11, +3.0, 111.0, 119.5, 0.96, 0.98, 300},
    // A DF11 10 dB under a squitter, starting in the squitter's preamble:
    // what the squitter's subtraction leaves on the DF11's chips turns the
    // phase reference of its coherent decision, which reads its last bits
    // as a code or with a repair; decided against the carrier of the bits
    // nothing else touches, it reads clean (before: both in 268 of 300
    // pairs, now 285).
    {"df11 10 dB under a df17, its clean bits' carrier", 17, 11, -10.0, 0.0, 8.0, 0.93, 0.99, 300},
};

void PrintTo(const PairCase& c, std::ostream* os)
{
    *os << c.name;
}

class OverlapPairs : public ::testing::TestWithParam<PairCase> { };

TEST_P(OverlapPairs, BothDecodedNothingWrong)
{
    const PairCase& pc = GetParam();
    const vardo::scene::OverlapSpec spec =
        cell_spec(pc.df_first, pc.df_second, pc.dp_db, pc.dt_min_us, pc.dt_max_us, 7);
    const size_t count = pc.count;
    Scene scene = noise_scene(3);
    for (const auto& p : vardo::scene::make_overlap_pairs(spec, count)) {
        scene.add(p.earlier);
        scene.add(p.later);
    }
    std::vector<Truth> truth;
    const std::vector<Message> msgs = decode(scene, spec.first_s + spec.spacing_s * count + 1e-3, &truth);
    ASSERT_EQ(truth.size(), 2 * count);
    int wrong = 0;
    const std::vector<bool> got = matched(msgs, truth, &wrong);
    size_t both = 0, stronger = 0;
    for (size_t i = 0; i < count; ++i) {
        both += got[2 * i] && got[2 * i + 1];
        stronger += pc.dp_db > 0 ? got[2 * i + 1] : got[2 * i];
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(static_cast<double>(both), pc.min_both * count) << both << " of " << count;
    EXPECT_GE(static_cast<double>(stronger), pc.min_stronger * count) << stronger << " of " << count;
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, OverlapPairs, ::testing::ValuesIn(kPairs), vardo::test::CaseName());

// Two DF11 of equal level starting at the same instant with the same carrier
// phase and frequency: where their bits differ both chips carry a pulse and
// nothing tells which reply it belongs to. Whatever the decoder tries, no
// message may come out of it (a combination of the two passes parity one
// time in 2^24; a repair must not make one).
TEST(OverlapWrongCombination, IndistinguishableRepliesGiveNothing)
{
    Scene scene = noise_scene(11);
    const uint32_t addr[][2] = {{0x4840D6, 0x3C6586}, {0xA1B2C3, 0xA1B2C2}, {0x400F2E, 0x406B90}};
    double t = 1e-3;
    for (const auto& a : addr)
        for (int k = 0; k < 2; ++k) {
            Transmission x;
            vardo::scene::build_df11(a[k], x.bytes);
            x.nbytes = 7;
            x.time_s = t;
            x.level_dbfs = kNoiseDbfs + 20.0;
            x.carrier_offset_hz = 20e3;
            x.phase_rad = 0.4;
            scene.add(x);
            if (k == 1)
                t += 4e-4;
        }
    std::vector<Truth> truth;
    const std::vector<Message> msgs = decode(scene, t + 1e-3, &truth);
    for (const Message& m : msgs) {
        std::string hex;
        for (int i = 0; i < m.nbits / 8; ++i) {
            char b[3];
            std::snprintf(b, sizeof b, "%02X", m.bytes[i]);
            hex += b;
        }
        ADD_FAILURE() << "decoded " << hex << " from two replies over one another";
    }
}

// A pair of the overlap benchmark (DF17 then DF17, equal levels, the later
// starting 3.6 us after the earlier) from which a 1-bit repair once made a
// message: the later reply's first 60 bits and, after them, bits of both
// replies that parity passed with one bit flipped (at the 11th least
// confident bit, under a look beneath the earlier reply's failed decision).
// Rendered with the benchmark's cell and noise (noise is a function of the
// sample index) from 1 ms before the pair.
TEST(OverlapWrongCombination, EqualRepliesPreambleApartGiveNoRepairedMix)
{
    vardo::scene::OverlapSpec spec;  // the benchmark's cell: seed 1000 + job 6
    spec.dp_db = 0.0;
    spec.noise_dbfs = kNoiseDbfs;
    spec.dt_min_us = 0.0;
    spec.dt_max_us = 8.0;
    spec.seed = 1006;
    const auto pairs = vardo::scene::make_overlap_pairs(spec, 1000);
    const vardo::scene::OverlapPair* pair = later_from(pairs, 0xF064AC);
    ASSERT_NE(pair, nullptr);
    Scene scene = noise_scene(spec.seed + 7);
    for (const auto& p : pairs) {
        scene.add(p.earlier);
        scene.add(p.later);
    }
    std::vector<Truth> truth;
    Demodulator d(6);
    const std::vector<Message> msgs = decode_around(scene, *pair, &truth, d);
    int wrong = 0;
    matched(msgs, truth, &wrong);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(d.stats().looks + d.stats().subtracted, 0u);  // the mechanisms that made it ran
}

// Pairs of the overlap benchmark (28 000 pairs per cell) from which a wrong
// message once came out, rendered with the benchmark's cell and noise (noise
// is a function of the sample index) from 1 ms before the pair.
struct BenchPair {
    const char* name;
    int df_first, df_second;
    double dp_db, dt_min_us, dt_max_us;
    uint64_t seed;           // the benchmark's: 1000 + its job
    uint32_t later_address;  // of the pair's later reply
    uint32_t known_address;  // a clean DF11 of it just before the pair (0: none)
};

const BenchPair kBenchPairs[] = {
    // An address/parity reading starting 22 us before the later reply, its
    // preamble on the earlier one's data, its bits from the 15th on the later
    // reply's preamble and first 90 bits (its bit grid: clean empty chips). Its parity
    // named an address the decoder had heard seconds before (with 4096
    // addresses in memory, one random reading in 4000 names one; here a
    // clean DF11 of it comes first). The later reply's preamble inside the
    // reading tells it apart.
    {"df21 read 22 us before a 10 dB stronger df17", 17, 17, 10.0, 8.0, 120.0, 1013, 0xE5CD2F, 0x26E517},
    // The earlier DF11, 10 dB under the later one, read with a wrong bit in
    // its last 7 (a code), held for its address, then released when its
    // right reading (after the later one's subtraction) gave that address:
    // the same reply twice, once with a code it never carried.
    {"df11 10 dB under a df11 held with a code", 11, 11, 10.0, 8.0, 120.0, 1055, 0xCCD10F, 0},
    // An address/parity reading (DF0) starting 6 us before the later DF11,
    // its preamble on the earlier one's data, its first 6 bits the later
    // reply's preamble and from the 7th on that reply's data, on its bit
    // grid; the earlier reply's pulses (3 dB weaker) fill the later one's
    // quiet preamble chips. Its parity named an address heard before (here
    // a clean DF11 of it comes first). The later reply decodes too, after it
    // is taken: its bits at that whole-bit offset explain the reading.
    {"df0 read 6 us before a 3 dB stronger df11", 11, 11, 3.0, 8.0, 120.0, 1051, 0x3E5FCC, 0xE7FA94},
    // An address/parity reading (DF4) starting 5 us before the later DF17
    // (6 dB over the DF11 before it), its bits from the 6th on that reply's
    // data: taken, it hid the reply (inside a message of its own level no
    // preamble is tried) and nothing explained it. The reply decodes at that
    // whole-bit offset inside the reading, which is then refused.
    {"df4 read 5 us before a 6 dB stronger df17", 11, 17, 6.0, 8.0, 120.0, 1039, 0x1F67EF, 0x32558F},
    // Two squitters of equal level 23 us apart: the earlier one read with 8
    // wrong bits under the later one's pulses (29 margins under half the
    // median), made to pass by a 2-bit repair at the 6th and 9th weakest.
    {"df17 under an equal df17 23 us after it read with 8 wrong bits", 17, 17, 0.0, 8.0, 120.0, 1007,
     0xC22CDF, 0},
    // A squitter 10 dB under the DF11 11 us after it: read with 4 wrong bits
    // (3 of them in its address) among 23 collided ones, a 2-bit repair at
    // the 6th and 8th weakest gave another address's squitter.
    {"df17 10 dB under a df11 11 us after it read with 4 wrong bits", 17, 11, 10.0, 8.0, 120.0, 1027,
     0xD86AD2, 0},
    // The later squitter, 6 dB over the earlier one, decoded and taken out;
    // what its subtraction left read as a squitter 6 bits from it at the
    // same time, and a 2-bit repair passed it.
    {"df17 6 dB over a df17 read again from what its subtraction left", 17, 17, 6.0, 8.0, 120.0, 1011,
     0xB7C31B, 0},
};

void PrintTo(const BenchPair& c, std::ostream* os)
{
    *os << c.name;
}

class BenchPairs : public ::testing::TestWithParam<BenchPair> { };

TEST_P(BenchPairs, NothingWrong)
{
    const BenchPair& bp = GetParam();
    const vardo::scene::OverlapSpec spec =
        cell_spec(bp.df_first, bp.df_second, bp.dp_db, bp.dt_min_us, bp.dt_max_us, bp.seed);
    const auto pairs = vardo::scene::make_overlap_pairs(spec, 28000);
    const vardo::scene::OverlapPair* pair = later_from(pairs, bp.later_address);
    ASSERT_NE(pair, nullptr);
    Scene scene = noise_scene(spec.seed + 7);
    for (const auto& p : pairs)
        if (std::fabs(p.earlier.time_s - pair->earlier.time_s) < 2e-3) {
            scene.add(p.earlier);
            scene.add(p.later);
        }
    if (bp.known_address != 0) {
        Transmission known;  // in the gap before the pair
        vardo::scene::build_df11(bp.known_address, known.bytes);
        known.nbytes = 7;
        known.time_s = pair->earlier.time_s - 100e-6;
        known.level_dbfs = kNoiseDbfs + 20.0;
        scene.add(known);
    }
    std::vector<Truth> truth;
    Demodulator d(6);
    const std::vector<Message> msgs = decode_around(scene, *pair, &truth, d);
    int wrong = 0;
    const std::vector<bool> got = matched(msgs, truth, &wrong);
    EXPECT_EQ(wrong, 0);
    for (size_t i = 0; i < truth.size(); ++i) {
        if (std::memcmp(truth[i].bytes, pair->later.bytes, static_cast<size_t>(truth[i].nbytes)) == 0) {
            EXPECT_TRUE(got[i]) << "the stronger reply not decoded";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Traced, BenchPairs, ::testing::ValuesIn(kBenchPairs), vardo::test::CaseName());

// DF11 all-call replies carrying the II/SI codes of the area's interrogators
// (the low 7 bits of their parity) among acquisition squitters (code 0), 40
// aircraft at 12 dB: the coded ones decode like the others once a first one
// has shown its code, and no reply comes out with a code it did not carry
// (a wrong bit in the last 7 is another code, or code 0).
TEST(Df11Codes, CodedRepliesAt12dBDecodedNoneWithAnotherCode)
{
    Config cfg;
    cfg.noise_dbfs = kNoiseDbfs;
    cfg.seed = 31;
    cfg.epoch_ns = kEpoch;
    cfg.random_aircraft = 40;
    cfg.random_level_min_dbfs = cfg.random_level_max_dbfs = kNoiseDbfs + 12.0;
    cfg.schedule.df11_rate_hz = 10.0;
    cfg.schedule.df11_coded_fraction = 0.5;
    Scene scene(cfg);
    std::vector<Truth> truth;
    const std::vector<Message> msgs = decode(scene, 0.5, &truth);
    int wrong = 0;
    const std::vector<bool> got = matched(msgs, truth, &wrong);
    size_t coded = 0, coded_got = 0;
    for (size_t i = 0; i < truth.size(); ++i)
        if (truth[i].df == 11 && !truth[i].overlapped) {
            uint8_t b[7];
            std::memcpy(b, truth[i].bytes, 7);
            vardo::scene::build_df11(truth[i].icao, b);
            if (std::memcmp(b, truth[i].bytes, 7) == 0)
                continue;  // code 0
            ++coded;
            coded_got += got[i];
        }
    EXPECT_EQ(wrong, 0);
    ASSERT_GT(coded, 50u);
    EXPECT_GE(static_cast<double>(coded_got), 0.9 * static_cast<double>(coded))
        << coded_got << " of " << coded;
}

// DF11 replies in traffic (40 aircraft, each 10 DF11 per second besides its
// squitters), every transmission at one SNR, a fresh demodulator. A DF11's
// last 7 bits carry its II/SI code over the parity, so a bit error there is
// another code: whatever the level, no reply may come out with a code it
// did not carry. Each case shows one rule:
// - at 20 dB the channel filter leaves a third of each pulse in the empty
//   chip beside it; taken for another transmission in the tail, that lost
//   1 to 3 % of clean DF11;
// - weak replies of one code one bit from code 0 (II 2, at 8 dB): a code
//   counted only once one reply was clear with every code equally likely
//   stayed rare, its replies were refused (14 % decoded) and a wrong
//   last-but-one bit could read code 0; learned from the odds of every
//   clear reading, the code is common within a few replies, and a reply
//   whose weak bit reads another code is settled to it;
// - at 10 dB the same for replies of the four codes of the sensitivity
//   traffic.
struct Df11Case {
    const char* name;
    double snr_db;
    double coded_fraction;
    uint8_t codes[4];
    double min_clear;  // fraction of the clear DF11 decoded, at least
    int min_settled;   // DF11 whose code the odds changed (corrected, right), at least
};

const Df11Case kDf11Cases[] = {
    {"clean replies at 20 dB", 20.0, 0.5, {0x02, 0x09, 0x15, 0x3A}, 0.99, 0},
    {"weak replies of II 2 alone", 8.0, 1.0, {0x02, 0x02, 0x02, 0x02}, 0.25, 1},
    {"codes in use at 10 dB", 10.0, 0.5, {0x02, 0x09, 0x15, 0x3A}, 0.8, 1},
};

void PrintTo(const Df11Case& c, std::ostream* os)
{
    *os << c.name;
}

class Df11Scenes : public ::testing::TestWithParam<Df11Case> { };

TEST_P(Df11Scenes, NoReplyWithAnotherCode)
{
    const Df11Case& dc = GetParam();
    Config cfg;
    cfg.noise_dbfs = kNoiseDbfs;
    cfg.seed = 41;
    cfg.epoch_ns = kEpoch;
    cfg.random_aircraft = 40;
    cfg.random_level_min_dbfs = cfg.random_level_max_dbfs = kNoiseDbfs + dc.snr_db;
    cfg.random_carrier_max_hz = 50e3;
    cfg.schedule.df11_rate_hz = 10.0;
    cfg.schedule.df11_coded_fraction = dc.coded_fraction;
    std::memcpy(cfg.schedule.df11_codes, dc.codes, sizeof dc.codes);
    Scene scene(cfg);
    std::vector<Truth> truth;
    const std::vector<Message> msgs = decode(scene, 1.0, &truth);
    int wrong = 0;
    const std::vector<bool> got = matched(msgs, truth, &wrong);
    size_t clear = 0, clear_got = 0;
    for (size_t i = 0; i < truth.size(); ++i)
        if (truth[i].df == 11 && !truth[i].overlapped) {
            ++clear;
            clear_got += got[i];
        }
    int settled = 0;
    for (const Message& m : msgs)
        settled += m.df == 11 && m.ic != 0 && m.corrected > 0;  // a coded reply has no other repair
    EXPECT_EQ(wrong, 0);
    ASSERT_GT(clear, 100u);
    EXPECT_GE(static_cast<double>(clear_got), dc.min_clear * static_cast<double>(clear))
        << clear_got << " of " << clear;
    EXPECT_GE(settled, dc.min_settled);
}

INSTANTIATE_TEST_SUITE_P(Rules, Df11Scenes, ::testing::ValuesIn(kDf11Cases), vardo::test::CaseName());

// Every instruction path gives the same messages, bit for bit and to the
// nanosecond: 0.3 s of traffic at 12 dB (~270 messages, a tenth of them
// overlapping) plus overlapping pairs, so that the subtraction and the look
// under failed candidates run on every path too.
TEST(InstructionPaths, SameMessagesAndTimes)
{
    using vardo::decoder::Isa;
    const Isa best = vardo::decoder::best_isa();
    if (best < Isa::kAvx2)
        GTEST_SKIP() << "this processor has no AVX2: only the SSE2 path exists here";
    if (best < Isa::kAvx512)
        std::printf("[   NOTE   ] this processor has no AVX-512: SSE2 and AVX2 compared only\n");
    Config cfg;
    cfg.noise_dbfs = kNoiseDbfs;
    cfg.seed = 21;
    cfg.epoch_ns = kEpoch;
    cfg.random_aircraft = 100;
    cfg.random_level_min_dbfs = cfg.random_level_max_dbfs = kNoiseDbfs + 12.0;
    cfg.schedule.reply_rate_hz = 4.0;
    Scene scene(cfg);
    vardo::scene::OverlapSpec spec;
    spec.noise_dbfs = kNoiseDbfs;
    spec.dp_db = 3.0;
    spec.first_s = 0.0103;
    spec.spacing_s = 0.0011;
    for (const auto& p : vardo::scene::make_overlap_pairs(spec, 200)) {
        scene.add(p.earlier);
        scene.add(p.later);
    }
    const size_t n = static_cast<size_t>(0.3 * kRate) / kBlock * kBlock;
    std::vector<int16_t> iq(2 * n);
    for (size_t s = 0; s < n; s += kBlock)
        scene.render(s, 0.0, iq.data() + 2 * s, kBlock, nullptr);
    // The baseline path first, then every wider one the processor has.
    std::vector<Isa> paths = {Isa::kSse2, Isa::kAvx2, Isa::kAvx512};
    paths.erase(std::remove_if(paths.begin(), paths.end(), [&](Isa i) { return i > best; }), paths.end());
    std::vector<std::vector<Message>> out(paths.size());
    std::vector<vardo::decoder::DemodStats> stats(paths.size());
    for (size_t k = 0; k < paths.size(); ++k) {
        Demodulator d(6, 1.0f, paths[k]);
        ASSERT_EQ(d.isa(), paths[k]);
        Sink sink;
        for (size_t s = 0; s < n; s += kBlock)
            d.feed(iq.data() + 2 * s, kBlock, vardo::test::sample_time_ns(s), sink);
        d.end_stream(sink);
        out[k] = sink.msgs;
        stats[k] = d.stats();
    }
    ASSERT_GT(out[0].size(), 250u);
    EXPECT_GT(stats[0].subtracted, 20u);
    EXPECT_GT(stats[0].looks, 5u);
    for (size_t k = 1; k < paths.size(); ++k) {
        SCOPED_TRACE(paths[k] == Isa::kAvx512 ? "AVX-512 against SSE2" : "AVX2 against SSE2");
        EXPECT_EQ(stats[0].candidates, stats[k].candidates);
        EXPECT_EQ(stats[0].retries, stats[k].retries);
        vardo::test::expect_same_messages(out[0], out[k]);
    }
}

}  // namespace
