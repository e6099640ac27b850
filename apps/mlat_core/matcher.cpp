/*
 * Collects copies of identical message bytes into groups, queued in the order they were opened.
 * open_ maps the bytes to the serial of their newest group, and serial minus front_serial_ is its
 * index in groups_, so groups may leave only through pop_front(). add() fills the queue and
 * flush() empties it from the front.
 */
#include "matcher.h"

#include <cstdlib>

namespace vardo {
namespace mlat {

Matcher::Matcher(size_t max_groups) : max_groups_(max_groups)
{
    open_.reserve(4096);
}

void Matcher::add(int receiver, const FeedMessage& m)
{
    ++counts_.copies;
    key_.assign(reinterpret_cast<const char*>(m.bytes), static_cast<size_t>(m.len));
    auto it = open_.find(key_);
    if (it != open_.end() && it->second >= front_serial_) {
        Group& g = groups_[static_cast<size_t>(it->second - front_serial_)];
        // first_ns belongs to the copy that came in first, not the earliest stamp, so the
        // difference can be negative.
        if (std::llabs(m.time_ns - g.first_ns) <= window_ns_) {
            for (int i = 0; i < g.ncopies; ++i) {
                if (g.copies[i].receiver == receiver) {
                    ++counts_.duplicates;
                    return;
                }
            }
            if (g.ncopies < kMaxCopies)
                g.copies[g.ncopies++] = Copy{receiver, m.time_ns, m.level};
            return;
        }
    }
    // The oldest group is discarded without being processed.
    if (groups_.size() >= max_groups_) {
        ++counts_.overflow;
        pop_front(nullptr);
    }
    Group g;
    std::memcpy(g.bytes, m.bytes, static_cast<size_t>(m.len));
    g.len = m.len;
    g.first_ns = m.time_ns;
    g.ncopies = 1;
    g.copies[0] = Copy{receiver, m.time_ns, m.level};
    groups_.push_back(g);
    open_[key_] = front_serial_ + groups_.size() - 1;
}

void Matcher::pop_front(const std::function<void(const Group&)>* out)
{
    const Group& g = groups_.front();
    key_.assign(reinterpret_cast<const char*>(g.bytes), static_cast<size_t>(g.len));
    auto it = open_.find(key_);
    // A later group with the same bytes may own the entry; erasing it would split that group's
    // copies.
    if (it != open_.end() && it->second == front_serial_)
        open_.erase(it);
    ++counts_.groups;
    if (out && *out)
        (*out)(g);
    // g refers into the queue until here, so out must not call back into the matcher.
    groups_.pop_front();
    ++front_serial_;
}

void Matcher::flush(int64_t before_ns, const std::function<void(const Group&)>& out)
{
    while (!groups_.empty() && groups_.front().first_ns < before_ns)
        pop_front(&out);
}

}  // namespace mlat
}  // namespace vardo
