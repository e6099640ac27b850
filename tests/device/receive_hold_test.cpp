// The receive switch (register 0x4210) around a reconfiguration: 0 holds
// both receive channels while a channel's registers change, 3 lets them
// stream again. Every path out of the four operations that hold it (value
// applied, value refused, early returns, and a standard exception thrown
// from the host's error callback in the middle) leaves exactly the hold
// and its release in the simulator's journal.
#include "device_support.h"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace devtest;

namespace {

// The host's error callback, made to fail with a standard exception on one
// message: the exception reaches the operation in the middle of its hold.
std::string g_throw_on;
int g_thrown = 0;

void failing_host_callback(const char* file, const char* function, const char* message)
{
    record_report(file, function, message);
    if (!g_throw_on.empty() && g_throw_on == message) {
        ++g_thrown;
        throw std::runtime_error("host error callback failed");
    }
}

std::vector<Op> receive_switch_writes(const std::vector<Op>& ops)
{
    std::vector<Op> out;
    for (const Op& o : ops)
        if (o.kind == Op::Reg && o.address == 0x4210)
            out.push_back(o);
    return out;
}

}  // namespace

TEST_F(DeviceTest, ReceiveHoldIsReleasedOnEveryPath)
{
    // The service's tuning of RX0: 1089 MHz, 6 MHz wide, 24 MS/s.
    ASSERT_TRUE(dev.setDevParam("RX0", CenterFreq, 1089000000.0));
    ASSERT_TRUE(dev.setDevParam("RX0", BandWidth, 6000000.0));
    ASSERT_TRUE(dev.setDevParam("RX0", SampleFreq, 24000000.0));
    set_error_cbk(failing_host_callback);

    struct Case {
        const char* path;
        const char* throw_on;  // message the host callback fails on, or ""
        std::function<void()> call;
    } cases[] = {
        {"parameter applied", "", [&] { dev.setDevParam("RX0", CenterFreq, 1090000000.0); }},
        {"parameter refused", "", [&] { dev.setDevParam("RX0", CenterFreq, std::nan("")); }},
        {"snapshot time without a sample rate", "", [&] { dev.setDevParam("RX1", Snapshot_tm_s, 1); }},
        {"receive gain", "", [&] { dev.setDevParam("RX0", Gain, 10); }},
        {"transmit gain", "", [&] { dev.setDevParam("TX0", Gain, -10); }},
        {"snapshot switch", "", [&] { dev.setDevParam("RX1", SnapshotSwitch, 1); }},
        {"exception while the wideband filter loads", "设置kd滤波器系数\n",
         [&] { dev.setDevParam("RX0", BandWidth, 5000000.0); }},
        {"data switch", "", [&] { dev.setDevDataSwitch("RX0", ZDDCSwitch, 0, true); }},
        {"data switch of no narrowband channel", "",
         [&] { dev.setDevDataSwitch("RX0", ZDDCSwitch, 17, true); }},
        {"data switch of no kind", "", [&] { dev.setDevDataSwitch("RX0", Gain, 0, true); }},
        {"FFT parameters", "", [&] { dev.setDevFFTParam(hnc, fft_len_1024, 10); }},
        {"FFT period out of range", "", [&] { dev.setDevFFTParam(hnc, fft_len_1024, 0); }},
        {"narrowband channel cleared", "", [&] { dev.setDevZDParam("RX0", 2, 0, 0, 0); }},
        {"narrowband bandwidth out of range", "",
         [&] { dev.setDevZDParam("RX0", 0, 1090000000LL, 1, 12000000); }},
        {"narrowband centre outside the channel", "",
         [&] { dev.setDevZDParam("RX0", 0, 2000000000LL, 3000000, 12000000); }},
        {"narrowband channel applied", "",
         [&] { dev.setDevZDParam("RX0", 0, 1090000000LL, 3000000, 12000000); }},
        {"exception while the narrowband filter loads", "设置zd滤波器系数\n",
         [&] { dev.setDevZDParam("RX0", 1, 1090000000LL, 2000000, 12000000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        take_ops(*sim);
        g_throw_on = c.throw_on;
        g_thrown = 0;
        c.call();
        EXPECT_EQ(g_thrown, g_throw_on.empty() ? 0 : 1) << "the failing callback was not reached";
        g_throw_on.clear();
        EXPECT_EQ(receive_switch_writes(take_ops(*sim)), (std::vector<Op>{reg(0x4210, 0), reg(0x4210, 3)}));
    }
}
