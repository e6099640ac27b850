/*
 * Reads lines and exact byte counts from a blocking descriptor and writes whole buffers to it.
 * Unread bytes lie between head_ and tail_; only fill() adds to them. read_line() and read_exact()
 * both consume from there, so a payload that arrived together with its command line is not lost.
 * Calls interrupted by a signal are repeated in the read and write loops.
 */
#include "socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vardo::sim {

Socket::~Socket()
{
    if (owns_ && fd_ >= 0)
        ::close(fd_);
}

// Makes room before receiving. With tail_ at the end of the buffer, recv would get a length of 0
// and return 0, which looks like the end of the stream. read_line() empties the buffer before it
// calls this.
bool Socket::fill()
{
    if (head_ == tail_)
        head_ = tail_ = 0;
    if (tail_ == sizeof buf_) {
        std::memmove(buf_, buf_ + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
    }
    for (;;) {
        ssize_t r = ::recv(fd_, buf_ + tail_, sizeof buf_ - tail_, 0);
        if (r > 0) {
            tail_ += static_cast<size_t>(r);
            return true;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool Socket::read_line(std::string& line)
{
    line.clear();
    for (;;) {
        for (size_t i = head_; i < tail_; i++) {
            if (buf_[i] == '\n') {
                line.append(buf_ + head_, i - head_);
                head_ = i + 1;
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
        }
        // No newline yet: the bytes move into the line, so a line can span several fills.
        line.append(buf_ + head_, tail_ - head_);
        head_ = tail_ = 0;
        if (line.size() > 4096)
            return false;
        if (!fill())
            return false;
    }
}

// Takes buffered bytes first, then receives straight into dst. After a failure dst may be partly
// written and those bytes are gone from the stream.
bool Socket::read_exact(void* dst, size_t n)
{
    char* p = static_cast<char*>(dst);
    size_t have = tail_ - head_;
    size_t take = have < n ? have : n;
    std::memcpy(p, buf_ + head_, take);
    head_ += take;
    p += take;
    n -= take;
    while (n > 0) {
        ssize_t r = ::recv(fd_, p, n, 0);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

int Socket::wait_readable(int timeout_ms)
{
    if (tail_ > head_)
        return 1;
    struct pollfd p = {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    if (r == 0)
        return 0;
    // A hang-up alone still returns 1, so the next read gets what is left and then sees the end.
    if (p.revents & (POLLERR | POLLNVAL))
        return -1;
    return 1;
}

bool Socket::peer_closed(int timeout_ms)
{
    struct pollfd p = {fd_, POLLRDHUP, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0)
        return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool Socket::write_all(const void* src, size_t n)
{
    const char* p = static_cast<const char*>(src);
    while (n > 0) {
        ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool Socket::writev_all(struct iovec* iov, int count)
{
    while (count > 0) {
        struct msghdr m;
        std::memset(&m, 0, sizeof m);
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<size_t>(count);
        ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        size_t done = static_cast<size_t>(r);
        // Changes the caller's array. With pieces of 16 and 100 bytes and 50 sent, the first is
        // skipped and the second moves on by 34, leaving 66.
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

bool Socket::write_int(long long v)
{
    char b[32];
    int n = std::snprintf(b, sizeof b, "%lld\n", v);
    return write_all(b, static_cast<size_t>(n));
}

}  // namespace vardo::sim
