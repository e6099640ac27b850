// Test helpers: an in-process simulator on an ephemeral port and a libiio
// network context connected to it, both owned RAII-style.
#ifndef VARDO_TESTS_SIM_CLIENT_H
#define VARDO_TESTS_SIM_CLIENT_H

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
inline ContextPtr connect(const vardo_sim::Simulator& sim)
{
    ignore_sigpipe();
    std::string uri = sim.uri();
    std::vector<char> buf(uri.begin(), uri.end());
    buf.push_back('\0');
    return ContextPtr(iio_create_context_from_uri(buf.data()));
}

inline std::unique_ptr<vardo_sim::Simulator> start_sim(vardo_sim::Config cfg = {})
{
    auto sim = std::make_unique<vardo_sim::Simulator>(cfg);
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

} // namespace simtest

#endif
