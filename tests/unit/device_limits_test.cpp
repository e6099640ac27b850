// Device_UHD without a board: fixed texts, channel name rules, the
// narrowband limits derived from the wideband parameters, and what every
// setter does with no context.
#include "device_uhd.h"

#include <gtest/gtest.h>

#include <vector>

// These tests drive Device_UHD objects that never open a board and compare return values, output
// arguments and public fields. The board-free tests pin what a caller sees when there is nothing
// to talk to. The limit tests write the wideband values into chan by hand and then ask for the
// narrowband ranges, so chan is the input of every range query. A new device is built for each
// test and each table row, so no state carries over.
TEST(DeviceNoBoard, NewObjectAndFixedTexts)
{
    Device_UHD d;
    EXPECT_FALSE(d.isDevOpened());
    EXPECT_EQ(d.getDevRXChCount(), 0u);
    EXPECT_EQ(d.getDevTXChCount(), 0u);
    EXPECT_EQ(d.findDevInfos(), "findDevInfos\r\n");
    EXPECT_EQ(d.findDevInfos2(), "ok");
    EXPECT_EQ(d.getDevTree(), "getDevTree\r\n");
    EXPECT_TRUE(d.setAllAntenna());
    EXPECT_EQ(d.chan[0].centerFreq, 10000000);
    EXPECT_EQ(d.chan[1].bandWidth, 160000000);
    EXPECT_EQ(d.chan[3].sampleFreq, 200000000);
    EXPECT_EQ(d.getGPSInfo(), "");
    EXPECT_FALSE(d.openDevice(uhd::device_addr_t("ip:127.0.0.1"))) << "open before discovery";
    // The refused open must also leave no trace: the address passed to it is not kept in devAddr.
    EXPECT_EQ(d.devAddr.to_string(), "");
    d.closeDevice();
    d.closeDevice();
}

// No context: setters report and return their "no device" results, readers
// leave their outputs alone.
TEST(DeviceNoBoard, OperationsWithoutContext)
{
    Device_UHD d;
    // A true result is no proof that the value was applied; the next check shows chan[0] still at
    // its starting value.
    EXPECT_TRUE(d.setDevParam("RX0", CenterFreq, 1089e6));
    EXPECT_EQ(d.chan[0].centerFreq, 10000000) << "nothing stored without a board";
    EXPECT_EQ(d.getDevParam("RX0", PowerRef), 0.0);
    // The starting values 5 and 6 are not checked afterwards; the range is read back through
    // getDevParamMin and getDevParamMax.
    double mn = 5, mx = 6;
    d.getDevParamRange("RX0", CenterFreq, mn, mx);
    EXPECT_EQ(d.getDevParamMin(), 0.0);
    EXPECT_EQ(d.getDevParamMax(), 0.0);
    d.getDevInClockRange();
    EXPECT_EQ(d.getDevParamMax(), 0.0);
    EXPECT_EQ(d.getDevInClock(), 0.0);
    EXPECT_TRUE(d.setDevClockSource("gpsdo"));
    EXPECT_EQ(d.getDevClockSource(), "internal");
    // Starts true so that a reader that wrote false would be noticed.
    bool on = true;
    EXPECT_FALSE(d.setLedEnable(0, true));
    EXPECT_FALSE(d.getLedEnable(0, on));
    EXPECT_TRUE(on);
    EXPECT_EQ(d.ledWord, 0u);
    unsigned v = 77;
    EXPECT_TRUE(d.setDevDDCParam_Any("RX0", 0x4200, 9));
    EXPECT_TRUE(d.getDevDDCParam_Any("RX0", 0x4200, v));
    EXPECT_EQ(v, 77u);
    // Result codes differ between calls: without a board the data switches and getDevFFTParam give
    // 1, while setDevFFTParam and setDevZDParam give 0.
    EXPECT_EQ(d.setDevDataSwitch("RX0", ZDDCSwitch, 17, true), 1);
    EXPECT_EQ(d.getDevDataSwitch("RX0", KDDCSwitch, 0, on), 1);
    EXPECT_TRUE(on);
    EXPECT_EQ(d.setDevFFTParam(blkmc, fft_len_32768, 10), 0);
    UHD_FFTWin w = hnc;
    UHD_FFTLen l = fft_len_1024;
    int p = 3;
    EXPECT_EQ(d.getDevFFTParam(w, l, p), 1);
    EXPECT_EQ(w, hnc);
    EXPECT_EQ(d.setDevZDParam("RX0", 0, 1090000000, 3000000, 12000000), 0);
    long long cf = 1;
    int bw = 1, sf = 1;
    EXPECT_EQ(d.getDevZDParam("RX0", 0, cf, bw, sf), 1);
    // This reader does write its outputs although it returns 1: cf and sf go from 1 to 0.
    EXPECT_EQ(cf, 0);
    EXPECT_EQ(sf, 0) << "nothing stored without a board";
}

TEST(DeviceLimits, NarrowbandRangesFollowTheWidebandChannel)
{
    struct Case {
        const char* ch;        // channel name
        int64_t centre;        // wideband centre, Hz
        int32_t bandwidth;     // wideband bandwidth, Hz
        int32_t rate;          // wideband sample rate
        long long cmin, cmax;  // narrowband centre limits
        int bmin, bmax;        // narrowband bandwidth limits
    };
    // Row one: 1089 MHz plus and minus half of 6 MHz gives 1086 to 1092 MHz. The bandwidth limits
    // match rate / 163840, cut from 146.48 to 146, and rate / 5 = 4800000.
    const Case cases[] = {
        {"RX0", 1089000000, 6000000, 24000000, 1086000000, 1092000000, 146, 4800000},
        {"RX1", 15000000, 30000000, 61440000, 0, 30000000, 375, 12288000},        // lower limit not negative
        {"RX1", 15000000, 6000001, 61440000, 12000000, 18000000, 375, 12288000},  // half-width truncated
        {"anything", 0, 0, 0, 0, 0, 0, 0},                                        // no '0': channel 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ch);
        Device_UHD d;
        // Repeats the name rule under test: a '0' anywhere in the name selects chan[0], anything
        // else chan[1].
        ChannelState& s = d.chan[std::string(c.ch).find('0') != std::string::npos ? 0 : 1];
        s.centerFreq = c.centre;
        s.bandWidth = c.bandwidth;
        s.sampleFreq = c.rate;
        // Starting at -1 makes the all-zero row meaningful, since zeros can then come only from
        // the call.
        long long lo = -1, hi = -1;
        d.getDevZDCenterRange(c.ch, lo, hi);
        EXPECT_EQ(lo, c.cmin);
        EXPECT_EQ(hi, c.cmax);
        int bl = -1, bh = -1;
        d.getDevZDBandWidthRange(c.ch, bl, bh);
        EXPECT_EQ(bl, c.bmin);
        EXPECT_EQ(bh, c.bmax);
    }
}

TEST(DeviceLimits, ThirteenOfferedNarrowbandRates)
{
    Device_UHD d;
    d.chan[0].sampleFreq = 24000000;
    // Ascending order, each rate the wideband rate divided by a power of two and truncated:
    // 24000000 / 16384 = 1464 up to 24000000 / 4 = 6000000.
    EXPECT_EQ(d.getDevZDSampleFreqRange("RX0"),
              (std::vector<int>{1464, 2929, 5859, 11718, 23437, 46875, 93750, 187500, 375000, 750000, 1500000,
                                3000000, 6000000}));
    d.chan[1].sampleFreq = 61440000;
    std::vector<int> r1 = d.getDevZDSampleFreqRange("RX1");
    ASSERT_EQ(r1.size(), 13u);
    EXPECT_EQ(r1.front(), 3750);
    EXPECT_EQ(r1.back(), 15360000);
    // Rates above the 200 MS/s narrowband budget are not offered.
    d.chan[1].sampleFreq = 2000000000;
    // With the two fastest of thirteen rates dropped, the last one left is 2000000000 / 16 =
    // 125000000.
    std::vector<int> big = d.getDevZDSampleFreqRange("RX1");
    EXPECT_EQ(big.size(), 11u) << "2e9 / 4 and 2e9 / 8 exceed 200 MS/s";
    EXPECT_EQ(big.back(), 125000000);
}
