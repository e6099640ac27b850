// Groups the copies of one reply heard by several receivers.
//
// A Mode S reply is 56 or 112 bits of which the last 24 are parity, so two
// receptions with identical bytes within the time a signal needs to cross
// the network are one transmission. The window is the longest baseline
// between receivers over the propagation speed plus a margin for the
// receivers' clock offsets; a later copy with the same bytes (a squitter
// repeats identical DF11 bytes every second) opens a new group. A
// receiver's second copy within one group (a reflection, or a feed mixing
// two receivers) is dropped and counted.
//
// Groups wait `hold` seconds of feed time (for the slowest feed) and are
// then handed out, oldest first, by flush().
//
// Memory: at most max_groups groups in wait (beyond that the oldest is
// dropped, counted), each with at most kMaxCopies copies.
// Not thread-safe.
#ifndef VARDO_MLAT_MATCHER_H
#define VARDO_MLAT_MATCHER_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "feed_parser.h"

namespace vardo {
namespace mlat {

struct Copy {
    int receiver = -1;
    int64_t time_ns = 0;  // on that receiver's clock
    uint8_t level = 0;
};

constexpr int kMaxCopies = 32;

struct Group {
    uint8_t bytes[14] = {};
    int len = 0;
    int64_t first_ns = 0;
    int ncopies = 0;
    Copy copies[kMaxCopies];
};

class Matcher {
public:
    struct Counts {
        uint64_t copies = 0;      // messages offered
        uint64_t groups = 0;      // groups handed out
        uint64_t duplicates = 0;  // a receiver's second copy in one group
        uint64_t overflow = 0;    // groups dropped: too many waiting
    };

    explicit Matcher(size_t max_groups = 50000);

    void set_window(int64_t window_ns) { window_ns_ = window_ns; }
    int64_t window_ns() const { return window_ns_; }

    void add(int receiver, const FeedMessage& m);

    // Hands out every group that started before before_ns.
    void flush(int64_t before_ns, const std::function<void(const Group&)>& out);

    size_t waiting() const { return groups_.size(); }
    const Counts& counts() const { return counts_; }

private:
    void pop_front(const std::function<void(const Group&)>* out);

    size_t max_groups_;
    int64_t window_ns_ = 2000000;  // 600 km until the receivers are known
    std::deque<Group> groups_;
    uint64_t front_serial_ = 0;                       // serial number of groups_.front()
    std::unordered_map<std::string, uint64_t> open_;  // bytes -> serial of the newest group
    std::string key_;
    Counts counts_;
};

}  // namespace mlat
}  // namespace vardo

#endif
