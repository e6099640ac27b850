// The frame dispatcher on constructed frames: lost-frame reports and their
// rate limit, the host IQ tap of the low-band channel, the raw IQ recording
// and its rotation, and the hand-over to the real Mode S decoder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error_callback.h"
#include "iq_payload.h"
#include "scene.h"
#include "service_context.h"
#include "service_state.h"

namespace {

// Guards g_reports, because the code under test may call the error callback from a thread other
// than the one that reads the list.
std::mutex g_reports_mutex;
std::vector<std::string> g_reports;

// Joins function name and message with a bar, so an expected string such as
// "_rx_data_cbk_t|loseframe..." checks the reporting function as well as the text.
void collect(const char*, const char* function, const char* message)
{
    std::lock_guard<std::mutex> lock(g_reports_mutex);
    g_reports.push_back(std::string(function) + "|" + message);
}

// Returns a copy taken under the lock, so an assertion can inspect it while further reports
// arrive.
std::vector<std::string> reports()
{
    std::lock_guard<std::mutex> lock(g_reports_mutex);
    return g_reports;
}

using Frame = std::vector<uint8_t>;

// Builds a frame with a zero payload. The index is stored low byte first: 497 is 0x01F1, so byte
// 18 holds F1 and byte 19 holds 01. With time_format left at 0 the frame carries no time stamp,
// which is enough for the index, tap and recording tests.
Frame make_frame(uint8_t type, uint8_t fch, uint16_t index, uint8_t time_format = 0)
{
    Frame f(VARDO_FRAME_BYTES, 0);
    f[0] = 0xF6, f[1] = 0xF6, f[2] = 0x28, f[3] = 0xF6;
    f[12] = type;
    f[14] = fch;
    f[18] = static_cast<uint8_t>(index & 0xFF);
    f[19] = static_cast<uint8_t>(index >> 8);
    f[21] = time_format;
    return f;
}

// Format 3: Unix seconds in bytes 22..25, nanoseconds in 28..31.
void set_unix_time(Frame& f, uint64_t ns)
{
    const uint64_t s = ns / 1000000000ULL;
    const uint32_t sub = static_cast<uint32_t>(ns % 1000000000ULL);
    f[21] = 3;
    // Writes six bytes, 22 to 27, low byte first. For seconds below 2^32, as in these tests, bytes
    // 26 and 27 become zero. The nanoseconds after them are copied in host byte order.
    for (int i = 0; i < 6; ++i)
        f[22 + i] = static_cast<uint8_t>(s >> (8 * i));
    std::memcpy(&f[28], &sub, 4);
}

// The dispatcher keeps its state in globals, so one test would leak into the next without this
// reset. Tests that loop over cases also call SetUp, and in one case TearDown, by hand, so both
// must stay repeatable.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_reports_mutex);
            g_reports.clear();
        }
        set_error_cbk(collect);
        // A last index of 0 means there is nothing to compare with, so a test may start at any
        // index, such as 7, without causing a loss report.
        lastframindex_ch0_zdddc = lastframindex_ch1_zdddc = 0;
        // Zero puts the last report of both frame channels at the Unix epoch, far outside the rate
        // limit, so the first loss in a test is reported.
        print_t1 = print_t2 = 0;
        // The context is static and shared by all tests of the fixture, which is why the tap has
        // to be removed explicitly.
        static context_t ctx;
        ctx_ = &ctx;
        set_iq_cbk(ctx_, nullptr, nullptr);
    }
    void TearDown() override
    {
        set_error_cbk(nullptr);
        set_iq_cbk(ctx_, nullptr, nullptr);
        // The recording fields and the stream change together under cfg_mutex.
        // need_new_yuanshi_file is not reset here, so a test that checks it sets it first.
        std::lock_guard<std::mutex> lock(cfg_mutex);
        cfg.is_save_yuanshi_iq = 0;
        cfg.save_yuanshi_size_MByte = 0;
        cfg.yuanshi_written_bytes = 0;
        if (ofs_yuanshi_iq.is_open())
            ofs_yuanshi_iq.close();
    }
    // ch is the receive channel passed to the callback, independent of the frame channel in byte
    // 14. The frame is taken by value, so the buffer handed over is a private copy that lives
    // until the call returns.
    void feed(int ch, Frame f) { _rx_data_cbk_t(ch, f.data(), static_cast<int>(f.size())); }
    context_t* ctx_ = nullptr;
};

TEST_F(Dispatcher, LostFramesReportedByIndexRules)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> indices;
        std::vector<std::string> expected;
    } cases[] = {
        {"in order", {7, 8, 9}, {}},
        {"one missing",
         {7, 9},
         {"_rx_data_cbk_t|loseframe!!!=> channel:[0]\tcurrent_index:[9]\tlast_index:[7]\n"}},
        {"wrap through 0 restarts", {65535, 0, 1}, {}},
        {"wrap skipping 0 is a loss",
         {65535, 1},
         {"_rx_data_cbk_t|loseframe!!!=> channel:[0]\tcurrent_index:[1]\tlast_index:[65535]\n"}},
    };
    for (const auto& c : cases) {
        // Starts each case with last index 0, an empty report list and an expired rate limit.
        // Without it the second loss case would fall within 5 s of the first and go unreported.
        SetUp();
        for (uint16_t i : c.indices)
            feed(0, make_frame(1, 0, i));
        EXPECT_EQ(reports(), c.expected) << c.name;
    }
}

TEST_F(Dispatcher, LossReportsAreRateLimitedPerFrameChannel)
{
    feed(0, make_frame(1, 0, 7));
    feed(0, make_frame(1, 0, 9));   // reported
    feed(0, make_frame(1, 0, 20));  // within 5 s: not reported
    EXPECT_EQ(reports().size(), 1u);
    // Frame channel 1 has its own state and its own clock.
    feed(1, make_frame(1, 1, 3));
    feed(1, make_frame(1, 1, 5));
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1], "_rx_data_cbk_t|loseframe!!!=> channel:[1]\tcurrent_index:[5]\tlast_index:[3]\n");
    // Six seconds after the last report a new loss is reported again.
    print_t1 = time(nullptr) - 6;
    // Index 30 after 20 is again a gap. Setting the clock back replaces a real wait of more than 5
    // s.
    feed(0, make_frame(1, 0, 30));
    EXPECT_EQ(reports().size(), 3u);
    // Other data types are never checked.
    feed(0, make_frame(3, 0, 100));
    EXPECT_EQ(reports().size(), 3u);
}

// The counters are read straight after feed returns, so the tests rely on the tap running inside
// the dispatcher call.
struct TapLog {
    std::atomic<int> calls{0};
    std::atomic<void*> last_user{nullptr};
    std::atomic<unsigned long> last_len{0};
};

void tap(void* user, void*, unsigned long len)
{
    TapLog* log = static_cast<TapLog*>(user);
    log->calls++;
    log->last_user = user;
    log->last_len = len;
}

TEST_F(Dispatcher, LowBandFramesReachTheHostTap)
{
    TapLog log;
    EXPECT_EQ(set_iq_cbk(nullptr, tap, &log), -1);  // refused, nothing installed
    feed(1, make_frame(3, 1, 1));
    EXPECT_EQ(log.calls, 0);

    ASSERT_EQ(set_iq_cbk(ctx_, tap, &log), 0);
    feed(1, make_frame(3, 1, 1));  // kd_fft: tap only
    feed(1, make_frame(1, 1, 4));  // zd_ddc: tap and the lost-frame check
    feed(1, make_frame(1, 1, 6));
    feed(0, make_frame(1, 0, 1));  // receive channel 0 never reaches the tap
    // The three calls are the type 3 frame and the two type 1 frames on receive channel 1.
    EXPECT_EQ(log.calls, 3);
    EXPECT_EQ(log.last_user, &log);
    EXPECT_EQ(log.last_len, static_cast<unsigned long>(VARDO_FRAME_BYTES));
    // The one report comes from index 4 followed by 6. The type 3 frames in between take no part
    // in the index check.
    EXPECT_EQ(reports().size(), 1u);

    EXPECT_EQ(set_iq_cbk(nullptr, nullptr, nullptr), -1);  // registration unchanged
    feed(1, make_frame(3, 1, 1));
    EXPECT_EQ(log.calls, 4);
    ASSERT_EQ(set_iq_cbk(ctx_, nullptr, nullptr), 0);  // tap off
    feed(1, make_frame(3, 1, 1));
    EXPECT_EQ(log.calls, 4);
}

// The pair (callback, user value) changes as one while channel 1 streams:
// a callback never receives the other registration's user value.
struct PairLog {
    int id;
    std::atomic<int> wrong{0};
    std::atomic<int> calls{0};
};
// Counts a wrong call when it is handed a user value other than the one registered with it: tap_a
// belongs to id 1, tap_b to id 2.
void tap_a(void* user, void*, unsigned long)
{
    auto* p = static_cast<PairLog*>(user);
    p->calls++;
    if (p->id != 1)
        p->wrong++;
}
void tap_b(void* user, void*, unsigned long)
{
    auto* p = static_cast<PairLog*>(user);
    p->calls++;
    if (p->id != 2)
        p->wrong++;
}

TEST_F(Dispatcher, TapReplacementKeepsCallbackAndUserTogether)
{
    PairLog a{1}, b{2};
    std::atomic<bool> run{true};
    std::thread rx([&] {
        // Type 3 frames skip the lost-frame check, so the same frame can be sent over and over
        // without reports.
        Frame f = make_frame(3, 1, 0);
        while (run)
            _rx_data_cbk_t(1, f.data(), static_cast<int>(f.size()));
    });
    // Swaps the pair without pause until 200000 calls have been seen. If callback and user value
    // were read separately, some calls would pair tap_a with b or tap_b with a.
    while (a.calls + b.calls < 200000) {
        set_iq_cbk(ctx_, tap_a, &a);
        set_iq_cbk(ctx_, tap_b, &b);
    }
    run = false;
    // The thread must end before a and b go out of scope, because one of them stays registered
    // until TearDown.
    rx.join();
    EXPECT_EQ(a.wrong + b.wrong, 0);
    EXPECT_GT(a.calls + b.calls, 0);
}

// The process id keeps test runs going on at the same time from sharing a file.
std::string temp_path(const char* name)
{
    return std::string("/tmp/vardo_dispatch_") + std::to_string(getpid()) + "_" + name;
}

TEST_F(Dispatcher, RawIqFileTakesFramesUntilItsSizeThenRotates)
{
    const std::string path = temp_path("raw.dat");
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        ofs_yuanshi_iq.open(path, std::ios::binary | std::ios::trunc);
        cfg.is_save_yuanshi_iq = 1;
        cfg.save_yuanshi_size_MByte = 1;
        cfg.yuanshi_written_bytes = 0;
        cfg.need_new_yuanshi_file = false;
    }
    for (int i = 1; i <= 496; ++i)
        feed(0, make_frame(1, 0, static_cast<uint16_t>(i)));
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        ofs_yuanshi_iq.flush();
        // A frame is 2112 bytes, so 496 frames make 1 047 552 bytes, 1024 short of 1 MiB, and
        // recording is still on.
        EXPECT_EQ(cfg.yuanshi_written_bytes, 496u * VARDO_FRAME_BYTES);
        EXPECT_EQ(cfg.is_save_yuanshi_iq, 1);
    }
    feed(0, make_frame(1, 0, 497));  // 1 049 664 bytes = 1 MiB: the rotation frame
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        ofs_yuanshi_iq.flush();
        EXPECT_EQ(cfg.yuanshi_written_bytes, 0u);
        EXPECT_EQ(cfg.is_save_yuanshi_iq, 0);
        EXPECT_TRUE(cfg.need_new_yuanshi_file);
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so tellg gives its size. That is still 496 frames: the frame
    // that crossed the limit triggered the rotation and was not written.
    EXPECT_EQ(static_cast<long>(in.tellg()), 1047552L);
    // Receive channel 1 and other data types are never recorded.
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        // Recording is switched on again so that a counter of 0 below is due to the channel and
        // the data type, not to the switch.
        cfg.is_save_yuanshi_iq = 1;
    }
    // The frame channel is 0 here, so it is the receive channel that keeps this frame out of the
    // file.
    feed(1, make_frame(1, 0, 1));
    feed(0, make_frame(2, 0, 1));
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        EXPECT_EQ(cfg.yuanshi_written_bytes, 0u);
    }
    std::remove(path.c_str());
}

TEST_F(Dispatcher, FramesNotRecordedLeaveTheRecordingStateAlone)
{
    struct Case {
        const char* name;
        uint8_t flag;
        uint64_t size_mb;
        bool open;
    } cases[] = {
        {"recording off", 0, 1, true},
        {"size 0", 1, 0, true},
        {"file not open yet", 1, 1, false},
    };
    const std::string path = temp_path("off.dat");
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(cfg_mutex);
            if (c.open)
                ofs_yuanshi_iq.open(path, std::ios::binary | std::ios::trunc);
            cfg.is_save_yuanshi_iq = c.flag;
            cfg.save_yuanshi_size_MByte = c.size_mb;
            cfg.yuanshi_written_bytes = 0;
            cfg.need_new_yuanshi_file = false;
        }
        // 600 frames are 1 267 200 bytes, more than 1 MiB, so a wrongly counted recording would
        // also show up as a rotation.
        for (int i = 1; i <= 600; ++i)
            feed(0, make_frame(1, 0, static_cast<uint16_t>(i)));
        std::lock_guard<std::mutex> lock(cfg_mutex);
        EXPECT_EQ(cfg.is_save_yuanshi_iq, c.flag) << c.name;
        EXPECT_EQ(cfg.yuanshi_written_bytes, 0u) << c.name;
        EXPECT_FALSE(cfg.need_new_yuanshi_file) << c.name;
        if (ofs_yuanshi_iq.is_open())
            ofs_yuanshi_iq.close();
    }
    std::remove(path.c_str());
}

// The decoder side: one clean DF17 message modulated into consecutive
// payloads reaches the real decoder with the frame's time stamp, unless the
// frames go to the raw IQ file instead.
struct Decoded {
    // The decoder may deliver from its own thread, hence the lock around both lists.
    std::mutex m;
    std::vector<std::string> hex;
    std::vector<uint64_t> times;
};

void on_decoded(void* user, int, MSpecDecdSigType type, char* record, int)
{
    if (type != SPECDECD_SIG_MODES)
        return;
    auto* d = static_cast<Decoded*>(user);
    std::lock_guard<std::mutex> lock(d->m);
    // The message text takes up to 32 bytes from offset 302 and may fill them without a
    // terminator, so the length is bounded. The time stamp follows directly at 334, an unaligned
    // offset, and is therefore copied with memcpy.
    d->hex.emplace_back(record + 302, strnlen(record + 302, 32));
    uint64_t t;
    std::memcpy(&t, record + 334, 8);
    d->times.push_back(t);
}

// Renders one message, message_s after the epoch, into a continuous 12 MHz sample stream cut into
// frames. A message may span several payloads, so the frames have to be fed in order and without
// gaps.
std::vector<Frame> modulated_frames(uint64_t epoch_ns, int nframes, double message_s = 100e-6)
{
    vardo::scene::Config sc;
    sc.noise_dbfs = -60;
    sc.epoch_ns = epoch_ns;
    vardo::scene::Scene scene(sc);
    vardo::scene::Transmission tx;
    tx.time_s = message_s;
    const uint8_t msg[14] = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3,
                             0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
    std::memcpy(tx.bytes, msg, 14);
    scene.add(tx);
    std::vector<Frame> frames;
    for (int i = 0; i < nframes; ++i) {
        Frame f = make_frame(1, 0, static_cast<uint16_t>(i + 1));
        const uint64_t first = static_cast<uint64_t>(i) * VARDO_PAYLOAD_SAMPLES;
        // The time is computed from the absolute sample number, 12 samples being 1000 ns, so
        // rounding does not add up from frame to frame.
        set_unix_time(f, epoch_ns + first * 1000000000ULL / 12000000ULL);
        scene.render(first, 0.0, reinterpret_cast<int16_t*>(&f[VARDO_FRAME_HEADER_BYTES]),
                     VARDO_PAYLOAD_SAMPLES, nullptr);
        frames.push_back(std::move(f));
    }
    return frames;
}

TEST_F(Dispatcher, NarrowbandPayloadsReachTheDecoderUnlessRecorded)
{
    const uint64_t epoch = 1766400000ULL * 1000000000ULL;  // a whole second
    for (bool recording : {false, true}) {
        // Both passes run in one test, so the fixture is reset by hand and the second pass does
        // not inherit indices, files or switches.
        SetUp();
        const std::string path = temp_path("dec.dat");
        {
            std::lock_guard<std::mutex> lock(cfg_mutex);
            if (recording) {
                ofs_yuanshi_iq.open(path, std::ios::binary | std::ios::trunc);
                cfg.is_save_yuanshi_iq = 1;
                // 60 frames are 126 720 bytes, well below this limit, so no rotation sends frames
                // to the decoder midway.
                cfg.save_yuanshi_size_MByte = 10;
                cfg.yuanshi_written_bytes = 0;
            }
        }
        Decoded d;
        void* h = nullptr;
        ASSERT_EQ(SpecDecdInit(&h, 0, 2, 13, 12000000, on_decoded, 1.0f, &d), 0);
        phandle_math_3a_decode = h;
        for (auto& f : modulated_frames(epoch, 60))
            feed(0, f);
        // The global handle is cleared before the decoder is freed, so the dispatcher cannot pass
        // a frame to a dead decoder.
        phandle_math_3a_decode = nullptr;
        SpecDecdFree(&h);  // drains the queue: every callback has run
        if (recording) {
            EXPECT_TRUE(d.hex.empty());
        } else {
            ASSERT_EQ(d.hex.size(), 1u);
            EXPECT_EQ(d.hex[0], "8D4840D6202CC371C32CE0576098");
            // The message was placed 100 µs after the epoch, which is 100 000 ns. The tolerance of
            // 50 ns is less than one sample period of about 83 ns.
            EXPECT_NEAR(static_cast<double>(d.times[0] - epoch), 100000.0, 50.0);
        }
        TearDown();
        std::remove(path.c_str());
    }
}

// A raw IQ file that cannot take more (here /dev/full: every flush fails
// with ENOSPC) is reported once and its frames go to the decoder instead.
TEST_F(Dispatcher, FailedRawIqFileLosesNoFrames)
{
    {
        std::lock_guard<std::mutex> lock(cfg_mutex);
        // Opening /dev/full succeeds and the error appears when data is written out, so the
        // dispatcher starts with a file that looks usable.
        ofs_yuanshi_iq.open("/dev/full", std::ios::binary);
        ASSERT_TRUE(ofs_yuanshi_iq.is_open());
        cfg.is_save_yuanshi_iq = 1;
        cfg.save_yuanshi_size_MByte = 10;
        cfg.yuanshi_written_bytes = 0;
    }
    const uint64_t epoch = 1766400000ULL * 1000000000ULL;
    Decoded d;
    void* h = nullptr;
    ASSERT_EQ(SpecDecdInit(&h, 0, 2, 13, 12000000, on_decoded, 1.0f, &d), 0);
    phandle_math_3a_decode = h;
    // 2 ms at 12 MHz is sample 24 000. This places the message well after the first failed write,
    // so it decodes only if the later frames were diverted.
    for (auto& f : modulated_frames(epoch, 80, 2e-3))  // the message in frame 47
        feed(0, f);
    phandle_math_3a_decode = nullptr;
    SpecDecdFree(&h);
    ASSERT_EQ(d.hex.size(), 1u);
    EXPECT_EQ(d.hex[0], "8D4840D6202CC371C32CE0576098");
    const auto r = reports();
    EXPECT_EQ(std::count(r.begin(), r.end(), "_rx_data_cbk_t|yuanshi iq write failed\n"), 1);
    std::lock_guard<std::mutex> lock(cfg_mutex);
    // Fewer than ten frames were counted as written, so the failure was noticed long before the
    // message.
    EXPECT_LT(cfg.yuanshi_written_bytes, 10u * VARDO_FRAME_BYTES);
    // The stream is a global, so its error flags are cleared before another test uses it.
    ofs_yuanshi_iq.clear();
}

TEST_F(Dispatcher, FramesWithoutTimeOrDecoderAreDropped)
{
    Decoded d;
    void* h = nullptr;
    ASSERT_EQ(SpecDecdInit(&h, 0, 2, 13, 12000000, on_decoded, 1.0f, &d), 0);
    phandle_math_3a_decode = h;
    auto frames = modulated_frames(1766400000ULL * 1000000000ULL, 60);
    for (auto& f : frames) {
        // Overwrites the format 3 set by modulated_frames; the frames are otherwise the ones that
        // decode in the tests above.
        f[21] = 7;  // no known time format
        feed(0, f);
    }
    phandle_math_3a_decode = nullptr;
    // The last index is 60 by now, and restarting at 1 would count as a loss and break the check
    // for no reports.
    lastframindex_ch0_zdddc = 0;  // the same indices again: no loss
    for (auto& f : modulated_frames(1766400000ULL * 1000000000ULL, 60))
        feed(0, f);  // no decoder: dropped silently
    SpecDecdFree(&h);
    // Checked after SpecDecdFree has drained the queue, so a late callback cannot be missed.
    EXPECT_TRUE(d.hex.empty());
    EXPECT_TRUE(reports().empty());
}

}  // namespace
