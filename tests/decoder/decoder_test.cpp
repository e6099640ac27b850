// The Mode S decoder library through its C interface: transmissions of the
// radio-scene model (the simulator's modulator) and the real recording go
// in as 2048-byte payloads, decoded records come out of the callback on the
// decoder's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SpecDecd.h"
#include "iq_payload.h"
#include "modes_crc.h"
#include "modes_encode.h"
#include "scene.h"

namespace {

using vardo::scene::Config;
using vardo::scene::Scene;
using vardo::scene::Transmission;
using vardo::scene::Truth;

constexpr double kRate = 12e6;
constexpr uint64_t kEpoch = 1700000000000000000ull;  // 2023-11-14 22:13:20 UTC

struct Rec {
    std::string hex;
    uint64_t time_ns = 0;
    float level = 0;
    int df = 0, nbits = 0, corrected = 0, flags = 0;
    uint32_t address = 0;
    int record_len = 0;
    int channel = 0;
};

// Collects the records of one decoder.
struct Collector {
    std::mutex mu;
    std::vector<Rec> recs;
    std::function<void()> hook;  // runs on the decoder thread before each record is stored

    static void cb(void* user, int len, MSpecDecdSigType type, char* r, int)
    {
        auto* self = static_cast<Collector*>(user);
        if (self->hook)
            self->hook();
        if (type != SPECDECD_SIG_MODES)
            return;
        Rec x;
        x.record_len = len;
        x.hex.assign(r + SPECDECD_OFF_HEX, strnlen(r + SPECDECD_OFF_HEX, 32));
        std::memcpy(&x.time_ns, r + SPECDECD_OFF_TIME, 8);
        std::memcpy(&x.level, r + SPECDECD_OFF_LEVEL, 4);
        x.df = static_cast<unsigned char>(r[4]);
        x.nbits = static_cast<unsigned char>(r[5]);
        x.corrected = r[6];
        x.flags = r[7];
        std::memcpy(&x.address, r + 8, 4);
        std::memcpy(&x.channel, r + 20, 4);
        std::lock_guard<std::mutex> lock(self->mu);
        self->recs.push_back(x);
    }
};

std::string hex_of(const uint8_t* b, int n)
{
    std::string s;
    char t[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        s += t;
    }
    return s;
}

void bytes_of(const std::string& hex, uint8_t* out)
{
    for (size_t i = 0; i < hex.size() / 2; ++i)
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
}

uint64_t block_time(uint64_t first_sample)
{
    return kEpoch + static_cast<uint64_t>(std::llround(static_cast<double>(first_sample) * 1e9 / kRate));
}

// Queues one payload, waiting for room (a test produces faster than real time).
void input(void* h, const int16_t* iq, uint64_t t)
{
    int r;
    while ((r = SpecDecdInput(h, iq, VARDO_PAYLOAD_BYTES, t)) == 1)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_EQ(r, 0);
}

// Renders nsamples of the scene as payloads and decodes them; time_of gives
// each payload's time from its first sample index (default: continuous).
std::vector<Rec> decode_scene(Scene& scene, uint64_t nsamples, std::vector<Truth>* truth = nullptr,
                              std::function<uint64_t(uint64_t)> time_of = block_time)
{
    Collector col;
    void* h = nullptr;
    EXPECT_EQ(SpecDecdInit(&h, 0, SPECDECD_SIG_MODES, 13, 12000000, Collector::cb, 1.0f, &col), 0);
    std::vector<int16_t> iq(2 * VARDO_PAYLOAD_SAMPLES);
    for (uint64_t s = 0; s < nsamples; s += VARDO_PAYLOAD_SAMPLES) {
        scene.render(s, 0.0, iq.data(), VARDO_PAYLOAD_SAMPLES, truth);
        input(h, iq.data(), time_of(s));
    }
    EXPECT_EQ(SpecDecdFree(&h), 0);
    EXPECT_EQ(h, nullptr);
    return col.recs;
}

Config quiet_config()
{
    Config cfg;
    cfg.noise_dbfs = -300.0;  // no noise
    cfg.epoch_ns = kEpoch;
    return cfg;
}

Transmission tx_of(const std::string& hex, double t_s, double level_dbfs = -20.0, double carrier_hz = 0.0,
                   double phase = 0.0, double rise_us = 0.08)
{
    Transmission t;
    t.time_s = t_s;
    t.nbytes = static_cast<int>(hex.size() / 2);
    bytes_of(hex, t.bytes);
    t.level_dbfs = level_dbfs;
    t.carrier_offset_hz = carrier_hz;
    t.phase_rad = phase;
    t.rise_us = rise_us;
    return t;
}

std::string df17_of(uint32_t icao)
{
    uint8_t me[7], msg[14];
    vardo::scene::me_identification("VARDO1", me);
    vardo::scene::build_extended_squitter(icao, false, me, msg);
    return hex_of(msg, 14);
}

int64_t time_error(const Rec& r, uint64_t truth_ns)
{
    return static_cast<int64_t>(r.time_ns) - static_cast<int64_t>(truth_ns);
}

// ---------------------------------------------------------------------------

// Published messages, modulated cleanly at different levels, carrier
// offsets, phases, rise times and positions against the payload grid.
TEST(DecoderClean, PublishedMessagesExactBytesAndTimes)
{
    struct Case {
        const char* hex;
        double t_s;      // leading edge, s after sample 0
        double level;    // dBFS
        double carrier;  // Hz
        double phase;    // rad
        double rise;     // us
    };
    const Case cases[] = {
        // DF17 identification, plain
        {"8D4840D6202CC371C32CE0576098", 0.001000, -20, 0, 0.0, 0.08},
        // DF17 position, weak, +50 kHz, preamble a few samples before a payload boundary
        {"8D40621D58C382D690C8AC2863A7", 0.002000 + 505.3 / kRate, -45, 50e3, 1.0, 0.1},
        // DF17 position again, strong, -1 MHz carrier offset (edge of what the channel passes well)
        {"8D40621D58C382D690C8AC2863A7", 0.003000 + 0.37 / kRate, -6, -1e6, 2.5, 0.1},
        // DF17 identification, +1 MHz
        {"8D4840D6202CC371C32CE0576098", 0.004000 + 0.71 / kRate, -15, 1e6, 4.0, 0.05},
        // the DF11 and DF4 address sources (their bytes are checked below too)
        {nullptr, 0.005, -25, 20e3, 0.5, 0.08},
        {"5D484FDEA248F5", 0.006000 + 0.5 / kRate, -30, -30e3, 3.0, 0.08},
        {"20001718029FCD", 0.007000 + 0.25 / kRate, -25, 10e3, 5.0, 0.09},
    };
    Scene scene(quiet_config());
    // Address sources: a DF17 from 484FDE (the DF11 carries II/SI code 0x16,
    // reported only for a known address) and one from 4891A6 (the address
    // the DF4's parity gives).
    const std::string src1 = df17_of(0x484FDE), src2 = df17_of(0x4891A6);
    std::vector<std::pair<std::string, double>> expect;
    for (const Case& c : cases) {
        if (c.hex == nullptr) {
            scene.add(tx_of(src1, c.t_s, c.level, c.carrier, c.phase, c.rise));
            scene.add(tx_of(src2, c.t_s + 0.0003, c.level, c.carrier, c.phase, c.rise));
            expect.push_back({src1, c.t_s});
            expect.push_back({src2, c.t_s + 0.0003});
            continue;
        }
        scene.add(tx_of(c.hex, c.t_s, c.level, c.carrier, c.phase, c.rise));
        expect.push_back({c.hex, c.t_s});
    }
    std::vector<Truth> truth;
    const auto recs = decode_scene(scene, 12000 * 8, &truth);
    ASSERT_EQ(recs.size(), expect.size());
    for (size_t i = 0; i < expect.size(); ++i) {
        SCOPED_TRACE(expect[i].first);
        const Rec& r = recs[i];
        EXPECT_EQ(r.hex, expect[i].first);
        EXPECT_EQ(r.record_len, SPECDECD_RECORD_BYTES);
        EXPECT_EQ(r.corrected, 0);
        EXPECT_EQ(r.nbits, static_cast<int>(r.hex.size()) * 4);
        EXPECT_EQ(r.channel, 0);
        EXPECT_GT(r.level, 0.0f);
        const uint64_t t_true = kEpoch + static_cast<uint64_t>(std::llround(expect[i].second * 1e9));
        EXPECT_LE(std::llabs(time_error(r, t_true)), 20) << "time " << r.time_ns << " truth " << t_true;
    }
    // Level: 255 * A / 32767 for a -20 dBFS message is 25.5.
    EXPECT_NEAR(recs[0].level, 25.5, 1.0);
    // The DF11 (II/SI 0x16) and DF4 (address/parity) are reported with a
    // confirmed address.
    EXPECT_EQ(recs[6].flags & 3, 3);
    EXPECT_EQ(recs[6].address, 0x484FDEu);
    EXPECT_EQ(recs[7].flags & 1, 1);
    EXPECT_EQ(recs[7].address, 0x4891A6u);
}

// Address/parity formats wait for their address: reported late (with their
// own time) once a clean message of that address arrives, never for an
// address that does not appear.
TEST(DecoderClean, AddressParityHeldUntilAddressKnown)
{
    uint8_t df20[14], df5[7], mb[7] = {0x20, 1, 2, 3, 4, 5, 6};
    vardo::scene::build_df20(0xABCDEF, 35000, mb, df20);
    vardo::scene::build_df5(0x123456, 01234, df5);
    Scene scene(quiet_config());
    scene.add(tx_of(hex_of(df20, 14), 0.001));   // held
    scene.add(tx_of(hex_of(df5, 7), 0.002));     // never confirmed
    scene.add(tx_of(df17_of(0xABCDEF), 0.003));  // confirms ABCDEF
    scene.add(tx_of(hex_of(df20, 14), 0.004));   // now known at once
    const auto recs = decode_scene(scene, 12000 * 6);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].hex, df17_of(0xABCDEF));
    EXPECT_EQ(recs[1].hex, hex_of(df20, 14));
    EXPECT_EQ(recs[1].flags, 1 | 4);  // confirmed, reported late
    EXPECT_LE(std::llabs(time_error(recs[1], kEpoch + 1000000)), 10);
    EXPECT_EQ(recs[2].hex, hex_of(df20, 14));
    EXPECT_EQ(recs[2].flags, 1);
    EXPECT_LE(std::llabs(time_error(recs[2], kEpoch + 4000000)), 10);
}

// Repair: a bit whose two chips an interfering pulse has made nearly equal
// (the wrong one slightly stronger) is repaired; bits received wrong with
// full confidence are never repaired beyond what parity allows.
TEST(DecoderClean, RepairOnlyWhatParityJustifies)
{
    const std::string df17 = "8D4840D6202CC371C32CE0576098";
    uint8_t b11[7];
    vardo::scene::build_df11(0x4840D6, b11);
    struct Case {
        const char* what;
        std::string hex;        // transmitted (maybe with flipped bits)
        std::vector<int> weak;  // bits whose chips are made nearly equal, wrong side up
        std::string expect;     // reported hex, empty: nothing
        int corrected;
    };
    auto flipped = [](std::string hex, std::vector<int> bits) {
        uint8_t b[14];
        bytes_of(hex, b);
        for (int i : bits)
            b[i >> 3] ^= static_cast<uint8_t>(0x80u >> (i & 7));
        return hex_of(b, static_cast<int>(hex.size() / 2));
    };
    const std::vector<Case> cases = {
        {"DF17, one weak bit wrong", df17, {40}, df17, 1},
        {"DF17, two weak bits wrong", df17, {33, 90}, df17, 2},
        {"DF11, one weak bit wrong", hex_of(b11, 7), {30}, hex_of(b11, 7), 1},
        {"DF17, three confident bits wrong", flipped(df17, {20, 50, 80}), {}, "", 0},
        {"DF11, two confident bits wrong", flipped(hex_of(b11, 7), {12, 40}), {}, "", 0},
        // The last bit wrong reads as II/SI code 1: its empty chip holds a
        // pulse, so the code is not believed (and code 0 not guessed).
        {"DF11, last bit weak and wrong", hex_of(b11, 7), {55}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene(quiet_config());
        const double t0 = 0.001;
        std::string sent = c.hex;
        sent = flipped(sent, c.weak);  // the received decision is wrong at these bits
        scene.add(tx_of(sent, t0, -20));
        // Render, then add a pulse in the chip the transmitter left empty at
        // each weak bit and lower its real pulse: the two chips end up 0.45 A
        // and 0.55 A with the wrong one (the rendered one) stronger.
        const uint64_t n = 72 * VARDO_PAYLOAD_SAMPLES;  // 3 ms
        std::vector<int16_t> all(2 * n);
        for (uint64_t s = 0; s < n; s += VARDO_PAYLOAD_SAMPLES)
            scene.render(s, 0.0, all.data() + 2 * s, VARDO_PAYLOAD_SAMPLES, nullptr);
        for (int bit : c.weak) {
            const double chip0 = t0 * kRate + (16 + 2 * bit) * 6.0;  // first chip of the bit
            uint8_t sb[14];
            bytes_of(sent, sb);
            const bool one = (sb[bit >> 3] >> (7 - (bit & 7))) & 1;
            const double on0 = one ? chip0 : chip0 + 6, off0 = one ? chip0 + 6 : chip0;
            for (int k = 1; k < 6; ++k) {
                const size_t son = static_cast<size_t>(std::ceil(on0)) + k - 1;
                const size_t soff = static_cast<size_t>(std::ceil(off0)) + k - 1;
                // The rendered pulse's phase carries on into the added one.
                all[2 * soff] = static_cast<int16_t>(all[2 * son] * 0.45);
                all[2 * soff + 1] = static_cast<int16_t>(all[2 * son + 1] * 0.45);
                all[2 * son] = static_cast<int16_t>(all[2 * son] * 0.55);
                all[2 * son + 1] = static_cast<int16_t>(all[2 * son + 1] * 0.55);
            }
        }
        Collector col;
        void* h = nullptr;
        ASSERT_EQ(SpecDecdInit(&h, 0, 2, 13, 12000000, Collector::cb, 1.0f, &col), 0);
        // The address is known (DF11 repair and reports do not depend on it,
        // but nothing else is let through either).
        for (uint64_t s = 0; s < n; s += VARDO_PAYLOAD_SAMPLES)
            input(h, all.data() + 2 * s, block_time(s));
        ASSERT_EQ(SpecDecdFree(&h), 0);
        if (c.expect.empty()) {
            EXPECT_TRUE(col.recs.empty()) << col.recs[0].hex;
        } else {
            ASSERT_EQ(col.recs.size(), 1u);
            EXPECT_EQ(col.recs[0].hex, c.expect);
            EXPECT_EQ(col.recs[0].corrected, c.corrected);
        }
    }
}

// Stream handling: a message across a payload boundary decodes; a jump in
// the payload times restarts the stream (messages on either side keep their
// own times, the one across the jump is not spliced together).
TEST(DecoderStream, PayloadBoundariesAndTimeGaps)
{
    const std::string a = "8D4840D6202CC371C32CE0576098", b = "8D40621D58C382D690C8AC2863A7";
    Scene scene(quiet_config());
    const uint64_t jump_block = 40;  // payloads from this one on are 1 ms later
    const uint64_t jump_sample = jump_block * VARDO_PAYLOAD_SAMPLES;
    const double t_jump = jump_sample / kRate;
    scene.add(tx_of(a, 10 * VARDO_PAYLOAD_SAMPLES / kRate - 3e-6));  // across a boundary
    scene.add(tx_of(b, t_jump - 60e-6));                             // across the jump
    scene.add(tx_of(a, t_jump + 100e-6));                            // after the jump
    const uint64_t jump_ns = 1000000;
    const auto recs = decode_scene(scene, 80 * VARDO_PAYLOAD_SAMPLES, nullptr, [&](uint64_t s) {
        return block_time(s) + (s >= jump_sample ? jump_ns : 0);
    });
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].hex, a);
    EXPECT_LE(std::llabs(time_error(recs[0], block_time(10 * VARDO_PAYLOAD_SAMPLES) - 3000)), 10);
    EXPECT_EQ(recs[1].hex, a);
    EXPECT_LE(std::llabs(time_error(recs[1], block_time(jump_sample) + jump_ns + 100000)), 10);
}

// Nothing comes out of silence or of random samples.
TEST(DecoderStream, NoiseAndSilenceGiveNothing)
{
    Collector col;
    void* h = nullptr;
    ASSERT_EQ(SpecDecdInit(&h, 0, 2, 13, 12000000, Collector::cb, 1.0f, &col), 0);
    std::vector<int16_t> iq(2 * VARDO_PAYLOAD_SAMPLES, 0);
    uint64_t s = 0;
    for (int i = 0; i < 5000; ++i, s += VARDO_PAYLOAD_SAMPLES)
        input(h, iq.data(), block_time(s));
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> u(-32767, 32767);
    for (int i = 0; i < 20000; ++i, s += VARDO_PAYLOAD_SAMPLES) {
        for (auto& v : iq)
            v = static_cast<int16_t>(u(rng));
        input(h, iq.data(), block_time(s));
    }
    ASSERT_EQ(SpecDecdFree(&h), 0);
    EXPECT_TRUE(col.recs.empty());
}

// Timing and decoding in noise: traffic of 30 aircraft at 15..35 dB SNR;
// every message that does not overlap another is decoded, with its time
// within 50 ns rms of the truth, and nothing that was not sent.
TEST(DecoderStream, TrafficInNoiseTimesWithin50nsRms)
{
    Config cfg;
    cfg.noise_dbfs = -50.0;
    cfg.epoch_ns = kEpoch;
    cfg.seed = 11;
    cfg.random_aircraft = 30;
    cfg.random_level_min_dbfs = -35.0;
    cfg.random_level_max_dbfs = -15.0;
    cfg.schedule.reply_rate_hz = 4.0;
    Scene scene(cfg);
    std::vector<Truth> truth;
    const auto recs = decode_scene(scene, 12000000, &truth);  // 1 s
    std::map<std::string, std::vector<const Truth*>> sent;
    for (const Truth& t : truth)
        sent[hex_of(t.bytes, t.nbytes)].push_back(&t);
    double se = 0;
    int n = 0;
    for (const Rec& r : recs) {
        auto it = sent.find(r.hex);
        ASSERT_NE(it, sent.end()) << "not sent: " << r.hex << " at " << r.time_ns - kEpoch;
        const Truth* best = nullptr;
        for (const Truth* t : it->second)
            if (!best || std::llabs(time_error(r, t->time_ns)) < std::llabs(time_error(r, best->time_ns)))
                best = t;
        const double e = static_cast<double>(time_error(r, best->time_ns));
        EXPECT_LT(std::fabs(e), 300.0) << r.hex;
        se += e * e;
        ++n;
    }
    int clear = 0;
    for (const Truth& t : truth)
        clear += !t.overlapped;
    EXPECT_GE(static_cast<int>(recs.size()), clear);
    ASSERT_GT(n, 0);
    const double rms = std::sqrt(se / n);
    std::printf("decoded %zu of %zu sent (%d without overlap), time error %.1f ns rms\n", recs.size(),
                truth.size(), clear, rms);
    EXPECT_LT(rms, 50.0);
}

// ---------------------------------------------------------------------------

// The real recording (12 MS/s): as many messages as possible, all from the
// one aircraft of the recording, each with its parity checked here again.
TEST(DecoderRecording, RealRecordingAllCorrect)
{
    const std::string path = std::string(VARDO_TEST_DATA_DIR) + "/modes1_12msps.sc16";
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << "cannot read the recording " << path;
    std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Collector col;
    void* h = nullptr;
    ASSERT_EQ(SpecDecdInit(&h, 0, 2, 13, 12000000, Collector::cb, 1.0f, &col), 0);
    std::vector<char> payload(VARDO_PAYLOAD_BYTES, 0);
    uint64_t s = 0;
    for (size_t off = 0; off < data.size(); off += VARDO_PAYLOAD_BYTES, s += VARDO_PAYLOAD_SAMPLES) {
        const size_t n = std::min<size_t>(VARDO_PAYLOAD_BYTES, data.size() - off);
        std::fill(payload.begin(), payload.end(), 0);
        std::memcpy(payload.data(), data.data() + off, n);
        input(h, reinterpret_cast<const int16_t*>(payload.data()), block_time(s));
    }
    ASSERT_EQ(SpecDecdFree(&h), 0);
    std::map<int, int> df;
    for (const Rec& r : col.recs) {
        SCOPED_TRACE(r.hex);
        ++df[r.df];
        uint8_t b[14];
        bytes_of(r.hex, b);
        const uint32_t syn = vardo::modes::crc_syndrome(b, r.nbits);
        const uint32_t addr = uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        if (r.df == 17) {
            EXPECT_EQ(syn, 0u);
        } else if (r.df == 11) {
            EXPECT_EQ(syn & ~0x7Fu, 0u);
        }
        if (r.df == 11 || r.df == 17) {
            EXPECT_EQ(addr, 0x4D2023u);
        } else {
            EXPECT_EQ(syn, 0x4D2023u);
        }
    }
    std::printf("%zu messages:", col.recs.size());
    for (auto& [k, v] : df)
        std::printf(" DF%d %d", k, v);
    std::printf("\n");
    // Reference decoders get 324 (at 2.4 MS/s) and 261 (at 12 MS/s).
    // 343 decoded here from tests/data/modes1.bin as the build derives it (a
    // windowed-sinc interpolator).
    EXPECT_GE(col.recs.size(), 343u);
    for (int d : {0, 4, 5, 11, 17, 20, 21})
        EXPECT_GT(df[d], 0) << "DF" << d;
}

// ---------------------------------------------------------------------------

void noop_cb(void*, int, MSpecDecdSigType, char*, int) { }

// Misuse is refused with the documented results, never a crash.
TEST(DecoderApi, MisuseIsRefused)
{
    void* h = nullptr;
    int dummy = 0;
    // Init arguments.
    struct InitCase {
        const char* what;
        bool null_handle;
        int sig, qlog2, rate;
        bool null_cb;
        float thr;
        int result;
    };
    const InitCase inits[] = {
        {"null handle pointer", true, 2, 13, 12000000, false, 1.0f, -1},
        {"null callback", false, 2, 13, 12000000, true, 1.0f, -1},
        {"signal type 1", false, 1, 13, 12000000, false, 1.0f, -2},
        {"queue 2^3", false, 2, 3, 12000000, false, 1.0f, -2},
        {"queue 2^17", false, 2, 17, 12000000, false, 1.0f, -2},
        {"rate 11 MHz", false, 2, 13, 11000000, false, 1.0f, -2},
        {"rate 2 MHz", false, 2, 13, 2000000, false, 1.0f, -2},
        {"rate 26 MHz", false, 2, 13, 26000000, false, 1.0f, -2},
        {"threshold 0.1", false, 2, 13, 12000000, false, 0.1f, -2},
        {"threshold NaN", false, 2, 13, 12000000, false, std::nanf(""), -2},
    };
    for (const InitCase& c : inits) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SpecDecdInit(c.null_handle ? nullptr : &h, 0, c.sig, c.qlog2, c.rate,
                               c.null_cb ? nullptr : noop_cb, c.thr, nullptr),
                  c.result);
        EXPECT_EQ(h, nullptr);
    }
    // Input and Free on handles that are not live decoders.
    char payload[VARDO_PAYLOAD_BYTES] = {};
    void* foreign[] = {nullptr, &dummy, reinterpret_cast<void*>(uintptr_t(1)),
                       reinterpret_cast<void*>(~uintptr_t(0))};
    for (void* f : foreign) {
        EXPECT_EQ(SpecDecdInput(f, payload, VARDO_PAYLOAD_BYTES, 1), -1);
        void* copy = f;
        EXPECT_EQ(SpecDecdFree(&copy), -1);
        EXPECT_EQ(copy, f);
    }
    EXPECT_EQ(SpecDecdFree(nullptr), -1);
    // A live decoder: wrong length and null data refused, a second Init on
    // the live handle refused, then freed; the stale value is refused.
    ASSERT_EQ(SpecDecdInit(&h, 0, 2, 13, 12000000, noop_cb, 1.0f, nullptr), 0);
    ASSERT_NE(h, nullptr);
    void* live = h;
    EXPECT_EQ(SpecDecdInput(h, nullptr, VARDO_PAYLOAD_BYTES, 1), -1);
    for (int len : {0, -1, 2047, 2049, 4096})
        EXPECT_EQ(SpecDecdInput(h, payload, len, 1), -2);
    EXPECT_EQ(SpecDecdInput(h, payload, VARDO_PAYLOAD_BYTES, 1), 0);
    EXPECT_EQ(SpecDecdInit(&h, 0, 2, 13, 12000000, noop_cb, 1.0f, nullptr), -1);
    EXPECT_EQ(h, live);
    EXPECT_EQ(SpecDecdFree(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(SpecDecdInput(live, payload, VARDO_PAYLOAD_BYTES, 1), -1);
    void* stale = live;
    EXPECT_EQ(SpecDecdFree(&stale), -1);
}

// Init and Free repeat cleanly, several decoders live side by side, and
// each delivers to its own user pointer.
TEST(DecoderApi, RepeatedAndParallelDecoders)
{
    const std::string a = "8D4840D6202CC371C32CE0576098";
    Scene scene(quiet_config());
    scene.add(tx_of(a, 0.0005));
    const uint64_t n = 24 * VARDO_PAYLOAD_SAMPLES;  // 1 ms
    std::vector<int16_t> iq(2 * n);
    for (uint64_t s = 0; s < n; s += VARDO_PAYLOAD_SAMPLES)
        scene.render(s, 0.0, iq.data() + 2 * s, VARDO_PAYLOAD_SAMPLES, nullptr);
    for (int round = 0; round < 20; ++round) {
        Collector c1, c2;
        void* h1 = nullptr;
        void* h2 = nullptr;
        ASSERT_EQ(SpecDecdInit(&h1, 3, 2, 4, 12000000, Collector::cb, 1.0f, &c1), 0);
        ASSERT_EQ(SpecDecdInit(&h2, 4, 2, 13, 12000000, Collector::cb, 1.0f, &c2), 0);
        ASSERT_NE(h1, h2);
        for (uint64_t s = 0; s < n; s += VARDO_PAYLOAD_SAMPLES) {
            input(h1, iq.data() + 2 * s, block_time(s));
            input(h2, iq.data() + 2 * s, block_time(s));
        }
        ASSERT_EQ(SpecDecdFree(&h1), 0);
        ASSERT_EQ(SpecDecdFree(&h2), 0);
        ASSERT_EQ(c1.recs.size(), 1u);
        ASSERT_EQ(c2.recs.size(), 1u);
        EXPECT_EQ(c1.recs[0].channel, 3);
        EXPECT_EQ(c2.recs[0].channel, 4);
    }
}

// A full queue refuses payloads at once: with the decoder thread held in
// the callback, the producer's calls still return (1 = overflow). The
// decoder then carries on, and Free delivers what was queued.
TEST(DecoderApi, FullQueueRefusesWithoutWaiting)
{
    const std::string a = "8D4840D6202CC371C32CE0576098";
    Scene scene(quiet_config());
    scene.add(tx_of(a, 0.0001));
    std::vector<int16_t> iq(2 * 4096);
    for (uint64_t s = 0; s < 4096; s += VARDO_PAYLOAD_SAMPLES)
        scene.render(s, 0.0, iq.data() + 2 * s, VARDO_PAYLOAD_SAMPLES, nullptr);
    Collector col;
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    std::atomic<bool> in_callback{false};
    col.hook = [&] {  // the first record blocks the decoder thread until the gate opens
        in_callback = true;
        std::unique_lock<std::mutex> lock(gate_mu);
        gate_cv.wait(lock, [&] { return open; });
    };
    void* h = nullptr;
    ASSERT_EQ(SpecDecdInit(&h, 0, 2, 4, 12000000, Collector::cb, 1.0f, &col), 0);
    uint64_t s = 0;
    for (; s < 4096; s += VARDO_PAYLOAD_SAMPLES)
        input(h, iq.data() + 2 * s, block_time(s));
    // Keep the stream going with silence until the message has been decoded
    // and the callback holds the thread.
    std::vector<int16_t> zero(2 * VARDO_PAYLOAD_SAMPLES, 0);
    while (!in_callback) {  // not input(): that would wait for room forever once the thread holds
        const int r = SpecDecdInput(h, zero.data(), VARDO_PAYLOAD_BYTES, block_time(s));
        ASSERT_TRUE(r == 0 || r == 1) << r;
        s += VARDO_PAYLOAD_SAMPLES;
        if (r == 1)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int accepted = 0, refused = 0;
    for (int i = 0; i < 100; ++i, s += VARDO_PAYLOAD_SAMPLES) {
        const int r = SpecDecdInput(h, zero.data(), VARDO_PAYLOAD_BYTES, block_time(s));
        ASSERT_TRUE(r == 0 || r == 1) << r;
        (r == 0 ? accepted : refused)++;
    }
    EXPECT_LE(accepted, 16);  // the ring holds 2^4 payloads
    EXPECT_GE(refused, 84);
    {
        std::lock_guard<std::mutex> lock(gate_mu);
        open = true;
    }
    gate_cv.notify_all();
    ASSERT_EQ(SpecDecdFree(&h), 0);
    ASSERT_EQ(col.recs.size(), 1u);
    EXPECT_EQ(col.recs[0].hex, a);
}

}  // namespace
