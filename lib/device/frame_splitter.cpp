#include "frame_splitter.h"

#include <algorithm>
#include <cstring>

namespace vardo {

namespace {

// Sync word as it appears in the little-endian stream.
constexpr uint8_t kSync[4] = {0xF6, 0xF6, 0x28, 0xF6};

inline bool is_sync(const uint8_t* p)
{
    return std::memcmp(p, kSync, 4) == 0;
}

}  // namespace

FrameSplitter::FrameSplitter(size_t accum_bytes)
    : own_(new uint8_t[std::max(accum_bytes, 2 * kFrameBytes)]), acc_(own_.get()),
      cap_(std::max(accum_bytes, 2 * kFrameBytes))
{
}

FrameSplitter::FrameSplitter(uint8_t* storage, size_t accum_bytes) : acc_(storage), cap_(accum_bytes)
{
    if (!storage || accum_bytes < 2 * kFrameBytes) {
        cap_ = 2 * kFrameBytes;
        own_.reset(new uint8_t[cap_]);
        acc_ = own_.get();
    }
}

size_t FrameSplitter::scan(uint8_t* data, size_t i, size_t len, size_t limit, Sink sink, void* user,
                           const std::atomic<bool>& run)
{
    while (i < limit && run.load(std::memory_order_relaxed)) {
        // Fewer than a sync word plus one byte left: keep it for the next
        // refill, which may complete a sync word cut at the boundary.
        if (i + 4 >= len)
            return i;
        if (!is_sync(data + i)) {
            // Garbage: jump to the next candidate first byte instead of
            // stepping one byte at a time.
            const void* next = std::memchr(data + i + 1, kSync[0], len - i - 1);
            size_t j = next ? static_cast<size_t>(static_cast<const uint8_t*>(next) - data) : len;
            // Never skip into the last four bytes unexamined: they may hold
            // the start of a sync word.
            if (j > len - 4)
                j = std::max(i + 1, len - 4);
            j = std::min(j, std::max(limit, i + 1));
            skipped_ += j - i;
            i = j;
            continue;
        }
        if (i + kFrameBytes > len)
            return i;
        if (sink)
            sink(user, data + i);
        ++frames_;
        // Frames follow back to back: the next sync word is normally right
        // here, so no byte-wise search is needed.
        i += kFrameBytes;
    }
    return i;
}

void FrameSplitter::feed(uint8_t* data, size_t n, Sink sink, void* user, const std::atomic<bool>& run)
{
    if (n == 0)
        return;
    if (cut_) {
        // The last feed was stopped part way: the bytes it kept and this
        // refill are not one continuous stream, and gluing them would make
        // up a frame. Start afresh; what is dropped is counted.
        skipped_ += pending_;
        pending_ = 0;
        cut_ = false;
    }
    size_t from = 0;  // where the in-place scan of this refill starts
    if (pending_ > 0) {
        // Complete the straddling piece, and nothing more: a frame that
        // starts in the old tail (always shorter than a frame) needs at most
        // F - 1 bytes of this refill; frames that start in the refill
        // itself are left to the in-place scan below.
        const size_t old = pending_;
        const size_t take = std::min(n, kFrameBytes - 1);
        std::memcpy(acc_ + old, data, take);
        const size_t len = old + take;
        const size_t tail = scan(acc_, 0, len, old, sink, user, run);
        if (tail < old) {
            // The refill was too short to complete the frame (then all of
            // it was copied), or the scan was stopped: the stream's rest is
            // in the accumulation buffer.
            pending_ = len - tail;
            std::memmove(acc_, acc_ + tail, pending_);
            cut_ = !run.load(std::memory_order_relaxed);
            return;
        }
        // The old tail is consumed; the stream continues inside this
        // refill, which is scanned in place from there.
        from = tail - old;
        pending_ = 0;
    }
    const size_t tail = scan(data, from, n, n, sink, user, run);
    size_t keep = n - tail;
    if (keep > cap_) {
        // Only after a stop request: keep the newest bytes that fit; the
        // stream is being stopped anyway.
        skipped_ += keep - cap_;
        keep = cap_;
    }
    std::memcpy(acc_, data + n - keep, keep);
    pending_ = keep;
    cut_ = !run.load(std::memory_order_relaxed);
}

}  // namespace vardo
