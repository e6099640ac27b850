/*
 * Assembles FFT frames into spectra on the receive thread, hands them to a reader, and averages
 * them into a JSON document. The writer owns buffer back_, the reader owns front_, and middle_
 * holds the third index plus a flag for unread data; an atomic exchange trades ownership, so the
 * two threads do not touch the same buffer. The averaging class has no locking, so its add() and
 * json() calls must not overlap.
 */
#include "low_band.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vardo {
namespace adsb {

namespace {

constexpr size_t kFrameBytes = 2112, kHeaderBytes = 64;
constexpr uint8_t kTypeFft = 3;

// Built byte by byte, so host byte order and alignment do not matter: 00 04 00 00 gives 1024.
uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

LowBandSpectrum::LowBandSpectrum(size_t expected_bins)
    : expected_(std::max(kBinsPerFrame, std::min(kMaxBins, expected_bins)))
{
    // Full size from the start, so on_frame() can store any bin it accepts without allocating.
    for (Buffer& b : buf_)
        b.bins.assign(kMaxBins, 0);
}

void LowBandSpectrum::publish()
{
    ++spectra_;
    // From back 0, middle 2, front 1, this stores 0 with the flag and takes 2 as the new back. If
    // the reader has not taken the previous spectrum, its buffer comes back here and is
    // overwritten.
    back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & 3;
    buf_[back_].count = 0;
    assembling_ = false;
}

void LowBandSpectrum::on_frame(const uint8_t* f, size_t length)
{
    if (length < kFrameBytes || f[12] != kTypeFft || f[14] != 1)
        return;
    frames_.fetch_add(1, std::memory_order_relaxed);
    const uint32_t first = le32(f + 4), number = le32(f + 8);
    if (assembling_ && number != current_)
        publish();  // the next spectrum began: the last one is as whole as it gets
    // Comes after the number check, so a frame dropped here can still complete the previous
    // spectrum.
    if (first + kBinsPerFrame > kMaxBins)
        return;
    Buffer& b = buf_[back_];
    if (!assembling_) {
        assembling_ = true;
        current_ = number;
        b.count = 0;
        b.number = number;
    }
    const uint8_t* p = f + kHeaderBytes;
    for (size_t i = 0; i < kBinsPerFrame; ++i)
        b.bins[first + i] = static_cast<uint16_t>(p[2 * i] | p[2 * i + 1] << 8);
    b.count = std::max<size_t>(b.count, first + kBinsPerFrame);
    if (b.count >= expected_)
        publish();
}

bool LowBandSpectrum::take(std::vector<float>& db, uint64_t* number)
{
    // Only this thread clears the flag, so until the exchange below the writer can at most put a
    // newer spectrum in its place.
    if (!(middle_.load(std::memory_order_acquire) & kFresh))
        return false;
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & 3;
    const Buffer& b = buf_[front_];
    db.resize(b.count);
    for (size_t i = 0; i < b.count; ++i)
        db[i] = (static_cast<int>(b.bins[i]) - 32768) * 0.01f;
    if (number)
        *number = b.number;
    return true;
}

void LowBandView::add(const std::vector<float>& db)
{
    if (db.empty())
        return;
    // A changed length restarts the average, but total_ runs on.
    if (sum_.size() != db.size()) {
        sum_.assign(db.size(), 0.0);
        n_ = 0;
    }
    // Power is averaged, not its logarithm.
    for (size_t i = 0; i < db.size(); ++i)
        sum_[i] += std::pow(10.0, db[i] / 10.0);
    ++n_;
    ++total_;
}

std::string LowBandView::json(double now)
{
    std::string s;
    char buf[160];
    const size_t n = sum_.size();
    const double step = n ? rate_ / n : 0;
    const double start = centre_ - rate_ / 2;
    size_t k0 = 0, k1 = 0;
    // After json() the sums keep their length while n_ is 0; both tests are needed to leave "db"
    // empty and avoid dividing by zero.
    if (n && n_) {
        // k1 is one past the last bin. With 1024 bins, rate 102.4 MHz and centre 0, the step is
        // 100 kHz, and 0 to 30 MHz gives k0 = 512 and k1 = 813.
        k0 = static_cast<size_t>(std::max(0.0, std::ceil((lo_ - start) / step)));
        k1 = static_cast<size_t>(std::min<double>(n, std::floor((hi_ - start) / step) + 1));
    }
    const size_t span = k1 > k0 ? k1 - k0 : 0;
    // Rounded up to respect max_points_: 2401 bins at 1024 points gives 3 bins each, so 801
    // points.
    const size_t per = span ? (span + max_points_ - 1) / max_points_ : 1;
    std::snprintf(buf, sizeof buf,
                  "{\"now\":%.1f,\"spectra\":%zu,\"total\":%llu,\"start_hz\":%.0f,\"step_hz\":%.3f,\"db\":[",
                  now, n_, static_cast<unsigned long long>(total_), start + k0 * step, step * per);
    s += buf;
    for (size_t k = k0; k < k1; k += per) {
        double m = 0;
        for (size_t j = k; j < std::min(k1, k + per); ++j)
            m = std::max(m, sum_[j]);
        // The mean of 0 dB and 10 dB is 5.5 in power, so 7.4 dB. The tiny addend turns a zero sum
        // into -300 instead of minus infinity, which JSON cannot hold.
        std::snprintf(buf, sizeof buf, "%s%.1f", k == k0 ? "" : ",", 10.0 * std::log10(m / n_ + 1e-30));
        s += buf;
    }
    s += "]}\n";
    std::fill(sum_.begin(), sum_.end(), 0.0);
    n_ = 0;
    return s;
}

}  // namespace adsb
}  // namespace vardo
