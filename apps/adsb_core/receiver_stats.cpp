/*
 * Keeps cumulative samples of the receiver's totals and renders them as JSON text. tick() must run
 * first and regularly: it writes the newest sample, back() finds an earlier one, and rate(),
 * period() and plots_json() subtract the two and divide by the time that really passed between
 * them. first_ is a baseline with zero totals, used when the samples do not reach far enough back.
 * Signal levels and ranges accumulate separately and only plots_json() reads them.
 */
#include "receiver_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vardo {
namespace adsb {

namespace {

constexpr double kPi = 3.14159265358979323846;

// JSON string body of free text: quotes, backslashes and control
// characters escaped.
std::string escape(const std::string& in)
{
    std::string out;
    for (unsigned char c : in) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

void ReceiverStats::tick(double now, const Totals& totals)
{
    // The baseline takes the time of the first tick but zero totals, so whatever was counted
    // before that tick still shows up in the "total" period.
    if (count_ == 0) {
        first_.t = now;
        first_.totals = Totals();
    }
    // head_ moves before the write, so it is the newest entry as soon as tick() returns. The very
    // first sample lands in slot 1, not 0.
    head_ = (head_ + 1) % ring_.size();
    ring_[head_].t = now;
    ring_[head_].totals = totals;
    if (count_ < ring_.size())
        ++count_;
}

const ReceiverStats::Sample& ReceiverStats::back(size_t seconds) const
{
    // Valid offsets are 0 to count_ - 1. Anything larger yields the baseline from the start of the
    // run, even when the ring is full and has already overwritten its early samples.
    if (seconds >= count_)
        return first_;
    // The ring size is added before subtracting because the operands are unsigned. With head_ 5
    // and 60 seconds: (5 + 3601 - 60) % 3601 = 3546.
    return ring_[(head_ + ring_.size() - seconds) % ring_.size()];
}

double ReceiverStats::rate(double seconds) const
{
    if (count_ == 0)
        return 0;
    const Sample& now = ring_[head_];
    // The argument counts ticks, with any fraction cut off. Dividing by the difference of the
    // stored times keeps the rate right when ticks are not exactly a second apart.
    const Sample& then = back(static_cast<size_t>(seconds));
    const double dt = now.t - then.t;
    // After a single tick both samples have the same time; the test avoids dividing by zero, and
    // also covers a clock that was set back.
    return dt > 0 ? (now.totals.messages - then.totals.messages) / dt : 0;
}

void ReceiverStats::position(double distance_m, double bearing_deg)
{
    // Written as a negated comparison so that a NaN distance is rejected along with negative ones.
    if (!(distance_m >= 0) || !std::isfinite(bearing_deg))
        return;
    // fmod keeps the sign of its argument, so -10 stays -10 here and becomes 350 below, which
    // falls in sector 70.
    double b = std::fmod(bearing_deg, 360.0);
    if (b < 0)
        b += 360.0;
    // A tiny negative bearing plus 360 can round to exactly 360.0, which would index sector 72,
    // one past the end; the minimum keeps it in 71.
    const size_t i = std::min(kSectors - 1, static_cast<size_t>(b / (360.0 / kSectors)));
    range_[i] = std::max(range_[i], distance_m);
}

std::string ReceiverStats::period(const char* name, size_t seconds) const
{
    const Sample zero;
    const Sample& now = count_ ? ring_[head_] : zero;
    // Zero seconds means the whole run. back(0) would return the newest sample and make every
    // difference zero.
    const Sample& then = seconds ? back(seconds) : first_;
    const double dt = now.t - then.t;
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  ",\"%s\":{\"start\":%.1f,\"end\":%.1f,\"messages\":%llu,\"accepted\":%llu,\"refused\":%llu,"
                  "\"positions\":%llu,\"messages_per_s\":%.1f}",
                  name, then.t, now.t,
                  static_cast<unsigned long long>(now.totals.messages - then.totals.messages),
                  static_cast<unsigned long long>(now.totals.accepted - then.totals.accepted),
                  static_cast<unsigned long long>(now.totals.refused - then.totals.refused),
                  static_cast<unsigned long long>(now.totals.positions - then.totals.positions),
                  dt > 0 ? (now.totals.messages - then.totals.messages) / dt : 0.0);
    return buf;
}

std::string ReceiverStats::stats_json(double board_rate, bool has_board_rate, const std::string& report,
                                      const std::string& extra) const
{
    std::string s;
    char buf[128];
    std::snprintf(buf, sizeof buf, "{\"now\":%.1f,\"start\":%.1f", count_ ? ring_[head_].t : 0.0, first_.t);
    s += buf;
    // Each period() result starts with its own comma, so it can only follow an existing member.
    s += period("last1min", 60);
    s += period("last5min", 300);
    s += period("last15min", 900);
    s += period("total", 0);
    if (has_board_rate) {
        std::snprintf(buf, sizeof buf, ",\"board\":{\"rx_bytes_per_s\":%.0f}", board_rate);
        s += buf;
    }
    s += ",\"library_report\":\"" + escape(report) + "\"";
    s += extra;
    s += "}\n";
    return s;
}

std::string ReceiverStats::plots_json() const
{
    std::string s;
    s.reserve(8192);
    char buf[64];
    std::snprintf(buf, sizeof buf, "{\"now\":%.1f,\"rate\":{\"step\":10,\"values\":[",
                  count_ ? ring_[head_].t : 0.0);
    s += buf;
    // Oldest first, one value per 10 s step that the ring covers.
    const size_t steps = count_ > 1 ? (count_ - 1) / 10 : 0;
    for (size_t k = steps; k > 0; --k) {
        const Sample& a = back(k * 10);
        const Sample& b = back((k - 1) * 10);
        const double dt = b.t - a.t;
        std::snprintf(buf, sizeof buf, "%s%.1f", k == steps ? "" : ",",
                      dt > 0 ? (b.totals.messages - a.totals.messages) / dt : 0.0);
        s += buf;
    }
    std::snprintf(buf, sizeof buf, "]},\"signal\":{\"min_dbfs\":%d,\"step\":1,\"counts\":[", kSignalMinDb);
    s += buf;
    // Level L is an amplitude of L/255 of full scale: 20 log10(L/255) dBFS.
    std::array<uint64_t, -kSignalMinDb + 1> bins{};
    for (int l = 0; l < 256; ++l) {
        if (!levels_[l])
            continue;
        // Level 0 is treated as level 1, since the logarithm of zero is minus infinity.
        const double db = 20.0 * std::log10(std::max(l, 1) / 255.0);
        // Bins are found by rounding down: level 128 is about -5.99 dB, floor -6, bin 44. Level
        // 255 is exactly 0 dB and alone fills the last bin, 50.
        const int i = std::max(0, std::min(-kSignalMinDb, static_cast<int>(std::floor(db)) - kSignalMinDb));
        bins[i] += levels_[l];
    }
    for (size_t i = 0; i < bins.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%llu", i ? "," : "", static_cast<unsigned long long>(bins[i]));
        s += buf;
    }
    std::snprintf(buf, sizeof buf, "]},\"coverage\":{\"sector_deg\":%g,\"range_m\":[", 360.0 / kSectors);
    s += buf;
    for (size_t i = 0; i < kSectors; ++i) {
        std::snprintf(buf, sizeof buf, "%s%.0f", i ? "," : "", range_[i]);
        s += buf;
    }
    s += "]}}\n";
    return s;
}

void distance_bearing(double lat1, double lon1, double lat2, double lon2, double* distance_m,
                      double* bearing_deg)
{
    const double r = kPi / 180.0;
    const double p1 = lat1 * r, p2 = lat2 * r, dl = (lon2 - lon1) * r;
    // Haversine formula on a sphere. Rounding can push the root slightly above 1 for opposite
    // points, where asin would give NaN, hence the limit below. One degree of longitude along the
    // equator gives about 111195 m.
    const double a =
        std::pow(std::sin((p2 - p1) / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
    *distance_m = 2 * 6371008.8 * std::asin(std::min(1.0, std::sqrt(a)));
    double b = std::atan2(std::sin(dl) * std::cos(p2),
                          std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl)) /
        r;
    // atan2 covers -180 to 180 degrees; west-going bearings are shifted, so -90 becomes 270.
    if (b < 0)
        b += 360.0;
    *bearing_deg = b;
}

std::string receiver_json(const std::string& version, int refresh_ms, int history, bool has_position,
                          double lat, double lon)
{
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, "{\"version\":\"%s\",\"refresh\":%d,\"history\":%d",
                          escape(version).c_str(), refresh_ms, history);
    // Without a known position both members are left out, so a reader can tell that case from a
    // receiver at 0, 0.
    if (has_position)
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ",\"lat\":%.6f,\"lon\":%.6f", lat,
                           lon);
    std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "}\n");
    return buf;
}

}  // namespace adsb
}  // namespace vardo
