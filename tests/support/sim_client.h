// Test helpers: an in-process simulator on an ephemeral port and a libiio
// network context connected to it, both owned RAII-style.
#ifndef VARDO_TESTS_SUPPORT_SIM_CLIENT_H
#define VARDO_TESTS_SUPPORT_SIM_CLIENT_H

#include "vardo_sim/simulator.h"

#include <iio.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace simtest {

// libiio writes to a closed socket without MSG_NOSIGNAL; the fault tests
// drop connections on purpose.
inline void ignore_sigpipe()
{
    static bool done = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

struct ContextDeleter {
    void operator()(iio_context* c) const { iio_context_destroy(c); }
};
using ContextPtr = std::unique_ptr<iio_context, ContextDeleter>;

struct BufferDeleter {
    void operator()(iio_buffer* b) const { iio_buffer_destroy(b); }
};
using BufferPtr = std::unique_ptr<iio_buffer, BufferDeleter>;

// libiio 0.24 overwrites the ':' before the port in the string it is given:
// always hand it a private, writable copy.
inline ContextPtr connect(const vardo::sim::Simulator& sim)
{
    ignore_sigpipe();
    std::string uri = sim.uri();
    std::vector<char> buf(uri.begin(), uri.end());
    buf.push_back('\0');
    return ContextPtr(iio_create_context_from_uri(buf.data()));
}

inline std::unique_ptr<vardo::sim::Simulator> start_sim(vardo::sim::Config cfg = {})
{
    auto sim = std::make_unique<vardo::sim::Simulator>(cfg);
    std::string err;
    EXPECT_TRUE(sim->start(&err)) << err;
    return sim;
}

inline iio_channel* phy_channel(iio_context* ctx, const char* id, bool output)
{
    iio_device* phy = iio_context_find_device(ctx, "adrv9002-phy");
    return phy ? iio_device_find_channel(phy, id, output) : nullptr;
}

// Register access exactly as the library does it: 16 hex digits to write;
// the address in hex, then an attribute read answering decimal.
inline int reg_write(iio_channel* ch, uint32_t addr, uint32_t value)
{
    char buf[20] = {0};
    std::snprintf(buf, sizeof buf, "%08x%08x", addr, value);
    return static_cast<int>(iio_channel_attr_write(ch, "trov_reg", buf));
}

inline bool reg_read(iio_channel* ch, uint32_t addr, std::string& text)
{
    char buf[20] = {0};
    std::snprintf(buf, sizeof buf, "%x", addr);
    if (iio_channel_attr_write(ch, "trov_reg", buf) < 0)
        return false;
    char out[20] = {0};
    if (iio_channel_attr_read(ch, "trov_reg", out, sizeof out) < 0)
        return false;
    text = out;
    return true;
}

}  // namespace simtest

#endif

#include "vardo_sim/frame_format.h"

#include <cstring>

namespace simtest {

// Register writes as the device layer issues them, for setting up streams.
struct Regs {
    iio_channel* ch;
    void w(uint32_t a, uint32_t v) { ASSERT_GT(reg_write(ch, a, v), 0) << std::hex << a; }
    // Wideband channel 0 at 24 MS/s and narrowband channel `number` at
    // 24 MS/s / 2^k, tuned cw, then its data switch on.
    void narrowband_on(uint32_t number, uint32_t k, int32_t cw, uint32_t wide = 24000000)
    {
        w(number < 8 ? 0x4244 : 0x4254, wide);
        w(0x4280, number);
        w(0x4288, k);
        w(0x428C, 3000000);
        w(0x4290, static_cast<uint32_t>(cw));
        w(0x4298, wide >> k);
        w(0x4280, number);
        w(0x4284, 1);
    }
    void narrowband_off(uint32_t number)
    {
        w(0x4280, number);
        w(0x4284, 0);
    }
};

// A receive buffer of one DMA device with both rails enabled, cutting what
// its refills return into frames (frames may straddle refills).
class FrameReader {
public:
    FrameReader(iio_context* ctx, const char* dev_name, size_t samples = 16384)
    {
        dev_ = iio_context_find_device(ctx, dev_name);
        if (!dev_)
            return;
        for (const char* id : {"voltage0_i", "voltage0_q"}) {
            iio_channel* c = iio_device_find_channel(dev_, id, false);
            if (c)
                iio_channel_enable(c);
        }
        buf_.reset(iio_device_create_buffer(dev_, samples, false));
    }
    bool ok() const { return static_cast<bool>(buf_); }
    iio_buffer* buffer() { return buf_.get(); }

    // One refill; appends the whole frames it completes. Returns the refill's result.
    ssize_t refill(std::vector<std::vector<uint8_t>>& frames)
    {
        ssize_t n = iio_buffer_refill(buf_.get());
        if (n <= 0)
            return n;
        const uint8_t* p = static_cast<const uint8_t*>(iio_buffer_start(buf_.get()));
        pending_.insert(pending_.end(), p, p + n);
        size_t i = 0;
        while (i + 4 <= pending_.size()) {
            uint32_t sync;
            std::memcpy(&sync, &pending_[i], 4);
            if (sync != VARDO_FRAME_SYNC) {
                i++;
                skipped_++;
                continue;
            }
            if (i + VARDO_FRAME_BYTES > pending_.size())
                break;
            frames.emplace_back(pending_.begin() + static_cast<long>(i),
                                pending_.begin() + static_cast<long>(i + VARDO_FRAME_BYTES));
            i += VARDO_FRAME_BYTES;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(i));
        return n;
    }

    // Refills until `count` frames of `type` (0: any) arrived or `max_refills` passed.
    std::vector<std::vector<uint8_t>> collect(size_t count, uint8_t type = 0, int max_refills = 200)
    {
        std::vector<std::vector<uint8_t>> all, out;
        for (int r = 0; r < max_refills && out.size() < count; r++) {
            all.clear();
            if (refill(all) < 0)
                break;
            for (auto& f : all)
                if (type == 0 || f[vardo::sim::kOffType] == type)
                    out.push_back(std::move(f));
        }
        if (out.size() > count)
            out.resize(count);
        return out;
    }
    size_t skipped() const { return skipped_; }

private:
    iio_device* dev_ = nullptr;
    BufferPtr buf_;
    std::vector<uint8_t> pending_;
    size_t skipped_ = 0;
};

inline uint64_t first_sample(const std::vector<uint8_t>& f)
{
    uint64_t v;
    std::memcpy(&v, &f[4], 8);
    return v;
}

}  // namespace simtest
