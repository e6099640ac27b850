// Derives the board's sample format from a recording of another receiver:
// 8-bit unsigned interleaved I/Q (offset 127.5) in, signed 16-bit
// little-endian interleaved I/Q at `factor` times the rate out, each
// sample 64 x (u - 127.5) so that full scale of the 8-bit recording lands
// at a quarter of the 16-bit range, as a strong signal does on the board.
//
//   upsample_cu8 IN.bin FACTOR OUT.sc16
//
// The rate is raised by a band-limited interpolator: zeros between the
// input samples, then a Blackman-windowed sinc low-pass whose cut-off is
// the input's Nyquist frequency (1 MHz for a 2 MS/s recording), 32 input
// samples either side. Every FACTOR-th output sample is an input sample
// exactly (the sinc is zero at the other input instants), and each of the
// FACTOR phases of the filter is scaled to unit gain at 0 Hz.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr int kHalfLength = 32;  // input samples either side of an output
constexpr double kPi = 3.14159265358979323846;

// Taps of phase p (0 <= p < factor): taps[p][j] weighs input k + j -
// kHalfLength + 1 for output k * factor + p, j in [0, 2 * kHalfLength).
std::vector<std::vector<double>> design(int factor)
{
    const int span = kHalfLength * factor;  // the filter covers [-span, span]
    std::vector<std::vector<double>> taps(factor, std::vector<double>(2 * kHalfLength, 0.0));
    for (int p = 0; p < factor; ++p) {
        double sum = 0;
        for (int j = 0; j < 2 * kHalfLength; ++j) {
            const int m = p + (kHalfLength - 1 - j) * factor;  // output offset from the input sample
            if (m < -span || m > span)
                continue;
            const double x = static_cast<double>(m) / factor;
            const double sinc = m == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            const double w = 0.42 + 0.5 * std::cos(kPi * m / span) + 0.08 * std::cos(2 * kPi * m / span);
            taps[p][j] = sinc * w;
            sum += taps[p][j];
        }
        for (double& t : taps[p])
            t /= sum;
    }
    return taps;
}

int16_t to_int16(double v)
{
    return static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v))));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: upsample_cu8 IN.bin FACTOR OUT.sc16\n");
        return 2;
    }
    const int factor = std::atoi(argv[2]);
    if (factor < 1 || factor > 64) {
        std::fprintf(stderr, "upsample_cu8: FACTOR must be 1..64, not %s\n", argv[2]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "upsample_cu8: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
    const long n = static_cast<long>(raw.size() / 2);
    // Centred samples, zero (the 127.5 midpoint) beyond either end.
    std::vector<double> iq(2 * (n + 2 * kHalfLength), 0.0);
    for (long k = 0; k < n; ++k)
        for (int c = 0; c < 2; ++c)
            iq[2 * (k + kHalfLength) + c] = 64.0 * (raw[2 * k + c] - 127.5);

    const auto taps = design(factor);
    std::vector<int16_t> out(2 * static_cast<size_t>(n) * factor);
    for (long k = 0; k < n; ++k) {
        const double* x = &iq[2 * (k + 1)];  // input k - kHalfLength + 1
        for (int p = 0; p < factor; ++p) {
            double i = 0, q = 0;
            for (int j = 0; j < 2 * kHalfLength; ++j) {
                i += taps[p][j] * x[2 * j];
                q += taps[p][j] * x[2 * j + 1];
            }
            const size_t o = 2 * (static_cast<size_t>(k) * factor + p);
            out[o] = to_int16(i);
            out[o + 1] = to_int16(q);
        }
    }
    std::ofstream os(argv[3], std::ios::binary | std::ios::trunc);
    os.write(reinterpret_cast<const char*>(out.data()),
             static_cast<std::streamsize>(out.size() * sizeof out[0]));
    if (!os) {
        std::fprintf(stderr, "upsample_cu8: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
