// Discovery, open and close against the simulator; the refusal paths: no
// board, a context without the transceiver device.
#include "device_support.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace devtest;

// The fixture hands the test a device that is already open, so the values read here are the ones
// an open leaves behind before any setting is made. The operation list is checked last so that it
// also covers the getters above it.
TEST_F(DeviceTest, OpenResetsTheChannelStateAndReportsTwoChannels)
{
    EXPECT_TRUE(dev.isDevOpened());
    EXPECT_EQ(dev.getDevRXChCount(), 2u);
    EXPECT_EQ(dev.getDevTXChCount(), 2u);
    EXPECT_EQ(dev.getDevParam("RX0", CenterFreq), 0.0);
    EXPECT_EQ(dev.getDevParam("RX1", SampleFreq), 0.0);
    EXPECT_EQ(dev.getDevParam("TX0", Gain), -40.0);
    EXPECT_EQ(dev.getDevParam("TX1", Gain), -40.0);
    EXPECT_EQ(dev.getDevParam("RX0", PowerRef), 10000000.0);
    // The three variables start at values that differ from the expected defaults (256 against
    // 32768, 0 against 10), so a getter that returned 1 without filling them in would fail.
    UHD_FFTWin w = jxc;
    UHD_FFTLen l = fft_len_256;
    int p = 0;
    EXPECT_EQ(dev.getDevFFTParam(w, l, p), 1);
    EXPECT_EQ(w, blkmc);
    EXPECT_EQ(l, fft_len_32768);
    EXPECT_EQ(p, 10);
    for (int ch = 0; ch < 2; ch++)
        for (int s = 0; s < 8; s++) {
            // Slot numbers run on across the channels, eight to each: channel 0 has 0 to 7, and
            // slot 3 of channel 1 is 1 * 8 + 3 = 11.
            EXPECT_EQ(dev.chan[ch].zd[s].rxChannel, ch);
            EXPECT_EQ(dev.chan[ch].zd[s].number, ch * 8 + s);
        }
    EXPECT_EQ(dev.getDevInClock(), 10000000.0);
    // The two getters after this call take no parameter name, so the range query has to come
    // directly before them. Equal limits mean that 10 MHz is the one input clock offered.
    dev.getDevInClockRange();
    EXPECT_EQ(dev.getDevParamMin(), 10000000.0);
    EXPECT_EQ(dev.getDevParamMax(), 10000000.0);
    EXPECT_TRUE(take_ops(*sim).empty()) << "opening writes nothing to the board";
}

// Discovery on an open device clears only the flag: every operation still
// reaches the board.
TEST_F(DeviceTest, DiscoveryOnAnOpenDeviceLeavesItUsableButUnflagged)
{
    auto found = dev.findDevices();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].to_string(), sim->uri());
    EXPECT_FALSE(dev.isDevOpened());
    EXPECT_EQ(dev.getDevRXChCount(), 2u);
    EXPECT_TRUE(dev.setLedEnable(0, true));
    // Enabling LED 0 leaves 2 in the register, which is bit 1 and not bit 0.
    EXPECT_EQ(sim->reg(0x421C), 2u);
    // A further open connects again and flags the device open.
    uint64_t before = sim->connections();
    EXPECT_TRUE(dev.openDevice(found[0]));
    EXPECT_TRUE(dev.isDevOpened());
    // The flag alone could be set without any traffic; a higher connection count shows that the
    // open really connected again.
    EXPECT_GT(sim->connections(), before);
    EXPECT_EQ(dev.ledWord, 0u) << "the open resets the remembered LED word";
    dev.closeDevice();
    EXPECT_FALSE(dev.isDevOpened());
    EXPECT_EQ(dev.getDevRXChCount(), 0u);
    dev.closeDevice();  // second close: nothing
    EXPECT_TRUE(dev.devFound);
}

TEST_F(DeviceTest, TheAddressRecordIsOnlyRecorded)
{
    uhd::device_addr_t other("ip:127.0.0.2:1");
    EXPECT_TRUE(dev.openDevice(other));
    EXPECT_EQ(dev.devAddr, other);
    EXPECT_TRUE(dev.setDevClockSource("gpsdo"));
    EXPECT_EQ(sim->reg(0x4200), 5u) << "connected to the board URI, not to the record";
}

TEST(DeviceRefusal, NoBoardListeningFailsAtOnceAndWritesNothing)
{
    set_error_cbk(record_report);
    // Empties the list of reports left by earlier tests, so that the counts at the end belong to
    // this test alone.
    take_reports();
    // A simulator that is not the board: it must hear nothing.
    vardo::sim::Simulator bystander(quiet_config());
    ASSERT_TRUE(bystander.start());
    uint16_t port = dead_port();
    ASSERT_NE(port, 0);
    // The URI is set outside any device object and must be in place before discovery, which
    // returns it as its single record even with nobody listening.
    ASSERT_EQ(vardo_set_board_uri(("ip:127.0.0.1:" + std::to_string(port)).c_str()), 0);

    Device_UHD d;
    auto found = d.findDevices();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].to_string(), "ip:127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(d.openDevice(found[0]));
    EXPECT_FALSE(d.isDevOpened());
    EXPECT_EQ(d.devAddr, found[0]);
    EXPECT_EQ(d.getDevRXChCount(), 0u);
    // Without a connection the return values differ by call: the frequency and the data switch
    // still report success, while the LED call fails. Success from the first two is therefore no
    // proof that a board was reached.
    EXPECT_TRUE(d.setDevParam("RX0", CenterFreq, 1089000000));
    EXPECT_EQ(d.setDevDataSwitch("RX0", ZDDCSwitch, 0, true), 1);
    EXPECT_FALSE(d.setLedEnable(1, true));
    EXPECT_EQ(d.getDevClockSource(), "internal");
    d.closeDevice();
    EXPECT_EQ(bystander.journal_size(), 0u);
    // The log lines are still reported; no register error (no context).
    auto r = take_reports();
    // The value is logged with six significant digits, so 1089000000 appears as 1.089e+09.
    EXPECT_EQ(count_reports(r, "ch_str:[RX0]\tType:[CenterFreq]\tValue[1.089e+09]\n"), 1u);
    for (const Report& x : r)
        EXPECT_EQ(x.message.find("error"), std::string::npos) << x.message;
    set_error_cbk(nullptr);
}

// A context without "adrv9002-phy": every register access fails, and the
// missing device is reported once per process, whichever function meets
// it first. (This is the only test of this program that meets it.)
TEST(DeviceRefusal, MissingTransceiverIsReportedOnce)
{
    // Writing to a socket whose peer has closed raises SIGPIPE, which by default would end the
    // whole test program.
    signal(SIGPIPE, SIG_IGN);
    set_error_cbk(record_report);
    vardo::sim::Config cfg = quiet_config();
    cfg.faults.missing_phy = true;
    vardo::sim::Simulator sim(cfg);
    ASSERT_TRUE(sim.start());
    ASSERT_EQ(vardo_set_board_uri(sim.uri().c_str()), 0);
    Device_UHD d;
    d.findDevices();
    ASSERT_TRUE(d.openDevice(d.findDevices()[0]));
    // Drops the reports of the open. The count of 1 below holds only because the open does not
    // meet the missing device itself: a once-only report dropped here would not come again.
    take_reports();

    EXPECT_FALSE(set_trov_rx_addr_val(d.ctx.get(), 0x421C, 5));
    long v = 1234;
    // The preset 1234 shows that a failed read leaves the caller's variable alone.
    EXPECT_FALSE(get_trov_rx_addr_val(d.ctx.get(), 0x4200, v));
    EXPECT_EQ(v, 1234);
    EXPECT_TRUE(d.setDevParam("RX0", CenterFreq, 1089000000));
    EXPECT_FALSE(d.setDevParam("RX0", Gain, 10)) << "no transceiver to take the gain";
    EXPECT_EQ(d.getDevClockSource(), "internal");
    unsigned u = 99;
    // This call returns true even though nothing was read; the untouched 99 is the only sign of
    // it.
    EXPECT_TRUE(d.getDevDDCParam_Any("RX0", 0x4200, u));
    EXPECT_EQ(u, 99u);
    EXPECT_EQ(d.setDevZDParam("RX0", 0, 1089000000, 3000000, 12000000), -2);

    auto r = take_reports();
    EXPECT_EQ(count_reports(r, "set_trov_rx_addr_val iio_context_find_device error\n"), 1u);
    EXPECT_EQ(count_reports(r, "get_trov_rx_addr_val iio_context_find_device error\n"), 0u)
        << "the flag is shared by the read and the write";
    // The lookup ends at the missing device, so the channel step is not reached and reports
    // nothing.
    EXPECT_EQ(count_reports(r, "set_trov_rx_addr_val iio_device_find_channel error\n"), 0u);
    EXPECT_EQ(sim.journal_size(), 0u);
    d.closeDevice();
    set_error_cbk(nullptr);
}

// A second open, and a close, while receive channel 0 streams: the channel
// is stopped (its thread joined) before the old context goes.
TEST_F(DeviceTest, ReopenAndCloseStopAStreamingChannel)
{
    ASSERT_TRUE(dev.setDevParam("RX0", CenterFreq, 1089000000));
    ASSERT_TRUE(dev.setDevParam("RX0", BandWidth, 6000000));
    ASSERT_TRUE(dev.setDevParam("RX0", SampleFreq, 24000000));
    // 1090 MHz lies 1 MHz above the tuned centre, inside the 6 MHz band from 1086 to 1092 MHz.
    ASSERT_EQ(dev.setDevZDParam("RX0", 0, 1090000000, 3000000, 12000000), 0);
    ASSERT_EQ(dev.setDevDataSwitch("RX0", ZDDCSwitch, 0, true), 1);
    // Atomic because the callback counts on the receive thread while the test thread polls and
    // resets it.
    std::atomic<int> frames{0};
    dev.setRecvCallback([&](int, void*, int len) {
        if (len == 2112)
            frames++;
    });
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "reopen" : "close");
        frames = 0;
        dev.startDevRecv(0);
        // Waits at most 500 * 10 ms = 5 s and leaves early at ten frames, so a silent stream fails
        // the next check instead of hanging the test.
        for (int i = 0; i < 500 && frames.load() < 10; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(frames.load(), 10) << "frames reach the callback";
        EXPECT_TRUE(dev.isDevRecving(0));
        if (round == 0) {
            ASSERT_TRUE(dev.openDevice(dev.devAddr));
            EXPECT_TRUE(dev.isDevOpened());
        } else {
            dev.closeDevice();
            EXPECT_FALSE(dev.isDevOpened());
        }
        EXPECT_FALSE(dev.isDevRecving(0));
        EXPECT_FALSE(dev.recvThread[0]);
        // Read only after the stop has returned; the 50 ms pause then gives a late delivery time
        // to show up as a changed count.
        int after = frames.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(frames.load(), after) << "no delivery after the stop";
        if (round == 0) {  // the reopen reset the channel: tune it again
            // Slot 0's own parameters and its data switch are not set again, yet the second round
            // still expects frames from it.
            ASSERT_TRUE(dev.setDevParam("RX0", CenterFreq, 1089000000));
            ASSERT_TRUE(dev.setDevParam("RX0", BandWidth, 6000000));
            ASSERT_TRUE(dev.setDevParam("RX0", SampleFreq, 24000000));
        }
    }
}
