// FIR low-pass design for the FPGA's 128-tap channel filters.
//
// Window method: a Hamming window over n - 1 intervals times a sinc. The
// FPGA's coefficient sets were generated with 6.2831852 and 3.1415926 for
// 2*pi and pi, with the half-length and each tap's distance from the centre
// in single precision and with a single-precision scale factor; those steps
// change the quantised integers, so they are kept exactly here.
//
// Every design goes through the process-wide work array m_dFIRCoef_ptr:
// designs must not run concurrently (the device setters that design run on
// the host's one calling thread).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "device_uhd.h"
#include "fir_design.h"

double m_dFIRCoef_ptr[1024];
double m_fFIRCoef_ptr[512];
double m_dFilterBuff[64];
double m_dFilterCoef[256];

namespace {

constexpr int kWorkTaps = static_cast<int>(sizeof m_dFIRCoef_ptr / sizeof m_dFIRCoef_ptr[0]);
constexpr int kDefaultOutTaps = static_cast<int>(sizeof m_fFIRCoef_ptr / sizeof m_fFIRCoef_ptr[0]);

}  // namespace

namespace vardo {

int32_t fir_quantise(double t)
{
    if (!std::isfinite(t))
        return 0;
    double r = t >= 0 ? t + 0.5 : t - 0.5;
    if (r >= 2147483647.0)
        return INT32_MAX;
    if (r <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(r);
}

}  // namespace vardo

int GenLowpass(double fc, double** out, int n, float gain)
{
    if (!out)
        return 0;
    if (!*out)
        *out = m_fFIRCoef_ptr;
    if (n < 1)
        return 1;
    if (n > kWorkTaps || (*out == m_fFIRCoef_ptr && n > kDefaultOutTaps))
        return 0;
    double* w = m_dFIRCoef_ptr;
    double* o = *out;

    const float half = static_cast<float>(n - 1) * 0.5f;
    // Symmetric Hamming window; a single tap has no interval to span and
    // keeps weight 1, so a one-tap design is a pure gain.
    for (int i = 0; i < n; i++)
        w[i] = n == 1 ? 1.0 : 0.54 - 0.46 * std::cos(static_cast<double>(i) * 6.2831852 / (n - 1));

    const double k = 6.2831852 * fc;
    double sum = 0;
    for (int i = 0; i < n; i++) {
        if (static_cast<float>(i) == half) {
            w[i] = (k / 3.1415926) * w[i];  // centre tap of an odd length: 2 fc
        } else {
            double d = static_cast<double>(static_cast<float>(i) - half);
            w[i] = std::sin(d * k) / (d * 3.1415926) * w[i];
        }
        sum += w[i];
    }

    const double g = static_cast<double>(static_cast<float>(static_cast<double>(gain) / sum));
    // A zero cut-off (no pass band) or a cut-off that is not a number has
    // no scale to unity gain: load an all-zero filter rather than NaNs.
    const bool usable = sum != 0.0 && std::isfinite(sum) && std::isfinite(g);
    for (int i = 0; i < n; i++)
        o[i] = usable ? w[i] * g : 0.0;
    return 1;
}

int SetFIRLpCoef2(int* coef, int n, double cutoff, int bits, double scale)
{
    if (!coef || n < 1 || n > kWorkTaps)
        return 0;
    std::unique_ptr<double[]> taps(new double[static_cast<size_t>(n)]());
    // Full scale of a signed bits-bit coefficient: 2^17 - 1 = 131071 for the
    // FPGA's 18-bit filters.
    const float full = static_cast<float>(std::pow(2.0, bits - 1)) - 1.0f;
    double* p = taps.get();
    GenLowpass((cutoff * 0.5) * scale, &p, n, full);
    if (bits > 16) {
        for (int i = 0; i < n; i++)
            coef[i] = vardo::fir_quantise(taps[i]);
        return n;
    }
    // Two 16-bit coefficients per 32-bit word, in memory order.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(coef);
    for (int i = 0; i < n; i++) {
        uint16_t v = static_cast<uint16_t>(static_cast<uint32_t>(vardo::fir_quantise(taps[i])));
        std::memcpy(bytes + 2 * static_cast<size_t>(i), &v, sizeof v);
    }
    return n / 2;
}
