// RF parameters against the simulator: the register and attribute writes
// of each setDevParam call, in order, and the stored values.
#include "device_support.h"

#include <cmath>

using namespace devtest;

namespace {

// The writes of one receive parameter call, in the order the FPGA needs
// them: the receive switch held, the snapshot size, the low-band word, the
// RF path and the channel selecting the coefficient load, the 128
// coefficients, the LO, then decimation, bandwidth, sample rate, centre
// high/low, and the receive switch released.
struct RxCall {
    int ch;
    uint32_t snapshot_size;
    bool low_band;  // below 30 MHz: control word written
    int32_t low_word;
    uint32_t band_mode;  // 0x4208
    int coefficients;    // 0 or 128 writes of the filter register
    double cutoff;       // bandwidth / sample rate of those coefficients
    int64_t lo;          // LO attribute written (0: not written)
    uint32_t decimation, bandwidth, rate;
    int64_t centre;
};

std::vector<Op> expected(const RxCall& c)
{
    const uint32_t base = c.ch == 0 ? 0 : 0x10;
    std::vector<Op> v{reg(0x4210, 0), reg(c.ch == 0 ? 0x4234 : 0x423C, c.snapshot_size)};
    if (c.low_band)
        v.push_back(reg(c.ch == 0 ? 0x4278 : 0x427C, c.low_word));
    v.push_back(reg(0x4208, c.band_mode));
    v.push_back(reg(0x4264, c.ch));
    if (c.coefficients) {
        int coef[128] = {0};
        SetFIRLpCoef2(coef, 128, c.cutoff, 18, 1.0);
        for (int i = 0; i < 128; i++)
            v.push_back(reg(0x4270, coef[i]));
    }
    if (c.lo)
        v.push_back(attr(c.ch == 0 ? "altvoltage0" : "altvoltage1",
                         c.ch == 0 ? "RX1_LO_frequency" : "RX2_LO_frequency", std::to_string(c.lo)));
    v.push_back(reg(c.ch == 0 ? 0x4268 : 0x426C, c.decimation));
    v.push_back(reg(0x4248 + base, c.bandwidth));
    v.push_back(reg(0x4244 + base, c.rate));
    v.push_back(reg(0x424C + base, static_cast<uint32_t>(static_cast<uint64_t>(c.centre) >> 32) & 0xFFFF));
    v.push_back(reg(0x4250 + base, static_cast<uint32_t>(c.centre)));
    v.push_back(reg(0x4210, 3));
    return v;
}

const char* kLoadKd = "设置kd滤波器系数\n";

}  // namespace

// The service's start on "RX0": 1089 MHz, 6 MHz, 24 MS/s, then the gain.
// Without a sample rate the filter has no defined cut-off and is not
// loaded; the sample-rate call loads it for 6 / 24 = 0.25.
TEST_F(DeviceTest, ServiceTuningOfRx0)
{
    const struct {
        UHD_ParamType type;
        double value;
        const char* log;  // the setDevParam log line
        RxCall call;
    } steps[] = {
        {CenterFreq,
         1089000000,
         "ch_str:[RX0]\tType:[CenterFreq]\tValue[1.089e+09]\n",
         {0, 0, false, 0, 1, 0, 0, 1089000000, 0, 0, 0, 1089000000}},
        {BandWidth,
         6000000,
         "ch_str:[RX0]\tType:[BandWidth]\tValue[6e+06]\n",
         {0, 0, false, 0, 1, 0, 0, 1089000000, 0, 6000000, 0, 1089000000}},
        {SampleFreq,
         24000000,
         "ch_str:[RX0]\tType:[SampleFreq]\tValue[2.4e+07]\n",
         {0, 0, false, 0, 1, 128, 0.25, 1089000000, 0, 6000000, 24000000, 1089000000}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.log);
        EXPECT_TRUE(dev.setDevParam("RX0", s.type, s.value));
        EXPECT_EQ(take_ops(*sim), expected(s.call));
        auto r = take_reports();
        ASSERT_GE(r.size(), 1u);
        EXPECT_EQ(r[0].function, "setDevParam");
        EXPECT_EQ(r[0].message, s.log);
        EXPECT_EQ(count_reports(r, kLoadKd), s.call.coefficients ? 1u : 0u);
    }
    EXPECT_EQ(sim->rx_lo_hz(0), 1089000000);
    EXPECT_EQ(dev.bandMode, 1u);
    // The golden taps of a quarter-band filter went to the FPGA.
    int coef[128];
    SetFIRLpCoef2(coef, 128, 0.25, 18, 1.0);
    EXPECT_EQ(coef[63], 31960);

    EXPECT_TRUE(dev.setDevParam("RX0", Gain, 30));
    std::vector<Op> ops = take_ops(*sim);
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0], reg(0x4210, 0));
    EXPECT_EQ(ops[1].channel, "voltage0");
    EXPECT_EQ(ops[1].attribute, "hardwaregain");
    EXPECT_EQ(ops[2], reg(0x4210, 3)) << "a gain change alone must not leave reception held";
    EXPECT_DOUBLE_EQ(sim->rx_gain_db(0), 30.0);
    EXPECT_EQ(dev.getDevParam("RX0", Gain), 30.0);
    EXPECT_EQ(dev.getDevParam("RX0", CenterFreq), 1089000000.0);
    EXPECT_EQ(dev.getDevParam("RX0", BandWidth), 6000000.0);
    EXPECT_EQ(dev.getDevParam("RX0", SampleFreq), 24000000.0);
}

// The service's low-band channel "RX1": 15 MHz lies below the ADRV9002's
// 30 MHz, so no LO is written, bit 1 of the RF path stays clear and the
// DDC oscillator word (15 MHz - 15 MHz) / 61.44 MHz * 2^32 = 0 is written.
TEST_F(DeviceTest, ServiceTuningOfRx1)
{
    ASSERT_TRUE(dev.setDevParam("RX0", CenterFreq, 1089000000));
    take_ops(*sim);
    const struct {
        UHD_ParamType type;
        double value;
        RxCall call;
    } steps[] = {
        {CenterFreq, 15000000, {1, 0, true, 0, 1, 0, 0, 0, 0, 0, 0, 15000000}},
        {BandWidth, 30000000, {1, 0, true, 0, 1, 0, 0, 0, 0, 30000000, 0, 15000000}},
        {SampleFreq,
         61440000,
         {1, 0, true, 0, 1, 128, 30000000.0 / 61440000.0, 0, 0, 30000000, 61440000, 15000000}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(get_UHD_ParamType(s.type));
        EXPECT_TRUE(dev.setDevParam("RX1", s.type, s.value));
        EXPECT_EQ(take_ops(*sim), expected(s.call));
    }
    EXPECT_EQ(dev.bandMode, 1u);
    EXPECT_EQ(sim->rx_lo_hz(1), 2400000000) << "the LO keeps its power-on value";
}

// Tuning edge cases, each on a freshly opened device. Fields: channel,
// then (type, value) calls; the expected writes of the last call.
TEST_F(DeviceTest, TuningEdgeCases)
{
    struct Case {
        const char* name;
        const char* ch;
        std::vector<std::pair<UHD_ParamType, double>> calls;
        RxCall last;
    };
    const Case cases[] = {
        // (-5 MHz / 61.44 MHz) * 2^32 = -349525333.3, truncated, sign-extended.
        {"10 MHz on RX1",
         "RX1",
         {{CenterFreq, 10000000}},
         {1, 0, true, -349525333, 0, 0, 0, 0, 0, 0, 0, 10000000}},
        // 5 GHz = 1 * 2^32 + 705032704.
        {"5 GHz on RX0",
         "RX0",
         {{CenterFreq, 5000000000.0}},
         {0, 0, false, 0, 1, 0, 0, 5000000000LL, 0, 0, 0, 5000000000LL}},
        // 24 MS/s is not a rate of the 61.44 MHz family: index 0. The filter
        // reloads because the first centre set makes prev == centre.
        {"24 MS/s on RX1",
         "RX1",
         {{CenterFreq, 100000000}, {BandWidth, 6000000}, {SampleFreq, 24000000}},
         {1, 0, false, 0, 2, 128, 0.25, 100000000, 0, 6000000, 24000000, 100000000}},
        {"30.72 MS/s on RX1",
         "RX1",
         {{CenterFreq, 100000000}, {BandWidth, 6000000}, {SampleFreq, 30720000}},
         {1, 0, false, 0, 2, 128, 6000000.0 / 30720000.0, 100000000, 1, 6000000, 30720000, 100000000}},
        {"187.5 kS/s on RX0",
         "RX0",
         {{CenterFreq, 100000000}, {BandWidth, 100000}, {SampleFreq, 187500}},
         {0, 0, false, 0, 1, 128, 100000.0 / 187500.0, 100000000, 7, 100000, 187500, 100000000}},
        // 4 s of 61.44 MS/s: 4 * 61440000 / 8192 * 16 = 480000.
        {"snapshot 100 s at 61.44 MS/s",
         "RX1",
         {{CenterFreq, 15000000}, {BandWidth, 30000000}, {SampleFreq, 61440000}, {Snapshot_tm_s, 100}},
         {1, 480000, true, 0, 0, 128, 30000000.0 / 61440000.0, 0, 0, 30000000, 61440000, 15000000}},
        // Exactly 30 MHz is in the ADRV9002 band; 6 GHz is not.
        {"30 MHz", "RX0", {{CenterFreq, 30000000}}, {0, 0, false, 0, 1, 0, 0, 30000000, 0, 0, 0, 30000000}},
        {"6 GHz", "RX0", {{CenterFreq, 6000000000.0}}, {0, 0, false, 0, 0, 0, 0, 0, 0, 0, 0, 6000000000LL}},
        // A type without a field of its own re-applies the channel.
        {"PowerRef re-applies",
         "RX0",
         {{CenterFreq, 100000000}, {PowerRef, 5}},
         {0, 0, false, 0, 1, 0, 0, 100000000, 0, 0, 0, 100000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dev.openDevice(dev.devAddr));
        for (const auto& call : c.calls) {
            take_ops(*sim);
            EXPECT_TRUE(dev.setDevParam(c.ch, call.first, call.second));
        }
        EXPECT_EQ(take_ops(*sim), expected(c.last));
    }
    EXPECT_EQ(dev.getDevParam("RX1", Snapshot_tm_s), 0.0) << "reset by the last open";
}

TEST_F(DeviceTest, SnapshotTimeIsLimitedByTheSampleBudget)
{
    // No sample rate yet: no length can be derived; refused, switch released.
    EXPECT_FALSE(dev.setDevParam("RX1", Snapshot_tm_s, 3));
    EXPECT_EQ(take_ops(*sim), (std::vector<Op>{reg(0x4210, 0), reg(0x4210, 3)}));
    ASSERT_TRUE(dev.setDevParam("RX1", SampleFreq, 61440000));
    struct Case {
        double value;   // requested seconds
        double stored;  // kept
    };
    const Case cases[] = {{100, 4}, {3.9, 3}, {-1, 4}, {0, 0}, {std::nan(""), 4}};
    for (const Case& c : cases) {
        EXPECT_TRUE(dev.setDevParam("RX1", Snapshot_tm_s, c.value));
        EXPECT_EQ(dev.getDevParam("RX1", Snapshot_tm_s), c.stored) << c.value;
    }
}

// Filter reload: a pure centre retune keeps the coefficients; a bandwidth
// change reloads them, and keeps reloading while the bandwidth differs
// from its value before that change.
TEST_F(DeviceTest, FilterReloadRule)
{
    auto coefficient_writes = [&] {
        size_t n = 0;
        for (const Op& o : take_ops(*sim))
            n += o.kind == Op::Reg && o.address == 0x4270;
        return n;
    };
    ASSERT_TRUE(dev.setDevParam("RX0", SampleFreq, 24000000));
    ASSERT_TRUE(dev.setDevParam("RX0", BandWidth, 6000000));
    ASSERT_TRUE(dev.setDevParam("RX0", CenterFreq, 1089000000));
    EXPECT_EQ(coefficient_writes(), 3u * 128);
    take_reports();
    EXPECT_TRUE(dev.setDevParam("RX0", CenterFreq, 1090000000));
    EXPECT_EQ(coefficient_writes(), 0u) << "centre moved alone";
    EXPECT_EQ(count_reports(take_reports(), kLoadKd), 0u);
    EXPECT_TRUE(dev.setDevParam("RX0", BandWidth, 8000000));
    EXPECT_EQ(coefficient_writes(), 128u);
    EXPECT_TRUE(dev.setDevParam("RX0", CenterFreq, 1091000000));
    EXPECT_EQ(coefficient_writes(), 128u) << "bandwidth still differs from before its change";
    EXPECT_EQ(count_reports(take_reports(), kLoadKd), 2u);
}

TEST_F(DeviceTest, SnapshotSwitchStopsTheWidebandData)
{
    ASSERT_EQ(dev.setDevDataSwitch("RX1", KDDCSwitch, 8, true), 1);
    ASSERT_EQ(dev.setDevDataSwitch("RX0", KDDCSwitch, 0, true), 1);
    take_ops(*sim);
    EXPECT_TRUE(dev.setDevParam("RX0", SnapshotSwitch, 1));
    EXPECT_EQ(take_ops(*sim),
              (std::vector<Op>{reg(0x4210, 0), reg(0x4240, 0), reg(0x4240, 2), reg(0x4230, 0), reg(0x4230, 1),
                               reg(0x4210, 3)}));
    EXPECT_FALSE(dev.chan[0].kddcSwitch);
    EXPECT_TRUE(dev.chan[1].kddcSwitch);
    EXPECT_EQ(dev.getDevParam("RX0", SnapshotSwitch), 1.0);
    EXPECT_TRUE(dev.setDevParam("RX0", SnapshotSwitch, 0));
    EXPECT_EQ(take_ops(*sim),
              (std::vector<Op>{reg(0x4210, 0), reg(0x4230, 0), reg(0x4230, 0), reg(0x4210, 3)}));
}

TEST_F(DeviceTest, GainsGoToTheTransceiverAndRefusalsKeepTheStoredGain)
{
    // Transmit names: only the gain, output voltage0 / voltage1.
    EXPECT_TRUE(dev.setDevParam("TX1", Gain, -20));
    EXPECT_DOUBLE_EQ(sim->tx_gain_db(1), -20.0);
    EXPECT_EQ(dev.getDevParam("TX1", Gain), -20.0);
    EXPECT_EQ(dev.chan[3].gain, -20.0);
    EXPECT_TRUE(dev.setDevParam("TX0", Gain, -10));
    EXPECT_DOUBLE_EQ(sim->tx_gain_db(0), -10.0);
    EXPECT_TRUE(dev.setDevParam("TX0", CenterFreq, 1e9)) << "nothing else for a transmit name";
    EXPECT_EQ(dev.getDevParam("TX0", CenterFreq), 0.0);
    take_ops(*sim);

    // The driver refuses a gain outside its range: false, stored gain kept.
    ASSERT_TRUE(dev.setDevParam("RX1", Gain, 12));
    EXPECT_FALSE(dev.setDevParam("RX1", Gain, 80));
    EXPECT_EQ(dev.getDevParam("RX1", Gain), 12.0);
    EXPECT_DOUBLE_EQ(sim->rx_gain_db(1), 12.0);
    // And any write it refuses.
    sim->set_refuse_attr_writes(true, {"hardwaregain"});
    EXPECT_FALSE(dev.setDevParam("TX1", Gain, -30));
    EXPECT_EQ(dev.getDevParam("TX1", Gain), -20.0);
    sim->set_refuse_attr_writes(false);
}

// Values outside what the fields hold are refused instead of converted
// with undefined results.
TEST_F(DeviceTest, ValuesThatDoNotFitTheirFieldAreRefused)
{
    ASSERT_TRUE(dev.setDevParam("RX0", SampleFreq, 24000000));
    const std::pair<UHD_ParamType, double> cases[] = {
        {SampleFreq, 3e9},          {BandWidth, -3e9},     {CenterFreq, 1e19},
        {CenterFreq, std::nan("")}, {BandWidth, INFINITY},
    };
    for (const auto& c : cases) {
        take_ops(*sim);
        EXPECT_FALSE(dev.setDevParam("RX0", c.first, c.second)) << c.second;
        EXPECT_EQ(take_ops(*sim), (std::vector<Op>{reg(0x4210, 0), reg(0x4210, 3)}));
    }
    EXPECT_EQ(dev.getDevParam("RX0", SampleFreq), 24000000.0);
}

TEST_F(DeviceTest, RangesAreReportedThroughTheRangeSlot)
{
    struct Case {
        const char* ch;
        UHD_ParamType type;
        double min, max;  // slot afterwards
    };
    const Case cases[] = {
        {"RX0", CenterFreq, 0, 6000000000.0},
        {"RX1", BandWidth, 0, 40000000},
        {"RX0", SampleFreq, 0, 61440000},
        {"RX1", Gain, 0, 34},
        {"TX0", Gain, 0, 34},  // transmit gain: slot unchanged
        {"RX0", PowerRef, 0, 0},
        {"RX0", KFFTSwitch, 0, 0},  // unchanged
    };
    for (const Case& c : cases) {
        double a = -1, b = -1;
        dev.getDevParamRange(c.ch, c.type, a, b);
        EXPECT_EQ(a, -1);
        EXPECT_EQ(dev.getDevParamMin(), c.min) << get_UHD_ParamType(c.type);
        EXPECT_EQ(dev.getDevParamMax(), c.max) << get_UHD_ParamType(c.type);
    }
}
