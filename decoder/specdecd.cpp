// libCtrlSpecialDecode.so: the C interface of SpecDecd.h around the
// demodulator. One decoder = a bounded payload queue, a demodulator and
// the thread that runs it.
//
// Queue: a ring of 2^queue_log2 slots of one payload each, allocated at
// init. Each slot carries a sequence number (the bounded multi-producer
// queue of D. Vyukov): a producer claims a slot by one compare-and-swap of
// the write index, copies 2048 bytes and publishes the slot by a release
// store; the decoder thread takes slots in order. No lock, no allocation,
// no system call per payload; a full ring refuses the payload at once. The
// decoder thread polls the ring and sleeps 300 us when it is empty (about
// 7 payloads at 12 MS/s, far below the ring's depth), so producers never
// have to wake it.
//
// Handles: the value stored in *handle is a token (slot index + generation
// of a fixed process-wide table), not a pointer, so a freed, foreign or
// corrupted handle is recognised and refused without being dereferenced.
// SpecDecdInput marks its slot busy for the duration of the call;
// SpecDecdFree first invalidates the token and waits for the calls in
// progress before it stops the thread and frees the memory.
#include "SpecDecd.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "demod.h"
#include "iq_payload.h"

namespace {

using vardo::decoder::Demodulator;
using vardo::decoder::Message;

constexpr int kMaxDecoders = 64;
constexpr uintptr_t kTokenTag = uintptr_t(0x5DEC) << 48;
constexpr uintptr_t kTokenTagMask = uintptr_t(0xFFFF) << 48;

struct alignas(64) QueueSlot {
    std::atomic<uint64_t> seq;
    uint64_t time_ns;
    uint8_t data[VARDO_PAYLOAD_BYTES];
};

class Decoder final : public vardo::decoder::MessageSink {
public:
    Decoder(int channel, int queue_log2, int sample_rate, SpecDecdRetClbk cb, float threshold, void* user)
        : channel_(channel), mask_((uint64_t(1) << queue_log2) - 1), cb_(cb), user_(user),
          demod_(sample_rate / 2000000, threshold)
    {
        slots_.reset(new QueueSlot[mask_ + 1]);
        for (uint64_t i = 0; i <= mask_; ++i)
            slots_[i].seq.store(i, std::memory_order_relaxed);
    }
    ~Decoder() override { stop(); }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }

    // Drains the queue, flushes the stream and joins the thread.
    void stop()
    {
        stop_.store(true, std::memory_order_release);
        if (thread_.joinable())
            thread_.join();
    }

    // 0 queued, 1 queue full (payload dropped and counted).
    int push(const void* data, uint64_t time_ns)
    {
        uint64_t pos = enq_.load(std::memory_order_relaxed);
        QueueSlot* s;
        for (;;) {
            s = &slots_[pos & mask_];
            const uint64_t seq = s->seq.load(std::memory_order_acquire);
            const int64_t dif = static_cast<int64_t>(seq - pos);
            if (dif == 0) {
                if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                    break;
            } else if (dif < 0) {
                overflows_.fetch_add(1, std::memory_order_relaxed);
                return 1;
            } else {
                pos = enq_.load(std::memory_order_relaxed);
            }
        }
        std::memcpy(s->data, data, VARDO_PAYLOAD_BYTES);
        s->time_ns = time_ns;
        s->seq.store(pos + 1, std::memory_order_release);
        return 0;
    }

private:
    void run()
    {
        for (;;) {
            QueueSlot& s = slots_[deq_ & mask_];
            if (s.seq.load(std::memory_order_acquire) == deq_ + 1) {
                feed(s);
                s.seq.store(deq_ + mask_ + 1, std::memory_order_release);
                ++deq_;
                continue;
            }
            // Empty. On stop, what was queued before it has been taken (stop
            // is requested only after every producer call has returned).
            if (stop_.load(std::memory_order_acquire)) {
                if (s.seq.load(std::memory_order_acquire) == deq_ + 1)
                    continue;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        try {
            demod_.end_stream(*this);
        } catch (...) {
        }
    }

    void feed(QueueSlot& s)
    {
        // Little-endian int16 pairs; x86-64 is little-endian, so the payload
        // is read in place.
        int16_t iq[2 * VARDO_PAYLOAD_SAMPLES];
        std::memcpy(iq, s.data, sizeof iq);
        try {
            demod_.feed(iq, VARDO_PAYLOAD_SAMPLES, s.time_ns, *this);
        } catch (...) {
            // A throwing callback must not end the thread; the demodulator's
            // own work does not throw.
        }
    }

    void on_message(const Message& m) override
    {
        char rec[SPECDECD_RECORD_BYTES] = {};
        auto put32 = [&](int off, uint32_t v) { std::memcpy(rec + off, &v, 4); };
        auto put64 = [&](int off, uint64_t v) { std::memcpy(rec + off, &v, 8); };
        put32(0, SPECDECD_RECORD_BYTES);
        rec[4] = static_cast<char>(m.df);
        rec[5] = static_cast<char>(m.nbits);
        rec[6] = static_cast<char>(m.corrected);
        rec[7] = static_cast<char>((m.confirmed ? 1 : 0) | (m.ic != 0 ? 2 : 0) | (m.late ? 4 : 0));
        put32(8, m.address);
        std::memcpy(rec + 12, &m.snr_db, 4);
        put32(16, m.ic);
        put32(20, static_cast<uint32_t>(channel_));
        std::memcpy(rec + 24, m.bytes, 14);
        put64(40, m.sample);
        std::memcpy(rec + SPECDECD_OFF_LEVEL, &m.level, 4);
        static const char kHex[] = "0123456789ABCDEF";
        for (int i = 0; i < m.nbits / 8; ++i) {
            rec[SPECDECD_OFF_HEX + 2 * i] = kHex[m.bytes[i] >> 4];
            rec[SPECDECD_OFF_HEX + 2 * i + 1] = kHex[m.bytes[i] & 15];
        }
        put64(SPECDECD_OFF_TIME, m.time_ns);
        cb_(user_, SPECDECD_RECORD_BYTES, SPECDECD_SIG_MODES, rec, ++seq_);
    }

    const int channel_;
    const uint64_t mask_;
    const SpecDecdRetClbk cb_;
    void* const user_;
    std::unique_ptr<QueueSlot[]> slots_;
    alignas(64) std::atomic<uint64_t> enq_{0};
    alignas(64) std::atomic<uint64_t> overflows_{0};
    alignas(64) uint64_t deq_ = 0;  // decoder thread only
    std::atomic<bool> stop_{false};
    int seq_ = 0;
    Demodulator demod_;
    std::thread thread_;
};

// Process-wide table of live decoders. Zero-initialised (no constructor
// runs at load).
struct Entry {
    std::atomic<uint32_t> gen;  // generation of the live decoder, 0: none
    std::atomic<int> inflight;  // SpecDecdInput calls in progress
    std::atomic<Decoder*> decoder;
};
Entry g_entries[kMaxDecoders];
uint32_t g_next_gen = 0;  // under g_admin
std::mutex g_admin;       // Init and Free (not on the data path)

void* make_token(int idx, uint32_t gen)
{
    return reinterpret_cast<void*>(kTokenTag | (uintptr_t(gen) << 8) | uintptr_t(idx));
}

// Entry index and generation of a token, or -1.
int parse_token(const void* h, uint32_t* gen)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if ((v & kTokenTagMask) != kTokenTag)
        return -1;
    const int idx = static_cast<int>(v & 0xFF);
    *gen = static_cast<uint32_t>((v >> 8) & 0xFFFFFFFFu);
    if (idx >= kMaxDecoders || *gen == 0)
        return -1;
    return idx;
}

bool live(const void* h)
{
    uint32_t gen;
    const int idx = parse_token(h, &gen);
    return idx >= 0 && g_entries[idx].gen.load() == gen;
}

}  // namespace

extern "C" SPECDECD_API int SpecDecdInit(void** handle, int channel, int sig_type, int queue_log2,
                                         int sample_rate, SpecDecdRetClbk cb, float threshold, void* user)
{
    try {
        if (handle == nullptr || cb == nullptr)
            return -1;
        std::lock_guard<std::mutex> lock(g_admin);
        if (*handle != nullptr && live(*handle))
            return -1;
        if (sig_type != SPECDECD_SIG_MODES || queue_log2 < 4 || queue_log2 > 16 || sample_rate < 4000000 ||
            sample_rate > 24000000 || sample_rate % 2000000 != 0 || !(threshold >= 0.5f && threshold <= 4.0f))
            return -2;
        int idx = -1;
        for (int i = 0; i < kMaxDecoders && idx < 0; ++i)
            if (g_entries[i].decoder.load() == nullptr)
                idx = i;
        if (idx < 0)
            return -3;
        std::unique_ptr<Decoder> d(new (std::nothrow)
                                       Decoder(channel, queue_log2, sample_rate, cb, threshold, user));
        if (!d)
            return -3;
        d->start();
        if (++g_next_gen > 0xFFFFFFu)
            g_next_gen = 1;  // 24 bits fit the token
        const uint32_t gen = g_next_gen;
        g_entries[idx].decoder.store(d.release());
        g_entries[idx].gen.store(gen);
        *handle = make_token(idx, gen);
        return 0;
    } catch (...) {
        return -3;  // memory or thread not available
    }
}

extern "C" SPECDECD_API int SpecDecdInput(void* handle, const void* data, int len, uint64_t time_ns)
{
    uint32_t gen;
    const int idx = parse_token(handle, &gen);
    if (idx < 0 || data == nullptr)
        return -1;
    if (len != VARDO_PAYLOAD_BYTES)
        return -2;
    Entry& e = g_entries[idx];
    // Sequentially consistent pair with SpecDecdFree: either Free sees this
    // call in flight, or this call sees the token invalidated.
    e.inflight.fetch_add(1);
    int r = -1;
    if (e.gen.load() == gen) {
        Decoder* d = e.decoder.load();
        if (d != nullptr)
            r = d->push(data, time_ns);
    }
    e.inflight.fetch_sub(1);
    return r;
}

extern "C" SPECDECD_API int SpecDecdFree(void** handle)
{
    try {
        if (handle == nullptr)
            return -1;
        std::lock_guard<std::mutex> lock(g_admin);
        uint32_t gen;
        const int idx = parse_token(*handle, &gen);
        if (idx < 0 || g_entries[idx].gen.load() != gen)
            return -1;
        Entry& e = g_entries[idx];
        e.gen.store(0);
        while (e.inflight.load() != 0)
            std::this_thread::yield();
        std::unique_ptr<Decoder> d(e.decoder.exchange(nullptr));
        d->stop();
        d.reset();
        *handle = nullptr;
        return 0;
    } catch (...) {
        return -1;
    }
}
