// Transmit from file of Device_UHD: one thread per transmit port plays a
// file of IQ samples (int16 I, Q little-endian, as the DMA core takes them)
// through the port's IIO buffer, once or in a loop.
//
// Every push moves one buffer of 1081344 samples x 4 bytes = 4325376 bytes
// (17.6 ms at the full 61.44 MS/s). Above 30 MHz the port is tuned through
// the transceiver's local oscillator; at or below 30 MHz the ADRV9002
// cannot go, and an FPGA mixer running at 122.88 MHz shifts the baseband up
// instead (control word = freq / 122.88 MHz x 2^32).
#include "device_uhd.h"

#include "register_map.h"
#include "sigpipe_guard.h"

#include <iio.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

using namespace vardo::fpga;

namespace {

constexpr size_t kSendSamples = 1081344;
constexpr long long kPushBytes = 4325376;  // kSendSamples x 4 bytes

constexpr unsigned long long kLowBandTop = 30000000ULL;  // LO lower edge, Hz
constexpr unsigned long long kBandTop = 6000000000ULL;   // LO upper edge (exclusive), Hz
constexpr double kBaseRate = 61440000.0;                 // interpolation 2^0 rate
constexpr double kMixerClock = 122880000.0;              // low-band mixer clock, Hz

struct PortNames {
    const char* phy;     // transceiver channel of the port
    const char* lo;      // LO channel
    const char* loAttr;  // LO attribute
    const char* txDev;   // transmit DMA device
    const char* rxDev;   // receive DMA device of the same port
};
constexpr PortNames kPorts[2] = {
    {"voltage0", "altvoltage2", "TX1_LO_frequency", "axi-adrv9002-tx-lpc", "axi-adrv9002-rx-lpc"},
    {"voltage1", "altvoltage3", "TX2_LO_frequency", "axi-adrv9002-tx2-lpc", "axi-adrv9002-rx2-lpc"},
};
constexpr const char* kTxRails[2] = {"voltage0", "voltage1"};
constexpr const char* kRxRails[2] = {"voltage0_i", "voltage0_q"};

constexpr int kRateWindowMs = 1000;
// A push on a dropped connection fails at once: after three refused pushes
// in a row each retry waits 5 ms instead of spinning a core.
constexpr int kBackoffAfter = 3;
constexpr auto kBackoff = std::chrono::milliseconds(5);
constexpr size_t kReadBlock = 1 << 16;

using Clock = std::chrono::steady_clock;

void set_ensm(iio_device* phy, const char* chan, bool output, const char* mode)
{
    // A request to the transceiver's state machine; the push works or
    // fails on its own whatever the driver answers.
    if (iio_channel* c = phy ? iio_device_find_channel(phy, chan, output) : nullptr)
        (void)iio_channel_attr_write(c, "ensm_mode", mode);
}

void print_exception(const char* what)
{
    std::fputs(what, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

// First k in 0..10 with 61.44 MS/s / 2^k = sampleRate; 0 when none.
unsigned interpolation_exponent(unsigned long long sampleRate)
{
    for (unsigned k = 0; k <= 10; k++)
        if (kBaseRate / static_cast<double>(1u << k) == static_cast<double>(sampleRate))
            return k;
    return 0;
}

// The whole file as raw bytes; false when it cannot be opened.
bool load_file(const char* path, std::vector<uint8_t>& data)
{
    std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(f, std::fclose);
    uint8_t block[kReadBlock];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0)
        data.insert(data.end(), block, block + got);
    return true;
}

class Sender {
public:
    Sender(Device_UHD& d, int ch) : d_(d), ch_(ch), ctx_(d.ctx.get()) { }

    // Steps of one transmission, in order.
    uint32_t choose_band(unsigned long long freq);
    bool prepare(unsigned long long freq, unsigned k, uint32_t band);
    void play(const std::vector<uint8_t>& file, bool repeat);
    void end_of_playback(uint32_t band);
    void teardown();

private:
    Device_UHD& d_;
    const int ch_;
    iio_context* const ctx_;
    iio_device* phy_ = nullptr;
};

uint32_t Sender::choose_band(unsigned long long freq)
{
    const uint32_t bit = 1u << ch_;
    if (freq > kLowBandTop && freq < kBandTop)
        return d_.lowBandMask.fetch_and(~bit) & ~bit;
    if (freq > 0 && freq <= kLowBandTop)
        return d_.lowBandMask.fetch_or(bit) | bit;
    return d_.lowBandMask.load();
}

bool Sender::prepare(unsigned long long freq, unsigned k, uint32_t band)
{
    phy_ = iio_context_find_device(ctx_, "adrv9002-phy");
    if (!phy_ || freq == 0 || freq >= kBandTop)
        return false;
    const PortNames& n = kPorts[ch_];
    if (freq > kLowBandTop) {
        // Normal band: the port's receive rails go off (the handles stay
        // local; the receive thread owns the device's receive record).
        if (iio_device* rx = iio_context_find_device(ctx_, n.rxDev)) {
            for (const char* id : kRxRails) {
                iio_channel* c = iio_device_find_channel(rx, id, false);
                if (!c)
                    break;
                if (iio_channel_is_enabled(c))
                    iio_channel_disable(c);
            }
        }
        set_ensm(phy_, n.phy, false, "primed");
        set_ensm(phy_, n.phy, true, "rf_enabled");
        set_trov_rx_addr_val(ctx_, kTxInterp[ch_], static_cast<long>(k));
        set_trov_rx_addr_val(ctx_, kTxSelect, static_cast<long>(band));
        if (iio_channel* lo = iio_device_find_channel(phy_, n.lo, true))
            (void)iio_channel_attr_write_longlong(lo, n.loAttr, static_cast<long long>(freq));
    } else {
        // Low band: the LO stays where it is; the FPGA mixer shifts the
        // baseband to freq (10 MHz gives 349525333).
        set_ensm(phy_, n.phy, true, "primed");
        set_trov_rx_addr_val(ctx_, kTxInterp[ch_], static_cast<long>(k));
        const int word = static_cast<int>(static_cast<double>(freq) / kMixerClock * 4294967296.0);
        set_trov_rx_addr_val(ctx_, kTxLowBandWord[ch_], static_cast<long>(word));
        set_trov_rx_addr_val(ctx_, kTxSelect, static_cast<long>(band));
    }
    TxStreamHandles& s = d_.txStream[ch_];
    s.txDev = iio_context_find_device(ctx_, n.txDev);
    if (!s.txDev)
        return false;
    for (int i = 0; i < 2; i++) {
        s.txChan[i] = iio_device_find_channel(s.txDev, kTxRails[i], true);
        if (!s.txChan[i])
            break;
        if (!iio_channel_is_enabled(s.txChan[i]))
            iio_channel_enable(s.txChan[i]);
    }
    s.txBuf.reset(iio_device_create_buffer(s.txDev, kSendSamples, false));
    if (!s.txBuf)
        return false;
    // The first push sends the buffer as created, before any file data is
    // in it: silence, not whatever the heap held.
    if (void* p = iio_buffer_start(s.txBuf.get())) {
        const ptrdiff_t len = static_cast<uint8_t*>(iio_buffer_end(s.txBuf.get())) - static_cast<uint8_t*>(p);
        if (len > 0)
            std::memset(p, 0, static_cast<size_t>(len));
    }
    return true;
}

void Sender::play(const std::vector<uint8_t>& file, bool repeat)
{
    std::atomic<bool>& flag = d_.sendFlag[ch_];
    iio_buffer* buf = d_.txStream[ch_].txBuf.get();
    const size_t size = file.size();
    size_t pos = 0;
    uint64_t bytes = 0;
    uint64_t refused = 0;
    int failed = 0;
    Clock::time_point last = Clock::now();
    while (flag.load(std::memory_order_relaxed)) {
        // Sends what the previous pass copied (the first time: silence).
        const long long n = static_cast<long long>(iio_buffer_push(buf));
        if (n < 1 || n > kPushBytes) {
            d_.sendPushErrors[ch_].store(++refused, std::memory_order_relaxed);
            if (n < 0)
                vardo::consume_pending_sigpipe();
            if (++failed >= kBackoffAfter)
                std::this_thread::sleep_for(kBackoff);
            continue;
        }
        failed = 0;
        uint8_t* p = static_cast<uint8_t*>(iio_buffer_start(buf));
        if (!p)
            continue;
        const size_t len = static_cast<size_t>(n);
        if (len > size)
            break;  // the file does not fill one push
        if (size - pos >= len) {
            std::memcpy(p, file.data() + pos, len);
            pos += len;
        } else if (repeat) {
            // The end of the file, then its start again, without a gap.
            const size_t rest = size - pos;
            std::memcpy(p, file.data() + pos, rest);
            std::memcpy(p + rest, file.data(), len - rest);
            pos = len - rest;
        } else {
            break;  // the remaining bytes are less than one push: not sent
        }
        bytes += len;
        const auto now = Clock::now();
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        if (ms > kRateWindowMs) {
            d_.sendSpeed[ch_].store(static_cast<double>(bytes) / static_cast<double>(ms) * 1000.0,
                                    std::memory_order_relaxed);
            last = now;
            bytes = 0;
        }
    }
}

void Sender::end_of_playback(uint32_t band)
{
    const uint32_t bit = 1u << ch_;
    d_.lowBandMask.fetch_and(~bit);
    set_trov_rx_addr_val(ctx_, kTxSelect, static_cast<long>(band));
    const int mask = d_.txEnableMask.fetch_and(~static_cast<int>(bit)) & ~static_cast<int>(bit);
    set_trov_rx_addr_val(ctx_, kTxEnable, mask);
}

void Sender::teardown()
{
    TxStreamHandles& s = d_.txStream[ch_];
    const PortNames& n = kPorts[ch_];
    // In the order the board needs: the port's rails disabled, the radio
    // out of transmit ("primed"), and only then its DMA stream closed, so
    // the transmitter never runs on a stream that has gone away.
    s.txDev = iio_context_find_device(ctx_, n.txDev);
    for (int i = 0; i < 2; i++) {
        s.txChan[i] = s.txDev ? iio_device_find_channel(s.txDev, kTxRails[i], true) : nullptr;
        if (!s.txChan[i])
            break;
        if (iio_channel_is_enabled(s.txChan[i]))
            iio_channel_disable(s.txChan[i]);
    }
    if (!phy_)
        phy_ = iio_context_find_device(ctx_, "adrv9002-phy");
    set_ensm(phy_, n.phy, true, "primed");
    // Destroying the buffer sends CLOSE: on a dropped connection that write
    // raises SIGPIPE, blocked in this thread.
    s.txBuf.reset();
    vardo::consume_pending_sigpipe();
}

}  // namespace

void ThreadSend_Func(Device_UHD* device, unsigned long long freq, unsigned long long sampleRate, int ch,
                     char* filePath, bool repeat)
{
    vardo::block_sigpipe_in_this_thread();
    if (!device || !device->ctx)
        return;
    Sender s(*device, ch);
    const uint32_t bit = 1u << ch;
    const unsigned k = interpolation_exponent(sampleRate);
    device->txEnableMask.fetch_or(static_cast<int>(bit));
    const uint32_t band = s.choose_band(freq);
    try {
        if (!s.prepare(freq, k, band)) {
            // No LO for 0 Hz or 6 GHz and more, or no DMA buffer: nothing
            // is pushed, the port's bits go back as they were and the
            // registers keep their state.
            device->txEnableMask.fetch_and(~static_cast<int>(bit));
            device->lowBandMask.fetch_and(~bit);
            s.teardown();
            vardo::consume_pending_sigpipe();
            return;
        }
        std::vector<uint8_t> file;
        if (!load_file(filePath, file)) {
            std::fputs("无法打开文件\n", stderr);
            // The port is given back as at the end of a playback.
            s.end_of_playback(band);
            s.teardown();
            vardo::consume_pending_sigpipe();
            return;
        }
        set_trov_rx_addr_val(device->ctx.get(), kTxEnable, device->txEnableMask.load());
        s.play(file, repeat);
        s.end_of_playback(band);
        s.teardown();
    } catch (const std::exception& e) {
        // bad_alloc for a file larger than memory, or from the board layer.
        print_exception(e.what());
        try {
            s.end_of_playback(band);
            s.teardown();
        } catch (const std::exception& e2) {
            print_exception(e2.what());
        }
    }
    device->txStream[ch].txBuf.reset();
    vardo::consume_pending_sigpipe();
}

void Device_UHD::startDevSend(int ch, unsigned long long freq, unsigned long long sampleRate, char* filePath,
                              bool repeat)
{
    if (ch != 0 && ch != 1)
        return;
    if (sendThread[ch]) {
        stopDevSend(ch);  // a second start is the stop
        return;
    }
    rxEnableMask &= ~(1u << ch);
    sendFlag[ch].store(true);
    sendPushErrors[ch].store(0);
    set_trov_rx_addr_val(ctx.get(), kRxSwitch, static_cast<long>(rxEnableMask));
    try {
        sendThread[ch] =
            std::make_shared<std::thread>(ThreadSend_Func, this, freq, sampleRate, ch, filePath, repeat);
    } catch (const std::exception& e) {
        print_exception(e.what());
        sendFlag[ch].store(false);
    }
}

void Device_UHD::stopDevSend(int ch)
{
    if (ch != 0 && ch != 1)
        return;
    if (!sendThread[ch])
        return;
    sendFlag[ch].store(false);
    // Waits for the current push (at most the context timeout) and the
    // port's teardown.
    if (sendThread[ch]->joinable())
        sendThread[ch]->join();
    sendThread[ch].reset();
}

bool Device_UHD::isDevSending(int ch) const
{
    if (ch != 0 && ch != 1)
        return false;
    return sendFlag[ch].load();
}

double Device_UHD::getDevSendSpeed(int ch) const
{
    if (ch != 0 && ch != 1)
        return 0.0;
    return sendSpeed[ch].load(std::memory_order_relaxed);
}
