// FIR low-pass design: the FPGA's 128-tap, 18-bit channel filters.
#include "device_uhd.h"
#include "fir_design.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

std::vector<int> design(double cutoff, int n = 128, int bits = 18)
{
    std::vector<int> c(static_cast<size_t>(n) + 4, 0x5a5a5a5a);  // guard words past the end
    EXPECT_EQ(SetFIRLpCoef2(c.data(), n, cutoff, bits, 1.0), bits > 16 ? n : n / 2);
    return c;
}

}  // namespace

// The narrowband channel of the ADS-B service: 3 MHz of a 12 MS/s stream.
TEST(FirDesign, GoldenQuarterBandHas31960AtTheCentreAndSums131070)
{
    std::vector<int> c = design(0.25);
    EXPECT_EQ(c[63], 31960);
    EXPECT_EQ(c[64], 31960);
    EXPECT_EQ(std::accumulate(c.begin(), c.begin() + 128, 0L), 131070);
    EXPECT_EQ(c[128], 0x5a5a5a5a) << "wrote past n";
}

// Properties that hold for every cut-off the device setters use: linear
// phase (mirror symmetry), the two middle taps largest, unity DC gain in
// signed 18-bit fixed point (2^17 - 1) within a few units.
TEST(FirDesign, SymmetricLargestInTheMiddleUnityGain)
{
    struct Case {
        double cutoff;  // bandwidth / sample rate
    };
    const Case cases[] = {{0.25}, {0.5}, {0.125}, {6000000.0 / 24000000.0}, {30000000.0 / 61440000.0}, {0.9}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cutoff);
        std::vector<int> c = design(k.cutoff);
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(c[static_cast<size_t>(i)], c[static_cast<size_t>(127 - i)]) << i;
        for (int i = 0; i < 128; i++)
            EXPECT_LE(std::abs(c[static_cast<size_t>(i)]), c[63]) << i;
        EXPECT_NEAR(std::accumulate(c.begin(), c.begin() + 128, 0L), 131071, 64);
    }
}

TEST(FirDesign, RefusedRequestsWriteNothing)
{
    std::vector<int> c(2048, 7);
    EXPECT_EQ(SetFIRLpCoef2(nullptr, 128, 0.25, 18, 1.0), 0);
    EXPECT_EQ(SetFIRLpCoef2(c.data(), 0, 0.25, 18, 1.0), 0);
    EXPECT_EQ(SetFIRLpCoef2(c.data(), 0, 0.25, 16, 1.0), 0);
    EXPECT_EQ(SetFIRLpCoef2(c.data(), -5, 0.25, 18, 1.0), 0);    // no allocation failure escapes
    EXPECT_EQ(SetFIRLpCoef2(c.data(), 1025, 0.25, 18, 1.0), 0);  // beyond the 1024-tap work array
    for (int v : c)
        ASSERT_EQ(v, 7);
}

TEST(FirDesign, SixteenBitsPackTwoTapsPerWord)
{
    std::vector<int> c17 = design(0.25, 128, 17);
    std::vector<int> c16(130, 0x5a5a5a5a);
    ASSERT_EQ(SetFIRLpCoef2(c16.data(), 128, 0.25, 16, 1.0), 64);
    EXPECT_EQ(c16[64], 0x5a5a5a5a) << "128 16-bit units are 64 words";
    // 16 bits is one bit less than 17: taps half as large, within rounding.
    for (int i = 0; i < 128; i++) {
        int16_t t;
        std::memcpy(&t, reinterpret_cast<const char*>(c16.data()) + 2 * i, 2);
        EXPECT_NEAR(t, c17[static_cast<size_t>(i)] / 2.0, 1.0) << i;
    }
    uint32_t w0 = static_cast<uint32_t>(c16[31]);  // taps 62 (low half) and 63 (high half)
    int16_t lo = static_cast<int16_t>(w0 & 0xFFFF), hi = static_cast<int16_t>(w0 >> 16);
    EXPECT_GT(hi, lo);
}

TEST(FirDesign, OddLengthCentreTapIsTwiceTheCutoff)
{
    double out[127];
    double* p = out;
    ASSERT_EQ(GenLowpass(0.125, &p, 127, 1.0f), 1);
    EXPECT_EQ(p, out);
    // Unscaled centre tap in the work array: (2 pi fc / pi) times the window
    // peak 0.54 + 0.46, with the constants 6.2831852 and 3.1415926.
    EXPECT_DOUBLE_EQ(m_dFIRCoef_ptr[63],
                     (6.2831852 * 0.125 / 3.1415926) * (0.54 - 0.46 * std::cos(63 * 6.2831852 / 126)));
    // 6.2831852 is a little short of 2 pi: the window is symmetric only to
    // about 1e-9.
    for (int i = 0; i < 63; i++)
        EXPECT_NEAR(out[i], out[126 - i], 1e-8);
    EXPECT_NEAR(std::accumulate(out, out + 127, 0.0), 1.0, 1e-6);
}

TEST(FirDesign, NullOutputGoesToTheDefaultArray)
{
    double* p = nullptr;
    ASSERT_EQ(GenLowpass(0.25, &p, 64, 2.0f), 1);
    EXPECT_EQ(p, m_fFIRCoef_ptr);
    EXPECT_NEAR(std::accumulate(m_fFIRCoef_ptr, m_fFIRCoef_ptr + 64, 0.0), 2.0, 1e-6);
    p = nullptr;
    EXPECT_EQ(GenLowpass(0.25, &p, 513, 1.0f), 0) << "the default array holds 512 taps";
}

// No pass band (bandwidth 0) or no sample rate (cut-off not a number):
// all-zero coefficients instead of NaNs converted to integers.
TEST(FirDesign, DegenerateCutoffsGiveZeroTaps)
{
    for (double cutoff : {0.0, std::nan("")}) {
        std::vector<int> c(128, 7);
        ASSERT_EQ(SetFIRLpCoef2(c.data(), 128, cutoff, 18, 1.0), 128);
        for (int v : c)
            ASSERT_EQ(v, 0) << cutoff;
    }
    int one = 0;
    ASSERT_EQ(SetFIRLpCoef2(&one, 1, 0.25, 18, 1.0), 1);
    EXPECT_EQ(one, 131071) << "a one-tap filter is a pure gain";
}

TEST(FirDesign, QuantisationRoundsHalvesAwayFromZero)
{
    struct Case {
        double tap;    // scaled tap
        int32_t want;  // loaded integer
    };
    const Case cases[] = {
        {2.5, 3},  {-2.5, -3},       {2.4999, 2},       {-2.4999, -2},      {0.0, 0},
        {-0.4, 0}, {31959.5, 31960}, {1e12, INT32_MAX}, {-1e12, INT32_MIN}, {std::nan(""), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vardo::fir_quantise(c.tap), c.want) << c.tap;
}
