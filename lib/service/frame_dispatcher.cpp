// The frame dispatcher: the receive callback of both receive channels while
// the ADS-B service runs. It sorts every 2112-byte frame:
//  - receive channel 1 (low band): every frame to the host's IQ callback;
//  - "zd_ddc" frames of either channel: lost-frame check on the index;
//  - "zd_ddc" frames of receive channel 0: raw IQ recording, or the payload
//    with its time stamp to the Mode S decoder.
//
// It runs on the receive threads, once per frame (about 23 400 frames/s on
// channel 0 at 12 MS/s), so it allocates nothing and holds cfg_mutex only
// for the raw IQ counters and one file write.
#include <cstring>
#include <sstream>

#include "error_callback.h"
#include "report_file.h"
#include "frame_time.h"
#include "iq_payload.h"
#include "service_context.h"
#include "service_state.h"

int32_t lastframindex_ch0_zdddc = 0;
int32_t lastframindex_ch1_zdddc = 0;
time_t print_t1 = 0;
time_t print_t2 = 0;
std::atomic<void*> phandle_math_3a_decode{nullptr};

namespace {

// The host's IQ callback and its user value must change as one pair while
// the receive thread of channel 1 reads them for every frame, and the
// callback must run without a lock held. A sequence lock gives both: the
// (rare) writer bumps the sequence to odd, stores the pair, bumps it to
// even; a reader retries until it saw the same even sequence on both sides.
struct IqTap {
    std::mutex writer;
    std::atomic<uint32_t> seq{0};
    std::atomic<vardo_iq_cbk_t> cbk{nullptr};
    std::atomic<void*> pusr{nullptr};
};
IqTap s_iq_tap;

void read_iq_tap(vardo_iq_cbk_t& cbk, void*& pusr)
{
    for (;;) {
        const uint32_t s1 = s_iq_tap.seq.load(std::memory_order_acquire);
        if (s1 & 1u)
            continue;
        // Acquire loads: the second look at the sequence cannot move ahead
        // of them, and a pair stored after the odd sequence is seen with it.
        cbk = s_iq_tap.cbk.load(std::memory_order_acquire);
        pusr = s_iq_tap.pusr.load(std::memory_order_acquire);
        if (s_iq_tap.seq.load(std::memory_order_acquire) == s1)
            return;
    }
}

void report_lost(int ch, int32_t idx, int32_t last)
{
    std::ostringstream os;
    os << "loseframe!!!=> channel:[" << ch << "]\tcurrent_index:[" << idx << "]\tlast_index:[" << last
       << "]\n";
    error_callback_call(vardo::report_file::c_interface, "_rx_data_cbk_t", os.str().c_str());
}

// Lost-frame check of one frame channel. The index is 16 bits and wraps;
// index 0 restarts the sequence and is never tested, so 65535 -> 0 is no
// loss while 65535 -> 1 is.
void check_lost(int ch, int32_t idx, int32_t& last, time_t& last_report)
{
    if (idx != 0 && last != 0 && idx != last + 1) {
        const time_t now = time(nullptr);
        if (difftime(now, last_report) > 5.0) {
            report_lost(ch, idx, last);
            last_report = now;
        }
    }
    last = idx;
}

// Raw IQ recording of one frame. True when the frame went to the file (it
// then does not reach the decoder).
//
// Only the frame that fills the current file triggers the rotation; a frame
// that is not written because recording is off, the size is 0 or the file is
// not open yet changes nothing, so a configuration pass that switches
// recording on while frames arrive does open its file.
bool record_raw_iq(const uint8_t* frame, int len)
{
    // Recording off (the usual case): nothing to do and no lock to take on
    // the receive thread; the flag is an atomic the configuration thread sets.
    if (!cfg.is_save_yuanshi_iq.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lock(cfg_mutex);
    // A stream that has failed (disk full, file too large) records nothing
    // more: its frames go to the decoder instead of being lost twice.
    if (!cfg.is_save_yuanshi_iq.load(std::memory_order_relaxed) || cfg.save_yuanshi_size_MByte == 0 ||
        !ofs_yuanshi_iq.is_open() || !ofs_yuanshi_iq.good())
        return false;
    const uint64_t written = cfg.yuanshi_written_bytes + static_cast<uint64_t>(len);
    const uint64_t mb = written >> 20;
    if (mb < cfg.save_yuanshi_size_MByte) {
        ofs_yuanshi_iq.write(reinterpret_cast<const char*>(frame), len);
        if (!ofs_yuanshi_iq.good()) {
            // Reported once: the stream stays failed until the next file.
            error_callback_call(vardo::report_file::c_interface, "_rx_data_cbk_t",
                                "yuanshi iq write failed\n");
            return false;
        }
        cfg.yuanshi_written_bytes = written;
        return true;
    }
    // This frame would fill the file: it is not written; the configuration
    // thread starts the next file at its next pass.
    cfg.yuanshi_written_bytes = 0;
    cfg.is_save_yuanshi_iq.store(0, std::memory_order_relaxed);
    cfg.need_new_yuanshi_file = true;
    return false;
}

}  // namespace

extern "C" int set_iq_cbk(context_t* ctx, vardo_iq_cbk_t cbk, void* pusr)
{
    if (ctx == nullptr)
        return -1;
    std::lock_guard<std::mutex> lock(s_iq_tap.writer);
    const uint32_t s = s_iq_tap.seq.load(std::memory_order_relaxed);
    s_iq_tap.seq.store(s + 1, std::memory_order_relaxed);
    // Release stores: a reader that sees either new value also sees the odd
    // sequence stored before it.
    s_iq_tap.cbk.store(cbk, std::memory_order_release);
    s_iq_tap.pusr.store(pusr, std::memory_order_release);
    s_iq_tap.seq.store(s + 2, std::memory_order_release);
    return 0;
}

void _iq_cbk_t(void*, void*, unsigned long) { }

void _rx_data_cbk_t(int ch, void* frame, int len)
{
    if (frame == nullptr || len < static_cast<int>(VARDO_FRAME_BYTES))
        return;
    const uint8_t* f = static_cast<const uint8_t*>(frame);

    if (ch != 0) {
        vardo_iq_cbk_t cbk;
        void* pusr;
        read_iq_tap(cbk, pusr);
        if (cbk != nullptr)
            cbk(pusr, frame, static_cast<unsigned long>(len));
    }

    if (f[12] != 1)  // only "zd_ddc" goes on
        return;
    const int fch = f[14];
    const int32_t idx = static_cast<int32_t>(f[18] | (f[19] << 8));
    if (fch == 0)
        check_lost(ch, idx, lastframindex_ch0_zdddc, print_t1);
    else if (fch == 1)
        check_lost(ch, idx, lastframindex_ch1_zdddc, print_t2);

    if (ch != 0)
        return;
    if (record_raw_iq(f, len))
        return;

    // mktime for formats 1 and 2 only when the calendar seconds change.
    thread_local vardo::FrameTimeCache time_cache;
    const int64_t t = vardo::frame_time_ns(f, time_cache);
    void* decoder = phandle_math_3a_decode.load(std::memory_order_acquire);
    if (t == 0 || decoder == nullptr)
        return;
    if (SpecDecdInput(decoder, f + VARDO_FRAME_HEADER_BYTES, VARDO_PAYLOAD_BYTES, static_cast<uint64_t>(t)) !=
        0)
        error_callback_call(vardo::report_file::c_interface, "_rx_data_cbk_t", "t数据溢出\n");
}
