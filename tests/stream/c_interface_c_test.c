/* A C host of the C interface: the header compiles as strict C99, and every
 * function a C host can call answers -1 for a null handle without touching
 * its outputs. */
#include "device_uhd_c.h"

#include <stdio.h>
#include <string.h>

/* Counts failures instead of stopping at the first, so one run reports every function that breaks
   the contract. */
static int failures = 0;

/* Evaluates the call once and prints its source text on failure. The do/while makes it a single
   statement that takes a semicolon. */
#define EXPECT_NULL_HANDLE(call)                                                                             \
    do {                                                                                                     \
        if ((call) != -1) {                                                                                  \
            fprintf(stderr, "%s did not return -1\n", #call);                                                \
            failures++;                                                                                      \
        }                                                                                                    \
    } while (0)

/* Gives startDevRecv a real callback, so that the null handle is the only reason left to refuse. */
static void on_frame(int channel, void* frame, int length)
{
    (void)channel;
    (void)frame;
    (void)length;
}

int main(void)
{
    Device_UHD* dev = NULL;
    /* 7 is the sentinel for the numeric outputs; the check after the calls looks for it. */
    int i = 7;
    double d = 7.0;
    size_t n = 7;
    unsigned u = 7;
    long long ll = 7;
    char text[64] = "untouched";
    /* Only the first element becomes 7, the others are 0, so only rates[0] is compared. */
    int rates[16] = {7};
    UHD_FFTWin win = hmc;
    UHD_FFTLen len = fft_len_1024;
    char path[] = "/nonexistent";

    EXPECT_NULL_HANDLE(isDevOpened(dev, &i));
    EXPECT_NULL_HANDLE(closeDevice(dev));
    EXPECT_NULL_HANDLE(findDevInfos(dev, text));
    EXPECT_NULL_HANDLE(getDevClockSource(dev, text));
    EXPECT_NULL_HANDLE(setDevClockSource(dev, "gpsdo"));
    EXPECT_NULL_HANDLE(getDevRXChCount(dev, &n));
    EXPECT_NULL_HANDLE(setDevParam(dev, "RX0", CenterFreq, 1090e6));
    EXPECT_NULL_HANDLE(getDevParam(dev, "RX0", Gain, &d));
    EXPECT_NULL_HANDLE(getDevDDCParam_Any(dev, "RX0", 0x4200u, &u));
    EXPECT_NULL_HANDLE(setDevDataSwitch(dev, "RX0", ZDDCSwitch, 0, 1));
    /* One variable can serve as two outputs here because neither may be written. */
    EXPECT_NULL_HANDLE(getDevZDParam(dev, "RX0", 0, &ll, &i, &i));
    EXPECT_NULL_HANDLE(getDevZDSampleFreqRange(dev, "RX0", rates, &i));
    EXPECT_NULL_HANDLE(setDevFFTParam(dev, blkmc, fft_len_32768, 10));
    EXPECT_NULL_HANDLE(getDevFFTParam(dev, &win, &len, &i));
    EXPECT_NULL_HANDLE(startDevRecv(dev, 0, on_frame));
    EXPECT_NULL_HANDLE(isDevRecving(dev, 0, &i));
    EXPECT_NULL_HANDLE(startDevSend(dev, 0, 100000000ULL, 61440000ULL, path, 1));
    EXPECT_NULL_HANDLE(getGPSInfo(dev, text));
    EXPECT_NULL_HANDLE(getLedEnable(dev, 0, &i));

    /* A single check covers all calls above, so a failure says that something was written but not
       by which function. */
    if (i != 7 || d != 7.0 || n != 7 || u != 7 || ll != 7 || rates[0] != 7 || win != hmc ||
        len != fft_len_1024 || strcmp(text, "untouched") != 0) {
        fprintf(stderr, "an output was written for a null handle\n");
        failures++;
    }
    /* Enumeration sizes depend on how the compiler sees the declarations. A C host that disagreed
       with these widths would pass or read values of the wrong size. */
    if (sizeof(UHD_ParamType) != 4 || sizeof(UHD_FFTWin) != 1 || sizeof(UHD_FFTLen) != 4) {
        fprintf(stderr, "enumeration widths differ from the interface\n");
        failures++;
    }
    return failures == 0 ? 0 : 1;
}
