// Frame splitter: refills of any size form one continuous stream; every
// frame whose sync word is found comes out once, in order, in place when it
// lies inside one refill.
#include "frame_splitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using vardo::FrameSplitter;

namespace {

constexpr size_t F = FrameSplitter::kFrameBytes;

// A frame whose bytes after the sync word encode its number, so order and
// integrity are both visible. Payload bytes never contain F6 here, except
// where a test puts one on purpose.
std::vector<uint8_t> make_frame(uint16_t index)
{
    std::vector<uint8_t> f(F);
    f[0] = 0xF6;
    f[1] = 0xF6;
    f[2] = 0x28;
    f[3] = 0xF6;
    f[12] = 1;
    f[18] = static_cast<uint8_t>(index);
    f[19] = static_cast<uint8_t>(index >> 8);
    for (size_t i = 64; i < F; ++i)
        f[i] = static_cast<uint8_t>((i * 7 + index) % 200);
    return f;
}

struct Collector {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<bool> in_place;  // delivered from inside the refill buffer
    const uint8_t* refill_begin = nullptr;
    const uint8_t* refill_end = nullptr;
    static void sink(void* user, uint8_t* frame)
    {
        auto* c = static_cast<Collector*>(user);
        c->frames.emplace_back(frame, frame + F);
        c->in_place.push_back(frame >= c->refill_begin && frame + F <= c->refill_end);
    }
};

// Feeds `stream` in chunks of the given sizes (the last size repeats).
void feed_chunked(FrameSplitter& s, Collector& c, std::vector<uint8_t> stream,
                  const std::vector<size_t>& sizes, const std::atomic<bool>& run)
{
    size_t pos = 0, k = 0;
    while (pos < stream.size()) {
        size_t n = std::min(sizes[std::min(k, sizes.size() - 1)], stream.size() - pos);
        // Each refill lives in its own buffer, as a DMA block would.
        std::vector<uint8_t> refill(stream.begin() + pos, stream.begin() + pos + n);
        c.refill_begin = refill.data();
        c.refill_end = refill.data() + refill.size();
        s.feed(refill.data(), refill.size(), Collector::sink, &c, run);
        pos += n;
        ++k;
    }
}

std::atomic<bool> g_run{true};

TEST(FrameSplitter, ChunkingsDeliverEveryFrameOnceInOrder)
{
    // Stream: 100 garbage bytes, 5 frames back to back, 37 garbage bytes,
    // 3 frames, 3 trailing bytes that are not a sync word.
    std::vector<uint8_t> stream(100, 0x55);
    std::vector<std::vector<uint8_t>> expected;
    for (uint16_t i = 0; i < 8; ++i) {
        if (i == 5)
            stream.insert(stream.end(), 37, 0xF6);  // candidate bytes that never complete a sync
        expected.push_back(make_frame(i));
        stream.insert(stream.end(), expected.back().begin(), expected.back().end());
    }
    stream.insert(stream.end(), {0x01, 0x02, 0x03});
    const uint64_t garbage = 100 + 37;

    struct Case {
        const char* name;
        std::vector<size_t> sizes;  // refill sizes in order; the last repeats
    } cases[] = {
        {"one refill", {1 << 20}},
        {"frame split 1000/1112", {100 + 1000, 1112}},
        {"sync word cut in the last four bytes", {100 + F + 2, 1 << 20}},
        {"sync word cut after one byte", {100 + F + 1, 1 << 20}},
        {"one byte at a time", {1}},
        {"three bytes at a time", {3}},
        {"exactly one frame per refill, offset by garbage", {F}},
        {"just under a frame", {F - 1}},
        {"two frames and a bit", {2 * F + 5}},
    };
    for (const auto& c : cases) {
        FrameSplitter s;
        Collector col;
        feed_chunked(s, col, stream, c.sizes, g_run);
        ASSERT_EQ(col.frames.size(), expected.size()) << c.name;
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(col.frames[i], expected[i]) << c.name << " frame " << i;
        EXPECT_EQ(s.frames(), expected.size()) << c.name;
        EXPECT_EQ(s.skipped_bytes() + s.pending(), garbage + 3) << c.name;
        EXPECT_LE(s.pending(), 3u) << c.name;
    }
}

TEST(FrameSplitter, RandomChunkingsMatchOneRefill)
{
    std::mt19937 rng(12345);
    std::vector<uint8_t> stream;
    size_t nframes = 0;
    for (uint16_t i = 0; i < 200; ++i) {
        size_t junk = rng() % 3 == 0 ? rng() % 50 : 0;
        for (size_t j = 0; j < junk; ++j)
            stream.push_back(static_cast<uint8_t>(rng() % 2 ? 0xF6 : rng()));
        auto f = make_frame(i);
        stream.insert(stream.end(), f.begin(), f.end());
        ++nframes;
    }
    FrameSplitter whole;
    Collector ref;
    feed_chunked(whole, ref, stream, {stream.size()}, g_run);
    // Each frame exactly once, in order, none invented from the junk.
    ASSERT_EQ(ref.frames.size(), nframes);
    for (uint16_t i = 0; i < nframes; ++i)
        ASSERT_EQ(ref.frames[i], make_frame(i)) << i;
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<size_t> sizes;
        for (int k = 0; k < 2000; ++k)
            sizes.push_back(1 + rng() % (3 * F));
        FrameSplitter s;
        Collector c;
        feed_chunked(s, c, stream, sizes, g_run);
        ASSERT_EQ(c.frames, ref.frames) << "trial " << trial;
        EXPECT_EQ(s.skipped_bytes(), whole.skipped_bytes()) << "trial " << trial;
    }
}

TEST(FrameSplitter, WholeFramesAreDeliveredInPlaceOnlyStraddlingOnesCopied)
{
    std::vector<uint8_t> stream;
    for (uint16_t i = 0; i < 6; ++i) {
        auto f = make_frame(i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Refills of 2.5 frames: frames 0,1 in place, 2 straddles, 3,4 in
    // place in the second refill, 5 in place in the last (short) refill.
    FrameSplitter s;
    Collector c;
    feed_chunked(s, c, stream, {F * 5 / 2}, g_run);
    ASSERT_EQ(c.frames.size(), 6u);
    std::vector<bool> expected = {true, true, false, true, true, true};
    EXPECT_EQ(c.in_place, expected);
    // Back to back: each next sync word is where the previous frame ended.
    EXPECT_EQ(s.skipped_bytes(), 0u);
}

TEST(FrameSplitter, CallerOwnedAccumulationBuffer)
{
    // A receive channel hands in its own accumulation buffer: a straddling
    // frame is assembled there, and nothing else is allocated for it.
    std::vector<uint8_t> stream;
    for (uint16_t i = 0; i < 6; ++i) {
        auto f = make_frame(i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    std::vector<uint8_t> storage(4 * F);
    FrameSplitter s(storage.data(), storage.size());
    struct InStorage : Collector {
        const uint8_t* lo = nullptr;
        const uint8_t* hi = nullptr;
        int straddlers = 0;
        static void sink(void* user, uint8_t* frame)
        {
            auto* c = static_cast<InStorage*>(user);
            Collector::sink(user, frame);
            if (frame >= c->lo && frame + F <= c->hi)
                c->straddlers++;
        }
    } c;
    c.lo = storage.data();
    c.hi = storage.data() + storage.size();
    size_t pos = 0;
    for (size_t n : {F + 1000, F + 1112, 2 * F + 500, F - 500}) {
        std::vector<uint8_t> refill(stream.begin() + pos, stream.begin() + pos + n);
        c.refill_begin = refill.data();
        c.refill_end = refill.data() + refill.size();
        s.feed(refill.data(), refill.size(), InStorage::sink, &c, g_run);
        pos += n;
    }
    ASSERT_EQ(pos, stream.size());
    ASSERT_EQ(c.frames.size(), 6u);
    for (uint16_t i = 0; i < 6; ++i)
        EXPECT_EQ(c.frames[i], make_frame(i)) << i;
    // Frames 1 (1000 + 1112 bytes) and 5 (500 + F - 500) straddle; the rest
    // lie in place.
    EXPECT_EQ(c.straddlers, 2);
    // Storage below two frames: the splitter falls back to its own buffer.
    FrameSplitter small(storage.data(), F);
    Collector d;
    feed_chunked(small, d, stream, {1000}, g_run);
    EXPECT_EQ(d.frames.size(), 6u);
}

TEST(FrameSplitter, NullSinkConsumesFrames)
{
    auto f = make_frame(7);
    FrameSplitter s;
    s.feed(f.data(), f.size(), nullptr, nullptr, g_run);
    EXPECT_EQ(s.frames(), 1u);
    EXPECT_EQ(s.pending(), 0u);
}

TEST(FrameSplitter, StopRequestEndsTheScanAndResetForgetsPending)
{
    std::vector<uint8_t> stream;
    for (uint16_t i = 0; i < 4; ++i) {
        auto f = make_frame(i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    struct StopAfterTwo {
        std::atomic<bool> run{true};
        int n = 0;
        static void sink(void* user, uint8_t*)
        {
            auto* self = static_cast<StopAfterTwo*>(user);
            if (++self->n == 2)
                self->run = false;
        }
    } st;
    FrameSplitter s;
    s.feed(stream.data(), stream.size(), StopAfterTwo::sink, &st, st.run);
    EXPECT_EQ(st.n, 2);
    EXPECT_EQ(s.pending(), 2 * F);  // the rest is kept, not lost silently
    s.reset();
    EXPECT_EQ(s.pending(), 0u);
    st.run = true;
    auto f = make_frame(9);
    Collector c;
    s.feed(f.data(), f.size(), Collector::sink, &c, st.run);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], f);
}

TEST(FrameSplitter, FrameStartCutByPrecedingLossIsSkippedNotMisframed)
{
    // The second half of a frame (no sync word) followed by whole frames:
    // the half is skipped byte-wise, the sync search finds the next frame.
    auto broken = make_frame(1);
    std::vector<uint8_t> stream(broken.begin() + 1000, broken.end());
    auto f2 = make_frame(2);
    stream.insert(stream.end(), f2.begin(), f2.end());
    FrameSplitter s;
    Collector c;
    feed_chunked(s, c, stream, {700}, g_run);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], f2);
    EXPECT_EQ(s.skipped_bytes(), F - 1000);
}

}  // namespace

// A stop request cuts a scan short and leaves bytes pending that do not
// continue into the next refill: the feeds after it never write past the
// accumulation buffer (ASan builds check the bound), never glue the cut
// stream into a made-up frame, and deliver the frames that follow.
TEST(FrameSplitter, FeedAfterAStoppedScanDeliversWhatWasKept)
{
    FrameSplitter s;  // the smallest buffer: two frames
    Collector c;
    std::vector<uint8_t> stream;
    for (uint16_t i = 1; i <= 3; ++i) {
        auto f = make_frame(i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    std::atomic<bool> stopped{false}, run{true};
    s.feed(stream.data(), stream.size(), Collector::sink, &c, stopped);
    EXPECT_TRUE(c.frames.empty());
    for (int k = 0; k < 2; ++k) {  // the stopped feed twice: still bounded
        auto f4 = make_frame(static_cast<uint16_t>(4 + k));
        s.feed(f4.data(), f4.size(), Collector::sink, &c, stopped);
    }
    auto f6 = make_frame(6);
    s.feed(f6.data(), f6.size(), Collector::sink, &c, run);
    auto f7 = make_frame(7);
    s.feed(f7.data(), f7.size(), Collector::sink, &c, run);
    ASSERT_FALSE(c.frames.empty());
    EXPECT_GT(s.skipped_bytes(), 0u);
    // What comes out is whole frames of the stream, in order, none invented.
    int last = 0;
    for (const auto& fr : c.frames) {
        const int idx = fr[18] | (fr[19] << 8);
        EXPECT_GT(idx, last);
        last = idx;
        EXPECT_EQ(fr, make_frame(static_cast<uint16_t>(idx)));
    }
    EXPECT_EQ(last, 7);
}
