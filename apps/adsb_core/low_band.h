// The low band's live spectrum: receive channel 1 of the board (below
// 30 MHz) as the FPGA's wideband FFT reports it in "kd_fft" frames.
//
// A kd_fft frame (2112 bytes) carries 1024 bins of one spectrum: bytes 4-7
// the index of its first bin, bytes 8-11 the spectrum's number, and the
// 2048-byte payload 1024 little-endian 16-bit powers in steps of 0.01 dB,
// 32768 being 0 dB. A spectrum of N bins spans the channel's wideband
// sample rate fs around its centre: bin k is at centre + (k - N/2) fs / N.
//
// on_frame() runs on the channel's receive thread for every frame of the
// channel: it copies the bins into a spectrum being assembled and, when the
// spectrum is whole (its last bin arrived, or the next spectrum began),
// hands it over through a triple buffer: no lock and no allocation per
// frame, and the receive thread never waits for the reader. take() runs
// on the reader's thread and gets the newest whole spectrum; older ones the
// reader did not take are counted as skipped, not queued.
#ifndef VARDO_ADSB_LOW_BAND_H
#define VARDO_ADSB_LOW_BAND_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vardo {
namespace adsb {

class LowBandSpectrum {
public:
    static constexpr size_t kBinsPerFrame = 1024;
    static constexpr size_t kMaxBins = 1 << 15;

    // expected_bins: the FFT length the board was set to (a spectrum is
    // complete when that many bins arrived).
    explicit LowBandSpectrum(size_t expected_bins = kBinsPerFrame);

    // Receive thread: one frame of receive channel 1 (others are ignored).
    void on_frame(const uint8_t* frame, size_t length);

    // Reader: the newest whole spectrum in dB since the last take; false
    // when there is none.
    bool take(std::vector<float>& db, uint64_t* number = nullptr);

    uint64_t frames() const { return frames_.load(std::memory_order_relaxed); }
    uint64_t spectra() const { return spectra_.load(std::memory_order_relaxed); }

private:
    struct Buffer {
        std::vector<uint16_t> bins;
        size_t count = 0;
        uint64_t number = 0;
    };
    void publish();

    static constexpr unsigned kFresh = 4;
    size_t expected_;
    std::array<Buffer, 3> buf_;
    unsigned back_ = 0, front_ = 1;
    std::atomic<unsigned> middle_{2};
    bool assembling_ = false;
    uint32_t current_ = 0;
    std::atomic<uint64_t> frames_{0}, spectra_{0};
};

// The document of the page's spectrum and waterfall: the mean of the
// spectra of the last second, the part from lo_hz to hi_hz, at most
// max_points (each the highest bin it covers, so a narrow carrier stays
// visible).
//   {"now", "spectra": n averaged, "start_hz", "step_hz", "db": [...]}
class LowBandView {
public:
    LowBandView(double centre_hz, double rate_hz, double lo_hz = 0, double hi_hz = 30e6,
                size_t max_points = 1024)
        : centre_(centre_hz), rate_(rate_hz), lo_(lo_hz), hi_(hi_hz), max_points_(max_points)
    {
    }
    void add(const std::vector<float>& db);
    // Whether a spectrum was added since the last json().
    bool fresh() const { return n_ > 0; }
    // The document of what was added since the last call ("db" empty when
    // nothing was); starts the next average.
    std::string json(double now);

private:
    double centre_, rate_, lo_, hi_;
    size_t max_points_;
    std::vector<double> sum_;
    size_t n_ = 0;
    uint64_t total_ = 0;
};

}  // namespace adsb
}  // namespace vardo

#endif
