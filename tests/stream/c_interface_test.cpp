// The C functions over a Device_UHD handle: the null-handle contract of
// every one of them, the report of setDevClockSource, forwarding of results,
// and the one process-wide receive callback slot with both channels
// streaming from the simulator.
#include "device_uhd_c.h"

#include "error_callback.h"
#include "stream_fixture.h"

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace streamtest;

namespace {

// Every output variable a C function may write, filled with a sentinel.
struct Outputs {
    // The initialisers are both the sentinels and the expected values, since untouched() compares
    // with a newly built object. A new output needs a member here and a term there.
    int i = 0x5A5A;
    size_t n = 0x5A5A;
    unsigned u = 0x5A5A;
    double d = 1234.5;
    double d2 = 1234.5;
    long long ll = 0x5A5A;
    long long ll2 = 0x5A5A;
    int i2 = 0x5A5A;
    int i3 = 0x5A5A;
    char text[64] = "sentinel";
    // Only element 0 holds the sentinel; the rest are 0.
    int rates[16] = {0x5A5A};
    UHD_FFTWin win = hnc;
    UHD_FFTLen len = fft_len_512;
    std::vector<uhd::device_addr_t> list{uhd::device_addr_t("sentinel")};

    bool untouched() const
    {
        // Exact comparison of the doubles is right here, because both sides come from the same
        // literals.
        Outputs fresh;
        return i == fresh.i && n == fresh.n && u == fresh.u && d == fresh.d && d2 == fresh.d2 &&
            ll == fresh.ll && ll2 == fresh.ll2 && i2 == fresh.i2 && i3 == fresh.i3 &&
            std::string(text) == fresh.text && rates[0] == fresh.rates[0] && rates[1] == fresh.rates[1] &&
            win == fresh.win && len == fresh.len && list == fresh.list;
    }
};

// A valid callback that does nothing, for tests where only the handle or the shutdown matters.
void drop_frame(int, void*, int) { }

TEST(CInterface, EveryFunctionRefusesANullHandleAndWritesNothing)
{
    Device_UHD* null = nullptr;
    Outputs o;
    char path[] = "/nonexistent/iq.dat";
    // Each lambda captures the null handle, the outputs and the path by reference, so all calls
    // share one Outputs object. The name is there only to label a failure.
    const struct {
        const char* name;
        std::function<int()> call;
    } calls[] = {
        {"isDevOpened", [&] { return isDevOpened(null, &o.i); }},
        {"findDevices", [&] { return findDevices(null, &o.list); }},
        {"openDevice", [&] { return openDevice(null, uhd::device_addr_t("ip:127.0.0.1")); }},
        {"closeDevice", [&] { return closeDevice(null); }},
        {"findDevInfos", [&] { return findDevInfos(null, o.text); }},
        {"findDevInfos2", [&] { return findDevInfos2(null, o.text); }},
        {"getDevTree", [&] { return getDevTree(null, o.text); }},
        {"getDevClockSource", [&] { return getDevClockSource(null, o.text); }},
        {"setDevClockSource", [&] { return setDevClockSource(null, "internal"); }},
        {"setDevInClock", [&] { return setDevInClock(null, 10e6); }},
        {"getDevInClockRange", [&] { return getDevInClockRange(null, &o.d, &o.d2); }},
        {"getDevInClock", [&] { return getDevInClock(null, &o.d); }},
        {"getDevRXChCount", [&] { return getDevRXChCount(null, &o.n); }},
        {"getDevTXChCount", [&] { return getDevTXChCount(null, &o.n); }},
        {"setDevParam", [&] { return setDevParam(null, "RX0", CenterFreq, 1090e6); }},
        {"getDevParam", [&] { return getDevParam(null, "RX0", CenterFreq, &o.d); }},
        {"getDevParamMin", [&] { return getDevParamMin(null, &o.d); }},
        {"getDevParamMax", [&] { return getDevParamMax(null, &o.d2); }},
        {"setAllAntenna", [&] { return setAllAntenna(null, &o.i); }},
        {"setDevDDCParam_Any", [&] { return setDevDDCParam_Any(null, "RX0", 0x4200, 9); }},
        {"getDevDDCParam_Any", [&] { return getDevDDCParam_Any(null, "RX0", 0x4200, &o.u); }},
        {"setDevDataSwitch", [&] { return setDevDataSwitch(null, "RX0", ZDDCSwitch, 0, 1); }},
        {"getDevDataSwitch", [&] { return getDevDataSwitch(null, "RX0", ZDDCSwitch, 0, &o.i); }},
        {"setDevZDParam", [&] { return setDevZDParam(null, "RX0", 0, 1090000000, 3000000, 12000000); }},
        {"getDevZDParam", [&] { return getDevZDParam(null, "RX0", 0, &o.ll, &o.i2, &o.i3); }},
        {"getDevZDCenterRange", [&] { return getDevZDCenterRange(null, "RX0", &o.ll, &o.ll2); }},
        {"getDevZDBandWidthRange", [&] { return getDevZDBandWidthRange(null, "RX0", &o.i2, &o.i3); }},
        {"getDevZDSampleFreqRange", [&] { return getDevZDSampleFreqRange(null, "RX0", o.rates, &o.i); }},
        {"setDevFFTParam", [&] { return setDevFFTParam(null, blkmc, fft_len_32768, 10); }},
        {"getDevFFTParam", [&] { return getDevFFTParam(null, &o.win, &o.len, &o.i); }},
        {"getDevRecvSpeed", [&] { return getDevRecvSpeed(null, 0, &o.d); }},
        {"isDevRecving", [&] { return isDevRecving(null, 0, &o.i); }},
        {"startDevRecv", [&] { return startDevRecv(null, 0, drop_frame); }},
        {"stopDevRecv", [&] { return stopDevRecv(null, 0); }},
        {"getDevSendSpeed", [&] { return getDevSendSpeed(null, 0, &o.d); }},
        {"isDevSending", [&] { return isDevSending(null, 0, &o.i); }},
        {"startDevSend", [&] { return startDevSend(null, 0, 100000000, 61440000, path, 1); }},
        {"stopDevSend", [&] { return stopDevSend(null, 0); }},
        {"getGPSInfo", [&] { return getGPSInfo(null, o.text); }},
        {"setLedEnable", [&] { return setLedEnable(null, 0, 1); }},
        {"getLedEnable", [&] { return getLedEnable(null, 0, &o.i); }},
    };
    // Keeps the table complete: an entry that is added or dropped has to be matched by this count.
    EXPECT_EQ(std::size(calls), 41u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.call(), -1) << c.name;
        // Checked after each call, so the first name reported is the function that wrote. The
        // object is not reset, so the entries after it fail too.
        EXPECT_TRUE(o.untouched()) << c.name;
    }
}

struct Report {
    std::string function, message;
};
// Held while a report is appended, so that reports from different threads cannot corrupt the
// vector.
std::mutex g_reports_mutex;
std::vector<Report> g_reports;

// Copies both texts into strings, so the record does not depend on how long the caller's pointers
// stay valid. The first argument is ignored.
void record_report(const char*, const char* function, const char* message)
{
    std::lock_guard<std::mutex> lock(g_reports_mutex);
    g_reports.push_back({function, message});
}

TEST(CInterface, SetDevClockSourceReportsBeforeItChecks)
{
    set_error_cbk(record_report);
    g_reports.clear();
    EXPECT_EQ(setDevClockSource(nullptr, "gpsdo"), -1);
    // Both arguments are null, yet this call has to leave a report as well.
    EXPECT_EQ(setDevClockSource(nullptr, nullptr), -1);
    Device_UHD dev;
    EXPECT_EQ(setDevClockSource(&dev, nullptr), -1);
    EXPECT_EQ(setDevClockSource(&dev, "external"), 0) << "0 whatever the closed device did";
    // Removed before the first ASSERT, which returns from the test on failure and would leave the
    // recorder installed for later tests.
    set_error_cbk(nullptr);
    // One report per call, including the three refused ones; it also guards the indexing below.
    ASSERT_EQ(g_reports.size(), 4u);
    EXPECT_EQ(g_reports[0].function, "setDevClockSource");
    EXPECT_EQ(g_reports[0].message, "sourceStr v:[gpsdo]\n");
    // For a null text the message stops after the opening bracket, without the closing bracket and
    // newline.
    EXPECT_EQ(g_reports[1].message, "sourceStr v:[");
    EXPECT_EQ(g_reports[2].message, "sourceStr v:[");
    EXPECT_EQ(g_reports[3].message, "sourceStr v:[external]\n");
}

TEST(CInterface, ResultsOfAClosedDevice)
{
    Device_UHD dev;
    // The outputs start at 7, so a 0 below proves that the function wrote it.
    int opened = 7;
    char text[64];
    size_t count = 7;
    double lo = 7, hi = 7;
    EXPECT_EQ(isDevOpened(&dev, &opened), 0);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(findDevInfos(&dev, text), 0);
    EXPECT_STREQ(text, "findDevInfos\r\n");
    EXPECT_EQ(findDevInfos2(&dev, text), 0);
    EXPECT_STREQ(text, "ok");
    EXPECT_EQ(getDevRXChCount(&dev, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(getDevParamMin(&dev, &lo), 0);
    EXPECT_EQ(getDevParamMax(&dev, &hi), 0);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 0.0);
    // Not open: the range slot is left as it was and reported.
    dev.rangeMin = 3;
    dev.rangeMax = 4;
    EXPECT_EQ(getDevInClockRange(&dev, &lo, &hi), 0);
    EXPECT_EQ(lo, 3.0);
    EXPECT_EQ(hi, 4.0);
    int result = 7;
    // The call succeeds and reports 1 even though no device is open.
    EXPECT_EQ(setAllAntenna(&dev, &result), 0);
    EXPECT_EQ(result, 1);
    // A null channel text is refused like a null handle.
    double v = 7;
    EXPECT_EQ(getDevParam(&dev, nullptr, CenterFreq, &v), -1);
    EXPECT_EQ(v, 7.0);
    // Values a closed device leaves undefined come back as 0.
    UHD_FFTWin win = hmc;
    UHD_FFTLen len = fft_len_512;
    int period = 7;
    EXPECT_EQ(getDevFFTParam(&dev, &win, &len, &period), 0);
    EXPECT_EQ(win, jxc);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(period, 0);
}

TEST(CInterface, UnreachableBoardOpensNothingButReturnsZero)
{
    // A loopback port nobody listens on: a simulator started and stopped.
    vardo::sim::Simulator sim(sim_config(vardo::sim::Pacing::Fast));
    ASSERT_TRUE(sim.start());
    // Taken while the simulator runs; after the stop the same address refuses connections.
    const std::string uri = sim.uri();
    sim.stop();
    ASSERT_EQ(vardo_set_board_uri(uri.c_str()), 0);
    Device_UHD dev;
    std::vector<uhd::device_addr_t> list;
    EXPECT_EQ(findDevices(&dev, &list), 0);
    // The configured address is listed although nothing answers there, so a listed device is not
    // necessarily reachable.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].to_string(), uri);
    // The return value does not tell whether the board was reached; a host has to ask isDevOpened.
    EXPECT_EQ(openDevice(&dev, list[0]), 0);
    int opened = 7;
    EXPECT_EQ(isDevOpened(&dev, &opened), 0);
    EXPECT_EQ(opened, 0);
}

// C receive callbacks: frames per channel, per callback.
std::atomic<uint64_t> g_first[2], g_second[2];
// The channel test keeps the index within the array. Frames of another channel or length are not
// counted, so the waits below would run out if only such frames arrived. The counters are atomic
// because the test reads them while frames are still being delivered.
void first_cbk(int ch, void*, int len)
{
    if ((ch == 0 || ch == 1) && len == VARDO_FRAME_BYTES)
        g_first[ch]++;
}
void second_cbk(int ch, void*, int len)
{
    if ((ch == 0 || ch == 1) && len == VARDO_FRAME_BYTES)
        g_second[ch]++;
}

TEST(CInterface, TheLatestCallbackGetsTheFramesOfBothChannels)
{
    Board b(sim_config(vardo::sim::Pacing::RealTime));
    b.rx_on();
    b.narrowband_on(0, 24000000, 1);
    b.narrowband_on(8, 61440000, 4);
    Device_UHD* dev = b.dev.get();
    int opened = 0;
    ASSERT_EQ(isDevOpened(dev, &opened), 0);
    ASSERT_EQ(opened, 1);

    ASSERT_EQ(startDevRecv(dev, 0, first_cbk), 0);
    // Proves that the first callback is in use before it is replaced.
    ASSERT_TRUE(wait_for([] { return g_first[0] >= 2000; }));
    // Installed again while channel 0 streams and calls it.
    ASSERT_EQ(startDevRecv(dev, 1, second_cbk), 0);
    // Channel 0 was never restarted, so its frames in g_second show that starting channel 1
    // replaced the callback for both.
    ASSERT_TRUE(wait_for([] { return g_second[0] >= 2000 && g_second[1] >= 1000; }));
    // Taken only after thousands of frames have reached the second callback, so a last call to the
    // first one has had time to finish. The total must then stand still for 200 ms.
    const uint64_t first_then = g_first[0] + g_first[1];
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g_first[0] + g_first[1], first_then) << "the first callback still receives";
    // Channel 1 started with the second callback already in place, so none of its frames may have
    // reached the first.
    EXPECT_EQ(g_first[1].load(), 0u);

    int receiving = 0;
    EXPECT_EQ(isDevRecving(dev, 1, &receiving), 0);
    EXPECT_EQ(receiving, 1);
    std::this_thread::sleep_for(1100ms);
    double speed = 0;
    EXPECT_EQ(getDevRecvSpeed(dev, 0, &speed), 0);
    EXPECT_GT(speed, 0.0);
    // Each channel is stopped separately; they share the callback but not the running state.
    EXPECT_EQ(stopDevRecv(dev, 0), 0);
    EXPECT_EQ(stopDevRecv(dev, 1), 0);
    EXPECT_EQ(isDevRecving(dev, 0, &receiving), 0);
    EXPECT_EQ(receiving, 0);
    EXPECT_EQ(closeDevice(dev), 0);
    EXPECT_EQ(isDevOpened(dev, &opened), 0);
    EXPECT_EQ(opened, 0);
}

TEST(CInterface, CloseAfterTheBoardVanishedDoesNotKillTheHost)
{
    // Context destruction writes EXIT on the dead control socket: SIGPIPE,
    // which the C functions keep from the host (default disposition here).
    Board b(sim_config(vardo::sim::Pacing::RealTime));
    b.rx_on();
    b.narrowband_on(0, 24000000, 1);
    // A running stream makes the close below deal with a receiver whose board has gone.
    ASSERT_EQ(startDevRecv(b.dev.get(), 0, drop_frame), 0);
    std::this_thread::sleep_for(200ms);
    b.sim->stop();
    std::this_thread::sleep_for(100ms);
    // The call returns 0 although the board no longer answers.
    EXPECT_EQ(setLedEnable(b.dev.get(), 1, 1), 0);
    // Getting past this line is the main result: with the default disposition a SIGPIPE would end
    // the whole test process, not just fail an expectation.
    EXPECT_EQ(closeDevice(b.dev.get()), 0);
    int opened = 7;
    // The handle stays usable after the close and reports itself as not open.
    EXPECT_EQ(isDevOpened(b.dev.get(), &opened), 0);
    EXPECT_EQ(opened, 0);
}

}  // namespace
