// Cuts the DMA byte stream of one receive channel into 2112-byte frames.
//
// The FPGA writes frames back to back into the DMA buffer, but a refill
// boundary falls anywhere, and after an overrun or a restart the stream may
// start mid-frame. Each refill is scanned for the sync word 0xF628F6F6
// (bytes F6 F6 28 F6); a frame found wholly inside the refill is handed out
// in place, from the IIO buffer itself. Only a frame that straddles two
// refills is assembled in the accumulation buffer: its head from the end of
// one refill, its rest from the start of the next. Successive refills thus
// form one continuous stream in which every frame whose sync word is found
// is delivered exactly once and in order.
//
// No IIO and no threads here: bytes in, frame callbacks out. The
// accumulation buffer is allocated once, at construction; feed() never
// allocates and takes no lock.
#ifndef VARDO_FRAME_SPLITTER_H
#define VARDO_FRAME_SPLITTER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "iq_payload.h"

namespace vardo {

class FrameSplitter {
public:
    static constexpr size_t kFrameBytes = VARDO_FRAME_BYTES;

    // Called once per frame with its first byte (the sync word). The memory
    // is valid only during the call and need not be aligned.
    using Sink = void (*)(void* user, uint8_t* frame);

    // accum_bytes: capacity of the accumulation buffer; at least two frames
    // (smaller values are raised to that).
    explicit FrameSplitter(size_t accum_bytes = 2 * kFrameBytes);
    // The same over caller-owned storage of accum_bytes bytes, which must
    // outlive the splitter (a receive channel's accumulation buffer). Below
    // two frames an own buffer is allocated instead.
    FrameSplitter(uint8_t* storage, size_t accum_bytes);
    FrameSplitter(const FrameSplitter&) = delete;
    FrameSplitter& operator=(const FrameSplitter&) = delete;

    // Forget any pending partial frame (a restart begins a new stream).
    void reset() { pending_ = 0; }

    // Scan one refill of n bytes. While *run is true frames go to sink (a
    // null sink consumes and drops them). When *run turns false the scan
    // stops where it is and the unscanned bytes are kept as pending.
    void feed(uint8_t* data, size_t n, Sink sink, void* user, const std::atomic<bool>& run);

    // Bytes of an unfinished frame (or of a possible sync word) kept for
    // the next refill.
    size_t pending() const { return pending_; }

    // Counters since construction: frames handed out, and bytes that did
    // not begin a frame (garbage, or the remains of a frame whose start
    // was lost). Read from the thread that feeds.
    uint64_t frames() const { return frames_; }
    uint64_t skipped_bytes() const { return skipped_; }

private:
    // Scans data[from, len) for frames that start before `limit`: returns
    // the offset where scanning ended (the unconsumed tail, or `limit`).
    size_t scan(uint8_t* data, size_t from, size_t len, size_t limit, Sink sink, void* user,
                const std::atomic<bool>& run);

    std::unique_ptr<uint8_t[]> own_;
    uint8_t* acc_;
    size_t cap_;
    size_t pending_ = 0;
    bool cut_ = false;  // a stop request ended the last feed early
    uint64_t frames_ = 0;
    uint64_t skipped_ = 0;
};

}  // namespace vardo

#endif
