// Data switches, wideband FFT, narrowband channels, LEDs, clock source and
// direct register access against the simulator.
#include "device_support.h"

using namespace devtest;

namespace {

// Takes the list by value, so it can be extended and returned without touching the caller's copy.
// A refused call still holds and releases the receive switch, so held({}) is the expectation for
// "nothing was changed in between", not an empty list.
std::vector<Op> held(std::vector<Op> inner)
{
    inner.insert(inner.begin(), reg(0x4210, 0));
    inner.push_back(reg(0x4210, 3));
    return inner;
}

// RX0 as the ADS-B service tunes it: 1089 MHz, 6 MHz, 24 MS/s.
void tune_rx0(Device_UHD& dev)
{
    // A failing ASSERT_TRUE returns from this helper only; the calling test carries on with a
    // partly tuned channel. The three calls also leave their own register writes and reports
    // behind, so a test has to drain those before it compares exact lists.
    ASSERT_TRUE(dev.setDevParam("RX0", CenterFreq, 1089000000));
    ASSERT_TRUE(dev.setDevParam("RX0", BandWidth, 6000000));
    ASSERT_TRUE(dev.setDevParam("RX0", SampleFreq, 24000000));
}

}  // namespace

// The service switches every stream off after the open, then on the
// narrowband channel it decodes.
TEST_F(DeviceTest, ServiceDataSwitchSequence)
{
    // Two streams are on beforehand so that the off calls have something to clear. RX1's wideband
    // stream is still on when RX0's is switched off, which is why that step ends with 0x4240 <- 2
    // (bit 1, RX1), while the later RX1 step ends with 0.
    ASSERT_EQ(dev.setDevDataSwitch("RX0", KFFTSwitch, 0, true), 1);
    ASSERT_EQ(dev.setDevDataSwitch("RX1", KDDCSwitch, 8, true), 1);
    take_ops(*sim);
    take_reports();
    const struct {
        const char* ch;
        UHD_ParamType type;
        unsigned char zdch;
        bool sw;
        const char* log;
        // A stream is stopped before its final state is written, so an off call shows the same
        // write twice and an on call shows 0 and then 1. The narrowband number goes to 0x4280
        // before each write of 0x4284, because that register acts on the selected channel.
        // Switching the wideband stream off also switches off the narrowband channel given by
        // zdch.
        std::vector<Op> writes;  // between 0x4210 <- 0 and 0x4210 <- 3
    } calls[] = {
        {"RX0",
         ZDDCSwitch,
         0,
         false,
         "ch_str:[RX0]\tType:[ZDDCSwitch]\tzdch:[0]\tsw:[0]\n",
         {reg(0x4280, 0), reg(0x4284, 0), reg(0x4280, 0), reg(0x4284, 0)}},
        {"RX0",
         KFFTSwitch,
         0,
         false,
         "ch_str:[RX0]\tType:[KFFTSwitch]\tzdch:[0]\tsw:[0]\n",
         {reg(0x4220, 0), reg(0x4220, 0)}},
        {"RX0",
         KDDCSwitch,
         0,
         false,
         "ch_str:[RX0]\tType:[KDDCSwitch]\tzdch:[0]\tsw:[0]\n",
         {reg(0x4280, 0), reg(0x4284, 0), reg(0x4240, 0), reg(0x4240, 2)}},
        {"RX1",
         ZDDCSwitch,
         8,
         false,
         "ch_str:[RX1]\tType:[ZDDCSwitch]\tzdch:[8]\tsw:[0]\n",
         {reg(0x4280, 8), reg(0x4284, 0), reg(0x4280, 8), reg(0x4284, 0)}},
        {"RX1",
         KFFTSwitch,
         8,
         false,
         "ch_str:[RX1]\tType:[KFFTSwitch]\tzdch:[8]\tsw:[0]\n",
         {reg(0x4220, 0), reg(0x4220, 0)}},
        {"RX1",
         KDDCSwitch,
         8,
         false,
         "ch_str:[RX1]\tType:[KDDCSwitch]\tzdch:[8]\tsw:[0]\n",
         {reg(0x4280, 8), reg(0x4284, 0), reg(0x4240, 0), reg(0x4240, 0)}},
        {"RX0",
         ZDDCSwitch,
         0,
         true,
         "ch_str:[RX0]\tType:[ZDDCSwitch]\tzdch:[0]\tsw:[1]\n",
         {reg(0x4280, 0), reg(0x4284, 0), reg(0x4280, 0), reg(0x4284, 1)}},
    };
    // The steps share one device and depend on their order: the masks expected in a later step
    // follow from the earlier ones.
    for (const auto& c : calls) {
        SCOPED_TRACE(c.log);
        EXPECT_EQ(dev.setDevDataSwitch(c.ch, c.type, c.zdch, c.sw), 1);
        EXPECT_EQ(take_ops(*sim), held(c.writes));
        auto r = take_reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].function, "setDevDataSwitch");
        EXPECT_EQ(r[0].message, c.log);
    }
    EXPECT_TRUE(sim->narrowband(0).on);
    bool sw = false;
    EXPECT_EQ(dev.getDevDataSwitch("RX0", ZDDCSwitch, 0, sw), 1);
    EXPECT_TRUE(sw);
    // The variable still holds true from the query before, so reading false here shows that the
    // getter wrote it.
    EXPECT_EQ(dev.getDevDataSwitch("RX1", KDDCSwitch, 8, sw), 1);
    EXPECT_FALSE(sw);
}

// The blocks run on one device and build on each other's state, so moving or removing a call can
// change the masks and slots expected further down.
TEST_F(DeviceTest, DataSwitchMasksNumbersAndRefusals)
{
    // FFT masks of both channels combine.
    EXPECT_EQ(dev.setDevDataSwitch("RX0", KFFTSwitch, 0, true), 1);
    // RX0 owns bit 0 and RX1 bit 1 of the FFT mask: 1 | 2 = 3, and clearing RX0 leaves 2.
    EXPECT_EQ(dev.setDevDataSwitch("RX1", KFFTSwitch, 8, true), 1);
    EXPECT_EQ(sim->reg(0x4220), 3u);
    EXPECT_EQ(dev.setDevDataSwitch("RX0", KFFTSwitch, 0, false), 1);
    EXPECT_EQ(sim->reg(0x4220), 2u);
    take_ops(*sim);

    // Narrowband number 16 is the highest: slot 16 % 8 = 0 of the channel.
    EXPECT_EQ(dev.setDevDataSwitch("RX1", ZDDCSwitch, 16, true), 1);
    // The FPGA receives the full number 16; only the stored state uses the remainder, slot 0.
    EXPECT_EQ(take_ops(*sim), held({reg(0x4280, 16), reg(0x4284, 0), reg(0x4280, 16), reg(0x4284, 1)}));
    EXPECT_TRUE(dev.chan[1].zd[0].dataSwitch);
    // Number 17 and a type that is no data switch are both refused with 0. The receive switch is
    // still held and released around the refusal.
    EXPECT_EQ(dev.setDevDataSwitch("RX1", ZDDCSwitch, 17, true), 0);
    EXPECT_EQ(take_ops(*sim), held({}));
    EXPECT_EQ(dev.setDevDataSwitch("RX1", Gain, 0, true), 0);
    EXPECT_EQ(take_ops(*sim), held({}));
    // Channel name and number are not compared: RX1 slot 3, FPGA channel 3.
    EXPECT_EQ(dev.setDevDataSwitch("RX1", ZDDCSwitch, 3, true), 1);
    EXPECT_TRUE(dev.chan[1].zd[3].dataSwitch);
    EXPECT_TRUE(sim->narrowband(3).on);
    // Slot 9 % 8 = 1: read back through 1 and 9.
    EXPECT_EQ(dev.setDevDataSwitch("RX0", ZDDCSwitch, 9, true), 1);
    for (unsigned char n : {1, 9}) {
        bool sw = false;
        dev.getDevDataSwitch("RX0", ZDDCSwitch, n, sw);
        // The cast makes the failure message show a number; an unsigned char would be streamed as
        // a character.
        EXPECT_TRUE(sw) << int(n);
    }
    bool untouched = true;
    // The getter returns 1 even for number 17, which the setter refuses, and for a type that is no
    // data switch. Its result therefore does not tell whether the number and type were valid.
    EXPECT_EQ(dev.getDevDataSwitch("RX0", ZDDCSwitch, 17, untouched), 1);
    EXPECT_EQ(dev.getDevDataSwitch("RX0", Gain, 1, untouched), 1);
    EXPECT_TRUE(untouched);

    // Wideband data on stops the channel's snapshot.
    ASSERT_TRUE(dev.setDevParam("RX1", SnapshotSwitch, 1));
    take_ops(*sim);
    EXPECT_EQ(dev.setDevDataSwitch("RX1", KDDCSwitch, 8, true), 1);
    // The snapshot register of RX1 is cleared before the wideband stream starts. This is the
    // counterpart of SnapshotSwitch, which stops the wideband stream, so the two never run
    // together on a channel here.
    EXPECT_EQ(take_ops(*sim), held({reg(0x4238, 0), reg(0x4240, 0), reg(0x4240, 2)}));
    EXPECT_FALSE(dev.chan[1].snapshotOn);
}

TEST_F(DeviceTest, FftParameters)
{
    take_reports();
    EXPECT_EQ(dev.setDevFFTParam(hmc, fft_len_8192, 1000), 1);
    EXPECT_EQ(take_ops(*sim), held({reg(0x4228, 2), reg(0x4224, 8192), reg(0x422C, 1000)}));
    auto r = take_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].function, "setDevFFTParam");
    EXPECT_EQ(r[0].message, "fftWin:[hmc]\tUHD_FFTLen:[8192]\tfftPeriod_ms:[1000]\n");
    // These periods lie just outside the accepted 1 to 1000 ms. The call returns 0 and writes
    // nothing, not even the valid window and length.
    for (int period : {0, 1001}) {
        EXPECT_EQ(dev.setDevFFTParam(jxc, fft_len_1024, period), 0);
        EXPECT_EQ(take_ops(*sim), held({})) << period;
    }
    UHD_FFTWin w;
    UHD_FFTLen l;
    int p;
    // Reading back the first set shows that the two refused calls did not store their window or
    // length either.
    dev.getDevFFTParam(w, l, p);
    EXPECT_EQ(w, hmc);
    EXPECT_EQ(l, fft_len_8192);
    EXPECT_EQ(p, 1000);
    // Window and length pass through without limits.
    take_reports();
    EXPECT_EQ(dev.setDevFFTParam(static_cast<UHD_FFTWin>(5), static_cast<UHD_FFTLen>(12345), 1), 1);
    EXPECT_EQ(take_ops(*sim), held({reg(0x4228, 5), reg(0x4224, 12345), reg(0x422C, 1)}));
    // A window value without a name is logged as empty brackets, while its number still goes to
    // the register.
    EXPECT_EQ(take_reports()[0].message, "fftWin:[]\tUHD_FFTLen:[12345]\tfftPeriod_ms:[1]\n");
}

// The ADS-B channel: 1090 MHz, 3 MHz wide, 12 MS/s inside RX0 at 1089 MHz,
// 6 MHz, 24 MS/s. k = 1 (24 / 2^1 = 12), control word 1 MHz / 24 MHz * 2^32
// = 178956970, filter cut-off 3 / 12 = 0.25.
TEST_F(DeviceTest, ServiceNarrowbandChannel)
{
    // The wideband tuning has to come first: the allowed centre range, the decimation exponent and
    // the control word are all derived from RX0's centre, bandwidth and rate.
    tune_rx0(dev);
    take_ops(*sim);
    take_reports();
    // Success is 0 here, with negative codes for refusals, whereas getDevZDParam and the data
    // switch calls return 1.
    EXPECT_EQ(dev.setDevZDParam("RX0", 0, 1090000000, 3000000, 12000000), 0);
    std::vector<Op> want{reg(0x4280, 0), reg(0x4288, 1), reg(0x428C, 3000000), reg(0x4290, 178956970)};
    int coef[128];
    // The ratio 3 / 12 equals the wideband 6 / 24, so these are the same 128 taps as in the
    // wideband filter, sent to 0x4294 instead of 0x4270.
    SetFIRLpCoef2(coef, 128, 0.25, 18, 1.0);
    for (int c : coef)
        want.push_back(reg(0x4294, c));
    want.push_back(reg(0x4298, 12000000));
    EXPECT_EQ(take_ops(*sim), held(want));
    auto r = take_reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].message, "ch_str:[RX0]\tzdch:[0]\t\tcf:[1090000000]\tbw:[3000000]\tsf:[12000000]\n");
    EXPECT_EQ(r[1].function, "setDevZDParam");
    EXPECT_EQ(r[1].message, "设置zd滤波器系数\n");
    vardo::sim::NarrowbandState nb = sim->narrowband(0);
    EXPECT_TRUE(nb.loaded);
    EXPECT_EQ(nb.decimation, 1u);
    EXPECT_EQ(nb.control_word, 178956970);
    EXPECT_EQ(nb.coefficients, 128u);
    long long cf;
    int bw, sf;
    EXPECT_EQ(dev.getDevZDParam("RX0", 0, cf, bw, sf), 1);
    EXPECT_EQ(cf, 1090000000);
    EXPECT_EQ(bw, 3000000);
    EXPECT_EQ(sf, 12000000);

    // A retune of the centre alone keeps the filter; below the wideband
    // centre the word is negative, written sign-extended.
    EXPECT_EQ(dev.setDevZDParam("RX0", 0, 1088000000, 3000000, 12000000), 0);
    // The offset is 1088 - 1089 = -1 MHz. The exact word is -178956970.67 and is truncated toward
    // zero, so it mirrors the positive word instead of becoming -178956971.
    EXPECT_EQ(take_ops(*sim),
              held({reg(0x4280, 0), reg(0x4288, 1), reg(0x428C, 3000000), reg(0x4290, -178956970),
                    reg(0x4298, 12000000)}));
    EXPECT_EQ(count_reports(take_reports(), "设置zd滤波器系数\n"), 0u);
    // Repeating the stored values reloads it.
    EXPECT_EQ(dev.setDevZDParam("RX0", 0, 1088000000, 3000000, 12000000), 0);
    EXPECT_EQ(count_reports(take_reports(), "设置zd滤波器系数\n"), 1u);

    // sf = 0 empties the slot; no narrowband register is written.
    take_ops(*sim);
    // A centre of 1 Hz would fail the range check with -1 for a non-zero rate; a rate of 0 is
    // handled before that and returns 0.
    EXPECT_EQ(dev.setDevZDParam("RX0", 0, 1, 1, 0), 0);
    EXPECT_EQ(take_ops(*sim), held({}));
    dev.getDevZDParam("RX0", 0, cf, bw, sf);
    EXPECT_EQ(cf, 0);
    EXPECT_EQ(bw, 0);
    EXPECT_EQ(sf, 0);
}

// RX0 spans 1089 MHz +/- 3 MHz, so centres from 1086 to 1092 MHz pass. Only the centre is
// compared, not the channel's edges: at 1092 MHz a 3 MHz channel reaches 1093.5 MHz and is still
// accepted.
TEST_F(DeviceTest, NarrowbandRefusals)
{
    tune_rx0(dev);
    struct Case {
        const char* name;
        long long cf;
        int bw, sf;
        int result;
    };
    const Case cases[] = {
        {"upper edge inclusive", 1092000000, 3000000, 12000000, 0},
        {"one hertz above", 1092000001, 3000000, 12000000, -1},
        {"lower edge inclusive", 1086000000, 3000000, 12000000, 0},
        {"one hertz below", 1085999999, 3000000, 12000000, -1},
        {"negative centre", -5, 3000000, 12000000, -1},
        {"bandwidth at its lowest", 1090000000, 146, 12000000, 0},
        {"bandwidth too narrow", 1090000000, 145, 12000000, -2},
        {"bandwidth too wide", 1090000000, 4800001, 12000000, -2},
        {"-2 before -1", 2000000000, 4800001, 12000000, -2},
        {"rate matching no 2^k: k = 0, accepted", 1090000000, 3000000, 5000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        take_ops(*sim);
        // Accepted cases overwrite slot 2, so a refusal is compared with what the previous
        // accepted case left there, not with fixed values.
        long long before_cf;
        int before_bw, before_sf;
        dev.getDevZDParam("RX0", 2, before_cf, before_bw, before_sf);
        EXPECT_EQ(dev.setDevZDParam("RX0", 2, c.cf, c.bw, c.sf), c.result);
        std::vector<Op> ops = take_ops(*sim);
        if (c.result != 0) {
            EXPECT_EQ(ops, held({}));
            long long cf;
            int bw, sf;
            dev.getDevZDParam("RX0", 2, cf, bw, sf);
            EXPECT_EQ(cf, before_cf);
            EXPECT_EQ(sf, before_sf);
        } else {
            ASSERT_GE(ops.size(), 4u);
            // Index 2 follows the hold write and the channel selection. For 12 MS/s, 24 / 2^1
            // gives k = 1; for 5 MS/s, 24 / 5 = 4.8 is no power of two and k falls back to 0.
            EXPECT_EQ(ops[2], reg(0x4288, c.sf == 5000000 ? 0 : 1));
        }
    }
}

// The narrowband engines of one receive channel share 200 MS/s; a slot's
// own rate is left out of the sum (RX1 slot 0 is narrowband number 8).
TEST_F(DeviceTest, NarrowbandRateBudget)
{
    ASSERT_TRUE(dev.setDevParam("RX1", CenterFreq, 15000000));
    ASSERT_TRUE(dev.setDevParam("RX1", BandWidth, 30000000));
    ASSERT_TRUE(dev.setDevParam("RX1", SampleFreq, 61440000));
    // Six slots of 30.72 MS/s: 184.32 MS/s.
    for (unsigned char n = 8; n < 14; n++)
        ASSERT_EQ(dev.setDevZDParam("RX1", n, 15000000, 1000000, 30720000), 0) << int(n);
    // A seventh slot at 30.72 MS/s would make 215.04 MS/s, above the 200 MS/s budget. Half that
    // rate fits, since 184.32 + 15.36 = 199.68.
    EXPECT_EQ(dev.setDevZDParam("RX1", 14, 15000000, 1000000, 30720000), -3);
    EXPECT_EQ(dev.setDevZDParam("RX1", 14, 15000000, 1000000, 15360000), 0) << "199.68 MS/s";
    // Slot 8 re-set at its own rate: its old rate is not counted twice.
    EXPECT_EQ(dev.setDevZDParam("RX1", 8, 16000000, 1000000, 30720000), 0);
    // -1 and -3 together: the centre wins the last word.
    EXPECT_EQ(dev.setDevZDParam("RX1", 15, 40000000, 1000000, 30720000), -1);
    // 61.44 / 30.72 = 2^1 and 61.44 / 15.36 = 2^2. The exponent 2 for number 14 comes from the
    // accepted half-rate call, not from the refused one.
    EXPECT_EQ(sim->narrowband(8).decimation, 1u);
    EXPECT_EQ(sim->narrowband(14).decimation, 2u);
}

// LEDs 0, 1, 2, 3 and 5 map to bits 1, 4, 3, 2 and 5. Numbers 4 and 9 both act on bit 0, so
// switching 4 off clears what 9 switched on: 17 becomes 16. Each write carries the whole word, so
// the other LEDs keep their state.
TEST_F(DeviceTest, LedWordIsRememberedAndWrittenWhole)
{
    const struct {
        int led;
        bool on;
        uint32_t reg;  // register 0x421C afterwards
    } steps[] = {{0, true, 2},   {1, true, 18}, {0, false, 16}, {9, true, 17}, {4, true, 17},
                 {4, false, 16}, {5, true, 48}, {2, true, 56},  {3, true, 60}};
    for (const auto& s : steps) {
        EXPECT_TRUE(dev.setLedEnable(s.led, s.on));
        EXPECT_EQ(take_ops(*sim), (std::vector<Op>{reg(0x421C, s.reg)})) << s.led;
    }
    bool on = false;
    EXPECT_TRUE(dev.getLedEnable(1, on));
    EXPECT_TRUE(on);
    EXPECT_TRUE(dev.getLedEnable(0, on));
    EXPECT_FALSE(on);
    EXPECT_TRUE(take_ops(*sim).empty()) << "the LED register is never read";
}

TEST_F(DeviceTest, ClockSourceRoundTripReadsTheBoard)
{
    const struct {
        const char* name;
        int64_t value;  // written to 0x4200, -1: nothing written
    } cases[] = {{"external", 10}, {"gpsdo", 5}, {"internal", 9}, {"External", -1}, {"", -1}};
    for (const auto& c : cases) {
        sim->poke_reg(0x4200, 0);
        // Names are matched with their case. An unknown or empty name still returns true but
        // writes nothing, so success does not prove that the source changed.
        EXPECT_TRUE(dev.setDevClockSource(c.name));
        std::vector<Op> ops = take_ops(*sim);
        if (c.value < 0) {
            EXPECT_TRUE(ops.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(ops, (std::vector<Op>{reg(0x4200, c.value)}));
        EXPECT_EQ(dev.getDevClockSource(), c.name);
        EXPECT_EQ(take_ops(*sim), (std::vector<Op>{sel(0x4200)})) << "every query reads the board";
    }
    sim->poke_reg(0x4200, 7);
    // 7 is none of the three values written above, so an unrecognised register value reads as
    // "internal".
    EXPECT_EQ(dev.getDevClockSource(), "internal");
}

TEST_F(DeviceTest, AnyRegisterByAddress)
{
    // The channel name does not shift the address: RX1 and RX0 both write 0x4200 itself.
    EXPECT_TRUE(dev.setDevDDCParam_Any("RX1", 0x4200, 9));
    EXPECT_TRUE(dev.setDevDDCParam_Any("RX0", 0x4200, 9));
    EXPECT_EQ(take_ops(*sim), (std::vector<Op>{reg(0x4200, 9), reg(0x4200, 9)}));
    sim->poke_reg(0x420C, 0xFFFFFFFFu);
    unsigned v = 0;
    EXPECT_TRUE(dev.getDevDDCParam_Any("RX0", 0x420C, v));
    EXPECT_EQ(v, 0xFFFFFFFFu) << "decimal 4294967295 read back as the 32-bit value";
    long sv = 0;
    EXPECT_TRUE(get_trov_rx_addr_val(dev.ctx.get(), 0x420C, sv));
    // The same 32 bits read through the signed function are sign-extended to -1, so callers
    // needing the raw value must use the unsigned form.
    EXPECT_EQ(sv, -1);
    EXPECT_EQ(take_ops(*sim), (std::vector<Op>{sel(0x420C), sel(0x420C)}));
    // The register functions refuse a null context silently.
    EXPECT_FALSE(set_trov_rx_addr_val(nullptr, 0x4200, 9));
    EXPECT_FALSE(get_trov_rx_addr_val(nullptr, 0x4200, sv));
    EXPECT_EQ(sv, -1);
    // A driver that refuses the register carrier: the failure is returned,
    // the read leaves its value alone.
    sim->set_refuse_attr_writes(true, {"trov_reg"});
    EXPECT_FALSE(set_trov_rx_addr_val(dev.ctx.get(), 0x4200, 9));
    sv = 42;
    EXPECT_FALSE(get_trov_rx_addr_val(dev.ctx.get(), 0x4200, sv));
    EXPECT_EQ(sv, 42);
    v = 43;
    // Unlike get_trov_rx_addr_val, this call returns true for the refused read; only the unchanged
    // 43 shows that no value arrived.
    EXPECT_TRUE(dev.getDevDDCParam_Any("RX0", 0x4200, v));
    EXPECT_EQ(v, 43u);
    sim->set_refuse_attr_writes(false);
}
