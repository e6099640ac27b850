// Test support: a simulator on an ephemeral loopback port, a Device_UHD
// opened on it through the board URI, the error-callback reports and the
// simulator's journal in a compact, comparable form.
#ifndef VARDO_TESTS_SUPPORT_DEVICE_SUPPORT_H
#define VARDO_TESTS_SUPPORT_DEVICE_SUPPORT_H

#include "device_uhd.h"
#include "error_callback.h"
#include "vardo_sim/simulator.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace devtest {

// ---- error callback reports ---------------------------------------------

struct Report {
    std::string function, message;
};

inline std::mutex& reports_mutex()
{
    static std::mutex m;
    return m;
}
inline std::vector<Report>& reports_store()
{
    static std::vector<Report> r;
    return r;
}
inline void record_report(const char*, const char* function, const char* message)
{
    std::lock_guard<std::mutex> lock(reports_mutex());
    reports_store().push_back({function, message});
}
// Takes the reports made since the last call.
inline std::vector<Report> take_reports()
{
    std::lock_guard<std::mutex> lock(reports_mutex());
    std::vector<Report> out;
    out.swap(reports_store());
    return out;
}
inline size_t count_reports(const std::vector<Report>& r, const std::string& message)
{
    size_t n = 0;
    for (const Report& x : r)
        n += x.message == message;
    return n;
}

// ---- journal ---------------------------------------------------------------

// One write as the board saw it: a register write (address, value) or an
// attribute write (channel, attribute, text); selects of register reads
// appear as address with is_select.
struct Op {
    enum Kind {
        Reg,
        Select,
        Attr
    } kind = Reg;
    uint32_t address = 0;
    uint32_t value = 0;
    std::string channel, attribute, text;
    bool operator==(const Op& o) const
    {
        if (kind != o.kind)
            return false;
        if (kind == Attr)
            return channel == o.channel && attribute == o.attribute && text == o.text;
        return address == o.address && (kind == Select || value == o.value);
    }
};
inline std::ostream& operator<<(std::ostream& os, const Op& o)
{
    if (o.kind == Op::Attr)
        return os << o.channel << "/" << o.attribute << "=" << o.text;
    os << "0x" << std::hex << o.address;
    if (o.kind == Op::Select)
        return os << "?" << std::dec;
    return os << "<-" << std::dec << static_cast<int32_t>(o.value);
}
inline Op reg(uint32_t a, int64_t v)
{
    return Op{Op::Reg, a, static_cast<uint32_t>(v), {}, {}, {}};
}
inline Op sel(uint32_t a)
{
    return Op{Op::Select, a, 0, {}, {}, {}};
}
inline Op attr(std::string ch, std::string a, std::string t)
{
    return Op{Op::Attr, 0, 0, ch, a, t};
}

// The accepted writes since the journal was last cleared; attribute texts
// of numbers are compared by value (the client's formatting of a double is
// not ours), so attribute writes give their text as libiio sent it.
inline std::vector<Op> take_ops(vardo::sim::Simulator& sim)
{
    std::vector<Op> out;
    for (const vardo::sim::JournalEntry& e : sim.journal()) {
        if (e.result != 0)
            continue;
        switch (e.kind) {
        case vardo::sim::JournalKind::RegisterWrite:
            out.push_back(reg(e.address, e.value));
            break;
        case vardo::sim::JournalKind::RegisterSelect:
            out.push_back(sel(e.address));
            break;
        case vardo::sim::JournalKind::AttributeWrite:
            out.push_back(attr(e.channel, e.attribute, e.text));
            break;
        case vardo::sim::JournalKind::BufferOpen:
        case vardo::sim::JournalKind::BufferClose:
            break;  // writes only
        }
    }
    sim.clear_journal();
    return out;
}

// ---- simulator and device ------------------------------------------------------

inline vardo::sim::Config quiet_config()
{
    vardo::sim::Config cfg;
    cfg.pacing = vardo::sim::Pacing::Fast;
    cfg.gps_period_s = 0;
    cfg.scene_enabled = false;
    cfg.idle_wait_ms = 20;
    return cfg;
}

// A loopback port with nothing listening: bound once to learn a free
// number, then closed, so a connect is refused at once.
inline uint16_t dead_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return 0;
    }
    close(s);
    return ntohs(a.sin_port);
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        set_error_cbk(record_report);
        sim = std::make_unique<vardo::sim::Simulator>(config());
        std::string err;
        ASSERT_TRUE(sim->start(&err)) << err;
        ASSERT_EQ(vardo_set_board_uri(sim->uri().c_str()), 0);
        dev.findDevices();
        ASSERT_TRUE(dev.openDevice(uhd::device_addr_t(sim->uri())));
        sim->clear_journal();
        take_reports();
    }
    void TearDown() override
    {
        dev.closeDevice();
        set_error_cbk(nullptr);
    }
    virtual vardo::sim::Config config() { return quiet_config(); }

    std::unique_ptr<vardo::sim::Simulator> sim;
    Device_UHD dev;
};

}  // namespace devtest

#endif
