// Receive streaming of Device_UHD: one thread per receive channel refills
// the channel's IIO DMA buffer, cuts the byte stream into 2112-byte frames
// at their sync words and hands every frame to the receive callback.
//
// Channel 0 carries the narrowband data of the ADS-B service (12 MS/s x 4
// bytes x 2112/2048 = 49.5 MB/s) through a buffer of 1081344 samples
// (4325376 bytes, about 87 ms of that stream per refill); channel 1, the
// low-band channel, through 135168 samples (540672 bytes). Frames lying
// wholly inside a refill are delivered from the IIO buffer itself; only a
// frame cut by a refill boundary is assembled in the accumulation buffer.
#include "device_uhd.h"

#include "frame_splitter.h"
#include "register_map.h"
#include "sigpipe_guard.h"

#include <iio.h>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <shared_mutex>
#include <thread>

// Written by every start of a channel: its IIO buffer size in samples.
std::atomic<uint64_t> tmp_block_size[2] = {0, 0};

using namespace vardo::fpga;

namespace {

// Argument of the receive thread.
struct ThreadRecvParam {
    int channel;
    Device_UHD* device;
};

// IIO buffer of each channel in samples of two 16-bit rails (4 bytes).
constexpr uint64_t kRecvSamples[2] = {0x108000, 0x21000};
constexpr unsigned kSampleBytes = 4;

constexpr int kRateWindowMs = 1000;

// A refill that fails returns at once when the connection is gone: after
// three refused refills in a row each further pass sleeps 5 ms instead of
// spinning a core on a dead socket (200 attempts per second at most).
constexpr int kBackoffAfter = 3;
constexpr auto kBackoff = std::chrono::milliseconds(5);
// Channel 1's pause after every refused refill.
constexpr auto kChannel1Pause = std::chrono::milliseconds(10);
// libiio answers every refill on a buffer whose socket was closed with
// -EPIPE, for good. After 20 failed refills in a row (about 85 ms with the
// back-off) the buffer is destroyed and opened again on a new connection;
// while that fails, a new attempt follows every 200 ms.
constexpr int kReopenAfter = 20;
constexpr auto kReopenRetry = std::chrono::milliseconds(200);

struct ChannelNames {
    const char* phy;    // transceiver channel of the port ("ensm_mode")
    const char* txDev;  // transmit DMA device sharing the port
    const char* rxDev;  // receive DMA device
};
constexpr ChannelNames kNames[2] = {
    {"voltage0", "axi-adrv9002-tx-lpc", "axi-adrv9002-rx-lpc"},
    {"voltage1", "axi-adrv9002-tx2-lpc", "axi-adrv9002-rx2-lpc"},
};
constexpr const char* kRxRails[2] = {"voltage0_i", "voltage0_q"};
constexpr const char* kTxRails[2] = {"voltage0", "voltage1"};

using Clock = std::chrono::steady_clock;

void set_ensm(iio_device* phy, const char* chan, bool output, const char* mode)
{
    if (!phy)
        return;
    // The ENSM write is a request to the transceiver's state machine; the
    // stream works or fails on its own whatever the driver answers.
    if (iio_channel* c = iio_device_find_channel(phy, chan, output))
        (void)iio_channel_attr_write(c, "ensm_mode", mode);
}

void sleep_while(const std::atomic<bool>& flag, std::chrono::milliseconds total)
{
    // In 10 ms steps, so a stop never waits for a whole retry period.
    const auto end = Clock::now() + total;
    while (flag.load(std::memory_order_relaxed) && Clock::now() < end)
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(10), end - Clock::now()));
}

// State of one running receive thread.
class Receiver {
public:
    Receiver(Device_UHD& d, int ch)
        : d_(d), ch_(ch), ctx_(d.ctx.get()), block_(tmp_block_size[ch].load()),
          splitter_(d.recvBuf[ch].get(), static_cast<size_t>(d.recvBufSize[ch])), sink_{this}
    {
    }

    // Transceiver and DMA preparation; false when a device, a channel or
    // the buffer is missing.
    bool prepare();
    void run();
    // Transceiver back to primed, buffer destroyed, rails disabled.
    void teardown();

private:
    bool open_buffer();
    void rate_step();
    static void deliver(void* user, uint8_t* frame);
    void publish();

    Device_UHD& d_;
    const int ch_;
    iio_context* const ctx_;
    const uint64_t block_;  // samples per refill
    vardo::FrameSplitter splitter_;
    struct Sink {
        Receiver* self;
    } sink_;
    iio_device* phy_ = nullptr;
    Clock::time_point last_ = Clock::now();
    uint64_t bytes_ = 0;    // stream bytes since the last rate step
    uint64_t refused_ = 0;  // refills refused since the start
};

bool Receiver::prepare()
{
    const ChannelNames& n = kNames[ch_];
    phy_ = iio_context_find_device(ctx_, "adrv9002-phy");
    if (!phy_)
        return false;
    set_ensm(phy_, n.phy, false, "rf_enabled");

    // The port's transmit rails are switched off while it receives. The
    // handles stay local: the transmit thread of the same port owns the
    // device's transmit record.
    if (iio_device* tx = iio_context_find_device(ctx_, n.txDev)) {
        for (const char* id : kTxRails) {
            iio_channel* c = iio_device_find_channel(tx, id, true);
            if (!c)
                break;
            if (iio_channel_is_enabled(c))
                iio_channel_disable(c);
        }
    }
    set_ensm(phy_, n.phy, true, "primed");

    RxStreamHandles& s = d_.rxStream[ch_];
    s.rxDev = iio_context_find_device(ctx_, n.rxDev);
    if (!s.rxDev)
        return false;
    for (int k = 0; k < 2; k++) {
        s.rxChan[k] = iio_device_find_channel(s.rxDev, kRxRails[k], false);
        if (!s.rxChan[k])
            return false;
        if (!iio_channel_is_enabled(s.rxChan[k]))
            iio_channel_enable(s.rxChan[k]);
    }
    return open_buffer();
}

bool Receiver::open_buffer()
{
    RxStreamHandles& s = d_.rxStream[ch_];
    // Streaming, not cyclic: every refill brings new data.
    s.rxBuf.reset(iio_device_create_buffer(s.rxDev, block_, false));
    return static_cast<bool>(s.rxBuf);
}

void Receiver::teardown()
{
    RxStreamHandles& s = d_.rxStream[ch_];
    const ChannelNames& n = kNames[ch_];
    if (!phy_)
        phy_ = iio_context_find_device(ctx_, "adrv9002-phy");
    set_ensm(phy_, n.phy, false, "primed");
    // Destroying the buffer sends CLOSE on its socket: on a connection the
    // board has dropped that write raises SIGPIPE, blocked in this thread.
    s.rxBuf.reset();
    vardo::consume_pending_sigpipe();
    s.rxDev = iio_context_find_device(ctx_, n.rxDev);
    for (int k = 0; k < 2; k++) {
        s.rxChan[k] = s.rxDev ? iio_device_find_channel(s.rxDev, kRxRails[k], false) : nullptr;
        if (!s.rxChan[k])
            break;
        if (iio_channel_is_enabled(s.rxChan[k]))
            iio_channel_disable(s.rxChan[k]);
    }
}

void Receiver::rate_step()
{
    const auto now = Clock::now();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
    if (ms > kRateWindowMs) {
        d_.recvSpeed[ch_].store(static_cast<double>(bytes_) / static_cast<double>(ms) * 1000.0,
                                std::memory_order_relaxed);
        last_ = now;
        bytes_ = 0;
    }
}

void Receiver::deliver(void* user, uint8_t* frame)
{
    Receiver& r = *static_cast<Sink*>(user)->self;
    Device_UHD& d = r.d_;
    if (!d.recvCallback)
        return;  // no callback: the frame is consumed and dropped
    d.recvCallback(r.ch_, frame, static_cast<int>(vardo::FrameSplitter::kFrameBytes));
    if (frame[12] == GPS_Info) {
        // The FPGA stores the report last character first, ended by a zero
        // byte when shorter than the 28 characters it has room for.
        char text[28];
        size_t len = 0;
        const uint8_t* p = frame + VARDO_FRAME_HEADER_BYTES;
        while (len < sizeof text && p[len] != 0)
            len++;
        std::reverse_copy(p, p + len, text);
        std::lock_guard<std::mutex> lock(d.gpsInfoMutex);
        d.gpsInfo.assign(text, len);
    }
}

void Receiver::publish()
{
    d_.recvFrames[ch_].store(splitter_.frames(), std::memory_order_relaxed);
    d_.recvSkippedBytes[ch_].store(splitter_.skipped_bytes(), std::memory_order_relaxed);
    d_.recvRefillErrors[ch_].store(refused_, std::memory_order_relaxed);
    d_.recvPending[ch_] = static_cast<int>(splitter_.pending());
}

void Receiver::run()
{
    std::atomic<bool>& flag = d_.recvFlag[ch_];
    RxStreamHandles& s = d_.rxStream[ch_];
    const uint64_t most = kSampleBytes * block_;
    int failed = 0;  // refused refills in a row
    while (flag.load(std::memory_order_relaxed)) {
        if (!s.rxBuf) {
            // Reopening after a lost connection.
            if (!open_buffer()) {
                vardo::consume_pending_sigpipe();
                sleep_while(flag, kReopenRetry);
                continue;
            }
            d_.recvReopens[ch_].fetch_add(1, std::memory_order_relaxed);
        }
        const int n = static_cast<int>(iio_buffer_refill(s.rxBuf.get()));
        if (n <= 0 || static_cast<uint64_t>(n) > most) {
            refused_++;
            publish();
            rate_step();
            if (n < 0)
                vardo::consume_pending_sigpipe();
            if (ch_ == 1)
                std::this_thread::sleep_for(kChannel1Pause);
            if (++failed >= kBackoffAfter)
                std::this_thread::sleep_for(kBackoff);
            if (n < 0 && failed >= kReopenAfter) {
                // The frames of the old connection are gone; the new one
                // begins a new stream.
                s.rxBuf.reset();
                vardo::consume_pending_sigpipe();
                splitter_.reset();
                failed = 0;
            }
            continue;
        }
        failed = 0;
        bytes_ += static_cast<uint64_t>(n);
        uint8_t* p = static_cast<uint8_t*>(iio_buffer_start(s.rxBuf.get()));
        {
            // One shared hold per refill, not per frame: the other channel
            // delivers at the same time; only a callback replacement waits.
            std::shared_lock<std::shared_mutex> lock(d_.recvCallbackMutex);
            splitter_.feed(p, static_cast<size_t>(n), deliver, &sink_, flag);
        }
        if (flag.load(std::memory_order_relaxed))
            publish();
        else
            // Stopped inside the refill: its unscanned rest is dropped with
            // the stream, not counted as bytes that began no frame.
            d_.recvFrames[ch_].store(splitter_.frames(), std::memory_order_relaxed);
        rate_step();
    }
}

void print_exception(const char* what)
{
    // Straight to standard output, as at every board boundary.
    std::fputs(what, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

void ThreadRecv_Func(ThreadRecvParam param)
{
    // Board writes from this thread must never end the host on a dropped
    // connection (see sigpipe_guard.h).
    vardo::block_sigpipe_in_this_thread();
    Device_UHD* d = param.device;
    if (!d)
        return;
    const int ch = param.channel;
    if (d->ctx) {
        Receiver r(*d, ch);
        try {
            if (r.prepare())
                r.run();
        } catch (const std::exception& e) {
            // The callback included: the stream ends, but the channel is
            // still torn down so that a new start finds the DMA free.
            print_exception(e.what());
        } catch (abi::__forced_unwind&) {
            // The thread is being cancelled or is exiting: the unwind must
            // go on, or the runtime aborts the process.
            throw;
        } catch (...) {
            print_exception("unknown exception");
        }
        try {
            r.teardown();
        } catch (const std::exception& e) {
            print_exception(e.what());
        }
    }
    // Ended by a stop, for want of a board, a DMA device or a buffer, or by
    // an exception: in every case the channel no longer streams, and
    // isDevRecving says so.
    d->rxStream[ch].rxBuf.reset();
    vardo::consume_pending_sigpipe();
    d->recvFlag[ch].store(false);
}

}  // namespace

void Device_UHD::startDevRecv(int ch)
{
    if (ch != 0 && ch != 1)
        return;
    if (recvThread[ch]) {
        // While the channel streams a second start is its stop. A thread
        // that ended by itself (no board, a missing DMA device, a failed
        // buffer) is collected and the channel started afresh.
        const bool streaming = recvFlag[ch].load();
        stopDevRecv(ch);
        if (streaming)
            return;
    }
    const uint64_t samples = kRecvSamples[ch];
    tmp_block_size[ch].store(samples);
    // Twice the sample count in bytes: half a full refill, and far more
    // than the one frame that can straddle two refills.
    const int size = static_cast<int>(2 * samples);
    recvBuf[ch].reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!recvBuf[ch])
        return;
    recvBufSize[ch] = size;
    recvPending[ch] = 0;
    recvFrames[ch].store(0);
    recvSkippedBytes[ch].store(0);
    recvRefillErrors[ch].store(0);
    recvReopens[ch].store(0);
    recvFlag[ch].store(true);

    // This port now receives: its transmit master switch bit goes off.
    const int bit = 1 << ch;
    const int mask = txEnableMask.fetch_and(~bit) & ~bit;
    set_trov_rx_addr_val(ctx.get(), kTxEnable, mask);
    // The FPGA's time counter starts from the current Unix time.
    const long long now = static_cast<long long>(std::time(nullptr));
    set_trov_rx_addr_val(ctx.get(), kTimerLow, static_cast<long>(now & 0xFFFFFFFFLL));
    set_trov_rx_addr_val(ctx.get(), kTimerHigh, static_cast<long>(now >> 32));

    try {
        recvThread[ch] = std::make_shared<std::thread>(ThreadRecv_Func, ThreadRecvParam{ch, this});
    } catch (const std::exception& e) {
        print_exception(e.what());
        recvFlag[ch].store(false);
        recvBuf[ch].reset();
        recvBufSize[ch] = 0;
    }
}

void Device_UHD::stopDevRecv(int ch)
{
    if (ch != 0 && ch != 1)
        return;
    if (!recvThread[ch])
        return;
    recvFlag[ch].store(false);
    if (recvThread[ch]->get_id() == std::this_thread::get_id())
        return;  // from the channel's own callback: it ends after this refill
    // Waits for the current refill (at most the context timeout) and the
    // channel's teardown.
    if (recvThread[ch]->joinable())
        recvThread[ch]->join();
    recvThread[ch].reset();
    recvBuf[ch].reset();
    recvPending[ch] = 0;
}

bool Device_UHD::isDevRecving(int ch) const
{
    if (ch != 0 && ch != 1)
        return false;
    return recvFlag[ch].load();
}

double Device_UHD::getDevRecvSpeed(int ch) const
{
    if (ch != 0 && ch != 1)
        return 0.0;
    return recvSpeed[ch].load(std::memory_order_relaxed);
}
